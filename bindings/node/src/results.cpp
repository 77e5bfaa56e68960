/*
 * Wraps the library's pictures and buffers in JavaScript values and settles who frees them. On the
 * external path ownership passes to a finalizer; on the copy path the bytes move into the
 * runtime's own memory. Either way the native object ends in FreeLater. Until then the unique_ptr
 * holds it, so a throw on the way still frees it.
 */
#include "results.h"

#include "workers.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace VelkorNode {

namespace {

std::atomic<bool> g_copyResults{false};

void Throw(Napi::Env env, napi_status status)
{
    NAPI_THROW_IF_FAILED_VOID(env, status);
}

// The hint carries the picture itself; the data argument is ignored, as it points at the pixels
// and not at the object to free.
void FreePicture(napi_env, void*, void* picture) { FreeLater(static_cast<velkor_picture*>(picture)); }

void FreeBuffer(napi_env, void*, void* buffer) { FreeLater(static_cast<velkor_buffer*>(buffer)); }

// An ArrayBuffer over the picture's packed rows: its own memory when the
// rows have no padding and external memory is allowed, else a copy.
Napi::ArrayBuffer PictureBytes(Napi::Env env, Picture& picture, size_t row, uint32_t height)
{
    const size_t stride = velkor_picture_stride(picture.get());
    const uint8_t* data = velkor_picture_data(picture.get());
    const size_t size = row * height;
    // A row of 3 RGBA8 pixels takes 12 bytes; with a stride of 16 the padding would show in the
    // result, so such a picture is copied.
    if (stride == row && !g_copyResults) {
        napi_value external;
        const napi_status status = napi_create_external_arraybuffer(
            env, const_cast<uint8_t*>(data), size, FreePicture, picture.get(), &external);
        // Ownership is given up only on success: after a refusal the copy below still reads from
        // the picture.
        if (status == napi_ok) {
            picture.release(); // the finalizer's now
            return Napi::ArrayBuffer(env, external);
        }
        if (status != napi_no_external_buffers_allowed) {
            Throw(env, status);
        }
    }
    Napi::ArrayBuffer copy = Napi::ArrayBuffer::New(env, size);
    uint8_t* out = static_cast<uint8_t*>(copy.Data());
    for (uint32_t y = 0; y < height; ++y) {
        std::memcpy(out + y * row, data + y * stride, row);
    }
    // Only after the last row, since `data` points into the picture.
    FreeLater(picture.release());
    return copy;
}

} // namespace

void SetCopyResults(bool copy) { g_copyResults = copy; }

Napi::Object PictureResult(Napi::Env env, Picture picture)
{
    const uint32_t width = velkor_picture_width(picture.get());
    const uint32_t height = velkor_picture_height(picture.get());
    const bool deep = velkor_picture_bit_depth(picture.get()) > 8;
    const size_t samples = size_t(width) * 4;
    // Empties `picture`, so its width, height and depth must be read before this call.
    Napi::ArrayBuffer bytes = PictureBytes(env, picture, samples * (deep ? 2 : 1), height);
    // Counted in samples, not bytes: 100 x 50 pixels give 20000 elements, which at 16 bits fill
    // 40000 bytes.
    const size_t count = samples * height;
    Napi::Object result = Napi::Object::New(env);
    result.Set("width", Napi::Number::New(env, width));
    result.Set("height", Napi::Number::New(env, height));
    result.Set("data", deep ? Napi::Value(Napi::Uint16Array::New(env, count, bytes, 0))
                            : Napi::Value(Napi::TypedArrayOf<uint8_t>::New(env, count, bytes, 0,
                                                                           napi_uint8_clamped_array)));
    return result;
}

Napi::Buffer<uint8_t> FileResult(Napi::Env env, Buffer buffer)
{
    const uint8_t* data = velkor_buffer_data(buffer.get());
    const size_t size = velkor_buffer_size(buffer.get());
    // An empty file takes the copy path.
    if (size != 0 && !g_copyResults) {
        napi_value external;
        const napi_status status =
            napi_create_external_buffer(env, size, const_cast<uint8_t*>(data), FreeBuffer, buffer.get(), &external);
        if (status == napi_ok) {
            buffer.release();
            return Napi::Buffer<uint8_t>(env, external);
        }
        if (status != napi_no_external_buffers_allowed) {
            Throw(env, status);
        }
    }
    Napi::Buffer<uint8_t> copy = Napi::Buffer<uint8_t>::Copy(env, data, size);
    FreeLater(buffer.release());
    return copy;
}

std::vector<std::string> WarningsOf(const velkor_report* report)
{
    std::vector<std::string> lines;
    const size_t count = velkor_report_warning_count(report);
    for (size_t i = 0; i < count; ++i) {
        // Each line is copied into its own string, so the list does not depend on the report's
        // lifetime.
        lines.emplace_back(velkor_report_warning(report, i));
    }
    return lines;
}

Napi::Array Strings(Napi::Env env, const std::vector<std::string>& lines)
{
    Napi::Array array = Napi::Array::New(env, lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        array.Set(uint32_t(i), Napi::String::New(env, lines[i]));
    }
    return array;
}

} // namespace VelkorNode

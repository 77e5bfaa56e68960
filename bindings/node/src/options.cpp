/*
 * Checks JavaScript values and turns them into plain C++ data, so that queued work never has to
 * touch the engine. Numeric decode options pass through ReadInteger, which applies the default,
 * the type check and the range check in that order. Failures leave as JavaScript exceptions
 * through ThrowType and ThrowRange, so a caller gets either a complete options structure or none.
 * The readers look up properties on live objects and must therefore run on the main thread.
 */
#include "options.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "workers.h"

namespace VelkorNode {

namespace {

// The attribute tells the compiler that control does not come back, so callers need no return or
// else after a failed check.
[[noreturn]] void ThrowType(Napi::Env env, const std::string& message)
{
    throw Napi::TypeError::New(env, message);
}

[[noreturn]] void ThrowRange(Napi::Env env, const std::string& message)
{
    throw Napi::RangeError::New(env, message);
}

// An integer option in [min, max]; `fallback` when absent (undefined).
uint64_t ReadInteger(const Napi::Object& object, const char* key, const std::string& name, uint64_t min, uint64_t max,
                     uint64_t fallback)
{
    Napi::Value value = object.Get(key);
    // Only undefined selects the fallback, which is returned without a range check; null goes on
    // and fails as not being a number.
    if (value.IsUndefined()) {
        return fallback;
    }
    if (!value.IsNumber()) {
        ThrowType(object.Env(), name + " must be a number");
    }
    const double d = value.As<Napi::Number>().DoubleValue();
    // Beyond 2^53 a double no longer holds every integer.
    if (!std::isfinite(d) || d != std::floor(d) || d < double(min) || d > double(max) || d > 9007199254740991.0) {
        ThrowRange(object.Env(), name + " must be an integer from " + std::to_string(min) + " to " +
                                     std::to_string(std::min<uint64_t>(max, 9007199254740991ull)));
    }
    // Exact, because the checks above leave only whole numbers from min up to 2^53 - 1.
    return uint64_t(d);
}

constexpr uint64_t U32 = std::numeric_limits<uint32_t>::max();

} // namespace

std::vector<uint8_t> CopyBytes(const Napi::Value& value, const char* name)
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    // A Buffer is a Uint8Array. napi_is_buffer holds for a DataView too on
    // some versions of Node, so the views are told apart first.
    if (value.IsDataView()) {
        Napi::DataView view = value.As<Napi::DataView>();
        // A view may start inside its buffer: with an offset of 8 and a length of 16 in a 32-byte
        // buffer, bytes 8 to 23 are copied.
        data = static_cast<const uint8_t*>(view.ArrayBuffer().Data()) + view.ByteOffset();
        size = view.ByteLength();
    } else if (value.IsTypedArray()) {
        Napi::TypedArray array = value.As<Napi::TypedArray>();
        data = static_cast<const uint8_t*>(array.ArrayBuffer().Data()) + array.ByteOffset();
        // Bytes, not elements: a Uint16Array of 10 elements gives 20.
        size = array.ByteLength();
    } else if (value.IsArrayBuffer()) {
        Napi::ArrayBuffer buffer = value.As<Napi::ArrayBuffer>();
        data = static_cast<const uint8_t*>(buffer.Data());
        size = buffer.ByteLength();
    } else {
        ThrowType(value.Env(), std::string(name) + " must be a Buffer, a typed array, a DataView or an ArrayBuffer");
    }
    // A detached buffer has no data and no length.
    return size == 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + size);
}

Velkor::Photo::DecodeOptions ReadDecodeOptions(const Napi::Object& options)
{
    Napi::Env env = options.Env();
    Velkor::Photo::DecodeOptions decode;
    decode.itemId = uint32_t(ReadInteger(options, "item", "item", 0, U32, 0));
    decode.threads = unsigned(ReadInteger(options, "threads", "threads", 0, 4096, 0));
    // A count of 0, given or by default, selects the shared pool. Only its address is stored, so
    // the pool has to outlive the decode.
    if (decode.threads == 0) {
        decode.pool = &SharedPool();
    }
    // The nominal maximum is beyond what ReadInteger accepts, so the real upper limit is 2^53 - 1.
    decode.maxPixels = ReadInteger(options, "maxPixels", "maxPixels", 1, std::numeric_limits<uint64_t>::max(),
                                   Velkor::Photo::DEFAULT_MAX_PIXELS);
    Napi::Value region = options.Get("region");
    // Here null counts as absent, unlike in the integer options.
    if (!region.IsUndefined() && !region.IsNull()) {
        if (!region.IsObject()) {
            ThrowType(env, "region must be an object { x, y, width, height }");
        }
        Napi::Object r = region.As<Napi::Object>();
        decode.hasRegion = true;
        decode.region.x = uint32_t(ReadInteger(r, "x", "region.x", 0, U32, 0));
        decode.region.y = uint32_t(ReadInteger(r, "y", "region.y", 0, U32, 0));
        // Checked separately because ReadInteger would return its fallback of 0 for a missing
        // size, below the minimum of 1. The origin may be left out and is then 0, 0.
        if (r.Get("width").IsUndefined() || r.Get("height").IsUndefined()) {
            ThrowType(env, "region must have a width and a height");
        }
        decode.region.width = uint32_t(ReadInteger(r, "width", "region.width", 1, U32, 0));
        decode.region.height = uint32_t(ReadInteger(r, "height", "region.height", 1, U32, 0));
    }
    return decode;
}

Velkor::Photo::EncodeOptions ReadEncodeOptions(const Napi::Object& options)
{
    Napi::Env env = options.Env();
    Velkor::Photo::EncodeOptions encode;
    Napi::Value format = options.Get("format");
    // Anything but a string becomes an empty name and ends in the error below, as does a missing
    // format. The comparison is case-sensitive, so 'jpeg' is refused.
    const std::string name = format.IsString() ? format.As<Napi::String>().Utf8Value() : std::string();
    if (name == "JPEG") {
        encode.format = Velkor::Photo::FileFormat::Jpeg;
    } else if (name == "PNG") {
        encode.format = Velkor::Photo::FileFormat::Png;
    } else {
        ThrowType(env, "format must be 'JPEG' or 'PNG'");
    }
    // The fraction becomes a whole percentage below, rounded down: 0.92 gives 92 and 0.005 gives
    // 0, which is raised to 1.
    double quality = 0.92;
    Napi::Value q = options.Get("quality");
    if (!q.IsUndefined()) {
        if (!q.IsNumber()) {
            ThrowType(env, "quality must be a number");
        }
        quality = q.As<Napi::Number>().DoubleValue();
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too. The check applies to PNG as well.
        if (!(quality >= 0 && quality <= 1)) {
            ThrowRange(env, "quality must be from 0 to 1");
        }
    }
    // As heic-convert hands it to its encoder (Math.floor(quality * 100)), at least 1.
    encode.jpegQuality = std::max(1, int(std::floor(quality * 100)));
    return encode;
}

} // namespace VelkorNode

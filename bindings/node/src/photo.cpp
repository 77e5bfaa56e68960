#include "photo.h"

#include <string>
#include <utility>

namespace VelkorNode {

Input Input::Of(const Napi::Value& value, const char* name)
{
    Input in;
    napi_env env = value.Env();
    void* data = nullptr;
    // The views' own pointers (their offsets applied): those of views over a
    // SharedArrayBuffer too, whose buffer is no ArrayBuffer. A Buffer is a
    // Uint8Array. napi_is_buffer holds for a DataView too on some versions
    // of Node, so the views are told apart first.
    if (value.IsDataView()) {
        NAPI_THROW_IF_FAILED(env, napi_get_dataview_info(env, value, &in.size, &data, nullptr, nullptr), Input());
    } else if (value.IsTypedArray()) {
        napi_typedarray_type type;
        size_t length = 0;
        NAPI_THROW_IF_FAILED(env, napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr),
                             Input());
        in.size = value.As<Napi::TypedArray>().ByteLength();
    } else if (value.IsArrayBuffer()) {
        NAPI_THROW_IF_FAILED(env, napi_get_arraybuffer_info(env, value, &data, &in.size), Input());
    } else {
        throw Napi::TypeError::New(env, std::string(name) + " must be a Buffer, a typed array, a DataView or an ArrayBuffer");
    }
    in.data = static_cast<const uint8_t*>(data);
    // A detached buffer has no data and no length: an empty file.
    if (in.size == 0) {
        in.data = nullptr;
    }
    in.value = Napi::Persistent(value);
    return in;
}

OpenPhoto::OpenPhoto(Input&& input) : m_input(std::move(input)) {}

OpenPhoto::~OpenPhoto()
{
    m_photo.reset();
    m_input.value.Reset();
}

void OpenPhoto::Open()
{
    velkor_photo* photo = nullptr;
    // No release callback: the reference is let go by the destructor, on
    // the main thread, after the photo is closed.
    Check(velkor_photo_open_borrowed(m_input.data, m_input.size, nullptr, nullptr, &photo));
    m_photo.reset(photo);
}

} // namespace VelkorNode

#include "photo.h"

#include <string>
#include <utility>

namespace VelkorNode {

Input Input::Of(const Napi::Value& value, const char* name)
{
    Input in;
    // A Buffer is a Uint8Array. napi_is_buffer holds for a DataView too on
    // some versions of Node, so the views are told apart first.
    if (value.IsDataView()) {
        Napi::DataView view = value.As<Napi::DataView>();
        in.data = static_cast<const uint8_t*>(view.ArrayBuffer().Data()) + view.ByteOffset();
        in.size = view.ByteLength();
    } else if (value.IsTypedArray()) {
        Napi::TypedArray array = value.As<Napi::TypedArray>();
        in.data = static_cast<const uint8_t*>(array.ArrayBuffer().Data()) + array.ByteOffset();
        in.size = array.ByteLength();
    } else if (value.IsArrayBuffer()) {
        Napi::ArrayBuffer buffer = value.As<Napi::ArrayBuffer>();
        in.data = static_cast<const uint8_t*>(buffer.Data());
        in.size = buffer.ByteLength();
    } else {
        throw Napi::TypeError::New(value.Env(),
                                   std::string(name) + " must be a Buffer, a typed array, a DataView or an ArrayBuffer");
    }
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

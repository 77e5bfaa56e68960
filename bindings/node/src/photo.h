#pragma once

// The file a call reads: the caller's bytes, borrowed rather than copied,
// and the library's photo opened over them.

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "library.h"

namespace VelkorNode {

// The bytes of a Buffer, a typed array or DataView (its window), or an
// ArrayBuffer, and a reference to that value, which keeps its memory from
// the garbage collector while the library reads it on other threads.
// Made and let go on the main thread only.
struct Input {
    const uint8_t* data = nullptr;
    size_t size = 0;
    Napi::Reference<Napi::Value> value;

    // A TypeError naming `name` for any other value.
    static Input Of(const Napi::Value& value, const char* name);
};

// A file opened over its input, shared by decode.all()'s handle and the
// calls running on it. Made and destroyed on the main thread (the last
// owner lets it go there: a worker when it is destroyed, a handle when it
// is closed or collected); opened on a worker thread.
class OpenPhoto {
public:
    explicit OpenPhoto(Input&& input);
    // Closes the photo, then lets the input go.
    ~OpenPhoto();
    OpenPhoto(const OpenPhoto&) = delete;
    OpenPhoto& operator=(const OpenPhoto&) = delete;

    // Opens the bytes, borrowed; throws Failure. Once, before Get().
    void Open();
    const velkor_photo* Get() const { return m_photo.get(); }

private:
    Input m_input;
    std::unique_ptr<velkor_photo, Free> m_photo;
};

using SharedPhoto = std::shared_ptr<OpenPhoto>;

} // namespace VelkorNode

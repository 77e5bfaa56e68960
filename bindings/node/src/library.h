#pragma once

// The photo library as the addon uses it: its C API alone (velkor/photo.h),
// handles owned by unique_ptrs and errors turned into Failures, which the
// worker threads carry back to the main thread.

#include <memory>
#include <string>

#include "velkor/photo.h"

namespace VelkorNode {

struct Free {
    void operator()(velkor_photo* p) const noexcept { velkor_photo_close(p); }
    void operator()(velkor_picture* p) const noexcept { velkor_picture_free(p); }
    void operator()(velkor_buffer* p) const noexcept { velkor_buffer_free(p); }
    void operator()(velkor_error* p) const noexcept { velkor_error_free(p); }
};

using Picture = std::unique_ptr<velkor_picture, Free>;
using Buffer = std::unique_ptr<velkor_buffer, Free>;

// A failure of the library: the Error's `code` ("ERR_VELKOR_BAD_FILE", ...)
// and message (the line the velkor tool prints).
struct Failure {
    std::string code;
    std::string message;
};

// "ERR_VELKOR_" and the library's name of the code, upper case.
std::string CodeName(velkor_error_code code);

// Throws the Failure of an error, which it frees; nothing for NULL.
void Check(velkor_error* error);

// The message of an error, which it frees; "" for NULL.
std::string MessageOf(velkor_error* error);

} // namespace VelkorNode

/*
 * Turns the C API's errors into strings and Failures, taking ownership of each error it is given.
 */
#include "library.h"

#include <cctype>

namespace VelkorNode {

std::string CodeName(velkor_error_code code)
{
    const char* name = velkor_name(VELKOR_NAMES_ERROR_CODE, int32_t(code));
    std::string out = "ERR_VELKOR_";
    // A code without a name gives ERR_VELKOR_BAD_FILE.
    for (const char* c = name ? name : "bad-file"; *c; ++c) {
        out += *c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(*c)));
    }
    return out;
}

void Check(velkor_error* error)
{
    if (!error) {
        return;
    }
    // Owned before the strings are built, so a throw while copying them still frees it.
    const std::unique_ptr<velkor_error, Free> owned(error);
    throw Failure{CodeName(velkor_error_get_code(error)), velkor_error_message(error)};
}

std::string MessageOf(velkor_error* error)
{
    const std::unique_ptr<velkor_error, Free> owned(error);
    return velkor_error_message(error);
}

} // namespace VelkorNode

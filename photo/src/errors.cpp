// Errors of the C++ API: every failure that leaves it is an Error (or
// std::bad_alloc), its message the first line of what failed.

#include <cstring>
#include <new>

#include "Core/Exception.h"
#include "photo_internal.h"

namespace Velkor {
namespace Photo {

namespace detail {

std::string FirstLine(const std::string& message)
{
    const size_t nl = message.find('\n');
    return nl == std::string::npos ? message : message.substr(0, nl);
}

Error::Code Classify(const std::string& message)
{
    for (const char* io : {"Can't open ", "Can't read ", "Can't write "}) {
        if (message.compare(0, std::strlen(io), io) == 0) {
            return Error::Code::Io;
        }
    }
    for (const char* unsupported : {"not supported", "Unsupported", "unsupported"}) {
        if (message.find(unsupported) != std::string::npos) {
            return Error::Code::Unsupported;
        }
    }
    return Error::Code::BadFile;
}

void RethrowAsError()
{
    try {
        throw;
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        const std::string message = FirstLine(GetDescription(e));
        throw Error(Classify(message), message);
    } catch (...) {
        throw Error(Error::Code::BadFile, "Unknown failure");
    }
}


[[noreturn]] void Invalid(const std::string& message) { throw Error(Error::Code::InvalidArgument, message); }

} // namespace detail
} // namespace Photo
} // namespace Velkor

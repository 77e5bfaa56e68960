// Errors of the C++ API: every failure that leaves it is an Error (or
// std::bad_alloc), its message the first line of what failed, its code the
// kind the code that threw it said.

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

namespace {

Error::Code CodeOf(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::Unsupported: return Error::Code::Unsupported;
    case ErrorKind::Io: return Error::Code::Io;
    case ErrorKind::LibraryMissing: return Error::Code::DecoderUnavailable;
    case ErrorKind::InvalidArgument: return Error::Code::InvalidArgument;
    case ErrorKind::BadData: break;
    }
    return Error::Code::BadFile;
}

} // namespace

void RethrowAsError(const Core::LogScope* scope)
{
    const std::string scopeLog = scope ? scope->Lines() : std::string();
    try {
        throw;
    } catch (const Error& e) {
        if (e.Log().empty() && !scopeLog.empty()) {
            throw Error(e.GetCode(), e.what(), scopeLog);
        }
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        const std::string log = GetLog(e);
        throw Error(CodeOf(GetErrorKind(e)), FirstLine(GetDescription(e)), log.empty() ? scopeLog : log);
    } catch (...) {
        throw Error(Error::Code::BadFile, "Unknown failure", scopeLog);
    }
}

[[noreturn]] void Invalid(const std::string& message) { throw Error(Error::Code::InvalidArgument, message); }

} // namespace detail
} // namespace Photo
} // namespace Velkor

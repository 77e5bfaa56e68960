#include "Core/Exception.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include <boost/exception/get_error_info.hpp>

namespace Velkor {

Exception::~Exception() = default;

namespace {

std::string Demangle(const char* name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

} // namespace

std::string GetCallStack()
{
    constexpr int maxFrames = 64;
    void* frames[maxFrames];
    const int count = backtrace(frames, maxFrames);
    std::ostringstream out;
    // Frame 0 is this function itself.
    for (int i = 1; i < count; ++i) {
        out << '#' << (i - 1) << ' ';
        Dl_info info{};
        if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
            out << Demangle(info.dli_sname) << " + 0x" << std::hex
                << (reinterpret_cast<const char*>(frames[i]) - static_cast<const char*>(info.dli_saddr))
                << std::dec;
        } else {
            out << frames[i];
        }
        if (info.dli_fname != nullptr) {
            out << " in " << info.dli_fname;
        }
        out << '\n';
    }
    return out.str();
}

std::string GetDescription(const std::exception& e)
{
    if (const auto* be = dynamic_cast<const boost::exception*>(&e)) {
        if (const std::string* description = boost::get_error_info<TagDescription>(*be)) {
            return *description;
        }
    }
    std::string text = e.what();
    // The standard families carry the stack after the first line feed.
    const auto lineFeed = text.find('\n');
    return lineFeed == std::string::npos ? text : text.substr(0, lineFeed);
}

std::string GetStack(const std::exception& e)
{
    if (const auto* be = dynamic_cast<const boost::exception*>(&e)) {
        if (const std::string* stack = boost::get_error_info<TagCallStack>(*be)) {
            return *stack;
        }
    }
    std::string text = e.what();
    const auto lineFeed = text.find('\n');
    return lineFeed == std::string::npos ? std::string() : text.substr(lineFeed + 1);
}

} // namespace Velkor

template class boost::error_info<Velkor::TagDescription_, std::string>;
template class boost::error_info<Velkor::TagCallStack_, std::string>;

#include "Core/Exception.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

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

// The text of one frame: its symbol and offset (or the address) and the
// object it lies in. Resolving an address (dladdr walks the symbol tables)
// and demangling cost far more than the throw itself, and throws come from
// the same few places again and again, so each address's text is kept once
// resolved. The cache is bounded; a library unloaded and another loaded at
// the same place could only make a diagnostic line name the old symbol.
std::string DescribeFrame(void* address)
{
    static std::mutex mutex;
    static std::unordered_map<const void*, std::string> cache;
    constexpr size_t maxEntries = 4096;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto found = cache.find(address);
        if (found != cache.end()) {
            return found->second;
        }
    }
    std::ostringstream out;
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_sname != nullptr) {
        out << Demangle(info.dli_sname) << " + 0x" << std::hex
            << (reinterpret_cast<const char*>(address) - static_cast<const char*>(info.dli_saddr)) << std::dec;
    } else {
        out << address;
    }
    if (info.dli_fname != nullptr) {
        out << " in " << info.dli_fname;
    }
    std::string text = out.str();
    const std::lock_guard<std::mutex> lock(mutex);
    if (cache.size() >= maxEntries) {
        cache.clear();
    }
    cache.emplace(address, text);
    return text;
}

} // namespace

std::string GetCallStack()
{
    constexpr int maxFrames = 64;
    void* frames[maxFrames];
    const int count = backtrace(frames, maxFrames);
    std::string out;
    // Frame 0 is this function itself.
    for (int i = 1; i < count; ++i) {
        out += '#';
        out += std::to_string(i - 1);
        out += ' ';
        out += DescribeFrame(frames[i]);
        out += '\n';
    }
    return out;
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

ErrorKind GetErrorKind(const std::exception& e)
{
    if (const auto* be = dynamic_cast<const boost::exception*>(&e)) {
        if (const ErrorKind* kind = boost::get_error_info<TagErrorKind>(*be)) {
            return *kind;
        }
    }
    return ErrorKind::BadData;
}

std::string GetLog(const std::exception& e)
{
    if (const auto* be = dynamic_cast<const boost::exception*>(&e)) {
        if (const std::string* log = boost::get_error_info<TagLog>(*be)) {
            return *log;
        }
    }
    return std::string();
}

} // namespace Velkor

template class boost::error_info<Velkor::TagDescription_, std::string>;
template class boost::error_info<Velkor::TagCallStack_, std::string>;
template class boost::error_info<Velkor::TagErrorKind_, Velkor::ErrorKind>;
template class boost::error_info<Velkor::TagLog_, std::string>;

// Where libavcodec's log goes: the host layer's router (Core/Log.h) sends
// the lines of the library's calls to the callback set here.

#include <memory>
#include <mutex>

#include "Core/Log.h"
#include "velkor/photo/Photo.h"

namespace Velkor {
namespace Photo {

namespace {

void Forward(void* user, int level, const char* line)
{
    (*static_cast<const LogCallback*>(user))(level, line);
}

} // namespace

void SetLogCallback(LogCallback callback, bool everyLine)
{
    // The callback in use stays alive until the router has let it go: the
    // router calls it under its lock, which SetLogHandler takes.
    static std::mutex mutex;
    static std::unique_ptr<LogCallback> current;
    std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<LogCallback> next = callback ? std::make_unique<LogCallback>(std::move(callback)) : nullptr;
    Core::SetLogHandler(next ? Forward : nullptr, next.get(), everyLine);
    current = std::move(next);
}

} // namespace Photo
} // namespace Velkor

#pragma once

// libavutil's log (what libavcodec and libswscale report: a damaged slice,
// a missing reference, a conversion without a fast path), routed so that
// no library of the project prints. libavutil has one log callback per
// process; once the router is installed it takes the lines and sends
//  - a line logged on a thread inside a LogScope (the project's own calls
//    into libavcodec and libswscale) to the scope, which keeps the last
//    lines for an error, and to the handler (SetLogHandler), or nowhere;
//  - a line logged for a context marked as the project's
//    (MarkLibraryContext) on a thread of libavcodec's own (frame and slice
//    threads, libdav1d's), which no scope sees, to the handler or nowhere;
//  - any other line (a program's own use of FFmpeg) to libavutil's default
//    callback, as before the router, or to the handler when it takes every
//    line.
// Lines above libavutil's level (av_log_get_level()) are dropped unread.

#include <string>

#include "VelkorHostExport.h"

struct AVCodecContext;

namespace Velkor {
namespace Core {

// One whole line without its line feed, and libavutil's level (16 error,
// 24 warning, 32 info, ...).
using LogHandler = void (*)(void* user, int level, const char* line);

// Installs libavutil's log callback once; later calls do nothing.
VELKOR_HOST_API void InstallLogRouter();

// Marks a libavcodec context, before it is opened, as the project's: what
// libavcodec logs for it outside any scope is never printed. The mark is
// the context's opaque field (which libavcodec copies into the contexts of
// its frame threads); the context must not use it otherwise.
VELKOR_HOST_API void MarkLibraryContext(AVCodecContext* context);

// Process-wide; installs the router. Called under a lock, one line at a
// time; a null handler drops the lines of the scopes. everyLine: the lines
// logged outside any scope come to the handler too.
VELKOR_HOST_API void SetLogHandler(LogHandler handler, void* user, bool everyLine = false);

// The calling thread's lines while it lives (nested scopes: the innermost
// keeps them; an outer one sees none of the inner's). Installs the router.
class VELKOR_HOST_API LogScope {
public:
    LogScope();
    ~LogScope();
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

    // The last lines logged in the scope (at most a few KiB), each ending in
    // a line feed.
    const std::string& Lines() const { return m_lines; }

    // For the router.
    void Add(const std::string& line);

    // The calling thread's innermost scope; null outside any.
    static const LogScope* Current();

private:
    LogScope* m_outer;
    std::string m_lines;
};

} // namespace Core
} // namespace Velkor

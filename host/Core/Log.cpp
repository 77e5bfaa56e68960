#include "Core/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace Velkor {
namespace Core {

namespace {

// What a scope keeps of its lines: enough for the lines that explain a
// failure, bounded for a stream that logs on every packet.
constexpr size_t kKeptBytes = 4096;

thread_local LogScope* t_scope = nullptr;
// A line libavutil gives in pieces (no line feed yet), and whether the next
// piece starts a line (libavutil's prefix state).
thread_local std::string t_partial;
thread_local int t_printPrefix = 1;

std::mutex g_mutex;
LogHandler g_handler = nullptr;
void* g_user = nullptr;
bool g_everyLine = false;

// What a marked context's opaque field points at.
const char g_mark = 0;

// Whether the line is logged for a context MarkLibraryContext marked (or a
// copy libavcodec made of one for a thread of its own).
bool Marked(void* avcl)
{
    if (avcl == nullptr) {
        return false;
    }
    const AVClass* c = *static_cast<const AVClass* const*>(avcl);
    return c != nullptr && c->class_name != nullptr && std::strcmp(c->class_name, "AVCodecContext") == 0 &&
           static_cast<const AVCodecContext*>(avcl)->opaque == &g_mark;
}

void RouteLine(void* avcl, int level, const char* format, va_list args)
{
    LogScope* scope = t_scope;
    if (!scope && !Marked(avcl)) {
        bool toHandler;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            toHandler = g_everyLine && g_handler;
        }
        if (!toHandler) {
            av_log_default_callback(avcl, level, format, args);
            return;
        }
    }
    // The level without the colour bits libavutil allows above it.
    const int plain = level >= 0 ? level & 0xff : level;
    if (plain > av_log_get_level()) {
        return;
    }
    char text[1024];
    av_log_format_line2(avcl, level, format, args, text, sizeof text, &t_printPrefix);
    t_partial += text;
    if (t_partial.empty() || t_partial.back() != '\n') {
        return;
    }
    t_partial.pop_back();
    if (scope) {
        scope->Add(t_partial);
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_handler) {
            g_handler(g_user, plain, t_partial.c_str());
        }
    }
    t_partial.clear();
}

// Called from libavutil's C code: nothing may leave it.
void Route(void* avcl, int level, const char* format, va_list args)
{
    try {
        RouteLine(avcl, level, format, args);
    } catch (...) {
        t_partial.clear();
    }
}

} // namespace

void InstallLogRouter()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(Route); });
}

void MarkLibraryContext(AVCodecContext* context)
{
    InstallLogRouter();
    context->opaque = const_cast<char*>(&g_mark);
}

void SetLogHandler(LogHandler handler, void* user, bool everyLine)
{
    InstallLogRouter();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_handler = handler;
    g_user = user;
    g_everyLine = everyLine;
}

LogScope::LogScope() : m_outer(t_scope)
{
    InstallLogRouter();
    t_scope = this;
}

LogScope::~LogScope() { t_scope = m_outer; }

const LogScope* LogScope::Current() { return t_scope; }

void LogScope::Add(const std::string& line)
{
    m_lines += line;
    m_lines += '\n';
    if (m_lines.size() > kKeptBytes) {
        // Keep the last lines, from a line's start.
        size_t cut = m_lines.find('\n', m_lines.size() - kKeptBytes);
        m_lines.erase(0, cut == std::string::npos ? m_lines.size() : cut + 1);
    }
}

} // namespace Core
} // namespace Velkor

#pragma once

// libavcodec, loaded when it is first used rather than at start-up. With its
// dependencies (Debian's build brings about a hundred shared libraries,
// bound at load time) it costs a process tens of milliseconds and several
// MiB before main, which the commands that decode no picture have no use
// for. Every project library calls libavcodec through this table and none
// of them links it, so a process maps libavcodec only once a packet is made
// or a decoder or parser is opened.
//
// Internal: compiled into each library that uses it (hidden, never
// exported), not installed. Each copy resolves the functions of the same
// loaded library: the dynamic loader keeps one copy of libavcodec per
// process, also when the application links it itself.

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace Velkor {
namespace detail {

// Every libavcodec function the project libraries and the tool call.
#define VELKOR_LIBAVCODEC_FUNCTIONS(X)                                                                           \
    X(av_new_packet)                                                                                           \
    X(av_packet_alloc)                                                                                         \
    X(av_packet_copy_props)                                                                                    \
    X(av_packet_free)                                                                                          \
    X(av_packet_make_refcounted)                                                                               \
    X(av_packet_ref)                                                                                           \
    X(av_parser_close)                                                                                         \
    X(av_parser_init)                                                                                          \
    X(av_parser_parse2)                                                                                        \
    X(avcodec_alloc_context3)                                                                                  \
    X(avcodec_default_get_buffer2)                                                                             \
    X(avcodec_find_decoder)                                                                                    \
    X(avcodec_find_decoder_by_name)                                                                            \
    X(avcodec_flush_buffers)                                                                                   \
    X(avcodec_free_context)                                                                                    \
    X(avcodec_open2)                                                                                           \
    X(avcodec_receive_frame)                                                                                   \
    X(avcodec_send_packet)

struct LibAvCodecApi {
#define VELKOR_LIBAVCODEC_MEMBER(name) decltype(&::name) name = nullptr;
    VELKOR_LIBAVCODEC_FUNCTIONS(VELKOR_LIBAVCODEC_MEMBER)
#undef VELKOR_LIBAVCODEC_MEMBER
};

// The name of the library of the major version the headers describe
// (libavcodec.so.59 for FFmpeg 5.1).
std::string LibAvCodecFile();

// Opens the library and resolves every function of the table. Throws
// Velkor::Exception with a one-line message when the library cannot be
// loaded ("Can't load FILE: " and the loader's reason) or lacks a function
// ("Can't find NAME in FILE").
LibAvCodecApi LoadLibAvCodec(const std::string& file);

// The table of LibAvCodecFile(), loaded on the first call (thread-safe).
// A failed load throws and is tried again on the next call.
const LibAvCodecApi& LibAvCodec();

} // namespace detail
} // namespace Velkor

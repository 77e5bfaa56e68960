/*
 * Reads H.264 and HEVC tracks from containers and writes MP4 files, calling libavformat through a
 * table of function pointers that is filled on first use. Demuxer picks its track in the
 * constructor, and Next then returns that track's packets one by one, dropping those of other
 * streams. Mp4Writer writes the header in its constructor, takes packets in decoding order through
 * Write and needs one Finish to complete the file. Both constructors release the libavformat
 * context themselves before they throw, because a destructor does not run for an object whose
 * constructor failed.
 */
#include "container.h"

#include <dlfcn.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "Core/Exception.h"
#include "Core/detail/LibAvCodec.h"

namespace Velkor {
namespace Tool {

namespace {

// Set once every function has been found. ContainerLibraryLoaded reads it without going through
// Lavf(), so asking does not itself load the library.
bool g_loaded = false;

// libavformat is loaded when a command first opens or writes a container,
// not at start-up: it brings about forty more shared libraries and 10 MiB
// of resident memory, which `decode`, `info` and the commands on raw
// streams have no use for.
#define VELKOR_LAVF_FUNCTIONS(X)                                                                                 \
    X(av_interleaved_write_frame)                                                                              \
    X(av_read_frame)                                                                                           \
    X(av_write_trailer)                                                                                        \
    X(avformat_alloc_output_context2)                                                                          \
    X(avformat_close_input)                                                                                    \
    X(avformat_find_stream_info)                                                                               \
    X(avformat_free_context)                                                                                   \
    X(avformat_new_stream)                                                                                     \
    X(avformat_open_input)                                                                                     \
    X(avformat_write_header)                                                                                   \
    X(avio_closep)                                                                                             \
    X(avio_open)

struct LavfApi {
// Each member takes its type from the header's declaration. decltype does not evaluate its
// operand, so naming the function here creates no link-time reference to libavformat. A further
// function needs only a new entry in the list above.
#define VELKOR_LAVF_MEMBER(name) decltype(&::name) name = nullptr;
    VELKOR_LAVF_FUNCTIONS(VELKOR_LAVF_MEMBER)
#undef VELKOR_LAVF_MEMBER
};

const LavfApi& Lavf()
{
    // A function-local static is initialised once, even with several threads calling. If the
    // lambda throws, the initialisation does not count and the next call tries again.
    static const LavfApi api = [] {
        // The library of the major version the headers describe, bound lazily
        // (its functions looked up when first called).
        const std::string file = "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
        // The handle is never closed, so the pointers in the table stay valid until the process
        // ends.
        void* library = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (library == nullptr) {
            VELKOR_THROW("Can't load " + file + ": " + dlerror());
        }
        LavfApi a;
#define VELKOR_LAVF_LOAD(name)                                                                                  \
    a.name = reinterpret_cast<decltype(a.name)>(dlsym(library, #name));                                         \
    if (a.name == nullptr) {                                                                                    \
        VELKOR_THROW("Can't find " #name " in " + file);                                                        \
    }
        // Looks up each listed name and throws at the first one missing, so callers never see a
        // table with a null entry.
        VELKOR_LAVF_FUNCTIONS(VELKOR_LAVF_LOAD)
#undef VELKOR_LAVF_LOAD
        g_loaded = true;
        return a;
    }();
    return api;
}

// libavformat's reason for a failure.
std::string Reason(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}

} // namespace

bool ContainerLibraryLoaded() { return g_loaded; }

// ---------------------------------------------------------------------------
// Demuxer

Demuxer::Demuxer(const std::string& path)
{
    // On failure avformat_open_input frees the context and leaves the pointer null, so there is
    // nothing to close on this path, unlike the later ones.
    if (Lavf().avformat_open_input(&m_format, path.c_str(), nullptr, nullptr) < 0) {
        VELKOR_THROW("Can't open " + path + " as a container");
    }
    if (Lavf().avformat_find_stream_info(m_format, nullptr) < 0) {
        Lavf().avformat_close_input(&m_format);
        VELKOR_THROW("Can't read the tracks of " + path);
    }
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
        const AVCodecParameters* par = m_format->streams[i]->codecpar;
        // The first match wins. Testing the codec as well as the type passes over video streams in
        // other formats, such as a cover picture stored as MJPEG.
        if (par->codec_type != AVMEDIA_TYPE_VIDEO ||
            (par->codec_id != AV_CODEC_ID_H264 && par->codec_id != AV_CODEC_ID_HEVC)) {
            continue;
        }
        m_stream = static_cast<int>(i);
        m_codec = par->codec_id == AV_CODEC_ID_H264 ? Codec::H264 : Codec::HEVC;
        // Without extradata the blob stays null, which is how GetExtradata reports that the track
        // has no configuration.
        if (par->extradata_size > 0) {
            m_extradata = BlobFF::Create(par->extradata, static_cast<size_t>(par->extradata_size));
        }
        break;
    }
    if (m_stream < 0) {
        Lavf().avformat_close_input(&m_format);
        VELKOR_THROW("No H.264 or HEVC video track in " + path);
    }
}

Demuxer::~Demuxer() { Lavf().avformat_close_input(&m_format); }

// The unit of the times that Next returns, which are passed on without rescaling; with {1, 1000} a
// time of 40 is 40 ms.
std::pair<int, int> Demuxer::GetTimeBase() const
{
    const AVRational tb = m_format->streams[m_stream]->time_base;
    return {tb.num, tb.den};
}

std::string Demuxer::GetFormatName() const { return m_format->iformat->name; }

// libavformat also opens raw elementary streams, with demuxers of these two names, so opening
// alone does not prove a container. IsContainer applies the same test, and the two must agree.
bool Demuxer::HasContainerTimes() const
{
    const std::string name = GetFormatName();
    return name != "h264" && name != "hevc";
}

SP<Proc::IDataPacket> Demuxer::Next()
{
    for (;;) {
        // A fresh packet is allocated on each round, since the one that is returned leaves with
        // its DataPacketFF. The skip, end and error paths free theirs here.
        AVPacket* packet = Velkor::detail::LibAvCodec().av_packet_alloc();
        if (packet == nullptr) {
            VELKOR_THROW("Out of memory");
        }
        const int result = Lavf().av_read_frame(m_format, packet);
        if (result < 0) {
            Velkor::detail::LibAvCodec().av_packet_free(&packet);
            // Only the end of the file gives null. Other read errors throw, so that a broken file
            // is not taken for a shorter one.
            if (result == AVERROR_EOF) {
                return nullptr;
            }
            VELKOR_THROW("Can't read a packet of the container");
        }
        if (packet->stream_index != m_stream) {
            Velkor::detail::LibAvCodec().av_packet_free(&packet);
            continue;
        }
        // Read before the packet is handed over. Packets of other streams never get this far, so
        // LastPosition keeps referring to the packet returned last.
        m_lastPosition = packet->pos;
        // Missing times are mapped to INT64_MIN so that callers can test for them without
        // libavformat's headers.
        const int64_t pts = packet->pts == AV_NOPTS_VALUE ? INT64_MIN : packet->pts;
        const int64_t dts = packet->dts == AV_NOPTS_VALUE ? INT64_MIN : packet->dts;
        return Proc::DataPacketFF::Create(packet, MEDIA_TYPE_VIDEO, pts, dts, packet->duration);
    }
}

// Only opens the file and does not look for a video track, so an audio-only container also gives
// true. A file that can't be opened gives false rather than an exception.
bool IsContainer(const std::string& path)
{
    AVFormatContext* format = nullptr;
    if (Lavf().avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    const std::string name = format->iformat->name;
    Lavf().avformat_close_input(&format);
    return name != "h264" && name != "hevc";
}

// ---------------------------------------------------------------------------
// Mp4Writer

Mp4Writer::Mp4Writer(const std::string& path, Codec codec, const SP<const IBlob>& record, int width, int height,
                     std::pair<int, int> frameRate)
    : m_frameRate(frameRate)
{
    // Checked before anything is allocated or created. The two halves of the frame rate each serve
    // as a denominator below, so neither may be zero.
    if (width <= 0 || height <= 0 || frameRate.first <= 0 || frameRate.second <= 0 || !record) {
        VELKOR_THROW("An MP4 track needs a picture size, a frame rate and a codec configuration");
    }
    // The format is named outright, so the extension of the path, which may be a temporary name,
    // does not matter.
    if (Lavf().avformat_alloc_output_context2(&m_format, nullptr, "mp4", path.c_str()) < 0 || m_format == nullptr) {
        VELKOR_THROW("Can't create an MP4 muxer");
    }
    m_stream = Lavf().avformat_new_stream(m_format, nullptr);
    if (m_stream == nullptr) {
        Lavf().avformat_free_context(m_format);
        m_format = nullptr;
        VELKOR_THROW("Can't create an MP4 track");
    }
    AVCodecParameters* par = m_stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = codec == Codec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
    par->width = width;
    par->height = height;
    const size_t size = record->GetSize();
    // libavformat frees this buffer along with the stream, so it must come from libavutil's
    // allocator. The zeroed padding is required behind extradata and is not counted in
    // extradata_size.
    par->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) {
        Lavf().avformat_free_context(m_format);
        m_format = nullptr;
        VELKOR_THROW("Out of memory");
    }
    std::memcpy(par->extradata, record->GetData(), size);
    par->extradata_size = static_cast<int>(size);
    // Only a request: avformat_write_header may replace the time base with one of the muxer's
    // choosing, which is why Write rescales to the stream's value instead of assuming one unit per
    // frame.
    m_stream->time_base = AVRational{frameRate.second, frameRate.first};
    m_stream->avg_frame_rate = AVRational{frameRate.first, frameRate.second};
    int result = Lavf().avio_open(&m_format->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (result < 0) {
        Lavf().avformat_free_context(m_format);
        m_format = nullptr;
        VELKOR_THROW("Can't write " + path + ": " + Reason(result));
    }
    result = Lavf().avformat_write_header(m_format, nullptr);
    if (result < 0) {
        // avformat_free_context does not close the file, so the I/O context is closed first, while
        // m_format still gives access to it.
        Lavf().avio_closep(&m_format->pb);
        Lavf().avformat_free_context(m_format);
        m_format = nullptr;
        VELKOR_THROW("Can't write the MP4 header of " + path + ": " + Reason(result));
    }
}

Mp4Writer::~Mp4Writer()
{
    // After Finish the I/O context is already null and avio_closep does nothing. No trailer is
    // written here, so a writer destroyed early does not complete its file.
    if (m_format != nullptr) {
        Lavf().avio_closep(&m_format->pb);
        Lavf().avformat_free_context(m_format);
    }
}

void Mp4Writer::Write(const SP<const Proc::IDataPacket>& packet, int64_t pts, int64_t dts)
{
    AVPacket* out = Velkor::detail::LibAvCodec().av_packet_alloc();
    // Takes a new reference, so the fields set below change this packet and not the caller's const
    // one. The key flag comes along with the copied properties.
    if (out == nullptr || Velkor::detail::LibAvCodec().av_packet_ref(out, packet->GetAVPacket()) < 0) {
        Velkor::detail::LibAvCodec().av_packet_free(&out);
        VELKOR_THROW("Out of memory");
    }
    const AVRational frame{m_frameRate.second, m_frameRate.first};
    out->stream_index = m_stream->index;
    // Converts from frames to the stream's units. At 30000/1001 fps with a stream time base of
    // 1/30000, one frame is 1001 units and frame 3 lands at 3003.
    out->pts = av_rescale_q(pts, frame, m_stream->time_base);
    out->dts = av_rescale_q(dts, frame, m_stream->time_base);
    out->duration = av_rescale_q(1, frame, m_stream->time_base);
    // A position in the source file means nothing in the new one.
    out->pos = -1;
    const int result = Lavf().av_interleaved_write_frame(m_format, out);
    // The muxer has taken over the payload reference by now, so this frees the emptied packet. It
    // comes before the check so that a refused packet does not leak.
    Velkor::detail::LibAvCodec().av_packet_free(&out);
    if (result < 0) {
        VELKOR_THROW("The MP4 muxer refused a packet: " + Reason(result));
    }
}

void Mp4Writer::Finish()
{
    if (m_finished) {
        return;
    }
    // Set before the trailer is written, so that a second call after a failure returns at once
    // instead of writing the trailer twice.
    m_finished = true;
    const int result = Lavf().av_write_trailer(m_format);
    if (result < 0) {
        VELKOR_THROW("Can't finish the MP4 file: " + Reason(result));
    }
    // Closing flushes buffered data, so a write error such as a full disk may show up only here.
    // It also nulls the pointer, which keeps the destructor from closing the file again.
    if (Lavf().avio_closep(&m_format->pb) < 0) {
        VELKOR_THROW("Can't write the MP4 file");
    }
}

} // namespace Tool
} // namespace Velkor

#include "DecoderHevcFF.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/version.h>
}

#include "Core/Exception.h"
#include "Core/detail/LibAvCodec.h"
#include "Proc/Interfaces/Blob.h"

namespace Velkor {
namespace Proc {
namespace Codec {

namespace {

using Velkor::detail::LibAvCodec;

// av_err2str is a C compound literal; this is the C++ equivalent.
std::string FFErrorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (av_strerror(error, text, sizeof(text)) < 0) {
        return "FFmpeg error " + std::to_string(error);
    }
    return text;
}

// Every message of the decoder begins with "The HEVC decoder ".
std::string FFFailure(const char* what, int error)
{
    return std::string("The HEVC decoder ") + what + ": " + FFErrorText(error);
}

int64_t FrameDuration(const AVFrame* frame)
{
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    return frame->duration;
#else
    return frame->pkt_duration;
#endif
}

struct PacketDeleter {
    void operator()(AVPacket* packet) const { LibAvCodec().av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

} // namespace

DecoderHevcFF::DecoderHevcFF() : m_context(nullptr), m_format(), m_pending(), m_draining(false), m_decodedCount(0)
{
}

DecoderHevcFF::~DecoderHevcFF()
{
    CloseContext();
}

void DecoderHevcFF::CloseContext()
{
    for (AVFrame* frame : m_pending) {
        av_frame_free(&frame);
    }
    m_pending.clear();
    m_damaged.clear();
    // A decoder never opened has no context, and libavcodec need not be
    // loaded to destroy it.
    if (m_context != nullptr) {
        LibAvCodec().avcodec_free_context(&m_context); // sets m_context to null
    }
    m_draining = false;
}

void DecoderHevcFF::ResetDecoder()
{
    for (AVFrame* frame : m_pending) {
        av_frame_free(&frame);
    }
    m_pending.clear();
    m_damaged.clear();
    if (m_context) {
        LibAvCodec().avcodec_flush_buffers(m_context);
    }
    m_draining = false;
}

bool DecoderHevcFF::Open(const SP<const Conf::IFormatCodecVideo>& format)
{
    if (!format) {
        VELKOR_THROW("The HEVC decoder was opened without a format");
    }
    CloseContext();
    m_format = format;

    const AVCodec* codec = LibAvCodec().avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!codec) {
        return false;
    }
    AVCodecContext* context = LibAvCodec().avcodec_alloc_context3(codec);
    if (!context) {
        VELKOR_THROW("The HEVC decoder could not be allocated");
    }
    // One picture per packet as soon as it is decoded: no frame threading
    // (which would keep thread_count - 1 pictures in flight) and low delay.
    context->thread_count = 1;
    context->thread_type = 0;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;

    if (SP<const IBlob> extradata = format->GetExtradata()) {
        const size_t size = extradata->GetSize();
        if (size > static_cast<size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
            LibAvCodec().avcodec_free_context(&context);
            VELKOR_THROW("The HEVC decoder was given a configuration record that is too large");
        }
        if (size > 0) {
            // libavcodec owns extradata and frees it with av_free: it must come
            // from av_malloc, padded with zeros for its bit readers.
            context->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!context->extradata) {
                LibAvCodec().avcodec_free_context(&context);
                VELKOR_THROW("The HEVC decoder could not allocate its configuration record");
            }
            std::memcpy(context->extradata, extradata->GetData(), size);
            context->extradata_size = static_cast<int>(size);
        }
    }

    const int result = LibAvCodec().avcodec_open2(context, codec, nullptr);
    if (result < 0) {
        LibAvCodec().avcodec_free_context(&context);
        VELKOR_THROW(FFFailure("did not open", result));
    }
    m_context = context;
    return true;
}

void DecoderHevcFF::UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>& format) const
{
    if (!m_context) {
        VELKOR_THROW("The HEVC decoder is not open");
    }
    // libavcodec exports the active SPS into the context when it reads the
    // extradata at open and again for every SPS it activates while decoding.
    Proc::FrameInfo info = format->GetFrameInfo();
    if (m_context->pix_fmt != AV_PIX_FMT_NONE) {
        format->SetPixelFormat(m_context->pix_fmt);
    }
    if (m_context->width > 0 && m_context->height > 0) {
        info.width = static_cast<uint32_t>(m_context->width);
        info.height = static_cast<uint32_t>(m_context->height);
    }
    info.colorRange = m_context->color_range;
    info.colorSpace = m_context->colorspace;
    info.colorPrimaries = m_context->color_primaries;
    info.colorTrc = m_context->color_trc;
    info.chromaLocation = m_context->chroma_sample_location;
    format->SetFrameInfo(info);
}

void DecoderHevcFF::Flush(long long time)
{
    ResetDecoder();
    DecoderInternalVideo::Flush(time);
}

void DecoderHevcFF::ReleaseInternalData()
{
    ResetDecoder();
    DecoderInternalVideo::ReleaseInternalData();
}

ImplId DecoderHevcFF::GetImplId() const
{
    return "ffmpeg-hevc";
}

bool DecoderHevcFF::ReceiveAvailable()
{
    for (;;) {
        FramePtr frame(av_frame_alloc());
        if (!frame) {
            VELKOR_THROW("The HEVC decoder could not allocate a frame");
        }
        const int result = LibAvCodec().avcodec_receive_frame(m_context, frame.get());
        if (result == AVERROR(EAGAIN)) {
            return false;
        }
        if (result == AVERROR_EOF) {
            return true;
        }
        if (result < 0) {
            VELKOR_THROW(FFFailure("failed on the coded data", result));
        }
        m_pending.push_back(frame.release());
    }
}

int DecoderHevcFF::Send(const AVPacket* packet)
{
    int result = LibAvCodec().avcodec_send_packet(m_context, packet);
    if (result == AVERROR(EAGAIN)) {
        // Pictures still inside libavcodec block new input: take them out
        // first (they are returned in order before the new one).
        ReceiveAvailable();
        result = LibAvCodec().avcodec_send_packet(m_context, packet);
    }
    return result;
}

void DecoderHevcFF::MarkDamaged(int64_t pts)
{
    m_damaged.push_back(pts);
    if (m_damaged.size() > 64) {
        m_damaged.pop_front(); // pictures come out a few packets later at most
    }
}

SP<IDataVideo> DecoderHevcFF::PopPending()
{
    if (m_pending.empty()) {
        return nullptr;
    }
    FramePtr frame(m_pending.front());
    m_pending.pop_front();
    // libavcodec's HEVC decoder marks no picture itself: those of a packet
    // it could only decode concealing get FFmpeg's marks of damage.
    if (std::find(m_damaged.begin(), m_damaged.end(), frame->pts) != m_damaged.end()) {
        frame->flags |= AV_FRAME_FLAG_CORRUPT;
        frame->decode_error_flags |= FF_DECODE_ERROR_INVALID_BITSTREAM | FF_DECODE_ERROR_CONCEALMENT_ACTIVE;
    }

    FrameInfo info;
    info.width = static_cast<uint32_t>(frame->width);
    info.height = static_cast<uint32_t>(frame->height);
    info.colorRange = frame->color_range;
    info.colorSpace = frame->colorspace;
    info.colorPrimaries = frame->color_primaries;
    info.colorTrc = frame->color_trc;
    info.chromaLocation = frame->chroma_location;
    SP<DataVideoFF> picture = DataVideoFF::Create(static_cast<PixFmt>(frame->format), info, frame.get());
    if (!picture) {
        VELKOR_THROW("The HEVC decoder could not wrap a decoded picture");
    }
    // libavcodec carries the packet's times over to the picture it starts.
    picture->SetPTS(frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp);
    picture->SetDuration(FrameDuration(frame.get()));
    ++m_decodedCount;
    return picture;
}

SP<IDataVideo> DecoderHevcFF::DecodeInternal(const SP<const IDataPacket>& packet)
{
    if (!m_context) {
        VELKOR_THROW("The HEVC decoder is not open");
    }
    if (!packet) {
        if (m_pending.empty()) {
            if (!m_draining) {
                const int result = LibAvCodec().avcodec_send_packet(m_context, nullptr);
                if (result < 0 && result != AVERROR_EOF) {
                    VELKOR_THROW(FFFailure("refused the coded data", result));
                }
                m_draining = true;
            }
            if (ReceiveAvailable()) {
                // Drained: make libavcodec accept packets again. Pictures
                // received together with the EOF are kept.
                LibAvCodec().avcodec_flush_buffers(m_context);
                m_draining = false;
            }
        }
        return PopPending();
    }

    if (m_draining) {
        // A drain was started and not finished: collect what is left, then
        // reset so the new packet is accepted.
        ReceiveAvailable();
        LibAvCodec().avcodec_flush_buffers(m_context);
        m_draining = false;
    }

    const AVPacket* source = packet->GetAVPacket();
    if (!source) {
        VELKOR_THROW("The HEVC decoder was given a packet without data");
    }
    if (source->size > 0) {
        PacketPtr reference(LibAvCodec().av_packet_alloc());
        if (!reference) {
            VELKOR_THROW("The HEVC decoder could not allocate a packet");
        }
        // The packet is shared and const: decode a new reference to it.
        int result = LibAvCodec().av_packet_ref(reference.get(), source);
        if (result < 0) {
            VELKOR_THROW(FFFailure("could not take the packet", result));
        }
        reference->pts = packet->GetPTS();
        reference->dts = packet->GetDTS();
        reference->duration = packet->GetDuration();
        // libavcodec conceals what it finds wrong in a packet (a damaged
        // slice header, a missing reference, a value out of range) and says
        // so only in its log, unless told to fail instead: the packet is
        // decoded that way first, and when it fails, decoded again
        // concealing, and its pictures are marked as damaged.
        m_context->err_recognition |= AV_EF_EXPLODE;
        result = Send(reference.get());
        m_context->err_recognition &= ~AV_EF_EXPLODE;
        if (result < 0 && result != AVERROR(ENOMEM)) {
            ReceiveAvailable();
            LibAvCodec().avcodec_flush_buffers(m_context);
            result = Send(reference.get());
            if (result >= 0) {
                MarkDamaged(reference->pts);
            }
        }
        if (result < 0) {
            VELKOR_THROW(FFFailure("refused the coded data", result));
        }
    }
    // An empty packet would mean "drain" to libavcodec; it only polls here.
    ReceiveAvailable();
    return PopPending();
}

Ratio DecoderHevcFF::GetFPS() const
{
    if (!m_format) {
        VELKOR_THROW("The HEVC decoder is not open");
    }
    return (*m_format)[Conf::TAG_FPS].GetRatio();
}

void DecoderHevcFF::AddExtraStatistic(Core::Property& statistics)
{
    statistics.SetChildT(STAT_DECODED_COUNT, static_cast<long long>(m_decodedCount));
}

} // namespace Codec
} // namespace Proc
} // namespace Velkor

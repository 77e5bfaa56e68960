#include "Decoders/DecoderFF.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/version.h>
}

#include "Core/Exception.h"
#include "Core/Log.h"
#include "Core/detail/LibAvCodec.h"
#include "Decoders/detail/Av1Obu.h"
#include "Proc/Interfaces/Blob.h"

namespace Velkor {
namespace Proc {
namespace Codec {

namespace {

// A picture's buffers, zero-filled: what a damaged coded picture leaves
// undecoded (libavcodec does not always say so) is then zero, not whatever
// an earlier picture left in the buffer, so that a picture does not depend
// on what the decoder decoded before it.
int ZeroedBuffer(AVCodecContext* context, AVFrame* frame, int flags)
{
    const int result = Velkor::detail::LibAvCodec().avcodec_default_get_buffer2(context, frame, flags);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
    if (result < 0 || desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0) {
        return result;
    }
    for (int p = 0; p < AV_NUM_DATA_POINTERS && frame->data[p] != nullptr; ++p) {
        const int rows = p == 1 || p == 2 ? AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h) : frame->height;
        if (frame->linesize[p] > 0 && rows > 0) {
            std::memset(frame->data[p], 0, size_t(frame->linesize[p]) * size_t(rows));
        }
    }
    return result;
}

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

struct DictionaryDeleter {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

// libavcodec gives RGB-coded 4:4:4 (matrix 0) as GBR planes; they are the
// Y, Cb and Cr planes of that matrix, in that order.
AVPixelFormat YuvOfGbr(int format)
{
    switch (format) {
    case AV_PIX_FMT_GBRP: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_GBRP9LE: return AV_PIX_FMT_YUV444P9LE;
    case AV_PIX_FMT_GBRP10LE: return AV_PIX_FMT_YUV444P10LE;
    case AV_PIX_FMT_GBRP12LE: return AV_PIX_FMT_YUV444P12LE;
    case AV_PIX_FMT_GBRP14LE: return AV_PIX_FMT_YUV444P14LE;
    case AV_PIX_FMT_GBRP16LE: return AV_PIX_FMT_YUV444P16LE;
    default: return AV_PIX_FMT_NONE;
    }
}

// A colour enum of libavcodec's as it was stored, read as an integer:
// libavcodec's libdav1d decoder copies the sequence header's code points
// into them unchecked, so they may hold values the enum does not name
// (which must not be loaded as the enum). One beyond `count` (the enum's
// _NB) is `unspecified`.
template <class E>
E Named(const E& stored, int count, E unspecified)
{
    static_assert(sizeof(E) == sizeof(int), "libavutil's colour enums are ints");
    int value;
    std::memcpy(&value, &stored, sizeof value);
    return value >= 0 && value < count ? E(value) : unspecified;
}

// The colour description of a frame or a context, each value named.
template <class T>
void DescribeColour(const T& from, FrameInfo& info)
{
    info.colorRange = Named(from.color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
    info.colorSpace = Named(from.colorspace, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
    info.colorPrimaries = Named(from.color_primaries, AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED);
    info.colorTrc = Named(from.color_trc, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED);
}

// The value of an int64 codec property of the format, or fallback.
int64_t CodecProperty(const Conf::IFormatCodecVideo& format, const char* tag, int64_t fallback)
{
    const Core::Property* p = format.GetCodecProperties().FindChild(tag);
    return p != nullptr ? p->GetInt64() : fallback;
}

} // namespace

DecoderFF::DecoderFF(Codec codec, unsigned threads, bool frameThreads)
    : m_codec(codec), m_threads(std::max(1u, threads)), m_frameThreads(frameThreads), m_decoderName(nullptr), m_context(nullptr), m_format(),
      m_pending(), m_draining(false), m_decodedCount(0), m_operatingPoint(0), m_outputLayer(-1)
{
}

DecoderFF::~DecoderFF()
{
    CloseContext();
}

// Every message of the decoder begins with its name.
const char* DecoderFF::Name() const
{
    switch (m_codec) {
    case Codec::H264: return "The H.264 decoder";
    case Codec::AV1: return "The AV1 decoder";
    default: return "The HEVC decoder";
    }
}

const char* DecoderFF::StatisticName() const
{
    switch (m_codec) {
    case Codec::H264: return "DecoderAvcFF: decodedCount";
    case Codec::AV1: return "DecoderAv1FF: decodedCount";
    default: return "DecoderHevcFF: decodedCount";
    }
}

void DecoderFF::CloseContext()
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

void DecoderFF::ResetDecoder()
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

bool DecoderFF::Open(const SP<const Conf::IFormatCodecVideo>& format)
{
    if (!format) {
        VELKOR_THROW(std::string(Name()) + " was opened without a format");
    }
    CloseContext();
    m_format = format;
    m_operatingPoint = CodecProperty(*format, Conf::TAG_AV1_OPERATING_POINT, 0);
    m_outputLayer = CodecProperty(*format, Conf::TAG_AV1_OUTPUT_LAYER, -1);
    m_operatingPoints.clear();

    const AVCodec* codec = nullptr;
    if (m_codec == Codec::AV1) {
        // libavcodec's own AV1 decoder needs a hardware device; libdav1d
        // and libaom decode in software.
        for (const char* name : {"libdav1d", "libaom-av1"}) {
            codec = LibAvCodec().avcodec_find_decoder_by_name(name);
            if (codec) {
                m_decoderName = name;
                break;
            }
        }
        if (codec && std::strcmp(m_decoderName, "libdav1d") != 0 && (m_operatingPoint != 0 || m_outputLayer >= 0)) {
            VELKOR_THROW_KIND(ErrorKind::LibraryMissing,
                              std::string(Name()) + " cannot choose an operating point or layer: that needs "
                                                    "libavcodec's libdav1d decoder, which this libavcodec lacks");
        }
    } else {
        codec = LibAvCodec().avcodec_find_decoder(m_codec == Codec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        m_decoderName = m_codec == Codec::H264 ? "h264" : "hevc";
    }
    if (!codec) {
        m_decoderName = nullptr;
        return false;
    }
    if (m_operatingPoint < 0 || m_operatingPoint > 31 || m_outputLayer > 3) {
        VELKOR_THROW(std::string(Name()) + " was asked for operating point " + std::to_string(m_operatingPoint) +
                     " and output layer " + std::to_string(m_outputLayer) + ", out of range");
    }
    AVCodecContext* context = LibAvCodec().avcodec_alloc_context3(codec);
    if (!context) {
        VELKOR_THROW(std::string(Name()) + " could not be allocated");
    }
    // One picture per packet as soon as it is decoded: no frame threading
    // (which would keep thread_count - 1 pictures in flight) and low delay
    // (libdav1d: a frame delay of one); for a stream, frame threads
    // (libavcodec threads no low-delay decoder) and every packet decoded
    // failing on damage (see the constructor).
    context->thread_count = int(std::min(m_threads, 64u));
    context->get_buffer2 = ZeroedBuffer;
    // What it logs on libavcodec's threads is not printed either.
    Core::MarkLibraryContext(context);
    if (m_frameThreads && m_threads > 1) {
        context->thread_type = FF_THREAD_FRAME;
        context->err_recognition |= AV_EF_EXPLODE;
    } else {
        context->thread_type = m_threads > 1 ? FF_THREAD_SLICE : 0;
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    }
    // An AV1 sequence header may claim frames of up to 65536x65536, which
    // libdav1d would allocate: frames are bounded by the format's size
    // (with room for a frame coded a little larger, as HEVC codes whole
    // blocks), where the format has one.
    const int64_t formatWidth = (*format)[Conf::TAG_WIDTH].GetInt64();
    const int64_t formatHeight = (*format)[Conf::TAG_HEIGHT].GetInt64();
    if (m_codec == Codec::AV1 && formatWidth > 0 && formatHeight > 0) {
        const int64_t limit = int64_t(1) << 20; // AV1's largest frame is 65536 wide
        context->max_pixels = (std::min(formatWidth, limit) + 128) * (std::min(formatHeight, limit) + 128);
    }

    if (SP<const IBlob> extradata = format->GetExtradata()) {
        const size_t size = extradata->GetSize();
        if (size > static_cast<size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
            LibAvCodec().avcodec_free_context(&context);
            VELKOR_THROW(std::string(Name()) + " was given a configuration record that is too large");
        }
        if (size > 0) {
            // libavcodec owns extradata and frees it with av_free: it must come
            // from av_malloc, padded with zeros for its bit readers.
            context->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!context->extradata) {
                LibAvCodec().avcodec_free_context(&context);
                VELKOR_THROW(std::string(Name()) + " could not allocate its configuration record");
            }
            std::memcpy(context->extradata, extradata->GetData(), size);
            context->extradata_size = static_cast<int>(size);
        }
    }

    AVDictionary* options = nullptr;
    if (m_codec == Codec::AV1 && std::strcmp(m_decoderName, "libdav1d") == 0) {
        av_dict_set_int(&options, "oppoint", m_operatingPoint, 0);
        av_dict_set_int(&options, "alllayers", 0, 0);
    }
    const int result = LibAvCodec().avcodec_open2(context, codec, &options);
    std::unique_ptr<AVDictionary, DictionaryDeleter> unused(options);
    if (result < 0) {
        LibAvCodec().avcodec_free_context(&context);
        VELKOR_THROW(std::string(Name()) + " did not open: " + FFErrorText(result));
    }
    m_context = context;
    return true;
}

void DecoderFF::UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>& format) const
{
    if (!m_context) {
        VELKOR_THROW(std::string(Name()) + " is not open");
    }
    // libavcodec exports the active SPS into the context when it reads the
    // extradata at open and again for every SPS it activates while decoding.
    Proc::FrameInfo info = format->GetFrameInfo();
    if (m_context->pix_fmt != AV_PIX_FMT_NONE) {
        const AVPixelFormat yuv = YuvOfGbr(m_context->pix_fmt);
        format->SetPixelFormat(yuv != AV_PIX_FMT_NONE ? yuv : m_context->pix_fmt);
    }
    if (m_context->width > 0 && m_context->height > 0) {
        info.width = static_cast<uint32_t>(m_context->width);
        info.height = static_cast<uint32_t>(m_context->height);
    }
    DescribeColour(*m_context, info);
    info.chromaLocation = Named(m_context->chroma_sample_location, AVCHROMA_LOC_NB, AVCHROMA_LOC_UNSPECIFIED);
    format->SetFrameInfo(info);
}

void DecoderFF::Flush(long long time)
{
    ResetDecoder();
    DecoderInternalVideo::Flush(time);
}

void DecoderFF::ReleaseInternalData()
{
    ResetDecoder();
    DecoderInternalVideo::ReleaseInternalData();
}

ImplId DecoderFF::GetImplId() const
{
    switch (m_codec) {
    case Codec::H264: return "ffmpeg-h264";
    case Codec::AV1: return std::string("ffmpeg-") + (m_decoderName ? m_decoderName : "av1");
    default: return "ffmpeg-hevc";
    }
}

bool DecoderFF::ReceiveAvailable()
{
    for (;;) {
        FramePtr frame(av_frame_alloc());
        if (!frame) {
            VELKOR_THROW(std::string(Name()) + " could not allocate a frame");
        }
        const int result = LibAvCodec().avcodec_receive_frame(m_context, frame.get());
        if (result == AVERROR(EAGAIN)) {
            return false;
        }
        if (result == AVERROR_EOF) {
            return true;
        }
        if (result < 0) {
            VELKOR_THROW(std::string(Name()) + " failed on the coded data: " + FFErrorText(result));
        }
        m_pending.push_back(frame.release());
    }
}

int DecoderFF::Send(const AVPacket* packet)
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

void DecoderFF::MarkDamaged(int64_t pts)
{
    m_damaged.push_back(pts);
    if (m_damaged.size() > 64) {
        m_damaged.pop_front(); // pictures come out a few packets later at most
    }
}

SP<IDataVideo> DecoderFF::PopPending()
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
    DescribeColour(*frame, info);
    info.chromaLocation = Named(frame->chroma_location, AVCHROMA_LOC_NB, AVCHROMA_LOC_UNSPECIFIED);
    // The frame carries its description too, for those who read it there.
    frame->color_range = info.colorRange;
    frame->colorspace = info.colorSpace;
    frame->color_primaries = info.colorPrimaries;
    frame->color_trc = info.colorTrc;
    frame->chroma_location = info.chromaLocation;
    const AVPixelFormat yuv = YuvOfGbr(frame->format);
    if (yuv != AV_PIX_FMT_NONE) {
        frame->format = yuv; // the same planes: G, B, R are Y, Cb, Cr of matrix 0
        frame->colorspace = info.colorSpace = AVCOL_SPC_RGB;
    }
    SP<DataVideoFF> picture = DataVideoFF::Create(static_cast<PixFmt>(frame->format), info, frame.get());
    if (!picture) {
        VELKOR_THROW(std::string(Name()) + " could not wrap a decoded picture");
    }
    // libavcodec carries the packet's times over to the picture it starts.
    picture->SetPTS(frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp);
    picture->SetDuration(FrameDuration(frame.get()));
    ++m_decodedCount;
    return picture;
}

AVPacket* DecoderFF::SelectLayers(AVPacket* packet)
{
    if (m_codec != Codec::AV1 || (m_operatingPoint == 0 && m_outputLayer < 0)) {
        return packet;
    }
    using namespace detail;
    const std::vector<Av1Obu> obus = ListAv1Obus(packet->data, size_t(packet->size));
    if (m_operatingPoints.empty() && m_format && m_format->GetExtradata() &&
        m_format->GetExtradata()->GetSize() > 4) {
        // The av1C's configOBUs, after its four bytes of fields.
        const SP<const IBlob> av1C = m_format->GetExtradata();
        for (const Av1Obu& obu : ListAv1Obus(av1C->GetData() + 4, av1C->GetSize() - 4)) {
            if (obu.obu_type == AV1_OBU_SEQUENCE_HEADER) {
                m_operatingPoints = ParseAv1SequenceHeader(av1C->GetData() + 4 + obu.payloadOffset, obu.payloadSize)
                                        .operating_point_idc;
            }
        }
    }
    size_t kept = 0;
    bool layerPresent = false;
    for (const Av1Obu& obu : obus) {
        if (obu.obu_type == AV1_OBU_SEQUENCE_HEADER) {
            m_operatingPoints = ParseAv1SequenceHeader(packet->data + obu.payloadOffset, obu.payloadSize)
                                    .operating_point_idc;
        }
        if (m_outputLayer >= 0 && obu.spatial_id > m_outputLayer) {
            continue;
        }
        if (obu.spatial_id == m_outputLayer &&
            (obu.obu_type == AV1_OBU_FRAME || obu.obu_type == AV1_OBU_FRAME_HEADER)) {
            layerPresent = true;
        }
        kept += obu.size;
    }
    if (m_operatingPoints.empty()) {
        VELKOR_THROW(std::string(Name()) + " found no sequence header before the first picture");
    }
    if (uint64_t(m_operatingPoint) >= m_operatingPoints.size()) {
        VELKOR_THROW(std::string(Name()) + " was asked for operating point " + std::to_string(m_operatingPoint) +
                     ", but the sequence header declares " + std::to_string(m_operatingPoints.size()));
    }
    if (m_outputLayer < 0) {
        return packet;
    }
    const uint16_t idc = m_operatingPoints[size_t(m_operatingPoint)];
    if ((idc != 0 && ((idc >> (8 + m_outputLayer)) & 1) == 0) || (idc == 0 && m_outputLayer != 0) || !layerPresent) {
        VELKOR_THROW(std::string(Name()) + " was asked for spatial layer " + std::to_string(m_outputLayer) +
                     ", but operating point " + std::to_string(m_operatingPoint) +
                     (layerPresent ? " does not decode it" : " has no picture in it"));
    }
    if (kept == size_t(packet->size)) {
        return packet;
    }
    AVPacket* selected = LibAvCodec().av_packet_alloc();
    if (!selected || LibAvCodec().av_new_packet(selected, int(kept)) < 0 ||
        LibAvCodec().av_packet_copy_props(selected, packet) < 0) {
        LibAvCodec().av_packet_free(&selected);
        VELKOR_THROW(std::string(Name()) + " could not allocate a packet");
    }
    uint8_t* out = selected->data;
    for (const Av1Obu& obu : obus) {
        if (obu.spatial_id <= m_outputLayer) {
            std::memcpy(out, packet->data + obu.offset, obu.size);
            out += obu.size;
        }
    }
    return selected;
}

SP<IDataVideo> DecoderFF::DecodeInternal(const SP<const IDataPacket>& packet)
{
    if (!m_context) {
        VELKOR_THROW(std::string(Name()) + " is not open");
    }
    if (!packet) {
        if (m_pending.empty()) {
            if (!m_draining) {
                const int result = LibAvCodec().avcodec_send_packet(m_context, nullptr);
                if (result < 0 && result != AVERROR_EOF) {
                    VELKOR_THROW(std::string(Name()) + " refused the coded data: " + FFErrorText(result));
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
        VELKOR_THROW(std::string(Name()) + " was given a packet without data");
    }
    if (source->size > 0) {
        PacketPtr reference(LibAvCodec().av_packet_alloc());
        if (!reference) {
            VELKOR_THROW(std::string(Name()) + " could not allocate a packet");
        }
        // The packet is shared and const: decode a new reference to it.
        int result = LibAvCodec().av_packet_ref(reference.get(), source);
        if (result < 0) {
            VELKOR_THROW(std::string(Name()) + " could not take the packet: " + FFErrorText(result));
        }
        reference->pts = packet->GetPTS();
        reference->dts = packet->GetDTS();
        reference->duration = packet->GetDuration();
        AVPacket* const selected = SelectLayers(reference.get());
        if (selected != reference.get()) {
            reference.reset(selected);
        }
        // libavcodec conceals what it finds wrong in a packet (a damaged
        // slice header, a missing reference, a value out of range) and says
        // so only in its log, unless told to fail instead: the packet is
        // decoded that way first, and when it fails, decoded again
        // concealing, and its pictures are marked as damaged.
        // With frame threads the error may be another packet's: it is not
        // concealed here (see the constructor).
        const bool conceal = !(m_frameThreads && m_threads > 1);
        if (conceal) {
            m_context->err_recognition |= AV_EF_EXPLODE;
        }
        result = Send(reference.get());
        if (conceal) {
            m_context->err_recognition &= ~AV_EF_EXPLODE;
        }
        if (result < 0 && result != AVERROR(ENOMEM) && conceal) {
            // The pictures libavcodec holds decoded (waiting to be shown in
            // their order) are drained, not dropped, before it is reset.
            if (LibAvCodec().avcodec_send_packet(m_context, nullptr) >= 0) {
                ReceiveAvailable();
            }
            LibAvCodec().avcodec_flush_buffers(m_context);
            result = Send(reference.get());
            if (result >= 0) {
                MarkDamaged(reference->pts);
            }
        }
        if (result < 0) {
            VELKOR_THROW(std::string(Name()) + " refused the coded data: " + FFErrorText(result));
        }
    }
    // An empty packet would mean "drain" to libavcodec; it only polls here.
    ReceiveAvailable();
    return PopPending();
}

Ratio DecoderFF::GetFPS() const
{
    if (!m_format) {
        VELKOR_THROW(std::string(Name()) + " is not open");
    }
    return (*m_format)[Conf::TAG_FPS].GetRatio();
}

void DecoderFF::AddExtraStatistic(Core::Property& statistics)
{
    statistics.SetChildT(StatisticName(), static_cast<long long>(m_decodedCount));
}

} // namespace Codec
} // namespace Proc
} // namespace Velkor

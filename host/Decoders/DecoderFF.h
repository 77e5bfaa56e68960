#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "Conf/FormatCodecVideo.h"
#include "Decoders/Export.h"
#include "Proc/Codecs/DecoderInternalVideo.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace Velkor {
namespace Proc {
namespace Codec {

// A video decoder over libavcodec, usable on its own and as the per-tile
// decoder of grid images: libavcodec's HEVC and H.264 decoders, and for
// AV1 its libdav1d decoder (libaom's where libavcodec has no libdav1d). It
// runs without frame threading and in low-delay mode, so a packet holding
// one intra picture gives that picture from the same DecodeInternal call.
//
// Framing (HEVC, H.264): the extradata given to Open says how packets are
// framed, as in libavcodec: an hvcC or avcC record means length-prefixed
// packets, Annex B parameter sets or no extradata mean start-code packets.
// AV1: packets are temporal units of OBUs with size fields; the extradata,
// when there is one, an av1C record.
//
// Layered AV1 streams: the format's codec properties
// Conf::TAG_AV1_OPERATING_POINT and Conf::TAG_AV1_OUTPUT_LAYER choose the
// operating point to decode (0 without the tag) and the spatial layer to
// output (without the tag, the highest of the operating point). Units of
// higher spatial layers are left out of each packet before it is decoded;
// an operating point the sequence header does not declare, or a layer the
// operating point does not decode, throws when the packet is decoded.
//
// Pictures of RGB coding (4:4:4 of matrix 0, which libavcodec gives as
// GBR) come out as 4:4:4 planar YUV formats with colour space RGB: the
// planes in the order G, B, R, as the matrix defines Y, Cb, Cr.
class VELKOR_HOST_DECODERS_API DecoderFF : public DecoderInternalVideo {
public:
    enum class Codec { HEVC, H264, AV1 };

    // threads: the threads libavcodec may use for one picture (HEVC and
    // H.264 slice threads, libdav1d's tile and post-filter threads); 1
    // decodes on the calling thread.
    //
    // frameThreads, for a stream of many pictures (a video, an image
    // sequence): the threads decode pictures side by side (libavcodec's
    // frame threads; libdav1d's frame delay). A picture then comes out some
    // packets after its own, and damage is not concealed: a packet
    // libavcodec finds an error in makes a later DecodeInternal throw (once
    // the thread that decoded it is done), whose packet is not known here.
    // A caller that needs the damage told picture by picture decodes again
    // with one thread.
    explicit DecoderFF(Codec codec, unsigned threads = 1, bool frameThreads = false);
    ~DecoderFF() override;

    // Creates a new libavcodec context for the format (an earlier one is
    // closed first, with every frame still inside it). The format's extradata,
    // if any, is handed to libavcodec, which reads the parameter sets in it, so
    // UpdateFormatCodec knows the pixel format and size before any packet.
    // Returns false when this libavcodec has no decoder for the codec. Throws
    // Velkor::Exception with libavcodec's error text when the context cannot
    // be opened (for example unreadable extradata), and for a null format.
    bool Open(const SP<const Conf::IFormatCodecVideo>& format) override;

    // Writes the pixel format and frame info (size, colour range, space,
    // primaries, transfer, chroma location) of the pictures the decoder
    // produces, as far as libavcodec knows them from the parameter sets read so
    // far. Before any parameter set was seen, the pixel format and size in
    // format are left as they are. Throws when the decoder is not open.
    void UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>& format) const override;

    // Both drop every frame inside libavcodec and the frames decoded but not
    // yet returned, then do what the base does.
    void Flush(long long time) override;
    void ReleaseInternalData() override;

    // "ffmpeg-hevc", "ffmpeg-h264", and for AV1 "ffmpeg-" and the name of
    // the libavcodec decoder opened ("ffmpeg-libdav1d"; "ffmpeg-av1" before
    // Open).
    ImplId GetImplId() const override;

    // A non-null packet is decoded; the result is the next decoded picture or
    // null when libavcodec has none yet. Its presentation time is the one of
    // the packet it came from, its duration that packet's duration. An empty
    // packet decodes nothing. A null packet drains: each call returns one
    // buffered picture, then null once libavcodec is empty, after which the
    // decoder accepts packets again. Decoding errors throw Velkor::Exception
    // whose description holds libavcodec's error text.
    //
    // Damage: a packet in which libavcodec finds an error is decoded again
    // with libavcodec concealing it (after draining the pictures inside
    // libavcodec and dropping its references), and its pictures come out with
    // AV_FRAME_FLAG_CORRUPT in their AVFrame's flags and
    // FF_DECODE_ERROR_INVALID_BITSTREAM | FF_DECODE_ERROR_CONCEALMENT_ACTIVE
    // in its decode_error_flags; libavcodec's HEVC decoder marks none
    // itself. Most damage inside HEVC and H.264 slice data goes unseen by
    // libavcodec: it decodes whatever the arithmetic decoder reads. libdav1d
    // conceals nothing: an AV1 packet it cannot decode throws.
    SP<IDataVideo> DecodeInternal(const SP<const IDataPacket>& packet) override;

    // TAG_FPS of the format given to Open.
    Ratio GetFPS() const override;

    // Sets StatisticName() (long long): the number of pictures
    // DecodeInternal has returned since construction.
    void AddExtraStatistic(Core::Property& statistics) override;

    // "DecoderHevcFF: decodedCount", "DecoderAvcFF: decodedCount",
    // "DecoderAv1FF: decodedCount".
    const char* StatisticName() const;

private:
    void CloseContext();
    // Drops every frame inside libavcodec and the queue; leaves draining mode.
    void ResetDecoder();
    // Moves every picture libavcodec can give now into m_pending. Returns
    // true when libavcodec reported the end of a drain.
    bool ReceiveAvailable();
    SP<IDataVideo> PopPending();
    // avcodec_send_packet, taking pictures out when libavcodec asks to.
    int Send(const AVPacket* packet);
    void MarkDamaged(int64_t pts);
    // AV1: the packet's data as it is to be decoded, with the units of
    // spatial layers above the output layer left out (checked against the
    // operating point); the same packet when nothing is left out.
    AVPacket* SelectLayers(AVPacket* packet);
    const char* Name() const;

    Codec m_codec;
    unsigned m_threads;
    bool m_frameThreads;
    const char* m_decoderName;      // the libavcodec decoder opened, null before
    AVCodecContext* m_context;
    SP<const Conf::IFormatCodecVideo> m_format;
    std::deque<AVFrame*> m_pending; // decoded, not yet returned
    std::deque<int64_t> m_damaged;  // presentation times of packets decoded concealing
    bool m_draining;                // a null packet was sent and no EOF seen yet
    int64_t m_decodedCount;
    int64_t m_operatingPoint;       // AV1
    int64_t m_outputLayer;          // AV1: -1 for the highest of the operating point
    std::vector<uint16_t> m_operatingPoints; // AV1: operating_point_idc of the last sequence header
};

} // namespace Codec
} // namespace Proc
} // namespace Velkor

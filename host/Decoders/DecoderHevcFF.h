#pragma once

#include <cstdint>
#include <deque>

#include "Conf/FormatCodecVideo.h"
#include "Proc/Codecs/DecoderInternalVideo.h"
#include "Decoders/Export.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace Velkor {
namespace Proc {
namespace Codec {

// HEVC decoder over libavcodec, usable on its own and as the per-tile decoder
// of grid images. It runs without frame threading and in low-delay mode, so a
// packet holding one intra picture gives that picture from the same
// DecodeInternal call.
//
// Framing: the extradata given to Open says how packets are framed, as in
// libavcodec: an hvcC record means length-prefixed packets (its
// lengthSizeMinusOne + 1 bytes per length field), Annex B parameter sets or no
// extradata mean start-code packets.
class VELKOR_HOST_DECODERS_API DecoderHevcFF : public DecoderInternalVideo {
public:
    // Name of the statistic that AddExtraStatistic writes: the number of
    // pictures DecodeInternal has returned since construction.
    static constexpr const char* STAT_DECODED_COUNT = "DecoderHevcFF: decodedCount";

    DecoderHevcFF();
    ~DecoderHevcFF() override;

    // For a stream of many pictures (a video, an image sequence), before
    // Open: libavcodec decodes with that many frame threads (1, the
    // default: none). A picture then comes out some packets after its own,
    // and damage is not concealed: a packet libavcodec finds an error in
    // makes a later DecodeInternal throw (once the thread that decoded it
    // is done), whose packet is not known here. A caller that needs the
    // damage attributed decodes again with one thread.
    void SetThreads(unsigned threads) { m_threads = threads == 0 ? 1 : threads; }

    // Creates a new libavcodec context for the format (an earlier one is
    // closed first, with every frame still inside it). The format's extradata,
    // if any, is handed to libavcodec, which reads the parameter sets in it, so
    // UpdateFormatCodec knows the pixel format and size before any packet.
    // Returns false when this libavcodec has no HEVC decoder. Throws
    // Velkor::Exception with libavcodec's error text when the context cannot
    // be opened (for example unreadable extradata), and for a null format.
    bool Open(const SP<const Conf::IFormatCodecVideo>& format) override;

    // Writes the pixel format and frame info (size, colour range, space,
    // primaries, transfer, chroma location) of the pictures the decoder
    // produces, as far as libavcodec knows them from the parameter sets read so
    // far. Before any SPS was seen, the pixel format and size in format are
    // left as they are. Throws when the decoder is not open.
    void UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>& format) const override;

    // Both drop every frame inside libavcodec and the frames decoded but not
    // yet returned, then do what the base does.
    void Flush(long long time) override;
    void ReleaseInternalData() override;

    // "ffmpeg-hevc".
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
    // in its decode_error_flags; libavcodec marks none itself. Most damage
    // inside slice data goes unseen by libavcodec: it decodes whatever the
    // arithmetic decoder reads.
    SP<IDataVideo> DecodeInternal(const SP<const IDataPacket>& packet) override;

    // TAG_FPS of the format given to Open.
    Ratio GetFPS() const override;

    // Sets STAT_DECODED_COUNT (long long) as a child of statistics.
    void AddExtraStatistic(Core::Property& statistics) override;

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

    AVCodecContext* m_context;
    SP<const Conf::IFormatCodecVideo> m_format;
    std::deque<AVFrame*> m_pending; // decoded, not yet returned
    std::deque<int64_t> m_damaged;  // presentation times of packets decoded concealing
    bool m_draining;                // a null packet was sent and no EOF seen yet
    int64_t m_decodedCount;
    unsigned m_threads = 1;
};

} // namespace Codec
} // namespace Proc
} // namespace Velkor

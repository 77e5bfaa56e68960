#pragma once

#include "Conf/FormatCodecVideo.h"
#include "Core/Ratio.h"
#include "Core/RefCounted.h"
#include "Proc/Codecs/DecoderInternal.h"
#include "Proc/Export.h"
#include "Proc/Interfaces/DataPacket.h"
#include "Proc/Interfaces/DataVideo.h"
#include "Proc/Interfaces/Stream.h"

namespace Velkor {
namespace Proc {
namespace Codec {

// Base of the video decoders. Decode holds every decoded frame back until the
// next one arrives, so that each returned frame carries the distance to the
// next frame's presentation time as its duration; a frame whose presentation
// time does not advance is dropped; draining gives the last frame one frame
// interval at GetFPS().
class VELKOR_API DecoderInternalVideo : public DecoderInternal<IStreamVideo> {
public:
    DecoderInternalVideo();
    ~DecoderInternalVideo() override;

    DecoderInternalVideo(const DecoderInternalVideo&) = delete;
    DecoderInternalVideo& operator=(const DecoderInternalVideo&) = delete;

    // The operations of the host's decoder base, in the order of its virtual
    // table, then the two this base adds (DecodeInternal, GetFPS).
    bool Open(const SP<const Conf::IFormatCodecVideo>& format) override = 0;
    void UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>& format) const override = 0;
    // Drops the held-back frame and records the time.
    void Flush(long long time) override;
    // Drops the held-back frame.
    void ReleaseInternalData() override;
    ImplId GetImplId() const override = 0;
    // The next frame with its duration set, or null when none is ready. A null
    // packet drains the decoder at the end of the stream.
    SP<IDataVideo> Decode(const SP<const IDataPacket>& packet) override;
    // Decodes one packet; a frame when one is ready, else null. A null packet
    // asks for a frame still buffered inside the decoder.
    virtual SP<IDataVideo> DecodeInternal(const SP<const IDataPacket>& packet) = 0;
    virtual Ratio GetFPS() const = 0;

protected:
    long long m_flushTime;
    long long m_timestamp;
    SP<IDataVideo> m_heldFrame;
};

} // namespace Codec
} // namespace Proc
} // namespace Velkor

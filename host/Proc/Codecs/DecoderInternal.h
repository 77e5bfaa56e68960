#pragma once

#include <string>

#include "Conf/FormatCodecVideo.h"
#include "Core/Interfaces/Property.h"
#include "Core/RefCounted.h"
#include "Proc/Interfaces/DataPacket.h"
#include "Proc/Interfaces/DataVideo.h"
#include "Proc/Interfaces/Stream.h"
#include "VelkorHostExport.h"

namespace Velkor {
namespace Proc {
namespace Codec {

// Identifies a decoder implementation.
using ImplId = std::string;

// What a decoder of one kind of stream is opened with and produces.
template <class TStream>
struct DecoderTraits;

template <>
struct DecoderTraits<IStreamVideo> {
    using Format = Conf::IFormatCodecVideo;
    using Frame = IDataVideo;
};

// Root of the host's decoders for one kind of stream. The host drives every
// decoder through these operations only; their order here is the order of
// the virtual table that host binaries are built against, so it must not
// change: the destructors, Open, UpdateFormatCodec, Flush,
// ReleaseInternalData, GetImplId, Decode, AddExtraStatistic. Subclasses
// append their own operations after them.
template <class TStream>
class VELKOR_HOST_API DecoderInternal {
public:
    using Format = typename DecoderTraits<TStream>::Format;
    using Frame = typename DecoderTraits<TStream>::Frame;

    virtual ~DecoderInternal() = default;

    // Prepares the decoder for the format; true when it is ready to decode.
    virtual bool Open(const SP<const Format>& format) = 0;
    // Rewrites format to describe what the decoder produces.
    virtual void UpdateFormatCodec(const SP<Format>& format) const = 0;
    // Drops what the decoder holds back and records the time.
    virtual void Flush(long long time) = 0;
    // Drops the decoder's cached objects.
    virtual void ReleaseInternalData() = 0;
    virtual ImplId GetImplId() const = 0;
    // The next decoded frame, or null when none is ready; a null packet
    // drains the decoder at the end of the stream.
    virtual SP<Frame> Decode(const SP<const IDataPacket>& packet) = 0;
    // Adds the decoder's statistics as children of statistics; nothing by default.
    virtual void AddExtraStatistic(Core::Property& statistics) { (void)statistics; }
};

// The video instantiation lives in the host library.
extern template class DecoderInternal<IStreamVideo>;

} // namespace Codec
} // namespace Proc
} // namespace Velkor

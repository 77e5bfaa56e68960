#pragma once

// Internal to the module (not installed, nothing exported): reading a host
// packet's payload and building new packets, as every packet function of the
// module does it.

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/packet.h>
}

#include "Core/Exception.h"
#include "Core/detail/LibAvCodec.h"
#include "Core/RefCounted.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataPacket.h"

namespace Velkor {
namespace Proc {
namespace CodecParsers {
namespace detail {

// A packet's payload: its blob (held, so that the bytes stay valid however
// the packet is used meanwhile), the bytes and their count.
struct Payload {
    SP<Velkor::IBlob> blob;
    uint8_t* data = nullptr;
    size_t size = 0;
};

// The payload as the blob gives it. A packet without a blob throws
// "Packet without payload": the host's packet promises one, a foreign
// implementation may not keep the promise.
inline Payload PacketPayload(const Velkor::Proc::IDataPacket& packet)
{
    Payload p;
    p.blob = packet.GetBlob();
    if (!p.blob) {
        VELKOR_THROW("Packet without payload");
    }
    p.data = p.blob->GetData();
    p.size = p.blob->GetSize();
    if (p.data == nullptr) {
        p.size = 0;
    }
    return p;
}

// The payload with the packet's own size (GetSize, a negative size counting
// as empty), never more bytes than the blob holds.
inline Payload PacketPayloadOfPacketSize(const Velkor::Proc::IDataPacket& packet)
{
    Payload p = PacketPayload(packet);
    const int32_t size = packet.GetSize();
    const size_t claimed = size > 0 ? static_cast<size_t>(size) : 0;
    if (claimed < p.size) {
        p.size = claimed;
    }
    return p;
}

struct AVPacketFree {
    void operator()(AVPacket* packet) const { Velkor::detail::LibAvCodec().av_packet_free(&packet); }
};

// A packet being built: freed unless it is handed to DataPacketFF, also when
// a call into the source packet throws on the way.
using OwnedAVPacket = std::unique_ptr<AVPacket, AVPacketFree>;

// A new FFmpeg packet with a payload of exactly size bytes, or null (the
// caller throws "Can't allocate new AVPacket", so that the throw is recorded
// in the function the user called).
inline OwnedAVPacket NewAVPacket(uint64_t size)
{
    return OwnedAVPacket(size > SIZE_MAX ? nullptr : CreatePacket(static_cast<size_t>(size)));
}

// Copies the source's properties (timestamps, flags, side data) into the
// packet built; false when they cannot be had or copied.
inline bool CopyPacketProps(AVPacket& built, const Velkor::Proc::IDataPacket& source)
{
    const AVPacket* const from = source.GetAVPacket();
    return from != nullptr && Velkor::detail::LibAvCodec().av_packet_copy_props(&built, from) == 0;
}

// The packet built, wrapped as a host packet of media type video with the
// source's presentation time, decoding time and duration (asked for in that
// order before the packet is handed over).
inline SP<Velkor::Proc::IDataPacket> WrapPacket(OwnedAVPacket built, const Velkor::Proc::IDataPacket& source)
{
    const int64_t pts = source.GetPTS();
    const int64_t dts = source.GetDTS();
    const int64_t duration = source.GetDuration();
    return DataPacketFF::Create(built.release(), MEDIA_TYPE_VIDEO, pts, dts, duration);
}

} // namespace detail
} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

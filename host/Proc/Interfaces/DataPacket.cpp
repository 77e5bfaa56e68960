#include "Proc/Interfaces/DataPacket.h"

#include <climits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/packet.h>
}

#include "Core/Exception.h"
#include "Core/detail/LibAvCodec.h"

namespace Velkor {
namespace Proc {

using Velkor::detail::LibAvCodec;

IDataPacket::~IDataPacket() = default;

DataPacketFF::DataPacketFF(AVPacket* packet, MediaType mediaType) : m_packet(packet), m_mediaType(mediaType) {}

DataPacketFF::~DataPacketFF() { LibAvCodec().av_packet_free(&m_packet); }

SP<IDataPacket> DataPacketFF::Create(AVPacket* packet, MediaType mediaType, long long pts, long long dts,
                                     long long duration)
{
    if (packet == nullptr) {
        VELKOR_THROW("Null packet");
    }
    // libavcodec loaded before the packet is taken over, so that freeing it
    // (also in the destructor) cannot fail. A packet made by another
    // libavcodec than the one this library can load stays the caller's.
    LibAvCodec();
    // From here the packet is ours: whatever happens, it is freed.
    SP<DataPacketFF> result;
    try {
        result.reset(new DataPacketFF(packet, mediaType));
    } catch (...) {
        LibAvCodec().av_packet_free(&packet);
        throw;
    }
    // GetBlob shares the payload's buffer, so there must be one.
    // It fails for a size libavcodec cannot hold (negative, or within the
    // padding of INT_MAX) or when memory runs out; the packet is freed with
    // the wrapper.
    if (LibAvCodec().av_packet_make_refcounted(packet) < 0) {
        VELKOR_THROW("Can't make the packet's payload reference counted");
    }
    packet->pts = pts;
    packet->dts = dts;
    packet->duration = duration;
    return result;
}

SP<IBlob> DataPacketFF::GetBlob() const
{
    return BlobFF::Create(m_packet->buf, m_packet->data, static_cast<size_t>(m_packet->size));
}

int32_t DataPacketFF::GetSize() const { return m_packet->size; }

bool DataPacketFF::IsKeyFrame() const { return (m_packet->flags & AV_PKT_FLAG_KEY) != 0; }

MediaType DataPacketFF::GetMediaType() const { return m_mediaType; }

AVPacket* DataPacketFF::GetAVPacket() { return m_packet; }

const AVPacket* DataPacketFF::GetAVPacket() const { return m_packet; }

int64_t DataPacketFF::GetPTS() const { return m_packet->pts; }

int64_t DataPacketFF::GetDTS() const { return m_packet->dts; }

int64_t DataPacketFF::GetDuration() const { return m_packet->duration; }

AVPacket* CreatePacket(size_t size)
{
    // AVPacket sizes are int; av_new_packet also refuses sizes whose padding
    // would pass INT_MAX.
    if (size > static_cast<size_t>(INT_MAX)) {
        return nullptr;
    }
    AVPacket* packet = LibAvCodec().av_packet_alloc();
    if (packet == nullptr) {
        return nullptr;
    }
    if (LibAvCodec().av_new_packet(packet, static_cast<int>(size)) < 0) {
        LibAvCodec().av_packet_free(&packet);
        return nullptr;
    }
    return packet;
}

} // namespace Proc
} // namespace Velkor

#pragma once

// Inputs for the harnesses: blobs and packets whose payload is a heap block
// of exactly the fuzzed size (the host's own factories add FFmpeg's 64 bytes
// of input padding, behind which AddressSanitizer would not see a read past
// the end), and a reader that takes the fields of a harness's input layout.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
#include <libavutil/mem.h>
}

#include "Core/RefCounted.h"
#include "FuzzAllowed.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataPacket.h"

namespace FuzzInput {

using Bytes = std::vector<uint8_t>;

// An FFmpeg buffer over a copy of the bytes in a block of exactly their size.
inline AVBufferRef* ExactBuffer(const uint8_t* data, size_t size)
{
    uint8_t* block = static_cast<uint8_t*>(av_malloc(size == 0 ? 1 : size));
    if (block == nullptr) {
        FuzzAllowed::Finding("out of memory for an input");
    }
    if (size != 0) {
        std::memcpy(block, data, size);
    }
    AVBufferRef* buffer = av_buffer_create(block, size, av_buffer_default_free, nullptr, 0);
    if (buffer == nullptr) {
        av_free(block);
        FuzzAllowed::Finding("out of memory for an input");
    }
    return buffer;
}

inline Velkor::SP<Velkor::IBlob> ExactBlob(const uint8_t* data, size_t size)
{
    AVBufferRef* buffer = ExactBuffer(data, size);
    Velkor::SP<Velkor::IBlob> blob = Velkor::BlobFF::Create(buffer, buffer->data, size);
    av_buffer_unref(&buffer);
    return blob;
}
inline Velkor::SP<Velkor::IBlob> ExactBlob(const Bytes& bytes) { return ExactBlob(bytes.data(), bytes.size()); }

// A packet of media type 1 over an exact copy of the bytes, with these times.
inline Velkor::SP<Velkor::Proc::IDataPacket> ExactPacket(const uint8_t* data, size_t size, bool key, int64_t pts = 7,
                                                         int64_t dts = 5, int64_t duration = 1)
{
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
        FuzzAllowed::Finding("out of memory for an input");
    }
    packet->buf = ExactBuffer(data, size);
    packet->data = packet->buf->data;
    packet->size = static_cast<int>(size);
    if (key) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    return Velkor::Proc::DataPacketFF::Create(packet, Velkor::MEDIA_TYPE_VIDEO, pts, dts, duration);
}
inline Velkor::SP<Velkor::Proc::IDataPacket> ExactPacket(const Bytes& bytes, bool key, int64_t pts = 7,
                                                         int64_t dts = 5, int64_t duration = 1)
{
    return ExactPacket(bytes.data(), bytes.size(), key, pts, dts, duration);
}

inline Bytes BytesOf(const Velkor::IBlob& blob)
{
    return Bytes(blob.GetData(), blob.GetData() + blob.GetSize());
}
inline Bytes PayloadOf(const Velkor::Proc::IDataPacket& packet) { return BytesOf(*packet.GetBlob()); }

// Takes the fields of an input layout front to back; past the end every
// field reads as zero and every byte run as empty.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_p(data), m_left(size) {}

    size_t Left() const { return m_left; }
    uint64_t Take(size_t bytes)
    {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes && m_left != 0; ++i, --m_left) {
            v = (v << 8) | *m_p++;
        }
        return v;
    }
    uint8_t Byte() { return static_cast<uint8_t>(Take(1)); }
    // The next n bytes, or as many as are left.
    Bytes Run(size_t n)
    {
        const size_t k = n < m_left ? n : m_left;
        Bytes out(m_p, m_p + k);
        m_p += k;
        m_left -= k;
        return out;
    }
    Bytes Rest() { return Run(m_left); }

private:
    const uint8_t* m_p;
    size_t m_left;
};

} // namespace FuzzInput

// PacketOver: packets over bytes held elsewhere (a mapped input file) that
// do not load libavcodec until an AVPacket is asked for. `nalus` types H.264
// slices through GetH264Type, which reads only a packet's bytes; with a
// packet built by libavcodec it would load the library and its hundred
// dependencies for that alone.

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
}

#include "Core/Exception.h"
#include "Core/detail/LibAvCodec.h"
#include "bitstream_io.h"

namespace Velkor {
namespace Tool {

namespace {

void KeepBytes(void*, uint8_t*) {} // the bytes belong to the caller

// The bytes are wrapped in a libavutil buffer. The first GetAVPacket call
// makes a DataPacketFF over the same buffer (no copy), and from then on
// every call is answered by it, so that what a caller changes through the
// AVPacket is what the other getters report.
class BlobPacket final : public Proc::IDataPacket {
public:
    BlobPacket(AVBufferRef* buffer, size_t size, bool key, int64_t pts, int64_t dts, int64_t duration)
        : m_buffer(buffer), m_size(size), m_key(key), m_pts(pts), m_dts(dts), m_duration(duration)
    {
    }
    ~BlobPacket() override { av_buffer_unref(&m_buffer); }

    SP<IBlob> GetBlob() const override
    {
        const Proc::IDataPacket* real = Made();
        return real != nullptr ? real->GetBlob() : BlobFF::Create(m_buffer, m_buffer->data, m_size);
    }
    int32_t GetSize() const override
    {
        const Proc::IDataPacket* real = Made();
        return real != nullptr ? real->GetSize() : static_cast<int32_t>(m_size);
    }
    bool IsKeyFrame() const override
    {
        const Proc::IDataPacket* real = Made();
        return real != nullptr ? real->IsKeyFrame() : m_key;
    }
    MediaType GetMediaType() const override { return MEDIA_TYPE_VIDEO; }
    AVPacket* GetAVPacket() override { return Real().GetAVPacket(); }
    const AVPacket* GetAVPacket() const override { return Real().GetAVPacket(); }
    int64_t GetPTS() const override
    {
        const Proc::IDataPacket* real = Made();
        return real != nullptr ? real->GetPTS() : m_pts;
    }
    int64_t GetDTS() const override
    {
        const Proc::IDataPacket* real = Made();
        return real != nullptr ? real->GetDTS() : m_dts;
    }
    int64_t GetDuration() const override
    {
        const Proc::IDataPacket* real = Made();
        return real != nullptr ? real->GetDuration() : m_duration;
    }

private:
    Proc::IDataPacket& Real() const
    {
        // Once only, also when two threads ask at the same time; a failure
        // leaves the packet as it was.
        std::call_once(m_made, [this] {
            AVPacket* packet = Velkor::detail::LibAvCodec().av_packet_alloc();
            if (packet == nullptr) {
                VELKOR_THROW("Out of memory");
            }
            packet->buf = av_buffer_ref(m_buffer);
            if (packet->buf == nullptr) {
                Velkor::detail::LibAvCodec().av_packet_free(&packet);
                VELKOR_THROW("Out of memory");
            }
            packet->data = m_buffer->data;
            packet->size = static_cast<int>(m_size);
            if (m_key) {
                packet->flags |= AV_PKT_FLAG_KEY;
            }
            // Create frees the packet when it fails.
            SP<Proc::IDataPacket> real = Proc::DataPacketFF::Create(packet, MEDIA_TYPE_VIDEO, m_pts, m_dts, m_duration);
            if (!real) {
                VELKOR_THROW("Out of memory");
            }
            m_real = real;
            m_madePacket.store(m_real.get(), std::memory_order_release);
        });
        return *m_real;
    }

    // The DataPacketFF once made, else null; safe to ask from any thread.
    const Proc::IDataPacket* Made() const { return m_madePacket.load(std::memory_order_acquire); }

    AVBufferRef* m_buffer;
    size_t m_size;
    bool m_key;
    int64_t m_pts, m_dts, m_duration;
    mutable std::once_flag m_made;
    mutable SP<Proc::IDataPacket> m_real;
    mutable std::atomic<const Proc::IDataPacket*> m_madePacket{nullptr};
};

} // namespace

SP<Proc::IDataPacket> PacketOver(const uint8_t* data, size_t size, bool key, int64_t pts, int64_t dts,
                                 int64_t duration)
{
    if (size > static_cast<size_t>(INT32_MAX)) {
        VELKOR_THROW("An access unit of " + std::to_string(size) + " bytes is too large for a packet");
    }
    uint8_t* bytes = const_cast<uint8_t*>(data);
    AVBufferRef* buffer = av_buffer_create(bytes, size, KeepBytes, nullptr, AV_BUFFER_FLAG_READONLY);
    if (buffer == nullptr) {
        throw std::bad_alloc();
    }
    try {
        return SP<Proc::IDataPacket>(new BlobPacket(buffer, size, key, pts, dts, duration));
    } catch (...) {
        av_buffer_unref(&buffer);
        throw;
    }
}

} // namespace Tool
} // namespace Velkor

#pragma once

#include <cstddef>
#include <cstdint>

#include "Core/RefCounted.h"
#include "Proc/Interfaces/Blob.h"
#include "VelkorHostExport.h"

struct AVPacket;

namespace Velkor {

// The kind of media a packet carries. Every packet the module builds is video.
enum MediaType {
    MEDIA_TYPE_UNKNOWN = 0,
    MEDIA_TYPE_VIDEO = 1,
    MEDIA_TYPE_AUDIO = 2,
};

namespace Proc {

// A compressed packet: a payload and its times (signed 64-bit, INT64_MIN when
// missing).
class VELKOR_HOST_API IDataPacket : public RefCounted {
public:
    ~IDataPacket() override;
    // The payload. The bytes stay valid while the packet lives.
    virtual SP<IBlob> GetBlob() const = 0;
    virtual int32_t GetSize() const = 0;
    virtual bool IsKeyFrame() const = 0;
    virtual MediaType GetMediaType() const = 0;
    virtual AVPacket* GetAVPacket() = 0;
    virtual const AVPacket* GetAVPacket() const = 0;
    virtual int64_t GetPTS() const = 0;
    virtual int64_t GetDTS() const = 0;
    virtual int64_t GetDuration() const = 0;
};

// A packet owning an FFmpeg AVPacket.
class VELKOR_HOST_API DataPacketFF : public IDataPacket {
public:
    // Takes the packet over (it is freed with the wrapper, also when Create
    // fails). A packet whose payload is not reference counted is made so.
    // The given times replace those of the AVPacket. Throws Exception for a
    // null packet, and when libavcodec (loaded on first use) cannot be
    // loaded; the packet then stays the caller's. Throws Exception too when
    // the payload cannot be made reference counted (its size out of
    // libavcodec's range, or no memory); that packet is freed. Never
    // returns null.
    static SP<IDataPacket> Create(AVPacket* packet, MediaType mediaType, long long pts, long long dts,
                                  long long duration);

    ~DataPacketFF() override;
    SP<IBlob> GetBlob() const override;
    int32_t GetSize() const override;
    bool IsKeyFrame() const override;
    MediaType GetMediaType() const override;
    AVPacket* GetAVPacket() override;
    const AVPacket* GetAVPacket() const override;
    int64_t GetPTS() const override;
    int64_t GetDTS() const override;
    int64_t GetDuration() const override;

private:
    DataPacketFF(AVPacket* packet, MediaType mediaType);
    AVPacket* m_packet;
    MediaType m_mediaType;
};

// A new FFmpeg packet with a payload of exactly size bytes (plus FFmpeg's
// zeroed input padding), or null when it cannot be allocated.
VELKOR_HOST_API AVPacket* CreatePacket(size_t size);

} // namespace Proc
} // namespace Velkor

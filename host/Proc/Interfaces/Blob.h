#pragma once

#include <cstddef>
#include <cstdint>

#include "Core/RefCounted.h"
#include "VelkorHostExport.h"

struct AVBufferRef;

namespace Velkor {

// A byte buffer.
class VELKOR_HOST_API IBlob : public RefCounted {
public:
    ~IBlob() override;
    virtual uint8_t* GetData() = 0;
    virtual const uint8_t* GetData() const = 0;
    virtual size_t GetSize() const = 0;
};

// A blob over an FFmpeg reference-counted buffer.
class VELKOR_HOST_API BlobFF : public IBlob {
public:
    // A new zero-filled blob of size bytes (with FFmpeg's input padding after
    // it), or null when it cannot be allocated.
    static SP<IBlob> Create(size_t size);
    // A new blob holding a copy of size bytes at data, or null when it cannot
    // be allocated. data may be null only when size is 0.
    static SP<IBlob> Create(const uint8_t* data, size_t size);
    // A blob sharing an existing FFmpeg buffer: a new reference to buffer,
    // viewing size bytes at data inside it. Null when the reference fails.
    static SP<IBlob> Create(const AVBufferRef* buffer, uint8_t* data, size_t size);

    ~BlobFF() override;
    uint8_t* GetData() override;
    const uint8_t* GetData() const override;
    size_t GetSize() const override;

private:
    BlobFF(AVBufferRef* buffer, uint8_t* data, size_t size);
    AVBufferRef* m_buffer;
    uint8_t* m_data;
    size_t m_size;
};

} // namespace Velkor

#include "Proc/Interfaces/Blob.h"

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
}

#include "Core/Exception.h"

namespace Velkor {

IBlob::~IBlob() = default;

BlobFF::BlobFF(AVBufferRef* buffer, uint8_t* data, size_t size) : m_buffer(buffer), m_data(data), m_size(size) {}

BlobFF::~BlobFF() { av_buffer_unref(&m_buffer); }

SP<IBlob> BlobFF::Create(size_t size)
{
    // The padding lets FFmpeg's bitstream readers overread safely; it is
    // zeroed with the payload.
    if (size > SIZE_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
        return nullptr;
    }
    AVBufferRef* buffer = av_buffer_allocz(size + AV_INPUT_BUFFER_PADDING_SIZE);
    if (buffer == nullptr) {
        return nullptr;
    }
    return SP<BlobFF>(new BlobFF(buffer, buffer->data, size));
}

SP<IBlob> BlobFF::Create(const uint8_t* data, size_t size)
{
    if (data == nullptr && size != 0) {
        VELKOR_THROW("Null data for a blob of non-zero size");
    }
    SP<IBlob> blob = Create(size);
    if (blob && size != 0) {
        std::memcpy(blob->GetData(), data, size);
    }
    return blob;
}

SP<IBlob> BlobFF::Create(const AVBufferRef* buffer, uint8_t* data, size_t size)
{
    if (buffer == nullptr) {
        return nullptr;
    }
    // The view must lie inside the buffer. Compare the view's size with the
    // bytes left after its start, so that no sum can wrap.
    const uintptr_t begin = reinterpret_cast<uintptr_t>(buffer->data);
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    if (size != 0 && (start < begin || start - begin > buffer->size || size > buffer->size - (start - begin))) {
        VELKOR_THROW("Blob view outside its buffer");
    }
    AVBufferRef* reference = av_buffer_ref(buffer);
    if (reference == nullptr) {
        return nullptr;
    }
    return SP<BlobFF>(new BlobFF(reference, data, size));
}

uint8_t* BlobFF::GetData() { return m_data; }

const uint8_t* BlobFF::GetData() const { return m_data; }

size_t BlobFF::GetSize() const { return m_size; }

} // namespace Velkor

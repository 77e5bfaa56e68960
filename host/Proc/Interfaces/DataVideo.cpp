#include "Proc/Interfaces/DataVideo.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "Core/Exception.h"
#include "Core/Rescale.h"

namespace Velkor {
namespace Proc {

namespace {

// Samples are stored in the byte order of the machine; formats of the other
// byte order are not supported.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool NATIVE_BIG_ENDIAN = true;
#else
constexpr bool NATIVE_BIG_ENDIAN = false;
#endif

// Sample value of a nominal colour component for one plane.
// The quantisation of ITU-T H.273 for VideoFullRangeFlag 0 and 1. Limited
// (MPEG) range: Y = (16 + 219 y) * 2^(d-8), C = (128 + 224 c) * 2^(d-8).
// Full range: Y = y (2^d - 1), C = (0.5 + c) (2^d - 1), rounded half up, so
// that its black chroma is 2^(d-1).
uint16_t SampleValue(bool isLuma, double nominal, int depth, bool fullRange)
{
    const double maxValue = static_cast<double>((1 << depth) - 1);
    double value;
    if (fullRange) {
        value = isLuma ? nominal * maxValue : (0.5 + nominal) * maxValue;
    } else {
        const double scale = static_cast<double>(1 << (depth - 8));
        value = isLuma ? (16.0 + 219.0 * nominal) * scale : (128.0 + 224.0 * nominal) * scale;
    }
    // NaN and out-of-range colours are clamped into the sample range.
    if (!(value >= 0.0)) {
        value = 0.0;
    }
    if (value > maxValue) {
        value = maxValue;
    }
    return static_cast<uint16_t>(std::lround(value));
}

} // namespace

bool IsSupportedPixFmt(PixFmt format)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (desc == nullptr) {
        return false;
    }
    const uint64_t rejected = AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
                              AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_BAYER |
                              AV_PIX_FMT_FLAG_FLOAT;
    if ((desc->flags & rejected) != 0) {
        return false;
    }
    if (((desc->flags & AV_PIX_FMT_FLAG_BE) != 0) != NATIVE_BIG_ENDIAN) {
        return false;
    }
    // Gray: one component. YUV: three, each alone in its own plane (this
    // excludes the semi-planar and packed layouts).
    if (desc->nb_components != 1 && desc->nb_components != 3) {
        return false;
    }
    if (desc->nb_components == 3 && (desc->flags & AV_PIX_FMT_FLAG_PLANAR) == 0) {
        return false;
    }
    if (desc->nb_components == 1 && (desc->log2_chroma_w != 0 || desc->log2_chroma_h != 0)) {
        return false;
    }
    const int depth = desc->comp[0].depth;
    if (depth < 8 || depth > 16) {
        return false;
    }
    const int bytesPerSample = depth > 8 ? 2 : 1;
    for (int i = 0; i < desc->nb_components; ++i) {
        const AVComponentDescriptor& comp = desc->comp[i];
        // One sample per step, right-aligned (no shift), no interleaving.
        if (comp.plane != i || comp.depth != depth || comp.step != bytesPerSample || comp.offset != 0 ||
            comp.shift != 0) {
            return false;
        }
    }
    return true;
}

IDataVideo::~IDataVideo() = default;

namespace {

// Picture memory of a frame's format and size: each plane one reference
// counted buffer of rows aligned to 64 bytes, sized in 64 bits, with room
// past the end for readers that load whole vectors. av_frame_get_buffer
// refuses what av_image_check_size refuses ((w + 128) * (h + 128) of at
// least 2^28, 16384x16384 among them), which would make this layer, not
// the caller's own bound on picture sizes, the limit of a picture's size.
bool AllocatePictureMemory(AVFrame* frame)
{
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    constexpr int kAlign = 64;
    if (desc == nullptr || frame->width > INT_MAX - kAlign) {
        return false;
    }
    int linesizes[4] = {0, 0, 0, 0};
    if (av_image_fill_linesizes(linesizes, format, FFALIGN(frame->width, kAlign)) < 0) {
        return false;
    }
    const int planes = av_pix_fmt_count_planes(format);
    for (int p = 0; p < planes && p < 4; ++p) {
        if (linesizes[p] <= 0 || linesizes[p] > INT_MAX - kAlign) {
            return false;
        }
        const int linesize = FFALIGN(linesizes[p], kAlign);
        const uint64_t rows = p == 0 || (desc->flags & AV_PIX_FMT_FLAG_RGB) ? uint64_t(frame->height)
                                                                           : uint64_t(AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h));
        const uint64_t size = uint64_t(linesize) * rows + 2 * kAlign;
        if (size > SIZE_MAX / 2) {
            return false;
        }
        frame->buf[p] = av_buffer_alloc(size_t(size));
        if (frame->buf[p] == nullptr) {
            return false;
        }
        frame->data[p] = frame->buf[p]->data;
        frame->linesize[p] = linesize;
    }
    frame->extended_data = frame->data;
    return true;
}

} // namespace

DataVideoFF::DataVideoFF(AVFrame* frame, const FrameInfo& info)
    : m_frame(frame), m_info(info), m_pts(NO_TIME), m_duration(0)
{
}

DataVideoFF::~DataVideoFF() { av_frame_free(&m_frame); }

SP<DataVideoFF> DataVideoFF::Create(PixFmt format, const FrameInfo& info, const AVFrame* source)
{
    if (!IsSupportedPixFmt(format) || info.width == 0 || info.height == 0 || info.width > INT_MAX ||
        info.height > INT_MAX) {
        return nullptr;
    }
    const int width = static_cast<int>(info.width);
    const int height = static_cast<int>(info.height);
    if (source != nullptr && (source->format != format || source->width != width || source->height != height)) {
        VELKOR_THROW("Frame description does not match the source frame");
    }

    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) {
        return nullptr;
    }
    SP<DataVideoFF> result;
    try {
        result.reset(new DataVideoFF(frame, info));
    } catch (...) {
        av_frame_free(&frame);
        throw;
    }
    if (source != nullptr) {
        if (av_frame_ref(frame, source) < 0) {
            return nullptr;
        }
    } else {
        frame->format = format;
        frame->width = width;
        frame->height = height;
        if (!AllocatePictureMemory(frame)) {
            return nullptr;
        }
    }
    frame->color_range = info.colorRange;
    frame->colorspace = info.colorSpace;
    frame->color_primaries = info.colorPrimaries;
    frame->color_trc = info.colorTrc;
    frame->chroma_location = info.chromaLocation;
    return result;
}

int64_t DataVideoFF::GetPTS() const { return m_pts; }

void DataVideoFF::SetPTS(int64_t pts) { m_pts = pts; }

int64_t DataVideoFF::GetDuration() const { return m_duration; }

void DataVideoFF::SetDuration(int64_t duration) { m_duration = duration; }

PixFmt DataVideoFF::GetPixelFormat() const { return static_cast<PixFmt>(m_frame->format); }

FrameInfo DataVideoFF::GetFrameInfo() const { return m_info; }

void DataVideoFF::Fill(const Color& color)
{
    // A picture shared with another frame gets its own copy first, so the
    // other holder never sees the fill.
    if (av_frame_make_writable(m_frame) < 0) {
        VELKOR_THROW("Can't make the picture writable");
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(m_frame->format));
    const int depth = desc->comp[0].depth;
    const bool fullRange = m_info.colorRange == AVCOL_RANGE_JPEG;
    const double nominal[3] = {color.y, color.cb, color.cr};

    for (int plane = 0; plane < desc->nb_components; ++plane) {
        const bool isLuma = plane == 0;
        const uint16_t value = SampleValue(isLuma, nominal[plane], depth, fullRange);
        const int width = isLuma ? m_frame->width : AV_CEIL_RSHIFT(m_frame->width, desc->log2_chroma_w);
        const int height = isLuma ? m_frame->height : AV_CEIL_RSHIFT(m_frame->height, desc->log2_chroma_h);
        const ptrdiff_t linesize = m_frame->linesize[plane];
        uint8_t* const first = m_frame->data[plane];
        const size_t rowBytes = static_cast<size_t>(width) * (depth > 8 ? 2 : 1);
        if (depth == 8) {
            std::memset(first, value, rowBytes);
        } else {
            // Native byte order (see IsSupportedPixFmt); memcpy keeps the
            // store free of alignment assumptions.
            for (int x = 0; x < width; ++x) {
                std::memcpy(first + 2 * static_cast<ptrdiff_t>(x), &value, sizeof value);
            }
        }
        uint8_t* row = first;
        for (int y = 1; y < height; ++y) {
            row += linesize;
            std::memcpy(row, first, rowBytes);
        }
    }
}

AVFrame* DataVideoFF::GetAVFrame() { return m_frame; }

const AVFrame* DataVideoFF::GetAVFrame() const { return m_frame; }

} // namespace Proc
} // namespace Velkor

#include "rgb_convert.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "Core/Exception.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

// The rows a window of libswscale reads and writes, in the rows of the
// picture completed to whole chroma samples: padded row v is luma row
// v - chromaPhaseY of the picture (the first and last rows repeated past
// its edges) and lies in chroma row v >> log2ChromaH, so that the chroma
// covers the luma exactly as in the decoder's output.
struct Window {
    uint32_t top = 0;  // padded row, a multiple of the vertical subsampling
    uint32_t rows = 0; // a multiple of it too
};

AVPixelFormat RgbFormat(const PictureInfo& pic, bool rgba)
{
    if (rgba) {
        return pic.bitDepth > 8 ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGBA;
    }
    return pic.bitDepth > 8 ? AV_PIX_FMT_RGB48 : AV_PIX_FMT_RGB24;
}

// 4:4:4 coded with the identity matrix (matrix_coefficients 0) holds G, B
// and R in its Y, Cb and Cr planes: libswscale's planar GBR of that depth.
bool IsIdentity(const PictureInfo& pic)
{
    return pic.colorSpace == AVCOL_SPC_RGB && pic.planeCount == 3 && pic.log2ChromaW == 0 && pic.log2ChromaH == 0;
}

AVPixelFormat GbrFormat(int bitDepth)
{
    switch (bitDepth) {
    case 8: return AV_PIX_FMT_GBRP;
    case 9: return AV_PIX_FMT_GBRP9LE;
    case 10: return AV_PIX_FMT_GBRP10LE;
    case 12: return AV_PIX_FMT_GBRP12LE;
    case 14: return AV_PIX_FMT_GBRP14LE;
    case 16: return AV_PIX_FMT_GBRP16LE;
    default: VELKOR_THROW("No RGB format of " + std::to_string(bitDepth) + " bits");
    }
}

// The width libswscale converts: the picture's chroma samples each cover
// exactly 2^log2ChromaW luma columns of it. The luma is padded on the left
// by the chroma phase and on the right to a whole chroma sample, each pad
// repeating the edge column; libswscale would otherwise spread the
// ceil(w / 2) chroma samples of an odd width over w columns instead of
// w + 1, and read a phased picture's chroma one column off.
uint32_t PaddedWidth(const PictureInfo& pic)
{
    const uint32_t n = 1u << pic.log2ChromaW;
    return uint32_t((uint64_t(pic.width) + pic.chromaPhaseX + n - 1) / n * n);
}

// A context converting a window of the padded width and `height` rows.
SwsContext* MakeContext(const PictureInfo& pic, ChromaFilter filter, int height, bool rgba)
{
    const int w = int(PaddedWidth(pic));
    const int scaler = filter == ChromaFilter::Nearest ? SWS_POINT
                                                       : (filter == ChromaFilter::Bilinear ? SWS_BILINEAR : SWS_BICUBIC);
    const bool identity = IsIdentity(pic);
    SwsContext* sws = sws_getContext(w, height, identity ? GbrFormat(pic.bitDepth) : pic.format, w, height,
                                     RgbFormat(pic, rgba), scaler | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                     nullptr, nullptr);
    if (!sws) {
        VELKOR_THROW("Can't set up the colour conversion");
    }
    if (identity) {
        return sws;
    }
    int colorspace = SWS_CS_ITU601;
    switch (pic.colorSpace) {
    case AVCOL_SPC_BT709: colorspace = SWS_CS_ITU709; break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: colorspace = SWS_CS_BT2020; break;
    case AVCOL_SPC_FCC: colorspace = SWS_CS_FCC; break;
    case AVCOL_SPC_SMPTE240M: colorspace = SWS_CS_SMPTE240M; break;
    default: break;
    }
    int srcRange = pic.colorRange == AVCOL_RANGE_JPEG ? 1 : 0;
    sws_setColorspaceDetails(sws, sws_getCoefficients(colorspace), srcRange, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                             0, 1 << 16, 1 << 16);
    return sws;
}

void CheckPicture(const RowPicture& pic)
{
    if (pic.width == 0 || pic.height == 0 || pic.width > INT_MAX / 8 - 4 || pic.height > INT_MAX / 8 - 4) {
        VELKOR_THROW("Picture too large for PNG output");
    }
    if ((pic.planeCount != 1 && pic.planeCount != 3) || pic.chromaPhaseX >= (1u << pic.log2ChromaW) ||
        pic.chromaPhaseY >= (1u << pic.log2ChromaH)) {
        VELKOR_THROW_KIND(ErrorKind::Unsupported, "Unsupported picture layout");
    }
    if (IsIdentity(pic)) {
        GbrFormat(pic.bitDepth); // throws for depths without one
    }
    for (int p = 0; p < pic.planeCount; ++p) {
        const RowPlane& pl = pic.planes[p];
        if (pl.width != pic.PlaneWidth(p) || pl.height != pic.PlaneHeight(p) || pl.rows.size() != pl.height) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported, "Unsupported picture layout");
        }
    }
}

// Rows first .. first + count - 1 of a plane as one source of libswscale:
// where they lie when evenly spaced, else copied into `gathered`.
const uint8_t* PlaneWindow(const RowPlane& plane, uint32_t first, uint32_t count, size_t rowBytes,
                           std::vector<uint8_t>& gathered, int& stride)
{
    const uintptr_t base = reinterpret_cast<uintptr_t>(plane.rows[first]);
    const uintptr_t second = count > 1 ? reinterpret_cast<uintptr_t>(plane.rows[first + 1]) : base + rowBytes;
    const size_t step = size_t(second - base);
    bool even = second > base && step >= rowBytes && step <= size_t(INT_MAX);
    for (uint32_t k = 2; even && k < count; ++k) {
        even = reinterpret_cast<uintptr_t>(plane.rows[first + k]) == base + k * step;
    }
    if (even) {
        stride = int(step);
        return plane.rows[first];
    }
    gathered.resize(rowBytes * count);
    for (uint32_t k = 0; k < count; ++k) {
        std::memcpy(gathered.data() + k * rowBytes, plane.rows[first + k], rowBytes);
    }
    stride = int(rowBytes);
    return gathered.data();
}

// The planes of the window as libswscale's source.
void WindowSource(const RowPicture& pic, const Window& window, const uint8_t* src[4], int srcStride[4])
{
    // Reused by each thread from window to window.
    thread_local std::vector<uint8_t> gathered[3];
    const uint32_t padded = PaddedWidth(pic);
    const size_t bps = size_t(pic.bytesPerSample);
    for (int p = 0; p < pic.planeCount; ++p) {
        const size_t rowBytes = pic.RowBytes(p);
        if (p == 0) {
            const bool inside = window.top >= pic.chromaPhaseY && window.top - pic.chromaPhaseY + window.rows <= pic.height;
            if (inside && padded == pic.width) {
                src[0] = PlaneWindow(pic.planes[0], window.top - pic.chromaPhaseY, window.rows, rowBytes, gathered[0],
                                     srcStride[0]);
                continue;
            }
            const size_t paddedBytes = size_t(padded) * bps;
            gathered[0].resize(paddedBytes * window.rows);
            for (uint32_t k = 0; k < window.rows; ++k) {
                const int64_t y = int64_t(window.top) + k - pic.chromaPhaseY;
                const uint8_t* row = pic.planes[0].rows[size_t(std::min<int64_t>(std::max<int64_t>(y, 0), pic.height - 1))];
                uint8_t* out = gathered[0].data() + k * paddedBytes;
                for (uint32_t x = 0; x < pic.chromaPhaseX; ++x) {
                    std::memcpy(out + x * bps, row, bps);
                }
                std::memcpy(out + pic.chromaPhaseX * bps, row, rowBytes);
                for (uint32_t x = pic.chromaPhaseX + pic.width; x < padded; ++x) {
                    std::memcpy(out + x * bps, row + rowBytes - bps, bps);
                }
            }
            src[0] = gathered[0].data();
            srcStride[0] = int(paddedBytes);
            continue;
        }
        const uint32_t first = window.top >> pic.log2ChromaH;
        const uint32_t count = window.rows >> pic.log2ChromaH;
        src[p] = PlaneWindow(pic.planes[p], first, count, rowBytes, gathered[p], srcStride[p]);
    }
}

// Runs sws over the window into dst (rows of the padded width).
void Scale(SwsContext* sws, const RowPicture& pic, const Window& window, uint8_t* dst, size_t stride)
{
    const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
    int srcStride[4] = {0, 0, 0, 0};
    WindowSource(pic, window, src, srcStride);
    uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    int dstStride[4] = {int(stride), 0, 0, 0};
    if (sws_scale(sws, src, srcStride, 0, int(window.rows), dstPlanes, dstStride) != int(window.rows)) {
        VELKOR_THROW("Colour conversion failed");
    }
}

struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

void KeepSamples(void*, uint8_t*) {}

// A frame over samples that stay the caller's: it holds a buffer reference
// that frees nothing, as libswscale's frame interface wants one.
FramePtr FrameOver(AVPixelFormat format, int width, int height, const uint8_t* const data[4], const int linesize[4])
{
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        throw std::bad_alloc();
    }
    frame->format = format;
    frame->width = width;
    frame->height = height;
    for (int p = 0; p < 4; ++p) {
        frame->data[p] = const_cast<uint8_t*>(data[p]);
        frame->linesize[p] = linesize[p];
    }
    frame->buf[0] = av_buffer_create(frame->data[0], 1, KeepSamples, nullptr, 0);
    if (!frame->buf[0]) {
        throw std::bad_alloc();
    }
    return frame;
}

// Runs sws over the window and writes only its lines [line, line + count),
// window line k at lines + k * stride (lines [line, line + count) of a
// buffer that lies there). libswscale's output slices give the lines its
// whole output gives, and convert only the source lines they need.
void ScaleLines(SwsContext* sws, const RowPicture& pic, const Window& window, AVPixelFormat dstFormat, uint32_t line,
                uint32_t count, uint8_t* lines, size_t stride)
{
    const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
    int srcStride[4] = {0, 0, 0, 0};
    WindowSource(pic, window, src, srcStride);
    const int width = int(PaddedWidth(pic));
    FramePtr in = FrameOver(IsIdentity(pic) ? GbrFormat(pic.bitDepth) : pic.format, width, int(window.rows), src,
                            srcStride);
    const uint8_t* dst[4] = {lines, nullptr, nullptr, nullptr};
    const int dstStride[4] = {int(stride), 0, 0, 0};
    FramePtr out = FrameOver(dstFormat, width, int(window.rows), dst, dstStride);
    if (sws_frame_start(sws, out.get(), in.get()) < 0) {
        VELKOR_THROW("Colour conversion failed");
    }
    const bool done = sws_send_slice(sws, 0, window.rows) >= 0 && sws_receive_slice(sws, line, count) >= 0;
    sws_frame_end(sws);
    if (!done) {
        VELKOR_THROW("Colour conversion failed");
    }
}

// Rows of the padded picture (see Window).
uint32_t PaddedHeight(const PictureInfo& pic)
{
    const uint32_t n = 1u << pic.log2ChromaH;
    return uint32_t((uint64_t(pic.height) + pic.chromaPhaseY + n - 1) / n * n);
}

// The window that converts rows firstRow .. firstRow + rowCount - 1 with a
// margin of that many rows.
Window WindowOf(const PictureInfo& pic, uint32_t margin, uint32_t firstRow, uint32_t rowCount)
{
    // The window: the band and the margin on each side, on whole chroma
    // rows, so that the vertical chroma filter works at exactly the ratio of
    // the subsampling and in the picture's phase, and every band gets the
    // rows a single pass over the picture gives. Its height depends only on
    // the band's (at the picture's edges it is moved inside), so that the
    // cached contexts serve every band of a size: a context holds about
    // half a megabyte for a 4000-pixel row. The window lies in the padded
    // picture (see Window and PaddedWidth): where the picture begins or ends
    // inside a chroma sample (a chroma phase, an odd width or height in
    // 4:2:0) its edge luma is repeated to complete the sample, which covers
    // it, and the band's columns are taken from the padded rows.
    const uint32_t align = 1u << pic.log2ChromaH;
    const uint32_t full = PaddedHeight(pic);
    const uint32_t first = firstRow + pic.chromaPhaseY; // the band's first padded row
    Window window;
    window.rows = rowCount + 2 * margin + 2 * (align - 1);
    window.rows -= window.rows % align;
    if (window.rows >= full) {
        window.rows = full;
    } else {
        window.top = first > margin ? first - margin : 0;
        window.top -= window.top % align;
        window.top = std::min(window.top, full - window.rows);
    }
    return window;
}

} // namespace

const char* ChromaFilterName(ChromaFilter filter)
{
    switch (filter) {
    case ChromaFilter::Nearest: return "nearest";
    case ChromaFilter::Bilinear: return "bilinear";
    default: return "bicubic";
    }
}

RgbConverter::RgbConverter(const Picture& picture, ChromaFilter filter, bool rgba)
    : m_view(ViewOf(const_cast<Picture&>(picture))), // only read
      m_picture(m_view), m_filter(filter), m_bitDepth(picture.bitDepth > 8 ? 16 : 8), m_channels(rgba ? 4 : 3)
{
    CheckPicture(m_picture);
}

RgbConverter::RgbConverter(const RowPicture& picture, ChromaFilter filter, bool rgba)
    : m_picture(picture), m_filter(filter), m_bitDepth(picture.bitDepth > 8 ? 16 : 8), m_channels(rgba ? 4 : 3)
{
    CheckPicture(picture);
}

RgbConverter::~RgbConverter()
{
    for (auto& entry : m_free) {
        for (SwsContext* c : entry.second) {
            sws_freeContext(c);
        }
    }
}

size_t RgbConverter::RowBytes() const
{
    return size_t(m_picture.width) * m_channels * size_t(m_bitDepth / 8);
}

uint32_t RgbConverter::MarginRows() const
{
    // Beyond the vertical reach of libswscale's chroma filter: the tests,
    // which check band splits against the whole picture, pass down to 2
    // rows for nearest, 6 for bilinear and 12 for bicubic.
    switch (m_filter) {
    case ChromaFilter::Nearest: return 2;
    case ChromaFilter::Bilinear: return 8;
    default: return 16;
    }
}

SwsContext* RgbConverter::Acquire(int height) const
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_free.find(height);
        if (it != m_free.end() && !it->second.empty()) {
            SwsContext* c = it->second.back();
            it->second.pop_back();
            return c;
        }
    }
    return MakeContext(m_picture, m_filter, height, m_channels == 4);
}

void RgbConverter::Release(int height, SwsContext* context) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free[height].push_back(context);
}

void RgbConverter::SourceRows(uint32_t firstRow, uint32_t rowCount, uint32_t& first, uint32_t& end) const
{
    const RowPicture& pic = m_picture;
    if (rowCount == 0 || firstRow >= pic.height || rowCount > pic.height - firstRow) {
        VELKOR_THROW("Bad rows for the colour conversion");
    }
    const Window window = WindowOf(pic, MarginRows(), firstRow, rowCount);
    const int64_t top = int64_t(window.top) - pic.chromaPhaseY;
    first = uint32_t(std::max<int64_t>(top, 0));
    end = uint32_t(std::min<int64_t>(top + window.rows, pic.height));
}

void RgbConverter::ConvertRows(uint32_t firstRow, uint32_t rowCount, uint8_t* dst, size_t stride) const
{
    const RowPicture& pic = m_picture;
    if (rowCount == 0 || firstRow >= pic.height || rowCount > pic.height - firstRow || !dst || stride < RowBytes() ||
        stride > size_t(INT_MAX)) {
        VELKOR_THROW("Bad rows for the colour conversion");
    }
    const Window window = WindowOf(pic, MarginRows(), firstRow, rowCount);
    const uint32_t first = firstRow + pic.chromaPhaseY; // the band's first padded row
    const uint32_t padded = PaddedWidth(pic);
    const size_t pixelBytes = m_channels * size_t(m_bitDepth / 8);
    const size_t paddedBytes = size_t(padded) * pixelBytes;
    const size_t rowBytes = RowBytes();
    const size_t skip = size_t(pic.chromaPhaseX) * pixelBytes; // bytes of the left pad
    // The band's rows go straight to dst when the window is the band.
    const bool direct = window.top == first && window.rows == rowCount && pic.chromaPhaseY == 0 && padded == pic.width;
    thread_local std::vector<uint8_t> converted; // reused by each thread
    if (!direct) {
        converted.resize(size_t(window.rows) * paddedBytes);
    }
    SwsContext* sws = Acquire(int(window.rows));
    try {
        Scale(sws, pic, window, direct ? dst : converted.data(), direct ? stride : paddedBytes);
    } catch (...) {
        sws_freeContext(sws);
        throw;
    }
    Release(int(window.rows), sws);
    if (!direct) {
        for (uint32_t y = 0; y < rowCount; ++y) {
            std::memcpy(dst + size_t(y) * stride, converted.data() + size_t(first - window.top + y) * paddedBytes + skip,
                        rowBytes);
        }
    }
}

void RgbConverter::ConvertRowsInPicture(uint32_t firstRow, uint32_t rowCount, uint8_t* picture, size_t stride) const
{
    const RowPicture& pic = m_picture;
    if (rowCount == 0 || firstRow >= pic.height || rowCount > pic.height - firstRow || !picture ||
        stride < RowBytes() || stride > size_t(INT_MAX)) {
        VELKOR_THROW("Bad rows for the colour conversion");
    }
    if (pic.chromaPhaseX != 0 || pic.chromaPhaseY != 0 || PaddedWidth(pic) != pic.width) {
        // Converted rows are wider than the picture's, or offset.
        ConvertRows(firstRow, rowCount, picture + size_t(firstRow) * stride, stride);
        return;
    }
    // The window's line k is row window.top + k of the picture, which lies
    // in the buffer for every line written (only the band's).
    const Window window = WindowOf(pic, MarginRows(), firstRow, rowCount);
    SwsContext* sws = Acquire(int(window.rows));
    try {
        ScaleLines(sws, pic, window, RgbFormat(pic, m_channels == 4), firstRow - window.top, rowCount,
                   picture + size_t(window.top) * stride, stride);
    } catch (...) {
        sws_freeContext(sws);
        throw;
    }
    Release(int(window.rows), sws);
}

std::vector<uint8_t> ConvertWholePictureToRgb(const Picture& picture, ChromaFilter filter)
{
    const RowPicture pic = ViewOf(const_cast<Picture&>(picture)); // only read
    CheckPicture(pic);
    const size_t sampleBytes = 3 * size_t(pic.bitDepth > 8 ? 2 : 1);
    const size_t rowBytes = size_t(pic.width) * sampleBytes;
    const size_t paddedBytes = size_t(PaddedWidth(pic)) * sampleBytes;
    Window window;
    window.rows = PaddedHeight(pic);
    std::vector<uint8_t> converted(paddedBytes * window.rows);
    SwsContext* sws = MakeContext(pic, filter, int(window.rows), false);
    try {
        Scale(sws, pic, window, converted.data(), paddedBytes);
    } catch (...) {
        sws_freeContext(sws);
        throw;
    }
    sws_freeContext(sws);
    std::vector<uint8_t> out(rowBytes * pic.height);
    for (uint32_t y = 0; y < pic.height; ++y) {
        std::memcpy(out.data() + y * rowBytes,
                    converted.data() + size_t(y + pic.chromaPhaseY) * paddedBytes + pic.chromaPhaseX * sampleBytes,
                    rowBytes);
    }
    return out;
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

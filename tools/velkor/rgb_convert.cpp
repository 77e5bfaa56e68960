/*
 * Converts planar pictures to packed RGB through libswscale, with 8 bits per channel for sources
 * up to 8 bits deep and 16 above that. RgbConverter serves bands of rows: it converts a window
 * somewhat larger than the band, then copies out just the rows asked for. ConvertWholePictureToRgb
 * does the same job in one pass. Both check the picture's layout first, since Scale computes plane
 * addresses without further tests. Contexts are pooled by window height under a mutex, so
 * concurrent ConvertRows calls each work on their own.
 */
#include "rgb_convert.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

#include "Core/Exception.h"

namespace Velkor {
namespace Tool {

namespace {

// The choice must agree with m_bitDepth and the row sizes computed below: a 10-bit source takes 6
// bytes per pixel, an 8-bit one 3. RGB48 is in native byte order.
AVPixelFormat RgbFormat(const Picture& pic)
{
    return pic.bitDepth > 8 ? AV_PIX_FMT_RGB48 : AV_PIX_FMT_RGB24;
}

// A context converting a window of the picture's width and `height` rows.
SwsContext* MakeContext(const Picture& pic, ChromaFilter filter, int height)
{
    const int w = int(pic.width);
    const int scaler = filter == ChromaFilter::Nearest ? SWS_POINT
                                                       : (filter == ChromaFilter::Bilinear ? SWS_BILINEAR : SWS_BICUBIC);
    // Source and destination sizes are equal, so the scaler choice matters only for bringing
    // subsampled chroma up to full size. The caller owns the returned context.
    SwsContext* sws = sws_getContext(w, height, pic.format, w, height, RgbFormat(pic),
                                     scaler | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    if (!sws) {
        VELKOR_THROW("Can't set up the colour conversion");
    }
    // BT.601 is the fallback for an unspecified matrix and for those not listed.
    int colorspace = SWS_CS_ITU601;
    switch (pic.colorSpace) {
    case AVCOL_SPC_BT709: colorspace = SWS_CS_ITU709; break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: colorspace = SWS_CS_BT2020; break;
    case AVCOL_SPC_FCC: colorspace = SWS_CS_FCC; break;
    case AVCOL_SPC_SMPTE240M: colorspace = SWS_CS_SMPTE240M; break;
    default: break;
    }
    // An unspecified range counts as limited; the RGB side is full range. The last three arguments
    // are neutral: brightness 0, contrast and saturation 1.0 in 16.16 fixed point.
    int srcRange = pic.colorRange == AVCOL_RANGE_JPEG ? 1 : 0;
    sws_setColorspaceDetails(sws, sws_getCoefficients(colorspace), srcRange, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                             0, 1 << 16, 1 << 16);
    return sws;
}

void CheckPicture(const Picture& pic)
{
    // The bound keeps a row of 6-byte pixels, and so the strides, within int.
    if (pic.width == 0 || pic.height == 0 || pic.width > INT_MAX / 8 || pic.height > INT_MAX / 8) {
        VELKOR_THROW("Picture too large for PNG output");
    }
    if (pic.planeCount != 1 && pic.planeCount != 3) {
        VELKOR_THROW("Unsupported picture layout");
    }
    for (int p = 0; p < pic.planeCount; ++p) {
        const Plane& pl = pic.planes[p];
        // Scale takes width times sample size as the stride, so planes must be stored without row
        // padding and hold at least that many bytes.
        if (pl.data.size() < size_t(pl.width) * pl.height * size_t(pic.bytesPerSample) ||
            pl.width != (p == 0 ? pic.width : pic.ChromaWidth(pic.width)) ||
            pl.height != (p == 0 ? pic.height : pic.ChromaHeight(pic.height))) {
            VELKOR_THROW("Unsupported picture layout");
        }
    }
}

// Runs sws over rows firstRow .. firstRow + rows - 1 of the picture.
void Scale(SwsContext* sws, const Picture& pic, uint32_t firstRow, int rows, uint8_t* dst, size_t stride,
           const uint8_t* lumaOverride = nullptr)
{
    const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
    int srcStride[4] = {0, 0, 0, 0};
    for (int p = 0; p < pic.planeCount; ++p) {
        const Plane& pl = pic.planes[p];
        // firstRow must lie on a whole chroma row, or the shift would put chroma out of step with
        // luma. In 4:2:0, row 96 reads chroma row 48.
        size_t row = p == 0 ? firstRow : firstRow >> pic.log2ChromaH;
        srcStride[p] = int(pl.width) * pic.bytesPerSample;
        src[p] = pl.data.data() + row * size_t(srcStride[p]);
    }
    if (lumaOverride) {
        // The override already starts at the window's first row, so no row offset applies; it
        // keeps plane 0's stride.
        src[0] = lumaOverride;
    }
    uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    int dstStride[4] = {int(stride), 0, 0, 0};
    if (sws_scale(sws, src, srcStride, 0, rows, dstPlanes, dstStride) != rows) {
        VELKOR_THROW("Colour conversion failed");
    }
}

} // namespace

RgbConverter::RgbConverter(const Picture& picture, ChromaFilter filter)
    : m_picture(picture), m_filter(filter), m_bitDepth(picture.bitDepth > 8 ? 16 : 8)
{
    CheckPicture(picture);
}

// Frees pooled contexts only; one still in use by ConvertRows is not in the pool, so those calls
// must have finished.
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
    return size_t(m_picture.width) * 3 * size_t(m_bitDepth / 8);
}

// A context is bound to one height, and windows at the picture's edges can be shorter, hence the
// key. Creation happens outside the lock so that it doesn't hold up other threads.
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
    return MakeContext(m_picture, m_filter, height);
}

void RgbConverter::Release(int height, SwsContext* context) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free[height].push_back(context);
}

void RgbConverter::ConvertRows(uint32_t firstRow, uint32_t rowCount, uint8_t* dst, size_t stride) const
{
    const Picture& pic = m_picture;
    // Testing firstRow first keeps the subtraction from wrapping, and comparing against the
    // remainder avoids overflow in firstRow + rowCount.
    if (rowCount == 0 || firstRow >= pic.height || rowCount > pic.height - firstRow || !dst || stride < RowBytes() ||
        stride > size_t(INT_MAX)) {
        VELKOR_THROW("Bad rows for the colour conversion");
    }
    // The window: the band and kMarginRows on each side, on whole chroma
    // rows, so that the vertical chroma filter works at exactly the ratio of
    // the subsampling and in the picture's phase, and every band gets the
    // rows a single pass over the picture gives. When the picture ends
    // inside a chroma row (odd height in 4:2:0) the window's luma gets its
    // last row repeated to complete it, as the chroma row covers it.
    const uint32_t align = 1u << pic.log2ChromaH;
    uint32_t top = firstRow > kMarginRows ? firstRow - kMarginRows : 0;
    top -= top % align;
    uint32_t bottom = uint32_t(std::min<uint64_t>(uint64_t(firstRow) + rowCount + kMarginRows, pic.height));
    // The outer modulo adds nothing when bottom is already aligned. With align 2, 100 stays 100
    // and 101 becomes 102.
    uint32_t padded = bottom + (align - bottom % align) % align; // past the picture only at its end
    if (bottom != pic.height) {
        bottom = std::min(padded, pic.height);
        padded = bottom;
    }
    const int height = int(padded - top);
    const size_t rowBytes = RowBytes();
    std::vector<uint8_t> luma;
    // Reached only at the picture's end: with 101 rows in 4:2:0, row 100 is copied again as row
    // 101. A copy is needed because the plane has no such row to read.
    if (padded != bottom) {
        const Plane& y = pic.planes[0];
        const size_t lumaRow = size_t(y.width) * size_t(pic.bytesPerSample);
        luma.resize(size_t(height) * lumaRow);
        std::memcpy(luma.data(), y.data.data() + size_t(top) * lumaRow, size_t(bottom - top) * lumaRow);
        for (uint32_t r = bottom; r < padded; ++r) {
            std::memcpy(luma.data() + size_t(r - top) * lumaRow, y.data.data() + size_t(bottom - 1) * lumaRow,
                        lumaRow);
        }
    }
    // The margin rows are converted too, and dst has room only for the band, so the output goes
    // through a buffer.
    std::vector<uint8_t> window(size_t(height) * rowBytes);
    SwsContext* sws = Acquire(height);
    try {
        Scale(sws, pic, top, height, window.data(), rowBytes, luma.empty() ? nullptr : luma.data());
    } catch (...) {
        // A context that failed is freed, not returned to the pool.
        sws_freeContext(sws);
        throw;
    }
    Release(height, sws);
    // Skips the top margin: for firstRow 64 and top 56, window row 8 lands in dst row 0. Bytes
    // between rowBytes and stride are left untouched.
    for (uint32_t y = 0; y < rowCount; ++y) {
        std::memcpy(dst + size_t(y) * stride, window.data() + size_t(firstRow - top + y) * rowBytes, rowBytes);
    }
}

// Rows come out packed, with no gap between them. The context covers the full height and is freed
// on both paths, as there is no pool here.
std::vector<uint8_t> ConvertWholePictureToRgb(const Picture& pic, ChromaFilter filter)
{
    CheckPicture(pic);
    const size_t rowBytes = size_t(pic.width) * 3 * size_t(pic.bitDepth > 8 ? 2 : 1);
    std::vector<uint8_t> out(rowBytes * pic.height);
    SwsContext* sws = MakeContext(pic, filter, int(pic.height));
    try {
        Scale(sws, pic, 0, int(pic.height), out.data(), rowBytes);
    } catch (...) {
        sws_freeContext(sws);
        throw;
    }
    sws_freeContext(sws);
    return out;
}

} // namespace Tool
} // namespace Velkor

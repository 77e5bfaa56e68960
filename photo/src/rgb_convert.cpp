#include "rgb_convert.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

#include "Core/Exception.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

AVPixelFormat RgbFormat(const PictureInfo& pic)
{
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

// A context converting a window of the picture's width and `height` rows.
SwsContext* MakeContext(const PictureInfo& pic, ChromaFilter filter, int height)
{
    const int w = int(pic.width);
    const int scaler = filter == ChromaFilter::Nearest ? SWS_POINT
                                                       : (filter == ChromaFilter::Bilinear ? SWS_BILINEAR : SWS_BICUBIC);
    const bool identity = IsIdentity(pic);
    SwsContext* sws = sws_getContext(w, height, identity ? GbrFormat(pic.bitDepth) : pic.format, w, height,
                                     RgbFormat(pic), scaler | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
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
    if (pic.width == 0 || pic.height == 0 || pic.width > INT_MAX / 8 || pic.height > INT_MAX / 8) {
        VELKOR_THROW("Picture too large for PNG output");
    }
    if (pic.planeCount != 1 && pic.planeCount != 3) {
        VELKOR_THROW("Unsupported picture layout");
    }
    if (IsIdentity(pic)) {
        GbrFormat(pic.bitDepth); // throws for depths without one
    }
    for (int p = 0; p < pic.planeCount; ++p) {
        const RowPlane& pl = pic.planes[p];
        if (pl.width != pic.PlaneWidth(p) || pl.height != pic.PlaneHeight(p) || pl.rows.size() != pl.height) {
            VELKOR_THROW("Unsupported picture layout");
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

// Runs sws over `rows` rows of the picture from luma row `top` (a multiple
// of the chroma subsampling). Luma rows past `available` repeat the last
// one (a 4:2:0 picture of odd height completed to whole chroma rows).
void Scale(SwsContext* sws, const RowPicture& pic, uint32_t top, uint32_t rows, uint32_t available, uint8_t* dst,
           size_t stride)
{
    const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
    int srcStride[4] = {0, 0, 0, 0};
    // Reused by each thread from window to window.
    thread_local std::vector<uint8_t> gathered[3];
    for (int p = 0; p < pic.planeCount; ++p) {
        const size_t rowBytes = pic.RowBytes(p);
        if (p == 0 && available < rows) {
            gathered[0].resize(rowBytes * rows);
            for (uint32_t k = 0; k < rows; ++k) {
                std::memcpy(gathered[0].data() + k * rowBytes, pic.planes[0].rows[top + std::min(k, available - 1)],
                            rowBytes);
            }
            src[0] = gathered[0].data();
            srcStride[0] = int(rowBytes);
            continue;
        }
        const uint32_t first = p == 0 ? top : top >> pic.log2ChromaH;
        const uint32_t count = p == 0 ? rows : (rows + (1u << pic.log2ChromaH) - 1) >> pic.log2ChromaH;
        src[p] = PlaneWindow(pic.planes[p], first, count, rowBytes, gathered[p], srcStride[p]);
    }
    uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    int dstStride[4] = {int(stride), 0, 0, 0};
    if (sws_scale(sws, src, srcStride, 0, int(rows), dstPlanes, dstStride) != int(rows)) {
        VELKOR_THROW("Colour conversion failed");
    }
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

RgbConverter::RgbConverter(const Picture& picture, ChromaFilter filter)
    : RgbConverter(ViewOf(const_cast<Picture&>(picture)), filter) // only read
{
}

RgbConverter::RgbConverter(const RowPicture& picture, ChromaFilter filter)
    : m_picture(picture), m_filter(filter), m_bitDepth(picture.bitDepth > 8 ? 16 : 8)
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
    return size_t(m_picture.width) * 3 * size_t(m_bitDepth / 8);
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
    return MakeContext(m_picture, m_filter, height);
}

void RgbConverter::Release(int height, SwsContext* context) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free[height].push_back(context);
}

void RgbConverter::ConvertRows(uint32_t firstRow, uint32_t rowCount, uint8_t* dst, size_t stride) const
{
    const RowPicture& pic = m_picture;
    if (rowCount == 0 || firstRow >= pic.height || rowCount > pic.height - firstRow || !dst || stride < RowBytes() ||
        stride > size_t(INT_MAX)) {
        VELKOR_THROW("Bad rows for the colour conversion");
    }
    // The window: the band and the margin on each side, on whole chroma
    // rows, so that the vertical chroma filter works at exactly the ratio of
    // the subsampling and in the picture's phase, and every band gets the
    // rows a single pass over the picture gives. Its height depends only on
    // the band's (at the picture's edges it is moved inside), so that the
    // cached contexts serve every band of a size: a context holds about
    // half a megabyte for a 4000-pixel row. When the picture ends inside a
    // chroma row (odd height in 4:2:0) the window's luma gets its last row
    // repeated to complete it, as the chroma row covers it.
    const uint32_t margin = MarginRows();
    const uint32_t align = 1u << pic.log2ChromaH;
    const uint32_t full = pic.height + (align - pic.height % align) % align;
    uint32_t height = rowCount + 2 * margin + 2 * (align - 1);
    height -= height % align;
    uint32_t top = 0;
    if (height >= full) {
        height = full;
    } else {
        top = firstRow > margin ? firstRow - margin : 0;
        top -= top % align;
        top = std::min(top, full - height);
    }
    const uint32_t available = std::min(pic.height - top, height); // rows inside the picture
    const size_t rowBytes = RowBytes();
    // The band's rows go straight to dst when the window is the band.
    const bool direct = top == firstRow && height == rowCount && available == height;
    thread_local std::vector<uint8_t> window; // reused by each thread
    if (!direct) {
        window.resize(size_t(height) * rowBytes);
    }
    SwsContext* sws = Acquire(int(height));
    try {
        Scale(sws, pic, top, height, available, direct ? dst : window.data(), direct ? stride : rowBytes);
    } catch (...) {
        sws_freeContext(sws);
        throw;
    }
    Release(int(height), sws);
    if (!direct) {
        for (uint32_t y = 0; y < rowCount; ++y) {
            std::memcpy(dst + size_t(y) * stride, window.data() + size_t(firstRow - top + y) * rowBytes, rowBytes);
        }
    }
}

std::vector<uint8_t> ConvertWholePictureToRgb(const Picture& picture, ChromaFilter filter)
{
    const RowPicture pic = ViewOf(const_cast<Picture&>(picture)); // only read
    CheckPicture(pic);
    const size_t rowBytes = size_t(pic.width) * 3 * size_t(pic.bitDepth > 8 ? 2 : 1);
    std::vector<uint8_t> out(rowBytes * pic.height);
    SwsContext* sws = MakeContext(pic, filter, int(pic.height));
    try {
        Scale(sws, pic, 0, pic.height, pic.height, out.data(), rowBytes);
    } catch (...) {
        sws_freeContext(sws);
        throw;
    }
    sws_freeContext(sws);
    return out;
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

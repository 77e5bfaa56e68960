#include "transforms.h"

#include <cstring>

#include "Core/Exception.h"

namespace Velkor {
namespace Tool {

namespace {

// floor(n / d) for d > 0.
__int128 FloorDiv(__int128 n, __int128 d)
{
    __int128 q = n / d;
    return (n % d != 0 && n < 0) ? q - 1 : q;
}

// One edge of the clean aperture (ISO/IEC 14496-12 12.1.4.1): the aperture
// of size N/D is centred at offN/offD + (size - 1) / 2, so its first sample
// is at offN/offD + (size - 1) / 2 - (N/D - 1) / 2; its extent is N/D
// rounded to the nearest integer. A first sample between two samples is
// rounded down horizontally and to the nearest (halves up) vertically, which
// is where common HEIF viewers (libheif) put it, so crops agree with theirs.
void ApertureEdge(uint32_t N, uint32_t D, int32_t offN, uint32_t offD, uint32_t size, bool roundHalfUp,
                  int64_t& first, int64_t& extent)
{
    __int128 n = __int128(2) * offN * D + __int128(int64_t(size) - 1) * offD * D - (__int128(N) - D) * offD;
    __int128 d = __int128(2) * offD * D;
    first = int64_t(roundHalfUp ? FloorDiv(2 * n + d, 2 * d) : FloorDiv(n, d));
    extent = int64_t(FloorDiv(__int128(2) * N + D, __int128(2) * D));
}

template <class F>
Picture Remap(const Picture& in, uint32_t outW, uint32_t outH, F sourceOf)
{
    Picture out = MakePicture(in.format, outW, outH);
    out.colorRange = in.colorRange;
    out.colorSpace = in.colorSpace;
    size_t bps = size_t(in.bytesPerSample);
    for (int p = 0; p < in.planeCount; ++p) {
        const Plane& src = in.planes[p];
        Plane& dst = out.planes[p];
        for (uint32_t y = 0; y < dst.height; ++y) {
            for (uint32_t x = 0; x < dst.width; ++x) {
                uint32_t sx, sy;
                sourceOf(x, y, src.width, src.height, sx, sy);
                std::memcpy(&dst.data[(size_t(y) * dst.width + x) * bps], &src.data[(size_t(sy) * src.width + sx) * bps],
                            bps);
            }
        }
    }
    return out;
}

} // namespace

Picture Rotate(const Picture& in, unsigned quarterTurns)
{
    quarterTurns &= 3;
    if (quarterTurns == 0) {
        return in;
    }
    if (quarterTurns != 2 && in.log2ChromaW != in.log2ChromaH) {
        VELKOR_THROW("Can't rotate a picture with unequal horizontal and vertical chroma subsampling by 90 degrees");
    }
    uint32_t outW = quarterTurns == 2 ? in.width : in.height;
    uint32_t outH = quarterTurns == 2 ? in.height : in.width;
    // The output sample (x, y) and the source sample it comes from, per plane
    // of source size w x h.
    return Remap(in, outW, outH, [quarterTurns](uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t& sx, uint32_t& sy) {
        switch (quarterTurns) {
        case 1: // 90 degrees anticlockwise: the right column becomes the top row
            sx = w - 1 - y;
            sy = x;
            break;
        case 2:
            sx = w - 1 - x;
            sy = h - 1 - y;
            break;
        default: // 270 degrees anticlockwise: the left column becomes the top row, reversed
            sx = y;
            sy = h - 1 - x;
            break;
        }
    });
}

Picture Mirror(const Picture& in, unsigned axis)
{
    return Remap(in, in.width, in.height, [axis](uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t& sx, uint32_t& sy) {
        sx = axis == 0 ? w - 1 - x : x;
        sy = axis == 0 ? y : h - 1 - y;
    });
}

CropRect CleanApertureRect(const Property& clap, uint32_t width, uint32_t height)
{
    if (clap.clapWidthD == 0 || clap.clapHeightD == 0 || clap.clapHorizOffD == 0 || clap.clapVertOffD == 0) {
        VELKOR_THROW("Zero denominator in 'clap'");
    }
    int64_t left, w, top, h;
    ApertureEdge(clap.clapWidthN, clap.clapWidthD, clap.clapHorizOffN, clap.clapHorizOffD, width, false, left, w);
    ApertureEdge(clap.clapHeightN, clap.clapHeightD, clap.clapVertOffN, clap.clapVertOffD, height, true, top, h);
    // Keep the part of the aperture that lies inside the picture.
    int64_t right = left + w, bottom = top + h;
    left = std::max<int64_t>(left, 0);
    top = std::max<int64_t>(top, 0);
    right = std::min<int64_t>(right, width);
    bottom = std::min<int64_t>(bottom, height);
    if (right <= left || bottom <= top) {
        VELKOR_THROW("The clean aperture lies outside the picture");
    }
    return CropRect{uint32_t(left), uint32_t(top), uint32_t(right - left), uint32_t(bottom - top)};
}

Picture Crop(const Picture& in, const CropRect& r)
{
    if (r.width == 0 || r.height == 0 || r.left > in.width || r.width > in.width - r.left || r.top > in.height ||
        r.height > in.height - r.top) {
        VELKOR_THROW("Crop rectangle outside the picture");
    }
    Picture out = MakePicture(in.format, r.width, r.height);
    out.colorRange = in.colorRange;
    out.colorSpace = in.colorSpace;
    size_t bps = size_t(in.bytesPerSample);
    for (int p = 0; p < in.planeCount; ++p) {
        const Plane& src = in.planes[p];
        Plane& dst = out.planes[p];
        // Chroma starts at the chroma sample that covers the first luma
        // sample of the rectangle.
        uint32_t x0 = p == 0 ? r.left : r.left >> in.log2ChromaW;
        uint32_t y0 = p == 0 ? r.top : r.top >> in.log2ChromaH;
        uint32_t copyW = std::min(dst.width, src.width - x0);
        uint32_t copyH = std::min(dst.height, src.height - y0);
        for (uint32_t y = 0; y < dst.height; ++y) {
            uint32_t sy = y0 + std::min(y, copyH - 1);
            std::memcpy(&dst.data[size_t(y) * dst.width * bps], &src.data[(size_t(sy) * src.width + x0) * bps],
                        copyW * bps);
            // A chroma column that would start past the source (odd left
            // edge at the last column) repeats the last one.
            for (uint32_t x = copyW; x < dst.width; ++x) {
                std::memcpy(&dst.data[(size_t(y) * dst.width + x) * bps],
                            &src.data[(size_t(sy) * src.width + x0 + copyW - 1) * bps], bps);
            }
        }
    }
    return out;
}

Picture ApplyTransforms(Picture picture, const std::vector<const Property*>& transforms)
{
    for (const Property* t : transforms) {
        if (t->type == MakeFourCC("irot")) {
            picture = Rotate(picture, t->irotAngle);
        } else if (t->type == MakeFourCC("imir")) {
            picture = Mirror(picture, t->imirAxis);
        } else if (t->type == MakeFourCC("clap")) {
            picture = Crop(picture, CleanApertureRect(*t, picture.width, picture.height));
        }
    }
    return picture;
}

} // namespace Tool
} // namespace Velkor

/*
 * Rotates, mirrors and crops decoded pictures by copying whole samples into a new picture, without
 * interpolation. ApplyTransforms runs a list of steps, each on the result of the one before.
 * Rotate and Mirror only supply a coordinate mapping to Remap, which walks the planes, while Crop
 * copies rows itself. Rotate first goes through ChromaTo444 when a quarter turn would swap unequal
 * chroma subsampling.
 */
#include "transforms.h"

#include <cstring>

#include "Core/Exception.h"

namespace Velkor {
namespace Tool {

namespace {

// Pulls each output sample from the source position that sourceOf names, so no output sample is
// left unset. sourceOf gets the size of the current source plane, which lets one mapping serve
// luma and subsampled chroma. Rows are indexed without padding.
template <class F>
Picture Remap(const Picture& in, uint32_t outW, uint32_t outH, F sourceOf)
{
    Picture out = MakePicture(in.format, outW, outH);
    out.CopyColourFrom(in);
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
    // Whole turns drop out: 5 becomes 1, and 4 returns the picture unchanged.
    quarterTurns &= 3;
    if (quarterTurns == 0) {
        return in;
    }
    // A quarter turn of 4:2:2 would need chroma halved vertically instead of horizontally. With
    // 4:4:4 both shifts are equal, so the second call passes this test.
    if (quarterTurns != 2 && in.log2ChromaW != in.log2ChromaH) {
        return Rotate(ChromaTo444(in), quarterTurns);
    }
    uint32_t outW = quarterTurns == 2 ? in.width : in.height;
    uint32_t outH = quarterTurns == 2 ? in.height : in.width;
    // The output sample (x, y) and the source sample it comes from, per plane
    // of source size w x h.
    return Remap(in, outW, outH, [quarterTurns](uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t& sx, uint32_t& sy) {
        switch (quarterTurns) {
        case 1: // 90 degrees anticlockwise: the right column becomes the top row
            // For a 3x2 plane, output (0, 0) reads source (2, 0) and output (1, 2) reads source
            // (0, 1).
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

// Mode 0 reads the rows from the bottom up; any other value reads the columns from right to left.
Picture Mirror(const Picture& in, unsigned mode)
{
    return Remap(in, in.width, in.height, [mode](uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t& sx, uint32_t& sy) {
        sx = mode == 0 ? x : w - 1 - x;
        sy = mode == 0 ? h - 1 - y : y;
    });
}

// Accepts three planes with chroma halved only horizontally, and throws for other layouts or for a
// bit depth without a case below.
Picture ChromaTo444(const Picture& in)
{
    if (in.planeCount != 3 || in.log2ChromaH != 0 || in.log2ChromaW != 1) {
        VELKOR_THROW("Only 4:2:2 pictures are converted to 4:4:4");
    }
    AVPixelFormat format;
    switch (in.bitDepth) {
    case 8: format = AV_PIX_FMT_YUV444P; break;
    case 9: format = AV_PIX_FMT_YUV444P9LE; break;
    case 10: format = AV_PIX_FMT_YUV444P10LE; break;
    case 12: format = AV_PIX_FMT_YUV444P12LE; break;
    case 14: format = AV_PIX_FMT_YUV444P14LE; break;
    case 16: format = AV_PIX_FMT_YUV444P16LE; break;
    default: VELKOR_THROW("No 4:4:4 format of " + std::to_string(in.bitDepth) + " bits");
    }
    Picture out = MakePicture(format, in.width, in.height);
    out.CopyColourFrom(in);
    // Luma keeps its size and sample width, so the plane is taken over whole.
    out.planes[0].data = in.planes[0].data;
    const size_t bps = size_t(in.bytesPerSample);
    for (int p = 1; p < 3; ++p) {
        const Plane& src = in.planes[p];
        Plane& dst = out.planes[p];
        for (uint32_t y = 0; y < dst.height; ++y) {
            for (uint32_t x = 0; x < dst.width; ++x) {
                // Each chroma sample is used twice: x = 4 and x = 5 both read column 2.
                std::memcpy(&dst.data[(size_t(y) * dst.width + x) * bps], &src.data[(size_t(y) * src.width + x / 2) * bps],
                            bps);
            }
        }
    }
    return out;
}

Picture Crop(const Picture& in, const CropRect& r)
{
    // Each edge is checked before it is subtracted, so the unsigned difference cannot wrap. In a
    // picture 100 wide, left 90 with width 20 throws because 20 > 10.
    if (r.width == 0 || r.height == 0 || r.left > in.width || r.width > in.width - r.left || r.top > in.height ||
        r.height > in.height - r.top) {
        VELKOR_THROW("Crop rectangle outside the picture");
    }
    Picture out = MakePicture(in.format, r.width, r.height);
    out.CopyColourFrom(in);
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
            // Rows past the last available one repeat it, as the columns do below.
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

// Order matters: a crop rectangle is measured in the picture that the earlier steps produced, not
// in the decoded one. An empty list returns the picture as it came.
Picture ApplyTransforms(Picture picture, const std::vector<Heif::Transform>& transforms)
{
    for (const Heif::Transform& t : transforms) {
        switch (t.kind) {
        case Heif::Transform::ROTATE: picture = Rotate(picture, t.quarterTurns); break;
        case Heif::Transform::MIRROR: picture = Mirror(picture, t.mirrorMode); break;
        case Heif::Transform::CROP: picture = Crop(picture, t.rect); break;
        }
    }
    return picture;
}

} // namespace Tool
} // namespace Velkor

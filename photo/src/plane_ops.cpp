#include "plane_ops.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>

#include "Core/Exception.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

void CheckPlane(const uint8_t* data, size_t stride, uint32_t width, uint32_t height, int bps)
{
    if (bps != 1 && bps != 2) {
        VELKOR_THROW("Planes have 1- or 2-byte samples");
    }
    // libyuv takes int sizes and strides (in samples for 2-byte planes).
    if (!data || width == 0 || height == 0 || width > INT_MAX / 2 || height > INT_MAX / 2 ||
        stride < size_t(width) * size_t(bps) || stride > size_t(INT_MAX) ||
        (bps == 2 && (stride % 2 != 0 || reinterpret_cast<uintptr_t>(data) % alignof(uint16_t) != 0))) {
        VELKOR_THROW("Bad plane layout");
    }
}

// Memory ranges of two planes overlap.
bool Overlap(const ConstPlaneRef& a, const PlaneRef& b, int bps)
{
    const uint8_t* aEnd = a.data + size_t(a.height - 1) * a.stride + size_t(a.width) * size_t(bps);
    const uint8_t* bEnd = b.data + size_t(b.height - 1) * b.stride + size_t(b.width) * size_t(bps);
    return a.data < bEnd && b.data < aEnd;
}

} // namespace

void RotatePlane(const ConstPlaneRef& src, const PlaneRef& dst, int bps, unsigned quarterTurns)
{
    quarterTurns &= 3;
    CheckPlane(src.data, src.stride, src.width, src.height, bps);
    CheckPlane(dst.data, dst.stride, dst.width, dst.height, bps);
    bool swap = quarterTurns % 2 == 1;
    if ((swap ? dst.width != src.height || dst.height != src.width
              : dst.width != src.width || dst.height != src.height)) {
        VELKOR_THROW("Rotated plane has the wrong size");
    }
    if (Overlap(src, dst, bps)) {
        VELKOR_THROW("Planes overlap");
    }
    // libyuv turns clockwise: a quarter turn anticlockwise is its 270.
    static const libyuv::RotationMode modes[4] = {libyuv::kRotate0, libyuv::kRotate270, libyuv::kRotate180,
                                                  libyuv::kRotate90};
    // Scratch for quarter turns of 16-bit blocks (see below).
    constexpr uint32_t kBlock = 64;
    std::vector<uint8_t> lo, hi;
    if (bps == 2 && swap) {
        lo.resize(kBlock * kBlock);
        hi.resize(kBlock * kBlock);
    }
    auto rotate = [&](const uint8_t* s, size_t sStride, uint8_t* d, size_t dStride, uint32_t w, uint32_t h) {
        int rc = 0;
        if (bps == 1) {
            rc = libyuv::RotatePlane(s, int(sStride), d, int(dStride), int(w), int(h), modes[quarterTurns]);
        } else if (!swap) {
            rc = libyuv::RotatePlane_16(reinterpret_cast<const uint16_t*>(s), int(sStride / 2),
                                        reinterpret_cast<uint16_t*>(d), int(dStride / 2), int(w), int(h),
                                        modes[quarterTurns]);
        } else {
            // libyuv's 16-bit transpose is plain C; its SIMD one for
            // interleaved 2-byte pairs (U and V) splits the first and second
            // bytes of each sample into two turned planes, which are
            // interleaved again into the destination: the samples turned,
            // each with its bytes in order.
            rc = libyuv::SplitRotateUV(s, int(sStride), lo.data(), int(h), hi.data(), int(h), int(w), int(h),
                                       modes[quarterTurns]);
            if (rc == 0) {
                libyuv::MergeUVPlane(lo.data(), int(h), hi.data(), int(h), d, int(dStride), int(h), int(w));
            }
        }
        if (rc != 0) {
            VELKOR_THROW("Plane rotation failed");
        }
    };
    if (!swap) {
        rotate(src.data, src.stride, dst.data, dst.stride, src.width, src.height);
        return;
    }
    // Quarter turns block by block: a source block of kBlock rows and the
    // destination block it turns into both stay in the first-level cache,
    // where a whole-plane transpose would stride across every row for each
    // sample of a destination row.
    const size_t b = size_t(bps);
    for (uint32_t by = 0; by < src.height; by += kBlock) {
        const uint32_t h = std::min(kBlock, src.height - by);
        for (uint32_t bx = 0; bx < src.width; bx += kBlock) {
            const uint32_t w = std::min(kBlock, src.width - bx);
            // Anticlockwise, source column bx becomes destination row
            // width - 1 - bx; clockwise, source row by becomes destination
            // column height - 1 - by.
            const uint32_t dx = quarterTurns == 1 ? by : src.height - by - h;
            const uint32_t dy = quarterTurns == 1 ? src.width - bx - w : bx;
            rotate(src.data + size_t(by) * src.stride + bx * b, src.stride,
                   dst.data + size_t(dy) * dst.stride + dx * b, dst.stride, w, h);
        }
    }
}

void MirrorPlane(const ConstPlaneRef& src, const PlaneRef& dst, int bps, unsigned axis)
{
    CheckPlane(src.data, src.stride, src.width, src.height, bps);
    CheckPlane(dst.data, dst.stride, dst.width, dst.height, bps);
    if (axis > 1) {
        VELKOR_THROW("Mirror axis must be 0 or 1");
    }
    if (dst.width != src.width || dst.height != src.height) {
        VELKOR_THROW("Mirrored plane has the wrong size");
    }
    const bool inPlace = src.data == dst.data && src.stride == dst.stride;
    if (!inPlace && Overlap(src, dst, bps)) {
        VELKOR_THROW("Planes overlap");
    }
    const size_t rowBytes = size_t(src.width) * size_t(bps);
    if (axis == 1) {
        // Top and bottom exchanged: whole rows move.
        if (inPlace) {
            std::vector<uint8_t> row(rowBytes);
            for (uint32_t y = 0, z = src.height - 1; y < z; ++y, --z) {
                std::memcpy(row.data(), dst.data + size_t(y) * dst.stride, rowBytes);
                std::memcpy(dst.data + size_t(y) * dst.stride, dst.data + size_t(z) * dst.stride, rowBytes);
                std::memcpy(dst.data + size_t(z) * dst.stride, row.data(), rowBytes);
            }
        } else {
            for (uint32_t y = 0; y < src.height; ++y) {
                std::memcpy(dst.data + size_t(y) * dst.stride, src.data + size_t(src.height - 1 - y) * src.stride,
                            rowBytes);
            }
        }
        return;
    }
    // Left and right exchanged, row by row with libyuv's SIMD row mirrors:
    // MirrorPlane reverses bytes; MirrorUVPlane reverses 2-byte pairs with
    // each pair kept in order, which is exactly a mirror of 16-bit samples.
    auto mirrorRows = [&](const uint8_t* s, int sStride, uint8_t* d, int dStride, int rows) {
        if (bps == 1) {
            libyuv::MirrorPlane(s, sStride, d, dStride, int(src.width), rows);
        } else {
            libyuv::MirrorUVPlane(s, sStride, d, dStride, int(src.width), rows);
        }
    };
    if (!inPlace) {
        mirrorRows(src.data, int(src.stride), dst.data, int(dst.stride), int(src.height));
        return;
    }
    std::vector<uint8_t> row(rowBytes);
    for (uint32_t y = 0; y < src.height; ++y) {
        uint8_t* line = dst.data + size_t(y) * dst.stride;
        mirrorRows(line, int(rowBytes), row.data(), int(rowBytes), 1);
        std::memcpy(line, row.data(), rowBytes);
    }
}

void MirrorRowInPlace(uint8_t* row, uint32_t width, int bps, uint8_t* scratch)
{
    if (width == 0) {
        return;
    }
    CheckPlane(row, size_t(width) * size_t(bps), width, 1, bps);
    const int rowBytes = int(width) * bps;
    if (bps == 1) {
        libyuv::MirrorPlane(row, rowBytes, scratch, rowBytes, int(width), 1);
    } else {
        libyuv::MirrorUVPlane(row, rowBytes, scratch, rowBytes, int(width), 1);
    }
    std::memcpy(row, scratch, size_t(rowBytes));
}

Picture RotatePicture(Picture&& in, unsigned quarterTurns)
{
    quarterTurns &= 3;
    if (quarterTurns == 0) {
        return std::move(in);
    }
    if (quarterTurns != 2 && in.log2ChromaW != in.log2ChromaH) {
        VELKOR_THROW("Can't rotate a picture with unequal horizontal and vertical chroma subsampling by 90 degrees");
    }
    if (quarterTurns == 2) {
        // Half a turn is both mirrors, done in place.
        return MirrorPicture(MirrorPicture(std::move(in), 0), 1);
    }
    Picture out = MakePicture(in.format, in.height, in.width);
    out.colorRange = in.colorRange;
    out.colorSpace = in.colorSpace;
    const int bps = in.bytesPerSample;
    for (int p = 0; p < in.planeCount; ++p) {
        Plane& s = in.planes[p];
        Plane& d = out.planes[p];
        RotatePlane(ConstPlaneRef{s.data.data(), size_t(s.width) * size_t(bps), s.width, s.height},
                    PlaneRef{d.data.data(), size_t(d.width) * size_t(bps), d.width, d.height}, bps, quarterTurns);
        // The source plane is done with.
        std::vector<uint8_t>().swap(s.data);
    }
    return out;
}

Picture MirrorPicture(Picture&& in, unsigned mode)
{
    if (mode > 1) {
        VELKOR_THROW("Mirror mode must be 0 or 1");
    }
    // MirrorPlane's axis: 0 about a vertical axis (imir mode 1), 1 about a
    // horizontal axis (imir mode 0).
    const unsigned axis = 1 - mode;
    const int bps = in.bytesPerSample;
    for (int p = 0; p < in.planeCount; ++p) {
        Plane& pl = in.planes[p];
        const size_t stride = size_t(pl.width) * size_t(bps);
        MirrorPlane(ConstPlaneRef{pl.data.data(), stride, pl.width, pl.height},
                    PlaneRef{pl.data.data(), stride, pl.width, pl.height}, bps, axis);
    }
    return std::move(in);
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

#pragma once

// Rotation and mirroring of sample planes at memory speed: libyuv's SIMD
// plane rotations and row mirrors, whole-row copies for top-bottom mirrors,
// and no copy at all where nothing changes. The transforms of ISO/IEC
// 23008-12 6.5.10 (irot, anticlockwise quarter turns) and 6.5.12 (imir)
// applied to the tool's pictures.

#include <cstddef>
#include <cstdint>

#include "image_output.h"

namespace Velkor {
namespace Photo {
namespace detail {

// A plane of width x height samples of 1 or 2 bytes (uint16_t in the
// machine's order), row y at data + y * stride; stride in bytes, at least
// width * bytesPerSample, and even for 2-byte samples, as is data.
struct ConstPlaneRef {
    const uint8_t* data = nullptr;
    size_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};
struct PlaneRef {
    uint8_t* data = nullptr;
    size_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Rotates src anticlockwise by quarterTurns * 90 degrees (taken modulo 4)
// into dst, whose size must be the rotated size. src and dst must not
// overlap. A zero turn copies.
void RotatePlane(const ConstPlaneRef& src, const PlaneRef& dst, int bytesPerSample, unsigned quarterTurns);

// Mirrors src into dst of the same size: axis 0 about a vertical axis (left
// and right exchanged), 1 about a horizontal axis (top and bottom
// exchanged). dst may be src itself (same data and stride) for a mirror in
// place; other overlaps are not allowed.
void MirrorPlane(const ConstPlaneRef& src, const PlaneRef& dst, int bytesPerSample, unsigned axis);

// Mirrors one row of width samples left to right in place, through
// scratch (width * bytesPerSample bytes).
void MirrorRowInPlace(uint8_t* row, uint32_t width, int bytesPerSample, uint8_t* scratch);

// The picture rotated as transforms.h's Rotate does; a zero turn hands the
// picture back without copying.
Picture RotatePicture(Picture&& picture, unsigned quarterTurns);

// The picture mirrored in place, as transforms.h's Mirror does: mode as
// 'imir' gives it, 0 top and bottom exchanged, 1 left and right.
Picture MirrorPicture(Picture&& picture, unsigned mode);

} // namespace detail
} // namespace Photo
} // namespace Velkor

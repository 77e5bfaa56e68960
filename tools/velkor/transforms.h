#pragma once

// The transformative item properties of ISO/IEC 23008-12 6.5.10 to 6.5.12
// (irot, imir, clap) applied to decoded pictures, in the order in which the
// item lists them, plane by plane with the chroma planes following the
// subsampling.

#include <vector>

#include "heif_reader.h"
#include "image_output.h"

namespace Velkor {
namespace Tool {

// Rotates anticlockwise by quarterTurns * 90 degrees.
Picture Rotate(const Picture& picture, unsigned quarterTurns);
// axis 0: about a vertical axis (left and right exchanged); 1: about a
// horizontal axis (top and bottom exchanged).
Picture Mirror(const Picture& picture, unsigned axis);

// The luma rectangle a clean aperture selects in a picture of that size:
// columns left..left+width-1, rows top..top+height-1.
struct CropRect {
    uint32_t left = 0, top = 0, width = 0, height = 0;
};
CropRect CleanApertureRect(const Property& clap, uint32_t width, uint32_t height);
Picture Crop(const Picture& picture, const CropRect& rect);

// Applies every transform in order.
Picture ApplyTransforms(Picture picture, const std::vector<const Property*>& transforms);

} // namespace Tool
} // namespace Velkor

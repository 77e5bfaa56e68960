#pragma once

// Drawing a picture through its alpha image onto another, as a derived
// image's input with an alpha image of its own is drawn onto its canvas
// ('iovl'): out = canvas + a * (input - canvas), a the alpha value over its
// maximum, in the YCbCr samples of the pictures (which are an affine image
// of their RGB, so that this is the RGB blend). Colour premultiplied by
// alpha ('prem') is divided by it first (clipped to the samples' range),
// as for output.
//
// Subsampled chroma: a canvas chroma sample is blended with the mean alpha
// of the luma samples it covers (0 where the input does not cover them),
// from the input's chroma sample that covers the first of them that the
// input covers (in the input's chroma phase).

#include <cstdint>

#include "image_output.h"

namespace Velkor {
namespace Photo {
namespace detail {

// Draws `input` with its top-left corner at (x, y) of `canvas` (which may
// leave the canvas on any side), through `alpha` (gray, the input's size,
// values at its own bit depth). The pictures have one sample layout; the
// canvas's rows are written in place. Throws for pictures that do not fit
// these terms.
void BlendThroughAlpha(RowPicture& canvas, const RowPicture& input, const RowPicture& alpha, bool premultiplied,
                       int64_t x, int64_t y);

} // namespace detail
} // namespace Photo
} // namespace Velkor

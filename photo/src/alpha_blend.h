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
#include <vector>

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

// An input of an overlay, drawn with its top-left corner at (x, y) of the
// canvas (which it may leave on any side), through its alpha image when it
// has one (gray, the input's size; colour premultiplied by it when asked).
struct RgbLayer {
    const RowPicture* picture = nullptr;
    const RowPicture* alpha = nullptr;
    bool premultiplied = false;
    int64_t x = 0, y = 0;
};

// The canvas of an overlay ('iovl') whose inputs have alpha images: the
// canvas is RGB (its fill colour is RGB), so each input is converted to RGB
// first, chroma repeated over the luma it covers as viewers show it
// (ChromaFilter::Nearest), and blended there, straight alpha over the
// canvas: out = canvas + a * (input - canvas), a the alpha value over its
// maximum (colour premultiplied by it divided first, clipped). The result
// is 4:4:4 of the identity matrix (planes G, B, R; matrix RGB, full range),
// 8 bits when every input has 8, else 16; its primaries, transfer and ICC
// profile are the first input's. The fill's alpha is not kept: the canvas
// is opaque, as libheif draws it.
RowPicture ComposeInRgb(uint32_t width, uint32_t height, const uint16_t fill[4], const std::vector<RgbLayer>& layers);

} // namespace detail
} // namespace Photo
} // namespace Velkor

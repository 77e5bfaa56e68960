#pragma once

// Decoding a region of the picture as shown.

#include <string>

#include "Heif/HeifDemuxer.h"
#include "decode.h"

namespace Velkor {
namespace Photo {
namespace detail {

// Why the region does not lie inside the picture as shown; empty when it does.
std::string RegionProblem(const Heif::DecodePlan& plan, bool applyTransforms, const Heif::CropRect& region);

// A decoded image that holds a region of the picture: the region is the
// rectangle `within` of image.picture (and of image.alpha).
struct RegionImage {
    DecodedImage image;
    Heif::CropRect within;
    uint32_t thumbnailItemId = 0; // the embedded thumbnail scaled in place of the image (a fit)
};

// The part of the image that `region` covers, in the coordinates of the
// picture as shown (after the transforms when applyTransforms, else of the
// reconstructed image). Throws when the region does not lie inside the
// picture. The region's samples are those of the same rectangle of the
// whole decode. Of a grid only the tiles that hold the region and a margin
// around it are decoded (DecodeImageRegion), so time and memory follow the
// region; the margin keeps the RGB of the region's edges the whole
// picture's whatever the chroma upsampling.
RegionImage DecodeRegion(const Heif::DecodePlan& plan, bool applyTransforms, bool withAlpha, WorkerPool& pool,
                         const Heif::CropRect& region);

} // namespace detail
} // namespace Photo
} // namespace Velkor

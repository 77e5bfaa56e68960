#pragma once

// Decoding a region of the picture as shown.

#include <string>

#include "Heif/HeifDemuxer.h"
#include "decode.h"

namespace Velkor {
namespace Photo {
namespace detail {

// A decoded image that holds a region of the picture: the region is the
// rectangle `within` of image.picture (and of image.alpha).
struct RegionImage {
    DecodedImage image;
    Heif::CropRect within;
};

// The part of the image that `region` covers, in the coordinates of the
// picture as shown (after the transforms when applyTransforms, else of the
// reconstructed image). Throws when the region does not lie inside the
// picture. The region's samples are those of the same rectangle of the
// whole decode.
//
//
// This decodes the whole image and hands back the region's place in it.
// Why the region does not lie inside the picture as shown; empty when it does.
std::string RegionProblem(const Heif::DecodePlan& plan, bool applyTransforms, const Heif::CropRect& region);

RegionImage DecodeRegion(const Heif::DecodePlan& plan, bool applyTransforms, bool withAlpha, WorkerPool& pool,
                         const Heif::CropRect& region);

} // namespace detail
} // namespace Photo
} // namespace Velkor

#include "region.h"

#include <algorithm>

#include "Core/Exception.h"

namespace Velkor {
namespace Photo {
namespace detail {

std::string RegionProblem(const Heif::DecodePlan& plan, bool applyTransforms, const Heif::CropRect& region)
{
    const uint32_t width = applyTransforms ? plan.outputWidth : plan.width;
    const uint32_t height = applyTransforms ? plan.outputHeight : plan.height;
    if (region.width == 0 || region.height == 0 || region.left >= width || region.width > width - region.left ||
        region.top >= height || region.height > height - region.top) {
        return "The region " + std::to_string(region.width) + "x" + std::to_string(region.height) + " at " +
               std::to_string(region.left) + "," + std::to_string(region.top) + " does not lie inside the " +
               std::to_string(width) + "x" + std::to_string(height) + " picture";
    }
    return std::string();
}

RegionImage DecodeRegion(const Heif::DecodePlan& plan, bool applyTransforms, bool withAlpha, WorkerPool& pool,
                         const Heif::CropRect& region)
{
    const std::string problem = RegionProblem(plan, applyTransforms, region);
    if (!problem.empty()) {
        VELKOR_THROW(problem);
    }
    // The region with a margin of the picture around it: the RGB of its
    // edge samples is interpolated from chroma beyond them (bilinear and
    // bicubic upsampling reach a few samples further; RgbConverter's
    // margins), so the margin makes its RGB the whole picture's.
    const uint32_t width = applyTransforms ? plan.outputWidth : plan.width;
    const uint32_t height = applyTransforms ? plan.outputHeight : plan.height;
    const uint32_t margin = 32;
    Heif::CropRect wide;
    wide.left = region.left > margin ? region.left - margin : 0;
    wide.top = region.top > margin ? region.top - margin : 0;
    wide.width = uint32_t(std::min<uint64_t>(width, uint64_t(region.left) + region.width + margin) - wide.left);
    wide.height = uint32_t(std::min<uint64_t>(height, uint64_t(region.top) + region.height + margin) - wide.top);
    RegionImage out;
    out.image = DecodeImageRegion(plan, applyTransforms, withAlpha, wide, pool);
    out.within = Heif::CropRect{region.left - wide.left, region.top - wide.top, region.width, region.height};
    return out;
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

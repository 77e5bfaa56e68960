/*
 * Tests a rectangle against the picture's size before any decoding starts, then pairs the
 * uncropped decode with that rectangle, so a caller has to apply the offset itself.
 */
#include "region.h"

#include "Core/Exception.h"

namespace Velkor {
namespace Photo {
namespace detail {

std::string RegionProblem(const Heif::DecodePlan& plan, bool applyTransforms, const Heif::CropRect& region)
{
    const uint32_t width = applyTransforms ? plan.outputWidth : plan.width;
    const uint32_t height = applyTransforms ? plan.outputHeight : plan.height;
    // Testing left and top first keeps the unsigned subtractions from wrapping, and subtracting
    // avoids an overflowing left + width: in a picture 100 wide, left 90 with width 20 fails as 20
    // > 10.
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
    RegionImage out;
    // Takes the same applyTransforms as the check above, so the region and the decoded image share
    // one coordinate system.
    out.image = DecodeImage(plan, applyTransforms, withAlpha, pool);
    out.within = region;
    return out;
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

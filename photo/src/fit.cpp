// Decodes scaled to fit a box (DecodeOptions::fit): from the file's own
// thumbnail where one will do, else from the picture, a grid scaled band by
// band as it decodes.

#include "velkor/photo/Photo.h"

#include <algorithm>

#include "photo_internal.h"
#include "scale.h"

namespace Velkor {
namespace Photo {

namespace {

// The size of what the options decode, before any fit.
void ShownSize(const Heif::DecodePlan& plan, const DecodeOptions& o, uint32_t& width, uint32_t& height)
{
    if (o.hasRegion) {
        width = o.region.width;
        height = o.region.height;
    } else if (o.applyTransforms) {
        width = plan.outputWidth;
        height = plan.outputHeight;
    } else {
        width = plan.width;
        height = plan.height;
    }
}

// Whether the transforms only turn and mirror (which commute with scaling),
// and whether they turn the picture a quarter (an odd number of times).
bool TurnsOnly(const std::vector<Heif::Transform>& transforms, bool& quarter)
{
    quarter = false;
    for (const Heif::Transform& t : transforms) {
        if (t.kind == Heif::Transform::CROP) {
            return false;
        }
        if (t.kind == Heif::Transform::ROTATE && t.quarterTurns % 2 == 1) {
            quarter = !quarter;
        }
    }
    return true;
}

// A decoded image scaled to width x height, its alpha with it.
detail::DecodedImage Scaled(detail::DecodedImage image, uint32_t width, uint32_t height)
{
    image.picture = detail::ScalePicture(image.picture, width, height);
    if (image.hasAlpha) {
        image.alpha = detail::ScalePicture(image.alpha, width, height);
    }
    return image;
}

} // namespace

bool Photo::Impl::FittedSize(const Heif::DecodePlan& plan, const DecodeOptions& o, uint32_t& width,
                             uint32_t& height, uint32_t& fitWidth, uint32_t& fitHeight) const
{
    ShownSize(plan, o, width, height);
    detail::FitSize(width, height, o.fit.width, o.fit.height, fitWidth, fitHeight);
    return fitWidth != width || fitHeight != height;
}

bool Photo::Impl::Fits(const Heif::DecodePlan& plan, const DecodeOptions& o) const
{
    uint32_t w = 0, h = 0, fw = 0, fh = 0;
    return (o.fit.width != 0 || o.fit.height != 0) && FittedSize(plan, o, w, h, fw, fh);
}

uint32_t Photo::Impl::FittingThumbnail(const Heif::DecodePlan& plan, uint32_t width, uint32_t height,
                                       bool needsAlpha) const
{
    uint32_t best = 0;
    uint64_t bestArea = UINT64_MAX;
    for (uint32_t id : Heif::GetThumbnails(*file, plan.itemId)) {
        const ImageInfo* t = Find(id);
        if (!t || !t->decodable || t->width < width || t->height < height || (needsAlpha && !t->hasAlpha)) {
            continue;
        }
        // The picture's aspect, within a sample of the thumbnail (products
        // of two 32-bit sizes: exact in 64 bits unsigned).
        const uint64_t across = uint64_t(t->width) * plan.outputHeight, down = uint64_t(t->height) * plan.outputWidth;
        if ((across > down ? across - down : down - across) > std::max(plan.outputWidth, plan.outputHeight)) {
            continue;
        }
        const uint64_t area = uint64_t(t->width) * t->height;
        if (area < bestArea) {
            best = id;
            bestArea = area;
        }
    }
    return best;
}

detail::RegionImage Photo::Impl::RunFitted(const Heif::DecodePlan& plan, const DecodeOptions& o, bool withAlpha,
                                           detail::WorkerPool& pool) const
{
    uint32_t shownWidth = 0, shownHeight = 0, width = 0, height = 0;
    FittedSize(plan, o, shownWidth, shownHeight, width, height);
    DecodeOptions whole = o;
    whole.fit = Fit();
    detail::RegionImage out;
    out.within = Heif::CropRect{0, 0, width, height};

    const bool keepsAlpha = withAlpha && !plan.alpha.empty();
    if (o.embeddedThumbnail && !o.hasRegion && o.applyTransforms && !WantsFrame(o)) {
        if (const uint32_t id = FittingThumbnail(plan, width, height, keepsAlpha)) {
            whole.itemId = id;
            detail::RegionImage thumbnail = Run(Plan(id, o.maxPixels), whole, withAlpha, pool);
            out.image = Scaled(std::move(thumbnail.image), width, height);
            out.thumbnailItemId = id;
            return out;
        }
    }

    bool quarter = false;
    if (!o.hasRegion && plan.kind == Heif::ImageKind::GRID &&
        (!o.applyTransforms || TurnsOnly(plan.transforms, quarter))) {
        // Scaled as decoded, then turned and mirrored small.
        detail::PictureScaler scaler(quarter ? height : width, quarter ? width : height);
        detail::DecodedImage image = detail::DecodeImage(plan, false, withAlpha, pool, &scaler);
        detail::CheckDamage(o, plan.itemId, image);
        if (image.streamed) {
            image.picture = scaler.Finish();
            image.hasAlpha = scaler.HasAlpha();
            image.alpha = image.hasAlpha ? scaler.ScaledAlpha() : detail::RowPicture();
        } else {
            image = Scaled(std::move(image), quarter ? height : width, quarter ? width : height);
        }
        if (o.applyTransforms) {
            image.picture = detail::ApplyTransforms(std::move(image.picture), plan.transforms, pool);
            if (image.hasAlpha) {
                image.alpha = detail::ApplyTransforms(std::move(image.alpha), plan.transforms, pool);
            }
        }
        out.image = std::move(image);
        return out;
    }

    // Decoded whole (or its region), then scaled.
    detail::RegionImage decoded = Run(plan, whole, withAlpha, pool);
    detail::DecodedImage& image = decoded.image;
    const Heif::CropRect& w = decoded.within;
    if (w.left != 0 || w.top != 0 || w.width != image.picture.width || w.height != image.picture.height) {
        detail::CropRows(image.picture, w);
        if (image.hasAlpha) {
            detail::CropRows(image.alpha, w);
        }
    }
    out.image = Scaled(std::move(image), width, height);
    return out;
}

} // namespace Photo
} // namespace Velkor

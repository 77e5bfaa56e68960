// What the API's units share: option checks and conversions between the
// public types and the units' own.

#include "photo_internal.h"

#include <cmath>

namespace Velkor {
namespace Photo {
namespace detail {

// Checks the caller's options and converts between the public types and those the decoding units
// use. The option checks stop at the first bad setting and report it through Invalid, while
// CheckDamage needs a finished picture and so comes after the decode. PoolChoice settles which
// threads do the work.
ChromaFilter FilterOf(ChromaUpsampling c)
{
    switch (c) {
    case ChromaUpsampling::Bilinear: return ChromaFilter::Bilinear;
    case ChromaUpsampling::Bicubic: return ChromaFilter::Bicubic;
    default: return ChromaFilter::Nearest;
    }
}

// An unlisted value gives Unknown rather than an error.
Chroma ChromaOf(int chromaFormatIdc)
{
    switch (chromaFormatIdc) {
    case 0: return Chroma::Monochrome;
    case 1: return Chroma::Yuv420;
    case 2: return Chroma::Yuv422;
    case 3: return Chroma::Yuv444;
    default: return Chroma::Unknown;
    }
}

Chroma ChromaOf(const PictureInfo& info)
{
    if (info.planeCount == 1) {
        return Chroma::Monochrome;
    }
    // The shifts are log2 of the subsampling: 1 and 1 halve both directions (4:2:0), 1 and 0 only
    // the width (4:2:2).
    if (info.log2ChromaW == 1) {
        return info.log2ChromaH == 1 ? Chroma::Yuv420 : Chroma::Yuv422;
    }
    return Chroma::Yuv444;
}

ColourDescription ColourOf(const PictureInfo& info)
{
    // FFmpeg numbers primaries, transfer and matrix by the standard code points, so casts are
    // enough. An unspecified range counts as limited.
    ColourDescription c;
    c.colourPrimaries = uint16_t(info.colorPrimaries);
    c.transferCharacteristics = uint16_t(info.colorTrc);
    c.matrixCoefficients = uint16_t(info.colorSpace);
    c.fullRange = info.colorRange == AVCOL_RANGE_JPEG;
    c.iccProfile = info.icc;
    return c;
}

void CheckDecodeOptions(const DecodeOptions& o)
{
    // 0 passes, as PoolChoice reads it as all available cores.
    if (o.threads > 1024) {
        Invalid("threads must be 0 to 1024, not " + std::to_string(o.threads));
    }
    if (o.maxPixels == 0) {
        Invalid("maxPixels must not be 0");
    }
    // Only emptiness can be judged here; whether the region fits the picture needs the plan.
    if (o.hasRegion && (o.region.width == 0 || o.region.height == 0)) {
        Invalid("The region must not be empty");
    }
    // Refuses NaN as well as both infinities.
    if (!std::isfinite(o.headroom)) {
        Invalid("The headroom must be a number of stops");
    }
}

void CheckEncodeOptions(const EncodeOptions& e)
{
    if (e.pngLevel < 0 || e.pngLevel > 9) {
        Invalid("The PNG level must be 0 to 9, not " + std::to_string(e.pngLevel));
    }
    if (e.pngBitDepth != 0 && e.pngBitDepth != 8 && e.pngBitDepth != 16) {
        Invalid("The PNG bit depth must be 0 (the source's), 8 or 16, not " + std::to_string(e.pngBitDepth));
    }
    if (e.jpegQuality < 1 || e.jpegQuality > 100) {
        Invalid("The JPEG quality must be 1 to 100, not " + std::to_string(e.jpegQuality));
    }
}

PoolChoice::PoolChoice(const DecodeOptions& o)
{
    // A pool given by the caller is only pointed at and must outlive this object; otherwise own
    // keeps the new one alive.
    if (o.pool) {
        pool = &ApiAccess::Of(*o.pool);
    } else {
        own = std::make_unique<WorkerPool>(o.threads == 0 ? AvailableCores() : o.threads);
        pool = own.get();
    }
}

Heif::CropRect RectOf(const Region& r) { return Heif::CropRect{r.x, r.y, r.width, r.height}; }

void CheckDamage(const DecodeOptions& o, uint32_t itemId, const DecodedImage& image)
{
    if (o.strict && image.damaged) {
        throw Error(Error::Code::BadFile, "Item " + std::to_string(itemId) + " is damaged: " +
                                              (image.warnings.empty() ? std::string("the decoder concealed damage")
                                                                      : image.warnings[0]));
    }
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

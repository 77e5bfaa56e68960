// Pictures: their accessors, and decoding an image to one.

#include "velkor/photo/Photo.h"

#include <algorithm>

#include "photo_internal.h"
#include "rgb_rows.h"

namespace Velkor {
namespace Photo {

// A fresh picture holds a default state of zero size and no planes, so the accessors work on it at
// once.
Picture::Picture() : m_impl(std::make_unique<Impl>()) {}
// The destructor and the moves are defined in this unit because here Impl is a complete type,
// which destroying the state requires. A move leaves the source with a null m_impl, which
// ApiAccess::Of allows for.
Picture::~Picture() = default;
Picture::Picture(Picture&&) noexcept = default;
Picture& Picture::operator=(Picture&&) noexcept = default;

namespace detail {
const PictureImpl& ApiAccess::Of(const PublicPicture& picture)
{
    // One constant state stands in for the null m_impl of every moved-from picture. Being static,
    // it also keeps the references returned by Colour() and Warnings() valid for such a picture.
    static const PictureImpl empty;
    return picture.m_impl ? *picture.m_impl : empty;
}
} // namespace detail

namespace {
using Access = detail::ApiAccess;
} // namespace

PixelFormat Picture::Format() const { return Access::Of(*this).format; }
uint32_t Picture::Width() const { return Access::Of(*this).width; }
uint32_t Picture::Height() const { return Access::Of(*this).height; }
int Picture::BitDepth() const { return Access::Of(*this).bitDepth; }
Chroma Picture::GetChroma() const { return Access::Of(*this).chroma; }
uint32_t Picture::ChromaPhaseX() const
{
    const Impl& p = Access::Of(*this);
    // For the RGB formats info still describes the picture they were converted from, so its phase
    // must not be reported: RGB samples have no subsampled chroma.
    return p.format == PixelFormat::Yuv ? p.info.chromaPhaseX : 0;
}
uint32_t Picture::ChromaPhaseY() const
{
    const Impl& p = Access::Of(*this);
    return p.format == PixelFormat::Yuv ? p.info.chromaPhaseY : 0;
}
int Picture::PlaneCount() const { return Access::Of(*this).planeCount; }
uint32_t Picture::PlaneWidth(int plane) const
{
    const Impl& p = Access::Of(*this);
    // planeCount is the bound, not the array's three entries: an RGB picture has one plane, so
    // plane 1 gives 0, as do negative numbers.
    return plane >= 0 && plane < p.planeCount ? p.planes[plane].width : 0;
}
uint32_t Picture::PlaneHeight(int plane) const
{
    const Impl& p = Access::Of(*this);
    return plane >= 0 && plane < p.planeCount ? p.planes[plane].height : 0;
}
const uint8_t* Picture::Data(int plane) const
{
    const Impl& p = Access::Of(*this);
    if (plane < 0 || plane >= p.planeCount) {
        return nullptr;
    }
    // An RGB picture keeps its samples in interleaved, and its planes[0] carries just the size. A
    // Yuv picture has no interleaved buffer and answers from the plane's own data.
    return p.interleaved ? p.interleaved.get() : p.planes[plane].data.data();
}
uint8_t* Picture::Data(int plane)
{
    // The cast never hands out the shared empty state as writable: its planeCount is 0, so the
    // const overload returns null for it.
    return const_cast<uint8_t*>(static_cast<const Picture*>(this)->Data(plane));
}
size_t Picture::Stride(int plane) const
{
    const Impl& p = Access::Of(*this);
    return plane >= 0 && plane < p.planeCount ? p.strides[plane] : 0;
}
// This tells of a separate alpha plane, which PictureImplOf sets up for Yuv alone. An Rgba8 or
// Rgba16 picture decoded here has its alpha as the fourth channel and reports false.
bool Picture::HasAlpha() const { return Access::Of(*this).hasAlpha; }
bool Picture::AlphaPremultiplied() const { return Access::Of(*this).alphaPremultiplied; }
int Picture::AlphaBitDepth() const
{
    const Impl& p = Access::Of(*this);
    return p.hasAlpha ? p.alphaInfo.bitDepth : 0;
}
const uint8_t* Picture::AlphaData() const
{
    const Impl& p = Access::Of(*this);
    return p.hasAlpha ? p.alpha.data.data() : nullptr;
}
size_t Picture::AlphaStride() const
{
    const Impl& p = Access::Of(*this);
    // Alpha rows are packed without padding: 4000 samples of 2 bytes give a stride of 8000.
    return p.hasAlpha ? size_t(p.alpha.width) * size_t(p.alphaInfo.bytesPerSample) : 0;
}
const ColourDescription& Picture::Colour() const { return Access::Of(*this).colour; }
bool Picture::Damaged() const { return Access::Of(*this).damaged; }
uint32_t Picture::ThumbnailItemId() const { return Access::Of(*this).thumbnailItemId; }
const std::vector<std::string>& Picture::Warnings() const { return Access::Of(*this).warnings; }

namespace {

using detail::CheckDamage;
using detail::CheckDecodeOptions;
using detail::CheckEncodeOptions;
using detail::ChromaOf;
using detail::ColourOf;
using detail::FilterOf;
using detail::Invalid;
using detail::PoolChoice;
using detail::RectOf;

// A picture of an RGB format, its samples allocated (not zero-filled).
std::unique_ptr<detail::PictureImpl> RgbPicture(PixelFormat format, uint32_t width, uint32_t height)
{
    auto impl = std::make_unique<detail::PictureImpl>();
    impl->format = format;
    impl->width = width;
    impl->height = height;
    impl->bitDepth = format == PixelFormat::Rgb16 || format == PixelFormat::Rgba16 ? 16 : 8;
    // After conversion each pixel has its own full colour, whatever subsampling the source had.
    impl->chroma = Chroma::Yuv444;
    impl->planeCount = 1;
    impl->planes[0].width = width;
    impl->planes[0].height = height;
    const size_t channels = format == PixelFormat::Rgba8 || format == PixelFormat::Rgba16 ? 4 : 3;
    // Bytes per row, without padding: an Rgba16 picture 4000 wide has 4000 * 4 * 2 = 32000.
    impl->strides[0] = size_t(width) * channels * size_t(impl->bitDepth / 8);
    size_t bytes = 0;
    // A wrapped product would allocate too small a buffer for the rows written later. The
    // std::bad_alloc thrown instead passes through detail::Call unchanged.
    if (__builtin_mul_overflow(impl->strides[0], size_t(height), &bytes)) {
        throw std::bad_alloc();
    }
    // Plain new[] leaves the bytes uninitialised, where make_unique would zero them. The caller
    // must therefore fill every row before the picture is handed out.
    impl->interleaved.reset(new uint8_t[bytes]);
    return impl;
}

detail::RowLayout LayoutOf(PixelFormat format)
{
    // Anything but the two Rgba formats counts as Rgb, Yuv included, so callers rule Yuv out
    // first.
    return format == PixelFormat::Rgba8 || format == PixelFormat::Rgba16 ? detail::RowLayout::Rgba
                                                                         : detail::RowLayout::Rgb;
}

// The RGB rows of the window of a decoded picture into the RGB picture, in
// bands on the pool.
void ConvertToRgb(const detail::DecodedImage& image, const Heif::CropRect& window, detail::ChromaFilter chroma,
                  detail::PictureImpl& rgb, detail::WorkerPool& pool)
{
    const detail::RgbRowSource rows(image.picture, image.hasAlpha ? &image.alpha : nullptr, image.alphaPremultiplied,
                                    chroma, LayoutOf(rgb.format), rgb.bitDepth, &window);
    const uint32_t bandRows = detail::RgbBandWriter::RANGE_ROWS;
    uint8_t* out = rgb.interleaved.get();
    const size_t stride = rgb.strides[0];
    // The division rounds up so that a short last band is kept: with bands of 16 rows, say, 100
    // rows make 7 bands, the last of 4 rows. Bands cover separate rows of the output, so they need
    // no lock between them.
    pool.ForEach((rgb.height + bandRows - 1) / bandRows, [&](size_t b) {
        const uint32_t first = uint32_t(b) * bandRows;
        rows.RowsInPicture(first, std::min(bandRows, rgb.height - first), out, stride);
    });
}

// What was decoded: the samples' layout and colour, the damage.
void Describe(detail::PictureImpl& impl, const detail::DecodedImage& image, const detail::PictureInfo& info)
{
    // info is a parameter of its own because a streamed decode gets it from the band writer rather
    // than from image.picture. The colour is derived from it, so code that changes impl.info later
    // has to derive the colour again.
    impl.info = info;
    impl.colour = ColourOf(info);
    impl.damaged = image.damaged;
    impl.warnings = image.warnings;
}

} // namespace

namespace detail {

// For RGB the window is applied during conversion. For Yuv the decoded image is cropped in place
// and its planes are copied out, so the caller should not use decoded afterwards; chroma and pool
// play no part there.
std::unique_ptr<PictureImpl> PictureImplOf(PixelFormat format, RegionImage& decoded, ChromaFilter chroma,
                                           WorkerPool& pool)
{
    if (format != PixelFormat::Yuv) {
        const Heif::CropRect& w = decoded.within;
        std::unique_ptr<PictureImpl> impl = RgbPicture(format, w.width, w.height);
        ConvertToRgb(decoded.image, w, chroma, *impl, pool);
        Describe(*impl, decoded.image, decoded.image.picture);
        impl->thumbnailItemId = decoded.thumbnailItemId;
        return impl;
    }
    detail::DecodedImage& image = decoded.image;
    const Heif::CropRect& w = decoded.within;
    auto impl = std::make_unique<detail::PictureImpl>();
    impl->format = format;
    impl->width = w.width;
    impl->height = w.height;
    Describe(*impl, image, image.picture);
    impl->thumbnailItemId = decoded.thumbnailItemId;
    // Settled before CropRows touches the picture, since the comparison needs the uncropped size;
    // the alpha below relies on the same answer.
    const bool whole = w.left == 0 && w.top == 0 && w.width == image.picture.width && w.height == image.picture.height;
    if (!whole) {
        detail::CropRows(image.picture, w);
    }
    detail::Picture packed = detail::CopyToPicture(image.picture);
    // Replaces what Describe stored, so that info matches the cropped, packed planes the picture
    // keeps rather than the decoder's layout.
    impl->info = packed;
    impl->bitDepth = packed.bitDepth;
    impl->chroma = ChromaOf(packed);
    impl->planeCount = packed.planeCount;
    for (int p = 0; p < packed.planeCount; ++p) {
        // The stride is read while packed still has the plane, which the next statement moves
        // away.
        impl->strides[p] = packed.RowBytes(p);
        impl->planes[p] = std::move(packed.planes[p]);
    }
    if (image.hasAlpha) {
        if (!whole) {
            // The same window as for the colour planes, so that alpha rows stay paired with the
            // picture's rows.
            detail::CropRows(image.alpha, w);
        }
        detail::Picture alpha = detail::CopyToPicture(image.alpha);
        impl->hasAlpha = true;
        impl->alphaPremultiplied = image.alphaPremultiplied;
        impl->alphaInfo = alpha;
        impl->alpha = std::move(alpha.planes[0]);
    }
    return impl;
}

} // namespace detail

Picture Photo::Decode(PixelFormat format, const DecodeOptions& options) const
{
    return detail::Call([&] {
        CheckDecodeOptions(options);
        // Declared ahead of everything that uses the pool: choice may own it, and must outlive the
        // writer and the lambdas that hold the reference.
        PoolChoice choice(options);
        detail::WorkerPool& pool = *choice.pool;
        // Checked before any planning or decoding, so a wrong format costs nothing. It also means
        // that hdr never reaches the Yuv path, and that finish can assume 16-bit samples.
        if (options.hdr && format != PixelFormat::Rgb16 && format != PixelFormat::Rgba16) {
            Invalid("The HDR rendition is a 16-bit picture: Rgb16 or Rgba16");
        }
        const Heif::DecodePlan plan = m_impl->PlanOf(options);
        detail::RequireDecoders();
        // Filled only for an HDR decode, beside the RGB picture, and read by finish once both are
        // done.
        detail::PreparedGainMap gainMap;
        // The RGB picture as it is, or its HDR rendition.
        auto finish = [&](std::unique_ptr<detail::PictureImpl> impl) {
            if (options.hdr) {
                // Built from the colour info of the picture as decoded, so it has to come before
                // SetHdrColour overwrites that info. The gain map's samples are moved out here,
                // which makes finish a one-time call.
                const detail::HdrRendition hdr(impl->info, &gainMap.source, std::move(gainMap.samples),
                                               gainMap.geometry, options.headroom);
                detail::ApplyHdr(hdr, impl->interleaved.get(), impl->strides[0], impl->width, impl->height,
                                 format == PixelFormat::Rgba16 ? 4 : 3, pool);
                detail::SetHdrColour(impl->info, hdr);
                // Derived again because SetHdrColour has just changed the info that Describe used.
                impl->colour = ColourOf(impl->info);
                impl->warnings.insert(impl->warnings.begin(), gainMap.warnings.begin(), gainMap.warnings.end());
            }
            return Access::Wrap(std::move(impl));
        };
        if (format != PixelFormat::Yuv) {
            // The RGB picture, and (HDR) the gain map decoded beside it.
            const bool withAlpha = LayoutOf(format) == detail::RowLayout::Rgba;
            auto makeRgb = [&]() -> std::unique_ptr<detail::PictureImpl> {
                // RGB without alpha leaves the colour as coded: no alpha image
                // is decoded for it.
                const bool decodeAlpha = options.alpha && withAlpha;
                const detail::ChromaFilter chroma = FilterOf(options.chroma);
                // The RGB picture outweighs the memory of more decoders at once:
                // a grid's rows are decoded in pieces where that is shorter.
                const bool pieces = true;
                // Bands can go straight to their final place only if the output is the grid as
                // coded: no region, no fit, no transform to apply. A rotated grid therefore goes
                // through Run, unless applyTransforms is off. A pool of one thread takes Run as
                // well.
                if (!options.hasRegion && !m_impl->Fits(plan, options) && plan.kind == Heif::ImageKind::GRID &&
                    (!options.applyTransforms || plan.transforms.empty()) && pool.Threads() > 1) {
                    // Converted band by band as the grid's bands are decoded.
                    std::unique_ptr<detail::PictureImpl> impl = RgbPicture(format, plan.width, plan.height);
                    detail::RgbBandWriter writer(plan.width, plan.height, chroma, LayoutOf(format), impl->bitDepth,
                                                 impl->interleaved.get(), impl->strides[0], pool);
                    detail::DecodedImage image =
                        detail::DecodeImage(plan, options.applyTransforms, decodeAlpha, pool, &writer, pieces);
                    // Under strict a damaged picture throws here, before the writer is finished or
                    // any remaining conversion is done.
                    CheckDamage(options, plan.itemId, image);
                    // Passing a writer does not guarantee that it was used. If the decode
                    // streamed, the rows are already in impl and the writer knows their info;
                    // otherwise the whole picture is in image and is converted now.
                    if (image.streamed) {
                        writer.Finish();
                        Describe(*impl, image, writer.Info());
                    } else {
                        ConvertToRgb(image, Heif::CropRect{0, 0, plan.width, plan.height}, chroma, *impl, pool);
                        Describe(*impl, image, image.picture);
                    }
                    return impl;
                }
                detail::RegionImage decoded = m_impl->Run(plan, options, decodeAlpha, pool, pieces);
                return detail::PictureImplOf(format, decoded, chroma, pool);
            };
            std::unique_ptr<detail::PictureImpl> rgb;
            auto decodeRgb = [&] { rgb = makeRgb(); };
            if (options.hdr) {
                // The two tasks write separate variables, rgb and gainMap, and share the pool.
                // Both results must be complete before finish combines them.
                detail::RunBeside(pool, decodeRgb, [&] { gainMap = m_impl->GainMapFor(plan, options, pool); });
            } else {
                decodeRgb();
            }
            return finish(std::move(rgb));
        }
        // The planes are kept as coded, so alpha depends on the option alone, and pieces stay at
        // their default of off.
        detail::RegionImage decoded = m_impl->Run(plan, options, options.alpha, pool);
        return Access::Wrap(detail::PictureImplOf(format, decoded, FilterOf(options.chroma), pool));
    });
}

} // namespace Photo
} // namespace Velkor

#pragma once

// What the C++ API's objects hold, and the helpers its units share (photo,
// picture, encode, pool, errors, options, c_api).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Log.h"
#include "Heif/HeifDemuxer.h"
#include "decode.h"
#include "hdr.h"
#include "image_output.h"
#include "region.h"
#include "rgb_convert.h"
#include "transforms.h"
#include "velkor/photo/Photo.h"
#include "worker_pool.h"

namespace Velkor {
namespace Photo {

struct WorkerPool::Impl {
    explicit Impl(unsigned threads) : pool(threads) {}
    detail::WorkerPool pool;
};

struct Picture::Impl {
    PixelFormat format = PixelFormat::Rgba8;
    uint32_t width = 0;
    uint32_t height = 0;
    int bitDepth = 0;
    Chroma chroma = Chroma::Unknown;
    int planeCount = 0;
    detail::Plane planes[3]; // Yuv; the RGB formats have the size of their plane here
    // The RGB formats' samples, planes[0].height rows of strides[0] bytes:
    // not zero-filled when allocated, as the conversion writes every byte.
    std::unique_ptr<uint8_t[]> interleaved;
    size_t strides[3] = {0, 0, 0};
    // The decoded picture's sample layout and colour: of the planes for
    // Yuv, of what the RGB was converted from otherwise.
    detail::PictureInfo info;
    bool hasAlpha = false;
    bool alphaPremultiplied = false;
    detail::PictureInfo alphaInfo;
    detail::Plane alpha;
    ColourDescription colour;
    bool damaged = false;
    std::vector<std::string> warnings;
    uint32_t thumbnailItemId = 0; // the thumbnail scaled in place of the image (a fit)
};

// Hidden: the class is exported, its state is not.
struct __attribute__((visibility("hidden"))) Photo::Impl {
    // Calls the release of borrowed bytes once the file model that reads
    // them is gone (first member: destroyed last).
    struct Release {
        std::function<void()> release;
        Release() = default;
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        ~Release()
        {
            if (release) {
                release();
            }
        }
    } release;
    std::vector<uint8_t> owned; // the bytes, when they are the Photo's
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    std::unique_ptr<Heif::HeifFile> file;
    OpenOptions options;
    // The image a viewer shows: the primary item, or the image it is the
    // thumbnail of.
    uint32_t primary = 0;

    mutable std::once_flag listed;
    mutable std::vector<ImageInfo> images;
    mutable std::vector<Heif::ColourInfo> colours; // of images[k]
    // Gain maps of images that are not listed (hidden ones decoded by ID).
    mutable std::mutex gainMapsMutex;
    mutable std::map<uint32_t, GainMapInfo> gainMaps;

    void List() const;
    uint32_t Resolve(uint32_t itemId) const { return itemId == 0 ? primary : itemId; }
    const Heif::Item& ImageItem(uint32_t itemId) const;
    const ImageInfo* Find(uint32_t itemId) const;
    // The plan to decode an image; with structureOnly, without its coded
    // data (for describing it).
    Heif::DecodePlan Plan(uint32_t itemId, uint64_t maxPixels, bool structureOnly = false) const;
    std::vector<uint8_t> MetadataItem(uint32_t itemId, bool exif) const;
    // Decodes what the options ask for; the region (if any) is `within` of
    // the result.
    detail::RegionImage Run(const Heif::DecodePlan& plan, const DecodeOptions& o, bool withAlpha,
                            detail::WorkerPool& pool, bool columnPieces = false) const;
    // Whether the options scale the picture down (a fit smaller than it);
    // then Run decodes it scaled (RunFitted), the whole result the picture.
    bool Fits(const Heif::DecodePlan& plan, const DecodeOptions& o) const;
    // The size the options decode before and after the fit; whether they
    // differ.
    bool FittedSize(const Heif::DecodePlan& plan, const DecodeOptions& o, uint32_t& width, uint32_t& height,
                    uint32_t& fitWidth, uint32_t& fitHeight) const;
    detail::RegionImage RunFitted(const Heif::DecodePlan& plan, const DecodeOptions& o, bool withAlpha,
                                  detail::WorkerPool& pool) const;
    // The smallest thumbnail of the plan's image that may stand in for it
    // scaled to width x height, or 0.
    uint32_t FittingThumbnail(const Heif::DecodePlan& plan, uint32_t width, uint32_t height, bool needsAlpha) const;
    DecodeReport Encode(const EncodeOptions& e, const DecodeOptions& o, const ByteSink& sink,
                        const std::string* path) const;
    // The gain map of the plan's image for a decode with these options;
    // under `strict`, one that is left out (or damaged) is a failure.
    detail::PreparedGainMap GainMapFor(const Heif::DecodePlan& plan, const DecodeOptions& o,
                                       detail::WorkerPool& pool) const;
    // What the file says of the gain map of image itemId (resolved).
    const GainMapInfo& GainMapOf(uint32_t itemId) const;

    // Image sequences (sequences_api.cpp).
    mutable std::once_flag tracksListed;
    mutable std::vector<TrackInfo> tracks;
    mutable std::vector<Heif::SequencePlan> sequences; // of tracks[k], when decodable
    void ListTracks() const;
    // Whether the options ask for a frame of a track, not an image item.
    bool WantsFrame(const DecodeOptions& o) const;
    // The plan of the track the options name, checked against their pixel
    // budget; throws why it cannot be decoded.
    const Heif::SequencePlan& Sequence(const DecodeOptions& o) const;
    // What a decode of the options works on: an image item's plan, or the
    // plan of one frame of the track (a coded picture without its data).
    Heif::DecodePlan PlanOf(const DecodeOptions& o) const;
    // The frame the options ask for, whole; `within` the region asked for.
    detail::RegionImage RunFrame(const DecodeOptions& o, detail::WorkerPool& pool) const;
    // Every frame of the track as one YUV4MPEG2 stream, to a file or a sink.
    DecodeReport EncodeFrames(const DecodeOptions& o, Velkor::OutputFile* out, const ByteSink& sink,
                              detail::WorkerPool& pool) const;
};

namespace detail {

// The API's objects' state, for the library's own units.
struct ApiAccess {
    using PublicPicture = ::Velkor::Photo::Picture;
    using PictureImpl = PublicPicture::Impl;
    using PhotoImpl = Photo::Impl;

    static PublicPicture Wrap(std::unique_ptr<PictureImpl> impl)
    {
        PublicPicture picture;
        picture.m_impl = std::move(impl);
        return picture;
    }
    // A moved-from picture's is an empty one.
    static const PictureImpl& Of(const PublicPicture& picture);
    static std::unique_ptr<Photo> Wrap(std::unique_ptr<PhotoImpl> impl)
    {
        return std::unique_ptr<Photo>(new Photo(std::move(impl)));
    }
    static WorkerPool& Of(const ::Velkor::Photo::WorkerPool& pool) { return pool.m_impl->pool; }
};
using PictureImpl = ApiAccess::PictureImpl;

// The first line of a message.
std::string FirstLine(const std::string& message);
// Inside a catch block: rethrows the exception being handled as an Error
// (its message the first line of the failure's description, its code the
// kind the throw attached, its log the lines libavcodec logged: those the
// failure carries, else those of the scope of the call); Error and
// std::bad_alloc as they are.
[[noreturn]] void RethrowAsError(const Core::LogScope* scope = nullptr);

// Runs an API call: what it throws leaves as an Error (RethrowAsError),
// with what libavcodec logged on the calling thread meanwhile.
template <class F>
auto Call(const F& f) -> decltype(f())
{
    Core::LogScope scope;
    try {
        return f();
    } catch (...) {
        RethrowAsError(&scope);
    }
}
// Loads libavcodec on the calling thread before a decode spreads over the
// pool: where it is missing, the decode fails once, at once, rather than
// in each of its tile decoders.
void RequireDecoders();
// Throws Error::Code::InvalidArgument with that message.
[[noreturn]] void Invalid(const std::string& message);

ChromaFilter FilterOf(ChromaUpsampling c);
Chroma ChromaOf(int chromaFormatIdc);
Chroma ChromaOf(const PictureInfo& info);
ColourDescription ColourOf(const PictureInfo& info);
void CheckDecodeOptions(const DecodeOptions& o);
void CheckEncodeOptions(const EncodeOptions& e);
Heif::CropRect RectOf(const Region& r);
// A decoded image's window (`within`) as a picture of that format.
std::unique_ptr<PictureImpl> PictureImplOf(PixelFormat format, RegionImage& decoded, ChromaFilter chroma,
                                           WorkerPool& pool);
// A damaged picture under DecodeOptions::strict.
void CheckDamage(const DecodeOptions& o, uint32_t itemId, const DecodedImage& image);

// The pool a decode runs on: the caller's, or its own of `threads`.
struct PoolChoice {
    std::unique_ptr<WorkerPool> own;
    WorkerPool* pool = nullptr;

    explicit PoolChoice(const DecodeOptions& o);
};

} // namespace detail
} // namespace Photo
} // namespace Velkor

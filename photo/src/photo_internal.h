#pragma once

// What the C++ API's objects hold, and the helpers its units share (photo,
// picture, encode, pool, errors, options, c_api).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
};

// Hidden: the class is exported, its state is not.
struct __attribute__((visibility("hidden"))) Photo::Impl {
    std::vector<uint8_t> data;
    std::unique_ptr<Heif::HeifFile> file;
    OpenOptions options;
    // The image a viewer shows: the primary item, or the image it is the
    // thumbnail of.
    uint32_t primary = 0;

    mutable std::once_flag listed;
    mutable std::vector<ImageInfo> images;
    mutable std::vector<Heif::ColourInfo> colours; // of images[k]

    void List() const;
    uint32_t Resolve(uint32_t itemId) const { return itemId == 0 ? primary : itemId; }
    const Heif::Item& ImageItem(uint32_t itemId) const;
    const ImageInfo* Find(uint32_t itemId) const;
    Heif::DecodePlan Plan(uint32_t itemId, uint64_t maxPixels) const;
    std::vector<uint8_t> MetadataItem(uint32_t itemId, bool exif) const;
    // Decodes what the options ask for; the region (if any) is `within` of
    // the result.
    detail::RegionImage Run(const Heif::DecodePlan& plan, const DecodeOptions& o, bool withAlpha,
                            detail::WorkerPool& pool, bool columnPieces = false) const;
    DecodeReport Encode(const EncodeOptions& e, const DecodeOptions& o, const ByteSink& sink,
                        const std::string* path) const;
    // The gain map of the plan's image for a decode with these options;
    // under `strict`, one that is left out (or damaged) is a failure.
    detail::PreparedGainMap GainMapFor(const Heif::DecodePlan& plan, const DecodeOptions& o,
                                       detail::WorkerPool& pool) const;
};

namespace detail {

// The first line of a message.
std::string FirstLine(const std::string& message);
// The code a failure's message tells: Io for files that can't be opened,
// read or written, Unsupported for what the library does not decode,
// BadFile otherwise.
Error::Code Classify(const std::string& message);
// Inside a catch block: rethrows the exception being handled as an Error
// (its message the first line of the failure's description); Error and
// std::bad_alloc as they are.
[[noreturn]] void RethrowAsError();
// Throws Error::Code::InvalidArgument with that message.
[[noreturn]] void Invalid(const std::string& message);

ChromaFilter FilterOf(ChromaUpsampling c);
Chroma ChromaOf(int chromaFormatIdc);
Chroma ChromaOf(const PictureInfo& info);
ColourDescription ColourOf(const PictureInfo& info);
void CheckDecodeOptions(const DecodeOptions& o);
void CheckEncodeOptions(const EncodeOptions& e);
Heif::CropRect RectOf(const Region& r);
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

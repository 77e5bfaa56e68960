// The public C++ API over the library's units: a Photo holds the file's
// bytes and its parsed model; every decode makes its own plan, decoders and
// buffers from them.

#include "velkor/photo/Photo.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "Core/Exception.h"
#include "Core/detail/LibAvCodec.h"
#include "Heif/HeifDemuxer.h"
#include "decode.h"
#include "jpeg_output.h"
#include "metadata.h"
#include "photo_internal.h"
#include "png_output.h"
#include "read_file.h"
#include "region.h"
#include "rgb_rows.h"
#include "transforms.h"

namespace Velkor {
namespace Photo {

const char* Version() { return VELKOR_PHOTO_VERSION; }

// The library handle is dropped: the call matters for its effect and its failure. Run at start-up,
// it lets a caller meet a missing decoder library as an Error here instead of in the middle of the
// first decode.
void LoadDecoders()
{
    try {
        (void)Velkor::detail::LibAvCodec();
    } catch (...) {
        detail::RethrowAsError();
    }
}

unsigned AvailableCores() { return detail::AvailableCores(); }

// ---------------------------------------------------------------- errors

namespace detail {

// Keeps the text before the first newline; a message without one comes back whole and an empty one
// stays empty. Error messages and the listing's reasons go through here so that they stay on one
// line.
std::string FirstLine(const std::string& message)
{
    const size_t nl = message.find('\n');
    return nl == std::string::npos ? message : message.substr(0, nl);
}

// Sorts a message by its wording, so a change to those texts elsewhere changes the code a caller
// gets. The Io texts must open the message and are tried first: "Can't open a.heic: not supported"
// is Io, not Unsupported. Text that matches nothing counts as BadFile.
Error::Code Classify(const std::string& message)
{
    for (const char* io : {"Can't open ", "Can't read ", "Can't write "}) {
        if (message.compare(0, std::strlen(io), io) == 0) {
            return Error::Code::Io;
        }
    }
    // These may stand anywhere in the message. The search is case-sensitive, so both spellings of
    // "unsupported" are listed.
    for (const char* unsupported : {"not supported", "Unsupported", "unsupported"}) {
        if (message.find(unsupported) != std::string::npos) {
            return Error::Code::Unsupported;
        }
    }
    return Error::Code::BadFile;
}

// Turns whatever exception is in flight into the API's Error. It may be called only inside a catch
// block: a bare throw with nothing in flight ends the program. It never returns normally.
void RethrowAsError()
{
    try {
        // Raises the current exception again so that the handlers below can sort it by type. Their
        // order matters: an Error leaves with its code unchanged, and bad_alloc must come before
        // std::exception, its base, or running out of memory would be reported as BadFile.
        throw;
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        const std::string message = FirstLine(GetDescription(e));
        throw Error(Classify(message), message);
    } catch (...) {
        throw Error(Error::Code::BadFile, "Unknown failure");
    }
}

} // namespace detail

namespace {

using detail::RethrowAsError;

[[noreturn]] void Invalid(const std::string& message) { throw Error(Error::Code::InvalidArgument, message); }

// Any value other than Bilinear or Bicubic, including one outside the enum, gives Nearest.
detail::ChromaFilter FilterOf(ChromaUpsampling c)
{
    switch (c) {
    case ChromaUpsampling::Bilinear: return detail::ChromaFilter::Bilinear;
    case ChromaUpsampling::Bicubic: return detail::ChromaFilter::Bicubic;
    default: return detail::ChromaFilter::Nearest;
    }
}

// Takes the chroma_format_idc of an HEVC configuration, known before anything is decoded; the
// overload below works from a decoded picture instead. Values beyond 3 give Unknown.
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

// Derives the layout from the plane count and the chroma planes' log2 scale factors: 1 across and
// 1 down is 4:2:0, 1 across and 0 down is 4:2:2. One plane is tested first, since the factors mean
// nothing without chroma.
Chroma ChromaOf(const detail::PictureInfo& info)
{
    if (info.planeCount == 1) {
        return Chroma::Monochrome;
    }
    if (info.log2ChromaW == 1) {
        return info.log2ChromaH == 1 ? Chroma::Yuv420 : Chroma::Yuv422;
    }
    return Chroma::Yuv444;
}

// The AVCOL_ values are numbered as the standard's code points are, so a cast is enough. Only
// AVCOL_RANGE_JPEG counts as full range; an unspecified range is reported as limited.
ColourDescription ColourOf(const detail::PictureInfo& info)
{
    ColourDescription c;
    c.colourPrimaries = uint16_t(info.colorPrimaries);
    c.transferCharacteristics = uint16_t(info.colorTrc);
    c.matrixCoefficients = uint16_t(info.colorSpace);
    c.fullRange = info.colorRange == AVCOL_RANGE_JPEG;
    c.iccProfile = info.icc;
    return c;
}

// The first coded picture a plan decodes: its configuration gives the
// image's bit depth and chroma.
const Heif::DecodePlan& FirstCoded(const Heif::DecodePlan& plan)
{
    const Heif::DecodePlan* p = &plan;
    // Follows the first input of each derived image. A grid ends the walk as a coded image does,
    // so its own format is read and not that of a tile. A plan without inputs ends it too, which
    // keeps inputs[0] valid.
    while ((p->kind != Heif::ImageKind::CODED && p->kind != Heif::ImageKind::GRID) && !p->inputs.empty()) {
        p = &p->inputs[0];
    }
    return *p;
}

// Throws InvalidArgument for values no decode can use. A threads value of 0 passes, as it stands
// for one thread per available core. Whether the region fits the image is not known here; Run asks
// that once there is a plan.
void CheckDecodeOptions(const DecodeOptions& o)
{
    if (o.threads > 1024) {
        Invalid("threads must be 0 to 1024, not " + std::to_string(o.threads));
    }
    if (o.maxPixels == 0) {
        Invalid("maxPixels must not be 0");
    }
    if (o.hasRegion && (o.region.width == 0 || o.region.height == 0)) {
        Invalid("The region must not be empty");
    }
}

void CheckEncodeOptions(const EncodeOptions& e)
{
    if (e.pngLevel < 0 || e.pngLevel > 9) {
        Invalid("The PNG level must be 0 to 9, not " + std::to_string(e.pngLevel));
    }
    if (e.jpegQuality < 1 || e.jpegQuality > 100) {
        Invalid("The JPEG quality must be 1 to 100, not " + std::to_string(e.jpegQuality));
    }
}

// The pool a decode runs on: the caller's, or its own of `threads`.
struct PoolChoice {
    // Set only when the caller gave no pool. The pool pointer then refers to it, so the PoolChoice
    // must outlive all work put on that pool.
    std::unique_ptr<detail::WorkerPool> own;
    detail::WorkerPool* pool = nullptr;

    explicit PoolChoice(const DecodeOptions& o)
    {
        // A caller's pool wins over the threads option, which is then not used.
        if (o.pool) {
            pool = &o.pool->GetImpl().pool;
        } else {
            own = std::make_unique<detail::WorkerPool>(o.threads == 0 ? detail::AvailableCores() : o.threads);
            pool = own.get();
        }
    }
};

Heif::CropRect RectOf(const Region& r) { return Heif::CropRect{r.x, r.y, r.width, r.height}; }

} // namespace

// ---------------------------------------------------------------- pools

WorkerPool::WorkerPool(unsigned threads)
    : m_impl(std::make_unique<Impl>(threads == 0 ? detail::AvailableCores() : std::min(threads, 1024u)))
{
}
// Defaulted here and not in the class, since unique_ptr needs the complete Impl type to delete it.
// The same holds for Picture and Photo below.
WorkerPool::~WorkerPool() = default;
unsigned WorkerPool::Threads() const { return m_impl->pool.Threads(); }
void WorkerPool::ForEach(size_t count, const std::function<void(size_t)>& task) { m_impl->pool.ForEach(count, task); }

// ---------------------------------------------------------------- pictures

Picture::Picture() : m_impl(std::make_unique<Impl>()) {}
Picture::~Picture() = default;
Picture::Picture(Picture&&) noexcept = default;
Picture& Picture::operator=(Picture&&) noexcept = default;
Picture::Picture(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

PixelFormat Picture::Format() const { return m_impl->format; }
uint32_t Picture::Width() const { return m_impl->width; }
uint32_t Picture::Height() const { return m_impl->height; }
int Picture::BitDepth() const { return m_impl->bitDepth; }
Chroma Picture::GetChroma() const { return m_impl->chroma; }
int Picture::PlaneCount() const { return m_impl->planeCount; }
// This and the other per-plane getters take any index: one that is negative or not below
// PlaneCount gives 0, or null for Data, and reads nothing.
uint32_t Picture::PlaneWidth(int plane) const
{
    return plane >= 0 && plane < m_impl->planeCount ? m_impl->planes[plane].width : 0;
}
uint32_t Picture::PlaneHeight(int plane) const
{
    return plane >= 0 && plane < m_impl->planeCount ? m_impl->planes[plane].height : 0;
}
const uint8_t* Picture::Data(int plane) const
{
    if (plane < 0 || plane >= m_impl->planeCount) {
        return nullptr;
    }
    // RGB pictures keep their samples in the interleaved buffer and have one plane, so the index
    // no longer matters. Yuv pictures leave that buffer unset and keep a vector for each plane.
    return m_impl->interleaved ? m_impl->interleaved.get() : m_impl->planes[plane].data.data();
}
uint8_t* Picture::Data(int plane)
{
    // Shares the const version's checks. Casting const away is valid because this overload runs
    // only on a Picture that is not const.
    return const_cast<uint8_t*>(static_cast<const Picture*>(this)->Data(plane));
}
size_t Picture::Stride(int plane) const
{
    return plane >= 0 && plane < m_impl->planeCount ? m_impl->strides[plane] : 0;
}
bool Picture::HasAlpha() const { return m_impl->hasAlpha; }
bool Picture::AlphaPremultiplied() const { return m_impl->alphaPremultiplied; }
int Picture::AlphaBitDepth() const { return m_impl->hasAlpha ? m_impl->alphaInfo.bitDepth : 0; }
const uint8_t* Picture::AlphaData() const { return m_impl->hasAlpha ? m_impl->alpha.data.data() : nullptr; }
// Alpha rows are packed without padding, so the stride follows from the width: 4032 samples of 2
// bytes give 8064. EncodePicture computes the same product and has to agree with it.
size_t Picture::AlphaStride() const
{
    return m_impl->hasAlpha ? size_t(m_impl->alpha.width) * size_t(m_impl->alphaInfo.bytesPerSample) : 0;
}
const ColourDescription& Picture::Colour() const { return m_impl->colour; }
bool Picture::Damaged() const { return m_impl->damaged; }
const std::vector<std::string>& Picture::Warnings() const { return m_impl->warnings; }

// ---------------------------------------------------------------- photos

// Hidden: the class is exported, its state is not.
struct __attribute__((visibility("hidden"))) Photo::Impl {
    // The parser is given this vector's pointer and size, so the bytes must not change or move
    // once file is set. Being declared before file, it is also destroyed after it.
    std::vector<uint8_t> data;
    std::unique_ptr<Heif::HeifFile> file;
    OpenOptions options;
    // The image a viewer shows: the primary item, or the image it is the
    // thumbnail of.
    uint32_t primary = 0;

    // Lets const calls from several threads share one listing: the first builds it and the others
    // wait. Both vectors below are fixed from then on, so references and pointers into them hold
    // for the life of the Photo.
    mutable std::once_flag listed;
    mutable std::vector<ImageInfo> images;
    // Runs parallel to images, index for index; Colour relies on that.
    mutable std::vector<Heif::ColourInfo> colours; // of images[k]

    void List() const;
    // Item ID 0 in the API stands for the primary image.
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
};

// The gate for item IDs from callers: resolves 0, then throws InvalidArgument when the item is
// absent or is no image, such as an Exif item. Plan and MetadataItem go through it, so they work
// on a checked ID.
const Heif::Item& Photo::Impl::ImageItem(uint32_t itemId) const
{
    const uint32_t id = Resolve(itemId);
    const Heif::Item* item = file->FindItem(id);
    if (!item) {
        Invalid("The file has no item " + std::to_string(id));
    }
    if (!Heif::HeifFile::IsImageType(item->type)) {
        Invalid("Item " + std::to_string(id) + " of type '" + Heif::FourCCToString(item->type) + "' is not an image");
    }
    return *item;
}

// Joins two limits of different origin: the pixel budget comes with each call, the plan's byte
// budget was fixed when the file was opened. UINT64_MAX as maxPixels in effect lifts the first.
Heif::DecodePlan Photo::Impl::Plan(uint32_t itemId, uint64_t maxPixels) const
{
    Heif::DemuxLimits limits;
    limits.maxPixels = maxPixels;
    limits.maxPlanBytes = options.maxPlanBytes;
    return Heif::MakeDecodePlan(*file, ImageItem(itemId).id, limits);
}

void Photo::Impl::List() const
{
    // If the function throws, the flag stays unset and a later call tries again. The list is
    // therefore built in locals and moved into the members only at the end, so that a failed
    // attempt leaves nothing half filled.
    std::call_once(listed, [this] {
        std::vector<ImageInfo> list;
        std::vector<Heif::ColourInfo> colourList;
        auto add = [&](uint32_t id, ImageRole role, uint32_t master) {
            // The first role an item gets is the one it keeps. An image that is both top-level and
            // the thumbnail of another is listed once, as TopLevel, because the top-level pass
            // runs first.
            for (const ImageInfo& known : list) {
                if (known.itemId == id) {
                    return;
                }
            }
            const Heif::Item* item = file->FindItem(id);
            if (!item || !Heif::HeifFile::IsImageType(item->type)) {
                return;
            }
            ImageInfo info;
            info.itemId = id;
            info.itemType = Heif::FourCCToString(item->type);
            info.role = role;
            info.primary = id == primary;
            info.masterItemId = master;
            Heif::ColourInfo colour;
            // Planning can fail for one image while the others are fine, so the failure is stored
            // with that image and the listing goes on. Only running out of memory stops it.
            try {
                // The structure only: the pixel budget is the decode's.
                const Heif::DecodePlan plan = Plan(id, UINT64_MAX);
                info.width = plan.outputWidth;
                info.height = plan.outputHeight;
                info.hasAlpha = !plan.alpha.empty();
                info.premultipliedAlpha = plan.alphaPremultiplied;
                // The bit depth and chroma come from the coded input, as a derived image has no
                // decoder configuration of its own. Without an hvcC record the chroma stays
                // Unknown.
                const Heif::DecodePlan& coded = FirstCoded(plan);
                info.bitDepth = coded.format.summary.bit_depth_luma;
                info.chroma = coded.format.hvcC.empty() ? Chroma::Unknown
                                                        : ChromaOf(coded.format.summary.chroma_format_idc);
                colour = plan.colour;
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& e) {
                info.decodable = false;
                info.notDecodableReason = detail::FirstLine(GetDescription(e));
                // The plan that would have given the size failed, so the size is taken from the
                // item's ispe property. Without that property both sides keep their defaults.
                if (const Heif::Property* ispe = file->FindProperty(*item, Heif::MakeFourCC("ispe"))) {
                    info.width = ispe->ispeWidth;
                    info.height = ispe->ispeHeight;
                    const Heif::Property* irot = file->FindProperty(*item, Heif::MakeFourCC("irot"));
                    // An odd angle counts a quarter or three-quarter turn, which exchanges the
                    // sides: 4032 x 3024 with angle 1 is listed as 3024 x 4032. An even angle
                    // leaves them as they are.
                    if (irot && irot->irotAngle % 2 == 1) {
                        std::swap(info.width, info.height);
                    }
                }
            }
            list.push_back(std::move(info));
            // Pushed for failed images too, with a default value, to keep both lists the same
            // length.
            colourList.push_back(std::move(colour));
        };
        std::vector<uint32_t> top = file->GetTopLevelImages();
        // The file may not count its primary among the top-level images. It is then put in front,
        // so that it is listed and its thumbnails and auxiliary images are found below.
        if (std::find(top.begin(), top.end(), primary) == top.end()) {
            top.insert(top.begin(), primary);
        }
        for (uint32_t id : top) {
            add(id, ImageRole::TopLevel, 0);
        }
        // A second pass, begun only when all top-level images are in the list, so that none of
        // them is first met as someone's thumbnail or auxiliary image.
        for (uint32_t id : top) {
            for (uint32_t thumbnail : Heif::GetThumbnails(*file, id)) {
                add(thumbnail, ImageRole::Thumbnail, id);
            }
            for (const Heif::AuxiliaryImage& a : Heif::GetAuxiliaryImages(*file, id)) {
                const size_t before = list.size();
                add(a.itemId, ImageRole::Auxiliary, id);
                // The add may have skipped the item as known or as no image. The last entry would
                // then be another image, and its auxiliary fields must not be overwritten.
                if (list.size() > before) {
                    ImageInfo& info = list.back();
                    info.auxiliaryType = a.type;
                    info.auxiliaryKind = a.kind == Heif::AuxiliaryKind::ALPHA   ? AuxiliaryKind::Alpha
                                         : a.kind == Heif::AuxiliaryKind::DEPTH ? AuxiliaryKind::Depth
                                                                                : AuxiliaryKind::Other;
                }
            }
        }
        images = std::move(list);
        colours = std::move(colourList);
    });
}

// Returns null for an item that was not listed, which can still be a valid image, such as one that
// is neither top-level, thumbnail nor auxiliary. The pointer goes into images, so a caller can
// work out the index from it.
const ImageInfo* Photo::Impl::Find(uint32_t itemId) const
{
    List();
    const uint32_t id = Resolve(itemId);
    for (const ImageInfo& info : images) {
        if (info.itemId == id) {
            return &info;
        }
    }
    return nullptr;
}

// Reads the first Exif or XMP item linked to the image; further ones are not used. An image
// without any gives an empty vector and no error, while unreadable data throws. Exif comes back
// from its TIFF header on, XMP as stored.
std::vector<uint8_t> Photo::Impl::MetadataItem(uint32_t itemId, bool exif) const
{
    const Heif::ImageMetadata m = Heif::GetMetadata(*file, ImageItem(itemId).id);
    const std::vector<uint32_t>& items = exif ? m.exif : m.xmp;
    if (items.empty()) {
        return {};
    }
    std::vector<uint8_t> data = file->GetItemData(file->GetItem(items[0]));
    return exif ? detail::ExifTiff(data) : data;
}

namespace {
// A damaged picture under DecodeOptions::strict.
void CheckDamage(const DecodeOptions& o, uint32_t itemId, const detail::DecodedImage& image)
{
    // Without strict, damage is no failure: the picture is handed out with its damaged flag and
    // warnings. With strict, the first warning becomes the error's text, or a fixed phrase where
    // the decoder gave none.
    if (o.strict && image.damaged) {
        throw Error(Error::Code::BadFile, "Item " + std::to_string(itemId) + " is damaged: " +
                                              (image.warnings.empty() ? std::string("the decoder concealed damage")
                                                                      : image.warnings[0]));
    }
}
} // namespace

detail::RegionImage Photo::Impl::Run(const Heif::DecodePlan& plan, const DecodeOptions& o, bool withAlpha,
                                     detail::WorkerPool& pool, bool columnPieces) const
{
    detail::RegionImage out;
    if (o.hasRegion) {
        // Asked before decoding, since the region's limits depend on the plan and on whether
        // transforms apply. A non-empty answer is the text of the InvalidArgument error.
        const std::string problem = detail::RegionProblem(plan, o.applyTransforms, RectOf(o.region));
        if (!problem.empty()) {
            Invalid(problem);
        }
        // The decoded picture can be larger than the region asked for, so callers must use the
        // within rectangle and not assume that the region starts at 0,0.
        out = detail::DecodeRegion(plan, o.applyTransforms, withAlpha, pool, RectOf(o.region));
    } else {
        out.image = detail::DecodeImage(plan, o.applyTransforms, withAlpha, pool, nullptr, columnPieces);
        out.within = Heif::CropRect{0, 0, out.image.picture.width, out.image.picture.height};
    }
    // Covers both branches, so a caller of Run needs no strict check of its own. Code that calls
    // DecodeImage directly has to make it.
    CheckDamage(o, plan.itemId, out.image);
    return out;
}

Photo::Photo(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Photo::~Photo() = default;

std::unique_ptr<Photo> Photo::OpenFile(const std::string& path, const OpenOptions& options)
{
    try {
        return OpenMemory(detail::ReadFile(path), options);
    } catch (...) {
        RethrowAsError();
    }
    // Not reached, as RethrowAsError always throws; it is here for the function's return type. The
    // returns after the other catch blocks are alike.
    return nullptr;
}

std::unique_ptr<Photo> Photo::OpenMemory(const void* data, size_t size, const OpenOptions& options)
{
    // A null pointer is allowed with size 0. That makes an empty vector, and the parser then
    // decides about it like any other content.
    if (!data && size != 0) {
        Invalid("No data");
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    return OpenMemory(std::vector<uint8_t>(bytes, bytes + size), options);
}

std::unique_ptr<Photo> Photo::OpenMemory(std::vector<uint8_t>&& data, const OpenOptions& options)
{
    try {
        auto impl = std::make_unique<Impl>();
        // The bytes must be in place before the parser takes their address, and the primary image
        // can be asked for only once the file is parsed. If a step throws, the unique_ptr frees
        // what was built so far.
        impl->data = std::move(data);
        impl->options = options;
        impl->file = std::make_unique<Heif::HeifFile>(impl->data.data(), impl->data.size());
        impl->primary = Heif::GetPrimaryImage(*impl->file);
        return std::unique_ptr<Photo>(new Photo(std::move(impl)));
    } catch (...) {
        RethrowAsError();
    }
    return nullptr;
}

uint32_t Photo::PrimaryItemId() const { return m_impl->primary; }

// The first call plans every listed image, so it costs more than later ones, which return the
// stored list.
const std::vector<ImageInfo>& Photo::Images() const
{
    try {
        m_impl->List();
        return m_impl->images;
    } catch (...) {
        RethrowAsError();
    }
    return m_impl->images;
}

const ImageInfo& Photo::Image(uint32_t itemId) const
{
    const ImageInfo* info = nullptr;
    try {
        info = m_impl->Find(itemId);
    } catch (...) {
        RethrowAsError();
    }
    // Thrown outside the try block, for an ID that is not in the list. This is narrower than
    // Decode, which takes any image item.
    if (!info) {
        Invalid("The file has no image of item ID " + std::to_string(m_impl->Resolve(itemId)));
    }
    return *info;
}

std::vector<uint8_t> Photo::Exif(uint32_t itemId) const
{
    try {
        return m_impl->MetadataItem(itemId, true);
    } catch (...) {
        RethrowAsError();
    }
    return {};
}

std::vector<uint8_t> Photo::Xmp(uint32_t itemId) const
{
    try {
        return m_impl->MetadataItem(itemId, false);
    } catch (...) {
        RethrowAsError();
    }
    return {};
}

std::vector<uint8_t> Photo::Icc(uint32_t itemId) const { return Colour(itemId).iccProfile; }

ColourDescription Photo::Colour(uint32_t itemId) const
{
    try {
        // Called for its checks alone: an ID that is missing or is no image throws before any
        // lookup.
        m_impl->ImageItem(itemId);
        Heif::ColourInfo colour;
        m_impl->List();
        const ImageInfo* info = m_impl->Find(itemId);
        if (info) {
            // Find points into images, so the distance from its start is the index of the matching
            // colour.
            colour = m_impl->colours[size_t(info - m_impl->images.data())];
        } else {
            // An image that is not listed is planned here just for its colour. If planning fails,
            // the error reaches the caller.
            colour = m_impl->Plan(itemId, UINT64_MAX).colour;
        }
        ColourDescription c;
        // Without an nclx box the four fields keep their defaults. The ICC profile is copied
        // either way, since a file can carry both or neither.
        if (colour.hasNclx) {
            c.colourPrimaries = colour.nclx.colour_primaries;
            c.transferCharacteristics = colour.nclx.transfer_characteristics;
            c.matrixCoefficients = colour.nclx.matrix_coefficients;
            c.fullRange = colour.nclx.full_range_flag;
        }
        c.iccProfile = colour.icc;
        return c;
    } catch (...) {
        RethrowAsError();
    }
    return {};
}

namespace {

// A picture of an RGB format, its samples allocated (not zero-filled).
std::unique_ptr<Picture::Impl> RgbPicture(PixelFormat format, uint32_t width, uint32_t height)
{
    auto impl = std::make_unique<Picture::Impl>();
    impl->format = format;
    impl->width = width;
    impl->height = height;
    impl->bitDepth = format == PixelFormat::Rgb16 || format == PixelFormat::Rgba16 ? 16 : 8;
    // Describes the interleaved samples, which have full colour at each pixel. The chroma layout
    // of the coded source is kept apart in info, where EncodePicture looks it up.
    impl->chroma = Chroma::Yuv444;
    impl->planeCount = 1;
    impl->planes[0].width = width;
    impl->planes[0].height = height;
    const size_t channels = format == PixelFormat::Rgba8 || format == PixelFormat::Rgba16 ? 4 : 3;
    // Rows are packed: 4032 pixels of Rgba16 take 4032 * 4 * 2 = 32256 bytes.
    impl->strides[0] = size_t(width) * channels * size_t(impl->bitDepth / 8);
    size_t bytes = 0;
    // A wrapped product would allocate a buffer too small for the rows written later. It is
    // reported as bad_alloc, which RethrowAsError passes on unchanged.
    if (__builtin_mul_overflow(impl->strides[0], size_t(height), &bytes)) {
        throw std::bad_alloc();
    }
    impl->interleaved.reset(new uint8_t[bytes]);
    return impl;
}

detail::RowLayout LayoutOf(PixelFormat format)
{
    return format == PixelFormat::Rgba8 || format == PixelFormat::Rgba16 ? detail::RowLayout::Rgba
                                                                         : detail::RowLayout::Rgb;
}

// The RGB rows of the window of a decoded picture into the RGB picture, in
// bands on the pool.
void ConvertToRgb(const detail::DecodedImage& image, const Heif::CropRect& window, detail::ChromaFilter chroma,
                  Picture::Impl& rgb, detail::WorkerPool& pool)
{
    const detail::RgbRowSource rows(image.picture, image.hasAlpha ? &image.alpha : nullptr, image.alphaPremultiplied,
                                    chroma, LayoutOf(rgb.format), rgb.bitDepth, &window);
    const uint32_t bandRows = detail::RgbBandWriter::RANGE_ROWS;
    uint8_t* out = rgb.interleaved.get();
    const size_t stride = rgb.strides[0];
    // The division rounds up so that a short last band is counted. If RANGE_ROWS were 64, 3024
    // rows would make 48 bands, the last starting at row 3008 with 16 rows. Bands cover separate
    // rows, so they need no lock between them.
    pool.ForEach((rgb.height + bandRows - 1) / bandRows, [&](size_t b) {
        const uint32_t first = uint32_t(b) * bandRows;
        rows.RowsInPicture(first, std::min(bandRows, rgb.height - first), out, stride);
    });
}

} // namespace

Picture Photo::Decode(PixelFormat format, const DecodeOptions& options) const
{
    try {
        PoolChoice choice(options);
        detail::WorkerPool& pool = *choice.pool;
        CheckDecodeOptions(options);
        const Heif::DecodePlan plan = m_impl->Plan(options.itemId, options.maxPixels);
        // What was decoded: the samples' layout and colour, the damage.
        auto describe = [&](Picture::Impl& impl, const detail::DecodedImage& image, const detail::PictureInfo& info) {
            impl.info = info;
            impl.colour = ColourOf(info);
            impl.damaged = image.damaged;
            impl.warnings = image.warnings;
        };
        if (format != PixelFormat::Yuv) {
            const bool withAlpha = LayoutOf(format) == detail::RowLayout::Rgba;
            // RGB without alpha leaves the colour as coded: no alpha image
            // is decoded for it.
            const bool decodeAlpha = options.alpha && withAlpha;
            const detail::ChromaFilter chroma = FilterOf(options.chroma);
            // The RGB picture outweighs the memory of more decoders at once:
            // a grid's rows are decoded in pieces where that is shorter.
            const bool pieces = true;
            // The direct way needs a grid shown whole and unturned, so that each decoded band
            // already has its final place in the output. With one thread the ordinary way below is
            // taken.
            if (!options.hasRegion && plan.kind == Heif::ImageKind::GRID &&
                (!options.applyTransforms || plan.transforms.empty()) && pool.Threads() > 1) {
                // Converted band by band as the grid's bands are decoded.
                std::unique_ptr<Picture::Impl> impl = RgbPicture(format, plan.width, plan.height);
                detail::RgbBandWriter writer(plan.width, plan.height, chroma, LayoutOf(format), impl->bitDepth,
                                             impl->interleaved.get(), impl->strides[0], pool);
                detail::DecodedImage image =
                    detail::DecodeImage(plan, options.applyTransforms, decodeAlpha, pool, &writer, pieces);
                // DecodeImage was called without Run, so the strict check is made here, before the
                // picture is finished.
                CheckDamage(options, plan.itemId, image);
                // DecodeImage may decline to stream and return a whole picture instead. The writer
                // is then left aside and the picture is converted in one go. When it did stream,
                // the picture's properties are taken from the writer.
                if (image.streamed) {
                    writer.Finish();
                    describe(*impl, image, writer.Info());
                } else {
                    ConvertToRgb(image, Heif::CropRect{0, 0, plan.width, plan.height}, chroma, *impl, pool);
                    describe(*impl, image, image.picture);
                }
                return Picture(std::move(impl));
            }
            detail::RegionImage decoded = m_impl->Run(plan, options, decodeAlpha, pool, pieces);
            const Heif::CropRect& w = decoded.within;
            std::unique_ptr<Picture::Impl> impl = RgbPicture(format, w.width, w.height);
            ConvertToRgb(decoded.image, w, chroma, *impl, pool);
            describe(*impl, decoded.image, decoded.image.picture);
            return Picture(std::move(impl));
        }
        detail::RegionImage decoded = m_impl->Run(plan, options, options.alpha, pool);
        detail::DecodedImage& image = decoded.image;
        const Heif::CropRect& w = decoded.within;
        auto impl = std::make_unique<Picture::Impl>();
        impl->format = format;
        impl->width = w.width;
        impl->height = w.height;
        describe(*impl, image, image.picture);
        const bool whole = w.left == 0 && w.top == 0 && w.width == image.picture.width && w.height == image.picture.height;
        if (!whole) {
            // Cropping before the copy below means that only the window's rows are copied, and
            // that sizes and strides are those of the window.
            detail::CropRows(image.picture, w);
        }
        detail::Picture packed = detail::CopyToPicture(image.picture);
        // Replaces what describe stored, which was read before the crop, with the description of
        // the packed copy.
        impl->info = packed;
        impl->bitDepth = packed.bitDepth;
        impl->chroma = ChromaOf(packed);
        impl->planeCount = packed.planeCount;
        for (int p = 0; p < packed.planeCount; ++p) {
            impl->strides[p] = packed.RowBytes(p);
            // Each plane is moved after its stride was read, so the samples are not copied a
            // second time.
            impl->planes[p] = std::move(packed.planes[p]);
        }
        if (image.hasAlpha) {
            // The alpha plane gets the same window as the colour planes, to stay aligned with them
            // pixel for pixel.
            if (!whole) {
                detail::CropRows(image.alpha, w);
            }
            detail::Picture alpha = detail::CopyToPicture(image.alpha);
            impl->hasAlpha = true;
            impl->alphaPremultiplied = image.alphaPremultiplied;
            impl->alphaInfo = alpha;
            impl->alpha = std::move(alpha.planes[0]);
        }
        return Picture(std::move(impl));
    } catch (...) {
        RethrowAsError();
    }
    return Picture();
}

DecodeReport Photo::Impl::Encode(const EncodeOptions& e, const DecodeOptions& o, const ByteSink& sink,
                                 const std::string* path) const
{
    CheckEncodeOptions(e);
    PoolChoice choice(o);
    detail::WorkerPool& pool = *choice.pool;
    DecodeReport report;
    const bool y4m = e.format == FileFormat::Y4m;
    const bool png = e.format == FileFormat::Png;

    CheckDecodeOptions(o);
    const Heif::DecodePlan plan = Plan(o.itemId, o.maxPixels);
    report.itemId = plan.itemId;
    std::vector<uint8_t> exif, xmp;
    // Y4M output carries no metadata, so neither item is read for it.
    if (e.metadata && !y4m) {
        // Metadata that cannot be read is left out, and said so; the
        // picture is what was asked for.
        for (bool isExif : {true, false}) {
            // Each kind has its own try, so unreadable Exif does not cost the XMP. The failed
            // vector stays empty, which writes nothing.
            try {
                (isExif ? exif : xmp) = MetadataItem(report.itemId, isExif);
            } catch (const std::exception& ex) {
                report.warnings.push_back(std::string(isExif ? "Exif" : "XMP") + " of item " +
                                          std::to_string(report.itemId) +
                                          " left out: " + detail::FirstLine(GetDescription(ex)));
            }
        }
        // Were a tag of 6 left beside pixels that are already turned, a viewer that honours it
        // would turn them again. With the transforms off the tag stays as it was. Empty data is
        // left alone.
        if (o.applyTransforms) {
            detail::SetExifOrientation(exif, 1); // the picture is turned as shown
        }
    }
    // The strict check comes first, so a damaged picture throws before the report is filled in.
    // Decoder warnings are appended, which keeps the metadata warnings added earlier.
    auto finishReport = [&](const detail::DecodedImage& image, uint32_t width, uint32_t height) {
        CheckDamage(o, plan.itemId, image);
        report.width = width;
        report.height = height;
        report.damaged = image.damaged;
        report.warnings.insert(report.warnings.end(), image.warnings.begin(), image.warnings.end());
    };
    if (e.format == FileFormat::Jpeg) {
        // One APP1 marker holds 65533 bytes after its identifier ("Exif\0\0",
        // the XMP namespace); extended XMP is not written.
        for (auto* data : {&exif, &xmp}) {
            // A marker's length field is 16 bits and counts its own 2 bytes, which leaves 65533.
            // Less the 6-byte Exif identifier that is 65527 bytes, less the 29-byte XMP one 65504.
            // Exif of 65528 bytes is left out with a warning.
            const size_t room = data == &exif ? 65533 - 6 : 65533 - 29;
            if (data->size() > room) {
                report.warnings.push_back(std::string(data == &exif ? "Exif" : "XMP") + " of item " +
                                          std::to_string(report.itemId) + " left out: " +
                                          std::to_string(data->size()) + " bytes do not fit in a JPEG marker");
                data->clear();
            }
        }
    }
    detail::JpegOptions jpeg;
    jpeg.quality = e.jpegQuality;
    jpeg.force444 = e.jpeg444;
    jpeg.chroma = FilterOf(e.chroma);
    // Copied after the size check above, so data too large for a marker is already cleared. The
    // ICC profile is not known until the decode and is added further down.
    jpeg.exif = exif;
    jpeg.xmp = xmp;

    // YUV4MPEG2 to a regular file is written band by band as the bands are
    // decoded (a grid that needs no transform).
    if (!o.hasRegion && y4m && path && detail::Y4MBandWriter::CanWrite(*path)) {
        detail::Y4MBandWriter bands(*path);
        detail::DecodedImage image = detail::DecodeImage(plan, o.applyTransforms, false, pool, &bands);
        // When the bands were streamed the samples are already in the file, and the size comes
        // from the plan. Otherwise the picture was decoded whole and is written now. In both cases
        // a strict failure is thrown before the output is completed.
        if (image.streamed) {
            finishReport(image, plan.width, plan.height);
            bands.Finish();
            return report;
        }
        finishReport(image, image.picture.width, image.picture.height);
        detail::WriteY4M(image.picture, *path);
        return report;
    }

    // Of the three formats only PNG takes alpha, so for the others the alpha image is not even
    // decoded.
    detail::RegionImage decoded = Run(plan, o, png && o.alpha, pool);
    detail::DecodedImage& image = decoded.image;
    const Heif::CropRect& w = decoded.within;
    const bool whole = w.left == 0 && w.top == 0 && w.width == image.picture.width && w.height == image.picture.height;
    finishReport(image, w.width, w.height);
#ifdef __GLIBC__
    if (!o.pool) {
        // What the decoders freed stays with the malloc arenas of the
        // threads that freed it (about a megabyte each); give it back before
        // the output's buffers are taken.
        malloc_trim(0);
    }
#endif
    // Must come before the code below that reads the profile: the PNG encoder takes it from this
    // picture, and the JPEG options copy it.
    if (!e.metadata) {
        image.picture.icc.clear();
    }
    if (y4m) {
        // Y4M rows are written as they lie in the picture, so the window is cut out first. The PNG
        // and JPEG encoders are given the window instead and leave the picture as it is.
        if (!whole) {
            detail::CropRows(image.picture, w);
        }
        if (path) {
            detail::WriteY4M(image.picture, *path);
        } else {
            const std::string header = detail::Y4MHeader(image.picture);
            sink(reinterpret_cast<const uint8_t*>(header.data()), header.size());
            // The planes follow one another, each row by row, since rows are separate pointers and
            // need not be contiguous. RowBytes leaves any padding out.
            for (int p = 0; p < image.picture.planeCount; ++p) {
                for (const uint8_t* row : image.picture.planes[p].rows) {
                    sink(row, image.picture.RowBytes(p));
                }
            }
        }
        return report;
    }
    if (png) {
        detail::PngOutputOptions options;
        options.level = e.pngLevel;
        options.pool = &pool; // the decode's: a shared pool's threads are the batch's
        options.threads = pool.Threads();
        options.shift16 = e.png16 == Png16::Shift;
        options.chroma = FilterOf(e.chroma);
        options.exif = std::move(exif);
        options.hasWindow = !whole;
        options.window = w;
        detail::EncodePicturePng(image.picture, image.hasAlpha ? &image.alpha : nullptr, image.alphaPremultiplied,
                                 options, sink);
        return report;
    }
    // Taken here because the profile comes with the decoded picture and has been cleared by now if
    // metadata is not wanted.
    jpeg.icc = image.picture.icc;
    detail::EncodePictureJpeg(image.picture, whole ? nullptr : &w, jpeg, pool, sink);
    return report;
}

DecodeReport Photo::DecodeToFile(const std::string& path, const EncodeOptions& encode,
                                 const DecodeOptions& options) const
{
    try {
        // These conditions match those of Encode's band branch and must stay in step with them.
        // The sink passed here is empty and would throw if called, so this call relies on Encode
        // writing to the path.
        if (encode.format == FileFormat::Y4m && path != "-" && !options.hasRegion &&
            detail::Y4MBandWriter::CanWrite(path)) {
            return m_impl->Encode(encode, options, ByteSink(), &path);
        }
        detail::OutputFile out(path);
        DecodeReport report =
            m_impl->Encode(encode, options, [&](const uint8_t* data, size_t size) { out.Write(data, size); }, nullptr);
        // Reached only when Encode has returned. If it throws, out is destroyed without this call.
        out.Close();
        return report;
    } catch (...) {
        RethrowAsError();
    }
    return {};
}

DecodeReport Photo::DecodeTo(const ByteSink& sink, const EncodeOptions& encode, const DecodeOptions& options) const
{
    // Checked first, as an empty function would throw only when called, after a full decode. An
    // exception from the caller's sink passes through the handler below and is turned into an
    // Error like any other.
    if (!sink) {
        Invalid("No sink");
    }
    try {
        return m_impl->Encode(encode, options, sink, nullptr);
    } catch (...) {
        RethrowAsError();
    }
    return {};
}

std::vector<uint8_t> Photo::DecodeToMemory(const EncodeOptions& encode, const DecodeOptions& options,
                                           DecodeReport* report) const
{
    std::vector<uint8_t> out;
    // The pieces arrive in output order and are appended. If the decode throws, the caller gets no
    // partial buffer, and the report is left untouched.
    DecodeReport r = DecodeTo([&](const uint8_t* data, size_t size) { out.insert(out.end(), data, data + size); },
                              encode, options);
    if (report) {
        *report = std::move(r);
    }
    return out;
}

// ---------------------------------------------------------------- encoding held pictures

void EncodePicture(const Picture& picture, const EncodeOptions& e, const ByteSink& sink)
{
    if (!sink) {
        Invalid("No sink");
    }
    CheckEncodeOptions(e);
    // The picture is only read from here on; what has to differ, such as a dropped profile, is
    // changed in a copy.
    const Picture::Impl& p = picture.GetImpl();
    if (p.width == 0 || p.height == 0) {
        Invalid("The picture is empty");
    }
    try {
        // Each call makes its own pool with a thread for each available core, as EncodeOptions
        // names none.
        detail::WorkerPool pool(detail::AvailableCores());
        detail::PictureInfo colour = p.info;
        if (!e.metadata) {
            colour.icc.clear();
        }
        if (p.format == PixelFormat::Yuv) {
            // Rows over the picture's planes, only read.
            detail::RowPicture rows;
            static_cast<detail::PictureInfo&>(rows) = p.info;
            // The description copied above still holds the picture's profile, so it is replaced by
            // the one that may have been cleared.
            rows.icc = colour.icc;
            for (int k = 0; k < p.planeCount; ++k) {
                detail::RowPlane& plane = rows.planes[k];
                plane.width = p.planes[k].width;
                plane.height = p.planes[k].height;
                for (uint32_t y = 0; y < plane.height; ++y) {
                    // The row type wants pointers that are not const, hence the cast. They point
                    // into the picture's own buffers, so no samples are copied and the picture
                    // must live until the encoder returns.
                    plane.rows.push_back(const_cast<uint8_t*>(p.planes[k].data.data()) + y * p.strides[k]);
                }
            }
            detail::RowPicture alpha;
            if (p.hasAlpha) {
                static_cast<detail::PictureInfo&>(alpha) = p.alphaInfo;
                alpha.planes[0].width = p.alpha.width;
                alpha.planes[0].height = p.alpha.height;
                // Picture stores no stride for alpha; the rows are packed, so it is computed.
                const size_t stride = size_t(p.alpha.width) * size_t(p.alphaInfo.bytesPerSample);
                for (uint32_t y = 0; y < p.alpha.height; ++y) {
                    alpha.planes[0].rows.push_back(const_cast<uint8_t*>(p.alpha.data.data()) + y * stride);
                }
            }
            switch (e.format) {
            case FileFormat::Y4m: {
                const std::string header = detail::Y4MHeader(rows);
                sink(reinterpret_cast<const uint8_t*>(header.data()), header.size());
                for (int k = 0; k < rows.planeCount; ++k) {
                    // A held plane has no padding between its rows, so it goes out in a single
                    // call, unlike the row-by-row loop in Encode.
                    sink(p.planes[k].data.data(), p.planes[k].data.size());
                }
                return;
            }
            case FileFormat::Png: {
                detail::PngOutputOptions options;
                options.level = e.pngLevel;
                options.pool = &pool;
                options.threads = pool.Threads();
                options.shift16 = e.png16 == Png16::Shift;
                options.chroma = FilterOf(e.chroma);
                detail::EncodePicturePng(rows, p.hasAlpha ? &alpha : nullptr, p.alphaPremultiplied, options, sink);
                return;
            }
            case FileFormat::Jpeg: {
                detail::JpegOptions options;
                options.quality = e.jpegQuality;
                options.force444 = e.jpeg444;
                options.chroma = FilterOf(e.chroma);
                options.icc = colour.icc;
                detail::EncodePictureJpeg(rows, nullptr, options, pool, sink);
                return;
            }
            }
        }
        // Interleaved RGB or RGBA.
        const bool withAlpha = p.format == PixelFormat::Rgba8 || p.format == PixelFormat::Rgba16;
        const int bytes = p.bitDepth / 8;
        const unsigned channels = withAlpha ? 4 : 3;
        const uint8_t* data = picture.Data();
        const size_t stride = p.strides[0];
        // There is no conversion back from RGB, so such a picture is refused. Thrown inside the
        // try, the Error keeps its InvalidArgument code.
        if (e.format == FileFormat::Y4m) {
            Invalid("YUV4MPEG2 output needs a Yuv picture");
        }
        if (e.format == FileFormat::Png) {
            detail::PngFormat format;
            format.width = p.width;
            format.height = p.height;
            format.bitDepth = p.bitDepth;
            format.color = withAlpha ? detail::PngColor::Rgba : detail::PngColor::Rgb;
            detail::PngOutputOptions options;
            options.level = e.pngLevel;
            options.pool = &pool;
            options.threads = pool.Threads();
            // The colour description goes through PngOptionsFor because these samples come without
            // a picture structure the encoder could read it from.
            detail::EncodePng(format, data, stride, detail::PngOptionsFor(colour, options), sink);
            return;
        }
        detail::JpegOptions options;
        options.quality = e.jpegQuality;
        options.force444 = e.jpeg444;
        options.icc = colour.icc;
        // Asks about the coded source, not the RGB samples, which have full colour regardless.
        // Three planes are required because ChromaOf also answers Yuv444 for a description with no
        // planes.
        const bool source444 = p.info.planeCount == 3 && ChromaOf(p.info) == Chroma::Yuv444;
        detail::EncodeJpeg(
            p.width, p.height, false, source444,
            [&](uint32_t first, uint32_t count, uint8_t* dst, size_t dstStride) {
                // Fills the rows the encoder asks for, counted from first, as packed 8-bit RGB.
                // Source pixels are channels samples apart and only the first three are read, so
                // alpha is dropped.
                for (uint32_t k = 0; k < count; ++k) {
                    const uint8_t* src = data + size_t(first + k) * stride;
                    uint8_t* out = dst + size_t(k) * dstStride;
                    for (uint32_t x = 0; x < p.width; ++x) {
                        for (unsigned c = 0; c < 3; ++c) {
                            const size_t i = size_t(x) * channels + c;
                            if (bytes == 1) {
                                out[3 * size_t(x) + c] = src[i];
                            } else {
                                uint16_t v;
                                // The copy reads the sample in native byte order without needing
                                // the byte pointer to be aligned for 16 bits.
                                std::memcpy(&v, src + 2 * i, 2);
                                // Scales 0..65535 to 0..255 and rounds to nearest, where dropping
                                // the low byte would round down. 65535 gives 255, 128 gives 0 and
                                // 129 gives 1. The largest product, 65535 * 255 plus 32767, fits
                                // in 32 bits.
                                out[3 * size_t(x) + c] = uint8_t((uint32_t(v) * 255 + 32767) / 65535);
                            }
                        }
                    }
                }
            },
            options, pool, sink);
    } catch (...) {
        RethrowAsError();
    }
}

} // namespace Photo
} // namespace Velkor

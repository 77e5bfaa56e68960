// The public C++ API's files: a Photo holds the file's bytes and its parsed
// model; every decode makes its own plan, decoders and buffers from them.

#include "velkor/photo/Photo.h"

#include <algorithm>

#include "Core/Exception.h"
#include "Core/detail/LibAvCodec.h"
#include "metadata.h"
#include "photo_internal.h"
#include "Core/Files.h"
#include "region.h"

namespace Velkor {
namespace Photo {

// Turns a file's bytes into a Photo and answers what is asked of it: the image list, metadata,
// colour, and the way a plan is decoded. The opening calls all end in Open, which parses bytes
// that must already be in place. The image list is built once, on first need, and Find, Image and
// Colour rest on it. ImageItem turns an item ID into a checked image item, Plan builds a decode
// plan from that item, and Run chooses between the fitted, frame, region and whole-picture
// decodes.
const char* Version() { return VELKOR_PHOTO_VERSION; }

void LoadDecoders()
{
    detail::Call([] { detail::RequireDecoders(); });
}

void detail::RequireDecoders() { (void)Velkor::detail::LibAvCodec(); }

namespace {

using detail::CheckDamage;
using detail::CheckDecodeOptions;
using detail::CheckEncodeOptions;
using detail::ChromaOf;
using detail::FilterOf;
using detail::Invalid;
using detail::PoolChoice;
using detail::RectOf;

// The first coded picture a plan decodes: its configuration gives the
// image's bit depth and chroma.
const Heif::DecodePlan& FirstCoded(const Heif::DecodePlan& plan)
{
    const Heif::DecodePlan* p = &plan;
    // Follows the first input down until a coded image or a grid, so a derived image over a grid
    // gives the grid. A plan without inputs ends the walk too, so the result may be neither kind
    // and the caller has to test it. The reference points into the plan given.
    while ((p->kind != Heif::ImageKind::CODED && p->kind != Heif::ImageKind::GRID) && !p->inputs.empty()) {
        p = &p->inputs[0];
    }
    return *p;
}

} // namespace

const Heif::Item& Photo::Impl::ImageItem(uint32_t itemId) const
{
    const uint32_t id = Resolve(itemId);
    // Tested before the lookup, so that a file with only tracks gets a message that says so, not
    // one about a missing item.
    if (!file->hasMeta) {
        Invalid("The file has no image items, only tracks (decode a frame of one)");
    }
    const Heif::Item* item = file->FindItem(id);
    if (!item) {
        Invalid("The file has no item " + std::to_string(id));
    }
    if (!Heif::HeifFile::IsImageType(item->type)) {
        Invalid("Item " + std::to_string(id) + " of type " + Heif::QuoteFourCC(item->type) + " is not an image");
    }
    return *item;
}

Heif::DecodePlan Photo::Impl::Plan(uint32_t itemId, uint64_t maxPixels, bool structureOnly) const
{
    Heif::DemuxLimits limits;
    limits.maxPixels = maxPixels;
    limits.maxPlanBytes = options.maxPlanBytes;
    limits.structureOnly = structureOnly;
    // The tiles' data stay in the Photo's bytes, which outlive its plans.
    limits.borrowTiles = true;
    // Going through ImageItem refuses IDs that are not images and gives MakeDecodePlan the
    // resolved ID.
    return Heif::MakeDecodePlan(*file, ImageItem(itemId).id, limits);
}

detail::PreparedGainMap Photo::Impl::GainMapFor(const Heif::DecodePlan& plan, const DecodeOptions& o,
                                                detail::WorkerPool& pool) const
{
    // The region's origin is passed on so that the map lines up with the part decoded, not with
    // the whole picture's corner. The budgets are the same as for the picture's own plan.
    Heif::DemuxLimits limits;
    limits.maxPixels = o.maxPixels;
    limits.maxPlanBytes = options.maxPlanBytes;
    detail::PreparedGainMap gainMap = detail::PrepareGainMap(
        *file, plan, o.applyTransforms, o.hasRegion ? o.region.x : 0, o.hasRegion ? o.region.y : 0, limits, pool);
    if (o.strict && !gainMap.warnings.empty()) {
        throw Error(Error::Code::BadFile, gainMap.warnings[0]);
    }
    uint32_t width = 0, height = 0, fitWidth = 0, fitHeight = 0;
    if (FittedSize(plan, o, width, height, fitWidth, fitHeight)) {
        // The rendition's pixels are those of the picture scaled down: the
        // centre of pixel x is at (x + 1/2) * width / fitWidth of the picture.
        detail::Affine scale;
        // For a picture 4000 wide fitted to 1000, a is 4 and c is 4 / 2 - 0.5 = 1.5: pixel 0 lands
        // at 1.5, the middle of pixels 0 to 3, and pixel 1 at 5.5.
        scale.a = double(width) / fitWidth;
        scale.e = double(height) / fitHeight;
        scale.c = scale.a / 2 - 0.5;
        scale.f = scale.e / 2 - 0.5;
        // Scale leads from rendition to picture and toMap from picture to map, so scale has to act
        // first.
        gainMap.geometry.toMap = gainMap.geometry.toMap.After(scale);
    }
    return gainMap;
}

const GainMapInfo& Photo::Impl::GainMapOf(uint32_t itemId) const
{
    // A listed image answers from the list, where only top-level images were searched for a gain
    // map; those listed in another role have the default GainMapInfo.
    if (const ImageInfo* info = Find(itemId)) {
        return info->gainMap;
    }
    // Images outside the list are searched on first request and kept. The reference returned is
    // used after the lock is gone, so the container must not move its elements on insertion. A
    // search that throws stores nothing and is tried again next time.
    std::lock_guard<std::mutex> lock(gainMapsMutex);
    auto found = gainMaps.find(itemId);
    if (found == gainMaps.end()) {
        found = gainMaps.emplace(itemId, detail::FindGainMap(*file, itemId).info).first;
    }
    return found->second;
}

void Photo::Impl::List() const
{
    // When the function throws, call_once leaves the flag unset and the next caller starts over.
    // That is why the work goes into local vectors, which reach the members only at the end: a
    // half-made list is never seen.
    std::call_once(listed, [this] {
        std::vector<ImageInfo> list;
        std::vector<Heif::ColourInfo> colourList;
        auto add = [&](uint32_t id, ImageRole role, uint32_t master) {
            // The first role an item gets is the one it keeps, and a thumbnail shared by two
            // images is listed under the first.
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
            try {
                // The structure only: the pixel budget is the decode's.
                const Heif::DecodePlan plan = Plan(id, UINT64_MAX, true);
                info.width = plan.outputWidth;
                info.height = plan.outputHeight;
                info.hasAlpha = !plan.alpha.empty();
                info.premultipliedAlpha = plan.alphaPremultiplied;
                const Heif::DecodePlan& coded = FirstCoded(plan);
                const bool isCoded = coded.kind == Heif::ImageKind::CODED || coded.kind == Heif::ImageKind::GRID;
                // When the walk ended on neither a coded image nor a grid, there is no format to
                // read: depth 0, unknown chroma and an empty codec name say so.
                info.bitDepth = isCoded ? coded.format.bitDepth : 0;
                info.chroma = isCoded ? ChromaOf(coded.format.chromaFormat) : Chroma::Unknown;
                info.codec = isCoded ? Heif::CodecName(coded.format.codec) : "";
                colour = plan.colour;
            } catch (const std::bad_alloc&) {
                // Passed on, not recorded: lack of memory is no property of the image, and the
                // list would keep it for good.
                throw;
            } catch (const std::exception& e) {
                // An image that cannot be planned stays in the list with the reason, and its size
                // is taken from the file's properties instead.
                info.decodable = false;
                info.notDecodableReason = detail::FirstLine(GetDescription(e));
                if (const Heif::Property* ispe = file->FindProperty(*item, Heif::MakeFourCC("ispe"))) {
                    info.width = ispe->ispeWidth;
                    info.height = ispe->ispeHeight;
                    const Heif::Property* irot = file->FindProperty(*item, Heif::MakeFourCC("irot"));
                    // The irot angle counts quarter turns and ispe gives the size before them, so
                    // an odd angle swaps the sides: 4032 x 3024 with angle 1 is listed as 3024 x
                    // 4032.
                    if (irot && irot->irotAngle % 2 == 1) {
                        std::swap(info.width, info.height);
                    }
                }
            }
            if (role == ImageRole::TopLevel) {
                try {
                    info.gainMap = detail::FindGainMap(*file, id).info;
                } catch (const std::bad_alloc&) {
                    throw;
                } catch (const std::exception& e) {
                    // A gain map that cannot be read does not make its image undecodable; only the
                    // problem is noted.
                    info.gainMap.problem = detail::FirstLine(GetDescription(e));
                }
            }
            // Both vectors grow together, as Colour finds an image's colour by its index in the
            // list.
            list.push_back(std::move(info));
            colourList.push_back(std::move(colour));
        };
        std::vector<uint32_t> top = file->GetTopLevelImages();
        // The primary image is listed even when the file does not count it among the top-level
        // ones, and then comes first.
        if (std::find(top.begin(), top.end(), primary) == top.end()) {
            top.insert(top.begin(), primary);
        }
        // All top-level images go in before any thumbnail or auxiliary image. In a single loop, an
        // item that is both could be taken as a thumbnail first and lose its top-level role.
        for (uint32_t id : top) {
            add(id, ImageRole::TopLevel, 0);
        }
        for (uint32_t id : top) {
            for (uint32_t thumbnail : Heif::GetThumbnails(*file, id)) {
                add(thumbnail, ImageRole::Thumbnail, id);
            }
            for (const Heif::AuxiliaryImage& a : Heif::GetAuxiliaryImages(*file, id)) {
                const size_t before = list.size();
                add(a.itemId, ImageRole::Auxiliary, id);
                // When add skipped the item, the last entry belongs to another image and must not
                // get this type and kind.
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

const ImageInfo* Photo::Impl::Find(uint32_t itemId) const
{
    List();
    const uint32_t id = Resolve(itemId);
    // The pointer returned stays valid as long as the Photo, because the list is not changed once
    // it is made.
    for (const ImageInfo& info : images) {
        if (info.itemId == id) {
            return &info;
        }
    }
    return nullptr;
}

std::vector<uint8_t> Photo::Impl::MetadataItem(uint32_t itemId, bool exif) const
{
    const Heif::ImageMetadata m = Heif::GetMetadata(*file, ImageItem(itemId).id);
    const std::vector<uint32_t>& items = exif ? m.exif : m.xmp;
    // No item gives an empty result, not an error. Of several, only the first is read; Exif is
    // then cut to its TIFF data, while XMP is returned as stored.
    if (items.empty()) {
        return {};
    }
    std::vector<uint8_t> data = file->GetItemData(file->GetItem(items[0]));
    return exif ? detail::ExifTiff(data) : data;
}

detail::RegionImage Photo::Impl::Run(const Heif::DecodePlan& plan, const DecodeOptions& o, bool withAlpha,
                                     detail::WorkerPool& pool, bool columnPieces) const
{
    if (Fits(plan, o)) {
        return RunFitted(plan, o, withAlpha, pool); // a frame too: decoded whole below, then scaled
    }
    if (WantsFrame(o)) {
        return RunFrame(o, pool);
    }
    detail::RegionImage out;
    if (o.hasRegion) {
        // The region is checked against the plan, so a bad one is refused before anything is
        // decoded.
        const std::string problem = detail::RegionProblem(plan, o.applyTransforms, RectOf(o.region));
        if (!problem.empty()) {
            Invalid(problem);
        }
        out = detail::DecodeRegion(plan, o.applyTransforms, withAlpha, pool, RectOf(o.region));
    } else {
        out.image = detail::DecodeImage(plan, o.applyTransforms, withAlpha, pool, nullptr, columnPieces);
        // A whole decode has nothing around the wanted pixels, so the window is the full picture
        // from 0, 0.
        out.within = Heif::CropRect{0, 0, out.image.picture.width, out.image.picture.height};
    }
    CheckDamage(o, plan.itemId, out.image);
    return out;
}

Photo::Photo(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defaulted here and not in the class, since unique_ptr can only destroy Impl where its definition
// is known.
Photo::~Photo() = default;

namespace {

// Parses the bytes the Photo holds.
std::unique_ptr<Photo> Open(std::unique_ptr<detail::ApiAccess::PhotoImpl> impl, const OpenOptions& options)
{
    impl->options = options;
    // The parser gets the pointer and size as they stand, so the caller must have set both before.
    impl->file = std::make_unique<Heif::HeifFile>(impl->bytes, impl->size);
    impl->primary = impl->file->hasMeta ? Heif::GetPrimaryImage(*impl->file) : 0; // else an image sequence
    return detail::ApiAccess::Wrap(std::move(impl));
}

} // namespace

std::unique_ptr<Photo> Photo::OpenFile(const std::string& path, const OpenOptions& options)
{
    // The temporary from ReadFile binds to the vector overload, so the file's bytes are moved in,
    // not copied.
    return detail::Call([&] { return OpenMemory(Velkor::ReadFile(path), options); });
}

std::unique_ptr<Photo> Photo::OpenMemory(const void* data, size_t size, const OpenOptions& options)
{
    if (!data && size != 0) {
        Invalid("No data");
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Copies the bytes, so the caller may free its buffer after the call. A null pointer with size
    // 0 makes an empty vector.
    return OpenMemory(std::vector<uint8_t>(bytes, bytes + size), options);
}

std::unique_ptr<Photo> Photo::OpenMemory(std::vector<uint8_t>&& data, const OpenOptions& options)
{
    return detail::Call([&] {
        auto impl = std::make_unique<Impl>();
        impl->owned = std::move(data);
        // Taken after the move, from the vector that stays in Impl. Handing the unique_ptr on
        // leaves Impl where it is, so the pointer holds.
        impl->bytes = impl->owned.data();
        impl->size = impl->owned.size();
        return Open(std::move(impl), options);
    });
}

std::unique_ptr<Photo> Photo::OpenBorrowed(const void* data, size_t size, std::function<void()> release,
                                           const OpenOptions& options)
{
    // From here the release is the Photo's, or, when it cannot be made, is
    // called on the way out.
    Impl::Release guard;
    // Taken over before the first check, so that even the refusal of null data below releases the
    // caller's buffer.
    guard.release = std::move(release);
    if (!data && size != 0) {
        Invalid("No data");
    }
    return detail::Call([&] {
        auto impl = std::make_unique<Impl>();
        impl->release.release = std::move(guard.release);
        // A moved-from std::function may still hold its target, so it is cleared: the release must
        // run once, from now on by Impl, also when parsing fails.
        guard.release = nullptr;
        impl->bytes = static_cast<const uint8_t*>(data);
        impl->size = size;
        return Open(std::move(impl), options);
    });
}

uint32_t Photo::PrimaryItemId() const { return m_impl->primary; }

const std::vector<ImageInfo>& Photo::Images() const
{
    // The return type is spelled out because a lambda would otherwise return the vector by value,
    // and the reference would be to a copy.
    return detail::Call([&]() -> const std::vector<ImageInfo>& {
        m_impl->List();
        return m_impl->images;
    });
}

const ImageInfo& Photo::Image(uint32_t itemId) const
{
    const ImageInfo* info = detail::Call([&] { return m_impl->Find(itemId); });
    if (!info) {
        Invalid("The file has no image of item ID " + std::to_string(m_impl->Resolve(itemId)));
    }
    return *info;
}

std::vector<uint8_t> Photo::Exif(uint32_t itemId) const
{
    return detail::Call([&] { return m_impl->MetadataItem(itemId, true); });
}

std::vector<uint8_t> Photo::Xmp(uint32_t itemId) const
{
    return detail::Call([&] { return m_impl->MetadataItem(itemId, false); });
}

std::vector<uint8_t> Photo::Icc(uint32_t itemId) const { return Colour(itemId).iccProfile; }

ColourDescription Photo::Colour(uint32_t itemId) const
{
    return detail::Call([&] {
        // Called only for its checks: an ID that is no image item is refused before the list is
        // made.
        m_impl->ImageItem(itemId);
        Heif::ColourInfo colour;
        m_impl->List();
        const ImageInfo* info = m_impl->Find(itemId);
        if (info) {
            // Find returns a pointer into images, so the difference is the index, which is the
            // same in colours.
            colour = m_impl->colours[size_t(info - m_impl->images.data())];
        } else {
            // An image item that is not in the list still has a colour, read from a plan of its
            // structure alone.
            colour = m_impl->Plan(itemId, UINT64_MAX, true).colour;
        }
        ColourDescription c;
        // Without an nclx description the fields keep the defaults of ColourDescription; an ICC
        // profile is passed on either way.
        if (colour.hasNclx) {
            c.colourPrimaries = colour.nclx.colour_primaries;
            c.transferCharacteristics = colour.nclx.transfer_characteristics;
            c.matrixCoefficients = colour.nclx.matrix_coefficients;
            c.fullRange = colour.nclx.full_range_flag;
        }
        c.iccProfile = colour.icc;
        return c;
    });
}

} // namespace Photo
} // namespace Velkor

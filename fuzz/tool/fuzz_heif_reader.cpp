// The HEIF reader and demuxer on arbitrary bytes: parsing, item data, the
// lookups, and the decode plan of every item (which reads grid and overlay
// payloads, walks derived images and resolves transforms). The only failure
// they may report is a Velkor::Exception with a message (the demuxer's
// clear errors); anything else (another exception, a crash, a sanitizer
// report) is a finding.
//
// Every plan that is built must keep the promises the demuxer makes to the
// decoders (HeifDemuxer.h): pictures within the pixel budget; for a grid of
// coded tiles, rows x columns tiles with columns = ceil(width / tile width)
// and rows = ceil(height / tile height), one packet of exactly the tiles'
// data in tile order, and a format the host can build; the transforms'
// sizes chained from the reconstructed image to the output; derived images
// no deeper than the limit; an alpha plan of the image's own size. The
// tracks' sample tables and the plans of their frames are checked alike.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "Core/Exception.h"
#include "FuzzAllowed.h"
#include "Heif/HeifDemuxer.h"

using namespace Velkor::Heif;

namespace {

// Small limits keep the fuzzer on the logic, not on copies.
constexpr uint64_t MAX_PIXELS = 1 << 20;

template <class F>
void Demuxer(F&& f)
{
    try {
        f();
    } catch (const Velkor::Exception& e) {
        if (Velkor::GetDescription(e).empty()) {
            FuzzAllowed::Finding("a demuxer failure without a message");
        }
    }
}

void CheckPlan(const HeifFile& file, const DecodePlan& plan, unsigned depth, uint64_t& pictures)
{
    if (depth > MAX_DERIVATION_DEPTH + 1) {
        FuzzAllowed::Finding("derived images nested beyond the limit");
    }
    if (plan.width == 0 || plan.height == 0 || uint64_t(plan.width) * plan.height > MAX_PIXELS) {
        FuzzAllowed::Finding("a picture outside the pixel budget");
    }
    // The transforms' sizes, chained.
    uint64_t w = plan.width, h = plan.height;
    for (const Transform& t : plan.transforms) {
        if (t.kind == Transform::ROTATE) {
            if (t.quarterTurns < 1 || t.quarterTurns > 3) {
                FuzzAllowed::Finding("rotation of no quarter turn");
            }
            if (t.quarterTurns != 2) {
                std::swap(w, h);
            }
        } else if (t.kind == Transform::CROP) {
            if (t.rect.width == 0 || t.rect.height == 0 || uint64_t(t.rect.left) + t.rect.width > w ||
                uint64_t(t.rect.top) + t.rect.height > h) {
                FuzzAllowed::Finding("crop outside the picture it applies to");
            }
            w = t.rect.width;
            h = t.rect.height;
        } else if (t.mirrorMode > 1) {
            FuzzAllowed::Finding("mirror mode");
        }
    }
    if (w != plan.outputWidth || h != plan.outputHeight) {
        FuzzAllowed::Finding("output size does not follow from the transforms");
    }
    switch (plan.kind) {
    case ImageKind::CODED:
        pictures += 1 + plan.referencePackets.size();
        if (plan.format.width != plan.width || plan.format.height != plan.height ||
            plan.packet != file.GetItemData(file.GetItem(plan.itemId))) {
            FuzzAllowed::Finding("coded plan");
        }
        CreateFormat(plan);
        break;
    case ImageKind::GRID: {
        const CodedFormat& f = plan.format;
        pictures += plan.tileItems.size();
        if (f.tileWidth == 0 || f.tileHeight == 0 || f.width != plan.width || f.height != plan.height ||
            f.columns != (uint64_t(plan.width) + f.tileWidth - 1) / f.tileWidth ||
            f.rows != (uint64_t(plan.height) + f.tileHeight - 1) / f.tileHeight ||
            plan.tileItems.size() != uint64_t(f.columns) * f.rows || plan.tileOffsets.size() != plan.tileItems.size()) {
            FuzzAllowed::Finding("grid geometry the grid decoder would not infer");
        }
        size_t offset = 0;
        std::set<const Property*> compared;
        for (size_t i = 0; i < plan.tileItems.size(); ++i) {
            const Item& tile = file.GetItem(plan.tileItems[i]);
            const std::vector<uint8_t> data = file.GetItemData(tile);
            if (plan.tileOffsets[i] != offset || offset + data.size() > plan.packet.size() ||
                !std::equal(data.begin(), data.end(), plan.packet.begin() + static_cast<long>(offset))) {
                FuzzAllowed::Finding("grid packet is not the tiles' data in tile order");
            }
            // Each distinct property compared once: tiles share them.
            // Each tile's configuration of the grid's codec is the plan's
            // (a JPEG tile may have none, and the plan then none either).
            const uint32_t configType = f.codec == Codec::AV1    ? MakeFourCC("av1C")
                                        : f.codec == Codec::AVC  ? MakeFourCC("avcC")
                                        : f.codec == Codec::JPEG ? MakeFourCC("jpgC")
                                                                 : MakeFourCC("hvcC");
            const Property* config = file.FindProperty(tile, configType);
            const std::vector<uint8_t>* record = config == nullptr               ? nullptr
                                                 : f.codec == Codec::AV1  ? &config->av1C
                                                 : f.codec == Codec::AVC  ? &config->avcC
                                                 : f.codec == Codec::JPEG ? &config->jpgC
                                                                          : &config->hvcC;
            if ((record == nullptr && !(f.codec == Codec::JPEG && f.configuration.empty())) ||
                (record != nullptr && compared.insert(config).second && *record != f.configuration)) {
                FuzzAllowed::Finding("a tile of another configuration");
            }
            offset += data.size();
        }
        if (offset != plan.packet.size()) {
            FuzzAllowed::Finding("grid packet longer than its tiles");
        }
        CreateFormat(plan);
        CreatePacket(plan.packet);
        break;
    }
    case ImageKind::TILED:
    case ImageKind::OVERLAY:
        if (plan.inputs.size() != plan.placements.size() || plan.inputs.empty()) {
            FuzzAllowed::Finding("inputs without placements");
        }
        break;
    case ImageKind::IDENTITY:
        if (plan.inputs.size() != 1 || plan.width != plan.inputs[0].outputWidth ||
            plan.height != plan.inputs[0].outputHeight) {
            FuzzAllowed::Finding("identity plan");
        }
        break;
    }
    for (const DecodePlan& input : plan.inputs) {
        CheckPlan(file, input, depth + 1, pictures);
    }
    if (plan.alpha.size() > 1 ||
        (!plan.alpha.empty() && (plan.alpha[0].outputWidth != plan.width || plan.alpha[0].outputHeight != plan.height))) {
        FuzzAllowed::Finding("alpha plan");
    }
    for (const DecodePlan& alpha : plan.alpha) {
        uint64_t alphaPictures = 0;
        CheckPlan(file, alpha, 0, alphaPictures);
    }
}

// A track's table and the plan of its frames keep what the reader and the
// demuxer promise: no sample outside the file, a track with a problem has
// no samples, the frames in presentation order and each a sample of the
// track, decoding started at a sync sample.
void CheckTrack(const HeifFile& file, const Track& track)
{
    if (!track.problem.empty() && !track.samples.empty()) {
        FuzzAllowed::Finding("a track with a problem has samples");
    }
    if (track.samples.size() > MAX_SAMPLES) {
        FuzzAllowed::Finding("more samples than the limit");
    }
    for (const Sample& s : track.samples) {
        if (s.offset > file.GetFileSize() || s.size > file.GetFileSize() - s.offset ||
            s.descriptionIndex == 0 || s.descriptionIndex > track.sampleEntries.size()) {
            FuzzAllowed::Finding("a sample outside the file or of no description");
        }
        file.GetSampleData(s);
    }
    Demuxer([&] {
        DemuxLimits limits;
        limits.maxPixels = MAX_PIXELS;
        const SequencePlan plan = MakeSequencePlan(file, track.id, limits);
        if (plan.frames.empty() || plan.frames.size() > track.samples.size() || plan.rateDen == 0 ||
            plan.rateNum == 0 || uint64_t(plan.picture.width) * plan.picture.height > MAX_PIXELS) {
            FuzzAllowed::Finding("sequence plan");
        }
        for (size_t k = 0; k < plan.frames.size(); ++k) {
            const SequenceFrame& f = plan.frames[k];
            if (f.sample >= track.samples.size() || (k > 0 && f.time < plan.frames[k - 1].time)) {
                FuzzAllowed::Finding("frames out of order or of no sample");
            }
            const uint32_t start = SyncSampleBefore(track, f.sample);
            if (start > f.sample || (start != 0 && !track.samples[start].sync)) {
                FuzzAllowed::Finding("decoding started past its frame or at no sync sample");
            }
        }
        CreateFormat(plan.picture);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Demuxer([&] {
        HeifFile file(data, size);
        for (const Item& item : file.items) {
            Demuxer([&] {
                file.GetTransforms(item);
                GetAuxiliaryImages(file, item.id);
                GetThumbnails(file, item.id);
                GetMetadata(file, item.id);
                if (file.GetItemData(item).size() != file.GetItemDataSize(item)) {
                    FuzzAllowed::Finding("item data size");
                }
            });
            Demuxer([&] {
                DemuxLimits limits;
                limits.maxPixels = MAX_PIXELS;
                const DecodePlan plan = MakeDecodePlan(file, item.id, limits);
                uint64_t pictures = 0;
                CheckPlan(file, plan, 0, pictures);
                if (pictures > MAX_PLAN_PICTURES) {
                    FuzzAllowed::Finding("a plan of more coded pictures than the limit");
                }
            });
        }
        for (const Track& track : file.tracks) {
            CheckTrack(file, track);
        }
        GetDefaultTrack(file);
        file.GetTopLevelImages();
        file.GetPrimaryItem();
    });
    return 0;
}

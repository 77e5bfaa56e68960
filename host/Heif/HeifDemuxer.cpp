#include "Heif/HeifDemuxer.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

extern "C" {
#include <libavcodec/packet.h>
}

#include "Core/Exception.h"
#include "Heif/detail/Formats.h"
#include "Heif/detail/TrackReader.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/Interfaces/Blob.h"

namespace Velkor {
namespace Heif {

namespace {

const char* const ALPHA_URNS[] = {"urn:mpeg:mpegB:cicp:systems:auxiliary:alpha", "urn:mpeg:hevc:2015:auxid:1"};
const char* const DEPTH_URNS[] = {"urn:mpeg:mpegB:cicp:systems:auxiliary:depth", "urn:mpeg:hevc:2015:auxid:2"};

// Property types this demuxer understands. An essential property of any
// other type is refused: decoding the item without it would show something
// the file does not mean (ISO/IEC 23008-12 6.5.1).
bool IsUnderstoodProperty(uint32_t type)
{
    switch (type) {
    case MakeFourCC("hvcC"):
    case MakeFourCC("ispe"):
    case MakeFourCC("colr"):
    case MakeFourCC("pixi"):
    case MakeFourCC("auxC"):
    case MakeFourCC("irot"):
    case MakeFourCC("imir"):
    case MakeFourCC("clap"):
    case MakeFourCC("pasp"): // pixel aspect: the images here have square pixels or say so for display only
    case MakeFourCC("rref"): // checked against the references the item's kind follows (Facts)
    case MakeFourCC("av1C"):
    case MakeFourCC("avcC"):
    case MakeFourCC("jpgC"):
    case MakeFourCC("a1op"): // the AV1 operating point to decode
    case MakeFourCC("lsel"): // the layer to output: AV1 only (SetFormat)
    case MakeFourCC("a1lx"): // layer sizes, for decoding a layer at a time; checked against the data
        return true;
    default:
        return false;
    }
}

// How items of a type other than the ones decoded here are coded, and the
// configuration properties that go with them, for messages; null for
// others.
const char* CodingOf(uint32_t type)
{
    switch (type) {
    case MakeFourCC("vvc1"):
    case MakeFourCC("vvcC"): return "VVC-coded";
    case MakeFourCC("j2k1"):
    case MakeFourCC("j2kH"): return "JPEG 2000-coded";
    case MakeFourCC("unci"):
    case MakeFourCC("uncC"):
    case MakeFourCC("cmpd"): return "uncompressed";
    case MakeFourCC("evc1"):
    case MakeFourCC("evcC"): return "EVC-coded";
    default: return nullptr;
    }
}

// The reference types the decoding of an item of this type follows: 'pred'
// for a coded picture, 'dimg' for a derived image. An 'rref' property that
// requires another type is refused.
bool FollowsReferenceType(uint32_t itemType, uint32_t referenceType)
{
    if (itemType == MakeFourCC("hvc1")) {
        return referenceType == MakeFourCC("pred");
    }
    return referenceType == MakeFourCC("dimg");
}

std::string Id(uint32_t id) { return std::to_string(id); }

// The configuration property of items of a codec.
uint32_t ConfigurationType(Codec codec)
{
    switch (codec) {
    case Codec::AV1: return MakeFourCC("av1C");
    case Codec::AVC: return MakeFourCC("avcC");
    case Codec::JPEG: return MakeFourCC("jpgC");
    default: return MakeFourCC("hvcC");
    }
}

// The raw record of a configuration property.
const std::vector<uint8_t>& RecordOf(const Property& p)
{
    switch (p.type) {
    case MakeFourCC("av1C"): return p.av1C;
    case MakeFourCC("avcC"): return p.avcC;
    case MakeFourCC("jpgC"): return p.jpgC;
    default: return p.hvcC;
    }
}

// What a JPEG frame header (SOFn, ITU-T T.81 B.2.2) says of the picture.
struct JpegFrame {
    unsigned precision = 0;
    unsigned components = 0;
    unsigned chromaFormat = 0; // chroma_format_idc values
};

// The frame header of JPEG data: the first SOFn marker segment after SOI
// (of prefix, then data, as one stream), read without the entropy-coded
// data, which comes after it. Throws when there is none before the data
// ends or a start of scan.
JpegFrame ReadJpegFrame(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& data, const std::string& item)
{
    // The two as one stream, without copying: byte i of it.
    const size_t total = prefix.size() + data.size();
    auto at = [&](size_t i) { return i < prefix.size() ? prefix[i] : data[i - prefix.size()]; };
    size_t pos = 0;
    while (pos + 4 <= total) {
        if (at(pos) != 0xFF) {
            ++pos; // fill bytes and a second SOI's
            continue;
        }
        const uint8_t marker = at(pos + 1);
        if (marker == 0xFF || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            pos += marker == 0xFF ? 1 : 2; // fill, SOI, RSTn, TEM: no length
            continue;
        }
        const size_t length = (size_t(at(pos + 2)) << 8) | at(pos + 3);
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            if (length < 8 || total - (pos + 2) < length) {
                break;
            }
            JpegFrame f;
            f.precision = at(pos + 4);         // P
            f.components = at(pos + 9);        // Nf
            if (f.components == 1) {
                f.chromaFormat = 0;
            } else if (f.components == 3 && length >= 8 + 3 * 3) {
                // Hi and Vi of the luma and the chroma components.
                const unsigned y = at(pos + 11), cb = at(pos + 14), cr = at(pos + 17);
                const unsigned h = y >> 4, v = y & 15, ch = cb >> 4, cv = cb & 15;
                if (cb == cr && h == 2 * ch && v == 2 * cv) {
                    f.chromaFormat = 1;
                } else if (cb == cr && h == 2 * ch && v == cv) {
                    f.chromaFormat = 2;
                } else {
                    f.chromaFormat = 3; // as coded, or brought to 4:4:4 by the decoder
                }
            } else {
                f.chromaFormat = 3;
            }
            return f;
        }
        if (marker == 0xDA || marker == 0xD9) { // SOS, EOI
            break;
        }
        pos += 2 + length;
    }
    VELKOR_THROW("Item " + item + " has JPEG data without a frame header (SOF)");
}

std::string Size(uint64_t w, uint64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// "1 pixel", "2 pixels".
std::string Counted(uint64_t n, const char* noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

// A derived image's 'ispe' must give the size its payload gives: the two
// are the file's word for the same thing, and a reader that believed the
// one would show another picture than a reader that believed the other.
void CheckIspeAgrees(const Item& item, const Property* ispe, uint32_t width, uint32_t height, const char* payload)
{
    if (ispe != nullptr && (ispe->ispeWidth != width || ispe->ispeHeight != height)) {
        VELKOR_THROW("Item " + Id(item.id) + " has an 'ispe' of " + Size(ispe->ispeWidth, ispe->ispeHeight) +
                     " but its " + payload + " payload makes it " + Size(width, height));
    }
}

// Bytes of a derived image's payload its parser reads at most
// (ISO/IEC 23008-12 6.6.2.2.2 and 6.6.2.3.2): version, flags and two 32-bit
// sizes after rows and columns (grid) or four 16-bit fill values (overlay),
// and two 32-bit offsets per overlay input.
constexpr uint64_t GRID_PAYLOAD_BYTES = 12;
uint64_t OverlayPayloadBytes(size_t inputs) { return 2 + 8 + 8 + 8 * uint64_t(inputs); }

// floor(n / d) for d > 0.
__int128 FloorDiv(__int128 n, __int128 d)
{
    __int128 q = n / d;
    return (n % d != 0 && n < 0) ? q - 1 : q;
}

// One edge of the clean aperture (ISO/IEC 14496-12 12.1.4.1): the aperture
// of size N/D is centred at offN/offD + (size - 1) / 2, so its first sample
// is at offN/offD + (size - 1) / 2 - (N/D - 1) / 2; its extent is N/D
// rounded to the nearest integer.
void ApertureEdge(uint32_t N, uint32_t D, int32_t offN, uint32_t offD, uint32_t size, bool roundHalfUp,
                  int64_t& first, int64_t& extent)
{
    __int128 n = __int128(2) * offN * D + __int128(int64_t(size) - 1) * offD * D - (__int128(N) - D) * offD;
    __int128 d = __int128(2) * offD * D;
    first = int64_t(roundHalfUp ? FloorDiv(2 * n + d, 2 * d) : FloorDiv(n, d));
    extent = int64_t(FloorDiv(__int128(2) * N + D, __int128(2) * D));
}

class PlanBuilder {
public:
    PlanBuilder(const HeifFile& file, const DemuxLimits& limits) : m_file(file), m_limits(limits) {}

    DecodePlan Build(uint32_t itemId, unsigned depth)
    {
        if (depth > MAX_DERIVATION_DEPTH) {
            VELKOR_THROW("Derived images are nested more than " + std::to_string(MAX_DERIVATION_DEPTH) +
                         " deep (or refer to themselves)");
        }
        const Item& item = m_file.GetItem(itemId);
        if (!IsDecodedType(item.type)) {
            RefuseType(item);
        }
        const ItemFacts& facts = Facts(item);
        Spend(sizeof(DecodePlan));
        DecodePlan plan;
        plan.itemId = item.id;
        plan.itemType = item.type;
        Codec codec;
        switch (item.type) {
        case MakeFourCC("grid"): BuildGrid(item, plan, depth); break;
        case MakeFourCC("iden"): BuildIdentity(item, plan, depth); break;
        case MakeFourCC("iovl"): BuildOverlay(item, plan, depth); break;
        case MakeFourCC("tmap"): BuildToneMapped(item, plan, depth); break;
        default:
            if (!CodecOfItemType(item.type, codec)) {
                RefuseType(item);
            }
            BuildCoded(item, plan);
        }
        if (facts.pixi != nullptr) {
            Spend(facts.pixi->pixiBitsPerChannel.size());
            plan.bitDepths = facts.pixi->pixiBitsPerChannel;
        }
        if (facts.auxC != nullptr) {
            Spend(facts.auxC->auxType.size());
            plan.auxType = facts.auxC->auxType;
        }
        ResolveColour(item, plan);
        ResolveTransforms(item, plan);
        return plan;
    }

    // The item's alpha image, when it has one, decoded into plan.alpha with
    // this builder's budget: an alpha image of that item's width x height
    // (its size before its transforms).
    void AddAlpha(uint32_t itemId, DecodePlan& plan, unsigned depth)
    {
        for (const AuxiliaryImage& aux : GetAuxiliaryImages(m_file, itemId)) {
            if (aux.kind != AuxiliaryKind::ALPHA) {
                continue;
            }
            DecodePlan alpha = Build(aux.itemId, depth);
            if (alpha.outputWidth != plan.width || alpha.outputHeight != plan.height) {
                VELKOR_THROW("Alpha image " + Id(aux.itemId) + " is " + Size(alpha.outputWidth, alpha.outputHeight) +
                             ", the image " + Size(plan.width, plan.height));
            }
            plan.alpha.push_back(std::move(alpha));
            const Item& item = m_file.GetItem(itemId);
            auto prem = item.references.find(MakeFourCC("prem"));
            plan.alphaPremultiplied = prem != item.references.end() &&
                                      std::find(prem->second.begin(), prem->second.end(), aux.itemId) != prem->second.end();
            return;
        }
    }

private:
    static bool IsDecodedType(uint32_t type)
    {
        Codec codec;
        return CodecOfItemType(type, codec) || type == MakeFourCC("grid") || type == MakeFourCC("iden") ||
               type == MakeFourCC("iovl") || type == MakeFourCC("tmap");
    }

    [[noreturn]] static void RefuseType(const Item& item)
    {
        if (const char* coding = CodingOf(item.type)) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported, "Item " + Id(item.id) + " is " + coding + " (item type '" +
                                                          FourCCToString(item.type) +
                                                          "'), which is not supported: only HEVC-, AV1-, AVC- and "
                                                          "JPEG-coded images and images derived from them are");
        }
        VELKOR_THROW("Can't decode items of type " + QuoteFourCC(item.type));
    }

    // What the plan uses of an item's properties, found in one pass over its
    // associations: an item that derived images use many times over (or a
    // tile of many grids) is looked through once, whatever its number of
    // associations.
    struct ItemFacts {
        const Property* configuration = nullptr; // of the item's codec: hvcC, av1C, avcC or jpgC
        const Property* a1op = nullptr;
        const Property* lsel = nullptr;
        const Property* a1lx = nullptr;
        const Property* ispe = nullptr;
        const Property* pixi = nullptr;
        const Property* auxC = nullptr;
        const Property* nclx = nullptr; // the first 'colr' of type nclx
        const Property* icc = nullptr;  // the first other 'colr' with a profile
        std::vector<const Property*> transforms; // irot, imir, clap in association order
    };

    // The item's facts, after the checks every item must pass before
    // anything of it is used.
    const ItemFacts& Facts(const Item& item)
    {
        const auto found = m_facts.find(item.id);
        if (found != m_facts.end()) {
            return found->second;
        }
        if (item.protectionIndex != 0) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported, "Item " + Id(item.id) + " is protected (item_protection_index " +
                         std::to_string(item.protectionIndex) + "), which is not supported");
        }
        ItemFacts facts;
        for (const PropertyAssociation& a : item.properties) {
            const Property& p = m_file.GetProperty(a);
            if (a.essential && !IsUnderstoodProperty(p.type)) {
                if (const char* coding = CodingOf(p.type)) {
                    VELKOR_THROW_KIND(ErrorKind::Unsupported,
                        "Item " + Id(item.id) + " is " + coding + ": its essential property " +
                                 QuoteFourCC(p.type) + " configures a decoder that is not supported");
                }
                VELKOR_THROW_KIND(ErrorKind::Unsupported,
                    "Item " + Id(item.id) + " has an essential property " + QuoteFourCC(p.type) +
                             " that is not supported");
            }
            if (p.type == MakeFourCC("rref")) {
                for (uint32_t type : p.requiredReferenceTypes) {
                    if (!FollowsReferenceType(item.type, type)) {
                        VELKOR_THROW_KIND(ErrorKind::Unsupported,
                            "Item " + Id(item.id) + " can only be decoded by following its " +
                                     QuoteFourCC(type) + " references ('rref'), which is not supported for " +
                                     QuoteFourCC(item.type) + " items");
                    }
                }
            }
            const auto first = [&p](const Property*& slot) {
                if (slot == nullptr) {
                    slot = &p;
                }
            };
            Codec codec;
            if (CodecOfItemType(item.type, codec) && p.type == ConfigurationType(codec)) {
                first(facts.configuration);
            }
            switch (p.type) {
            case MakeFourCC("a1op"): first(facts.a1op); break;
            case MakeFourCC("lsel"): first(facts.lsel); break;
            case MakeFourCC("a1lx"): first(facts.a1lx); break;
            case MakeFourCC("ispe"): first(facts.ispe); break;
            case MakeFourCC("pixi"): first(facts.pixi); break;
            case MakeFourCC("auxC"): first(facts.auxC); break;
            case MakeFourCC("colr"):
                if (p.colourType == MakeFourCC("nclx")) {
                    first(facts.nclx);
                } else if (!p.icc.empty()) {
                    first(facts.icc);
                }
                break;
            case MakeFourCC("irot"):
            case MakeFourCC("imir"):
            case MakeFourCC("clap"): facts.transforms.push_back(&p); break;
            default: break;
            }
        }
        return m_facts.emplace(item.id, std::move(facts)).first->second;
    }

    // Whether two configuration properties hold the same record; each
    // distinct pair is compared once, so that thousands of tiles sharing one
    // large record cost one comparison, not one per tile.
    bool SameConfiguration(const Property& a, const Property& b)
    {
        if (&a == &b) {
            return true;
        }
        const uint64_t key = (uint64_t(&a - m_file.properties.data()) << 32) | uint64_t(&b - m_file.properties.data());
        const auto found = m_sameConfiguration.find(key);
        if (found != m_sameConfiguration.end()) {
            return found->second;
        }
        return m_sameConfiguration.emplace(key, a.type == b.type && RecordOf(a) == RecordOf(b)).first->second;
    }

    // Counts bytes the plan holds against its budget.
    void Spend(uint64_t bytes)
    {
        const uint64_t limit = 4 * m_file.GetFileSize() + m_limits.maxPlanBytes;
        m_planBytes += bytes;
        if (m_planBytes > limit) {
            VELKOR_THROW("The image's decode plan needs more than " + std::to_string(limit) + " bytes");
        }
    }

    void CheckPixels(const Item& item, uint64_t width, uint64_t height)
    {
        if (width == 0 || height == 0) {
            VELKOR_THROW("Item " + Id(item.id) + " has a zero size");
        }
        if (width * height > m_limits.maxPixels) {
            VELKOR_THROW("Item " + Id(item.id) + " is " + Size(width, height) + ", more than the limit of " +
                         Counted(m_limits.maxPixels, "pixel"));
        }
    }

    // Counts coded pictures and their samples over the whole plan, so that
    // derived images that reuse their inputs cannot multiply the work.
    void CountPictures(uint64_t pictures, uint64_t samples, uint64_t bytes)
    {
        m_pictures += pictures;
        m_samples += samples;
        m_bytes += bytes;
        if (m_pictures > MAX_PLAN_PICTURES) {
            VELKOR_THROW("The image needs more than " + std::to_string(MAX_PLAN_PICTURES) + " coded pictures");
        }
        // Tiles overhang the output by less than a tile; twice the budget
        // leaves room for that and for derived images of a few inputs.
        if (m_samples > 2 * m_limits.maxPixels) {
            VELKOR_THROW("The image's coded pictures hold more than " + Counted(2 * m_limits.maxPixels, "pixel") +
                         " in all");
        }
        // Inputs used more than once are decoded more than once; their data
        // may be used a few times over, not without end.
        if (m_bytes > 4 * m_file.GetFileSize()) {
            VELKOR_THROW("The image's coded data is more than 4 times the file size");
        }
    }

    const Property& Require(const Item& item, const Property* ItemFacts::*slot, uint32_t type)
    {
        const Property* p = Facts(item).*slot;
        if (!p) {
            VELKOR_THROW("Item " + Id(item.id) + " has no " + QuoteFourCC(type) + " property");
        }
        return *p;
    }
    // The configuration property of a coded item; null for a JPEG item
    // without 'jpgC' (its data is a whole JPEG stream).
    const Property* Configuration(const Item& item, Codec codec)
    {
        if (codec == Codec::JPEG) {
            return Facts(item).configuration;
        }
        return &Require(item, &ItemFacts::configuration, ConfigurationType(codec));
    }
    const Property& RequireIspe(const Item& item) { return Require(item, &ItemFacts::ispe, MakeFourCC("ispe")); }

    const std::vector<uint32_t>& Inputs(const Item& item)
    {
        auto it = item.references.find(MakeFourCC("dimg"));
        if (it == item.references.end() || it->second.empty()) {
            VELKOR_THROW("Item " + Id(item.id) + " of type '" + FourCCToString(item.type) +
                         "' has no 'dimg' references");
        }
        return it->second;
    }

    // The first bytes of a derived image's payload, as many as its parser
    // reads at most (ISO/IEC 23008-12 6.6.2.2.2 and 6.6.2.3.2), counted
    // against the plan's budget: never more, whatever the item's extents.
    std::vector<uint8_t> Payload(const Item& item, uint64_t maxBytes)
    {
        std::vector<uint8_t> data = m_file.GetItemData(item, maxBytes);
        Spend(data.size());
        return data;
    }

    // The format of a coded item: its codec and configuration, what the
    // configuration says of the pictures, its ispe.
    void SetFormat(const Item& item, DecodePlan& plan)
    {
        Codec codec = Codec::HEVC;
        CodecOfItemType(item.type, codec);
        const Property* config = Configuration(item, codec);
        const Property& ispe = RequireIspe(item);
        CheckPixels(item, ispe.ispeWidth, ispe.ispeHeight);
        CodedFormat& f = plan.format;
        f.codec = codec;
        if (config != nullptr) {
            Spend(RecordOf(*config).size());
            f.configuration = RecordOf(*config);
        }
        f.width = ispe.ispeWidth;
        f.height = ispe.ispeHeight;
        const ItemFacts& facts = Facts(item);
        switch (codec) {
        case Codec::HEVC:
            f.summary = config->hvcCSummary;
            f.chromaFormat = f.summary.chroma_format_idc;
            f.bitDepth = f.summary.bit_depth_luma;
            break;
        case Codec::AV1: {
            detail::ReadAv1Format(config->av1CSummary, "Item " + Id(item.id), f);
            if (facts.a1op != nullptr) {
                f.av1OperatingPoint = facts.a1op->a1opIndex;
            }
            if (facts.lsel != nullptr && facts.lsel->lselLayerId != 0xFFFF) {
                if (facts.lsel->lselLayerId > 3) {
                    VELKOR_THROW("Item " + Id(item.id) + " selects layer " + std::to_string(facts.lsel->lselLayerId) +
                                 " ('lsel'), but AV1 has spatial layers 0 to 3 only");
                }
                f.av1OutputLayer = facts.lsel->lselLayerId;
            }
            break;
        }
        case Codec::AVC: detail::ReadAvcFormat(config->avcC, "Item " + Id(item.id), f); break;
        case Codec::JPEG: break; // from the frame header, with the data (BuildCoded)
        }
        if (codec != Codec::AV1 && facts.lsel != nullptr && facts.lsel->lselLayerId != 0 &&
            facts.lsel->lselLayerId != 0xFFFF) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported, "Item " + Id(item.id) + " selects layer " +
                                                          std::to_string(facts.lsel->lselLayerId) +
                                                          " ('lsel'), which is supported for AV1-coded items only");
        }
    }

    void BuildCoded(const Item& item, DecodePlan& plan)
    {
        plan.kind = ImageKind::CODED;
        SetFormat(item, plan);
        plan.width = plan.format.width;
        plan.height = plan.format.height;
        // A picture coded with reference to other items: those first, in
        // decoding order, each after its own references.
        std::vector<uint32_t> order;
        std::unordered_set<uint32_t> done{item.id};
        if (plan.format.codec == Codec::HEVC) {
            AddPredReferences(item, *Configuration(item, Codec::HEVC), order, done, 0);
        }
        for (uint32_t id : order) {
            const Item& ref = m_file.GetItem(id);
            const uint64_t size = m_file.GetItemDataSize(ref);
            CountPictures(1, uint64_t(plan.width) * plan.height, size);
            Spend(sizeof(std::vector<uint8_t>) + size);
            plan.referencePackets.push_back(m_limits.structureOnly ? std::vector<uint8_t>() : m_file.GetItemData(ref));
        }
        const uint64_t size = m_file.GetItemDataSize(item);
        CountPictures(1, uint64_t(plan.width) * plan.height, size);
        CheckLayerSizes(item, size);
        Spend(size);
        if (!m_limits.structureOnly || plan.format.codec == Codec::JPEG) {
            plan.packet = m_file.GetItemData(item);
        }
        if (plan.format.codec == Codec::JPEG) {
            const JpegFrame frame = ReadJpegFrame(plan.format.configuration, plan.packet, Id(item.id));
            plan.format.chromaFormat = uint8_t(frame.chromaFormat);
            plan.format.bitDepth = uint8_t(frame.precision);
            if (m_limits.structureOnly) {
                plan.packet.clear();
            }
        }
    }

    // The layer sizes an 'a1lx' gives fit the item's data.
    void CheckLayerSizes(const Item& item, uint64_t size)
    {
        const Property* a1lx = Facts(item).a1lx;
        if (a1lx == nullptr) {
            return;
        }
        uint64_t layers = 0;
        for (uint32_t layer : a1lx->a1lxLayerSize) {
            layers += layer;
        }
        if (layers > size) {
            VELKOR_THROW("Item " + Id(item.id) + " has an 'a1lx' that gives its layers " + std::to_string(layers) +
                         " bytes, more than its " + std::to_string(size) + " bytes of data");
        }
    }

    void AddPredReferences(const Item& item, const Property& hvcC, std::vector<uint32_t>& order,
                           std::unordered_set<uint32_t>& done, unsigned depth)
    {
        auto it = item.references.find(MakeFourCC("pred"));
        if (it == item.references.end()) {
            return;
        }
        if (depth > MAX_PLAN_PICTURES) {
            VELKOR_THROW("'pred' references of item " + Id(item.id) + " are nested too deep");
        }
        for (uint32_t id : it->second) {
            if (!done.insert(id).second) {
                continue;
            }
            const Item& ref = m_file.GetItem(id);
            Facts(ref);
            if (ref.type != MakeFourCC("hvc1")) {
                VELKOR_THROW("Item " + Id(item.id) + " is predicted from item " + Id(id) + " of type " +
                             QuoteFourCC(ref.type) + ", not 'hvc1'");
            }
            if (!SameConfiguration(*Configuration(ref, Codec::HEVC), hvcC)) {
                VELKOR_THROW_KIND(ErrorKind::Unsupported, "Item " + Id(item.id) + " is predicted from item " + Id(id) +
                                                              " of another 'hvcC' record, which is not supported");
            }
            // The pictures of one coded video sequence have one size.
            const Property& refIspe = RequireIspe(ref);
            const Property& ownIspe = RequireIspe(item);
            if (refIspe.ispeWidth != ownIspe.ispeWidth || refIspe.ispeHeight != ownIspe.ispeHeight) {
                VELKOR_THROW_KIND(ErrorKind::Unsupported, "Item " + Id(item.id) + " is predicted from item " + Id(id) + " of another size (" +
                             Size(refIspe.ispeWidth, refIspe.ispeHeight) + "), which is not supported");
            }
            AddPredReferences(ref, hvcC, order, done, depth + 1);
            order.push_back(id);
            if (order.size() > MAX_PLAN_PICTURES) {
                VELKOR_THROW("The image needs more than " + std::to_string(MAX_PLAN_PICTURES) + " coded pictures");
            }
        }
    }

    void BuildGrid(const Item& item, DecodePlan& plan, unsigned depth)
    {
        const ImageGrid grid = ParseImageGrid(Payload(item, GRID_PAYLOAD_BYTES), item.id);
        CheckIspeAgrees(item, Facts(item).ispe, grid.outputWidth, grid.outputHeight, "grid");
        CheckPixels(item, grid.outputWidth, grid.outputHeight);
        const std::vector<uint32_t>& tiles = Inputs(item);
        const uint64_t cells = uint64_t(grid.rows) * grid.columns;
        if (tiles.size() != cells) {
            VELKOR_THROW("Grid has " + Counted(tiles.size(), "tile") + " for " + std::to_string(grid.rows) + "x" +
                         std::to_string(grid.columns) + " cells");
        }
        // A tile used twice would decode the same data into two cells.
        std::unordered_set<uint32_t> seen;
        for (uint32_t id : tiles) {
            if (!seen.insert(id).second) {
                VELKOR_THROW("Grid item " + Id(item.id) + " uses item " + Id(id) + " for more than one tile");
            }
        }
        plan.width = grid.outputWidth;
        plan.height = grid.outputHeight;

        // Coded tiles without transforms go to the grid decoder in one
        // packet; any other tile is an image of its own.
        Codec codec;
        const uint32_t tileType = m_file.GetItem(tiles[0]).type;
        bool coded = CodecOfItemType(tileType, codec);
        for (uint32_t id : tiles) {
            const Item& tile = m_file.GetItem(id);
            coded = coded && tile.type == tileType && Facts(tile).transforms.empty();
        }
        uint32_t tileW = 0, tileH = 0;
        if (coded) {
            plan.kind = ImageKind::GRID;
            BuildCodedGrid(item, tiles, plan);
            tileW = plan.format.tileWidth;
            tileH = plan.format.tileHeight;
        } else {
            plan.kind = ImageKind::TILED;
            for (uint32_t id : tiles) {
                plan.inputs.push_back(Build(id, depth + 1));
                const DecodePlan& input = plan.inputs.back();
                if (plan.inputs.size() == 1) {
                    tileW = input.outputWidth;
                    tileH = input.outputHeight;
                } else if (input.outputWidth != tileW || input.outputHeight != tileH) {
                    VELKOR_THROW("Grid tiles of differing sizes");
                }
            }
        }
        // The grid decoder places tile i at column i mod ceil(W / tw); the
        // file's own column count must be that one (ISO/IEC 23008-12
        // 6.6.2.3.3: the tiles cover the output and no column or row lies
        // wholly outside it).
        const uint64_t columns = (uint64_t(grid.outputWidth) + tileW - 1) / tileW;
        const uint64_t rows = (uint64_t(grid.outputHeight) + tileH - 1) / tileH;
        if (columns != grid.columns || rows != grid.rows) {
            VELKOR_THROW("Grid of " + std::to_string(grid.columns) + " columns and " + std::to_string(grid.rows) +
                         " rows of " + Size(tileW, tileH) + " tiles does not match its output size " +
                         Size(grid.outputWidth, grid.outputHeight));
        }
        if (plan.kind == ImageKind::TILED) {
            Spend(plan.inputs.size() * sizeof(plan.placements[0]));
            for (size_t i = 0; i < plan.inputs.size(); ++i) {
                plan.placements.emplace_back(int64_t(i % grid.columns) * tileW, int64_t(i / grid.columns) * tileH);
            }
        }
    }

    void BuildCodedGrid(const Item& item, const std::vector<uint32_t>& tiles, DecodePlan& plan)
    {
        const Item& first = m_file.GetItem(tiles[0]);
        SetFormat(first, plan);
        const uint32_t tileW = plan.format.width, tileH = plan.format.height;
        // The grid decoder reads every slice with one configuration and
        // steps by one tile size, as a host demuxer hands it one format;
        // the tiles of other codecs share one decoder the same way.
        const Codec codec = plan.format.codec;
        const Property* firstConfig = Configuration(first, codec);
        const ItemFacts& firstFacts = Facts(first);
        uint64_t total = 0;
        for (uint32_t id : tiles) {
            const Item& tile = m_file.GetItem(id);
            const Property* config = Configuration(tile, codec);
            if ((config == nullptr) != (firstConfig == nullptr) ||
                (config != nullptr && !SameConfiguration(*config, *firstConfig))) {
                VELKOR_THROW_KIND(ErrorKind::Unsupported, "Grid tiles with differing '" +
                                                              FourCCToString(ConfigurationType(codec)) +
                                                              "' records are not supported");
            }
            const ItemFacts& facts = Facts(tile);
            const auto index = [](const Property* p) { return p != nullptr ? int(p->a1opIndex) : -1; };
            const auto layer = [](const Property* p) { return p != nullptr ? int(p->lselLayerId) : -1; };
            if (index(facts.a1op) != index(firstFacts.a1op) || layer(facts.lsel) != layer(firstFacts.lsel)) {
                VELKOR_THROW_KIND(ErrorKind::Unsupported, "Grid tiles that choose differing operating points or "
                                                              "layers ('a1op', 'lsel') are not supported");
            }
            const Property& ispe = RequireIspe(tile);
            if (ispe.ispeWidth != tileW || ispe.ispeHeight != tileH) {
                VELKOR_THROW("Grid tiles of differing sizes");
            }
            // Tiles of a real file lie in disjoint parts of it; extents that
            // share bytes could otherwise multiply the file many times over.
            const uint64_t size = m_file.GetItemDataSize(tile);
            CheckLayerSizes(tile, size);
            total += size;
            if (total > m_file.GetFileSize()) {
                VELKOR_THROW("Grid tile data is larger than the file");
            }
        }
        CountPictures(tiles.size(), uint64_t(tiles.size()) * tileW * tileH, total);
        Spend(total + tiles.size() * (sizeof(uint32_t) + sizeof(size_t)));
        plan.format.tileWidth = tileW;
        plan.format.tileHeight = tileH;
        plan.format.width = plan.width;
        plan.format.height = plan.height;
        plan.format.columns = uint32_t((uint64_t(plan.width) + tileW - 1) / tileW);
        plan.format.rows = uint32_t((uint64_t(plan.height) + tileH - 1) / tileH);
        // Borrowed only when every tile is one run of the file's bytes.
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        if (m_limits.borrowTiles && !m_limits.structureOnly) {
            for (uint32_t id : tiles) {
                uint64_t offset = 0, size = 0;
                if (!m_file.GetItemDataRun(m_file.GetItem(id), offset, size)) {
                    runs.clear();
                    break;
                }
                runs.emplace_back(offset, size);
            }
        }
        if (!runs.empty()) {
            plan.borrowedTiles = m_file.GetFileData();
            plan.borrowedSize = size_t(m_file.GetFileSize());
        } else if (!m_limits.structureOnly) {
            plan.packet.reserve(size_t(total));
        }
        for (size_t t = 0; t < tiles.size(); ++t) {
            const uint32_t id = tiles[t];
            plan.tileItems.push_back(id);
            plan.tileOffsets.push_back(runs.empty() ? plan.packet.size() : size_t(runs[t].first));
            plan.tileSizes.push_back(runs.empty() ? 0 : size_t(runs[t].second));
            if ((m_limits.structureOnly || !runs.empty()) && codec != Codec::JPEG) {
                continue;
            }
            std::vector<uint8_t> data = m_file.GetItemData(m_file.GetItem(id));
            if (codec == Codec::JPEG) {
                // Every tile's frame header: the decoder is opened once,
                // for the first tile's layout.
                const JpegFrame frame = ReadJpegFrame(plan.format.configuration, data, Id(id));
                if (id == tiles[0]) {
                    plan.format.chromaFormat = uint8_t(frame.chromaFormat);
                    plan.format.bitDepth = uint8_t(frame.precision);
                } else if (frame.chromaFormat != plan.format.chromaFormat || frame.precision != plan.format.bitDepth) {
                    VELKOR_THROW_KIND(ErrorKind::Unsupported, "Grid item " + Id(item.id) +
                                                                  " has JPEG tiles of differing sampling or precision");
                }
            }
            if (!m_limits.structureOnly && runs.empty()) {
                plan.packet.insert(plan.packet.end(), data.begin(), data.end());
                plan.tileSizes.back() = data.size();
            }
        }
    }

    void BuildIdentity(const Item& item, DecodePlan& plan, unsigned depth)
    {
        const std::vector<uint32_t>& inputs = Inputs(item);
        if (inputs.size() != 1) {
            VELKOR_THROW("'iden' item " + Id(item.id) + " has " + std::to_string(inputs.size()) +
                         " input images, not one");
        }
        plan.kind = ImageKind::IDENTITY;
        plan.inputs.push_back(Build(inputs[0], depth + 1));
        plan.width = plan.inputs[0].outputWidth;
        plan.height = plan.inputs[0].outputHeight;
    }

    // A 'tmap' (ISO/IEC 23008-12 and ISO 21496-1): its base image as it
    // is, which is what a reader shows that does not apply the gain map
    // (its second input).
    void BuildToneMapped(const Item& item, DecodePlan& plan, unsigned depth)
    {
        const std::vector<uint32_t>& inputs = Inputs(item);
        if (inputs.size() != 2) {
            VELKOR_THROW("'tmap' item " + Id(item.id) + " has " + std::to_string(inputs.size()) +
                         " input images, not two (the base image and its gain map)");
        }
        plan.kind = ImageKind::IDENTITY;
        plan.inputs.push_back(Build(inputs[0], depth + 1));
        plan.width = plan.inputs[0].outputWidth;
        plan.height = plan.inputs[0].outputHeight;
    }

    void BuildOverlay(const Item& item, DecodePlan& plan, unsigned depth)
    {
        const std::vector<uint32_t>& inputs = Inputs(item);
        const ImageOverlay overlay =
            ParseImageOverlay(Payload(item, OverlayPayloadBytes(inputs.size())), inputs.size(), item.id);
        CheckIspeAgrees(item, Facts(item).ispe, overlay.outputWidth, overlay.outputHeight, "overlay");
        CheckPixels(item, overlay.outputWidth, overlay.outputHeight);
        plan.kind = ImageKind::OVERLAY;
        plan.width = overlay.outputWidth;
        plan.height = overlay.outputHeight;
        std::copy(std::begin(overlay.canvasFillValue), std::end(overlay.canvasFillValue), plan.fill);
        Spend(inputs.size() * sizeof(plan.placements[0]));
        for (size_t i = 0; i < inputs.size(); ++i) {
            plan.inputs.push_back(Build(inputs[i], depth + 1));
            // An input is drawn through its own alpha image.
            AddAlpha(inputs[i], plan.inputs.back(), depth + 1);
            plan.placements.emplace_back(overlay.offsets[i].first, overlay.offsets[i].second);
        }
    }

    void ResolveColour(const Item& item, DecodePlan& plan)
    {
        // The first nclx and the first ICC profile of the item; a grid
        // without a 'colr' of its own takes its first tile's.
        auto take = [this, &plan](const Item& from) {
            const ItemFacts& facts = Facts(from);
            if (facts.nclx != nullptr) {
                plan.colour.hasNclx = true;
                plan.colour.nclx = facts.nclx->nclx;
            }
            if (facts.icc != nullptr) {
                Spend(facts.icc->icc.size());
                plan.colour.icc = facts.icc->icc;
            }
        };
        // A 'tmap' item's colour is the HDR rendition's; its base image is
        // shown in the base's.
        if (item.type != MakeFourCC("tmap")) {
            take(item);
        }
        if (!plan.colour.hasNclx && plan.colour.icc.empty() && plan.kind == ImageKind::GRID) {
            take(m_file.GetItem(plan.tileItems[0]));
        }
        if (!plan.colour.hasNclx && plan.colour.icc.empty() && !plan.inputs.empty()) {
            Spend(plan.inputs[0].colour.icc.size());
            plan.colour = plan.inputs[0].colour;
        }
    }

    void ResolveTransforms(const Item& item, DecodePlan& plan)
    {
        uint32_t w = plan.width, h = plan.height;
        for (const Property* p : Facts(item).transforms) {
            Spend(sizeof(Transform));
            Transform t;
            if (p->type == MakeFourCC("irot")) {
                if (p->irotAngle == 0) {
                    continue;
                }
                t.kind = Transform::ROTATE;
                t.quarterTurns = p->irotAngle;
                if (t.quarterTurns != 2) {
                    std::swap(w, h);
                }
            } else if (p->type == MakeFourCC("imir")) {
                t.kind = Transform::MIRROR;
                t.mirrorMode = p->imirMode;
            } else {
                t.kind = Transform::CROP;
                t.rect = CleanApertureRect(*p, w, h, item.id);
                w = t.rect.width;
                h = t.rect.height;
            }
            plan.transforms.push_back(t);
        }
        plan.outputWidth = w;
        plan.outputHeight = h;
    }

    const HeifFile& m_file;
    DemuxLimits m_limits;
    uint64_t m_pictures = 0;
    uint64_t m_samples = 0;
    uint64_t m_bytes = 0;
    uint64_t m_planBytes = 0;
    std::unordered_map<uint32_t, ItemFacts> m_facts;  // items checked, by ID
    std::unordered_map<uint64_t, bool> m_sameConfiguration; // (property index, property index) compared
};

} // namespace

const char* CodecName(Codec codec)
{
    switch (codec) {
    case Codec::AV1: return "AV1";
    case Codec::AVC: return "AVC";
    case Codec::JPEG: return "JPEG";
    default: return "HEVC";
    }
}

const std::string& CodecId(Codec codec)
{
    switch (codec) {
    case Codec::AV1: return Conf::IFormatCodecVideo::CODEC_ID_AV1;
    case Codec::AVC: return Conf::IFormatCodecVideo::CODEC_ID_H264;
    case Codec::JPEG: return Conf::IFormatCodecVideo::CODEC_ID_JPEG;
    default: return Conf::IFormatCodecVideo::CODEC_ID_HEVC;
    }
}

bool CodecOfItemType(uint32_t type, Codec& codec)
{
    switch (type) {
    case MakeFourCC("hvc1"): codec = Codec::HEVC; return true;
    case MakeFourCC("av01"): codec = Codec::AV1; return true;
    case MakeFourCC("avc1"): codec = Codec::AVC; return true;
    case MakeFourCC("jpeg"): codec = Codec::JPEG; return true;
    default: return false;
    }
}

AuxiliaryKind ClassifyAuxiliaryType(const std::string& urn)
{
    for (const char* u : ALPHA_URNS) {
        if (urn == u) {
            return AuxiliaryKind::ALPHA;
        }
    }
    for (const char* u : DEPTH_URNS) {
        if (urn == u) {
            return AuxiliaryKind::DEPTH;
        }
    }
    return AuxiliaryKind::OTHER;
}

CropRect CleanApertureRect(const Property& clap, uint32_t width, uint32_t height, uint32_t itemId)
{
    const std::string what = "The clean aperture of item " + Id(itemId) + " ('clap' box at byte " +
                             std::to_string(clap.offset) + ")";
    if (clap.clapWidthD == 0 || clap.clapHeightD == 0 || clap.clapHorizOffD == 0 || clap.clapVertOffD == 0) {
        VELKOR_THROW(what + " has a zero denominator");
    }
    int64_t left, w, top, h;
    ApertureEdge(clap.clapWidthN, clap.clapWidthD, clap.clapHorizOffN, clap.clapHorizOffD, width, false, left, w);
    ApertureEdge(clap.clapHeightN, clap.clapHeightD, clap.clapVertOffN, clap.clapVertOffD, height, true, top, h);
    // Keep the part of the aperture that lies inside the picture.
    int64_t right = left + w, bottom = top + h;
    left = std::max<int64_t>(left, 0);
    top = std::max<int64_t>(top, 0);
    right = std::min<int64_t>(right, width);
    bottom = std::min<int64_t>(bottom, height);
    if (right <= left || bottom <= top) {
        VELKOR_THROW(what + " lies outside the picture of " + Size(width, height));
    }
    return CropRect{uint32_t(left), uint32_t(top), uint32_t(right - left), uint32_t(bottom - top)};
}

DecodePlan MakeDecodePlan(const HeifFile& file, uint32_t itemId, const DemuxLimits& limits)
{
    PlanBuilder builder(file, limits);
    DecodePlan plan = builder.Build(itemId, 0);
    // The alpha image has its own budget: it doubles what the colour image
    // needs at most.
    PlanBuilder alphaBuilder(file, limits);
    alphaBuilder.AddAlpha(itemId, plan, 0);
    return plan;
}

uint32_t GetPrimaryImage(const HeifFile& file)
{
    if (!file.hasMeta) {
        VELKOR_THROW_KIND(ErrorKind::InvalidArgument,
                          "The file has no image items, only tracks (" + detail::DescribeTracks(file) + ")");
    }
    const Item& primary = file.GetPrimaryItem();
    auto thmb = primary.references.find(MakeFourCC("thmb"));
    if (thmb != primary.references.end() && thmb->second.size() == 1) {
        const Item* master = file.FindItem(thmb->second[0]);
        if (master != nullptr && master->id != primary.id && HeifFile::IsImageType(master->type)) {
            return master->id;
        }
    }
    return primary.id;
}

std::pair<uint32_t, uint32_t> DerivedImageSize(const HeifFile& file, const Item& item)
{
    const Property* ispe = file.FindProperty(item, MakeFourCC("ispe"));
    if (item.type == MakeFourCC("grid")) {
        const ImageGrid g = ParseImageGrid(file.GetItemData(item, GRID_PAYLOAD_BYTES), item.id);
        CheckIspeAgrees(item, ispe, g.outputWidth, g.outputHeight, "grid");
        return {g.outputWidth, g.outputHeight};
    }
    if (item.type == MakeFourCC("iovl")) {
        auto refs = item.references.find(MakeFourCC("dimg"));
        const size_t count = refs == item.references.end() ? 0 : refs->second.size();
        const ImageOverlay o = ParseImageOverlay(file.GetItemData(item, OverlayPayloadBytes(count)), count, item.id);
        CheckIspeAgrees(item, ispe, o.outputWidth, o.outputHeight, "overlay");
        return {o.outputWidth, o.outputHeight};
    }
    VELKOR_THROW("Item " + Id(item.id) + " is not a grid or overlay");
}

std::vector<uint32_t> GetThumbnails(const HeifFile& file, uint32_t itemId)
{
    return file.GetReferencingItems(itemId, MakeFourCC("thmb"));
}

std::vector<AuxiliaryImage> GetAuxiliaryImages(const HeifFile& file, uint32_t itemId)
{
    std::vector<AuxiliaryImage> out;
    for (uint32_t id : file.GetReferencingItems(itemId, MakeFourCC("auxl"))) {
        AuxiliaryImage aux;
        aux.itemId = id;
        if (const Property* auxC = file.FindProperty(file.GetItem(id), MakeFourCC("auxC"))) {
            aux.type = auxC->auxType;
            aux.kind = ClassifyAuxiliaryType(aux.type);
        }
        out.push_back(aux);
    }
    return out;
}

ImageMetadata GetMetadata(const HeifFile& file, uint32_t itemId)
{
    ImageMetadata m;
    for (uint32_t id : file.GetReferencingItems(itemId, MakeFourCC("cdsc"))) {
        const Item& item = file.GetItem(id);
        if (item.type == MakeFourCC("Exif")) {
            m.exif.push_back(id);
        } else if (item.type == MakeFourCC("mime") && item.contentType == "application/rdf+xml") {
            m.xmp.push_back(id);
        } else {
            m.other.push_back(id);
        }
    }
    return m;
}

SP<Conf::FormatCodecVideo> CreateFormat(const DecodePlan& plan)
{
    if (plan.kind != ImageKind::CODED && plan.kind != ImageKind::GRID) {
        VELKOR_THROW("Only coded pictures and grids of coded tiles have a decoder format");
    }
    const CodedFormat& f = plan.format;
    SP<Conf::FormatCodecVideo> format = Conf::FormatCodecVideo::Create(CodecId(f.codec));
    format->InitByPixelAspect(f.width, f.height, 1, 1);
    format->GetProperties().SetChildT(Conf::TAG_FPS, Ratio{1, 1});
    if (!f.configuration.empty()) {
        SP<IBlob> extradata = BlobFF::Create(f.configuration.data(), f.configuration.size());
        if (!extradata) {
            VELKOR_THROW("Out of memory");
        }
        format->SetExtradata(extradata);
    }
    if (f.codec == Codec::AV1 && f.av1OperatingPoint != 0) {
        format->GetCodecProperties().SetChildT(Conf::TAG_AV1_OPERATING_POINT, static_cast<long long>(f.av1OperatingPoint));
    }
    if (f.codec == Codec::AV1 && f.av1OutputLayer >= 0) {
        format->GetCodecProperties().SetChildT(Conf::TAG_AV1_OUTPUT_LAYER, static_cast<long long>(f.av1OutputLayer));
    }
    if (plan.kind == ImageKind::GRID) {
        format->GetCodecProperties().SetChildT(Conf::TAG_HEIF_GRID_WIDTH, static_cast<long long>(plan.format.tileWidth));
        format->GetCodecProperties().SetChildT(Conf::TAG_HEIF_GRID_HEIGHT,
                                               static_cast<long long>(plan.format.tileHeight));
    }
    if (plan.colour.hasNclx) {
        Proc::FrameInfo info = format->GetFrameInfo();
        info.colorRange = plan.colour.nclx.full_range_flag ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        info.colorSpace = NclxMatrix(plan.colour.nclx.matrix_coefficients);
        info.colorPrimaries = NclxPrimaries(plan.colour.nclx.colour_primaries);
        info.colorTrc = NclxTransfer(plan.colour.nclx.transfer_characteristics);
        format->SetFrameInfo(info);
    }
    return format;
}

SP<Proc::IDataPacket> CreatePacket(const std::vector<uint8_t>& payload, int64_t pts)
{
    AVPacket* packet = Proc::CreatePacket(payload.size());
    if (!packet) {
        VELKOR_THROW("Out of memory");
    }
    if (!payload.empty()) {
        std::memcpy(packet->data, payload.data(), payload.size());
    }
    packet->flags |= AV_PKT_FLAG_KEY;
    return Proc::DataPacketFF::Create(packet, MEDIA_TYPE_VIDEO, pts, pts, 1000000);
}

namespace detail {

void ReadAv1Format(const Av1CSummary& a, const std::string& name, CodedFormat& f)
{
    if (a.marker != 1 || a.version != 1) {
        VELKOR_THROW_KIND(ErrorKind::Unsupported, name + " has an 'av1C' of marker " + std::to_string(a.marker) +
                                                      " and version " + std::to_string(a.version) +
                                                      ", which is not supported (1 and 1 are)");
    }
    f.chromaFormat = uint8_t(a.ChromaFormat());
    f.bitDepth = uint8_t(a.BitDepth());
}

void ReadAvcFormat(const std::vector<uint8_t>& avcC, const std::string& name, CodedFormat& f)
{
    // The module's avcC reader: the record's SPS, decoded.
    Proc::CodecParsers::SPS_decoded sps;
    bool hasSps = false;
    try {
        if (avcC.empty() || !Proc::CodecParsers::IsAvcCHeader(avcC.data(), avcC.size())) {
            VELKOR_THROW("it is not an avcC record");
        }
        Proc::CodecParsers::GetAvccNALULengthSize(avcC.data(), avcC.size());
        std::vector<std::pair<const uint8_t*, size_t>> units;
        Proc::CodecParsers::FindAvccHeaderNalus(avcC.data(), avcC.size(), units);
        for (const auto& unit : units) {
            hasSps = hasSps || (unit.second > 0 && (unit.first[0] & 0x1F) == Proc::CodecParsers::NALU_TYPE_SPS);
        }
        if (hasSps) {
            Proc::CodecParsers::DecodeSPS(avcC.data(), avcC.size(), sps);
        }
    } catch (const Exception& e) {
        VELKOR_THROW(name + " has an 'avcC' that cannot be read: " + GetDescription(e));
    }
    if (!hasSps) {
        VELKOR_THROW(name + " has an 'avcC' without an SPS");
    }
    if (sps.separate_colour_plane_flag != 0) {
        VELKOR_THROW_KIND(ErrorKind::Unsupported, name + " is coded in separate colour planes, which is not supported");
    }
    f.chromaFormat = uint8_t(sps.chroma_format_idc);
    f.bitDepth = uint8_t(sps.bit_depth_luma_minus8 + 8);
}

} // namespace detail

} // namespace Heif
} // namespace Velkor

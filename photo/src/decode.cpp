#include "decode.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

#include "Conf/FormatCodecVideo.h"
#include "Core/Exception.h"
#include "Decoders/DecoderFactory.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "Proc/Codecs/DecoderGrid/DecoderGridVideo.h"
#include "Proc/Interfaces/Effect.h"
#include "alpha_blend.h"
#include "picture_hash.h"
#include "transforms.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

using Heif::DecodePlan;
using Heif::ImageKind;
using Proc::Codec::DecoderGridVideo;
using Proc::Codec::DecoderInternalVideo;
using Warnings = std::vector<std::string>;

std::string Size(uint64_t w, uint64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// "Grid tile 3 (item 14)", or "Grid tile 3" without the plan's items.
std::string TileName(const std::vector<uint32_t>* items, size_t tile)
{
    std::string name = "Grid tile " + std::to_string(tile);
    if (items != nullptr && tile < items->size()) {
        name += " (item " + std::to_string((*items)[tile]) + ")";
    }
    return name;
}

} // namespace

// What is wrong with a decoded picture, as the end of a line naming it ("
// is damaged: ..."), or empty: libavcodec found damage and concealed it
// (the host's decoders mark such pictures), or the picture is not the one whose
// hash its coded data carries.
std::string DamageOf(const AVFrame& frame, const PictureHash* hash, Heif::Codec codec)
{
    if ((frame.flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame.decode_error_flags != 0) {
        return std::string(" is damaged: ") + (codec == Heif::Codec::JPEG ? "libjpeg" : "libavcodec") +
               " found errors in its coded data and concealed them";
    }
    if (hash != nullptr && !MatchesPictureHash(&frame, *hash)) {
        return " is damaged: it does not decode to the picture its encoder recorded (the picture hash in its data)";
    }
    return "";
}

namespace {

// A tile decoder kept from one range of a grid's tiles to the next on the
// same thread.
struct TileDecoderSlot {
    explicit TileDecoderSlot(Heif::Codec c) : codec(c) {}
    Heif::Codec codec;
    std::unique_ptr<DecoderInternalVideo> decoder; // made by the first range
    bool open = false;                             // on the tile format
    bool used = false;                             // a packet was decoded
};

// The tile decoder as the grid decoder sees it, checking what it gives back:
// every tile picture covers the tiles' ispe (the grid decoder steps by that
// size and draws each tile from its top-left corner, so a picture coded
// larger than its ispe shows its top-left part, as viewers show it), and
// the pictures are counted, so that a tile that gave none (a black cell) or
// more than one is not passed off as the image. A tile that fails to decode
// is named in the message.
//
// Damage: a tile picture that libavcodec could only decode concealing, or
// that differs from the decoded picture hash its data carries, is reported
// in Warnings(), one line per tile.
class CheckedTileDecoder : public DecoderInternalVideo {
public:
    // firstTile: the grid index of the first tile it decodes, the tiles
    // being rangeColumns of each row of gridColumns; items: the plan's tile
    // items (for messages); hashes: the picture hash of each tile of the
    // grid (kind NONE where there is none to check). The tiles go through
    // the slot's decoder, made and opened on the tile format the first time
    // and kept there for the next range of the same grid (its context, its
    // parameter sets and its picture buffers are made once).
    CheckedTileDecoder(TileDecoderSlot& slot, uint32_t width, uint32_t height, size_t firstTile, uint32_t rangeColumns,
                       uint32_t gridColumns, const std::vector<uint32_t>& items, const std::vector<PictureHash>& hashes)
        : m_codec(slot.codec), m_slot(&slot), m_width(width), m_height(height), m_firstTile(firstTile),
          m_rangeColumns(std::max(1u, rangeColumns)), m_gridColumns(gridColumns), m_items(&items), m_hashes(&hashes)
    {
    }

    bool Open(const SP<const Conf::IFormatCodecVideo>& format) override
    {
        if (!m_slot->decoder) {
            m_slot->decoder = Proc::Codec::CreateDecoder(Heif::CodecId(m_codec));
            m_slot->open = false;
        }
        m_slot->open = m_slot->open || m_slot->decoder->Open(format);
        return m_slot->open;
    }
    void UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>& format) const override
    {
        Decoder().UpdateFormatCodec(format);
    }
    void Flush(long long time) override { Decoder().Flush(time); }
    void ReleaseInternalData() override { Decoder().ReleaseInternalData(); }
    Proc::Codec::ImplId GetImplId() const override { return Decoder().GetImplId(); }
    Ratio GetFPS() const override { return Decoder().GetFPS(); }
    void AddExtraStatistic(Core::Property& statistics) override { Decoder().AddExtraStatistic(statistics); }

    SP<Proc::IDataVideo> DecodeInternal(const SP<const Proc::IDataPacket>& packet) override
    {
        const size_t tileIndex =
            m_firstTile + m_pictures / m_rangeColumns * m_gridColumns + m_pictures % m_rangeColumns;
        SP<Proc::IDataVideo> tile;
        try {
            // Each tile from a decoder with nothing of the tiles before it:
            // a tile coded with reference to another picture (which a tile
            // must not be) would otherwise predict from whichever tile the
            // decoder had before, and the picture would depend on how the
            // tiles were shared out among decoders.
            if (packet && m_slot->used) {
                Decoder().Flush(0);
            }
            m_slot->used = m_slot->used || packet;
            tile = Decoder().DecodeInternal(packet);
        } catch (const Exception& e) {
            VELKOR_THROW(TileName(m_items, tileIndex) + " did not decode: " + GetDescription(e));
        }
        if (tile) {
            const Proc::FrameInfo info = tile->GetFrameInfo();
            if (info.width < m_width || info.height < m_height) {
                VELKOR_THROW(TileName(m_items, tileIndex) + " decoded to " + Size(info.width, info.height) +
                             ", smaller than the " + Size(m_width, m_height) + " of its 'ispe'");
            }
            const PictureHash* hash = tileIndex < m_hashes->size() ? &(*m_hashes)[tileIndex] : nullptr;
            const std::string damage = DamageOf(*tile->GetAVFrame(), hash, m_codec);
            if (!damage.empty()) {
                m_warnings.push_back(TileName(m_items, tileIndex) + damage);
            }
            ++m_pictures;
        }
        return tile;
    }

    uint64_t Pictures() const { return m_pictures; }
    const std::vector<std::string>& Warnings() const { return m_warnings; }

private:
    DecoderInternalVideo& Decoder() const
    {
        if (!m_slot->decoder) {
            VELKOR_THROW("The tile decoder is not open");
        }
        return *m_slot->decoder;
    }

    Heif::Codec m_codec;
    TileDecoderSlot* m_slot; // on one thread: the pool decodes tiles side by side
    uint32_t m_width;
    uint32_t m_height;
    size_t m_firstTile;
    uint32_t m_rangeColumns, m_gridColumns;
    const std::vector<uint32_t>* m_items;
    const std::vector<PictureHash>* m_hashes;
    uint64_t m_pictures = 0;
    std::vector<std::string> m_warnings;
};

// "libavcodec has no AV1 decoder ..." where the decoder of the plan's codec
// cannot be opened.
void OpenOrThrow(DecoderInternalVideo& decoder, const SP<const Conf::IFormatCodecVideo>& format, Heif::Codec codec)
{
    if (!decoder.Open(format)) {
        VELKOR_THROW_KIND(ErrorKind::LibraryMissing, std::string("libavcodec has no ") + Heif::CodecName(codec) +
                                                         " decoder" +
                                                         (codec == Heif::Codec::AV1 ? " (libdav1d or libaom-av1)" : ""));
    }
}

// After an HEVC decoder is open: libavcodec has read the parameter sets of
// the 'hvcC' and knows the pixel format, or the pictures cannot be decoded
// (a damaged or unsupported SPS), which is said here rather than as the
// grid decoder's "Can't create grid canvas". `what` names the item and the
// 'hvcC' is that of item hvcCItem. The decoders of other codecs learn the
// pixel format from the pictures.
void CheckConfigurationRead(const DecoderInternalVideo& decoder, const DecodePlan& plan, const std::string& what,
                            uint32_t hvcCItem)
{
    if (plan.format.codec != Heif::Codec::HEVC) {
        return;
    }
    SP<Conf::FormatCodecVideo> format = Heif::CreateFormat(plan);
    decoder.UpdateFormatCodec(format);
    if (format->GetPixelFormat() != AV_PIX_FMT_NONE) {
        return;
    }
    bool hasSps = false;
    for (const auto& array : plan.format.summary.arrays) {
        hasSps = hasSps || (array.first == 33 && array.second > 0);
    }
    VELKOR_THROW(what + " cannot be decoded: " +
                 (hasSps ? "libavcodec could not read the SPS in the 'hvcC' of item " + std::to_string(hvcCItem) +
                               " (damaged or unsupported parameter sets)"
                         : "the 'hvcC' of item " + std::to_string(hvcCItem) + " holds no SPS"));
}

} // namespace

// The rows of a decoded picture, in its frame (which the rows keep).
RowPicture FrameRows(const SP<Proc::IDataVideo>& frame, uint32_t width, uint32_t height)
{
    RowPicture pic = RowsOfFrame(frame->GetAVFrame(), frame->GetPixelFormat(), width, height,
                                 std::make_shared<SP<Proc::IDataVideo>>(frame));
    Proc::FrameInfo info = frame->GetFrameInfo();
    if (info.colorRange != AVCOL_RANGE_UNSPECIFIED) {
        pic.colorRange = info.colorRange;
    }
    pic.colorSpace = info.colorSpace;
    return pic;
}

namespace {

// The NAL unit type of the first coded slice of a picture's data, -1 when
// it has none (or its units cannot be found).
int FirstSliceType(const std::vector<uint8_t>& data, size_t nalLengthSize)
{
    std::vector<std::pair<const uint8_t*, size_t>> nalus;
    if (!FindCodedPictureNalus(data.data(), data.size(), nalLengthSize, nalus)) {
        return -1;
    }
    for (const auto& nalu : nalus) {
        if (Proc::CodecParsers::IsVclNalu(nalu)) {
            return (nalu.first[0] >> 1) & 0x3F;
        }
    }
    return -1;
}

// A 'pred' chain (the references in decoding order, then the item) that one
// decoder decodes exactly: it begins with an intra (IRAP, ITU-T H.265 NAL
// unit types 16 to 23) picture, and holds no RASL picture (types 8 and 9),
// whose leading references would precede that intra picture and which a
// decoder starting there skips. Anything else is refused by name.
void CheckPredictionChain(const DecodePlan& plan, size_t nalLengthSize)
{
    if (plan.referencePackets.empty()) {
        return;
    }
    const std::string name = "Item " + std::to_string(plan.itemId);
    const int first = FirstSliceType(plan.referencePackets[0], nalLengthSize);
    if (first < 16 || first > 23) {
        VELKOR_THROW_KIND(ErrorKind::Unsupported, name + " is predicted from pictures whose first in decoding order is not an intra picture: it "
                            "cannot be decoded exactly, which is not supported");
    }
    for (size_t i = 0; i <= plan.referencePackets.size(); ++i) {
        const int type = FirstSliceType(i < plan.referencePackets.size() ? plan.referencePackets[i] : plan.packet,
                                        nalLengthSize);
        if (type == 8 || type == 9) {
            VELKOR_THROW(name + " is predicted from pictures that include a RASL picture, whose references precede "
                                "the intra picture the decoding starts at: it cannot be decoded exactly, which is not "
                                "supported");
        }
    }
}

// A coded picture, after the pictures it is predicted from ('pred'), all
// through one decoder in decoding order, as ISO/IEC 23008-12 describes the
// decoding of a predicted image item. Only a chain that begins with an
// intra picture is decoded exactly; any other is refused. Damage found in
// any picture of the chain is the item's (its picture is built on them).
RowPicture DecodeCoded(const DecodePlan& plan, unsigned threads, Warnings& warnings)
{
    const std::string name = "Item " + std::to_string(plan.itemId);
    const bool hevc = plan.format.codec == Heif::Codec::HEVC;
    const size_t nalLengthSize = hevc ? Proc::CodecParsers::GetHvccNALULengthSize(plan.format.configuration.data(),
                                                                                  plan.format.configuration.size())
                                      : 0;
    if (hevc) {
        CheckPredictionChain(plan, nalLengthSize);
    }
    // libdav1d decodes one AV1 picture on threads of its own (tiles and
    // loop filters): one per half million samples, up to the pool's
    // threads. The other decoders run on this thread.
    const uint64_t samples = uint64_t(plan.format.width) * plan.format.height;
    const unsigned decodeThreads =
        plan.format.codec == Heif::Codec::AV1
            ? unsigned(std::max<uint64_t>(1, std::min<uint64_t>(threads, samples / (512 * 1024))))
            : 1;
    const SP<Conf::FormatCodecVideo> format = Heif::CreateFormat(plan);
    std::unique_ptr<DecoderInternalVideo> decoder =
        Proc::Codec::CreateDecoder(Heif::CodecId(plan.format.codec), decodeThreads);
    OpenOrThrow(*decoder, format, plan.format.codec);
    CheckConfigurationRead(*decoder, plan, name, plan.itemId);
    const bool checkHashes = hevc && !ConformanceWindowCrops(plan.format.configuration);
    // Pictures the item is predicted from go first, in decoding order, with
    // presentation times 0, 1, ...; the item's own picture is the one with
    // the last presentation time.
    const int64_t own = int64_t(plan.referencePackets.size());
    auto packetOf = [&](int64_t pts) -> const std::vector<uint8_t>& {
        return pts == own ? plan.packet : plan.referencePackets[size_t(pts)];
    };
    SP<Proc::IDataVideo> picture;
    auto take = [&](const SP<Proc::IDataVideo>& frame) {
        if (!frame || frame->GetPTS() < 0 || frame->GetPTS() > own) {
            return;
        }
        const std::vector<uint8_t>& data = packetOf(frame->GetPTS());
        const PictureHash hash = checkHashes ? FindPictureHash(data.data(), data.size(), nalLengthSize) : PictureHash();
        const std::string damage = DamageOf(*frame->GetAVFrame(), &hash, plan.format.codec);
        if (!damage.empty()) {
            warnings.push_back(frame->GetPTS() == own ? name + damage
                                                      : name + " is predicted from a picture that" + damage);
        }
        if (frame->GetPTS() == own) {
            picture = frame;
        }
    };
    try {
        for (size_t i = 0; i < plan.referencePackets.size(); ++i) {
            take(decoder->DecodeInternal(Heif::CreatePacket(plan.referencePackets[i], int64_t(i))));
        }
        take(decoder->DecodeInternal(Heif::CreatePacket(plan.packet, own)));
        for (;;) {
            SP<Proc::IDataVideo> frame = decoder->DecodeInternal(nullptr);
            if (!frame) {
                break;
            }
            take(frame);
        }
    } catch (const Exception& e) {
        VELKOR_THROW(name + " did not decode: " + GetDescription(e));
    }
    if (!picture) {
        VELKOR_THROW("The decoder gave no picture for item " + std::to_string(plan.itemId) +
                     (plan.referencePackets.empty() ? std::string()
                                                    : " (predicted from " + std::to_string(own) + " pictures)"));
    }
    // A picture coded larger than its ispe shows its top-left part, as
    // viewers show it (camera thumbnails are coded at whole coding blocks).
    const Proc::FrameInfo info = picture->GetFrameInfo();
    if (info.width < plan.format.width || info.height < plan.format.height) {
        VELKOR_THROW(name + " decoded to " + Size(info.width, info.height) + ", smaller than the " +
                     Size(plan.format.width, plan.format.height) + " of its 'ispe'");
    }
    return FrameRows(picture, plan.width, plan.height);
}

} // namespace

void ApplyColour(const Heif::ColourInfo& colour, PictureInfo& pic)
{
    if (colour.hasNclx) {
        // Unspecified (2), or a value the standard does not name: the coded
        // stream's own description stays.
        pic.colorRange = colour.nclx.full_range_flag ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        if (Heif::NclxMatrix(colour.nclx.matrix_coefficients) != AVCOL_SPC_UNSPECIFIED) {
            pic.colorSpace = Heif::NclxMatrix(colour.nclx.matrix_coefficients);
        }
        if (Heif::NclxPrimaries(colour.nclx.colour_primaries) != AVCOL_PRI_UNSPECIFIED) {
            pic.colorPrimaries = Heif::NclxPrimaries(colour.nclx.colour_primaries);
        }
        if (Heif::NclxTransfer(colour.nclx.transfer_characteristics) != AVCOL_TRC_UNSPECIFIED) {
            pic.colorTrc = Heif::NclxTransfer(colour.nclx.transfer_characteristics);
        }
    }
    if (!colour.icc.empty()) {
        pic.icc = colour.icc;
    }
}

namespace {

// Where a tile's data ends in the plan's TileData() (CheckGrid has checked
// that it lies inside).
size_t TileEnd(const DecodePlan& plan, size_t tile)
{
    return plan.tileOffsets[tile] + plan.tileSizes[tile];
}

// Each tile's data must be one coded picture: its first coded slice
// segment begins a picture (first_slice_segment_in_pic_flag 1, ITU-T H.265
// 7.4.7.1) and no later one does. The grid decoder finds the tiles in the
// packet by that flag, a band by the tiles' offsets: with this both find
// the same tiles, and a tile of two pictures cannot push the next ones out
// of their cells while the count of pictures still comes out right.
void CheckTilePictures(const DecodePlan& plan, size_t nalLengthSize)
{
    std::vector<std::pair<const uint8_t*, size_t>> nalus;
    for (size_t t = 0; t < plan.tileOffsets.size(); ++t) {
        const uint8_t* data = plan.TileData() + plan.tileOffsets[t];
        const size_t size = TileEnd(plan, t) - plan.tileOffsets[t];
        nalus.clear();
        bool ok = FindCodedPictureNalus(data, size, nalLengthSize, nalus); // false: a unit runs past the tile's data
        size_t slices = 0, starts = 0;
        for (const auto& nalu : nalus) {
            if (!Proc::CodecParsers::IsVclNalu(nalu)) {
                continue;
            }
            const bool begins = nalu.second < 3 || (nalu.first[2] & 0x80) != 0;
            ok = ok && (slices != 0 || begins);
            starts += begins ? 1 : 0;
            ++slices;
        }
        if (!ok || starts != 1) {
            VELKOR_THROW("Grid tile " + std::to_string(t) + " (item " + std::to_string(plan.tileItems.at(t)) +
                         ") is not one coded picture");
        }
    }
}

// A packet holding a copy of the plan's tile bytes in each range, one after
// the other.
SP<Proc::IDataPacket> PacketOf(const DecodePlan& plan, const std::vector<std::pair<size_t, size_t>>& ranges)
{
    size_t size = 0;
    for (const auto& r : ranges) {
        size += r.second - r.first;
    }
    AVPacket* packet = Proc::CreatePacket(size);
    if (!packet) {
        VELKOR_THROW("Out of memory");
    }
    size_t at = 0;
    for (const auto& r : ranges) {
        if (r.second != r.first) {
            std::memcpy(packet->data + at, plan.TileData() + r.first, r.second - r.first);
        }
        at += r.second - r.first;
    }
    packet->flags |= AV_PKT_FLAG_KEY;
    return Proc::DataPacketFF::Create(packet, MEDIA_TYPE_VIDEO, 0, 0, 1000000);
}

// Tiles of a grid: columns [column, column + columns) of rows [row, row + rows).
struct TileRange {
    uint32_t column = 0, columns = 0, row = 0, rows = 0;
};

// The size of the part of the grid's picture that a range of tiles covers.
uint32_t RangeWidth(const DecodePlan& plan, const TileRange& t)
{
    const uint64_t end = std::min<uint64_t>(plan.width, uint64_t(t.column + t.columns) * plan.format.tileWidth);
    return uint32_t(end - uint64_t(t.column) * plan.format.tileWidth);
}
uint32_t RangeHeight(const DecodePlan& plan, const TileRange& t)
{
    const uint64_t end = std::min<uint64_t>(plan.height, uint64_t(t.row + t.rows) * plan.format.tileHeight);
    return uint32_t(end - uint64_t(t.row) * plan.format.tileHeight);
}

// The plan's format cut to a range of its tiles: a grid of the range's size.
DecodePlan RangePlan(const DecodePlan& plan, const TileRange& t)
{
    DecodePlan band;
    band.kind = ImageKind::GRID;
    band.format = plan.format;
    band.format.width = RangeWidth(plan, t);
    band.format.height = RangeHeight(plan, t);
    band.format.columns = t.columns;
    band.format.rows = t.rows;
    band.colour = plan.colour;
    return band;
}

// A range of tiles of an HEVC grid plan (the whole grid, a band of tile
// rows, the tiles a region meets) as a grid of its own: one
// DecoderGridVideo over its own tile decoder, as a host drives it, on the
// plan's format cut to the range, all the range's tiles in one packet.
SP<Proc::IDataVideo> DecodeHevcGridTiles(const DecodePlan& plan, const TileRange& t,
                                         std::unique_ptr<CheckedTileDecoder> tile, uint64_t& pictures,
                                         Warnings& warnings)
{
    CheckedTileDecoder* checked = tile.get();
    std::unique_ptr<DecoderInternalVideo> tileDecoder(tile.release());
    const uint32_t columns = plan.format.columns;
    DecoderGridVideo decoder(SP<Proc::IStreamRaw>(), tileDecoder, Proc::EffectFactory::Create());
    const DecodePlan band = RangePlan(plan, t);
    OpenOrThrow(decoder, Heif::CreateFormat(band), plan.format.codec);
    CheckConfigurationRead(*checked, band, "Grid item " + std::to_string(plan.itemId),
                           plan.tileItems.empty() ? plan.itemId : plan.tileItems[0]);
    // Whole rows of tiles lie in one run of the packet; else each row's part.
    std::vector<std::pair<size_t, size_t>> ranges;
    for (uint32_t r = t.row; r < t.row + t.rows; ++r) {
        const size_t first = size_t(r) * columns + t.column, last = first + t.columns - 1;
        const size_t begin = plan.tileOffsets.at(first), end = TileEnd(plan, last);
        if (!ranges.empty() && ranges.back().second == begin) {
            ranges.back().second = end;
        } else {
            ranges.emplace_back(begin, end);
        }
    }
    // As a host does: the frame is held back until the drain at the end.
    SP<Proc::IDataVideo> frame = decoder.Decode(PacketOf(plan, ranges));
    if (!frame) {
        frame = decoder.Decode(SP<const Proc::IDataPacket>());
    }
    // The grid decoder owns the tile decoder: its findings are taken now.
    pictures = checked->Pictures();
    warnings.insert(warnings.end(), checked->Warnings().begin(), checked->Warnings().end());
    return frame;
}

// A range of tiles of a grid of another codec. The module's grid decoder
// cuts its packet by HEVC NAL units, so these tiles are composed here the
// way it composes its own: each tile's data (the plan's offsets) is a
// packet of its own for the codec's decoder, opened once on the format at
// tile size, and each picture is drawn with the host's image blender into
// a black canvas of the range's size at its place, in tile order. The
// canvas takes the first picture's pixel format and colour description.
SP<Proc::IDataVideo> DecodeTilesOneByOne(const DecodePlan& plan, const TileRange& t, CheckedTileDecoder& checked,
                                         uint64_t& pictures, Warnings& warnings)
{
    const Heif::CodedFormat& f = plan.format;
    DecodePlan tile;
    tile.format = f;
    tile.format.width = f.tileWidth;
    tile.format.height = f.tileHeight;
    tile.colour = plan.colour;
    OpenOrThrow(checked, Heif::CreateFormat(tile), f.codec);
    SP<Proc::IEffect> blender = Proc::EffectFactory::Create()->CreateEffect(
        Proc::SettingsEffectImageBlender::CLASS_ID, Proc::ImplNames::DEFAULT, SP<const Proc::SettingsEffect>());
    if (!blender) {
        VELKOR_THROW("Can't create image blender");
    }
    SP<Proc::IDataVideo> canvas;
    for (uint32_t r = 0; r < t.rows; ++r) {
        for (uint32_t c = 0; c < t.columns; ++c) {
            const size_t index = size_t(t.row + r) * f.columns + t.column + c;
            const size_t begin = plan.tileOffsets.at(index);
            SP<Proc::IDataVideo> picture = checked.DecodeInternal(PacketOf(plan, {{begin, TileEnd(plan, index)}}));
            if (!picture) {
                picture = checked.DecodeInternal(nullptr); // a decoder that buffers gives it on a drain
            }
            if (!picture) {
                continue; // counted as missing
            }
            if (!canvas) {
                Proc::FrameInfo info = picture->GetFrameInfo();
                info.width = RangeWidth(plan, t);
                info.height = RangeHeight(plan, t);
                canvas = Proc::DataVideoFF::Create(picture->GetPixelFormat(), info, nullptr);
                if (!canvas) {
                    VELKOR_THROW("Can't create grid canvas");
                }
                canvas->Fill(Proc::Color::Black(Proc::OPACITY_OPAQUE));
            } else if (picture->GetPixelFormat() != canvas->GetPixelFormat()) {
                VELKOR_THROW(TileName(&plan.tileItems, index) + " decodes to another pixel format than the tiles "
                                                                 "before it, which is not supported");
            }
            const SP<const Proc::SettingsEffectImageBlender> settings(new Proc::SettingsEffectImageBlender(
                int32_t(c * f.tileWidth), int32_t(r * f.tileHeight), 255, Proc::BLEND_ALPHA_MODE_NONE));
            blender->SetSettings(*settings);
            blender->Process(canvas, picture);
        }
    }
    pictures = checked.Pictures();
    warnings.insert(warnings.end(), checked.Warnings().begin(), checked.Warnings().end());
    return canvas;
}

// A range of tiles of a grid plan as a grid of its own, through one tile
// decoder (the slot's: see CheckedTileDecoder): HEVC tiles through
// DecoderGridVideo, others one by one. Counts the tile pictures into
// `pictures`.
SP<Proc::IDataVideo> DecodeGridTiles(const DecodePlan& plan, const TileRange& t,
                                     const std::vector<PictureHash>& hashes, TileDecoderSlot& slot,
                                     uint64_t& pictures, Warnings& warnings)
{
    const size_t firstTile = size_t(t.row) * plan.format.columns + t.column;
    std::unique_ptr<CheckedTileDecoder> checked(new CheckedTileDecoder(slot, plan.format.tileWidth,
                                                                       plan.format.tileHeight, firstTile, t.columns,
                                                                       plan.format.columns, plan.tileItems, hashes));
    SP<Proc::IDataVideo> frame = plan.format.codec == Heif::Codec::HEVC
                                     ? DecodeHevcGridTiles(plan, t, std::move(checked), pictures, warnings)
                                     : DecodeTilesOneByOne(plan, t, *checked, pictures, warnings);
    if (!frame) {
        VELKOR_THROW("The decoder gave no picture for item " + std::to_string(plan.itemId));
    }
    return frame;
}

// The picture hash each tile's data carries, where the hashes can be
// checked (the tiles are not cropped by a conformance window).
std::vector<PictureHash> TileHashes(const DecodePlan& plan, size_t nalLengthSize)
{
    std::vector<PictureHash> hashes(plan.tileOffsets.size());
    if (ConformanceWindowCrops(plan.format.configuration)) {
        return hashes;
    }
    for (size_t t = 0; t < hashes.size(); ++t) {
        hashes[t] = FindPictureHash(plan.TileData() + plan.tileOffsets[t], TileEnd(plan, t) - plan.tileOffsets[t],
                                    nalLengthSize);
    }
    return hashes;
}

void CheckTileCount(const DecodePlan& plan, uint64_t pictures, size_t tiles)
{
    if (pictures != tiles) {
        VELKOR_THROW("Grid item " + std::to_string(plan.itemId) + " gave " + std::to_string(pictures) +
                     " tile pictures for " + std::to_string(tiles) + " tiles");
    }
}

// The rows of bands decoded one under the other, in order, as one picture.
RowPicture JoinBands(const DecodePlan& plan, std::vector<RowPicture>& bands)
{
    RowPicture pic = bands.at(0);
    for (size_t r = 1; r < bands.size(); ++r) {
        RowPicture band = std::move(bands[r]);
        if (band.format != pic.format) {
            VELKOR_THROW("The bands of grid item " + std::to_string(plan.itemId) + " decoded to differing formats");
        }
        for (int p = 0; p < pic.planeCount; ++p) {
            RowPlane& plane = pic.planes[p];
            plane.rows.insert(plane.rows.end(), band.planes[p].rows.begin(), band.planes[p].rows.end());
            plane.height += band.planes[p].height;
        }
        pic.height += band.height;
        pic.storage.insert(pic.storage.end(), band.storage.begin(), band.storage.end());
    }
    bands.clear();
    return pic;
}

// Copies a piece of a band's columns, decoded on its own, into its place
// in the band: its first luma column is `left`.
void CopyPiece(const DecodePlan& plan, const RowPicture& piece, uint32_t left, Picture& band)
{
    if (piece.format != band.format || piece.height != band.height || left % (1u << band.log2ChromaW) != 0 ||
        piece.width > band.width || left > band.width - piece.width) {
        VELKOR_THROW("The bands of grid item " + std::to_string(plan.itemId) + " decoded to differing formats");
    }
    for (int p = 0; p < band.planeCount; ++p) {
        const size_t rowBytes = band.RowBytes(p), pieceBytes = piece.RowBytes(p);
        const size_t at = size_t(p == 0 ? left : left >> band.log2ChromaW) * size_t(band.bytesPerSample);
        if (at + pieceBytes > rowBytes || piece.planes[p].rows.size() < band.planes[p].height) {
            VELKOR_THROW("The bands of grid item " + std::to_string(plan.itemId) + " decoded to differing formats");
        }
        for (uint32_t y = 0; y < band.planes[p].height; ++y) {
            std::memcpy(band.planes[p].data.data() + y * rowBytes + at, piece.Row(p, y), pieceBytes);
        }
    }
}

// Bytes that the pieces of rows of tiles decoded at once may hold, for an
// output that takes the bands as they come: each piece holds its part of
// the band (twice while it is copied into its band) until the output has
// taken it.
constexpr uint64_t kPiecesInFlightBytes = uint64_t(64) << 20;

// How a range's rows of tiles are decoded: `pieces` side by side in each
// row, at most `lanes` pieces at once.
struct BandPlan {
    uint32_t pieces = 1;
    size_t lanes = 1;
};

// For a sink, each row in as many pieces as there are threads (one tile
// each at most), one piece per thread at once (no more than the sink's
// share of the tiles, nor than a bound on their memory), the rows taken in
// order: so only the rows the threads are on are held, however large the
// picture. Else (the whole picture is held anyway) every row at once, in
// pieces when asked for, where the
// pool has at least twice as many threads as the range has rows: as many
// as keep every thread busy once (a row of 8 tiles on 15 threads and 6
// rows: 2 pieces of 4 tiles; more, smaller pieces gave no shorter decode
// and held more memory).
BandPlan PlanBands(const DecodePlan& plan, const TileRange& range, unsigned threads, const BandSink* sink,
                   bool columnPieces)
{
    const Heif::CodedFormat& f = plan.format;
    BandPlan b;
    // Pieces of whole chroma samples: a tile of odd width would cut one.
    const bool subsampledX = f.chromaFormat == 1 || f.chromaFormat == 2;
    const bool cuttable = !(subsampledX && f.tileWidth % 2 != 0);
    if (!sink) {
        if (columnPieces && cuttable) {
            b.pieces = std::max(1u, std::min(range.columns, threads / range.rows));
        }
        b.lanes = size_t(range.rows) * b.pieces;
        return b;
    }
    if (cuttable) {
        b.pieces = std::max(1u, std::min(range.columns, threads));
    }
    const unsigned chroma = f.chromaFormat;
    const uint64_t luma = uint64_t(RangeWidth(plan, range)) * f.tileHeight / b.pieces;
    const uint64_t samples = luma + (chroma == 0 ? 0 : 2 * (luma >> (chroma == 1 ? 2 : chroma == 2 ? 1 : 0)));
    const uint64_t pieceBytes = std::max<uint64_t>(1, samples * (f.bitDepth > 8 ? 2 : 1));
    // A decoder in flight holds about as much as four tiles' samples (its
    // pictures, their motion fields, its own state; 1.6 MiB for 512x512
    // tiles at 4:2:0): no more decoders than the sink's share of the tiles
    // (a quarter: they hold no more than the picture does).
    const uint64_t tiles = uint64_t(range.rows) * range.columns;
    const uint64_t share = std::max(1u, sink->TilesPerDecoder());
    b.lanes = size_t(std::min<uint64_t>({threads, uint64_t(range.rows) * b.pieces, std::max<uint64_t>(1, tiles / share),
                                         std::max<uint64_t>(1, kPiecesInFlightBytes / (2 * pieceBytes))}));
    return b;
}

// The order in which a range's rows of tiles are decoded: those that hold
// the rows the sink would have first, then the others, top to bottom.
std::vector<uint32_t> RowOrder(const DecodePlan& plan, const TileRange& range, const BandSink* sink)
{
    std::vector<uint32_t> order, rest;
    const std::vector<std::pair<uint32_t, uint32_t>> first =
        sink ? sink->FirstRows() : std::vector<std::pair<uint32_t, uint32_t>>();
    for (uint32_t r = 0; r < range.rows; ++r) {
        const uint64_t top = uint64_t(range.row + r) * plan.format.tileHeight, end = top + plan.format.tileHeight;
        bool early = false;
        for (const auto& rows : first) {
            early = early || (rows.first < end && rows.second > top);
        }
        (early ? order : rest).push_back(r);
    }
    order.insert(order.end(), rest.begin(), rest.end());
    return order;
}

// A range of tiles of a grid (its whole rows, for a sink), in bands of one
// tile row on the pool's threads (see PlanBands), or at once on one thread
// where the whole picture is kept. With a sink, the bands go to it as they
// are done, one thread taking them in order when it is alone (`streamed` is
// set), and the result holds no rows; each row's decoder is gone before its
// band is handed on.
RowPicture DecodeTileRange(const DecodePlan& plan, const TileRange& range, const std::vector<PictureHash>& hashes,
                           WorkerPool& pool, BandSink* sink, bool& streamed, Warnings& warnings, bool columnPieces)
{
    const Heif::CodedFormat& f = plan.format;
    // Bands of one tile row; a 4:2:0 tile of odd height (which HEVC cannot
    // code) would cut a chroma row between bands.
    const bool oddChroma = f.chromaFormat == 1 && f.tileHeight % 2 != 0;
    const size_t tiles = size_t(range.columns) * range.rows;
    if ((pool.Threads() == 1 && !sink) || range.rows == 1 || oddChroma) {
        uint64_t pictures = 0;
        TileDecoderSlot slot(f.codec);
        SP<Proc::IDataVideo> frame = DecodeGridTiles(plan, range, hashes, slot, pictures, warnings);
        CheckTileCount(plan, pictures, tiles);
        return FrameRows(frame, RangeWidth(plan, range), RangeHeight(plan, range));
    }
    const BandPlan bandPlan = PlanBands(plan, range, pool.Threads(), sink, columnPieces);
    const uint32_t pieceColumns = (range.columns + bandPlan.pieces - 1) / bandPlan.pieces;
    const uint32_t pieces = (range.columns + pieceColumns - 1) / pieceColumns;
    const std::vector<uint32_t> order = RowOrder(plan, range, sink);
    std::vector<RowPicture> bands(range.rows);
    std::vector<std::vector<RowPicture>> parts(range.rows, std::vector<RowPicture>(pieces)); // for a sink of pieces
    std::vector<std::shared_ptr<Picture>> joined(range.rows); // else the bands being made
    std::vector<uint32_t> partsLeft(range.rows, pieces);
    std::mutex partsMutex;
    std::vector<uint64_t> pictures(size_t(range.rows) * pieces, 0);
    std::vector<Warnings> pieceWarnings(pictures.size());
    // Piece i is piece i % pieces of row i / pieces, in tile order.
    auto decodePiece = [&](size_t i, TileDecoderSlot& slot) {
        const uint32_t r = uint32_t(i / pieces), j = uint32_t(i % pieces);
        TileRange piece = range;
        piece.row = range.row + r;
        piece.rows = 1;
        piece.column = range.column + j * pieceColumns;
        piece.columns = std::min(pieceColumns, range.columns - j * pieceColumns);
        SP<Proc::IDataVideo> frame = DecodeGridTiles(plan, piece, hashes, slot, pictures[i], pieceWarnings[i]);
        RowPicture rows = FrameRows(frame, RangeWidth(plan, piece), RangeHeight(plan, piece));
        frame.reset();
        if (pieces > 1 && sink && sink->TakesPieces()) {
            std::unique_lock<std::mutex> lock(partsMutex);
            parts[r][j] = std::move(rows);
            if (--partsLeft[r] != 0) {
                return;
            }
            std::vector<RowPicture> done = std::move(parts[r]);
            lock.unlock();
            for (RowPicture& part : done) {
                ApplyColour(plan.colour, part);
            }
            sink->Pieces(done, piece.row * f.tileHeight, plan.height);
            return;
        }
        if (pieces > 1) {
            // The first piece of a row to be done makes the row's band;
            // each copies itself into it and is let go at once (no piece
            // waits for the others), and the last hands the band on. The
            // band's colour is its first piece's.
            std::shared_ptr<Picture> band;
            {
                std::lock_guard<std::mutex> lock(partsMutex);
                if (!joined[r]) {
                    TileRange row = range;
                    row.row = piece.row;
                    row.rows = 1;
                    joined[r] = std::make_shared<Picture>(MakePicture(rows.format, RangeWidth(plan, row), rows.height));
                }
                band = joined[r];
            }
            CopyPiece(plan, rows, j * pieceColumns * f.tileWidth, *band);
            if (j == 0) {
                band->CopyColourFrom(rows);
            }
            rows = RowPicture();
            {
                std::lock_guard<std::mutex> lock(partsMutex);
                if (--partsLeft[r] != 0) {
                    return;
                }
                joined[r].reset();
            }
            rows = OwnRows(std::move(*band));
        }
        if (sink) {
            ApplyColour(plan.colour, rows);
            sink->Band(rows, piece.row * f.tileHeight, plan.height);
        } else {
            bands[r] = std::move(rows);
        }
    };
    // Lanes take the pieces in the rows' order, so that at most `lanes` are
    // decoded at once. After a failure no piece is started, and the failure
    // of the first piece in tile order is the one reported.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::exception_ptr> errors(pictures.size());
    // Each lane decodes its pieces through one tile decoder, let go when it
    // has no piece left.
    pool.ForEach(std::min(bandPlan.lanes, pictures.size()), [&](size_t) {
        TileDecoderSlot slot(f.codec);
        for (size_t n; !failed && (n = next++) < pictures.size();) {
            const size_t i = size_t(order[n / pieces]) * pieces + n % pieces;
            try {
                decodePiece(i, slot);
            } catch (...) {
                errors[i] = CurrentFailure(); // with what libavcodec logged
                failed = true;
            }
        }
    });
    for (const std::exception_ptr& e : errors) {
        if (e) {
            std::rethrow_exception(e);
        }
    }
    uint64_t total = 0;
    for (uint64_t n : pictures) {
        total += n;
    }
    CheckTileCount(plan, total, tiles);
    for (const Warnings& w : pieceWarnings) { // in tile order
        warnings.insert(warnings.end(), w.begin(), w.end());
    }
    if (sink) {
        streamed = true;
        return RowPicture();
    }
    return JoinBands(plan, bands);
}

// Checks a grid plan's tiles; returns the picture hash of each tile.
std::vector<PictureHash> CheckGrid(const DecodePlan& plan)
{
    const Heif::CodedFormat& f = plan.format;
    if (plan.tileOffsets.size() != size_t(f.columns) * f.rows || plan.tileOffsets.empty() || f.tileHeight == 0 ||
        f.tileWidth == 0 || plan.tileSizes.size() != plan.tileOffsets.size()) {
        VELKOR_THROW("Grid item " + std::to_string(plan.itemId) + " has no tiles to decode");
    }
    for (size_t t = 0; t < plan.tileOffsets.size(); ++t) {
        if (plan.tileOffsets[t] > plan.TileDataSize() || plan.tileSizes[t] > plan.TileDataSize() - plan.tileOffsets[t]) {
            VELKOR_THROW("Grid tile " + std::to_string(t) + " lies outside the grid's data");
        }
    }
    if (f.codec != Heif::Codec::HEVC) {
        return std::vector<PictureHash>(plan.tileOffsets.size()); // tiles go to the decoder one by one
    }
    const size_t nalLengthSize =
        Proc::CodecParsers::GetHvccNALULengthSize(f.configuration.data(), f.configuration.size());
    CheckTilePictures(plan, nalLengthSize);
    return TileHashes(plan, nalLengthSize);
}

// With a sink, the bands go to it as they are done (`streamed` is set) and
// the result holds no rows.
RowPicture DecodeGrid(const DecodePlan& plan, WorkerPool& pool, BandSink* sink, bool& streamed, Warnings& warnings,
                      bool columnPieces)
{
    const std::vector<PictureHash> hashes = CheckGrid(plan);
    TileRange all;
    all.columns = plan.format.columns;
    all.rows = plan.format.rows;
    return DecodeTileRange(plan, all, hashes, pool, sink, streamed, warnings, columnPieces);
}

// A host picture holding a copy of the samples.
SP<Proc::IDataVideo> ToFrame(const RowPicture& pic)
{
    Proc::FrameInfo info;
    info.width = pic.width;
    info.height = pic.height;
    info.colorRange = pic.colorRange;
    info.colorSpace = pic.colorSpace;
    info.colorPrimaries = pic.colorPrimaries;
    info.colorTrc = pic.colorTrc;
    SP<Proc::DataVideoFF> frame = Proc::DataVideoFF::Create(pic.format, info, nullptr);
    if (!frame) {
        VELKOR_THROW("Can't create a picture of " + Size(pic.width, pic.height));
    }
    // A frame has no chroma phase: a phased picture (an input cropped at an
    // odd offset) gives the chroma of its even columns and rows.
    AVFrame* f = frame->GetAVFrame();
    for (int p = 0; p < pic.planeCount; ++p) {
        const size_t rowBytes = size_t(pic.UnphasedPlaneWidth(p)) * size_t(pic.bytesPerSample);
        for (uint32_t y = 0; y < pic.UnphasedPlaneHeight(p); ++y) {
            std::memcpy(f->data[p] + ptrdiff_t(y) * f->linesize[p], pic.Row(p, y), rowBytes);
        }
    }
    return frame;
}

// The nominal YCbCr of a 16-bit RGB colour, by the picture's matrix.
Proc::Color NominalColour(const uint16_t rgba[4], AVColorSpace space)
{
    const double r = rgba[0] / 65535.0, g = rgba[1] / 65535.0, b = rgba[2] / 65535.0;
    if (space == AVCOL_SPC_RGB) {
        return Proc::Color{g, b - 0.5, r - 0.5, Proc::OPACITY_OPAQUE}; // planes G, B, R
    }
    double kr = 0.299, kb = 0.114; // ITU-T H.273 matrix 5 and 6
    if (space == AVCOL_SPC_BT709) {
        kr = 0.2126;
        kb = 0.0722;
    } else if (space == AVCOL_SPC_BT2020_NCL || space == AVCOL_SPC_BT2020_CL) {
        kr = 0.2627;
        kb = 0.0593;
    }
    const double y = kr * r + (1 - kr - kb) * g + kb * b;
    return Proc::Color{y, (b - y) / (2 * (1 - kb)), (r - y) / (2 * (1 - kr)), Proc::OPACITY_OPAQUE};
}

// An input of a derived image, decoded, with its alpha image when it has
// one (the inputs of an overlay are drawn through theirs).
struct ComposeInput {
    RowPicture picture;
    bool hasAlpha = false;
    RowPicture alpha;
    bool alphaPremultiplied = false;
};

// Draws the inputs into a canvas of the plan's size, in order: with the
// host's image blender, or through an input's alpha image where it has one.
// A grid of images on black, an overlay on its fill colour. An overlay
// with an input that has alpha is drawn in RGB (ComposeInRgb; inRgb is
// then set): the canvas an overlay's fill describes is RGB, and the alpha
// blends the colours there.
RowPicture Compose(const DecodePlan& plan, const std::vector<ComposeInput>& inputs, bool& inRgb)
{
    inRgb = plan.kind == ImageKind::OVERLAY &&
            std::any_of(inputs.begin(), inputs.end(), [](const ComposeInput& i) { return i.hasAlpha; });
    if (inRgb) {
        std::vector<RgbLayer> layers;
        for (size_t i = 0; i < inputs.size(); ++i) {
            const auto& at = plan.placements.at(i);
            RgbLayer l;
            l.picture = &inputs[i].picture;
            l.alpha = inputs[i].hasAlpha ? &inputs[i].alpha : nullptr;
            l.premultiplied = inputs[i].alphaPremultiplied;
            l.x = at.first;
            l.y = at.second;
            layers.push_back(l);
        }
        return ComposeInRgb(plan.width, plan.height, plan.fill, layers);
    }
    const RowPicture& first = inputs.at(0).picture;
    for (const ComposeInput& input : inputs) {
        const RowPicture& in = input.picture;
        if (in.format != first.format) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported, "The input images of item " + std::to_string(plan.itemId) +
                         " decode to differing pixel formats, which is not supported");
        }
    }
    Proc::FrameInfo info;
    info.width = plan.width;
    info.height = plan.height;
    info.colorRange = first.colorRange;
    info.colorSpace = first.colorSpace;
    SP<Proc::DataVideoFF> canvas = Proc::DataVideoFF::Create(first.format, info, nullptr);
    if (!canvas) {
        VELKOR_THROW("Can't create a canvas of " + Size(plan.width, plan.height));
    }
    canvas->Fill(plan.kind == ImageKind::OVERLAY ? NominalColour(plan.fill, first.colorSpace)
                                                 : Proc::Color::Black(Proc::OPACITY_OPAQUE));
    SP<Proc::IEffect> blender = Proc::EffectFactory::Create()->CreateEffect(
        Proc::SettingsEffectImageBlender::CLASS_ID, Proc::ImplNames::DEFAULT, SP<const Proc::SettingsEffect>());
    if (!blender) {
        VELKOR_THROW("Can't create image blender");
    }
    // The canvas's own rows, for the inputs drawn through their alpha (the
    // canvas is its picture's only holder: the blender writes in place).
    RowPicture out = RowsOfFrame(canvas->GetAVFrame(), first.format, plan.width, plan.height,
                                 std::make_shared<SP<Proc::DataVideoFF>>(canvas));
    out.CopyColourFrom(first);
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& at = plan.placements.at(i);
        // Offsets beyond 32 bits place nothing inside the canvas.
        if (at.first <= INT32_MIN || at.first >= INT32_MAX || at.second <= INT32_MIN || at.second >= INT32_MAX) {
            continue;
        }
        if (inputs[i].hasAlpha) {
            BlendThroughAlpha(out, inputs[i].picture, inputs[i].alpha, inputs[i].alphaPremultiplied, at.first,
                              at.second);
            continue;
        }
        const SP<const Proc::SettingsEffectImageBlender> settings(new Proc::SettingsEffectImageBlender(
            int32_t(at.first), int32_t(at.second), 255, Proc::BLEND_ALPHA_MODE_NONE));
        blender->SetSettings(*settings);
        blender->Process(canvas, ToFrame(inputs[i].picture));
        if (canvas->GetAVFrame()->data[0] != out.planes[0].rows[0]) {
            VELKOR_THROW("The canvas of item " + std::to_string(plan.itemId) + " moved while it was drawn");
        }
    }
    return out;
}

AVPixelFormat GrayFormat(int bitDepth)
{
    switch (bitDepth) {
    case 8: return AV_PIX_FMT_GRAY8;
    case 9: return AV_PIX_FMT_GRAY9LE;
    case 10: return AV_PIX_FMT_GRAY10LE;
    case 12: return AV_PIX_FMT_GRAY12LE;
    case 14: return AV_PIX_FMT_GRAY14LE;
    case 16: return AV_PIX_FMT_GRAY16LE;
    default: VELKOR_THROW("No gray format of " + std::to_string(bitDepth) + " bits");
    }
}

DecodedImage Decode(const DecodePlan& plan, bool applyTransforms, bool withAlpha, WorkerPool& pool, BandSink* sink,
                    bool columnPieces);

// ReconstructRows, with the damage found on the way; a grid's rows in
// pieces with columnPieces.
RowPicture Reconstruct(const DecodePlan& plan, bool applyTransforms, WorkerPool& pool, Warnings& warnings,
                       bool columnPieces = false)
{
    RowPicture picture;
    switch (plan.kind) {
    case ImageKind::CODED: picture = DecodeCoded(plan, pool.Threads(), warnings); break;
    case ImageKind::GRID: {
        bool streamed = false;
        picture = DecodeGrid(plan, pool, nullptr, streamed, warnings, columnPieces);
        break;
    }
    case ImageKind::IDENTITY: picture = Reconstruct(plan.inputs.at(0), true, pool, warnings); break;
    case ImageKind::TILED:
    case ImageKind::OVERLAY: {
        std::vector<ComposeInput> inputs;
        for (const DecodePlan& input : plan.inputs) {
            DecodedImage decoded = Decode(input, true, true, pool, nullptr, false);
            warnings.insert(warnings.end(), decoded.warnings.begin(), decoded.warnings.end());
            inputs.push_back(ComposeInput{std::move(decoded.picture), decoded.hasAlpha, std::move(decoded.alpha),
                                          decoded.alphaPremultiplied});
        }
        bool inRgb = false;
        picture = Compose(plan, inputs, inRgb);
        if (inRgb) {
            // The overlay's own colour description, but for the matrix and
            // range: the samples are RGB.
            ApplyColour(plan.colour, picture);
            picture.colorSpace = AVCOL_SPC_RGB;
            picture.colorRange = AVCOL_RANGE_JPEG;
            if (applyTransforms) {
                picture = ApplyTransforms(std::move(picture), plan.transforms, pool);
            }
            return picture;
        }
        break;
    }
    }
    ApplyColour(plan.colour, picture);
    if (applyTransforms) {
        picture = ApplyTransforms(std::move(picture), plan.transforms, pool);
    }
    return picture;
}

DecodedImage Decode(const DecodePlan& plan, bool applyTransforms, bool withAlpha, WorkerPool& pool, BandSink* sink,
                    bool columnPieces)
{
    DecodedImage out;
    const bool alpha = withAlpha && !plan.alpha.empty();
    Warnings alphaWarnings; // after the picture's
    auto decodeAlpha = [&] {
        RowPicture coded = Reconstruct(plan.alpha[0], true, pool, alphaWarnings);
        // The alpha values are the samples of the first plane.
        RowPicture gray = coded;
        SetPictureFormat(gray, GrayFormat(coded.bitDepth));
        gray.planes[1] = RowPlane();
        gray.planes[2] = RowPlane();
        if (applyTransforms) {
            gray = ApplyTransforms(std::move(gray), plan.transforms, pool);
        }
        out.hasAlpha = true;
        out.alpha = std::move(gray);
        out.alphaPremultiplied = plan.alphaPremultiplied;
    };
    if (sink && plan.kind == ImageKind::GRID && (!applyTransforms || plan.transforms.empty()) &&
        (!alpha || sink->TakesAlpha())) {
        if (alpha) {
            decodeAlpha();
            sink->Alpha(out.alpha, out.alphaPremultiplied);
        }
        out.picture = DecodeGrid(plan, pool, sink, out.streamed, out.warnings, columnPieces);
        if (!out.streamed) {
            ApplyColour(plan.colour, out.picture);
        }
    } else {
        out.picture = Reconstruct(plan, applyTransforms, pool, out.warnings, columnPieces);
        if (alpha) {
            decodeAlpha();
        }
    }
    out.warnings.insert(out.warnings.end(), alphaWarnings.begin(), alphaWarnings.end());
    out.damaged = !out.warnings.empty();
    return out;
}

// The region (in the picture after `transforms`) of a plan's reconstructed
// image, as gray (the first plane) when asked. A grid decodes only the
// tiles that hold the samples the region needs, as a grid of its own (in
// bands of tile rows on the pool); other images are reconstructed whole.
RowPicture RegionOf(const DecodePlan& plan, const std::vector<Heif::Transform>& transforms, const CropRect& region,
                    bool gray, WorkerPool& pool, Warnings& warnings)
{
    auto toGray = [](RowPicture& pic) {
        SetPictureFormat(pic, GrayFormat(pic.bitDepth));
        pic.planes[1] = RowPlane();
        pic.planes[2] = RowPlane();
    };
    if (plan.kind != ImageKind::GRID) {
        RowPicture whole = Reconstruct(plan, false, pool, warnings);
        if (gray) {
            toGray(whole);
        }
        const RegionMap map(whole.width, whole.height, whole.log2ChromaW, whole.log2ChromaH, transforms, region);
        return map.Extract(whole, 0, 0, pool);
    }
    const std::vector<PictureHash> hashes = CheckGrid(plan);
    const Heif::CodedFormat& f = plan.format;
    const unsigned chroma = f.chromaFormat;
    const int cw = chroma == 1 || chroma == 2 ? 1 : 0, ch = chroma == 1 ? 1 : 0;
    const RegionMap map(plan.width, plan.height, cw, ch, transforms, region);
    const CropRect source = map.Source();
    TileRange tiles;
    // Tiles that would cut a chroma sample (odd sizes, which HEVC cannot
    // code) are decoded all.
    if (f.tileWidth % (1u << cw) == 0 && f.tileHeight % (1u << ch) == 0) {
        tiles.column = source.left / f.tileWidth;
        tiles.columns = (source.left + source.width - 1) / f.tileWidth - tiles.column + 1;
        tiles.row = source.top / f.tileHeight;
        tiles.rows = (source.top + source.height - 1) / f.tileHeight - tiles.row + 1;
    }
    if (tiles.columns == 0 || tiles.column + tiles.columns > f.columns || tiles.row + tiles.rows > f.rows) {
        tiles = TileRange{0, f.columns, 0, f.rows};
    }
    bool streamed = false;
    const size_t warned = warnings.size();
    RowPicture part = DecodeTileRange(plan, tiles, hashes, pool, nullptr, streamed, warnings, false);
    ApplyColour(plan.colour, part);
    if (gray) {
        toGray(part);
    }
    if (!gray && (part.log2ChromaW != cw || part.log2ChromaH != ch)) {
        // The stream's subsampling is not the one its 'hvcC' gives; the
        // whole decode shows what the stream holds, and so does the region:
        // it is traced again for the picture decoded, from all the tiles
        // when the ones chosen do not start on a chroma sample of it.
        const RegionMap actual(plan.width, plan.height, part.log2ChromaW, part.log2ChromaH, transforms, region);
        const CropRect need = actual.Source();
        const uint32_t left = tiles.column * f.tileWidth, top = tiles.row * f.tileHeight;
        if (left % (1u << part.log2ChromaW) != 0 || top % (1u << part.log2ChromaH) != 0 || need.left < left ||
            need.top < top || need.left + need.width > uint64_t(left) + part.width ||
            need.top + need.height > uint64_t(top) + part.height) {
            warnings.resize(warned); // the tiles are decoded again
            part = DecodeTileRange(plan, TileRange{0, f.columns, 0, f.rows}, hashes, pool, nullptr, streamed,
                                   warnings, false);
            ApplyColour(plan.colour, part);
            return RegionMap(plan.width, plan.height, part.log2ChromaW, part.log2ChromaH, transforms, region)
                .Extract(part, 0, 0, pool);
        }
        return actual.Extract(part, left, top, pool);
    }
    return map.Extract(part, tiles.column * f.tileWidth, tiles.row * f.tileHeight, pool);
}

} // namespace

RowPicture ReconstructRows(const DecodePlan& plan, bool applyTransforms, WorkerPool& pool)
{
    Warnings warnings; // damage is reported by DecodeImage
    return Reconstruct(plan, applyTransforms, pool, warnings);
}

Picture ReconstructImage(const DecodePlan& plan, bool applyTransforms)
{
    WorkerPool one(1);
    return CopyToPicture(ReconstructRows(plan, applyTransforms, one));
}

DecodedImage DecodeImage(const DecodePlan& plan, bool applyTransforms, bool withAlpha, WorkerPool& pool,
                         BandSink* sink, bool columnPieces)
{
    return Decode(plan, applyTransforms, withAlpha, pool, sink, columnPieces);
}

DecodedImage DecodeImage(const DecodePlan& plan, bool applyTransforms, bool withAlpha)
{
    WorkerPool one(1);
    return DecodeImage(plan, applyTransforms, withAlpha, one);
}

DecodedImage DecodeImageRegion(const DecodePlan& plan, bool applyTransforms, bool withAlpha, const CropRect& region,
                               WorkerPool& pool)
{
    const std::vector<Heif::Transform> none;
    const std::vector<Heif::Transform>& transforms = applyTransforms ? plan.transforms : none;
    DecodedImage out;
    out.picture = RegionOf(plan, transforms, region, false, pool, out.warnings);
    if (withAlpha && !plan.alpha.empty()) {
        // The alpha image gets its own transforms, then the image's.
        const DecodePlan& alpha = plan.alpha[0];
        std::vector<Heif::Transform> all = alpha.transforms;
        all.insert(all.end(), transforms.begin(), transforms.end());
        out.alpha = RegionOf(alpha, all, region, true, pool, out.warnings);
        out.hasAlpha = true;
        out.alphaPremultiplied = plan.alphaPremultiplied;
    }
    out.damaged = !out.warnings.empty();
    return out;
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

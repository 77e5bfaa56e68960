#pragma once

// The HEIF demuxer: turns (file, item) into a validated decode plan, the
// contract between the container and the decoders. All container policy
// lives here: which items can be decoded and how, the checks that the file
// agrees with what the decoders will infer (grid geometry, tile
// configurations, sizes), resource bounds, and the transforms and auxiliary
// images to apply. The reader (HeifFile.h) only parses.
//
// A plan names how its pictures are coded (Codec: HEVC, AV1, AVC, JPEG),
// and the host's decoder for that codec (host/Decoders' factory, from
// CreateFormat's codec ID) is opened with CreateFormat(plan); nothing above
// the plan needs to know the codec otherwise. A plan for a grid of coded
// tiles holds every tile's data in one packet in row-major tile order, with
// the offset of each tile: a grid of HEVC tiles is what a host hands to the
// grid decoder (Velkor::Proc::Codec::DecoderGridVideo), a format whose
// picture size is the grid's output size, whose codec properties hold the
// tile size and whose extradata is the tiles' hvcC; the tiles of other
// codecs are decoded one packet each (the offsets) by the codec's decoder
// opened on the format at tile size. The plan has checked that every tile
// is of one codec with the same configuration record and ispe, that the
// column and row counts are ceil(output size / tile size) (the grid decoder
// infers the columns that way), and that no tile repeats another's data.
//
// Memory: MakeDecodePlan as stated at it; the lookups (GetThumbnails,
// GetAuxiliaryImages, GetMetadata) return the items that refer to the
// image, 4 bytes each (with its auxC type for an auxiliary image), and take
// constant time per referring item; CreateFormat and CreatePacket copy the
// plan's configuration and packet once.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Conf/FormatCodecVideo.h"
#include "Heif/Export.h"
#include "Heif/HeifFile.h"
#include "Proc/Interfaces/DataPacket.h"

namespace Velkor {
namespace Heif {

// Default bound on the samples of one picture (canvas, tile or coded
// picture): 2^28, about what FFmpeg allows for one image. Checked before any
// allocation.
constexpr uint64_t DEFAULT_MAX_PIXELS = uint64_t(1) << 28;
// Derived images (grid, iden, iovl) nested deeper than this are refused; it
// also ends reference cycles.
constexpr unsigned MAX_DERIVATION_DEPTH = 8;
// Coded pictures one plan may decode (grid tiles and 'pred' references included).
constexpr uint64_t MAX_PLAN_PICTURES = 65536;
// Default bound on the memory of one decode plan beyond four times the file
// size: 256 MiB, room for a plan of MAX_PLAN_PICTURES inputs.
constexpr uint64_t DEFAULT_MAX_PLAN_BYTES = uint64_t(256) << 20;

struct DemuxLimits {
    uint64_t maxPixels = DEFAULT_MAX_PIXELS;
    // The bytes one plan may hold beyond four times the file size: its
    // nodes, and everything it copies out of the file (coded data,
    // configurations, colour profiles, transforms, derived-image payloads).
    // A derived image whose inputs share one large property holds a copy per
    // input; this keeps such a file from asking for memory without end.
    uint64_t maxPlanBytes = DEFAULT_MAX_PLAN_BYTES;
    // Only the plan's structure, formats and sizes, for describing an
    // image: no coded data is copied (packet, the tiles' data and the
    // reference packets stay empty; tileOffsets are all 0), while every
    // check and every bound runs as for a plan to decode, so that such a
    // plan is made exactly when a plan to decode would be.
    bool structureOnly = false;
    // A grid's tiles' data is not copied where each tile's lies in one run
    // of the file's bytes: the plan points into them (DecodePlan::TileData),
    // so the bytes the file was made on must outlive the plan.
    bool borrowTiles = false;
};

// The colour description a file gives an image: 'colr' of type nclx
// overrides what the coded stream's VUI says, an ICC profile goes with the
// picture.
struct ColourInfo {
    bool hasNclx = false;
    Nclx nclx;
    std::vector<uint8_t> icc;
};

// ISO/IEC 23091-2 code points are FFmpeg's colour enums; one beyond the
// values FFmpeg knows (the standard reserves them, a damaged file may carry
// any 16-bit value) is unspecified, so that no enum holds a value outside it.
inline AVColorSpace NclxMatrix(uint16_t v) { return v < AVCOL_SPC_NB ? AVColorSpace(v) : AVCOL_SPC_UNSPECIFIED; }
inline AVColorPrimaries NclxPrimaries(uint16_t v)
{
    return v < AVCOL_PRI_NB ? AVColorPrimaries(v) : AVCOL_PRI_UNSPECIFIED;
}
inline AVColorTransferCharacteristic NclxTransfer(uint16_t v)
{
    return v < AVCOL_TRC_NB ? AVColorTransferCharacteristic(v) : AVCOL_TRC_UNSPECIFIED;
}

// Auxiliary image types (auxC URNs, ISO/IEC 23008-12 6.5.8 and
// ISO/IEC 23002-7).
enum class AuxiliaryKind { ALPHA, DEPTH, OTHER };
VELKOR_HOST_HEIF_API AuxiliaryKind ClassifyAuxiliaryType(const std::string& urn);

// The luma rectangle a transform keeps: columns left..left+width-1, rows
// top..top+height-1.
struct CropRect {
    uint32_t left = 0, top = 0, width = 0, height = 0;
};
// The rectangle a clean aperture selects in a picture of that size
// (ISO/IEC 14496-12 12.1.4.1), cut to the picture. A first sample between
// two samples is rounded down horizontally and to the nearest (halves up)
// vertically, where libheif puts it. Throws when nothing of it lies inside
// (the message names the item).
VELKOR_HOST_HEIF_API CropRect CleanApertureRect(const Property& clap, uint32_t width, uint32_t height,
                                                uint32_t itemId);

// One transformative property, resolved for the size of the picture it
// applies to (ISO/IEC 23008-12 6.5.10 to 6.5.12).
struct Transform {
    enum Kind { ROTATE, MIRROR, CROP } kind = ROTATE;
    unsigned quarterTurns = 0; // ROTATE: anticlockwise, 1 to 3
    unsigned mirrorMode = 0;   // MIRROR: 0 top-bottom flip, 1 left-right flip (see Property::imirMode)
    CropRect rect;             // CROP
};

enum class ImageKind {
    CODED,    // one coded picture: decode packet (after referencePackets) with a decoder opened on format
    GRID,     // coded tiles of one codec, all in packet (see tileOffsets)
    TILED,    // a grid whose tiles are images of their own: inputs drawn at placements
    IDENTITY, // 'iden', and 'tmap' shown as its base image: inputs[0] as it is
    OVERLAY,  // 'iovl': inputs drawn at placements on a canvas of the fill colour
};

// How the pictures of a coded item are coded.
enum class Codec { HEVC, AV1, AVC, JPEG };

// "HEVC", "AV1", "AVC", "JPEG".
VELKOR_HOST_HEIF_API const char* CodecName(Codec codec);
// The host's codec ID of a codec (Conf::IFormatCodecVideo::CODEC_ID_HEVC,
// _AV1, _H264, _JPEG), which names its decoder.
VELKOR_HOST_HEIF_API const std::string& CodecId(Codec codec);
// The codec of coded image items (and sample entries) of that type: 'hvc1',
// 'av01', 'avc1', 'jpeg'. False for any other type.
VELKOR_HOST_HEIF_API bool CodecOfItemType(uint32_t type, Codec& codec);

// What the host's decoder is opened with.
struct CodedFormat {
    Codec codec = Codec::HEVC;
    // The configuration record: hvcC, av1C or avcC; for JPEG the 'jpgC'
    // marker segments, empty without one.
    std::vector<uint8_t> configuration;
    HvcCSummary summary; // HEVC: the hvcC's fields
    // The pictures' chroma format, as chroma_format_idc (0 4:0:0, 1 4:2:0,
    // 2 4:2:2, 3 4:4:4), and luma bit depth, from the configuration (the
    // frame header for JPEG).
    uint8_t chromaFormat = 1;
    uint8_t bitDepth = 8;
    // AV1: the operating point to decode ('a1op', 0 without) and the
    // spatial layer to output ('lsel', -1 without: the operating point's
    // highest).
    uint32_t av1OperatingPoint = 0;
    int32_t av1OutputLayer = -1;
    uint32_t width = 0, height = 0;         // the picture: ispe, or the grid's output size
    uint32_t tileWidth = 0, tileHeight = 0; // GRID: the tiles' ispe
    uint32_t columns = 0, rows = 0;         // GRID
};

struct DecodePlan {
    uint32_t itemId = 0;
    uint32_t itemType = 0;
    ImageKind kind = ImageKind::CODED;
    // The reconstructed image before this item's transforms, and after them.
    uint32_t width = 0, height = 0;
    uint32_t outputWidth = 0, outputHeight = 0;

    // CODED and GRID.
    CodedFormat format;
    std::vector<uint8_t> packet;
    // GRID: the tile items in tile order, where each one's data starts in
    // TileData() and its size. Copied, the tiles lie in packet one after the
    // other (a tile's data runs to the next one's start); borrowed
    // (DemuxLimits::borrowTiles), packet is empty and they are where they
    // lie in the file's bytes.
    std::vector<uint32_t> tileItems;
    std::vector<size_t> tileOffsets;
    std::vector<size_t> tileSizes;
    const uint8_t* borrowedTiles = nullptr; // the file's bytes, when borrowed
    size_t borrowedSize = 0;
    const uint8_t* TileData() const { return borrowedTiles != nullptr ? borrowedTiles : packet.data(); }
    size_t TileDataSize() const { return borrowedTiles != nullptr ? borrowedSize : packet.size(); }
    // CODED, for a picture coded with reference to other items ('pred'):
    // their data in decoding order, to be decoded first by the same decoder.
    std::vector<std::vector<uint8_t>> referencePackets;

    // TILED, IDENTITY and OVERLAY: the input images, each with its own
    // transforms, and (TILED, OVERLAY) the top-left corner of each in the
    // canvas of width x height.
    std::vector<DecodePlan> inputs;
    std::vector<std::pair<int64_t, int64_t>> placements;
    // OVERLAY: the canvas fill colour, R, G, B and A of 16 bits.
    uint16_t fill[4] = {0, 0, 0, 0};

    ColourInfo colour;
    std::vector<uint8_t> bitDepths; // 'pixi', when present
    std::vector<Transform> transforms;

    // The auxiliary alpha image, when the item has one (zero or one plan,
    // whose output size is this plan's width x height), and whether the
    // colour samples are premultiplied by it ('prem'). The inputs of an
    // OVERLAY carry theirs too: each is drawn through its alpha.
    std::vector<DecodePlan> alpha;
    bool alphaPremultiplied = false;
    // For an auxiliary image: its auxC URN.
    std::string auxType;
};

// The plan for an image item. Throws Velkor::Exception with a clear message
// for anything that cannot be decoded as the file says: an unsupported item
// type, a protected item, an essential property this demuxer does not
// understand, geometry that disagrees, a picture larger than the limits.
//
// Memory and time: the plan itself is at most 4 x the file size +
// limits.maxPlanBytes ("The image's decode plan needs more than N bytes"
// beyond that), and its alpha plan as much again; while building it, each
// item's properties are looked through once, and each distinct pair of
// 'hvcC' properties compared once, however often derived images use them.
VELKOR_HOST_HEIF_API DecodePlan MakeDecodePlan(const HeifFile& file, uint32_t itemId,
                                               const DemuxLimits& limits = DemuxLimits());

// The image a viewer shows for the file: its primary item, or, where the
// file marks the primary item as the thumbnail of another image (a 'thmb'
// reference from it), that image, as libheif's viewers and heif-convert
// show it. Throws for a file without image items (an image sequence: see
// GetDefaultTrack).
VELKOR_HOST_HEIF_API uint32_t GetPrimaryImage(const HeifFile& file);

// The output size that a 'grid' or 'iovl' item's payload gives it, checked
// against its 'ispe' as MakeDecodePlan checks it: throws "Item N has an
// 'ispe' of AxB but its grid payload makes it CxD" when they disagree. Reads
// no more of the payload than its header.
VELKOR_HOST_HEIF_API std::pair<uint32_t, uint32_t> DerivedImageSize(const HeifFile& file, const Item& item);

// Thumbnails of an image ('thmb' references to it), in 'iinf' order.
VELKOR_HOST_HEIF_API std::vector<uint32_t> GetThumbnails(const HeifFile& file, uint32_t itemId);

struct AuxiliaryImage {
    uint32_t itemId = 0;
    std::string type; // auxC URN, empty when the item has no auxC
    AuxiliaryKind kind = AuxiliaryKind::OTHER;
};
// Auxiliary images of an image ('auxl' references to it), in 'iinf' order.
VELKOR_HOST_HEIF_API std::vector<AuxiliaryImage> GetAuxiliaryImages(const HeifFile& file, uint32_t itemId);

// Metadata items describing an image ('cdsc' references to it): Exif items
// and XMP ('mime' items of type application/rdf+xml).
struct ImageMetadata {
    std::vector<uint32_t> exif;
    std::vector<uint32_t> xmp;
    std::vector<uint32_t> other;
};
VELKOR_HOST_HEIF_API ImageMetadata GetMetadata(const HeifFile& file, uint32_t itemId);

// ---------------------------------------------------------------- image sequences

// A frame of a track, in presentation order.
struct SequenceFrame {
    uint32_t sample = 0;   // index into the track's samples (decoding order)
    int64_t time = 0;      // presentation time in the track's timescale, after the edit list
    uint64_t duration = 0; // until the next frame; the last one's: its sample's duration
};

// What decoding the frames of a track takes: the configuration the decoder
// is opened with and the frames in the order they are shown. The samples
// stay in the file (HeifFile::GetSampleData); each is decoded in decoding
// order by one decoder, from a sync sample on.
struct SequencePlan {
    uint32_t trackId = 0;
    uint32_t sampleEntryType = 0; // 'hvc1', 'hev1', ...
    // A CODED plan of one frame without its data: the decoder's format
    // (configuration record, size), the colour of the sample entry's 'colr'
    // boxes, the turns and mirrors of the track's matrix (tkhd; one that
    // keeps the picture's axes, else none); width x height is the coded size
    // the track declares, outputWidth x outputHeight the frame as shown.
    DecodePlan picture;
    uint32_t timescale = 0;            // the track's (mdhd)
    std::vector<SequenceFrame> frames; // in presentation order
    uint64_t duration = 0;             // of all frames, in the timescale
    // The frame rate: timescale / the frames' duration when they all last
    // as long, else their count over their duration.
    uint64_t rateNum = 0, rateDen = 1;
};

// The track a viewer shows of a file: the first image sequence ('pict')
// track, else the first video ('vide') track; 0 when it has neither.
VELKOR_HOST_HEIF_API uint32_t GetDefaultTrack(const HeifFile& file);

// The plan for the frames of a track. Throws Velkor::Exception naming the
// track (or its sample) for what cannot be decoded as the file says: a
// sample table the reader could not read (Track::problem), a coding not
// decoded here, a missing or damaged configuration, samples of several
// configurations or in another file, an edit list other than one edit of
// the media at its rate (after empty edits), a picture larger than
// limits.maxPixels. Memory: 24 bytes a frame, and a copy of the
// configuration record and colour profile.
VELKOR_HOST_HEIF_API SequencePlan MakeSequencePlan(const HeifFile& file, uint32_t trackId,
                                                   const DemuxLimits& limits = DemuxLimits());

// The sample that decoding must start at to reach that one: the last sync
// sample at or before it (the first sample when none is).
VELKOR_HOST_HEIF_API uint32_t SyncSampleBefore(const Track& track, uint32_t sample);

// The host format a CODED or GRID plan's decoder is opened with: the
// codec's ID (CodecId), picture size, TAG_FPS 1/1 (a still picture), the
// configuration as extradata (none for a JPEG item without 'jpgC') and,
// for a grid, the tile size in the codec properties, for AV1 the operating
// point and output layer (Conf::TAG_AV1_OPERATING_POINT, _OUTPUT_LAYER)
// when the item chooses them; the frame info carries the nclx colour when
// the file gives one.
VELKOR_HOST_HEIF_API SP<Conf::FormatCodecVideo> CreateFormat(const DecodePlan& plan);

// A key-frame packet holding a copy of payload, presentation and decoding
// time pts, lasting one second.
VELKOR_HOST_HEIF_API SP<Proc::IDataPacket> CreatePacket(const std::vector<uint8_t>& payload, int64_t pts = 0);

} // namespace Heif
} // namespace Velkor

#pragma once

// A bounded reader of HEIF files: the ISO/IEC 14496-12 boxes and the
// ISO/IEC 23008-12 item structure, read into an indexed model (item ID to
// item, property index to property). The reader does pure parsing: it checks
// that every size, count and offset fits the bytes that are there and that
// the references between boxes resolve, and leaves every decision about what
// can be decoded to the demuxer (HeifDemuxer.h). A malformed file throws
// Velkor::Exception with a message naming what was wrong.
//
// The reader walks a fixed box hierarchy (file, meta, iprp, ipco, grpl) and
// never recurses on what a file declares, so nesting cannot grow its stack.
//
// Memory: what the model holds is bounded by the bytes of the boxes that
// declare it (each list is checked against its box before it is reserved)
// and by the MAX_ limits below: at most 16 bytes per extent (MAX_EXTENTS
// extents, which a file with zero-width 'iloc' fields can declare in few
// bytes), 8 bytes per association and 4 per reference, 32 bytes per item for
// the property index, and copies of the property payloads it keeps (hvcC,
// ICC profiles, auxC), no more than the file. Item data is copied only on
// request (GetItemData), at most the file's size per call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "Heif/Export.h"

namespace Velkor {
namespace Heif {

// Limits on what a file may declare, so that a hostile count cannot make the
// reader allocate without end. Every list is also bounded by the bytes of the
// box that holds it, which is checked before anything is reserved.
constexpr uint64_t MAX_ITEMS = 65536;
constexpr uint64_t MAX_EXTENTS = 1u << 20;         // all items together
constexpr uint64_t MAX_PROPERTIES = 65536;         // all 'ipco' boxes together
constexpr uint64_t MAX_ASSOCIATIONS = 1u << 20;    // all 'ipma' entries together
constexpr uint64_t MAX_REFERENCES = 1u << 20;      // all 'iref' entries together
constexpr uint64_t MAX_ENTITY_GROUPS = 65536;
constexpr uint64_t MAX_GROUPED_ENTITIES = 1u << 20; // all groups together
constexpr uint64_t MAX_TRACKS = 4096;

// The four characters ('?' for a byte that is not printable ASCII).
VELKOR_HOST_HEIF_API std::string FourCCToString(uint32_t fourcc);
// The code as messages name it: quoted ("'hvcC'"), or in hexadecimal
// ("0x0000a1ff") when a byte is not printable ASCII.
VELKOR_HOST_HEIF_API std::string QuoteFourCC(uint32_t fourcc);
constexpr uint32_t MakeFourCC(const char (&s)[5])
{
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

// ISO/IEC 14496-15 8.3.3.1 HEVCDecoderConfigurationRecord: the fields that
// describe the stream, and per array its NAL unit type and unit count.
struct HvcCSummary {
    uint8_t configurationVersion = 0;
    uint8_t general_profile_space = 0;
    uint8_t general_tier_flag = 0;
    uint8_t general_profile_idc = 0;
    uint8_t general_level_idc = 0;
    uint8_t chroma_format_idc = 0;
    uint8_t bit_depth_luma = 0;   // bitDepthLumaMinus8 + 8
    uint8_t bit_depth_chroma = 0; // bitDepthChromaMinus8 + 8
    uint8_t nal_length_size = 0;  // lengthSizeMinusOne + 1
    std::vector<std::pair<uint8_t, uint32_t>> arrays;
};

// Parses an hvcC record; throws when it is truncated.
VELKOR_HOST_HEIF_API HvcCSummary ParseHvcC(const uint8_t* data, size_t size);

// The fields of an AV1CodecConfigurationRecord (AV1 Codec ISO Media File
// Format Binding 2.3.3), in record order, and the size of its configOBUs.
struct Av1CSummary {
    uint8_t marker = 0;
    uint8_t version = 0;
    uint8_t seq_profile = 0;
    uint8_t seq_level_idx_0 = 0;
    uint8_t seq_tier_0 = 0;
    uint8_t high_bitdepth = 0;
    uint8_t twelve_bit = 0;
    uint8_t monochrome = 0;
    uint8_t chroma_subsampling_x = 0;
    uint8_t chroma_subsampling_y = 0;
    uint8_t chroma_sample_position = 0;
    uint8_t initial_presentation_delay_present = 0;
    uint8_t initial_presentation_delay_minus_one = 0;
    uint64_t configOBUsSize = 0; // not a field: the bytes after the first four

    // Not fields: what they say. 8, 10 or 12.
    unsigned BitDepth() const { return high_bitdepth ? (twelve_bit ? 12 : 10) : 8; }
    // chroma_format_idc values: 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    // (4:4:0, which AV1 cannot code, is 3 as well).
    unsigned ChromaFormat() const
    {
        return monochrome ? 0 : (chroma_subsampling_x ? (chroma_subsampling_y ? 1 : 2) : 3);
    }
};

// Parses an av1C record; throws when it is shorter than its four bytes of
// fields.
VELKOR_HOST_HEIF_API Av1CSummary ParseAv1C(const uint8_t* data, size_t size);

// ISO/IEC 14496-15 5.3.3.1 AVCDecoderConfigurationRecord: the fields before
// the parameter sets, and how many of each there are (the record's lengths
// checked against its size; the High profiles' extension is not read).
struct AvcCSummary {
    uint8_t configurationVersion = 0;
    uint8_t AVCProfileIndication = 0;
    uint8_t profile_compatibility = 0;
    uint8_t AVCLevelIndication = 0;
    uint8_t nal_length_size = 0; // lengthSizeMinusOne + 1
    unsigned numOfSequenceParameterSets = 0;
    unsigned numOfPictureParameterSets = 0;
};

// Parses an avcC record; throws when it is truncated. The reader keeps the
// record raw (Property::avcC); the demuxer reads its parameter sets with
// the module's avcC functions.
VELKOR_HOST_HEIF_API AvcCSummary ParseAvcC(const uint8_t* data, size_t size);

struct Extent {
    uint64_t offset = 0; // absolute in the file (method 0) or in idat (method 1); base_offset included
    uint64_t length = 0; // 0: to the end of the data (ISO/IEC 14496-12 8.11.3.3)
};

// ISO/IEC 23091-2 colour description of a 'colr' box of type 'nclx'.
struct Nclx {
    uint16_t colour_primaries = 2;         // 2: unspecified
    uint16_t transfer_characteristics = 2;
    uint16_t matrix_coefficients = 2;
    bool full_range_flag = false;
};

// One entry of an ItemPropertyContainerBox. Only the fields of its type are
// set; a type the reader does not know keeps its type and payload size.
struct Property {
    uint32_t type = 0;
    uint64_t offset = 0; // where its box starts in the file, for messages
    uint64_t payloadSize = 0;
    // hvcC: the raw record and its summary.
    std::vector<uint8_t> hvcC;
    HvcCSummary hvcCSummary;
    // av1C: the raw record and its fields.
    std::vector<uint8_t> av1C;
    Av1CSummary av1CSummary;
    // avcC (ISO/IEC 14496-15 5.3.3.1): the raw record, which the demuxer
    // reads with the module's avcC functions.
    std::vector<uint8_t> avcC;
    // jpgC (ISO/IEC 23008-12 Annex H): the JPEG marker segments (tables)
    // that go before the data of a 'jpeg' item.
    std::vector<uint8_t> jpgC;
    // a1op (the AV1 image format's OperatingPointSelectorProperty): op_index.
    uint8_t a1opIndex = 0;
    // lsel (ISO/IEC 23008-12 6.5.11): layer_id, 0xFFFF for any.
    uint16_t lselLayerId = 0;
    // a1lx (its AV1LayeredImageIndexingProperty): the sizes in bytes
    // of the first three layers of the item's data, 0 when not given
    // (the last layer's size is never given).
    uint32_t a1lxLayerSize[3] = {0, 0, 0};
    // ispe (ISO/IEC 23008-12 6.5.3)
    uint32_t ispeWidth = 0, ispeHeight = 0;
    // irot (6.5.10): anticlockwise rotation in units of 90 degrees.
    uint8_t irotAngle = 0;
    // imir (6.5.12): the field first named axis, then mode. 0: the top and
    // bottom parts change places (mirroring about a horizontal axis); 1: left
    // and right change places (about a vertical axis). This is how the
    // current edition reads it, and how cameras, libheif, FFmpeg and browsers
    // all read it.
    uint8_t imirMode = 0;
    // clap (ISO/IEC 14496-12 12.1.4): clean aperture width, height and
    // horizontal and vertical offset as fractions N / D; offsets are signed.
    uint32_t clapWidthN = 0, clapWidthD = 0, clapHeightN = 0, clapHeightD = 0;
    int32_t clapHorizOffN = 0;
    uint32_t clapHorizOffD = 0;
    int32_t clapVertOffN = 0;
    uint32_t clapVertOffD = 0;
    // colr (ISO/IEC 14496-12 12.1.5): 'nclx', or 'rICC' / 'prof' with the ICC profile.
    uint32_t colourType = 0;
    Nclx nclx;
    std::vector<uint8_t> icc;
    // auxC (ISO/IEC 23008-12 6.5.8): the URN naming the kind of auxiliary image.
    std::string auxType;
    std::vector<uint8_t> auxSubtype;
    // pixi (6.5.6): bits per channel.
    std::vector<uint8_t> pixiBitsPerChannel;
    // rref: the reference types that must be followed to decode the item
    // (its RequiredReferenceTypesProperty).
    std::vector<uint32_t> requiredReferenceTypes;
};

struct PropertyAssociation {
    uint32_t index = 0; // 0-based, into HeifFile::properties
    bool essential = false;
};

struct Item {
    uint32_t id = 0;
    uint32_t type = 0;        // item_type four-character code
    std::string name;         // item_name, bytes as stored (not necessarily UTF-8)
    std::string contentType;  // mime: content_type; 'uri ': item_uri_type
    std::string contentEncoding;
    bool hidden = false;      // infe flags bit 0
    uint16_t protectionIndex = 0; // item_protection_index: 0 unprotected
    uint8_t constructionMethod = 0;
    uint16_t dataReferenceIndex = 0;
    std::vector<Extent> extents;
    bool hasLocation = false;
    // Associated properties in association order.
    std::vector<PropertyAssociation> properties;
    // Outgoing references by type, in file order (ISO/IEC 14496-12 8.11.12).
    std::map<uint32_t, std::vector<uint32_t>> references;
};

// An EntityToGroupBox of the GroupsListBox (ISO/IEC 14496-12 8.18.3): its
// type ('altr', 'ster', ...), its ID and the items (or tracks) it groups.
struct EntityGroup {
    uint32_t type = 0;
    uint32_t id = 0;
    std::vector<uint32_t> entities;
    // Properties that 'ipma' associates with the group's ID.
    std::vector<PropertyAssociation> properties;
};

// The ImageGrid payload of a 'grid' item (ISO/IEC 23008-12 6.6.2.3.2).
struct ImageGrid {
    uint32_t rows = 0;    // rows_minus_one + 1
    uint32_t columns = 0; // columns_minus_one + 1
    uint32_t outputWidth = 0;
    uint32_t outputHeight = 0;
};
// Messages name the item (its ID).
VELKOR_HOST_HEIF_API ImageGrid ParseImageGrid(const std::vector<uint8_t>& payload, uint32_t itemId);

// The ImageOverlay payload of an 'iovl' item (6.6.2.2.2) for that many input
// images: the canvas fill colour (16 bits per channel, R, G, B, A), the
// output size and each input's offset.
struct ImageOverlay {
    uint16_t canvasFillValue[4] = {0, 0, 0, 0};
    uint32_t outputWidth = 0;
    uint32_t outputHeight = 0;
    std::vector<std::pair<int32_t, int32_t>> offsets; // horizontal, vertical
};
VELKOR_HOST_HEIF_API ImageOverlay ParseImageOverlay(const std::vector<uint8_t>& payload, size_t inputCount,
                                                    uint32_t itemId);

// Bounds on one track's sample table; each list is also bounded by the
// bytes of the box that declares it, checked before anything is reserved.
constexpr uint64_t MAX_SAMPLES = 1u << 24;         // per track
constexpr uint64_t MAX_SAMPLE_ENTRIES = 256;       // 'stsd' entries per track
constexpr uint64_t MAX_EDITS = 4096;               // 'elst' entries per track

// One sample of a track (ISO/IEC 14496-12 8.6 and 8.7): where its data lies
// and when it is decoded and shown. 32 bytes.
struct Sample {
    uint64_t offset = 0;           // in the file
    int64_t decodeTime = 0;        // 'stts': the sum of the durations before it, in the track's timescale
    uint32_t size = 0;
    uint32_t duration = 0;         // 'stts' sample_delta
    int32_t compositionOffset = 0; // 'ctts': composition time = decodeTime + compositionOffset
    uint16_t descriptionIndex = 1; // 1-based, into Track::sampleEntries
    bool sync = true;              // 'stss' (every sample of a track without one)
};

// A visual sample entry of 'stsd' (ISO/IEC 14496-12 12.1.3): the coding, the
// size it declares and the configuration record its decoder is opened with.
struct SampleEntry {
    uint32_t type = 0;            // 'hvc1', 'hev1', 'avc1', 'av01', ...
    uint16_t width = 0, height = 0;
    bool selfContained = true;    // its 'dref' entry says the data is in this file
    uint32_t configType = 0;      // 'hvcC', 'avcC', 'av1C', ...; 0 when it has none
    std::vector<uint8_t> config;  // that box's payload
    // 'colr' boxes: the first nclx, the first ICC profile.
    bool hasNclx = false;
    Nclx nclx;
    std::vector<uint8_t> icc;
};

// An entry of the edit list (ISO/IEC 14496-12 8.6.6).
struct Edit {
    uint64_t segmentDuration = 0; // in the movie's timescale
    int64_t mediaTime = 0;        // in the track's timescale; -1: an empty edit
    int16_t rateInteger = 1;
    int16_t rateFraction = 0;
};

// A track of the file's 'moov' box: an image sequence ('pict' handler) or
// video ('vide') and its sample table. The reader checks the table's
// structure (counts against the bytes that hold them, every sample inside the
// file, every entry naming what exists); a table that fails a check leaves
// the track listed, with no samples and the reason in `problem`, and the file
// readable.
//
// Memory: 32 bytes per sample (at most MAX_SAMPLES, and no more than the
// file's bytes: each sample is a byte or more of it, or has 4 bytes of 'stsz'),
// and copies of the sample entries' configuration records and profiles.
struct Track {
    uint32_t id = 0;              // tkhd track_ID
    uint32_t handlerType = 0;     // mdia/hdlr handler_type
    uint32_t sampleEntryType = 0; // the first stsd entry's type ('hvc1', 'avc1', ...), 0 when none
    uint32_t width = 0, height = 0; // tkhd width and height, integer part
    uint32_t sampleCount = 0;     // stsz sample_count
    uint64_t duration = 0;        // tkhd, in the movie's timescale
    // tkhd: the transformation matrix {a, b, u, c, d, v, x, y, w}; a, b, c,
    // d, x and y 16.16 fixed point, u, v and w 2.30.
    int32_t matrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    uint32_t timescale = 0;       // mdhd
    uint64_t mediaDuration = 0;   // mdhd, in timescale units
    std::vector<SampleEntry> sampleEntries;
    std::vector<Sample> samples;  // in decoding order
    bool hasEdits = false;        // an 'elst' box
    std::vector<Edit> edits;
    bool editsRepeat = false;     // elst flags bit 0: the edits are played again and again
    std::string problem;          // why the track's boxes could not be read; empty when they could
    bool samplesPastEnd = false;  // the problem is a sample past the end of the file
};

// What a track is, for messages: "track 1 of 20 'hvc1' samples of 1280x720".
VELKOR_HOST_HEIF_API std::string DescribeTrack(const Track& track);

// The parsed structure of a HEIF file. Holds a pointer to the file bytes; the
// caller keeps them alive.
class VELKOR_HOST_HEIF_API HeifFile {
public:
    // Parses the file; throws Velkor::Exception when it is malformed. A file
    // of tracks without a 'meta' box (an image sequence) is read with no
    // items and hasMeta false, unless !sequencesWithoutItems, which refuses
    // it ("The file has no image items, only tracks (...)"); a track whose
    // boxes cannot be read is listed with its problem (Track::problem).
    HeifFile(const uint8_t* data, size_t size, bool sequencesWithoutItems = true);

    uint32_t majorBrand = 0;
    uint32_t minorVersion = 0;
    std::vector<uint32_t> compatibleBrands;
    uint32_t handlerType = 0;
    uint32_t primaryItemId = 0;
    bool hasTracks = false;         // a 'moov' box beside (or without) the 'meta' box
    bool hasMeta = false;
    uint32_t movieTimescale = 0;    // mvhd
    std::vector<Track> tracks;      // the 'moov' box's tracks, in file order
    std::vector<Item> items;        // in 'iinf' order
    std::vector<Property> properties; // every 'ipco' box's entries, in file order
    std::vector<EntityGroup> groups; // in 'grpl' order

    // Size of the whole file in bytes.
    uint64_t GetFileSize() const { return m_size; }

    // Lookups by ID are indexed (constant time).
    const Item* FindItem(uint32_t id) const;
    const Item& GetItem(uint32_t id) const; // throws when missing
    const Item& GetPrimaryItem() const;
    const EntityGroup* FindGroup(uint32_t id) const;

    // The item's data: its extents joined in order. Throws when it lies
    // outside the file or the 'idat' box, or in another file.
    std::vector<uint8_t> GetItemData(const Item& item) const;
    // Its first maxBytes bytes (all of it when it is shorter), after the same
    // checks: for reading a derived image's few header fields without
    // copying an item whose extents a hostile file has made the whole file.
    std::vector<uint8_t> GetItemData(const Item& item, uint64_t maxBytes) const;
    // Its size in bytes, from the same checks (no copy).
    uint64_t GetItemDataSize(const Item& item) const;
    // Where the item's data lies among the file's bytes (GetFileData) when
    // it is one run of them (one extent, in the file or its 'idat'), after
    // the same checks; false when it is in pieces or empty.
    bool GetItemDataRun(const Item& item, uint64_t& offset, uint64_t& size) const;
    // The file's bytes, as the file was given them (they stay the caller's).
    const uint8_t* GetFileData() const { return m_data; }

    // The bytes of a sample of one of this file's tracks: size bytes at
    // sample.offset, which the reader checked lie inside the file (checked
    // again here; throws when they do not). They stay the file's.
    const uint8_t* GetSampleData(const Sample& sample) const;

    // The track of that ID, or null.
    const Track* FindTrack(uint32_t id) const;

    // The property of an association.
    const Property& GetProperty(const PropertyAssociation& a) const { return properties[a.index]; }
    // The first associated property of that type, or null. Constant time for
    // the types the demuxer reads (hvcC, ispe, colr, pixi, auxC, irot, imir,
    // clap, av1C, avcC, jpgC, a1op, lsel, a1lx) on an item of this file;
    // other types look through the item's associations.
    const Property* FindProperty(const Item& item, uint32_t type) const;
    // Associated transformative properties (irot, imir, clap) in association order.
    std::vector<const Property*> GetTransforms(const Item& item) const;

    // Items that refer to this one with a reference of that type (for
    // example the thumbnails ('thmb') or auxiliary images ('auxl') of an
    // image, or the metadata that describes it ('cdsc')), in 'iinf' order.
    std::vector<uint32_t> GetReferencingItems(uint32_t id, uint32_t referenceType) const;

    // Whether the item type is an image (coded or derived).
    static bool IsImageType(uint32_t type);
    // Image items that are not hidden and not thumbnails or auxiliary images
    // of another item, in 'iinf' order: what viewers list as the file's
    // images (inputs of a derived image are left out by being hidden).
    std::vector<uint32_t> GetTopLevelImages() const;

private:
    friend class HeifParser;
    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_idatOffset = 0;
    uint64_t m_idatSize = 0;
    bool m_hasIdat = false;
    std::unordered_map<uint32_t, uint32_t> m_itemIndex;  // item ID -> index into items
    // Per item (by index into items), per known property type: 1 + the
    // index of its first associated property of that type, or 0.
    std::vector<std::array<uint32_t, 14>> m_firstProperty;
    std::unordered_map<uint32_t, uint32_t> m_groupIndex; // group ID -> index into groups
    // (reference type, target ID) -> items referring, in 'iinf' order
    std::unordered_map<uint64_t, std::vector<uint32_t>> m_referencedBy;
};

} // namespace Heif
} // namespace Velkor

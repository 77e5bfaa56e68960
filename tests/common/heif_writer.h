#pragma once

// A small HEIF writer for tests and demos: HEVC-coded images (one hvc1 item,
// or a grid item over hvc1 tiles) in the ISO/IEC 23008-12 structure that
// phones write: ftyp 'heic', meta (hdlr 'pict', pitm, iinf with infe v2,
// iloc, iref 'dimg', iprp with ipco/ipma) and mdat. Tiles are encoded with
// the x265 command-line encoder, cut from one synthetic picture.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace VelkorTest {

// NAL units without start codes.
struct HevcPictures {
    std::vector<uint8_t> vps, sps, pps;
    std::vector<std::vector<uint8_t>> pictures; // the VCL units of each picture, in order
};

// The NAL units of an Annex B stream (start codes of three or four bytes),
// without their start codes and the zeros after them; no empty units.
std::vector<std::vector<uint8_t>> AnnexBUnits(const std::vector<uint8_t>& stream);

// The hvcC record (ISO/IEC 14496-15 8.3.3.1) for the parameter sets, with
// 4-byte NAL unit lengths; fields copied from the SPS.
std::vector<uint8_t> BuildHvcC(const HevcPictures& stream);

struct HeifTransform {
    enum Kind { IROT, IMIR, CLAP } kind = IROT;
    uint8_t value = 0; // irot: angle in units of 90 degrees anticlockwise; imir: axis
    // clap: width, height, horizontal offset, vertical offset as N / D
    uint32_t widthN = 0, widthD = 1, heightN = 0, heightD = 1;
    int32_t horizOffN = 0;
    uint32_t horizOffD = 1;
    int32_t vertOffN = 0;
    uint32_t vertOffD = 1;
};

struct HeifImage {
    bool grid = false;
    uint32_t rows = 1, columns = 1;
    uint32_t outputWidth = 0, outputHeight = 0; // grid output size
    uint32_t tileWidth = 0, tileHeight = 0;     // the ispe of each coded picture
    bool grid32BitSizes = false;                // ImageGrid flags bit 0
    bool gridInIdat = true;                     // grid payload in idat (construction method 1), else in mdat
    int ilocVersion = 1;                        // 0 only without idat
    bool tilesHidden = true;
    // 32-bit item IDs throughout: infe version 3, iloc version 2, iref
    // version 1 and ipma version 1 (what writers use past 65535 items).
    bool wideItemIds = false;
    // Each coded picture stored as two extents (its halves, in order).
    bool splitExtents = false;
    bool fullRangeColr = true; // colr nclx BT.709 primaries, sRGB transfer, BT.601 matrix, full range
    HevcPictures stream;       // one picture per tile (grid) or one picture
    std::vector<HeifTransform> transforms; // associated with the primary item in this order
};

// The whole file.
std::vector<uint8_t> WriteHeif(const HeifImage& image);

struct TileEncoding {
    int bitDepth = 8;
    std::string chroma = "420"; // "420", "422", "444" or "400" (luma only)
    int qp = 32;
    bool fullRange = true;
    std::string preset = "ultrafast";
    // Slice segments per picture (x265 --slices), as camera files code tiles.
    int slices = 1;
    // Every picture after the first predicted from the one before (one
    // intra picture, then P pictures), for 'pred'-coded items.
    bool interPredicted = false;
    // x265 --hash: a decoded picture hash SEI after each picture (1 MD5, 2
    // CRC, 3 checksum), kept in the picture's data; 0 none.
    int hash = 0;
    // The picture to encode, in place of SyntheticSample: sample of plane p
    // at (x, y) of the output of width x height, at the bit depth.
    std::function<uint16_t(int p, uint32_t x, uint32_t y, uint32_t width, uint32_t height, int bitDepth)> sample;
};

// One sample of the synthetic picture (plane 0 luma) at (x, y) of a
// picture of width x height: smooth gradients with circles and bars, so that
// tiles in the wrong place, flips and crops all show.
uint16_t SyntheticSample(int plane, uint32_t x, uint32_t y, uint32_t width, uint32_t height, int bitDepth);

// Cuts the synthetic picture of outputWidth x outputHeight into rows x
// columns tiles (the overhang repeats the edge) and encodes each as an intra
// picture with the x265 program. Throws std::runtime_error on failure.
HevcPictures EncodeTiles(uint32_t outputWidth, uint32_t outputHeight, uint32_t tileWidth, uint32_t tileHeight,
                         uint32_t rows, uint32_t columns, const TileEncoding& encoding,
                         const std::string& workDir);

// A grid image's geometry without its tiles: rows and columns from the
// sizes, rounded up.
HeifImage GridGeometry(uint32_t outputWidth, uint32_t outputHeight, uint32_t tileWidth, uint32_t tileHeight);
// Encodes and wraps a grid image (rows/columns from the sizes, rounded up).
HeifImage MakeGridImage(uint32_t outputWidth, uint32_t outputHeight, uint32_t tileWidth, uint32_t tileHeight,
                        const TileEncoding& encoding, const std::string& workDir);
// Encodes and wraps a single hvc1 image.
HeifImage MakeSingleImage(uint32_t width, uint32_t height, const TileEncoding& encoding, const std::string& workDir);
// A 176x80 grid of 64x48 tiles with MD5 picture hashes whose tile 4 has
// damaged slice data: libavcodec conceals the damage, the tile's hash
// disagrees.
HeifImage MakeDamagedGrid(const std::string& workDir);

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data);

// Where the first box of that type at or after byte `from` starts (its size
// field), found by its type; throws when there is none.
size_t FindBox(const std::vector<uint8_t>& file, const char* type, size_t from = 0);

// ---- A general writer for fixtures of any item structure -------------------

std::vector<uint8_t> Box(const char* type, const std::vector<uint8_t>& payload);
std::vector<uint8_t> FullBox(const char* type, uint8_t version, uint32_t flags, const std::vector<uint8_t>& payload);

// Property boxes.
std::vector<uint8_t> HvcCBox(const HevcPictures& stream);
std::vector<uint8_t> IspeBox(uint32_t width, uint32_t height);
std::vector<uint8_t> NclxBox(uint16_t primaries, uint16_t transfer, uint16_t matrix, bool fullRange);
std::vector<uint8_t> IccBox(const std::vector<uint8_t>& profile);
std::vector<uint8_t> AuxCBox(const std::string& urn);
std::vector<uint8_t> IrotBox(uint8_t quarterTurns);
std::vector<uint8_t> ImirBox(uint8_t mode);
std::vector<uint8_t> TransformBox(const HeifTransform& transform); // irot, imir or clap
std::vector<uint8_t> PixiBox(const std::vector<uint8_t>& bits);

// Item payloads of derived images (ISO/IEC 23008-12 6.6.2).
std::vector<uint8_t> GridPayload(uint32_t rows, uint32_t columns, uint32_t width, uint32_t height);
std::vector<uint8_t> OverlayPayload(const uint16_t fill[4], uint32_t width, uint32_t height,
                                    const std::vector<std::pair<int32_t, int32_t>>& offsets);

// A 'moov' box of one track, as far as readers list it: tkhd (version 0,
// that track_ID, width and height), mdia with hdlr 'pict', and, when
// sampleEntry is given, an stbl with an stsd of one entry of that type and
// an stsz of that many samples.
std::vector<uint8_t> SequenceMoov(uint32_t trackId, uint16_t width, uint16_t height, const char* sampleEntry = nullptr,
                                  uint32_t samples = 0);

struct FixtureItem {
    uint32_t id = 0;
    std::string type = "hvc1";
    std::string name;
    std::string contentType; // 'mime' items
    bool hidden = false;
    uint16_t protectionIndex = 0;
    std::vector<uint8_t> data;
    bool inIdat = false;
    std::vector<std::pair<uint32_t, bool>> properties; // 1-based index into the ipco, essential
    std::vector<std::pair<std::string, std::vector<uint32_t>>> references; // type, to
};

// Metadata items describing an image ('cdsc'): Exif (the TIFF data behind
// its 4-byte offset field) and XMP (a 'mime' item of application/rdf+xml).
FixtureItem ExifMetadataItem(uint32_t id, uint32_t describes, const std::vector<uint8_t>& data);
FixtureItem XmpMetadataItem(uint32_t id, uint32_t describes, const std::string& packet);

// ftyp 'heic'; meta with hdlr, pitm, iinf (infe v2), iloc v1 (4-byte
// offsets and lengths), iref v0, grpl, iprp (ipma with 16-bit property
// indices) and idat; item data in mdat or idat. 16-bit item IDs.
struct HeifFixture {
    uint32_t primary = 1;
    std::vector<std::vector<uint8_t>> properties; // the ipco boxes, in order
    std::vector<FixtureItem> items;
    // EntityToGroupBoxes: type, group ID, entities; and properties of groups.
    struct Group {
        std::string type;
        uint32_t id;
        std::vector<uint32_t> entities;
        std::vector<std::pair<uint32_t, bool>> properties;
    };

    std::vector<Group> groups;
    // A second 'iprp' box: its own ipco entries and associations.
    std::vector<std::vector<uint8_t>> secondProperties;
    std::vector<std::pair<uint32_t, std::vector<std::pair<uint32_t, bool>>>> secondAssociations;

    // Adds a property box, returns its 1-based index.
    uint32_t Add(const std::vector<uint8_t>& box)
    {
        properties.push_back(box);
        return uint32_t(properties.size());
    }
    // The 1-based index of a property box of those bytes, added when there
    // is none yet (items of one configuration and size share theirs).
    uint32_t AddOnce(const std::vector<uint8_t>& box)
    {
        for (size_t i = 0; i < properties.size(); ++i) {
            if (properties[i] == box) {
                return uint32_t(i + 1);
            }
        }
        return Add(box);
    }
    std::vector<uint8_t> Write() const;
};

// A coded item of picture `index` of the stream with its hvcC and ispe
// (added to the fixture once per stream and size).
FixtureItem CodedItem(HeifFixture& fixture, uint32_t id, const HevcPictures& stream, size_t index, uint32_t width,
                      uint32_t height);

// An auxiliary image of item `master` (an alpha image, a depth map, as the
// URN of its 'auxC' says): coded picture 0 of the stream as hidden item
// `id`, referring to its master ('auxl').
FixtureItem AuxiliaryItem(HeifFixture& fixture, uint32_t id, uint32_t master, const HevcPictures& stream,
                          uint32_t width, uint32_t height, const std::string& urn);
constexpr const char* ALPHA_URN = "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";

// The grid of `tiles` as item `id` (in idat, with its 'ispe', then the
// `extra` properties), followed in the fixture by its tiles as hidden
// coded items numbered from firstTile.
void AddGrid(HeifFixture& fixture, uint32_t id, uint32_t firstTile, const HeifImage& tiles,
             const std::vector<std::pair<uint32_t, bool>>& extra = {}, bool hidden = false);

// The small grid the reader and tool tests use: 2 x 3 tiles of 64 x 48,
// output 176 x 80, encoded once per process.
const HeifImage& SmallGrid();

// The small grid as a fixture: a grid item (id 1, in idat, with its 'ispe')
// over the six tiles as hidden hvc1 items 2 to 7. The grid's tile list and
// geometry can be changed to make bad files.
HeifFixture SmallGridFixture(std::vector<uint32_t> tiles = {2, 3, 4, 5, 6, 7}, uint32_t rows = 2,
                             uint32_t columns = 3, uint32_t width = 176, uint32_t height = 80);

} // namespace VelkorTest

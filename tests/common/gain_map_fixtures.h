#pragma once

// HDR photo fixtures: HEIF files laid out as iPhones store their gain maps
// (an auxiliary image urn:com:apple:photo:2020:aux:hdrgainmap, the XMP's
// HDRGainMap:HDRGainMapVersion, the Apple maker note's headroom tags 33 and
// 48 in the Exif data) and as ISO 21496-1 writers do (a 'tmap' derived
// image of the base image and the gain map, with the metadata as its
// payload). No real iPhone photo could be used: the layouts follow the
// public descriptions (Apple's "Applying Apple HDR effect to your photos",
// ISO 21496-1, exiftool's Apple maker note table), and the pictures are
// encoded by x265 from functions the tests choose.

#include <cstdint>
#include <string>
#include <vector>

#include "heif_writer.h"

namespace VelkorTest {

// The picture and the gain map of a fixture.
struct GainMapPhoto {
    uint32_t width = 128, height = 96;
    uint32_t tileWidth = 0, tileHeight = 0; // a grid of such tiles; 0: one hvc1 item
    TileEncoding picture;                   // 8-bit 4:2:0 full range unless changed
    // The picture's colour: an nclx box, or the ICC profile when given.
    uint16_t primaries = 12, transfer = 13, matrix = 6;
    bool fullRange = true;
    std::vector<uint8_t> icc;
    std::vector<HeifTransform> transforms; // of the image (Apple: the primary; ISO: the base)

    uint32_t mapWidth = 64, mapHeight = 48;
    uint32_t mapTileWidth = 0, mapTileHeight = 0; // a grid; 0: one hvc1 item
    TileEncoding map;                             // "400" (one 8-bit channel, full range) unless changed
    GainMapPhoto() { map.chroma = "400"; }
};

// Apple's parts. The headroom tags are written as SRATIONAL of
// denominator 1000000, as exiftool lists them (rational64s).
struct AppleGainMapParts {
    std::string version = "65536"; // HDRGainMap:HDRGainMapVersion; empty: an XMP without it
    bool xmp = true;               // an XMP item at all
    bool exif = true;
    bool makerNote = true;
    bool has33 = true, has48 = true;
    double m33 = 1.01, m48 = 0.004;
    bool littleEndian = false; // of the Exif data (the maker note is big-endian, as Apple writes it)
};

// The maker note: "Apple iOS\0", version 1, "MM", an IFD (tags 1, 33, 48
// as chosen) whose offsets count from the maker note's start.
std::vector<uint8_t> AppleMakerNote(const AppleGainMapParts& parts);
// Exif data (TIFF header first): IFD 0 with Orientation 1 and the Exif IFD,
// which holds the maker note.
std::vector<uint8_t> AppleExif(const AppleGainMapParts& parts);
std::string AppleXmp(const std::string& version);

// Item 1 the primary image (a grid over tiles 10... or one hvc1), item 2
// the gain map (hidden, auxiliary image of item 1; a grid over tiles
// 1000... or one hvc1), item 3 Exif, item 4 XMP.
HeifFixture MakeAppleHdrPhoto(const GainMapPhoto& photo, const AppleGainMapParts& parts, const std::string& workDir);
// The same of a picture and a map already encoded (photo gives the colour
// and transforms only).
HeifFixture AppleHdrFixture(const HeifImage& picture, const HeifImage& map, const GainMapPhoto& photo,
                            const AppleGainMapParts& parts);

// ISO 21496-1 metadata fields as numbers, written as fractions of
// `denominator` (with one common denominator when `commonDenominator`).
struct IsoGainMapParts {
    uint8_t tmapVersion = 0;
    uint16_t minimumVersion = 0, writerVersion = 0;
    bool multiChannel = false, useBaseColourSpace = true, commonDenominator = false, backwardDirection = false;
    uint32_t denominator = 1 << 16;
    double baseHdrHeadroom = 0, alternateHdrHeadroom = 2.0;
    double gainMapMin[3] = {0, 0, 0}, gainMapMax[3] = {2.0, 2.0, 2.0}, gamma[3] = {1, 1, 1};
    double baseOffset[3] = {1 / 64.0, 1 / 64.0, 1 / 64.0}, alternateOffset[3] = {1 / 64.0, 1 / 64.0, 1 / 64.0};
    size_t truncateTo = SIZE_MAX; // the metadata cut to this many bytes
    bool tmapIsPrimary = true;
    // The 'tmap' item's colour (the HDR rendition's): an nclx.
    uint16_t alternatePrimaries = 9, alternateTransfer = 16, alternateMatrix = 0;
};

// The metadata (without the 'tmap' payload's version byte).
std::vector<uint8_t> IsoGainMapMetadata(const IsoGainMapParts& parts);

// Item 1 the base image (a grid over tiles 10... or one hvc1), item 2 the
// gain map (hidden; tiles 1000...), item 3 the 'tmap' of [1, 2] with the
// metadata, an 'altr' group of [3, 1]; the primary item is 3 or 1.
HeifFixture MakeIsoHdrPhoto(const GainMapPhoto& photo, const IsoGainMapParts& parts, const std::string& workDir);
HeifFixture IsoHdrFixture(const HeifImage& picture, const HeifImage& map, const GainMapPhoto& photo,
                          const IsoGainMapParts& parts);

} // namespace VelkorTest

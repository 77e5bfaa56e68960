#pragma once

// HDR gain maps as phones store them in HEIF files, read: where an image's
// gain map is and what it says.
//
// - Apple (iPhone 12 and later): an auxiliary image of the primary image,
//   auxC type urn:com:apple:photo:2020:aux:hdrgainmap, one 8-bit channel at
//   half the width and height (a grid of its own). It counts only where the
//   image's XMP has HDRGainMap:HDRGainMapVersion. Its headroom comes from
//   the Apple maker note inside the Exif data: tags 33 and 48, per Apple's
//   "Applying Apple HDR effect to your photos".
// - ISO 21496-1 (recent Android phones, iOS 18): a 'tmap' derived image
//   item whose 'dimg' inputs are the base image and the gain map, its
//   payload a version byte (0) and the metadata; the item's 'colr' is the
//   HDR rendition's colour. The primary item may be the 'tmap' itself or
//   its base image.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Heif/HeifDemuxer.h"
#include "velkor/photo/Photo.h"

namespace Velkor {
namespace Photo {
namespace detail {

constexpr char APPLE_GAIN_MAP_URN[] = "urn:com:apple:photo:2020:aux:hdrgainmap";

// ISO 21496-1 metadata (after the 'tmap' payload's version byte, or after
// a JPEG APP2 marker's identifier): big-endian, minimum_version,
// writer_version, flags, then the headrooms and per channel the gain map's
// range, gamma and offsets, as fractions with one common denominator or
// each with its own. Throws naming what is wrong: truncated data, a zero
// denominator or gamma, a minimum_version other than 0 ("... is not
// supported").
GainMapMetadata ParseGainMapMetadata(const uint8_t* data, size_t size);

// The metadata as ISO 21496-1 stores it, with one common denominator of
// 2^20 (every value a multiple of 2^-20 within 2^11 of 0). Throws for a
// value beyond that.
std::vector<uint8_t> EncodeGainMapMetadata(const GainMapMetadata& metadata);

// Apple's headroom in stops from its maker note's tags 33 and 48:
// if m33 < 1, m48 <= 0.01 ? -20 m48 + 1.8 : -0.101 m48 + 1.601; else
// m48 <= 0.01 ? -70 m48 + 3.0 : -0.303 m48 + 2.303; never below 0.
double AppleHeadroomStops(double m33, double m48);

struct AppleMakerNote {
    bool found = false; // the Exif data holds an Apple maker note
    bool has33 = false, has48 = false;
    double m33 = 0, m48 = 0;
};
// The Apple maker note of Exif data (the TIFF header and what follows):
// IFD 0, its Exif IFD, the MakerNote tag, "Apple iOS\0" and an IFD at its
// byte 14 whose offsets count from its start. Throws when the structures
// on the way lie outside the data.
AppleMakerNote ReadAppleMakerNote(const std::vector<uint8_t>& exifTiff);

// The value of HDRGainMap:HDRGainMapVersion in an XMP packet (attribute or
// element, under whatever prefix the packet binds to Apple's HDRGainMap
// namespace); empty when it has none.
std::string AppleGainMapVersion(const std::vector<uint8_t>& xmp);

// An image's gain map as the writers need it beside its description.
struct GainMapSource {
    GainMapInfo info;
    // Iso: the metadata's bytes as stored (after the version byte), and the
    // 'tmap' item's colour: the HDR rendition's.
    std::vector<uint8_t> isoMetadata;
    Heif::ColourInfo alternateColour;
    // Whether the gain map covers the image's picture after the image's own
    // transforms (the image is a 'tmap''s base, which the 'tmap' takes with
    // its transforms applied), rather than before them (Apple's auxiliary
    // image, as an alpha image covers its image; a 'tmap' itself).
    bool coversTransformed = false;
};

// The gain map of image itemId: kind None when it has none. A gain map that
// is there but cannot be applied (no XMP version or maker note for Apple's,
// metadata that cannot be read, a map that cannot be decoded) has
// info.problem set. Where an image has both kinds, the ISO one is taken
// unless it has a problem and Apple's has none.
GainMapSource FindGainMap(const Heif::HeifFile& file, uint32_t itemId);

} // namespace detail
} // namespace Photo
} // namespace Velkor

#pragma once

// The metadata items of an image (Exif, XMP) as the writers put them into
// output files.

#include <cstdint>
#include <string>
#include <vector>

#include "Heif/HeifFile.h"

namespace Velkor {
namespace Photo {
namespace detail {

// The Exif item's payload without its leading exif_tiff_header_offset
// field and the bytes it skips (ISO/IEC 23008-12 A.2.1): the TIFF header
// and what follows, as JPEG's APP1 (after "Exif\0\0") and PNG's eXIf carry
// it. Data that begins with a TIFF header is taken as it is (some writers
// leave the offset field out), and a "Exif\0\0" before the header is
// skipped. Throws when no TIFF header is where the item says.
std::vector<uint8_t> ExifTiff(const std::vector<uint8_t>& item);

// Sets the Orientation tag (0x0112) of IFD 0 to `orientation`, where the
// data has one; data that is not a TIFF structure, or whose IFD 0 lies
// outside it, is left as it is. Returns whether the tag was found.
bool SetExifOrientation(std::vector<uint8_t>& tiff, uint16_t orientation);

// Exif (the TIFF data) cut to at most `room` bytes, for a JPEG APP1
// marker, and what was left out (empty when it fitted as it was):
// - first the thumbnail of IFD 1: where it and its directory come after
//   everything else, the data is cut there and nothing moves; else the
//   structure is written again without it;
// - then, written again, the largest values, largest first, until it
//   fits (a maker note is moved only when its offsets count from its own
//   start, as Apple's do; another is left out rather than moved, its
//   offsets would point elsewhere).
// IFD 0, the Exif, GPS and interoperability IFDs are what is written
// again (entries that point at image data, strips or tiles, are left
// out). Data that is no readable TIFF structure, or that does not fit
// even so, comes out empty, "all of it" left out.
struct FittedExif {
    std::vector<uint8_t> tiff;
    std::vector<std::string> leftOut; // "the thumbnail (IFD 1, 40960 bytes)", "the maker note (...)", "tag 0x9286 (...)"
};
FittedExif FitExif(const std::vector<uint8_t>& tiff, size_t room);

} // namespace detail
} // namespace Photo
} // namespace Velkor

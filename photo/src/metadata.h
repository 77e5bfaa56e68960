#pragma once

// The metadata items of an image (Exif, XMP) as the writers put them into
// output files.

#include <cstdint>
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

} // namespace detail
} // namespace Photo
} // namespace Velkor

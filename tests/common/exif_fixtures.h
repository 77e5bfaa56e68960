#pragma once

// Exif data (the TIFF structure, header first) laid out as cameras and
// phones write it: IFD 0 (Make, Orientation, the Exif and GPS IFDs), the
// Exif IFD (DateTimeOriginal, a maker note, a user comment), the GPS IFD
// (version, latitude) and a thumbnail in IFD 1, whose JPEG comes last or,
// as some writers place it, right after IFD 0. Written byte by byte with
// hand-counted offsets, independently of the library's TIFF writer.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VelkorTest {

struct CameraExifParts {
    bool littleEndian = true;
    bool thumbnailLast = true;      // else IFD 1 and the JPEG right after IFD 0
    size_t thumbnailBytes = 40000;  // 0: no IFD 1
    size_t makerNoteBytes = 2000;   // 0: none
    bool appleMakerNote = false;    // "Apple iOS\0" first (offsets of its own); else another maker's
    size_t userCommentBytes = 0;    // 0: none
};

std::vector<uint8_t> CameraExif(const CameraExifParts& parts);

} // namespace VelkorTest

#pragma once

// Decoded picture hashes (ITU-T H.265 D.2.20 and D.3.20): the MD5, CRC or
// checksum of each colour component that an encoder may put after a coded
// picture in a suffix SEI message. libavcodec checks none of them on its
// own (and MD5 only when asked and only for pictures it saw whole), and the
// grid decoder hands its tile decoder the slices without their SEI; the
// driver checks them here, so that damage inside slice data, which
// libavcodec decodes without a word, is found where the file allows it.

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVFrame;

namespace Velkor {
namespace Photo {
namespace detail {

struct PictureHash {
    enum Kind { NONE = -1, MD5 = 0, CRC = 1, CHECKSUM = 2 } kind = NONE;
    uint8_t md5[3][16] = {};
    uint32_t value[3] = {0, 0, 0}; // CRC (16 bits) or checksum (32 bits) per component
};

// The first decoded picture hash among the NAL units of one coded picture
// (length-prefixed with nalLengthSize bytes, or Annex B for 0); kind NONE
// when there is none, or when its SEI cannot be read (damage there is not
// the picture's).
PictureHash FindPictureHash(const uint8_t* data, size_t size, size_t nalLengthSize);

// Whether an hvcC's first SPS decodes pictures whose conformance window
// crops them: libavcodec then gives the cropped picture, and the hash, which
// covers the whole decoded picture, cannot be checked. True also when the
// SPS cannot be read.
bool ConformanceWindowCrops(const std::vector<uint8_t>& hvcC);

// Whether the frame (planar YUV or gray of 8 to 16 bits, the whole decoded
// picture) has the hash: every component's for MD5 and checksum, the luma
// CRC for CRC (x265 records chroma CRCs of part of the picture only).
// Throws for other formats.
bool MatchesPictureHash(const AVFrame* frame, const PictureHash& hash);

// The hash of a frame, of that kind (for tests and messages).
PictureHash ComputePictureHash(const AVFrame* frame, PictureHash::Kind kind);

} // namespace detail
} // namespace Photo
} // namespace Velkor

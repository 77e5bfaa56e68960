#pragma once

// Builders of what a HEIF demuxer hands to the grid decoder (the tiles' hvcC
// or Annex B parameter sets, one packet with every tile's slice), and
// independent reference decoding with plain libavcodec. Shared by the
// end-to-end tests and the grid benchmark.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Conf/FormatCodecVideo.h"
#include "Proc/Interfaces/DataPacket.h"
#include "x265_tiles.h"

struct AVFrame;

namespace VelkorTest {

struct AVFrameDeleter {
    void operator()(AVFrame* frame) const;
};
using AVFramePtr = std::unique_ptr<AVFrame, AVFrameDeleter>;

// The fields of an HEVC SPS that an hvcC record repeats (ITU-T H.265 7.3.2.2).
struct SpsSummary {
    std::vector<uint8_t> generalProfileTierLevel; // the 12 bytes general_profile_space .. general_level_idc
    unsigned maxSubLayersMinus1 = 0;
    bool temporalIdNesting = false;
    unsigned chromaFormatIdc = 0;
    unsigned bitDepthLumaMinus8 = 0;
    unsigned bitDepthChromaMinus8 = 0;
    unsigned width = 0;
    unsigned height = 0;
};

// sps: the NAL unit (two-byte header included, emulation prevention bytes in).
SpsSummary ParseSps(const std::vector<uint8_t>& sps);

// HEVCDecoderConfigurationRecord (ISO/IEC 14496-15 8.3.3.1) with one array
// each of VPS, SPS and PPS; profile, tier, level, chroma format and bit depths
// taken from the SPS; lengthSizeMinusOne = lengthSize - 1.
std::vector<uint8_t> BuildHvcC(const EncodedTiles& tiles, unsigned lengthSize = 4);

// VPS, SPS and PPS, each after 00 00 00 01.
std::vector<uint8_t> AnnexBParameterSets(const EncodedTiles& tiles);

// The slices in order, each after a big-endian length field of lengthSize bytes.
std::vector<uint8_t> LengthPrefixedGrid(const std::vector<std::vector<uint8_t>>& slices, unsigned lengthSize = 4);

// The slices in order, alternately after 00 00 00 01 and 00 00 01 (both
// forms a muxer may write), with the parameter sets in front when asked.
std::vector<uint8_t> AnnexBGrid(const EncodedTiles& tiles, const std::vector<std::vector<uint8_t>>& slices,
                                bool withParameterSets);

// One tile as an Annex B stream of its own: parameter sets and its slice.
std::vector<uint8_t> TileAnnexBStream(const EncodedTiles& tiles, size_t tile);

// Splits an Annex B stream into NAL units (start codes dropped).
std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& stream);

// A host packet holding a copy of the bytes.
Velkor::SP<Velkor::Proc::IDataPacket> MakePacket(const std::vector<uint8_t>& bytes, int64_t pts, int64_t dts,
                                                 int64_t duration);

// An HEVC format: picture size, frame rate, extradata and, when tileWidth is
// non-zero, the grid tile size in the codec properties.
Velkor::SP<Velkor::Conf::FormatCodecVideo> MakeFormat(uint32_t width, uint32_t height, uint32_t tileWidth,
                                                      uint32_t tileHeight, const std::vector<uint8_t>& extradata,
                                                      Velkor::Ratio fps = Velkor::Ratio{25, 1});

// Decodes an Annex B stream holding one picture with a fresh libavcodec HEVC
// decoder (no project code involved); throws std::runtime_error on failure.
AVFramePtr DecodeWithLibavcodec(const std::vector<uint8_t>& stream);

// Number of samples of `actual` in the rectangle (x, y, width, height) of
// luma coordinates that differ from `expected` at (x - ex, y - ey) (chroma
// rectangles follow from the subsampling). Both frames must have the same
// pixel format. `firstMismatch` describes the first difference.
size_t CountMismatches(const AVFrame& actual, const AVFrame& expected, int x, int y, int width, int height,
                       int ex, int ey, std::string* firstMismatch);

// Number of samples in the rectangle that are not black in limited range
// (luma 16, chroma 128, scaled to the bit depth).
size_t CountNonBlack(const AVFrame& frame, int x, int y, int width, int height);

} // namespace VelkorTest

#pragma once

// Encodes synthetic tiles with libx265 the way a HEIF writer does: every tile
// an independent intra (IDR) picture of the tile size, parameter sets once,
// no SEI. Shared by the end-to-end grid tests and the grid benchmark.

#include <cstdint>
#include <string>
#include <vector>

namespace VelkorTest {

// Chroma layout of the tiles, as x265's --input-csp.
enum class TileChroma { Gray, Yuv420, Yuv422, Yuv444 };

struct TileEncodeOptions {
    int tileWidth = 64;
    int tileHeight = 48;
    int tileCount = 1;
    int bitDepth = 8;              // 8 or 10 (output and input depth)
    TileChroma chroma = TileChroma::Yuv420;
    int ctuSize = 16;              // must not exceed the tile size
    int qp = 30;
    const char* preset = "ultrafast";
    bool texture = false;          // add pseudo-random detail (more realistic bit rate)
};

// NAL units without start codes or length fields.
struct EncodedTiles {
    std::vector<uint8_t> vps;
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    std::vector<std::vector<uint8_t>> slices; // one coded slice per tile, in tile order
};

// Empty when this libx265 has an encoder of that bit depth (Debian's is built
// for 8, 10 and 12 bits), else the reason (for GTEST_SKIP).
std::string X265Unsupported(int bitDepth);

// One sample value of the synthetic picture of tile `tile` (plane 0 = luma),
// at the encoder's bit depth. Each tile gets its own levels and stripe
// period, so a tile drawn in the wrong cell cannot match.
uint16_t TileSample(int tile, int plane, int x, int y, int bitDepth, bool texture);

// Encodes options.tileCount tiles; throws std::runtime_error on failure.
EncodedTiles EncodeTiles(const TileEncodeOptions& options);

} // namespace VelkorTest

#pragma once

// Photo-like HEIF grids for benchmarks: a detailed, noise-free synthetic
// picture (soft lighting gradients, cloud- and foliage-like multi-octave
// texture, hard-edged shapes, fine stripes and lines of text in several
// sizes) cut into tiles and encoded by the x265 command-line tool as
// intra pictures, the way phones store photos, at a chosen QP.

#include <cstdint>
#include <string>
#include <vector>

#include "heif_writer.h"

namespace VelkorTest {

// One 8-bit sample of the picture: plane 0 luma, 1 Cb, 2 Cr, at luma
// coordinates (x, y) for luma and chroma coordinates for chroma (4:2:0, so
// chroma (x, y) is centred on luma (2x + 0.5, 2y + 0.5)).
uint8_t PhotoLikeSample(int plane, uint32_t x, uint32_t y);

struct PhotoGridOptions {
    uint32_t width = 4032, height = 3024; // output size; the grid covers it with whole tiles
    uint32_t tileWidth = 512, tileHeight = 512;
    int qp = 22;
    std::string preset = "fast";
    unsigned threads = 8; // threads that draw the picture
    int bitDepth = 8;     // coded bit depth: 8, or 10 or 12 (the 8-bit picture coded at that depth)
};

// Encodes the grid (4:2:0, 8 bits, full range, BT.709 primaries, sRGB
// transfer, BT.601 matrix) by piping the tiles into x265. Throws
// std::runtime_error on failure.
HeifImage MakePhotoLikeGrid(const PhotoGridOptions& options);

} // namespace VelkorTest

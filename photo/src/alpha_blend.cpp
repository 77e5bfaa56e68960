/*
 * Draws one picture through a gray alpha image into a canvas, in place, one plane at a time. For
 * each plane it finds the canvas samples whose luma block meets the input, averages the alpha over
 * that block, picks one input sample and mixes it with what the canvas holds. Luma takes the same
 * path as chroma, with blocks of one sample. Since the canvas is both read and written,
 * overlapping inputs must be drawn lowest first. The layout checks come before the loops, so a
 * refused call leaves the canvas unchanged.
 */
#include "alpha_blend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Core/Exception.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

inline uint32_t Get(const uint8_t* row, int64_t x, int bytes)
{
    if (bytes == 1) {
        return row[x];
    }
    uint16_t v;
    std::memcpy(&v, row + 2 * x, 2);
    return v;
}

inline void Put(uint8_t* row, int64_t x, int bytes, uint32_t v)
{
    if (bytes == 1) {
        row[x] = uint8_t(v);
    } else {
        const uint16_t s = uint16_t(v);
        std::memcpy(row + 2 * x, &s, 2);
    }
}

} // namespace

void BlendThroughAlpha(RowPicture& canvas, const RowPicture& input, const RowPicture& alpha, bool premultiplied,
                       int64_t x, int64_t y)
{
    // Sample size, depth and subsampling are read from the canvas alone and used for the input
    // too, so the formats must be equal. The canvas must have no chroma phase because its blocks
    // are taken to start at multiples of the block size.
    if (canvas.format != input.format || alpha.planeCount < 1 || alpha.width != input.width ||
        alpha.height != input.height || canvas.chromaPhaseX != 0 || canvas.chromaPhaseY != 0) {
        VELKOR_THROW("An input image and its alpha image do not fit the canvas they are drawn on");
    }
    const int bytes = canvas.bytesPerSample;
    const double maxSample = double((1u << canvas.bitDepth) - 1);
    const double alphaMax = double((1u << alpha.bitDepth) - 1);
    const int64_t w = input.width, h = input.height;
    // The alpha of input luma sample (u, v), 0 outside the input.
    auto alphaAt = [&](int64_t u, int64_t v) -> double {
        if (u < 0 || v < 0 || u >= w || v >= h) {
            return 0.0;
        }
        // Capping keeps the result within 0 to 1 even if a sample exceeds what the alpha's bit
        // depth allows: 1100 at 10 bits counts as 1023.
        return std::min(double(Get(alpha.Row(0, uint32_t(v)), u, alpha.bytesPerSample)), alphaMax) / alphaMax;
    };
    for (int p = 0; p < canvas.planeCount; ++p) {
        const int sw = p == 0 ? 0 : canvas.log2ChromaW, sh = p == 0 ? 0 : canvas.log2ChromaH;
        const int64_t nw = int64_t(1) << sw, nh = int64_t(1) << sh;
        const int64_t phaseX = p == 0 ? 0 : input.chromaPhaseX, phaseY = p == 0 ? 0 : input.chromaPhaseY;
        // The value at which the colour is nothing: black for luma, no
        // colour for chroma (ITU-T H.273, scaled to the bit depth).
        const double zero = p != 0 ? double(1u << (canvas.bitDepth - 1))
                                   : canvas.colorRange == AVCOL_RANGE_JPEG ? 0.0 : double(16u << (canvas.bitDepth - 8));
        const RowPlane& plane = canvas.planes[p];
        // Canvas samples of this plane whose luma block meets the input.
        const int64_t first = std::max<int64_t>(0, x >= 0 ? x / nw : -((-x + nw - 1) / nw));
        // An input that ends left of the canvas gets -1, which leaves the loop empty; plain
        // division would round -1 / 2 to 0.
        const int64_t last = std::min<int64_t>(int64_t(plane.width) - 1, (x + w - 1) >= 0 ? (x + w - 1) / nw : -1);
        const int64_t top = std::max<int64_t>(0, y >= 0 ? y / nh : -((-y + nh - 1) / nh));
        const int64_t bottom = std::min<int64_t>(int64_t(plane.height) - 1, (y + h - 1) >= 0 ? (y + h - 1) / nh : -1);
        for (int64_t cy = top; cy <= bottom; ++cy) {
            uint8_t* out = plane.rows[size_t(cy)];
            for (int64_t cx = first; cx <= last; ++cx) {
                // The canvas luma block of this sample, in input coordinates.
                const int64_t u0 = cx * nw - x, v0 = cy * nh - y;
                double a = 0.0;
                int64_t fu = -1, fv = -1; // the first input luma sample of the block
                for (int64_t dv = 0; dv < nh; ++dv) {
                    for (int64_t du = 0; du < nw; ++du) {
                        const int64_t u = u0 + du, v = v0 + dv;
                        if (u >= 0 && v >= 0 && u < w && v < h && fu < 0) {
                            fu = u;
                            fv = v;
                        }
                        // Uncovered samples add 0 but still count in the divisor: an opaque input
                        // at x = 1, y = 0 covers two of the four samples of the first 2x2 block,
                        // so a becomes 0.5.
                        a += alphaAt(u, v);
                    }
                }
                if (fu < 0) {
                    continue;
                }
                a /= double(nw * nh);
                const int64_t ix = (fu + phaseX) >> sw, iy = (fv + phaseY) >> sh;
                double in = double(Get(input.Row(p, uint32_t(iy)), ix, bytes));
                if (premultiplied) {
                    // The alpha the input's own sample was multiplied by:
                    // the mean over the input luma it covers.
                    double own = 0.0;
                    int64_t count = 0;
                    for (int64_t dv = 0; dv < nh; ++dv) {
                        for (int64_t du = 0; du < nw; ++du) {
                            // The inverse of the mapping to ix: with phase 1 and blocks of 2,
                            // chroma column 0 starts at luma -1, so only luma 0 counts.
                            const int64_t u = ix * nw - phaseX + du, v = iy * nh - phaseY + dv;
                            if (u >= 0 && v >= 0 && u < w && v < h) {
                                own += alphaAt(u, v);
                                ++count;
                            }
                        }
                    }
                    // For 8-bit chroma with zero 128, in 138 and own 0.5, the division below gives
                    // 148.
                    own /= double(std::max<int64_t>(count, 1));
                    in = own <= 0.0 ? zero : std::min(maxSample, std::max(0.0, zero + (in - zero) / own));
                }
                const double bg = double(Get(out, cx, bytes));
                Put(out, cx, bytes, uint32_t(std::lround(std::min(maxSample, std::max(0.0, bg + a * (in - bg))))));
            }
        }
    }
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

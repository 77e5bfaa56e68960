/*
 * Lays pictures over a canvas through their alpha images in two ways. BlendThroughAlpha works in
 * place on the stored samples of one input, plane by plane, and needs canvas and input in the same
 * sample format. ComposeInRgb builds a new RGB canvas from a fill colour and draws a list of
 * layers on it in their given order, converting each one row by row. Both turn an alpha sample
 * into a fraction from 0 to 1, undo premultiplication before mixing, and clip the drawn area to
 * the canvas first, so inputs may hang over its edges.
 */
#include "alpha_blend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Core/Exception.h"
#include "rgb_convert.h"

namespace Velkor {
namespace Photo {
namespace detail {


void BlendThroughAlpha(RowPicture& canvas, const RowPicture& input, const RowPicture& alpha, bool premultiplied,
                       int64_t x, int64_t y)
{
    // The canvas must have chroma phase 0 because the block arithmetic below puts canvas chroma
    // sample cx at luma column cx * nw. The input may have a phase of its own, which is added
    // where its samples are looked up.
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
        // Stored alpha above the maximum of its bit depth is cut to that maximum, so the fraction
        // cannot exceed 1.
        return std::min(double(LoadSample(alpha.Row(0, uint32_t(v)), u, alpha.bytesPerSample)), alphaMax) / alphaMax;
    };
    for (int p = 0; p < canvas.planeCount; ++p) {
        // Luma gets shifts of 0, so its block is 1 by 1 and the same loops serve luma and
        // subsampled chroma.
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
        // Integer division truncates towards zero, so a negative end is turned into -1 by hand,
        // which leaves the loop empty. With x = -3, w = 10 and nw = 2 the last luma column is 6
        // and the last chroma column 3.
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
                        // The test on fu keeps the first covered luma sample in row order; later
                        // ones add to the alpha sum but do not move it.
                        if (u >= 0 && v >= 0 && u < w && v < h && fu < 0) {
                            fu = u;
                            fv = v;
                        }
                        a += alphaAt(u, v);
                    }
                }
                // Without a covered luma sample there is no input sample to read, and -1 would be
                // used as a position below.
                if (fu < 0) {
                    continue;
                }
                // The sum is divided by the whole block, not by its covered part, so edges fade: a
                // 2 by 2 block with two opaque samples inside the input gets 0.5.
                a /= double(nw * nh);
                const int64_t ix = (fu + phaseX) >> sw, iy = (fv + phaseY) >> sh;
                double in = double(LoadSample(input.Row(p, uint32_t(iy)), ix, bytes));
                if (premultiplied) {
                    // The alpha the input's own sample was multiplied by:
                    // the mean over the input luma it covers.
                    double own = 0.0;
                    int64_t count = 0;
                    for (int64_t dv = 0; dv < nh; ++dv) {
                        for (int64_t du = 0; du < nw; ++du) {
                            // With a phase of 1 and nw = 2, input chroma column 0 covers luma
                            // columns -1 and 0; the one outside is left out of the mean. This
                            // block can differ from the canvas block, hence the second mean.
                            const int64_t u = ix * nw - phaseX + du, v = iy * nh - phaseY + dv;
                            if (u >= 0 && v >= 0 && u < w && v < h) {
                                own += alphaAt(u, v);
                                ++count;
                            }
                        }
                    }
                    // The division is made on the distance from zero, not on the raw sample. For
                    // 8-bit limited-range luma, zero is 16, so a sample of 66 with own = 0.5
                    // becomes 16 + 50 / 0.5 = 116.
                    own /= double(std::max<int64_t>(count, 1));
                    in = own <= 0.0 ? zero : std::min(maxSample, std::max(0.0, zero + (in - zero) / own));
                }
                const double bg = double(LoadSample(out, cx, bytes));
                StoreSample(out, cx, bytes, uint32_t(std::lround(std::min(maxSample, std::max(0.0, bg + a * (in - bg))))));
            }
        }
    }
}

RowPicture ComposeInRgb(uint32_t width, uint32_t height, const uint16_t fill[4], const std::vector<RgbLayer>& layers)
{
    // The first layer supplies the colour description of the canvas, so an empty list cannot be
    // drawn.
    if (layers.empty()) {
        VELKOR_THROW("An overlay without inputs");
    }
    bool deep = false;
    for (const RgbLayer& l : layers) {
        if (!l.picture || (l.alpha && (l.alpha->width != l.picture->width || l.alpha->height != l.picture->height))) {
            VELKOR_THROW("An input image and its alpha image do not fit the canvas they are drawn on");
        }
        // One input deeper than 8 bits makes the whole canvas 16 bits.
        deep = deep || l.picture->bitDepth > 8;
    }
    Picture canvas = MakePicture(deep ? AV_PIX_FMT_YUV444P16LE : AV_PIX_FMT_YUV444P, width, height);
    canvas.CopyColourFrom(*layers[0].picture);
    // Matrix and range are set after the copy, which brings those of the first input.
    canvas.colorSpace = AVCOL_SPC_RGB;
    canvas.colorRange = AVCOL_RANGE_JPEG;
    const int bytes = canvas.bytesPerSample;
    const uint32_t max = deep ? 65535 : 255;
    // Planes G, B, R: channel c of RGB is plane (c + 2) % 3.
    auto plane = [](unsigned c) { return int((c + 2) % 3); };
    for (unsigned c = 0; c < 3; ++c) {
        // Adding 32767 rounds to nearest: 32768 becomes 128 on an 8-bit canvas. At 65535 by 65535
        // the sum is 4294868992, which still fits 32 bits.
        const uint32_t v = (uint32_t(fill[c]) * max + 32767) / 65535;
        std::vector<uint8_t>& data = canvas.planes[plane(c)].data;
        for (size_t i = 0; i < size_t(width) * height; ++i) {
            StoreSample(data.data(), i, bytes, v);
        }
    }
    for (const RgbLayer& l : layers) {
        const RowPicture& in = *l.picture;
        const int64_t x0 = std::max<int64_t>(0, l.x), x1 = std::min<int64_t>(width, l.x + int64_t(in.width));
        const int64_t y0 = std::max<int64_t>(0, l.y), y1 = std::min<int64_t>(height, l.y + int64_t(in.height));
        // A layer wholly outside the canvas is skipped before a converter is made for it.
        if (x0 >= x1 || y0 >= y1) {
            continue;
        }
        const RgbConverter rgb(in, ChromaFilter::Nearest);
        // The converted row holds two bytes per sample above 8 bits. An 8-bit row on a deep canvas
        // is multiplied by 257, which takes 255 to exactly 65535.
        const int inBytes = rgb.BitDepth() > 8 ? 2 : 1;
        // RGB of 8-bit inputs brought to the canvas's 16 bits.
        const uint32_t scale = deep && inBytes == 1 ? 257 : 1;
        const double alphaMax = l.alpha ? double((1u << l.alpha->bitDepth) - 1) : 1.0;
        std::vector<uint8_t> row(rgb.RowBytes());
        for (int64_t y = y0; y < y1; ++y) {
            const uint32_t v = uint32_t(y - l.y);
            rgb.ConvertRows(v, 1, row.data(), row.size());
            for (int64_t x = x0; x < x1; ++x) {
                const size_t u = size_t(x - l.x);
                double a = 1.0;
                if (l.alpha) {
                    a = std::min(double(LoadSample(l.alpha->Row(0, v), u, l.alpha->bytesPerSample)), alphaMax) /
                        alphaMax;
                }
                for (unsigned c = 0; c < 3; ++c) {
                    double s = double(LoadSample(row.data(), 3 * u + c, inBytes) * scale);
                    if (l.alpha && l.premultiplied) {
                        // A premultiplied 100 at alpha 0.5 becomes 200. Alpha 0 has no colour to
                        // recover and would divide by zero, so it gives 0.
                        s = a <= 0.0 ? 0.0 : std::min(double(max), s / a);
                    }
                    uint8_t* out = canvas.planes[plane(c)].data.data() + size_t(y) * width * size_t(bytes);
                    const double bg = double(LoadSample(out, size_t(x), bytes));
                    // No clamp is needed: s and bg lie within the sample range and a within 0 to
                    // 1, so the mix does too.
                    StoreSample(out, size_t(x), bytes, uint32_t(std::lround(bg + a * (s - bg))));
                }
            }
        }
    }
    return OwnRows(std::move(canvas));
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

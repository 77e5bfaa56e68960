/*
 * Draws a procedural scene with photo-like texture, edges and text, and encodes it as a grid of
 * HEVC tiles for a test HEIF image. Each sample depends only on its plane and position, because
 * all randomness comes from hashing coordinates with fixed seeds. That makes the picture
 * repeatable and lets threads draw tiles independently. Tiles are piped to x265 in row-major order
 * as consecutive frames, and the resulting stream is split into parameter sets and one
 * length-prefixed picture per tile.
 */
#include "photo_like.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace VelkorTest {

namespace {

// Mixes a lattice position and a seed into 32 bits; the unsigned products wrap by design. Changing
// a constant changes the whole picture, since noise, bricks, objects and text blocks all draw on
// it.
uint32_t Hash(uint32_t x, uint32_t y, uint32_t seed)
{
    uint32_t h = x * 0x8DA6B343u ^ y * 0xD8163841u ^ seed * 0xCB1AB31Fu;
    h ^= h >> 13;
    h *= 0x85EBCA6Bu;
    h ^= h >> 16;
    return h;
}

// Smooth value noise in [0, 1) on a lattice of `cell` samples.
float ValueNoise(float x, float y, float cell, uint32_t seed)
{
    float fx = x / cell, fy = y / cell;
    float ix = std::floor(fx), iy = std::floor(fy);
    float tx = fx - ix, ty = fy - iy;
    // The smoothstep weight has zero slope at both ends, so neighbouring cells meet without a
    // visible crease. For example, 0.25 becomes 0.0625 * 2.5 = 0.15625.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    uint32_t x0 = uint32_t(int32_t(ix)), y0 = uint32_t(int32_t(iy));
    // The top 24 bits of the hash fit a float exactly, so dividing by 2^24 stays below 1.
    auto v = [&](uint32_t a, uint32_t b) { return float(Hash(a, b, seed) >> 8) / 16777216.0f; };
    float a = v(x0, y0) + (v(x0 + 1, y0) - v(x0, y0)) * tx;
    float b = v(x0, y0 + 1) + (v(x0 + 1, y0 + 1) - v(x0, y0 + 1)) * tx;
    return a + (b - a) * ty;
}

// Octaves from `cell` down to `finest` samples, each half the amplitude.
float Fbm(float x, float y, float cell, float finest, uint32_t seed)
{
    float sum = 0, amp = 1, total = 0;
    // Each octave takes the next seed, so its lattice is unrelated to the one before. With cell 96
    // and finest 2 the cells are 96, 48, 24, 12, 6 and 3, six octaves.
    for (; cell >= finest; cell /= 2, amp *= 0.55f, ++seed) {
        sum += amp * ValueNoise(x, y, cell, seed);
        total += amp;
    }
    // Dividing by the summed amplitudes brings the result back to the range of a single octave. At
    // least one octave must have run, so cell may not start below finest.
    return sum / total;
}

// A 5x7 font for the letters and digits that signs and captions show.
const char* Glyph(char c)
{
    // Each string holds seven rows of five pixels, top row first, so pixel (x, y) is character y *
    // 5 + x. Characters without an entry, such as the space, give null and are drawn blank.
    switch (c) {
    case 'A': return "01110100011000111111100011000110001";
    case 'B': return "11110100011000111110100011000111110";
    case 'C': return "01110100011000010000100001000101110";
    case 'D': return "11110100011000110001100011000111110";
    case 'E': return "11111100001000011110100001000011111";
    case 'H': return "10001100011000111111100011000110001";
    case 'I': return "01110001000010000100001000010001110";
    case 'K': return "10001100101010011000101001001010001";
    case 'L': return "10000100001000010000100001000011111";
    case 'M': return "10001110111010110101100011000110001";
    case 'N': return "10001110011010110011100011000110001";
    case 'O': return "01110100011000110001100011000101110";
    case 'P': return "11110100011000111110100001000010000";
    case 'R': return "11110100011000111110101001001010001";
    case 'S': return "01111100001000001110000010000111110";
    case 'T': return "11111001000010000100001000010000100";
    case 'U': return "10001100011000110001100011000101110";
    case 'V': return "10001100011000110001100010101000100";
    case '0': return "01110100011001110101110011000101110";
    case '1': return "00100011000010000100001000010001110";
    case '2': return "01110100010000100010001000100011111";
    case '3': return "11110000010000101110000010000111110";
    case '5': return "11111100001111000001000011000101110";
    case '7': return "11111000010001000100010000100001000";
    default: return nullptr;
    }
}

// The trailing space separates the last word from the first when TextPixel wraps round the
// caption.
const char* const kText = "VELKOR HEIF GRID 2026 PHOTO TEST SIGN MARKET STREET 1537 OPEN DAILY BAKERY ";

// Text at (x, y): lines of the caption with glyph pixels of `scale` samples,
// inside blocks placed by a hash; true where a glyph pixel is set.
bool TextPixel(uint32_t x, uint32_t y, uint32_t& ink)
{
    const uint32_t block = 640;
    uint32_t bx = x / block, by = y / block;
    uint32_t h = Hash(bx, by, 77);
    // About one block in three carries text; other bits of the same hash choose its scale, margins
    // and ink.
    if (h % 3 != 0) {
        return false;
    }
    uint32_t scale = 1 + h % 4 / 1; // 1 to 4 samples per font pixel
    uint32_t lx = x % block, ly = y % block;
    uint32_t left = 20 + (h >> 8) % 60, top = 20 + (h >> 16) % 200;
    if (lx < left || ly < top) {
        return false;
    }
    // A character cell is 6 x 9 font pixels around a 5 x 7 glyph, which leaves one blank column
    // and two blank rows. At scale 2 the cell is 12 x 18 samples.
    uint32_t cw = 6 * scale, lh = 9 * scale;
    uint32_t col = (lx - left) / cw, line = (ly - top) / lh;
    // Only characters that fit whole before the block's right edge are drawn: with left 20 and
    // scale 4, cells of 24 samples in 620 give 25 columns. Eight lines always fit in height, at
    // most 219 + 8 * 36 = 507 of 640.
    if (line >= 8 || col * cw + cw > block - left) {
        return false;
    }
    uint32_t gx = (lx - left) % cw / scale, gy = (ly - top) % lh / scale;
    if (gx >= 5 || gy >= 7) {
        return false;
    }
    size_t len = std::strlen(kText);
    // Each line starts 13 characters further into the caption than the one above, and the hash
    // shifts the start for each block.
    const char* g = Glyph(kText[(col + line * 13 + h) % len]);
    ink = (h >> 24) & 1;
    return g && g[gy * 5 + gx] == '1';
}

// RGB in [0, 255] of the scene at luma position (x, y).
void Scene(float x, float y, float rgb[3])
{
    // Sky-to-ground lighting and a warm/cool drift across the picture.
    float light = 0.55f + 0.35f * std::sin(x * 0.00045f + 0.7f) * std::cos(y * 0.00031f);
    float clouds = Fbm(x, y, 512, 8, 1);
    float foliage = Fbm(x, y, 96, 2, 11);
    // Very coarse noise picks the material, so each kind covers a large connected area.
    float region = Fbm(x, y, 1400, 700, 21);
    float r, g, b;
    if (region < 0.45f) { // vegetation: busy texture, greens
        float t = foliage * 0.8f + clouds * 0.2f;
        r = 40 + 90 * t;
        g = 70 + 150 * t;
        b = 30 + 60 * t;
    } else if (region < 0.6f) { // walls: bricks with mortar lines and fine grain
        uint32_t ix = uint32_t(x), iy = uint32_t(y);
        // Bricks are 60 x 24 samples including 3 of mortar, and every other row is shifted by half
        // a brick. The hash of brick and row gives each brick one tone.
        uint32_t row = iy / 24, off = (row % 2) * 30;
        bool mortar = iy % 24 < 3 || (ix + off) % 60 < 3;
        float grain = Fbm(x, y, 16, 2, 31);
        float tone = float(Hash((ix + off) / 60, row, 41) >> 24) / 255.0f;
        r = mortar ? 170 : 120 + 70 * tone + 30 * grain;
        g = mortar ? 165 : 60 + 40 * tone + 25 * grain;
        b = mortar ? 155 : 45 + 30 * tone + 20 * grain;
    } else { // sky and smooth surfaces: gradients and soft clouds
        r = 90 + 120 * clouds;
        g = 130 + 100 * clouds;
        b = 190 + 60 * clouds;
    }
    // Hard-edged objects: discs and boxes of flat-ish colour with shading.
    uint32_t cx = uint32_t(x) / 300, cy = uint32_t(y) / 300;
    uint32_t h = Hash(cx, cy, 51);
    float ox = float(cx * 300 + 150), oy = float(cy * 300 + 150);
    // The radius is 40 to 139, less than half the 300-sample cell, so an object never leaves its
    // cell and only the cell holding the point needs testing.
    float rad = float(40 + h % 100);
    float dx = x - ox, dy = y - oy;
    bool inside = (h >> 7) % 2 ? dx * dx + dy * dy < rad * rad : std::fabs(dx) < rad && std::fabs(dy) < rad * 0.6f;
    if ((h >> 9) % 3 == 0 && inside) {
        // Shading falls from 1 at dy = -rad to 0.75 at dy = rad, as if lit from above.
        float shade = 0.75f + 0.25f * (1 - (dy + rad) / (2 * rad));
        r = float((h >> 12) % 256) * shade;
        g = float((h >> 18) % 256) * shade;
        b = float((h >> 24) % 256) * shade;
    }
    // Fine periodic detail: railings and fabric stripes.
    if ((Hash(uint32_t(x) / 800, uint32_t(y) / 800, 61) & 7) == 0 && uint32_t(x) % 7 < 2) {
        r *= 0.4f;
        g *= 0.4f;
        b *= 0.4f;
    }
    // Text comes after the materials, objects and stripes so that it covers them; only the
    // lighting still applies to it.
    uint32_t ink = 0;
    if (TextPixel(uint32_t(x), uint32_t(y), ink)) {
        float v = ink ? 245.0f : 15.0f;
        r = g = b = v;
    }
    rgb[0] = std::min(255.0f, r * light * 1.3f);
    rgb[1] = std::min(255.0f, g * light * 1.3f);
    rgb[2] = std::min(255.0f, b * light * 1.3f);
}

// Clamps before rounding, so a value such as 255.4 becomes 255 instead of wrapping in the cast.
uint8_t Clip(float v)
{
    return uint8_t(std::lround(std::max(0.0f, std::min(255.0f, v))));
}

// Full-range BT.601 Y'CbCr of the scene (the matrix the colr box declares).
void YCbCr(float x, float y, float out[3])
{
    float rgb[3];
    Scene(x, y, rgb);
    // Luma has to be computed first, as both chroma lines subtract it. The factors 0.564 and 0.713
    // are 0.5 / (1 - 0.114) and 0.5 / (1 - 0.299), which scale the differences to about 128 either
    // side of the centre.
    out[0] = 0.299f * rgb[0] + 0.587f * rgb[1] + 0.114f * rgb[2];
    out[1] = 128 + (rgb[2] - out[0]) * 0.564f;
    out[2] = 128 + (rgb[0] - out[0]) * 0.713f;
}

std::vector<uint8_t> ReadAll(FILE* f)
{
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        data.insert(data.end(), buf, buf + n);
    }
    return data;
}

// Appends v with the most significant byte first, the order of NAL unit length fields.
void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) {
        out.push_back(uint8_t(v >> s));
    }
}

} // namespace

// Coordinates are in the plane's own samples, so for planes 1 and 2 they count in steps of two
// luma positions.
uint8_t PhotoLikeSample(int plane, uint32_t x, uint32_t y)
{
    float v[3];
    if (plane == 0) {
        YCbCr(float(x), float(y), v);
        return Clip(v[0]);
    }
    // Chroma: the mean of the 2x2 luma positions it covers.
    float sum = 0;
    for (int d = 0; d < 4; ++d) {
        YCbCr(float(2 * x + d % 2), float(2 * y + d / 2), v);
        sum += v[plane];
    }
    return Clip(sum / 4);
}

HeifImage MakePhotoLikeGrid(const PhotoGridOptions& o)
{
    HeifImage img = GridGeometry(o.width, o.height, o.tileWidth, o.tileHeight);
    // The colr box has to agree with the range, primaries, transfer and matrix options given to
    // x265 below, or readers would convert the colours differently.
    img.fullRangeColr = true;

    const uint32_t tw = o.tileWidth, th = o.tileHeight;
    // Size of one planar 4:2:0 frame for even tile sides: 64 x 48 takes 3072 + 2 * 768 = 4608
    // bytes.
    const size_t tileBytes = size_t(tw) * th * 3 / 2;
    // The process ID keeps concurrent processes apart; calls within one process share the path and
    // must run one after another.
    std::string hevcPath = "/tmp/velkor_photo_like_" + std::to_string(::getpid()) + ".hevc";
    // With a keyframe interval of 1 every frame is an intra picture, so each tile can be decoded
    // without the others.
    std::string command = "x265 --log-level error --input - --input-res " + std::to_string(tw) + "x" +
                          std::to_string(th) + " --fps 1 --input-csp i420 --output " + hevcPath + " --preset " +
                          o.preset + " --keyint 1 --min-keyint 1 --no-open-gop --no-info --no-wpp --ctu 64 --qp " +
                          std::to_string(o.qp) + " --input-depth 8 --output-depth " + std::to_string(o.bitDepth) +
                          " --range full --colorprim bt709 --transfer iec61966-2-1 --colormatrix bt470bg"
                          " > /dev/null 2>&1";
    FILE* x265 = popen(command.c_str(), "w");
    if (!x265) {
        throw std::runtime_error("can't run x265");
    }
    // One row of tiles at a time, drawn on several threads.
    std::vector<uint8_t> rowOfTiles(tileBytes * img.columns);
    bool ok = true;
    for (uint32_t r = 0; r < img.rows && ok; ++r) {
        auto draw = [&](uint32_t c) {
            uint8_t* tile = rowOfTiles.data() + tileBytes * c;
            for (int p = 0; p < 3; ++p) {
                uint32_t pw = p ? tw / 2 : tw, ph = p ? th / 2 : th;
                // The output's chroma size rounds up, so an odd width keeps its last column: 175
                // luma columns have 88 chroma columns.
                uint32_t ow = p ? (o.width + 1) / 2 : o.width, oh = p ? (o.height + 1) / 2 : o.height;
                uint8_t* plane = tile + (p == 0 ? 0 : size_t(tw) * th + (p - 1) * size_t(pw) * ph);
                for (uint32_t y = 0; y < ph; ++y) {
                    for (uint32_t x = 0; x < pw; ++x) {
                        // The overhang past the output repeats the last column or row.
                        uint32_t gx = std::min(c * pw + x, ow - 1), gy = std::min(r * ph + y, oh - 1);
                        plane[size_t(y) * pw + x] = PhotoLikeSample(p, gx, gy);
                    }
                }
            }
        };
        std::vector<std::thread> threads;
        const unsigned n = std::max(1u, o.threads);
        for (unsigned t = 0; t < n; ++t) {
            // Thread t draws columns t, t + n, t + 2n and so on; five columns on two threads split
            // into 0, 2, 4 and 1, 3. Each tile has its own part of the buffer, so no lock is
            // needed. t is captured by value because the loop changes it.
            threads.emplace_back([&, t] {
                for (uint32_t c = t; c < img.columns; c += n) {
                    draw(c);
                }
            });
        }
        // All tiles of the row must be finished before the buffer is written, and the next row
        // reuses it.
        for (std::thread& t : threads) {
            t.join();
        }
        ok = fwrite(rowOfTiles.data(), 1, rowOfTiles.size(), x265) == rowOfTiles.size();
    }
    // pclose stands first in the condition so that it runs even after a short write. It also waits
    // for x265 to exit, so the output is complete before it is opened.
    if (pclose(x265) != 0 || !ok) {
        throw std::runtime_error("x265 failed: " + command);
    }
    FILE* f = fopen(hevcPath.c_str(), "rb");
    if (!f) {
        throw std::runtime_error("no x265 output");
    }
    std::vector<uint8_t> es = ReadAll(f);
    fclose(f);
    std::remove(hevcPath.c_str());

    // Annex B to NAL units: parameter sets once, each VCL unit one picture
    // with a 4-byte length.
    HevcPictures& s = img.stream;
    for (const std::vector<uint8_t>& nal : AnnexBUnits(es)) {
        const uint8_t* begin = nal.data();
        const size_t size = nal.size();
        // The NAL unit type is the six bits after the top bit of the first byte: 32, 33 and 34 are
        // VPS, SPS and PPS, and types below 32 are coded slices. Others, such as SEI, are dropped.
        const int type = (begin[0] >> 1) & 0x3F;
        if (type == 32 && s.vps.empty()) {
            s.vps = nal;
        } else if (type == 33 && s.sps.empty()) {
            s.sps = nal;
        } else if (type == 34 && s.pps.empty()) {
            s.pps = nal;
        } else if (type < 32) {
            std::vector<uint8_t> framed;
            Put32(framed, uint32_t(size));
            framed.resize(4 + size);
            std::memcpy(framed.data() + 4, begin, size);
            s.pictures.push_back(std::move(framed));
        }
    }
    // Counting one slice unit as one picture holds only while x265 writes a single slice per
    // frame; a different total is rejected here rather than pairing tiles with the wrong data.
    if (s.vps.empty() || s.sps.empty() || s.pps.empty() || s.pictures.size() != size_t(img.rows) * img.columns) {
        throw std::runtime_error("unexpected x265 output");
    }
    return img;
}

} // namespace VelkorTest

// The PNG encoder against libpng's decoder: every sample of every format,
// odd sizes, one and several threads, each kind of deflater (stored,
// libdeflate's fastest, lazy and near-optimal levels), rows from memory and
// from sequential and concurrent sources, the cICP and iCCP chunks, and the
// zlib stream checked on its own with inflate (which checks the Adler-32),
// also where libdeflate's band streams are joined.
// Then the tool's PNG output of decoded pictures (png_output.h): gray and
// colour, alpha straight and premultiplied, 16-bit output, the colour
// chunks.

#include <gtest/gtest.h>

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "deflate_walk.h"
#include "png_output.h"
#include "png_writer.h"
#include "worker_pool.h"

using namespace Velkor::Photo::detail;

namespace {

struct Decoded {
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colorType = -1;
    std::vector<uint8_t> rows; // samples in the machine's order, packed rows
    std::vector<uint8_t> icc;
    std::string iccName;
    std::vector<uint8_t> cicp; // data of a cICP chunk, empty when none
    int cicpCount = 0;
    std::vector<uint8_t> sbit; // the sBIT values for the colour type's channels, empty when none
};

struct Reader {
    const std::vector<uint8_t>* data;
    size_t pos;
};

// Decodes with libpng; warnings and errors both fail.
Decoded DecodeWithLibpng(const std::vector<uint8_t>& file)
{
    png_structp png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp, png_const_charp msg) { throw std::runtime_error(msg); },
        [](png_structp, png_const_charp msg) { throw std::runtime_error(std::string("warning: ") + msg); });
    png_infop info = png_create_info_struct(png);
    Decoded d;
    try {
        Reader reader{&file, 0};
        png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, png_size_t n) {
            Reader* r = static_cast<Reader*>(png_get_io_ptr(p));
            if (r->data->size() - r->pos < n) {
                throw std::runtime_error("read past the end");
            }
            std::memcpy(out, r->data->data() + r->pos, n);
            r->pos += n;
        });
        static const png_byte cicpName[5] = {'c', 'I', 'C', 'P', 0};
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, cicpName, 1);
        png_read_info(png, info);
        d.width = png_get_image_width(png, info);
        d.height = png_get_image_height(png, info);
        d.bitDepth = png_get_bit_depth(png, info);
        d.colorType = png_get_color_type(png, info);
        png_charp name = nullptr;
        int compression = 0;
        png_bytep profile = nullptr;
        png_uint_32 profileLen = 0;
        if (png_get_iCCP(png, info, &name, &compression, &profile, &profileLen) & PNG_INFO_iCCP) {
            d.iccName = name;
            d.icc.assign(profile, profile + profileLen);
        }
        png_color_8p sbit = nullptr;
        if (png_get_sBIT(png, info, &sbit) & PNG_INFO_sBIT) {
            const int type = png_get_color_type(png, info);
            if (type & PNG_COLOR_MASK_COLOR) {
                d.sbit = {sbit->red, sbit->green, sbit->blue};
            } else {
                d.sbit = {sbit->gray};
            }
            if (type & PNG_COLOR_MASK_ALPHA) {
                d.sbit.push_back(sbit->alpha);
            }
        }
        png_unknown_chunkp unknowns = nullptr;
        int n = png_get_unknown_chunks(png, info, &unknowns);
        for (int i = 0; i < n; ++i) {
            if (std::memcmp(unknowns[i].name, "cICP", 4) == 0) {
                d.cicp.assign(unknowns[i].data, unknowns[i].data + unknowns[i].size);
                ++d.cicpCount;
            }
        }
        if (d.bitDepth == 16) {
            png_set_swap(png); // to the machine's (little-endian) order
        }
        png_read_update_info(png, info);
        size_t rowBytes = png_get_rowbytes(png, info);
        d.rows.resize(rowBytes * d.height);
        std::vector<png_bytep> pointers(d.height);
        for (uint32_t y = 0; y < d.height; ++y) {
            pointers[y] = d.rows.data() + y * rowBytes;
        }
        png_read_image(png, pointers.data());
        png_read_end(png, nullptr);
    } catch (...) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return d;
}

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};

uint32_t BE32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::vector<Chunk> Chunks(const std::vector<uint8_t>& file)
{
    std::vector<Chunk> chunks;
    for (size_t pos = 8; pos + 12 <= file.size();) {
        uint32_t len = BE32(&file[pos]);
        EXPECT_LE(len, file.size() - pos - 12);
        Chunk c{std::string(file.begin() + long(pos) + 4, file.begin() + long(pos) + 8),
                std::vector<uint8_t>(file.begin() + long(pos) + 8, file.begin() + long(pos) + 8 + len)};
        chunks.push_back(c);
        pos += 12 + len;
    }
    return chunks;
}

// The data of the IDAT chunks, concatenated: the zlib stream.
std::vector<uint8_t> IdatData(const std::vector<uint8_t>& file)
{
    std::vector<uint8_t> z;
    for (const Chunk& c : Chunks(file)) {
        if (c.type == "IDAT") {
            z.insert(z.end(), c.data.begin(), c.data.end());
        }
    }
    return z;
}

// The concatenated IDAT data inflated by zlib: the filtered rows, or a
// failure when the stream, its end or its Adler-32 is wrong.
std::vector<uint8_t> InflateIdat(const std::vector<uint8_t>& file, size_t expected)
{
    std::vector<uint8_t> z = IdatData(file);
    std::vector<uint8_t> out(expected + 16);
    z_stream s{};
    EXPECT_EQ(inflateInit(&s), Z_OK);
    s.next_in = z.data();
    s.avail_in = uInt(z.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    int rc = inflate(&s, Z_FINISH);
    EXPECT_EQ(rc, Z_STREAM_END) << (s.msg ? s.msg : "");
    EXPECT_EQ(s.avail_in, 0u) << "data after the zlib stream";
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

// Rows with smooth and busy stretches, so that every filter gets chosen.
std::vector<uint8_t> TestRows(const PngFormat& f, size_t stride, uint32_t seed)
{
    std::vector<uint8_t> rows(stride * f.height, 0xEE); // padding past each row stays 0xEE
    unsigned channels = PngChannels(f.color);
    uint32_t state = seed;
    for (uint32_t y = 0; y < f.height; ++y) {
        for (uint32_t x = 0; x < f.width; ++x) {
            for (unsigned c = 0; c < channels; ++c) {
                state = state * 1664525u + 1013904223u;
                uint32_t smooth = (x * (3 + c) + y * (5 + 2 * c)) & 0xFFFF;
                uint32_t v = ((x / 7 + y / 5) % 3 == 0) ? (state >> 8) : smooth * 251;
                if (f.bitDepth == 8) {
                    rows[y * stride + x * channels + c] = uint8_t(v >> (c == 0 ? 8 : 4));
                } else {
                    uint16_t s = uint16_t(v);
                    std::memcpy(&rows[y * stride + (x * channels + c) * 2], &s, 2);
                }
            }
        }
    }
    return rows;
}

void ExpectSamplesEqual(const Decoded& d, const PngFormat& f, const std::vector<uint8_t>& rows, size_t stride)
{
    ASSERT_EQ(d.width, f.width);
    ASSERT_EQ(d.height, f.height);
    ASSERT_EQ(d.bitDepth, f.bitDepth);
    static const int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                PNG_COLOR_TYPE_RGB_ALPHA};
    ASSERT_EQ(d.colorType, types[int(f.color)]);
    size_t rowBytes = f.RowBytes();
    for (uint32_t y = 0; y < f.height; ++y) {
        ASSERT_EQ(0, std::memcmp(d.rows.data() + y * rowBytes, rows.data() + y * stride, rowBytes)) << "row " << y;
    }
}

struct Case {
    PngColor color;
    int bitDepth;
    uint32_t width, height;
};

const Case kCases[] = {
    {PngColor::Gray, 8, 1, 1},         {PngColor::Gray, 16, 37, 19},   {PngColor::GrayAlpha, 8, 63, 17},
    {PngColor::GrayAlpha, 16, 5, 301}, {PngColor::Rgb, 8, 101, 67},    {PngColor::Rgb, 16, 33, 45},
    {PngColor::Rgba, 8, 2, 3},         {PngColor::Rgba, 16, 129, 77}, {PngColor::Rgb, 8, 3001, 7},
};

std::string Describe(const Case& c)
{
    static const char* names[] = {"gray", "gray+alpha", "rgb", "rgba"};
    return std::string(names[int(c.color)]) + " " + std::to_string(c.bitDepth) + "-bit " + std::to_string(c.width) +
           "x" + std::to_string(c.height);
}

} // namespace

// Every format and size, levels 0 (stored), 1, 2, 6 and 9 (libdeflate's
// fastest, fastest lazy, default and near-optimal), small bands (so that
// many bands and a last short band occur), 1 and 4 threads: libpng reads back every sample, and the file
// does not depend on the thread count.
TEST(PngWriter, LibpngReadsBackEverySample)
{
    for (const Case& c : kCases) {
        PngFormat f{c.width, c.height, c.color, c.bitDepth};
        size_t stride = f.RowBytes() + 6; // rows with padding
        std::vector<uint8_t> rows = TestRows(f, stride, c.width * 31 + c.height);
        for (int level : {0, 1, 2, 6, 9}) {
            for (uint32_t bandRows : {0u, 1u, 4u}) {
                std::vector<uint8_t> first;
                for (unsigned threads : {1u, 4u}) {
                    SCOPED_TRACE(Describe(c) + " level " + std::to_string(level) + " bandRows " +
                                 std::to_string(bandRows) + " threads " + std::to_string(threads));
                    PngOptions o;
                    o.level = level;
                    o.threads = threads;
                    o.bytesPerThread = 0;
                    o.bandRows = bandRows;
                    std::vector<uint8_t> file = EncodePngToMemory(f, rows.data(), stride, o);
                    ExpectSamplesEqual(DecodeWithLibpng(file), f, rows, stride);
                    EXPECT_EQ(InflateIdat(file, (f.RowBytes() + 1) * f.height).size(), (f.RowBytes() + 1) * f.height);
                    if (threads == 1) {
                        first = file;
                    } else {
                        EXPECT_TRUE(file == first) << "the file depends on the thread count";
                    }
                }
            }
        }
    }
}

// Each row is filtered by the type libpng's heuristic picks (the smallest
// sum of the filtered bytes taken as signed distances from zero, the first
// type on a tie), computed here plainly from PNG's definitions of the
// filters, in every format.
TEST(PngWriter, EachRowTakesTheFilterOfTheSmallestSum)
{
    std::set<int> chosen;
    for (const Case& c : kCases) {
        SCOPED_TRACE(Describe(c));
        PngFormat f{c.width, c.height, c.color, c.bitDepth};
        const size_t stride = f.RowBytes(), n = f.RowBytes();
        const size_t bpp = PngChannels(f.color) * size_t(f.bitDepth / 8);
        const std::vector<uint8_t> rows = TestRows(f, stride, c.width * 7 + c.height);
        const std::vector<uint8_t> filtered = InflateIdat(EncodePngToMemory(f, rows.data(), stride, PngOptions()),
                                                          (n + 1) * f.height);
        ASSERT_EQ(filtered.size(), (n + 1) * f.height);
        std::vector<uint8_t> prev(n, 0), cur(n);
        for (uint32_t y = 0; y < f.height; ++y) {
            for (size_t i = 0; i < n; ++i) { // big-endian samples, as the file holds them
                cur[i] = f.bitDepth == 8 ? rows[y * stride + i] : rows[y * stride + (i ^ 1)];
            }
            std::vector<uint8_t> cand[5];
            long sums[5] = {};
            for (int t = 0; t < 5; ++t) {
                cand[t].resize(n);
                for (size_t i = 0; i < n; ++i) {
                    const int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], cc = i >= bpp ? prev[i - bpp] : 0;
                    int predicted = 0;
                    if (t == 1) {
                        predicted = a;
                    } else if (t == 2) {
                        predicted = b;
                    } else if (t == 3) {
                        predicted = (a + b) / 2;
                    } else if (t == 4) {
                        const int p = a + b - cc, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - cc);
                        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : cc;
                    }
                    cand[t][i] = uint8_t(cur[i] - predicted);
                    sums[t] += std::abs(int(int8_t(cand[t][i])));
                }
            }
            const int best = int(std::min_element(sums, sums + 5) - sums);
            const uint8_t* got = filtered.data() + y * (n + 1);
            ASSERT_EQ(got[0], best) << "row " << y;
            ASSERT_EQ(0, std::memcmp(got + 1, cand[best].data(), n)) << "row " << y;
            chosen.insert(best);
            prev = cur;
        }
    }
    EXPECT_GE(chosen.size(), 4u); // the rows reach most of the filters
}

namespace {

// The blocks of a zlib stream as zlib's inflate walks it (Z_BLOCK stops at
// each block boundary): where each block's header starts, in bits from the
// start of the deflate data, its BFINAL bit and type, and for stored blocks
// their length. Fails when inflate does.
struct Block {
    uint64_t bit;
    bool final;
    int type; // 0 stored, 1 fixed, 2 dynamic Huffman codes
    int storedLength;
};

std::vector<Block> WalkBlocks(const std::vector<uint8_t>& z)
{
    std::vector<Block> blocks;
    z_stream s{};
    EXPECT_EQ(inflateInit(&s), Z_OK);
    std::vector<uint8_t> out(1 << 16);
    s.next_in = const_cast<Bytef*>(z.data());
    s.avail_in = uInt(z.size());
    const uint8_t* deflate = z.data() + 2; // after the zlib header
    auto bitAt = [&](uint64_t bit) { return (deflate[bit / 8] >> (bit % 8)) & 1; };
    for (;;) {
        s.next_out = out.data();
        s.avail_out = uInt(out.size());
        const int rc = inflate(&s, Z_BLOCK);
        if (rc != Z_OK) {
            ADD_FAILURE() << "inflate: " << rc << " " << (s.msg ? s.msg : "");
            break;
        }
        if (!(s.data_type & 128)) {
            continue;
        }
        if (s.data_type & 64) {
            break; // after the final block
        }
        // Stopped after the header or a block: the next block starts here.
        const uint64_t here = uint64_t(s.next_in - deflate) * 8 - unsigned(s.data_type & 63);
        Block b{here, bitAt(here) != 0, int(bitAt(here + 1) | bitAt(here + 2) << 1), -1};
        if (b.type == 0) {
            const size_t len = size_t((here + 3 + 7) / 8);
            b.storedLength = deflate[len] | deflate[len + 1] << 8;
        }
        blocks.push_back(b);
    }
    inflateEnd(&s);
    return blocks;
}

} // namespace

// libdeflate deflates each band as a stream of its own, and the streams are
// joined: every band but the last ends on an empty stored block at the end
// of its IDAT chunk, after its last block, whose BFINAL bit is cleared;
// only the last block of the picture is final. Checked on rows that make
// libdeflate write every kind of block (all-zero rows: tiny fixed-code
// blocks; noise: stored blocks; picture-like rows: dynamic codes), one band
// and bands of one row, one-pixel rows and long ones; libpng reads every
// sample back and inflate checks the Adler-32. The bands end at every bit
// offset within a byte, so that the stored block's header falls in the
// band's last byte or in one of its own.
TEST(PngWriter, JoinsLibdeflateBands)
{
    enum Fill { Zero, Noise, PictureLike };
    struct Fixture {
        const char* name;
        PngFormat format;
        Fill fill;
        uint32_t bandRows;
    };
    const Fixture fixtures[] = {
        {"zero, one-row bands", {61, 40, PngColor::Rgb, 8}, Zero, 1},
        {"zero, one band", {61, 40, PngColor::Rgb, 8}, Zero, 0},
        {"noise, one-row bands", {700, 12, PngColor::Rgba, 8}, Noise, 1},
        {"noise, bands of 5 rows", {301, 23, PngColor::Gray, 16}, Noise, 5},
        {"one pixel a row", {1, 57, PngColor::Gray, 8}, PictureLike, 1},
        {"picture-like, bands of 3 rows", {97, 200, PngColor::Rgb, 8}, PictureLike, 3},
        {"picture-like, one band", {97, 200, PngColor::Rgb, 8}, PictureLike, 0},
        {"picture-like, 16-bit", {45, 130, PngColor::GrayAlpha, 16}, PictureLike, 2},
    };
    bool endOffsets[8] = {};
    for (const Fixture& x : fixtures) {
        const PngFormat& f = x.format;
        std::vector<uint8_t> rows(f.RowBytes() * f.height, 0);
        if (x.fill == Noise) {
            uint32_t state = 99;
            for (uint8_t& b : rows) {
                state = state * 1664525u + 1013904223u;
                b = uint8_t(state >> 24);
            }
        } else if (x.fill == PictureLike) {
            rows = TestRows(f, f.RowBytes(), f.width + f.height);
        }
        const uint32_t bandRows = x.bandRows == 0 ? f.height : x.bandRows;
        const size_t bands = (f.height + bandRows - 1) / bandRows;
        for (int level : {2, 6, 9}) {
            std::vector<uint8_t> first;
            for (unsigned threads : {1u, 3u}) {
                SCOPED_TRACE(std::string(x.name) + " level " + std::to_string(level) + " threads " +
                             std::to_string(threads));
                PngOptions o;
                o.level = level;
                o.threads = threads;
                o.bytesPerThread = 0;
                o.bandRows = x.bandRows;
                const std::vector<uint8_t> file = EncodePngToMemory(f, rows.data(), f.RowBytes(), o);
                ExpectSamplesEqual(DecodeWithLibpng(file), f, rows, f.RowBytes());
                EXPECT_EQ(InflateIdat(file, (f.RowBytes() + 1) * f.height).size(), (f.RowBytes() + 1) * f.height);
                if (threads == 1) {
                    first = file;
                } else {
                    EXPECT_TRUE(file == first) << "the file depends on the thread count";
                }

                std::vector<Chunk> idats;
                for (const Chunk& c : Chunks(file)) {
                    if (c.type == "IDAT") {
                        idats.push_back(c);
                    }
                }
                ASSERT_EQ(idats.size(), bands);
                for (size_t i = 0; i + 1 < idats.size(); ++i) {
                    const std::vector<uint8_t>& d = idats[i].data;
                    ASSERT_GE(d.size(), 5u);
                    EXPECT_TRUE(std::equal(d.end() - 4, d.end(), std::vector<uint8_t>{0, 0, 0xFF, 0xFF}.begin()))
                        << "band " << i << " does not end on an empty stored block";
                }
                const std::vector<Block> blocks = WalkBlocks(IdatData(file));
                ASSERT_FALSE(blocks.empty());
                size_t finals = 0, emptyStored = 0;
                for (const Block& b : blocks) {
                    finals += b.final ? 1 : 0;
                    if (b.type == 0 && b.storedLength == 0) {
                        ++emptyStored;
                        endOffsets[b.bit % 8] = true;
                    }
                }
                EXPECT_EQ(finals, 1u);
                EXPECT_TRUE(blocks.back().final);
                EXPECT_EQ(emptyStored, bands - 1);
            }
        }
    }
    for (int k = 0; k < 8; ++k) {
        EXPECT_TRUE(endOffsets[k]) << "no band ended at bit " << k << " of a byte";
    }
}

// A raw deflate stream as zlib writes it at the given level and strategy
// (its last block final).
std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& data, int level, int strategy = Z_DEFAULT_STRATEGY)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    std::vector<uint8_t> out(deflateBound(&z, uLong(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Any deflater's stream joins the one after it (zlib's here, with stored,
// fixed and dynamic blocks, empty or not); a stream the walk cannot read
// through to dataSize bytes is refused.
TEST(PngWriter, UnfinishDeflateStream)
{
    std::vector<uint8_t> text(5000);
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = uint8_t("abcabd"[i % 6] + (i % 91 == 0 ? 1 : 0));
    }
    // The last: so compressible that the whole stream is in the inflater
    // while its output still fills the walk's buffer more than once.
    const std::vector<std::vector<uint8_t>> pieces = {{}, {'x'}, text, std::vector<uint8_t>(70000, 7),
                                                      std::vector<uint8_t>(131075, 7)};
    for (int level : {0, 1, 9}) {
        std::vector<uint8_t> joined, expected;
        for (const std::vector<uint8_t>& p : pieces) {
            std::vector<uint8_t> z = RawDeflate(p, level);
            UnfinishDeflateStream(z, p.size());
            joined.insert(joined.end(), z.begin(), z.end());
            expected.insert(expected.end(), p.begin(), p.end());
        }
        const std::vector<uint8_t> tail = RawDeflate(text, level);
        joined.insert(joined.end(), tail.begin(), tail.end());
        expected.insert(expected.end(), text.begin(), text.end());
        std::vector<uint8_t> out(expected.size() + 1);
        uLongf outSize = uLongf(out.size());
        z_stream s{};
        ASSERT_EQ(inflateInit2(&s, -15), Z_OK);
        s.next_in = joined.data();
        s.avail_in = uInt(joined.size());
        s.next_out = out.data();
        s.avail_out = uInt(outSize);
        EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END) << "level " << level;
        EXPECT_EQ(s.avail_in, 0u) << "level " << level;
        out.resize(s.total_out);
        inflateEnd(&s);
        EXPECT_TRUE(out == expected) << "level " << level;
    }

    const std::vector<uint8_t> good = RawDeflate(text, 6);
    std::vector<uint8_t> z = good;
    EXPECT_ANY_THROW(UnfinishDeflateStream(z, text.size() - 1)); // the wrong length
    z.assign(good.begin(), good.end() - 2);
    EXPECT_ANY_THROW(UnfinishDeflateStream(z, text.size())); // cut short
    z.clear();
    EXPECT_ANY_THROW(UnfinishDeflateStream(z, 0));
    z.assign(40, 0xFF); // block type 3 does not exist
    EXPECT_ANY_THROW(UnfinishDeflateStream(z, 40));
}

// What zlib's inflate finds with Z_BLOCK: whether the stream is valid deflate
// through its final block, where that block starts and ends, and the bytes
// it inflates to.
struct InflateWalk {
    bool ok = false;
    uint64_t lastHeader = 0, end = 0, inflated = 0;
};

InflateWalk WalkWithInflate(const std::vector<uint8_t>& stream)
{
    InflateWalk r;
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::vector<uint8_t> scratch(1 << 16);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = uInt(stream.size());
    for (;;) {
        z.next_out = scratch.data();
        z.avail_out = uInt(scratch.size());
        const int rc = inflate(&z, Z_BLOCK);
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            break;
        }
        if (z.data_type & 128) {
            const uint64_t at = uint64_t(z.next_in - stream.data()) * 8 - unsigned(z.data_type & 63);
            if (z.data_type & 64) {
                r.ok = true;
                r.end = at;
                break;
            }
            r.lastHeader = at;
        }
        if (z.avail_in == 0 && z.avail_out != 0) {
            break; // ended early
        }
    }
    r.inflated = z.total_out;
    inflateEnd(&z);
    return r;
}

std::vector<uint8_t> LibdeflateStream(const std::vector<uint8_t>& data, int level)
{
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::vector<uint8_t> out(libdeflate_deflate_compress_bound(c, data.size()));
    out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// The walk of a stream's codes that joins the bands finds the blocks zlib's
// inflate finds, on streams of every kind of block from zlib (its
// strategies) and libdeflate (each level), and agrees with it on what is
// not valid deflate: every stream cut short, and bits flipped at random
// (ASan checks that the walk reads only the stream).
TEST(PngWriter, DeflateWalkFindsTheBlocksInflateFinds)
{
    std::vector<std::vector<uint8_t>> data = {{}, {'x'}, std::vector<uint8_t>(70000, 7)};
    std::vector<uint8_t> text(40000), noise(30000), wide(90000);
    uint32_t state = 7;
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = uint8_t("the quick brown fox "[i % 20] + (i % 97 == 0 ? 1 : 0));
    }
    for (uint8_t& b : noise) {
        state = state * 1664525u + 1013904223u;
        b = uint8_t(state >> 24);
    }
    for (size_t i = 0; i < wide.size(); ++i) { // a smooth 16-bit signal with noisy low bytes
        state = state * 1664525u + 1013904223u;
        wide[i] = i % 2 == 0 ? uint8_t(128 + 100 * std::sin(double(i) / 3000)) : uint8_t(state >> 29);
    }
    data.push_back(text);
    data.push_back(noise);
    data.push_back(wide);
    std::vector<std::vector<uint8_t>> streams;
    for (const std::vector<uint8_t>& d : data) {
        for (int level = 0; level <= 12; ++level) {
            streams.push_back(LibdeflateStream(d, level));
        }
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE}) {
            for (int level : {0, 1, 6, 9}) {
                streams.push_back(RawDeflate(d, level, strategy));
            }
        }
    }
    auto expectSame = [](const std::vector<uint8_t>& s, const char* what, size_t k) {
        const InflateWalk expected = WalkWithInflate(s);
        DeflateWalk walk;
        const bool ok = WalkDeflate(s.data(), s.size(), walk);
        ASSERT_EQ(ok, expected.ok) << what << " " << k;
        if (ok) {
            EXPECT_EQ(walk.lastHeader, expected.lastHeader) << what << " " << k;
            EXPECT_EQ(walk.end, expected.end) << what << " " << k;
            EXPECT_EQ(walk.inflated, expected.inflated) << what << " " << k;
        }
    };
    size_t valid = 0;
    for (size_t k = 0; k < streams.size(); ++k) {
        expectSame(streams[k], "stream", k);
        valid += WalkWithInflate(streams[k]).ok ? 1 : 0;
    }
    EXPECT_EQ(valid, streams.size());
    // Cut short at every length, and bits flipped, in small streams of each
    // kind of block.
    size_t rejected = 0, mutations = 0;
    for (size_t k = 0; k < streams.size(); ++k) {
        const std::vector<uint8_t>& s = streams[k];
        if (s.size() > 3000) {
            continue;
        }
        for (size_t n = 0; n < s.size(); ++n) {
            std::vector<uint8_t> cut(s.begin(), s.begin() + long(n));
            DeflateWalk walk;
            EXPECT_FALSE(WalkDeflate(cut.data(), cut.size(), walk)) << "stream " << k << " cut to " << n;
        }
        for (int m = 0; m < 300 && !s.empty(); ++m) {
            std::vector<uint8_t> bad = s;
            for (int flips = 0; flips < 1 + m % 3; ++flips) {
                state = state * 1664525u + 1013904223u;
                const size_t bit = (state >> 8) % (bad.size() * 8);
                bad[bit / 8] ^= uint8_t(1u << (bit % 8));
            }
            expectSame(bad, "mutated stream", k);
            DeflateWalk walk;
            rejected += WalkDeflate(bad.data(), bad.size(), walk) ? 0 : 1;
            ++mutations;
        }
    }
    EXPECT_GT(rejected, mutations / 10); // the mutations reach the refusals

}

// Rows from a callback: sequential (called in order, once per row, on the
// calling thread) and concurrent (from the workers) give the same file as
// rows in memory.
TEST(PngWriter, RowSourcesGiveTheSameFile)
{
    PngFormat f{257, 203, PngColor::Rgb, 16};
    std::vector<uint8_t> rows = TestRows(f, f.RowBytes(), 7);
    PngOptions o;
    o.bandRows = 9;
    o.threads = 3;
    o.bytesPerThread = 0;
    std::vector<uint8_t> expected = EncodePngToMemory(f, rows.data(), f.RowBytes(), o);

    for (bool concurrent : {false, true}) {
        SCOPED_TRACE(concurrent ? "concurrent" : "sequential");
        uint32_t nextRow = 0;
        std::atomic<bool> inOrder{true};
        std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> onCaller{true};
        PngRowSource source = [&](uint32_t first, uint32_t count, uint8_t* dst, size_t dstStride) {
            ASSERT_LE(uint64_t(first) + count, f.height);
            if (!concurrent) {
                inOrder = inOrder && first == nextRow;
                onCaller = onCaller && std::this_thread::get_id() == caller;
                nextRow = first + count;
            }
            for (uint32_t y = 0; y < count; ++y) {
                std::memcpy(dst + y * dstStride, rows.data() + (first + y) * f.RowBytes(), f.RowBytes());
            }
        };
        std::vector<uint8_t> file;
        EncodePng(f, source, concurrent, o,
                  [&](const uint8_t* data, size_t size) { file.insert(file.end(), data, data + size); });
        EXPECT_TRUE(file == expected);
        if (!concurrent) {
            EXPECT_TRUE(inOrder);
            EXPECT_TRUE(onCaller);
            EXPECT_EQ(nextRow, f.height);
        }
    }
}

TEST(PngWriter, RunsOnASharedPool)
{
    // The file does not depend on whose threads compress it: a pool given
    // by the caller, and the same pool from inside its own tasks (where the
    // bands run on the task's thread), as several pictures encoded at once.
    PngFormat f{131, 97, PngColor::Rgba, 8};
    std::vector<uint8_t> rows = TestRows(f, f.RowBytes(), 5);
    PngOptions o;
    o.bandRows = 4;
    o.bytesPerThread = 0;
    const std::vector<uint8_t> expected = EncodePngToMemory(f, rows.data(), f.RowBytes(), o);
    WorkerPool pool(4);
    o.pool = &pool;
    EXPECT_TRUE(EncodePngToMemory(f, rows.data(), f.RowBytes(), o) == expected);
    std::vector<std::vector<uint8_t>> files(5);
    pool.ForEach(files.size(), [&](size_t i) { files[i] = EncodePngToMemory(f, rows.data(), f.RowBytes(), o); });
    for (const auto& file : files) {
        EXPECT_TRUE(file == expected);
    }
}

// The file depends on the pixels alone: not on the thread count, the run,
// nor on which bands a thread deflated before a band. Rows of noise (which
// a deflater stores where compressing them does not pay) between
// picture-like ones, every level, 1 to 15 threads, each count twice; and,
// on one thread, band 1 of two pictures that differ only before the row
// above band 1 (noise there, zeros here: a thread's buffers come out of
// band 0 larger or smaller) must be deflated to the same bytes.
TEST(PngWriter, TheFileDependsOnThePixelsAlone)
{
    PngFormat f{1400, 120, PngColor::Rgb, 8}; // 4200-byte rows: the window is 8 rows
    std::vector<uint8_t> rows = TestRows(f, f.RowBytes(), 11);
    uint32_t state = 5;
    for (uint32_t y = 0; y < f.height; ++y) {
        if (y % 40 < 24) {
            for (size_t i = 0; i < f.RowBytes(); ++i) {
                state = state * 1664525u + 1013904223u;
                rows[y * f.RowBytes() + i] = uint8_t(state >> 24);
            }
        }
    }
    for (int level = 0; level <= 9; ++level) {
        PngOptions o;
        o.level = level;
        o.bandRows = 40;
        o.bytesPerThread = 0;
        const std::vector<uint8_t> expected = EncodePngToMemory(f, rows.data(), f.RowBytes(), o);
        for (int run = 0; run < 2; ++run) {
            for (unsigned threads = 1; threads <= 15; ++threads) {
                o.threads = threads;
                ASSERT_TRUE(EncodePngToMemory(f, rows.data(), f.RowBytes(), o) == expected)
                    << "level " << level << ", " << threads << " threads";
            }
        }
    }

    // 16-bit rows whose low bytes are noise (some of their blocks are
    // stored): bands 0 and 1 so, or band 0 zeros but for the rows that a
    // window of 32 KiB before band 1 would reach and the row above them.
    struct Noisy {
        uint32_t width, bandRows;
        unsigned noiseBits;
    };
    for (const Noisy& n : {Noisy{2000, 40, 4}, Noisy{3000, 10, 6}, Noisy{4000, 20, 6}}) {
        PngFormat g{n.width, 3 * n.bandRows, PngColor::Rgb, 16};
        std::vector<uint8_t> noisy(g.RowBytes() * g.height);
        state = 5;
        for (size_t i = 0; i < noisy.size() / 2; ++i) {
            state = state * 1664525u + 1013904223u;
            const uint16_t v = uint16_t((i % (3 * n.width)) * 7 % 4096 * 16 + (state >> (32 - n.noiseBits)));
            std::memcpy(&noisy[2 * i], &v, 2);
        }
        const size_t windowRows = (32768 + g.RowBytes()) / (g.RowBytes() + 1) + 1;
        std::vector<uint8_t> calm = noisy;
        std::fill(calm.begin(), calm.begin() + long((n.bandRows - windowRows - 1) * g.RowBytes()), 0);
        for (int level : {1, 6}) {
            SCOPED_TRACE("width " + std::to_string(n.width) + ", level " + std::to_string(level));
            PngOptions o;
            o.level = level;
            o.bandRows = n.bandRows;
            std::vector<std::vector<uint8_t>> bands;
            for (const std::vector<uint8_t>* picture : {&noisy, &calm}) {
                std::vector<Chunk> idat;
                for (const Chunk& c : Chunks(EncodePngToMemory(g, picture->data(), g.RowBytes(), o))) {
                    if (c.type == "IDAT") {
                        idat.push_back(c);
                    }
                }
                ASSERT_EQ(idat.size(), 3u);
                bands.push_back(idat[1].data);
            }
            EXPECT_TRUE(bands[0] == bands[1]);
        }
    }
}

// An ICC v4 display profile header (ICC.1:2010 7.2) with an empty tag
// table and 600 bytes of private data: libpng checks the size, signature
// and colour space, and takes only iCCP chunks of 92 bytes or more.
std::vector<uint8_t> TestIccProfile()
{
    std::vector<uint8_t> icc(732, 0);
    for (size_t i = 132; i < icc.size(); ++i) {
        icc[i] = uint8_t(i * i * 2654435761u >> 13);
    }
    auto put32 = [&](size_t at, uint32_t v) {
        icc[at] = uint8_t(v >> 24);
        icc[at + 1] = uint8_t(v >> 16);
        icc[at + 2] = uint8_t(v >> 8);
        icc[at + 3] = uint8_t(v);
    };
    put32(0, uint32_t(icc.size()));
    put32(8, 0x04300000);   // version 4.3
    std::memcpy(&icc[12], "mntrRGB XYZ ", 12);
    std::memcpy(&icc[36], "acsp", 4);
    put32(68, 0x0000F6D6);  // PCS illuminant D50
    put32(72, 0x00010000);
    put32(76, 0x0000D32D);
    return icc;
}

// cICP and iCCP as libpng reads them, in the place PNG requires (after
// IHDR, before IDAT), each once; the profile comes back byte for byte.
TEST(PngWriter, ColourChunks)
{
    const std::vector<uint8_t> icc = TestIccProfile();

    PngFormat f{40, 30, PngColor::Rgb, 8};
    std::vector<uint8_t> rows = TestRows(f, f.RowBytes(), 3);
    PngOptions o;
    o.iccProfile = icc;
    o.iccName = "Display P3";
    o.hasCicp = true;
    o.cicp = PngCicp{12, 16, false};
    std::vector<uint8_t> file = EncodePngToMemory(f, rows.data(), f.RowBytes(), o);
    Decoded d = DecodeWithLibpng(file);
    ExpectSamplesEqual(d, f, rows, f.RowBytes());
    EXPECT_EQ(d.icc, icc);
    EXPECT_EQ(d.iccName, "Display P3");
    EXPECT_EQ(d.cicpCount, 1);
    EXPECT_EQ(d.cicp, (std::vector<uint8_t>{12, 16, 0, 0}));

    std::vector<std::string> order;
    for (const Chunk& c : Chunks(file)) {
        if (order.empty() || order.back() != c.type) {
            order.push_back(c.type);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"IHDR", "cICP", "iCCP", "IDAT", "IEND"}));

    // Without either option neither chunk is written.
    d = DecodeWithLibpng(EncodePngToMemory(f, rows.data(), f.RowBytes(), PngOptions{}));
    EXPECT_TRUE(d.icc.empty());
    EXPECT_EQ(d.cicpCount, 0);
}

// Level 0 stores; level 1 (libdeflate's fastest, greedy) compresses; from 2
// to 9 each level gives a file no larger than the one below it on
// picture-like rows.
TEST(PngWriter, LevelsTradeSizeForSpeed)
{
    PngFormat f{300, 200, PngColor::Rgb, 8};
    std::vector<uint8_t> rows(f.RowBytes() * f.height);
    for (uint32_t y = 0; y < f.height; ++y) {
        for (size_t i = 0; i < f.RowBytes(); ++i) {
            rows[y * f.RowBytes() + i] = uint8_t((i * i / 97 + y * 3) ^ (i / 40));
        }
    }
    std::vector<size_t> sizes;
    for (int level = 0; level <= 9; ++level) {
        PngOptions o;
        o.level = level;
        sizes.push_back(EncodePngToMemory(f, rows.data(), f.RowBytes(), o).size());
    }
    EXPECT_GT(sizes[0], (f.RowBytes() + 1) * f.height); // stored blocks
    EXPECT_LT(sizes[1], sizes[0] / 2);
    for (int level = 3; level <= 9; ++level) {
        EXPECT_LE(sizes[level], sizes[level - 1]) << "level " << level;
    }
    EXPECT_LT(sizes[9], sizes[2]);
}

// Bad arguments and a failing source or sink are exceptions, also when they
// happen on a worker thread.
TEST(PngWriter, Errors)
{
    std::vector<uint8_t> rows(64 * 3 * 64);
    auto encode = [&](PngFormat f, PngOptions o, size_t stride) { EncodePngToMemory(f, rows.data(), stride, o); };
    PngFormat ok{64, 64, PngColor::Rgb, 8};
    EXPECT_NO_THROW(encode(ok, {}, 192));
    EXPECT_ANY_THROW(encode(PngFormat{0, 64, PngColor::Rgb, 8}, {}, 192));
    EXPECT_ANY_THROW(encode(PngFormat{64, 0, PngColor::Rgb, 8}, {}, 192));
    EXPECT_ANY_THROW(encode(PngFormat{64, 0x80000000u, PngColor::Rgb, 8}, {}, 192));
    EXPECT_ANY_THROW(encode(PngFormat{64, 64, PngColor::Rgb, 10}, {}, 192));
    EXPECT_ANY_THROW(encode(ok, {}, 191)); // stride below the row size
    PngOptions badLevel;
    badLevel.level = 10;
    EXPECT_ANY_THROW(encode(ok, badLevel, 192));
    PngOptions badName;
    badName.iccProfile = {1, 2, 3};
    badName.iccName = std::string(80, 'a');
    EXPECT_ANY_THROW(encode(ok, badName, 192));
    badName.iccName = "";
    EXPECT_ANY_THROW(encode(ok, badName, 192));

    for (unsigned threads : {1u, 4u}) {
        for (bool concurrent : {false, true}) {
            PngOptions o;
            o.threads = threads;
            o.bytesPerThread = 0;
            o.bandRows = 2;
            PngRowSource failing = [](uint32_t first, uint32_t count, uint8_t*, size_t) {
                if (first + count > 30) {
                    throw std::runtime_error("source failed");
                }
            };
            EXPECT_THROW(EncodePng(ok, failing, concurrent, o, [](const uint8_t*, size_t) {}), std::runtime_error);
        }
        PngOptions o;
        o.threads = threads;
        o.bytesPerThread = 0;
        size_t written = 0;
        EXPECT_THROW(EncodePng(ok, rows.data(), 192, o,
                               [&](const uint8_t*, size_t n) {
                                   written += n;
                                   if (written > 40) {
                                       throw std::runtime_error("disk full");
                                   }
                               }),
                     std::runtime_error);
    }
}

// ---- The tool's PNG output of pictures --------------------------------------

namespace {

uint16_t Get16(const std::vector<uint8_t>& bytes, size_t i)
{
    uint16_t v;
    std::memcpy(&v, &bytes[2 * i], 2);
    return v;
}

void Set(Plane& plane, size_t i, uint32_t v, int bytes)
{
    if (bytes == 1) {
        plane.data[i] = uint8_t(v);
    } else {
        const uint16_t s = uint16_t(v);
        std::memcpy(&plane.data[2 * i], &s, 2);
    }
}

// Every value of the depth, in order, repeated.
Picture Ramp(AVPixelFormat format, uint32_t w, uint32_t h)
{
    Picture pic = MakePicture(format, w, h);
    const uint32_t max = (1u << pic.bitDepth) - 1;
    for (int p = 0; p < pic.planeCount; ++p) {
        Plane& pl = pic.planes[p];
        for (size_t i = 0; i < size_t(pl.width) * pl.height; ++i) {
            Set(pl, i, uint32_t((i * 37 + size_t(p) * 11) % (max + 1)), pic.bytesPerSample);
        }
    }
    return pic;
}

} // namespace

TEST(PngOutput, GrayPicturesAreGrayPngsAtFullRange)
{
    // 8-bit full range: the samples as they are.
    Picture full = Ramp(AV_PIX_FMT_GRAY8, 37, 19);
    full.colorRange = AVCOL_RANGE_JPEG;
    Decoded d = DecodeWithLibpng(EncodePNG(full));
    EXPECT_EQ(d.colorType, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(d.bitDepth, 8);
    EXPECT_TRUE(d.rows == full.planes[0].data);

    // 10-bit limited range: 64 is black, 940 white, 16-bit output.
    Picture limited = Ramp(AV_PIX_FMT_GRAY10LE, 37, 19);
    limited.colorRange = AVCOL_RANGE_MPEG;
    d = DecodeWithLibpng(EncodePNG(limited));
    EXPECT_EQ(d.colorType, PNG_COLOR_TYPE_GRAY);
    ASSERT_EQ(d.bitDepth, 16);
    size_t wrong = 0;
    for (size_t i = 0; i < size_t(37) * 19; ++i) {
        const double v = Get16(limited.planes[0].data, i);
        const double expected = std::min(65535.0, std::max(0.0, (v - 64) / (940 - 64) * 65535));
        wrong += std::abs(double(Get16(d.rows, i)) - expected) > 0.5;
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(PngOutput, AlphaStraightAndPremultiplied)
{
    Picture gray = Ramp(AV_PIX_FMT_GRAY8, 23, 11);
    gray.colorRange = AVCOL_RANGE_JPEG;
    Picture alpha = Ramp(AV_PIX_FMT_GRAY8, 23, 11);
    for (size_t i = 0; i < alpha.planes[0].data.size(); ++i) {
        alpha.planes[0].data[i] = uint8_t(255 - (i * 29) % 256);
    }
    for (bool premultiplied : {false, true}) {
        Decoded d = DecodeWithLibpng(EncodePNG(gray, &alpha, premultiplied));
        EXPECT_EQ(d.colorType, PNG_COLOR_TYPE_GRAY_ALPHA);
        ASSERT_EQ(d.rows.size(), gray.planes[0].data.size() * 2);
        for (size_t i = 0; i < gray.planes[0].data.size(); ++i) {
            const unsigned g = gray.planes[0].data[i], a = alpha.planes[0].data[i];
            const unsigned expected = !premultiplied ? g : (a == 0 ? 0 : std::min(255u, (g * 255 + a / 2) / a));
            ASSERT_EQ(d.rows[2 * i], expected) << i;
            ASSERT_EQ(d.rows[2 * i + 1], a) << i;
        }
    }

    // An 8-bit colour picture with 10-bit alpha: 16-bit RGBA, colour as the
    // 8-bit conversion times 257, alpha scaled to 16 bits.
    Picture colour = Ramp(AV_PIX_FMT_YUV420P, 23, 12);
    colour.colorRange = AVCOL_RANGE_JPEG;
    Picture deepAlpha = Ramp(AV_PIX_FMT_GRAY10LE, 23, 12);
    Decoded d = DecodeWithLibpng(EncodePNG(colour, &deepAlpha));
    EXPECT_EQ(d.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
    ASSERT_EQ(d.bitDepth, 16);
    const std::vector<uint8_t> rgb = ConvertWholePictureToRgb(colour, DEFAULT_CHROMA_FILTER);
    for (size_t i = 0; i < size_t(23) * 12; ++i) {
        for (size_t c = 0; c < 3; ++c) {
            ASSERT_EQ(Get16(d.rows, 4 * i + c), rgb[3 * i + c] * 257u) << i;
        }
        const uint32_t a = Get16(deepAlpha.planes[0].data, i);
        ASSERT_EQ(Get16(d.rows, 4 * i + 3), (a * 65535 + 511) / 1023) << i;
    }
    Picture wrongSize = Ramp(AV_PIX_FMT_GRAY8, 22, 12);
    EXPECT_ANY_THROW(EncodePNG(colour, &wrongSize));
}

TEST(PngOutput, SixteenBitSamplesScaledOrShifted)
{
    // Colour and alpha of other depths: sBIT gives each; shifted samples
    // are the full-range ones at the source's depth, moved to the top bits.
    struct Case {
        AVPixelFormat format, alphaFormat; // AV_PIX_FMT_NONE: no alpha
        std::vector<uint8_t> sbit;
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_NONE, {10, 10, 10}},
        {AV_PIX_FMT_GRAY12LE, AV_PIX_FMT_GRAY10LE, {12, 10}},
        {AV_PIX_FMT_YUV444P, AV_PIX_FMT_GRAY10LE, {8, 8, 8, 10}},
    };
    for (const Case& c : cases) {
        Picture pic = Ramp(c.format, 29, 14);
        pic.colorRange = AVCOL_RANGE_JPEG;
        Picture alpha = c.alphaFormat != AV_PIX_FMT_NONE ? Ramp(c.alphaFormat, 29, 14) : Picture();
        const Picture* a = c.alphaFormat != AV_PIX_FMT_NONE ? &alpha : nullptr;
        PngOutputOptions shift;
        shift.shift16 = true;
        shift.threads = 3;
        const Decoded scaled = DecodeWithLibpng(EncodePNG(pic, a, false));
        const Decoded shifted = DecodeWithLibpng(EncodePNG(pic, a, false, shift));
        ASSERT_EQ(scaled.bitDepth, 16);
        ASSERT_EQ(shifted.bitDepth, 16);
        EXPECT_EQ(scaled.sbit, c.sbit);
        EXPECT_EQ(shifted.sbit, c.sbit);
        ASSERT_EQ(scaled.rows.size(), shifted.rows.size());
        const size_t channels = c.sbit.size();
        size_t wrong = 0;
        for (size_t i = 0; i < scaled.rows.size() / 2; ++i) {
            const uint32_t depth = c.sbit[i % channels], max = (1u << depth) - 1;
            const uint32_t expected = ((Get16(scaled.rows, i) * max + 32767) / 65535) << (16 - depth);
            wrong += Get16(shifted.rows, i) != expected;
        }
        EXPECT_EQ(wrong, 0u) << c.sbit.size();
    }
    // White stays 65535 by default; shifted, it is the depth's maximum at the top.
    Picture white = MakePicture(AV_PIX_FMT_GRAY10LE, 4, 2);
    white.colorRange = AVCOL_RANGE_JPEG;
    for (size_t i = 0; i < 8; ++i) {
        Set(white.planes[0], i, 1023, 2);
    }
    PngOutputOptions shift;
    shift.shift16 = true;
    EXPECT_EQ(Get16(DecodeWithLibpng(EncodePNG(white)).rows, 5), 65535);
    EXPECT_EQ(Get16(DecodeWithLibpng(EncodePNG(white, nullptr, false, shift)).rows, 5), 1023u << 6);
    // 8-bit output has no sBIT.
    EXPECT_TRUE(DecodeWithLibpng(EncodePNG(Ramp(AV_PIX_FMT_YUV420P, 8, 8))).sbit.empty());
}

TEST(PngOutput, ColourChunks)
{
    Picture pic = Ramp(AV_PIX_FMT_YUV420P10LE, 16, 8);
    // Known primaries and transfer, no profile: cICP (BT.2020, PQ; matrix 0
    // and full range, the PNG's RGB).
    pic.colorPrimaries = AVCOL_PRI_BT2020;
    pic.colorTrc = AVCOL_TRC_SMPTE2084;
    Decoded d = DecodeWithLibpng(EncodePNG(pic));
    EXPECT_EQ(d.cicp, (std::vector<uint8_t>{9, 16, 0, 1}));
    EXPECT_TRUE(d.icc.empty());
    // A profile says more: iCCP, and no cICP that would override it.
    const std::vector<uint8_t> profile = TestIccProfile();
    pic.icc = profile;
    d = DecodeWithLibpng(EncodePNG(pic));
    EXPECT_EQ(d.icc, profile);
    EXPECT_EQ(d.cicpCount, 0);
    // Unspecified: neither.
    pic.icc.clear();
    pic.colorTrc = AVCOL_TRC_UNSPECIFIED;
    d = DecodeWithLibpng(EncodePNG(pic));
    EXPECT_EQ(d.cicpCount, 0);
    EXPECT_TRUE(d.icc.empty());
}

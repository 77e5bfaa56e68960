// The banded RGB conversion gives the rows of the whole-picture conversion
// for every band split, chroma layout, depth, range and matrix, and RGBA
// rows hold the same RGB; the tool's PNG output holds that conversion (read
// back from its file with libpng); the encoder fed by bands on several
// threads writes what libpng reads as that conversion; and the RGB picture
// made from decoded bands as they come holds the whole picture's rows and
// lets each band go once the rows that read it are made.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <memory>
#include <random>

#include "png_output.h"
#include "png_reader.h"
#include "png_writer.h"
#include "rgb_convert.h"
#include "rgb_rows.h"
#include "worker_pool.h"

using namespace Velkor::Photo::detail;

namespace {

// Busy content with sharp chroma edges, where a band edge would show.
Picture TestPicture(AVPixelFormat format, uint32_t w, uint32_t h, AVColorRange range, AVColorSpace space)
{
    Picture pic = MakePicture(format, w, h);
    pic.colorRange = range;
    pic.colorSpace = space;
    int max = (1 << pic.bitDepth) - 1;
    for (int p = 0; p < pic.planeCount; ++p) {
        Plane& pl = pic.planes[p];
        for (uint32_t y = 0; y < pl.height; ++y) {
            for (uint32_t x = 0; x < pl.width; ++x) {
                int v = ((x / 3 + y / 2 + p) % 4 == 0) ? int((x * 97 + y * 61 + p * 31) % 256)
                                                        : int((x * 5 + y * 11 + p * 40) % 256);
                v = v * max / 255;
                if (pic.bytesPerSample == 1) {
                    pl.data[y * pl.width + x] = uint8_t(v);
                } else {
                    uint16_t s = uint16_t(v);
                    std::memcpy(&pl.data[(y * pl.width + x) * 2], &s, 2);
                }
            }
        }
    }
    return pic;
}

struct Layout {
    AVPixelFormat format;
    AVColorRange range;
    AVColorSpace space;
};
const Layout kLayouts[] = {
    {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, AVCOL_SPC_BT470BG},
    {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709},
    {AV_PIX_FMT_YUV422P, AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL},
    {AV_PIX_FMT_YUV444P, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709},
    {AV_PIX_FMT_GRAY8, AVCOL_RANGE_JPEG, AVCOL_SPC_UNSPECIFIED},
    {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL},
    {AV_PIX_FMT_YUV444P12LE, AVCOL_RANGE_JPEG, AVCOL_SPC_BT470BG},
};

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// Every band split gives the same rows, and they are libswscale's single
// pass over the picture. Where that pass stretches the chroma (a 4:2:0
// picture of odd height, whose ceil(h / 2) chroma rows libswscale spreads
// over h rows instead of h + 1), they are the single pass over the picture
// completed to even height by repeating its last luma row: the exact 2:1
// geometry, in which chroma row k covers luma rows 2k and 2k + 1 as in the
// decoder's output.
TEST(RgbConvert, BandsGiveTheWholePictureConversion)
{
    for (ChromaFilter filter : {ChromaFilter::Bicubic, ChromaFilter::Bilinear, ChromaFilter::Nearest})
    for (const Layout& l : kLayouts)
    for (uint32_t w : {53u, 52u}) {
        for (uint32_t h : {1u, 2u, 7u, 45u, 64u}) {
            Picture pic = TestPicture(l.format, w, h, l.range, l.space);
            std::vector<uint8_t> whole = ConvertWholePictureToRgb(pic, filter);
            RgbConverter converter(pic, filter);
            const size_t rowBytes = converter.RowBytes();
            ASSERT_EQ(whole.size(), rowBytes * h);
            if (h % (1u << pic.log2ChromaH) != 0) {
                Picture even = MakePicture(pic.format, pic.width, h + 1);
                even.colorRange = pic.colorRange;
                even.colorSpace = pic.colorSpace;
                const size_t lumaRow = size_t(pic.width) * size_t(pic.bytesPerSample);
                even.planes[0].data = pic.planes[0].data;
                even.planes[0].data.insert(even.planes[0].data.end(), pic.planes[0].data.end() - long(lumaRow),
                                           pic.planes[0].data.end());
                even.planes[1].data = pic.planes[1].data;
                even.planes[2].data = pic.planes[2].data;
                whole = ConvertWholePictureToRgb(even, filter);
                whole.resize(rowBytes * h);
            }
            std::vector<uint8_t> single(whole.size());
            converter.ConvertRows(0, h, single.data(), rowBytes);
            EXPECT_TRUE(single == whole) << "filter " << int(filter) << " format " << int(l.format) << " size " << w
                                         << "x" << h;
            for (uint32_t band : {1u, 3u, 8u, 17u}) {
                SCOPED_TRACE("filter " + std::to_string(int(filter)) + " format " + std::to_string(int(l.format)) +
                             " size " + std::to_string(w) + "x" + std::to_string(h) + " band " + std::to_string(band));
                std::vector<uint8_t> banded(whole.size(), 0), inPlace(whole.size(), 0);
                for (uint32_t y = 0; y < h; y += band) {
                    converter.ConvertRows(y, std::min(band, h - y), banded.data() + y * rowBytes, rowBytes);
                    converter.ConvertRowsInPicture(y, std::min(band, h - y), inPlace.data(), rowBytes);
                }
                for (uint32_t y = 0; y < h; ++y) {
                    ASSERT_EQ(0, std::memcmp(banded.data() + y * rowBytes, whole.data() + y * rowBytes, rowBytes))
                        << "row " << y;
                    ASSERT_EQ(0, std::memcmp(inPlace.data() + y * rowBytes, whole.data() + y * rowBytes, rowBytes))
                        << "row " << y << " in place";
                }
            }
        }
    }
}

// The tool's PNG output (png_output.h) holds the whole-picture conversion
// of a colour picture for each chroma filter, and a gray picture's samples
// as they are (full range).
TEST(RgbConvert, ThePngOutputHoldsTheConversion)
{
    const std::string path = std::string(VELKOR_BINARY_DIR) + "/rgb_convert_test_" +
                             std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".png";
    for (ChromaFilter filter : {ChromaFilter::Bicubic, ChromaFilter::Bilinear, ChromaFilter::Nearest}) {
        for (const Layout& l : kLayouts) {
            SCOPED_TRACE("format " + std::to_string(int(l.format)) + " filter " + ChromaFilterName(filter));
            Picture pic = TestPicture(l.format, 61, 38, l.range, l.space);
            PngOutputOptions options;
            options.chroma = filter;
            options.threads = 3;
            WritePNG(pic, path, options);
            const VelkorTest::PngSamples png = VelkorTest::ReadPngSamples(ReadFile(path));
            EXPECT_EQ(png.bitDepth, pic.bitDepth > 8 ? 16 : 8);
            if (pic.planeCount == 1) {
                EXPECT_TRUE(png.samples == pic.planes[0].data);
            } else {
                EXPECT_TRUE(png.samples == ConvertWholePictureToRgb(pic, filter));
            }
        }
    }
    std::remove(path.c_str());
}

// Bands converted on the encoder's worker threads (concurrent source).
TEST(RgbConvert, FeedsTheEncoderFromSeveralThreads)
{
    Picture pic = TestPicture(AV_PIX_FMT_YUV420P10LE, 203, 302, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709);
    RgbConverter converter(pic);
    PngFormat f{pic.width, pic.height, PngColor::Rgb, converter.BitDepth()};
    PngOptions o;
    o.threads = 4;
    o.bytesPerThread = 0;
    o.bandRows = 16;
    std::vector<uint8_t> file;
    EncodePng(
        f, [&](uint32_t first, uint32_t count, uint8_t* dst, size_t stride) { converter.ConvertRows(first, count, dst, stride); },
        true, o, [&](const uint8_t* d, size_t n) { file.insert(file.end(), d, d + n); });
    const VelkorTest::PngSamples png = VelkorTest::ReadPngSamples(file);
    EXPECT_TRUE(png.samples == ConvertWholePictureToRgb(pic));
    EXPECT_EQ(png.bitDepth, 16);
}

TEST(RgbConvert, BadRows)
{
    Picture pic = TestPicture(AV_PIX_FMT_YUV420P, 16, 16, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709);
    RgbConverter converter(pic);
    std::vector<uint8_t> out(converter.RowBytes() * 16);
    EXPECT_ANY_THROW(converter.ConvertRows(0, 0, out.data(), converter.RowBytes()));
    EXPECT_ANY_THROW(converter.ConvertRows(16, 1, out.data(), converter.RowBytes()));
    EXPECT_ANY_THROW(converter.ConvertRows(10, 7, out.data(), converter.RowBytes()));
    EXPECT_ANY_THROW(converter.ConvertRows(0, 1, out.data(), converter.RowBytes() - 1));
    EXPECT_NO_THROW(converter.ConvertRows(10, 6, out.data(), converter.RowBytes()));
}

// libswscale's RGBA (RGBA64) rows hold the R, G and B of its RGB (RGB48)
// rows, and alpha at its maximum, whole or in bands, for every layout,
// depth and filter (and planar GBR, which libswscale copies).
TEST(RgbConvert, RgbaHoldsTheRgbAndOpaqueAlpha)
{
    std::vector<Layout> layouts(std::begin(kLayouts), std::end(kLayouts));
    layouts.push_back({AV_PIX_FMT_YUV444P10LE, AVCOL_RANGE_JPEG, AVCOL_SPC_RGB});
    layouts.push_back({AV_PIX_FMT_YUV444P, AVCOL_RANGE_JPEG, AVCOL_SPC_RGB});
    for (ChromaFilter filter : {ChromaFilter::Bicubic, ChromaFilter::Bilinear, ChromaFilter::Nearest}) {
        for (const Layout& l : layouts) {
            for (uint32_t h : {1u, 45u}) {
                const uint32_t w = h == 1 ? 53 : 52; // odd: converted wider and cut
                SCOPED_TRACE("filter " + std::string(ChromaFilterName(filter)) + " format " +
                             std::to_string(int(l.format)) + " space " + std::to_string(int(l.space)) + " size " +
                             std::to_string(w) + "x" + std::to_string(h));
                Picture pic = TestPicture(l.format, w, h, l.range, l.space);
                RgbConverter rgb(pic, filter);
                RgbConverter rgba(pic, filter, true);
                ASSERT_EQ(rgba.Channels(), 4u);
                const size_t bytes = size_t(rgb.BitDepth() / 8);
                ASSERT_EQ(rgba.RowBytes(), w * 4 * bytes);
                std::vector<uint8_t> three(rgb.RowBytes() * h), whole(rgba.RowBytes() * h), banded(whole.size()),
                    inPlace(whole.size());
                rgb.ConvertRows(0, h, three.data(), rgb.RowBytes());
                rgba.ConvertRows(0, h, whole.data(), rgba.RowBytes());
                for (uint32_t y = 0; y < h; y += 16) {
                    rgba.ConvertRows(y, std::min(16u, h - y), banded.data() + y * rgba.RowBytes(), rgba.RowBytes());
                    rgba.ConvertRowsInPicture(y, std::min(16u, h - y), inPlace.data(), rgba.RowBytes());
                }
                EXPECT_TRUE(banded == whole);
                EXPECT_TRUE(inPlace == whole);
                std::vector<uint8_t> expected;
                const std::vector<uint8_t> opaque(bytes, 0xFF);
                for (size_t px = 0; px < three.size() / (3 * bytes); ++px) {
                    expected.insert(expected.end(), three.begin() + long(px * 3 * bytes),
                                    three.begin() + long((px + 1) * 3 * bytes));
                    expected.insert(expected.end(), opaque.begin(), opaque.end());
                }
                EXPECT_TRUE(whole == expected);
            }
        }
    }
}

namespace {

// Rows [top, top + height) of a picture as a band of its own, holding its
// samples as a decoded band holds its frame.
RowPicture BandOf(const Picture& pic, uint32_t top, uint32_t height)
{
    Picture band = MakePicture(pic.format, pic.width, height);
    band.CopyColourFrom(pic);
    for (int p = 0; p < pic.planeCount; ++p) {
        const uint32_t first = p == 0 ? top : top >> pic.log2ChromaH;
        const size_t rowBytes = pic.RowBytes(p);
        std::memcpy(band.planes[p].data.data(), pic.planes[p].data.data() + first * rowBytes,
                    band.planes[p].data.size());
    }
    return OwnRows(std::move(band));
}

// An 8- or 16-bit alpha picture with transparent, opaque and partial
// samples.
Picture AlphaPicture(uint32_t w, uint32_t h, int bitDepth)
{
    Picture alpha = MakePicture(bitDepth == 8 ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_GRAY10LE, w, h);
    const uint32_t max = (1u << bitDepth) - 1;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = (x + y) % 5 == 0 ? 0 : (x * 3 + y) % 7 == 0 ? max : (x * 37 + y * 11) % (max + 1);
            StoreSample(alpha.planes[0].data.data() + size_t(y) * alpha.RowBytes(0), x, alpha.bytesPerSample, v);
        }
    }
    return alpha;
}

} // namespace

// Bands in any order, of any height (the last one shorter), from several
// threads at once, give the rows of the whole picture's RgbRowSource: each
// layout, depth, filter and chroma layout, odd sizes, with and without a
// (premultiplied) alpha picture.
TEST(RgbBandWriter, BandsInAnyOrderGiveTheWholePicturesRows)
{
    struct Case {
        AVPixelFormat format;
        AVColorRange range;
        AVColorSpace space;
        uint32_t width, height, bandHeight;
        RowLayout layout;
        int outDepth;
        int alphaDepth; // 0: no alpha picture
        bool premultiplied;
    } cases[] = {
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, AVCOL_SPC_BT470BG, 53, 45, 8, RowLayout::Rgba, 8, 0, false},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, 61, 130, 64, RowLayout::Rgb, 8, 0, false},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, AVCOL_SPC_BT470BG, 40, 71, 16, RowLayout::Rgba, 8, 8, true},
        {AV_PIX_FMT_YUV422P10LE, AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL, 37, 50, 7, RowLayout::Rgba, 8, 10, false},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, 29, 90, 24, RowLayout::Rgba, 16, 8, true},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, 33, 66, 48, RowLayout::Rgb, 16, 0, false},
        {AV_PIX_FMT_YUV444P, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709, 31, 75, 10, RowLayout::Rgba, 16, 0, false},
        {AV_PIX_FMT_YUV444P12LE, AVCOL_RANGE_JPEG, AVCOL_SPC_RGB, 20, 33, 5, RowLayout::Rgb, 8, 0, false},
        {AV_PIX_FMT_GRAY8, AVCOL_RANGE_MPEG, AVCOL_SPC_UNSPECIFIED, 27, 40, 9, RowLayout::Rgba, 8, 8, true},
    };
    WorkerPool pool(4);
    std::mt19937 random(7);
    for (const Case& c : cases) {
        for (ChromaFilter filter : {ChromaFilter::Nearest, ChromaFilter::Bilinear, ChromaFilter::Bicubic}) {
            SCOPED_TRACE("format " + std::to_string(int(c.format)) + " " + std::to_string(c.width) + "x" +
                         std::to_string(c.height) + " bands of " + std::to_string(c.bandHeight) + " layout " +
                         std::to_string(int(c.layout)) + " depth " + std::to_string(c.outDepth) + " alpha " +
                         std::to_string(c.alphaDepth) + " filter " + ChromaFilterName(filter));
            Picture pic = TestPicture(c.format, c.width, c.height, c.range, c.space);
            Picture alphaPicture = AlphaPicture(c.width, c.height, c.alphaDepth ? c.alphaDepth : 8);
            const RowPicture whole = ViewOf(pic);
            const RowPicture alpha = ViewOf(alphaPicture);
            const RgbRowSource reference(whole, c.alphaDepth ? &alpha : nullptr, c.premultiplied, filter, c.layout,
                                         c.outDepth);
            const size_t rowBytes = reference.RowBytes();
            std::vector<uint8_t> expected(rowBytes * c.height);
            reference.Rows(0, c.height, expected.data(), rowBytes);

            std::vector<uint32_t> tops;
            for (uint32_t top = 0; top < c.height; top += c.bandHeight) {
                tops.push_back(top);
            }
            for (int order = 0; order < 3; ++order) {
                if (order == 1) {
                    std::reverse(tops.begin(), tops.end());
                } else if (order == 2) {
                    std::shuffle(tops.begin(), tops.end(), random);
                }
                // A stride beyond the row, its padding left alone.
                const size_t stride = rowBytes + 3;
                std::vector<uint8_t> out(stride * c.height, 0xA5);
                RgbBandWriter writer(c.width, c.height, filter, c.layout, c.outDepth, out.data(), stride, pool);
                if (c.alphaDepth) {
                    writer.Alpha(alpha, c.premultiplied);
                }
                pool.ForEach(tops.size(), [&](size_t k) {
                    writer.Band(BandOf(pic, tops[k], std::min(c.bandHeight, c.height - tops[k])), tops[k], c.height);
                });
                writer.Finish();
                size_t wrong = 0, padding = 0;
                for (uint32_t y = 0; y < c.height; ++y) {
                    wrong += std::memcmp(out.data() + y * stride, expected.data() + y * rowBytes, rowBytes) != 0;
                    padding += std::count(out.begin() + long(y * stride + rowBytes),
                                          out.begin() + long((y + 1) * stride), uint8_t(0xA5));
                }
                EXPECT_EQ(wrong, 0u) << "order " << order;
                EXPECT_EQ(padding, 3u * c.height) << "order " << order;
                EXPECT_EQ(writer.Info().colorSpace, c.space);
            }
        }
    }
}

// A band is let go as soon as every range of rows that reads it is made:
// of three bands, the first once the second has come, while the second
// waits for the third.
TEST(RgbBandWriter, LetsABandGoOnceItsRowsAreMade)
{
    for (ChromaFilter filter : {ChromaFilter::Nearest, ChromaFilter::Bicubic}) {
        Picture pic = TestPicture(AV_PIX_FMT_YUV420P, 48, 384, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709);
        WorkerPool pool(2);
        std::vector<uint8_t> out(48 * 4 * 384);
        RgbBandWriter writer(48, 384, filter, RowLayout::Rgba, 8, out.data(), 48 * 4, pool);
        std::weak_ptr<void> held[3];
        auto send = [&](int b) {
            RowPicture band = BandOf(pic, 128 * uint32_t(b), 128);
            held[b] = band.storage.at(0);
            writer.Band(band, 128 * uint32_t(b), 384);
        };
        send(0);
        EXPECT_FALSE(held[0].expired());
        send(1);
        EXPECT_TRUE(held[0].expired()) << ChromaFilterName(filter);
        EXPECT_FALSE(held[1].expired());
        EXPECT_ANY_THROW(writer.Finish()); // the last band is missing
        send(2);
        EXPECT_TRUE(held[1].expired());
        EXPECT_TRUE(held[2].expired());
        writer.Finish();
        std::vector<uint8_t> expected(out.size());
        const RowPicture whole = ViewOf(pic);
        RgbRowSource(whole, nullptr, false, filter, RowLayout::Rgba, 8).Rows(0, 384, expected.data(), 48 * 4);
        EXPECT_TRUE(out == expected);
    }
}

TEST(RgbBandWriter, RefusesBandsThatDoNotFit)
{
    Picture pic = TestPicture(AV_PIX_FMT_YUV420P, 32, 64, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709);
    Picture other = TestPicture(AV_PIX_FMT_YUV444P, 32, 64, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709);
    Picture narrow = TestPicture(AV_PIX_FMT_YUV420P, 30, 64, AVCOL_RANGE_JPEG, AVCOL_SPC_BT709);
    Picture limited = TestPicture(AV_PIX_FMT_YUV420P, 32, 64, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709);
    WorkerPool pool(1);
    std::vector<uint8_t> out(32 * 3 * 64);
    RgbBandWriter writer(32, 64, ChromaFilter::Nearest, RowLayout::Rgb, 8, out.data(), 32 * 3, pool);
    writer.Band(BandOf(pic, 0, 16), 0, 64);
    EXPECT_ANY_THROW(writer.Band(BandOf(pic, 0, 16), 0, 64));        // the same rows again
    EXPECT_ANY_THROW(writer.Band(BandOf(pic, 8, 16), 8, 64));        // rows 8 to 15 again
    EXPECT_ANY_THROW(writer.Band(BandOf(pic, 48, 16), 56, 64));      // past the end
    EXPECT_ANY_THROW(writer.Band(BandOf(pic, 16, 16), 16, 80));      // another picture height
    EXPECT_ANY_THROW(writer.Band(BandOf(other, 16, 16), 16, 64));    // another format
    EXPECT_ANY_THROW(writer.Band(BandOf(narrow, 16, 16), 16, 64));   // another width
    EXPECT_ANY_THROW(writer.Band(BandOf(limited, 16, 16), 16, 64));  // another range
    EXPECT_ANY_THROW(writer.Band(BandOf(pic, 16, 16), 17, 64));      // an odd top in 4:2:0
    EXPECT_ANY_THROW(writer.Finish());
    writer.Band(BandOf(pic, 16, 48), 16, 64);
    writer.Finish();
    EXPECT_ANY_THROW(RgbBandWriter(32, 64, ChromaFilter::Nearest, RowLayout::Rgb, 8, out.data(), 32 * 3 - 1, pool));
}

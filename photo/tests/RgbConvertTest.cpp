// The banded RGB conversion gives the rows of the whole-picture conversion
// for every band split, chroma layout, depth, range and matrix; the
// tool's PNG output holds that conversion (read back from its file with
// libpng); and the encoder fed by bands on several threads writes what
// libpng reads as that conversion.

#include <gtest/gtest.h>

#include <png.h>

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

#include "png_output.h"
#include "png_writer.h"
#include "rgb_convert.h"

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

// The samples of a PNG file (16-bit ones in the machine's order), by libpng's
// simplified API.
std::vector<uint8_t> ReadPngSamples(const std::vector<uint8_t>& file, int& bitDepth)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        throw std::runtime_error(image.message);
    }
    bool sixteen = (image.format & PNG_FORMAT_FLAG_LINEAR) != 0;
    bitDepth = sixteen ? 16 : 8;
    // Linear (16-bit) reads would convert gamma: read the raw rows instead.
    png_image_free(&image);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    struct Reader {
        const std::vector<uint8_t>* data;
        size_t pos;
    } reader{&file, 0};
    std::vector<uint8_t> samples;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw std::runtime_error("libpng failed");
    }
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, png_size_t n) {
        Reader* r = static_cast<Reader*>(png_get_io_ptr(p));
        size_t take = std::min(n, r->data->size() - r->pos);
        std::memcpy(out, r->data->data() + r->pos, take);
        std::memset(out + take, 0, n - take);
        r->pos += take;
    });
    png_read_info(png, info);
    bitDepth = png_get_bit_depth(png, info);
    if (bitDepth == 16) {
        png_set_swap(png);
    }
    png_read_update_info(png, info);
    size_t rowBytes = png_get_rowbytes(png, info);
    uint32_t h = png_get_image_height(png, info);
    samples.resize(rowBytes * h);
    for (uint32_t y = 0; y < h; ++y) {
        png_read_row(png, samples.data() + y * rowBytes, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return samples;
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
    for (const Layout& l : kLayouts) {
        for (uint32_t h : {1u, 2u, 7u, 45u, 64u}) {
            Picture pic = TestPicture(l.format, 53, h, l.range, l.space);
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
            EXPECT_TRUE(single == whole) << "filter " << int(filter) << " format " << int(l.format) << " height " << h;
            for (uint32_t band : {1u, 3u, 8u, 17u}) {
                SCOPED_TRACE("filter " + std::to_string(int(filter)) + " format " + std::to_string(int(l.format)) + " height " + std::to_string(h) + " band " +
                             std::to_string(band));
                std::vector<uint8_t> banded(whole.size(), 0);
                for (uint32_t y = 0; y < h; y += band) {
                    converter.ConvertRows(y, std::min(band, h - y), banded.data() + y * rowBytes, rowBytes);
                }
                for (uint32_t y = 0; y < h; ++y) {
                    ASSERT_EQ(0, std::memcmp(banded.data() + y * rowBytes, whole.data() + y * rowBytes, rowBytes))
                        << "row " << y;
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
            int depth = 0;
            std::vector<uint8_t> samples = ReadPngSamples(ReadFile(path), depth);
            EXPECT_EQ(depth, pic.bitDepth > 8 ? 16 : 8);
            if (pic.planeCount == 1) {
                EXPECT_TRUE(samples == pic.planes[0].data);
            } else {
                EXPECT_TRUE(samples == ConvertWholePictureToRgb(pic, filter));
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
    int depth = 0;
    EXPECT_TRUE(ReadPngSamples(file, depth) == ConvertWholePictureToRgb(pic));
    EXPECT_EQ(depth, 16);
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

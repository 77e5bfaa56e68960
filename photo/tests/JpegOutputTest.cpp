// The JPEG writer's Huffman tables made for the picture: the pixels are
// those of the standard tables, in fewer bytes, with strips joined by
// restart markers, for 4:2:0 and 4:4:4 planes and for gray. A picture
// given in bands, in any order and from several threads, whole or in pieces
// of their columns, makes the file of the whole picture, and its bands are
// let go as their strips are done.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "image_output.h"
#include "jpeg_output.h"
#include "jpeg_reader.h"
#include "transforms.h"

using namespace Velkor::Photo::detail;

namespace {

// Smooth gradients with texture and a sharp edge: a picture JPEG's
// statistics work on.
Picture Synthetic(AVPixelFormat format, uint32_t width, uint32_t height)
{
    Picture pic = MakePicture(format, width, height);
    pic.colorRange = AVCOL_RANGE_JPEG;
    for (int p = 0; p < pic.planeCount; ++p) {
        Plane& plane = pic.planes[p];
        for (uint32_t y = 0; y < plane.height; ++y) {
            for (uint32_t x = 0; x < plane.width; ++x) {
                // The sum stays between 128 - 60 = 68 and 128 + 60 + 10 + 40 = 238, so the clamp
                // below cuts nothing off. The plane index shifts the sine's phase, which keeps the
                // planes different from each other.
                const double v = 128 + 60 * std::sin(x * 0.05 + p) * std::cos(y * 0.03) + ((x * 7 + y * 13) % 11) +
                                 (x > plane.width / 2 ? 40 : 0);
                // One byte a sample and rows without padding: this fills 8-bit formats only.
                plane.data[size_t(y) * plane.width + x] = uint8_t(std::min(255.0, std::max(0.0, v)));
            }
        }
    }
    return pic;
}

// Counts RST0 to RST7. In compressed data a literal 0xFF is followed by a zero byte, so these
// pairs can only be markers there.
size_t RestartMarkers(const std::vector<uint8_t>& file)
{
    size_t n = 0;
    for (size_t i = 0; i + 1 < file.size(); ++i) {
        n += file[i] == 0xFF && file[i + 1] >= 0xD0 && file[i + 1] <= 0xD7;
    }
    return n;
}

TEST(JpegOutput, TablesMadeForThePictureKeepThePixelsInFewerBytes)
{
    struct Case {
        const char* name;
        AVPixelFormat format;
        uint32_t width, height;
        size_t restarts; // strips - 1
    } cases[] = {
        {"4:2:0 planes", AV_PIX_FMT_YUV420P, 301, 700, 2},   // strips of 256 rows
        {"4:4:4 planes", AV_PIX_FMT_YUV444P, 300, 300, 2},   // strips of 128 rows
        {"gray through rows", AV_PIX_FMT_GRAY8, 97, 129, 1}, // strips of 128 rows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture pic = Synthetic(c.format, c.width, c.height);
        const RowPicture rows = ViewOf(pic);
        for (unsigned threads : {1u, 4u}) {
            WorkerPool pool(threads);
            std::vector<uint8_t> files[2];
            for (int optimize = 0; optimize < 2; ++optimize) {
                JpegOptions o;
                o.optimizeTables = optimize == 1;
                EncodePictureJpeg(rows, nullptr, o, pool, [&](const uint8_t* data, size_t size) {
                    files[optimize].insert(files[optimize].end(), data, data + size);
                });
            }
            const VelkorTest::JpegFile standard = VelkorTest::ReadJpeg(files[0]), made = VelkorTest::ReadJpeg(files[1]);
            ASSERT_TRUE(standard.ok && made.ok);
            EXPECT_EQ(made.width, c.width);
            EXPECT_EQ(made.height, c.height);
            EXPECT_TRUE(made.rgb == standard.rgb);
            EXPECT_LT(files[1].size(), files[0].size());
            EXPECT_EQ(RestartMarkers(files[1]), c.restarts);
        }
    }
}

// A picture cropped at odd offsets (its chroma then lies half a sample
// off, as after a mirror or turn of an odd-sized picture) is written as the
// same window of the whole picture: its chroma where it lies, not moved to
// the luma it would cover at an even offset.
TEST(JpegOutput, ChromaOffTheLumaGridIsWrittenWhereItLies)
{
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P}) {
        Picture pic = Synthetic(format, 130, 96);
        const RowPicture whole = ViewOf(pic);
        for (const Velkor::Heif::CropRect& w :
             {Velkor::Heif::CropRect{1, 0, 129, 96}, Velkor::Heif::CropRect{0, 1, 130, 95},
              Velkor::Heif::CropRect{3, 5, 101, 77}}) {
            SCOPED_TRACE(std::to_string(int(format)) + " window at " + std::to_string(w.left) + "," +
                         std::to_string(w.top));
            RowPicture cropped = whole;
            CropRows(cropped, w);
            WorkerPool pool(2);
            std::vector<uint8_t> ofWindow, ofCrop;
            EncodePictureJpeg(whole, &w, JpegOptions(), pool, [&](const uint8_t* data, size_t size) {
                ofWindow.insert(ofWindow.end(), data, data + size);
            });
            EncodePictureJpeg(cropped, nullptr, JpegOptions(), pool, [&](const uint8_t* data, size_t size) {
                ofCrop.insert(ofCrop.end(), data, data + size);
            });
            EXPECT_TRUE(ofCrop == ofWindow);
        }
    }
}

// Rows [top, top + height) of a picture as a band, holding a token of its
// own so that the test sees when the writer lets it go.
RowPicture BandOf(const RowPicture& whole, uint32_t top, uint32_t height, std::weak_ptr<void>& token)
{
    RowPicture band = whole;
    CropRows(band, Velkor::Heif::CropRect{0, top, whole.width, height});
    auto held = std::make_shared<int>(0);
    band.storage.push_back(held);
    token = held;
    return band;
}

// A band in `count` pieces of its columns, left to right, cut at even
// columns (whole chroma samples), as a grid's rows decoded in pieces come.
std::vector<RowPicture> PiecesOf(const RowPicture& band, unsigned count)
{
    std::vector<RowPicture> pieces;
    uint32_t left = 0;
    for (unsigned k = 0; k < count; ++k) {
        const uint32_t right = k + 1 == count ? band.width : (band.width * (k + 1) / count) & ~1u;
        RowPicture piece = band;
        CropRows(piece, Velkor::Heif::CropRect{left, 0, right - left, band.height});
        pieces.push_back(piece);
        left = right;
    }
    return pieces;
}

TEST(JpegOutput, BandsInAnyOrderMakeTheFileOfTheWholePicture)
{
    struct Case {
        const char* name;
        AVPixelFormat format;
        uint32_t width, height, bandRows;
        ChromaFilter chroma;
        bool optimize;
    } cases[] = {
        {"4:2:0 planes, strips across bands", AV_PIX_FMT_YUV420P, 301, 1100, 48, ChromaFilter::Nearest, true},
        {"4:2:0 planes, standard tables", AV_PIX_FMT_YUV420P, 130, 600, 64, ChromaFilter::Nearest, false},
        {"4:4:4 planes", AV_PIX_FMT_YUV444P, 200, 700, 100, ChromaFilter::Nearest, true},
        {"gray", AV_PIX_FMT_GRAY8, 97, 529, 30, ChromaFilter::Nearest, true},
        {"4:2:2 through RGB, bicubic chroma", AV_PIX_FMT_YUV422P, 150, 900, 36, ChromaFilter::Bicubic, true},
        {"10-bit 4:2:0 through RGB", AV_PIX_FMT_YUV420P10LE, 120, 800, 40, ChromaFilter::Bilinear, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture pic = Synthetic(c.format, c.width, c.height);
        if (pic.bytesPerSample == 2) { // the 8-bit pattern at 10 bits
            for (int p = 0; p < pic.planeCount; ++p) {
                std::vector<uint8_t>& d = pic.planes[p].data;
                for (size_t i = d.size() / 2; i-- > 0;) {
                    const uint16_t v = uint16_t(d[i] * 4);
                    std::memcpy(&d[2 * i], &v, 2);
                }
            }
        }
        const RowPicture whole = ViewOf(pic);
        JpegOptions o;
        o.optimizeTables = c.optimize;
        o.chroma = c.chroma;
        std::vector<uint8_t> expected;
        WorkerPool one(1);
        EncodePictureJpeg(whole, nullptr, o, one,
                          [&](const uint8_t* data, size_t size) { expected.insert(expected.end(), data, data + size); });
        ASSERT_TRUE(VelkorTest::ReadJpeg(expected).ok);
        const bool gray = pic.planeCount == 1, is444 = pic.log2ChromaW == 0 && !gray;
        std::vector<uint32_t> tops;
        for (uint32_t top = 0; top < c.height; top += c.bandRows) {
            tops.push_back(top);
        }
        std::mt19937 random(7);
        for (unsigned threads : {1u, 3u, 8u}) {
            for (int order = 0; order < 6; ++order) { // top down, bottom up, shuffled; whole, in 3 pieces
                SCOPED_TRACE(std::to_string(threads) + " threads, order " + std::to_string(order));
                const unsigned pieces = order < 3 ? 1 : 3;
                std::vector<uint32_t> bands = tops;
                if (order % 3 == 1) {
                    std::reverse(bands.begin(), bands.end());
                } else if (order % 3 == 2) {
                    std::shuffle(bands.begin(), bands.end(), random);
                }
                WorkerPool pool(threads);
                std::vector<uint8_t> file;
                std::mutex fileMutex;
                JpegBandWriter writer(c.width, c.height, gray, is444, o, pool, [&](const uint8_t* data, size_t size) {
                    std::lock_guard<std::mutex> lock(fileMutex);
                    file.insert(file.end(), data, data + size);
                });
                pool.ForEach(bands.size(), [&](size_t i) {
                    std::weak_ptr<void> token;
                    const RowPicture band = BandOf(whole, bands[i], std::min(c.bandRows, c.height - bands[i]), token);
                    if (pieces == 1) {
                        writer.Band(band, bands[i], c.height);
                    } else {
                        writer.Pieces(PiecesOf(band, pieces), bands[i], c.height);
                    }
                });
                writer.Finish();
                EXPECT_TRUE(file == expected);
            }
        }
    }
}

TEST(JpegOutput, BandsAreLetGoAsTheirStripsAreDone)
{
    // 64 bands of 64 rows, strips of 256 rows (16), 8 of them sampled.
    const uint32_t width = 64, height = 4096, bandRows = 64;
    Picture pic = Synthetic(AV_PIX_FMT_YUV420P, width, height);
    const RowPicture whole = ViewOf(pic);
    WorkerPool pool(1);
    size_t bytes = 0;
    JpegBandWriter writer(width, height, false, false, JpegOptions(), pool,
                          [&](const uint8_t*, size_t size) { bytes += size; });
    // The bands that hold the samples come first, as the decode orders them.
    std::vector<uint32_t> order, rest;
    for (uint32_t top = 0; top < height; top += bandRows) {
        bool first = false;
        for (const auto& rows : writer.FirstRows()) {
            first = first || (rows.first < top + bandRows && rows.second > top);
        }
        (first ? order : rest).push_back(top);
    }
    EXPECT_LE(order.size(), 24u);
    order.insert(order.end(), rest.begin(), rest.end());
    std::vector<std::weak_ptr<void>> tokens(order.size());
    size_t mostHeld = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        writer.Band(BandOf(whole, order[i], bandRows, tokens[i]), order[i], height);
        size_t held = 0;
        for (size_t k = 0; k <= i; ++k) {
            held += tokens[k].expired() ? 0 : 1;
        }
        mostHeld = std::max(mostHeld, held);
    }
    writer.Finish();
    EXPECT_LE(mostHeld, 32u) << "of 64 bands held at once";
    for (const std::weak_ptr<void>& t : tokens) {
        EXPECT_TRUE(t.expired());
    }
    EXPECT_GT(bytes, 0u);
}

} // namespace

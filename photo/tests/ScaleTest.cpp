// Pictures scaled to fit a box: the fitted size, the area filter against a
// plain average of each block, and a picture given in bands (in any order,
// from several threads, or in pieces of its columns) scaled to the bytes of
// the whole picture given at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "image_output.h"
#include "picture_compare.h"
#include "scale.h"
#include "transforms.h"
#include "worker_pool.h"

using namespace Velkor::Photo::detail;

namespace {

// Smooth gradients, texture and an edge, at the format's depth.
Picture Synthetic(AVPixelFormat format, uint32_t width, uint32_t height)
{
    Picture pic = MakePicture(format, width, height);
    const uint32_t max = (1u << pic.bitDepth) - 1;
    for (int p = 0; p < pic.planeCount; ++p) {
        Plane& plane = pic.planes[p];
        for (uint32_t y = 0; y < plane.height; ++y) {
            for (uint32_t x = 0; x < plane.width; ++x) {
                const double v = 0.5 + 0.25 * std::sin(x * 0.07 + p) * std::cos(y * 0.05) +
                                 0.03 * ((x * 7 + y * 13) % 11) / 11.0 + (x > plane.width / 2 ? 0.15 : 0);
                StoreSample(plane.data.data() + size_t(y) * pic.RowBytes(p), x, pic.bytesPerSample,
                            uint32_t(std::lround(std::min(1.0, v) * max)));
            }
        }
    }
    return pic;
}

TEST(Scale, FitSizeKeepsTheAspectAndNeverEnlarges)
{
    struct Case {
        uint32_t width, height, boxWidth, boxHeight, fitWidth, fitHeight;
    } cases[] = {
        {4032, 3024, 256, 256, 256, 192},  // landscape: the width bounds
        {3024, 4032, 256, 256, 192, 256},  // portrait: the height
        {4032, 3024, 256, 0, 256, 192},    // no bound on the height
        {4032, 3024, 0, 100, 133, 100},    // 133.33 rounded
        {4000, 3000, 1000, 100, 133, 100}, // the tighter side bounds
        {100, 50, 256, 256, 100, 50},      // smaller than the box: as it is
        {1, 1000, 256, 256, 1, 256},       // at least 1
        {1000, 1, 256, 256, 256, 1},
        {333, 333, 100, 100, 100, 100},
        {3, 2, 2, 2, 2, 1}, // 1.33 rounds to 1
    };
    for (const Case& c : cases) {
        uint32_t w = 0, h = 0;
        FitSize(c.width, c.height, c.boxWidth, c.boxHeight, w, h);
        EXPECT_EQ(w, c.fitWidth) << c.width << "x" << c.height << " in " << c.boxWidth << "x" << c.boxHeight;
        EXPECT_EQ(h, c.fitHeight) << c.width << "x" << c.height << " in " << c.boxWidth << "x" << c.boxHeight;
    }
}

// By a whole factor the area filter averages each block of samples.
TEST(Scale, AWholeFactorAveragesEachBlock)
{
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_GRAY8}) {
        SCOPED_TRACE(format);
        Picture pic = Synthetic(format, 256, 192);
        const uint32_t factor = 4;
        const Picture small = CopyToPicture(ScalePicture(ViewOf(pic), 256 / factor, 192 / factor));
        ASSERT_EQ(small.width, 64u);
        ASSERT_EQ(small.height, 48u);
        EXPECT_EQ(small.format, pic.format);
        int worst = 0;
        for (int p = 0; p < pic.planeCount; ++p) {
            for (uint32_t y = 0; y < small.planes[p].height; ++y) {
                for (uint32_t x = 0; x < small.planes[p].width; ++x) {
                    double sum = 0;
                    for (uint32_t dy = 0; dy < factor; ++dy) {
                        for (uint32_t dx = 0; dx < factor; ++dx) {
                            sum += LoadSample(pic.planes[p].data.data() + (y * factor + dy) * pic.RowBytes(p),
                                              x * factor + dx, pic.bytesPerSample);
                        }
                    }
                    const long mean = std::lround(sum / (factor * factor));
                    const long got = long(LoadSample(small.planes[p].data.data() + y * small.RowBytes(p), x,
                                                     small.bytesPerSample));
                    worst = std::max(worst, int(std::labs(got - mean)));
                }
            }
        }
        EXPECT_LE(worst, 1) << "largest difference from the block's mean";
    }
}

TEST(Scale, BandsInAnyOrderAndPiecesScaleAsTheWholePicture)
{
    struct Case {
        const char* name;
        AVPixelFormat format;
        uint32_t width, height, bandRows, toWidth, toHeight;
    } cases[] = {
        {"4:2:0, odd sizes", AV_PIX_FMT_YUV420P, 301, 397, 48, 77, 101},
        {"4:2:2 10-bit", AV_PIX_FMT_YUV422P10LE, 256, 300, 64, 100, 117},
        {"4:4:4", AV_PIX_FMT_YUV444P, 200, 150, 32, 64, 48},
        {"gray 12-bit", AV_PIX_FMT_GRAY12LE, 150, 200, 40, 15, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture pic = Synthetic(c.format, c.width, c.height);
        const RowPicture whole = ViewOf(pic);
        const Picture expected = CopyToPicture(ScalePicture(whole, c.toWidth, c.toHeight));
        std::vector<uint32_t> tops;
        for (uint32_t top = 0; top < c.height; top += c.bandRows) {
            tops.push_back(top);
        }
        std::mt19937 random(3);
        for (int way = 0; way < 3; ++way) { // bottom up; shuffled on threads; in pieces of their columns
            SCOPED_TRACE(way);
            std::vector<uint32_t> order = tops;
            if (way == 0) {
                std::reverse(order.begin(), order.end());
            } else {
                std::shuffle(order.begin(), order.end(), random);
            }
            PictureScaler scaler(c.toWidth, c.toHeight);
            WorkerPool pool(way == 0 ? 1 : 6);
            pool.ForEach(order.size(), [&](size_t i) {
                RowPicture band = whole;
                const uint32_t rows = std::min(c.bandRows, c.height - order[i]);
                CropRows(band, Velkor::Heif::CropRect{0, order[i], c.width, rows});
                if (way < 2) {
                    scaler.Band(band, order[i], c.height);
                    return;
                }
                // Three pieces, of whole chroma samples.
                const uint32_t cut1 = c.width / 3 & ~1u, cut2 = 2 * c.width / 3 & ~1u;
                std::vector<RowPicture> pieces(3, band);
                CropRows(pieces[0], Velkor::Heif::CropRect{0, 0, cut1, rows});
                CropRows(pieces[1], Velkor::Heif::CropRect{cut1, 0, cut2 - cut1, rows});
                CropRows(pieces[2], Velkor::Heif::CropRect{cut2, 0, c.width - cut2, rows});
                scaler.Pieces(pieces, order[i], c.height);
            });
            ExpectSameSamples(CopyToPicture(scaler.Finish()), expected, c.name);
        }
    }
}

TEST(Scale, BandsThatDoNotMakeThePictureAreRefused)
{
    Picture pic = Synthetic(AV_PIX_FMT_YUV420P, 64, 64);
    RowPicture band = ViewOf(pic);
    CropRows(band, Velkor::Heif::CropRect{0, 0, 64, 32});
    {
        PictureScaler scaler(16, 16);
        scaler.Band(band, 0, 64);
        EXPECT_THROW(scaler.Band(band, 0, 64), std::exception); // the same rows twice
        EXPECT_THROW(scaler.Finish(), std::exception);          // rows 32 to 63 never came
    }
    PictureScaler scaler(16, 16);
    EXPECT_THROW(scaler.Band(band, 1, 64), std::exception); // across a chroma row
    EXPECT_THROW(scaler.Band(band, 40, 64), std::exception); // past the end
    EXPECT_THROW(PictureScaler(0, 16), std::exception);
}

} // namespace

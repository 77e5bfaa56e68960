// Derived images composed by the driver: inputs drawn through their alpha
// (straight and premultiplied, at odd offsets and past the canvas's edges),
// and canvases as large as the pixel budget allows.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Heif/HeifDemuxer.h"
#include "alpha_blend.h"
#include "decode.h"
#include "tool_test_util.h"

using namespace Velkor::Photo::detail;
using VelkorTest::FixtureItem;
using VelkorTest::HeifFixture;

namespace {

uint8_t& At(Picture& pic, int p, uint32_t x, uint32_t y) { return pic.planes[p].data[size_t(y) * pic.planes[p].width + x]; }

Picture Filled(AVPixelFormat format, uint32_t w, uint32_t h, uint8_t luma, uint8_t cb, uint8_t cr)
{
    Picture pic = MakePicture(format, w, h);
    pic.colorRange = AVCOL_RANGE_MPEG;
    for (int p = 0; p < 3; ++p) {
        std::fill(pic.planes[p].data.begin(), pic.planes[p].data.end(), p == 0 ? luma : p == 1 ? cb : cr);
    }
    return pic;
}

// An input of varied colour and an alpha that rises from 0 at the left to
// the maximum at the right.
Picture Input(uint32_t w, uint32_t h)
{
    Picture in = Filled(AV_PIX_FMT_YUV420P, w, h, 0, 0, 0);
    for (int p = 0; p < 3; ++p) {
        for (uint32_t y = 0; y < in.planes[p].height; ++y) {
            for (uint32_t x = 0; x < in.planes[p].width; ++x) {
                At(in, p, x, y) = uint8_t(p == 0 ? 40 + 20 * x + 7 * y : p == 1 ? 60 + 15 * x : 200 - 11 * y);
            }
        }
    }
    return in;
}

Picture Alpha(uint32_t w, uint32_t h)
{
    Picture alpha = MakePicture(AV_PIX_FMT_GRAY8, w, h);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            alpha.planes[0].data[y * w + x] = uint8_t(x * 255 / (w - 1));
        }
    }
    return alpha;
}

} // namespace

// Straight alpha: each canvas luma sample becomes bg + a * (in - bg); a
// canvas chroma sample takes the mean alpha of the luma it covers, 0 where
// the input does not reach (an input at an odd offset half covers the
// chroma samples at its edges). Premultiplied colour is divided first: the
// premultiplied form of an input gives the straight blend. Inputs reaching
// past any edge of the canvas are cut, the rest of the canvas untouched.
TEST(Compose, InputsAreDrawnThroughTheirAlpha)
{
    const Picture in = Input(7, 5), alpha = Alpha(7, 5);
    Picture canvas = Filled(AV_PIX_FMT_YUV420P, 12, 10, 100, 128, 128);
    RowPicture canvasRows = ViewOf(canvas);
    Picture inCopy = in, alphaCopy = alpha;
    BlendThroughAlpha(canvasRows, ViewOf(inCopy), ViewOf(alphaCopy), false, 3, 2);
    for (uint32_t y = 0; y < 10; ++y) {
        for (uint32_t x = 0; x < 12; ++x) {
            const bool inside = x >= 3 && x < 10 && y >= 2 && y < 7;
            const double a = inside ? (x - 3) / 6.0 : 0;
            const double v = inside ? 40 + 20 * (x - 3) + 7 * (y - 2) : 100;
            EXPECT_NEAR(At(canvas, 0, x, y), 100 + a * (v - 100), 0.51) << x << "," << y;
        }
    }
    // Chroma (1, 1) covers luma columns 2 and 3, rows 2 and 3: only column
    // 3 is the input's (its column 0, alpha 0); chroma (2, 1) covers input
    // columns 1 and 2 (alphas 1/6 and 2/6), the input's chroma column
    // (1 + 0) >> 1 = 0: Cb 60.
    EXPECT_EQ(At(canvas, 1, 1, 1), 128);
    EXPECT_NEAR(At(canvas, 1, 2, 1), 128 + (0.5 / 2) * (60 - 128), 0.51);
    // Chroma (4, 1): input columns 5 and 6 (alphas 5/6, 1), chroma column 2 (Cb 90).
    EXPECT_NEAR(At(canvas, 1, 4, 1), 128 + (11.0 / 12) * (90 - 128), 0.51);
    // Chroma (5, 4): input columns 7 and 8 and rows 6 and 7, none of it.
    EXPECT_EQ(At(canvas, 2, 5, 4), 128);

    // The premultiplied form (colour less its zero times alpha) gives the
    // same blend, within rounding.
    Picture prem = in;
    for (int p = 0; p < 3; ++p) {
        const double zero = p == 0 ? 16 : 128;
        for (uint32_t y = 0; y < prem.planes[p].height; ++y) {
            for (uint32_t x = 0; x < prem.planes[p].width; ++x) {
                double a = 0;
                int n = 0;
                for (uint32_t u = x << (p ? 1 : 0); u < std::min<uint32_t>((x + 1) << (p ? 1 : 0), 7); ++u, ++n) {
                    a += u / 6.0;
                }
                a /= n;
                At(prem, p, x, y) = uint8_t(std::lround(zero + a * (At(prem, p, x, y) - zero)));
            }
        }
    }
    Picture premCanvas = Filled(AV_PIX_FMT_YUV420P, 12, 10, 100, 128, 128);
    RowPicture premRows = ViewOf(premCanvas);
    BlendThroughAlpha(premRows, ViewOf(prem), ViewOf(alphaCopy), true, 3, 2);
    for (int p = 0; p < 3; ++p) {
        for (size_t i = 0; i < canvas.planes[p].data.size(); ++i) {
            EXPECT_NEAR(premCanvas.planes[p].data[i], canvas.planes[p].data[i], 3) << "plane " << p << " sample " << i;
        }
    }

    // Past the left and top edges, and wholly outside: nothing is written
    // outside the canvas (the sanitizers watch), the inside is blended.
    for (const auto& at : {std::pair<int64_t, int64_t>{-4, -3}, {10, 8}, {-7, 0}, {12, 10}, {-100000, 5}}) {
        Picture c = Filled(AV_PIX_FMT_YUV420P, 12, 10, 100, 128, 128);
        RowPicture rows = ViewOf(c);
        BlendThroughAlpha(rows, ViewOf(inCopy), ViewOf(alphaCopy), false, at.first, at.second);
        const bool covers = at.first > -7 && at.first < 12 && at.second > -5 && at.second < 10;
        EXPECT_EQ(At(c, 0, 11, 9) != 100 || At(c, 0, 0, 0) != 100, covers)
            << at.first << "," << at.second;
    }
}

// A canvas beyond what FFmpeg's av_image_check_size allows (16 x 2^21:
// (16 + 128) x (2^21 + 128) > 2^28), well within the default pixel budget,
// is made and composed: the budget is the one limit.
TEST(Compose, CanvasesAsLargeAsTheBudgetAllows)
{
    HeifFixture f;
    f.items = {VelkorTest::CodedItem(f, 1, VelkorToolTest::SmallGrid().stream, 0, 64, 48)};
    f.items[0].hidden = true;
    FixtureItem ovl;
    ovl.id = 2;
    ovl.type = "iovl";
    const uint16_t white[4] = {65535, 65535, 65535, 65535};
    ovl.data = VelkorTest::OverlayPayload(white, 16, 1u << 21, {{-8, 1000000}});
    ovl.references = {{"dimg", {1}}};
    f.items.push_back(ovl);
    f.primary = 2;
    const std::vector<uint8_t> bytes = f.Write();
    Velkor::Heif::HeifFile file(bytes.data(), bytes.size());
    WorkerPool pool(2);
    const DecodedImage image = DecodeImage(Velkor::Heif::MakeDecodePlan(file, 2), true, false, pool);
    ASSERT_EQ(image.picture.width, 16u);
    ASSERT_EQ(image.picture.height, 1u << 21);
    // The input's samples on its rows, from its ninth column.
    const Picture tile = ReconstructImage(Velkor::Heif::MakeDecodePlan(file, 1), true);
    EXPECT_EQ(0, std::memcmp(image.picture.Row(0, 1000000 + 7), tile.planes[0].data.data() + 7 * 64 + 8, 16));
}

// The image blender against a naive composition written sample by sample.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "Core/Exception.h"
#include "PictureTestUtil.h"
#include "Proc/Interfaces/DataVideo.h"
#include "Proc/Interfaces/Effect.h"

namespace {

using namespace Velkor;
using namespace Velkor::Proc;
using namespace PictureTestUtil;

// Checks the blender by predicting each result independently and comparing sample by sample. A
// test builds pictures filled with seeded patterns, works out the expected samples with Reference
// or Compose, runs Process on the same pictures and hands both sample sets to ExpectSamples.
// Process draws into the target itself, so the prediction has to be taken before it runs; taken
// afterwards it would start from samples already blended. The remaining tests cover shared
// buffers, refused input and how the factory applies settings.
SP<DataVideoFF> MakePicture(AVPixelFormat format, uint32_t width, uint32_t height, unsigned seed)
{
    FrameInfo info;
    info.width = width;
    info.height = height;
    SP<DataVideoFF> picture = DataVideoFF::Create(format, info, nullptr);
    // A failed creation is passed on as null rather than filled, so callers can assert on the
    // result.
    if (picture) {
        FillPattern(*picture->GetAVFrame(), seed);
    }
    return picture;
}

// A deep copy of a picture's samples, plane by plane, row by row.
using Samples = std::vector<std::vector<std::vector<unsigned>>>;

// The result is indexed as plane, row, column. It owns its values, so it stays unchanged when the
// picture is drawn on later.
Samples Read(const AVFrame& frame)
{
    Samples samples(PlaneCount(frame));
    for (int p = 0; p < PlaneCount(frame); ++p) {
        for (int y = 0; y < PlaneHeight(frame, p); ++y) {
            // The row has to exist before samples[p][y] is indexed; rows are appended in order, so
            // the new one has index y.
            samples[p].emplace_back();
            for (int x = 0; x < PlaneWidth(frame, p); ++x) {
                samples[p][y].push_back(GetSample(frame, p, x, y));
            }
        }
    }
    return samples;
}

// The expected composition, applied to a copy of the target's samples:
// each target sample whose plane position, minus the plane offset (the luma
// offset shifted down, floor), falls inside the source's plane takes the
// source's sample, blended by opacity. A source that does not overlap the
// target's luma leaves everything as it was.
void Compose(Samples& expected, const AVFrame& target, const AVFrame& source, int x, int y, unsigned opacity)
{
    // Sums are taken in 64 bits so that an offset near the int limit cannot overflow. The
    // comparison is strict: a 16 wide source at x = -16 ends at 0 and misses, while at x = -15 it
    // ends at 1 and overlaps by one column.
    const bool overlaps = static_cast<int64_t>(x) < target.width && static_cast<int64_t>(x) + source.width > 0 &&
                          static_cast<int64_t>(y) < target.height && static_cast<int64_t>(y) + source.height > 0;
    // This early exit is needed because chroma planes round up. A source at x = 37 misses a 37
    // wide target, yet in 4:2:0 its chroma offset is floor(18.5) = 18, which lies inside the 19
    // wide chroma plane; without the exit that column would be overwritten.
    if (!overlaps) {
        return;
    }
    const Samples sourceSamples = Read(source);
    const AVPixFmtDescriptor& desc = Descriptor(target);
    for (int p = 0; p < PlaneCount(target); ++p) {
        const int shiftW = p == 0 ? 0 : desc.log2_chroma_w;
        const int shiftH = p == 0 ? 0 : desc.log2_chroma_h;
        // Integer division would round negative offsets towards zero. For x = -5 and a shift of 1,
        // floor gives -3 where -5 / 2 gives -2, so target chroma column 0 takes source column 3. A
        // double holds each int exactly, so no precision is lost.
        const int64_t px = static_cast<int64_t>(std::floor(x / static_cast<double>(1 << shiftW)));
        const int64_t py = static_cast<int64_t>(std::floor(y / static_cast<double>(1 << shiftH)));
        for (int ty = 0; ty < PlaneHeight(target, p); ++ty) {
            for (int tx = 0; tx < PlaneWidth(target, p); ++tx) {
                const int64_t sx = tx - px;
                const int64_t sy = ty - py;
                if (sx < 0 || sy < 0 || sx >= PlaneWidth(source, p) || sy >= PlaneHeight(source, p)) {
                    continue;
                }
                const unsigned src = sourceSamples[p][sy][sx];
                unsigned& dst = expected[p][ty][tx];
                // Adding 127 before dividing by 255 rounds to the nearest value. With src 200, dst
                // 7 and opacity 128 the sum is 25600 + 889 = 26489, and (26489 + 127) / 255 gives
                // 104. Opacity 255 yields src exactly and 0 keeps dst. Even 16-bit samples fit, as
                // 65535 * 255 is far below the unsigned limit.
                dst = (src * opacity + dst * (255 - opacity) + 127) / 255;
            }
        }
    }
}

// Predicts a single blend. The target's samples are copied first, so the picture itself is left
// for the blender to change.
Samples Reference(const AVFrame& target, const AVFrame& source, int x, int y, unsigned opacity)
{
    Samples expected = Read(target);
    Compose(expected, target, source, x, y, opacity);
    return expected;
}

void ExpectSamples(const Samples& actual, const Samples& expected)
{
    // Guards the plane indexing below. A failure here leaves this function but not the calling
    // test.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t p = 0; p < actual.size(); ++p) {
        int wrong = 0;
        for (size_t y = 0; y < actual[p].size(); ++y) {
            for (size_t x = 0; x < actual[p][y].size(); ++x) {
                // The right side of && runs for differing samples alone, so wrong counts each
                // mismatch while just the first one in a plane is printed in detail. This keeps a
                // wholly wrong plane from flooding the log.
                if (actual[p][y][x] != expected[p][y][x] && wrong++ == 0) {
                    ADD_FAILURE() << "plane " << p << " (" << x << ", " << y << ") = " << actual[p][y][x]
                                  << ", expected " << expected[p][y][x];
                }
            }
        }
        EXPECT_EQ(wrong, 0) << "wrong samples in plane " << p;
    }
}

// Null settings leave the effect with its defaults until SetSettings is called.
SP<IEffect> MakeBlender()
{
    return EffectFactory::Create()->CreateEffect(SettingsEffectImageBlender::CLASS_ID, ImplNames::DEFAULT, nullptr);
}

// Offsets are in luma samples and give the source's top-left corner relative to the target's; they
// may be negative. The name goes into the failure trace.
struct Placement {
    const char* name;
    int x;
    int y;
};

// Target 37x29 and source 16x10 (also 15x9): odd sizes, so that chroma
// planes round up and their last column and row take part.
const std::vector<Placement> PLACEMENTS = {
    {"inside", 4, 6},
    {"inside at odd offsets", 5, 3},
    {"top-left corner", 0, 0},
    {"overhanging right", 30, 2},
    {"overhanging bottom", 2, 24},
    {"overhanging right and bottom", 31, 25},
    {"last sample only", 36, 28},
    {"overhanging left", -5, 8},
    {"overhanging top", 8, -4},
    {"overhanging left and top, odd", -3, -1},
    {"only its last column inside", -15, 0},
    {"just right of the target", 37, 0},
    {"just below the target", 0, 29},
    {"just left of the target", -16, 3},
    {"just above the target", 3, -10},
    {"far outside", -2000000000, 2000000000},
};

TEST(BlenderTest, CopiesClippedToTheTarget)
{
    const std::vector<AVPixelFormat> formats = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P,
                                                AV_PIX_FMT_GRAY8, AV_PIX_FMT_YUV420P16LE};
    // One blender serves all cases, so each SetSettings call has to replace the previous placement
    // completely.
    SP<IEffect> blender = MakeBlender();
    ASSERT_TRUE(blender);
    for (AVPixelFormat format : formats) {
        // The placement names fit the 16x10 source. At x = -15 its last column lands on target
        // column 0, while the 15x9 source ends at -15 + 15 = 0 and must leave the target as it
        // was.
        for (auto sourceSize : {std::pair<uint32_t, uint32_t>{16, 10}, {15, 9}}) {
            for (const Placement& placement : PLACEMENTS) {
                SCOPED_TRACE(std::string(av_get_pix_fmt_name(format)) + " source " +
                             std::to_string(sourceSize.first) + "x" + std::to_string(sourceSize.second) + ", " +
                             placement.name);
                // Both pictures are made anew for each case, because the previous Process call
                // drew into its target.
                SP<DataVideoFF> target = MakePicture(format, 37, 29, 3);
                SP<DataVideoFF> source = MakePicture(format, sourceSize.first, sourceSize.second, 100);
                ASSERT_TRUE(target && source);
                const Samples expected =
                    Reference(*target->GetAVFrame(), *source->GetAVFrame(), placement.x, placement.y, 255);
                // Kept to show that blending leaves the source unmodified.
                const Samples sourceBefore = Read(*source->GetAVFrame());

                blender->SetSettings(
                    SettingsEffectImageBlender(placement.x, placement.y, 255, BLEND_ALPHA_MODE_NONE));
                blender->Process(target, source);
                ExpectSamples(Read(*target->GetAVFrame()), expected);
                ExpectSamples(Read(*source->GetAVFrame()), sourceBefore);
            }
        }
    }
}

TEST(BlenderTest, SourceLargerThanTargetCoversIt)
{
    SP<IEffect> blender = MakeBlender();
    SP<DataVideoFF> target = MakePicture(AV_PIX_FMT_YUV420P10LE, 9, 7, 1);
    SP<DataVideoFF> source = MakePicture(AV_PIX_FMT_YUV420P10LE, 32, 32, 50);
    // At (-6, -5) the 32x32 source reaches column 25 and row 26, well past the 9x7 target, so it
    // is clipped on all four sides.
    const Samples expected = Reference(*target->GetAVFrame(), *source->GetAVFrame(), -6, -5, 255);
    blender->SetSettings(SettingsEffectImageBlender(-6, -5, 255, BLEND_ALPHA_MODE_NONE));
    blender->Process(target, source);
    ExpectSamples(Read(*target->GetAVFrame()), expected);
    // Every sample came from the source: target(0,0) is source(6,5).
    EXPECT_EQ(GetSample(*target->GetAVFrame(), 0, 0, 0), GetSample(*source->GetAVFrame(), 0, 6, 5));
}

TEST(BlenderTest, GridOfTilesOverhangingThePicture)
{
    // A 4:2:0 picture tiled the way the grid decoder does it: 16x8 tiles on
    // a 40x20 black canvas, 3 columns by 3 rows, the last column and row
    // reaching past the canvas. Every tile has its own content.
    SP<IEffect> blender = MakeBlender();
    SP<DataVideoFF> canvas = MakePicture(AV_PIX_FMT_YUV420P, 40, 20, 0);
    canvas->Fill(Color::Black());
    // Read once, after the fill. Each tile is then composed onto this same set, so the expectation
    // builds up in step with the canvas; Compose takes just the dimensions and format from the
    // canvas.
    Samples expected = Read(*canvas->GetAVFrame());
    for (int index = 0; index < 9; ++index) {
        // Tiles run row by row: index 5 goes to (32, 8) and index 8 to (32, 16), where 8 of its 16
        // columns and 4 of its 8 rows fit.
        const int x = (index % 3) * 16;
        const int y = (index / 3) * 8;
        // Seeds run from 1 to 81 in steps of 10, so a tile drawn in the wrong place shows up as a
        // mismatch.
        SP<DataVideoFF> tile = MakePicture(AV_PIX_FMT_YUV420P, 16, 8, 10u * index + 1);
        Compose(expected, *canvas->GetAVFrame(), *tile->GetAVFrame(), x, y, 255);
        blender->SetSettings(SettingsEffectImageBlender(x, y, 255, BLEND_ALPHA_MODE_NONE));
        blender->Process(canvas, tile);
    }
    ExpectSamples(Read(*canvas->GetAVFrame()), expected);
    // The last tile's top-left sample sits at (32, 16).
    EXPECT_EQ(GetSample(*canvas->GetAVFrame(), 0, 32, 16), 81u);
}

TEST(BlenderTest, OpacityBlendsLinearly)
{
    SP<IEffect> blender = MakeBlender();
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P10LE}) {
        // Covers both ends of the partial range and the middle. Opacity 0 must leave the target
        // unchanged; 255 is exercised by the copying tests.
        for (unsigned opacity : {0u, 1u, 128u, 254u}) {
            SCOPED_TRACE(std::string(av_get_pix_fmt_name(format)) + " opacity " + std::to_string(opacity));
            SP<DataVideoFF> target = MakePicture(format, 21, 13, 7);
            SP<DataVideoFF> source = MakePicture(format, 10, 10, 200);
            // The 10x10 source at (15, -3) overhangs the 21 wide target on the right and at the
            // top, so blending is checked together with clipping.
            const Samples expected = Reference(*target->GetAVFrame(), *source->GetAVFrame(), 15, -3, opacity);
            blender->SetSettings(
                SettingsEffectImageBlender(15, -3, static_cast<uint8_t>(opacity), BLEND_ALPHA_MODE_NONE));
            blender->Process(target, source);
            ExpectSamples(Read(*target->GetAVFrame()), expected);
        }
    }
}

TEST(BlenderTest, WritesIntoACopyOfASharedTarget)
{
    SP<DataVideoFF> original = MakePicture(AV_PIX_FMT_YUV420P, 8, 8, 1);
    FrameInfo info = original->GetFrameInfo();
    // Built on the original's frame, so both pictures refer to the same samples until one is
    // written to.
    SP<DataVideoFF> shared = DataVideoFF::Create(AV_PIX_FMT_YUV420P, info, original->GetAVFrame());
    ASSERT_TRUE(shared);
    const Samples before = Read(*original->GetAVFrame());
    SP<IEffect> blender = MakeBlender();
    // No settings were given, so this also relies on the defaults drawing the source opaquely at
    // (0, 0).
    blender->Process(shared, MakePicture(AV_PIX_FMT_YUV420P, 4, 4, 90));
    ExpectSamples(Read(*original->GetAVFrame()), before);
    EXPECT_EQ(GetSample(*shared->GetAVFrame(), 0, 0, 0), 90u);
}

// Settings with a class id foreign to the blender, used to provoke a refusal. The id is a member
// because GetClassId returns a reference, which has to stay valid while the object lives.
class OtherSettings : public SettingsEffect {
public:
    const std::string& GetClassId() const override { return m_id; }

private:
    std::string m_id = "Test.Other";
};

TEST(BlenderTest, RefusesWhatItCannotDraw)
{
    SP<IEffect> blender = MakeBlender();
    // All three have the same size, so the first two refusals below can come from the format
    // alone: one differs in chroma subsampling, the other in bit depth.
    SP<DataVideoFF> yuv420 = MakePicture(AV_PIX_FMT_YUV420P, 8, 8, 1);
    SP<DataVideoFF> yuv444 = MakePicture(AV_PIX_FMT_YUV444P, 8, 8, 1);
    SP<DataVideoFF> yuv420p10 = MakePicture(AV_PIX_FMT_YUV420P10LE, 8, 8, 1);
    EXPECT_THROW(blender->Process(yuv420, yuv444), Exception);
    EXPECT_THROW(blender->Process(yuv420, yuv420p10), Exception);
    EXPECT_THROW(blender->Process(nullptr, yuv420), Exception);
    EXPECT_THROW(blender->Process(yuv420, nullptr), Exception);
    // A picture cannot be blended onto itself.
    EXPECT_THROW(blender->Process(yuv420, yuv420), Exception);

    // Caught by hand instead of with EXPECT_THROW, because the message is checked too: it has to
    // name the class id that was refused.
    try {
        blender->SetSettings(OtherSettings());
        ADD_FAILURE() << "no throw";
    } catch (const Exception& e) {
        EXPECT_NE(GetDescription(e).find("Test.Other"), std::string::npos) << GetDescription(e);
    }
    // An unsupported blend mode is refused as the settings are given, before any picture is
    // involved.
    EXPECT_THROW(blender->SetSettings(SettingsEffectImageBlender(0, 0, 255, static_cast<BlendAlphaMode>(1))),
                 Exception);
}

TEST(EffectFactoryTest, KnowsOnlyTheDefaultImageBlender)
{
    SP<EffectFactory> factory = EffectFactory::Create();
    ASSERT_TRUE(factory);
    EXPECT_EQ(ImplNames::DEFAULT, "default");
    EXPECT_EQ(SettingsEffectImageBlender(0, 0, 255, BLEND_ALPHA_MODE_NONE).GetClassId(),
              SettingsEffectImageBlender::CLASS_ID);
    EXPECT_TRUE(factory->CreateEffect(SettingsEffectImageBlender::CLASS_ID, ImplNames::DEFAULT, nullptr));
    // An unknown implementation name or class id gives a null effect, not an exception.
    EXPECT_FALSE(factory->CreateEffect(SettingsEffectImageBlender::CLASS_ID, "fast", nullptr));
    EXPECT_FALSE(factory->CreateEffect("Velkor.Effect.Other", ImplNames::DEFAULT, nullptr));
    // Each call gives a new effect.
    EXPECT_NE(factory->CreateEffect(SettingsEffectImageBlender::CLASS_ID, ImplNames::DEFAULT, nullptr),
              factory->CreateEffect(SettingsEffectImageBlender::CLASS_ID, ImplNames::DEFAULT, nullptr));

    // Settings given to the factory are applied.
    SP<const SettingsEffect> settings(new SettingsEffectImageBlender(4, 2, 255, BLEND_ALPHA_MODE_NONE));
    // SetSettings is not called on this effect, so a source drawn at (4, 2) proves that the
    // factory passed the placement on.
    SP<IEffect> placed = factory->CreateEffect(SettingsEffectImageBlender::CLASS_ID, ImplNames::DEFAULT, settings);
    ASSERT_TRUE(placed);
    SP<DataVideoFF> target = MakePicture(AV_PIX_FMT_GRAY8, 8, 8, 0);
    SP<DataVideoFF> source = MakePicture(AV_PIX_FMT_GRAY8, 2, 2, 77);
    const Samples expected = Reference(*target->GetAVFrame(), *source->GetAVFrame(), 4, 2, 255);
    placed->Process(target, source);
    ExpectSamples(Read(*target->GetAVFrame()), expected);

    // In contrast to an unknown id, settings of the wrong class for a known effect throw.
    SP<const SettingsEffect> wrong(new OtherSettings());
    EXPECT_THROW(factory->CreateEffect(SettingsEffectImageBlender::CLASS_ID, ImplNames::DEFAULT, wrong), Exception);
}

} // namespace

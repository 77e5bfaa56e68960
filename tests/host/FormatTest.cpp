/*
 * These tests pin how a video format keeps its state: defaults on creation, size and aspect set
 * together, cloning, and frame info. Values go in through InitByPixelAspect, SetFrameInfo or a
 * direct assignment to a property, and are read back both through the tags and through the
 * getters. Both routes must agree, because the size is held in the tags and the frame info is put
 * together from them when it is asked for. Each test creates its own format, so the tests can run
 * in any order.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "Conf/FormatCodecVideo.h"

namespace {

using namespace Velkor;
using namespace Velkor::Conf;

TEST(FormatTest, NewFormatDefaults)
{
    EXPECT_EQ(IFormatCodecVideo::CODEC_ID_H264, "h264");
    EXPECT_EQ(IFormatCodecVideo::CODEC_ID_HEVC, "hevc");
    SP<FormatCodecVideo> format = FormatCodecVideo::Create(IFormatCodecVideo::CODEC_ID_HEVC);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->GetCodecId(), "hevc");
    // Reading through a const interface reference limits the checks to lookups that cannot change
    // the format, so a missing tag has to throw instead of being added.
    const IFormatCodecVideo& view = *format;
    EXPECT_EQ(view[TAG_WIDTH].GetInt64(), 0);
    EXPECT_EQ(view[TAG_HEIGHT].GetInt64(), 0);
    // The extra parentheses are needed: without them the preprocessor would take the comma inside
    // the braces as a separator between macro arguments.
    EXPECT_EQ(view[TAG_FPS].GetRatio(), (Ratio{25, 1}));
    EXPECT_EQ(view[TAG_PIXEL_ASPECT].GetRatio(), (Ratio{1, 1}));
    EXPECT_EQ(view.GetProperties().GetType(), Core::PROPERTY_TYPE_CHILDREN);
    EXPECT_EQ(view.GetCodecProperties().GetType(), Core::PROPERTY_TYPE_CHILDREN);
    EXPECT_TRUE(view.GetCodecProperties().GetChildren().empty());
    EXPECT_FALSE(view.GetExtradata());
    EXPECT_EQ(view.GetPixelFormat(), AV_PIX_FMT_NONE);
    EXPECT_THROW(view["no such tag"], Core::PropertyNotFound);
}

TEST(FormatTest, InitByPixelAspectSetsSizeAndReducedFrameAspect)
{
    struct Case {
        uint32_t width, height;
        int64_t aspectX, aspectY;
        Ratio frameAspect;
    };
    // The frame aspect is width * aspectX : height * aspectY in lowest terms. For 720x576 at 16:15
    // that is 11520:8640, which reduces to 4:3; for 7x5 at 3:2 it is 21:10. If the size or the
    // pixel aspect has a term that is zero or negative, the result is 0/1, so the denominator is
    // still usable.
    const std::vector<Case> cases = {
        {4032, 3024, 1, 1, {4, 3}},
        {1920, 1080, 1, 1, {16, 9}},
        {720, 576, 16, 15, {4, 3}},
        {1440, 1080, 4, 3, {16, 9}},
        {512, 512, 4, 4, {1, 1}},      // unreduced pixel aspect, as the grid decoder passes it
        {7, 5, 3, 2, {21, 10}},
        {0, 1080, 1, 1, {0, 1}},       // no size, no aspect
        {1920, 0, 1, 1, {0, 1}},
        {1920, 1080, 0, 1, {0, 1}},
        {1920, 1080, 1, -1, {0, 1}},
        // Exact although the plain products would overflow 64 bits:
        // 2^31 * 3^38 : 3 * 2^61 = 3^37 : 2^30.
        {2147483648u, 3, 1350851717672992089LL, 2305843009213693952LL, {450283905890997363LL, 1073741824}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.aspectX) +
                     ":" + std::to_string(c.aspectY));
        SP<FormatCodecVideo> format = FormatCodecVideo::Create(IFormatCodecVideo::CODEC_ID_HEVC);
        format->InitByPixelAspect(c.width, c.height, c.aspectX, c.aspectY);
        EXPECT_EQ((*format)[TAG_WIDTH].GetInt64(), c.width);
        EXPECT_EQ((*format)[TAG_HEIGHT].GetInt64(), c.height);
        // The pixel aspect must read back as the pair that was passed in, even when a term is zero
        // or negative; only the derived frame aspect falls back to 0/1.
        EXPECT_EQ((*format)[TAG_PIXEL_ASPECT].GetRatio(), (Ratio{c.aspectX, c.aspectY}));
        EXPECT_EQ((*format)[TAG_FRAME_ASPECT].GetRatio(), c.frameAspect);
        EXPECT_EQ(format->GetFrameAspectX(), c.frameAspect.num);
        EXPECT_EQ(format->GetFrameAspectY(), c.frameAspect.den);
        // The tags are updated, not appended again.
        EXPECT_EQ(format->GetProperties().GetChildren().size(), 5u);
    }

    // Coprime terms past 64 bits are approximated, keeping the ratio.
    SP<FormatCodecVideo> huge = FormatCodecVideo::Create(IFormatCodecVideo::CODEC_ID_HEVC);
    // Both products are near 3.7e28, far past the 9.2e18 an int64_t can hold, and they have no
    // common factor that would bring them into range.
    huge->InitByPixelAspect(4000000001u, 4000000003u, INT64_MAX, INT64_MAX - 2);
    const Ratio approximated = (*huge)[TAG_FRAME_ASPECT].GetRatio();
    ASSERT_GT(approximated.den, 0);
    // The reference value is computed in floating point because the products do not fit an
    // integer. It lies about 5e-10 below 1, so the tolerance of 1e-12 also rejects a result that
    // was simply rounded to 1/1.
    const long double exact = (4000000001.0L * INT64_MAX) / (4000000003.0L * (INT64_MAX - 2));
    EXPECT_NEAR(static_cast<double>(static_cast<long double>(approximated.num) / approximated.den),
                static_cast<double>(exact), 1e-12);
}

// The original gets a non-default value in each kind of state first: tags, codec properties,
// extradata, pixel format and frame info. A part that Clone forgot would then show up as a
// default.
TEST(FormatTest, CloneIsIndependentButSharesExtradata)
{
    SP<FormatCodecVideo> format = FormatCodecVideo::Create(IFormatCodecVideo::CODEC_ID_HEVC);
    format->InitByPixelAspect(4032, 3024, 1, 1);
    format->GetCodecProperties().SetChildT(TAG_HEIF_GRID_WIDTH, 512LL);
    format->GetCodecProperties().SetChildT(TAG_HEIF_GRID_HEIGHT, 512LL);
    const uint8_t bytes[] = {1, 2, 3};
    SP<const IBlob> extradata = BlobFF::Create(bytes, sizeof bytes);
    format->SetExtradata(extradata);
    format->SetPixelFormat(AV_PIX_FMT_YUV420P10LE);
    Proc::FrameInfo info;
    info.width = 4032;
    info.height = 3024;
    info.colorRange = AVCOL_RANGE_JPEG;
    info.colorSpace = AVCOL_SPC_BT2020_NCL;
    format->SetFrameInfo(info);

    SP<IFormatCodecVideo> clone = format->Clone();
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->GetCodecId(), "hevc");
    // The same blob object is expected, not an equal copy. Sharing works because both formats hold
    // it as a pointer to const, and replacing it in one format only changes that format's pointer.
    EXPECT_EQ(clone->GetExtradata().get(), extradata.get());
    EXPECT_EQ(clone->GetPixelFormat(), AV_PIX_FMT_YUV420P10LE);
    EXPECT_EQ(clone->GetFrameInfo(), info);
    EXPECT_EQ(clone->GetCodecProperties()[TAG_HEIF_GRID_WIDTH].GetInt64(), 512);

    // Changing the clone leaves the original as it was.
    clone->InitByPixelAspect(512, 512, 4, 4);
    clone->GetCodecProperties()[TAG_HEIF_GRID_WIDTH] = 256LL;
    clone->GetProperties()[TAG_FPS] = Ratio{30, 1};
    clone->SetPixelFormat(AV_PIX_FMT_YUV420P);
    clone->SetExtradata(nullptr);
    EXPECT_EQ((*format)[TAG_WIDTH].GetInt64(), 4032);
    // 4032x3024 gives 4:3 while the clone is now 512x512 with aspect 1:1, so a 4 here shows that
    // the derived aspect was not shared either.
    EXPECT_EQ(format->GetFrameAspectX(), 4);
    EXPECT_EQ((*format)[TAG_FPS].GetRatio(), (Ratio{25, 1}));
    EXPECT_EQ(format->GetCodecProperties()[TAG_HEIF_GRID_WIDTH].GetInt64(), 512);
    EXPECT_EQ(format->GetPixelFormat(), AV_PIX_FMT_YUV420P10LE);
    EXPECT_EQ(format->GetExtradata().get(), extradata.get());
}

TEST(FormatTest, FrameInfoTakesItsSizeFromTheTags)
{
    SP<FormatCodecVideo> format = FormatCodecVideo::Create(IFormatCodecVideo::CODEC_ID_H264);
    Proc::FrameInfo info;
    info.width = 640;
    info.height = 480;
    info.colorTrc = AVCOL_TRC_ARIB_STD_B67;
    format->SetFrameInfo(info);
    // SetFrameInfo writes the size through to the tags, so this format gets a width and height
    // without a call to InitByPixelAspect.
    EXPECT_EQ((*format)[TAG_WIDTH].GetInt64(), 640);
    EXPECT_EQ((*format)[TAG_HEIGHT].GetInt64(), 480);

    // A later size change through the tags shows in the frame info; the
    // colour description stays.
    format->InitByPixelAspect(1280, 720, 1, 1);
    Proc::FrameInfo read = format->GetFrameInfo();
    EXPECT_EQ(read.width, 1280u);
    EXPECT_EQ(read.height, 720u);
    EXPECT_EQ(read.colorTrc, AVCOL_TRC_ARIB_STD_B67);
    // 4294967295 is the largest value a uint32_t holds and must pass unchanged. It stays in the
    // height tag for the checks below, where only the width is at fault.
    format->GetProperties()[TAG_HEIGHT] = 4294967295LL;
    EXPECT_EQ(format->GetFrameInfo().height, 4294967295u);

    // A size no picture can have.
    format->GetProperties()[TAG_WIDTH] = -1LL;
    // Converted without a range check, -1 would turn into the width 4294967295, and 4294967296
    // just below would turn into 0. Both must be refused instead of wrapping.
    EXPECT_THROW(format->GetFrameInfo(), Exception);
    format->GetProperties()[TAG_WIDTH] = 4294967296LL;
    EXPECT_THROW(format->GetFrameInfo(), Exception);
    // Assigning a string changes the type of the property, so this fails when the tag is read as
    // an integer, before any range check, and with a different exception.
    format->GetProperties()[TAG_WIDTH] = "wide";
    EXPECT_THROW(format->GetFrameInfo(), Core::MethodIsNotApplicable);
}

} // namespace

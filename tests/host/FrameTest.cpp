/*
 * These tests cover which pixel formats are accepted and how DataVideoFF wraps an AVFrame. A frame
 * either allocates its own picture, when no source is given, or takes a reference to the source's
 * buffers. Fill then writes a colour, and the samples are read back one at a time and compared
 * with tabulated values for each bit depth and range. Create answers a format or size it cannot
 * hold with null, but throws when the description contradicts the source frame.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "Core/Exception.h"
#include "Core/Rescale.h"
#include "PictureTestUtil.h"
#include "Proc/Interfaces/DataVideo.h"

namespace {

using namespace Velkor;
using namespace Velkor::Proc;
using namespace PictureTestUtil;

// Sets only the size and the range; the other colour fields keep the defaults of FrameInfo, so a
// test that needs them fills them in afterwards.
FrameInfo Info(uint32_t width, uint32_t height, AVColorRange range = AVCOL_RANGE_UNSPECIFIED)
{
    FrameInfo info;
    info.width = width;
    info.height = height;
    info.colorRange = range;
    return info;
}

TEST(PixFmtTest, SupportedFormatsAreNativePlanarYuvAndGray)
{
    // Accepted are planar YUV and gray with 8 to 16 bits a sample, little-endian where a sample
    // takes two bytes, at several chroma subsamplings. The full-range YUVJ variant counts as well.
    const std::vector<AVPixelFormat> supported = {
        AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUV422P,     AV_PIX_FMT_YUV444P,     AV_PIX_FMT_YUV410P,
        AV_PIX_FMT_YUV440P,     AV_PIX_FMT_YUVJ420P,    AV_PIX_FMT_YUV420P9LE,  AV_PIX_FMT_YUV420P10LE,
        AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P12LE, AV_PIX_FMT_YUV420P16LE, AV_PIX_FMT_GRAY8,
        AV_PIX_FMT_GRAY10LE,    AV_PIX_FMT_GRAY16LE,
    };
    // Each entry breaks some part of the rule: interleaved chroma (NV12, P010), packed samples
    // (YUYV), alpha, RGB even when planar (GBRP), a palette, one bit a pixel, floating point,
    // big-endian, hardware surfaces, Bayer and XYZ. The first and last entries are not formats at
    // all and must be refused without a lookup going out of bounds.
    const std::vector<AVPixelFormat> unsupported = {
        AV_PIX_FMT_NONE,      AV_PIX_FMT_NV12,      AV_PIX_FMT_P010LE,      AV_PIX_FMT_YUYV422,
        AV_PIX_FMT_YUVA420P,  AV_PIX_FMT_YA8,       AV_PIX_FMT_RGB24,       AV_PIX_FMT_GBRP,
        AV_PIX_FMT_PAL8,      AV_PIX_FMT_MONOWHITE, AV_PIX_FMT_GRAYF32LE,   AV_PIX_FMT_YUV420P10BE,
        AV_PIX_FMT_GRAY16BE,  AV_PIX_FMT_VAAPI,     AV_PIX_FMT_BAYER_RGGB8, AV_PIX_FMT_XYZ12LE,
        AV_PIX_FMT_NB, // one past the last format
    };
    for (AVPixelFormat format : supported) {
        EXPECT_TRUE(IsSupportedPixFmt(format)) << av_get_pix_fmt_name(format);
    }
    for (AVPixelFormat format : unsupported) {
        // The name is null for AV_PIX_FMT_NONE and AV_PIX_FMT_NB, and a null char pointer must not
        // be streamed into the message.
        const char* name = av_get_pix_fmt_name(format);
        EXPECT_FALSE(IsSupportedPixFmt(format)) << (name ? name : "unknown");
    }
}

TEST(FrameTest, CreateAllocatesItsOwnPicture)
{
    // With odd sizes the 4:2:0 chroma planes round up, here to 17x9 samples.
    FrameInfo info = Info(33, 17, AVCOL_RANGE_JPEG);
    info.colorSpace = AVCOL_SPC_BT709;
    info.colorPrimaries = AVCOL_PRI_BT709;
    info.colorTrc = AVCOL_TRC_SMPTE2084;
    info.chromaLocation = AVCHROMA_LOC_TOPLEFT;
    SP<DataVideoFF> frame = DataVideoFF::Create(AV_PIX_FMT_YUV420P10LE, info, nullptr);
    ASSERT_TRUE(frame);
    const AVFrame* av = frame->GetAVFrame();
    ASSERT_NE(av, nullptr);
    EXPECT_EQ(av->format, AV_PIX_FMT_YUV420P10LE);
    EXPECT_EQ(av->width, 33);
    EXPECT_EQ(av->height, 17);
    EXPECT_NE(av->buf[0], nullptr);
    // 17 chroma samples of two bytes each need 34 bytes. The line may be longer, since FFmpeg pads
    // lines for alignment.
    EXPECT_GE(av->linesize[1], 17 * 2);
    EXPECT_EQ(frame->GetPixelFormat(), AV_PIX_FMT_YUV420P10LE);
    EXPECT_EQ(frame->GetFrameInfo(), info);
    // The colour description reaches the AVFrame.
    EXPECT_EQ(av->color_range, AVCOL_RANGE_JPEG);
    EXPECT_EQ(av->colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(av->color_primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(av->color_trc, AVCOL_TRC_SMPTE2084);
    EXPECT_EQ(av->chroma_location, AVCHROMA_LOC_TOPLEFT);

    // A new frame has no timestamp until one is set, which NO_TIME tells apart from a real time of
    // 0.
    EXPECT_EQ(frame->GetPTS(), NO_TIME);
    frame->SetPTS(120000);
    frame->SetDuration(40000);
    EXPECT_EQ(frame->GetPTS(), 120000);
    EXPECT_EQ(frame->GetDuration(), 40000);
}

TEST(FrameTest, CreateRefusesWhatItCannotHold)
{
    EXPECT_FALSE(DataVideoFF::Create(AV_PIX_FMT_NV12, Info(16, 16), nullptr));
    EXPECT_FALSE(DataVideoFF::Create(AV_PIX_FMT_YUV420P, Info(0, 16), nullptr));
    EXPECT_FALSE(DataVideoFF::Create(AV_PIX_FMT_YUV420P, Info(16, 0), nullptr));
    // 0x80000000 is one more than INT_MAX, while AVFrame keeps its width as an int; cast without a
    // check it would become negative.
    EXPECT_FALSE(DataVideoFF::Create(AV_PIX_FMT_YUV420P, Info(0x80000000u, 16), nullptr));
    // Beyond what FFmpeg's image checks allow.
    EXPECT_FALSE(DataVideoFF::Create(AV_PIX_FMT_YUV420P, Info(1u << 30, 1u << 30), nullptr));
}

TEST(FrameTest, CreateFromSourceSharesItsPicture)
{
    AVFrame* source = av_frame_alloc();
    ASSERT_NE(source, nullptr);
    source->format = AV_PIX_FMT_YUV422P;
    source->width = 20;
    source->height = 10;
    // av_frame_get_buffer works from the format, width and height, so these have to be set first.
    // An alignment of 0 lets FFmpeg choose.
    ASSERT_EQ(av_frame_get_buffer(source, 0), 0);
    FillPattern(*source, 5);

    SP<DataVideoFF> shared = DataVideoFF::Create(AV_PIX_FMT_YUV422P, Info(20, 10), source);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->GetAVFrame()->data[0], source->data[0]);
    // One reference belongs to the source and one to the new frame; no sample has been copied so
    // far.
    EXPECT_EQ(av_buffer_get_ref_count(source->buf[0]), 2);

    // Filling the shared picture writes into a copy of its own.
    shared->Fill(Color::Black());
    EXPECT_NE(shared->GetAVFrame()->data[0], source->data[0]);
    // The pattern value at x = 3, y = 4 is 5 + 124 + 21 = 150. Finding it here shows that Fill did
    // not write through to the shared buffer.
    EXPECT_EQ(GetSample(*source, 0, 3, 4), (5u + 31u * 4 + 7u * 3) & 255u);
    // The range was left unspecified, which Fill treats as limited, so black is 16 and not 0.
    EXPECT_EQ(GetSample(*shared->GetAVFrame(), 0, 3, 4), 16u);

    // The description must match the frame.
    EXPECT_THROW(DataVideoFF::Create(AV_PIX_FMT_YUV420P, Info(20, 10), source), Exception);
    // A mismatch with the source throws instead of giving null, whether the format, the width or
    // the height differs.
    EXPECT_THROW(DataVideoFF::Create(AV_PIX_FMT_YUV422P, Info(21, 10), source), Exception);
    EXPECT_THROW(DataVideoFF::Create(AV_PIX_FMT_YUV422P, Info(20, 11), source), Exception);
    // Create took its own reference and left the source with the caller, so the test still has to
    // free it.
    av_frame_free(&source);
}

// Every sample of every plane holds the expected value.
void ExpectPlanes(const AVFrame& frame, unsigned luma, unsigned cb, unsigned cr)
{
    // Indexed by plane. A gray frame has a single plane, so the two chroma values are not looked
    // at for it.
    const unsigned expected[3] = {luma, cb, cr};
    for (int p = 0; p < PlaneCount(frame); ++p) {
        int wrong = 0;
        for (int y = 0; y < PlaneHeight(frame, p); ++y) {
            for (int x = 0; x < PlaneWidth(frame, p); ++x) {
                // The counter is only reached when the sample differs, so it counts all wrong
                // samples while only the first is printed in detail. A fully wrong plane then
                // gives two messages instead of thousands.
                if (GetSample(frame, p, x, y) != expected[p] && wrong++ == 0) {
                    ADD_FAILURE() << "plane " << p << " (" << x << ", " << y << ") = " << GetSample(frame, p, x, y)
                                  << ", expected " << expected[p];
                }
            }
        }
        EXPECT_EQ(wrong, 0) << "plane " << p;
    }
}

TEST(FrameTest, FillWritesBlackOfEachDepthAndRange)
{
    struct Case {
        AVPixelFormat format;
        AVColorRange range;
        unsigned luma;
        unsigned chroma;
    };
    // Limited black is 16 shifted up by the bits beyond 8, so 64 at 10 bits and 256 at 12;
    // full-range black is 0. Neutral chroma is half the scale in either range: 128, 512, 2048 or
    // 32768. An unspecified range behaves as limited. The chroma column of the gray formats is a
    // filler.
    const std::vector<Case> cases = {
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, 16, 128},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 16, 128},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, 0, 128},
        {AV_PIX_FMT_YUV422P, AVCOL_RANGE_MPEG, 16, 128},
        {AV_PIX_FMT_YUV444P, AVCOL_RANGE_JPEG, 0, 128},
        {AV_PIX_FMT_YUV410P, AVCOL_RANGE_MPEG, 16, 128},
        {AV_PIX_FMT_GRAY8, AVCOL_RANGE_MPEG, 16, 0},
        {AV_PIX_FMT_GRAY8, AVCOL_RANGE_JPEG, 0, 0},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_UNSPECIFIED, 64, 512},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_JPEG, 0, 512},
        {AV_PIX_FMT_YUV422P10LE, AVCOL_RANGE_MPEG, 64, 512},
        {AV_PIX_FMT_YUV444P10LE, AVCOL_RANGE_JPEG, 0, 512},
        {AV_PIX_FMT_YUV420P12LE, AVCOL_RANGE_MPEG, 256, 2048},
        {AV_PIX_FMT_GRAY10LE, AVCOL_RANGE_MPEG, 64, 0},
        {AV_PIX_FMT_YUV444P16LE, AVCOL_RANGE_JPEG, 0, 32768},
    };
    // Odd sizes: the chroma planes' last column and row come from rounding up.
    for (const Case& c : cases) {
        // For 4:2:0 these sizes give chroma planes of 17x9, 1x1 and 32x1, which covers rounding up
        // in both directions and planes of a single sample or row.
        for (auto size : {std::pair<uint32_t, uint32_t>{33, 17}, {1, 1}, {64, 2}}) {
            SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.format)) + " range " + std::to_string(c.range) + " " +
                         std::to_string(size.first) + "x" + std::to_string(size.second));
            SP<DataVideoFF> frame = DataVideoFF::Create(c.format, Info(size.first, size.second, c.range), nullptr);
            ASSERT_TRUE(frame);
            // The picture is patterned first so that a sample Fill skips shows up as an old value
            // rather than as whatever the allocation held.
            FillPattern(*frame->GetAVFrame(), 1);
            frame->Fill(Color::Black());
            ExpectPlanes(*frame->GetAVFrame(), c.luma, c.chroma, c.chroma);
        }
    }
}

TEST(FrameTest, FillConvertsNominalColours)
{
    struct Case {
        AVPixelFormat format;
        AVColorRange range;
        Color color;
        unsigned y, cb, cr;
    };
    // Limited 8-bit luma is 16 + 219y and chroma 128 + 224c, scaled by 4 at 10 bits. In the
    // full-range 10-bit case, 1023 * 0.5 = 511.5 rounds to 512, 1023 * 0.75 = 767.25 to 767 and
    // 1023 * 0.25 = 255.75 to 256. Clamping goes to the ends of the sample range, not to the
    // nominal limits: limited luma 5.0 gives 1023 and not 940. NaN ends up as 0.
    const std::vector<Case> cases = {
        // White and the chroma extremes, limited: 235, 16 and 240.
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, Color{1.0, -0.5, 0.5}, 235, 16, 240},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, Color{1.0, -0.5, 0.5}, 940, 64, 960},
        // Full range: (2^d - 1) y and (0.5 + c)(2^d - 1), rounded.
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, Color{1.0, -0.5, 0.5}, 255, 0, 255},
        {AV_PIX_FMT_YUV444P10LE, AVCOL_RANGE_JPEG, Color{0.5, 0.25, -0.25}, 512, 767, 256},
        // Out of range and NaN clamp into the sample range.
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, Color{2.0, -3.0, std::nan("")}, 255, 0, 0},
        {AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, Color{5.0, 0.0, 0.0}, 1023, 512, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(av_get_pix_fmt_name(c.format));
        SP<DataVideoFF> frame = DataVideoFF::Create(c.format, Info(7, 5, c.range), nullptr);
        ASSERT_TRUE(frame);
        frame->Fill(c.color);
        ExpectPlanes(*frame->GetAVFrame(), c.y, c.cb, c.cr);
    }
}

} // namespace

// Subsampled chroma meets the luma where the decoder put it, whatever the
// width, crop offset, mirror or turn: the RGB conversion of odd widths and
// of pictures cropped at odd offsets against a plain conversion written
// here (not libswscale), band by band as for the whole picture, and the
// transforms keeping the chroma of every luma sample (the RGB of a
// transformed picture is the transformed RGB of the picture).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "rgb_convert.h"
#include "transforms.h"

using namespace Velkor::Photo::detail;

namespace {

uint32_t Get(const Plane& plane, uint32_t x, uint32_t y, int bytes)
{
    if (bytes == 1) {
        return plane.data[size_t(y) * plane.width + x];
    }
    uint16_t v;
    std::memcpy(&v, &plane.data[(size_t(y) * plane.width + x) * 2], 2);
    return v;
}

void Set(Plane& plane, uint32_t x, uint32_t y, int bytes, uint32_t v)
{
    if (bytes == 1) {
        plane.data[size_t(y) * plane.width + x] = uint8_t(v);
    } else {
        const uint16_t s = uint16_t(v);
        std::memcpy(&plane.data[(size_t(y) * plane.width + x) * 2], &s, 2);
    }
}

// Chroma that changes steadily from sample to sample (a ramp, so that
// interpolated chroma is known in between) and luma of fine detail; values
// at 8 bits, scaled to the depth.
Picture RampPicture(AVPixelFormat format, uint32_t w, uint32_t h, uint32_t phaseX = 0, uint32_t phaseY = 0)
{
    Picture pic = MakePicture(format, w, h, phaseX, phaseY);
    pic.colorRange = AVCOL_RANGE_MPEG;
    pic.colorSpace = AVCOL_SPC_BT709;
    const uint32_t scale = 1u << (pic.bitDepth - 8);
    for (int p = 0; p < pic.planeCount; ++p) {
        Plane& pl = pic.planes[p];
        for (uint32_t y = 0; y < pl.height; ++y) {
            for (uint32_t x = 0; x < pl.width; ++x) {
                uint32_t v = p == 0 ? 60 + (x * 37 + y * 23) % 140 : p == 1 ? 40 + 7 * x + 3 * y : 220 - 5 * x - 4 * y;
                Set(pl, x, y, pic.bytesPerSample, v * scale);
            }
        }
    }
    return pic;
}

// The chroma of plane p at luma sample (x, y): nearest is the sample that
// covers it; interpolated, the ramp between the chroma samples, which
// libswscale places in the middle of the luma they cover (-1 where that is
// outside the chroma samples' span, which the interpolating filters fill
// their own way).
double ChromaAt(const Picture& pic, int p, uint32_t x, uint32_t y, ChromaFilter filter)
{
    const Plane& pl = pic.planes[p];
    if (filter == ChromaFilter::Nearest) {
        return Get(pl, (x + pic.chromaPhaseX) >> pic.log2ChromaW, (y + pic.chromaPhaseY) >> pic.log2ChromaH,
                   pic.bytesPerSample);
    }
    const double u = pic.log2ChromaW ? (x + pic.chromaPhaseX) / 2.0 - 0.25 : x;
    const double v = pic.log2ChromaH ? (y + pic.chromaPhaseY) / 2.0 - 0.25 : y;
    // Bicubic reads two samples on each side.
    const double reach = filter == ChromaFilter::Bicubic ? 1 : 0;
    if (u < reach || v < reach || u > pl.width - 1 - reach || v > pl.height - 1 - reach) {
        return -1;
    }
    const uint32_t u0 = uint32_t(u), v0 = uint32_t(v);
    const uint32_t u1 = std::min(u0 + 1, pl.width - 1), v1 = std::min(v0 + 1, pl.height - 1);
    const double fu = u - u0, fv = v - v0;
    auto g = [&](uint32_t a, uint32_t b) { return double(Get(pl, a, b, pic.bytesPerSample)); };
    return (1 - fv) * ((1 - fu) * g(u0, v0) + fu * g(u1, v0)) + fv * ((1 - fu) * g(u0, v1) + fu * g(u1, v1));
}

// YCbCr (BT.709, limited range) to RGB of the output depth (8, or 16 for
// deeper pictures) by ITU-T H.273 and BT.709's equations; -1 where the
// chroma is not known (see ChromaAt).
std::vector<int> ReferenceRgb(const Picture& pic, ChromaFilter filter)
{
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    const double scale = double(1u << (pic.bitDepth - 8));
    const double outMax = pic.bitDepth > 8 ? 65535 : 255;
    std::vector<int> out;
    for (uint32_t y = 0; y < pic.height; ++y) {
        for (uint32_t x = 0; x < pic.width; ++x) {
            const double cbs = ChromaAt(pic, 1, x, y, filter), crs = ChromaAt(pic, 2, x, y, filter);
            if (cbs < 0 || crs < 0) {
                out.insert(out.end(), {-1, -1, -1});
                continue;
            }
            const double ey = (Get(pic.planes[0], x, y, pic.bytesPerSample) / scale - 16) / 219;
            const double cb = (cbs / scale - 128) / 224, cr = (crs / scale - 128) / 224;
            const double r = ey + 2 * (1 - kr) * cr, b = ey + 2 * (1 - kb) * cb;
            const double g = (ey - kr * r - kb * b) / kg;
            for (double c : {r, g, b}) {
                out.push_back(int(std::lround(std::min(1.0, std::max(0.0, c)) * outMax)));
            }
        }
    }
    return out;
}

std::vector<int> Samples(const std::vector<uint8_t>& rgb, int bitDepth)
{
    std::vector<int> out;
    if (bitDepth == 8) {
        out.assign(rgb.begin(), rgb.end());
        return out;
    }
    for (size_t i = 0; i + 1 < rgb.size(); i += 2) {
        uint16_t v;
        std::memcpy(&v, &rgb[i], 2);
        out.push_back(v);
    }
    return out;
}

// The largest difference where the reference knows the colour, and how
// many samples it knows.
int MaxDiff(const std::vector<int>& ours, const std::vector<int>& ref, size_t& known)
{
    int worst = 0;
    known = 0;
    for (size_t i = 0; i < ref.size() && i < ours.size(); ++i) {
        if (ref[i] >= 0) {
            worst = std::max(worst, std::abs(ours[i] - ref[i]));
            ++known;
        }
    }
    return ours.size() == ref.size() ? worst : 1 << 20;
}

} // namespace

// Odd widths and heights and both chroma phases, in 4:2:0 and 4:2:2 at 8
// and 10 bits, with each chroma filter: within rounding of the plain
// conversion, and band by band as in one pass.
TEST(ChromaPhase, RgbConversionMatchesThePlainConversion)
{
    struct Case {
        AVPixelFormat format;
        uint32_t w, h, phaseX, phaseY;
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, 28, 20, 0, 0},     {AV_PIX_FMT_YUV420P, 29, 21, 0, 0},
        {AV_PIX_FMT_YUV420P, 29, 20, 1, 0},     {AV_PIX_FMT_YUV420P, 28, 21, 1, 1},
        {AV_PIX_FMT_YUV420P, 30, 20, 0, 1},     {AV_PIX_FMT_YUV420P, 1, 3, 1, 1},
        {AV_PIX_FMT_YUV422P, 29, 12, 0, 0},     {AV_PIX_FMT_YUV422P, 28, 12, 1, 0},
        {AV_PIX_FMT_YUV420P10LE, 29, 21, 1, 0}, {AV_PIX_FMT_YUV420P10LE, 31, 20, 0, 1},
    };
    for (const Case& c : cases) {
        const Picture pic = RampPicture(c.format, c.w, c.h, c.phaseX, c.phaseY);
        // Three 8-bit levels for interpolated chroma: libswscale's filters are
        // not exactly linear between the samples.
        const int level = pic.bitDepth > 8 ? 257 : 1;
        for (ChromaFilter filter : {ChromaFilter::Nearest, ChromaFilter::Bilinear, ChromaFilter::Bicubic}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " format " + std::to_string(int(c.format)) +
                         " phase " + std::to_string(c.phaseX) + "," + std::to_string(c.phaseY) + " " +
                         ChromaFilterName(filter));
            const std::vector<uint8_t> whole = ConvertWholePictureToRgb(pic, filter);
            const std::vector<int> ref = ReferenceRgb(pic, filter);
            size_t known = 0;
            EXPECT_LE(MaxDiff(Samples(whole, pic.bitDepth > 8 ? 16 : 8), ref, known),
                      (filter == ChromaFilter::Nearest ? 1 : 3) * level);
            if (c.w > 4 && c.h > 4) {
                EXPECT_GT(known, ref.size() / 3); // the check covers most of the picture
            }
            RgbConverter converter(pic, filter);
            std::vector<uint8_t> banded(whole.size());
            for (uint32_t y = 0; y < c.h; y += 3) {
                converter.ConvertRows(y, std::min(3u, c.h - y), banded.data() + y * converter.RowBytes(),
                                      converter.RowBytes());
            }
            EXPECT_TRUE(banded == whole);
        }
    }
}

namespace {

// An RGB picture of the reference conversion, and the transforms done on it.
struct Rgb {
    uint32_t w = 0, h = 0;
    std::vector<int> s; // 3 a pixel
    const int* At(uint32_t x, uint32_t y) const { return &s[(size_t(y) * w + x) * 3]; }
};

Rgb Transformed(const Rgb& in, const Velkor::Heif::Transform& t)
{
    Rgb out;
    const bool turned = t.kind == Velkor::Heif::Transform::ROTATE && t.quarterTurns != 2;
    out.w = t.kind == Velkor::Heif::Transform::CROP ? t.rect.width : turned ? in.h : in.w;
    out.h = t.kind == Velkor::Heif::Transform::CROP ? t.rect.height : turned ? in.w : in.h;
    for (uint32_t y = 0; y < out.h; ++y) {
        for (uint32_t x = 0; x < out.w; ++x) {
            uint32_t sx = x, sy = y;
            if (t.kind == Velkor::Heif::Transform::CROP) {
                sx = x + t.rect.left;
                sy = y + t.rect.top;
            } else if (t.kind == Velkor::Heif::Transform::MIRROR) {
                sx = t.mirrorMode == 1 ? in.w - 1 - x : x;
                sy = t.mirrorMode == 0 ? in.h - 1 - y : y;
            } else if (t.quarterTurns == 1) { // anticlockwise: the right column becomes the top row
                sx = in.w - 1 - y;
                sy = x;
            } else if (t.quarterTurns == 2) {
                sx = in.w - 1 - x;
                sy = in.h - 1 - y;
            } else {
                sx = y;
                sy = in.h - 1 - x;
            }
            out.s.insert(out.s.end(), in.At(sx, sy), in.At(sx, sy) + 3);
        }
    }
    return out;
}

Velkor::Heif::Transform CropT(uint32_t left, uint32_t top, uint32_t w, uint32_t h)
{
    Velkor::Heif::Transform t;
    t.kind = Velkor::Heif::Transform::CROP;
    t.rect = CropRect{left, top, w, h};
    return t;
}
Velkor::Heif::Transform MirrorT(unsigned mode)
{
    Velkor::Heif::Transform t;
    t.kind = Velkor::Heif::Transform::MIRROR;
    t.mirrorMode = mode;
    return t;
}
Velkor::Heif::Transform TurnT(unsigned quarterTurns)
{
    Velkor::Heif::Transform t;
    t.kind = Velkor::Heif::Transform::ROTATE;
    t.quarterTurns = quarterTurns;
    return t;
}

// Chroma that differs from each sample to the next, so that a luma sample
// given its neighbour's chroma shows.
Picture BusyPicture(AVPixelFormat format, uint32_t w, uint32_t h)
{
    Picture pic = RampPicture(format, w, h);
    for (int p = 1; p < pic.planeCount; ++p) {
        Plane& pl = pic.planes[p];
        for (uint32_t y = 0; y < pl.height; ++y) {
            for (uint32_t x = 0; x < pl.width; ++x) {
                Set(pl, x, y, pic.bytesPerSample, 16 + (x * 71 + y * 43 + uint32_t(p) * 29) % 224);
            }
        }
    }
    return pic;
}

} // namespace

// Odd crop offsets, mirrors and turns of odd-sized pictures, alone and in
// sequence, in 4:2:0 and (turned through 4:4:4) 4:2:2: the nearest-chroma
// RGB of the result, by the row transforms and by the sample-by-sample
// ones, is the reference RGB of the picture transformed alike; and the
// YUV4MPEG2 of a cropped picture keeps the format's plane sizes.
TEST(ChromaPhase, TransformsKeepEachLumaSampleItsChroma)
{
    using T = std::vector<Velkor::Heif::Transform>;
    const struct {
        const char* name;
        T transforms;
    } cases[] = {
        {"crop at odd offsets, even size", {CropT(1, 3, 20, 14)}},
        {"crop at odd offsets, odd size", {CropT(3, 1, 21, 15)}},
        {"crop at an odd left offset only", {CropT(5, 2, 18, 9)}},
        {"left-right mirror", {MirrorT(1)}},
        {"top-bottom mirror", {MirrorT(0)}},
        {"quarter turn", {TurnT(1)}},
        {"half turn", {TurnT(2)}},
        {"three quarters", {TurnT(3)}},
        {"crop then turn", {CropT(1, 1, 22, 17), TurnT(1)}},
        {"mirror then crop", {MirrorT(1), CropT(2, 3, 19, 12)}},
        {"turn, mirror and crop", {TurnT(3), MirrorT(0), CropT(1, 2, 15, 20)}},
    };
    WorkerPool pool(2);
    for (AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P}) {
        for (uint32_t w : {29u, 30u}) {
            const Picture pic = BusyPicture(format, w, 23);
            Rgb ref{pic.width, pic.height, ReferenceRgb(pic, ChromaFilter::Nearest)};
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(w) + ", format " +
                             std::to_string(int(format)));
                Rgb expected = ref;
                for (const auto& t : c.transforms) {
                    expected = Transformed(expected, t);
                }
                const Picture samples = ApplyTransforms(pic, c.transforms);
                RowPicture copy = OwnRows(Picture(pic));
                const RowPicture rows = ApplyTransforms(std::move(copy), c.transforms, pool);
                ASSERT_EQ(samples.width, expected.w);
                ASSERT_EQ(rows.height, expected.h);
                size_t known = 0;
                EXPECT_LE(MaxDiff(Samples(ConvertWholePictureToRgb(samples, ChromaFilter::Nearest), 8), expected.s, known),
                          1);
                RgbConverter converter(rows, ChromaFilter::Nearest);
                std::vector<uint8_t> rgb(converter.RowBytes() * rows.height);
                converter.ConvertRows(0, rows.height, rgb.data(), converter.RowBytes());
                EXPECT_LE(MaxDiff(Samples(rgb, 8), expected.s, known), 1);
                EXPECT_EQ(known, expected.s.size());
            }
        }
    }
    const Picture cropped = Crop(BusyPicture(AV_PIX_FMT_YUV420P, 29, 23), CropRect{1, 1, 20, 14});
    EXPECT_EQ(cropped.planes[1].width, 11u); // chroma of luma columns 1 to 20 of the picture
    EXPECT_EQ(EncodeY4M(cropped).size(), Y4MHeader(cropped).size() + 20 * 14 + 2 * 10 * 7);
}

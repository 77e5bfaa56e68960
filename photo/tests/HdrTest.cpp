// The HDR rendition against a plain reference: the gain map's geometry
// through the transforms, Apple's and ISO 21496-1's formulas, PQ, and the
// primaries of ICC profiles.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "hdr.h"
#include "transforms.h"

using namespace Velkor::Photo::detail;
using Velkor::Photo::GainMapKind;
using Velkor::Photo::GainMapMetadata;
using Velkor::Heif::Transform;

namespace {

// A gray picture whose sample is 100 * y + x.
Picture Numbered(uint32_t w, uint32_t h)
{
    // The rows are packed at w * 2 bytes with no padding. A sample names its own pixel as long as
    // the picture is at most 100 wide, so 302 can only be row 3, column 2.
    Picture p = MakePicture(AV_PIX_FMT_GRAY16, w, h);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            StoreSample(p.planes[0].data.data() + size_t(y) * w * 2, x, 2, 100 * y + x);
        }
    }
    return p;
}

Transform Rotate(unsigned turns)
{
    Transform t;
    t.kind = Transform::ROTATE;
    t.quarterTurns = turns;
    return t;
}
Transform Mirror(unsigned mode)
{
    Transform t;
    t.kind = Transform::MIRROR;
    t.mirrorMode = mode;
    return t;
}
Transform Crop(uint32_t l, uint32_t t, uint32_t w, uint32_t h)
{
    Transform c;
    c.kind = Transform::CROP;
    c.rect = {l, t, w, h};
    return c;
}

TEST(Hdr, OutputPixelsTraceBackThroughTheTransforms)
{
    // Every pixel of the transformed picture, traced back to the picture
    // before the transforms, lands on the sample ApplyTransforms put there.
    const std::vector<std::vector<Transform>> lists = {
        {Rotate(1)}, {Rotate(2)}, {Rotate(3)}, {Mirror(0)}, {Mirror(1)}, {Crop(1, 2, 3, 2)},
        {Rotate(1), Mirror(0)}, {Mirror(1), Rotate(3), Crop(0, 1, 4, 3)}, {Crop(1, 0, 4, 3), Rotate(1), Mirror(1)},
    };
    // Unequal sides make a forgotten swap show up: a quarter turn must turn 5 x 4 into 4 x 5.
    const uint32_t w = 5, h = 4;
    const Picture source = Numbered(w, h);
    for (size_t k = 0; k < lists.size(); ++k) {
        const Picture out = ApplyTransforms(source, lists[k]);
        uint32_t ow = 0, oh = 0;
        const Affine forward = TransformsForward(lists[k], w, h, &ow, &oh);
        // The loops below read and trace by the size of out, so a wrong size ends the test here
        // instead of producing a mismatch for each pixel.
        ASSERT_EQ(ow, out.width) << k;
        ASSERT_EQ(oh, out.height) << k;
        const Affine inverse = TransformsInverse(lists[k], w, h);
        for (uint32_t y = 0; y < out.height; ++y) {
            for (uint32_t x = 0; x < out.width; ++x) {
                double sx, sy, bx, by;
                // The trace uses pixel centers, since a corner can land on the border of the next
                // pixel. Mirroring x = 0 in a width of 5 gives 5, outside the picture, while the
                // center 0.5 gives 4.5, whose floor is the right column 4.
                inverse.Apply(x + 0.5, y + 0.5, sx, sy);
                const uint32_t expected =
                    LoadSample(out.planes[0].data.data() + size_t(y) * out.width * 2, x, 2);
                EXPECT_EQ(100 * uint32_t(std::floor(sy)) + uint32_t(std::floor(sx)), expected) << k << " at " << x
                                                                                                 << "," << y;
                // Going forward again from the traced point must return to the same center, which
                // ties the two matrices to each other and not just to the samples.
                forward.Apply(sx, sy, bx, by);
                EXPECT_DOUBLE_EQ(bx, x + 0.5);
                EXPECT_DOUBLE_EQ(by, y + 0.5);
            }
        }
    }
}

// The reference: plain doubles, the formulas as written.
double Srgb(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
// Takes absolute luminance, with 10000 cd/m2 as 1. The clamp matters because the ISO formula
// subtracts an offset and can go below zero, and a negative base with a fractional exponent would
// give NaN.
double Pq(double nits)
{
    const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    const double p = std::pow(std::max(0.0, nits) / 10000, m1);
    return std::pow((c1 + c2 * p) / (1 + c3 * p), m2);
}
// The map sample at map position (mx, my), bilinear with the edges repeated.
double Bilinear(const GainMapSamples& m, unsigned c, double mx, double my)
{
    // Clamping the indices keeps the x0 + 1 and y0 + 1 neighbors inside the map. On the last
    // column fx is 0, so the repeated sample adds nothing.
    auto at = [&](int x, int y) {
        x = std::min(std::max(x, 0), int(m.width) - 1);
        y = std::min(std::max(y, 0), int(m.height) - 1);
        return m.samples[(size_t(y) * m.width + size_t(x)) * m.channels + c] / 65535.0;
    };
    // Positions are clamped before the floor, so -0.25 reads sample 0 alone rather than a blend
    // with a negative fraction.
    mx = std::min(std::max(mx, 0.0), double(m.width - 1));
    my = std::min(std::max(my, 0.0), double(m.height - 1));
    const int x0 = int(std::floor(mx)), y0 = int(std::floor(my));
    const double fx = mx - x0, fy = my - y0;
    return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) + fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
}

// Fills interleaved samples with a scattered but repeatable pattern, starting 12345, 20264.
// Neighbors differ strongly, so a map position that is slightly off changes the result. Unsigned
// wrap-around is harmless because 65536 divides 2^32.
GainMapSamples Map(uint32_t w, uint32_t h, unsigned channels)
{
    GainMapSamples m;
    m.width = w;
    m.height = h;
    m.channels = channels;
    for (uint32_t k = 0; k < w * h * channels; ++k) {
        m.samples.push_back(uint16_t((k * 7919u + 12345u) % 65536u));
    }
    return m;
}

// 8-bit RGB rows of a picture of w x h, every value somewhere.
std::vector<uint8_t> Sdr(uint32_t w, uint32_t h)
{
    // The k / 3 term adds the pixel index, so the bytes don't simply repeat every 256: they start
    // 0, 37, 74, then 112 instead of 111.
    std::vector<uint8_t> rows(size_t(w) * h * 3);
    for (size_t k = 0; k < rows.size(); ++k) {
        rows[k] = uint8_t(k * 37 + k / 3);
    }
    return rows;
}

PictureInfo SrgbP3()
{
    PictureInfo info;
    info.colorTrc = AVCOL_TRC_IEC61966_2_1;
    info.colorPrimaries = AVCOL_PRI_SMPTE432;
    return info;
}

TEST(Hdr, AppleAndIsoFormulasAgainstThePlainReference)
{
    const uint32_t w = 16, h = 12, mw = 8, mh = 6;
    const std::vector<uint8_t> sdr = Sdr(w, h);
    struct Case {
        const char* name;
        GainMapKind kind;
        bool multi;
        // In stops. A negative value asks for the headroom the file itself declares.
        double target;
    } cases[] = {
        {"Apple, the file's headroom", GainMapKind::Apple, false, -1},
        {"Apple, a display of 1 stop", GainMapKind::Apple, false, 1},
        {"ISO, one channel, the file's headroom", GainMapKind::Iso, false, -1},
        {"ISO, three channels, half way", GainMapKind::Iso, true, 1.25},
    };
    for (const Case& c : cases) {
        GainMapSource s;
        s.info.kind = c.kind;
        s.info.headroomStops = 2.5;
        GainMapMetadata& md = s.info.metadata;
        md.multiChannel = c.multi;
        md.baseHdrHeadroom = 0.5;
        md.alternateHdrHeadroom = 2.0;
        // Each channel gets its own range and gamma, so mixing up channels in the three-channel
        // case changes the output. The single-channel case uses index 0 for all of R, G and B.
        for (int k = 0; k < 3; ++k) {
            md.gainMapMin[k] = -0.5 + 0.1 * k;
            md.gainMapMax[k] = 2.0 - 0.2 * k;
            md.gamma[k] = 0.5 + k;
            md.baseOffset[k] = 1 / 64.0;
            md.alternateOffset[k] = 1 / 32.0;
        }
        const GainMapSamples map = Map(mw, mh, c.multi ? 3 : 1);
        // An identity transform and no offset: the 8 x 6 map covers the whole 16 x 12 picture, two
        // pixels to a map sample each way.
        const MapGeometry geometry = MakeMapGeometry(Affine(), w, h, mw, mh, 0, 0);
        const HdrRendition hdr(SrgbP3(), &s, map, geometry, c.target);
        EXPECT_EQ(hdr.Primaries(), 12);
        std::vector<uint16_t> out(size_t(w) * h * 3);
        hdr.Rows(0, h, w, sdr.data(), w * 3, 1, reinterpret_cast<uint8_t*>(out.data()), w * 6, 3);
        int worst = 0;
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                // Pixel centers are scaled to the map and shifted back by half a sample. Here x =
                // 0 gives -0.25, clamped to the edge, and x = 1 gives 0.25, three quarters of
                // sample 0 and one quarter of sample 1.
                const double mx = (x + 0.5) * mw / w - 0.5, my = (y + 0.5) * mh / h - 0.5;
                for (unsigned ch = 0; ch < 3; ++ch) {
                    const size_t i = (size_t(y) * w + x) * 3 + ch;
                    const double linear = Srgb(sdr[i] / 255.0);
                    const double g = Bilinear(map, c.multi ? ch : 0, mx, my);
                    double hdrLinear;
                    if (c.kind == GainMapKind::Apple) {
                        // The display can lower the headroom but not raise it above the file's 2.5
                        // stops. A target of 1 gives a factor of 2, so a full map sample doubles
                        // the light and a zero sample leaves it unchanged.
                        const double headroom = std::exp2(c.target < 0 ? 2.5 : std::min(2.5, c.target));
                        hdrLinear = linear * (1 + (headroom - 1) * Srgb(g));
                    } else {
                        const unsigned k = c.multi ? ch : 0;
                        // The stored sample is gamma encoded, so it is undone before mixing
                        // between the minimum and maximum, which are log2 gains.
                        const double gp = std::pow(g, 1 / md.gamma[k]);
                        const double l = md.gainMapMin[k] * (1 - gp) + md.gainMapMax[k] * gp;
                        const double target = c.target < 0 ? 2.0 : c.target;
                        // The share of the gain to apply, from 0 at the base headroom 0.5 to 1 at
                        // the alternate headroom 2.0. The target 1.25 gives 0.75 / 1.5 = 0.5.
                        const double weight = std::min(1.0, std::max(0.0, (target - 0.5) / (2.0 - 0.5)));
                        // With linear = 1, a gain of 2 stops and weight 0.5, this is 1.015625 * 2
                        // - 0.03125 = 2.
                        hdrLinear = (linear + md.baseOffset[k]) * std::exp2(l * weight) - md.alternateOffset[k];
                    }
                    const long expected = std::lround(Pq(hdrLinear * 203) * 65535);
                    worst = std::max(worst, int(std::labs(expected - long(out[i]))));
                }
            }
        }
        // Two steps of 65535 leave room for rounding in the rendition, while the reference works
        // in doubles.
        EXPECT_LE(worst, 2) << c.name;
    }
}

TEST(Hdr, WithoutAGainMapTheSdrPictureInPq)
{
    // SDR white is 203 cd/m2: PQ 0.58069.
    const uint8_t white[] = {255, 255, 255, 0, 0, 0, 128, 64, 32};
    uint16_t out[9];
    PictureInfo info = SrgbP3();
    const HdrRendition hdr(info, nullptr, GainMapSamples(), MapGeometry(), -1);
    hdr.Rows(0, 1, 3, white, 9, 1, reinterpret_cast<uint8_t*>(out), 18, 3);
    // The constant has only five decimals, hence the tolerance. Black in the next pixel must be
    // exactly 0, as PQ of zero light is far below half a step.
    EXPECT_NEAR(out[0], 0.58069 * 65535, 3);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(out[8], std::lround(Pq(Srgb(32 / 255.0) * 203) * 65535));
    // HLG cannot be taken to SDR-relative light here.
    info.colorTrc = AVCOL_TRC_ARIB_STD_B67;
    EXPECT_THROW(HdrRendition(info, nullptr, GainMapSamples(), MapGeometry(), -1), std::exception);
}

// An ICC profile that holds only its rXYZ, gXYZ and bXYZ tags.
std::vector<uint8_t> Colorants(const double xyz[3][3])
{
    // 128 bytes of header, a 4-byte tag count, three 12-byte directory entries, then three 20-byte
    // values: 228 bytes in all. The header stays zero.
    std::vector<uint8_t> icc(132 + 3 * 12 + 3 * 20);
    // ICC numbers are big-endian, so the highest byte goes first whatever the host's order.
    auto put = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) {
            icc[at + k] = uint8_t(v >> (24 - 8 * k));
        }
    };
    put(128, 3);
    const char* names[3] = {"rXYZ", "gXYZ", "bXYZ"};
    for (int c = 0; c < 3; ++c) {
        const size_t tag = 132 + 12 * size_t(c), data = 132 + 36 + 20 * size_t(c);
        std::memcpy(&icc[tag], names[c], 4);
        // A directory entry is the signature, the offset from the start of the profile, and the
        // size. The values start at 168, 188 and 208.
        put(tag + 4, uint32_t(data));
        put(tag + 8, 20);
        std::memcpy(&icc[data], "XYZ ", 4);
        for (int i = 0; i < 3; ++i) {
            // Signed 16.16 fixed point after the type signature and four reserved zero bytes:
            // 0.515121 becomes 33759. Going through int32_t keeps negative values in two's
            // complement, so -0.001053 becomes -69, stored as FFFFFFBB.
            put(data + 8 + 4 * size_t(i), uint32_t(int32_t(std::lround(xyz[c][i] * 65536))));
        }
    }
    return icc;
}

TEST(Hdr, PrimariesOfIccProfiles)
{
    // The colorants of the published profiles: Display P3, and sRGB
    // (IEC 61966-2.1).
    const double p3[3][3] = {{0.515121, 0.241196, -0.001053}, {0.291977, 0.692245, 0.041885},
                             {0.157104, 0.066574, 0.784073}};
    const double srgb[3][3] = {{0.436066, 0.222488, 0.013916}, {0.385147, 0.716873, 0.097076},
                               {0.143066, 0.060608, 0.714096}};
    const double other[3][3] = {{0.6, 0.3, 0.0}, {0.2, 0.6, 0.1}, {0.15, 0.1, 0.7}};
    // The results are the code points FFmpeg also uses: 12 for P3, 1 for BT.709, 9 for BT.2020.
    // Colorants that match no known set give 0.
    EXPECT_EQ(IccPrimaries(Colorants(p3)), 12);
    EXPECT_EQ(IccPrimaries(Colorants(srgb)), 1);
    EXPECT_EQ(IccPrimaries(Colorants(other)), 0);
    std::vector<uint8_t> cut = Colorants(p3);
    // The directory survives whole, but the green value is cut short and the blue one, at 208,
    // lies past the end. The answer must be 0 even though red is still readable.
    cut.resize(200);
    EXPECT_EQ(IccPrimaries(cut), 0);
    PictureInfo info;
    info.icc = Colorants(p3);
    EXPECT_EQ(PicturePrimaries(info), 12);
    // The profile still says P3 here, so this shows that explicit primaries win over it.
    info.colorPrimaries = AVCOL_PRI_BT2020;
    EXPECT_EQ(PicturePrimaries(info), 9);
    info.colorPrimaries = AVCOL_PRI_UNSPECIFIED;
    info.icc.clear();
    // With neither primaries nor a profile, the answer falls back to 1, as for sRGB.
    EXPECT_EQ(PicturePrimaries(info), 1);
}

} // namespace

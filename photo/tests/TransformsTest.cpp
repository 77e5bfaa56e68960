// irot, imir and clap on small pictures whose every sample is known.

#include <gtest/gtest.h>

#include "Core/Exception.h"
#include "transforms.h"

using namespace Velkor::Photo::detail;
using Velkor::Heif::CleanApertureRect;
using Velkor::Heif::MakeFourCC;
using Velkor::Heif::Property;

namespace {

// A 4:2:0 picture whose luma sample is 10 * y + x and chroma 100 + 10 * y + x
// (Cb) and 200 + 10 * y + x (Cr).
Picture Numbered(uint32_t w, uint32_t h)
{
    Picture p = MakePicture(AV_PIX_FMT_YUV420P, w, h);
    for (int c = 0; c < 3; ++c) {
        Plane& pl = p.planes[c];
        for (uint32_t y = 0; y < pl.height; ++y) {
            for (uint32_t x = 0; x < pl.width; ++x) {
                pl.data[y * pl.width + x] = uint8_t(c * 100 + 10 * y + x);
            }
        }
    }
    return p;
}

std::vector<uint8_t> Rows(std::initializer_list<std::initializer_list<int>> rows)
{
    std::vector<uint8_t> v;
    for (auto r : rows) {
        for (int x : r) {
            v.push_back(uint8_t(x));
        }
    }
    return v;
}

TEST(Transforms, RotateAnticlockwiseAndMirrorPlaneByPlane)
{
    Picture p = Numbered(4, 2); // luma 4x2, chroma 2x1
    Picture r1 = Rotate(p, 1);
    EXPECT_EQ(r1.width, 2u);
    EXPECT_EQ(r1.height, 4u);
    // 90 degrees anticlockwise: the right column becomes the top row.
    EXPECT_EQ(r1.planes[0].data, Rows({{3, 13}, {2, 12}, {1, 11}, {0, 10}}));
    EXPECT_EQ(r1.planes[1].data, Rows({{101}, {100}}));
    EXPECT_EQ(Rotate(p, 3).planes[0].data, Rows({{10, 0}, {11, 1}, {12, 2}, {13, 3}}));
    EXPECT_EQ(Rotate(p, 2).planes[0].data, Rows({{13, 12, 11, 10}, {3, 2, 1, 0}}));
    EXPECT_EQ(Rotate(Rotate(p, 1), 3).planes[2].data, p.planes[2].data);

    // Mode 0 mirrors about a horizontal axis (top and bottom change places),
    // mode 1 about a vertical axis (left and right change places).
    EXPECT_EQ(Mirror(p, 0).planes[0].data, Rows({{10, 11, 12, 13}, {0, 1, 2, 3}}));
    EXPECT_EQ(Mirror(p, 1).planes[0].data, Rows({{3, 2, 1, 0}, {13, 12, 11, 10}}));
    EXPECT_EQ(Mirror(p, 1).planes[2].data, Rows({{201, 200}}));
}

TEST(Transforms, QuarterTurnOf422GoesThrough444)
{
    // 4x2 luma, 2x2 chroma: Cb sample (x, y) = 100 + 10 * y + x.
    Picture p = MakePicture(AV_PIX_FMT_YUV422P, 4, 2);
    for (int c = 0; c < 3; ++c) {
        Plane& pl = p.planes[c];
        for (uint32_t y = 0; y < pl.height; ++y) {
            for (uint32_t x = 0; x < pl.width; ++x) {
                pl.data[y * pl.width + x] = uint8_t(c * 100 + 10 * y + x);
            }
        }
    }
    Picture full = ChromaTo444(p);
    EXPECT_EQ(full.format, AV_PIX_FMT_YUV444P);
    EXPECT_EQ(full.planes[0].data, p.planes[0].data);
    EXPECT_EQ(full.planes[1].data, Rows({{100, 100, 101, 101}, {110, 110, 111, 111}}));
    Picture r = Rotate(p, 1);
    EXPECT_EQ(r.format, AV_PIX_FMT_YUV444P);
    EXPECT_EQ(r.width, 2u);
    EXPECT_EQ(r.height, 4u);
    EXPECT_EQ(r.planes[1].data, Rows({{101, 111}, {101, 111}, {100, 110}, {100, 110}}));
    // A half turn keeps the layout.
    EXPECT_EQ(Rotate(p, 2).format, AV_PIX_FMT_YUV422P);
}

TEST(Transforms, CleanApertureRectangles)
{
    struct Case {
        const char* name;
        uint32_t wN, wD, hN, hD;
        int32_t hoN;
        uint32_t hoD;
        int32_t voN;
        uint32_t voD;
        CropRect expected;
    } cases[] = {
        // 176x80 picture. Centred apertures: left = (176 - w) / 2.
        {"centred even", 100, 1, 60, 1, 0, 1, 0, 1, {38, 10, 100, 60}},
        // Half-sample first positions: left rounds down, top rounds half up.
        {"centred odd", 99, 1, 59, 1, 0, 1, 0, 1, {38, 11, 99, 59}},
        {"offsets", 101, 1, 61, 1, 3, 1, -5, 1, {40, 5, 101, 61}},
        {"fractional offsets", 100, 1, 60, 1, 7, 2, -9, 4, {41, 8, 100, 60}},
        {"fractional size", 201, 2, 60, 1, 0, 1, 0, 1, {37, 10, 101, 60}},
        // Apertures reaching outside keep only the inside.
        {"past the right edge", 100, 1, 60, 1, 60, 1, 0, 1, {98, 10, 78, 60}},
        {"whole picture", 176, 1, 80, 1, 0, 1, 0, 1, {0, 0, 176, 80}},
    };
    for (const Case& c : cases) {
        Property clap;
        clap.type = MakeFourCC("clap");
        clap.clapWidthN = c.wN;
        clap.clapWidthD = c.wD;
        clap.clapHeightN = c.hN;
        clap.clapHeightD = c.hD;
        clap.clapHorizOffN = c.hoN;
        clap.clapHorizOffD = c.hoD;
        clap.clapVertOffN = c.voN;
        clap.clapVertOffD = c.voD;
        CropRect r = CleanApertureRect(clap, 176, 80, 1);
        EXPECT_EQ(r.left, c.expected.left) << c.name;
        EXPECT_EQ(r.top, c.expected.top) << c.name;
        EXPECT_EQ(r.width, c.expected.width) << c.name;
        EXPECT_EQ(r.height, c.expected.height) << c.name;
    }
    Property outside;
    outside.type = MakeFourCC("clap");
    outside.clapWidthN = 10;
    outside.clapHeightN = 10;
    outside.clapHorizOffN = 200;
    outside.clapWidthD = outside.clapHeightD = outside.clapHorizOffD = outside.clapVertOffD = 1;
    outside.offset = 321;
    try {
        CleanApertureRect(outside, 176, 80, 7);
        ADD_FAILURE() << "aperture outside the picture was accepted";
    } catch (const Velkor::Exception& e) {
        EXPECT_EQ(Velkor::GetDescription(e),
                  "The clean aperture of item 7 ('clap' box at byte 321) lies outside the picture of 176x80");
    }
}

TEST(Transforms, CropTakesChromaFromTheCoveringSample)
{
    Picture p = Numbered(6, 4); // chroma 3x2
    Picture c = Crop(p, CropRect{1, 1, 3, 3});
    EXPECT_EQ(c.planes[0].data, Rows({{11, 12, 13}, {21, 22, 23}, {31, 32, 33}}));
    // Luma column 1 and row 1 lie in chroma sample (0, 0); 3x3 needs 2x2 chroma.
    EXPECT_EQ(c.planes[1].data, Rows({{100, 101}, {110, 111}}));
    EXPECT_THROW(Crop(p, CropRect{4, 0, 3, 1}), Velkor::Exception);
}

} // namespace

// The codecs beside HEVC through the public API: what the image list says
// of their items (codec, chroma, bit depth) in C++ and C, and their
// pictures, alpha included, decoded as an application decodes them.

#include <gtest/gtest.h>

#include <cstring>

#include "codec_fixtures.h"
#include "heif_writer.h"
#include "process_util.h"
#include "velkor/photo.h"
#include "velkor/photo/Photo.h"

namespace P = Velkor::Photo;

namespace {

TEST(PhotoApi, ImagesOfEveryCodecSayHowTheyAreCoded)
{
    if (VelkorTest::RunShell("command -v avifenc").status != 0) {
        GTEST_SKIP() << "avifenc not installed";
    }
    VelkorTest::TempDir dir;
    const std::string png = dir.File("a.png");
    VelkorTest::MakeTestPicture(64, 48, "-pix_fmt rgba", png,
                                "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*X/W'");
    const std::string avif = dir.File("a.avif");
    ASSERT_EQ(VelkorTest::RunShell("avifenc -s 10 --yuv 422 --depth 10 " + VelkorTest::Quote(png) + " " +
                                   VelkorTest::Quote(avif))
                  .status,
              0);

    std::unique_ptr<P::Photo> photo = P::Photo::OpenFile(avif);
    const P::ImageInfo& image = photo->Image();
    EXPECT_EQ(image.itemType, "av01");
    EXPECT_EQ(image.codec, "AV1");
    EXPECT_EQ(image.chroma, P::Chroma::Yuv422);
    EXPECT_EQ(image.bitDepth, 10);
    EXPECT_TRUE(image.hasAlpha);
    // The alpha image's samples go into the RGBA: transparent on the left,
    // opaque on the right.
    const P::Picture rgba = photo->Decode(P::PixelFormat::Rgba8, P::DecodeOptions());
    ASSERT_EQ(rgba.Width(), 64u);
    EXPECT_LT(rgba.Data()[3], 16);
    EXPECT_GT(rgba.Data()[63 * 4 + 3], 240);

    // A JPEG item, through the C API.
    const std::string ppm = dir.File("a.ppm");
    VelkorTest::MakeTestPicture(64, 48, "-pix_fmt rgb24", ppm);
    VelkorTest::HeifFixture f;
    f.items = {VelkorTest::CodecItem(f, 1, "jpeg", {}, VelkorTest::EncodeJpeg(ppm, "2x1", dir.Path()), 64, 48)};
    const std::vector<uint8_t> file = f.Write();
    velkor_photo* c = nullptr;
    ASSERT_EQ(velkor_photo_open_memory(file.data(), file.size(), &c), nullptr);
    velkor_image_info info;
    info.size = sizeof info;
    ASSERT_EQ(velkor_photo_image_info(c, 0, &info), nullptr);
    EXPECT_STREQ(info.codec, "JPEG");
    EXPECT_STREQ(info.item_type, "jpeg");
    EXPECT_EQ(info.chroma, VELKOR_CHROMA_422);
    EXPECT_EQ(info.bit_depth, 8);
    EXPECT_EQ(info.decodable, 1);
    velkor_photo_close(c);
}

// AV1 pictures with an alpha image named by the HEVC alpha URN (as by
// the MPEG-B one), and an ICC profile in the colour property: the alpha
// samples are the gray AV1 picture's, the profile goes with the image.
TEST(PhotoApi, Av1AlphaOfEitherUrnAndIccProfiles)
{
    VelkorTest::TempDir dir;
    const std::string color = dir.File("color.obu"), alpha = dir.File("alpha.obu");
    VelkorTest::MakeTestPicture(64, 48, "-c:v libaom-av1 -cpu-used 8 -still-picture 1 -pix_fmt yuv420p -f obu", color);
    VelkorTest::MakeTestPicture(64, 48, "-c:v libaom-av1 -cpu-used 8 -still-picture 1 -pix_fmt gray -f obu", alpha);
    const std::string gray = dir.File("alpha.gray");
    ASSERT_EQ(VelkorTest::RunShell("ffmpeg -hide_banner -loglevel error -y -c:v libdav1d -i " +
                                   VelkorTest::Quote(alpha) + " -f rawvideo -pix_fmt gray " + VelkorTest::Quote(gray))
                  .status,
              0);
    const std::vector<uint8_t> expected = VelkorTest::ReadBytes(gray);
    ASSERT_EQ(expected.size(), 64u * 48u);
    const std::vector<uint8_t> icc(200, 0x5A); // carried, not interpreted
    // av1C: marker and version 1, profile 0 ... 4:2:0; the alpha 4:0:0.
    const std::vector<uint8_t> av1C420 = {0x81, 0x08, 0x0C, 0x00}, av1C400 = {0x81, 0x08, 0x1C, 0x00};
    for (const char* urn : {"urn:mpeg:hevc:2015:auxid:1", "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha"}) {
        SCOPED_TRACE(urn);
        VelkorTest::HeifFixture f;
        f.items = {VelkorTest::CodecItem(f, 1, "av01", VelkorTest::Box("av1C", av1C420), VelkorTest::ReadBytes(color),
                                         64, 48),
                   VelkorTest::CodecItem(f, 2, "av01", VelkorTest::Box("av1C", av1C400), VelkorTest::ReadBytes(alpha),
                                         64, 48)};
        f.items[0].properties.push_back({f.Add(VelkorTest::IccBox(icc)), false});
        f.items[1].hidden = true;
        f.items[1].properties.push_back({f.Add(VelkorTest::AuxCBox(urn)), true});
        f.items[1].references = {{"auxl", {1}}};
        const std::vector<uint8_t> file = f.Write();
        std::unique_ptr<P::Photo> photo = P::Photo::OpenMemory(file.data(), file.size());
        EXPECT_TRUE(photo->Image().hasAlpha);
        EXPECT_EQ(photo->Icc(), icc);
        const P::Picture rgba = photo->Decode(P::PixelFormat::Rgba8, P::DecodeOptions());
        ASSERT_EQ(rgba.Width(), 64u);
        size_t mismatches = 0;
        for (uint32_t y = 0; y < 48; ++y) {
            for (uint32_t x = 0; x < 64; ++x) {
                mismatches += rgba.Data()[y * rgba.Stride() + 4 * x + 3] != expected[y * 64 + x] ? 1 : 0;
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

} // namespace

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

} // namespace

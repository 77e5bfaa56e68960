// The photo library through its public C++ and C API, as an application
// links it (libvelkor_photo.so): listing the images, decoding to RGB that is
// the PNG output's, regions that are crops of the whole picture as shown,
// metadata in the JPEG and PNG files, errors with their code and message,
// and many files decoded at once from many threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <thread>

#include <png.h>

#include "exif_fixtures.h"
#include "heif_writer.h"
#include "jpeg_reader.h"
#include "png_reader.h"
#include "process_util.h"
#include "velkor/photo.h"
#include "velkor/photo/Photo.h"

namespace P = Velkor::Photo;
using VelkorTest::FixtureItem;
using VelkorTest::HeifFixture;

namespace {


// The test files, made once per process.
struct Files {
    VelkorTest::TempDir dir;
    std::vector<uint8_t> grid;    // 170x150 grid of 64x48 tiles, turned a quarter (shown 150x170)
    std::vector<uint8_t> grid444; // the same at 4:4:4, not turned
    std::vector<uint8_t> grid40;  // 4:2:0 tiles 40 rows high: JPEG's 16-row MCUs cross the bands
    std::vector<uint8_t> grid10;  // 10 bits
    std::vector<uint8_t> tall;    // 4:2:0, 600 rows: JPEG strips of 256 rows, restart markers between
    std::vector<uint8_t> items;   // the images and metadata of one photo, see Items()
    std::vector<uint8_t> alpha;   // a picture with a premultiplied alpha image
    std::vector<uint8_t> icc;     // the ICC profile of `items`, larger than one JPEG marker
    // One picture whose nclx has code points no standard names (as a damaged
    // file may), and the same with nclx "unspecified" (2) in their place.
    std::vector<uint8_t> unnamedColour;
    std::vector<uint8_t> unspecifiedColour;
    std::vector<uint8_t> bigExif; // a picture with 108 KB of Exif, 70 KB of it the thumbnail's
};

// Big-endian TIFF with Orientation 6 in IFD 0, behind a zero offset field.
std::vector<uint8_t> ExifItem()
{
    return {0, 0, 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
}

const Files& TestFiles()
{
    static Files* files = [] {
        auto* f = new Files;
        VelkorTest::TileEncoding enc;
        VelkorTest::HeifImage grid = VelkorTest::MakeGridImage(170, 150, 64, 48, enc, f->dir.Path());
        grid.transforms = {VelkorTest::HeifTransform{VelkorTest::HeifTransform::IROT, 1}};
        f->grid = VelkorTest::WriteHeif(grid);
        VelkorTest::TileEncoding enc444;
        enc444.chroma = "444";
        f->grid444 = VelkorTest::WriteHeif(VelkorTest::MakeGridImage(170, 150, 64, 48, enc444, f->dir.Path()));
        f->grid40 = VelkorTest::WriteHeif(VelkorTest::MakeGridImage(170, 150, 64, 40, enc, f->dir.Path()));
        f->tall = VelkorTest::WriteHeif(VelkorTest::MakeGridImage(72, 600, 64, 48, enc, f->dir.Path()));
        VelkorTest::TileEncoding enc10;
        enc10.bitDepth = 10;
        f->grid10 = VelkorTest::WriteHeif(VelkorTest::MakeGridImage(170, 150, 64, 48, enc10, f->dir.Path()));

        const VelkorTest::HevcPictures stream = VelkorTest::EncodeTiles(128, 96, 64, 48, 2, 2, enc, f->dir.Path());
        for (size_t i = 0; i < 70000; ++i) {
            f->icc.push_back(uint8_t(i * 7 + i / 251));
        }
        // 1: primary, turned a quarter, with an ICC profile; 2: its
        // thumbnail; 3: another top-level image; 4: a depth map of 1; 5: Exif
        // of 1; 6: XMP of 1; 7: an AV1-coded top-level image.
        HeifFixture h;
        h.items = {VelkorTest::CodedItem(h, 1, stream, 0, 64, 48), VelkorTest::CodedItem(h, 2, stream, 1, 64, 48),
                   VelkorTest::CodedItem(h, 3, stream, 2, 64, 48), VelkorTest::CodedItem(h, 4, stream, 3, 64, 48)};
        h.items[0].properties.push_back({h.Add(VelkorTest::IrotBox(1)), true});
        h.items[0].properties.push_back({h.Add(VelkorTest::NclxBox(1, 13, 6, true)), false});
        h.items[0].properties.push_back({h.Add(VelkorTest::IccBox(f->icc)), false});
        h.items[1].references = {{"thmb", {1}}};
        h.items[3].hidden = true;
        h.items[3].references = {{"auxl", {1}}};
        h.items[3].properties.push_back({h.Add(VelkorTest::AuxCBox("urn:mpeg:hevc:2015:auxid:2")), true});
        const FixtureItem exif = VelkorTest::ExifMetadataItem(5, 1, ExifItem());
        const FixtureItem xmp = VelkorTest::XmpMetadataItem(6, 1, "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
        FixtureItem av1;
        av1.id = 7;
        av1.type = "av01";
        av1.data = {0, 1, 2, 3};
        av1.properties = {{h.Add(VelkorTest::IspeBox(64, 48)), false}};
        h.items.push_back(exif);
        h.items.push_back(xmp);
        h.items.push_back(av1);
        f->items = h.Write();

        HeifFixture big;
        big.items = {VelkorTest::CodedItem(big, 1, stream, 0, 64, 48)};
        VelkorTest::CameraExifParts camera;
        camera.thumbnailBytes = 70000;
        camera.makerNoteBytes = 3000;
        camera.appleMakerNote = true;
        camera.userCommentBytes = 35000;
        std::vector<uint8_t> payload(4, 0); // exif_tiff_header_offset 0
        const std::vector<uint8_t> tiff = VelkorTest::CameraExif(camera);
        payload.insert(payload.end(), tiff.begin(), tiff.end());
        big.items.push_back(VelkorTest::ExifMetadataItem(2, 1, payload));
        f->bigExif = big.Write();

        HeifFixture a;
        a.items = {VelkorTest::CodedItem(a, 1, stream, 0, 64, 48), VelkorTest::CodedItem(a, 2, stream, 3, 64, 48)};
        a.items[1].hidden = true;
        a.items[1].references = {{"auxl", {1}}};
        a.items[1].properties.push_back({a.Add(VelkorTest::AuxCBox("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha")), true});
        a.items[0].references = {{"prem", {2}}};
        f->alpha = a.Write();

        for (const bool unnamed : {true, false}) {
            HeifFixture c;
            c.items = {VelkorTest::CodedItem(c, 1, stream, 0, 64, 48)};
            c.items[0].properties.push_back(
                {c.Add(unnamed ? VelkorTest::NclxBox(300, 4102, 65535, true) : VelkorTest::NclxBox(2, 2, 2, true)),
                 false});
            (unnamed ? f->unnamedColour : f->unspecifiedColour) = c.Write();
        }
        return f;
    }();
    return *files;
}

std::unique_ptr<P::Photo> Open(const std::vector<uint8_t>& bytes) { return P::Photo::OpenMemory(bytes.data(), bytes.size()); }

// ---- reading the outputs back

struct Rgba8 {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> samples;
};

// A PNG (8 bits a sample) as RGBA, by libpng.
Rgba8 ReadPng(const std::vector<uint8_t>& file, std::vector<std::string>* chunks = nullptr,
              std::vector<uint8_t>* exif = nullptr)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    EXPECT_NE(png_image_begin_read_from_memory(&image, file.data(), file.size()), 0);
    image.format = PNG_FORMAT_RGBA;
    Rgba8 out;
    out.width = image.width;
    out.height = image.height;
    out.samples.resize(PNG_IMAGE_SIZE(image));
    EXPECT_NE(png_image_finish_read(&image, nullptr, out.samples.data(), 0, nullptr), 0) << image.message;
    for (size_t at = 8; chunks && at + 12 <= file.size();) {
        const size_t n = (size_t(file[at]) << 24) | (size_t(file[at + 1]) << 16) | (size_t(file[at + 2]) << 8) | file[at + 3];
        const std::string type(file.begin() + long(at) + 4, file.begin() + long(at) + 8);
        chunks->push_back(type);
        if (type == "eXIf" && exif) {
            exif->assign(file.begin() + long(at) + 8, file.begin() + long(at + 8 + n));
        }
        at += 12 + n;
    }
    return out;
}

VelkorTest::JpegFile ReadJpeg(const std::vector<uint8_t>& file)
{
    VelkorTest::JpegFile jpeg = VelkorTest::ReadJpeg(file);
    EXPECT_TRUE(jpeg.ok) << "libjpeg could not read the file";
    return jpeg;
}

std::vector<uint8_t> Packed(const P::Picture& p, int plane = 0)
{
    std::vector<uint8_t> out;
    const size_t rowBytes = p.PlaneWidth(plane) * size_t(p.Format() == P::PixelFormat::Yuv ? (p.BitDepth() > 8 ? 2 : 1)
                                                         : p.Format() == P::PixelFormat::Rgba8 ? 4
                                                         : p.Format() == P::PixelFormat::Rgb8  ? 3
                                                         : p.Format() == P::PixelFormat::Rgb16 ? 6
                                                                                               : 8);
    for (uint32_t y = 0; y < p.PlaneHeight(plane); ++y) {
        const uint8_t* row = p.Data(plane) + y * p.Stride(plane);
        out.insert(out.end(), row, row + rowBytes);
    }
    return out;
}

// Rows [y, y + h) and bytes [x * px, (x + w) * px) of a packed picture.
std::vector<uint8_t> Cut(const std::vector<uint8_t>& packed, size_t rowBytes, size_t px, const P::Region& r)
{
    std::vector<uint8_t> out;
    for (uint32_t y = r.y; y < r.y + r.height; ++y) {
        const uint8_t* row = packed.data() + y * rowBytes;
        out.insert(out.end(), row + r.x * px, row + (r.x + r.width) * px);
    }
    return out;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    return 10 * std::log10(255.0 * 255.0 / std::max(1e-9, sum / double(a.size())));
}

// ---- the tests

// Whether the process has mapped a library whose file name starts so.
bool Mapped(const std::string& library)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/" + library) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Opening and listing load no decoder; a decode loads libavcodec and no
// container library (each test runs in a process of its own).
TEST(PhotoApi, DecodersAreLoadedOnlyForADecode)
{
    std::unique_ptr<P::Photo> photo = Open(TestFiles().grid);
    EXPECT_FALSE(photo->Images().empty());
    EXPECT_FALSE(Mapped("libavcodec.so"));
    EXPECT_GT(photo->Decode(P::PixelFormat::Yuv).Width(), 0u);
    EXPECT_TRUE(Mapped("libavcodec.so"));
    EXPECT_FALSE(Mapped("libavformat.so"));
    velkor_error* error = velkor_load_decoders(); // loaded already: nothing more to do
    EXPECT_EQ(error, nullptr);
    velkor_error_free(error);
}

TEST(PhotoApi, ListsTheImagesAsShownWithTheirRoles)
{
    std::unique_ptr<P::Photo> photo = Open(TestFiles().items);
    EXPECT_EQ(photo->PrimaryItemId(), 1u);
    const std::vector<P::ImageInfo>& images = photo->Images();
    struct Expected {
        uint32_t id;
        P::ImageRole role;
        uint32_t width, height, master;
        bool decodable;
    } expected[] = {
        {1, P::ImageRole::TopLevel, 48, 64, 0, true},   // turned a quarter
        {3, P::ImageRole::TopLevel, 64, 48, 0, true},
        {7, P::ImageRole::TopLevel, 64, 48, 0, false},
        {2, P::ImageRole::Thumbnail, 64, 48, 1, true},
        {4, P::ImageRole::Auxiliary, 64, 48, 1, true},
    };
    ASSERT_EQ(images.size(), std::size(expected));
    for (size_t k = 0; k < images.size(); ++k) {
        SCOPED_TRACE("image " + std::to_string(k));
        EXPECT_EQ(images[k].itemId, expected[k].id);
        EXPECT_EQ(images[k].role, expected[k].role);
        EXPECT_EQ(images[k].width, expected[k].width);
        EXPECT_EQ(images[k].height, expected[k].height);
        EXPECT_EQ(images[k].masterItemId, expected[k].master);
        EXPECT_EQ(images[k].decodable, expected[k].decodable);
        EXPECT_EQ(images[k].primary, expected[k].id == 1);
    }
    EXPECT_EQ(images[0].bitDepth, 8);
    EXPECT_EQ(images[0].chroma, P::Chroma::Yuv420);
    EXPECT_EQ(images[4].auxiliaryKind, P::AuxiliaryKind::Depth);
    EXPECT_EQ(images[4].auxiliaryType, "urn:mpeg:hevc:2015:auxid:2");
    EXPECT_EQ(images[2].itemType, "av01");
    // What cannot be decoded says why, with the message Decode throws.
    ASSERT_FALSE(images[2].notDecodableReason.empty());
    P::DecodeOptions o;
    o.itemId = 7;
    try {
        photo->Decode(P::PixelFormat::Rgba8, o);
        ADD_FAILURE() << "decoded the AV1 item";
    } catch (const P::Error& e) {
        EXPECT_EQ(e.what(), images[2].notDecodableReason);
    }
    EXPECT_EQ(&photo->Image(0), &images[0]);
    EXPECT_THROW(photo->Image(5), P::Error); // Exif is no image

    // Metadata and colour of the primary image.
    const std::vector<uint8_t> exif = ExifItem();
    EXPECT_EQ(photo->Exif(), std::vector<uint8_t>(exif.begin() + 4, exif.end()));
    const std::vector<uint8_t> xmp = photo->Xmp();
    EXPECT_EQ(std::string(xmp.begin(), xmp.end()), "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    EXPECT_EQ(photo->Icc(), TestFiles().icc);
    EXPECT_EQ(photo->Colour().matrixCoefficients, 6);
    EXPECT_TRUE(photo->Colour().fullRange);
    EXPECT_TRUE(photo->Exif(3).empty());
}

TEST(PhotoApi, RgbIsWhatThePngHolds)
{
    for (const std::vector<uint8_t>* file : {&TestFiles().grid, &TestFiles().alpha, &TestFiles().grid444}) {
        std::unique_ptr<P::Photo> photo = Open(*file);
        for (P::ChromaUpsampling chroma : {P::ChromaUpsampling::Nearest, P::ChromaUpsampling::Bicubic}) {
            P::EncodeOptions e;
            e.chroma = chroma;
            P::DecodeOptions o;
            o.chroma = chroma;
            const Rgba8 png = ReadPng(photo->DecodeToMemory(e, o));
            const P::Picture rgba = photo->Decode(P::PixelFormat::Rgba8, o);
            ASSERT_EQ(rgba.Width(), png.width);
            ASSERT_EQ(rgba.Height(), png.height);
            EXPECT_TRUE(Packed(rgba) == png.samples);
            // 16 bits of an 8-bit picture: each sample times 257 (where no
            // division by alpha rounds at 16 bits).
            if (file == &TestFiles().alpha) {
                continue;
            }
            const P::Picture rgba16 = photo->Decode(P::PixelFormat::Rgba16, o);
            const std::vector<uint8_t> deep = Packed(rgba16);
            size_t off = 0;
            for (size_t i = 0; i < png.samples.size(); ++i) {
                uint16_t v;
                std::memcpy(&v, deep.data() + 2 * i, 2);
                off += v != png.samples[i] * 257;
            }
            EXPECT_EQ(off, 0u);
        }
    }
    // The alpha image is there, premultiplication undone in RGB, not in YUV.
    std::unique_ptr<P::Photo> photo = Open(TestFiles().alpha);
    P::Picture yuv = photo->Decode(P::PixelFormat::Yuv);
    EXPECT_TRUE(yuv.HasAlpha());
    EXPECT_TRUE(yuv.AlphaPremultiplied());
    EXPECT_EQ(yuv.AlphaBitDepth(), 8);
    EXPECT_EQ(yuv.PlaneCount(), 3);
    EXPECT_EQ(yuv.PlaneWidth(1), 32u);
    // What a move leaves is empty: every accessor answers, none crashes,
    // and encoding it is refused.
    const P::Picture taken = std::move(yuv);
    EXPECT_TRUE(taken.HasAlpha());
    EXPECT_EQ(yuv.Width(), 0u);
    EXPECT_EQ(yuv.PlaneCount(), 0);
    EXPECT_EQ(yuv.PlaneWidth(0), 0u);
    EXPECT_EQ(yuv.Data(0), nullptr);
    EXPECT_EQ(yuv.Stride(0), 0u);
    EXPECT_FALSE(yuv.HasAlpha());
    EXPECT_EQ(yuv.AlphaData(), nullptr);
    EXPECT_TRUE(yuv.Warnings().empty());
    EXPECT_THROW(P::EncodePicture(yuv, P::EncodeOptions(), [](const uint8_t*, size_t) {}), P::Error);
}

// Code points beyond those the standard names are told as they are, and
// decoded as unspecified ones (no enum is given a value it cannot hold,
// which the sanitized build checks).
TEST(PhotoApi, UnnamedColourCodePointsDecodeAsUnspecified)
{
    std::unique_ptr<P::Photo> unnamed = Open(TestFiles().unnamedColour);
    std::unique_ptr<P::Photo> unspecified = Open(TestFiles().unspecifiedColour);
    const P::ColourDescription c = unnamed->Colour();
    EXPECT_EQ(c.colourPrimaries, 300);
    EXPECT_EQ(c.transferCharacteristics, 4102);
    EXPECT_EQ(c.matrixCoefficients, 65535);
    EXPECT_TRUE(Packed(unnamed->Decode(P::PixelFormat::Rgba8)) ==
                Packed(unspecified->Decode(P::PixelFormat::Rgba8)));
    for (P::FileFormat format : {P::FileFormat::Png, P::FileFormat::Jpeg, P::FileFormat::Y4m}) {
        P::EncodeOptions e;
        e.format = format;
        EXPECT_TRUE(unnamed->DecodeToMemory(e) == unspecified->DecodeToMemory(e)) << int(format);
    }
}

// A grid over the tiles of `tiles` (its size that of the tiles' grid) with
// an alpha image of the same size, the colour premultiplied by it.
std::vector<uint8_t> GridWithAlpha(const VelkorTest::HeifImage& tiles, const VelkorTest::HevcPictures& alpha,
                                   const std::vector<VelkorTest::HeifTransform>& transforms = {})
{
    HeifFixture f;
    std::vector<std::pair<uint32_t, bool>> turns;
    for (const VelkorTest::HeifTransform& t : transforms) {
        turns.push_back({f.Add(VelkorTest::TransformBox(t)), true});
    }
    VelkorTest::AddGrid(f, 1, 10, tiles, turns);
    f.items[0].references.push_back({"prem", {2}});
    f.items.push_back(
        VelkorTest::AuxiliaryItem(f, 2, 1, alpha, tiles.outputWidth, tiles.outputHeight, VelkorTest::ALPHA_URN));
    return f.Write();
}

// Grids are converted to RGB band by band as their bands are decoded
// (without transforms, on more than one thread): the pixels are the PNG
// output's, which converts the whole decoded picture, for every chroma
// filter, for odd sizes (the last band short), 4:2:0, 4:2:2 and 4:4:4, 8
// and 10 bits, with and without alpha; and so are those of one thread and
// of transformed pictures (every turn and mirror, clean apertures at odd
// offsets), which are converted after the whole decode.
TEST(PhotoApi, GridsConvertedAsTheirBandsAreDecodedGiveThePngsRgb)
{
    const VelkorTest::TempDir dir;
    VelkorTest::TileEncoding enc, enc422, enc444;
    enc422.chroma = "422";
    enc422.bitDepth = 10;
    enc444.chroma = "444";
    const VelkorTest::HeifImage odd = VelkorTest::MakeGridImage(171, 149, 64, 48, enc, dir.Path());
    const VelkorTest::HeifImage deep422 = VelkorTest::MakeGridImage(170, 150, 64, 48, enc422, dir.Path());
    const VelkorTest::HeifImage full444 = VelkorTest::MakeGridImage(150, 100, 64, 32, enc444, dir.Path());
    const VelkorTest::HevcPictures alpha170 = VelkorTest::MakeSingleImage(170, 150, enc, dir.Path()).stream;
    const VelkorTest::HevcPictures alpha150 = VelkorTest::MakeSingleImage(150, 100, enc, dir.Path()).stream;
    const VelkorTest::HeifTransform turn{VelkorTest::HeifTransform::IROT, 1};
    const VelkorTest::HeifTransform half{VelkorTest::HeifTransform::IROT, 2};
    const VelkorTest::HeifTransform threeQuarters{VelkorTest::HeifTransform::IROT, 3};
    const VelkorTest::HeifTransform mirror{VelkorTest::HeifTransform::IMIR, 1};
    const VelkorTest::HeifTransform flip{VelkorTest::HeifTransform::IMIR, 0};
    // 101x77 of the middle, centred half a sample off: it starts at the odd
    // column 35 and row 37 of a 170x150 (or 171x149) picture.
    VelkorTest::HeifTransform clap{VelkorTest::HeifTransform::CLAP};
    clap.widthN = 101, clap.heightN = 77, clap.horizOffN = 1, clap.horizOffD = 2, clap.vertOffN = 1, clap.vertOffD = 2;
    auto withTransforms = [](VelkorTest::HeifImage image, std::vector<VelkorTest::HeifTransform> transforms) {
        image.transforms = std::move(transforms);
        return VelkorTest::WriteHeif(image);
    };
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        int channels, bitDepth; // of the PNG
    } cases[] = {
        {"4:2:0, 171x149", VelkorTest::WriteHeif(odd), 3, 8},
        {"4:2:0, 10 bits", TestFiles().grid10, 3, 16},
        {"4:2:2, 10 bits, premultiplied alpha", GridWithAlpha(deep422, alpha170), 4, 16},
        {"4:4:4, premultiplied alpha", GridWithAlpha(full444, alpha150), 4, 8},
        {"4:4:4, premultiplied alpha, turned and mirrored", GridWithAlpha(full444, alpha150, {turn, mirror}), 4, 8},
        {"4:2:0, turned", TestFiles().grid, 3, 8},
        {"4:2:0, 171x149, cut at odd offsets, then turned three quarters",
         withTransforms(odd, {clap, threeQuarters}), 3, 8},
        {"4:2:0, 171x149, mirrored, turned half, cut", withTransforms(odd, {flip, half, clap}), 3, 8},
        {"4:2:0, 171x149, turned, flipped, cut", withTransforms(odd, {turn, flip, clap}), 3, 8},
        {"4:2:2, 10 bits, premultiplied alpha, cut, turned", GridWithAlpha(deep422, alpha170, {clap, turn}), 4, 16},
        {"4:2:2, 10 bits, premultiplied alpha, mirrored, cut", GridWithAlpha(deep422, alpha170, {mirror, clap}), 4,
         16},
        {"4:4:4, premultiplied alpha, turned three quarters", GridWithAlpha(full444, alpha150, {threeQuarters}), 4, 8},
    };
    for (const auto& c : cases) {
        std::unique_ptr<P::Photo> photo = Open(c.file);
        for (P::ChromaUpsampling chroma :
             {P::ChromaUpsampling::Nearest, P::ChromaUpsampling::Bilinear, P::ChromaUpsampling::Bicubic}) {
            SCOPED_TRACE(std::string(c.name) + ", chroma " + std::to_string(int(chroma)));
            P::EncodeOptions e;
            e.chroma = chroma;
            const VelkorTest::PngSamples png = VelkorTest::ReadPngSamples(photo->DecodeToMemory(e));
            ASSERT_EQ(png.channels, c.channels);
            ASSERT_EQ(png.bitDepth, c.bitDepth);
            const bool alpha = png.channels == 4;
            const P::PixelFormat format = png.bitDepth == 16 ? (alpha ? P::PixelFormat::Rgba16 : P::PixelFormat::Rgb16)
                                                             : (alpha ? P::PixelFormat::Rgba8 : P::PixelFormat::Rgb8);
            for (unsigned threads : {0u, 1u}) {
                P::DecodeOptions o;
                o.chroma = chroma;
                o.threads = threads;
                const P::Picture rgb = photo->Decode(format, o);
                ASSERT_EQ(rgb.Width(), png.width);
                ASSERT_EQ(rgb.Height(), png.height);
                EXPECT_TRUE(Packed(rgb) == png.samples) << threads << " threads";
                // The colour description of what was converted.
                const P::ColourDescription& colour = rgb.Colour();
                const P::ColourDescription coded = photo->Decode(P::PixelFormat::Yuv, o).Colour();
                EXPECT_EQ(colour.matrixCoefficients, coded.matrixCoefficients);
                EXPECT_EQ(colour.colourPrimaries, coded.colourPrimaries);
                EXPECT_EQ(colour.fullRange, coded.fullRange);
                EXPECT_NE(coded.matrixCoefficients, 2); // said by the file or the stream
                if (png.bitDepth == 16 && !alpha) {
                    // 8 bits of a deeper picture: its 16-bit samples rounded.
                    const std::vector<uint8_t> narrow = Packed(photo->Decode(P::PixelFormat::Rgb8, o));
                    size_t off = 0;
                    for (size_t i = 0; i < narrow.size(); ++i) {
                        uint16_t v;
                        std::memcpy(&v, png.samples.data() + 2 * i, 2);
                        off += narrow[i] != (uint32_t(v) * 255 + 32767) / 65535;
                    }
                    EXPECT_EQ(off, 0u) << threads << " threads";
                }
            }
        }
    }
}

TEST(PhotoApi, ARegionIsTheCropOfTheWholePictureAsShown)
{
    // The grid is turned a quarter: 150 wide and 170 high as shown. Odd
    // offsets, interpolated chroma and the transforms all meet the edge.
    std::unique_ptr<P::Photo> photo = Open(TestFiles().grid);
    const P::Region regions[] = {{0, 0, 150, 170}, {17, 33, 101, 77}, {149, 169, 1, 1}, {0, 100, 150, 3}};
    for (bool transforms : {true, false}) {
        for (P::PixelFormat format : {P::PixelFormat::Rgba8, P::PixelFormat::Rgb16}) {
            P::DecodeOptions o;
            o.applyTransforms = transforms;
            o.chroma = P::ChromaUpsampling::Bilinear;
            const P::Picture whole = photo->Decode(format, o);
            EXPECT_EQ(whole.Width(), transforms ? 150u : 170u);
            const size_t px = format == P::PixelFormat::Rgba8 ? 4 : 6;
            const std::vector<uint8_t> all = Packed(whole);
            for (P::Region r : regions) {
                if (!transforms) {
                    std::swap(r.x, r.y);
                    std::swap(r.width, r.height);
                }
                SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
                             std::to_string(r.height) + (transforms ? " shown" : " as coded"));
                o.hasRegion = true;
                o.region = r;
                const P::Picture part = photo->Decode(format, o);
                ASSERT_EQ(part.Width(), r.width);
                ASSERT_EQ(part.Height(), r.height);
                EXPECT_TRUE(Packed(part) == Cut(all, whole.Width() * px, px, r));
                o.hasRegion = false;
            }
        }
    }
    // YUV: planes cut alike where the region starts on a chroma sample.
    P::DecodeOptions o;
    const P::Picture whole = photo->Decode(P::PixelFormat::Yuv, o);
    o.hasRegion = true;
    o.region = P::Region{16, 32, 101, 77};
    const P::Picture part = photo->Decode(P::PixelFormat::Yuv, o);
    EXPECT_TRUE(Packed(part, 0) == Cut(Packed(whole, 0), whole.PlaneWidth(0), 1, o.region));
    EXPECT_EQ(part.PlaneWidth(1), 51u);
    EXPECT_TRUE(Packed(part, 2) == Cut(Packed(whole, 2), whole.PlaneWidth(2), 1, P::Region{8, 16, 51, 39}));
    // YUV4MPEG2 of regions at odd and even offsets by every path (a file,
    // the standard output, memory, a held picture): the size its header
    // gives, the luma of the crop and, the format having no chroma phase,
    // the chroma of its luma columns and rows 0, 2, 4, ...
    P::EncodeOptions y4m;
    y4m.format = P::FileFormat::Y4m;
    VelkorTest::TempDir dir;
    auto slurp = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    for (const P::Region r : {P::Region{17, 33, 100, 76}, P::Region{101, 51, 48, 31}, P::Region{16, 32, 101, 77}}) {
        SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y));
        o.region = r;
        const std::vector<uint8_t> memory = photo->DecodeToMemory(y4m, o);
        const std::string head = "YUV4MPEG2 W" + std::to_string(r.width) + " H" + std::to_string(r.height) + " ";
        const std::string text(memory.begin(), memory.end());
        ASSERT_EQ(text.rfind(head, 0), 0u);
        const size_t frame = text.find("\nFRAME\n");
        ASSERT_NE(frame, std::string::npos);
        std::vector<uint8_t> expected(memory.begin(), memory.begin() + long(frame + 7));
        const P::Region chroma{r.x / 2, r.y / 2, (r.width + 1) / 2, (r.height + 1) / 2};
        for (int p = 0; p < 3; ++p) {
            const std::vector<uint8_t> plane = Cut(Packed(whole, p), whole.PlaneWidth(p), 1, p == 0 ? r : chroma);
            expected.insert(expected.end(), plane.begin(), plane.end());
        }
        EXPECT_EQ(memory.size(), expected.size());
        EXPECT_TRUE(memory == expected);
        photo->DecodeToFile(dir.File("r.y4m"), y4m, o);
        EXPECT_TRUE(slurp(dir.File("r.y4m")) == expected) << "file";
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        const int fd = open(dir.File("stdout.y4m").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        dup2(fd, STDOUT_FILENO);
        close(fd);
        photo->DecodeToFile("-", y4m, o);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        EXPECT_TRUE(slurp(dir.File("stdout.y4m")) == expected) << "standard output";
        std::vector<uint8_t> held;
        P::EncodePicture(photo->Decode(P::PixelFormat::Yuv, o), y4m,
                         [&](const uint8_t* data, size_t size) { held.insert(held.end(), data, data + size); });
        EXPECT_TRUE(held == expected) << "held picture";
    }
    o.region = P::Region{16, 32, 101, 77};
    // A region beyond the picture as shown is the caller's mistake.
    o.region = P::Region{0, 0, 170, 150};
    try {
        photo->Decode(P::PixelFormat::Rgba8, o);
        ADD_FAILURE() << "decoded";
    } catch (const P::Error& e) {
        EXPECT_EQ(e.GetCode(), P::Error::Code::InvalidArgument);
        EXPECT_STREQ(e.what(), "The region 170x150 at 0,0 does not lie inside the 150x170 picture");
    }
}

// A grid of the tiles of `tiles` with a thumbnail (item 2, coded picture 0
// of `thumbnail`), each with the transforms, and an alpha image of the grid
// (item 3) when `alpha` has pictures.
std::vector<uint8_t> GridWithThumbnail(const VelkorTest::HeifImage& tiles, const VelkorTest::HevcPictures& thumbnail,
                                       uint32_t thumbWidth, uint32_t thumbHeight,
                                       const std::vector<VelkorTest::HeifTransform>& transforms = {},
                                       const VelkorTest::HevcPictures* alpha = nullptr)
{
    HeifFixture f;
    FixtureItem thumb = VelkorTest::CodedItem(f, 2, thumbnail, 0, thumbWidth, thumbHeight);
    thumb.references = {{"thmb", {1}}};
    std::vector<std::pair<uint32_t, bool>> turns;
    for (const VelkorTest::HeifTransform& t : transforms) {
        turns.push_back({f.Add(VelkorTest::TransformBox(t)), true});
        thumb.properties.push_back({f.Add(VelkorTest::TransformBox(t)), true});
    }
    VelkorTest::AddGrid(f, 1, 10, tiles, turns);
    f.items.push_back(thumb);
    if (alpha) {
        f.items.push_back(
            VelkorTest::AuxiliaryItem(f, 3, 1, *alpha, tiles.outputWidth, tiles.outputHeight, VelkorTest::ALPHA_URN));
    }
    return f.Write();
}

// A thumbnail's size is the file's to say: one of 2^32 - 1 samples a side
// is weighed against the aspect of a tall picture (the pixel budget raised
// for it) without overflowing, and the decode fails as the picture's data
// says.
TEST(PhotoApi, AFitWeighsThumbnailsOfAnySize)
{
    const VelkorTest::TempDir dir;
    VelkorTest::TileEncoding enc;
    const VelkorTest::HevcPictures coded = VelkorTest::MakeSingleImage(64, 48, enc, dir.Path()).stream;
    HeifFixture f;
    f.items.push_back(VelkorTest::CodedItem(f, 1, coded, 0, 1, 3000000000u));
    FixtureItem thumb = VelkorTest::CodedItem(f, 2, coded, 0, UINT32_MAX, UINT32_MAX);
    thumb.references = {{"thmb", {1}}};
    f.items.push_back(thumb);
    std::unique_ptr<P::Photo> photo = Open(f.Write());
    P::DecodeOptions o;
    o.maxPixels = uint64_t(1) << 32;
    o.fit = P::Fit{1, 1};
    EXPECT_THROW(photo->Decode(P::PixelFormat::Yuv, o), P::Error);
}

// A fit scales the picture as shown, in YUV, to the largest size of its
// aspect inside the box. A grid is scaled as its bands decode on several
// threads, to the bytes of one thread's decode scaled whole, in every
// output; the file's thumbnail stands in where it is large enough and of
// the picture's aspect (and has alpha where the output keeps the
// picture's), and the report names it.
TEST(PhotoApi, AFitScalesThePictureOrTheThumbnailThatWillDo)
{
    const VelkorTest::TempDir dir;
    VelkorTest::TileEncoding enc;
    const VelkorTest::HeifImage tiles = VelkorTest::MakeGridImage(256, 192, 64, 48, enc, dir.Path());
    const VelkorTest::HevcPictures thumb4x3 = VelkorTest::MakeSingleImage(64, 48, enc, dir.Path()).stream;
    const VelkorTest::HevcPictures thumbSquare = VelkorTest::MakeSingleImage(64, 64, enc, dir.Path()).stream;
    const VelkorTest::HevcPictures alpha = VelkorTest::MakeSingleImage(256, 192, enc, dir.Path()).stream;
    const VelkorTest::HeifTransform turn{VelkorTest::HeifTransform::IROT, 1};
    const VelkorTest::HeifTransform mirror{VelkorTest::HeifTransform::IMIR, 1};
    const std::vector<uint8_t> plain = GridWithThumbnail(tiles, thumb4x3, 64, 48);
    const std::vector<uint8_t> turned = GridWithThumbnail(tiles, thumb4x3, 64, 48, {turn, mirror});
    const std::vector<uint8_t> square = GridWithThumbnail(tiles, thumbSquare, 64, 64);
    const std::vector<uint8_t> withAlpha = GridWithThumbnail(tiles, thumb4x3, 64, 48, {}, &alpha);
    struct Case {
        const char* name;
        const std::vector<uint8_t>* file;
        P::Fit fit;
        P::PixelFormat format;
        uint32_t width, height, thumbnail; // the result, and the thumbnail it came from
    } cases[] = {
        {"the thumbnail will do", &plain, {40, 40}, P::PixelFormat::Rgba8, 40, 30, 2},
        {"the thumbnail is too small", &plain, {100, 100}, P::PixelFormat::Rgba8, 100, 75, 0},
        {"a bound on one side", &plain, {0, 30}, P::PixelFormat::Yuv, 40, 30, 2},
        {"turned and mirrored", &turned, {40, 40}, P::PixelFormat::Rgb8, 30, 40, 2},
        {"turned, from the grid", &turned, {100, 100}, P::PixelFormat::Yuv, 75, 100, 0},
        {"another aspect", &square, {40, 40}, P::PixelFormat::Rgba8, 40, 30, 0},
        {"alpha kept: the thumbnail has none", &withAlpha, {40, 40}, P::PixelFormat::Rgba8, 40, 30, 0},
        {"alpha not kept", &withAlpha, {40, 40}, P::PixelFormat::Rgb8, 40, 30, 2},
        {"larger than the picture", &plain, {1000, 1000}, P::PixelFormat::Rgba8, 256, 192, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<P::Photo> photo = Open(*c.file);
        P::DecodeOptions o;
        o.fit = c.fit;
        o.threads = 1; // not in bands: the whole picture scaled
        const P::Picture one = photo->Decode(c.format, o);
        ASSERT_EQ(one.Width(), c.width);
        ASSERT_EQ(one.Height(), c.height);
        EXPECT_EQ(one.HasAlpha(), false);
        o.threads = 6;
        EXPECT_TRUE(Packed(photo->Decode(c.format, o)) == Packed(one)) << "scaled as the bands decode";
        // The thumbnail's own decode, scaled.
        P::DecodeOptions t = o;
        t.itemId = c.thumbnail;
        if (c.thumbnail != 0) {
            EXPECT_TRUE(Packed(photo->Decode(c.format, t)) == Packed(one)) << "the thumbnail, scaled";
        }
        o.embeddedThumbnail = false;
        const P::Picture own = photo->Decode(c.format, o);
        EXPECT_EQ(own.Width(), c.width);
        EXPECT_EQ(Packed(own) == Packed(one), c.thumbnail == 0) << "scaled from the picture itself";
        o.embeddedThumbnail = true;
        // Files: the same picture, and the report names the thumbnail.
        for (P::FileFormat format : {P::FileFormat::Png, P::FileFormat::Jpeg, P::FileFormat::Y4m}) {
            P::EncodeOptions e;
            e.format = format;
            P::DecodeReport report, one;
            P::DecodeOptions single = o;
            single.threads = 1;
            const std::vector<uint8_t> file = photo->DecodeToMemory(e, o, &report);
            EXPECT_TRUE(file == photo->DecodeToMemory(e, single, &one)) << int(format);
            EXPECT_EQ(report.width, c.width);
            EXPECT_EQ(report.height, c.height);
            // Only PNG keeps the alpha.
            const uint32_t thumbnail = c.file == &withAlpha ? (format == P::FileFormat::Png ? 0 : 2) : c.thumbnail;
            EXPECT_EQ(report.thumbnailItemId, thumbnail) << int(format);
        }
    }
    // A region, then fitted.
    std::unique_ptr<P::Photo> photo = Open(plain);
    P::DecodeOptions o;
    o.hasRegion = true;
    o.region = P::Region{33, 17, 120, 60};
    o.fit = P::Fit{30, 30};
    const P::Picture part = photo->Decode(P::PixelFormat::Rgb8, o);
    EXPECT_EQ(part.Width(), 30u);
    EXPECT_EQ(part.Height(), 15u);
    // Through the C API: the fields at the end of the options, the report.
    velkor_photo* c = nullptr;
    ASSERT_EQ(velkor_photo_open_memory(plain.data(), plain.size(), &c), nullptr);
    velkor_decode_options d;
    velkor_decode_options_init(&d);
    d.fit_width = 40;
    d.fit_height = 40;
    for (int32_t own : {0, 1}) {
        d.no_embedded_thumbnail = own;
        velkor_picture* picture = nullptr;
        ASSERT_EQ(velkor_photo_decode_rgba8(c, &d, &picture), nullptr);
        EXPECT_EQ(velkor_picture_width(picture), 40u);
        EXPECT_EQ(velkor_picture_height(picture), 30u);
        EXPECT_EQ(velkor_report_thumbnail_item(velkor_picture_report(picture)), own ? 0u : 2u);
        velkor_picture_free(picture);
        velkor_buffer* jpeg = nullptr;
        ASSERT_EQ(velkor_photo_encode(c, &d, nullptr, &jpeg), nullptr);
        EXPECT_EQ(velkor_report_width(velkor_buffer_report(jpeg)), 40u);
        EXPECT_EQ(velkor_report_thumbnail_item(velkor_buffer_report(jpeg)), own ? 0u : 2u);
        velkor_buffer_free(jpeg);
    }
    d.no_embedded_thumbnail = 2;
    velkor_picture* refused = nullptr;
    velkor_error* error = velkor_photo_decode_rgba8(c, &d, &refused);
    EXPECT_EQ(velkor_error_get_code(error), VELKOR_ERROR_INVALID_ARGUMENT);
    velkor_error_free(error);
    velkor_photo_close(c);
}

TEST(PhotoApi, JpegAndPngCarryTheMetadata)
{
    std::unique_ptr<P::Photo> photo = Open(TestFiles().items);
    const std::vector<uint8_t> tiff = photo->Exif();
    std::vector<uint8_t> upright = tiff;
    upright[19] = 1; // Orientation 1: the picture is turned as shown
    for (bool transforms : {true, false}) {
        SCOPED_TRACE(transforms ? "transforms applied" : "as coded");
        P::DecodeOptions o;
        o.applyTransforms = transforms;
        P::EncodeOptions e;
        e.format = P::FileFormat::Jpeg;
        const VelkorTest::JpegFile jpeg = ReadJpeg(photo->DecodeToMemory(e, o));
        EXPECT_EQ(jpeg.exif, transforms ? upright : tiff);
        EXPECT_EQ(std::string(jpeg.xmp.begin(), jpeg.xmp.end()), "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
        EXPECT_TRUE(jpeg.icc == TestFiles().icc) << "an ICC profile of two APP2 markers";
        EXPECT_EQ(jpeg.width, transforms ? 48u : 64u);
        e.format = P::FileFormat::Png;
        std::vector<std::string> chunks;
        std::vector<uint8_t> exif;
        ReadPng(photo->DecodeToMemory(e, o), &chunks, &exif);
        EXPECT_EQ(exif, transforms ? upright : tiff);
        EXPECT_NE(std::find(chunks.begin(), chunks.end(), "iCCP"), chunks.end());
    }
    P::EncodeOptions bare;
    bare.format = P::FileFormat::Jpeg;
    bare.metadata = false;
    const VelkorTest::JpegFile plain = ReadJpeg(photo->DecodeToMemory(bare));
    EXPECT_TRUE(plain.exif.empty() && plain.xmp.empty() && plain.icc.empty());

    // Exif larger than a JPEG marker loses its thumbnail and keeps the rest
    // (as exiftool reads it from the JPEG), said in one warning; the PNG
    // keeps it all.
    std::unique_ptr<P::Photo> big = Open(TestFiles().bigExif);
    P::DecodeReport report;
    P::EncodeOptions jpg;
    jpg.format = P::FileFormat::Jpeg;
    const std::vector<uint8_t> cut = big->DecodeToMemory(jpg, P::DecodeOptions(), &report);
    const std::vector<uint8_t> cutExif = ReadJpeg(cut).exif;
    ASSERT_EQ(report.warnings.size(), 1u);
    EXPECT_EQ(report.warnings[0], "Exif of item 1 cut to fit a JPEG marker, " + std::to_string(big->Exif().size()) +
                                      " bytes to " + std::to_string(cutExif.size()) +
                                      ": left out the thumbnail (IFD 1, a JPEG of 70000 bytes)");
    EXPECT_GT(cutExif.size(), 35000u);
    const VelkorTest::TempDir dir;
    VelkorTest::WriteFileBytes(dir.File("cut.jpg"), cut);
    const VelkorTest::RunResult tags = VelkorTest::RunShell(
        "exiftool -s -s -m -Make -DateTimeOriginal -GPSLatitude -Orientation# -ThumbnailLength -UserComment " +
        VelkorTest::Quote(dir.File("cut.jpg")));
    ASSERT_EQ(tags.status, 0) << tags.err;
    EXPECT_EQ(tags.out.substr(0, tags.out.find("UserComment: ")),
              "Make: Velkor\nDateTimeOriginal: 2024:05:06 07:08:09\nGPSLatitude: 52 deg 31' 12.50\" N\nOrientation: 1\n");
    std::vector<std::string> pngChunks;
    std::vector<uint8_t> pngExif;
    ReadPng(big->DecodeToMemory(P::EncodeOptions()), &pngChunks, &pngExif);
    EXPECT_EQ(pngExif.size(), big->Exif().size());
}

TEST(PhotoApi, SixteenBitPngScaledOrShifted)
{
    // A 10-bit picture: scaled to the whole 16-bit range, or shifted left
    // with the low 6 bits zero (read back by the ffmpeg program).
    std::unique_ptr<P::Photo> photo = Open(TestFiles().grid10);
    const VelkorTest::TempDir dir;
    size_t lowBitsSet[2] = {0, 0};
    for (P::Png16 mode : {P::Png16::Scale, P::Png16::Shift}) {
        P::EncodeOptions e;
        e.png16 = mode;
        const std::string png = dir.File("deep.png"), raw = dir.File("deep.rgb48");
        photo->DecodeToFile(png, e);
        ASSERT_EQ(VelkorTest::RunShell("ffmpeg -v error -y -i " + VelkorTest::Quote(png) +
                                       " -f rawvideo -pix_fmt rgb48le " + VelkorTest::Quote(raw))
                      .status,
                  0);
        std::ifstream in(raw, std::ios::binary);
        const std::vector<uint8_t> samples((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(samples.size(), 150u * 170 * 6);
        for (size_t i = 0; i < samples.size(); i += 2) {
            lowBitsSet[mode == P::Png16::Shift] += (samples[i] & 0x3F) != 0;
        }
    }
    EXPECT_GT(lowBitsSet[0], 1000u);
    EXPECT_EQ(lowBitsSet[1], 0u);
}

TEST(PhotoApi, PngBitDepthAsChosen)
{
    // 8 bits from a 10-bit source are the Rgb8 picture's samples, 16 from an
    // 8-bit one its samples times 257; 0 follows the source.
    struct Case {
        const std::vector<uint8_t>* file;
        int asked, written;
    } cases[] = {
        {&TestFiles().grid10, 0, 16}, {&TestFiles().grid10, 8, 8}, {&TestFiles().grid10, 16, 16},
        {&TestFiles().grid, 0, 8},    {&TestFiles().grid, 8, 8},   {&TestFiles().grid, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.asked) + " bits from " + (c.file == &TestFiles().grid ? "8" : "10"));
        std::unique_ptr<P::Photo> photo = Open(*c.file);
        P::EncodeOptions e;
        e.pngBitDepth = c.asked;
        const VelkorTest::PngSamples png = VelkorTest::ReadPngSamples(photo->DecodeToMemory(e));
        ASSERT_EQ(png.bitDepth, c.written);
        const std::vector<uint8_t> rgb = Packed(photo->Decode(c.written == 8 ? P::PixelFormat::Rgb8
                                                              : c.file == &TestFiles().grid ? P::PixelFormat::Rgb8
                                                                                            : P::PixelFormat::Rgb16));
        if (c.written == 16 && c.file == &TestFiles().grid) {
            size_t off = 0;
            for (size_t i = 0; i < rgb.size(); ++i) {
                uint16_t v;
                std::memcpy(&v, png.samples.data() + 2 * i, 2);
                off += v != rgb[i] * 257;
            }
            EXPECT_EQ(off, 0u);
        } else {
            EXPECT_TRUE(png.samples == rgb);
        }
    }
    std::unique_ptr<P::Photo> photo = Open(TestFiles().grid10);
    P::EncodeOptions odd;
    odd.pngBitDepth = 12;
    EXPECT_THROW(photo->DecodeToMemory(odd), P::Error);
    // A held RGB picture keeps its depth; the HDR rendition is 16 bits.
    P::EncodeOptions eight;
    eight.pngBitDepth = 8;
    const P::Picture deep = photo->Decode(P::PixelFormat::Rgb16);
    EXPECT_THROW(P::EncodePicture(deep, eight, [](const uint8_t*, size_t) {}), P::Error);
    P::DecodeOptions hdr;
    hdr.hdr = true;
    EXPECT_THROW(photo->DecodeToMemory(eight, hdr), P::Error);

    // The C API's field, range-checked.
    velkor_photo* c = nullptr;
    ASSERT_EQ(velkor_photo_open_memory(TestFiles().grid10.data(), TestFiles().grid10.size(), &c), nullptr);
    velkor_encode_options options;
    velkor_encode_options_init(&options);
    EXPECT_EQ(options.png_bit_depth, 0);
    for (int32_t depth : {8, 12}) {
        options.png_bit_depth = depth;
        velkor_buffer* buffer = nullptr;
        velkor_error* error = velkor_photo_encode(c, nullptr, &options, &buffer);
        if (depth == 8) {
            ASSERT_EQ(error, nullptr) << velkor_error_message(error);
            const uint8_t* data = velkor_buffer_data(buffer);
            EXPECT_EQ(VelkorTest::ReadPngSamples(std::vector<uint8_t>(data, data + velkor_buffer_size(buffer))).bitDepth,
                      8);
        } else {
            EXPECT_EQ(velkor_error_get_code(error), VELKOR_ERROR_INVALID_ARGUMENT);
            EXPECT_STREQ(velkor_error_message(error),
                         "velkor_photo_encode: velkor_encode_options.png_bit_depth must be 0, 8 or 16, not 12");
        }
        velkor_error_free(error);
        velkor_buffer_free(buffer);
    }
    velkor_photo_close(c);
}

TEST(PhotoApi, JpegQualityAndChroma)
{
    struct Case {
        const std::vector<uint8_t>* file;
        bool force444;
        int h; // luma samples per chroma sample
    } cases[] = {{&TestFiles().grid, false, 2},
                 {&TestFiles().grid, true, 1},
                 {&TestFiles().grid444, false, 1},
                 {&TestFiles().tall, false, 2}};
    for (const Case& c : cases) {
        std::unique_ptr<P::Photo> photo = Open(*c.file);
        const P::Picture rgb = photo->Decode(P::PixelFormat::Rgb8);
        const std::vector<uint8_t> reference = Packed(rgb);
        P::EncodeOptions e;
        e.format = P::FileFormat::Jpeg;
        e.jpeg444 = c.force444;
        size_t lastSize = 0;
        double lastPsnr = 0;
        for (int quality : {50, 90, 98}) {
            SCOPED_TRACE("quality " + std::to_string(quality) + (c.force444 ? " 4:4:4" : ""));
            e.jpegQuality = quality;
            const std::vector<uint8_t> file = photo->DecodeToMemory(e);
            const VelkorTest::JpegFile jpeg = ReadJpeg(file);
            ASSERT_EQ(jpeg.rgb.size(), reference.size());
            EXPECT_EQ(jpeg.components, 3);
            EXPECT_EQ(jpeg.lumaH, c.h);
            EXPECT_EQ(jpeg.lumaV, c.h);
            const double psnr = Psnr(jpeg.rgb, reference);
            EXPECT_GT(psnr, 30.0);
            EXPECT_GT(file.size(), lastSize);
            EXPECT_GT(psnr, lastPsnr);
            lastSize = file.size();
            lastPsnr = psnr;
        }
    }
    std::unique_ptr<P::Photo> photo = Open(TestFiles().grid);
    P::EncodeOptions e;
    e.format = P::FileFormat::Jpeg;
    e.jpegQuality = 0;
    EXPECT_THROW(photo->DecodeToMemory(e), P::Error);
}

TEST(PhotoApi, AJpegIsTheSameOnAnyThreadCount)
{
    // JPEG files are compressed in strips on the threads and joined; the
    // file depends on the picture alone (tiles of 40 rows: MCU rows across
    // the decoded bands; 10 bits: through RGB), and is the one the picture
    // held in memory gives.
    for (const std::vector<uint8_t>* file :
         {&TestFiles().grid, &TestFiles().grid40, &TestFiles().grid444, &TestFiles().grid10, &TestFiles().tall}) {
        std::unique_ptr<P::Photo> photo = Open(*file);
        P::DecodeOptions o;
        o.applyTransforms = false;
        P::EncodeOptions e;
        e.format = P::FileFormat::Jpeg;
        std::vector<uint8_t> whole;
        P::EncodePicture(photo->Decode(P::PixelFormat::Yuv, o), e,
                         [&](const uint8_t* data, size_t size) { whole.insert(whole.end(), data, data + size); });
        for (unsigned threads : {1u, 6u}) {
            o.threads = threads;
            EXPECT_TRUE(photo->DecodeToMemory(e, o) == whole) << threads << " threads";
        }
        EXPECT_GT(ReadJpeg(whole).width, 0u);
    }
}

TEST(PhotoApi, DamageTheDecoderConcealedIsOnThePicture)
{
    VelkorTest::TempDir dir;
    const std::vector<uint8_t> bytes = VelkorTest::WriteHeif(VelkorTest::MakeDamagedGrid(dir.Path()));
    const P::Picture picture = Open(bytes)->Decode(P::PixelFormat::Rgba8);
    EXPECT_TRUE(picture.Damaged());
    ASSERT_EQ(picture.Warnings().size(), 1u);
    EXPECT_EQ(picture.Warnings()[0].rfind("Grid tile 4 (item 6) is damaged: ", 0), 0u) << picture.Warnings()[0];
    P::DecodeReport report;
    Open(bytes)->DecodeToMemory(P::EncodeOptions(), P::DecodeOptions(), &report);
    EXPECT_TRUE(report.damaged);
    EXPECT_EQ(report.warnings, picture.Warnings());
    P::DecodeOptions strict;
    strict.strict = true;
    EXPECT_THROW(Open(bytes)->Decode(P::PixelFormat::Rgba8, strict), P::Error);

    velkor_photo* photo = nullptr;
    ASSERT_EQ(velkor_photo_open_memory(bytes.data(), bytes.size(), &photo), nullptr);
    velkor_picture* rgba = nullptr;
    ASSERT_EQ(velkor_photo_decode_rgba8(photo, nullptr, &rgba), nullptr);
    EXPECT_EQ(velkor_picture_damaged(rgba), 1);
    velkor_picture_free(rgba);
    velkor_photo_close(photo);
}

TEST(PhotoApi, FailuresCarryTheirCodeAndTheToolsMessage)
{
    const Files& files = TestFiles();
    std::vector<uint8_t> cut = files.grid;
    cut.resize(cut.size() / 2);
    const std::string cutMessage = "Box 'mdat' at byte " + std::to_string(VelkorTest::FindBox(cut, "mdat")) +
                                   " is larger than the data that contains it";
    const std::string path = files.dir.File("api_grid.heic");
    VelkorTest::WriteFileBytes(path, files.grid);
    // A grid whose SPS has its fields from the 20th byte on out of range.
    VelkorTest::TileEncoding enc;
    VelkorTest::HeifImage badSps = VelkorTest::MakeGridImage(128, 48, 64, 48, enc, files.dir.Path());
    for (size_t i = 20; i < badSps.stream.sps.size(); ++i) {
        badSps.stream.sps[i] = 0xFF;
    }
    const std::vector<uint8_t> damagedSps = VelkorTest::WriteHeif(badSps);
    struct Case {
        const char* name;
        std::function<void()> call;
        P::Error::Code code;
        std::string message;
    } cases[] = {
        {"cut file", [&] { Open(cut); }, P::Error::Code::BadFile, cutMessage},
        {"missing file", [&] { P::Photo::OpenFile(files.dir.File("none.heic")); }, P::Error::Code::Io,
         "Can't open " + files.dir.File("none.heic") + ": No such file or directory"},
        {"not an image",
         [&] {
             P::DecodeOptions o;
             o.itemId = 5;
             Open(files.items)->Decode(P::PixelFormat::Rgb8, o);
         },
         P::Error::Code::InvalidArgument, "Item 5 of type 'Exif' is not an image"},
        {"too many pixels",
         [&] {
             P::DecodeOptions o;
             o.maxPixels = 1000;
             Open(files.grid)->Decode(P::PixelFormat::Rgb8, o);
         },
         P::Error::Code::BadFile, ""},
        {"threads", [&] {
             P::DecodeOptions o;
             o.threads = 5000;
             Open(files.grid)->Decode(P::PixelFormat::Rgb8, o);
         },
         P::Error::Code::InvalidArgument, "threads must be 0 to 1024, not 5000"},
        // The code is the thrower's, whatever the message says.
        {"damaged parameter set", [&] { Open(damagedSps)->Decode(P::PixelFormat::Rgb8); }, P::Error::Code::BadFile,
         "Grid item 1 cannot be decoded: libavcodec could not read the SPS in the 'hvcC' of item 2 (damaged or "
         "unsupported parameter sets)"},
        {"VVC-coded item",
         [&] {
             HeifFixture h;
             FixtureItem vvc;
             vvc.id = 1;
             vvc.type = "vvc1";
             vvc.data = {0, 1, 2, 3};
             vvc.properties = {{h.Add(VelkorTest::IspeBox(64, 48)), false}};
             h.items = {vvc};
             Open(h.Write())->Decode(P::PixelFormat::Rgb8);
         },
         P::Error::Code::Unsupported, ""},
        {"unwritable output",
         [&] { Open(files.grid)->DecodeToFile(files.dir.File("none/out.png"), P::EncodeOptions()); },
         P::Error::Code::Io, "Can't write " + files.dir.File("none/out.png") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const P::Error& e) {
            EXPECT_EQ(e.GetCode(), c.code) << c.name;
            if (!c.message.empty()) {
                EXPECT_EQ(e.what(), c.message) << c.name;
            }
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << c.name;
        }
    }

    // The C API: the same messages, and no handle on failure.
    velkor_photo* photo = reinterpret_cast<velkor_photo*>(1);
    velkor_error* error = velkor_photo_open_memory(cut.data(), cut.size(), &photo);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(photo, nullptr);
    EXPECT_EQ(std::string(velkor_error_message(error)), cutMessage);
    EXPECT_EQ(velkor_error_get_code(error), VELKOR_ERROR_BAD_FILE);
    velkor_error_free(error);
    error = velkor_photo_open_file(nullptr, &photo);
    EXPECT_EQ(velkor_error_get_code(error), VELKOR_ERROR_INVALID_ARGUMENT);
    velkor_error_free(error);

    ASSERT_EQ(velkor_photo_open_file(path.c_str(), &photo), nullptr);
    velkor_decode_options o;
    velkor_decode_options_init(&o);
    o.item_id = 99;
    velkor_picture* picture = reinterpret_cast<velkor_picture*>(1);
    error = velkor_photo_decode_rgba8(photo, &o, &picture);
    EXPECT_EQ(picture, nullptr);
    EXPECT_STREQ(velkor_error_message(error), "The file has no item 99");
    velkor_error_free(error);
    o.size = 0;
    error = velkor_photo_decode_rgba8(photo, &o, &picture);
    EXPECT_EQ(velkor_error_get_code(error), VELKOR_ERROR_INVALID_ARGUMENT);
    velkor_error_free(error);
    // An older, shorter structure: the fields it lacks take their defaults.
    o.size = offsetof(velkor_decode_options, has_region);
    o.item_id = 0;
    o.threads = 2;
    o.has_region = 1; // beyond its size: not read
    ASSERT_EQ(velkor_photo_decode_rgba8(photo, &o, &picture), nullptr);
    EXPECT_EQ(velkor_picture_width(picture), 150u);
    EXPECT_EQ(velkor_picture_stride(picture), 600u);
    EXPECT_TRUE(Packed(Open(files.grid)->Decode(P::PixelFormat::Rgba8)) ==
                std::vector<uint8_t>(velkor_picture_data(picture), velkor_picture_data(picture) + 600 * 170));
    EXPECT_EQ(velkor_picture_damaged(picture), 0);
    velkor_picture_free(picture);
    velkor_photo_close(photo);
}

// A moved-from picture is empty, and its accessors say so.
TEST(PhotoApi, AMovedFromPictureIsEmpty)
{
    P::Picture picture = Open(TestFiles().grid)->Decode(P::PixelFormat::Yuv);
    const P::Picture moved = std::move(picture);
    EXPECT_EQ(moved.Width(), 150u);
    EXPECT_EQ(picture.Width(), 0u);
    EXPECT_EQ(picture.PlaneCount(), 0);
    EXPECT_EQ(picture.Data(0), nullptr);
    EXPECT_EQ(picture.Stride(0), 0u);
    EXPECT_FALSE(picture.HasAlpha());
    EXPECT_EQ(picture.ChromaPhaseX(), 0u);
    EXPECT_TRUE(picture.Warnings().empty());
    EXPECT_THROW(P::EncodePicture(picture, P::EncodeOptions(), [](const uint8_t*, size_t) {}), P::Error);
}

TEST(PhotoApi, AFailedDecodeToAFileLeavesWhatWasThere)
{
    const Files& files = TestFiles();
    VelkorTest::TempDir dir;
    const std::string out = dir.File("out.png");
    VelkorTest::WriteFileBytes(out, {'k', 'e', 'e', 'p'});
    P::DecodeOptions o;
    o.maxPixels = 1000;
    EXPECT_THROW(Open(files.grid)->DecodeToFile(out, P::EncodeOptions(), o), P::Error);
    P::EncodeOptions y4m;
    y4m.format = P::FileFormat::Y4m;
    EXPECT_THROW(Open(files.grid)->DecodeToFile(out, y4m, o), P::Error);
    std::ifstream in(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "keep");
    // No temporary file is left beside it.
    DIR* d = opendir(dir.Path().c_str());
    int entries = 0;
    while (dirent* e = readdir(d)) {
        entries += e->d_name[0] != '.' || std::strlen(e->d_name) > 2;
    }
    closedir(d);
    EXPECT_EQ(entries, 1);
    // A Y4M written band by band is the one written at once.
    o.maxPixels = P::DEFAULT_MAX_PIXELS;
    o.applyTransforms = false;
    Open(files.grid)->DecodeToFile(out, y4m, o);
    std::ifstream again(out, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(file == Open(files.grid)->DecodeToMemory(y4m, o));
}

TEST(PhotoApi, ManyFilesDecodedAtOnceFromManyThreads)
{
    // Each thread decodes every file, some through one shared Photo, some
    // through Photos of their own, on a shared pool or on threads of their
    // own; every result is the one a lone decode gives.
    const Files& files = TestFiles();
    const std::vector<const std::vector<uint8_t>*> inputs = {&files.grid, &files.alpha, &files.items, &files.grid444};
    std::vector<std::unique_ptr<P::Photo>> shared;
    std::vector<std::vector<uint8_t>> expected;
    for (const auto* in : inputs) {
        shared.push_back(Open(*in));
        P::DecodeOptions one;
        one.threads = 1;
        expected.push_back(Packed(shared.back()->Decode(P::PixelFormat::Rgba8, one)));
    }
    P::WorkerPool pool(4);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (size_t k = 0; k < inputs.size(); ++k) {
                    P::DecodeOptions o;
                    if (t % 2 == 0) {
                        o.pool = &pool;
                    } else {
                        o.threads = 3;
                    }
                    std::unique_ptr<P::Photo> own;
                    const P::Photo* photo = shared[k].get();
                    if (round == 1) {
                        own = Open(*inputs[k]);
                        photo = own.get();
                    }
                    wrong += Packed(photo->Decode(P::PixelFormat::Rgba8, o)) != expected[k];
                    if (k == 0 && photo->Images().size() != 1) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace

// velkor decode on items of the codecs beside HEVC, against the peers that
// decode the same data: AVIF files written by avifenc against avifdec (the
// same samples in Y4M; the PNG within 45 dB) and heif-convert, JPEG items
// against djpeg, AVC items against ffmpeg decoding the item's stream.
// Damaged files are refused in one line that names the item.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "Heif/HeifFile.h"
#include "av1_layers.h"
#include "codec_fixtures.h"
#include "png_reader.h"
#include "Core/Files.h"
#include "tool_test_util.h"

using namespace VelkorToolTest;
using Velkor::Photo::detail::Picture;
using Velkor::Photo::detail::ReadY4M;
using VelkorTest::ReadBytes;

namespace {

RunResult Velkor(const std::string& args) { return RunShell(Quote(ToolPath()) + " " + args); }

bool Have(const char* program) { return RunShell(std::string("command -v ") + program).status == 0; }

// The PSNR of two PNG files of the same size and layout, over all samples
// (at their bit depth).
double PngPsnr(const std::string& a, const std::string& b)
{
    const VelkorTest::PngSamples pa = VelkorTest::ReadPngSamples(ReadBytes(a));
    const VelkorTest::PngSamples pb = VelkorTest::ReadPngSamples(ReadBytes(b));
    EXPECT_EQ(pa.width, pb.width);
    EXPECT_EQ(pa.height, pb.height);
    EXPECT_EQ(pa.channels, pb.channels);
    EXPECT_EQ(pa.bitDepth, pb.bitDepth);
    if (pa.samples.size() != pb.samples.size() || pa.samples.empty()) {
        return 0;
    }
    const bool wide = pa.bitDepth == 16;
    const size_t n = pa.samples.size() / (wide ? 2 : 1);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        double va, vb;
        if (wide) {
            uint16_t x, y;
            std::memcpy(&x, &pa.samples[2 * i], 2);
            std::memcpy(&y, &pb.samples[2 * i], 2);
            va = x;
            vb = y;
        } else {
            va = pa.samples[i];
            vb = pb.samples[i];
        }
        sum += (va - vb) * (va - vb);
    }
    const double peak = wide ? 65535.0 : 255.0;
    return sum == 0 ? 200.0 : 10 * std::log10(peak * peak * double(n) / sum);
}

void ExpectSameSamples(const Picture& ours, const Picture& ref, const std::string& what)
{
    ASSERT_EQ(ours.format, ref.format) << what;
    const std::vector<PlaneStats> stats = Compare(ours, ref);
    for (size_t p = 0; p < stats.size(); ++p) {
        EXPECT_EQ(stats[p].maxAbs, 0) << what << " plane " << p << " mean " << stats[p].meanAbs;
    }
}

// ---- AVIF -----------------------------------------------------------------

// Source pictures for avifenc, made once per test.
struct AvifSources {
    std::string rgb8, rgb16, rgba8, rgba16;
    explicit AvifSources(const TempDir& dir)
        : rgb8(dir.File("s8.png")), rgb16(dir.File("s16.png")), rgba8(dir.File("s8a.png")), rgba16(dir.File("s16a.png"))
    {
        VelkorTest::MakeTestPicture(197, 133, "-pix_fmt rgb24", rgb8);
        VelkorTest::MakeTestPicture(256, 192, "-pix_fmt rgb48be", rgb16);
        const std::string alpha = "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*X/W'";
        VelkorTest::MakeTestPicture(197, 133, "-pix_fmt rgba", rgba8, alpha);
        VelkorTest::MakeTestPicture(256, 192, "-pix_fmt rgba64be", rgba16,
                                    "format=rgba64,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='65535*Y/H'");
    }
};

struct AvifCase {
    const char* name;
    const char* source; // rgb8, rgb16, rgba8, rgba16
    const char* options;
    AVPixelFormat format; // of velkor's Y4M
};

void PrintTo(const AvifCase& c, std::ostream* os) { *os << c.name; }

class AvifVsAvifdec : public ::testing::TestWithParam<AvifCase> {};

// The Y4M holds avifdec's samples exactly (both are libdav1d's); the PNG
// agrees with avifdec's (nearest chroma, as velkor's default) at 45 dB or
// more, alpha and premultiplication included.
TEST_P(AvifVsAvifdec, SamplesAndPictureAgree)
{
    if (!Have("avifenc") || !Have("avifdec")) {
        GTEST_SKIP() << "avifenc or avifdec not installed";
    }
    const AvifCase& c = GetParam();
    TempDir dir;
    const AvifSources sources(dir);
    const std::string source = std::string(c.source) == "rgb8"    ? sources.rgb8
                               : std::string(c.source) == "rgb16" ? sources.rgb16
                               : std::string(c.source) == "rgba8" ? sources.rgba8
                                                                  : sources.rgba16;
    const std::string avif = dir.File("in.avif");
    RunResult r = RunShell("avifenc -s 10 " + std::string(c.options) + " " + Quote(source) + " " + Quote(avif));
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    r = Velkor("decode " + Quote(avif) + " " + Quote(dir.File("ours.png")));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(RunShell("avifdec -u nearest " + Quote(avif) + " " + Quote(dir.File("ref.png"))).status, 0);
    EXPECT_GE(PngPsnr(dir.File("ours.png"), dir.File("ref.png")), 45.0);

    if (std::string(c.source).find('a') == std::string::npos) { // avifdec's Y4M of alpha is not planar YUV
        r = Velkor("decode " + Quote(avif) + " " + Quote(dir.File("ours.y4m")));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(RunShell("avifdec " + Quote(avif) + " " + Quote(dir.File("ref.y4m"))).status, 0);
        const Picture ours = ReadY4M(dir.File("ours.y4m"));
        EXPECT_EQ(ours.format, c.format);
        ExpectSameSamples(ours, ReadY4M(dir.File("ref.y4m")), c.name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Avifenc, AvifVsAvifdec,
    ::testing::Values(AvifCase{"yuv420_odd_size", "rgb8", "--yuv 420", AV_PIX_FMT_YUV420P},
                      AvifCase{"yuv444", "rgb8", "--yuv 444", AV_PIX_FMT_YUV444P},
                      AvifCase{"yuv422_10bit", "rgb16", "--yuv 422 --depth 10", AV_PIX_FMT_YUV422P10LE},
                      AvifCase{"yuv420_12bit", "rgb16", "--yuv 420 --depth 12", AV_PIX_FMT_YUV420P12LE},
                      AvifCase{"yuv400", "rgb8", "--yuv 400", AV_PIX_FMT_GRAY8},
                      AvifCase{"limited_range", "rgb8", "--yuv 420 --range limited", AV_PIX_FMT_YUV420P},
                      // Matrix 0 (identity), which libavcodec gives as GBR planes.
                      AvifCase{"lossless_rgb", "rgb8", "--lossless", AV_PIX_FMT_YUV444P},
                      AvifCase{"grid_2x2_420", "rgb16", "--grid 2x2 --yuv 420 --depth 8", AV_PIX_FMT_YUV420P},
                      AvifCase{"grid_4x3_444_10bit", "rgb16", "--grid 4x3 --yuv 444 --depth 10",
                               AV_PIX_FMT_YUV444P10LE},
                      AvifCase{"alpha", "rgba8", "--yuv 420", AV_PIX_FMT_NONE},
                      AvifCase{"alpha_premultiplied", "rgba8", "--yuv 444 --premultiply", AV_PIX_FMT_NONE},
                      AvifCase{"grid_alpha_12bit", "rgba16", "--grid 2x2 --depth 12", AV_PIX_FMT_NONE}),
    [](const ::testing::TestParamInfo<AvifCase>& info) { return std::string(info.param.name); });

// What avifdec leaves out: the transforms (irot, imir, clap), which
// heif-convert applies, as velkor does; and regions of an AV1 grid, whose
// samples are those of the same crop of the whole picture.
TEST(Avif, TransformsAsHeifConvertAndRegionsAsTheWholePicture)
{
    if (!Have("avifenc") || !Have("heif-convert")) {
        GTEST_SKIP() << "avifenc or heif-convert not installed";
    }
    TempDir dir;
    const AvifSources sources(dir);
    const std::string turned = dir.File("turned.avif");
    ASSERT_EQ(RunShell("avifenc -s 10 --yuv 420 --irot 1 --imir 0 " + Quote(sources.rgb8) + " " + Quote(turned)).status,
              0);
    ASSERT_EQ(Velkor("decode " + Quote(turned) + " " + Quote(dir.File("turned.png"))).status, 0);
    ASSERT_EQ(RunShell("heif-convert --quiet " + Quote(turned) + " " + Quote(dir.File("turned-ref.png"))).status, 0);
    EXPECT_GE(PngPsnr(dir.File("turned.png"), dir.File("turned-ref.png")), 45.0);

    const std::string grid = dir.File("grid.avif");
    ASSERT_EQ(RunShell("avifenc -s 10 --grid 4x3 --yuv 420 --depth 8 " + Quote(sources.rgb16) + " " + Quote(grid)).status, 0);
    ASSERT_EQ(Velkor("decode " + Quote(grid) + " " + Quote(dir.File("whole.y4m"))).status, 0);
    // 64x64 tiles: the region meets four of them, at odd offsets.
    ASSERT_EQ(Velkor("decode --region 37,41,70,50 " + Quote(grid) + " " + Quote(dir.File("part.y4m"))).status, 0);
    ASSERT_EQ(Velkor("decode --threads 1 " + Quote(grid) + " " + Quote(dir.File("one.y4m"))).status, 0);
    const Picture whole = ReadY4M(dir.File("whole.y4m"));
    ExpectSameSamples(ReadY4M(dir.File("one.y4m")), whole, "bands against one thread");
    const Picture part = ReadY4M(dir.File("part.y4m"));
    ASSERT_EQ(part.width, 70u);
    ASSERT_EQ(part.height, 50u);
    for (uint32_t y = 0; y < 50; ++y) {
        ASSERT_EQ(std::memcmp(part.planes[0].data.data() + y * 70, whole.planes[0].data.data() + (41 + y) * 256 + 37,
                              70),
                  0)
            << "row " << y;
    }
}

// The location of an item's data in the file (one extent).
std::pair<size_t, size_t> ItemExtent(const std::vector<uint8_t>& file, uint32_t id)
{
    Velkor::Heif::HeifFile heif(file.data(), file.size());
    const Velkor::Heif::Item& item = heif.GetItem(id);
    return {size_t(item.extents.at(0).offset), size_t(item.extents.at(0).length)};
}

// A layered image (libaom's two spatial layers of one size, as
// progressive AVIF codes them): decoded at the operating point 'a1op'
// chooses and up to the layer 'lsel' chooses, as libdav1d decodes the
// stream at that operating point (ffmpeg's -oppoint); an operating point
// the stream does not declare, and layer sizes ('a1lx') the data cannot
// hold, are refused naming the item.
TEST(Avif, LayeredImagesDecodeAtTheirOperatingPointAndLayer)
{
    TempDir dir;
    const VelkorTest::LayeredAv1 av1 = VelkorTest::EncodeLayeredAv1(64, 48);
    ASSERT_EQ(av1.layerSizes.size(), 2u);
    VelkorTest::WriteFileBytes(dir.File("layers.obu"), av1.temporalUnit);
    // ffmpeg's decodes of the stream: at operating point 0 (both layers,
    // the enhancement shown) and 1 (the base alone).
    for (int op : {0, 1}) {
        const std::string out = dir.File("ffmpeg-op" + std::to_string(op) + ".y4m");
        const RunResult r = RunShell("ffmpeg -hide_banner -loglevel error -y -c:v libdav1d -oppoint " +
                                     std::to_string(op) + " -i " + Quote(dir.File("layers.obu")) + " " + Quote(out));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const Picture full = ReadY4M(dir.File("ffmpeg-op0.y4m")), base = ReadY4M(dir.File("ffmpeg-op1.y4m"));
    ASSERT_NE(Compare(full, base)[0].maxAbs, 0) << "the layers decode alike: nothing would be tested";

    // a1op index, lsel layer_id (-1: no property), a1lx sizes (large_size 0).
    const auto file = [&](int op, int layer, std::vector<uint32_t> a1lx) {
        VelkorTest::HeifFixture f;
        f.items = {VelkorTest::CodecItem(f, 1, "av01", VelkorTest::Box("av1C", av1.av1C), av1.temporalUnit, 64, 48)};
        if (op >= 0) {
            f.items[0].properties.push_back({f.Add(VelkorTest::Box("a1op", {uint8_t(op)})), true});
        }
        if (layer >= 0) {
            f.items[0].properties.push_back(
                {f.Add(VelkorTest::Box("lsel", {uint8_t(layer >> 8), uint8_t(layer)})), true});
        }
        if (!a1lx.empty()) {
            std::vector<uint8_t> p = {0};
            for (uint32_t size : a1lx) {
                p.push_back(uint8_t(size >> 8));
                p.push_back(uint8_t(size));
            }
            f.items[0].properties.push_back({f.Add(VelkorTest::Box("a1lx", p)), false});
        }
        const std::string path = dir.File("layers-" + std::to_string(op) + "-" + std::to_string(layer) + ".avif");
        VelkorTest::WriteFileBytes(path, f.Write());
        return path;
    };
    const struct {
        int op, layer;
        const Picture* expected;
    } rows[] = {
        {-1, -1, &full}, {0, -1, &full}, {-1, 0xFFFF, &full}, {-1, 1, &full}, {1, -1, &base}, {-1, 0, &base},
        {1, 0, &base},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("a1op " + std::to_string(row.op) + ", lsel " + std::to_string(row.layer));
        const std::string path = file(row.op, row.layer, {uint32_t(av1.layerSizes[0]), 0, 0});
        const RunResult r = Velkor("decode " + Quote(path) + " " + Quote(path + ".y4m"));
        ASSERT_EQ(r.status, 0) << r.err;
        ExpectSameSamples(ReadY4M(path + ".y4m"), *row.expected, "layers");
    }

    RunResult r = Velkor("decode " + Quote(file(2, -1, {})) + " " + Quote(dir.File("op2.y4m")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velkor: Item 1 did not decode: The AV1 decoder was asked for operating point 2, but the "
                     "sequence header declares 2\n");
    r = Velkor("decode " + Quote(file(-1, 5, {})) + " " + Quote(dir.File("layer5.y4m")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velkor: Item 1 selects layer 5 ('lsel'), but AV1 has spatial layers 0 to 3 only\n");
    r = Velkor("decode " + Quote(file(-1, -1, {60000, 10000, 0})) + " " + Quote(dir.File("a1lx.y4m")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velkor: Item 1 has an 'a1lx' that gives its layers 70000 bytes, more than its " +
                         std::to_string(av1.temporalUnit.size()) + " bytes of data\n");
}

// Damaged AV1 data is refused in one line that names the item (or the
// tile of a grid), and no file is written.
TEST(Avif, DamagedDataIsRefusedNamingTheItem)
{
    if (!Have("avifenc")) {
        GTEST_SKIP() << "avifenc not installed";
    }
    TempDir dir;
    const AvifSources sources(dir);
    ASSERT_EQ(RunShell("avifenc -s 10 --yuv 420 " + Quote(sources.rgb8) + " " + Quote(dir.File("one.avif"))).status, 0);
    ASSERT_EQ(RunShell("avifenc -s 10 --grid 2x2 " + Quote(sources.rgb16) + " " + Quote(dir.File("grid.avif"))).status,
              0);

    std::vector<uint8_t> one = ReadBytes(dir.File("one.avif"));
    Velkor::Heif::HeifFile parsed(one.data(), one.size());
    const uint32_t primary = parsed.primaryItemId;
    const auto extent = ItemExtent(one, primary);
    // Its sequence header kept, its frame OBU's size made to run past the
    // item's data, as when the item is cut short (garbled tile data would
    // go unseen: AV1's arithmetic decoder reads whatever it is given, and
    // libdav1d decodes past a set forbidden bit).
    size_t at = extent.first;
    while (((one.at(at) >> 3) & 15) != 6) { // to the frame OBU: header, leb128 size, payload
        size_t size = 0, i = at + 1 + ((one[at] >> 2) & 1);
        for (int shift = 0;; shift += 7, ++i) {
            size |= size_t(one.at(i) & 0x7F) << shift;
            if ((one[i] & 0x80) == 0) {
                break;
            }
        }
        at = i + 1 + size;
        ASSERT_LT(at, extent.first + extent.second);
    }
    ASSERT_EQ((one[at] >> 1) & 1, 1); // obu_has_size_field
    ASSERT_NE(one.at(at + 1) & 0x80, 0); // a size of two bytes or more: its second grows by 8 KiB
    one[at + 2] |= 0x40;
    VelkorTest::WriteFileBytes(dir.File("bad.avif"), one);
    RunResult r = Velkor("decode " + Quote(dir.File("bad.avif")) + " " + Quote(dir.File("bad.png")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("velkor: Item " + std::to_string(primary) + " did not decode: The AV1 decoder ", 0), 0u)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(RunShell("test -e " + Quote(dir.File("bad.png"))).status, 0);

    std::vector<uint8_t> grid = ReadBytes(dir.File("grid.avif"));
    Velkor::Heif::HeifFile heif(grid.data(), grid.size());
    const uint32_t tile = heif.GetPrimaryItem().references.at(Velkor::Heif::MakeFourCC("dimg")).at(2);
    const auto tileExtent = ItemExtent(grid, tile);
    for (size_t i = tileExtent.first; i < tileExtent.first + tileExtent.second; ++i) {
        grid[i] = 0xFF; // every OBU header's forbidden bit
    }
    VelkorTest::WriteFileBytes(dir.File("badgrid.avif"), grid);
    r = Velkor("decode " + Quote(dir.File("badgrid.avif")) + " " + Quote(dir.File("badgrid.png")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("velkor: Grid tile 2 (item " + std::to_string(tile) + ") did not decode: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// Nothing is refused for a missing 'mif1': files whose only brands are
// those of AVIF, image sequences or the HEVC extensions are read.
TEST(Brands, FilesWithoutMif1AreRead)
{
    if (!Have("avifenc")) {
        GTEST_SKIP() << "avifenc not installed";
    }
    TempDir dir;
    const AvifSources sources(dir);
    ASSERT_EQ(RunShell("avifenc -s 10 --yuv 420 " + Quote(sources.rgb8) + " " + Quote(dir.File("in.avif"))).status, 0);
    ASSERT_EQ(Velkor("decode " + Quote(dir.File("in.avif")) + " " + Quote(dir.File("ref.y4m"))).status, 0);
    const Picture ref = ReadY4M(dir.File("ref.y4m"));
    const std::vector<uint8_t> avif = ReadBytes(dir.File("in.avif"));
    const std::vector<uint8_t> heic = VelkorTest::WriteHeif(SmallGrid());
    Velkor("decode " + Quote(dir.File("in.avif")) + " " + Quote(dir.File("ref.y4m")));
    VelkorTest::WriteFileBytes(dir.File("grid.heic"), heic);
    ASSERT_EQ(Velkor("decode " + Quote(dir.File("grid.heic")) + " " + Quote(dir.File("grid.y4m"))).status, 0);
    const Picture gridRef = ReadY4M(dir.File("grid.y4m"));
    const struct {
        const char* major;
        std::vector<std::string> compatible;
        bool av1;
    } rows[] = {
        {"avif", {"avif"}, true}, {"avis", {"avis"}, true}, {"msf1", {"msf1"}, true}, {"miaf", {"miaf"}, true},
        {"heix", {"heix"}, false}, {"hevx", {"hevx"}, false}, {"jpeg", {"jpeg"}, false}, {"heic", {"heic"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.major);
        const std::string file = dir.File(std::string("b-") + row.major);
        VelkorTest::WriteFileBytes(file, VelkorTest::WithBrands(row.av1 ? avif : heic, row.major, row.compatible));
        RunResult r = Velkor("decode " + Quote(file) + " " + Quote(file + ".y4m"));
        ASSERT_EQ(r.status, 0) << r.err;
        ExpectSameSamples(ReadY4M(file + ".y4m"), row.av1 ? ref : gridRef, row.major);
    }
}

// info shows each item's configuration as it shows hvcC's: the av1C's
// fields (and what they say), an avcC's, the size of a jpgC.
TEST(CodecInfo, ConfigurationsOfEveryCodec)
{
    if (!Have("avifenc")) {
        GTEST_SKIP() << "avifenc not installed";
    }
    TempDir dir;
    const AvifSources sources(dir);
    const std::string grid = dir.File("grid.avif");
    ASSERT_EQ(RunShell("avifenc -s 10 --grid 2x2 --yuv 420 --depth 10 " + Quote(sources.rgb16) + " " + Quote(grid))
                  .status,
              0);
    RunResult r = Velkor("info " + Quote(grid));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n    tiles: AV1 profile 0 main tier, level "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 4:2:0, 10-bit, chroma sample position "), std::string::npos) << r.out;
    r = Velkor("info --json " + Quote(grid));
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    const nlohmann::json& av1C = j["items"][0]["grid"]["tile_av1C"];
    EXPECT_EQ(av1C["marker"], 1);
    EXPECT_EQ(av1C["version"], 1);
    EXPECT_EQ(av1C["seq_profile"], 0);
    EXPECT_EQ(av1C["high_bitdepth"], 1);
    EXPECT_EQ(av1C["twelve_bit"], 0);
    EXPECT_EQ(av1C["bit_depth"], 10);
    EXPECT_EQ(av1C["chroma_subsampling_x"], 1);
    EXPECT_EQ(av1C["chroma_subsampling_y"], 1);
    EXPECT_EQ(av1C["chroma_format"], "4:2:0");
    EXPECT_EQ(j["items"][1]["av1C"], av1C);

    const std::string stream = dir.File("a.264");
    VelkorTest::MakeTestPicture(64, 48, "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -f h264", stream);
    const VelkorTest::AvcPicture avc = VelkorTest::AvcFromAnnexB(ReadBytes(stream));
    VelkorTest::HeifFixture f;
    f.items = {VelkorTest::CodecItem(f, 1, "avc1", VelkorTest::Box("avcC", avc.avcC), avc.data, 64, 48),
               VelkorTest::CodecItem(f, 2, "jpeg", VelkorTest::Box("jpgC", {0xFF, 0xDB, 0, 3, 0}), {}, 64, 48)};
    VelkorTest::WriteFileBytes(dir.File("avc.heic"), f.Write());
    r = Velkor("info " + Quote(dir.File("avc.heic")));
    EXPECT_NE(r.out.find("\n    AVC profile " + std::to_string(avc.avcC[1]) + ", level "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 4-byte NAL lengths, parameter sets: 1 SPS 1 PPS\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n    JPEG tables ('jpgC'): 5 bytes\n"), std::string::npos) << r.out;
    r = Velkor("info --json " + Quote(dir.File("avc.heic")));
    const nlohmann::json k = nlohmann::json::parse(r.out);
    EXPECT_EQ(k["items"][0]["avcC"]["AVCProfileIndication"], avc.avcC[1]);
    EXPECT_EQ(k["items"][0]["avcC"]["nal_length_size"], 4);
    EXPECT_EQ(k["items"][1]["jpgC"]["size"], 5);
}

// ---- JPEG-coded items -----------------------------------------------------

// A djpeg output (PNM) as a Picture of its gray samples.
Picture GrayOfPgm(const std::string& path, uint32_t width, uint32_t height)
{
    const std::string pgm = VelkorTest::Slurp(path);
    const std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    if (pgm.compare(0, header.size(), header) != 0 || pgm.size() != header.size() + size_t(width) * height) {
        throw std::runtime_error("unexpected PGM from djpeg: " + path);
    }
    Picture p = Velkor::Photo::detail::MakePicture(AV_PIX_FMT_GRAY8, width, height);
    std::memcpy(p.planes[0].data.data(), pgm.data() + header.size(), size_t(width) * height);
    return p;
}

// The luma plane of a picture as a gray Picture.
Picture LumaOf(const Picture& pic)
{
    Picture luma = Velkor::Photo::detail::MakePicture(AV_PIX_FMT_GRAY8, pic.width, pic.height);
    luma.planes[0].data = pic.planes[0].data;
    return luma;
}

// JPEG items of each subsampling, whole or with their tables in a 'jpgC':
// the Y4M keeps the coded YCbCr (its luma djpeg's exactly), the PNG agrees
// with djpeg's RGB (replicated chroma, as velkor's default) at 45 dB or more.
TEST(JpegItems, DecodeAsDjpeg)
{
    TempDir dir;
    VelkorTest::MakeTestPicture(197, 133, "-pix_fmt rgb24", dir.File("src.ppm"));
    const struct {
        const char* sample;
        AVPixelFormat format;
    } rows[] = {{"2x2", AV_PIX_FMT_YUV420P}, {"2x1", AV_PIX_FMT_YUV422P}, {"1x1", AV_PIX_FMT_YUV444P}};
    for (const auto& row : rows) {
        const std::vector<uint8_t> jpeg = VelkorTest::EncodeJpeg(dir.File("src.ppm"), row.sample, dir.Path());
        VelkorTest::WriteFileBytes(dir.File("ref.jpg"), jpeg);
        ASSERT_EQ(RunShell("djpeg -grayscale -pnm -outfile " + Quote(dir.File("ref.pgm")) + " " +
                           Quote(dir.File("ref.jpg")))
                      .status,
                  0);
        ASSERT_EQ(RunShell("djpeg -nosmooth -outfile " + Quote(dir.File("ref.ppm")) + " " + Quote(dir.File("ref.jpg")))
                      .status,
                  0);
        ASSERT_EQ(RunShell("ffmpeg -hide_banner -loglevel error -y -i " + Quote(dir.File("ref.ppm")) + " " +
                           Quote(dir.File("ref.png")))
                      .status,
                  0);
        const Picture luma = GrayOfPgm(dir.File("ref.pgm"), 197, 133);
        for (bool jpgC : {false, true}) {
            SCOPED_TRACE(std::string(row.sample) + (jpgC ? " with jpgC" : ""));
            VelkorTest::HeifFixture f;
            std::vector<uint8_t> tables, rest = jpeg;
            if (jpgC) {
                VelkorTest::SplitJpegTables(jpeg, tables, rest);
            }
            f.items = {VelkorTest::CodecItem(f, 1, "jpeg", jpgC ? VelkorTest::Box("jpgC", tables) : std::vector<uint8_t>(),
                                             rest, 197, 133)};
            const std::string file = dir.File("jpeg.heic");
            VelkorTest::WriteFileBytes(file, f.Write());
            RunResult r = Velkor("decode " + Quote(file) + " " + Quote(dir.File("ours.y4m")));
            ASSERT_EQ(r.status, 0) << r.err;
            const Picture ours = ReadY4M(dir.File("ours.y4m"));
            EXPECT_EQ(ours.format, row.format);
            ExpectSameSamples(LumaOf(ours), luma, "luma");
            ASSERT_EQ(Velkor("decode " + Quote(file) + " " + Quote(dir.File("ours.png"))).status, 0);
            EXPECT_GE(PngPsnr(dir.File("ours.png"), dir.File("ref.png")), 45.0);
        }
    }
}

// A grid of JPEG tiles sharing one 'jpgC': each tile decoded on its own
// and put in its cell, in bands and regions as a grid of any codec.
TEST(JpegItems, GridsComposeTheirTiles)
{
    TempDir dir;
    // 2 x 2 tiles of 64 x 48 over 120 x 90: the last column and row overhang.
    VelkorTest::HeifFixture f;
    std::vector<uint32_t> tiles;
    std::vector<uint8_t> sharedTables;
    std::vector<Picture> lumas;
    for (uint32_t t = 0; t < 4; ++t) {
        const std::string ppm = dir.File("tile" + std::to_string(t) + ".ppm");
        VelkorTest::MakeTestPicture(64, 48, "-pix_fmt rgb24", ppm,
                                    "crop=128:96:" + std::to_string(128 * (t % 2)) + ":" + std::to_string(96 * (t / 2)));
        const std::vector<uint8_t> jpeg = VelkorTest::EncodeJpeg(ppm, "2x2", dir.Path());
        VelkorTest::WriteFileBytes(dir.File("t.jpg"), jpeg);
        ASSERT_EQ(RunShell("djpeg -grayscale -pnm -outfile " + Quote(dir.File("t.pgm")) + " " + Quote(dir.File("t.jpg")))
                      .status,
                  0);
        lumas.push_back(GrayOfPgm(dir.File("t.pgm"), 64, 48));
        std::vector<uint8_t> tables, rest;
        VelkorTest::SplitJpegTables(jpeg, tables, rest);
        if (t == 0) {
            sharedTables = tables;
        }
        ASSERT_EQ(tables, sharedTables); // cjpeg's tables depend on the quality only
        f.items.push_back(VelkorTest::CodecItem(f, 2 + t, "jpeg", VelkorTest::Box("jpgC", tables), rest, 64, 48));
        f.items.back().hidden = true;
        tiles.push_back(2 + t);
    }
    VelkorTest::FixtureItem grid;
    grid.id = 1;
    grid.type = "grid";
    grid.data = VelkorTest::GridPayload(2, 2, 120, 90);
    grid.inIdat = true;
    grid.references = {{"dimg", tiles}};
    grid.properties = {{f.Add(VelkorTest::IspeBox(120, 90)), false}};
    f.items.insert(f.items.begin(), grid);
    const std::string file = dir.File("grid.heic");
    VelkorTest::WriteFileBytes(file, f.Write());

    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        RunResult r = Velkor("decode --threads " + std::string(threads) + " " + Quote(file) + " " +
                             Quote(dir.File("grid.y4m")));
        ASSERT_EQ(r.status, 0) << r.err;
        const Picture ours = ReadY4M(dir.File("grid.y4m"));
        ASSERT_EQ(ours.width, 120u);
        ASSERT_EQ(ours.height, 90u);
        for (uint32_t y = 0; y < 90; ++y) {
            for (uint32_t x = 0; x < 120; ++x) {
                const Picture& tile = lumas[(y / 48) * 2 + x / 64];
                ASSERT_EQ(ours.planes[0].data[y * 120 + x], tile.planes[0].data[(y % 48) * 64 + x % 64])
                    << x << "," << y;
            }
        }
    }
    RunResult r = Velkor("decode --region 50,40,30,20 " + Quote(file) + " " + Quote(dir.File("part.y4m")));
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture part = ReadY4M(dir.File("part.y4m"));
    for (uint32_t y = 0; y < 20; ++y) {
        for (uint32_t x = 0; x < 30; ++x) {
            const uint32_t gx = 50 + x, gy = 40 + y;
            ASSERT_EQ(part.planes[0].data[y * 30 + x],
                      lumas[(gy / 48) * 2 + gx / 64].planes[0].data[(gy % 48) * 64 + gx % 64]);
        }
    }
}

// A JPEG cut short decodes with libjpeg's fill-in and is reported as
// damaged (a failure under --strict); one without its frame header is
// refused naming the item.
TEST(JpegItems, DamageIsReportedAndMissingHeadersRefused)
{
    TempDir dir;
    VelkorTest::MakeTestPicture(96, 64, "-pix_fmt rgb24", dir.File("src.ppm"));
    const std::vector<uint8_t> jpeg = VelkorTest::EncodeJpeg(dir.File("src.ppm"), "2x2", dir.Path());
    VelkorTest::HeifFixture f;
    f.items = {VelkorTest::CodecItem(f, 1, "jpeg", {}, std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + long(jpeg.size() * 3 / 4)),
                                     96, 64)};
    VelkorTest::WriteFileBytes(dir.File("cut.heic"), f.Write());
    RunResult r = Velkor("decode " + Quote(dir.File("cut.heic")) + " " + Quote(dir.File("cut.png")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "velkor: warning: Item 1 is damaged: libjpeg found errors in its coded data and concealed them\n");
    r = Velkor("decode --strict " + Quote(dir.File("cut.heic")) + " " + Quote(dir.File("strict.png")));
    EXPECT_EQ(r.status, 1);

    f.items[0].data.resize(100);
    VelkorTest::WriteFileBytes(dir.File("none.heic"), f.Write());
    r = Velkor("decode " + Quote(dir.File("none.heic")) + " " + Quote(dir.File("none.png")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velkor: Item 1 has JPEG data without a frame header (SOF)\n");
}

// ---- AVC-coded items ------------------------------------------------------

// The item's stream (its avcC's parameter sets and picture, as Annex B)
// decoded by ffmpeg, as raw planes of the format.
Picture FfmpegDecode(const std::string& annexB, AVPixelFormat format, uint32_t width, uint32_t height,
                     const TempDir& dir)
{
    const std::string raw = dir.File("ffmpeg.raw");
    const RunResult r =
        RunShell("ffmpeg -hide_banner -loglevel error -y -i " + Quote(annexB) + " -f rawvideo " + Quote(raw));
    if (r.status != 0) {
        throw std::runtime_error("ffmpeg: " + r.err);
    }
    Picture p = Velkor::Photo::detail::MakePicture(format, width, height);
    const std::vector<uint8_t> bytes = ReadBytes(raw);
    size_t at = 0;
    for (int i = 0; i < p.planeCount; ++i) {
        const size_t n = p.planes[i].data.size();
        if (at + n > bytes.size()) {
            throw std::runtime_error("ffmpeg gave fewer samples");
        }
        std::copy(bytes.begin() + long(at), bytes.begin() + long(at + n), p.planes[i].data.begin());
        at += n;
    }
    return p;
}

// AVC items (x264's High profiles, 8-bit 4:2:0 and 10-bit 4:4:4) and a
// grid of them: the samples ffmpeg decodes from each item's stream.
TEST(AvcItems, DecodeAsFfmpeg)
{
    TempDir dir;
    const struct {
        const char* pixfmt;
        AVPixelFormat format;
    } rows[] = {{"yuv420p", AV_PIX_FMT_YUV420P}, {"yuv444p10le", AV_PIX_FMT_YUV444P10LE}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pixfmt);
        const std::string stream = dir.File("a.264");
        VelkorTest::MakeTestPicture(
            98, 66, std::string("-c:v libx264 -preset ultrafast -qp 20 -pix_fmt ") + row.pixfmt + " -f h264", stream);
        const VelkorTest::AvcPicture avc = VelkorTest::AvcFromAnnexB(ReadBytes(stream));
        VelkorTest::HeifFixture f;
        f.items = {VelkorTest::CodecItem(f, 1, "avc1", VelkorTest::Box("avcC", avc.avcC), avc.data, 98, 66)};
        VelkorTest::WriteFileBytes(dir.File("avc.heic"), f.Write());
        RunResult r = Velkor("decode " + Quote(dir.File("avc.heic")) + " " + Quote(dir.File("avc.y4m")));
        ASSERT_EQ(r.status, 0) << r.err;
        ExpectSameSamples(ReadY4M(dir.File("avc.y4m")), FfmpegDecode(stream, row.format, 98, 66, dir), "single");
    }

    // 2 x 1 tiles of 64 x 64 over 100 x 64.
    VelkorTest::HeifFixture f;
    std::vector<Picture> refs;
    for (uint32_t t = 0; t < 2; ++t) {
        const std::string stream = dir.File("t" + std::to_string(t) + ".264");
        VelkorTest::MakeTestPicture(64, 64, "-c:v libx264 -preset ultrafast -qp 20 -pix_fmt yuv420p -f h264", stream,
                                    "crop=128:128:" + std::to_string(128 * t) + ":0");
        refs.push_back(FfmpegDecode(stream, AV_PIX_FMT_YUV420P, 64, 64, dir));
        const VelkorTest::AvcPicture avc = VelkorTest::AvcFromAnnexB(ReadBytes(stream));
        f.items.push_back(VelkorTest::CodecItem(f, 2 + t, "avc1", VelkorTest::Box("avcC", avc.avcC), avc.data, 64, 64));
        f.items.back().hidden = true;
    }
    VelkorTest::FixtureItem grid;
    grid.id = 1;
    grid.type = "grid";
    grid.data = VelkorTest::GridPayload(1, 2, 100, 64);
    grid.inIdat = true;
    grid.references = {{"dimg", {2, 3}}};
    grid.properties = {{f.Add(VelkorTest::IspeBox(100, 64)), false}};
    f.items.insert(f.items.begin(), grid);
    VelkorTest::WriteFileBytes(dir.File("grid.heic"), f.Write());
    RunResult r = Velkor("decode " + Quote(dir.File("grid.heic")) + " " + Quote(dir.File("grid.y4m")));
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture ours = ReadY4M(dir.File("grid.y4m"));
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 100; ++x) {
            ASSERT_EQ(ours.planes[0].data[y * 100 + x], refs[x / 64].planes[0].data[y * 64 + x % 64]) << x << "," << y;
        }
    }
}

// Damaged AVC items: garbled slice data that libavcodec finds and
// conceals gives a warning naming the item (a failure under --strict);
// data cut short is refused naming it.
TEST(AvcItems, DamageIsReportedNamingTheItem)
{
    TempDir dir;
    const std::string stream = dir.File("a.264");
    VelkorTest::MakeTestPicture(98, 66, "-c:v libx264 -preset ultrafast -qp 20 -pix_fmt yuv420p -f h264", stream);
    const VelkorTest::AvcPicture avc = VelkorTest::AvcFromAnnexB(ReadBytes(stream));
    const struct {
        const char* name;
        bool cut;
        int status;
        const char* err;
    } rows[] = {
        {"garbled", false, 0, "velkor: warning: Item 1 is damaged: libavcodec found errors in its coded data and concealed "
                              "them\n"},
        {"cut", true, 1, "velkor: Item 1 did not decode: The H.264 decoder refused the coded data: Invalid data found "
                         "when processing input\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> data = avc.data;
        if (row.cut) {
            data.resize(data.size() * 2 / 3); // the last unit's length runs past the item
        } else {
            for (size_t i = data.size() / 2; i < data.size(); ++i) {
                data[i] ^= 0x55;
            }
        }
        VelkorTest::HeifFixture f;
        f.items = {VelkorTest::CodecItem(f, 1, "avc1", VelkorTest::Box("avcC", avc.avcC), data, 98, 66)};
        const std::string file = dir.File(std::string(row.name) + ".heic");
        VelkorTest::WriteFileBytes(file, f.Write());
        RunResult r = Velkor("decode " + Quote(file) + " " + Quote(file + ".png"));
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, row.err);
        r = Velkor("decode --strict " + Quote(file) + " " + Quote(file + ".strict.png"));
        EXPECT_EQ(r.status, 1);
    }
}

} // namespace

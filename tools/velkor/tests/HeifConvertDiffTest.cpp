// velkor decode against two references on files the tests make: an exact
// one (each tile decoded by the ffmpeg program and composed by the test),
// and libheif's heif-convert, which also checks that the writer's files are
// valid HEIF. heif-convert's .y4m output is not the decoded samples: libheif
// 1.15 converts through RGB on the way (even at matching range and matrix),
// so it is compared within a tolerance far below what a misplaced tile, a
// wrong flip or a shifted crop gives (tens per sample on average).

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>

#include "tool_test_util.h"
#include "Core/Files.h"
#include "Heif/HeifFile.h"

using namespace VelkorToolTest;
using Velkor::Photo::detail::Picture;
using Velkor::Photo::detail::ReadY4M;
using VelkorTest::HeifTransform;

namespace {

// Mean absolute difference per sample allowed against heif-convert. Its
// round trip through RGB moves luma by well under one level on average; the
// synthetic picture's saturated chroma checkerboard leaves RGB's gamut, so
// chroma moves more.
constexpr double MAX_MEAN_DIFF_LUMA = 1.0;
constexpr double MAX_MEAN_DIFF_CHROMA = 3.0;

bool HaveHeifConvert() { return RunShell("heif-convert --help").status == 0 || RunShell("command -v heif-convert").status == 0; }

void ExpectClose(const Picture& ours, const Picture& ref, const std::string& what)
{
    std::vector<PlaneStats> stats = Compare(ours, ref);
    for (size_t p = 0; p < stats.size(); ++p) {
        EXPECT_LE(stats[p].meanAbs, p == 0 ? MAX_MEAN_DIFF_LUMA : MAX_MEAN_DIFF_CHROMA) << what << " plane " << p << " max " << stats[p].maxAbs;
    }
}

void ExpectEqual(const Picture& ours, const Picture& ref, const std::string& what)
{
    std::vector<PlaneStats> stats = Compare(ours, ref);
    for (size_t p = 0; p < stats.size(); ++p) {
        EXPECT_EQ(stats[p].maxAbs, 0) << what << " plane " << p << " mean " << stats[p].meanAbs;
    }
}

struct Case {
    const char* name;
    bool grid;
    uint32_t width, height, tileW, tileH;
    int depth;
    const char* chroma;
    AVPixelFormat format;
    std::vector<HeifTransform> transforms;
    bool wideIdsAndSplitExtents = false; // infe v3, iloc v2 and every tile in two extents
    int slices = 1;                      // slice segments per tile
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

HeifTransform Rot(uint8_t n) { return HeifTransform{HeifTransform::IROT, n}; }
HeifTransform Mir(uint8_t a) { return HeifTransform{HeifTransform::IMIR, a}; }
HeifTransform Clap(uint32_t w, uint32_t h, int32_t ho, int32_t vo)
{
    HeifTransform t;
    t.kind = HeifTransform::CLAP;
    t.widthN = w;
    t.heightN = h;
    t.horizOffN = ho;
    t.vertOffN = vo;
    return t;
}

class ToolVsReferences : public ::testing::TestWithParam<Case> {};

TEST_P(ToolVsReferences, DecodeMatches)
{
    const Case& c = GetParam();
    TempDir dir;
    VelkorTest::TileEncoding enc;
    enc.bitDepth = c.depth;
    enc.chroma = c.chroma;
    enc.slices = c.slices;
    VelkorTest::HeifImage img = c.grid ? VelkorTest::MakeGridImage(c.width, c.height, c.tileW, c.tileH, enc, dir.Path())
                                       : VelkorTest::MakeSingleImage(c.width, c.height, enc, dir.Path());
    img.transforms = c.transforms;
    img.wideItemIds = img.splitExtents = c.wideIdsAndSplitExtents;
    std::string file = dir.File("in.heic");
    VelkorTest::WriteFileBytes(file, VelkorTest::WriteHeif(img));

    RunResult r = RunShell(Quote(ToolPath()) + " decode " + Quote(file) + " " + Quote(dir.File("out.y4m")));
    ASSERT_EQ(r.status, 0) << r.err;
    Picture ours = ReadY4M(dir.File("out.y4m"));
    EXPECT_EQ(ours.format, c.format);

    // Exact: without transforms, the samples are those libavcodec decodes
    // from each tile on its own, in their grid cells.
    RunResult plain = RunShell(Quote(ToolPath()) + " decode --no-transform " + Quote(file) + " " + Quote(dir.File("plain.y4m")));
    ASSERT_EQ(plain.status, 0) << plain.err;
    ExpectEqual(ReadY4M(dir.File("plain.y4m")), ReferenceDecode(img, c.format, dir), "vs ffmpeg tiles");

    if (!HaveHeifConvert()) {
        GTEST_SKIP() << "heif-convert not installed";
    }
    ASSERT_EQ(RunShell("heif-info " + Quote(file)).status, 0);
    RunResult h = RunShell("heif-convert --quiet " + Quote(file) + " " + Quote(dir.File("ref.y4m")));
    ASSERT_EQ(h.status, 0) << h.err << h.out;
    if (c.depth == 8 && std::string(c.chroma) == "420") {
        ExpectClose(ours, ReadY4M(dir.File("ref.y4m")), "vs heif-convert");
    } else {
        // heif-convert writes 8-bit 4:2:0 whatever the image is; only the
        // geometry is comparable.
        Picture ref = ReadY4M(dir.File("ref.y4m"));
        EXPECT_EQ(ref.width, ours.width);
        EXPECT_EQ(ref.height, ours.height);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ToolVsReferences,
    ::testing::Values(
        Case{"grid_3x2_overhang", true, 176, 80, 64, 48, 8, "420", AV_PIX_FMT_YUV420P, {}},
        Case{"grid_wide_ids_split_extents", true, 176, 80, 64, 48, 8, "420", AV_PIX_FMT_YUV420P, {}, true},
        Case{"grid_10bit", true, 176, 80, 64, 48, 10, "420", AV_PIX_FMT_YUV420P10LE, {}},
        Case{"grid_444", true, 176, 80, 64, 48, 8, "444", AV_PIX_FMT_YUV444P, {}},
        Case{"single", false, 96, 64, 96, 64, 8, "420", AV_PIX_FMT_YUV420P, {}},
        Case{"grid_rot90", true, 176, 80, 64, 48, 8, "420", AV_PIX_FMT_YUV420P, {Rot(1)}},
        Case{"grid_rot270", true, 176, 80, 64, 48, 8, "420", AV_PIX_FMT_YUV420P, {Rot(3)}},
        // imir mode 0 is a top-bottom flip, 1 a left-right flip, as libheif reads them.
        Case{"grid_mirror_mode0", true, 176, 80, 64, 48, 8, "420", AV_PIX_FMT_YUV420P, {Mir(0)}},
        Case{"grid_mirror_mode1", true, 176, 80, 64, 48, 8, "420", AV_PIX_FMT_YUV420P, {Mir(1)}},
        // Camera files: every tile coded in two slice segments.
        Case{"grid_two_slice_tiles", true, 176, 96, 64, 48, 8, "420", AV_PIX_FMT_YUV420P, {}, false, 2},
        Case{"grid_clap_odd", true, 176, 80, 64, 48, 8, "420", AV_PIX_FMT_YUV420P, {Clap(101, 61, 3, -5)}},
        Case{"single_clap_then_rot_then_mirror", false, 96, 64, 96, 64, 8, "420", AV_PIX_FMT_YUV420P,
             {Clap(80, 50, -4, 2), Rot(1), Mir(0)}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The external corpus: velkor against heif-convert on the primary image.
// heif-convert writes every top-level image (-1, -2, ... when there are
// several); the primary's number is its place among them.
TEST(ToolVsHeifConvert, Corpus)
{
    const char* corpus = std::getenv("VELKOR_CORPUS");
    if (!corpus || !*corpus) {
        GTEST_SKIP() << "VELKOR_CORPUS not set";
    }
    DIR* d = opendir(corpus);
    if (!d) {
        GTEST_SKIP() << "no corpus folder " << corpus;
    }
    std::vector<std::string> files;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 5 && n.substr(n.size() - 5) == ".heic") {
            files.push_back(std::string(corpus) + "/" + n);
        }
    }
    closedir(d);
    if (files.empty() || !HaveHeifConvert()) {
        GTEST_SKIP() << "no .heic files or no heif-convert";
    }
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        std::vector<uint8_t> bytes = Velkor::ReadFile(f);
        Velkor::Heif::HeifFile heif(bytes.data(), bytes.size(), true);
        std::vector<uint32_t> top = heif.GetTopLevelImages();
        if (!heif.hasMeta) {
            continue; // an image sequence without image items: heif-convert has no picture to compare
        }
        TempDir dir;
        RunResult r = RunShell(Quote(ToolPath()) + " decode " + Quote(f) + " " + Quote(dir.File("out.y4m")));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(RunShell("heif-convert --quiet " + Quote(f) + " " + Quote(dir.File("ref.y4m"))).status, 0);
        std::string ref = dir.File("ref.y4m");
        if (top.size() > 1) {
            size_t index = std::find(top.begin(), top.end(), heif.primaryItemId) - top.begin();
            ref = dir.File("ref-" + std::to_string(index + 1) + ".y4m");
        }
        Picture ours = ReadY4M(dir.File("out.y4m"));
        // The corpus is limited range; heif-convert writes full range.
        ExpectClose(ours.colorRange == AVCOL_RANGE_JPEG ? ours : ToFullRange8(ours), ReadY4M(ref), f);
    }
}

} // namespace

// velkor decode and info on fixtures of each kind of file the demuxer
// handles beyond plain grids: derived images, alpha, 4:2:2 portraits,
// 'pred'-coded items, choosing what to decode, and the command line's
// conventions on bad input. Pictures are compared exactly where the samples
// are known (libavcodec on each coded picture), and with heif-convert
// through PNG (RGB, within a mean-absolute-difference bound) where libheif
// decodes the file.

#include <gtest/gtest.h>

#include <cmath>

#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "tool_test_util.h"

using namespace VelkorToolTest;
using Velkor::Photo::detail::Picture;
using VelkorTest::FixtureItem;
using VelkorTest::HeifFixture;

namespace {

// Mean absolute difference per RGB(A) channel allowed against heif-convert:
// libheif 1.15 upsamples chroma and rounds its own way; a misplaced input, a
// wrong flip or a missing alpha gives tens.
constexpr double MAX_MEAN_DIFF_RGB = 4.0;

bool HaveHeifConvert() { return RunShell("command -v heif-convert").status == 0; }

struct Rgba {
    int width = 0, height = 0;
    std::string samples; // 4 bytes a pixel
};

// A PNG as 8-bit RGBA, decoded by the ffmpeg program.
Rgba ReadPng(const std::string& path, const TempDir& dir)
{
    RunResult probe = RunShell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                               Quote(path));
    Rgba out;
    if (probe.status != 0 || std::sscanf(probe.out.c_str(), "%d,%d", &out.width, &out.height) != 2) {
        throw std::runtime_error("ffprobe failed on " + path + ": " + probe.err);
    }
    const std::string raw = dir.File("png.rgba");
    if (RunShell("ffmpeg -v error -y -i " + Quote(path) + " -f rawvideo -pix_fmt rgba " + Quote(raw)).status != 0) {
        throw std::runtime_error("ffmpeg failed on " + path);
    }
    out.samples = Slurp(raw);
    return out;
}

// Per-channel mean absolute difference (R, G, B, A).
std::vector<double> MeanDiff(const Rgba& a, const Rgba& b)
{
    if (a.width != b.width || a.height != b.height || a.samples.size() != b.samples.size()) {
        throw std::runtime_error("PNGs of different size: " + std::to_string(a.width) + "x" + std::to_string(a.height) +
                                 " and " + std::to_string(b.width) + "x" + std::to_string(b.height));
    }
    std::vector<double> sum(4, 0.0);
    for (size_t i = 0; i < a.samples.size(); ++i) {
        sum[i % 4] += std::abs(int(uint8_t(a.samples[i])) - int(uint8_t(b.samples[i])));
    }
    for (double& s : sum) {
        s /= double(a.samples.size() / 4);
    }
    return sum;
}

// The top-left width x height of a picture.
Rgba TopLeft(const Rgba& in, int width, int height)
{
    if (width > in.width || height > in.height) {
        throw std::runtime_error("the picture is smaller than the part asked for");
    }
    Rgba out;
    out.width = width;
    out.height = height;
    for (int y = 0; y < height; ++y) {
        out.samples.append(in.samples, size_t(y) * size_t(in.width) * 4, size_t(width) * 4);
    }
    return out;
}

// Decodes with velkor and heif-convert to PNG and compares. With
// cropReference, heif-convert's picture is cut to the top-left part of
// velkor's size first (libheif 1.15 shows a picture coded larger than its
// 'ispe' whole).
void ExpectLikeHeifConvert(const std::vector<uint8_t>& file, const TempDir& dir, const std::string& what,
                           bool cropReference = false)
{
    const std::string in = dir.File(what + ".heic");
    VelkorTest::WriteFileBytes(in, file);
    RunResult r = RunVelkor("decode " + Quote(in) + " " + Quote(dir.File(what + ".png")));
    ASSERT_EQ(r.status, 0) << what << ": " << r.err;
    if (!HaveHeifConvert()) {
        return;
    }
    RunResult h = RunShell("heif-convert --quiet " + Quote(in) + " " + Quote(dir.File(what + "-ref.png")));
    ASSERT_EQ(h.status, 0) << what << ": heif-convert: " << h.err << h.out;
    const Rgba ours = ReadPng(dir.File(what + ".png"), dir);
    Rgba ref = ReadPng(dir.File(what + "-ref.png"), dir);
    if (cropReference) {
        ref = TopLeft(ref, ours.width, ours.height);
    }
    std::vector<double> d = MeanDiff(ours, ref);
    for (size_t c = 0; c < 4; ++c) {
        EXPECT_LE(d[c], MAX_MEAN_DIFF_RGB) << what << " channel " << "RGBA"[c];
    }
}

uint32_t AddColr(HeifFixture& f) { return f.Add(VelkorTest::NclxBox(1, 13, 6, true)); }

// Items of the small grid's stream: tile t as an hvc1 item with its colour.
FixtureItem Tile(HeifFixture& f, uint32_t id, size_t t, bool hidden)
{
    FixtureItem item = VelkorTest::CodedItem(f, id, SmallGrid().stream, t, 64, 48);
    item.properties.push_back({AddColr(f), false});
    item.hidden = hidden;
    return item;
}

TEST(ToolFeatures, DerivedImagesLikeHeifConvert)
{
    TempDir dir;
    {
        // An overlay of two inputs on a red canvas, one reaching past its edge.
        HeifFixture f;
        f.items = {Tile(f, 1, 0, true), Tile(f, 2, 4, true)};
        FixtureItem ovl;
        ovl.id = 3;
        ovl.type = "iovl";
        const uint16_t red[4] = {65535, 0, 0, 65535};
        ovl.data = VelkorTest::OverlayPayload(red, 150, 70, {{10, 4}, {100, 30}});
        ovl.references = {{"dimg", {1, 2}}};
        ovl.properties = {{f.Add(VelkorTest::IspeBox(150, 70)), false}, {AddColr(f), false}};
        f.items.push_back(ovl);
        f.primary = 3;
        ExpectLikeHeifConvert(f.Write(), dir, "overlay");
    }
    {
        // An identity image with its own rotation over a mirrored picture.
        HeifFixture f;
        f.items = {Tile(f, 1, 1, true)};
        f.items[0].properties.push_back({f.Add(VelkorTest::ImirBox(1)), true});
        FixtureItem iden;
        iden.id = 2;
        iden.type = "iden";
        iden.references = {{"dimg", {1}}};
        iden.properties = {{f.Add(VelkorTest::IspeBox(64, 48)), false}, {f.Add(VelkorTest::IrotBox(1)), true}};
        f.items.push_back(iden);
        f.primary = 2;
        ExpectLikeHeifConvert(f.Write(), dir, "iden");
    }
    {
        // A grid whose tiles are identity images, in an entity group.
        HeifFixture f;
        FixtureItem grid;
        grid.id = 1;
        grid.type = "grid";
        grid.data = VelkorTest::GridPayload(1, 2, 128, 48);
        grid.inIdat = true;
        grid.references = {{"dimg", {20, 21}}};
        grid.properties = {{f.Add(VelkorTest::IspeBox(128, 48)), false}, {AddColr(f), false}};
        f.items.push_back(grid);
        for (uint32_t t = 0; t < 2; ++t) {
            f.items.push_back(Tile(f, 10 + t, t, true));
            FixtureItem iden;
            iden.id = 20 + t;
            iden.type = "iden";
            iden.hidden = true;
            iden.references = {{"dimg", {10 + t}}};
            iden.properties = {{f.Add(VelkorTest::IspeBox(64, 48)), false}};
            f.items.push_back(iden);
        }
        f.groups.push_back({"altr", 100, {1, 10}, {}});
        ExpectLikeHeifConvert(f.Write(), dir, "grid_of_iden");
    }
}

// An overlay of two images whose upper one has an alpha image (a gradient
// from transparent at the left to opaque at the right): the upper image is
// blended through it, as libheif does.
TEST(ToolFeatures, OverlayInputsAreDrawnThroughTheirAlpha)
{
    TempDir dir;
    VelkorTest::TileEncoding enc;
    enc.sample = [](int p, uint32_t x, uint32_t, uint32_t w, uint32_t, int depth) -> uint16_t {
        const uint32_t max = (1u << depth) - 1;
        return uint16_t(p == 0 ? (x * max + (w - 1) / 2) / (w - 1) : (max + 1) / 2);
    };
    const VelkorTest::HevcPictures gradient = VelkorTest::EncodeTiles(64, 48, 64, 48, 1, 1, enc, dir.Path());
    HeifFixture f;
    f.items = {Tile(f, 1, 0, true), Tile(f, 2, 4, true), VelkorTest::CodedItem(f, 3, gradient, 0, 64, 48)};
    f.items[2].hidden = true;
    f.items[2].references = {{"auxl", {2}}};
    f.items[2].properties.push_back({f.Add(VelkorTest::AuxCBox("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha")), true});
    FixtureItem ovl;
    ovl.id = 4;
    ovl.type = "iovl";
    const uint16_t grey[4] = {30000, 30000, 30000, 65535};
    ovl.data = VelkorTest::OverlayPayload(grey, 110, 70, {{0, 0}, {40, 20}});
    ovl.references = {{"dimg", {1, 2}}};
    ovl.properties = {{f.Add(VelkorTest::IspeBox(110, 70)), false}, {AddColr(f), false}};
    f.items.push_back(ovl);
    f.primary = 4;
    ExpectLikeHeifConvert(f.Write(), dir, "overlay_alpha");
    // Without its alpha image the upper input is pasted opaque: far from it.
    f.items[2].references.clear();
    VelkorTest::WriteFileBytes(dir.File("opaque.heic"), f.Write());
    ASSERT_EQ(RunVelkor("decode " + Quote(dir.File("opaque.heic")) + " " + Quote(dir.File("opaque.png"))).status, 0);
    const std::vector<double> d =
        MeanDiff(ReadPng(dir.File("overlay_alpha.png"), dir), ReadPng(dir.File("opaque.png"), dir));
    EXPECT_GT(d[0] + d[1] + d[2], 3 * MAX_MEAN_DIFF_RGB);
    if (!HaveHeifConvert()) {
        return;
    }

    // Both inputs coloured and with alpha images of their own (a ramp, a
    // disc), the second reaching past the canvas: blended in RGB after each
    // input's conversion, as the canvas is RGB, the picture is within 2 of
    // heif-convert's everywhere (29.5 dB and 76 off when blended in YCbCr).
    auto colour = [](int seed) {
        VelkorTest::TileEncoding e;
        e.sample = [seed](int p, uint32_t x, uint32_t y, uint32_t, uint32_t, int depth) -> uint16_t {
            const double max = (1 << depth) - 1;
            const double v = p == 0   ? 0.2 + 0.6 * std::fabs(std::sin((x + seed * 7) * 0.09) * std::cos(y * 0.07))
                             : p == 1 ? 0.5 + 0.4 * std::sin(x * (seed + 1) * 0.05 + y * 0.03)
                                      : 0.5 + 0.4 * std::cos(y * (seed + 2) * 0.04 - x * 0.02);
            return uint16_t(std::lround(v * max));
        };
        return e;
    };
    auto coverage = [](bool disc) {
        VelkorTest::TileEncoding e;
        e.chroma = "400";
        e.sample = [disc](int, uint32_t x, uint32_t y, uint32_t w, uint32_t h, int depth) -> uint16_t {
            const double a = !disc ? double(x) / (w - 1)
                                   : std::max(0.0, 1.0 - std::hypot(x - w / 2.0, y - h / 2.0) / (w / 2.0));
            return uint16_t(std::lround(a * ((1 << depth) - 1)));
        };
        return e;
    };
    HeifFixture two;
    const uint32_t colr = AddColr(two);
    for (uint32_t i = 0; i < 2; ++i) {
        const VelkorTest::HevcPictures picture = VelkorTest::EncodeTiles(96, 64, 96, 64, 1, 1, colour(int(i) + 1), dir.Path());
        two.items.push_back(VelkorTest::CodedItem(two, 1 + i, picture, 0, 96, 64));
        two.items.back().hidden = true;
        two.items.back().properties.push_back({colr, false});
    }
    for (uint32_t i = 0; i < 2; ++i) {
        const VelkorTest::HevcPictures alpha = VelkorTest::EncodeTiles(96, 64, 96, 64, 1, 1, coverage(i == 1), dir.Path());
        two.items.push_back(VelkorTest::CodedItem(two, 3 + i, alpha, 0, 96, 64));
        two.items.back().hidden = true;
        two.items.back().references = {{"auxl", {1 + i}}};
        two.items.back().properties.push_back(
            {two.Add(VelkorTest::AuxCBox("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha")), true});
    }
    const uint16_t green[4] = {10000, 40000, 20000, 65535};
    ovl.id = 5;
    ovl.data = VelkorTest::OverlayPayload(green, 150, 80, {{10, 8}, {70, 30}});
    ovl.properties = {{two.Add(VelkorTest::IspeBox(150, 80)), false}, {colr, false}};
    two.items.push_back(ovl);
    two.primary = 5;
    VelkorTest::WriteFileBytes(dir.File("two.heic"), two.Write());
    ASSERT_EQ(RunVelkor("decode " + Quote(dir.File("two.heic")) + " " + Quote(dir.File("two.png"))).status, 0);
    ASSERT_EQ(RunShell("heif-convert --quiet " + Quote(dir.File("two.heic")) + " " + Quote(dir.File("two-ref.png"))).status,
              0);
    const Rgba ours = ReadPng(dir.File("two.png"), dir), ref = ReadPng(dir.File("two-ref.png"), dir);
    ASSERT_EQ(ours.samples.size(), ref.samples.size());
    int worst = 0;
    double squares = 0;
    for (size_t i = 0; i < ours.samples.size(); ++i) {
        const int diff = int(uint8_t(ours.samples[i])) - int(uint8_t(ref.samples[i]));
        worst = std::max(worst, std::abs(diff));
        squares += diff * diff;
    }
    EXPECT_LE(worst, 2);
    EXPECT_GE(10 * std::log10(255.0 * 255.0 * double(ours.samples.size()) / std::max(squares, 1.0)), 50.0);
}

TEST(ToolFeatures, AlphaGoesIntoThePngAndPremultipliedAlphaIsUndone)
{
    TempDir dir;
    auto make = [](bool premultiplied) {
        HeifFixture f;
        f.items = {Tile(f, 1, 2, false), Tile(f, 2, 3, true)};
        f.items[1].properties.push_back(
            {f.Add(VelkorTest::AuxCBox("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha")), true});
        f.items[1].references = {{"auxl", {1}}};
        if (premultiplied) {
            f.items[0].references = {{"prem", {2}}};
        }
        return f.Write();
    };
    ExpectLikeHeifConvert(make(false), dir, "alpha");
    const Rgba straight = ReadPng(dir.File("alpha.png"), dir);
    ASSERT_EQ(straight.samples.size(), 64u * 48 * 4);

    // The same samples declared premultiplied: the colour comes out divided
    // by alpha (clipped at 255).
    const std::string prem = dir.File("prem.heic");
    VelkorTest::WriteFileBytes(prem, make(true));
    ASSERT_EQ(RunVelkor("decode " + Quote(prem) + " " + Quote(dir.File("prem.png"))).status, 0);
    const Rgba divided = ReadPng(dir.File("prem.png"), dir);
    ASSERT_EQ(divided.samples.size(), straight.samples.size());
    size_t off = 0, changed = 0;
    for (size_t i = 0; i < straight.samples.size(); i += 4) {
        const int a = uint8_t(straight.samples[i + 3]);
        EXPECT_EQ(uint8_t(divided.samples[i + 3]), a);
        for (int c = 0; c < 3; ++c) {
            const int s = uint8_t(straight.samples[i + c]);
            const int expected = a == 0 ? 0 : std::min(255, (s * 255 + a / 2) / a);
            off += std::abs(int(uint8_t(divided.samples[i + c])) - expected) > 1;
            changed += expected != s;
        }
    }
    EXPECT_EQ(off, 0u);
    EXPECT_GT(changed, 1000u) << "the alpha image must not be opaque for this check";

    // .y4m stays without alpha: the plain decoded samples.
    const std::string straightFile = dir.File("alpha.heic");
    ASSERT_EQ(RunVelkor("decode " + Quote(straightFile) + " " + Quote(dir.File("alpha.y4m"))).status, 0);
    EXPECT_EQ(Velkor::Photo::detail::ReadY4M(dir.File("alpha.y4m")).planeCount, 3);
}

TEST(ToolFeatures, Portrait422IsTurnedThrough444)
{
    TempDir dir;
    VelkorTest::TileEncoding enc;
    enc.chroma = "422";
    VelkorTest::HeifImage img = VelkorTest::MakeGridImage(176, 80, 64, 48, enc, dir.Path());
    img.transforms = {VelkorTest::HeifTransform{VelkorTest::HeifTransform::IROT, 1}};
    ExpectLikeHeifConvert(VelkorTest::WriteHeif(img), dir, "portrait422");
    RunResult r = RunVelkor("decode " + Quote(dir.File("portrait422.heic")) + " " + Quote(dir.File("p.y4m")));
    ASSERT_EQ(r.status, 0) << r.err;
    Picture p = Velkor::Photo::detail::ReadY4M(dir.File("p.y4m"));
    EXPECT_EQ(p.width, 80u);
    EXPECT_EQ(p.height, 176u);
    EXPECT_EQ(p.format, AV_PIX_FMT_YUV444P);
}

// Predicted items ('pred', with the essential 'rref' that says decoding
// follows them): each decodes after its references, and theirs, through one
// decoder, to the picture the ffmpeg program decodes from the whole stream.
// Chains that one decoder cannot decode exactly are refused by name.
TEST(ToolFeatures, PredCodedItemsDecodeTheirReferencesFirst)
{
    TempDir dir;
    VelkorTest::TileEncoding enc;
    enc.interPredicted = true;
    // Three pictures of one stream: an intra picture and two predicted ones.
    VelkorTest::HevcPictures stream = VelkorTest::EncodeTiles(192, 48, 64, 48, 1, 3, enc, dir.Path());
    ASSERT_EQ(stream.pictures.size(), 3u);
    ASSERT_NE((stream.pictures[1][4] >> 1) & 0x3F, 19) << "the second picture must not be intra";
    auto chain = [&](std::vector<std::vector<uint32_t>> preds, uint32_t primary) {
        HeifFixture f;
        for (uint32_t k = 0; k < 3; ++k) {
            f.items.push_back(VelkorTest::CodedItem(f, k + 1, stream, k, 64, 48));
            f.items.back().hidden = k + 1 != primary;
            if (!preds[k].empty()) {
                f.items.back().references = {{"pred", preds[k]}};
                f.items.back().properties.push_back(
                    {f.Add(VelkorTest::FullBox("rref", 0, 0, {1, 'p', 'r', 'e', 'd'})), true});
            }
        }
        f.primary = primary;
        return f;
    };

    // Reference: the three pictures as one stream through the ffmpeg program.
    VelkorTest::HeifImage three = VelkorTest::GridGeometry(192, 48, 64, 48);
    three.stream = stream;
    const Picture all = ReferenceDecode(three, AV_PIX_FMT_YUV420P, dir);
    for (uint32_t k : {1u, 2u}) {
        VelkorTest::WriteFileBytes(dir.File("pred.heic"), chain({{}, {1}, {2}}, k + 1).Write());
        RunResult r = RunVelkor("decode " + Quote(dir.File("pred.heic")) + " " + Quote(dir.File("pred.y4m")));
        ASSERT_EQ(r.status, 0) << r.err;
        Picture expected = Velkor::Photo::detail::MakePicture(AV_PIX_FMT_YUV420P, 64, 48);
        for (int p = 0; p < 3; ++p) {
            const auto& src = all.planes[p];
            auto& dst = expected.planes[p];
            for (uint32_t y = 0; y < dst.height; ++y) {
                std::copy(src.data.begin() + long(y * src.width + k * dst.width),
                          src.data.begin() + long(y * src.width + (k + 1) * dst.width), dst.data.begin() + long(y * dst.width));
            }
        }
        std::vector<PlaneStats> stats = Compare(Velkor::Photo::detail::ReadY4M(dir.File("pred.y4m")), expected);
        for (size_t p = 0; p < stats.size(); ++p) {
            EXPECT_EQ(stats[p].maxAbs, 0) << "picture " << k << " plane " << p;
        }
    }

    const struct {
        const char* name;
        HeifFixture file;
        const char* error;
    } refused[] = {
        {"a chain that begins with a predicted picture", chain({{}, {}, {2}}, 3),
         "velkor: Item 3 is predicted from pictures whose first in decoding order is not an intra picture: it cannot "
         "be decoded exactly, which is not supported\n"},
        {"a reference of another size",
         [&] {
             HeifFixture f = chain({{}, {1}, {}}, 2);
             f.items[0].properties[1].first = f.Add(VelkorTest::IspeBox(64, 40));
             return f;
         }(),
         "velkor: Item 2 is predicted from item 1 of another size (64x40), which is not supported\n"},
    };
    for (const auto& c : refused) {
        VelkorTest::WriteFileBytes(dir.File("bad.heic"), c.file.Write());
        RunResult r = RunVelkor("decode " + Quote(dir.File("bad.heic")) + " " + Quote(dir.File("bad.y4m")));
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.error) << c.name;
    }
}

TEST(ToolFeatures, ChoosingWhatToDecode)
{
    TempDir dir;
    HeifFixture f;
    // 1 primary, 2 its thumbnail, 3 a second top-level image, 4 a depth map
    // of 1, 5 an Exif item describing 1.
    f.items = {Tile(f, 1, 0, false), Tile(f, 2, 1, false), Tile(f, 3, 2, false), Tile(f, 4, 3, true)};
    f.items[1].references = {{"thmb", {1}}};
    f.items[3].references = {{"auxl", {1}}};
    f.items[3].properties.push_back({f.Add(VelkorTest::AuxCBox("urn:mpeg:hevc:2015:auxid:2")), true});
    f.items.push_back(VelkorTest::ExifMetadataItem(5, 1, {0, 0, 0, 0, 'M', 'M', 0, 42}));
    const std::string in = dir.File("choose.heic");
    VelkorTest::WriteFileBytes(in, f.Write());
    auto y4m = [&](const std::string& args, const std::string& out) {
        RunResult r = RunVelkor("decode " + args + " " + Quote(in) + " " + Quote(dir.File(out)));
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        return Slurp(dir.File(out));
    };
    const std::string item1 = y4m("--item 1", "i1.y4m"), item2 = y4m("--item 2", "i2.y4m"),
                      item3 = y4m("--item 3", "i3.y4m"), item4 = y4m("--item 4", "i4.y4m");
    EXPECT_NE(item1, item2);
    EXPECT_EQ(y4m("", "primary.y4m"), item1);
    EXPECT_EQ(y4m("--thumbnail", "thumb.y4m"), item2);
    // Every top-level image (not the thumbnail, not the depth map), numbered.
    y4m("--all --aux", "all.y4m");
    EXPECT_EQ(Slurp(dir.File("all-1.y4m")), item1);
    EXPECT_EQ(Slurp(dir.File("all-2.y4m")), item3);
    EXPECT_EQ(Slurp(dir.File("all-1-depth.y4m")), item4);
    EXPECT_EQ(Slurp(dir.File("all-3.y4m")), "");
    // The standard output.
    RunResult out = RunVelkor("decode --format y4m " + Quote(in) + " -");
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, item1);
    EXPECT_EQ(RunVelkor("decode --item 5 " + Quote(in) + " " + Quote(dir.File("x.y4m"))).err,
              "velkor: Item 5 of type 'Exif' is not an image\n");
    EXPECT_EQ(RunVelkor("decode --all " + Quote(in) + " -").status, 2);

    // info names the thumbnail, the depth map and the metadata.
    RunResult info = RunVelkor("info --json " + Quote(in));
    ASSERT_EQ(info.status, 0) << info.err;
    nlohmann::json j = nlohmann::json::parse(info.out);
    EXPECT_EQ(j["top_level_images"], (std::vector<int>{1, 3}));
    const nlohmann::json& primary = j["items"][0];
    EXPECT_EQ(primary["thumbnails"], std::vector<int>{2});
    EXPECT_EQ(primary["auxiliary_images"][0]["kind"], "depth");
    EXPECT_EQ(primary["metadata"]["exif"], std::vector<int>{5});
    EXPECT_EQ(primary["colour"]["nclx"]["matrix_coefficients"], 6);
    EXPECT_EQ(j["items"][3]["auxiliary"]["type"], "urn:mpeg:hevc:2015:auxid:2");
}

// A primary item that the file marks as the thumbnail of another image:
// decode, --all, --thumbnail and info all take the other image as the one
// shown, as heif-convert does.
TEST(ToolFeatures, APrimaryThumbnailShowsTheImageItIsAThumbnailOf)
{
    TempDir dir;
    HeifFixture f;
    f.items = {Tile(f, 1, 0, false), Tile(f, 2, 1, false)};
    f.items[0].references = {{"thmb", {2}}};
    f.primary = 1;
    ExpectLikeHeifConvert(f.Write(), dir, "thumb_primary");
    const std::string in = dir.File("thumb_primary.heic");
    auto y4m = [&](const std::string& args, const std::string& out) {
        RunResult r = RunVelkor("decode " + args + " " + Quote(in) + " " + Quote(dir.File(out)));
        EXPECT_EQ(r.status, 0) << args << ": " << r.err;
        return Slurp(dir.File(out));
    };
    const std::string image = y4m("--item 2", "image.y4m"), thumbnail = y4m("--item 1", "thumbnail.y4m");
    ASSERT_NE(image, thumbnail);
    EXPECT_EQ(y4m("", "shown.y4m"), image);
    EXPECT_EQ(y4m("--all", "all.y4m"), image);
    EXPECT_EQ(y4m("--thumbnail", "its_thumbnail.y4m"), thumbnail);
    RunResult info = RunVelkor("info --json " + Quote(in));
    ASSERT_EQ(info.status, 0) << info.err;
    const nlohmann::json j = nlohmann::json::parse(info.out);
    EXPECT_EQ(j["primary_item"], 2);
    EXPECT_EQ(j["pitm_item"], 1);
    EXPECT_EQ(j["top_level_images"], std::vector<int>{2});
    EXPECT_EQ(j["items"][1]["primary"], true);
    EXPECT_EQ(j["items"][0]["primary"], false);
}

TEST(ToolFeatures, SizesTheFileGetsWrongAreRefused)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::function<HeifFixture()> make;
        const char* error;
    } cases[] = {
        {"a coded picture smaller than its ispe",
         [] {
             HeifFixture f;
             f.items = {VelkorTest::CodedItem(f, 1, SmallGrid().stream, 0, 64, 56)};
             return f;
         },
         "velkor: Item 1 decoded to 64x48, smaller than the 64x56 of its 'ispe'\n"},
        {"grid tiles smaller than their ispe",
         [] {
             HeifFixture f;
             FixtureItem grid;
             grid.id = 1;
             grid.type = "grid";
             grid.data = VelkorTest::GridPayload(2, 3, 176, 80);
             grid.inIdat = true;
             grid.references = {{"dimg", {2, 3, 4, 5, 6, 7}}};
             f.items.push_back(grid);
             for (uint32_t t = 0; t < 6; ++t) {
                 f.items.push_back(VelkorTest::CodedItem(f, 2 + t, SmallGrid().stream, t, 64, 56));
             }
             return f;
         },
         "velkor: Grid tile 0 (item 2) decoded to 64x48, smaller than the 64x56 of its 'ispe'\n"},
    };
    for (const Case& c : cases) {
        VelkorTest::WriteFileBytes(dir.File("bad.heic"), c.make().Write());
        RunResult r = RunVelkor("decode " + Quote(dir.File("bad.heic")) + " " + Quote(dir.File("bad.y4m")));
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.error) << c.name;
    }

    // A grid whose 'ispe' says another size than its payload: info shows
    // both and the refusal that decode gives.
    HeifFixture tall = SmallGridFixture();
    tall.items[0].properties = {{tall.Add(VelkorTest::IspeBox(176, 16711780)), false}};
    VelkorTest::WriteFileBytes(dir.File("tall.heic"), tall.Write());
    const std::string refusal = "Item 1 has an 'ispe' of 176x16711780 but its grid payload makes it 176x80";
    RunResult r = RunVelkor("decode " + Quote(dir.File("tall.heic")) + " " + Quote(dir.File("tall.y4m")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velkor: " + refusal + "\n");
    RunResult text = RunVelkor("info " + Quote(dir.File("tall.heic")));
    EXPECT_NE(text.out.find("    unreadable: " + refusal + "\n"), std::string::npos) << text.out;
    RunResult json = RunVelkor("info --json " + Quote(dir.File("tall.heic")));
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out)["items"][0]["error"], refusal);
}

// Pictures coded larger than their 'ispe' (as camera thumbnails are, at
// whole coding blocks) show their top-left part, alone and as grid tiles,
// as viewers show them (libheif 1.15 shows a single such picture whole: it
// is compared with the top-left part of heif-convert's).
TEST(ToolFeatures, PicturesCodedLargerThanTheirIspeAreCut)
{
    TempDir dir;
    HeifFixture single;
    single.items = {VelkorTest::CodedItem(single, 1, SmallGrid().stream, 0, 60, 40)};
    single.items[0].properties.push_back({AddColr(single), false});
    ExpectLikeHeifConvert(single.Write(), dir, "cut", true);
    HeifFixture whole;
    whole.items = {VelkorTest::CodedItem(whole, 1, SmallGrid().stream, 0, 64, 48)};
    VelkorTest::WriteFileBytes(dir.File("whole.heic"), whole.Write());
    ASSERT_EQ(RunVelkor("decode " + Quote(dir.File("cut.heic")) + " " + Quote(dir.File("cut.y4m"))).status, 0);
    ASSERT_EQ(RunVelkor("decode " + Quote(dir.File("whole.heic")) + " " + Quote(dir.File("whole.y4m"))).status, 0);
    const Picture cut = Velkor::Photo::detail::ReadY4M(dir.File("cut.y4m"));
    const Picture full = Velkor::Photo::detail::ReadY4M(dir.File("whole.y4m"));
    ASSERT_EQ(cut.width, 60u);
    ASSERT_EQ(cut.height, 40u);
    for (int p = 0; p < 3; ++p) {
        for (uint32_t y = 0; y < cut.planes[p].height; ++y) {
            EXPECT_EQ(0, std::memcmp(&cut.planes[p].data[y * cut.planes[p].width],
                                     &full.planes[p].data[y * full.planes[p].width], cut.planes[p].width))
                << "plane " << p << " row " << y;
        }
    }

    // Tiles of 60x40 coded at 64x48: each cell shows its tile's top-left.
    HeifFixture grid;
    FixtureItem g;
    g.id = 1;
    g.type = "grid";
    g.data = VelkorTest::GridPayload(2, 3, 170, 75);
    g.inIdat = true;
    g.references = {{"dimg", {2, 3, 4, 5, 6, 7}}};
    grid.items.push_back(g);
    for (uint32_t t = 0; t < 6; ++t) {
        grid.items.push_back(Tile(grid, 2 + t, t, true));
        grid.items.back().properties[1].first = grid.Add(VelkorTest::IspeBox(60, 40));
    }
    grid.items[0].properties = {{grid.Add(VelkorTest::IspeBox(170, 75)), false}, {AddColr(grid), false}};
    ExpectLikeHeifConvert(grid.Write(), dir, "cut_tiles");
}

// The PNG's chunks: type and payload, in order.
std::vector<std::pair<std::string, std::string>> PngChunks(const std::string& png)
{
    std::vector<std::pair<std::string, std::string>> chunks;
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t n = (size_t(uint8_t(png[at])) << 24) | (size_t(uint8_t(png[at + 1])) << 16) |
                         (size_t(uint8_t(png[at + 2])) << 8) | size_t(uint8_t(png[at + 3]));
        if (n > png.size() - at - 12) {
            break;
        }
        chunks.emplace_back(png.substr(at + 4, 4), png.substr(at + 8, n));
        at += 12 + n;
    }
    return chunks;
}

TEST(ToolFeatures, ColourOfTheFileGoesIntoThePng)
{
    TempDir dir;
    // The picture's VUI says limited range; the file's nclx says full range,
    // BT.709 primaries and the sRGB transfer, and brings an ICC profile.
    VelkorTest::TileEncoding enc;
    enc.fullRange = false;
    VelkorTest::HevcPictures stream = VelkorTest::EncodeTiles(64, 48, 64, 48, 1, 1, enc, dir.Path());
    const std::string profile = "a stand-in ICC profile, carried as it is";
    auto make = [&](bool withColr) {
        HeifFixture f;
        f.items = {VelkorTest::CodedItem(f, 1, stream, 0, 64, 48)};
        if (withColr) {
            f.items[0].properties.push_back({f.Add(VelkorTest::NclxBox(1, 13, 6, true)), false});
            f.items[0].properties.push_back(
                {f.Add(VelkorTest::IccBox(std::vector<uint8_t>(profile.begin(), profile.end()))), false});
        }
        return f.Write();
    };
    VelkorTest::WriteFileBytes(dir.File("colr.heic"), make(true));
    VelkorTest::WriteFileBytes(dir.File("vui.heic"), make(false));
    for (const char* name : {"colr", "vui"}) {
        RunResult r = RunVelkor("decode " + Quote(dir.File(std::string(name) + ".heic")) + " " +
                                Quote(dir.File(std::string(name) + ".png")));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The nclx decides the range of the conversion: the same samples read
    // as full range give other colours than read as limited range.
    std::vector<double> d = MeanDiff(ReadPng(dir.File("colr.png"), dir), ReadPng(dir.File("vui.png"), dir));
    EXPECT_GT(d[1], 5.0);
    // The Y4M says the range too.
    ASSERT_EQ(RunVelkor("decode " + Quote(dir.File("colr.heic")) + " " + Quote(dir.File("colr.y4m"))).status, 0);
    EXPECT_EQ(Velkor::Photo::detail::ReadY4M(dir.File("colr.y4m")).planeCount, 3);
    EXPECT_NE(Slurp(dir.File("colr.y4m")).find("XCOLORRANGE=FULL"), std::string::npos);

    bool icc = false;
    std::string types;
    for (const auto& chunk : PngChunks(Slurp(dir.File("colr.png")))) {
        types += chunk.first + " ";
        icc = icc || chunk.first == "iCCP";
    }
    EXPECT_TRUE(icc) << "chunks: " << types;
}

// Refusals say what the cause is: the tile whose configuration cannot be
// read, the coding of an item that is not HEVC, a track without samples
// (which info lists all the same).
TEST(ToolFeatures, MessagesNameTheCause)
{
    TempDir dir;
    VelkorTest::HeifImage img = SmallGrid();
    // The SPS's fields from its 20th byte on (past the bit depths: the
    // sizes of its coding blocks, ...) made out of range.
    ASSERT_GT(img.stream.sps.size(), 30u);
    for (size_t i = 20; i < img.stream.sps.size(); ++i) {
        img.stream.sps[i] = 0xFF;
    }
    VelkorTest::WriteFileBytes(dir.File("sps.heic"), VelkorTest::WriteHeif(img));
    RunResult r = RunVelkor("decode " + Quote(dir.File("sps.heic")) + " " + Quote(dir.File("sps.y4m")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velkor: Grid item 1 cannot be decoded: libavcodec could not read the SPS in the 'hvcC' of item 2 "
                     "(damaged or unsupported parameter sets)\n");

    HeifFixture avc;
    avc.items = {VelkorTest::CodedItem(avc, 1, SmallGrid().stream, 0, 64, 48)};
    avc.items[0].type = "avc1";
    avc.items[0].properties[0].first = avc.Add(VelkorTest::Box("avcC", {1, 100, 0, 40, 0xFF, 0xE0, 0}));
    VelkorTest::WriteFileBytes(dir.File("avc.heic"), avc.Write());
    r = RunVelkor("decode " + Quote(dir.File("avc.heic")) + " " + Quote(dir.File("avc.png")));
    EXPECT_EQ(r.err, "velkor: Item 1 has an 'avcC' without an SPS\n");

    // An image sequence without items: the track is named; info lists it.
    std::vector<uint8_t> sequence = VelkorTest::Box("ftyp", {'m', 's', 'f', '1', 0, 0, 0, 0, 'm', 's', 'f', '1'});
    const std::vector<uint8_t> moov = VelkorTest::SequenceMoov(1, 64, 48);
    sequence.insert(sequence.end(), moov.begin(), moov.end());
    VelkorTest::WriteFileBytes(dir.File("sequence.heic"), sequence);
    r = RunVelkor("decode " + Quote(dir.File("sequence.heic")) + " " + Quote(dir.File("sequence.png")));
    EXPECT_EQ(r.err, "velkor: Track 1 has no samples\n");
    RunResult info = RunVelkor("info " + Quote(dir.File("sequence.heic")));
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Tracks: 1\n  track 1, handler 'pict': track 1 of 0 samples of 64x48; not decodable: "
                            "Track 1 has no samples\n"),
              std::string::npos)
        << info.out;
    info = RunVelkor("info --json " + Quote(dir.File("sequence.heic")));
    ASSERT_EQ(info.status, 0) << info.err;
    const nlohmann::json j = nlohmann::json::parse(info.out);
    EXPECT_EQ(j["tracks"][0]["handler"], "pict");
    EXPECT_EQ(j["tracks"][0]["width"], 64);
    EXPECT_EQ(j["items"].size(), 0u);
}

TEST(ToolFeatures, BadInputGivesOneLine)
{
    TempDir dir;
    // A tile whose slice header names a PPS that does not exist: libavcodec
    // logs and fails; the report stays one line, the log comes with --verbose.
    VelkorTest::HeifImage img = SmallGrid();
    // After the length field and the NAL unit header: first_slice_segment_in_pic_flag 1,
    // no_output_of_prior_pics_flag 1, then slice_pic_parameter_set_id ue(v) of 14 leading zeros.
    img.stream.pictures[0][6] = 0xC0;
    img.stream.pictures[0][7] = 0x00;
    img.stream.pictures[0][8] = 0x80;
    const std::string bad = dir.File("damaged.heic");
    VelkorTest::WriteFileBytes(bad, VelkorTest::WriteHeif(img));
    RunResult r = RunVelkor("decode " + Quote(bad) + " " + Quote(dir.File("d.y4m")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    RunResult v = RunVelkor("--verbose decode " + Quote(bad) + " " + Quote(dir.File("d.y4m")));
    EXPECT_GT(std::count(v.err.begin(), v.err.end(), '\n'), 2) << v.err;

    EXPECT_EQ(RunVelkor("info " + Quote(dir.Path())).err, "velkor: Can't read " + dir.Path() + ": it is a directory\n");

    // Names that are not UTF-8 are escaped in JSON (and in text).
    HeifFixture f;
    f.items = {VelkorTest::CodedItem(f, 1, SmallGrid().stream, 0, 64, 48)};
    f.items[0].name = std::string("caf\xC3\xA9 \xFF\xFE\x01\\", 10);
    VelkorTest::WriteFileBytes(dir.File("names.heic"), f.Write());
    RunResult info = RunVelkor("info --json " + Quote(dir.File("names.heic")));
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(nlohmann::json::parse(info.out)["items"][0]["name"], "caf\xC3\xA9 \\xFF\\xFE\\x01\\\\");
    EXPECT_EQ(RunVelkor("info " + Quote(dir.File("names.heic"))).status, 0);
}

} // namespace

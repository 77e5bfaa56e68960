// HDR photos through the public C++ API (libvelkor_photo.so): the gain map
// described with each image, and the HDR rendition (Rgb16/Rgba16 and PNG)
// against a reference made in the test from the library's own SDR picture
// and gain-map image, through transforms and regions, with the refusals a
// gain map that cannot be applied brings.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>

#include "gain_map_fixtures.h"
#include "jpeg_reader.h"
#include "png_reader.h"
#include "process_util.h"
#include "velkor/photo.h"
#include "velkor/photo/Photo.h"

namespace P = Velkor::Photo;
using VelkorTest::HeifTransform;

namespace {

double Srgb(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double Pq(double nits)
{
    const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    const double p = std::pow(std::max(0.0, nits) / 10000, m1);
    return std::pow((c1 + c2 * p) / (1 + c3 * p), m2);
}

// A gain map that rises to the right and down, over the synthetic picture.
VelkorTest::GainMapPhoto Photo(uint32_t tile = 0)
{
    VelkorTest::GainMapPhoto photo;
    photo.width = 128;
    photo.height = 96;
    photo.tileWidth = tile ? 64 : 0;
    photo.tileHeight = tile ? 48 : 0;
    photo.map.sample = [](int, uint32_t x, uint32_t y, uint32_t, uint32_t, int) {
        return uint16_t(std::min(255u, 3 * x + 2 * y));
    };
    return photo;
}

std::unique_ptr<P::Photo> Open(const VelkorTest::HeifFixture& f) { return P::Photo::OpenMemory(f.Write()); }

uint16_t At(const P::Picture& p, uint32_t x, uint32_t y, unsigned c)
{
    const unsigned channels = p.Format() == P::PixelFormat::Rgba16 ? 4 : 3;
    uint16_t v;
    std::memcpy(&v, p.Data() + size_t(y) * p.Stride() + 2 * (size_t(x) * channels + c), 2);
    return v;
}

// The map image's sample at map position (mx, my), bilinear with the edges
// repeated, 0 to 1.
double MapAt(const P::Picture& map, double mx, double my)
{
    const int w = int(map.Width()), h = int(map.Height());
    mx = std::min(std::max(mx, 0.0), double(w - 1));
    my = std::min(std::max(my, 0.0), double(h - 1));
    const int x0 = int(mx), y0 = int(my), x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const double fx = mx - x0, fy = my - y0;
    auto s = [&](int x, int y) { return At(map, uint32_t(x), uint32_t(y), 0) / 65535.0; };
    return (1 - fy) * ((1 - fx) * s(x0, y0) + fx * s(x1, y0)) + fy * ((1 - fx) * s(x0, y1) + fx * s(x1, y1));
}

// Linear light (SDR white 1) of a 16-bit PQ code.
double FromPq(uint16_t code)
{
    const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    const double p = std::pow(code / 65535.0, 1 / m2);
    return std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1) * 10000 / 203;
}

// The largest difference, in PQ codes, between the rendition and the
// reference made of the SDR picture and the map with gain(g) per pixel of
// the picture before its transforms (here: none, or tested separately).
// Light within 2e-5 of SDR white (0.004 cd/m2) of the reference counts as
// the same: so close to black PQ has hundreds of codes, and the
// reference's doubles and the library's floats part there.
int WorstAgainstReference(const P::Picture& hdr, const P::Picture& sdr, const P::Picture& map,
                          const std::function<double(double sdrLinear, double g)>& apply)
{
    int worst = 0;
    for (uint32_t y = 0; y < sdr.Height(); ++y) {
        for (uint32_t x = 0; x < sdr.Width(); ++x) {
            const double g = MapAt(map, (x + 0.5) * map.Width() / sdr.Width() - 0.5,
                                   (y + 0.5) * map.Height() / sdr.Height() - 0.5);
            for (unsigned c = 0; c < 3; ++c) {
                const double linear = Srgb(At(sdr, x, y, c) / 65535.0);
                const double light = apply(linear, g);
                const long expected = std::lround(Pq(light * 203) * 65535);
                const uint16_t got = At(hdr, x, y, c);
                if (std::fabs(FromPq(got) - std::max(0.0, light)) > 2e-5) {
                    worst = std::max(worst, int(std::labs(expected - long(got))));
                }
            }
        }
    }
    return worst;
}

P::DecodeOptions Hdr(double headroom = -1)
{
    P::DecodeOptions o;
    o.hdr = true;
    o.headroom = headroom;
    return o;
}

TEST(HdrPhoto, ImagesDescribeTheirGainMaps)
{
    VelkorTest::TempDir dir;
    auto apple = Open(VelkorTest::MakeAppleHdrPhoto(Photo(), VelkorTest::AppleGainMapParts(), dir.Path()));
    const P::GainMapInfo& a = apple->Image().gainMap;
    EXPECT_EQ(a.kind, P::GainMapKind::Apple);
    EXPECT_EQ(a.itemId, 2u);
    EXPECT_EQ(a.width, 64u);
    EXPECT_EQ(a.height, 48u);
    EXPECT_NEAR(a.headroomStops, 2.72, 1e-9);
    EXPECT_EQ(a.appleVersion, "65536");
    EXPECT_EQ(a.problem, "");
    // The gain map is an auxiliary image of the primary one, listed with it.
    EXPECT_EQ(apple->Image(2).role, P::ImageRole::Auxiliary);
    EXPECT_EQ(apple->Image(2).auxiliaryType, "urn:com:apple:photo:2020:aux:hdrgainmap");

    // A 'tmap' as the primary item: it is shown as its base image.
    VelkorTest::IsoGainMapParts parts;
    auto iso = Open(VelkorTest::MakeIsoHdrPhoto(Photo(), parts, dir.Path()));
    EXPECT_EQ(iso->PrimaryItemId(), 3u);
    const P::ImageInfo& primary = iso->Image();
    EXPECT_EQ(primary.itemType, "tmap");
    EXPECT_TRUE(primary.decodable);
    EXPECT_EQ(primary.width, 128u);
    EXPECT_EQ(primary.gainMap.kind, P::GainMapKind::Iso);
    EXPECT_EQ(primary.gainMap.toneMapItemId, 3u);
    EXPECT_EQ(primary.gainMap.itemId, 2u);
    EXPECT_DOUBLE_EQ(primary.gainMap.headroomStops, 2.0);
    EXPECT_DOUBLE_EQ(primary.gainMap.metadata.gainMapMax[0], 2.0);
    EXPECT_EQ(iso->Image(1).gainMap.kind, P::GainMapKind::Iso); // the base finds the 'tmap' over it
    P::DecodeOptions base;
    base.itemId = 1;
    const P::Picture shown = iso->Decode(P::PixelFormat::Rgb8);
    const P::Picture baseImage = iso->Decode(P::PixelFormat::Rgb8, base);
    EXPECT_EQ(0, std::memcmp(shown.Data(), baseImage.Data(), shown.Stride() * shown.Height()));
}

TEST(HdrPhoto, AppleRenditionIsTheSdrPictureTimesItsGain)
{
    VelkorTest::TempDir dir;
    for (uint32_t tile : {0u, 64u}) { // one coded picture; a grid (converted as its bands come)
        auto photo = Open(VelkorTest::MakeAppleHdrPhoto(Photo(tile), VelkorTest::AppleGainMapParts(), dir.Path()));
        P::DecodeOptions mapItem;
        mapItem.itemId = 2;
        const P::Picture sdr = photo->Decode(P::PixelFormat::Rgb16);
        const P::Picture map = photo->Decode(P::PixelFormat::Rgb16, mapItem);
        for (double target : {-1.0, 1.5}) {
            const P::Picture hdr = photo->Decode(P::PixelFormat::Rgb16, Hdr(target));
            const double headroom = std::exp2(target < 0 ? 2.72 : target);
            EXPECT_LE(WorstAgainstReference(hdr, sdr, map,
                                            [&](double s, double g) { return s * (1 + (headroom - 1) * Srgb(g)); }),
                      3)
                << tile << " " << target;
            EXPECT_EQ(hdr.Colour().colourPrimaries, 12);
            EXPECT_EQ(hdr.Colour().transferCharacteristics, 16);
            EXPECT_EQ(hdr.Colour().matrixCoefficients, 0);
            EXPECT_TRUE(hdr.Colour().fullRange);
            EXPECT_TRUE(hdr.Warnings().empty());
        }
    }
}

// A fit renders the picture scaled down: the gain map over it as it is over
// the whole picture.
TEST(HdrPhoto, AFittedRenditionIsTheFittedPictureTimesItsGain)
{
    VelkorTest::TempDir dir;
    auto photo = Open(VelkorTest::MakeAppleHdrPhoto(Photo(64), VelkorTest::AppleGainMapParts(), dir.Path()));
    P::DecodeOptions mapItem;
    mapItem.itemId = 2;
    const P::Picture map = photo->Decode(P::PixelFormat::Rgb16, mapItem);
    P::DecodeOptions fit;
    fit.fit = P::Fit{50, 50};
    const P::Picture sdr = photo->Decode(P::PixelFormat::Rgb16, fit);
    P::DecodeOptions o = Hdr();
    o.fit = fit.fit;
    const P::Picture hdr = photo->Decode(P::PixelFormat::Rgb16, o);
    ASSERT_EQ(hdr.Width(), 50u);
    ASSERT_EQ(hdr.Height(), 38u);
    const double headroom = std::exp2(2.72);
    EXPECT_LE(WorstAgainstReference(hdr, sdr, map, [&](double s, double g) { return s * (1 + (headroom - 1) * Srgb(g)); }),
              3);
}

TEST(HdrPhoto, IsoRenditionFollowsItsMetadata)
{
    VelkorTest::TempDir dir;
    VelkorTest::IsoGainMapParts parts;
    parts.denominator = 1 << 16; // every value here exact
    parts.baseHdrHeadroom = 0;
    parts.alternateHdrHeadroom = 3;
    parts.gainMapMin[0] = -0.5;
    parts.gainMapMax[0] = 3;
    parts.gamma[0] = 0.8;
    auto photo = Open(VelkorTest::MakeIsoHdrPhoto(Photo(64), parts, dir.Path()));
    P::DecodeOptions mapItem;
    mapItem.itemId = 2;
    const P::Picture sdr = photo->Decode(P::PixelFormat::Rgb16);
    const P::Picture map = photo->Decode(P::PixelFormat::Rgb16, mapItem);
    for (double target : {-1.0, 1.0, 0.0}) {
        const double weight = target < 0 ? 1.0 : target / 3;
        const P::Picture hdr = photo->Decode(P::PixelFormat::Rgba16, Hdr(target));
        EXPECT_LE(WorstAgainstReference(hdr, sdr, map,
                                        [&](double s, double g) {
                                            const double gp = std::pow(g, 1 / 0.8);
                                            const double l = -0.5 * (1 - gp) + 3 * gp;
                                            return (s + 1 / 64.0) * std::exp2(l * weight) - 1 / 64.0;
                                        }),
                  3)
            << target;
        EXPECT_EQ(At(hdr, 5, 5, 3), 65535); // opaque
    }
}

// The pixel of a w x h picture that shows at (x, y) once it is turned a
// quarter anticlockwise ((x, y) to (y, w - 1 - x)) and then mirrored left to
// right (column x of h to h - 1 - x).
void Source(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t& sx, uint32_t& sy)
{
    sx = w - 1 - y;
    sy = h - 1 - x;
}

TEST(HdrPhoto, TheGainMapFollowsTheTransformsAndTheRegion)
{
    VelkorTest::TempDir dir;
    VelkorTest::GainMapPhoto turned = Photo();
    turned.transforms = {HeifTransform{HeifTransform::IROT, 1}, HeifTransform{HeifTransform::IMIR, 1}};
    auto photo = Open(VelkorTest::MakeAppleHdrPhoto(turned, VelkorTest::AppleGainMapParts(), dir.Path()));
    P::DecodeOptions plain = Hdr();
    plain.applyTransforms = false;
    const P::Picture before = photo->Decode(P::PixelFormat::Rgb16, plain);
    const P::Picture shown = photo->Decode(P::PixelFormat::Rgb16, Hdr());
    ASSERT_EQ(shown.Width(), before.Height());
    ASSERT_EQ(shown.Height(), before.Width());
    int worst = 0;
    for (uint32_t y = 0; y < shown.Height(); ++y) {
        for (uint32_t x = 0; x < shown.Width(); ++x) {
            uint32_t sx, sy;
            Source(x, y, before.Width(), before.Height(), sx, sy);
            for (unsigned c = 0; c < 3; ++c) {
                worst = std::max(worst, std::abs(int(At(shown, x, y, c)) - int(At(before, sx, sy, c))));
            }
        }
    }
    EXPECT_LE(worst, 1);

    // A region is the same crop of the whole rendition.
    P::DecodeOptions region = Hdr();
    region.hasRegion = true;
    region.region = {13, 21, 40, 30};
    const P::Picture part = photo->Decode(P::PixelFormat::Rgb16, region);
    for (uint32_t y = 0; y < 30; ++y) {
        for (uint32_t x = 0; x < 40; ++x) {
            for (unsigned c = 0; c < 3; ++c) {
                ASSERT_EQ(At(part, x, y, c), At(shown, 13 + x, 21 + y, c)) << x << "," << y;
            }
        }
    }
}

// The chunks of a PNG file: type and data.
std::vector<std::pair<std::string, std::vector<uint8_t>>> Chunks(const std::vector<uint8_t>& png)
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t length = (size_t(png[at]) << 24) | (size_t(png[at + 1]) << 16) | (size_t(png[at + 2]) << 8) |
                              png[at + 3];
        out.push_back({std::string(png.begin() + long(at) + 4, png.begin() + long(at) + 8),
                       std::vector<uint8_t>(png.begin() + long(at) + 8, png.begin() + long(at + 8 + length))});
        at += 12 + length;
    }
    return out;
}

// ---------------------------------------------------------------- JPEG that keeps the gain map

// The two images of an Ultra HDR JPEG as its MPF indexes them.
struct UltraHdr {
    std::vector<uint8_t> primary, gainMap;
    VelkorTest::JpegFile primaryJpeg, gainMapJpeg;
};

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// The payload after `id` of the first APP2 marker that starts with it.
std::vector<uint8_t> App2(const VelkorTest::JpegFile& jpeg, const std::string& id)
{
    for (const std::vector<uint8_t>& m : jpeg.app2) {
        if (m.size() >= id.size() && std::equal(id.begin(), id.end(), m.begin())) {
            return std::vector<uint8_t>(m.begin() + long(id.size()), m.end());
        }
    }
    return {};
}

UltraHdr Split(const std::vector<uint8_t>& file)
{
    UltraHdr u;
    u.primaryJpeg = VelkorTest::ReadJpeg(file);
    const std::vector<uint8_t> mpf = App2(u.primaryJpeg, std::string("MPF\0", 4));
    EXPECT_EQ(mpf.size(), 8 + 2 + 3 * 12 + 4 + 32u);
    if (mpf.size() < 82) {
        return u;
    }
    // Big-endian TIFF; the MP entries after the IFD, 16 bytes each.
    EXPECT_EQ(Be32(mpf.data() + 8 + 2 + 12 + 8), 2u); // NumberOfImages
    const uint8_t* entries = mpf.data() + 8 + 2 + 3 * 12 + 4;
    const uint32_t primarySize = Be32(entries + 4), mapSize = Be32(entries + 16 + 4), mapOffset = Be32(entries + 16 + 8);
    // The offset counts from the MP header: find it in the file.
    const std::string header("MPF\0MM\0\x2a", 8);
    const size_t at = std::string(file.begin(), file.end()).find(header) + 4;
    EXPECT_EQ(primarySize + size_t(mapSize), file.size());
    EXPECT_EQ(at + mapOffset, primarySize);
    u.primary.assign(file.begin(), file.begin() + primarySize);
    u.gainMap.assign(file.begin() + long(at + mapOffset), file.end());
    u.gainMapJpeg = VelkorTest::ReadJpeg(u.gainMap);
    return u;
}

// ISO 21496-1 metadata read in the test: versions, flags, fractions.
struct IsoMetadata {
    bool ok = false;
    bool multi = false;
    double base = 0, alternate = 0, min[3] = {}, max[3] = {}, gamma[3] = {}, baseOffset[3] = {},
           alternateOffset[3] = {};
};
IsoMetadata ReadIso(const std::vector<uint8_t>& b)
{
    IsoMetadata m;
    size_t at = 5;
    if (b.size() < 5 || b[0] != 0 || b[1] != 0) {
        return m;
    }
    const bool common = (b[4] & 0x08) != 0;
    m.multi = (b[4] & 0x80) != 0;
    uint32_t d = 0;
    auto next = [&](bool isSigned) {
        const uint32_t n = Be32(&b[at]);
        at += 4;
        uint32_t den = d;
        if (!common) {
            den = Be32(&b[at]);
            at += 4;
        }
        return (isSigned ? double(int32_t(n)) : double(n)) / den;
    };
    const size_t fields = 2 + 5 * (m.multi ? 3 : 1);
    if (b.size() != 5 + (common ? 4 + 4 * fields : 8 * fields)) {
        return m;
    }
    if (common) {
        d = Be32(&b[at]);
        at += 4;
    }
    m.base = next(false);
    m.alternate = next(false);
    for (int c = 0; c < (m.multi ? 3 : 1); ++c) {
        m.min[c] = next(true);
        m.max[c] = next(true);
        m.gamma[c] = next(false);
        m.baseOffset[c] = next(true);
        m.alternateOffset[c] = next(true);
    }
    m.ok = true;
    return m;
}

TEST(HdrPhoto, PngOfTheRenditionSaysPq)
{
    VelkorTest::TempDir dir;
    VelkorTest::GainMapPhoto withIcc = Photo(64);
    // An ICC profile on the picture: the SDR PNG has it as iCCP, the HDR one
    // has cICP only.
    withIcc.icc.assign(200, 7);
    auto photo = Open(VelkorTest::MakeAppleHdrPhoto(withIcc, VelkorTest::AppleGainMapParts(), dir.Path()));
    P::EncodeOptions png;
    const std::vector<uint8_t> file = photo->DecodeToMemory(png, Hdr());
    const VelkorTest::PngSamples samples = VelkorTest::ReadPngSamples(file);
    EXPECT_EQ(samples.bitDepth, 16);
    EXPECT_EQ(samples.channels, 3);
    const P::Picture hdr = photo->Decode(P::PixelFormat::Rgb16, Hdr());
    ASSERT_EQ(samples.samples.size(), size_t(hdr.Stride()) * hdr.Height());
    EXPECT_EQ(0, std::memcmp(samples.samples.data(), hdr.Data(), samples.samples.size()));
    bool cicp = false;
    for (const auto& chunk : Chunks(file)) {
        EXPECT_NE(chunk.first, "iCCP");
        EXPECT_NE(chunk.first, "sBIT");
        if (chunk.first == "cICP") {
            cicp = true;
            // The VUI says BT.709; the ICC profile is not one it knows: BT.709.
            EXPECT_EQ(chunk.second, (std::vector<uint8_t>{1, 16, 0, 1}));
        }
    }
    EXPECT_TRUE(cicp);
    bool iccInSdr = false;
    for (const auto& chunk : Chunks(photo->DecodeToMemory(png))) {
        iccInSdr = iccInSdr || chunk.first == "iCCP";
    }
    EXPECT_TRUE(iccInSdr);
}

TEST(HdrPhoto, AGainMapThatCannotBeAppliedIsAWarningOrUnderStrictAFailure)
{
    VelkorTest::TempDir dir;
    VelkorTest::AppleGainMapParts parts;
    parts.version.clear();
    auto photo = Open(VelkorTest::MakeAppleHdrPhoto(Photo(), parts, dir.Path()));
    const std::string message = "The gain map of item 1 is left out: the image's XMP has no "
                                "HDRGainMap:HDRGainMapVersion, which makes its auxiliary image a gain map";
    const P::Picture hdr = photo->Decode(P::PixelFormat::Rgb16, Hdr());
    ASSERT_EQ(hdr.Warnings(), std::vector<std::string>{message});
    // The SDR picture in PQ.
    P::DecodeOptions mapItem;
    mapItem.itemId = 2;
    EXPECT_LE(WorstAgainstReference(hdr, photo->Decode(P::PixelFormat::Rgb16), photo->Decode(P::PixelFormat::Rgb16, mapItem),
                                    [](double s, double) { return s; }),
              2);
    P::DecodeReport report;
    photo->DecodeToMemory(P::EncodeOptions(), Hdr(), &report);
    EXPECT_EQ(report.warnings, std::vector<std::string>{message});
    // A JPEG: the SDR picture alone, and the same warning.
    P::EncodeOptions jpeg;
    jpeg.format = P::FileFormat::Jpeg;
    const std::vector<uint8_t> sdrJpeg = photo->DecodeToMemory(jpeg, P::DecodeOptions(), &report);
    EXPECT_EQ(report.warnings, std::vector<std::string>{message});
    EXPECT_TRUE(App2(VelkorTest::ReadJpeg(sdrJpeg), std::string("MPF\0", 4)).empty());
    P::DecodeOptions strictJpeg;
    strictJpeg.strict = true;
    EXPECT_THROW(photo->DecodeToMemory(jpeg, strictJpeg), P::Error);
    jpeg.keepGainMap = false;
    EXPECT_EQ(photo->DecodeToMemory(jpeg, strictJpeg), sdrJpeg); // nothing to keep: nothing wrong
    P::DecodeOptions strict = Hdr();
    strict.strict = true;
    try {
        photo->Decode(P::PixelFormat::Rgb16, strict);
        ADD_FAILURE() << "decoded under strict";
    } catch (const P::Error& e) {
        EXPECT_EQ(e.GetCode(), P::Error::Code::BadFile);
        EXPECT_EQ(e.what(), message);
    }
}

TEST(HdrPhoto, OptionsTheRenditionRefuses)
{
    VelkorTest::TempDir dir;
    auto photo = Open(VelkorTest::MakeAppleHdrPhoto(Photo(), VelkorTest::AppleGainMapParts(), dir.Path()));
    auto code = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const P::Error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(code([&] { photo->Decode(P::PixelFormat::Rgba8, Hdr()); }),
              "The HDR rendition is a 16-bit picture: Rgb16 or Rgba16");
    P::EncodeOptions jpeg;
    jpeg.format = P::FileFormat::Jpeg;
    EXPECT_EQ(code([&] { photo->DecodeToMemory(jpeg, Hdr()); }),
              "The HDR rendition is written as PNG (a JPEG keeps the gain map instead)");
    EXPECT_EQ(code([&] { photo->Decode(P::PixelFormat::Rgb16, Hdr(std::nan(""))); }),
              "The headroom must be a number of stops");
}

TEST(HdrPhoto, TheCApiDescribesAndRendersTheGainMap)
{
    VelkorTest::TempDir dir;
    const std::vector<uint8_t> file =
        VelkorTest::MakeAppleHdrPhoto(Photo(), VelkorTest::AppleGainMapParts(), dir.Path()).Write();
    velkor_photo* photo = nullptr;
    ASSERT_EQ(velkor_photo_open_memory(file.data(), file.size(), &photo), nullptr);
    velkor_image_info info;
    info.size = sizeof info;
    ASSERT_EQ(velkor_photo_image_info(photo, 0, &info), nullptr);
    EXPECT_EQ(info.gain_map_kind, VELKOR_GAIN_MAP_APPLE);
    EXPECT_EQ(info.gain_map_item_id, 2u);
    EXPECT_NEAR(info.gain_map_headroom, 2.72, 1e-9);
    EXPECT_STREQ(velkor_name(VELKOR_NAMES_GAIN_MAP_KIND, info.gain_map_kind), "apple");

    velkor_gain_map g;
    g.size = sizeof g;
    ASSERT_EQ(velkor_photo_gain_map(photo, 0, &g), nullptr);
    EXPECT_EQ(g.kind, VELKOR_GAIN_MAP_APPLE);
    EXPECT_EQ(g.width, 64u);
    EXPECT_EQ(g.usable, 1);
    EXPECT_EQ(g.has_maker_note_48, 1);
    EXPECT_NEAR(g.maker_note_33, 1.01, 1e-9);
    EXPECT_STREQ(g.apple_version, "65536");
    EXPECT_STREQ(g.problem, "");

    velkor_decode_options o;
    velkor_decode_options_init(&o);
    o.hdr = 1;
    o.has_headroom = 1;
    o.headroom = 1.5;
    velkor_picture* picture = nullptr;
    ASSERT_EQ(velkor_photo_decode(photo, VELKOR_PIXEL_RGB16, &o, &picture), nullptr);
    const P::Picture expected = Open(VelkorTest::MakeAppleHdrPhoto(Photo(), VelkorTest::AppleGainMapParts(),
                                                                   dir.Path()))
                                    ->Decode(P::PixelFormat::Rgb16, Hdr(1.5));
    ASSERT_EQ(velkor_picture_stride(picture), expected.Stride());
    EXPECT_EQ(0, std::memcmp(velkor_picture_data(picture), expected.Data(), expected.Stride() * expected.Height()));
    velkor_colour colour;
    colour.size = sizeof colour;
    ASSERT_EQ(velkor_picture_colour(picture, &colour), nullptr);
    EXPECT_EQ(colour.transfer_characteristics, 16);
    velkor_picture_free(picture);

    o.headroom = 17;
    velkor_error* e = velkor_photo_decode(photo, VELKOR_PIXEL_RGB16, &o, &picture);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(velkor_error_get_code(e), VELKOR_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(velkor_error_message(e),
                 "velkor_photo_decode: velkor_decode_options.headroom must be 0 to 16 stops, not 17.000000");
    velkor_error_free(e);
    velkor_photo_close(photo);
}

TEST(HdrPhoto, JpegKeepsTheGainMapIndexedByMpf)
{
    VelkorTest::TempDir dir;
    P::EncodeOptions jpeg;
    jpeg.format = P::FileFormat::Jpeg;
    // Apple's map, re-derived.
    auto apple = Open(VelkorTest::MakeAppleHdrPhoto(Photo(64), VelkorTest::AppleGainMapParts(), dir.Path()));
    const std::vector<uint8_t> file = apple->DecodeToMemory(jpeg);
    UltraHdr u = Split(file);
    ASSERT_TRUE(u.primaryJpeg.ok && u.gainMapJpeg.ok);
    EXPECT_EQ(u.primaryJpeg.width, 128u);
    EXPECT_EQ(u.gainMapJpeg.width, 64u);
    EXPECT_EQ(u.gainMapJpeg.height, 48u);
    EXPECT_EQ(u.gainMapJpeg.components, 1);
    EXPECT_EQ(App2(u.primaryJpeg, std::string("urn:iso:std:iso:ts:21496:-1\0", 28)),
              (std::vector<uint8_t>{0, 0, 0, 0}));
    const std::string xmp(u.primaryJpeg.xmp.begin(), u.primaryJpeg.xmp.end());
    EXPECT_NE(xmp.find("hdrgm:Version=\"1.0\""), std::string::npos);
    EXPECT_NE(xmp.find("Item:Semantic=\"GainMap\" Item:Mime=\"image/jpeg\" Item:Length=\"" +
                       std::to_string(u.gainMap.size()) + "\""),
              std::string::npos);
    EXPECT_NE(xmp.find("<HDRGainMap:HDRGainMapVersion>65536</HDRGainMap:HDRGainMapVersion>"), std::string::npos);
    const IsoMetadata m = ReadIso(App2(u.gainMapJpeg, std::string("urn:iso:std:iso:ts:21496:-1\0", 28)));
    ASSERT_TRUE(m.ok);
    EXPECT_NEAR(m.alternate, 2.72, 1e-6);
    EXPECT_EQ(m.base, 0);
    EXPECT_EQ(m.gamma[0], 1);
    EXPECT_EQ(m.baseOffset[0], 0);
    EXPECT_GE(m.min[0], 0);
    EXPECT_LE(m.max[0], 2.72 + 1e-6);
    const std::string mapXmp(u.gainMapJpeg.xmp.begin(), u.gainMapJpeg.xmp.end());
    EXPECT_NE(mapXmp.find("hdrgm:HDRCapacityMax=\"2.72\""), std::string::npos) << mapXmp;

    // The SDR JPEG alone, and its primary image is the same picture.
    jpeg.keepGainMap = false;
    const std::vector<uint8_t> plain = apple->DecodeToMemory(jpeg);
    EXPECT_TRUE(App2(VelkorTest::ReadJpeg(plain), std::string("MPF\0", 4)).empty());
    EXPECT_EQ(VelkorTest::ReadJpeg(plain).rgb, u.primaryJpeg.rgb);

    // An ISO map and its metadata are carried over as they are.
    VelkorTest::IsoGainMapParts parts;
    parts.gamma[0] = 0.5;
    jpeg.keepGainMap = true;
    auto iso = Open(VelkorTest::MakeIsoHdrPhoto(Photo(64), parts, dir.Path()));
    u = Split(iso->DecodeToMemory(jpeg));
    ASSERT_TRUE(u.gainMapJpeg.ok);
    EXPECT_EQ(App2(u.gainMapJpeg, std::string("urn:iso:std:iso:ts:21496:-1\0", 28)),
              VelkorTest::IsoGainMapMetadata(parts));
    P::DecodeOptions mapItem;
    mapItem.itemId = 2;
    const P::Picture map = iso->Decode(P::PixelFormat::Rgb8, mapItem);
    ASSERT_EQ(u.gainMapJpeg.rgb.size(), size_t(map.Stride()) * map.Height());
    int worst = 0;
    for (size_t k = 0; k < u.gainMapJpeg.rgb.size(); ++k) {
        worst = std::max(worst, std::abs(int(u.gainMapJpeg.rgb[k]) - int(map.Data()[k])));
    }
    EXPECT_LE(worst, 8); // JPEG at quality 90
}

// The HDR rendition a reader of the JPEG makes: the primary and the gain
// map decoded, the map upsampled bilinearly, ISO 21496-1's formula at the
// alternate headroom; in 16-bit PQ codes.
std::vector<uint16_t> RenderJpeg(const UltraHdr& u)
{
    const IsoMetadata m = ReadIso(App2(u.gainMapJpeg, std::string("urn:iso:std:iso:ts:21496:-1\0", 28)));
    EXPECT_TRUE(m.ok);
    const uint32_t w = u.primaryJpeg.width, h = u.primaryJpeg.height;
    const uint32_t mw = u.gainMapJpeg.width, mh = u.gainMapJpeg.height;
    std::vector<uint16_t> out(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            double mx = std::min(std::max((x + 0.5) * mw / w - 0.5, 0.0), double(mw - 1));
            double my = std::min(std::max((y + 0.5) * mh / h - 0.5, 0.0), double(mh - 1));
            const uint32_t x0 = uint32_t(mx), y0 = uint32_t(my), x1 = std::min(x0 + 1, mw - 1),
                           y1 = std::min(y0 + 1, mh - 1);
            const double fx = mx - x0, fy = my - y0;
            for (unsigned c = 0; c < 3; ++c) {
                auto s = [&](uint32_t sx, uint32_t sy) { return u.gainMapJpeg.rgb[(size_t(sy) * mw + sx) * 3 + c] / 255.0; };
                const double g = (1 - fy) * ((1 - fx) * s(x0, y0) + fx * s(x1, y0)) +
                                 fy * ((1 - fx) * s(x0, y1) + fx * s(x1, y1));
                const unsigned k = m.multi ? c : 0;
                const double gp = std::pow(g, 1 / m.gamma[k]);
                const double l = m.min[k] * (1 - gp) + m.max[k] * gp;
                const double sdr = Srgb(u.primaryJpeg.rgb[(size_t(y) * w + x) * 3 + c] / 255.0);
                const double hdr = (sdr + m.baseOffset[k]) * std::exp2(l) - m.alternateOffset[k];
                out[(size_t(y) * w + x) * 3 + c] = uint16_t(std::lround(Pq(hdr * 203) * 65535));
            }
        }
    }
    return out;
}

TEST(HdrPhoto, TheJpegsGainMapReadBackGivesThePqPng)
{
    // A photo-like picture (the synthetic gradients, circles and bars) with
    // a bright patch in its gain map, straight and turned; Apple's map and
    // an ISO one.
    VelkorTest::TempDir dir;
    VelkorTest::GainMapPhoto photo = Photo(64);
    photo.width = 256;
    photo.height = 192;
    photo.mapWidth = 128;
    photo.mapHeight = 96;
    photo.map.sample = [](int, uint32_t x, uint32_t y, uint32_t w, uint32_t h, int) {
        const double dx = (x - 0.6 * w) / w, dy = (y - 0.4 * h) / h;
        return uint16_t(std::lround(255 * std::exp(-(dx * dx + dy * dy) * 12)));
    };
    VelkorTest::GainMapPhoto turned = photo;
    turned.transforms = {HeifTransform{HeifTransform::IROT, 3}};
    VelkorTest::IsoGainMapParts parts;
    parts.alternateHdrHeadroom = 2.5;
    parts.gainMapMax[0] = 2.5;
    P::DecodeOptions region;
    region.hasRegion = true;
    region.region = {37, 21, 150, 100};
    P::DecodeOptions fitted;
    fitted.fit = P::Fit{100, 100};
    struct Case {
        const char* name;
        VelkorTest::HeifFixture fixture;
        P::DecodeOptions options;
    } cases[] = {
        {"Apple", VelkorTest::MakeAppleHdrPhoto(photo, VelkorTest::AppleGainMapParts(), dir.Path()), {}},
        {"Apple, turned", VelkorTest::MakeAppleHdrPhoto(turned, VelkorTest::AppleGainMapParts(), dir.Path()), {}},
        {"Apple, turned, a region", VelkorTest::MakeAppleHdrPhoto(turned, VelkorTest::AppleGainMapParts(), dir.Path()),
         region},
        {"Apple, fitted", VelkorTest::MakeAppleHdrPhoto(photo, VelkorTest::AppleGainMapParts(), dir.Path()), fitted},
        {"ISO", VelkorTest::MakeIsoHdrPhoto(photo, parts, dir.Path()), {}},
    };
    P::EncodeOptions jpeg;
    jpeg.format = P::FileFormat::Jpeg;
    // Mean, 99th percentile and largest difference in PQ codes, as parts of
    // the PQ range.
    auto stats = [](const std::vector<uint16_t>& a, const std::vector<uint8_t>& png16) {
        std::vector<int> d(a.size());
        double sum = 0;
        for (size_t k = 0; k < a.size(); ++k) {
            uint16_t v;
            std::memcpy(&v, &png16[2 * k], 2);
            d[k] = std::abs(int(v) - int(a[k]));
            sum += d[k];
        }
        std::sort(d.begin(), d.end());
        return std::array<double, 3>{sum / double(d.size()) / 65535, d[d.size() * 99 / 100] / 65535.0,
                                     d.back() / 65535.0};
    };
    for (const Case& c : cases) {
        auto photoFile = Open(c.fixture);
        UltraHdr u = Split(photoFile->DecodeToMemory(jpeg, c.options));
        ASSERT_TRUE(u.primaryJpeg.ok && u.gainMapJpeg.ok) << c.name;
        // The map keeps its resolution against the picture, and at most
        // the picture's of one scaled down (here to 100x75: the map's own
        // would be 128x96).
        const bool fit = c.options.fit.width != 0;
        EXPECT_EQ(u.gainMapJpeg.width, fit ? u.primaryJpeg.width : (u.primaryJpeg.width + 1) / 2) << c.name;
        EXPECT_EQ(u.gainMapJpeg.height, fit ? u.primaryJpeg.height : (u.primaryJpeg.height + 1) / 2) << c.name;
        P::DecodeOptions hdr = c.options;
        hdr.hdr = true;
        const VelkorTest::PngSamples png =
            VelkorTest::ReadPngSamples(photoFile->DecodeToMemory(P::EncodeOptions(), hdr));
        ASSERT_EQ(png.samples.size(), size_t(u.primaryJpeg.width) * u.primaryJpeg.height * 6) << c.name;
        // As a reader of the JPEG renders it: within 1% of the PQ range on
        // average; what is left is mostly the SDR picture's JPEG coding
        // (quality 90) of the fixture's hard-edged bars and circles.
        const std::array<double, 3> read = stats(RenderJpeg(u), png.samples);
        EXPECT_LT(read[0], 0.01) << c.name;
        // The gain map alone: the same with the HEIF's SDR picture in place
        // of the JPEG's.
        const P::Picture sdr = photoFile->Decode(P::PixelFormat::Rgb8, c.options);
        std::memcpy(u.primaryJpeg.rgb.data(), sdr.Data(), u.primaryJpeg.rgb.size());
        const std::array<double, 3> map = stats(RenderJpeg(u), png.samples);
        EXPECT_LT(map[0], 0.0005) << c.name;
        EXPECT_LT(map[1], 0.002) << c.name;
        std::printf("%s: read back %.3f%% (99th percentile %.3f%%, largest %.3f%%); the gain map alone %.4f%% "
                    "(%.4f%%, %.4f%%) of the PQ range\n",
                    c.name, 100 * read[0], 100 * read[1], 100 * read[2], 100 * map[0], 100 * map[1], 100 * map[2]);
    }
}

} // namespace

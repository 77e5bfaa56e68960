// velkor info and decode on HDR photos: the gain map in the description
// (text and JSON), the HDR rendition as a PQ PNG, and the options' usage
// errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "gain_map_fixtures.h"
#include "tool_test_util.h"

using namespace VelkorToolTest;

namespace {

// The args string reaches the shell as it stands, so callers pass each path through Quote
// themselves; only the tool's own path is quoted here.
RunResult Velkor(const std::string& args) { return RunShell(Quote(ToolPath()) + " " + args); }

// A small Apple-style photo and an ISO one ('tmap' primary), written once.
struct HdrFiles {
    // Owns the folder that the three paths below point into, so it has to live as long as they are
    // used.
    TempDir dir;
    std::string apple, iso, appleNoVersion;
};
// The photos are built on the first call and shared by the tests after that. The object is never
// deleted, so references and pointers to its strings, such as those in the Case table further
// down, stay valid.
const HdrFiles& Files()
{
    static HdrFiles* files = [] {
        auto* f = new HdrFiles;
        VelkorTest::GainMapPhoto photo;
        // A diagonal ramp, so neighbouring samples differ. In the 64x48 map the far corner would
        // be 3 * 63 + 2 * 47 = 283, and the clamp keeps it within 8 bits at 255.
        photo.map.sample = [](int, uint32_t x, uint32_t y, uint32_t, uint32_t, int) {
            return uint16_t(std::min(255u, 3 * x + 2 * y));
        };
        VelkorTest::AppleGainMapParts parts;
        f->apple = f->dir.File("apple.heic");
        VelkorTest::WriteFileBytes(f->apple, VelkorTest::MakeAppleHdrPhoto(photo, parts, f->dir.Path()).Write());
        // The first photo is already on disk, so changing parts now affects only the second one,
        // which has neither the version in its XMP nor maker note 48.
        parts.has48 = false;
        parts.version.clear();
        f->appleNoVersion = f->dir.File("apple-no-version.heic");
        VelkorTest::WriteFileBytes(f->appleNoVersion,
                                   VelkorTest::MakeAppleHdrPhoto(photo, parts, f->dir.Path()).Write());
        VelkorTest::IsoGainMapParts iso;
        // The headroom and the largest gain are the same, and 2.5 is exact in binary, which lets
        // the JSON checks compare with == and no tolerance.
        iso.alternateHdrHeadroom = 2.5;
        iso.gainMapMax[0] = 2.5;
        f->iso = f->dir.File("iso.heic");
        VelkorTest::WriteFileBytes(f->iso, VelkorTest::MakeIsoHdrPhoto(photo, iso, f->dir.Path()).Write());
        return f;
    }();
    return *files;
}

TEST(ToolHdr, InfoDescribesTheGainMap)
{
    RunResult r = Velkor("info " + Quote(Files().apple));
    ASSERT_EQ(r.status, 0) << r.err;
    // The headroom follows from the two maker notes: with 33 at 1 or more and 48 at most 0.01 it
    // is 3.0 - 70 * 48, here 3.0 - 0.28 = 2.72 stops.
    EXPECT_NE(r.out.find("    gain map (Apple): item 2, 64x48, headroom 2.72 stops (HDRGainMapVersion 65536, maker "
                         "note 33 = 1.01, 48 = 0.004)\n"),
              std::string::npos)
        << r.out;
    // A map that can't be applied is still listed with its item and size, and the reason takes the
    // place of the headroom.
    r = Velkor("info " + Quote(Files().appleNoVersion));
    EXPECT_NE(r.out.find("    gain map (Apple): item 2, 64x48, not applied: the image's XMP has no "
                         "HDRGainMap:HDRGainMapVersion, which makes its auxiliary image a gain map\n"),
              std::string::npos)
        << r.out;
    r = Velkor("info " + Quote(Files().iso));
    EXPECT_NE(r.out.find("  item 3: 'tmap' primary, 128x96"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    gain map (ISO 21496-1): item 2 of 'tmap' item 3, 64x48, headroom 2.5 stops\n"
                         "      ISO 21496-1 metadata: version 0 (writer 0), one channel, in the base's colour space; "
                         "headroom of the base 0, of the alternate 2.5 stops\n"
                         "      gain 0 to 2.5 stops, gamma 1, offsets 0.015625 (base) and 0.015625 (alternate)\n"),
              std::string::npos)
        << r.out;

    r = Velkor("info --json " + Quote(Files().iso));
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    // Stays null if no item has id 3. Indexing a null, non-const json value makes it an object
    // with null members, so the checks below then fail one by one instead of throwing.
    nlohmann::json gainMap;
    for (const auto& item : j["items"]) {
        if (item["id"] == 3) {
            gainMap = item["gain_map"];
        }
    }
    EXPECT_EQ(gainMap["kind"], "iso");
    EXPECT_EQ(gainMap["item"], 2);
    EXPECT_EQ(gainMap["tmap_item"], 3);
    EXPECT_EQ(gainMap["headroom_stops"], 2.5);
    // An array of one entry, because this metadata has a single channel.
    EXPECT_EQ(gainMap["metadata"]["gain_map_max"], nlohmann::json::array({2.5}));
    EXPECT_EQ(gainMap["metadata"]["use_base_colour_space"], true);
    r = Velkor("info --json " + Quote(Files().apple));
    const nlohmann::json a = nlohmann::json::parse(r.out)["items"][0]["gain_map"];
    EXPECT_EQ(a["kind"], "apple");
    EXPECT_EQ(a["apple"]["hdr_gain_map_version"], "65536");
    EXPECT_EQ(a["apple"]["maker_note_33"], 1.01);
}

TEST(ToolHdr, DecodeWritesThePqPngAndWarnsOfAMapItLeavesOut)
{
    TempDir dir;
    const std::string out = dir.File("hdr.png"), lower = dir.File("lower.png");
    RunResult r = Velkor("decode --hdr " + Quote(Files().apple) + " " + Quote(out));
    ASSERT_EQ(r.status, 0) << r.err;
    // A photo whose map is applied gives no warning, so stderr has to be empty, not merely free of
    // errors.
    EXPECT_EQ(r.err, "");
    const std::string png = VelkorTest::Slurp(out);
    // A PNG has 8 signature bytes and a 4-byte length before the first chunk's type at 12. IHDR's
    // data starts at 16 with width and height, which puts the bit depth at 24 and the colour type
    // at 25.
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(png[24], 16); // bit depth
    EXPECT_EQ(png.find("iCCP"), std::string::npos);
    // The length 8 is given because the bytes contain a zero, which would otherwise end the
    // string: four letters of chunk type, then primaries 12, transfer 16, matrix 0 and full range
    // 1.
    EXPECT_NE(png.find(std::string("cICP\x0c\x10\x00\x01", 8)), std::string::npos); // Display P3, PQ
    // A display of one stop: a dimmer rendition.
    r = Velkor("decode --hdr --headroom 1 " + Quote(Files().apple) + " " + Quote(lower));
    ASSERT_EQ(r.status, 0) << r.err;
    // Checks only that the bytes differ. One stop lies below the photo's own 2.72, so the limit
    // has to change the result.
    EXPECT_NE(VelkorTest::Slurp(lower), png);

    // With --aux the gain map itself is written as it is: 8-bit gray.
    r = Velkor("decode --hdr --aux " + Quote(Files().apple) + " " + Quote(dir.File("all.png")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(VelkorTest::Slurp(dir.File("all.png"))[24], 16);
    // The name is OUT's stem, a dash, and the auxiliary image's type URN with underscores for its
    // colons.
    const std::string map = VelkorTest::Slurp(dir.File("all-urn_com_apple_photo_2020_aux_hdrgainmap.png"));
    // Guards the two byte reads below, which would otherwise index past the end of a missing or
    // short file.
    ASSERT_GT(map.size(), 26u);
    EXPECT_EQ(map[24], 8);
    EXPECT_EQ(map[25], 0); // gray

    r = Velkor("decode --hdr " + Quote(Files().appleNoVersion) + " " + Quote(out));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "velkor: warning: The gain map of item 1 is left out: the image's XMP has no "
                     "HDRGainMap:HDRGainMapVersion, which makes its auxiliary image a gain map\n");
    // --strict turns the warning above into a failure: status 1 instead of 0, and nothing written
    // at OUT.
    r = Velkor("decode --hdr --strict " + Quote(Files().appleNoVersion) + " " + Quote(dir.File("strict.png")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(VelkorTest::Slurp(dir.File("strict.png")), "");

    // IN and OUT in args are placeholders that the loop fills in; message needs to be only a part
    // of what velkor prints.
    struct Usage {
        const char* args;
        const char* message;
    } usage[] = {
        {"--headroom 2 IN OUT.png", "--headroom goes with --hdr"},
        {"--hdr --headroom 17 IN OUT.png", "--headroom needs a number of stops from 0 to 16, not '17'"},
        {"--hdr --headroom x IN OUT.png", "--headroom needs a number of stops from 0 to 16, not 'x'"},
        {"--hdr IN OUT.jpg", "--hdr writes the HDR rendition as PNG (a JPEG keeps the gain map)"},
    };
    for (const Usage& u : usage) {
        std::string args = u.args;
        // A row must contain both words: find would otherwise return npos and replace would throw.
        args.replace(args.find("IN"), 2, Quote(Files().apple));
        // Only the word OUT is replaced, so the extension after it survives: OUT.jpg becomes
        // out.jpg in the temporary folder, and the last row depends on that extension.
        args.replace(args.find("OUT"), 3, dir.Path() + "/out");
        r = Velkor("decode " + args);
        // Status 2 marks a usage error, as opposed to the 1 of a decode that fails.
        EXPECT_EQ(r.status, 2) << u.args;
        EXPECT_NE(r.err.find(u.message), std::string::npos) << u.args << ": " << r.err;
    }
}

TEST(ToolHdr, ExiftoolReadsTheJpegsMpfAndXmp)
{
    if (RunShell("command -v exiftool").status != 0) {
        GTEST_SKIP() << "exiftool (Debian libimage-exiftool-perl) is not installed";
    }
    TempDir dir;
    const std::string out = dir.File("photo.jpg"), map = dir.File("map.jpg");
    RunResult r = Velkor("decode " + Quote(Files().apple) + " " + Quote(out));
    ASSERT_EQ(r.status, 0) << r.err;
    // -G1 puts the group in front of each key, -a keeps repeated tags, and -struct keeps nested
    // XMP as objects, which the Directory lookups need. The output is an array with one object per
    // file, hence the [0].
    r = RunShell("exiftool -j -G1 -a -struct " + Quote(out));
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out)[0];
    const size_t size = VelkorTest::Slurp(out).size();
    EXPECT_EQ(j["MPF0:NumberOfImages"], 2);
    EXPECT_EQ(j["MPImage1:MPImageType"], "Baseline MP Primary Image");
    const size_t primary = j["MPImage1:MPImageLength"], gainMap = j["MPImage2:MPImageLength"];
    // The two images fill the file exactly, with no gap and nothing after the gain map.
    EXPECT_EQ(primary + gainMap, size);
    EXPECT_EQ(j["MPImage2:MPImageStart"], primary);
    EXPECT_EQ(j["XMP-hdrgm:Version"], 1.0);
    EXPECT_EQ(j["XMP-HDRGainMap:HDRGainMapVersion"], 65536); // the photo's own XMP is kept
    const nlohmann::json& directory = j["XMP-Container:Directory"];
    ASSERT_EQ(directory.size(), 2u);
    EXPECT_EQ(directory[0]["Item"]["Semantic"], "Primary");
    EXPECT_EQ(directory[1]["Item"]["Semantic"], "GainMap");
    // The length is stored twice, in the XMP directory and in the MPF index, and both have to
    // agree because a reader may use either.
    EXPECT_EQ(directory[1]["Item"]["Length"], gainMap);
    EXPECT_EQ(j["Apple:HDRHeadroom"], 1.01); // and its Exif, with the maker note

    // The gain map image, as exiftool cuts it out.
    r = RunShell("exiftool -b -MPImage2 " + Quote(out) + " > " + Quote(map) + " && exiftool -j -G1 -struct " +
                 Quote(map));
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json m = nlohmann::json::parse(r.out)[0];
    EXPECT_EQ(m["File:ImageWidth"], 64);
    EXPECT_EQ(m["XMP-hdrgm:Version"], 1.0);
    // The capacity is in stops, so it equals the headroom that info prints for this photo.
    EXPECT_EQ(m["XMP-hdrgm:HDRCapacityMax"], 2.72);
    EXPECT_EQ(m["XMP-hdrgm:BaseRenditionIsHDR"], false);
    EXPECT_EQ(m["XMP-hdrgm:Gamma"], 1);
    EXPECT_EQ(m["XMP-hdrgm:OffsetSDR"], 0);

    // --no-gain-map: one image, no gain-map XMP.
    r = Velkor("decode --no-gain-map " + Quote(Files().apple) + " " + Quote(out));
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json plain = nlohmann::json::parse(RunShell("exiftool -j -G1 -a " + Quote(out)).out)[0];
    // The photo's own HDRGainMapVersion stays in the XMP even without a map, so the absence of a
    // gain map is judged by the MPF index and the hdrgm tags.
    EXPECT_FALSE(plain.contains("MPF0:NumberOfImages"));
    EXPECT_FALSE(plain.contains("XMP-hdrgm:Version"));
    EXPECT_EQ(plain["XMP-HDRGainMap:HDRGainMapVersion"], 65536);
}

// An independent reader of gain-map JPEGs, @monogrid/gainmap-js (ISO
// 21496-1 metadata first, the hdrgm XMP otherwise, the gain map through
// MPF), on our JPEGs: `./run gainmap-check` installs it (pinned by
// tools/velkor/tests/gainmap-js/package-lock.json) and names its folder in
// VELKOR_GAINMAP_JS.
TEST(ToolHdr, AnIndependentReaderFindsTheGainMapAndItsMetadata)
{
    const char* reader = std::getenv("VELKOR_GAINMAP_JS");
    // An empty variable counts as unset.
    if (!reader || !*reader) {
        GTEST_SKIP() << "VELKOR_GAINMAP_JS names no install of @monogrid/gainmap-js (./run gainmap-check)";
    }
    TempDir dir;
    // What the reader should report for each photo. The ISO offset 1/64 is the 0.015625 that info
    // prints.
    struct Case {
        const std::string* file;
        double capacityMax, gamma, offset;
    } cases[] = {{&Files().apple, 2.72, 1, 0}, {&Files().iso, 2.5, 1, 1 / 64.0}};
    for (const Case& c : cases) {
        const std::string out = dir.File("photo.jpg");
        RunResult r = Velkor("decode " + Quote(*c.file) + " " + Quote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        // The cd lasts only for this shell and lets node run the script from its own folder; the
        // JPEG's path must therefore be absolute.
        r = RunShell("cd " + Quote(reader) + " && node read.mjs " + Quote(out));
        ASSERT_EQ(r.status, 0) << r.err;
        const nlohmann::json j = nlohmann::json::parse(r.out);
        const nlohmann::json& m = j["metadata"];
        EXPECT_NEAR(double(m["hdrCapacityMax"]), c.capacityMax, 1e-5) << *c.file;
        EXPECT_NEAR(double(m["hdrCapacityMin"]), 0, 1e-6) << *c.file;
        // The map has one channel but the reader reports three, so its single value has to appear
        // in each.
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(double(m["gamma"][k]), c.gamma, 1e-6) << *c.file;
            EXPECT_NEAR(double(m["offsetSdr"][k]), c.offset, 1e-6) << *c.file;
            EXPECT_NEAR(double(m["offsetHdr"][k]), c.offset, 1e-6) << *c.file;
            // Only an upper bound: the largest gain may lie below the capacity.
            EXPECT_LE(double(m["gainMapMax"][k]), c.capacityMax + 1e-5) << *c.file;
        }
        // The images it cut out: the gain map is the file's tail.
        const size_t size = VelkorTest::Slurp(out).size();
        EXPECT_GT(size_t(j["gainMapBytes"]), 0u);
        // The sum may exceed the file size, if the reader's SDR part reaches into the gain map,
        // but a smaller sum would mean bytes that neither image covers.
        EXPECT_GE(size_t(j["sdrBytes"]) + size_t(j["gainMapBytes"]), size);
    }
}

} // namespace

// Gain maps read from the file: Apple's headroom from its maker note, ISO
// 21496-1 metadata, and where each kind of fixture keeps its map.

#include <gtest/gtest.h>

#include <cmath>

#include "Core/Exception.h"
#include "gain_map.h"
#include "gain_map_fixtures.h"
#include "metadata.h"
#include "process_util.h"
#include "tiff.h"

using namespace Velkor::Photo;
using namespace Velkor::Photo::detail;
using VelkorTest::IsoGainMapParts;

namespace {

// Runs f and returns the text of the Velkor::Exception it throws, or an empty string if it returns
// normally. The messages expected below are not empty, so a call that fails to throw also fails
// its comparison. An exception of another type is not caught here and reaches gtest, which reports
// the test as failed.
std::string Error(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Velkor::Exception& e) {
        return Velkor::GetDescription(e);
    }
    return "";
}

TEST(GainMap, AppleHeadroomFromTheMakerNoteTags)
{
    // The four branches on both sides of their limits, and the floor at 0.
    struct Case {
        // The rows pin two pairs of lines, chosen by m33 below 1 or from 1 up, each pair split at
        // m48 = 0.01, which still belongs to the first line. Below 1 the stops go 1.8 - 20 * m48,
        // then 1.601 - 0.101 * m48: m48 = 2 gives 1.601 - 0.202 = 1.399, and 20 gives -0.419,
        // raised to 0. From 1 up they go 3 - 70 * m48, then 2.303 - 0.303 * m48: m48 = 5 gives
        // 0.788, and 8 gives -0.121, raised to 0.
        double m33, m48, stops;
    } cases[] = {
        {0.5, 0.0, 1.8},          {0.5, 0.01, 1.6},   {0.5, 0.0101, 1.601 - 0.101 * 0.0101},
        {0.5, 2.0, 1.399},        {0.5, 20.0, 0.0},   {1.0, 0.0, 3.0},
        {1.0, 0.01, 2.3},         {1.0, 0.02, 2.303 - 0.303 * 0.02},
        {1.0, 5.0, 0.788},        {1.0, 8.0, 0.0},    {1.01, 0.004, 3.0 - 0.28},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(AppleHeadroomStops(c.m33, c.m48), c.stops, 1e-12) << c.m33 << ", " << c.m48;
    }
}

// Feeds the parser bytes made by the fixture writer: first a single-channel block in both
// denominator layouts, then a multi-channel one, then blocks that must be refused with an exact
// message.
TEST(GainMap, IsoMetadataParsed)
{
    auto parse = [](const IsoGainMapParts& p) {
        const std::vector<uint8_t> bytes = VelkorTest::IsoGainMapMetadata(p);
        return ParseGainMapMetadata(bytes.data(), bytes.size());
    };
    IsoGainMapParts single;
    // With a denominator of 65536 the fractions below are whole numerators, such as -0.0625 as
    // -4096 and 2.75 as 180224. Nothing is rounded on the way, so the comparisons can ask for
    // equality. A value like 0.1 would not survive that.
    single.denominator = 1 << 16;
    single.writerVersion = 3;
    single.baseHdrHeadroom = 0.5;
    single.alternateHdrHeadroom = 2.5;
    single.gainMapMin[0] = -0.25;
    single.gainMapMax[0] = 2.75;
    single.gamma[0] = 0.5;
    single.baseOffset[0] = -0.0625;
    single.alternateOffset[0] = 0.03125;
    // The one loop variable drives three flags. The base colour space flag is set opposite to the
    // other two, so a parser that took it from one of their bits would fail in both passes.
    for (bool common : {false, true}) {
        IsoGainMapParts p = single;
        p.commonDenominator = common;
        p.backwardDirection = common;
        p.useBaseColourSpace = !common;
        const GainMapMetadata m = parse(p);
        EXPECT_EQ(m.writerVersion, 3);
        EXPECT_FALSE(m.multiChannel);
        EXPECT_EQ(m.backwardDirection, common);
        EXPECT_EQ(m.useBaseColourSpace, !common);
        EXPECT_DOUBLE_EQ(m.baseHdrHeadroom, 0.5);
        EXPECT_DOUBLE_EQ(m.alternateHdrHeadroom, 2.5);
        for (int c = 0; c < 3; ++c) { // one channel stands for all three
            EXPECT_DOUBLE_EQ(m.gainMapMin[c], -0.25);
            EXPECT_DOUBLE_EQ(m.gainMapMax[c], 2.75);
            EXPECT_DOUBLE_EQ(m.gamma[c], 0.5);
            EXPECT_DOUBLE_EQ(m.baseOffset[c], -0.0625);
            EXPECT_DOUBLE_EQ(m.alternateOffset[c], 0.03125);
        }
    }
    // The three maxima differ, and only the last gamma is moved from 1, so values that are read in
    // the wrong channel order or copied from the first channel show up.
    IsoGainMapParts multi;
    multi.multiChannel = true;
    multi.commonDenominator = true;
    const double maxes[3] = {1.5, 2.0, 2.5};
    std::copy(maxes, maxes + 3, multi.gainMapMax);
    multi.gamma[2] = 2;
    const GainMapMetadata m = parse(multi);
    EXPECT_TRUE(m.multiChannel);
    for (int c = 0; c < 3; ++c) {
        EXPECT_DOUBLE_EQ(m.gainMapMax[c], maxes[c]);
        EXPECT_DOUBLE_EQ(m.gamma[c], c == 2 ? 2.0 : 1.0);
    }

    // What is refused, with its message.
    struct Bad {
        const char* name;
        // Applied to a fresh set of default parts for each row, so no row sees the change of the
        // one before it.
        std::function<void(IsoGainMapParts&)> change;
        const char* message;
    } bad[] = {
        {"minimum version 1", [](IsoGainMapParts& p) { p.minimumVersion = 1; },
         "Gain map metadata of minimum version 1 is not supported"},
        {"cut inside the last field", [](IsoGainMapParts& p) { p.truncateTo = 60; },
         "The gain map metadata is truncated: it ends after 60 bytes"},
        {"cut inside the flags' fields, multi-channel",
         [](IsoGainMapParts& p) {
             // Three channels with a denominator for each value take 5 + 17 * 8 = 141 bytes, so a
             // cut at 100 falls among the per-channel fields. The single-channel block is 5 + 7 *
             // 8 = 61 bytes, which is why the cut at 60 above loses just its last byte.
             p.multiChannel = true;
             p.truncateTo = 100;
         },
         "The gain map metadata is truncated: it ends after 100 bytes"},
        {"empty", [](IsoGainMapParts& p) { p.truncateTo = 0; },
         "The gain map metadata is truncated: it ends after 0 bytes"},
        {"a zero common denominator",
         [](IsoGainMapParts& p) {
             p.commonDenominator = true;
             // A shared zero is reported under base_hdr_headroom, the first value that is divided
             // by it, so this message is the same as for separate zero denominators.
             p.denominator = 0;
         },
         "The gain map metadata's base_hdr_headroom has a zero denominator"},
        {"a zero denominator of its own", [](IsoGainMapParts& p) { p.denominator = 0; },
         "The gain map metadata's base_hdr_headroom has a zero denominator"},
        {"gamma 0", [](IsoGainMapParts& p) { p.gamma[0] = 0; }, "The gain map metadata has a gamma of 0"},
    };
    for (const Bad& b : bad) {
        IsoGainMapParts p;
        b.change(p);
        EXPECT_EQ(Error([&] { parse(p); }), b.message) << b.name;
    }
}

// Here the library's own writer makes the bytes and its parser reads them, so this checks that the
// two agree. The layout itself is pinned by the size below and by the parser test above.
TEST(GainMap, IsoMetadataWrittenReadsBack)
{
    GainMapMetadata m;
    m.writerVersion = 0;
    m.multiChannel = true;
    m.useBaseColourSpace = true;
    // Neither log2(4.5) nor the thirds in gainMapMax are exact as fractions with a power of two
    // below, so these are compared within 1e-6. The offsets of 1/64 are exact and must come back
    // equal.
    m.alternateHdrHeadroom = std::log2(4.5);
    for (int c = 0; c < 3; ++c) {
        m.gainMapMin[c] = -0.125 * c;
        m.gainMapMax[c] = 2.0 + c / 3.0;
        m.gamma[c] = 1;
        m.baseOffset[c] = m.alternateOffset[c] = 1 / 64.0;
    }
    const std::vector<uint8_t> bytes = EncodeGainMapMetadata(m);
    // The writer uses the common denominator form: two versions of 2 bytes, 1 byte of flags, the
    // 4-byte denominator, two headrooms, then five numerators for each of three channels, 77 bytes
    // in all. With a denominator for each value it would be 5 + 17 * 8 = 141.
    EXPECT_EQ(bytes.size(), 2 + 2 + 1 + 4 + 2 * 4 + 3 * 5 * 4u);
    const GainMapMetadata r = ParseGainMapMetadata(bytes.data(), bytes.size());
    EXPECT_TRUE(r.multiChannel);
    EXPECT_NEAR(r.alternateHdrHeadroom, m.alternateHdrHeadroom, 1e-6);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(r.gainMapMin[c], m.gainMapMin[c], 1e-6);
        EXPECT_NEAR(r.gainMapMax[c], m.gainMapMax[c], 1e-6);
        EXPECT_DOUBLE_EQ(r.baseOffset[c], 1 / 64.0);
    }
    // A value too large for its numerator must throw instead of being clamped or wrapping round.
    // The message gives the field and the value with six decimals.
    m.gainMapMax[1] = 5000; // beyond 2^11
    EXPECT_EQ(Error([&] { EncodeGainMapMetadata(m); }),
              "The gain map's gain_map_max of 5000.000000 does not fit its metadata");
}

TEST(GainMap, AppleMakerNoteReadInEitherByteOrder)
{
    VelkorTest::AppleGainMapParts parts;
    parts.m33 = 0.75;
    parts.m48 = 0.125;
    // The two values differ, so exchanged tags would be noticed, and both are exact binary
    // fractions, so they can be compared for equality in either byte order.
    for (bool little : {false, true}) {
        parts.littleEndian = little;
        const AppleMakerNote note = ReadAppleMakerNote(ExifTiff(VelkorTest::AppleExif(parts)));
        EXPECT_TRUE(note.found && note.has33 && note.has48);
        EXPECT_DOUBLE_EQ(note.m33, 0.75);
        EXPECT_DOUBLE_EQ(note.m48, 0.125);
    }
    // The two tags are independent: a note without tag 48 still counts as found and still gives
    // tag 33. A missing maker note is an ordinary result with found false, not an exception.
    parts.has48 = false;
    AppleMakerNote note = ReadAppleMakerNote(ExifTiff(VelkorTest::AppleExif(parts)));
    EXPECT_TRUE(note.has33);
    EXPECT_FALSE(note.has48);
    parts.makerNote = false;
    EXPECT_FALSE(ReadAppleMakerNote(ExifTiff(VelkorTest::AppleExif(parts))).found);

    // Cut inside the maker note's rationals: the value past the data is named.
    parts = VelkorTest::AppleGainMapParts();
    std::vector<uint8_t> exif = ExifTiff(VelkorTest::AppleExif(parts));
    // The whole data is 128 bytes, and the MakerNote value is 72 bytes from offset 56, ending
    // exactly there. Dropping 4 bytes leaves 124, so the outer tag is refused for its range.
    std::vector<uint8_t> cut(exif.begin(), exif.end() - 4);
    // The MakerNote tag's count then runs past the data too.
    EXPECT_EQ(Error([&] { ReadAppleMakerNote(cut); }), "TIFF tag 0x927C has 72 bytes at 56, past the 124 bytes of its data");
}

TEST(GainMap, TiffDirectoriesAreBounded)
{
    // A directory that claims more entries than its data holds, one past
    // the data, and a rational of denominator 0.
    const uint8_t many[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 9, 0, 1};
    EXPECT_EQ(Error([&] {
                  const TiffReader r = TiffReader::WithHeader(many, sizeof many);
                  r.Ifd(r.FirstIfd());
              }),
              "The TIFF directory at 8 has 9 entries, more than its data holds");
    // Little-endian this time, with the first directory at offset 200 in data of 8 bytes.
    const uint8_t past[] = {'I', 'I', 42, 0, 200, 0, 0, 0};
    EXPECT_EQ(Error([&] {
                  const TiffReader r = TiffReader::WithHeader(past, sizeof past);
                  r.Ifd(r.FirstIfd());
              }),
              "A TIFF directory at 200 lies past the 8 bytes of its data");
    // One directory at offset 8 with a single entry: tag 33, signed rational, count 1, value at
    // offset 26. The directory takes 2 + 12 + 4 bytes, so 26 is just past it, and the rational
    // there is 1 over 0.
    const uint8_t zero[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0, 33, 0, 10, 0, 0, 0, 1, 0, 0, 0, 26,
                            0,   0,   0, 0,  0, 0, 0, 1, 0, 0, 0, 0,  0, 0, 0, 0};
    EXPECT_EQ(Error([&] {
                  const TiffReader r = TiffReader::WithHeader(zero, sizeof zero);
                  r.Number(r.Ifd(r.FirstIfd())[0]);
              }),
              "A TIFF rational with a zero denominator");
    // The bytes begin as a TIFF header does, but 4 of them can't hold the offset of the first
    // directory, so this counts as no header at all.
    EXPECT_EQ(Error([&] { TiffReader::WithHeader(zero, 4); }), "The Exif data does not start with a TIFF header");
}

TEST(GainMap, AppleVersionFromTheXmp)
{
    auto version = [](const std::string& xmp) { return AppleGainMapVersion({xmp.begin(), xmp.end()}); };
    EXPECT_EQ(version(VelkorTest::AppleXmp("65536")), "65536");
    EXPECT_EQ(version(VelkorTest::AppleXmp("")), "");
    // The version written as an attribute instead of as an element's text; both forms must be
    // read.
    EXPECT_EQ(version("<rdf:Description xmlns:HDRGainMap=\"http://ns.apple.com/HDRGainMap/1.0/\" "
                      "HDRGainMap:HDRGainMapVersion=\"131072\"/>"),
              "131072");
    // Another prefix bound to Apple's namespace, and a look-alike name.
    EXPECT_EQ(version("<x xmlns:g = \"http://ns.apple.com/HDRGainMap/1.0/\" g:HDRGainMapVersion='7' "
                      "NotHDRGainMap:HDRGainMapVersion=\"9\"/>"),
              "7");
    // The look-alike ends in the very name that is sought, so a plain substring search would
    // return 9. What stands before the match has to be checked too.
    EXPECT_EQ(version("<x NotHDRGainMap:HDRGainMapVersion=\"9\"/>"), "");
    // The name at the packet's first byte, followed as an element's would be
    // (no '<' before it to read): not an element.
    EXPECT_EQ(version("HDRGainMap:HDRGainMapVersion> 5 <and some more text after it"), "");
}

// A small map whose samples vary, over a plain picture.
VelkorTest::GainMapPhoto SmallPhoto()
{
    VelkorTest::GainMapPhoto photo;
    photo.map.sample = [](int, uint32_t x, uint32_t y, uint32_t, uint32_t, int) { return uint16_t(4 * x + y); };
    return photo;
}

// Writes the fixture out and looks for the gain map of the given item; 0 means the file's primary
// item. The bytes are held in a local that outlives the search, since HeifFile is given only a
// pointer and a length.
GainMapSource Find(const VelkorTest::HeifFixture& fixture, uint32_t item = 0)
{
    const std::vector<uint8_t> bytes = fixture.Write();
    const Velkor::Heif::HeifFile file(bytes.data(), bytes.size());
    return FindGainMap(file, item ? item : file.primaryItemId);
}

TEST(GainMap, AppleGainMapFoundWithItsHeadroom)
{
    VelkorTest::TempDir dir;
    VelkorTest::AppleGainMapParts parts;
    GainMapSource s = Find(VelkorTest::MakeAppleHdrPhoto(SmallPhoto(), parts, dir.Path()));
    EXPECT_EQ(s.info.kind, GainMapKind::Apple);
    EXPECT_EQ(s.info.problem, "");
    EXPECT_EQ(s.info.itemId, 2u);
    EXPECT_EQ(s.info.width, 64u);
    EXPECT_EQ(s.info.height, 48u);
    EXPECT_EQ(s.info.appleVersion, "65536");
    EXPECT_NEAR(s.info.makerNote33, 1.01, 1e-9);
    EXPECT_NEAR(s.info.makerNote48, 0.004, 1e-9);
    // m33 = 1.01 takes the line for 1 and up, and m48 = 0.004 its first part: 3 - 70 * 0.004 =
    // 2.72.
    EXPECT_NEAR(s.info.headroomStops, 2.72, 1e-9);
    EXPECT_FALSE(s.coversTransformed);

    // Tag 33 without 48: 48 counts as 0.
    parts.has48 = false;
    s = Find(VelkorTest::MakeAppleHdrPhoto(SmallPhoto(), parts, dir.Path()));
    EXPECT_EQ(s.info.problem, "");
    EXPECT_FALSE(s.info.hasMakerNote48);
    EXPECT_NEAR(s.info.headroomStops, 3.0, 1e-9);

    // What makes it unusable, said.
    struct Case {
        // A map that can't be used is still described: the search does not throw, the kind stays
        // Apple and the size is filled in, and only the problem text tells a caller not to apply
        // it.
        const char* name;
        std::function<void(VelkorTest::AppleGainMapParts&)> change;
        const char* problem;
    } cases[] = {
        {"no XMP version", [](VelkorTest::AppleGainMapParts& p) { p.version.clear(); },
         "the image's XMP has no HDRGainMap:HDRGainMapVersion, which makes its auxiliary image a gain map"},
        {"no XMP", [](VelkorTest::AppleGainMapParts& p) { p.xmp = false; },
         "the image's XMP has no HDRGainMap:HDRGainMapVersion, which makes its auxiliary image a gain map"},
        {"no maker note", [](VelkorTest::AppleGainMapParts& p) { p.makerNote = false; },
         "the Exif data has no Apple maker note, which gives the gain map's headroom"},
        {"no Exif", [](VelkorTest::AppleGainMapParts& p) { p.exif = false; },
         "the Exif data has no Apple maker note, which gives the gain map's headroom"},
        {"no tag 33", [](VelkorTest::AppleGainMapParts& p) { p.has33 = false; },
         "the Apple maker note has no tag 33, which gives the gain map's headroom"},
    };
    for (const Case& c : cases) {
        VelkorTest::AppleGainMapParts p;
        c.change(p);
        s = Find(VelkorTest::MakeAppleHdrPhoto(SmallPhoto(), p, dir.Path()));
        EXPECT_EQ(s.info.kind, GainMapKind::Apple) << c.name;
        EXPECT_EQ(s.info.problem, c.problem) << c.name;
        EXPECT_EQ(s.info.width, 64u) << c.name;
    }
}

// The fixture's items are 1 for the base, 2 for the map and 3 for the 'tmap'. The same map must be
// found from the base and from the 'tmap', whichever of them is the primary item.
TEST(GainMap, IsoGainMapFoundFromTheToneMapOrItsBase)
{
    VelkorTest::TempDir dir;
    IsoGainMapParts parts;
    parts.alternateHdrHeadroom = 2.5;
    for (bool tmapPrimary : {true, false}) {
        parts.tmapIsPrimary = tmapPrimary;
        const VelkorTest::HeifFixture f = VelkorTest::MakeIsoHdrPhoto(SmallPhoto(), parts, dir.Path());
        for (uint32_t item : {1u, 3u}) {
            const GainMapSource s = Find(f, item);
            EXPECT_EQ(s.info.kind, GainMapKind::Iso);
            EXPECT_EQ(s.info.problem, "");
            EXPECT_EQ(s.info.itemId, 2u);
            EXPECT_EQ(s.info.toneMapItemId, 3u);
            EXPECT_EQ(s.info.width, 64u);
            // The headroom comes from alternateHdrHeadroom, set to 2.5 above. It differs from the
            // map's maximum of 2.0, so taking one for the other would fail here.
            EXPECT_DOUBLE_EQ(s.info.headroomStops, 2.5);
            EXPECT_DOUBLE_EQ(s.info.metadata.gainMapMax[0], 2.0);
            // The raw metadata is kept byte for byte beside the parsed form, so it can be passed
            // on without being encoded again.
            EXPECT_EQ(s.isoMetadata, VelkorTest::IsoGainMapMetadata(parts));
            EXPECT_TRUE(s.alternateColour.hasNclx);
            EXPECT_EQ(s.alternateColour.nclx.colour_primaries, 9);
            // The map covers the base's output; the 'tmap' composes that.
            EXPECT_EQ(s.coversTransformed, item == 1u);
        }
    }
    // Unreadable metadata does not throw out of the search. The parser's own message is placed
    // after the number of the 'tmap' item in the problem text.
    parts.tmapVersion = 1;
    EXPECT_EQ(Find(VelkorTest::MakeIsoHdrPhoto(SmallPhoto(), parts, dir.Path())).info.problem,
              "the gain map metadata of 'tmap' item 3 can't be read: A 'tmap' payload of version 1 is not supported");
    // The payload version has to be 0 again, or the version would be refused before the cut
    // metadata is read. The cut at 10 bytes falls inside the first headroom's denominator, which
    // takes bytes 9 to 12.
    parts.tmapVersion = 0;
    parts.truncateTo = 10;
    EXPECT_EQ(Find(VelkorTest::MakeIsoHdrPhoto(SmallPhoto(), parts, dir.Path())).info.problem,
              "the gain map metadata of 'tmap' item 3 can't be read: The gain map metadata is truncated: it ends "
              "after 10 bytes");
}

} // namespace

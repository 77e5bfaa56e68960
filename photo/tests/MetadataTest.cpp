// Exif as the writers put it into files: the TIFF data found in the item's
// payload, the orientation tag set in either byte order, and Exif too large
// for a JPEG marker cut to fit.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Core/Exception.h"
#include "exif_fixtures.h"
#include "metadata.h"
#include "tiff.h"

using namespace Velkor::Photo::detail;

namespace {

// A TIFF structure whose IFD 0 holds ImageWidth (LONG) and Orientation
// (SHORT, 6), in that byte order.
std::vector<uint8_t> Tiff(bool little)
{
    auto u16 = [&](std::vector<uint8_t>& v, uint16_t x) {
        v.push_back(uint8_t(little ? x : x >> 8));
        v.push_back(uint8_t(little ? x >> 8 : x));
    };
    auto u32 = [&](std::vector<uint8_t>& v, uint32_t x) {
        u16(v, uint16_t(little ? x : x >> 16));
        u16(v, uint16_t(little ? x >> 16 : x));
    };
    std::vector<uint8_t> t = little ? std::vector<uint8_t>{'I', 'I'} : std::vector<uint8_t>{'M', 'M'};
    u16(t, 42);
    u32(t, 8);
    u16(t, 2);
    u16(t, 0x0100), u16(t, 4), u32(t, 1), u32(t, 4032);
    u16(t, 0x0112), u16(t, 3), u32(t, 1), u16(t, 6), u16(t, 0);
    u32(t, 0);
    return t;
}

TEST(Metadata, ExifPayloadsGiveTheirTiffData)
{
    const std::vector<uint8_t> tiff = Tiff(false);
    auto with = [&](std::vector<uint8_t> head) {
        head.insert(head.end(), tiff.begin(), tiff.end());
        return head;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> item;
        const char* error; // null: gives tiff
    } cases[] = {
        {"offset 0", with({0, 0, 0, 0}), nullptr},
        {"offset 6 over Exif\\0\\0", with({0, 0, 0, 6, 'E', 'x', 'i', 'f', 0, 0}), nullptr},
        {"offset 0 before Exif\\0\\0", with({0, 0, 0, 0, 'E', 'x', 'i', 'f', 0, 0}), nullptr},
        {"no offset field", tiff, nullptr},
        {"offset past the item", with({0, 0, 1, 0}),
         "The Exif item's TIFF header offset 256 lies past its 42 bytes"},
        {"too short", {0, 0}, "The Exif item is shorter than its header offset field"},
        {"no TIFF header", {0, 0, 0, 0, 1, 2, 3, 4}, "The Exif item holds no TIFF header where its offset says"},
    };
    for (const Case& c : cases) {
        try {
            EXPECT_EQ(ExifTiff(c.item), tiff) << c.name;
            EXPECT_EQ(c.error, nullptr) << c.name;
        } catch (const Velkor::Exception& e) {
            EXPECT_EQ(Velkor::GetDescription(e), c.error ? c.error : "") << c.name;
        }
    }
}

TEST(Metadata, OrientationIsSetInEitherByteOrder)
{
    for (bool little : {true, false}) {
        std::vector<uint8_t> t = Tiff(little);
        std::vector<uint8_t> expected = t;
        const size_t value = 8 + 2 + 12 + 8; // the second entry's value field
        expected[value] = little ? 1 : 0;
        expected[value + 1] = little ? 0 : 1;
        EXPECT_TRUE(SetExifOrientation(t, 1));
        EXPECT_EQ(t, expected) << (little ? "II" : "MM");
    }
    // Without the tag, or with an IFD past the data, nothing changes.
    std::vector<uint8_t> t = Tiff(true);
    t[8 + 2 + 12] = 0x13; // tag 0x0113
    std::vector<uint8_t> before = t;
    EXPECT_FALSE(SetExifOrientation(t, 1));
    EXPECT_EQ(t, before);
    t = Tiff(true);
    t[4] = 200;
    before = t;
    EXPECT_FALSE(SetExifOrientation(t, 1));
    EXPECT_EQ(t, before);
    t.resize(5);
    EXPECT_FALSE(SetExifOrientation(t, 1));
}

// Offsets and lengths are read only from unsigned integer entries: a
// rational, a signed, a floating-point value (huge, negative or NaN) is
// refused, never converted (converting such a double to size_t is
// undefined; the Exif fitter met one in a thumbnail's JPEG offset).
TEST(Metadata, TiffOffsetsAreUnsignedIntegers)
{
    // Little-endian TIFF, one IFD at 8 of six entries (tag = index), each
    // value in its entry or, for 8-byte types, at 100.
    struct Entry {
        uint16_t type;
        uint32_t value;   // in the entry's field
        uint64_t payload; // at 100 for RATIONAL, SRATIONAL, DOUBLE
        bool offset;      // an offset (its value), else refused
    } entries[] = {
        {1, 200, 0, true},                       // BYTE
        {3, 60000, 0, true},                     // SHORT
        {4, 0xFFFFFFF0u, 0, true},               // LONG
        {9, 0xFFFFFFFFu, 0, false},              // SLONG -1
        {11, 0x7FC00000u, 0, false},             // FLOAT NaN
        {12, 100, 0x7E37E43C8800759Cull, false}, // DOUBLE 1e300
    };
    std::vector<uint8_t> t(116, 0);
    auto put = [&](size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            t[at + size_t(i)] = uint8_t(v >> (8 * i));
        }
    };
    t[0] = t[1] = 'I';
    put(2, 42, 2), put(4, 8, 4), put(8, 6, 2);
    for (size_t i = 0; i < 6; ++i) {
        const size_t at = 10 + 12 * i;
        put(at, i, 2), put(at + 2, entries[i].type, 2), put(at + 4, 1, 4), put(at + 8, entries[i].value, 4);
        if (entries[i].payload != 0) {
            put(100, entries[i].payload, 8);
        }
    }
    const TiffReader r = TiffReader::WithHeader(t.data(), t.size());
    const std::vector<TiffEntry> ifd = r.Ifd(r.FirstIfd());
    ASSERT_EQ(ifd.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE("type " + std::to_string(entries[i].type));
        if (entries[i].offset) {
            EXPECT_EQ(r.Offset(ifd[i]), entries[i].value);
        } else {
            EXPECT_THROW(r.Offset(ifd[i]), Velkor::Exception);
        }
    }
}

// Every entry of the directories FitExif keeps (IFD 0, Exif, GPS) by
// directory and tag: its type, count and value bytes (pointers to other
// directories as their tag only, their offsets change).
using Entries = std::map<std::string, std::vector<uint8_t>>;
Entries Read(const std::vector<uint8_t>& tiff, uint32_t* next = nullptr)
{
    const TiffReader r = TiffReader::WithHeader(tiff.data(), tiff.size());
    Entries out;
    auto dir = [&](const std::string& name, size_t at, uint32_t* following) {
        std::vector<TiffEntry> entries = r.Ifd(at, following);
        for (const TiffEntry& e : entries) {
            const bool pointer = e.tag == TIFF_TAG_EXIF_IFD || e.tag == TIFF_TAG_GPS_IFD;
            std::vector<uint8_t> v = {uint8_t(e.type), uint8_t(e.count >> 16), uint8_t(e.count)};
            if (!pointer) {
                v.insert(v.end(), tiff.begin() + long(e.valueAt), tiff.begin() + long(e.valueAt + e.valueBytes));
            }
            out[name + "/" + std::to_string(e.tag)] = v;
        }
        return entries;
    };
    const std::vector<TiffEntry> ifd0 = dir("0", r.FirstIfd(), next);
    for (const char* name : {"exif", "gps"}) {
        const TiffEntry* e = TiffReader::Find(ifd0, name[0] == 'e' ? TIFF_TAG_EXIF_IFD : TIFF_TAG_GPS_IFD);
        if (e) {
            dir(name, size_t(r.Number(*e)), nullptr);
        }
    }
    return out;
}

// Exif too large for one JPEG marker: the thumbnail goes first, cut off
// where it comes last (nothing else moves) or written again without it;
// then the maker note (moved only when its offsets are its own), then the
// largest values. Both byte orders; what is kept reads back unchanged, and
// what is left out is said.
TEST(Metadata, ExifIsCutToFitAJpegMarker)
{
    constexpr size_t room = 65527;
    struct Row {
        const char* name;
        VelkorTest::CameraExifParts parts;
        std::vector<std::string> leftOut;
        std::vector<std::string> gone; // entries no longer there, "dir/tag"
        bool prefix;                   // the data before the thumbnail, as it was
    };
    auto parts = [](bool last, size_t thumb, size_t note, bool apple, size_t comment) {
        VelkorTest::CameraExifParts p;
        p.thumbnailLast = last;
        p.thumbnailBytes = thumb;
        p.makerNoteBytes = note;
        p.appleMakerNote = apple;
        p.userCommentBytes = comment;
        return p;
    };
    const std::string thumbnail = "the thumbnail (IFD 1, a JPEG of 70000 bytes)";
    const Row rows[] = {
        {"the thumbnail last", parts(true, 70000, 3000, false, 0), {thumbnail}, {}, true},
        {"the thumbnail first, an Apple maker note", parts(false, 70000, 3000, true, 0), {thumbnail}, {}, false},
        {"the thumbnail first, another maker note", parts(false, 70000, 3000, false, 0),
         {thumbnail, "the maker note (3000 bytes, whose offsets do not allow it to move)"}, {"exif/37500"}, false},
        {"the thumbnail and the maker note", parts(true, 40000, 70000, true, 0),
         {"the thumbnail (IFD 1, a JPEG of 40000 bytes)", "the maker note (70000 bytes)"}, {"exif/37500"}, false},
        {"no thumbnail, a long comment", parts(true, 0, 3000, true, 80000), {"tag 0x9286 (80000 bytes)"},
         {"exif/37510"}, false},
    };
    for (bool little : {true, false}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (little ? ", II" : ", MM"));
            VelkorTest::CameraExifParts p = row.parts;
            p.littleEndian = little;
            const std::vector<uint8_t> tiff = VelkorTest::CameraExif(p);
            ASSERT_GT(tiff.size(), room);
            const FittedExif fit = FitExif(tiff, room);
            EXPECT_EQ(fit.leftOut, row.leftOut);
            ASSERT_LE(fit.tiff.size(), room);
            uint32_t next = 1;
            Entries expected = Read(tiff), got = Read(fit.tiff, &next);
            EXPECT_EQ(next, 0u) << "IFD 1 is gone";
            for (const std::string& g : row.gone) {
                EXPECT_EQ(expected.erase(g), 1u) << g;
            }
            EXPECT_TRUE(got == expected);
            if (row.prefix) {
                std::vector<uint8_t> before(tiff.begin(), tiff.begin() + long(fit.tiff.size()));
                const size_t nextField = 8 + 2 + 12 * 4;
                std::fill(before.begin() + long(nextField), before.begin() + long(nextField) + 4, 0);
                EXPECT_TRUE(fit.tiff == before);
            }
        }
    }
    // What fits stays as it is; what is no TIFF structure cannot be cut.
    const std::vector<uint8_t> small = VelkorTest::CameraExif(VelkorTest::CameraExifParts());
    const FittedExif same = FitExif(small, room);
    EXPECT_TRUE(same.tiff == small && same.leftOut.empty());
    const FittedExif none = FitExif(std::vector<uint8_t>(70000, 'x'), room);
    EXPECT_TRUE(none.tiff.empty());
    EXPECT_EQ(none.leftOut, std::vector<std::string>{"all of it (70000 bytes)"});
}

} // namespace

// Exif as the writers put it into files: the TIFF data found in the item's
// payload, and the orientation tag set in either byte order.

#include <gtest/gtest.h>

#include "Core/Exception.h"
#include "metadata.h"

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

} // namespace

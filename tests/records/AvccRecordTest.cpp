// The avcC record: probing, listing, conversion to and from Annex B.

#include <gtest/gtest.h>

#include "Proc/CodecParsers/H264CodecParser.h"
#include "RecordsTestUtil.h"

using namespace Velkor::Proc::CodecParsers;
using namespace RecordsTest;
using ParsersTest::ToOffsets;
using ParsersTest::Units;

namespace {

// SPS 67 64 00 1F and PPS 68 EE in a record with 4-byte lengths.
const Bytes RECORD = Hex("01 64 00 1F FF E1 00 04 67 64 00 1F 01 00 02 68 EE");

// The pairs point into b rather than into a copy, so b must outlive the result. What the listing
// throws passes through, which the malformed-record cases rely on.
std::vector<std::pair<const uint8_t*, size_t>> List(const Bytes& b)
{
    std::vector<std::pair<const uint8_t*, size_t>> units;
    FindAvccHeaderNalus(b.data(), b.size(), units);
    return units;
}

} // namespace

TEST(AvccProbe, HeaderTypeAndLengthSize)
{
    // One byte is enough to tell the header type, while the length size needs five, as it sits in
    // byte 4. The temporaries from Hex last until the end of each full expression, so passing
    // their data() is fine here.
    EXPECT_TRUE(IsAvcCHeader(Hex("01").data(), 1));
    EXPECT_FALSE(IsAvcCHeader(Hex("00 00 00 01 67").data(), 5));
    EXPECT_EQ(MessageOf([] { IsAvcCHeader(nullptr, 0); }), "Not enougth data to determine h264 header type");

    // Zero means the data is not an avcC record. For a record the result is the low two bits of
    // byte 4 plus one: FF gives 3 + 1 = 4, FC gives 0 + 1 = 1, FD gives 1 + 1 = 2.
    EXPECT_EQ(GetAvccNALULengthSize(Hex("00 00 00 01 67 64").data(), 6), 0u);
    EXPECT_EQ(GetAvccNALULengthSize(Hex("01 64 00 1F FF").data(), 5), 4u);
    EXPECT_EQ(GetAvccNALULengthSize(Hex("01 64 00 1F FC").data(), 5), 1u);
    EXPECT_EQ(GetAvccNALULengthSize(Hex("01 64 00 1F FD").data(), 5), 2u);
    EXPECT_EQ(MessageOf([] { GetAvccNALULengthSize(Hex("01 64 00 1F").data(), 4); }),
              "Not enougth data to determine h264 NALU length size");
}

TEST(AvccList, UnitsInRecordOrder)
{
    // Expected units are (offset, size) from the start of the record, so they do not depend on
    // where the vector is allocated.
    struct Case {
        const char* name;
        Bytes record;
        Units expected;
    };
    // In RECORD the SPS length is at bytes 6 and 7, the SPS at 8 to 11, the PPS count at 12 and
    // its length at 13 and 14, hence {8, 4} and {15, 2}. A zero-length unit is still listed: {19,
    // 0} starts exactly at the end of a 19-byte record.
    const std::vector<Case> cases = {
        {"one each", RECORD, {{8, 4}, {15, 2}}},
        {"reserved bits ignored (01)", Hex("01 64 00 1F FF 01 00 04 67 64 00 1F 01 00 02 68 EE"), {{8, 4}, {15, 2}}},
        {"no PPS", Hex("01 64 00 1F FF E1 00 04 67 64 00 1F 00"), {{8, 4}}},
        {"two SPS two PPS", Hex("01 64 00 1F FF E2 00 02 67 AA 00 01 67 02 00 01 68 00 00"),
         {{8, 2}, {12, 1}, {16, 1}, {19, 0}}},
        {"trailing High-profile extension ignored", Hex("01 64 00 1F FF E1 00 02 67 AA 01 00 01 68 FD F8 F8 00"),
         {{8, 2}, {13, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToOffsets(c.record.data(), List(c.record)), c.expected);
    }
}

// Counts and lengths that claim more than the record holds are never read
// past its end.
TEST(AvccList, MalformedRecordsThrow)
{
    struct Case {
        const char* name;
        Bytes record;
        const char* message;
    };
    // Seven bytes is the least that passes the size check, so "version 0" and "length field cut"
    // are that long to reach the later checks. The others run out partway: an SPS claims 5 bytes
    // where 4 remain, or E2 announces two SPS where one is present.
    const std::vector<Case> cases = {
        {"six bytes", Hex("01 64 00 1F FF E1"), "avcC header is too small"},
        {"version 0", Hex("00 64 00 1F FF E1 00"), "Unknown avcC version"},
        {"SPS length past the end", Hex("01 64 00 1F FF E1 00 05 67 64 00 1F"), "avcC header has wrong structure"},
        {"SPS count past the end", Hex("01 64 00 1F FF E2 00 01 67"), "avcC header has wrong structure"},
        {"length field cut", Hex("01 64 00 1F FF E1 00"), "avcC header has wrong structure"},
        {"no PPS count", Hex("01 64 00 1F FF E1 00 01 67"), "avcC header has wrong structure"},
        {"PPS count past the end", Hex("01 64 00 1F FF E1 00 01 67 02 00 01 68"), "avcC header has wrong structure"},
        {"PPS length past the end", Hex("01 64 00 1F FF E1 00 01 67 01 00 03 68 EE"),
         "avcC header has wrong structure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MessageOf([&] { List(c.record); }), c.message);
    }
}

TEST(AvccConvert, RecordToAnnexB)
{
    // Only the parameter sets are carried over, each after a four-byte start code; the profile
    // bytes and the length size are not.
    const auto blob = Blob(RECORD);
    EXPECT_EQ(BytesOf(H264_Extradata_Mp4toAnnexB(blob)), Hex("00 00 00 01 67 64 00 1F 00 00 00 01 68 EE"));

    // Comparing pointers shows that Annex B input comes back as the same blob, not as an equal
    // copy.
    const auto annexB = Blob(Hex("00 00 00 01 67 64 00 1F"));
    EXPECT_EQ(H264_Extradata_Mp4toAnnexB(annexB).get(), annexB.get());
    EXPECT_EQ(MessageOf([] { H264_Extradata_Mp4toAnnexB(Blob({})); }), "Not enougth data to determine h264 header type");
    EXPECT_EQ(MessageOf([] { H264_Extradata_Mp4toAnnexB(Blob(Hex("01 64 00 1F FF E1"))); }), "avcC header is too small");
}

TEST(AvccConvert, AnnexBToRecord)
{
    struct Case {
        const char* name;
        Bytes annexB;
        Bytes record;
    };
    // Three- and four-byte start codes are both accepted. The unit type is the low five bits of
    // the first byte: 67 is 7 (SPS) and 68 is 8 (PPS), while 06 and 65 are 6 and 5 and are
    // dropped. With two SPS, bytes 1 to 3 of the record come from the first, 64 00 1F.
    const std::vector<Case> cases = {
        {"SPS and PPS", Hex("00 00 00 01 67 64 00 1F 00 00 01 68 EE"), RECORD},
        {"SEI and slice dropped", Hex("00 00 00 01 67 64 00 1F 00 00 01 06 05 00 00 01 68 EE 00 00 01 65 88"), RECORD},
        {"two SPS in input order",
         Hex("00 00 01 67 64 00 1F 00 00 01 67 4D 40 1E 00 00 01 68 EE"),
         Hex("01 64 00 1F FF E2 00 04 67 64 00 1F 00 04 67 4D 40 1E 01 00 02 68 EE")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BytesOf(H264_Extradata_AnnexBtoMp4(Blob(c.annexB))), c.record);
    }
    const auto record = Blob(RECORD);
    EXPECT_EQ(H264_Extradata_AnnexBtoMp4(record).get(), record.get());
}

TEST(AvccConvert, AnnexBToRecordFailures)
{
    EXPECT_EQ(MessageOf([] { H264_Extradata_AnnexBtoMp4(Blob(Hex("00 00 00 01 67 64 00 1F"))); }),
              "No sps or pps found!");
    EXPECT_EQ(MessageOf([] { H264_Extradata_AnnexBtoMp4(Blob(Hex("00 00 00 01 68 EE"))); }), "No sps or pps found!");
    // The zero ahead of 00 00 01 belongs to the start code, so this SPS is just 67 64, too short
    // to supply bytes 1 to 3 of the record.
    EXPECT_EQ(MessageOf([] { H264_Extradata_AnnexBtoMp4(Blob(Hex("00 00 00 01 67 64 00 00 00 01 68 EE"))); }),
              "At least 4 bytes requires from first sps to form the avcc header");
    EXPECT_EQ(MessageOf([] { H264_Extradata_AnnexBtoMp4(Blob({})); }), "Not enougth data to determine h264 header type");
}

// The record's 5-bit SPS count, 8-bit PPS count and 16-bit lengths: the last
// value each can hold is written, the first one beyond is refused.
TEST(AvccConvert, FieldLimits)
{
    const Bytes pps = Hex("00 00 01 68 EE");
    const auto withSps = [&](size_t count) {
        Bytes b;
        for (size_t i = 0; i < count; ++i) {
            const Bytes sps = Hex("00 00 01 67 64 00 1F");
            b.insert(b.end(), sps.begin(), sps.end());
            // The last byte makes each SPS distinct and is never zero; a zero here would be taken
            // as part of the next start code.
            b.push_back(static_cast<uint8_t>(i + 1));
        }
        b.insert(b.end(), pps.begin(), pps.end());
        return b;
    };
    // Byte 5 is three reserved one bits and the count: E0 | 31 = FF.
    EXPECT_EQ(BytesOf(H264_Extradata_AnnexBtoMp4(Blob(withSps(31))))[5], 0xFF);
    EXPECT_EQ(MessageOf([&] { H264_Extradata_AnnexBtoMp4(Blob(withSps(32))); }),
              "Too many SPS for an avcC header (at most 31)");

    const auto withPps = [&](size_t count) {
        Bytes b = Hex("00 00 01 67 64 00 1F");
        for (size_t i = 0; i < count; ++i) {
            b.insert(b.end(), pps.begin(), pps.end());
        }
        return b;
    };
    // The PPS count follows 6 header bytes, the 2-byte SPS length and the 4-byte SPS, so it is
    // byte 12. The PPS units are identical, so this also shows that duplicates are kept and
    // counted.
    EXPECT_EQ(BytesOf(H264_Extradata_AnnexBtoMp4(Blob(withPps(255))))[6 + 2 + 4], 255);
    EXPECT_EQ(MessageOf([&] { H264_Extradata_AnnexBtoMp4(Blob(withPps(256))); }),
              "Too many PPS for an avcC header (at most 255)");

    const auto withSpsOfSize = [&](size_t size) {
        Bytes b = Hex("00 00 01 67 64 00 1F");
        // The size excludes the three-byte start code. The AB filler holds no zeros, so no start
        // code can appear inside the SPS and split it.
        b.resize(3 + size, 0xAB);
        b.insert(b.end(), pps.begin(), pps.end());
        return b;
    };
    // 65535 is FF FF in the length field at bytes 6 and 7; 65536 would need a 17th bit.
    const Bytes largest = BytesOf(H264_Extradata_AnnexBtoMp4(Blob(withSpsOfSize(65535))));
    EXPECT_EQ(largest[6], 0xFF);
    EXPECT_EQ(largest[7], 0xFF);
    EXPECT_EQ(MessageOf([&] { H264_Extradata_AnnexBtoMp4(Blob(withSpsOfSize(65536))); }),
              "Parameter set too large for an avcC header (at most 65535 bytes)");
}

// A record converts to Annex B and back to itself when its bytes 1 to 3 are
// those of its first SPS, byte 4 is FF, the reserved bits are ones and
// nothing follows the last PPS.
TEST(AvccConvert, RoundTrip)
{
    // The second SPS has three bytes, which is allowed because the four-byte minimum applies to
    // the first one alone.
    const Bytes record = Hex("01 4D 40 1E FF E2 00 04 67 4D 40 1E 00 03 67 4D 41 02 00 02 68 EE 00 03 68 CE 3C");
    const auto annexB = H264_Extradata_Mp4toAnnexB(Blob(record));
    EXPECT_EQ(BytesOf(H264_Extradata_AnnexBtoMp4(annexB)), record);
}

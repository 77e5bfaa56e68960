/*
 * Checks the functions that tell HEVC from H.264 and Annex B streams from hvcC records, and those
 * that read or repair such a record. The NAL header tests rebuild the expected verdict from the
 * bits of each byte and compare it with the parser's. The record tests are tables of short inputs
 * whose expected result is either a value or the text of the exception. Outcome folds both into
 * one string, so a row can state a verdict or a failure in the same column.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Core/Exception.h"
#include "ParsersTestUtil.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"

using namespace Velkor;
using namespace Velkor::Proc::CodecParsers;
using ParsersTest::Bytes;
using ParsersTest::Hex;

namespace {

// These are compared whole with the thrown description, so the spelling has to stay equal to the
// library's, letter for letter.
const char* const kHeaderType = "Not enougth data to determine HEVC header type";
const char* const kFormatType = "Not enougth data to determine h264 format type";
const char* const kLengthSize = "Not enougth data to determine HEVC NALU length size";

// "true", "false" or the description of the Velkor::Exception thrown.
template <class F>
std::string Outcome(F&& f)
{
    // Only Velkor's exception becomes text; anything else escapes and fails the test.
    try {
        return f() ? "true" : "false";
    } catch (const Exception& e) {
        return GetDescription(e);
    }
}

} // namespace

// Every 6-bit type, each with a set forbidden_zero_bit and a set low bit
// (nuh_layer_id's top bit) too: neither may change the verdict.
TEST(HevcNaluType, AllTypes)
{
    // Types in neither set, 10 to 15, 22 to 31 and 41 to 63, are expected to come back as invalid.
    const std::set<unsigned> vcl = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 18, 19, 20, 21};
    const std::set<unsigned> nonVcl = {32, 33, 34, 35, 36, 37, 38, 39, 40};
    for (unsigned t = 0; t < 64; ++t) {
        for (uint8_t extra : {uint8_t{0x00}, uint8_t{0x80}, uint8_t{0x01}}) {
            // The type sits in bits 1 to 6: type 32 gives 0x40, and with the top bit set 0xC0,
            // which must still read as 32.
            const uint8_t unit[2] = {static_cast<uint8_t>((t << 1) | extra), 0x01};
            const bool known = vcl.count(t) != 0 || nonVcl.count(t) != 0;
            EXPECT_EQ(GetHEVCType(unit, 2), known ? static_cast<HEVC_NALU_Types>(t) : HEVC_NALU_INVALID)
                << "type " << t;
            EXPECT_EQ(IsVclNalu({unit, 2}), vcl.count(t) != 0) << "type " << t;
            // Too short or missing: invalid whatever the byte.
            EXPECT_EQ(GetHEVCType(unit, 1), HEVC_NALU_INVALID);
            EXPECT_FALSE(IsVclNalu({unit, 1}));
        }
    }
    // A null pointer with a non-zero length must be rejected before a byte is read.
    EXPECT_EQ(GetHEVCType(nullptr, 5), HEVC_NALU_INVALID);
    EXPECT_FALSE(IsVclNalu({nullptr, 5}));
    // A few by their first byte, as they appear in streams.
    const uint8_t vps[] = {0x40, 0x01}, sps[] = {0x42, 0x01}, pps[] = {0x44, 0x01}, idr[] = {0x26, 0x01};
    EXPECT_EQ(GetHEVCType(vps, 2), HEVC_NALU_VPS);
    EXPECT_EQ(GetHEVCType(sps, 2), HEVC_NALU_SPS);
    EXPECT_EQ(GetHEVCType(pps, 2), HEVC_NALU_PPS);
    EXPECT_EQ(GetHEVCType(idr, 2), HEVC_NALU_IDR_W_RADL);
}

// The headers a stream of each codec holds, for telling one from the
// other: every first byte for H.264 (7.4.1: the types, and nal_ref_idc
// where a type fixes it), the layer and temporal ID for HEVC (7.4.2.2);
// then a list of units counted both ways.
TEST(NaluPlausibility, HeadersOfEachCodec)
{
    for (unsigned b = 0; b < 256; ++b) {
        const uint8_t unit[2] = {static_cast<uint8_t>(b), 0x01};
        // For example, 0x67 splits into type 7 and ref_idc 3.
        const unsigned type = b & 0x1F, refIdc = (b >> 5) & 3;
        bool h264 = (b & 0x80) == 0;
        // Types 1 to 4, 13 to 15, 19 and 20 match no branch here, so for them the forbidden bit
        // alone decides.
        if (type == 0 || (type >= 16 && type <= 18) || type >= 21) {
            h264 = false;
        } else if (type == 5 || type == 7 || type == 8) {
            h264 = h264 && refIdc != 0;
        } else if (type >= 6 && type <= 12) {
            // 7 and 8 lie inside this range too, so the branch that requires a non-zero ref_idc
            // for them has to be tested first.
            h264 = h264 && refIdc == 0;
        }
        EXPECT_EQ(IsPlausibleH264Nalu(unit, 1), h264) << "byte " << b;
        // HEVC: nuh_layer_id 0 and nuh_temporal_id_plus1 1 here.
        const bool hevc = (b & 0x81) == 0 && GetHEVCType(unit, 2) != HEVC_NALU_INVALID;
        // Mask 0x81 covers the forbidden bit and the top bit of the layer ID, which GetHEVCType
        // ignores but this check must not.
        EXPECT_EQ(IsPlausibleHEVCNalu(unit, 2), hevc) << "byte " << b;
        EXPECT_FALSE(IsPlausibleHEVCNalu(unit, 1));
    }
    // The second byte holds the low five layer bits above three temporal bits: 0x09 is layer 1
    // with temporal value 1, 0x00 is layer 0 with temporal value 0.
    const uint8_t layer1[2] = {0x40, 0x09}, temporal0[2] = {0x40, 0x00}, vps[2] = {0x40, 0x01};
    EXPECT_FALSE(IsPlausibleHEVCNalu(layer1, 2));
    EXPECT_FALSE(IsPlausibleHEVCNalu(temporal0, 2));
    EXPECT_TRUE(IsPlausibleHEVCNalu(vps, 2));
    EXPECT_FALSE(IsPlausibleH264Nalu(nullptr, 1));
    EXPECT_FALSE(IsPlausibleH264Nalu(vps, 0));

    // 67 (SPS) 68 (PPS) 65 (IDR) read as H.264; 40 01 (VPS) 42 01 (SPS)
    // as HEVC and, by their first byte, as H.264 too (types 0 and 2 with
    // ref_idc 2: 0 is none, 2 is a partition).
    const Bytes units = Hex("67 64 68 EE 65 88 40 01 42 01");
    const std::vector<std::pair<const uint8_t*, size_t>> list = {
        {&units[0], 2}, {&units[2], 2}, {&units[4], 2}, {&units[6], 2}, {&units[8], 2}};
    // A unit may count for both codecs: 42 01 does, so the two counts add up to six for five
    // units. 68 is no HEVC unit because its type would be 52.
    const PlausibleNaluCounts all = CountPlausibleNalus(list);
    EXPECT_EQ(all.tested, 5u);
    EXPECT_EQ(all.h264, 4u);
    EXPECT_EQ(all.hevc, 2u);
    // The second argument limits how many units are examined, here to 67 and 68.
    const PlausibleNaluCounts first = CountPlausibleNalus(list, 2);
    EXPECT_EQ(first.tested, 2u);
    EXPECT_EQ(first.h264, 2u);
    EXPECT_EQ(first.hevc, 0u);
}

TEST(HvcCProbe, IsHvcCHeaderAndFindBrokenHVCCHeader)
{
    struct Row {
        const char* name;
        Bytes bytes;
        const char* isHvcC;
        const char* broken;
    };
    // A leading 01 settles IsHvcCHeader with a single byte, while a leading zero needs four bytes
    // before a start code can be ruled out; shorter inputs throw. Four zeros are no start code, so
    // they pass as a broken record.
    const Row rows[] = {
        {"single 01", Hex("01"), "true", kFormatType},
        {"well-formed record", Hex("01 01 60 00 00"), "true", "false"},
        {"four byte start code", Hex("00 00 00 01 40 01"), "false", "false"},
        {"three byte start code", Hex("00 00 01 40"), "false", "false"},
        {"broken record 00 01", Hex("00 01 60 00"), "true", "true"},
        {"other first value", Hex("02 00 00 00"), "false", "false"},
        {"first non-zero byte is 2", Hex("00 00 02 01 01"), "false", "false"},
        {"five byte start code", Hex("00 00 00 00 01"), "true", "true"},
        {"all zeros", Hex("00 00 00 00"), "true", "true"},
        {"empty", Bytes(), kHeaderType, kFormatType},
        {"two bytes 00 01", Hex("00 01"), kFormatType, kFormatType},
        {"three bytes", Hex("00 00 01"), kFormatType, kFormatType},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Outcome([&] { return IsHvcCHeader(row.bytes.data(), row.bytes.size()); }), row.isHvcC)
            << row.name;
        EXPECT_EQ(Outcome([&] { return FindBrokenHVCCHeader(row.bytes.data(), row.bytes.size()); }), row.broken)
            << row.name;
    }
}

TEST(HvcCProbe, AnnexBProbeIsRecordedAsTheThrower)
{
    // Two bytes are too few for the start code check, so the exception starts in the nested call
    // and must name that one, not FindBrokenHVCCHeader.
    const Bytes b = Hex("00 01");
    try {
        FindBrokenHVCCHeader(b.data(), b.size());
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_NE(ParsersTest::ThrowFunction(e).find("IsAnnexB"), std::string::npos) << ParsersTest::ThrowFunction(e);
        EXPECT_NE(ParsersTest::ThrowFile(e).find("HEVCCodecParser.cpp"), std::string::npos);
        EXPECT_FALSE(GetStack(e).empty());
    }
}

TEST(HvcCProbe, RecoverHVCCHeader)
{
    struct Row {
        const char* name;
        Bytes in;
        const char* result;
        Bytes out;
    };
    // In the broken record bytes 1 and 2 are copied one place down and byte 2 keeps its value,
    // hence 60 twice. The result is true even where nothing needed repair, so it doesn't tell
    // whether the buffer changed.
    const Row rows[] = {
        {"broken record", Hex("00 01 60 00 AA"), "true", Hex("01 60 60 00 AA")},
        // Only bytes 1 and 2 move, once: a longer zero run comes out as it went in.
        {"five byte start code", Hex("00 00 00 00 01 07"), "true", Hex("00 00 00 00 01 07")},
        {"well-formed", Hex("01 01 60 00"), "true", Hex("01 01 60 00")},
        {"Annex B", Hex("00 00 00 01 40"), "true", Hex("00 00 00 01 40")},
        {"not a record", Hex("02 00 00 00"), "true", Hex("02 00 00 00")},
        {"too short", Hex("00 01 60"), kFormatType, Hex("00 01 60")},
    };
    for (const auto& row : rows) {
        // The repair writes in place, so each row works on a copy; the comparison below also
        // proves that a throwing call left the bytes alone.
        Bytes buf = row.in;
        EXPECT_EQ(Outcome([&] { return RecoverHVCCHeader(buf.data(), buf.size()); }), row.result) << row.name;
        EXPECT_EQ(buf, row.out) << row.name;
    }
    EXPECT_FALSE(RecoverHVCCHeader(nullptr, 10));
}

TEST(HvcCProbe, GetHvccNALULengthSize)
{
    // Size must be at least 1, since the first byte is written unconditionally; byte 21 is set
    // only where the record reaches it.
    auto record = [](size_t size, uint8_t byte21, uint8_t first = 0x01) {
        Bytes b(size, 0x00);
        b[0] = first;
        if (size > 21) {
            b[21] = byte21;
        }
        return b;
    };
    Bytes broken = record(24, 0xFD, 0x00);
    broken[1] = 0x01; // 00 01 ...: read without repair, only byte 21 counts
    struct Row {
        const char* name;
        Bytes bytes;
        std::string expected;
    };
    // The length size is the low two bits of byte 21 plus one: 0xFC gives 1, 0xF1 gives 2, 0xFF
    // gives 4. Annex B gives 0, as its units carry no length. At 22 bytes byte 21 is present, yet
    // the call must still throw: 23 is the minimum.
    const Row rows[] = {
        {"Annex B", Hex("00 00 00 01 40 01 0C 01"), "0"},
        {"23 bytes, 0xFF", record(23, 0xFF), "4"},
        {"23 bytes, 0xFC", record(23, 0xFC), "1"},
        {"23 bytes, 0xF1", record(23, 0xF1), "2"},
        {"broken record", broken, "2"},
        {"22 bytes", record(22, 0xFF), kLengthSize},
        {"single 01", Hex("01"), kLengthSize},
        {"empty", Bytes(), kHeaderType},
        {"two bytes", Hex("00 01"), kFormatType},
    };
    for (const auto& row : rows) {
        std::string got;
        try {
            // Outcome would reduce the number to true or false, so the size is turned into text
            // here.
            got = std::to_string(GetHvccNALULengthSize(row.bytes.data(), row.bytes.size()));
        } catch (const Exception& e) {
            got = GetDescription(e);
        }
        EXPECT_EQ(got, row.expected) << row.name;
    }
}

// The hvcC record read into Annex B, and HEVC extradata put in front of key
// frames.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "RecordsTestUtil.h"

using namespace Velkor::Proc::CodecParsers;
using namespace RecordsTest;
using ParsersTest::AnnexB;
using ParsersTest::ToOffsets;
using ParsersTest::Units;

namespace {

// A unit of the given size whose first byte carries the HEVC type.
Bytes Unit(unsigned type, size_t size)
{
    Bytes u(size, 0xA5);
    u[0] = static_cast<uint8_t>(type << 1);
    if (size > 1) {
        u[1] = 0x01;
    }
    return u;
}

struct Array {
    unsigned type;
    std::vector<Bytes> units;
};

// A version-1 record: 22 header bytes (lengthSizeMinusOne 3), numOfArrays
// and the arrays.
Bytes Record(const std::vector<Array>& arrays)
{
    Bytes r(22, 0);
    r[0] = 1;
    r[21] = 0x0F;
    r.push_back(static_cast<uint8_t>(arrays.size()));
    for (const Array& a : arrays) {
        r.push_back(static_cast<uint8_t>(a.type));
        r.push_back(static_cast<uint8_t>(a.units.size() >> 8));
        r.push_back(static_cast<uint8_t>(a.units.size()));
        for (const Bytes& u : a.units) {
            r.push_back(static_cast<uint8_t>(u.size() >> 8));
            r.push_back(static_cast<uint8_t>(u.size()));
            r.insert(r.end(), u.begin(), u.end());
        }
    }
    return r;
}

const Bytes VPS = Unit(32, 24);
const Bytes SPS = Unit(33, 42);
const Bytes PPS = Unit(34, 7);

} // namespace

TEST(HvccList, UnitsInRecordOrder)
{
    const Bytes two = Record({{33, {Unit(33, 5), Unit(33, 3)}}, {34, {}}, {34, {Bytes()}}});
    std::vector<std::pair<const uint8_t*, size_t>> units;
    FindHvccHeaderNalus(two.data(), two.size(), units);
    // The array of two, the empty array, then an empty unit.
    EXPECT_EQ(ToOffsets(two.data(), units), (Units{{28, 5}, {35, 3}, {46, 0}}));

    const Bytes none = Record({});
    units.clear();
    FindHvccHeaderNalus(none.data(), none.size(), units);
    EXPECT_TRUE(units.empty());
}

TEST(HvccList, MalformedRecordsThrow)
{
    Bytes oneArrayMissing(24, 0);
    oneArrayMissing[0] = 1;
    oneArrayMissing[22] = 1;
    Bytes pastEnd = Record({{33, {Unit(33, 5)}}});
    pastEnd[pastEnd.size() - 6] = 6; // the unit's length claims one byte more
    Bytes cutInLength = Record({{33, {Unit(33, 5)}}});
    cutInLength.resize(27);
    Bytes version2 = Record({});
    version2[0] = 2;

    struct Case {
        const char* name;
        Bytes record;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"22 bytes", Bytes(22, 1), "hvcC header is too small"},
        {"version 2", version2, "Unknown hvcC version"},
        {"array header past the end", oneArrayMissing, "hvcC header has wring structure"},
        {"unit past the end", pastEnd, "hvcC header has wrong structure"},
        {"ends inside a length field", cutInLength, "hvcC header has wrong structure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<const uint8_t*, size_t>> units;
        EXPECT_EQ(MessageOf([&] { FindHvccHeaderNalus(c.record.data(), c.record.size(), units); }), c.message);
    }
}

// Which record a file beginning with 1 (or a broken hvcC) is: an avcC needs
// an SPS and entries within the record, an hvcC arrays of parameter sets
// and SEI ending where the record ends.
TEST(RecordPlausibility, AvcCOrHvcC)
{
    const Bytes hvcc = Record({{32, {VPS}}, {33, {SPS}}, {34, {PPS}}});
    Bytes broken = hvcc;
    broken[0] = 0;
    broken[1] = 1; // 00 01 in front: read from a repaired copy
    struct Row {
        const char* name;
        Bytes record;
        bool avcc, hvcc;
    };
    const std::vector<Row> rows = {
        {"avcC", Hex("01 64 00 1F FF E1 00 04 67 64 00 1F 01 00 02 68 EE"), true, false},
        {"avcC with the High profiles' extension", Hex("01 64 00 1F FF E1 00 02 67 AA 01 00 01 68 FD F8 F8 00"),
         true, false},
        {"avcC of a PPS only", Hex("01 64 00 1F FF E0 01 00 02 68 EE"), false, false},
        {"avcC with a slice", Hex("01 64 00 1F FF E1 00 02 65 88 00"), false, false},
        {"avcC cut in its SPS", Hex("01 64 00 1F FF E1 00 05 67 64 00 1F"), false, false},
        {"hvcC", hvcc, false, true},
        {"hvcC of no arrays", Record({}), false, true},
        {"hvcC with bytes after its arrays", hvcc + Hex("00"), false, false},
        {"hvcC with a slice", Record({{1, {Unit(1, 9)}}}), false, false},
        {"hvcC with an empty unit", Record({{33, {Bytes()}}}), false, false},
        {"broken hvcC", broken, false, true},
        {"empty", Bytes(), false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(IsPlausibleAvcCRecord(r.record.data(), r.record.size()), r.avcc);
        EXPECT_EQ(IsPlausibleHvcCRecord(r.record.data(), r.record.size()), r.hvcc);
    }
    // An hvcC whose bytes 5 and 6 are 0 lists no SPS as an avcC: no avcC.
    Bytes zero56 = hvcc;
    zero56[5] = zero56[6] = 0;
    EXPECT_FALSE(IsPlausibleAvcCRecord(zero56.data(), zero56.size()));
    EXPECT_TRUE(IsPlausibleHvcCRecord(zero56.data(), zero56.size()));
}

TEST(HvccConvert, RecordToAnnexB)
{
    const auto converted = HEVC_Extradata_hvcCtoAnnexB(Blob(Record({{32, {VPS}}, {33, {SPS}}, {34, {PPS}}})));
    EXPECT_EQ(converted->GetSize(), 85u);
    EXPECT_EQ(BytesOf(converted), AnnexB({VPS, SPS, PPS}));

    EXPECT_EQ(HEVC_Extradata_hvcCtoAnnexB(Blob(Record({})))->GetSize(), 0u);
}

TEST(HvccConvert, OtherDataPassesThrough)
{
    const auto annexB = Blob(AnnexB({VPS}));
    EXPECT_EQ(HEVC_Extradata_hvcCtoAnnexB(annexB).get(), annexB.get());
    // First byte 2 is no hvcC record by the probe, so it is not read as one.
    Bytes version2 = Record({{32, {VPS}}});
    version2[0] = 2;
    const auto other = Blob(version2);
    EXPECT_EQ(HEVC_Extradata_hvcCtoAnnexB(other).get(), other.get());

    EXPECT_EQ(MessageOf([] { HEVC_Extradata_hvcCtoAnnexB(Blob({})); }),
              "Not enougth data to determine HEVC header type");
    EXPECT_EQ(MessageOf([] { HEVC_Extradata_hvcCtoAnnexB(Blob(Hex("01 02"))); }),
              "Not enougth data to determine h264 format type");
    EXPECT_EQ(MessageOf([] { HEVC_Extradata_hvcCtoAnnexB(Blob(Hex("01 02 03 04"))); }), "hvcC header is too small");
}

// The broken form (the version byte preceded by a zero) converts like the
// repaired record, and the caller's bytes are left as they were.
TEST(HvccConvert, BrokenRecordIsRepairedOnACopy)
{
    Bytes good = Record({{32, {VPS}}, {33, {SPS}}});
    good[1] = 0x01; // general_profile_idc 1, as a real record has
    // The repair moves bytes 1 and 2 one place towards the start and leaves
    // byte 22 on as they are, so the broken form is 00 01 <byte 1> then the
    // record from byte 3.
    Bytes broken = good;
    broken[0] = 0x00;
    broken[1] = 0x01;
    broken[2] = good[1];
    const auto blob = Blob(broken);
    const Bytes before = BytesOf(blob);

    EXPECT_EQ(BytesOf(HEVC_Extradata_hvcCtoAnnexB(blob)), AnnexB({VPS, SPS}));
    EXPECT_EQ(BytesOf(blob), before);
}

TEST(HevcExtradataInsertion, KeyFrameWithoutParameterSets)
{
    const Bytes ext = AnnexB({VPS, SPS, PPS});
    const Bytes idr = AnnexB({Unit(19, 9)});
    const auto packet = Packet(idr, true, 3000, 2000, 40);
    const auto result = InsertHEVCExtradata(packet, Blob(ext));
    ASSERT_NE(result.get(), packet.get());
    Bytes expected = ext;
    expected.insert(expected.end(), idr.begin(), idr.end());
    EXPECT_EQ(PayloadOf(result), expected);
    EXPECT_EQ(result->GetPTS(), 3000);
    EXPECT_EQ(result->GetDTS(), 2000);
    EXPECT_EQ(result->GetDuration(), 40);
    EXPECT_TRUE(result->IsKeyFrame());
    EXPECT_EQ(result->GetMediaType(), Velkor::MEDIA_TYPE_VIDEO);
    size_t sideSize = 0;
    const uint8_t* side = av_packet_get_side_data(result->GetAVPacket(), AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(side[0], 0x5A);
    EXPECT_EQ(PayloadOf(packet), idr); // the source is unchanged
}

TEST(HevcExtradataInsertion, PacketsLeftAlone)
{
    const auto ext = Blob(AnnexB({VPS, SPS, PPS}));
    const auto withSps = Packet(AnnexB({SPS, Unit(19, 9)}), true);
    EXPECT_EQ(InsertHEVCExtradata(withSps, ext).get(), withSps.get());
    const auto nonKey = Packet(AnnexB({Unit(1, 9)}), false);
    EXPECT_EQ(InsertHEVCExtradata(nonKey, ext).get(), nonKey.get());
    const auto key = Packet(AnnexB({Unit(19, 9)}), true);
    EXPECT_EQ(InsertHEVCExtradata(key, nullptr).get(), key.get());
    EXPECT_EQ(InsertHEVCExtradata(nullptr, ext).get(), nullptr);

    EXPECT_EQ(MessageOf([&] { InsertHEVCExtradata(key, Blob(Record({{32, {VPS}}}))); }),
              "Trying to insert hvcC extradata into annexB packet");
    EXPECT_EQ(MessageOf([&] { InsertHEVCExtradata(key, Blob({})); }),
              "Not enougth data to determine HEVC header type");
}

// Parameter sets of a real x265 stream go into an hvcC record and come back
// out of it unchanged, in the record's array order.
TEST(HvccConvert, RoundTripThroughABuiltRecord)
{
    const Bytes& stream = ParsersTest::X265Stream();
    if (stream.empty()) {
        GTEST_SKIP() << "x265 is not available";
    }
    std::vector<std::pair<const uint8_t*, size_t>> units;
    FindAnnexBNalus(stream.data(), stream.size(), units);
    std::vector<Bytes> vps, sps, pps;
    for (const auto& u : units) {
        const Bytes unit(u.first, u.first + u.second);
        switch (GetHEVCType(u.first, u.second)) {
        case HEVC_NALU_VPS: vps.push_back(unit); break;
        case HEVC_NALU_SPS: sps.push_back(unit); break;
        case HEVC_NALU_PPS: pps.push_back(unit); break;
        default: break;
        }
    }
    ASSERT_FALSE(vps.empty());
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());
    // PPS first in the input: the record still orders VPS, SPS, PPS.
    std::vector<Bytes> shuffled = pps;
    shuffled.insert(shuffled.end(), sps.begin(), sps.end());
    shuffled.insert(shuffled.end(), vps.begin(), vps.end());
    std::vector<Bytes> ordered = vps;
    ordered.insert(ordered.end(), sps.begin(), sps.end());
    ordered.insert(ordered.end(), pps.begin(), pps.end());

    const auto record = HEVC_Extradata_AnnexBtoHvcC(Blob(AnnexB(shuffled)));
    EXPECT_EQ(GetHvccNALULengthSize(record->GetData(), record->GetSize()), 4u);
    EXPECT_EQ(BytesOf(HEVC_Extradata_hvcCtoAnnexB(record)), AnnexB(ordered));
}

// H.264 parameter-set editing: merging two configurations, the first free
// parameter-set id, replacing a key frame's parameter sets, and Annex B
// extradata in front of key frames.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include "H264TestUtil.h"
#include "RecordsTestUtil.h"

using namespace Velkor::Proc::CodecParsers;
using namespace H264Test;
using ParsersTest::Hex;
using RecordsTest::Blob;
using RecordsTest::BytesOf;
using RecordsTest::MessageOf;
using RecordsTest::Packet;
using RecordsTest::PayloadOf;

namespace {

// The four blobs are kept consistent by hand. HEADER is an avcC record with a length-size byte FF,
// one SPS (E1, length 00 04) and one PPS (01, length 00 02). Both ADDED blobs carry the same SPS
// 67 64 08 1F and PPS 68 CE, once per framing. MERGED is HEADER with the counts raised to E2 and
// 02 and each added unit placed behind the existing one of its kind.
const Bytes HEADER = Hex("01 64 00 1F FF E1 00 04 67 64 00 1F 01 00 02 68 EE");
const Bytes ADDED_ANNEXB = Hex("00 00 00 01 67 64 08 1F 00 00 00 01 68 CE");
const Bytes ADDED_AVCC = Hex("01 64 08 1F FF E1 00 04 67 64 08 1F 01 00 02 68 CE");
const Bytes MERGED = Hex("01 64 00 1F FF E2 00 04 67 64 00 1F 00 04 67 64 08 1F 02 00 02 68 EE 00 02 68 CE");

// The side-data entry that RecordsTest::Packet attaches, as seen on a copy.
uint8_t SideDataOf(const Velkor::SP<Velkor::Proc::IDataPacket>& packet)
{
    // A missing entry and one of any size but 1 both come back as 0, so the tests' expected 0x5A
    // can only come from an entry that really survived the copy.
    size_t size = 0;
    const uint8_t* side = av_packet_get_side_data(packet->GetAVPacket(), AV_PKT_DATA_NEW_EXTRADATA, &size);
    return side != nullptr && size == 1 ? side[0] : 0;
}

// An SPS whose seq_parameter_set_id is id, a PPS whose ids are id and spsId.
Bytes SpsWithId(uint32_t id)
{
    // Profile 100 makes the chroma format and bit depth fields part of the syntax, so they are
    // written after the id. Writing stops after log2_max_frame_num_minus4: this is only the front
    // of an SPS, enough for tests that look at ids.
    BitWriter w;
    w.u(8, 100).u(8, 0).u(8, 31).ue(id).ue(1).ue(0).ue(0).flag(false).flag(false).ue(0);
    return AnnexB(0x67, Emulate(w.Rbsp()));
}

// The PPS refers to SPS 0 whatever its own id is, so in the id tests only its pic_parameter_set_id
// can raise the maximum.
Bytes PpsWithId(uint32_t id)
{
    BitWriter w;
    w.ue(id).ue(0).flag(true).flag(false).ue(0);
    return AnnexB(0x68, Emulate(w.Rbsp()));
}

} // namespace

TEST(AddPSsToHeader, AvccHeader)
{
    // The result follows the header's framing, not that of the added blob: both added forms must
    // give the identical record.
    EXPECT_EQ(BytesOf(H264_AddPSsToHeader(Blob(HEADER), Blob(ADDED_ANNEXB))), MERGED);
    EXPECT_EQ(BytesOf(H264_AddPSsToHeader(Blob(HEADER), Blob(ADDED_AVCC))), MERGED);

    // The header's length size (byte 4) is carried over; its second SPS and
    // PPS, the added blob's second ones, other units and trailing bytes are
    // dropped; each first unit is found past too-short and foreign units.
    const Bytes header = Hex("01 64 00 1F FC E2 00 04 67 64 00 1F 00 02 67 AA 02 00 02 68 EE 00 02 68 BB FD F8 F8 00");
    // The access unit delimiter 09 F0 and the bare one-byte 67 are passed over, so 67 64 08 1F is
    // the SPS taken; 68 CE wins over 68 DD because it comes first.
    const Bytes added = Hex("00 00 01 09 F0 00 00 01 67 00 00 01 67 64 08 1F 00 00 01 06 05 00 00 01 68 CE 00 00 01 68 DD");
    EXPECT_EQ(BytesOf(H264_AddPSsToHeader(Blob(header), Blob(added))),
              Hex("01 64 00 1F FC E2 00 04 67 64 00 1F 00 04 67 64 08 1F 02 00 02 68 EE 00 02 68 CE"));
}

TEST(AddPSsToHeader, AnnexBHeader)
{
    const Bytes header = Hex("00 00 00 01 67 42 C0 1E 00 00 01 68 CE 3C 80");
    // With an Annex B header the two blobs are simply joined. The header's mix of four-byte and
    // three-byte start codes stays as it was.
    EXPECT_EQ(BytesOf(H264_AddPSsToHeader(Blob(header), Blob(ADDED_ANNEXB))), Concat({header, ADDED_ANNEXB}));
    // An avcC added blob: every SPS, then every PPS of the record, each
    // behind a four-byte start code.
    const Bytes added = Hex("01 64 08 1F FF E2 00 02 67 AA 00 02 67 BB 02 00 01 68 00 02 68 CC");
    // The one-byte unit 68 is copied here, whereas the merge into an avcC header skips units that
    // short.
    EXPECT_EQ(BytesOf(H264_AddPSsToHeader(Blob(header), Blob(added))),
              Concat({header, Hex("00 00 00 01 67 AA 00 00 00 01 67 BB 00 00 00 01 68 00 00 00 01 68 CC")}));
}

TEST(AddPSsToHeader, Failures)
{
    struct Case {
        const char* name;
        Bytes header;
        Bytes added;
        const char* message;
    };
    // The single byte 01 is already taken for an avcC record and so fails on its size, while an
    // empty blob fails earlier, when its type is determined. The PPS-less header ends in a PPS
    // count of 00.
    const std::vector<Case> cases = {
        {"empty header", {}, ADDED_ANNEXB, "Not enougth data to determine h264 header type"},
        {"empty added blob, Annex B header", ADDED_ANNEXB, {}, "Not enougth data to determine h264 header type"},
        {"empty added blob, avcC header", HEADER, {}, "Not enougth data to determine h264 header type"},
        {"avcC header of six bytes", Hex("01 64 00 1F FF E1"), ADDED_ANNEXB, "avcC header is too small"},
        {"avcC header of one byte", Hex("01"), ADDED_ANNEXB, "avcC header is too small"},
        {"added avcC of six bytes, Annex B header", ADDED_ANNEXB, Hex("01 64 00 1F FF E1"),
         "avcC header is too small"},
        {"no SPS in the added blob", HEADER, Hex("00 00 00 01 68 CE"), "Can't find nalu of type 7"},
        {"no PPS in the header", Hex("01 64 00 1F FF E1 00 04 67 64 00 1F 00"), ADDED_ANNEXB,
         "Can't find nalu of type 8"},
        {"no PPS in the added blob", HEADER, Hex("00 00 00 01 67 64 08 1F"), "Can't find nalu of type 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Messages are compared as whole strings, so rewording one in the library breaks this
        // table.
        EXPECT_EQ(MessageOf([&] { H264_AddPSsToHeader(Blob(c.header), Blob(c.added)); }), c.message);
    }
}

// The record's 16-bit length fields: a 65535-byte unit is written, a longer
// one is refused instead of being written with a truncated length.
TEST(AddPSsToHeader, UnitLengthLimit)
{
    const auto addedWithSps = [](size_t size) {
        Bytes sps = Hex("00 00 00 01 67 64 08 1F");
        // The 4 added to size is the start code, which the unit length doesn't count. The filler
        // 0xAB contains no zero byte, so it can't form a start code that would split the unit.
        sps.resize(4 + size, 0xAB);
        return Concat({sps, Hex("00 00 00 01 68 CE")});
    };
    const Bytes merged = BytesOf(H264_AddPSsToHeader(Blob(HEADER), Blob(addedWithSps(65535))));
    // MERGED holds a 4-byte added SPS; swapping it for one of 65535 bytes changes the total by
    // exactly that difference. The second SPS's length field sits at bytes 12 and 13, after 6
    // bytes of record head and 2 + 4 bytes of first SPS.
    ASSERT_EQ(merged.size(), MERGED.size() - 4 + 65535);
    EXPECT_EQ(merged[12], 0xFF);
    EXPECT_EQ(merged[13], 0xFF);
    // 65536 is 0x10000, whose low 16 bits are 0: a truncated field would declare an empty SPS.
    EXPECT_EQ(MessageOf([&] { H264_AddPSsToHeader(Blob(HEADER), Blob(addedWithSps(65536))); }),
              "Parameter set too large for an avcC header (at most 65535 bytes)");
}

TEST(GetFirstEmptyPSId, OneMoreThanTheLargestId)
{
    struct Case {
        const char* name;
        Bytes blob;
        size_t expected;
    };
    // SPS and PPS ids share one maximum, and gaps aren't filled: ids 3, 0 and 7 give 8 although 1
    // is free. The result isn't capped either, so an SPS id of 31 gives 32. With no parameter set
    // the answer is 1, the same as when the largest id is 0.
    const std::vector<Case> cases = {
        {"all ids 0", Hex("00 00 00 01 67 64 00 1F AC 00 00 00 01 68 EE 3C 80"), 1},
        {"avcC, all ids 0", Hex("01 64 00 1F FF E1 00 05 67 64 00 1F AC 01 00 02 68 EE"), 1},
        {"SPS id 3, PPS ids 0 and 7", Concat({SpsWithId(3), PpsWithId(0), PpsWithId(7)}), 8},
        {"largest in the SPS", Concat({PpsWithId(2), SpsWithId(31), SpsWithId(4)}), 32},
        {"other units and empty units passed over",
         Concat({Hex("00 00 01 00 00 01 06 FF 00 00 01 65 20"), SpsWithId(5)}), 6},
        {"no parameter set", Hex("00 00 01 65 88 84"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetFirstEmptyPSId(Blob(c.blob)), c.expected);
    }

    // The same ids in an avcC record built from them.
    const auto record = H264_Extradata_AnnexBtoMp4(Blob(Concat({SpsWithId(9), SpsWithId(2), PpsWithId(12)})));
    EXPECT_EQ(GetFirstEmptyPSId(record), 13u);

    EXPECT_EQ(MessageOf([] { GetFirstEmptyPSId(Blob({})); }), "Not enougth data to determine h264 header type");
    EXPECT_EQ(MessageOf([] { GetFirstEmptyPSId(Blob(Hex("01 64 00 1F FF"))); }), "avcC header is too small");
    // The SPS stops after two bytes of its fixed part, before the level and the id, so the bit
    // reader runs out.
    EXPECT_EQ(MessageOf([] { GetFirstEmptyPSId(Blob(Hex("00 00 01 67 64 00"))); }),
              "Bit stream ended before the requested bits");
}

TEST(ReplacePSs, KeyFrame)
{
    const Bytes s = Hex("67 64 00 1F");
    const Bytes p = Hex("68 EE");
    const Bytes payload = Hex("00 00 00 01 09 F0 00 00 00 01 67 42 C0 1E 00 00 00 01 68 CE 3C 80 00 00 01 65 88 84 21");
    const auto packet = Packet(payload, true, 3000, 2000, 40);
    const auto replaced = H264_ReplacePSs(packet, HEADER.data(), HEADER.size());
    ASSERT_NE(replaced.get(), packet.get());
    // The header's sets go in front of everything, even the access unit delimiter that opened the
    // payload. The old SPS and PPS are gone, and the slice's three-byte start code has become a
    // four-byte one.
    EXPECT_EQ(PayloadOf(replaced), Hex("00 00 00 01 67 64 00 1F 00 00 00 01 68 EE 00 00 00 01 09 F0 00 00 00 01 65 88 84 21"));
    EXPECT_EQ(replaced->GetPTS(), 3000);
    EXPECT_EQ(replaced->GetDTS(), 2000);
    EXPECT_EQ(replaced->GetDuration(), 40);
    EXPECT_TRUE(replaced->IsKeyFrame());
    EXPECT_EQ(SideDataOf(replaced), 0x5A);
    EXPECT_EQ(PayloadOf(packet), payload) << "the input packet is not modified";

    // An Annex B header keeps its stream order (PPS before SPS here) and
    // only its parameter sets; empty units of the payload are dropped.
    const Bytes header = Hex("00 00 01 68 CE 00 00 01 06 05 00 00 00 01 67 4D 40 1E");
    const auto fromAnnexB =
        H264_ReplacePSs(Packet(Hex("00 00 01 00 00 01 65 88 00 00 01 68 AA"), true), header.data(), header.size());
    EXPECT_EQ(PayloadOf(fromAnnexB), Hex("00 00 00 01 68 CE 00 00 00 01 67 4D 40 1E 00 00 00 01 65 88"));
}

TEST(ReplacePSs, OtherPacketsAndFailures)
{
    const auto delta = Packet(Hex("00 00 01 41 9A"), false);
    // A non-key frame comes back as it is; the header is not even looked at.
    EXPECT_EQ(H264_ReplacePSs(delta, nullptr, 0).get(), delta.get());

    const auto key = Packet(Hex("00 00 01 65 88"), true);
    // The same null header that a non-key frame tolerates is an error here, because a key frame
    // makes the function read it.
    EXPECT_EQ(MessageOf([&] { H264_ReplacePSs(key, nullptr, 0); }), "Not enougth data to determine h264 header type");
    const Bytes tiny = Hex("01 64 00 1F FF E1");
    EXPECT_EQ(MessageOf([&] { H264_ReplacePSs(key, tiny.data(), tiny.size()); }), "avcC header is too small");
}

TEST(InsertH264Extradata, WhenExtradataGoesIn)
{
    const Bytes extradata = Hex("00 00 00 01 67 42 C0 1E 00 00 01 68 CE 3C 80");
    const auto slicesOnly = Packet(Hex("00 00 00 01 09 F0 00 00 01 65 88 84"), true, 90, 80, 3);
    const auto inserted = InsertH264Extradata(slicesOnly, Blob(extradata));
    ASSERT_NE(inserted.get(), slicesOnly.get());
    // Unlike H264_ReplacePSs, the insertion leaves the payload byte for byte as it was, including
    // its three-byte start code.
    EXPECT_EQ(PayloadOf(inserted), Concat({extradata, Hex("00 00 00 01 09 F0 00 00 01 65 88 84")}));
    EXPECT_EQ(inserted->GetPTS(), 90);
    EXPECT_EQ(inserted->GetDTS(), 80);
    EXPECT_EQ(inserted->GetDuration(), 3);
    EXPECT_TRUE(inserted->IsKeyFrame());
    EXPECT_EQ(SideDataOf(inserted), 0x5A);

    struct Case {
        const char* name;
        Velkor::SP<Velkor::Proc::IDataPacket> packet;
        Velkor::SP<const Velkor::IBlob> extradata;
    };
    // The unchanged cases must return the very same packet object, not an equal copy. One
    // parameter set of either kind is enough to keep the extradata out.
    const std::vector<Case> unchanged = {
        {"null extradata", slicesOnly, nullptr},
        {"avcC extradata", slicesOnly, Blob(HEADER)},
        {"not a key frame", Packet(Hex("00 00 01 41 9A"), false), Blob(extradata)},
        {"key frame with an SPS", Packet(Hex("00 00 01 67 64 00 00 01 65 88"), true), Blob(extradata)},
        {"key frame with a PPS", Packet(Hex("00 00 01 68 EE 00 00 01 65 88"), true), Blob(extradata)},
    };
    for (const Case& c : unchanged) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InsertH264Extradata(c.packet, c.extradata).get(), c.packet.get());
    }
    EXPECT_EQ(InsertH264Extradata(nullptr, Blob(extradata)), nullptr);
    EXPECT_EQ(InsertH264Extradata(nullptr, Blob(HEADER)), nullptr);
    // Null extradata means there is nothing to insert, but an empty blob is an error, since its
    // framing can't be determined.
    EXPECT_EQ(MessageOf([&] { InsertH264Extradata(slicesOnly, Blob({})); }),
              "Not enougth data to determine h264 header type");
}

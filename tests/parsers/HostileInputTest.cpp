// The bitstream functions on long hostile runs, as a stream nobody controls
// may send them: megabytes of zero bytes, millions of start codes or of
// emulation prevention bytes, millions of one-byte units, a parameter set or
// slice behind a million empty units, a hundred thousand B pictures in a
// row. Each must give the exact result its rules give and take time in
// proportion to the input (a quadratic walk would not finish within the
// test's time limit), holding no more than its header states.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"

using namespace Velkor::Proc::CodecParsers;
using Bytes = std::vector<uint8_t>;
using Units = std::vector<std::pair<const uint8_t*, size_t>>;

namespace {

constexpr size_t TEN_MB = 10u << 20;

// `count` copies of the pattern.
Bytes Repeat(const Bytes& pattern, size_t count)
{
    Bytes out;
    out.reserve(pattern.size() * count);
    for (size_t i = 0; i < count; ++i) {
        out.insert(out.end(), pattern.begin(), pattern.end());
    }
    return out;
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Velkor::SP<const Velkor::Proc::IDataPacket> Packet(const Bytes& payload, int64_t dts)
{
    AVPacket* p = Velkor::Proc::CreatePacket(payload.size());
    std::memcpy(p->data, payload.data(), payload.size());
    return Velkor::Proc::DataPacketFF::Create(p, Velkor::MEDIA_TYPE_VIDEO, 0, dts, 1);
}

TEST(HostileInput, AnnexBScanOfZerosAndStartCodes)
{
    Units units;
    const Bytes zeros(TEN_MB, 0x00);
    FindAnnexBNalus(zeros.data(), zeros.size(), units);
    EXPECT_TRUE(units.empty());

    // One start code, then zeros: one unit of every zero byte after it
    // (trailing_zero_8bits belong to the unit when no start code follows).
    const Bytes oneUnit = Cat({0x00, 0x00, 0x01}, zeros);
    FindAnnexBNalus(oneUnit.data(), oneUnit.size(), units);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].second, TEN_MB);

    // 3.5 million start codes back to back: as many empty units, less the
    // last (nothing follows it).
    const size_t codes = TEN_MB / 3;
    const Bytes startCodes = Repeat({0x00, 0x00, 0x01}, codes);
    units.clear();
    FindAnnexBNalus(startCodes.data(), startCodes.size(), units);
    ASSERT_EQ(units.size(), codes - 1);
    for (const auto& u : units) {
        ASSERT_EQ(u.second, 0u);
    }

    // Four-byte start codes before one-byte units: 2 million units of 1 byte.
    const Bytes tiny = Repeat({0x00, 0x00, 0x00, 0x01, 0x65}, TEN_MB / 5);
    units.clear();
    FindAnnexBNalus(tiny.data(), tiny.size(), units);
    ASSERT_EQ(units.size(), TEN_MB / 5);
    EXPECT_EQ(units.back().second, 1u);
    EXPECT_EQ(units[1000].second, 1u);
}

TEST(HostileInput, EmulationRemovalOfZerosAndEscapes)
{
    const Bytes zeros(TEN_MB, 0x00);
    EXPECT_EQ(RemoveEmulationByte(zeros.data(), zeros.size()), zeros);

    // 00 00 03 00 repeated: every 03 is an escape (followed by 00) and goes.
    const Bytes escapes = Repeat({0x00, 0x00, 0x03, 0x00}, TEN_MB / 4);
    const Bytes rbsp = RemoveEmulationByte(escapes.data(), escapes.size());
    ASSERT_EQ(rbsp.size(), TEN_MB / 4 * 3);
    EXPECT_EQ(rbsp, Bytes(TEN_MB / 4 * 3, 0x00));

    // 00 00 03 04 repeated: no escape at all (04 > 03), nothing goes.
    const Bytes near = Repeat({0x00, 0x00, 0x03, 0x04}, TEN_MB / 4);
    EXPECT_EQ(RemoveEmulationByte(near.data(), near.size()), near);
}

TEST(HostileInput, LengthPrefixedScanOfMillionsOfUnits)
{
    // 5 million units of one byte behind one-byte length fields.
    const Bytes units = Repeat({0x01, 0x26}, TEN_MB / 2);
    std::vector<std::pair<const uint8_t*, size_t>> found;
    FindMP4Nalus<const uint8_t>(units.data(), units.size(), found, 1);
    ASSERT_EQ(found.size(), TEN_MB / 2);
    EXPECT_EQ(found.back().first, units.data() + units.size() - 1);

    // The same as Annex B by the in-place converter, which lists nothing:
    // one-byte fields cannot hold a start code, four-byte ones can.
    Bytes wide = Repeat({0x00, 0x00, 0x00, 0x01, 0x26}, TEN_MB / 5);
    const Bytes before = wide;
    InplaceConvertMP4ToAnnexB(wide.data(), wide.size(), 4);
    EXPECT_EQ(wide, before); // 00 00 00 01 is its own start code
}

TEST(HostileInput, ParameterSetsBehindAMillionEmptyUnits)
{
    const Bytes empty = Repeat({0x00, 0x00, 0x01}, 1000000);
    // H.264: a baseline SPS (profile 66, level 30, id 0, 176x144) and PPS.
    const Bytes h264 = Cat(empty, {0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x1E, 0xF4, 0x0B, 0x04, 0xB2, 0x00, 0x00, 0x01,
                                   0x68, 0xCE, 0x38, 0x80});
    SPS_decoded sps;
    DecodeSPS(h264.data(), h264.size(), sps);
    EXPECT_EQ(sps.profile_idc, 66);
    EXPECT_EQ(sps.level_idc, 30);
    PPS_decoded pps;
    DecodePPS(h264.data(), h264.size(), pps);
    EXPECT_EQ(pps.pic_parameter_set_id, 0u);

    // HEVC: a million empty units and no VPS.
    EXPECT_THROW(
        {
            HEVC_VPS vps;
            HEVCDecodeVPS(empty.data(), empty.size(), vps);
        },
        Velkor::Exception);

    // 10 MB of zeros behind a start code, as the only unit: not an SPS.
    const Bytes zeros = Cat({0x00, 0x00, 0x01}, Bytes(TEN_MB, 0x00));
    EXPECT_THROW(DecodeSPS(zeros.data(), zeros.size(), sps), Velkor::Exception);
}

TEST(HostileInput, TypingReadsOnlyUpToTheFirstSlice)
{
    // A million access unit delimiters, then an I slice (type 5,
    // first_mb_in_slice 0, slice_type 7: ue 1, ue 000100 0).
    const Bytes aud = Repeat({0x00, 0x00, 0x01, 0x09, 0x10}, 1000000);
    const Bytes packet = Cat(aud, {0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00});
    const auto type = GetH264Type(Packet(packet, 0), false, 0);
    EXPECT_EQ(type.first, NALU_TYPE_IDR);
    EXPECT_EQ(type.second, SLICE_TYPE_I);

    // 10 MB of zeros: no slice.
    const auto none = GetH264Type(Packet(Bytes(TEN_MB, 0x00), 0), false, 0);
    EXPECT_EQ(none.first, NALU_TYPE_UNSPECIFIED);
    EXPECT_EQ(none.second, SLICE_TYPE_NONE);
}

TEST(HostileInput, RestorerHoldsALongRunOfBPicturesOnce)
{
    // One reference picture, 100000 B pictures (slice_type 1: ue 010),
    // another reference: every packet comes back once, in decoding order,
    // with its presentation time.
    const Bytes p = {0x00, 0x00, 0x01, 0x41, 0x9A}; // non-IDR, first_mb 0, slice_type 0 (P)
    const Bytes b = {0x00, 0x00, 0x01, 0x01, 0xA0}; // non-IDR, first_mb 0, slice_type 1 (B)
    H264PTSRestorer restorer(false, 0);
    const size_t run = 100000;
    restorer.Push(Packet(p, 0));
    for (size_t i = 0; i < run; ++i) {
        restorer.Push(Packet(b, int64_t(i + 1)));
    }
    restorer.Push(Packet(p, int64_t(run + 1)));
    restorer.Push(nullptr);
    size_t pulled = 0;
    for (RestoredPacket out = restorer.Pull(); out.packet; out = restorer.Pull()) {
        ASSERT_EQ(out.dts, int64_t(pulled));
        if (pulled == 0) {
            EXPECT_EQ(out.pts, int64_t(run)); // the next reference's decoding time minus its duration
        } else if (pulled <= run) {
            ASSERT_EQ(out.pts, int64_t(pulled - 1));
        }
        ++pulled;
    }
    EXPECT_EQ(pulled, run + 2);
}

} // namespace

// H.264 frame typing (GetH264Type, TypeToString) and PTS restoration.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "H264TestUtil.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "RecordsTestUtil.h"

using namespace Velkor::Proc::CodecParsers;
using namespace H264Test;
using ParsersTest::AnnexB;
using ParsersTest::Hex;
using RecordsTest::MessageOf;
using Type = std::pair<NALUTypes, H264_Slice_Type>;

namespace {

constexpr int64_t NONE = std::numeric_limits<int64_t>::min();

// A slice unit: the NAL header byte, first_mb_in_slice, slice_type and a
// few bytes of slice data.
Bytes Slice(uint8_t header, uint32_t sliceType, uint32_t firstMb = 0)
{
    BitWriter w;
    w.ue(firstMb).ue(sliceType).ue(3).u(16, 0xBEEF);
    Bytes unit = {header};
    const Bytes body = Emulate(w.Rbsp());
    unit.insert(unit.end(), body.begin(), body.end());
    return unit;
}

Bytes WithLengths(std::initializer_list<Bytes> units, size_t lengthSize)
{
    Bytes out;
    for (const Bytes& u : units) {
        for (size_t i = lengthSize; i-- > 0;) {
            out.push_back(static_cast<uint8_t>(u.size() >> (8 * i)));
        }
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

Velkor::SP<const Velkor::Proc::IDataPacket> Pkt(const Bytes& payload, long long pts = 0, long long dts = 0,
                                                long long duration = 1)
{
    return RecordsTest::Packet(payload, false, pts, dts, duration);
}

const Bytes SPS = Hex("67 42 C0 1E DA 05 07 E4");
const Bytes PPS = Hex("68 CE 3C 80");
const Bytes SEI = Hex("06 05 01 AA 80");
const Bytes AUD = Hex("09 F0");

// The classification as the typing rules state it, written the plain way:
// list every unit, take the first coded slice, read its header over the
// whole unit. An oracle for the scan that stops at the first slice.
std::string ReferenceType(const Bytes& payload)
{
    try {
        std::vector<std::pair<const uint8_t*, size_t>> units;
        FindAnnexBNalus(payload.data(), payload.size(), units);
        for (const auto& u : units) {
            const unsigned t = u.second == 0 ? 0 : (u.first[0] & 0x1F);
            if (t == 1 || t == 2 || t == 5) {
                Velkor::Core::DataBitInput in(Velkor::Core::DataInputMemory::Create(u.first, u.second));
                in.ReadBits(8);
                read_ue(in);
                const int32_t st = static_cast<int32_t>(read_ue(in));
                return std::to_string(t) + "/" + std::to_string(st <= 4 ? st : st - 5);
            }
        }
        return "0/-1";
    } catch (const std::exception& e) {
        return Velkor::GetDescription(e);
    }
}

std::string OurType(const Bytes& payload)
{
    try {
        const Type t = GetH264Type(Pkt(payload), false, 0);
        return std::to_string(t.first) + "/" + std::to_string(t.second);
    } catch (const std::exception& e) {
        return Velkor::GetDescription(e);
    }
}

// Pushes the packets, then a null packet, and pulls everything.
std::vector<std::pair<int64_t, int64_t>> Restore(H264PTSRestorer& r,
                                                 const std::vector<Velkor::SP<const Velkor::Proc::IDataPacket>>& in)
{
    std::vector<std::pair<int64_t, int64_t>> out;
    const auto drain = [&] {
        for (RestoredPacket p = r.Pull(); p.packet; p = r.Pull()) {
            out.emplace_back(p.pts, p.dts);
        }
    };
    for (const auto& p : in) {
        r.Push(p);
        drain();
    }
    r.Push(nullptr);
    drain();
    return out;
}

// A packet of the given picture type with the given times.
Velkor::SP<const Velkor::Proc::IDataPacket> Pic(char type, int64_t dts, int64_t duration = 1)
{
    const uint32_t sliceType = type == 'I' ? 7 : type == 'P' ? 5 : 6;
    const uint8_t header = type == 'I' ? 0x65 : type == 'P' ? 0x41 : 0x01;
    return Pkt(AnnexB({Slice(header, sliceType)}), 12345, dts, duration);
}

} // namespace

TEST(TypeToString, NameTables)
{
    struct Case {
        Type type;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{NALU_TYPE_IDR, SLICE_TYPE_I}, "nalu: IDR, slice: I"},
        {{NALU_TYPE_UNSPECIFIED, SLICE_TYPE_NONE}, "nalu: U, slice: U"},
        {{NALU_TYPE_NON_IDR, SLICE_TYPE_P}, "nalu: Non-IDR, slice: P"},
        {{NALU_TYPE_PART_A, SLICE_TYPE_B}, "nalu: Part. A, slice: B"},
        {{NALU_TYPE_PART_B, SLICE_TYPE_SP}, "nalu: Part. B, slice: SP"},
        {{NALU_TYPE_PART_C, SLICE_TYPE_SI}, "nalu: Part. C, slice: SI"},
        {{NALU_TYPE_SEI, SLICE_TYPE_I}, "nalu: SEI, slice: I"},
        {{NALU_TYPE_SPS, SLICE_TYPE_I}, "nalu: SPS, slice: I"},
        {{NALU_TYPE_PPS, SLICE_TYPE_I}, "nalu: PPS, slice: I"},
        {{NALU_TYPE_AUD, SLICE_TYPE_I}, "nalu: AUD, slice: I"},
        {{static_cast<NALUTypes>(10), SLICE_TYPE_I}, "nalu: X, slice: I"},
        {{static_cast<NALUTypes>(12), SLICE_TYPE_I}, "nalu: X, slice: I"},
        {{NALU_TYPE_IDR, static_cast<H264_Slice_Type>(5)}, "nalu: IDR, slice: X"},
        {{NALU_TYPE_IDR, static_cast<H264_Slice_Type>(-2)}, "nalu: IDR, slice: X"},
        {{NALU_TYPE_IDR, static_cast<H264_Slice_Type>(std::numeric_limits<int>::max())}, "nalu: IDR, slice: X"},
        {{NALU_TYPE_IDR, static_cast<H264_Slice_Type>(std::numeric_limits<int>::min())}, "nalu: IDR, slice: X"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TypeToString(c.type), c.text);
    }
}

TEST(GetH264Type, FirstCodedSlice)
{
    struct Case {
        const char* name;
        Bytes payload;
        Type expected;
    };
    const std::vector<Case> cases = {
        {"SPS, PPS, IDR slice type 7", AnnexB({SPS, PPS, Slice(0x65, 7)}), {NALU_TYPE_IDR, SLICE_TYPE_I}},
        {"non-IDR slice type 6", AnnexB({AUD, Slice(0x01, 6)}), {NALU_TYPE_NON_IDR, SLICE_TYPE_B}},
        {"types 0 to 4 stay", AnnexB({Slice(0x41, 3)}), {NALU_TYPE_NON_IDR, SLICE_TYPE_SP}},
        {"slice type 9", AnnexB({Slice(0x41, 9)}), {NALU_TYPE_NON_IDR, SLICE_TYPE_SI}},
        {"slice type 12 folds to 7", AnnexB({Slice(0x41, 12)}),
         {NALU_TYPE_NON_IDR, static_cast<H264_Slice_Type>(7)}},
        {"SEI and AUD only", AnnexB({AUD, SEI}), {NALU_TYPE_UNSPECIFIED, SLICE_TYPE_NONE}},
        {"empty payload", {}, {NALU_TYPE_UNSPECIFIED, SLICE_TYPE_NONE}},
        {"no start code", Slice(0x65, 7), {NALU_TYPE_UNSPECIFIED, SLICE_TYPE_NONE}},
        {"partition A", AnnexB({Slice(0x22, 1)}), {NALU_TYPE_PART_A, SLICE_TYPE_B}},
        {"partitions B and C never chosen", AnnexB({Slice(0x23, 2), Slice(0x24, 2), Slice(0x21, 0)}),
         {NALU_TYPE_NON_IDR, SLICE_TYPE_P}},
        {"the first of two slices", AnnexB({Slice(0x65, 2), Slice(0x41, 1, 40)}),
         {NALU_TYPE_IDR, SLICE_TYPE_I}},
        {"nal_ref_idc not looked at", AnnexB({Slice(0x05, 0)}), {NALU_TYPE_IDR, SLICE_TYPE_P}},
        {"large first_mb_in_slice", AnnexB({Slice(0x41, 1, 8159)}), {NALU_TYPE_NON_IDR, SLICE_TYPE_B}},
        {"three-byte start codes", Concat({Hex("00 00 01"), SEI, Hex("00 00 01"), Slice(0x41, 5)}),
         {NALU_TYPE_NON_IDR, SLICE_TYPE_P}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetH264Type(Pkt(c.payload), false, 4), c.expected);
    }
}

TEST(GetH264Type, LengthPrefixed)
{
    for (size_t lengthSize : {1u, 2u, 4u}) {
        SCOPED_TRACE(lengthSize);
        const Bytes payload = WithLengths({AUD, SEI, Slice(0x01, 1)}, lengthSize);
        EXPECT_EQ(GetH264Type(Pkt(payload), true, lengthSize), Type(NALU_TYPE_NON_IDR, SLICE_TYPE_B));
        EXPECT_EQ(GetH264Type(Pkt(WithLengths({SPS, PPS}, lengthSize)), true, lengthSize),
                  Type(NALU_TYPE_UNSPECIFIED, SLICE_TYPE_NONE));
    }
    // A malformed payload is reported even behind the first slice: the
    // whole packet's length fields are checked.
    Bytes cut = WithLengths({Slice(0x65, 7), SEI}, 4);
    cut.pop_back();
    EXPECT_EQ(MessageOf([&] { GetH264Type(Pkt(cut), true, 4); }), "out of range");
    EXPECT_EQ(MessageOf([&] { GetH264Type(Pkt(WithLengths({SEI}, 2)), true, 0); }), "bad naluSize");
    EXPECT_EQ(MessageOf([&] { GetH264Type(Pkt(Hex("00 00 00 00 65")), true, 4); }), "bad naluSize");
}

TEST(GetH264Type, SliceHeaderCutShort)
{
    // The reader ends with the unit: a 00 00 01 right behind the header byte
    // ends the unit, whatever comes after it.
    const char* const BIT_END = "Bit stream ended before the requested bits";
    EXPECT_EQ(MessageOf([] { GetH264Type(Pkt(Hex("00 00 01 65")), false, 0); }), BIT_END);
    EXPECT_EQ(MessageOf([] { GetH264Type(Pkt(Hex("00 00 01 65 00 00 00 01 88 84")), false, 0); }), BIT_END);
    EXPECT_EQ(MessageOf([] { GetH264Type(Pkt(Hex("00 00 00 01 41 00 00 00 00")), false, 0); }), BIT_END);
    EXPECT_EQ(MessageOf([] { GetH264Type(Pkt(Hex("00 00 00 04 41 00 00 00")), true, 4); }), BIT_END);
}

// The scan that stops at the first slice and bounds its reader to the
// bytes the header can reach gives what listing every unit and reading the
// whole slice unit gives: slice units ending just before, at and after the
// window, long Exp-Golomb codes, zero runs and start codes of both widths,
// and random payloads rich in the bytes 00, 01 and 03.
TEST(GetH264Type, AgreesWithTheFullUnitScan)
{
    std::vector<Bytes> payloads;
    for (size_t zeros = 0; zeros <= 40; ++zeros) {
        // 0x41, then zero bits: first_mb_in_slice with many leading zeros.
        for (const char* next : {"00 00 01 65 88", "00 00 00 01 41 9A", "00 00 02", ""}) {
            Bytes p = Hex("00 00 01 41");
            p.insert(p.end(), zeros, 0x00);
            p.push_back(0x01);
            p.push_back(0x80);
            const Bytes n = Hex(next);
            p.insert(p.end(), n.begin(), n.end());
            payloads.push_back(p);
            Bytes q = Hex("00 00 01 41 00");
            q.insert(q.end(), zeros, 0x7F);
            q.insert(q.end(), n.begin(), n.end());
            payloads.push_back(q);
        }
    }
    std::mt19937 rng(20261222);
    const uint8_t alphabet[] = {0x00, 0x00, 0x00, 0x01, 0x03, 0x41, 0x65, 0x21, 0x22, 0x06, 0x80, 0xFF, 0x10};
    for (int i = 0; i < 20000; ++i) {
        Bytes p(rng() % 80);
        for (uint8_t& b : p) {
            b = alphabet[rng() % sizeof(alphabet)];
        }
        payloads.push_back(p);
    }
    for (const Bytes& p : payloads) {
        ASSERT_EQ(OurType(p), ReferenceType(p)) << "payload of " << p.size() << " bytes";
    }
}

TEST(H264PTSRestorer, WorkedExample)
{
    H264PTSRestorer r(false, 0);
    const auto out = Restore(r, {Pic('I', 0), Pic('P', 1), Pic('B', 2), Pic('B', 3), Pic('P', 4)});
    const std::vector<std::pair<int64_t, int64_t>> expected = {{0, 0}, {3, 1}, {1, 2}, {2, 3}, {4, 4}};
    EXPECT_EQ(out, expected);
}

TEST(H264PTSRestorer, WhenPacketsBecomeReady)
{
    H264PTSRestorer r(false, 0);
    const auto i = Pic('I', 0);
    r.Push(i);
    EXPECT_EQ(r.Pull().packet, nullptr) << "a reference picture waits for the next one";
    r.Push(Pic('P', 1));
    const RestoredPacket first = r.Pull();
    EXPECT_EQ(first.packet.get(), i.get()) << "the restorer hands back the packet itself";
    EXPECT_EQ(first.pts, 0);
    EXPECT_EQ(first.dts, 0);
    const RestoredPacket none = r.Pull();
    EXPECT_EQ(none.packet, nullptr);
    EXPECT_EQ(none.pts, 0);
    EXPECT_EQ(none.dts, 0);

    // A stream without B pictures: each packet one push late, pts = dts.
    H264PTSRestorer plain(false, 0);
    EXPECT_EQ(Restore(plain, {Pic('I', 0), Pic('P', 1), Pic('P', 2)}),
              (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {1, 1}, {2, 2}}));

    // B pictures at the start are not reference pictures: they become ready
    // with the I picture and keep their own times.
    H264PTSRestorer leadingB(false, 0);
    leadingB.Push(Pic('B', 0));
    leadingB.Push(Pic('B', 1));
    EXPECT_EQ(leadingB.Pull().packet, nullptr);
    EXPECT_EQ(Restore(leadingB, {Pic('I', 2)}), (std::vector<std::pair<int64_t, int64_t>>{{-1, 0}, {0, 1}, {2, 2}}));

    // Packets without a slice count as reference pictures; durations are
    // each packet's own.
    H264PTSRestorer mixed(false, 0);
    // At the end of the stream the reference time is extrapolated with the
    // front entry's duration: 20 + 2 x 7.
    EXPECT_EQ(Restore(mixed, {Pkt(AnnexB({SPS, PPS}), 0, 10, 5), Pic('P', 20, 7), Pic('B', 30, 3)}),
              (std::vector<std::pair<int64_t, int64_t>>{{15, 10}, {27, 20}, {27, 30}}));
}

TEST(H264PTSRestorer, MissingDecodingTimes)
{
    // A non-B packet without a decoding time, pushed with two entries
    // pending (the front one at dts 10, duration 1), gets 10 + 2 x 1.
    H264PTSRestorer r(false, 0);
    r.Push(Pic('P', 10));
    r.Push(Pic('B', 11));
    r.Push(Pic('P', NONE));
    r.Pull();
    r.Pull();
    r.Push(nullptr);
    const RestoredPacket last = r.Pull();
    EXPECT_EQ(last.dts, 12);
    EXPECT_EQ(last.pts, 12);

    // A missing time is extrapolated forward from the first known one (the
    // P picture's 0 + 1 x 2) or filled back from the next reference time
    // (the B picture's 10 - 1 x 2).
    H264PTSRestorer fill(false, 0);
    EXPECT_EQ(Restore(fill, {Pic('I', 0, 2), Pic('P', NONE, 2), Pic('B', NONE, 2), Pic('P', 10, 2)}),
              (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {8, 2}, {6, 8}, {10, 10}}));

    // Where the run has no time at all before the next reference time, the
    // front entry gets the marker and the rest are filled back.
    H264PTSRestorer late(false, 0);
    EXPECT_EQ(Restore(late, {Pic('I', NONE, 2), Pic('P', NONE, 2), Pic('B', 8, 2), Pic('P', 10, 2)}),
              (std::vector<std::pair<int64_t, int64_t>>{{NONE, NONE}, {8, 6}, {6, 8}, {10, 10}}));

    // With no decoding time at all the missing-time marker comes out.
    H264PTSRestorer none(false, 0);
    EXPECT_EQ(Restore(none, {Pic('I', NONE), Pic('B', NONE), Pic('P', NONE)}),
              (std::vector<std::pair<int64_t, int64_t>>{{NONE, NONE}, {NONE, NONE}, {NONE, NONE}}));
}

TEST(H264PTSRestorer, ResetAndFailures)
{
    H264PTSRestorer r(true, 4);
    r.Push(nullptr); // nothing pending: nothing happens
    EXPECT_EQ(r.Pull().packet, nullptr);

    const auto mp4Pic = [](uint8_t header, uint32_t sliceType, int64_t dts) {
        return Pkt(WithLengths({Slice(header, sliceType)}, 4), 0, dts, 1);
    };
    r.Push(mp4Pic(0x65, 7, 0));
    r.Push(mp4Pic(0x41, 5, 1));
    r.Push(mp4Pic(0x01, 6, 2));
    // A packet that cannot be classified fails and changes nothing.
    EXPECT_EQ(MessageOf([&] { r.Push(Pkt(Hex("00 00 00 09 41"), 0, 3, 1)); }), "out of range");
    r.Push(mp4Pic(0x41, 5, 4));
    std::vector<std::pair<int64_t, int64_t>> out;
    for (RestoredPacket p = r.Pull(); p.packet; p = r.Pull()) {
        out.emplace_back(p.pts, p.dts);
    }
    EXPECT_EQ(out, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {3, 1}, {1, 2}}));

    // Reset drops pending and ready entries alike and releases the packets.
    const auto held = mp4Pic(0x65, 7, 10);
    r.Push(held);
    r.Push(mp4Pic(0x41, 5, 11));
    EXPECT_GT(held->GetRefCount(), 1);
    r.Reset();
    EXPECT_EQ(held->GetRefCount(), 1);
    EXPECT_EQ(r.Pull().packet, nullptr);
    r.Push(nullptr);
    EXPECT_EQ(r.Pull().packet, nullptr);
}

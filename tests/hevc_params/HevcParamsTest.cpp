// HEVCDecodeVPS / HEVCDecodeSPS and HEVC_Extradata_AnnexBtoHvcC on byte-level
// fixtures: real parameter sets from x265, and parameter sets composed here
// syntax element by syntax element so that every branch of the syntax
// (sub-layers, 4:4:4, conformance window, bit depths) is reached.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HevcParamsTestUtil.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "Proc/Interfaces/Blob.h"

using namespace Velkor::Proc::CodecParsers;
using HevcTest::AnnexB;
using HevcTest::BitWriter;
using HevcTest::Bytes;
using HevcTest::Hex;
using HevcTest::ThrownMessage;

namespace {

// x265 3.5 (8bit+10bit+12bit build), one 64x64 frame of ffmpeg's testsrc2,
// options --range full --colorprim bt709 --transfer bt709 --colormatrix bt709
// --sar 1: Main Still Picture (profile_idc 3, compatibility flags 1 to 3),
// level 1. The VPS holds three emulation prevention bytes inside its
// profile_tier_level.
const Bytes X265_VPS = Hex("40 01 0c 01 ff ff 03 70 00 00 03 00 90 00 00 03 00 00 03 00 1e 95 98 09");
const Bytes X265_SPS = Hex("42 01 01 03 70 00 00 03 00 90 00 00 03 00 00 03 00 1e a0 20 81 05 96 56 69 24 ca f0"
                           " 16 e0 20 20 20 80 00 01 f4 00 00 30 d4 04");
const Bytes X265_PPS = Hex("44 01 c1 72 b4 22 40");
// The first bytes of an IDR_N_LP slice (type 20), enough to be a unit.
const Bytes IDR_SLICE = Hex("28 01 af 1d 80 a3 7c");
const Bytes AUD = Hex("46 01 50");
const Bytes PREFIX_SEI = Hex("4e 01 05 04 01 02 03 04 80");
const Bytes SUFFIX_SEI = Hex("50 01 84 02 aa bb 80");

struct PtlSpec {
    unsigned profileSpace = 0;
    unsigned tier = 0;
    unsigned profileIdc = 1;
    uint32_t compatibility = 0x60000000;   // flags 1 and 2
    uint64_t constraints = 0x900000000000; // progressive, frame only
    unsigned level = 93;
    // Sub-layer i's profile and level present flags, i < maxNumSubLayersMinus1.
    std::vector<std::pair<bool, bool>> subLayers;
};

void WritePtl(BitWriter& w, const PtlSpec& p, unsigned maxNumSubLayersMinus1)
{
    w.U(p.profileSpace, 2);
    w.U(p.tier, 1);
    w.U(p.profileIdc, 5);
    w.U(p.compatibility, 32);
    w.U(p.constraints, 48);
    w.U(p.level, 8);
    for (unsigned i = 0; i < maxNumSubLayersMinus1; ++i) {
        w.U(p.subLayers.at(i).first, 1);
        w.U(p.subLayers.at(i).second, 1);
    }
    if (maxNumSubLayersMinus1 > 0) {
        for (unsigned i = maxNumSubLayersMinus1; i < 8; ++i) {
            w.U(0, 2);
        }
    }
    for (unsigned i = 0; i < maxNumSubLayersMinus1; ++i) {
        if (p.subLayers.at(i).first) {
            // A sub-layer profile unlike the general one, so that reading it
            // as anything else would show.
            w.U(0x2, 8);        // space 0, tier 0, profile_idc 2
            w.U(0x20000000, 32);
            w.U(0xAAAAAAAAAAAAull, 48);
        }
        if (p.subLayers.at(i).second) {
            w.U(0x5A, 8);
        }
    }
}

struct VpsSpec {
    unsigned id = 0;
    unsigned maxSubLayersMinus1 = 0;
    unsigned nesting = 1;
    PtlSpec ptl;
};

// The RBSP of a VPS; *ptlEnd receives the bit count up to the end of its
// profile_tier_level, where decoding stops.
Bytes VpsRbsp(const VpsSpec& v, uint64_t* ptlEnd = nullptr)
{
    BitWriter w;
    w.U(0x4001, 16); // nal_unit_header: VPS_NUT, layer 0, tid 1
    w.U(v.id, 4);
    w.U(1, 1);       // vps_base_layer_internal_flag
    w.U(1, 1);       // vps_base_layer_available_flag
    w.U(0, 6);       // vps_max_layers_minus1
    w.U(v.maxSubLayersMinus1, 3);
    w.U(v.nesting, 1);
    w.U(0xFFFF, 16);
    WritePtl(w, v.ptl, v.maxSubLayersMinus1);
    if (ptlEnd != nullptr) {
        *ptlEnd = w.BitCount();
    }
    w.U(0, 1);  // vps_sub_layer_ordering_info_present_flag
    w.Ue(4);    // vps_max_dec_pic_buffering_minus1
    w.Ue(2);    // vps_max_num_reorder_pics
    w.Ue(0);    // vps_max_latency_increase_plus1
    w.Trailing();
    return w.Data();
}

Bytes Vps(const VpsSpec& v)
{
    return HevcTest::AddEmulationPrevention(VpsRbsp(v));
}

struct SpsSpec {
    unsigned vpsId = 0;
    unsigned maxSubLayersMinus1 = 0;
    unsigned nesting = 1;
    PtlSpec ptl;
    uint32_t spsId = 0;
    uint32_t chroma = 1;
    unsigned separateColourPlane = 0;
    uint32_t width = 64;
    uint32_t height = 64;
    bool window = false;
    uint32_t offsets[4] = {0, 0, 0, 0};
    uint32_t lumaMinus8 = 0;
    uint32_t chromaMinus8 = 0;
};

Bytes SpsRbsp(const SpsSpec& s, uint64_t* depthEnd = nullptr)
{
    BitWriter w;
    w.U(0x4201, 16);
    w.U(s.vpsId, 4);
    w.U(s.maxSubLayersMinus1, 3);
    w.U(s.nesting, 1);
    WritePtl(w, s.ptl, s.maxSubLayersMinus1);
    w.Ue(s.spsId);
    w.Ue(s.chroma);
    if (s.chroma == 3) {
        w.U(s.separateColourPlane, 1);
    }
    w.Ue(s.width);
    w.Ue(s.height);
    w.U(s.window ? 1 : 0, 1);
    if (s.window) {
        for (uint32_t o : s.offsets) {
            w.Ue(o);
        }
    }
    w.Ue(s.lumaMinus8);
    w.Ue(s.chromaMinus8);
    if (depthEnd != nullptr) {
        *depthEnd = w.BitCount();
    }
    w.Ue(4); // log2_max_pic_order_cnt_lsb_minus4, and the rest cut short
    w.Trailing();
    return w.Data();
}

Bytes Sps(const SpsSpec& s)
{
    return HevcTest::AddEmulationPrevention(SpsRbsp(s));
}

void ExpectPtl(const HEVC_PTL& got, const PtlSpec& want)
{
    EXPECT_EQ(got.general_profile_space, want.profileSpace);
    EXPECT_EQ(got.general_tier_flag, want.tier);
    EXPECT_EQ(got.general_profile_idc, want.profileIdc);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(got.general_profile_compatibility_flags[i], (want.compatibility >> (24 - 8 * i)) & 0xFF) << i;
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(got.general_constraint_indicator_flags[i], (want.constraints >> (40 - 8 * i)) & 0xFF) << i;
    }
    EXPECT_EQ(got.general_level_idc, want.level);
}

void ExpectSps(const HEVC_SPS& got, uint32_t id, uint32_t chroma, uint32_t luma, uint32_t chromaDepth,
               uint8_t nesting)
{
    EXPECT_EQ(got.sps_seq_parameter_set_id, id);
    EXPECT_EQ(got.chroma_format_idc, chroma);
    EXPECT_EQ(got.bit_depth_luma, luma);
    EXPECT_EQ(got.bit_depth_chroma, chromaDepth);
    EXPECT_EQ(got.sps_temporal_id_nesting_flag, nesting);
}

// Records filled with a value no decoder writes, to see what a call changed.
HEVC_VPS SentinelVps()
{
    HEVC_VPS v;
    v.vps_video_parameter_set_id = 0xA5;
    v.vps_max_sub_layers = 0xA5;
    v.vps_temporal_id_nesting_flag = 0xA5;
    v.ptl.general_profile_space = 0xA5;
    v.ptl.general_tier_flag = 0xA5;
    v.ptl.general_profile_idc = 0xA5;
    for (uint8_t& b : v.ptl.general_profile_compatibility_flags) {
        b = 0xA5;
    }
    for (uint8_t& b : v.ptl.general_constraint_indicator_flags) {
        b = 0xA5;
    }
    v.ptl.general_level_idc = 0xA5;
    return v;
}

HEVC_SPS SentinelSps()
{
    HEVC_SPS s;
    s.sps_seq_parameter_set_id = 0xA5A5A5A5u;
    s.chroma_format_idc = 0xA5A5A5A5u;
    s.bit_depth_luma = 0xA5A5A5A5u;
    s.bit_depth_chroma = 0xA5A5A5A5u;
    s.sps_temporal_id_nesting_flag = 0xA5;
    return s;
}

bool SamePtl(const HEVC_PTL& a, const HEVC_PTL& b)
{
    return a.general_profile_space == b.general_profile_space && a.general_tier_flag == b.general_tier_flag &&
           a.general_profile_idc == b.general_profile_idc &&
           std::memcmp(a.general_profile_compatibility_flags, b.general_profile_compatibility_flags, 4) == 0 &&
           std::memcmp(a.general_constraint_indicator_flags, b.general_constraint_indicator_flags, 6) == 0 &&
           a.general_level_idc == b.general_level_idc;
}

bool Same(const HEVC_VPS& a, const HEVC_VPS& b)
{
    return a.vps_video_parameter_set_id == b.vps_video_parameter_set_id &&
           a.vps_max_sub_layers == b.vps_max_sub_layers &&
           a.vps_temporal_id_nesting_flag == b.vps_temporal_id_nesting_flag && SamePtl(a.ptl, b.ptl);
}

bool Same(const HEVC_SPS& a, const HEVC_SPS& b)
{
    return a.sps_seq_parameter_set_id == b.sps_seq_parameter_set_id && a.chroma_format_idc == b.chroma_format_idc &&
           a.bit_depth_luma == b.bit_depth_luma && a.bit_depth_chroma == b.bit_depth_chroma &&
           a.sps_temporal_id_nesting_flag == b.sps_temporal_id_nesting_flag;
}

} // namespace

// ---------------------------------------------------------------------------
// VPS and SPS decoding

TEST(HevcDecode, RealX265ParameterSets)
{
    const Bytes stream = AnnexB({X265_VPS, X265_SPS, X265_PPS});
    HEVC_VPS vps = SentinelVps();
    HEVCDecodeVPS(stream.data(), stream.size(), vps);
    EXPECT_EQ(vps.vps_video_parameter_set_id, 0);
    EXPECT_EQ(vps.vps_max_sub_layers, 1);
    EXPECT_EQ(vps.vps_temporal_id_nesting_flag, 1);
    PtlSpec ptl;
    ptl.profileIdc = 3;
    ptl.compatibility = 0x70000000;
    ptl.constraints = 0x900000000000;
    ptl.level = 30;
    ExpectPtl(vps.ptl, ptl);

    HEVC_SPS sps = SentinelSps();
    HEVCDecodeSPS(stream.data(), stream.size(), sps);
    ExpectSps(sps, 0, 1, 8, 8, 1);
}

// Each row is composed here, so the decoded record can be held against what
// was written; the rows reach every branch before the bit depths.
TEST(HevcDecode, SpsSyntaxBranches)
{
    struct Row {
        const char* name;
        SpsSpec spec;
    };
    std::vector<Row> rows;
    {
        SpsSpec s;
        rows.push_back({"main 4:2:0 8-bit", s});
    }
    {
        SpsSpec s;
        s.lumaMinus8 = 2;
        s.chromaMinus8 = 2;
        s.ptl.profileIdc = 2;
        rows.push_back({"main 10", s});
    }
    {
        SpsSpec s;
        s.chroma = 3;
        s.separateColourPlane = 1;
        s.lumaMinus8 = 4;
        s.chromaMinus8 = 1; // unequal, so that a swap shows
        s.ptl.profileIdc = 4;
        rows.push_back({"4:4:4 with separate_colour_plane_flag", s});
    }
    {
        SpsSpec s;
        s.chroma = 3;
        s.separateColourPlane = 0;
        rows.push_back({"4:4:4 without separate planes", s});
    }
    {
        SpsSpec s;
        s.chroma = 0;
        s.width = 1921;
        s.height = 1081;
        s.window = true;
        s.offsets[0] = 0;
        s.offsets[1] = 7;
        s.offsets[2] = 1;
        s.offsets[3] = 300;
        s.lumaMinus8 = 4;
        s.chromaMinus8 = 4;
        rows.push_back({"monochrome, conformance window", s});
    }
    {
        SpsSpec s;
        s.spsId = 15;
        s.vpsId = 9;
        s.chroma = 2;
        s.nesting = 0;
        s.maxSubLayersMinus1 = 2;
        s.ptl.subLayers = {{true, true}, {true, true}};
        s.lumaMinus8 = 1;
        s.chromaMinus8 = 3;
        rows.push_back({"two sub-layers, profile and level present", s});
    }
    {
        SpsSpec s;
        s.maxSubLayersMinus1 = 6;
        s.ptl.subLayers = {{false, true}, {true, false}, {false, false}, {true, true},
                           {false, true}, {true, false}};
        s.spsId = 3;
        s.lumaMinus8 = 2;
        rows.push_back({"six sub-layers, mixed flags", s});
    }
    {
        SpsSpec s;
        s.maxSubLayersMinus1 = 7; // not allowed by H.265, still read as written
        s.ptl.subLayers = std::vector<std::pair<bool, bool>>(7, {true, true});
        s.spsId = 1;
        rows.push_back({"seven sub-layer entries, one reserved pair", s});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes stream = AnnexB({Sps(row.spec)});
        HEVC_SPS sps = SentinelSps();
        HEVCDecodeSPS(stream.data(), stream.size(), sps);
        ExpectSps(sps, row.spec.spsId, row.spec.chroma, row.spec.lumaMinus8 + 8, row.spec.chromaMinus8 + 8,
                  static_cast<uint8_t>(row.spec.nesting));
    }
}

// Decoding reads exactly to the end of profile_tier_level (VPS) or of
// bit_depth_chroma_minus8 (SPS): a unit cut at that byte decodes, one byte
// less throws the bit reader's message. This pins the number of sub-layer
// bits passed over, 2 x (8 - n) reserved bits included.
TEST(HevcDecode, ReadsExactlyToTheLastElement)
{
    struct Row {
        const char* name;
        unsigned n;
        std::vector<std::pair<bool, bool>> flags;
        uint64_t expectedBits; // VPS bits up to the end of profile_tier_level
    };
    const std::vector<Row> rows = {
        {"no sub-layers: no flags, no reserved bits", 0, {}, 144},
        {"two sub-layers, all present: 4 + 12 + 2 x (88 + 8)", 2, {{true, true}, {true, true}}, 144 + 4 + 12 + 192},
        {"one sub-layer, level only", 1, {{false, true}}, 144 + 2 + 14 + 8},
        {"seven sub-layers, all present: one reserved pair", 7, std::vector<std::pair<bool, bool>>(7, {true, true}),
         144 + 14 + 2 + 7 * 96},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VpsSpec v;
        v.id = 5;
        v.maxSubLayersMinus1 = row.n;
        v.ptl.subLayers = row.flags;
        uint64_t ptlEnd = 0;
        const Bytes rbsp = VpsRbsp(v, &ptlEnd);
        ASSERT_EQ(ptlEnd, row.expectedBits);
        const size_t needed = static_cast<size_t>((ptlEnd + 7) / 8);

        Bytes cut(rbsp.begin(), rbsp.begin() + static_cast<std::ptrdiff_t>(needed));
        Bytes stream = AnnexB({HevcTest::AddEmulationPrevention(cut)});
        HEVC_VPS vps = SentinelVps();
        HEVCDecodeVPS(stream.data(), stream.size(), vps);
        EXPECT_EQ(vps.vps_video_parameter_set_id, 5);
        EXPECT_EQ(vps.vps_max_sub_layers, row.n + 1);
        EXPECT_EQ(vps.vps_temporal_id_nesting_flag, 1);
        ExpectPtl(vps.ptl, v.ptl);

        cut.pop_back();
        stream = AnnexB({HevcTest::AddEmulationPrevention(cut)});
        EXPECT_EQ(ThrownMessage([&] { HEVCDecodeVPS(stream.data(), stream.size(), vps); }),
                  "Bit stream ended before the requested bits");
    }

    SpsSpec s;
    s.chroma = 3;
    s.window = true;
    s.offsets[3] = 2;
    s.lumaMinus8 = 2;
    s.chromaMinus8 = 2;
    uint64_t depthEnd = 0;
    const Bytes rbsp = SpsRbsp(s, &depthEnd);
    Bytes cut(rbsp.begin(), rbsp.begin() + static_cast<std::ptrdiff_t>((depthEnd + 7) / 8));
    // Zero the padding bits of the last byte, so that nothing after
    // bit_depth_chroma_minus8 is in the unit.
    cut.back() = static_cast<uint8_t>(cut.back() & (0xFF << ((8 - depthEnd % 8) % 8)));
    Bytes stream = AnnexB({HevcTest::AddEmulationPrevention(cut)});
    HEVC_SPS sps;
    HEVCDecodeSPS(stream.data(), stream.size(), sps);
    ExpectSps(sps, 0, 3, 10, 10, 1);
    cut.pop_back();
    stream = AnnexB({HevcTest::AddEmulationPrevention(cut)});
    EXPECT_EQ(ThrownMessage([&] { HEVCDecodeSPS(stream.data(), stream.size(), sps); }),
              "Bit stream ended before the requested bits");
}

// Values that need all 32 bits of ue(v), and an emulation prevention byte in
// front of the first field of the VPS.
TEST(HevcDecode, ExtremeValuesAndEmulationPrevention)
{
    SpsSpec s;
    s.spsId = 0xFFFFFFFEu; // the largest codeNum a 32-bit ue(v) holds
    s.chroma = 7;          // out of range, stored as read
    s.width = 0;
    s.lumaMinus8 = 0xFFFFFFF7u; // + 8 wraps to 0xFFFFFFFF
    s.chromaMinus8 = 0xFFFFFFF8u; // + 8 wraps to 0
    const Bytes sps = AnnexB({Sps(s)});
    HEVC_SPS out;
    HEVCDecodeSPS(sps.data(), sps.size(), out);
    ExpectSps(out, 0xFFFFFFFEu, 7, 0xFFFFFFFFu, 0, 1);

    // Header 40 01, then id 0 and flags 0 with max_layers 0: 00 00 forces an
    // 03 before the next byte (00 .. 03 after the zeros).
    BitWriter w;
    w.U(0x4001, 16);
    w.U(0, 4);
    w.U(0, 8); // base-layer flags and vps_max_layers_minus1 all 0
    w.U(0, 3); // one sub-layer
    w.U(0, 1);
    w.U(0x0000, 16); // reserved word, not checked
    PtlSpec p;
    p.profileIdc = 1;
    WritePtl(w, p, 0);
    w.Trailing();
    const Bytes unit = HevcTest::AddEmulationPrevention(w.Data());
    ASSERT_EQ(Bytes(unit.begin(), unit.begin() + 5), Hex("40 01 00 00 03")) << "fixture must hold an 03 early";
    const Bytes vpsStream = AnnexB({unit});
    HEVC_VPS vps;
    HEVCDecodeVPS(vpsStream.data(), vpsStream.size(), vps);
    EXPECT_EQ(vps.vps_video_parameter_set_id, 0);
    EXPECT_EQ(vps.vps_max_sub_layers, 1);
    EXPECT_EQ(vps.vps_temporal_id_nesting_flag, 0);
    ExpectPtl(vps.ptl, p);
}

TEST(HevcDecode, FirstUnitOfItsTypeIsDecoded)
{
    SpsSpec first;
    first.spsId = 2;
    first.lumaMinus8 = 2;
    first.chromaMinus8 = 2;
    SpsSpec second;
    second.spsId = 3;
    second.chroma = 3;
    VpsSpec v1;
    v1.id = 1;
    VpsSpec v2;
    v2.id = 2;
    // An AUD and a one-byte unit (42: the SPS type, but shorter than a
    // header) in front: neither is taken.
    const Bytes stream =
        AnnexB({AUD, Hex("42"), Vps(v1), Sps(first), Vps(v2), Sps(second), X265_PPS, IDR_SLICE});
    HEVC_SPS sps;
    HEVCDecodeSPS(stream.data(), stream.size(), sps);
    ExpectSps(sps, 2, 1, 10, 10, 1);
    HEVC_VPS vps;
    HEVCDecodeVPS(stream.data(), stream.size(), vps);
    EXPECT_EQ(vps.vps_video_parameter_set_id, 1);
}

// Failures before the unit is found leave the record as it was; a unit that
// ends early leaves the members read before the end and zeros elsewhere.
TEST(HevcDecode, Failures)
{
    struct Row {
        const char* name;
        Bytes data;
        std::string vpsMessage;
        std::string spsMessage;
    };
    const std::vector<Row> rows = {
        {"empty", {}, "Not enougth data to determine HEVC header type",
         "Not enougth data to determine HEVC header type"},
        {"three bytes", Hex("00 00 01"), "Not enougth data to determine h264 format type",
         "Not enougth data to determine h264 format type"},
        {"hvcC record", Hex("01 01 60 00 00 00 90 00 00 00 00 00 5d f0 00 fc fd f8 f8 00 00 0f 00"),
         "Finding HEVC NALUs in hvcC is not implemented yet", "Finding HEVC NALUs in hvcC is not implemented yet"},
        {"broken hvcC record", Hex("00 01 60 00 00 00 90 00"), "Finding HEVC NALUs in hvcC is not implemented yet",
         "Finding HEVC NALUs in hvcC is not implemented yet"},
        {"PPS and slice only", AnnexB({X265_PPS, IDR_SLICE}), "Can't find nalu of type 32",
         "Can't find nalu of type 33"},
        {"no start code", Hex("02 40 01 0c 01 ff ff"), "Can't find nalu of type 32", "Can't find nalu of type 33"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HEVC_VPS vps = SentinelVps();
        const HEVC_VPS vpsBefore = vps;
        EXPECT_EQ(ThrownMessage([&] { HEVCDecodeVPS(row.data.data(), row.data.size(), vps); }), row.vpsMessage);
        EXPECT_TRUE(Same(vps, vpsBefore));
        HEVC_SPS sps = SentinelSps();
        const HEVC_SPS spsBefore = sps;
        EXPECT_EQ(ThrownMessage([&] { HEVCDecodeSPS(row.data.data(), row.data.size(), sps); }), row.spsMessage);
        EXPECT_TRUE(Same(sps, spsBefore));
    }

    // An SPS cut inside pic_width_in_luma_samples: the id and the chroma
    // format are kept, the bit depths are zero.
    SpsSpec s;
    s.spsId = 1;
    s.chroma = 2;
    s.width = 100000; // a long code
    Bytes rbsp = SpsRbsp(s);
    rbsp.resize(2 + 1 + 12 + 1);
    const Bytes cut = AnnexB({HevcTest::AddEmulationPrevention(rbsp)});
    HEVC_SPS sps = SentinelSps();
    EXPECT_EQ(ThrownMessage([&] { HEVCDecodeSPS(cut.data(), cut.size(), sps); }),
              "Bit stream ended before the requested bits");
    ExpectSps(sps, 1, 2, 0, 0, 1);

    // A VPS cut inside its profile_tier_level (after the first compatibility
    // byte): what was read is kept, the rest of the profile is zero.
    Bytes vpsUnit(X265_VPS.begin(), X265_VPS.begin() + 8);
    const Bytes vpsCut = AnnexB({vpsUnit});
    HEVC_VPS vps = SentinelVps();
    EXPECT_EQ(ThrownMessage([&] { HEVCDecodeVPS(vpsCut.data(), vpsCut.size(), vps); }),
              "Bit stream ended before the requested bits");
    EXPECT_EQ(vps.vps_max_sub_layers, 1);
    EXPECT_EQ(vps.vps_temporal_id_nesting_flag, 1);
    HEVC_PTL partial;
    partial.general_profile_idc = 3;
    partial.general_profile_compatibility_flags[0] = 0x70;
    EXPECT_TRUE(SamePtl(vps.ptl, partial));
}

// ---------------------------------------------------------------------------
// hvcC building

namespace {

Bytes BuildHvcC(const Bytes& annexB)
{
    const Velkor::SP<const Velkor::IBlob> in = Velkor::BlobFF::Create(annexB.data(), annexB.size());
    const Velkor::SP<const Velkor::IBlob> out = HEVC_Extradata_AnnexBtoHvcC(in);
    EXPECT_NE(out.get(), in.get());
    return Bytes(out->GetData(), out->GetData() + out->GetSize());
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

} // namespace

// VPS 24 bytes, SPS 42, PPS 7 and a slice: 23 + 29 + 47 + 12 = 111 bytes,
// compared whole; the slice is left out, the PPS order does not matter.
TEST(HevcHvcC, RealParameterSetsByteForByte)
{
    ASSERT_EQ(X265_VPS.size(), 24u);
    ASSERT_EQ(X265_SPS.size(), 42u);
    ASSERT_EQ(X265_PPS.size(), 7u);
    const Bytes expected = Concat({
        Hex("01"),                   // configurationVersion
        Hex("03"),                   // profile space 0, tier 0, profile_idc 3
        Hex("70 00 00 00"),          // compatibility flags, as read
        Hex("90 00 00 00 00 00"),    // constraint flags, as read
        Hex("1e"),                   // general_level_idc 30
        Hex("f0 00 fc"),             // min_spatial_segmentation_idc 0, parallelismType 0
        Hex("fd f8 f8"),             // 4:2:0, 8-bit luma and chroma
        Hex("00 00"),                // avgFrameRate
        Hex("0f"),                   // constantFrameRate 0, one layer, nested, 4-byte lengths
        Hex("03"),                   // numOfArrays
        Hex("20 00 01 00 18"), X265_VPS,
        Hex("21 00 01 00 2a"), X265_SPS,
        Hex("22 00 01 00 07"), X265_PPS,
    });
    ASSERT_EQ(expected.size(), 111u);
    EXPECT_EQ(BuildHvcC(AnnexB({X265_VPS, X265_SPS, X265_PPS, IDR_SLICE})), expected);
    EXPECT_EQ(BuildHvcC(AnnexB({X265_PPS, X265_SPS, X265_VPS})), expected);
    // Three-byte start codes and trailing zeros behind the last unit: the
    // scanner's rules give the same units, except that the trailing zero
    // bytes stay with the slice, which is dropped.
    const Bytes mixed = Concat({Hex("00 00 01"), X265_VPS, Hex("00 00 01"), X265_SPS, Hex("00 00 00 01"), X265_PPS,
                                Hex("00 00 01"), IDR_SLICE, Hex("00 00")});
    EXPECT_EQ(BuildHvcC(mixed), expected);
}

TEST(HevcHvcC, ArraysByTypeInFixedOrder)
{
    SpsSpec second;
    second.spsId = 1;
    second.chroma = 3;
    second.lumaMinus8 = 4;
    second.chromaMinus8 = 4;
    const Bytes secondSps = Sps(second);
    const Bytes record = BuildHvcC(
        AnnexB({AUD, SUFFIX_SEI, PREFIX_SEI, X265_SPS, X265_PPS, secondSps, X265_VPS, PREFIX_SEI, IDR_SLICE}));
    bool ok = false;
    const auto arrays = HevcTest::ReadHvccArrays(record.data(), record.size(), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(record[22], 5);
    ASSERT_EQ(arrays.size(), 5u);
    EXPECT_EQ(arrays[0].head, 32);
    EXPECT_EQ(arrays[0].units, std::vector<Bytes>({X265_VPS}));
    EXPECT_EQ(arrays[1].head, 33);
    EXPECT_EQ(arrays[1].units, std::vector<Bytes>({X265_SPS, secondSps}));
    EXPECT_EQ(arrays[2].head, 34);
    EXPECT_EQ(arrays[2].units, std::vector<Bytes>({X265_PPS}));
    EXPECT_EQ(arrays[3].head, 39);
    EXPECT_EQ(arrays[3].units, std::vector<Bytes>({PREFIX_SEI, PREFIX_SEI}));
    EXPECT_EQ(arrays[4].head, 40);
    EXPECT_EQ(arrays[4].units, std::vector<Bytes>({SUFFIX_SEI}));
    // Chroma and bit depths from the first SPS.
    EXPECT_EQ(record[16], 0xFD);
    EXPECT_EQ(record[17], 0xF8);
    EXPECT_EQ(record[18], 0xF8);
}

// Bytes 16 to 18 and 21, from the first SPS and the first VPS.
TEST(HevcHvcC, FormatAndTemporalFields)
{
    struct Row {
        const char* name;
        uint32_t chroma, lumaMinus8, chromaMinus8;
        unsigned subLayersMinus1, nesting;
        Bytes bytes16to18;
        uint8_t byte21;
    };
    const std::vector<Row> rows = {
        {"Main 10", 1, 2, 2, 0, 1, Hex("fd fa fa"), 0x0F},
        {"monochrome 8-bit", 0, 0, 0, 0, 0, Hex("fc f8 f8"), 0x0B},
        {"4:2:2 12-bit luma, 10-bit chroma", 2, 4, 2, 2, 0, Hex("fe fc fa"), 0x1B},
        {"4:4:4 16-bit: the depth ORed in as it is", 3, 8, 8, 6, 1, Hex("ff f8 f8"), 0x3F},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VpsSpec v;
        v.maxSubLayersMinus1 = row.subLayersMinus1;
        v.nesting = row.nesting;
        v.ptl.subLayers = std::vector<std::pair<bool, bool>>(row.subLayersMinus1, {false, false});
        SpsSpec s;
        s.chroma = row.chroma;
        s.lumaMinus8 = row.lumaMinus8;
        s.chromaMinus8 = row.chromaMinus8;
        const Bytes record = BuildHvcC(AnnexB({Vps(v), Sps(s)}));
        ASSERT_GE(record.size(), 23u);
        EXPECT_EQ(Bytes(record.begin() + 16, record.begin() + 19), row.bytes16to18);
        EXPECT_EQ(record[21], row.byte21);
        EXPECT_EQ(record[22], 2) << "no PPS: two arrays";
    }
}

TEST(HevcHvcC, Failures)
{
    const Bytes hvcc = BuildHvcC(AnnexB({X265_VPS, X265_SPS, X265_PPS}));
    struct Row {
        const char* name;
        Bytes data;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"empty", {}, "Not enougth data to determine HEVC header type"},
        {"two bytes", Hex("00 01"), "Not enougth data to determine h264 format type"},
        {"an hvcC record", hvcc, "Finding HEVC NALUs in hvcC is not implemented yet"},
        {"no VPS", AnnexB({X265_SPS, X265_PPS}), "Can't find nalu of type 32"},
        {"neither VPS nor SPS", AnnexB({X265_PPS}), "Can't find nalu of type 32"},
        {"no SPS", AnnexB({X265_VPS, X265_PPS}), "Can't find nalu of type 33"},
        {"VPS cut short", AnnexB({Bytes(X265_VPS.begin(), X265_VPS.begin() + 10), X265_SPS}),
         "Bit stream ended before the requested bits"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ThrownMessage([&] { BuildHvcC(row.data); }), row.message);
    }
    EXPECT_EQ(ThrownMessage([] { HEVC_Extradata_AnnexBtoHvcC(nullptr); }), "No Annex B data to build hvcC from");
}

// The 3- and 16-bit fields at the top of their range: the last value that
// fits is written, the first that does not is refused.
TEST(HevcHvcC, FieldLimits)
{
    VpsSpec seven;
    seven.maxSubLayersMinus1 = 6;
    seven.ptl.subLayers = std::vector<std::pair<bool, bool>>(6, {false, false});
    Bytes record = BuildHvcC(AnnexB({Vps(seven), X265_SPS}));
    EXPECT_EQ((record[21] >> 3) & 7, 7);
    VpsSpec eight = seven;
    eight.maxSubLayersMinus1 = 7;
    eight.ptl.subLayers.push_back({false, false});
    EXPECT_EQ(ThrownMessage([&] { BuildHvcC(AnnexB({Vps(eight), X265_SPS})); }),
              "vps_max_sub_layers of 8 does not fit the hvcC numTemporalLayers field");

    // A prefix SEI of exactly 65535 bytes, then one of 65536.
    Bytes sei = PREFIX_SEI;
    sei.resize(0xFFFF, 0x55);
    record = BuildHvcC(AnnexB({X265_VPS, X265_SPS, sei}));
    bool ok = false;
    auto arrays = HevcTest::ReadHvccArrays(record.data(), record.size(), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(arrays.size(), 3u);
    EXPECT_EQ(arrays[2].units.at(0), sei);
    sei.push_back(0x55);
    EXPECT_EQ(ThrownMessage([&] { BuildHvcC(AnnexB({X265_VPS, X265_SPS, sei})); }),
              "A NAL unit of 65536 bytes or more does not fit an hvcC array");
    // A large slice is dropped, so its size does not matter.
    Bytes slice = IDR_SLICE;
    slice.resize(70000, 0x55);
    EXPECT_EQ(BuildHvcC(AnnexB({X265_VPS, X265_SPS, slice})).size(), 23u + 29u + 47u);

    // 65535 PPS units, then 65536.
    std::vector<Bytes> units = {X265_VPS, X265_SPS};
    units.insert(units.end(), 0xFFFF, X265_PPS);
    record = BuildHvcC(AnnexB(units));
    arrays = HevcTest::ReadHvccArrays(record.data(), record.size(), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(arrays.size(), 3u);
    EXPECT_EQ(arrays[2].units.size(), 0xFFFFu);
    units.push_back(X265_PPS);
    EXPECT_EQ(ThrownMessage([&] { BuildHvcC(AnnexB(units)); }),
              "More than 65535 NAL units of one type do not fit an hvcC array");
}

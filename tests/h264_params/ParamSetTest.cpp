// H.264 SPS and PPS decoding: byte-level fixtures, the High-profile block,
// the bounded counts, and what a failure leaves in the record.

#include <gtest/gtest.h>

#include "H264TestUtil.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "RecordsTestUtil.h"

using namespace Velkor::Proc::CodecParsers;
using namespace H264Test;
using ParsersTest::Hex;
using RecordsTest::MessageOf;

namespace {

const char* const BIT_END = "Bit stream ended before the requested bits";

SPS_decoded Sps(const Bytes& b)
{
    SPS_decoded sps;
    DecodeSPS(b.data(), b.size(), sps);
    return sps;
}

PPS_decoded Pps(const Bytes& b)
{
    PPS_decoded pps;
    DecodePPS(b.data(), b.size(), pps);
    return pps;
}

// A record with every member away from its default, to show what a call
// overwrites and what it leaves.
SPS_decoded DirtySps()
{
    SPS_decoded s;
    s.profile_idc = 1;
    s.seq_parameter_set_id = 9;
    s.offset_for_ref_frame = {1, 2, 3};
    s.pic_width_in_mbs_minus1 = 77;
    s.vui.sar_width = 5;
    s.vui.nal_hrd_parameters.cbr_flag = {1};
    s.chroma_format_idc = 2;
    s.seq_scaling_matrix_present_flag = 1;
    return s;
}

// Baseline 320x240, from the records issue's examples.
const Bytes BASELINE = Hex("00 00 00 01 67 42 C0 1E DA 05 07 E4");

SPS_decoded ExpectedBaseline()
{
    SPS_decoded e;
    e.profile_idc = 66;
    e.constraint_set0_flag = 1;
    e.constraint_set1_flag = 1;
    e.level_idc = 30;
    e.pic_order_cnt_type = 2;
    e.max_num_ref_frames = 1;
    e.pic_width_in_mbs_minus1 = 19;
    e.pic_height_in_map_units_minus1 = 14;
    e.frame_mbs_only_flag = 1;
    e.direct_8x8_inference_flag = 1;
    e.chroma_format_idc = 1; // inferred for profiles without the block
    return e;
}

// SPS fields up to seq_parameter_set_id for a profile.
BitWriter SpsStart(uint8_t profile, uint32_t id = 0)
{
    BitWriter w;
    w.u(8, profile).u(8, 0).u(8, 40).ue(id);
    return w;
}

// From log2_max_frame_num_minus4 to the end: frame numbering, POC type 0,
// 1280x720 progressive, no cropping, no VUI.
BitWriter& SpsRest(BitWriter& w)
{
    return w.ue(1).ue(0).ue(2).ue(4).flag(false).ue(79).ue(44).flag(true).flag(true).flag(false).flag(false);
}

void ExpectRest(const SPS_decoded& s)
{
    EXPECT_EQ(s.log2_max_frame_num_minus4, 1u);
    EXPECT_EQ(s.pic_order_cnt_type, 0u);
    EXPECT_EQ(s.log2_max_pic_order_cnt_lsb_minus4, 2u);
    EXPECT_EQ(s.max_num_ref_frames, 4u);
    EXPECT_EQ(s.pic_width_in_mbs_minus1, 79u);
    EXPECT_EQ(s.pic_height_in_map_units_minus1, 44u);
    EXPECT_EQ(s.frame_mbs_only_flag, 1);
    EXPECT_EQ(s.direct_8x8_inference_flag, 1);
    EXPECT_EQ(s.vui_parameters_present_flag, 0);
}

} // namespace

TEST(DecodeSPS, BaselineFixture)
{
    SPS_decoded sps = DirtySps();
    DecodeSPS(BASELINE.data(), BASELINE.size(), sps);
    ExpectSameSps(sps, ExpectedBaseline());

    // The same SPS in an avcC record (with a PPS after it) decodes the same.
    const Bytes record = Hex("01 42 C0 1E FF E1 00 08 67 42 C0 1E DA 05 07 E4 01 00 04 68 CE 3C 80");
    ExpectSameSps(Sps(record), ExpectedBaseline());
}

TEST(DecodeSPS, MainWithVuiFixture)
{
    const Bytes b = Hex("00 00 00 01 67 4D 40 1F 4E 52 00 A0 0B 7F 2F FE 00 08 00 06 20 00 00 7D 20 00 1D 4C 10 80");
    SPS_decoded e;
    e.profile_idc = 77;
    e.constraint_set1_flag = 1;
    e.level_idc = 31;
    e.seq_parameter_set_id = 1;
    e.log2_max_frame_num_minus4 = 2;
    e.log2_max_pic_order_cnt_lsb_minus4 = 4;
    e.max_num_ref_frames = 3;
    e.pic_width_in_mbs_minus1 = 79;
    e.pic_height_in_map_units_minus1 = 44;
    e.frame_mbs_only_flag = 1;
    e.direct_8x8_inference_flag = 1;
    e.frame_cropping_flag = 1;
    e.frame_crop_bottom_offset = 4;
    e.vui_parameters_present_flag = 1;
    e.vui.aspect_ratio_info_present_flag = 1;
    e.vui.aspect_ratio_idc = 255;
    e.vui.sar_width = 4;
    e.vui.sar_height = 3;
    e.vui.timing_info_present_flag = 1;
    e.vui.num_units_in_tick = 1001;
    e.vui.time_scale = 60000;
    e.vui.fixed_frame_rate_flag = 1;
    e.chroma_format_idc = 1;
    ExpectSameSps(Sps(b), e);
}

// Every VUI branch, both HRD sets, pic_order_cnt_type 1, interlaced coding
// and emulation prevention bytes in the stored unit (the all-zero runs of
// the cropping offsets and HRD values).
TEST(DecodeSPS, EveryBranchThroughEmulationPrevention)
{
    BitWriter w = SpsStart(77, 31);
    w.ue(12).ue(1);                          // log2_max_frame_num_minus4, pic_order_cnt_type 1
    w.flag(true).se(-7).se(300).ue(3);       // delta_pic_order_always_zero_flag, offsets, cycle of 3
    w.se(1).se(-2).se(-100000);              // offset_for_ref_frame
    w.ue(16).flag(true).ue(119).ue(33);      // max_num_ref_frames, gaps, 1920x1088 fields
    w.flag(false).flag(true);                // frame_mbs_only_flag 0, mb_adaptive_frame_field_flag
    w.flag(false).flag(true).ue(0).ue(0).ue(0).ue(0); // direct_8x8, cropping with zero offsets
    w.flag(true);                                     // vui_parameters_present_flag
    w.flag(true).u(8, 3);                              // aspect_ratio_idc 3 (no SAR fields)
    w.flag(true).flag(true);                           // overscan
    w.flag(true).u(3, 5).flag(true).flag(true).u(8, 9).u(8, 16).u(8, 0); // video signal, colour
    w.flag(true).ue(2).ue(5);                          // chroma_loc_info
    w.flag(true).u(32, 0).u(32, 0x80000001).flag(false); // timing
    w.flag(true).ue(1).u(4, 3).u(4, 15);               // NAL HRD: two schedules
    w.ue(0).ue(0).flag(false).ue(4999).ue(0xFFFFFFFE).flag(true);
    w.u(5, 23).u(5, 0).u(5, 31).u(5, 24);
    w.flag(true).ue(0).u(4, 0).u(4, 0).ue(0).ue(0).flag(false).u(5, 0).u(5, 0).u(5, 0).u(5, 0); // VCL HRD
    w.flag(true).flag(true).flag(true);                // low_delay, pic_struct, bitstream_restriction
    w.flag(false).ue(2).ue(1).ue(16).ue(15).ue(2).ue(4);
    const Bytes rbsp = w.Rbsp();
    const Bytes unit = Emulate(rbsp);
    ASSERT_GT(unit.size(), rbsp.size()) << "the fixture must hold emulation prevention bytes";

    SPS_decoded e;
    e.profile_idc = 77;
    e.level_idc = 40;
    e.seq_parameter_set_id = 31;
    e.log2_max_frame_num_minus4 = 12;
    e.pic_order_cnt_type = 1;
    e.delta_pic_order_always_zero_flag = 1;
    e.offset_for_non_ref_pic = -7;
    e.offset_for_top_to_bottom_field = 300;
    e.num_ref_frames_in_pic_order_cnt_cycle = 3;
    e.offset_for_ref_frame = {1, -2, -100000};
    e.max_num_ref_frames = 16;
    e.gaps_in_frame_num_value_allowed_flag = 1;
    e.pic_width_in_mbs_minus1 = 119;
    e.pic_height_in_map_units_minus1 = 33;
    e.mb_adaptive_frame_field_flag = 1;
    e.frame_cropping_flag = 1;
    e.vui_parameters_present_flag = 1;
    VUI_decoded& v = e.vui;
    v.aspect_ratio_info_present_flag = 1;
    v.aspect_ratio_idc = 3;
    v.overscan_info_present_flag = 1;
    v.overscan_appropriate_flag = 1;
    v.video_signal_type_present_flag = 1;
    v.video_format = 5;
    v.video_full_range_flag = 1;
    v.colour_description_present_flag = 1;
    v.colour_primaries = 9;
    v.transfer_characteristics = 16;
    v.chroma_loc_info_present_flag = 1;
    v.chroma_sample_loc_type_top_field = 2;
    v.chroma_sample_loc_type_bottom_field = 5;
    v.timing_info_present_flag = 1;
    v.time_scale = 0x80000001;
    v.nal_hrd_parameters_present_flag = 1;
    v.nal_hrd_parameters.cpb_cnt_minus1 = 1;
    v.nal_hrd_parameters.bit_rate_scale = 3;
    v.nal_hrd_parameters.cpb_size_scale = 15;
    v.nal_hrd_parameters.bit_rate_value_minus1 = {0, 4999};
    v.nal_hrd_parameters.cpb_size_value_minus1 = {0, 0xFFFFFFFE};
    v.nal_hrd_parameters.cbr_flag = {0, 1};
    v.nal_hrd_parameters.initial_cpb_removal_delay_length_minus1 = 23;
    v.nal_hrd_parameters.dpb_output_delay_length_minus1 = 31;
    v.nal_hrd_parameters.time_offset_length = 24;
    v.vcl_hrd_parameters_present_flag = 1;
    v.vcl_hrd_parameters.bit_rate_value_minus1 = {0};
    v.vcl_hrd_parameters.cpb_size_value_minus1 = {0};
    v.vcl_hrd_parameters.cbr_flag = {0};
    v.low_delay_hrd_flag = 1;
    v.pic_struct_present_flag = 1;
    v.bitstream_restriction_flag = 1;
    v.max_bytes_per_pic_denom = 2;
    v.max_bits_per_mb_denom = 1;
    v.log2_max_mv_length_horizontal = 16;
    v.log2_max_mv_length_vertical = 15;
    v.max_num_reorder_frames = 2;
    v.max_dec_frame_buffering = 4;
    e.chroma_format_idc = 1;
    ExpectSameSps(Sps(AnnexB(0x67, unit)), e);
}

// For the profiles that put chroma_format_idc, the bit depths and the
// scaling matrices after seq_parameter_set_id, that block is read (so the
// members after it are right) and kept; other profiles infer 4:2:0.
TEST(DecodeSPS, HighProfileBlock)
{
    for (uint8_t profile : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}) {
        SCOPED_TRACE(unsigned{profile});
        BitWriter w = SpsStart(profile, 2);
        w.ue(2).ue(2).ue(2).flag(false).flag(false); // 4:2:2, 10 bit, no bypass, no matrices
        const SPS_decoded s = Sps(AnnexB(0x67, Emulate(SpsRest(w).Rbsp())));
        EXPECT_EQ(s.seq_parameter_set_id, 2u);
        EXPECT_EQ(s.chroma_format_idc, 2u);
        EXPECT_EQ(s.bit_depth_luma_minus8, 2u);
        EXPECT_EQ(s.bit_depth_chroma_minus8, 2u);
        ExpectRest(s);
    }
    for (uint8_t profile : {66, 77, 88, 99, 101}) {
        SCOPED_TRACE(unsigned{profile});
        BitWriter w = SpsStart(profile, 2);
        const SPS_decoded s = Sps(AnnexB(0x67, Emulate(SpsRest(w).Rbsp())));
        EXPECT_EQ(s.chroma_format_idc, 1u);
        EXPECT_EQ(s.bit_depth_luma_minus8, 0u);
        ExpectRest(s);
    }
}

// 4:4:4 with separate colour planes and twelve scaling-list flags, lists
// of both sizes, one that ends early through a delta making nextScale 0
// (7.3.2.1.1.1), and deltas that wrap modulo 256.
TEST(DecodeSPS, HighProfileScalingMatrices)
{
    BitWriter w = SpsStart(244, 0);
    w.ue(3).flag(true).ue(6).ue(4).flag(true).flag(true); // chroma 3, separate planes, 14/12 bit, bypass, matrices
    w.flag(true); // list 0 (4x4): 16 deltas
    for (int j = 0; j < 16; ++j) {
        w.se(j % 2 == 0 ? 5 : -5);
    }
    w.flag(true).se(-8);    // list 1: first delta makes nextScale 0; the rest repeat lastScale
    w.flag(false).flag(false).flag(false).flag(false);
    w.flag(true); // list 6 (8x8): 64 deltas of 7, wrapping through 256 without reaching 0
    for (int j = 0; j < 64; ++j) {
        w.se(7);
    }
    for (int i = 7; i < 12; ++i) {
        w.flag(i == 11);
    }
    w.se(-8); // list 11 ends at once
    const SPS_decoded s = Sps(AnnexB(0x67, Emulate(SpsRest(w).Rbsp())));
    EXPECT_EQ(s.chroma_format_idc, 3u);
    EXPECT_EQ(s.separate_colour_plane_flag, 1);
    EXPECT_EQ(s.bit_depth_luma_minus8, 6u);
    EXPECT_EQ(s.bit_depth_chroma_minus8, 4u);
    EXPECT_EQ(s.qpprime_y_zero_transform_bypass_flag, 1);
    EXPECT_EQ(s.seq_scaling_matrix_present_flag, 1);
    ExpectRest(s);

    // With 4:2:0 only eight list flags follow.
    BitWriter w8 = SpsStart(100, 0);
    w8.ue(1).ue(0).ue(0).flag(false).flag(true);
    for (int i = 0; i < 8; ++i) {
        w8.flag(false);
    }
    const SPS_decoded s8 = Sps(AnnexB(0x67, Emulate(SpsRest(w8).Rbsp())));
    EXPECT_EQ(s8.chroma_format_idc, 1u);
    EXPECT_EQ(s8.separate_colour_plane_flag, 0);
    ExpectRest(s8);
}

TEST(DecodePPS, Fixtures)
{
    PPS_decoded simple;
    simple.deblocking_filter_control_present_flag = 1;
    ExpectSamePps(Pps(Hex("00 00 00 01 68 CE 3C 80")), simple);

    PPS_decoded foreground;
    foreground.pic_parameter_set_id = 1;
    foreground.entropy_coding_mode_flag = 1;
    foreground.num_slice_groups_minus1 = 1;
    foreground.slice_group_map_type = 2;
    foreground.top_left = {0};
    foreground.bottom_right = {5};
    foreground.num_ref_idx_l0_default_active_minus1 = 2;
    foreground.weighted_pred_flag = 1;
    foreground.weighted_bipred_idc = 1;
    foreground.pic_init_qp_minus26 = -3;
    foreground.chroma_qp_index_offset = 2;
    foreground.deblocking_filter_control_present_flag = 1;
    foreground.constrained_intra_pred_flag = 1;
    ExpectSamePps(Pps(Hex("00 00 01 68 59 39 9E 9E 4D")), foreground);

    const PPS_decoded explicitMap = Pps(Hex("00 00 01 68 C6 72 0C E3 88"));
    EXPECT_EQ(explicitMap.num_slice_groups_minus1, 2u);
    EXPECT_EQ(explicitMap.slice_group_map_type, 6u);
    EXPECT_EQ(explicitMap.pic_size_in_map_units_minus1, 3u);
    EXPECT_EQ(explicitMap.slice_group_id, (std::vector<uint32_t>{0, 1, 2, 1}));
}

// Every slice-group map type, with interleaved top_left / bottom_right
// reads, the u(v) width for each group count, and the fields after them.
TEST(DecodePPS, SliceGroupMapTypes)
{
    const auto tail = [](BitWriter& w) {
        w.ue(3).ue(1).flag(true).u(2, 2).se(-26).se(25).se(-12).flag(true).flag(false).flag(true);
    };
    const auto expectTail = [](const PPS_decoded& p) {
        EXPECT_EQ(p.num_ref_idx_l0_default_active_minus1, 3u);
        EXPECT_EQ(p.num_ref_idx_l1_default_active_minus1, 1u);
        EXPECT_EQ(p.weighted_pred_flag, 1);
        EXPECT_EQ(p.weighted_bipred_idc, 2);
        EXPECT_EQ(p.pic_init_qp_minus26, -26);
        EXPECT_EQ(p.pic_init_qs_minus26, 25);
        EXPECT_EQ(p.chroma_qp_index_offset, -12);
        EXPECT_EQ(p.deblocking_filter_control_present_flag, 1);
        EXPECT_EQ(p.constrained_intra_pred_flag, 0);
        EXPECT_EQ(p.redundant_pic_cnt_present_flag, 1);
    };
    const auto start = [](uint32_t groupsMinus1, uint32_t mapType) {
        BitWriter w;
        w.ue(255).ue(31).flag(false).flag(true).ue(groupsMinus1).ue(mapType);
        return w;
    };
    {
        SCOPED_TRACE("type 0: one run per group");
        BitWriter w = start(3, 0);
        w.ue(10).ue(20).ue(30).ue(40);
        tail(w);
        const PPS_decoded p = Pps(AnnexB(0x68, Emulate(w.Rbsp())));
        EXPECT_EQ(p.pic_parameter_set_id, 255u);
        EXPECT_EQ(p.seq_parameter_set_id, 31u);
        EXPECT_EQ(p.bottom_field_pic_order_in_frame_present_flag, 1);
        EXPECT_EQ(p.run_length_minus1, (std::vector<uint32_t>{10, 20, 30, 40}));
        expectTail(p);
    }
    {
        SCOPED_TRACE("type 2: top_left and bottom_right interleaved");
        BitWriter w = start(2, 2);
        w.ue(1).ue(2).ue(3).ue(4);
        tail(w);
        const PPS_decoded p = Pps(AnnexB(0x68, Emulate(w.Rbsp())));
        EXPECT_EQ(p.top_left, (std::vector<uint32_t>{1, 3}));
        EXPECT_EQ(p.bottom_right, (std::vector<uint32_t>{2, 4}));
        expectTail(p);
    }
    for (uint32_t type : {3u, 4u, 5u}) {
        SCOPED_TRACE("types 3 to 5: change direction and rate");
        BitWriter w = start(1, type);
        w.flag(true).ue(99);
        tail(w);
        const PPS_decoded p = Pps(AnnexB(0x68, Emulate(w.Rbsp())));
        EXPECT_EQ(p.slice_group_map_type, type);
        EXPECT_EQ(p.slice_group_change_direction_flag, 1);
        EXPECT_EQ(p.slice_group_change_rate_minus1, 99u);
        expectTail(p);
    }
    for (uint32_t groupsMinus1 = 1; groupsMinus1 <= 7; ++groupsMinus1) {
        SCOPED_TRACE("type 6 with " + std::to_string(groupsMinus1 + 1) + " groups");
        const unsigned bits = groupsMinus1 == 1 ? 1 : groupsMinus1 <= 3 ? 2 : 3;
        BitWriter w = start(groupsMinus1, 6);
        w.ue(4);
        std::vector<uint32_t> ids;
        for (uint32_t i = 0; i < 5; ++i) {
            ids.push_back((i * 5 + 1) % (groupsMinus1 + 1));
            w.u(bits, ids.back());
        }
        tail(w);
        const PPS_decoded p = Pps(AnnexB(0x68, Emulate(w.Rbsp())));
        EXPECT_EQ(p.slice_group_id, ids);
        expectTail(p);
    }
    for (uint32_t type : {1u, 7u, 1000u}) {
        SCOPED_TRACE("types 1 and 7 and above: nothing more");
        BitWriter w = start(1, type);
        tail(w);
        const PPS_decoded p = Pps(AnnexB(0x68, Emulate(w.Rbsp())));
        EXPECT_EQ(p.slice_group_map_type, type);
        expectTail(p);
    }
}

// Counts that size lists: the last value H.264 allows decodes, the first
// one beyond is refused before anything is allocated from it.
TEST(DecodeLimits, CountsThatSizeLists)
{
    const auto pocCycle = [](uint32_t count, uint32_t written) {
        BitWriter w = SpsStart(66);
        w.ue(0).ue(1).flag(false).se(0).se(0).ue(count);
        for (uint32_t i = 0; i < written; ++i) {
            w.se(-1);
        }
        w.ue(4).flag(false).ue(79).ue(44).flag(true).flag(true).flag(false).flag(false);
        return AnnexB(0x67, Emulate(w.Rbsp()));
    };
    EXPECT_EQ(Sps(pocCycle(255, 255)).offset_for_ref_frame, std::vector<int32_t>(255, -1));
    EXPECT_EQ(MessageOf([&] { Sps(pocCycle(256, 256)); }),
              "num_ref_frames_in_pic_order_cnt_cycle is out of range (at most 255)");
    EXPECT_EQ(MessageOf([&] { Sps(pocCycle(0xFFFFFFFE, 0)); }),
              "num_ref_frames_in_pic_order_cnt_cycle is out of range (at most 255)");

    // An SPS with VUI whose only HRD set has cpb_cnt_minus1 + 1 schedules.
    const auto hrdSps = [](uint32_t cpbCntMinus1) {
        BitWriter w = SpsStart(66);
        w.ue(1).ue(0).ue(2).ue(4).flag(false).ue(79).ue(44).flag(true).flag(true).flag(false).flag(true);
        w.flag(false).flag(false).flag(false).flag(false).flag(false); // VUI up to timing
        w.flag(true).ue(cpbCntMinus1).u(4, 0).u(4, 0);
        for (uint32_t i = 0; i <= cpbCntMinus1 && i < 64; ++i) {
            w.ue(i).ue(i).flag(i % 2 == 1);
        }
        w.u(20, 0).flag(false).flag(false).flag(false).flag(false);
        return AnnexB(0x67, Emulate(w.Rbsp()));
    };
    const SPS_decoded s31 = Sps(hrdSps(31));
    EXPECT_EQ(s31.vui.nal_hrd_parameters.cpb_cnt_minus1, 31u);
    EXPECT_EQ(s31.vui.nal_hrd_parameters.bit_rate_value_minus1.size(), 32u);
    EXPECT_EQ(s31.vui.nal_hrd_parameters.cbr_flag.back(), 1);
    EXPECT_EQ(MessageOf([&] { Sps(hrdSps(32)); }), "cpb_cnt_minus1 is out of range (at most 31)");

    const auto groups = [](uint32_t groupsMinus1) {
        BitWriter w;
        w.ue(0).ue(0).flag(false).flag(false).ue(groupsMinus1).ue(1);
        w.ue(0).ue(0).flag(false).u(2, 0).se(0).se(0).se(0).flag(false).flag(false).flag(false);
        return AnnexB(0x68, Emulate(w.Rbsp()));
    };
    EXPECT_EQ(Pps(groups(7)).num_slice_groups_minus1, 7u);
    EXPECT_EQ(MessageOf([&] { Pps(groups(8)); }), "num_slice_groups_minus1 is out of range (at most 7)");
    EXPECT_EQ(MessageOf([&] { Pps(groups(0xFFFFFFFE)); }), "num_slice_groups_minus1 is out of range (at most 7)");
}

// pic_size_in_map_units_minus1 + 1 entries of one bit each must fit in the
// bits that remain: exactly as many as remain are read (and the PPS then
// ends before its later fields), one more is refused unread.
TEST(DecodeLimits, SliceGroupIdsBoundedByTheData)
{
    const auto pps = [](uint32_t picSizeMinus1, size_t totalBytes) {
        BitWriter w;
        w.ue(0).ue(0).flag(false).flag(false).ue(1).ue(6).ue(picSizeMinus1);
        const size_t prefix = w.Size();
        while (w.Size() < totalBytes * 8) {
            w.flag(true);
        }
        return std::make_pair(prefix, AnnexB(0x68, w.Raw()));
    };
    // Remaining bits: 8 * 16 minus the prefix; 100 to 127 share their ue(v) length.
    const size_t remaining = 16 * 8 - pps(100, 16).first;
    ASSERT_GE(remaining, 101u);
    ASSERT_LE(remaining, 127u);
    EXPECT_EQ(MessageOf([&] { Pps(pps(static_cast<uint32_t>(remaining - 1), 16).second); }), BIT_END);
    EXPECT_EQ(MessageOf([&] { Pps(pps(static_cast<uint32_t>(remaining), 16).second); }),
              "pic_size_in_map_units_minus1 is larger than the parameter set can hold");
    EXPECT_EQ(MessageOf([&] { Pps(pps(0xFFFFFFFF, 16).second); }),
              "pic_size_in_map_units_minus1 is larger than the parameter set can hold");

    // The accepted case did read every entry before running out.
    PPS_decoded p;
    const Bytes b = pps(static_cast<uint32_t>(remaining - 1), 16).second;
    EXPECT_EQ(MessageOf([&] { DecodePPS(b.data(), b.size(), p); }), BIT_END);
    EXPECT_EQ(p.slice_group_id, std::vector<uint32_t>(remaining, 1));
}

TEST(DecodeSPS, OverwritesEarlierValues)
{
    SPS_decoded sps = DirtySps();
    DecodeSPS(BASELINE.data(), BASELINE.size(), sps);
    ExpectSameSps(sps, ExpectedBaseline());

    PPS_decoded pps;
    pps.run_length_minus1 = {1, 2};
    pps.slice_group_id = {3};
    pps.pic_init_qp_minus26 = 7;
    const Bytes b = Hex("00 00 00 01 68 CE 3C 80");
    DecodePPS(b.data(), b.size(), pps);
    PPS_decoded e;
    e.deblocking_filter_control_present_flag = 1;
    ExpectSamePps(pps, e);
}

// A failure before the unit is found leaves the record untouched; one while
// reading leaves the members read so far and defaults for the rest.
TEST(DecodeSPS, Failures)
{
    struct Case {
        const char* name;
        Bytes data;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"empty buffer", {}, "Not enougth data to determine h264 header type"},
        {"PPS only", Hex("00 00 00 01 68 CE 3C 80"), "Can't find nalu of type 7"},
        {"one-byte SPS", Hex("00 00 00 01 67 00 00 01 68 CE"), "Can't find nalu of type 7"},
        {"bare unit without start code", Hex("67 42 C0 1E DA 05 07 E4"), "Can't find nalu of type 7"},
        {"avcC of six bytes", Hex("01 42 C0 1E FF E1"), "avcC header is too small"},
        {"avcC whose SPS runs past the end", Hex("01 42 C0 1E FF E1 00 09 67 42 C0 1E DA 05 07 E4"),
         "avcC header has wrong structure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SPS_decoded sps = DirtySps();
        EXPECT_EQ(MessageOf([&] { DecodeSPS(c.data.data(), c.data.size(), sps); }), c.message);
        ExpectSameSps(sps, DirtySps());
    }

    PPS_decoded pps;
    pps.top_left = {4};
    const Bytes spsOnly = BASELINE;
    EXPECT_EQ(MessageOf([&] { DecodePPS(spsOnly.data(), spsOnly.size(), pps); }), "Can't find nalu of type 8");
    EXPECT_EQ(pps.top_left, std::vector<uint32_t>{4});

    // Cut after level_idc: the record was reset, the first fields are set.
    SPS_decoded cut = DirtySps();
    const Bytes truncated = Hex("00 00 00 01 67 64 00 1F");
    EXPECT_EQ(MessageOf([&] { DecodeSPS(truncated.data(), truncated.size(), cut); }), BIT_END);
    SPS_decoded e;
    e.profile_idc = 100;
    e.level_idc = 31;
    ExpectSameSps(cut, e);
}

// With several SPS the first in list order is decoded: for an avcC record
// its first SPS entry, for Annex B the first in stream order, also when a
// PPS or a too-short SPS stands before it.
TEST(DecodeSPS, FirstInListOrder)
{
    const Bytes second = Hex("67 4D 40 1F 4E 52 00 A0 0B 7F 2F FE 00 08 00 06 20 00 00 7D 20 00 1D 4C 10 80");
    Bytes annexB = Concat({Hex("00 00 01 68 CE 3C 80 00 00 01 67"), BASELINE, AnnexB(second[0], Bytes(second.begin() + 1, second.end()))});
    EXPECT_EQ(Sps(annexB).profile_idc, 66);

    Bytes record = Hex("01 4D 40 1F FF E2");
    record.push_back(0);
    record.push_back(static_cast<uint8_t>(second.size()));
    record.insert(record.end(), second.begin(), second.end());
    record.insert(record.end(), {0x00, 0x08, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xE4, 0x00});
    EXPECT_EQ(Sps(record).profile_idc, 77);
}

// The SPS that DecodeSPS picks out of Annex B data is the one a full
// FindAnnexBNalus listing gives first (2 bytes or more, type 7), with the
// same bounds: checked on payloads built from start codes of both widths,
// runs of zero bytes, too-short SPS units and real SPS bodies.
TEST(DecodeSPS, PicksTheUnitTheScannerLists)
{
    const std::vector<Bytes> pieces = {
        Hex("00 00 01"), Hex("00 00 00 01"), Hex("00"), Hex("00 00"), Hex("67"), Hex("67 00"),
        Hex("68 CE 3C 80"), Hex("42 C0 1E DA 05 07 E4"), Hex("64 00 1F AC"), Hex("06 05"), Hex("01"), Hex("27 4D")};
    const auto describe = [](const Bytes& b) {
        try {
            const SPS_decoded s = Sps(b);
            return std::to_string(s.profile_idc) + "/" + std::to_string(s.level_idc) + "/" +
                   std::to_string(s.pic_width_in_mbs_minus1) + "/" + std::to_string(s.frame_cropping_flag);
        } catch (const std::exception& e) {
            return Velkor::GetDescription(e);
        }
    };
    unsigned seed = 7;
    for (int i = 0; i < 20000; ++i) {
        Bytes payload;
        const int count = 1 + static_cast<int>(seed % 9);
        for (int k = 0; k < count; ++k) {
            seed = seed * 1103515245u + 12345u;
            const Bytes& piece = pieces[(seed >> 16) % pieces.size()];
            payload.insert(payload.end(), piece.begin(), piece.end());
        }
        if (payload[0] == 0x01) {
            continue; // an avcC record
        }
        std::vector<std::pair<const uint8_t*, size_t>> units;
        FindAnnexBNalus(payload.data(), payload.size(), units);
        Bytes reference;
        for (const auto& u : units) {
            if (u.second >= 2 && (u.first[0] & 0x1F) == 7) {
                reference = Concat({Hex("00 00 00 01"), Bytes(u.first, u.first + u.second)});
                break;
            }
        }
        const std::string expected = reference.empty() ? "Can't find nalu of type 7" : describe(reference);
        ASSERT_EQ(describe(payload), expected) << "payload " << i;
    }
}

// Differential check of DecodeSPS and DecodePPS against GStreamer's H.264
// parser (gst_h264_parser_parse_sps / _pps) on real streams: x264 clips of
// every profile and coding tool that changes the parameter sets, and the
// corpus's H.264 stream when VELKOR_CORPUS is set. Every member the two
// records have in common is compared.
//
// Where the two define a member differently it is compared where both
// define it the same way:
// - video_format, colour_primaries, transfer_characteristics and
//   matrix_coefficients when their presence flag is 0: GStreamer stores the
//   value H.264 infers (5, and 2 for "unspecified"), our records keep what
//   was coded and leave the member at 0. They are compared when present;
//   when absent ours must be 0. Every other member is compared always.
// - HRD lists: GStreamer has fixed arrays of 32, ours hold
//   cpb_cnt_minus1 + 1 entries; the entries that exist are compared.
// - The PPS: GStreamer reads past redundant_pic_cnt_present_flag
//   (transform_8x8_mode_flag and on), ours stops there; those members are
//   not in common. GStreamer's narrower member types (guint8 for several
//   ue(v) values) hold every value these streams carry.

#include <gtest/gtest.h>

// The define has to stand before the include: the header tests it and otherwise emits a warning.
#define GST_USE_UNSTABLE_API 1 // the H.264 parser API is marked unstable
#include <gst/codecparsers/gsth264parser.h>

#include <string>
#include <vector>

#include "H264TestUtil.h"
#include "X264Clips.h"

using namespace Velkor::Proc::CodecParsers;
using H264Test::Bytes;
using H264Test::ClipSpec;

namespace {

// The first SPS and the first PPS as GStreamer parses them.
struct GstRecords {
    // Both flags record that a unit was found and handed to the parser, not that it parsed well. A
    // parse error is reported by the EXPECT in ParseWithGst, and the comparison still goes ahead.
    bool haveSps = false;
    bool havePps = false;
    GstH264SPS sps{};
    GstH264PPS pps{};
    int ppsSpsId = -1; // pps.sequence points into the parser, which is gone
};

// Walks the Annex B stream unit by unit until one SPS and one PPS are recorded or the data ends.
// The parser is freed before returning, but the two records belong to the caller, who has to clear
// them.
GstRecords ParseWithGst(const Bytes& stream)
{
    GstRecords out;
    GstH264NalParser* parser = gst_h264_nal_parser_new();
    guint offset = 0;
    while (!(out.haveSps && out.havePps)) {
        GstH264NalUnit nalu{};
        const GstH264ParserResult r =
            gst_h264_parser_identify_nalu(parser, stream.data(), offset, stream.size(), &nalu);
        // NO_NAL_END means that the unit runs to the end of the data with no start code after it.
        // Such a unit is still usable, so it is examined below before the loop ends. With any
        // other result the loop stops and the flags tell the caller what was missing.
        if (r != GST_H264_PARSER_OK && r != GST_H264_PARSER_NO_NAL_END) {
            break;
        }
        // Only the first SPS is parsed. A PPS that precedes it is passed over, so a stream with
        // its PPS first and no later one ends with havePps false.
        if (nalu.type == GST_H264_NAL_SPS && !out.haveSps) {
            EXPECT_EQ(gst_h264_parser_parse_sps(parser, &nalu, &out.sps), GST_H264_PARSER_OK);
            out.haveSps = true;
        } else if (nalu.type == GST_H264_NAL_PPS && out.haveSps && !out.havePps) {
            // The PPS parse needs its SPS parsed first in the same parser.
            EXPECT_EQ(gst_h264_parser_parse_pps(parser, &nalu, &out.pps), GST_H264_PARSER_OK);
            // The id has to be copied while the parser is alive. The fallback -1 can't equal a
            // coded id, so an unresolved reference shows up as a mismatch in ComparePps.
            out.ppsSpsId = out.pps.sequence != nullptr ? out.pps.sequence->id : -1;
            out.havePps = true;
        }
        if (r == GST_H264_PARSER_NO_NAL_END) {
            break;
        }
        // The offset in nalu is that of the unit's header byte within the whole stream, so adding
        // the size gives the first byte after the unit, where the next search begins. Without this
        // step the same unit would be found again and again.
        offset = nalu.offset + nalu.size;
    }
    gst_h264_nal_parser_free(parser);
    return out;
}

// The casts bring the differing member widths to one type and make byte-sized members print as
// numbers instead of characters. The stringized argument names the member in the failure text,
// which matters in functions this repetitive.
#define SAME(ours, theirs) EXPECT_EQ(uint64_t(ours), uint64_t(theirs)) << #ours
// For members coded as signed values, such as the QP offsets, so that a mismatch prints -3 and not
// a huge unsigned number.
#define SAME_SIGNED(ours, theirs) EXPECT_EQ(int64_t(ours), int64_t(theirs)) << #ours

void CompareHrd(const HRD_parameters_decoded& o, const GstH264HRDParams& g)
{
    SAME(o.cpb_cnt_minus1, g.cpb_cnt_minus1);
    SAME(o.bit_rate_scale, g.bit_rate_scale);
    SAME(o.cpb_size_scale, g.cpb_size_scale);
    // The three size checks must precede the loop, which indexes the lists without further checks.
    // A failed ASSERT leaves only this function; the caller goes on with its remaining members.
    ASSERT_EQ(o.bit_rate_value_minus1.size(), o.cpb_cnt_minus1 + 1);
    ASSERT_EQ(o.cpb_size_value_minus1.size(), o.cpb_cnt_minus1 + 1);
    ASSERT_EQ(o.cbr_flag.size(), o.cpb_cnt_minus1 + 1);
    // The bound is inclusive because the count is coded minus one: a cpb_cnt_minus1 of 0 still
    // means one entry.
    for (size_t i = 0; i <= o.cpb_cnt_minus1; ++i) {
        SAME(o.bit_rate_value_minus1[i], g.bit_rate_value_minus1[i]);
        SAME(o.cpb_size_value_minus1[i], g.cpb_size_value_minus1[i]);
        SAME(o.cbr_flag[i], g.cbr_flag[i]);
    }
    SAME(o.initial_cpb_removal_delay_length_minus1, g.initial_cpb_removal_delay_length_minus1);
    SAME(o.cpb_removal_delay_length_minus1, g.cpb_removal_delay_length_minus1);
    SAME(o.dpb_output_delay_length_minus1, g.dpb_output_delay_length_minus1);
    SAME(o.time_offset_length, g.time_offset_length);
}

void CompareVui(const VUI_decoded& o, const GstH264VUIParams& g)
{
    SAME(o.aspect_ratio_info_present_flag, g.aspect_ratio_info_present_flag);
    SAME(o.aspect_ratio_idc, g.aspect_ratio_idc);
    SAME(o.sar_width, g.sar_width);
    SAME(o.sar_height, g.sar_height);
    SAME(o.overscan_info_present_flag, g.overscan_info_present_flag);
    SAME(o.overscan_appropriate_flag, g.overscan_appropriate_flag);
    SAME(o.video_signal_type_present_flag, g.video_signal_type_present_flag);
    // The flag itself has been compared just above, so ours can select the branch: if the two
    // parsers disagree on presence, that is already reported.
    if (o.video_signal_type_present_flag) {
        SAME(o.video_format, g.video_format);
    } else {
        SAME(o.video_format, 0); // GStreamer: 5, inferred
    }
    SAME(o.video_full_range_flag, g.video_full_range_flag);
    SAME(o.colour_description_present_flag, g.colour_description_present_flag);
    // This flag can be set only within a present video signal type, so a stream without the signal
    // type takes the else branch here as well.
    if (o.colour_description_present_flag) {
        SAME(o.colour_primaries, g.colour_primaries);
        SAME(o.transfer_characteristics, g.transfer_characteristics);
        SAME(o.matrix_coefficients, g.matrix_coefficients);
    } else { // GStreamer: 2 (unspecified), inferred
        SAME(o.colour_primaries, 0);
        SAME(o.transfer_characteristics, 0);
        SAME(o.matrix_coefficients, 0);
    }
    SAME(o.chroma_loc_info_present_flag, g.chroma_loc_info_present_flag);
    SAME(o.chroma_sample_loc_type_top_field, g.chroma_sample_loc_type_top_field);
    SAME(o.chroma_sample_loc_type_bottom_field, g.chroma_sample_loc_type_bottom_field);
    SAME(o.timing_info_present_flag, g.timing_info_present_flag);
    SAME(o.num_units_in_tick, g.num_units_in_tick);
    SAME(o.time_scale, g.time_scale);
    SAME(o.fixed_frame_rate_flag, g.fixed_frame_rate_flag);
    SAME(o.nal_hrd_parameters_present_flag, g.nal_hrd_parameters_present_flag);
    // An absent HRD can't go through CompareHrd, which demands at least one entry even when
    // cpb_cnt_minus1 is 0. Instead the list must be empty, which shows that nothing was decoded
    // into it.
    if (o.nal_hrd_parameters_present_flag) {
        SCOPED_TRACE("nal_hrd_parameters");
        CompareHrd(o.nal_hrd_parameters, g.nal_hrd_parameters);
    } else {
        EXPECT_TRUE(o.nal_hrd_parameters.bit_rate_value_minus1.empty());
    }
    SAME(o.vcl_hrd_parameters_present_flag, g.vcl_hrd_parameters_present_flag);
    if (o.vcl_hrd_parameters_present_flag) {
        SCOPED_TRACE("vcl_hrd_parameters");
        CompareHrd(o.vcl_hrd_parameters, g.vcl_hrd_parameters);
    } else {
        EXPECT_TRUE(o.vcl_hrd_parameters.bit_rate_value_minus1.empty());
    }
    SAME(o.low_delay_hrd_flag, g.low_delay_hrd_flag);
    SAME(o.pic_struct_present_flag, g.pic_struct_present_flag);
    // The restriction members that follow are compared whether or not this flag is set, so for a
    // stream without them both records have to hold the same values for absent fields.
    SAME(o.bitstream_restriction_flag, g.bitstream_restriction_flag);
    SAME(o.motion_vectors_over_pic_boundaries_flag, g.motion_vectors_over_pic_boundaries_flag);
    SAME(o.max_bytes_per_pic_denom, g.max_bytes_per_pic_denom);
    SAME(o.max_bits_per_mb_denom, g.max_bits_per_mb_denom);
    SAME(o.log2_max_mv_length_horizontal, g.log2_max_mv_length_horizontal);
    SAME(o.log2_max_mv_length_vertical, g.log2_max_mv_length_vertical);
    SAME(o.max_num_reorder_frames, g.num_reorder_frames);
    SAME(o.max_dec_frame_buffering, g.max_dec_frame_buffering);
}

void CompareSps(const SPS_decoded& o, const GstH264SPS& g)
{
    SAME(o.profile_idc, g.profile_idc);
    SAME(o.constraint_set0_flag, g.constraint_set0_flag);
    SAME(o.constraint_set1_flag, g.constraint_set1_flag);
    SAME(o.constraint_set2_flag, g.constraint_set2_flag);
    SAME(o.constraint_set3_flag, g.constraint_set3_flag);
    SAME(o.level_idc, g.level_idc);
    SAME(o.seq_parameter_set_id, g.id);
    SAME(o.chroma_format_idc, g.chroma_format_idc);
    SAME(o.separate_colour_plane_flag, g.separate_colour_plane_flag);
    SAME(o.bit_depth_luma_minus8, g.bit_depth_luma_minus8);
    SAME(o.bit_depth_chroma_minus8, g.bit_depth_chroma_minus8);
    SAME(o.qpprime_y_zero_transform_bypass_flag, g.qpprime_y_zero_transform_bypass_flag);
    // Only the presence of a scaling matrix is compared, not the lists themselves.
    SAME(o.seq_scaling_matrix_present_flag, g.scaling_matrix_present_flag);
    SAME(o.log2_max_frame_num_minus4, g.log2_max_frame_num_minus4);
    SAME(o.pic_order_cnt_type, g.pic_order_cnt_type);
    SAME(o.log2_max_pic_order_cnt_lsb_minus4, g.log2_max_pic_order_cnt_lsb_minus4);
    SAME(o.delta_pic_order_always_zero_flag, g.delta_pic_order_always_zero_flag);
    SAME_SIGNED(o.offset_for_non_ref_pic, g.offset_for_non_ref_pic);
    SAME_SIGNED(o.offset_for_top_to_bottom_field, g.offset_for_top_to_bottom_field);
    SAME(o.num_ref_frames_in_pic_order_cnt_cycle, g.num_ref_frames_in_pic_order_cnt_cycle);
    // The offsets are coded only for picture order count type 1; for types 0 and 2 the list has to
    // be empty, and the loop then does nothing. As in CompareHrd, the size is settled before
    // anything is indexed.
    ASSERT_EQ(o.offset_for_ref_frame.size(), o.pic_order_cnt_type == 1 ? o.num_ref_frames_in_pic_order_cnt_cycle : 0);
    for (size_t i = 0; i < o.offset_for_ref_frame.size(); ++i) {
        SAME_SIGNED(o.offset_for_ref_frame[i], g.offset_for_ref_frame[i]);
    }
    SAME(o.max_num_ref_frames, g.num_ref_frames);
    SAME(o.gaps_in_frame_num_value_allowed_flag, g.gaps_in_frame_num_value_allowed_flag);
    SAME(o.pic_width_in_mbs_minus1, g.pic_width_in_mbs_minus1);
    // The height is compared as coded, in map units. With frame_mbs_only_flag 0 a map unit covers
    // two macroblock rows, so the 64-line interlaced clip has 64 / 32 - 1 = 1 here, where a
    // progressive one would have 64 / 16 - 1 = 3.
    SAME(o.pic_height_in_map_units_minus1, g.pic_height_in_map_units_minus1);
    SAME(o.frame_mbs_only_flag, g.frame_mbs_only_flag);
    SAME(o.mb_adaptive_frame_field_flag, g.mb_adaptive_frame_field_flag);
    SAME(o.direct_8x8_inference_flag, g.direct_8x8_inference_flag);
    // The crop offsets are raw coded values in crop units, not luma samples. For the 1920x1080
    // clip the coded height is 1088, and the 8 surplus lines give a bottom offset of 4 in
    // progressive 4:2:0.
    SAME(o.frame_cropping_flag, g.frame_cropping_flag);
    SAME(o.frame_crop_left_offset, g.frame_crop_left_offset);
    SAME(o.frame_crop_right_offset, g.frame_crop_right_offset);
    SAME(o.frame_crop_top_offset, g.frame_crop_top_offset);
    SAME(o.frame_crop_bottom_offset, g.frame_crop_bottom_offset);
    SAME(o.vui_parameters_present_flag, g.vui_parameters_present_flag);
    // Without a VUI the nested records aren't compared at all, only the flag above.
    if (o.vui_parameters_present_flag) {
        SCOPED_TRACE("vui");
        CompareVui(o.vui, g.vui_parameters);
    }
}

// The SPS id comes in as a separate argument because g.sequence dangles once ParseWithGst has
// freed its parser; it must not be followed here.
void ComparePps(const PPS_decoded& o, const GstH264PPS& g, int spsId)
{
    SAME(o.pic_parameter_set_id, g.id);
    SAME_SIGNED(o.seq_parameter_set_id, spsId);
    SAME(o.entropy_coding_mode_flag, g.entropy_coding_mode_flag);
    // Both names stand for the same PPS bit; GStreamer uses the one from earlier editions of
    // H.264.
    SAME(o.bottom_field_pic_order_in_frame_present_flag, g.pic_order_present_flag);
    SAME(o.num_slice_groups_minus1, g.num_slice_groups_minus1);
    SAME(o.slice_group_map_type, g.slice_group_map_type);
    SAME(o.num_ref_idx_l0_default_active_minus1, g.num_ref_idx_l0_active_minus1);
    SAME(o.num_ref_idx_l1_default_active_minus1, g.num_ref_idx_l1_active_minus1);
    SAME(o.weighted_pred_flag, g.weighted_pred_flag);
    SAME(o.weighted_bipred_idc, g.weighted_bipred_idc);
    SAME_SIGNED(o.pic_init_qp_minus26, g.pic_init_qp_minus26);
    SAME_SIGNED(o.pic_init_qs_minus26, g.pic_init_qs_minus26);
    SAME_SIGNED(o.chroma_qp_index_offset, g.chroma_qp_index_offset);
    SAME(o.deblocking_filter_control_present_flag, g.deblocking_filter_control_present_flag);
    SAME(o.constrained_intra_pred_flag, g.constrained_intra_pred_flag);
    SAME(o.redundant_pic_cnt_present_flag, g.redundant_pic_cnt_present_flag);
}

// Decodes the stream's first SPS and PPS both ways, and from the avcC
// record built from the stream, and compares.
void Compare(const Bytes& stream)
{
    GstRecords gst = ParseWithGst(stream);
    // Stops before comparing zeroed records. The check is fatal only for this function, so a
    // caller that loops over clips moves on to the next one.
    ASSERT_TRUE(gst.haveSps && gst.havePps);
    SPS_decoded sps;
    PPS_decoded pps;
    // Both decoders get the whole stream, slices included, and have to find the first parameter
    // set of their kind by themselves, just as ParseWithGst does.
    DecodeSPS(stream.data(), stream.size(), sps);
    DecodePPS(stream.data(), stream.size(), pps);
    CompareSps(sps, gst.sps);
    ComparePps(pps, gst.pps, gst.ppsSpsId);

    // The same parameter sets reached through an avcC record.
    const auto record = H264_Extradata_AnnexBtoMp4(Velkor::BlobFF::Create(stream.data(), stream.size()));
    SPS_decoded fromRecord;
    PPS_decoded ppsFromRecord;
    DecodeSPS(record->GetData(), record->GetSize(), fromRecord);
    DecodePPS(record->GetData(), record->GetSize(), ppsFromRecord);
    {
        // The braces limit the trace to these two calls, so a failure text tells whether the Annex
        // B or the avcC route went wrong.
        SCOPED_TRACE("from the avcC record");
        CompareSps(fromRecord, gst.sps);
        ComparePps(ppsFromRecord, gst.pps, gst.ppsSpsId);
    }
    // Frees what the GStreamer parse may have allocated inside the records. It has to come last,
    // since the avcC comparison still reads them.
    gst_h264_sps_clear(&gst.sps);
    gst_h264_pps_clear(&gst.pps);
}

const std::vector<ClipSpec>& Clips()
{
    // Built on the first call and then shared, so the returned reference stays valid for both
    // tests that use it. The names are also lookup keys in ClipsCoverTheSyntax: a renamed clip has
    // to be renamed there too.
    static const std::vector<ClipSpec> clips = {
        {"baseline", 64, 48, 3, "i420", "--profile baseline"},
        {"main", 64, 48, 3, "i420", "--profile main --bframes 2"},
        {"high", 64, 48, 3, "i420", "--profile high"},
        // x264 signals its matrices in the PPS, past what DecodePPS reads;
        // the SPS scaling lists are covered by the byte-level tests.
        {"high_cqm_jvt", 64, 48, 3, "i420", "--profile high --cqm jvt"},
        {"high10", 64, 48, 3, "i420", "--profile high10 --output-depth 10"},
        {"high422", 64, 48, 3, "i422", "--profile high422 --output-csp i422"},
        {"high422_10", 64, 48, 3, "i422", "--profile high422 --output-csp i422 --output-depth 10"},
        {"high444", 64, 48, 3, "i444", "--profile high444 --output-csp i444"},
        {"high444_lossless", 64, 48, 3, "i444", "--profile high444 --output-csp i444 --qp 0"},
        {"monochrome", 64, 48, 3, "i420", "--profile high --output-csp i400"},
        {"interlaced_mbaff", 64, 64, 4, "i420", "--interlaced --tff"},
        {"fake_interlaced", 64, 64, 4, "i420", "--fake-interlaced --pic-struct"},
        {"cropping_420", 98, 66, 3, "i420", "--profile high"},
        {"odd_size_444", 99, 67, 3, "i444", "--profile high444 --output-csp i444"},
        {"crop_rect", 64, 48, 3, "i420", "--crop-rect 2,4,6,8"},
        {"vui_sar_colour_timing", 64, 48, 3, "i420",
         "--sar 4:3 --fps 30000/1001 --colorprim bt709 --transfer bt709 --colormatrix bt709 --range pc "
         "--videoformat pal --overscan show --chromaloc 2"},
        {"nal_hrd_vbr", 64, 48, 6, "i420", "--nal-hrd vbr --vbv-maxrate 800 --vbv-bufsize 1600 --bitrate 500"},
        {"nal_hrd_cbr", 64, 48, 6, "i420", "--nal-hrd cbr --vbv-maxrate 500 --vbv-bufsize 1000 --bitrate 500"},
        {"bframes_pyramid", 64, 48, 8, "i420", "--bframes 3 --b-pyramid normal --weightb --weightp 2"},
        {"bframes_no_pyramid", 64, 48, 8, "i420", "--bframes 3 --b-pyramid none --ref 5"},
        {"cavlc_constrained_intra", 64, 48, 3, "i420", "--no-cabac --constrained-intra --chroma-qp-offset -3"},
        {"slices", 64, 64, 3, "i420", "--slices 4 --no-deblock"},
        {"level_and_ref", 64, 48, 3, "i420", "--level 5.1 --ref 16"},
        {"large_picture", 1920, 1080, 1, "i420", "--preset ultrafast"},
    };
    return clips;
}

} // namespace

TEST(GstSpsPpsDifferential, X264Clips)
{
    if (!H264Test::X264Available()) {
        GTEST_SKIP() << "x264 not available";
    }
    for (const ClipSpec& clip : Clips()) {
        SCOPED_TRACE(clip.name);
        const Bytes stream = H264Test::X264Clip(clip);
        // A clip that can't be encoded ends the whole test, unlike a mismatch within Compare,
        // after which the remaining clips still run.
        ASSERT_FALSE(stream.empty()) << "x264 could not encode " << clip.name << " (" << clip.args << ")";
        Compare(stream);
    }
}

// Each clip's options reach the parameter sets: the differential would
// prove little if every clip decoded to the same SPS.
TEST(GstSpsPpsDifferential, ClipsCoverTheSyntax)
{
    if (!H264Test::X264Available()) {
        GTEST_SKIP() << "x264 not available";
    }
    // Looks a clip up by name and decodes its SPS with our decoder alone. An unknown name can't be
    // an ASSERT, because the lambda returns a value; it records a failure and hands back a default
    // record so that the remaining expectations still run.
    const auto sps = [](const char* name) {
        for (const ClipSpec& c : Clips()) {
            if (std::string(c.name) == name) {
                const Bytes b = H264Test::X264Clip(c);
                SPS_decoded s;
                DecodeSPS(b.data(), b.size(), s);
                return s;
            }
        }
        ADD_FAILURE() << name;
        return SPS_decoded();
    };
    EXPECT_EQ(sps("baseline").profile_idc, 66);
    EXPECT_EQ(sps("main").profile_idc, 77);
    // Bit depths are coded minus 8, so 10-bit output gives 2. The chroma_format_idc values below
    // are 0 for monochrome, 2 for 4:2:2 and 3 for 4:4:4.
    EXPECT_EQ(sps("high10").bit_depth_luma_minus8, 2u);
    EXPECT_EQ(sps("high422").chroma_format_idc, 2u);
    EXPECT_EQ(sps("high444").chroma_format_idc, 3u);
    EXPECT_EQ(sps("high444_lossless").qpprime_y_zero_transform_bypass_flag, 1);
    EXPECT_EQ(sps("monochrome").chroma_format_idc, 0u);
    EXPECT_EQ(sps("interlaced_mbaff").mb_adaptive_frame_field_flag, 1);
    EXPECT_EQ(sps("cropping_420").frame_crop_bottom_offset, 7u); // (80 - 66) / 2 chroma rows
    // A width of 99 is coded as 7 macroblocks, or 112 samples, leaving 13 to crop. In 4:4:4 the
    // crop unit is one sample, so the offset isn't halved as it is in the 4:2:0 case.
    EXPECT_EQ(sps("odd_size_444").frame_crop_right_offset, 13u);
    EXPECT_EQ(sps("vui_sar_colour_timing").vui.colour_primaries, 1);
    EXPECT_EQ(sps("vui_sar_colour_timing").vui.chroma_loc_info_present_flag, 1);
    EXPECT_EQ(sps("nal_hrd_vbr").vui.nal_hrd_parameters_present_flag, 1);
    // Comparing the whole vector also checks its length: a single entry, which means a
    // cpb_cnt_minus1 of 0.
    EXPECT_EQ(sps("nal_hrd_cbr").vui.nal_hrd_parameters.cbr_flag, std::vector<uint8_t>{1});
    EXPECT_EQ(sps("fake_interlaced").vui.pic_struct_present_flag, 1);
    EXPECT_EQ(sps("level_and_ref").max_num_ref_frames, 16u);
}

TEST(GstSpsPpsDifferential, CorpusStream)
{
    const std::string dir = ParsersTest::CorpusDir();
    if (dir.empty()) {
        GTEST_SKIP() << "VELKOR_CORPUS not set";
    }
    const Bytes stream = ParsersTest::ReadFile(dir + "/B024.264");
    // Only an unset corpus skips the test. Once a directory is given, a stream that reads as empty
    // is a failure, so a wrong path doesn't pass unnoticed.
    ASSERT_FALSE(stream.empty());
    Compare(stream);
}

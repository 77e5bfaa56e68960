/*
 * Turns syntax elements into bytes a decoder can read, and checks the decoded records field by
 * field. Bits collect in a writer, are packed by Rbsp() or Raw(), go through Emulate() where zero
 * runs need escaping, and then get a start code and header from AnnexB(). Escaping has to come
 * before AnnexB(), because the start code itself must stay unescaped. On the checking side, the
 * SPS comparison calls the VUI one, which calls the HRD one for both of its sets.
 */
#pragma once

// Helpers for the H.264 parameter-set and typing tests: a bit writer that
// builds parameter sets and slice headers element by element (so that a
// fixture says which syntax element each bit belongs to), emulation
// prevention, and whole-record comparison.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ParsersTestUtil.h"
#include "Proc/CodecParsers/H264CodecParser.h"

namespace H264Test {

using ParsersTest::Bytes;

// Writes u(n), ue(v) and se(v) most significant bit first (ITU-T H.264 7.2, 9.1).
class BitWriter {
public:
    // Appends the low `bits` bits of value and silently drops higher ones, so u(3, 5) appends 1,
    // 0, 1. A width of 0 appends nothing; widths above 64 would shift past the type.
    BitWriter& u(unsigned bits, uint64_t value)
    {
        // The test reads i before the decrement, so the body sees bits - 1 down to 0 and the
        // unsigned counter never wraps inside it.
        for (unsigned i = bits; i-- > 0;) {
            m_bits.push_back(((value >> i) & 1) != 0);
        }
        return *this;
    }
    BitWriter& flag(bool value) { return u(1, value ? 1 : 0); }
    // Counts bits, not bytes, and leaves out the stop bit that Rbsp() adds.
    size_t Size() const { return m_bits.size(); }
    // Writes value + 1 in binary after as many zeros as it has bits below its leading one: 0 gives
    // 1, and 4 gives 00101. The 64-bit parameter matters for 0xFFFFFFFF, whose code needs 33 bits
    // after 32 zeros.
    BitWriter& ue(uint64_t value)
    {
        const uint64_t code = value + 1;
        unsigned length = 0;
        // Finds the index of the highest set bit; for code 5 it stops at length 2.
        while ((code >> length) > 1) {
            ++length;
        }
        u(length, 0);
        return u(length + 1, code);
    }
    BitWriter& se(int64_t value)
    {
        // Positive values take the odd codes and the others the even ones: 1 becomes 1, -1 becomes
        // 2, 300 becomes 599, and 0 stays 0.
        return ue(value > 0 ? static_cast<uint64_t>(value) * 2 - 1 : static_cast<uint64_t>(-value) * 2);
    }
    // rbsp_trailing_bits(): a one bit, then zero bits to the byte boundary.
    Bytes Rbsp() const
    {
        // Works on a copy so that the writer stays unpadded and can still be extended.
        BitWriter copy = *this;
        // The stop bit is added even when the bits already fill whole bytes, so 8 bits become two
        // bytes, the second 0x80.
        copy.u(1, 1);
        while (copy.m_bits.size() % 8 != 0) {
            copy.m_bits.push_back(false);
        }
        return copy.Raw();
    }
    // The bits as they are, zero-padded to a byte boundary.
    Bytes Raw() const
    {
        // Rounds up, so 9 bits take two bytes and an empty writer gives an empty result. The zero
        // fill lets the loop set only the one bits.
        Bytes out((m_bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < m_bits.size(); ++i) {
            if (m_bits[i]) {
                // The first bit written lands in the top bit of its byte: bit 10 sets 0x20 in
                // out[1].
                out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            }
        }
        return out;
    }

private:
    // One entry per bit, in writing order.
    std::vector<bool> m_bits;
};

// Pass the body without start code or header, since AnnexB() adds those later and escapes nothing
// itself.
inline Bytes Emulate(const Bytes& rbsp) { return ParsersTest::AddEmulationPrevention(rbsp); }

// 00 00 00 01, the NAL header byte, the unit body.
inline Bytes AnnexB(uint8_t header, const Bytes& body)
{
    // Sized once: GCC 12 at -O3 takes growing a 5-byte vector by insert for
    // a write past its end (-Warray-bounds).
    Bytes out(5 + body.size());
    // The low five bits of header carry the unit type: 0x67 is an SPS (7), 0x68 a PPS (8).
    const uint8_t head[5] = {0x00, 0x00, 0x00, 0x01, header};
    std::copy(head, head + 5, out.begin());
    std::copy(body.begin(), body.end(), out.begin() + 5);
    return out;
}

// Joins the parts in order and unchanged, so start codes must already be in them.
inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Member-by-member comparison of whole records, so that a stray write to
// any member fails and names it.
template <class T>
void Same(const T& actual, const T& expected, const char* name)
{
    // EXPECT rather than ASSERT, so one mismatch doesn't hide those in later members.
    EXPECT_EQ(actual, expected) << name;
}
// Chosen over the template for single bytes, which would otherwise be printed as characters;
// widening makes a profile of 66 show as a plain number.
inline void Same(uint8_t actual, uint8_t expected, const char* name)
{
    EXPECT_EQ(unsigned{actual}, unsigned{expected}) << name;
}

// Relies on the calling function naming its parameters actual and expected. The stringized member
// becomes the failure label.
#define H264TEST_SAME(m) ::H264Test::Same(actual.m, expected.m, #m)

// The per-schedule lists are compared whole, so a missing or extra entry fails as well as a wrong
// value.
inline void ExpectSameHrd(const Velkor::Proc::CodecParsers::HRD_parameters_decoded& actual,
                          const Velkor::Proc::CodecParsers::HRD_parameters_decoded& expected)
{
    H264TEST_SAME(cpb_cnt_minus1);
    H264TEST_SAME(bit_rate_scale);
    H264TEST_SAME(cpb_size_scale);
    H264TEST_SAME(bit_rate_value_minus1);
    H264TEST_SAME(cpb_size_value_minus1);
    H264TEST_SAME(cbr_flag);
    H264TEST_SAME(initial_cpb_removal_delay_length_minus1);
    H264TEST_SAME(cpb_removal_delay_length_minus1);
    H264TEST_SAME(dpb_output_delay_length_minus1);
    H264TEST_SAME(time_offset_length);
}

// Members whose present flag is 0 are compared too, so the expected record must hold the value the
// decoder leaves there, not just the coded fields.
inline void ExpectSameVui(const Velkor::Proc::CodecParsers::VUI_decoded& actual,
                          const Velkor::Proc::CodecParsers::VUI_decoded& expected)
{
    H264TEST_SAME(aspect_ratio_info_present_flag);
    H264TEST_SAME(aspect_ratio_idc);
    H264TEST_SAME(sar_width);
    H264TEST_SAME(sar_height);
    H264TEST_SAME(overscan_info_present_flag);
    H264TEST_SAME(overscan_appropriate_flag);
    H264TEST_SAME(video_signal_type_present_flag);
    H264TEST_SAME(video_format);
    H264TEST_SAME(video_full_range_flag);
    H264TEST_SAME(colour_description_present_flag);
    H264TEST_SAME(colour_primaries);
    H264TEST_SAME(transfer_characteristics);
    H264TEST_SAME(matrix_coefficients);
    H264TEST_SAME(chroma_loc_info_present_flag);
    H264TEST_SAME(chroma_sample_loc_type_top_field);
    H264TEST_SAME(chroma_sample_loc_type_bottom_field);
    H264TEST_SAME(timing_info_present_flag);
    H264TEST_SAME(num_units_in_tick);
    H264TEST_SAME(time_scale);
    H264TEST_SAME(fixed_frame_rate_flag);
    H264TEST_SAME(nal_hrd_parameters_present_flag);
    {
        // Both HRD sets report the same member names, so the trace tells them apart. The braces
        // end it before the next members are compared.
        SCOPED_TRACE("nal_hrd_parameters");
        ExpectSameHrd(actual.nal_hrd_parameters, expected.nal_hrd_parameters);
    }
    H264TEST_SAME(vcl_hrd_parameters_present_flag);
    {
        SCOPED_TRACE("vcl_hrd_parameters");
        ExpectSameHrd(actual.vcl_hrd_parameters, expected.vcl_hrd_parameters);
    }
    H264TEST_SAME(low_delay_hrd_flag);
    H264TEST_SAME(pic_struct_present_flag);
    H264TEST_SAME(bitstream_restriction_flag);
    H264TEST_SAME(motion_vectors_over_pic_boundaries_flag);
    H264TEST_SAME(max_bytes_per_pic_denom);
    H264TEST_SAME(max_bits_per_mb_denom);
    H264TEST_SAME(log2_max_mv_length_horizontal);
    H264TEST_SAME(log2_max_mv_length_vertical);
    H264TEST_SAME(max_num_reorder_frames);
    H264TEST_SAME(max_dec_frame_buffering);
}

// Fixtures start from a default record and set only what differs. That also catches values left
// over from an earlier decode into the same record.
inline void ExpectSameSps(const Velkor::Proc::CodecParsers::SPS_decoded& actual,
                          const Velkor::Proc::CodecParsers::SPS_decoded& expected)
{
    H264TEST_SAME(profile_idc);
    H264TEST_SAME(constraint_set0_flag);
    H264TEST_SAME(constraint_set1_flag);
    H264TEST_SAME(constraint_set2_flag);
    H264TEST_SAME(constraint_set3_flag);
    H264TEST_SAME(level_idc);
    H264TEST_SAME(seq_parameter_set_id);
    H264TEST_SAME(log2_max_frame_num_minus4);
    H264TEST_SAME(pic_order_cnt_type);
    H264TEST_SAME(log2_max_pic_order_cnt_lsb_minus4);
    H264TEST_SAME(delta_pic_order_always_zero_flag);
    H264TEST_SAME(offset_for_non_ref_pic);
    H264TEST_SAME(offset_for_top_to_bottom_field);
    H264TEST_SAME(num_ref_frames_in_pic_order_cnt_cycle);
    H264TEST_SAME(offset_for_ref_frame);
    H264TEST_SAME(max_num_ref_frames);
    H264TEST_SAME(gaps_in_frame_num_value_allowed_flag);
    H264TEST_SAME(pic_width_in_mbs_minus1);
    H264TEST_SAME(pic_height_in_map_units_minus1);
    H264TEST_SAME(frame_mbs_only_flag);
    H264TEST_SAME(mb_adaptive_frame_field_flag);
    H264TEST_SAME(direct_8x8_inference_flag);
    H264TEST_SAME(frame_cropping_flag);
    H264TEST_SAME(frame_crop_left_offset);
    H264TEST_SAME(frame_crop_right_offset);
    H264TEST_SAME(frame_crop_top_offset);
    H264TEST_SAME(frame_crop_bottom_offset);
    H264TEST_SAME(vui_parameters_present_flag);
    {
        // Traces nest, so an HRD mismatch reports both "vui" and the set it belongs to.
        SCOPED_TRACE("vui");
        ExpectSameVui(actual.vui, expected.vui);
    }
    // Profiles without the chroma block still decode to 1 here, so an expected record for profile
    // 66 has to set it.
    H264TEST_SAME(chroma_format_idc);
    H264TEST_SAME(separate_colour_plane_flag);
    H264TEST_SAME(bit_depth_luma_minus8);
    H264TEST_SAME(bit_depth_chroma_minus8);
    H264TEST_SAME(qpprime_y_zero_transform_bypass_flag);
    H264TEST_SAME(seq_scaling_matrix_present_flag);
}

// Lists of slice group map types not in use are compared as well: a type 2 PPS must match in
// top_left and bottom_right and also have the expected, normally empty, run_length_minus1 and
// slice_group_id.
inline void ExpectSamePps(const Velkor::Proc::CodecParsers::PPS_decoded& actual,
                          const Velkor::Proc::CodecParsers::PPS_decoded& expected)
{
    H264TEST_SAME(pic_parameter_set_id);
    H264TEST_SAME(seq_parameter_set_id);
    H264TEST_SAME(entropy_coding_mode_flag);
    H264TEST_SAME(bottom_field_pic_order_in_frame_present_flag);
    H264TEST_SAME(num_slice_groups_minus1);
    H264TEST_SAME(slice_group_map_type);
    H264TEST_SAME(run_length_minus1);
    H264TEST_SAME(top_left);
    H264TEST_SAME(bottom_right);
    H264TEST_SAME(slice_group_change_direction_flag);
    H264TEST_SAME(slice_group_change_rate_minus1);
    H264TEST_SAME(pic_size_in_map_units_minus1);
    H264TEST_SAME(slice_group_id);
    H264TEST_SAME(num_ref_idx_l0_default_active_minus1);
    H264TEST_SAME(num_ref_idx_l1_default_active_minus1);
    H264TEST_SAME(weighted_pred_flag);
    H264TEST_SAME(weighted_bipred_idc);
    H264TEST_SAME(pic_init_qp_minus26);
    H264TEST_SAME(pic_init_qs_minus26);
    H264TEST_SAME(chroma_qp_index_offset);
    H264TEST_SAME(deblocking_filter_control_present_flag);
    H264TEST_SAME(constrained_intra_pred_flag);
    H264TEST_SAME(redundant_pic_cnt_present_flag);
}

#undef H264TEST_SAME

} // namespace H264Test

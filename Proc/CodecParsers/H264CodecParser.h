#pragma once

// H.264 stream parsing: NAL unit types, the avcC record
// (AVCDecoderConfigurationRecord, ISO/IEC 14496-15 5.3.3), SPS and PPS
// decoding, parameter-set editing, frame typing and PTS restoration.
//
// Configuration buffers and blobs come in either framing: an avcC record
// (first byte 1) or Annex B data. Unit lists hold (address of the unit's
// header byte, unit size) pairs that point into the caller's buffer and own
// nothing; functions append to them and never clear them. Every failure is a
// thrown Velkor::Exception with a fixed message.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "Core/RefCounted.h"
#include "Proc/Export.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataPacket.h"

namespace Velkor {
namespace Proc {
namespace CodecParsers {

// nal_unit_type (ITU-T H.264 table 7-1): the first byte of a unit AND 0x1F.
// A variable of this type holds any 5-bit type (its fixed underlying type
// makes every value from 0 to 31 valid); the named members are those the
// module tells apart.
enum NALUTypes : int {
    NALU_TYPE_UNSPECIFIED = 0, // also: a packet without a slice unit
    NALU_TYPE_NON_IDR = 1,
    NALU_TYPE_PART_A = 2,
    NALU_TYPE_PART_B = 3,
    NALU_TYPE_PART_C = 4,
    NALU_TYPE_IDR = 5,
    NALU_TYPE_SEI = 6,
    NALU_TYPE_SPS = 7,
    NALU_TYPE_PPS = 8,
    NALU_TYPE_AUD = 9,
};

// ---------------------------------------------------------------------------
// avcC record
//
// Memory: the probes allocate nothing. FindAvccHeaderNalus adds 16 bytes per
// entry to the caller's list (at most 31 SPS and 255 PPS). Converting to
// Annex B holds that list and the result (at most twice the record);
// building a record holds the input's unit list and its SPS and PPS lists
// (16 bytes per unit each) and the record twice (string and blob), no larger
// than the input plus 7 bytes.

// Whether a configuration buffer is an avcC record (first byte 1) rather
// than Annex B. Throws "Not enougth data to determine h264 header type" for
// an empty buffer.
VELKOR_API bool IsAvcCHeader(const uint8_t* data, size_t size);
// The length-field size (1 to 4) an avcC record declares; 0 for Annex B.
VELKOR_API size_t GetAvccNALULengthSize(const uint8_t* data, size_t size);
// Appends every SPS, then every PPS of an avcC record, in record order.
VELKOR_API void FindAvccHeaderNalus(const uint8_t* data, size_t size,
                                    std::vector<std::pair<const uint8_t*, size_t>>& nalus);
// Plausibility, for telling H.264 from HEVC where nothing else says which
// (a stream whose name does not tell, a record file); see also
// CountPlausibleNalus. Never throws.
//
// Whether a unit's header is one an H.264 stream holds (ITU-T H.264
// 7.4.1): forbidden_zero_bit 0, a nal_unit_type the standard defines, and
// nal_ref_idc 0 where the type demands it (SEI, access unit delimiter, end
// of sequence and of stream, filler data) and not 0 for IDR slices and
// parameter sets.
VELKOR_API bool IsPlausibleH264Nalu(const uint8_t* data, size_t size);
// Whether a buffer reads as an avcC record: its entries (FindAvccHeaderNalus)
// are non-empty SPS and PPS, at least one an SPS, none past the end (the
// High profiles' extension may follow them). An hvcC record whose bytes 5
// and 6 are 0 lists no SPS and is no avcC.
VELKOR_API bool IsPlausibleAvcCRecord(const uint8_t* data, size_t size);
// The record's parameter sets as Annex B (00 00 00 01 before each), or the
// blob itself when it is not an avcC record.
VELKOR_API SP<const Velkor::IBlob> H264_Extradata_Mp4toAnnexB(const SP<const Velkor::IBlob>& header);
// An avcC record (4-byte lengths) built from Annex B parameter sets, or the
// blob itself when it already is one.
VELKOR_API SP<const Velkor::IBlob> H264_Extradata_AnnexBtoMp4(const SP<const Velkor::IBlob>& header);

// ---------------------------------------------------------------------------
// SPS and PPS decoding (ITU-T H.264 7.3.2.1.1, E.1.1, E.1.2, 7.3.2.2).
// Members carry the syntax elements of the same name, in syntax order; a
// flag is one byte holding 0 or 1; in the default state every number and
// flag is 0 and every list empty. Values are stored as read.
//
// Memory: one copy of the unit decoded (its RBSP), the avcC entry list for
// a record, and the records' lists, which counts from the stream cannot
// enlarge beyond H.264's limits (offset_for_ref_frame 255 entries, each HRD
// list 32) or beyond what the parameter set holds (slice_group_id: one
// entry per bit left in the unit at most). Annex B input is walked one
// start code at a time and never listed.

struct HRD_parameters_decoded {
    uint32_t cpb_cnt_minus1 = 0;
    uint8_t bit_rate_scale = 0;
    uint8_t cpb_size_scale = 0;
    std::vector<uint32_t> bit_rate_value_minus1;
    std::vector<uint32_t> cpb_size_value_minus1;
    std::vector<uint8_t> cbr_flag;
    uint8_t initial_cpb_removal_delay_length_minus1 = 0;
    uint8_t cpb_removal_delay_length_minus1 = 0;
    uint8_t dpb_output_delay_length_minus1 = 0;
    uint8_t time_offset_length = 0;
};

struct VUI_decoded {
    uint8_t aspect_ratio_info_present_flag = 0;
    uint8_t aspect_ratio_idc = 0;
    uint16_t sar_width = 0;
    uint16_t sar_height = 0;
    uint8_t overscan_info_present_flag = 0;
    uint8_t overscan_appropriate_flag = 0;
    uint8_t video_signal_type_present_flag = 0;
    uint8_t video_format = 0;
    uint8_t video_full_range_flag = 0;
    uint8_t colour_description_present_flag = 0;
    uint8_t colour_primaries = 0;
    uint8_t transfer_characteristics = 0;
    uint8_t matrix_coefficients = 0;
    uint8_t chroma_loc_info_present_flag = 0;
    uint32_t chroma_sample_loc_type_top_field = 0;
    uint32_t chroma_sample_loc_type_bottom_field = 0;
    uint8_t timing_info_present_flag = 0;
    uint32_t num_units_in_tick = 0;
    uint32_t time_scale = 0;
    uint8_t fixed_frame_rate_flag = 0;
    uint8_t nal_hrd_parameters_present_flag = 0;
    HRD_parameters_decoded nal_hrd_parameters;
    uint8_t vcl_hrd_parameters_present_flag = 0;
    HRD_parameters_decoded vcl_hrd_parameters;
    uint8_t low_delay_hrd_flag = 0;
    uint8_t pic_struct_present_flag = 0;
    uint8_t bitstream_restriction_flag = 0;
    uint8_t motion_vectors_over_pic_boundaries_flag = 0;
    uint32_t max_bytes_per_pic_denom = 0;
    uint32_t max_bits_per_mb_denom = 0;
    uint32_t log2_max_mv_length_horizontal = 0;
    uint32_t log2_max_mv_length_vertical = 0;
    uint32_t max_num_reorder_frames = 0;
    uint32_t max_dec_frame_buffering = 0;
};

struct SPS_decoded {
    uint8_t profile_idc = 0;
    uint8_t constraint_set0_flag = 0;
    uint8_t constraint_set1_flag = 0;
    uint8_t constraint_set2_flag = 0;
    uint8_t constraint_set3_flag = 0;
    uint8_t level_idc = 0;
    uint32_t seq_parameter_set_id = 0;
    uint32_t log2_max_frame_num_minus4 = 0;
    uint32_t pic_order_cnt_type = 0;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    uint8_t delta_pic_order_always_zero_flag = 0;
    int32_t offset_for_non_ref_pic = 0;
    int32_t offset_for_top_to_bottom_field = 0;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
    std::vector<int32_t> offset_for_ref_frame;
    uint32_t max_num_ref_frames = 0;
    uint8_t gaps_in_frame_num_value_allowed_flag = 0;
    uint32_t pic_width_in_mbs_minus1 = 0;
    uint32_t pic_height_in_map_units_minus1 = 0;
    uint8_t frame_mbs_only_flag = 0;
    uint8_t mb_adaptive_frame_field_flag = 0;
    uint8_t direct_8x8_inference_flag = 0;
    uint8_t frame_cropping_flag = 0;
    uint32_t frame_crop_left_offset = 0;
    uint32_t frame_crop_right_offset = 0;
    uint32_t frame_crop_top_offset = 0;
    uint32_t frame_crop_bottom_offset = 0;
    uint8_t vui_parameters_present_flag = 0;
    VUI_decoded vui;
    // The block that the High profiles (profile_idc 100, 110, 122, 244, 44,
    // 83, 86, 118, 128, 138, 139, 134, 135) put after seq_parameter_set_id.
    // For other profiles chroma_format_idc is 1, as H.264 infers, and the
    // rest 0.
    uint32_t chroma_format_idc = 0;
    uint8_t separate_colour_plane_flag = 0;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
    uint8_t qpprime_y_zero_transform_bypass_flag = 0;
    uint8_t seq_scaling_matrix_present_flag = 0;
};

struct PPS_decoded {
    uint32_t pic_parameter_set_id = 0;
    uint32_t seq_parameter_set_id = 0;
    uint8_t entropy_coding_mode_flag = 0;
    uint8_t bottom_field_pic_order_in_frame_present_flag = 0;
    uint32_t num_slice_groups_minus1 = 0;
    uint32_t slice_group_map_type = 0;
    std::vector<uint32_t> run_length_minus1;
    std::vector<uint32_t> top_left;
    std::vector<uint32_t> bottom_right;
    uint8_t slice_group_change_direction_flag = 0;
    uint32_t slice_group_change_rate_minus1 = 0;
    uint32_t pic_size_in_map_units_minus1 = 0;
    std::vector<uint32_t> slice_group_id;
    uint32_t num_ref_idx_l0_default_active_minus1 = 0;
    uint32_t num_ref_idx_l1_default_active_minus1 = 0;
    uint8_t weighted_pred_flag = 0;
    uint8_t weighted_bipred_idc = 0;
    int32_t pic_init_qp_minus26 = 0;
    int32_t pic_init_qs_minus26 = 0;
    int32_t chroma_qp_index_offset = 0;
    uint8_t deblocking_filter_control_present_flag = 0;
    uint8_t constrained_intra_pred_flag = 0;
    uint8_t redundant_pic_cnt_present_flag = 0;
};

// Decode the first SPS (PPS) of at least 2 bytes of an avcC record (its
// SPS then PPS entries) or of Annex B data (stream order) into the record.
// The unit is read as RBSP (emulation prevention removed) up to the end of
// the syntax above; PPS fields from transform_8x8_mode_flag on are not read.
// A member whose element is absent stays 0 (chroma_format_idc is 1 for the
// profiles without the chroma block, as H.264 infers).
//
// Failures: "Can't find nalu of type 7" (8) when there is no such unit; the
// avcC reader's messages; "Bit stream ended before the requested bits" when
// the unit ends early; and, before anything is allocated from them,
// "num_ref_frames_in_pic_order_cnt_cycle is out of range (at most 255)",
// "cpb_cnt_minus1 is out of range (at most 31)",
// "num_slice_groups_minus1 is out of range (at most 7)" and
// "pic_size_in_map_units_minus1 is larger than the parameter set can hold".
// The record is reset once the unit is found: a failure before that leaves
// it untouched, one after it leaves the members read so far.
VELKOR_API void DecodeSPS(const uint8_t* data, size_t size, SPS_decoded& sps);
VELKOR_API void DecodePPS(const uint8_t* data, size_t size, PPS_decoded& pps);

// ---------------------------------------------------------------------------
// Parameter-set editing

// Units are copied whole (NAL header and emulation prevention bytes
// included); only their selection, order and framing change. Inputs are
// never modified. Packets are Annex B.
//
// Memory: the unit lists of the blobs and packets looked through (16 bytes
// per unit) and the result, of exactly its size: for H264_AddPSsToHeader
// at most the two blobs plus 4 bytes per unit (held twice, as the string
// and the blob), for H264_ReplacePSs at most the header and the payload plus
// 4 bytes per unit, for InsertH264Extradata the extradata and the payload.

// A new configuration holding the header's parameter sets and the added
// ones, in the header's framing. Annex B header: the header's bytes, then
// the added blob's (an avcC added blob as 00 00 00 01 before each of its
// units). avcC header: its first 5 bytes (length size kept), then the first
// SPS of each blob and the first PPS of each blob, two of each; everything
// else is dropped. A unit over 65535 bytes is refused ("Parameter set too
// large for an avcC header (at most 65535 bytes)") rather than written with
// a truncated length; a header of 6 bytes or fewer throws "avcC header is
// too small"; a missing SPS or PPS "Can't find nalu of type 7" (8).
VELKOR_API SP<const Velkor::IBlob> H264_AddPSsToHeader(const SP<const Velkor::IBlob>& header,
                                                       const SP<const Velkor::IBlob>& added);
// One more than the largest seq_parameter_set_id / pic_parameter_set_id in
// the blob (1 when it holds none, or only id 0), so that the id returned is
// used by none of its parameter sets. An empty blob throws "Not enougth
// data to determine h264 header type".
VELKOR_API size_t GetFirstEmptyPSId(const SP<const Velkor::IBlob>& blob);
// A key frame rebuilt as the header's SPS and PPS (avcC or Annex B), then
// the packet's other units, each behind 00 00 00 01, with the packet's
// properties and times; the packet's own SPS and PPS are dropped. A non-key
// packet is returned as it is. "Can't copy packet properties" when the
// properties cannot be copied.
VELKOR_API SP<Velkor::Proc::IDataPacket> H264_ReplacePSs(const SP<Velkor::Proc::IDataPacket>& packet,
                                                         const uint8_t* header, size_t headerSize);
// A key frame without SPS or PPS with the Annex B extradata in front (bytes
// unchanged); null or avcC extradata, a non-key packet or one that carries
// a parameter set are returned as they are.
VELKOR_API SP<Velkor::Proc::IDataPacket> InsertH264Extradata(const SP<Velkor::Proc::IDataPacket>& packet,
                                                             const SP<const Velkor::IBlob>& extradata);

// ---------------------------------------------------------------------------
// Frame typing and PTS restoration
//
// Memory: GetH264Type copies nothing: for Annex B it walks start codes up to
// the first slice, for length-prefixed packets it lists the packet's units
// (16 bytes per unit). The restorer holds a reference (in a 24-byte entry) for
// every packet pushed since the last reference picture, and for every
// restored packet not yet pulled: a run of B pictures is held whole until
// the next reference picture or the end of the stream.

// slice_type folded onto 0..4 (ITU-T H.264 table 7-6), or none. A
// slice_type above 9, which H.264 does not define, folds to slice_type - 5,
// outside the named members; the fixed underlying type makes every such
// value a valid one of the type.
enum H264_Slice_Type : int {
    SLICE_TYPE_NONE = -1,
    SLICE_TYPE_P = 0,
    SLICE_TYPE_B = 1,
    SLICE_TYPE_I = 2,
    SLICE_TYPE_SP = 3,
    SLICE_TYPE_SI = 4,
};

// The NAL unit type and slice type of the packet's first coded slice
// (type 1, 2 or 5), or {NALU_TYPE_UNSPECIFIED, SLICE_TYPE_NONE} when it
// holds none. isMp4 selects length-prefixed framing with naluLengthSize-byte
// fields (the whole packet's fields are checked: "bad naluSize", "out of
// range"), else Annex B. Only the units up to that slice and the first
// bytes of its header are read; nothing is copied. A header cut short
// throws "Bit stream ended before the requested bits".
VELKOR_API std::pair<NALUTypes, H264_Slice_Type> GetH264Type(const SP<const Velkor::Proc::IDataPacket>& packet,
                                                              bool isMp4, size_t naluLengthSize);
// "nalu: <type name>, slice: <slice name>".
VELKOR_API std::string TypeToString(const std::pair<NALUTypes, H264_Slice_Type>& type);

// A packet with its restored times.
struct RestoredPacket {
    SP<const Velkor::Proc::IDataPacket> packet;
    int64_t pts = 0;
    int64_t dts = 0;
};

// Takes packets in decoding order and hands them back in the same order
// with presentation times. One thread at a time.
class VELKOR_API IPTSRestorer {
public:
    virtual ~IPTSRestorer();
    // The next packet in decoding order; null at the end of the stream.
    virtual void Push(const SP<const Velkor::Proc::IDataPacket>& packet) = 0;
    // The next ready packet, or {null, 0, 0}.
    virtual RestoredPacket Pull() = 0;
    // Drops every packet held.
    virtual void Reset() = 0;
};

// Restores presentation times from decoding times and durations (in the
// packets' own units): a reference picture (any packet that is not a B
// picture) waits for the next one and gets that one's decoding time minus
// its own duration; a B picture gets its own decoding time minus its
// duration. Missing decoding times (INT64_MIN) are extrapolated from the
// first known one of the pending run with the front entry's duration; when
// none is known at all, the times stay INT64_MIN. B pictures used as
// references (B-pyramid) cannot be told apart and come out in decoding
// order. A Push whose packet cannot be classified throws and changes
// nothing. The restorer holds references to the packets, not copies.
class VELKOR_API H264PTSRestorer : public IPTSRestorer {
public:
    H264PTSRestorer(bool isMp4, size_t naluLengthSize);
    ~H264PTSRestorer() override;
    void Push(const SP<const Velkor::Proc::IDataPacket>& packet) override;
    RestoredPacket Pull() override;
    void Reset() override;

private:
    bool m_isMp4;
    size_t m_naluLengthSize;
    std::deque<RestoredPacket> m_pending; // waiting for their presentation time, in decoding order
    std::deque<RestoredPacket> m_ready;   // restored, in the order Pull hands them out
};

} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

#include "Proc/CodecParsers/H264CodecParser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "Core/BitIO.h"
#include "Core/Exception.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/detail/AnnexBBlob.h"
#include "Proc/CodecParsers/detail/NalScan.h"
#include "Proc/CodecParsers/detail/Packets.h"

namespace Velkor {
namespace Proc {
namespace CodecParsers {

namespace {

// nal_unit_type: the low five bits of nal_unit_header (ITU-T H.264 7.3.1);
// forbidden_zero_bit and nal_ref_idc are not looked at.
inline unsigned NaluType(const uint8_t* unit)
{
    return unit[0] & 0x1F;
}

// The widest values the avcC record's fields can carry
// (ISO/IEC 14496-15 5.3.3.1.2): a 5-bit SPS count, an 8-bit PPS count and
// 16-bit unit lengths.
constexpr size_t AVCC_MAX_SPS = 31;
constexpr size_t AVCC_MAX_PPS = 255;
constexpr size_t AVCC_MAX_UNIT_SIZE = 65535;

} // namespace

// ---------------------------------------------------------------------------
// avcC record (ISO/IEC 14496-15 5.3.3.1)

bool IsAvcCHeader(const uint8_t* data, size_t size)
{
    if (size == 0) {
        VELKOR_THROW("Not enougth data to determine h264 header type");
    }
    // configurationVersion is 1; an Annex B stream always begins with a zero byte.
    return data[0] == 1;
}

bool IsPlausibleH264Nalu(const uint8_t* data, size_t size)
{
    if (data == nullptr || size < 1 || (data[0] & 0x80) != 0) { // forbidden_zero_bit
        return false;
    }
    const unsigned type = data[0] & 0x1F;             // nal_unit_type
    const unsigned refIdc = (data[0] >> 5) & 0x03;    // nal_ref_idc
    switch (type) {
    case 1: case 2: case 3: case 4: case 13: case 14: case 15: case 19: case 20: return true;
    case 5: case 7: case 8: return refIdc != 0;       // IDR slice, SPS, PPS
    case 6: case 9: case 10: case 11: case 12: return refIdc == 0; // SEI, AUD, end of sequence/stream, filler
    default: return false;                            // unspecified or reserved
    }
}

bool IsPlausibleAvcCRecord(const uint8_t* data, size_t size)
{
    std::vector<std::pair<const uint8_t*, size_t>> units;
    try {
        FindAvccHeaderNalus(data, size, units);
    } catch (const std::exception&) {
        return false;
    }
    size_t sps = 0;
    for (const auto& u : units) {
        const unsigned type = u.second != 0 ? u.first[0] & 0x1F : 0;
        if (type != NALU_TYPE_SPS && type != NALU_TYPE_PPS) {
            return false;
        }
        if (size_t(u.first - data) > size || u.second > size - size_t(u.first - data)) {
            return false;
        }
        sps += type == NALU_TYPE_SPS ? 1 : 0;
    }
    return sps != 0;
}

size_t GetAvccNALULengthSize(const uint8_t* data, size_t size)
{
    if (!IsAvcCHeader(data, size)) {
        return 0;
    }
    if (size > 4) {
        return (data[4] & 0x03) + 1; // lengthSizeMinusOne + 1
    }
    VELKOR_THROW("Not enougth data to determine h264 NALU length size");
}

// configurationVersion, AVCProfileIndication, profile_compatibility,
// AVCLevelIndication, lengthSizeMinusOne (bytes 0 to 4), then
// numOfSequenceParameterSets (5 bits) and the SPS entries, then
// numOfPictureParameterSets (8 bits) and the PPS entries; each entry is a
// 16-bit length followed by the unit. Every count and length is checked
// against the bytes left, so a record that claims more than it holds is
// never read past its end.
void FindAvccHeaderNalus(const uint8_t* data, size_t size, std::vector<std::pair<const uint8_t*, size_t>>& nalus)
{
    if (size <= 6) {
        VELKOR_THROW("avcC header is too small");
    }
    if (data[0] != 1) {
        VELKOR_THROW("Unknown avcC version");
    }
    size_t pos = 6;
    const auto readEntries = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (size - pos < 2) {
                VELKOR_THROW("avcC header has wrong structure");
            }
            const size_t length = (size_t{data[pos]} << 8) | data[pos + 1];
            pos += 2;
            if (length > size - pos) {
                VELKOR_THROW("avcC header has wrong structure");
            }
            nalus.emplace_back(data + pos, length);
            pos += length;
        }
    };
    readEntries(data[5] & 0x1F);
    if (pos == size) {
        VELKOR_THROW("avcC header has wrong structure");
    }
    const size_t ppsCount = data[pos];
    ++pos;
    readEntries(ppsCount);
}

SP<const Velkor::IBlob> H264_Extradata_Mp4toAnnexB(const SP<const Velkor::IBlob>& header)
{
    const uint8_t* data = header->GetData();
    const size_t size = header->GetSize();
    if (!IsAvcCHeader(data, size)) {
        return header;
    }
    std::vector<std::pair<const uint8_t*, size_t>> units;
    FindAvccHeaderNalus(data, size, units);

    SP<Velkor::IBlob> result = detail::UnitsToAnnexB(units);
    if (!result) {
        VELKOR_THROW("Can't create BlobFF");
    }
    return result;
}

SP<const Velkor::IBlob> H264_Extradata_AnnexBtoMp4(const SP<const Velkor::IBlob>& header)
{
    const uint8_t* data = header->GetData();
    const size_t size = header->GetSize();
    if (IsAvcCHeader(data, size)) {
        return header;
    }
    std::vector<std::pair<const uint8_t*, size_t>> units;
    FindAnnexBNalus(data, size, units);
    std::vector<std::pair<const uint8_t*, size_t>> spss;
    std::vector<std::pair<const uint8_t*, size_t>> ppss;
    for (const auto& unit : units) {
        if (unit.second == 0) {
            continue;
        }
        if (NaluType(unit.first) == NALU_TYPE_SPS) {
            spss.push_back(unit);
        } else if (NaluType(unit.first) == NALU_TYPE_PPS) {
            ppss.push_back(unit);
        }
    }
    if (spss.empty() || ppss.empty()) {
        VELKOR_THROW("No sps or pps found!");
    }
    if (spss.front().second < 4) {
        VELKOR_THROW("At least 4 bytes requires from first sps to form the avcc header");
    }
    // Counts and lengths that the record's fields cannot carry are refused
    // rather than written truncated.
    if (spss.size() > AVCC_MAX_SPS) {
        VELKOR_THROW("Too many SPS for an avcC header (at most 31)");
    }
    if (ppss.size() > AVCC_MAX_PPS) {
        VELKOR_THROW("Too many PPS for an avcC header (at most 255)");
    }
    size_t total = 7;
    for (const auto* list : {&spss, &ppss}) {
        for (const auto& unit : *list) {
            if (unit.second > AVCC_MAX_UNIT_SIZE) {
                VELKOR_THROW("Parameter set too large for an avcC header (at most 65535 bytes)");
            }
            total += 2 + unit.second;
        }
    }

    std::string record;
    record.reserve(total);
    const SP<Velkor::Core::IDataOutput> output = Velkor::Core::DataOutputString::Create(&record);
    const auto writeByte = [&](uint8_t byte) { output->Write(&byte, 1); };
    const auto writeEntry = [&](const std::pair<const uint8_t*, size_t>& unit) {
        const uint8_t length[2] = {static_cast<uint8_t>(unit.second >> 8), static_cast<uint8_t>(unit.second)};
        output->Write(length, 2);
        output->Write(unit.first, unit.second);
    };
    writeByte(1);                          // configurationVersion
    writeByte(spss.front().first[1]);      // AVCProfileIndication: profile_idc
    writeByte(spss.front().first[2]);      // profile_compatibility: the constraint flags
    writeByte(spss.front().first[3]);      // AVCLevelIndication: level_idc
    writeByte(0xFF);                       // reserved 111111, lengthSizeMinusOne 3
    writeByte(static_cast<uint8_t>(0xE0 | spss.size())); // reserved 111, numOfSequenceParameterSets
    for (const auto& sps : spss) {
        writeEntry(sps);
    }
    writeByte(static_cast<uint8_t>(ppss.size())); // numOfPictureParameterSets
    for (const auto& pps : ppss) {
        writeEntry(pps);
    }

    SP<Velkor::IBlob> result =
        Velkor::BlobFF::Create(reinterpret_cast<const uint8_t*>(record.data()), record.size());
    if (!result) {
        VELKOR_THROW("Can't create BlobFF");
    }
    return result;
}


// ---------------------------------------------------------------------------
// SPS and PPS decoding (ITU-T H.264 7.3.2.1.1, 7.3.2.2, E.1.1, E.1.2)

namespace {

using Velkor::Core::DataBitInput;

// Limits that H.264 puts on the counts that size the records' lists
// (7.4.2.1.1, E.2.2, 7.4.2.2). A larger count is refused before anything is
// allocated from it.
constexpr uint32_t MAX_NUM_REF_FRAMES_IN_PIC_ORDER_CNT_CYCLE = 255;
constexpr uint32_t MAX_CPB_CNT_MINUS1 = 31;
constexpr uint32_t MAX_NUM_SLICE_GROUPS_MINUS1 = 7;

// The profiles whose SPS carries chroma_format_idc, the bit depths,
// qpprime_y_zero_transform_bypass_flag and the scaling matrices right after
// seq_parameter_set_id (7.3.2.1.1).
bool HasChromaFormatBlock(uint8_t profileIdc)
{
    switch (profileIdc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

inline uint8_t ReadFlag(DataBitInput& in)
{
    return static_cast<uint8_t>(in.ReadBits(1));
}

inline uint8_t ReadU8(DataBitInput& in, unsigned bits)
{
    return static_cast<uint8_t>(in.ReadBits(bits));
}

inline int32_t ReadSe32(DataBitInput& in)
{
    return static_cast<int32_t>(read_se(in));
}

// The first unit of the given type, of 2 bytes or more, in list order: every
// SPS then every PPS of an avcC record, or the stream order of Annex B data.
// Annex B data is walked one unit at a time (detail::AnnexBWalker, the unit
// bounds of FindAnnexBNalus), and the walk stops at the unit found: nothing
// is listed and nothing behind that unit is scanned.
std::pair<const uint8_t*, size_t> GetFirstNaluOfType(const uint8_t* data, size_t size,
                                                     Velkor::Proc::CodecParsers::NALUTypes type)
{
    const unsigned wanted = static_cast<unsigned>(type);
    if (IsAvcCHeader(data, size)) {
        std::vector<std::pair<const uint8_t*, size_t>> units;
        FindAvccHeaderNalus(data, size, units);
        for (const auto& unit : units) {
            if (unit.second >= 2 && NaluType(unit.first) == wanted) {
                return unit;
            }
        }
    } else {
        detail::AnnexBWalker walk(detail::ActiveScanKernel().find, data, size);
        while (walk.Next()) {
            const size_t unitSize = walk.Size();
            if (unitSize >= 2 && NaluType(walk.Unit()) == wanted) {
                return {walk.Unit(), unitSize};
            }
        }
    }
    VELKOR_THROW("Can't find nalu of type " + std::to_string(static_cast<int>(type)));
}

// scaling_list() (7.3.2.1.1.1): read only to pass over it; the records keep
// no scaling lists.
void SkipScalingList(DataBitInput& in, unsigned sizeOfScalingList)
{
    int64_t lastScale = 8;
    int64_t nextScale = 8;
    for (unsigned j = 0; j < sizeOfScalingList; ++j) {
        if (nextScale != 0) {
            const int64_t deltaScale = read_se(in); // delta_scale se(v)
            nextScale = ((lastScale + deltaScale) % 256 + 256) % 256;
        }
        lastScale = nextScale == 0 ? lastScale : nextScale;
    }
}

// hrd_parameters() (E.1.2). The caller passes a record in its default state.
void Decode_HDR_parameters(Velkor::Core::DataBitInput& in, Velkor::Proc::CodecParsers::HRD_parameters_decoded& hrd)
{
    hrd.cpb_cnt_minus1 = read_ue(in);    // ue(v)
    hrd.bit_rate_scale = ReadU8(in, 4);  // u(4)
    hrd.cpb_size_scale = ReadU8(in, 4);  // u(4)
    if (hrd.cpb_cnt_minus1 > MAX_CPB_CNT_MINUS1) {
        VELKOR_THROW("cpb_cnt_minus1 is out of range (at most 31)");
    }
    hrd.bit_rate_value_minus1.reserve(hrd.cpb_cnt_minus1 + 1);
    hrd.cpb_size_value_minus1.reserve(hrd.cpb_cnt_minus1 + 1);
    hrd.cbr_flag.reserve(hrd.cpb_cnt_minus1 + 1);
    for (uint32_t schedSelIdx = 0; schedSelIdx <= hrd.cpb_cnt_minus1; ++schedSelIdx) {
        hrd.bit_rate_value_minus1.push_back(read_ue(in)); // ue(v)
        hrd.cpb_size_value_minus1.push_back(read_ue(in)); // ue(v)
        hrd.cbr_flag.push_back(ReadFlag(in));             // u(1)
    }
    hrd.initial_cpb_removal_delay_length_minus1 = ReadU8(in, 5); // u(5)
    hrd.cpb_removal_delay_length_minus1 = ReadU8(in, 5);         // u(5)
    hrd.dpb_output_delay_length_minus1 = ReadU8(in, 5);          // u(5)
    hrd.time_offset_length = ReadU8(in, 5);                      // u(5)
}

// vui_parameters() (E.1.1).
void DecodeVUI(DataBitInput& in, VUI_decoded& vui)
{
    vui.aspect_ratio_info_present_flag = ReadFlag(in); // u(1)
    if (vui.aspect_ratio_info_present_flag) {
        vui.aspect_ratio_idc = ReadU8(in, 8); // u(8)
        if (vui.aspect_ratio_idc == 255) {    // Extended_SAR
            vui.sar_width = static_cast<uint16_t>(in.ReadBits(16));  // u(16)
            vui.sar_height = static_cast<uint16_t>(in.ReadBits(16)); // u(16)
        }
    }
    vui.overscan_info_present_flag = ReadFlag(in); // u(1)
    if (vui.overscan_info_present_flag) {
        vui.overscan_appropriate_flag = ReadFlag(in); // u(1)
    }
    vui.video_signal_type_present_flag = ReadFlag(in); // u(1)
    if (vui.video_signal_type_present_flag) {
        vui.video_format = ReadU8(in, 3);                   // u(3)
        vui.video_full_range_flag = ReadFlag(in);           // u(1)
        vui.colour_description_present_flag = ReadFlag(in); // u(1)
        if (vui.colour_description_present_flag) {
            vui.colour_primaries = ReadU8(in, 8);         // u(8)
            vui.transfer_characteristics = ReadU8(in, 8); // u(8)
            vui.matrix_coefficients = ReadU8(in, 8);      // u(8)
        }
    }
    vui.chroma_loc_info_present_flag = ReadFlag(in); // u(1)
    if (vui.chroma_loc_info_present_flag) {
        vui.chroma_sample_loc_type_top_field = read_ue(in);    // ue(v)
        vui.chroma_sample_loc_type_bottom_field = read_ue(in); // ue(v)
    }
    vui.timing_info_present_flag = ReadFlag(in); // u(1)
    if (vui.timing_info_present_flag) {
        vui.num_units_in_tick = static_cast<uint32_t>(in.ReadBits(32)); // u(32)
        vui.time_scale = static_cast<uint32_t>(in.ReadBits(32));        // u(32)
        vui.fixed_frame_rate_flag = ReadFlag(in);                       // u(1)
    }
    vui.nal_hrd_parameters_present_flag = ReadFlag(in); // u(1)
    if (vui.nal_hrd_parameters_present_flag) {
        Decode_HDR_parameters(in, vui.nal_hrd_parameters);
    }
    vui.vcl_hrd_parameters_present_flag = ReadFlag(in); // u(1)
    if (vui.vcl_hrd_parameters_present_flag) {
        Decode_HDR_parameters(in, vui.vcl_hrd_parameters);
    }
    if (vui.nal_hrd_parameters_present_flag || vui.vcl_hrd_parameters_present_flag) {
        vui.low_delay_hrd_flag = ReadFlag(in); // u(1)
    }
    vui.pic_struct_present_flag = ReadFlag(in);    // u(1)
    vui.bitstream_restriction_flag = ReadFlag(in); // u(1)
    if (!vui.bitstream_restriction_flag) {
        return;
    }
    vui.motion_vectors_over_pic_boundaries_flag = ReadFlag(in); // u(1)
    vui.max_bytes_per_pic_denom = read_ue(in);                  // ue(v)
    vui.max_bits_per_mb_denom = read_ue(in);                    // ue(v)
    vui.log2_max_mv_length_horizontal = read_ue(in);            // ue(v)
    vui.log2_max_mv_length_vertical = read_ue(in);              // ue(v)
    vui.max_num_reorder_frames = read_ue(in);                   // ue(v)
    vui.max_dec_frame_buffering = read_ue(in);                  // ue(v)
}

} // namespace

// Both decoders read the RBSP of the unit (emulation prevention removed),
// NAL header byte included, and stop at the end of the syntax they know:
// rbsp_trailing_bits() and anything after them are not looked at. The record
// is reset in one statement once the unit has been found; a failure before
// that leaves it as it was, a failure after it leaves the members read so far.

void DecodeSPS(const uint8_t* data, size_t size, SPS_decoded& sps)
{
    const std::pair<const uint8_t*, size_t> unit = GetFirstNaluOfType(data, size, NALU_TYPE_SPS);
    const std::vector<uint8_t> rbsp = RemoveEmulationByte(unit.first, unit.second);
    DataBitInput in(Velkor::Core::DataInputMemory::Create(rbsp.data(), rbsp.size()));
    in.ReadBits(8); // forbidden_zero_bit, nal_ref_idc, nal_unit_type

    sps = SPS_decoded();

    sps.profile_idc = ReadU8(in, 8);           // u(8)
    sps.constraint_set0_flag = ReadFlag(in);   // u(1)
    sps.constraint_set1_flag = ReadFlag(in);   // u(1)
    sps.constraint_set2_flag = ReadFlag(in);   // u(1)
    sps.constraint_set3_flag = ReadFlag(in);   // u(1)
    in.ReadBits(4);                            // constraint_set4_flag, constraint_set5_flag, reserved_zero_2bits
    sps.level_idc = ReadU8(in, 8);             // u(8)
    sps.seq_parameter_set_id = read_ue(in);    // ue(v)
    if (HasChromaFormatBlock(sps.profile_idc)) {
        sps.chroma_format_idc = read_ue(in); // ue(v)
        if (sps.chroma_format_idc == 3) {
            sps.separate_colour_plane_flag = ReadFlag(in); // u(1)
        }
        sps.bit_depth_luma_minus8 = read_ue(in);                 // ue(v)
        sps.bit_depth_chroma_minus8 = read_ue(in);               // ue(v)
        sps.qpprime_y_zero_transform_bypass_flag = ReadFlag(in); // u(1)
        sps.seq_scaling_matrix_present_flag = ReadFlag(in);      // u(1)
        if (sps.seq_scaling_matrix_present_flag) {
            const unsigned lists = sps.chroma_format_idc != 3 ? 8 : 12;
            for (unsigned i = 0; i < lists; ++i) {
                if (ReadFlag(in)) { // seq_scaling_list_present_flag[i] u(1)
                    SkipScalingList(in, i < 6 ? 16 : 64);
                }
            }
        }
    } else {
        sps.chroma_format_idc = 1; // 4:2:0, inferred (7.4.2.1.1)
    }
    sps.log2_max_frame_num_minus4 = read_ue(in); // ue(v)
    sps.pic_order_cnt_type = read_ue(in);        // ue(v)
    if (sps.pic_order_cnt_type == 0) {
        sps.log2_max_pic_order_cnt_lsb_minus4 = read_ue(in); // ue(v)
    } else if (sps.pic_order_cnt_type == 1) {
        sps.delta_pic_order_always_zero_flag = ReadFlag(in);       // u(1)
        sps.offset_for_non_ref_pic = ReadSe32(in);                 // se(v)
        sps.offset_for_top_to_bottom_field = ReadSe32(in);         // se(v)
        sps.num_ref_frames_in_pic_order_cnt_cycle = read_ue(in);   // ue(v)
        if (sps.num_ref_frames_in_pic_order_cnt_cycle > MAX_NUM_REF_FRAMES_IN_PIC_ORDER_CNT_CYCLE) {
            VELKOR_THROW("num_ref_frames_in_pic_order_cnt_cycle is out of range (at most 255)");
        }
        sps.offset_for_ref_frame.resize(sps.num_ref_frames_in_pic_order_cnt_cycle);
        for (int32_t& offset : sps.offset_for_ref_frame) {
            offset = ReadSe32(in); // offset_for_ref_frame[i] se(v)
        }
    }
    sps.max_num_ref_frames = read_ue(in);                        // ue(v)
    sps.gaps_in_frame_num_value_allowed_flag = ReadFlag(in);     // u(1)
    sps.pic_width_in_mbs_minus1 = read_ue(in);                   // ue(v)
    sps.pic_height_in_map_units_minus1 = read_ue(in);            // ue(v)
    sps.frame_mbs_only_flag = ReadFlag(in);                      // u(1)
    if (!sps.frame_mbs_only_flag) {
        sps.mb_adaptive_frame_field_flag = ReadFlag(in); // u(1)
    }
    sps.direct_8x8_inference_flag = ReadFlag(in); // u(1)
    sps.frame_cropping_flag = ReadFlag(in);       // u(1)
    if (sps.frame_cropping_flag) {
        sps.frame_crop_left_offset = read_ue(in);   // ue(v)
        sps.frame_crop_right_offset = read_ue(in);  // ue(v)
        sps.frame_crop_top_offset = read_ue(in);    // ue(v)
        sps.frame_crop_bottom_offset = read_ue(in); // ue(v)
    }
    sps.vui_parameters_present_flag = ReadFlag(in); // u(1)
    if (sps.vui_parameters_present_flag) {
        DecodeVUI(in, sps.vui);
    }
}

void DecodePPS(const uint8_t* data, size_t size, PPS_decoded& pps)
{
    const std::pair<const uint8_t*, size_t> unit = GetFirstNaluOfType(data, size, NALU_TYPE_PPS);
    const std::vector<uint8_t> rbsp = RemoveEmulationByte(unit.first, unit.second);
    DataBitInput in(Velkor::Core::DataInputMemory::Create(rbsp.data(), rbsp.size()));
    in.ReadBits(8); // forbidden_zero_bit, nal_ref_idc, nal_unit_type

    pps = PPS_decoded();

    pps.pic_parameter_set_id = read_ue(in);                      // ue(v)
    pps.seq_parameter_set_id = read_ue(in);                      // ue(v)
    pps.entropy_coding_mode_flag = ReadFlag(in);                 // u(1)
    pps.bottom_field_pic_order_in_frame_present_flag = ReadFlag(in); // u(1)
    pps.num_slice_groups_minus1 = read_ue(in);                   // ue(v)
    if (pps.num_slice_groups_minus1 != 0) {
        if (pps.num_slice_groups_minus1 > MAX_NUM_SLICE_GROUPS_MINUS1) {
            VELKOR_THROW("num_slice_groups_minus1 is out of range (at most 7)");
        }
        pps.slice_group_map_type = read_ue(in); // ue(v)
        switch (pps.slice_group_map_type) {
        case 0: // interleaved
            pps.run_length_minus1.resize(pps.num_slice_groups_minus1 + 1);
            for (uint32_t& runLength : pps.run_length_minus1) {
                runLength = read_ue(in); // run_length_minus1[iGroup] ue(v)
            }
            break;
        case 1: // dispersed
            break;
        case 2: // foreground with left-over
            pps.top_left.resize(pps.num_slice_groups_minus1);
            pps.bottom_right.resize(pps.num_slice_groups_minus1);
            for (uint32_t iGroup = 0; iGroup < pps.num_slice_groups_minus1; ++iGroup) {
                pps.top_left[iGroup] = read_ue(in);     // top_left[iGroup] ue(v)
                pps.bottom_right[iGroup] = read_ue(in); // bottom_right[iGroup] ue(v)
            }
            break;
        case 3: case 4: case 5: // box-out, raster scan, wipe
            pps.slice_group_change_direction_flag = ReadFlag(in); // u(1)
            pps.slice_group_change_rate_minus1 = read_ue(in);     // ue(v)
            break;
        case 6: { // explicit
            pps.pic_size_in_map_units_minus1 = read_ue(in); // ue(v)
            // Ceil(Log2(num_slice_groups_minus1 + 1)) bits per entry.
            unsigned bits = 0;
            while ((1u << bits) < pps.num_slice_groups_minus1 + 1) {
                ++bits;
            }
            const uint64_t entries = uint64_t{pps.pic_size_in_map_units_minus1} + 1;
            if (entries * bits > in.GetBitsLeft()) {
                VELKOR_THROW("pic_size_in_map_units_minus1 is larger than the parameter set can hold");
            }
            pps.slice_group_id.resize(static_cast<size_t>(entries));
            for (uint32_t& id : pps.slice_group_id) {
                id = static_cast<uint32_t>(in.ReadBits(bits)); // slice_group_id[i] u(v)
            }
            break;
        }
        default: // no other map type is defined
            break;
        }
    }
    pps.num_ref_idx_l0_default_active_minus1 = read_ue(in);    // ue(v)
    pps.num_ref_idx_l1_default_active_minus1 = read_ue(in);    // ue(v)
    pps.weighted_pred_flag = ReadFlag(in);                     // u(1)
    pps.weighted_bipred_idc = ReadU8(in, 2);                   // u(2)
    pps.pic_init_qp_minus26 = ReadSe32(in);                    // se(v)
    pps.pic_init_qs_minus26 = ReadSe32(in);                    // se(v)
    pps.chroma_qp_index_offset = ReadSe32(in);                 // se(v)
    pps.deblocking_filter_control_present_flag = ReadFlag(in); // u(1)
    pps.constrained_intra_pred_flag = ReadFlag(in);            // u(1)
    pps.redundant_pic_cnt_present_flag = ReadFlag(in);         // u(1)
    // transform_8x8_mode_flag and what follows (more_rbsp_data()) are not read.
}

// ---------------------------------------------------------------------------
// Parameter-set editing. Units are copied whole (NAL header byte and
// emulation prevention bytes included); only their selection, order and
// framing change.

namespace {

using UnitList = std::vector<std::pair<const uint8_t*, size_t>>;

// The units of a configuration in either framing: for an avcC record every
// SPS then every PPS, for Annex B the stream order.
UnitList ConfigurationUnits(const uint8_t* data, size_t size)
{
    UnitList units;
    if (IsAvcCHeader(data, size)) {
        FindAvccHeaderNalus(data, size, units);
    } else {
        FindAnnexBNalus(data, size, units);
    }
    return units;
}

inline bool IsParameterSet(const std::pair<const uint8_t*, size_t>& unit)
{
    const unsigned type = NaluType(unit.first);
    return type == NALU_TYPE_SPS || type == NALU_TYPE_PPS;
}

} // namespace

SP<const Velkor::IBlob> H264_AddPSsToHeader(const SP<const Velkor::IBlob>& header, const SP<const Velkor::IBlob>& added)
{
    const uint8_t* headerData = header->GetData();
    const size_t headerSize = header->GetSize();
    const uint8_t* addedData = added->GetData();
    const size_t addedSize = added->GetSize();

    std::string result;
    const SP<Velkor::Core::IDataOutput> output = Velkor::Core::DataOutputString::Create(&result);
    if (!IsAvcCHeader(headerData, headerSize)) {
        // Annex B: the header as it is, then the added parameter sets as
        // Annex B.
        output->Write(headerData, headerSize);
        if (IsAvcCHeader(addedData, addedSize)) {
            UnitList units;
            FindAvccHeaderNalus(addedData, addedSize, units);
            for (const auto& unit : units) {
                output->Write(NALU_START_CODE_4_BYTE.data(), NALU_START_CODE_4_BYTE.size());
                output->Write(unit.first, unit.second);
            }
        } else {
            output->Write(addedData, addedSize);
        }
    } else {
        // avcC: the header's first SPS and PPS and the added blob's first SPS
        // and PPS, two of each. The header's own length size is kept.
        if (headerSize <= 6) {
            VELKOR_THROW("avcC header is too small");
        }
        const auto headerSps = GetFirstNaluOfType(headerData, headerSize, NALU_TYPE_SPS);
        const auto addedSps = GetFirstNaluOfType(addedData, addedSize, NALU_TYPE_SPS);
        const auto headerPps = GetFirstNaluOfType(headerData, headerSize, NALU_TYPE_PPS);
        const auto addedPps = GetFirstNaluOfType(addedData, addedSize, NALU_TYPE_PPS);
        // The record's 16-bit lengths cannot carry a longer unit; it is
        // refused rather than written truncated.
        for (const auto* unit : {&headerSps, &addedSps, &headerPps, &addedPps}) {
            if (unit->second > AVCC_MAX_UNIT_SIZE) {
                VELKOR_THROW("Parameter set too large for an avcC header (at most 65535 bytes)");
            }
        }
        const auto writeByte = [&](uint8_t byte) { output->Write(&byte, 1); };
        const auto writeEntry = [&](const std::pair<const uint8_t*, size_t>& unit) {
            const uint8_t length[2] = {static_cast<uint8_t>(unit.second >> 8), static_cast<uint8_t>(unit.second)};
            output->Write(length, 2);
            output->Write(unit.first, unit.second);
        };
        // configurationVersion, AVCProfileIndication, profile_compatibility,
        // AVCLevelIndication, reserved and lengthSizeMinusOne.
        output->Write(headerData, 5);
        writeByte(0xE2); // reserved 111, numOfSequenceParameterSets 2
        writeEntry(headerSps);
        writeEntry(addedSps);
        writeByte(2); // numOfPictureParameterSets
        writeEntry(headerPps);
        writeEntry(addedPps);
    }

    SP<Velkor::IBlob> blob = Velkor::BlobFF::Create(reinterpret_cast<const uint8_t*>(result.data()), result.size());
    if (!blob) {
        VELKOR_THROW("Can't create BlobFF");
    }
    return blob;
}

size_t GetFirstEmptyPSId(const SP<const Velkor::IBlob>& blob)
{
    const UnitList units = ConfigurationUnits(blob->GetData(), blob->GetSize());
    // One more than the largest id in use, so that the id returned collides
    // with none of the blob's parameter sets.
    size_t largest = 0;
    for (const auto& unit : units) {
        if (unit.second == 0) {
            continue;
        }
        const unsigned type = NaluType(unit.first);
        if (type != NALU_TYPE_SPS && type != NALU_TYPE_PPS) {
            continue;
        }
        // The id is read from the unit as stored: it lies in the first bytes,
        // before any emulation prevention byte a real stream holds.
        DataBitInput in(Velkor::Core::DataInputMemory::Create(unit.first, unit.second));
        if (type == NALU_TYPE_PPS) {
            in.ReadBits(8); // NAL unit header
            largest = std::max<size_t>(largest, read_ue(in)); // pic_parameter_set_id ue(v)
        } else {
            in.ReadBits(32); // NAL unit header, profile_idc, constraint flags, level_idc
            largest = std::max<size_t>(largest, read_ue(in)); // seq_parameter_set_id ue(v)
        }
    }
    return largest + 1;
}

SP<Velkor::Proc::IDataPacket> H264_ReplacePSs(const SP<Velkor::Proc::IDataPacket>& packet, const uint8_t* header,
                                              size_t headerSize)
{
    if (!packet->IsKeyFrame()) {
        return packet;
    }
    const UnitList headerUnits = ConfigurationUnits(header, headerSize);
    const detail::Payload payload = detail::PacketPayloadOfPacketSize(*packet);
    UnitList packetUnits;
    FindAnnexBNalus(payload.data, payload.size, packetUnits);

    // The header's parameter sets, then every other unit of the packet.
    UnitList kept;
    for (const auto& unit : headerUnits) {
        if (unit.second != 0 && IsParameterSet(unit)) {
            kept.push_back(unit);
        }
    }
    for (const auto& unit : packetUnits) {
        if (unit.second != 0 && !IsParameterSet(unit)) {
            kept.push_back(unit);
        }
    }
    const std::vector<uint8_t>& startCode = NALU_START_CODE_4_BYTE;
    size_t total = 0;
    for (const auto& unit : kept) {
        total += startCode.size() + unit.second;
    }
    detail::OwnedAVPacket built = detail::NewAVPacket(total);
    if (!built) {
        VELKOR_THROW("Can't allocate new AVPacket");
    }
    uint8_t* out = built->data;
    for (const auto& unit : kept) {
        std::memcpy(out, startCode.data(), startCode.size());
        out += startCode.size();
        std::memcpy(out, unit.first, unit.second);
        out += unit.second;
    }
    if (!detail::CopyPacketProps(*built, *packet)) {
        VELKOR_THROW("Can't copy packet properties");
    }
    return detail::WrapPacket(std::move(built), *packet);
}

SP<Velkor::Proc::IDataPacket> InsertH264Extradata(const SP<Velkor::Proc::IDataPacket>& packet,
                                                  const SP<const Velkor::IBlob>& extradata)
{
    if (!extradata) {
        return packet;
    }
    const uint8_t* ext = extradata->GetData();
    const size_t extSize = extradata->GetSize();
    if (IsAvcCHeader(ext, extSize)) {
        return packet; // avcC extradata is never put into an Annex B packet
    }
    if (!packet) {
        return nullptr;
    }
    if (!packet->IsKeyFrame()) {
        return packet;
    }
    const detail::Payload blob = detail::PacketPayload(*packet);
    const uint8_t* const payload = blob.data;
    const size_t payloadSize = blob.size;

    // A key frame that already carries a parameter set is left alone.
    UnitList units;
    FindAnnexBNalus(payload, payloadSize, units);
    for (const auto& unit : units) {
        if (unit.second != 0 && IsParameterSet(unit)) {
            return packet;
        }
    }

    detail::OwnedAVPacket built = detail::NewAVPacket(uint64_t{extSize} + payloadSize);
    if (!built) {
        VELKOR_THROW("Can't allocate new AVPacket");
    }
    if (!detail::CopyPacketProps(*built, *packet)) {
        VELKOR_THROW("Can't copy packet properties");
    }
    std::memcpy(built->data, ext, extSize);
    if (payloadSize != 0) {
        std::memcpy(built->data + extSize, payload, payloadSize);
    }
    return detail::WrapPacket(std::move(built), *packet);
}

// ---------------------------------------------------------------------------
// Frame typing and PTS restoration

namespace {

// Display names, indexed by nal_unit_type and by H264_Slice_Type + 1.
const std::vector<std::string> NALU_TYPE_STRS = {"U",   "Non-IDR", "Part. A", "Part. B", "Part. C",
                                                 "IDR", "SEI",     "SPS",     "PPS",     "AUD"};
const std::vector<std::string> SLICE_TYPE_STRS = {"U", "P", "B", "I", "SP", "SI"};

constexpr int64_t NO_TIME = std::numeric_limits<int64_t>::min();

// slice_layer_without_partitioning_rbsp (types 1 and 5) and
// slice_data_partition_a_layer_rbsp (type 2) begin with slice_header().
inline bool IsCodedSlice(unsigned type)
{
    return type == NALU_TYPE_NON_IDR || type == NALU_TYPE_PART_A || type == NALU_TYPE_IDR;
}

// The slice header fields read: the NAL unit header (8 bits), then
// first_mb_in_slice and slice_type, ue(v) each and 64 bits at most each with
// read_ue's limit of 32 leading zeros: 136 bits. A reader over the first
// SLICE_HEADER_WINDOW bytes of a unit therefore gives what a reader over
// the whole unit gives.
constexpr size_t SLICE_HEADER_WINDOW = 32;

// The first coded slice of Annex B data, as FindAnnexBNalus would list it,
// found without scanning past it: the units before it are walked one start
// code at a time, and its own end is looked for only within the bytes its
// header can reach. The range returned is the slice unit, or its first
// SLICE_HEADER_WINDOW bytes when it is longer; null when there is no slice.
std::pair<const uint8_t*, size_t> FirstAnnexBSlice(const uint8_t* data, size_t size)
{
    detail::AnnexBWalker walk(detail::ActiveScanKernel().find, data, size);
    while (walk.Next()) {
        // A unit whose type is a slice type starts with a non-zero byte, so
        // it is never empty and the next start code lies behind its first byte.
        if (IsCodedSlice(NaluType(walk.Unit()))) {
            return {walk.Unit(), walk.SizeUpTo(SLICE_HEADER_WINDOW)};
        }
    }
    return {nullptr, 0};
}

// Signed arithmetic on times that wraps instead of overflowing: the times
// come from the stream and may be anything.
inline int64_t AddTime(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

inline int64_t SubTime(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

inline int64_t MulTime(uint64_t count, int64_t step)
{
    return static_cast<int64_t>(count * static_cast<uint64_t>(step));
}

} // namespace

std::pair<NALUTypes, H264_Slice_Type> GetH264Type(const SP<const Velkor::Proc::IDataPacket>& packet, bool isMp4,
                                                  size_t naluLengthSize)
{
    const detail::Payload payload = detail::PacketPayloadOfPacketSize(*packet);
    std::pair<const uint8_t*, size_t> slice{nullptr, 0};
    if (isMp4) {
        // The whole packet is walked so that a malformed length field is
        // reported; the walk reads only the length fields.
        UnitList units;
        FindMP4Nalus<const uint8_t>(payload.data, payload.size, units, naluLengthSize);
        for (const auto& unit : units) {
            if (unit.second != 0 && IsCodedSlice(NaluType(unit.first))) {
                slice = {unit.first, std::min(unit.second, SLICE_HEADER_WINDOW)};
                break;
            }
        }
    } else {
        slice = FirstAnnexBSlice(payload.data, payload.size);
    }
    if (slice.first == nullptr) {
        return {NALU_TYPE_UNSPECIFIED, SLICE_TYPE_NONE};
    }
    // slice_header() (7.3.3), read as stored: emulation prevention cannot
    // occur in its first two Exp-Golomb codes of a real stream.
    DataBitInput in(Velkor::Core::DataInputMemory::Create(slice.first, slice.second));
    in.ReadBits(8);                                               // NAL unit header
    read_ue(in);                                                  // first_mb_in_slice ue(v)
    const int32_t sliceType = static_cast<int32_t>(read_ue(in)); // slice_type ue(v)
    // Table 7-6: slice_type 5 to 9 say that every slice of the picture has
    // the type slice_type - 5.
    const int32_t folded = sliceType <= 4 ? sliceType : sliceType - 5;
    return {static_cast<NALUTypes>(NaluType(slice.first)), static_cast<H264_Slice_Type>(folded)};
}

std::string TypeToString(const std::pair<NALUTypes, H264_Slice_Type>& type)
{
    const uint32_t naluIndex = static_cast<uint32_t>(type.first);
    const int64_t sliceIndex = int64_t{static_cast<int32_t>(type.second)} + 1;
    const std::string& nalu = naluIndex < NALU_TYPE_STRS.size() ? NALU_TYPE_STRS[naluIndex] : std::string("X");
    const std::string slice = sliceIndex >= 0 && sliceIndex < static_cast<int64_t>(SLICE_TYPE_STRS.size())
                                  ? SLICE_TYPE_STRS[static_cast<size_t>(sliceIndex)]
                                  : std::string("X");
    return "nalu: " + nalu + ", slice: " + slice;
}

IPTSRestorer::~IPTSRestorer() = default;

H264PTSRestorer::H264PTSRestorer(bool isMp4, size_t naluLengthSize) : m_isMp4(isMp4), m_naluLengthSize(naluLengthSize)
{
}

H264PTSRestorer::~H264PTSRestorer() = default;

// A reference picture (any packet that is not a B picture) waits until the
// next reference picture arrives; its presentation time is then that
// picture's decoding time minus its own duration. A B picture is shown right
// after it is decoded: its presentation time is its own decoding time minus
// its duration. Missing decoding times are filled from the run's first known
// one and the front entry's duration.
void H264PTSRestorer::Push(const SP<const Velkor::Proc::IDataPacket>& packet)
{
    int64_t x = NO_TIME;
    if (packet) {
        // Classified first: a packet that cannot be classified changes nothing.
        const H264_Slice_Type type = GetH264Type(packet, m_isMp4, m_naluLengthSize).second;
        x = packet->GetDTS();
        if (type == SLICE_TYPE_B || m_pending.empty()) {
            m_pending.push_back({packet, packet->GetPTS(), x});
            return;
        }
    } else if (m_pending.empty()) {
        return;
    }

    // The front entry is classified again before anything is changed, so a
    // failure there leaves the restorer as it was.
    const bool frontIsReference =
        GetH264Type(m_pending.front().packet, m_isMp4, m_naluLengthSize).second != SLICE_TYPE_B;
    const size_t n = m_pending.size();
    const int64_t step = m_pending.front().packet->GetDuration();
    if (x == NO_TIME) {
        // The decoding time that the packet after the last pending one would have.
        for (size_t i = 0; i < n; ++i) {
            if (m_pending[i].dts != NO_TIME) {
                x = AddTime(m_pending[i].dts, MulTime(n - i, step));
                break;
            }
        }
    }
    // With no decoding time known at all, the missing-time marker stays:
    // no arithmetic is done on it.
    if (x != NO_TIME) {
        for (size_t i = 0; i < n; ++i) {
            if (m_pending[i].dts == NO_TIME) {
                m_pending[i].dts = SubTime(x, MulTime(n - i, step));
            }
        }
    }
    const auto restored = [](int64_t time, int64_t duration) {
        return time == NO_TIME ? NO_TIME : SubTime(time, duration);
    };
    size_t first = 0;
    if (frontIsReference) {
        RestoredPacket& front = m_pending.front();
        front.pts = restored(x, front.packet->GetDuration());
        first = 1;
    }
    for (size_t i = first; i < n; ++i) {
        RestoredPacket& entry = m_pending[i];
        entry.pts = restored(entry.dts, entry.packet->GetDuration());
    }
    for (RestoredPacket& entry : m_pending) {
        m_ready.push_back(std::move(entry));
    }
    m_pending.clear();

    if (packet) {
        m_pending.push_back({packet, packet->GetPTS(), x});
    }
}

RestoredPacket H264PTSRestorer::Pull()
{
    if (m_ready.empty()) {
        return RestoredPacket();
    }
    RestoredPacket entry = std::move(m_ready.front());
    m_ready.pop_front();
    return entry;
}

void H264PTSRestorer::Reset()
{
    m_pending.clear();
    m_ready.clear();
}

} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

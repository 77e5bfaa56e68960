// velkor params: the first parameter sets of a stream or configuration,
// decoded by the module, as JSON keyed by the records' member names.

#include <iostream>

#include <nlohmann/json.hpp>

#include "Core/Exception.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "arguments.h"
#include "bitstream_io.h"
#include "commands.h"

namespace Velkor {
namespace Tool {

namespace {

namespace CP = Proc::CodecParsers;
// Members keep their declaration order.
using json = nlohmann::ordered_json;

// One entry per member, in declaration order, named as the member.
#define VELKOR_MEMBER(record, member) {#member, record.member}

// The ToJson overloads are chosen by record type. Each macro line expands to a key and value pair,
// for example {"cbr_flag", h.cbr_flag}, so renaming a member in the record also renames its key in
// the output.
json ToJson(const CP::HRD_parameters_decoded& h)
{
    // A braced list whose elements are all pairs beginning with a string becomes an object. One
    // element of another shape would turn the whole result into an array.
    return json{
        VELKOR_MEMBER(h, cpb_cnt_minus1),
        VELKOR_MEMBER(h, bit_rate_scale),
        VELKOR_MEMBER(h, cpb_size_scale),
        VELKOR_MEMBER(h, bit_rate_value_minus1),
        VELKOR_MEMBER(h, cpb_size_value_minus1),
        VELKOR_MEMBER(h, cbr_flag),
        VELKOR_MEMBER(h, initial_cpb_removal_delay_length_minus1),
        VELKOR_MEMBER(h, cpb_removal_delay_length_minus1),
        VELKOR_MEMBER(h, dpb_output_delay_length_minus1),
        VELKOR_MEMBER(h, time_offset_length),
    };
}

// Every member is written, whatever the presence flags say. A reader of the output has to look at
// a flag such as timing_info_present_flag before relying on the values it governs.
json ToJson(const CP::VUI_decoded& v)
{
    // The two HRD records are converted by explicit ToJson calls, since the macro passes on the
    // member itself. They appear as objects even when their presence flags are 0.
    return json{
        VELKOR_MEMBER(v, aspect_ratio_info_present_flag),
        VELKOR_MEMBER(v, aspect_ratio_idc),
        VELKOR_MEMBER(v, sar_width),
        VELKOR_MEMBER(v, sar_height),
        VELKOR_MEMBER(v, overscan_info_present_flag),
        VELKOR_MEMBER(v, overscan_appropriate_flag),
        VELKOR_MEMBER(v, video_signal_type_present_flag),
        VELKOR_MEMBER(v, video_format),
        VELKOR_MEMBER(v, video_full_range_flag),
        VELKOR_MEMBER(v, colour_description_present_flag),
        VELKOR_MEMBER(v, colour_primaries),
        VELKOR_MEMBER(v, transfer_characteristics),
        VELKOR_MEMBER(v, matrix_coefficients),
        VELKOR_MEMBER(v, chroma_loc_info_present_flag),
        VELKOR_MEMBER(v, chroma_sample_loc_type_top_field),
        VELKOR_MEMBER(v, chroma_sample_loc_type_bottom_field),
        VELKOR_MEMBER(v, timing_info_present_flag),
        VELKOR_MEMBER(v, num_units_in_tick),
        VELKOR_MEMBER(v, time_scale),
        VELKOR_MEMBER(v, fixed_frame_rate_flag),
        VELKOR_MEMBER(v, nal_hrd_parameters_present_flag),
        {"nal_hrd_parameters", ToJson(v.nal_hrd_parameters)},
        VELKOR_MEMBER(v, vcl_hrd_parameters_present_flag),
        {"vcl_hrd_parameters", ToJson(v.vcl_hrd_parameters)},
        VELKOR_MEMBER(v, low_delay_hrd_flag),
        VELKOR_MEMBER(v, pic_struct_present_flag),
        VELKOR_MEMBER(v, bitstream_restriction_flag),
        VELKOR_MEMBER(v, motion_vectors_over_pic_boundaries_flag),
        VELKOR_MEMBER(v, max_bytes_per_pic_denom),
        VELKOR_MEMBER(v, max_bits_per_mb_denom),
        VELKOR_MEMBER(v, log2_max_mv_length_horizontal),
        VELKOR_MEMBER(v, log2_max_mv_length_vertical),
        VELKOR_MEMBER(v, max_num_reorder_frames),
        VELKOR_MEMBER(v, max_dec_frame_buffering),
    };
}

// The values are the coded ones, not derived sizes. A pic_width_in_mbs_minus1 of 119 means (119 +
// 1) * 16 = 1920 luma samples, and a bit_depth_luma_minus8 of 2 means 10 bits. Cropping is
// likewise left to the reader.
json ToJson(const CP::SPS_decoded& s)
{
    // The order of these lines is the order of the keys in the output, because the json type here
    // is the ordered one. The VUI object is included even when vui_parameters_present_flag is 0.
    return json{
        VELKOR_MEMBER(s, profile_idc),
        VELKOR_MEMBER(s, constraint_set0_flag),
        VELKOR_MEMBER(s, constraint_set1_flag),
        VELKOR_MEMBER(s, constraint_set2_flag),
        VELKOR_MEMBER(s, constraint_set3_flag),
        VELKOR_MEMBER(s, level_idc),
        VELKOR_MEMBER(s, seq_parameter_set_id),
        VELKOR_MEMBER(s, log2_max_frame_num_minus4),
        VELKOR_MEMBER(s, pic_order_cnt_type),
        VELKOR_MEMBER(s, log2_max_pic_order_cnt_lsb_minus4),
        VELKOR_MEMBER(s, delta_pic_order_always_zero_flag),
        VELKOR_MEMBER(s, offset_for_non_ref_pic),
        VELKOR_MEMBER(s, offset_for_top_to_bottom_field),
        VELKOR_MEMBER(s, num_ref_frames_in_pic_order_cnt_cycle),
        VELKOR_MEMBER(s, offset_for_ref_frame),
        VELKOR_MEMBER(s, max_num_ref_frames),
        VELKOR_MEMBER(s, gaps_in_frame_num_value_allowed_flag),
        VELKOR_MEMBER(s, pic_width_in_mbs_minus1),
        VELKOR_MEMBER(s, pic_height_in_map_units_minus1),
        VELKOR_MEMBER(s, frame_mbs_only_flag),
        VELKOR_MEMBER(s, mb_adaptive_frame_field_flag),
        VELKOR_MEMBER(s, direct_8x8_inference_flag),
        VELKOR_MEMBER(s, frame_cropping_flag),
        VELKOR_MEMBER(s, frame_crop_left_offset),
        VELKOR_MEMBER(s, frame_crop_right_offset),
        VELKOR_MEMBER(s, frame_crop_top_offset),
        VELKOR_MEMBER(s, frame_crop_bottom_offset),
        VELKOR_MEMBER(s, vui_parameters_present_flag),
        {"vui", ToJson(s.vui)},
        VELKOR_MEMBER(s, chroma_format_idc),
        VELKOR_MEMBER(s, separate_colour_plane_flag),
        VELKOR_MEMBER(s, bit_depth_luma_minus8),
        VELKOR_MEMBER(s, bit_depth_chroma_minus8),
        VELKOR_MEMBER(s, qpprime_y_zero_transform_bypass_flag),
        VELKOR_MEMBER(s, seq_scaling_matrix_present_flag),
    };
}

// The seq_parameter_set_id names the SPS that this PPS refers to. RunParams takes the first of
// each kind, so that need not be the SPS printed beside it.
json ToJson(const CP::PPS_decoded& p)
{
    // Quantiser values are offsets as coded: a pic_init_qp_minus26 of 0 stands for 26, and
    // negative values are possible.
    return json{
        VELKOR_MEMBER(p, pic_parameter_set_id),
        VELKOR_MEMBER(p, seq_parameter_set_id),
        VELKOR_MEMBER(p, entropy_coding_mode_flag),
        VELKOR_MEMBER(p, bottom_field_pic_order_in_frame_present_flag),
        VELKOR_MEMBER(p, num_slice_groups_minus1),
        VELKOR_MEMBER(p, slice_group_map_type),
        VELKOR_MEMBER(p, run_length_minus1),
        VELKOR_MEMBER(p, top_left),
        VELKOR_MEMBER(p, bottom_right),
        VELKOR_MEMBER(p, slice_group_change_direction_flag),
        VELKOR_MEMBER(p, slice_group_change_rate_minus1),
        VELKOR_MEMBER(p, pic_size_in_map_units_minus1),
        VELKOR_MEMBER(p, slice_group_id),
        VELKOR_MEMBER(p, num_ref_idx_l0_default_active_minus1),
        VELKOR_MEMBER(p, num_ref_idx_l1_default_active_minus1),
        VELKOR_MEMBER(p, weighted_pred_flag),
        VELKOR_MEMBER(p, weighted_bipred_idc),
        VELKOR_MEMBER(p, pic_init_qp_minus26),
        VELKOR_MEMBER(p, pic_init_qs_minus26),
        VELKOR_MEMBER(p, chroma_qp_index_offset),
        VELKOR_MEMBER(p, deblocking_filter_control_present_flag),
        VELKOR_MEMBER(p, constrained_intra_pred_flag),
        VELKOR_MEMBER(p, redundant_pic_cnt_present_flag),
    };
}

// The length is deduced from the array type, so a plain pointer, whose length would be unknown,
// does not compile here.
template <size_t N>
json Bytes(const uint8_t (&bytes)[N])
{
    // Widening to unsigned yields an array of plain numbers from 0 to 255: the bytes 0x60, 0x00
    // come out as [96, 0].
    return json(std::vector<unsigned>(bytes, bytes + N));
}

// Both groups of flags are printed as the record's raw bytes; single bits are not split out.
json ToJson(const CP::HEVC_PTL& p)
{
    return json{
        VELKOR_MEMBER(p, general_profile_space),
        VELKOR_MEMBER(p, general_tier_flag),
        VELKOR_MEMBER(p, general_profile_idc),
        {"general_profile_compatibility_flags", Bytes(p.general_profile_compatibility_flags)},
        {"general_constraint_indicator_flags", Bytes(p.general_constraint_indicator_flags)},
        VELKOR_MEMBER(p, general_level_idc),
    };
}

// The profile, tier and level of an HEVC stream appear in the output through this nested `ptl`
// object alone, as the SPS conversion below has no counterpart.
json ToJson(const CP::HEVC_VPS& v)
{
    return json{
        VELKOR_MEMBER(v, vps_video_parameter_set_id),
        VELKOR_MEMBER(v, vps_max_sub_layers),
        VELKOR_MEMBER(v, vps_temporal_id_nesting_flag),
        {"ptl", ToJson(v.ptl)},
    };
}

// Keys follow the HEVC record's own names, so the depths stand under bit_depth_luma and
// bit_depth_chroma, where the H.264 output has keys ending in _minus8.
json ToJson(const CP::HEVC_SPS& s)
{
    return json{
        VELKOR_MEMBER(s, sps_seq_parameter_set_id),
        VELKOR_MEMBER(s, chroma_format_idc),
        VELKOR_MEMBER(s, bit_depth_luma),
        VELKOR_MEMBER(s, bit_depth_chroma),
        VELKOR_MEMBER(s, sps_temporal_id_nesting_flag),
    };
}

#undef VELKOR_MEMBER

// Where the parameter set being decoded is: "SPS (unit 2 at byte 31 of
// FILE)", or, when the configuration holds none, what was looked for. The
// unit is the one the decoders take: the first of the type (of 2 bytes or
// more for H.264), in record or stream order.
std::string ParameterSetContext(const Configuration& config, const std::string& path, unsigned type, const char* name)
{
    // Lists the configuration afresh, separately from the decoders. The unit pointers lead into
    // `l`, which therefore has to stay alive through the loop.
    const ConfigurationUnits l = ListConfiguration(config.framing, config.bytes->GetData(), config.bytes->GetSize());
    // Decides the wording: units of a record are called entries and the record is named, while
    // those of an Annex B stream are called units.
    const bool record = config.framing != Framing::ANNEXB;
    for (size_t i = 0; i < l.units.size(); ++i) {
        const auto& u = l.units[i];
        // An H.264 unit shorter than 2 bytes is passed over even if its type matches, so that the
        // message names the same unit the decoder picked. The HEVC branch has no such length test
        // of its own.
        const bool match = config.codec == Codec::H264
                               ? u.second >= 2 && NaluTypeOf(config.codec, u.first, u.second) == type
                               : CP::GetHEVCType(u.first, u.second) == static_cast<CP::HEVC_NALU_Types>(type);
        if (match) {
            // `i` counts units of all types, not just the wanted one: an SPS that follows two
            // other units is reported as number 2. The offset is taken from the start of the
            // listed bytes.
            return std::string(name) + " (" + (record ? "entry " : "unit ") + std::to_string(i) + " at byte " +
                   std::to_string(static_cast<size_t>(u.first - l.bytes.data())) + " of " +
                   (record ? std::string("the ") + FramingName(config.framing) + " record " : std::string()) + path + ")";
        }
    }
    // Also reached when the list is empty, so the message then says what was sought instead of
    // giving a position.
    return std::string("Looking for the ") + name + " in " +
           (record ? std::string("the ") + FramingName(config.framing) + " record " : std::string()) + path;
}

} // namespace

const char* const PARAMS_HELP =
    "Usage: velkor params [--codec h264|hevc] FILE\n\n"
    "Decodes the first parameter sets of FILE with the module's decoders and\n"
    "prints them as JSON whose keys are the decoded records' member names (the\n"
    "H.264 and H.265 syntax element names; nested records as objects, lists as\n"
    "arrays): for H.264 the first SPS (DecodeSPS) and PPS (DecodePPS), for HEVC\n"
    "the first VPS (HEVCDecodeVPS) and SPS (HEVCDecodeSPS).\n\n"
    "FILE is an Annex B stream, an avcC or hvcC record file, or a container whose\n"
    "first H.264 or HEVC track's configuration is read (libavformat). The codec\n"
    "comes from --codec, else from the track, the record, the extension or the\n"
    "units.\n\n"
    "Options:\n"
    "  --codec C      h264 or hevc\n"
    "  --json         accepted; the output is always JSON\n"
    "  -v, --verbose  on failure, also print the call stack\n"
    "  -h, --help     show this help\n";

// Everything is decoded before anything is printed. If either parameter set is absent or malformed
// and its decoder throws, the command fails without leaving half a document on the output.
int RunParams(const std::vector<std::string>& args)
{
    // The output is always JSON; --json is accepted for symmetry with the other commands.
    const Arguments arguments(args, {"--json"}, {"--codec"});
    const Codec given = ParseCodec(arguments.Value("--codec"));
    arguments.ExpectPaths(1, "expected one input file");
    const std::vector<std::string>& paths = arguments.Paths();
    // Settles the bytes, their framing and the codec together; the branches below rely on all
    // three agreeing.
    const Configuration config = LoadConfiguration(paths[0], given);
    // These keys come first, and the parameter sets follow in the order in which they are assigned
    // below.
    json doc = {{"file", paths[0]}, {"codec", CodecName(config.codec)}, {"source", FramingName(config.framing)}};
    // Returns a callable instead of a string, so the configuration is not listed again at this
    // point. `type` and `name` are captured by value because they are parameters that end with
    // this call; `config` and `paths` outlive every use and are captured by reference.
    const auto where = [&](unsigned type, const char* name) {
        return [&config, &paths, type, name] { return ParameterSetContext(config, paths[0], type, name); };
    };
    if (config.codec == Codec::H264) {
        // avcC and Annex B alike.
        CP::SPS_decoded sps;
        CP::PPS_decoded pps;
        // A borrowed pointer: `config` owns the bytes and stays in scope until the end of the
        // function.
        const uint8_t* const data = config.bytes->GetData();
        const size_t size = config.bytes->GetSize();
        // Each decoder is given the whole configuration and finds its own parameter set in it, so
        // no unit has to be cut out beforehand. The context lambda names the same set as the
        // decoder called beside it, and the two have to be changed together.
        WithContext(where(CP::NALU_TYPE_SPS, "SPS"), [&] { CP::DecodeSPS(data, size, sps); });
        WithContext(where(CP::NALU_TYPE_PPS, "PPS"), [&] { CP::DecodePPS(data, size, pps); });
        doc["sps"] = ToJson(sps);
        doc["pps"] = ToJson(pps);
    } else {
        // The HEVC decoders read Annex B; an hvcC record is converted first.
        const SP<const IBlob> annexB =
            config.framing == Framing::HVCC
                ? WithContext([&] { return "Converting the hvcC record of " + paths[0]; },
                              [&] { return CP::HEVC_Extradata_hvcCtoAnnexB(config.bytes); })
                : config.bytes;
        // `annexB` is either the converted copy or the loaded bytes themselves, and both decoders
        // below read from it.
        CP::HEVC_VPS vps;
        CP::HEVC_SPS sps;
        // The context is built from `config`, not from the converted bytes, so for an hvcC record
        // a reported position refers to the record as it was loaded.
        WithContext(where(CP::HEVC_NALU_VPS, "VPS"),
                    [&] { CP::HEVCDecodeVPS(annexB->GetData(), annexB->GetSize(), vps); });
        WithContext(where(CP::HEVC_NALU_SPS, "SPS"),
                    [&] { CP::HEVCDecodeSPS(annexB->GetData(), annexB->GetSize(), sps); });
        // The output follows the order of decoding, with the VPS ahead of the SPS.
        doc["vps"] = ToJson(vps);
        doc["sps"] = ToJson(sps);
    }
    std::cout << doc.dump(2) << "\n";
    return EXIT_OK;
}

} // namespace Tool
} // namespace Velkor

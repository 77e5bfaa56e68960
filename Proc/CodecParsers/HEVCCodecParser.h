#pragma once

// HEVC stream parsing: NAL unit typing, the hvcC record
// (HEVCDecoderConfigurationRecord, ISO/IEC 14496-15 8.3.3) (probing, repair,
// reading, building), extradata insertion, and VPS and SPS decoding.
//
// Unit lists hold (address of the unit's first header byte, unit size) pairs
// that point into the caller's buffer and own nothing; functions append to
// them and never clear them. Every failure is a thrown Velkor::Exception with
// a fixed message.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "Core/RefCounted.h"
#include "Proc/Export.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataPacket.h"

namespace Velkor {
namespace Proc {
namespace CodecParsers {

// nal_unit_type values (ITU-T H.265 table 7-1) the module recognises.
enum HEVC_NALU_Types {
    HEVC_NALU_TRAIL_N = 0,
    HEVC_NALU_TRAIL_R = 1,
    HEVC_NALU_TSA_N = 2,
    HEVC_NALU_TSA_R = 3,
    HEVC_NALU_STSA_N = 4,
    HEVC_NALU_STSA_R = 5,
    HEVC_NALU_RADL_N = 6,
    HEVC_NALU_RADL_R = 7,
    HEVC_NALU_RASL_N = 8,
    HEVC_NALU_RASL_R = 9,
    HEVC_NALU_BLA_W_LP = 16,
    HEVC_NALU_BLA_W_RADL = 17,
    HEVC_NALU_BLA_N_LP = 18,
    HEVC_NALU_IDR_W_RADL = 19,
    HEVC_NALU_IDR_N_LP = 20,
    HEVC_NALU_CRA = 21,
    HEVC_NALU_VPS = 32,
    HEVC_NALU_SPS = 33,
    HEVC_NALU_PPS = 34,
    HEVC_NALU_AUD = 35,
    HEVC_NALU_EOS = 36,
    HEVC_NALU_EOB = 37,
    HEVC_NALU_FD = 38,
    HEVC_NALU_PREFIX_SEI = 39,
    HEVC_NALU_SUFFIX_SEI = 40,
    HEVC_NALU_INVALID = 64, // missing or too short unit, reserved or unspecified type
};

// Typing and probing read at most the first bytes they test and allocate
// nothing; RecoverHVCCHeader writes at most bytes 0 and 1 of the buffer.
VELKOR_API HEVC_NALU_Types GetHEVCType(const uint8_t* data, size_t size);
VELKOR_API bool IsVclNalu(const std::pair<const uint8_t*, size_t>& nalu);
VELKOR_API bool IsHvcCHeader(const uint8_t* data, size_t size);
VELKOR_API bool FindBrokenHVCCHeader(const uint8_t* data, size_t size);
VELKOR_API bool RecoverHVCCHeader(uint8_t* data, size_t size);
VELKOR_API size_t GetHvccNALULengthSize(const uint8_t* data, size_t size);

// ---------------------------------------------------------------------------
// hvcC to Annex B and extradata insertion
//
// Memory: FindHvccHeaderNalus adds 16 bytes per stored unit to the caller's
// list (at most one unit per 2 bytes of the record). HEVC_Extradata_hvcCtoAnnexB
// holds that list, a copy of the record when it repairs a broken one, and
// the result (at most twice the record). InsertHEVCExtradata holds the
// payload's unit list and builds one packet of payload plus extradata.

// Appends the units stored in the arrays of a well-formed (version 1) hvcC
// record, in record order; they point into the record.
VELKOR_API void FindHvccHeaderNalus(const uint8_t* data, size_t size,
                                    std::vector<std::pair<const uint8_t*, size_t>>& nalus);
// Plausibility (see IsPlausibleH264Nalu). Never throws.
//
// Whether a unit's header is one of an HEVC stream's base layer (ITU-T
// H.265 7.4.2.2): forbidden_zero_bit 0, nuh_layer_id 0,
// nuh_temporal_id_plus1 not 0, a nal_unit_type the standard defines.
VELKOR_API bool IsPlausibleHEVCNalu(const uint8_t* data, size_t size);
// Whether a buffer reads as an hvcC record (a broken one as its repaired
// copy reads): its arrays hold non-empty units of the non-VCL types VPS to
// SUFFIX_SEI only and end exactly at the end of the buffer.
VELKOR_API bool IsPlausibleHvcCRecord(const uint8_t* data, size_t size);
// The record's units as Annex B (00 00 00 01 before each), repairing a
// broken record on a private copy; the blob itself when it is not an hvcC
// record.
VELKOR_API SP<const Velkor::IBlob> HEVC_Extradata_hvcCtoAnnexB(const SP<const Velkor::IBlob>& header);
// A key frame without parameter sets with the Annex B extradata in front;
// other packets are returned as they are.
VELKOR_API SP<Velkor::Proc::IDataPacket> InsertHEVCExtradata(const SP<Velkor::Proc::IDataPacket>& packet,
                                                             const SP<const Velkor::IBlob>& extradata);

// ---------------------------------------------------------------------------
// VPS and SPS decoding: the few values an hvcC record needs (ITU-T H.265
// 7.3.3, 7.3.2.2, 7.3.4). Members carry the syntax elements of the same name;
// in the default state all are 0.
//
// Memory: the unit list of the buffer (16 bytes per unit) and one copy of
// the unit decoded (its RBSP); the records themselves hold no lists.

// The general part of profile_tier_level().
struct HEVC_PTL {
    uint8_t general_profile_space = 0;
    uint8_t general_tier_flag = 0;
    uint8_t general_profile_idc = 0;
    uint8_t general_profile_compatibility_flags[4] = {}; // flag 0 in the top bit of byte 0
    // general_progressive_source_flag, general_interlaced_source_flag,
    // general_non_packed_constraint_flag, general_frame_only_constraint_flag
    // and the 44 bits after them, as read.
    uint8_t general_constraint_indicator_flags[6] = {};
    uint8_t general_level_idc = 0;
};

struct HEVC_VPS {
    uint8_t vps_video_parameter_set_id = 0;
    uint8_t vps_max_sub_layers = 0; // vps_max_sub_layers_minus1 + 1
    uint8_t vps_temporal_id_nesting_flag = 0;
    HEVC_PTL ptl;
};

struct HEVC_SPS {
    uint32_t sps_seq_parameter_set_id = 0;
    uint32_t chroma_format_idc = 0;
    uint32_t bit_depth_luma = 0;   // bit_depth_luma_minus8 + 8
    uint32_t bit_depth_chroma = 0; // bit_depth_chroma_minus8 + 8
    uint8_t sps_temporal_id_nesting_flag = 0;
};

// Decode the first VPS (SPS) of an Annex B buffer: the VPS up to the end of
// its profile_tier_level, the SPS up to bit_depth_chroma_minus8. Values are
// stored as read, without range checks. Throws Velkor::Exception:
//   - "Not enougth data to determine HEVC header type" (empty buffer) or
//     "Not enougth data to determine h264 format type" (1 to 3 bytes), from
//     IsHvcCHeader;
//   - "Finding HEVC NALUs in hvcC is not implemented yet" for an hvcC record
//     (also a broken one);
//   - "Can't find nalu of type 32" (33) when there is no VPS (SPS); in these
//     cases the record is left as it was;
//   - "Bit stream ended before the requested bits" when the unit ends before
//     the last element read; the record then holds the members read before
//     the end and zeros elsewhere.
VELKOR_API void HEVCDecodeVPS(const uint8_t* data, size_t size, HEVC_VPS& vps);
VELKOR_API void HEVCDecodeSPS(const uint8_t* data, size_t size, HEVC_SPS& sps);

// ---------------------------------------------------------------------------
// hvcC record building
//
// Memory: the input's unit list (16 bytes per unit, made once for each of
// the two decoders and once for the arrays), one copy of the first VPS and
// of the first SPS, and the record three times while it is built (the
// string, the bit writer's buffer, the result blob), each the kept units
// plus 2 bytes per unit and 3 per array: at most about 3 times the input.

// An hvcC record (4-byte lengths) built from an Annex B parameter-set stream
// holding at least one VPS and one SPS, as a new blob. Profile, tier, level,
// numTemporalLayers and temporalIdNested come from the first VPS, chromaFormat
// and the bit depths from the first SPS; min_spatial_segmentation_idc,
// parallelismType, avgFrameRate and constantFrameRate are 0, and every
// array_completeness is 0. The arrays hold the VPS, SPS, PPS, prefix SEI and
// suffix SEI units, in that order of types and in input order within a type,
// byte for byte as found; all other units are left out.
// Throws what HEVCDecodeVPS and HEVCDecodeSPS throw, and Velkor::Exception
// for what the record's fields cannot hold: "vps_max_sub_layers of 8 does
// not fit the hvcC numTemporalLayers field", "More than 65535 NAL units of
// one type do not fit an hvcC array", "A NAL unit of 65536 bytes or more does
// not fit an hvcC array"; and "No Annex B data to build hvcC from" for a null
// blob.
VELKOR_API SP<const Velkor::IBlob> HEVC_Extradata_AnnexBtoHvcC(const SP<const Velkor::IBlob>& annexB);

} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

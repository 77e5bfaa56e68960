#pragma once

// HEVC NAL unit typing and hvcC (HEVCDecoderConfigurationRecord, ISO/IEC
// 14496-15) probing.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "Proc/Export.h"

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

VELKOR_API HEVC_NALU_Types GetHEVCType(const uint8_t* data, size_t size);
VELKOR_API bool IsVclNalu(const std::pair<const uint8_t*, size_t>& nalu);
VELKOR_API bool IsHvcCHeader(const uint8_t* data, size_t size);
VELKOR_API bool FindBrokenHVCCHeader(const uint8_t* data, size_t size);
VELKOR_API bool RecoverHVCCHeader(uint8_t* data, size_t size);
VELKOR_API size_t GetHvccNALULengthSize(const uint8_t* data, size_t size);

} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

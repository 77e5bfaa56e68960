#include "Proc/CodecParsers/HEVCCodecParser.h"

#include "Core/Exception.h"

namespace Velkor {
namespace Proc {
namespace CodecParsers {

namespace {

// nal_unit_type: bits 6..1 of the first byte of nal_unit_header()
// (ITU-T H.265 7.3.1.2); forbidden_zero_bit and the second byte are ignored.
inline unsigned NaluType(const uint8_t* data)
{
    return (data[0] >> 1) & 0x3F;
}

// A three- or four-byte start code at the very start marks an Annex B byte
// stream (ITU-T H.265 Annex B). The message names h264 because the same probe
// serves both codecs' configuration data.
bool IsAnnexB(const uint8_t* data, size_t size)
{
    if (size < 4) {
        VELKOR_THROW("Not enougth data to determine h264 format type");
    }
    if (data[0] == 0x00 && data[1] == 0x00 && data[2] == 0x00 && data[3] == 0x01) {
        return true;
    }
    return data[0] == 0x00 && data[1] == 0x00 && data[2] == 0x01;
}

} // namespace

HEVC_NALU_Types GetHEVCType(const uint8_t* data, size_t size)
{
    if (data == nullptr || size < 2) {
        return HEVC_NALU_INVALID;
    }
    const unsigned t = NaluType(data);
    // RSV_VCL_N10..RSV_VCL_R15
    if (t >= 10 && t <= 15) {
        return HEVC_NALU_INVALID;
    }
    // RSV_IRAP_VCL22..RSV_VCL31, RSV_NVCL41..47 and UNSPEC48..63
    if ((t >= 22 && t <= 31) || t > 40) {
        return HEVC_NALU_INVALID;
    }
    return static_cast<HEVC_NALU_Types>(t);
}

bool IsVclNalu(const std::pair<const uint8_t*, size_t>& nalu)
{
    if (nalu.first == nullptr || nalu.second < 2) {
        return false;
    }
    // The VCL types the standard defines; the reserved VCL types 10..15 and
    // 22..31 and every non-VCL type from 32 up are not coded slices here.
    const unsigned t = NaluType(nalu.first);
    return t <= 9 || (t >= 16 && t <= 21);
}

bool IsHvcCHeader(const uint8_t* data, size_t size)
{
    if (size == 0) {
        VELKOR_THROW("Not enougth data to determine HEVC header type");
    }
    // configurationVersion of a well-formed record (ISO/IEC 14496-15 8.3.3.1).
    if (data[0] == 1) {
        return true;
    }
    return FindBrokenHVCCHeader(data, size);
}

// The broken form: a record whose configurationVersion byte 01 is preceded by
// one or more zero bytes. A five-byte start code 00 00 00 00 01 therefore
// counts as broken, since only the three- and four-byte codes mean Annex B.
bool FindBrokenHVCCHeader(const uint8_t* data, size_t size)
{
    if (IsAnnexB(data, size)) {
        return false;
    }
    if (data[0] == 1) {
        return false;
    }
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != 0) {
            return data[i] == 1;
        }
    }
    return true;
}

bool RecoverHVCCHeader(uint8_t* data, size_t size)
{
    if (data == nullptr) {
        return false;
    }
    if (!FindBrokenHVCCHeader(data, size)) {
        return true;
    }
    // Move bytes 1 and 2 one place towards the start; both are read before
    // either is written.
    const uint8_t byte1 = data[1];
    const uint8_t byte2 = data[2];
    data[0] = byte1;
    data[1] = byte2;
    return true;
}

size_t GetHvccNALULengthSize(const uint8_t* data, size_t size)
{
    if (!IsHvcCHeader(data, size)) {
        return 0;
    }
    // Byte 21: constantFrameRate(2) numTemporalLayers(3) temporalIdNested(1)
    // lengthSizeMinusOne(2).
    if (size > 22) {
        return (data[21] & 0x03) + 1;
    }
    VELKOR_THROW("Not enougth data to determine HEVC NALU length size");
}

} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

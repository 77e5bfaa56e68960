#include "Proc/CodecParsers/HEVCCodecParser.h"

#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
}

#include "Core/Exception.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"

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

// ---------------------------------------------------------------------------
// hvcC to Annex B and extradata insertion

// The arrays of HEVCDecoderConfigurationRecord (ISO/IEC 14496-15 8.3.3.1.1):
// numOfArrays at byte 22, then per array one byte (array_completeness,
// reserved, NAL_unit_type), a 16-bit numNalus and numNalus entries of a
// 16-bit nalUnitLength and the unit. Every field is checked against the
// bytes left before it is read.
void FindHvccHeaderNalus(const uint8_t* data, size_t size, std::vector<std::pair<const uint8_t*, size_t>>& nalus)
{
    if (size <= 22) {
        VELKOR_THROW("hvcC header is too small");
    }
    if (data[0] != 1) {
        VELKOR_THROW("Unknown hvcC version");
    }
    const unsigned numOfArrays = data[22];
    size_t p = 23;
    for (unsigned array = 0; array < numOfArrays; ++array) {
        if (size - p < 3) {
            VELKOR_THROW("hvcC header has wring structure");
        }
        const size_t numNalus = (size_t{data[p + 1]} << 8) | data[p + 2];
        p += 3;
        for (size_t i = 0; i < numNalus; ++i) {
            if (size - p < 2) {
                VELKOR_THROW("hvcC header has wrong structure");
            }
            const size_t length = (size_t{data[p]} << 8) | data[p + 1];
            p += 2;
            if (length > size - p) {
                VELKOR_THROW("hvcC header has wrong structure");
            }
            nalus.emplace_back(data + p, length);
            p += length;
        }
    }
}

SP<const Velkor::IBlob> HEVC_Extradata_hvcCtoAnnexB(const SP<const Velkor::IBlob>& header)
{
    const uint8_t* data = header->GetData();
    const size_t size = header->GetSize();
    if (!IsHvcCHeader(data, size)) {
        return header;
    }
    // A broken record is repaired on a private copy; the caller's blob is
    // never written.
    std::vector<uint8_t> repaired;
    if (FindBrokenHVCCHeader(data, size)) {
        repaired.assign(data, data + size);
        if (!RecoverHVCCHeader(repaired.data(), repaired.size())) {
            VELKOR_THROW("Can't recover hvcc header");
        }
        data = repaired.data();
    }
    std::vector<std::pair<const uint8_t*, size_t>> units;
    FindHvccHeaderNalus(data, size, units);

    const std::vector<uint8_t>& startCode = NALU_START_CODE_4_BYTE;
    size_t total = 0;
    for (const auto& unit : units) {
        total += startCode.size() + unit.second;
    }
    SP<Velkor::IBlob> result = Velkor::BlobFF::Create(total);
    if (!result) {
        VELKOR_THROW("Can't create BlobFF");
    }
    uint8_t* out = result->GetData();
    for (const auto& unit : units) {
        std::memcpy(out, startCode.data(), startCode.size());
        out += startCode.size();
        if (unit.second != 0) {
            std::memcpy(out, unit.first, unit.second);
            out += unit.second;
        }
    }
    return result;
}

SP<Velkor::Proc::IDataPacket> InsertHEVCExtradata(const SP<Velkor::Proc::IDataPacket>& packet,
                                                  const SP<const Velkor::IBlob>& extradata)
{
    if (!extradata) {
        return packet;
    }
    if (!packet) {
        return nullptr;
    }
    if (!packet->IsKeyFrame()) {
        return packet;
    }
    const uint8_t* ext = extradata->GetData();
    const size_t extSize = extradata->GetSize();
    if (IsHvcCHeader(ext, extSize)) {
        VELKOR_THROW("Trying to insert hvcC extradata into annexB packet");
    }
    const uint8_t* payload = packet->GetBlob()->GetData();
    const size_t payloadSize = packet->GetBlob()->GetSize();

    // A key frame that already carries a parameter set is left alone.
    std::vector<std::pair<const uint8_t*, size_t>> units;
    FindAnnexBNalus(payload, payloadSize, units);
    for (const auto& unit : units) {
        const HEVC_NALU_Types type = GetHEVCType(unit.first, unit.second);
        if (type == HEVC_NALU_VPS || type == HEVC_NALU_SPS || type == HEVC_NALU_PPS) {
            return packet;
        }
    }

    AVPacket* built = CreatePacket(payloadSize + extSize);
    if (built == nullptr) {
        VELKOR_THROW("Can't allocate new AVPacket");
    }
    if (av_packet_copy_props(built, packet->GetAVPacket()) != 0) {
        av_packet_free(&built);
        VELKOR_THROW("Can't copy packet properties");
    }
    if (extSize != 0) {
        std::memcpy(built->data, ext, extSize);
    }
    if (payloadSize != 0) {
        std::memcpy(built->data + extSize, payload, payloadSize);
    }
    return DataPacketFF::Create(built, MEDIA_TYPE_VIDEO, packet->GetPTS(), packet->GetDTS(), packet->GetDuration());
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

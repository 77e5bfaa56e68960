#include "Proc/CodecParsers/HEVCCodecParser.h"

#include <cstring>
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

bool IsPlausibleHEVCNalu(const uint8_t* data, size_t size)
{
    if (data == nullptr || size < 2 || (data[0] & 0x80) != 0) { // forbidden_zero_bit
        return false;
    }
    const unsigned layerId = ((data[0] & 0x01) << 5) | (data[1] >> 3); // nuh_layer_id
    const unsigned temporalIdPlus1 = data[1] & 0x07;                  // nuh_temporal_id_plus1
    return layerId == 0 && temporalIdPlus1 != 0 && GetHEVCType(data, size) != HEVC_NALU_INVALID;
}

bool IsPlausibleHvcCRecord(const uint8_t* data, size_t size)
{
    if (data == nullptr || size == 0) {
        return false;
    }
    std::vector<uint8_t> copy(data, data + size);
    std::vector<std::pair<const uint8_t*, size_t>> units;
    try {
        if (size >= 4 && FindBrokenHVCCHeader(copy.data(), size)) {
            RecoverHVCCHeader(copy.data(), size);
        }
        FindHvccHeaderNalus(copy.data(), size, units);
    } catch (const std::exception&) {
        return false;
    }
    for (const auto& u : units) {
        const unsigned type = u.second != 0 ? NaluType(u.first) : 0;
        if (u.second == 0 || type < HEVC_NALU_VPS || type > HEVC_NALU_SUFFIX_SEI) {
            return false;
        }
    }
    // The fixed part of the record is 23 bytes; the last unit ends the arrays.
    const size_t end = units.empty() ? 23 : size_t(units.back().first - copy.data()) + units.back().second;
    return end == size;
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

    SP<Velkor::IBlob> result = detail::UnitsToAnnexB(units);
    if (!result) {
        VELKOR_THROW("Can't create BlobFF");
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
    const detail::Payload blob = detail::PacketPayload(*packet);
    const uint8_t* const payload = blob.data;
    const size_t payloadSize = blob.size;

    // A key frame that already carries a parameter set is left alone.
    std::vector<std::pair<const uint8_t*, size_t>> units;
    FindAnnexBNalus(payload, payloadSize, units);
    for (const auto& unit : units) {
        const HEVC_NALU_Types type = GetHEVCType(unit.first, unit.second);
        if (type == HEVC_NALU_VPS || type == HEVC_NALU_SPS || type == HEVC_NALU_PPS) {
            return packet;
        }
    }

    detail::OwnedAVPacket built = detail::NewAVPacket(uint64_t{payloadSize} + extSize);
    if (!built) {
        VELKOR_THROW("Can't allocate new AVPacket");
    }
    if (!detail::CopyPacketProps(*built, *packet)) {
        VELKOR_THROW("Can't copy packet properties");
    }
    if (extSize != 0) {
        std::memcpy(built->data, ext, extSize);
    }
    if (payloadSize != 0) {
        std::memcpy(built->data + extSize, payload, payloadSize);
    }
    return detail::WrapPacket(std::move(built), *packet);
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

// ---------------------------------------------------------------------------
// VPS and SPS decoding, hvcC record building.

namespace {

using Velkor::Core::DataBitInput;

// The first unit of the given nal_unit_type in an Annex B buffer, typed as
// GetHEVCType types it (so a unit shorter than its two-byte header never
// matches). The result points into the caller's buffer.
std::pair<const uint8_t*, size_t> GetFirstNaluOfType(const uint8_t* data, size_t size, HEVC_NALU_Types type)
{
    if (IsHvcCHeader(data, size)) {
        VELKOR_THROW("Finding HEVC NALUs in hvcC is not implemented yet");
    }
    // Walked one unit at a time with the bounds FindAnnexBNalus gives; the
    // walk stops at the unit found.
    detail::AnnexBWalker walk(detail::ActiveScanKernel().find, data, size);
    while (walk.Next()) {
        const size_t unitSize = walk.Size();
        if (GetHEVCType(walk.Unit(), unitSize) == type) {
            return {walk.Unit(), unitSize};
        }
    }
    VELKOR_THROW("Can't find nalu of type " + std::to_string(static_cast<int>(type)));
}

// profile_tier_level(1, maxNumSubLayersMinus1), ITU-T H.265 7.3.3. Only the
// general part is kept; the sub-layer part is read past. maxNumSubLayersMinus1
// comes from a 3-bit field, so it is 0 to 7.
void ReadProfileTiersLevel(DataBitInput& in, unsigned char maxNumSubLayersMinus1, HEVC_PTL& ptl)
{
    ptl = HEVC_PTL();
    ptl.general_profile_space = static_cast<uint8_t>(in.ReadBits(2)); // general_profile_space u(2)
    ptl.general_tier_flag = static_cast<uint8_t>(in.ReadBits(1));     // general_tier_flag u(1)
    ptl.general_profile_idc = static_cast<uint8_t>(in.ReadBits(5));   // general_profile_idc u(5)
    // general_profile_compatibility_flag[j], j = 0..31: u(1) each
    for (uint8_t& byte : ptl.general_profile_compatibility_flags) {
        byte = static_cast<uint8_t>(in.ReadBits(8));
    }
    // general_progressive_source_flag, general_interlaced_source_flag,
    // general_non_packed_constraint_flag, general_frame_only_constraint_flag
    // u(1) each, then the 43 profile-dependent bits and
    // general_inbld_flag / general_reserved_zero_bit u(1)
    for (uint8_t& byte : ptl.general_constraint_indicator_flags) {
        byte = static_cast<uint8_t>(in.ReadBits(8));
    }
    ptl.general_level_idc = static_cast<uint8_t>(in.ReadBits(8)); // general_level_idc u(8)

    const unsigned n = maxNumSubLayersMinus1;
    if (n == 0) {
        return;
    }
    uint8_t subLayerProfilePresent[8] = {};
    uint8_t subLayerLevelPresent[8] = {};
    for (unsigned i = 0; i < n && i < 8; ++i) {
        subLayerProfilePresent[i] = static_cast<uint8_t>(in.ReadBits(1)); // sub_layer_profile_present_flag[i] u(1)
        subLayerLevelPresent[i] = static_cast<uint8_t>(in.ReadBits(1));   // sub_layer_level_present_flag[i] u(1)
    }
    // reserved_zero_2bits for i = maxNumSubLayersMinus1..7 u(2)
    if (n < 8) {
        in.ReadBits(2 * (8 - n));
    }
    for (unsigned i = 0; i < n && i < 8; ++i) {
        if (subLayerProfilePresent[i] != 0) {
            // sub_layer_profile_space u(2) .. sub_layer_inbld_flag u(1): 88 bits
            in.ReadBits(88);
        }
        if (subLayerLevelPresent[i] != 0) {
            in.ReadBits(8); // sub_layer_level_idc[i] u(8)
        }
    }
}

// The unit's RBSP, two-byte nal_unit_header first.
std::vector<uint8_t> FirstRbspOfType(const uint8_t* data, size_t size, HEVC_NALU_Types type)
{
    const std::pair<const uint8_t*, size_t> nalu = GetFirstNaluOfType(data, size, type);
    return RemoveEmulationByte(nalu.first, nalu.second);
}

} // namespace

// video_parameter_set_rbsp(), ITU-T H.265 7.3.3, up to profile_tier_level().
// The record is cleared only once the VPS has been found; a VPS that ends
// early leaves the members read so far and zeros elsewhere.
void HEVCDecodeVPS(const uint8_t* data, size_t size, HEVC_VPS& vps)
{
    const std::vector<uint8_t> rbsp = FirstRbspOfType(data, size, HEVC_NALU_VPS);
    DataBitInput in(Velkor::Core::DataInputMemory::Create(rbsp.data(), rbsp.size()));

    vps = HEVC_VPS();
    in.ReadBits(16);                                                          // nal_unit_header()
    vps.vps_video_parameter_set_id = static_cast<uint8_t>(in.ReadBits(4));    // vps_video_parameter_set_id u(4)
    in.ReadBits(8); // vps_base_layer_internal_flag u(1), vps_base_layer_available_flag u(1), vps_max_layers_minus1 u(6)
    const unsigned maxSubLayersMinus1 = static_cast<unsigned>(in.ReadBits(3)); // vps_max_sub_layers_minus1 u(3)
    vps.vps_max_sub_layers = static_cast<uint8_t>(maxSubLayersMinus1 + 1);
    vps.vps_temporal_id_nesting_flag = static_cast<uint8_t>(in.ReadBits(1)); // vps_temporal_id_nesting_flag u(1)
    in.ReadBits(16);                                                          // vps_reserved_0xffff_16bits u(16)
    ReadProfileTiersLevel(in, static_cast<unsigned char>(maxSubLayersMinus1), vps.ptl);
}

// seq_parameter_set_rbsp(), ITU-T H.265 7.3.2.2, up to bit_depth_chroma_minus8.
// Same clearing rule as for the VPS.
void HEVCDecodeSPS(const uint8_t* data, size_t size, HEVC_SPS& sps)
{
    const std::vector<uint8_t> rbsp = FirstRbspOfType(data, size, HEVC_NALU_SPS);
    DataBitInput in(Velkor::Core::DataInputMemory::Create(rbsp.data(), rbsp.size()));

    sps = HEVC_SPS();
    in.ReadBits(16);                                                          // nal_unit_header()
    in.ReadBits(4);                                                           // sps_video_parameter_set_id u(4)
    const unsigned maxSubLayersMinus1 = static_cast<unsigned>(in.ReadBits(3)); // sps_max_sub_layers_minus1 u(3)
    sps.sps_temporal_id_nesting_flag = static_cast<uint8_t>(in.ReadBits(1)); // sps_temporal_id_nesting_flag u(1)
    HEVC_PTL ptl;
    ReadProfileTiersLevel(in, static_cast<unsigned char>(maxSubLayersMinus1), ptl); // not kept
    sps.sps_seq_parameter_set_id = read_ue(in); // sps_seq_parameter_set_id ue(v)
    sps.chroma_format_idc = read_ue(in);        // chroma_format_idc ue(v)
    if (sps.chroma_format_idc == 3) {
        in.ReadBits(1); // separate_colour_plane_flag u(1)
    }
    read_ue(in);                 // pic_width_in_luma_samples ue(v)
    read_ue(in);                 // pic_height_in_luma_samples ue(v)
    if (in.ReadBits(1) != 0) {   // conformance_window_flag u(1)
        read_ue(in);             // conf_win_left_offset ue(v)
        read_ue(in);             // conf_win_right_offset ue(v)
        read_ue(in);             // conf_win_top_offset ue(v)
        read_ue(in);             // conf_win_bottom_offset ue(v)
    }
    sps.bit_depth_luma = read_ue(in) + 8;   // bit_depth_luma_minus8 ue(v)
    sps.bit_depth_chroma = read_ue(in) + 8; // bit_depth_chroma_minus8 ue(v)
}

namespace {

// The kept unit types, in the order of the record's arrays.
constexpr HEVC_NALU_Types HVCC_ARRAY_TYPES[] = {HEVC_NALU_VPS, HEVC_NALU_SPS, HEVC_NALU_PPS, HEVC_NALU_PREFIX_SEI,
                                                HEVC_NALU_SUFFIX_SEI};
constexpr size_t HVCC_ARRAY_COUNT = sizeof(HVCC_ARRAY_TYPES) / sizeof(HVCC_ARRAY_TYPES[0]);

void WriteBigEndian16(Velkor::Core::DataBitOutput& out, size_t value)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    out.WriteData(bytes, 2);
}

} // namespace

// HEVCDecoderConfigurationRecord, ISO/IEC 14496-15 8.3.3.1. Profile, tier,
// level, sub-layer count and temporal nesting come from the first VPS; chroma
// format and bit depths from the first SPS. min_spatial_segmentation_idc,
// parallelismType, avgFrameRate and constantFrameRate are written as 0 and
// lengthSizeMinusOne as 3.
SP<const Velkor::IBlob> HEVC_Extradata_AnnexBtoHvcC(const SP<const Velkor::IBlob>& annexB)
{
    if (!annexB) {
        VELKOR_THROW("No Annex B data to build hvcC from");
    }
    const uint8_t* const data = annexB->GetData();
    const size_t size = annexB->GetSize();

    HEVC_VPS vps{};
    HEVC_SPS sps{};
    HEVCDecodeVPS(data, size, vps);
    HEVCDecodeSPS(data, size, sps);

    std::vector<std::pair<const uint8_t*, size_t>> nalus;
    FindAnnexBNalus(data, size, nalus);
    std::vector<std::pair<const uint8_t*, size_t>> arrays[HVCC_ARRAY_COUNT];
    for (const auto& nalu : nalus) {
        const HEVC_NALU_Types type = GetHEVCType(nalu.first, nalu.second);
        for (size_t a = 0; a < HVCC_ARRAY_COUNT; ++a) {
            if (type == HVCC_ARRAY_TYPES[a]) {
                arrays[a].push_back(nalu);
                break;
            }
        }
    }

    // numTemporalLayers, numNalus and nalUnitLength are 3-, 16- and 16-bit
    // fields: refuse what they cannot hold rather than write a wrapped value.
    if (vps.vps_max_sub_layers > 7) {
        VELKOR_THROW("vps_max_sub_layers of 8 does not fit the hvcC numTemporalLayers field");
    }
    size_t total = 23;
    for (const auto& list : arrays) {
        if (list.empty()) {
            continue;
        }
        if (list.size() > 0xFFFF) {
            VELKOR_THROW("More than 65535 NAL units of one type do not fit an hvcC array");
        }
        total += 3;
        for (const auto& nalu : list) {
            if (nalu.second > 0xFFFF) {
                VELKOR_THROW("A NAL unit of 65536 bytes or more does not fit an hvcC array");
            }
            total += 2 + nalu.second;
        }
    }

    std::string record;
    record.reserve(total);
    Velkor::Core::DataBitOutput out(Velkor::Core::DataOutputString::Create(&record));
    const HEVC_PTL& ptl = vps.ptl;
    out.WriteBits(1, 8);                                   // configurationVersion
    out.WriteBits(ptl.general_profile_space, 2);           // general_profile_space
    out.WriteBits(ptl.general_tier_flag, 1);               // general_tier_flag
    out.WriteBits(ptl.general_profile_idc, 5);             // general_profile_idc
    out.WriteData(ptl.general_profile_compatibility_flags, 4); // general_profile_compatibility_flags
    out.WriteData(ptl.general_constraint_indicator_flags, 6);  // general_constraint_indicator_flags
    out.WriteBits(ptl.general_level_idc, 8);               // general_level_idc
    out.WriteBits(0xF0, 8); // reserved '1111'b, min_spatial_segmentation_idc (high 4 bits) 0
    out.WriteBits(0x00, 8); // min_spatial_segmentation_idc (low 8 bits) 0
    out.WriteBits(0xFC, 8); // reserved '111111'b, parallelismType 0
    out.WriteBits(static_cast<unsigned char>(0xFC | (sps.chroma_format_idc & 0xFF)), 8); // reserved, chromaFormat
    // reserved '11111'b, bitDepthLumaMinus8 / bitDepthChromaMinus8: the depth
    // itself is ORed in; for depths 8 to 15 its bit 3 falls into the reserved
    // ones and the 3-bit field holds depth - 8.
    out.WriteBits(static_cast<unsigned char>(0xF8 | (sps.bit_depth_luma & 0xFF)), 8);
    out.WriteBits(static_cast<unsigned char>(0xF8 | (sps.bit_depth_chroma & 0xFF)), 8);
    out.WriteBits(0x00, 8);                           // avgFrameRate (high byte) 0
    out.WriteBits(0x00, 8);                           // avgFrameRate (low byte) 0
    out.WriteBits(0, 2);                              // constantFrameRate 0
    out.WriteBits(vps.vps_max_sub_layers, 3);         // numTemporalLayers
    out.WriteBits(vps.vps_temporal_id_nesting_flag, 1); // temporalIdNested
    out.WriteBits(3, 2);                              // lengthSizeMinusOne: 4-byte lengths

    unsigned char numOfArrays = 0;
    for (const auto& list : arrays) {
        numOfArrays = static_cast<unsigned char>(numOfArrays + (list.empty() ? 0 : 1));
    }
    out.WriteBits(numOfArrays, 8); // numOfArrays
    for (size_t a = 0; a < HVCC_ARRAY_COUNT; ++a) {
        const auto& list = arrays[a];
        if (list.empty()) {
            continue;
        }
        out.WriteBits(0, 2);                                                  // array_completeness 0, reserved 0
        out.WriteBits(static_cast<unsigned char>(HVCC_ARRAY_TYPES[a]), 6);    // NAL_unit_type
        WriteBigEndian16(out, list.size());                                   // numNalus
        for (const auto& nalu : list) {
            WriteBigEndian16(out, nalu.second);                               // nalUnitLength
            out.WriteData(nalu.first, nalu.second);                           // nalUnit
        }
    }
    out.Flush();
    SP<Velkor::IBlob> result = Velkor::BlobFF::Create(reinterpret_cast<const uint8_t*>(record.data()), record.size());
    if (!result) {
        VELKOR_THROW("Can't create BlobFF");
    }
    return result;
}

} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

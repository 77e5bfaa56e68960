#include "Proc/CodecParsers/H264CodecParser.h"

#include <cstring>
#include <string>

#include "Core/BitIO.h"
#include "Core/Exception.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"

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

} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

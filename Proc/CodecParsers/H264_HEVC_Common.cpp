#include "Proc/CodecParsers/H264_HEVC_Common.h"

#include <cstring>

#include "Proc/CodecParsers/detail/NalScan.h"

namespace Velkor {
namespace Proc {
namespace CodecParsers {

// The byte search and both loops live in detail/NalScan: one search per
// instruction set (SSE2, AVX2 when the processor has it, NEON, a portable
// word-at-a-time one), chosen once, the same loops over each.

void FindAnnexBNalus(const uint8_t* data, size_t size, std::vector<std::pair<const uint8_t*, size_t>>& nalus)
{
    detail::ScanAnnexB(detail::ActiveScanKernel().find, data, size, nalus);
}

std::vector<uint8_t> RemoveEmulationByte(const uint8_t* data, size_t size)
{
    return detail::RemoveEmulation(detail::ActiveScanKernel().find, data, size);
}

namespace {

// ITU-T H.264 9.1: leadingZeroBits counted up to 32, then codeNum =
// 2^leadingZeroBits - 1 + read_bits(leadingZeroBits), taken modulo 2^32.
// With 32 leading zeros the value is read_bits(32) - 1 modulo 2^32 (32 zero
// bits followed by 32 zero bits give 0xFFFFFFFF); no valid stream holds such
// a code, and no caller relies on its value.
uint32_t ReadExpGolomb(Velkor::Core::DataBitInput& in)
{
    unsigned leadingZeroBits = 0;
    while (leadingZeroBits < 32 && in.ReadBits(1) != 1) {
        ++leadingZeroBits;
    }
    const uint64_t suffix = in.ReadBits(leadingZeroBits);
    return static_cast<uint32_t>((uint64_t{1} << leadingZeroBits) + suffix - 1);
}

} // namespace

uint32_t read_ue(Velkor::Core::DataBitInput& in)
{
    return ReadExpGolomb(in);
}

// ITU-T H.264 9.1.1, table 9-3: codeNum k maps to (-1)^(k+1) * Ceil(k / 2).
int64_t read_se(Velkor::Core::DataBitInput& in)
{
    const uint64_t k = ReadExpGolomb(in);
    const int64_t magnitude = static_cast<int64_t>((k + 1) / 2);
    return (k & 1) != 0 ? magnitude : -magnitude;
}

} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

// ===========================================================================
// Packet framing conversion between length-prefixed (ISO/IEC 14496-15) and
// Annex B (ITU-T H.264 / H.265 Annex B) framing.

#include <algorithm>
#include <limits>

#include "Conf/FormatCodecVideo.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "Proc/CodecParsers/detail/Packets.h"

namespace Velkor {
namespace Proc {
namespace CodecParsers {

namespace {

// The number of units of a length-prefixed buffer: the walk of FindMP4Nalus
// (the same step, the same checks in the same order) without the list, so
// that the in-place path allocates nothing. A malformed buffer is handed to
// FindMP4Nalus itself, so that the failure is the scanner's own exception
// ("bad naluSize", "out of range"). Nothing is written.
size_t CountMP4Nalus(const uint8_t* data, size_t size, size_t headerSize)
{
    if (static_cast<int64_t>(size) < 1) {
        return 0;
    }
    if (headerSize != 0) {
        const uint8_t* pos = data;
        const uint8_t* const end = data + size;
        std::pair<const uint8_t*, size_t> unit;
        size_t count = 0;
        while (detail::NextMP4Nalu(pos, end, headerSize, unit) == detail::MP4Step::UNIT) {
            ++count;
            if (pos == end) {
                return count;
            }
        }
    }
    std::vector<std::pair<const uint8_t*, size_t>> units;
    FindMP4Nalus<const uint8_t>(data, size, units, headerSize);
    VELKOR_THROW_LOGIC("length-prefixed walk disagrees with FindMP4Nalus");
}

// Calls f(field, unit, unitSize) for every unit of a buffer that
// CountMP4Nalus has accepted with the same header size (not 0).
template <class F>
void ForEachMP4Nalu(const uint8_t* data, size_t size, size_t headerSize, F&& f)
{
    const uint8_t* pos = data;
    const uint8_t* const end = data + size;
    std::pair<const uint8_t*, size_t> unit;
    while (pos != end && detail::NextMP4Nalu(pos, end, headerSize, unit) == detail::MP4Step::UNIT) {
        f(static_cast<size_t>(unit.first - headerSize - data), unit.first, unit.second);
    }
}

// The largest unit a length field of headerSize bytes (1 to 4) can describe.
inline uint64_t MaxUnitSize(size_t headerSize)
{
    return (uint64_t{1} << (8 * headerSize)) - 1;
}

} // namespace

// In place: each length field becomes a start code of its own width. Widths
// 3 and 4 hold 00 00 01 and 00 00 00 01; a wider field holds zero bytes
// (trailing_zero_8bits of the unit before, or leading_zero_8bits, ITU-T H.264
// B.1) followed by 00 00 00 01. Widths 1 and 2 cannot hold a start code and
// are refused before anything is read. The whole buffer is walked before the
// first byte is written, so a malformed buffer stays untouched.
void InplaceConvertMP4ToAnnexB(uint8_t* data, size_t size, size_t headerSize)
{
    if (headerSize == 1 || headerSize == 2) {
        VELKOR_THROW_LOGIC("Invalid header size");
    }
    if (CountMP4Nalus(data, size, headerSize) == 0) {
        return;
    }
    const std::vector<uint8_t>& startCode = headerSize == 3 ? NALU_START_CODE_3_BYTE : NALU_START_CODE_4_BYTE;
    const size_t zeros = headerSize - startCode.size();
    ForEachMP4Nalu(data, size, headerSize, [&](size_t fieldOffset, const uint8_t*, size_t) {
        uint8_t* field = data + fieldOffset;
        if (zeros != 0) {
            std::memset(field, 0, zeros);
        }
        std::memcpy(field + zeros, startCode.data(), startCode.size());
    });
}

template <class T>
SP<T> InplaceConvertMP4ToAnnexB(const SP<T>& packet, size_t headerSize)
{
    if (!packet) {
        return packet;
    }
    const detail::Payload payload = detail::PacketPayload(*packet);
    InplaceConvertMP4ToAnnexB(payload.data, payload.size, headerSize);
    return packet;
}

template <class T>
SP<T> Mp4toAnnexB(const SP<T>& packet, size_t headerSize, const SP<const Velkor::IBlob> header,
                  const std::string& codecId)
{
    if (!packet) {
        return packet;
    }
    // A start code fits into a field of 3 bytes or more; a key frame needs
    // the configuration in front and therefore a new packet.
    if (headerSize >= 3 && !packet->IsKeyFrame()) {
        return InplaceConvertMP4ToAnnexB(packet, headerSize);
    }
    if (headerSize == 0) {
        VELKOR_THROW_LOGIC("Invalid header size");
    }
    return InsertAnnexBHeader(packet, headerSize, header, codecId);
}

SP<Velkor::Proc::IDataPacket> InsertAnnexBHeader(const SP<const Velkor::Proc::IDataPacket> packet,
                                                 size_t headerSize, const SP<const Velkor::IBlob> header,
                                                 const std::string& codecId)
{
    if (!packet) {
        return nullptr;
    }
    if (!header) {
        VELKOR_THROW("No codec configuration to insert");
    }
    // The configuration is converted first, so that its failure comes before
    // anything is built.
    const SP<const Velkor::IBlob> config = codecId == Velkor::Conf::IFormatCodecVideo::CODEC_ID_H264
                                               ? H264_Extradata_Mp4toAnnexB(header)
                                               : HEVC_Extradata_hvcCtoAnnexB(header);
    const detail::Payload payload = detail::PacketPayload(*packet);
    const uint8_t* const data = payload.data;
    const size_t size = payload.size;
    const size_t count = CountMP4Nalus(data, size, headerSize);

    // One size for the allocation and the write loop: the configuration of a
    // key frame, then per unit a four-byte start code in place of its field.
    const bool key = packet->IsKeyFrame();
    const size_t configSize = key ? config->GetSize() : 0;
    const uint64_t unitBytes = static_cast<uint64_t>(size) - static_cast<uint64_t>(count) * headerSize;
    const uint64_t total = configSize + unitBytes + uint64_t{4} * count;
    detail::OwnedAVPacket built = detail::NewAVPacket(total);
    if (!built) {
        VELKOR_THROW("Can't allocate new AVPacket");
    }
    uint8_t* out = built->data;
    if (configSize != 0) {
        std::memcpy(out, config->GetData(), configSize);
        out += configSize;
    }
    if (count != 0) {
        ForEachMP4Nalu(data, size, headerSize, [&](size_t, const uint8_t* unit, size_t unitSize) {
            std::memcpy(out, NALU_START_CODE_4_BYTE.data(), 4);
            std::memcpy(out + 4, unit, unitSize);
            out += 4 + unitSize;
        });
    }
    if (!detail::CopyPacketProps(*built, *packet)) {
        VELKOR_THROW("Can't copy packet properties");
    }
    return detail::WrapPacket(std::move(built), *packet);
}

// Length fields of 1 to 4 bytes; a unit that its field cannot describe is
// refused before anything is allocated, never written with a truncated
// length.
template <class T>
SP<T> AnnexBtoMp4(const SP<T>& packet, size_t headerSize)
{
    if (!packet) {
        return nullptr;
    }
    if (headerSize == 0 || headerSize > 4) {
        VELKOR_THROW_LOGIC("Invalid header size");
    }
    const detail::Payload payload = detail::PacketPayload(*packet);
    std::vector<std::pair<const uint8_t*, size_t>> units;
    FindAnnexBNalus(payload.data, payload.size, units);

    const uint64_t maxUnit = MaxUnitSize(headerSize);
    uint64_t total = 0;
    for (const auto& unit : units) {
        if (unit.second == 0) {
            continue; // two start codes in a row: nothing to describe
        }
        if (unit.second > maxUnit) {
            VELKOR_THROW("NAL unit too large for the length field");
        }
        total += headerSize + unit.second;
    }
    detail::OwnedAVPacket built = detail::NewAVPacket(total);
    if (!built) {
        VELKOR_THROW("Can't allocate new AVPacket");
    }
    uint8_t* out = built->data;
    for (const auto& unit : units) {
        if (unit.second == 0) {
            continue;
        }
        const uint32_t length = static_cast<uint32_t>(unit.second);
        const uint8_t field[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        std::memcpy(out, field + 4 - headerSize, headerSize);
        std::memcpy(out + headerSize, unit.first, unit.second);
        out += headerSize + unit.second;
    }
    // A failed property copy is not reported: the packet keeps its payload
    // and times all the same.
    (void)detail::CopyPacketProps(*built, *packet);
    return detail::WrapPacket(std::move(built), *packet);
}

template VELKOR_API SP<Velkor::Proc::IDataPacket>
InplaceConvertMP4ToAnnexB<Velkor::Proc::IDataPacket>(const SP<Velkor::Proc::IDataPacket>&, size_t);
template VELKOR_API SP<const Velkor::Proc::IDataPacket>
InplaceConvertMP4ToAnnexB<const Velkor::Proc::IDataPacket>(const SP<const Velkor::Proc::IDataPacket>&, size_t);
template VELKOR_API SP<Velkor::Proc::IDataPacket>
Mp4toAnnexB<Velkor::Proc::IDataPacket>(const SP<Velkor::Proc::IDataPacket>&, size_t, const SP<const Velkor::IBlob>,
                                       const std::string&);
template VELKOR_API SP<const Velkor::Proc::IDataPacket>
Mp4toAnnexB<const Velkor::Proc::IDataPacket>(const SP<const Velkor::Proc::IDataPacket>&, size_t,
                                             const SP<const Velkor::IBlob>, const std::string&);
template VELKOR_API SP<Velkor::Proc::IDataPacket>
AnnexBtoMp4<Velkor::Proc::IDataPacket>(const SP<Velkor::Proc::IDataPacket>&, size_t);
template VELKOR_API SP<const Velkor::Proc::IDataPacket>
AnnexBtoMp4<const Velkor::Proc::IDataPacket>(const SP<const Velkor::Proc::IDataPacket>&, size_t);

// ===========================================================================
// Telling H.264 from HEVC by the units' headers.

PlausibleNaluCounts CountPlausibleNalus(const std::vector<std::pair<const uint8_t*, size_t>>& nalus, size_t limit)
{
    PlausibleNaluCounts counts;
    counts.tested = std::min(nalus.size(), limit);
    for (size_t i = 0; i < counts.tested; ++i) {
        counts.h264 += IsPlausibleH264Nalu(nalus[i].first, nalus[i].second) ? 1 : 0;
        counts.hevc += IsPlausibleHEVCNalu(nalus[i].first, nalus[i].second) ? 1 : 0;
    }
    return counts;
}

} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

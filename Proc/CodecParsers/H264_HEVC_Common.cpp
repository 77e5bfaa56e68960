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

#include <limits>

extern "C" {
#include <libavcodec/packet.h>
}

#include "Conf/FormatCodecVideo.h"
#include "Core/detail/LibAvCodec.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"

namespace Velkor {
namespace Proc {
namespace CodecParsers {

namespace {

// A length field: big-endian; of a field wider than four bytes only the last
// four bytes count, exactly as FindMP4Nalus reads it.
inline uint32_t ReadLengthField(const uint8_t* field, size_t width)
{
    uint32_t length = 0;
    for (size_t i = 0; i < width; ++i) {
        length = static_cast<uint32_t>(length << 8) | static_cast<uint32_t>(field[i]);
    }
    return length;
}

// The number of units of a length-prefixed buffer. Checks exactly what
// FindMP4Nalus checks, in the same order, but keeps no list, so the in-place
// path allocates nothing. A malformed buffer is handed to FindMP4Nalus itself,
// so that the failure is the scanner's own exception ("bad naluSize", "out of
// range"). Nothing is written.
size_t CountMP4Nalus(const uint8_t* data, size_t size, size_t headerSize)
{
    if (static_cast<int64_t>(size) < 1) {
        return 0;
    }
    if (headerSize != 0) {
        const uint8_t* pos = data;
        size_t left = size;
        size_t count = 0;
        for (;;) {
            if (headerSize > left) {
                break; // the field runs past the end
            }
            const uint32_t length = ReadLengthField(pos, headerSize);
            if (length == 0 || length > left - headerSize) {
                break; // an empty unit, or one that runs past the end
            }
            ++count;
            pos += headerSize + length;
            left -= headerSize + length;
            if (left == 0) {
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
    size_t pos = 0;
    while (pos < size) {
        const uint32_t length = ReadLengthField(data + pos, headerSize);
        f(pos, data + pos + headerSize, static_cast<size_t>(length));
        pos += headerSize + length;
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
    const SP<Velkor::IBlob> payload = packet->GetBlob();
    InplaceConvertMP4ToAnnexB(payload->GetData(), payload->GetSize(), headerSize);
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
    const SP<Velkor::IBlob> payload = packet->GetBlob();
    const uint8_t* const data = payload->GetData();
    const size_t size = payload->GetSize();
    const size_t count = CountMP4Nalus(data, size, headerSize);

    // One size for the allocation and the write loop: the configuration of a
    // key frame, then per unit a four-byte start code in place of its field.
    const bool key = packet->IsKeyFrame();
    const size_t configSize = key ? config->GetSize() : 0;
    const uint64_t unitBytes = static_cast<uint64_t>(size) - static_cast<uint64_t>(count) * headerSize;
    const uint64_t total = configSize + unitBytes + uint64_t{4} * count;
    AVPacket* built = total > std::numeric_limits<size_t>::max() ? nullptr : CreatePacket(static_cast<size_t>(total));
    if (built == nullptr) {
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
    if (Velkor::detail::LibAvCodec().av_packet_copy_props(built, packet->GetAVPacket()) != 0) {
        Velkor::detail::LibAvCodec().av_packet_free(&built);
        VELKOR_THROW("Can't copy packet properties");
    }
    return DataPacketFF::Create(built, MEDIA_TYPE_VIDEO, packet->GetPTS(), packet->GetDTS(), packet->GetDuration());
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
    const SP<Velkor::IBlob> payload = packet->GetBlob();
    std::vector<std::pair<const uint8_t*, size_t>> units;
    FindAnnexBNalus(payload->GetData(), payload->GetSize(), units);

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
    AVPacket* built = total > std::numeric_limits<size_t>::max() ? nullptr : CreatePacket(static_cast<size_t>(total));
    if (built == nullptr) {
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
    (void)Velkor::detail::LibAvCodec().av_packet_copy_props(built, packet->GetAVPacket());
    return DataPacketFF::Create(built, MEDIA_TYPE_VIDEO, packet->GetPTS(), packet->GetDTS(), packet->GetDuration());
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

} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

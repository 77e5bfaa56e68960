#pragma once

// NAL unit framing shared by H.264 and HEVC: listing the units of a buffer in
// Annex B (start code) and length-prefixed (MP4) framing, emulation prevention
// removal and Exp-Golomb reading.
//
// Unit lists hold (address of the unit's first header byte, unit size) pairs
// that point into the caller's buffer and own nothing; start codes and length
// fields are not part of a unit. Scanners append to the list and never clear it.
//
// Memory: the scanners add 16 bytes per unit to the caller's list (at most
// one unit per 3 bytes of Annex B input, per length field of length-prefixed
// input) and allocate nothing else; RemoveEmulationByte allocates one vector
// of the unit's size; the Exp-Golomb readers allocate nothing. Every one of
// them takes time in proportion to its input, whatever runs of zero bytes,
// start codes or escapes it holds.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/BitIO.h"
#include "Core/Exception.h"
#include "Core/RefCounted.h"
#include "Proc/Export.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataPacket.h"

namespace Velkor {
namespace Proc {
namespace CodecParsers {

static const std::vector<uint8_t> NALU_START_CODE_4_BYTE = {0x00, 0x00, 0x00, 0x01};
static const std::vector<uint8_t> NALU_START_CODE_3_BYTE = {0x00, 0x00, 0x01};

// Appends the units of an Annex B buffer. Bytes before the first start code
// belong to no unit; of the zero bytes in front of a start code only the one
// that begins a four-byte code is cut off the preceding unit. Never throws.
VELKOR_API void FindAnnexBNalus(const uint8_t* data, size_t size,
                                std::vector<std::pair<const uint8_t*, size_t>>& nalus);

// Appends the units of a length-prefixed buffer whose big-endian length fields
// are naluLengthSize bytes wide. Returns normally only when the units end
// exactly at the end of the buffer; throws std::logic_error with "bad naluSize"
// (a length size or a length of 0) or "out of range" (a field or unit that
// runs past the end). T is const uint8_t or uint8_t.
template <class T>
void FindMP4Nalus(T* data, size_t size, std::vector<std::pair<T*, size_t>>& nalus, size_t naluLengthSize);

// Of the first `limit` units, how many have a plausible H.264 header
// (IsPlausibleH264Nalu) and how many a plausible HEVC one
// (IsPlausibleHEVCNalu): the codec of a stream whose name does not tell is
// the one with more. Never throws.
struct PlausibleNaluCounts {
    size_t h264 = 0;
    size_t hevc = 0;
    size_t tested = 0; // the units looked at: min(limit, nalus.size())
};
VELKOR_API PlausibleNaluCounts CountPlausibleNalus(const std::vector<std::pair<const uint8_t*, size_t>>& nalus,
                                                   size_t limit = 256);

// The unit with its emulation prevention bytes (the 03 of 00 00 03 0x, x <= 3)
// removed, as a new vector.
VELKOR_API std::vector<uint8_t> RemoveEmulationByte(const uint8_t* data, size_t size);

// Exp-Golomb codes ue(v) and se(v).
VELKOR_API uint32_t read_ue(Velkor::Core::DataBitInput& in);
VELKOR_API int64_t read_se(Velkor::Core::DataBitInput& in);

// ---------------------------------------------------------------------------
// Packet framing conversion. The templates exist for T = IDataPacket and
// T = const IDataPacket, with identical behaviour. headerSize is the width
// of the length fields in bytes; codecId is compared with
// Conf::IFormatCodecVideo::CODEC_ID_H264 (equal: H.264, else HEVC). A null
// packet gives a null result. Malformed length-prefixed payloads throw the
// std::logic_error of FindMP4Nalus ("bad naluSize", "out of range") before
// anything is written or built.
//
// Memory: the in-place conversion allocates nothing. InsertAnnexBHeader
// holds the configuration's Annex B form (at most twice the record) and
// builds one packet of the exact output size: the configuration, then 4
// bytes in place of each length field (at most 2.5 times the payload, for
// one-byte fields). AnnexBtoMp4 holds the payload's unit list (16 bytes per
// unit) and builds one packet of at most 5/4 of the payload.

// Rewrites a length-prefixed buffer into Annex B in place; the buffer keeps
// its size. Each length field becomes a start code of the same width:
// 00 00 01 for 3 bytes, 00 00 00 01 for 4, and for wider fields zero bytes
// followed by 00 00 00 01. Widths 1 and 2 cannot hold a start code: they
// throw std::logic_error "Invalid header size". Allocates nothing.
VELKOR_API void InplaceConvertMP4ToAnnexB(uint8_t* data, size_t size, size_t headerSize);
// The same on a packet's payload, which every holder of the packet shares
// (also through a const packet); returns the packet itself.
template <class T>
VELKOR_API SP<T> InplaceConvertMP4ToAnnexB(const SP<T>& packet, size_t headerSize);
// One MP4 packet as Annex B: in place when the field is 3 bytes or wider and
// the packet is not a key frame (the header is then not looked at); header
// size 0 throws std::logic_error "Invalid header size"; otherwise
// InsertAnnexBHeader.
template <class T>
VELKOR_API SP<T> Mp4toAnnexB(const SP<T>& packet, size_t headerSize, const SP<const Velkor::IBlob> header,
                             const std::string& codecId);
// A new Annex B packet: for a key frame the configuration converted to
// Annex B (H264_Extradata_Mp4toAnnexB or HEVC_Extradata_hvcCtoAnnexB; an
// Annex B configuration goes in as it is), then 00 00 00 01 and each unit.
// The configuration is converted on every call and its failures pass
// through first; a null header throws "No codec configuration to insert".
// The source's properties and times are copied; the source is not changed.
VELKOR_API SP<Velkor::Proc::IDataPacket> InsertAnnexBHeader(const SP<const Velkor::Proc::IDataPacket> packet,
                                                            size_t headerSize,
                                                            const SP<const Velkor::IBlob> header,
                                                            const std::string& codecId);
// A new length-prefixed packet from an Annex B packet: each non-empty unit
// behind its size in a headerSize-byte big-endian field (1 to 4; other sizes
// throw std::logic_error "Invalid header size"). A unit larger than the
// field can describe throws "NAL unit too large for the length field".
// Bytes before the first start code are dropped; nothing else is added or
// removed.
template <class T>
VELKOR_API SP<T> AnnexBtoMp4(const SP<T>& packet, size_t headerSize);

extern template SP<Velkor::Proc::IDataPacket> InplaceConvertMP4ToAnnexB(const SP<Velkor::Proc::IDataPacket>&,
                                                                         size_t);
extern template SP<const Velkor::Proc::IDataPacket>
InplaceConvertMP4ToAnnexB(const SP<const Velkor::Proc::IDataPacket>&, size_t);
extern template SP<Velkor::Proc::IDataPacket> Mp4toAnnexB(const SP<Velkor::Proc::IDataPacket>&, size_t,
                                                           const SP<const Velkor::IBlob>, const std::string&);
extern template SP<const Velkor::Proc::IDataPacket> Mp4toAnnexB(const SP<const Velkor::Proc::IDataPacket>&,
                                                                 size_t, const SP<const Velkor::IBlob>,
                                                                 const std::string&);
extern template SP<Velkor::Proc::IDataPacket> AnnexBtoMp4(const SP<Velkor::Proc::IDataPacket>&, size_t);
extern template SP<const Velkor::Proc::IDataPacket> AnnexBtoMp4(const SP<const Velkor::Proc::IDataPacket>&,
                                                                 size_t);

namespace detail {

// One step of the length-prefixed walk (ISO/IEC 14496-15, 5.3.3 / 8.3.3:
// NALUnitLength then the unit), shared by FindMP4Nalus and the packet
// converters. Every bound is checked as "needed bytes longer than the bytes
// left", so no pointer is ever formed past the end of the buffer.
enum class MP4Step { UNIT, FIELD_OUT_OF_RANGE, ZERO_LENGTH, UNIT_OUT_OF_RANGE };

// From the length field at pos (pos < end): the unit behind it, and pos
// moved past the unit; pos is left as it was when the step fails. The field
// is big-endian; of a field wider than four bytes only its last four bytes
// count (they are what remains in the 32-bit accumulator).
template <class T>
inline MP4Step NextMP4Nalu(T*& pos, T* end, size_t naluLengthSize, std::pair<T*, size_t>& unit)
{
    const uint64_t left = static_cast<uint64_t>(end - pos);
    if (naluLengthSize > left) {
        return MP4Step::FIELD_OUT_OF_RANGE;
    }
    uint32_t length = 0;
    for (size_t i = 0; i < naluLengthSize; ++i) {
        length = static_cast<uint32_t>(length << 8) | static_cast<uint32_t>(pos[i]);
    }
    if (length == 0) {
        return MP4Step::ZERO_LENGTH;
    }
    const uint64_t step = static_cast<uint64_t>(length) + naluLengthSize;
    if (step > left) {
        return MP4Step::UNIT_OUT_OF_RANGE;
    }
    unit = {pos + naluLengthSize, static_cast<size_t>(length)};
    pos += step;
    return MP4Step::UNIT;
}

} // namespace detail

// A unit is appended only after it has been found to fit.
template <class T>
void FindMP4Nalus(T* data, size_t size, std::vector<std::pair<T*, size_t>>& nalus, size_t naluLengthSize)
{
    if (static_cast<int64_t>(size) < 1) {
        return;
    }
    if (naluLengthSize == 0) {
        VELKOR_THROW_LOGIC("bad naluSize");
    }
    T* pos = data;
    T* const end = data + size;
    std::pair<T*, size_t> unit;
    do {
        switch (detail::NextMP4Nalu(pos, end, naluLengthSize, unit)) {
        case detail::MP4Step::UNIT:
            nalus.push_back(unit);
            break;
        case detail::MP4Step::ZERO_LENGTH:
            VELKOR_THROW_LOGIC("bad naluSize");
        case detail::MP4Step::FIELD_OUT_OF_RANGE:
        case detail::MP4Step::UNIT_OUT_OF_RANGE:
            VELKOR_THROW_LOGIC("out of range");
        }
    } while (pos != end);
}

} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

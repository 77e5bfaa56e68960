#include "Proc/CodecParsers/H264_HEVC_Common.h"

#include <cstring>

namespace Velkor {
namespace Proc {
namespace CodecParsers {

namespace {

// First position p in [from, end) where the bytes p, p+1, p+2 are 00 00 last,
// or end when there is none. Searching for the last byte of the pattern first
// lets memchr pass over the long stretches of coded data (where the byte is
// rare) at vector speed; each hit is then confirmed by the two bytes before
// it, which always lie at or after from because the search starts at from + 2.
inline const uint8_t* FindZeroZero(const uint8_t* from, const uint8_t* end, uint8_t last)
{
    if (end - from < 3) {
        return end;
    }
    const uint8_t* q = from + 2;
    for (;;) {
        q = static_cast<const uint8_t*>(std::memchr(q, last, static_cast<size_t>(end - q)));
        if (q == nullptr) {
            return end;
        }
        if (q[-1] == 0x00 && q[-2] == 0x00) {
            return q - 2;
        }
        // The byte before q is not zero, or q[-2] is not: no pattern can end
        // before the next occurrence of the last byte.
        ++q;
        if (q == end) {
            return end;
        }
    }
}

} // namespace

// ITU-T H.264 / H.265 Annex B: each unit follows 00 00 01; a unit's trailing
// zero bytes are trailing_zero_8bits, except the one leading_zero_8bits /
// zero_byte that makes a four-byte start code, which is cut off the unit
// before it.
void FindAnnexBNalus(const uint8_t* data, size_t size, std::vector<std::pair<const uint8_t*, size_t>>& nalus)
{
    if (size == 0) {
        return;
    }
    const uint8_t* const begin = data;
    const uint8_t* const end = data + size;
    const uint8_t* unitStart = nullptr; // null until the first start code
    const uint8_t* search = begin;
    for (;;) {
        const uint8_t* p = FindZeroZero(search, end, 0x01);
        if (p == end) {
            if (unitStart != nullptr) {
                nalus.emplace_back(unitStart, static_cast<size_t>(end - unitStart));
            }
            return;
        }
        if (unitStart != nullptr) {
            // p >= unitStart; when p == unitStart the byte before p is the 01
            // of the previous start code, so the size never goes below zero.
            const size_t zero = (p != begin && p[-1] == 0x00) ? 1 : 0;
            nalus.emplace_back(unitStart, static_cast<size_t>(p - unitStart) - zero);
        }
        unitStart = p + 3;
        if (unitStart == end) {
            return;
        }
        search = unitStart;
    }
}

// ITU-T H.264 7.4.1 / H.265 7.4.2: emulation_prevention_three_byte is the 03
// of 00 00 03 followed by a byte 00..03. Clean stretches are copied whole.
std::vector<uint8_t> RemoveEmulationByte(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> result;
    if (static_cast<int64_t>(size) < 1) {
        return result;
    }
    result.reserve(size);
    const uint8_t* cur = data;
    const uint8_t* const end = data + size;
    for (;;) {
        const uint8_t* p = FindZeroZero(cur, end, 0x03);
        if (end - p < 4) {
            // No pattern, or its 03 ends the unit: the rest stays as it is.
            result.insert(result.end(), cur, end);
            return result;
        }
        if (p[3] > 0x03) {
            // Not an emulation prevention sequence: keep the 03 and the byte after it.
            result.insert(result.end(), cur, p + 4);
            cur = p + 4;
        } else {
            // Keep the two zero bytes, drop the 03; the next search starts
            // right behind it so that an adjacent 00 00 03 is found.
            result.insert(result.end(), cur, p + 2);
            cur = p + 3;
        }
        if (cur == end) {
            return result;
        }
    }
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

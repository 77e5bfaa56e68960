#pragma once

// Internal to the module (not installed, nothing exported): the byte-pattern
// search under the Annex B scanner and the emulation prevention removal, in
// one implementation per instruction set, and the two algorithms written once
// over whichever search they are given.
//
// The search looks for 00 00 xx. In coded data two zero bytes in a row are
// rare (ITU-T H.264 7.4.1 / H.265 7.4.2 forbid 00 00 00, 00 00 01 and
// 00 00 02 inside a unit, and 00 00 03 is an escape), so every implementation
// tests a whole block of candidate positions at once for a pair of zero
// bytes, looks closer ("byte 0 and byte 1 are zero and byte 2 is xx") only
// in the rare block that has one, and stops only at a true match.
//
// Tests and fuzz harnesses link these sources themselves to run each search
// through the same algorithms (ScanKernels lists them).

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace Velkor {
namespace Proc {
namespace CodecParsers {
namespace detail {

// The first p in [from, end - 3] with p[0] == 0x00, p[1] == 0x00 and
// p[2] == last, or end when there is none (also when fewer than three bytes
// are given). Reads no byte outside [from, end).
using FindZeroZeroFn = const uint8_t* (*)(const uint8_t* from, const uint8_t* end, uint8_t last);

struct ScanKernel {
    const char* name;     // "portable", "sse2", "avx2", "neon"
    FindZeroZeroFn find;
};

// The searches this build holds that the running processor can execute, the
// portable word-at-a-time one first and the one ActiveScanKernel chooses last.
std::vector<ScanKernel> ScanKernels();

// The fastest of them, chosen once at first use.
const ScanKernel& ActiveScanKernel();

// The Annex B units of a buffer one at a time, with the bounds
// FindAnnexBNalus gives them (rules in H264_HEVC_Common.h), so that a lookup
// can stop at the unit it wants: each step costs one search for the next
// start code, and a unit's end is looked for only when its size is asked.
//
//     AnnexBWalker walk(find, data, size);
//     while (walk.Next()) { use(walk.Unit(), walk.Size()); }
class AnnexBWalker {
public:
    AnnexBWalker(FindZeroZeroFn find, const uint8_t* data, size_t size)
        : m_find(find), m_begin(data), m_end(data + size), m_next(size == 0 ? m_end : find(data, m_end, 0x01))
    {
    }

    // Steps to the next unit; false when there is none. Bytes before the
    // first start code belong to no unit, and a start code that ends the
    // buffer begins none.
    bool Next()
    {
        const uint8_t* const code = m_unit == nullptr || m_next != nullptr ? m_next : m_find(m_unit, m_end, 0x01);
        if (code == m_end || code + 3 == m_end) {
            m_unit = m_end;
            m_next = m_end;
            return false;
        }
        m_unit = code + 3;
        m_next = nullptr; // not looked for yet
        return true;
    }

    // The current unit: its first byte, and its size (the search for the
    // next start code, made once).
    const uint8_t* Unit() const { return m_unit; }
    size_t Size()
    {
        if (m_next == nullptr) {
            m_next = m_find(m_unit, m_end, 0x01);
        }
        return SizeBefore(m_next);
    }

    // The size of the current unit when it holds at most `limit` bytes,
    // else `limit`; its end is looked for only within those bytes, so a
    // long unit is not read to its end.
    size_t SizeUpTo(size_t limit)
    {
        if (m_next != nullptr) {
            return std::min(SizeBefore(m_next), limit);
        }
        const size_t left = static_cast<size_t>(m_end - m_unit);
        if (left <= limit + 3) {
            return Size();
        }
        const uint8_t* const windowEnd = m_unit + limit + 3;
        const uint8_t* const code = m_find(m_unit, windowEnd, 0x01);
        if (code == windowEnd) {
            return limit; // no start code begins within the window: the unit is longer
        }
        m_next = code;
        return std::min(SizeBefore(code), limit);
    }

private:
    // The unit runs up to the start code at `code` (or to the end of the
    // buffer); the one zero byte that begins a four-byte start code is cut
    // off it. When code == m_unit the byte before it is the 01 of the start
    // code just passed, so the size never goes below zero.
    size_t SizeBefore(const uint8_t* code) const
    {
        if (code == m_end) {
            return static_cast<size_t>(m_end - m_unit);
        }
        const size_t zero = code != m_begin && code[-1] == 0x00 ? 1 : 0;
        return static_cast<size_t>(code - m_unit) - zero;
    }

    FindZeroZeroFn m_find;
    const uint8_t* m_begin;
    const uint8_t* m_end;
    const uint8_t* m_unit = nullptr; // null before the first step
    const uint8_t* m_next;           // the start code after the unit; null while not looked for
};

// FindAnnexBNalus over the given search.
void ScanAnnexB(FindZeroZeroFn find, const uint8_t* data, size_t size,
                std::vector<std::pair<const uint8_t*, size_t>>& nalus);

// RemoveEmulationByte over the given search.
std::vector<uint8_t> RemoveEmulation(FindZeroZeroFn find, const uint8_t* data, size_t size);

} // namespace detail
} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

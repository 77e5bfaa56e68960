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

// FindAnnexBNalus over the given search (rules in H264_HEVC_Common.h).
void ScanAnnexB(FindZeroZeroFn find, const uint8_t* data, size_t size,
                std::vector<std::pair<const uint8_t*, size_t>>& nalus);

// RemoveEmulationByte over the given search.
std::vector<uint8_t> RemoveEmulation(FindZeroZeroFn find, const uint8_t* data, size_t size);

} // namespace detail
} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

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

// Differential harness for the byte searches under FindAnnexBNalus and
// RemoveEmulationByte: every search this processor runs (SSE2, AVX2, NEON)
// must give exactly what the portable word-at-a-time one gives, for the raw
// search from every start offset and for both algorithms over it.
//
// Coded data holds few zero bytes, so most inputs would never reach the
// interesting paths; when the first byte is odd, the rest is first mapped
// onto a small alphabet rich in 00, 01 and 03 so that patterns, near misses
// and escape runs fall at every offset of every block size.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzAllowed.h"
#include "Proc/CodecParsers/detail/NalScan.h"

using namespace Velkor::Proc::CodecParsers;

namespace {

const std::vector<detail::ScanKernel>& Kernels()
{
    static const std::vector<detail::ScanKernel> kernels = detail::ScanKernels();
    return kernels;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // A heap block of exactly the input's size, so that AddressSanitizer
    // sees any read past either end.
    std::vector<uint8_t> bytes(data + 1, data + size);
    if ((data[0] & 1) != 0) {
        static const uint8_t alphabet[8] = {0x00, 0x00, 0x00, 0x01, 0x03, 0x02, 0x04, 0x00};
        for (auto& b : bytes) {
            b = (b & 0xF8) == 0xF8 ? b : alphabet[b & 7];
        }
    }
    const uint8_t* const begin = bytes.data();
    const uint8_t* const end = begin + bytes.size();

    const detail::ScanKernel& reference = Kernels().front(); // portable
    std::vector<std::pair<const uint8_t*, size_t>> units;
    detail::ScanAnnexB(reference.find, begin, bytes.size(), units);
    const std::vector<uint8_t> rbsp = detail::RemoveEmulation(reference.find, begin, bytes.size());

    for (const auto& kernel : Kernels()) {
        for (const uint8_t last : {uint8_t{0x01}, uint8_t{0x03}}) {
            // Every start offset in the first and the last 160 bytes: each
            // phase of the widest block loop (128 positions) and its tails.
            for (size_t offset = 0; offset <= bytes.size(); ++offset) {
                if (offset == 160 && bytes.size() > 320) {
                    offset = bytes.size() - 160;
                }
                const uint8_t* const from = begin + offset;
                if (kernel.find(from, end, last) != reference.find(from, end, last)) {
                    FuzzAllowed::Finding(kernel.name);
                }
            }
        }
        std::vector<std::pair<const uint8_t*, size_t>> own;
        detail::ScanAnnexB(kernel.find, begin, bytes.size(), own);
        if (own != units) {
            FuzzAllowed::Finding(kernel.name);
        }
        if (detail::RemoveEmulation(kernel.find, begin, bytes.size()) != rbsp) {
            FuzzAllowed::Finding(kernel.name);
        }
    }
    return 0;
}

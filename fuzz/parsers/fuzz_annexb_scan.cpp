// FindAnnexBNalus never throws and must give exactly the units of the plain
// byte-by-byte statement of its rules (the fast version tests whole blocks
// of positions at once; fuzz_scan_kernels compares each block search with
// the portable one).
#include <vector>

#include "FuzzAllowed.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"

namespace {

std::vector<std::pair<size_t, size_t>> Reference(const uint8_t* b, size_t size)
{
    std::vector<std::pair<size_t, size_t>> out;
    bool seen = false;
    size_t start = 0;
    size_t i = 0;
    while (i + 3 <= size) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (seen) {
                out.emplace_back(start, i - start - ((i > 0 && b[i - 1] == 0) ? 1 : 0));
            }
            seen = true;
            start = i + 3;
            if (start == size) {
                return out;
            }
            i = start;
        } else {
            ++i;
        }
    }
    if (seen) {
        out.emplace_back(start, size - start);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::pair<const uint8_t*, size_t>> nalus;
    FuzzAllowed::Run([&] { Velkor::Proc::CodecParsers::FindAnnexBNalus(data, size, nalus); }, {}, {});
    const auto expected = Reference(data, size);
    if (nalus.size() != expected.size()) {
        FuzzAllowed::Finding("unit count differs from the plain rules");
    }
    for (size_t i = 0; i < nalus.size(); ++i) {
        if (static_cast<size_t>(nalus[i].first - data) != expected[i].first || nalus[i].second != expected[i].second) {
            FuzzAllowed::Finding("unit differs from the plain rules");
        }
    }
    return 0;
}

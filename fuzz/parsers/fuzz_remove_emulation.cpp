// RemoveEmulationByte never throws and must give exactly what the plain
// byte-by-byte statement of its rules gives (the fast version finds patterns
// a block of positions at a time and copies runs).
#include <vector>

#include "FuzzAllowed.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"

namespace {

std::vector<uint8_t> Reference(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> out;
    size_t cur = 0;
    while (cur < size) {
        size_t p = cur;
        while (p + 3 <= size && !(data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 3)) {
            ++p;
        }
        if (p + 3 > size || size - p < 4) {
            out.insert(out.end(), data + cur, data + size);
            break;
        }
        if (data[p + 3] > 3) {
            out.insert(out.end(), data + cur, data + p + 4);
            cur = p + 4;
        } else {
            out.insert(out.end(), data + cur, data + p + 2);
            cur = p + 3;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> out;
    FuzzAllowed::Run([&] { out = Velkor::Proc::CodecParsers::RemoveEmulationByte(data, size); }, {}, {});
    if (out != Reference(data, size)) {
        FuzzAllowed::Finding("result differs from the plain rules");
    }
    return 0;
}

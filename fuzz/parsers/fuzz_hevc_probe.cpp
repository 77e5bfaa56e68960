// The HEVC probes on arbitrary buffers: only the three declared messages may
// escape, and RecoverHVCCHeader writes at most bytes 0 and 1.
#include <cstring>
#include <vector>

#include "FuzzAllowed.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"

using namespace Velkor::Proc::CodecParsers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto messages = {"Not enougth data to determine HEVC header type",
                           "Not enougth data to determine h264 format type",
                           "Not enougth data to determine HEVC NALU length size"};
    // Heap copies of exactly size bytes so that any overread is caught.
    std::vector<uint8_t> copy(data, data + size);
    const uint8_t* p = copy.data();

    const HEVC_NALU_Types type = GetHEVCType(p, size);
    const bool vcl = IsVclNalu({p, size});
    if (vcl && !(type <= HEVC_NALU_CRA)) {
        FuzzAllowed::Finding("VCL unit with a non-VCL type");
    }
    FuzzAllowed::Run([&] { IsHvcCHeader(p, size); }, messages, {});
    FuzzAllowed::Run([&] { FindBrokenHVCCHeader(p, size); }, messages, {});
    FuzzAllowed::Run(
        [&] {
            const size_t lengthSize = GetHvccNALULengthSize(p, size);
            if (lengthSize > 4) {
                FuzzAllowed::Finding("length size above 4");
            }
        },
        messages, {});
    std::vector<uint8_t> writable(data, data + size);
    FuzzAllowed::Run([&] { RecoverHVCCHeader(writable.data(), writable.size()); }, messages, {});
    if (size > 2 && std::memcmp(writable.data() + 2, data + 2, size - 2) != 0) {
        FuzzAllowed::Finding("repair wrote past byte 1");
    }
    return 0;
}

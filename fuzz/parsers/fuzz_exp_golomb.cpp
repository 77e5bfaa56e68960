// read_ue / read_se in a loop until the reader runs out; the selector byte
// picks which reader and occasionally a raw ReadBits of a random width. Only
// the bit reader's end-of-data exception may escape, and every read must
// advance the position by the bits it claims.
#include "Core/BitIO.h"
#include "FuzzAllowed.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t selector = data[0];
    Velkor::Core::DataBitInput in(Velkor::Core::DataInputMemory::Create(data + 1, size - 1));
    const uint64_t totalBits = static_cast<uint64_t>(size - 1) * 8;
    FuzzAllowed::Run(
        [&] {
            for (unsigned i = 0;; ++i) {
                const uint64_t before = in.GetBitPosition();
                const unsigned mode = (selector >> (2 * (i % 4))) & 3;
                if (mode == 0) {
                    Velkor::Proc::CodecParsers::read_ue(in);
                } else if (mode == 1) {
                    Velkor::Proc::CodecParsers::read_se(in);
                } else {
                    const unsigned n = (i * 37 + selector) % 97;
                    const uint64_t v = in.ReadBits(n);
                    if (n < 64 && (v >> n) != 0) {
                        FuzzAllowed::Finding("ReadBits value wider than n");
                    }
                    if (in.GetBitPosition() != before + n) {
                        FuzzAllowed::Finding("ReadBits consumed the wrong count");
                    }
                }
                if (in.GetBitPosition() <= before && mode < 2) {
                    FuzzAllowed::Finding("Exp-Golomb read consumed nothing");
                }
                if (in.GetBitPosition() + in.GetBitsLeft() != totalBits) {
                    FuzzAllowed::Finding("position and bits left disagree");
                }
            }
        },
        {"Bit stream ended before the requested bits"}, {});
    if (in.GetBitPosition() + in.GetBitsLeft() != totalBits) {
        FuzzAllowed::Finding("position and bits left disagree after the end");
    }
    return 0;
}

// FindMP4Nalus with the length size taken from the first byte (1 to 4, and now
// and then a wider or zero size), through both instantiations, which must
// agree on the units and on the failure.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzAllowed.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"

namespace {

// Returns the text of the logic_error that ended the scan, or an empty string if it finished;
// nalus keeps whatever was stored before the failure.
template <class T>
std::string Scan(T* data, size_t size, size_t lengthSize, std::vector<std::pair<T*, size_t>>& nalus)
{
    std::string failure;
    FuzzAllowed::Run(
        [&] {
            // Rethrowing matters: Run still has to hold the message against its two allowed texts,
            // and swallowing it here would accept any logic_error.
            try {
                Velkor::Proc::CodecParsers::FindMP4Nalus<T>(data, size, nalus, lengthSize);
            } catch (const std::logic_error& e) {
                failure = Velkor::GetDescription(e);
                throw;
            }
        },
        {}, {"bad naluSize", "out of range"});
    return failure;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // With a high nibble of F, 0xF9 gives 0 and 0xFF gives 6; otherwise the low two bits decide,
    // so 0x42 gives 3.
    const uint8_t selector = data[0];
    // Mostly the sizes the formats define; 0 and 5..8 now and then.
    const size_t lengthSize = (selector & 0xF0) == 0xF0 ? (selector & 0x0F) % 9 : 1 + (selector & 0x03);
    const uint8_t* payload = data + 1;
    const size_t payloadSize = size - 1;

    std::vector<std::pair<const uint8_t*, size_t>> constUnits;
    const std::string constFailure = Scan<const uint8_t>(payload, payloadSize, lengthSize, constUnits);

    // The non-const scan gets its own buffer, leaving payload intact for the final comparison.
    std::vector<uint8_t> copy(payload, payload + payloadSize);
    std::vector<std::pair<uint8_t*, size_t>> mutableUnits;
    const std::string mutableFailure = Scan<uint8_t>(copy.data(), copy.size(), lengthSize, mutableUnits);

    if (constFailure != mutableFailure || constUnits.size() != mutableUnits.size()) {
        FuzzAllowed::Finding("instantiations disagree");
    }
    for (size_t i = 0; i < constUnits.size(); ++i) {
        // The scans ran over different buffers, so units are compared by offset, not by pointer.
        const size_t offset = static_cast<size_t>(constUnits[i].first - payload);
        if (offset != static_cast<size_t>(mutableUnits[i].first - copy.data()) ||
            constUnits[i].second != mutableUnits[i].second) {
            FuzzAllowed::Finding("instantiations disagree on a unit");
        }
        // Testing offset first keeps the subtraction from wrapping, and no sum is formed that
        // could overflow.
        if (offset > payloadSize || constUnits[i].second > payloadSize - offset) {
            FuzzAllowed::Finding("unit outside the buffer");
        }
    }
    // An empty vector's data() may be null, which memcmp must not receive even for zero bytes.
    if (payloadSize != 0 && std::memcmp(copy.data(), payload, payloadSize) != 0) {
        FuzzAllowed::Finding("scanner wrote to its input");
    }
    return 0;
}

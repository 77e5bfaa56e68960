// Parameter-set editing on arbitrary blobs and packets: only the declared
// failures may escape, inputs are never modified, and the results keep
// the sizes the functions promise.
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "FuzzAllowed.h"
#include "H264FuzzMessages.h"
#include "Proc/CodecParsers/H264CodecParser.h"

using namespace Velkor::Proc::CodecParsers;

namespace {

Velkor::SP<Velkor::Proc::IDataPacket> MakePacket(const uint8_t* data, size_t size, bool key)
{
    AVPacket* packet = Velkor::Proc::CreatePacket(size);
    if (size != 0) {
        std::memcpy(packet->data, data, size);
    }
    if (key) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    return Velkor::Proc::DataPacketFF::Create(packet, Velkor::MEDIA_TYPE_VIDEO, 7, 5, 1);
}

bool Same(const Velkor::SP<Velkor::Proc::IDataPacket>& p, const uint8_t* data, size_t size)
{
    const auto blob = p->GetBlob();
    return blob->GetSize() == size && (size == 0 || std::memcmp(blob->GetData(), data, size) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // Byte 0: flags; byte 1: where the input is split into a header (or
    // extradata) and a second blob (or packet payload).
    const bool key = (data[0] & 1) != 0;
    const size_t split = 2 + (size - 2) * data[1] / 256;
    const std::vector<uint8_t> first(data + 2, data + split);
    const std::vector<uint8_t> second(data + split, data + size);
    const auto firstBlob = Velkor::BlobFF::Create(first.data(), first.size());
    const auto secondBlob = Velkor::BlobFF::Create(second.data(), second.size());

    FuzzAllowed::Run(
        [&] {
            const auto merged = H264_AddPSsToHeader(firstBlob, secondBlob);
            if (!merged) {
                FuzzAllowed::Finding("null merged blob");
            }
        },
        H264_FUZZ_MESSAGES, H264_FUZZ_LOGIC_TEXTS);
    FuzzAllowed::Run([&] { GetFirstEmptyPSId(firstBlob); }, H264_FUZZ_MESSAGES, H264_FUZZ_LOGIC_TEXTS);

    const auto packet = MakePacket(second.data(), second.size(), key);
    FuzzAllowed::Run(
        [&] {
            const auto replaced = H264_ReplacePSs(packet, first.data(), first.size());
            if (!key && replaced.get() != packet.get()) {
                FuzzAllowed::Finding("non-key packet rewritten");
            }
            if (replaced->GetPTS() != 7 || replaced->GetDTS() != 5 || replaced->GetDuration() != 1) {
                FuzzAllowed::Finding("times not carried over");
            }
        },
        H264_FUZZ_MESSAGES, H264_FUZZ_LOGIC_TEXTS);
    FuzzAllowed::Run(
        [&] {
            const auto inserted = InsertH264Extradata(packet, firstBlob);
            if (inserted.get() != packet.get() &&
                static_cast<size_t>(inserted->GetSize()) != first.size() + second.size()) {
                FuzzAllowed::Finding("inserted packet of the wrong size");
            }
        },
        H264_FUZZ_MESSAGES, H264_FUZZ_LOGIC_TEXTS);

    if (!Same(packet, second.data(), second.size()) || firstBlob->GetSize() != first.size() ||
        (!first.empty() && std::memcmp(firstBlob->GetData(), first.data(), first.size()) != 0) ||
        (!second.empty() && std::memcmp(secondBlob->GetData(), second.data(), second.size()) != 0)) {
        FuzzAllowed::Finding("an input was modified");
    }
    return 0;
}

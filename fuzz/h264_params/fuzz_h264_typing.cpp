// GetH264Type on arbitrary payloads in both framings, checked against a
// full-listing oracle for Annex B, and H264PTSRestorer fed a fuzzed packet
// sequence (payloads, decoding times, durations, flushes, resets and
// pulls). Only the declared failures may escape; the restorer hands every
// packet back once, in decoding order, and passes known decoding times
// through unchanged.
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "FuzzAllowed.h"
#include "FuzzInput.h"
#include "H264FuzzMessages.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"

using namespace Velkor::Proc::CodecParsers;

namespace {

constexpr int64_t NONE = std::numeric_limits<int64_t>::min();

Velkor::SP<const Velkor::Proc::IDataPacket> MakePacket(const uint8_t* data, size_t size, int64_t dts,
                                                       int64_t duration)
{
    return FuzzInput::ExactPacket(data, size, false, 0, dts, duration);
}

std::string Describe(const std::function<std::pair<NALUTypes, H264_Slice_Type>()>& f)
{
    try {
        const auto t = f();
        return std::to_string(t.first) + "/" + std::to_string(t.second) + " " + TypeToString(t);
    } catch (const std::exception& e) {
        return Velkor::GetDescription(e);
    }
}

// The classification as the rules state it: every unit listed, the first
// coded slice's header read over the whole unit.
std::pair<NALUTypes, H264_Slice_Type> Reference(const std::vector<uint8_t>& b)
{
    std::vector<std::pair<const uint8_t*, size_t>> units;
    FindAnnexBNalus(b.data(), b.size(), units);
    for (const auto& u : units) {
        const unsigned t = u.second == 0 ? 0 : (u.first[0] & 0x1F);
        if (t == 1 || t == 2 || t == 5) {
            Velkor::Core::DataBitInput in(Velkor::Core::DataInputMemory::Create(u.first, u.second));
            in.ReadBits(8);
            read_ue(in);
            const int32_t st = static_cast<int32_t>(read_ue(in));
            return {static_cast<NALUTypes>(t), static_cast<H264_Slice_Type>(st <= 4 ? st : st - 5)};
        }
    }
    return {NALU_TYPE_UNSPECIFIED, SLICE_TYPE_NONE};
}

struct Reader {
    const uint8_t* p;
    size_t left;
    uint64_t Take(size_t n)
    {
        uint64_t v = 0;
        for (size_t i = 0; i < n && left != 0; ++i, --left) {
            v = (v << 8) | *p++;
        }
        return v;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const bool isMp4 = (data[0] & 1) != 0;
    const size_t lengthSize = (data[0] >> 1) & 7; // 0 to 7, 0 and above 4 included
    const std::vector<uint8_t> whole(data + 1, data + size);

    // The whole input as one packet, both ways.
    const auto packet = MakePacket(whole.data(), whole.size(), 0, 1);
    const std::string annexB = Describe([&] { return GetH264Type(packet, false, lengthSize); });
    const std::string oracle = Describe([&] { return Reference(whole); });
    if (annexB != oracle) {
        FuzzAllowed::Finding(("Annex B typing differs from the full listing: " + annexB + " vs " + oracle).c_str());
    }
    FuzzAllowed::Run([&] { GetH264Type(packet, true, lengthSize); }, H264_TYPE_MESSAGES, H264_MP4_LOGIC_TEXTS);

    // A packet sequence: per packet a control byte (bits 0-1: 0 push, 1 null
    // push, 2 reset, 3 pull; bit 2: no decoding time), a payload length, a
    // decoding time and a duration of any value, then the payload.
    H264PTSRestorer restorer(isMp4, lengthSize);
    std::deque<const Velkor::Proc::IDataPacket*> handedIn;  // pushed, not yet pulled, in order
    std::deque<int64_t> dtsIn;
    Reader r{whole.data(), whole.size()};
    const auto pullAll = [&] {
        for (RestoredPacket out = restorer.Pull(); out.packet; out = restorer.Pull()) {
            if (handedIn.empty() || out.packet.get() != handedIn.front()) {
                FuzzAllowed::Finding("restorer handed back a packet out of decoding order");
            }
            if (dtsIn.front() != NONE && out.dts != dtsIn.front()) {
                FuzzAllowed::Finding("a known decoding time was changed");
            }
            handedIn.pop_front();
            dtsIn.pop_front();
        }
    };
    while (r.left != 0) {
        const uint8_t control = static_cast<uint8_t>(r.Take(1));
        switch (control & 3) {
        case 0: {
            const size_t length = static_cast<size_t>(r.Take(1));
            int64_t dts = static_cast<int64_t>(r.Take(2)) - 1000;
            if ((control & 4) != 0) {
                dts = NONE;
            } else if ((control & 8) != 0) {
                dts = static_cast<int64_t>(r.Take(8)); // anything, extremes included
            }
            const int64_t duration = static_cast<int64_t>(static_cast<int16_t>(r.Take(2)));
            const size_t n = length < r.left ? length : r.left;
            const auto p = MakePacket(r.p, n, dts, duration);
            r.p += n;
            r.left -= n;
            bool pushed = false;
            const auto push = [&] {
                restorer.Push(p);
                pushed = true;
            };
            if (isMp4) {
                FuzzAllowed::Run(push, H264_TYPE_MESSAGES, H264_MP4_LOGIC_TEXTS);
            } else {
                FuzzAllowed::Run(push, H264_TYPE_MESSAGES, {});
            }
            if (pushed) {
                handedIn.push_back(p.get());
                dtsIn.push_back(dts);
            }
            break;
        }
        case 1:
            restorer.Push(nullptr); // reclassifies only packets that were classified before
            break;
        case 2:
            restorer.Reset();
            handedIn.clear();
            dtsIn.clear();
            break;
        default:
            pullAll();
            break;
        }
    }
    restorer.Push(nullptr);
    pullAll();
    if (!handedIn.empty()) {
        FuzzAllowed::Finding("packets left behind after the end of the stream");
    }
    return 0;
}

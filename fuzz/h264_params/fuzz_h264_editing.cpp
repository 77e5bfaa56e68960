// Parameter-set editing on arbitrary blobs and packets: H264_AddPSsToHeader,
// GetFirstEmptyPSId, H264_ReplacePSs and InsertH264Extradata. Each may fail
// only with its own messages and those of the avcC reader and bit reader it
// calls; inputs are never modified; results are held against the rules as
// ITU-T H.264 and ISO/IEC 14496-15 framing state them (units copied whole,
// only their selection, order and framing changed).
//
// Input: byte 0 bit 0: key frame; byte 1: where the rest is split into a
// header (or extradata) and a second blob (or packet payload).
#include <algorithm>
#include <cstring>
#include <vector>

#include "FuzzAllowed.h"
#include "FuzzInput.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"

using namespace Velkor::Proc::CodecParsers;
using FuzzInput::Bytes;
using Units = std::vector<std::pair<const uint8_t*, size_t>>;

namespace {

#define EMPTY_MESSAGE "Not enougth data to determine h264 header type"
// What FindAvccHeaderNalus can say of a buffer whose first byte is 1.
#define AVCC_MESSAGES "avcC header is too small", "avcC header has wrong structure"

bool IsPs(const std::pair<const uint8_t*, size_t>& u)
{
    return u.second != 0 && ((u.first[0] & 0x1F) == 7 || (u.first[0] & 0x1F) == 8);
}

// The units of a configuration in either framing, when the avcC reader
// accepts it.
bool ConfigUnits(const Bytes& b, Units& units)
{
    if (!b.empty() && b[0] == 1) {
        try {
            FindAvccHeaderNalus(b.data(), b.size(), units);
        } catch (const Velkor::Exception&) {
            return false;
        }
    } else {
        FindAnnexBNalus(b.data(), b.size(), units);
    }
    return true;
}

void Append(Bytes& out, const std::pair<const uint8_t*, size_t>& u)
{
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.first, u.first + u.second);
}

void CheckAddPSs(const Bytes& first, const Bytes& second)
{
    const auto header = FuzzInput::ExactBlob(first);
    const auto added = FuzzInput::ExactBlob(second);
    FuzzAllowed::Run(
        [&] {
            const auto merged = H264_AddPSsToHeader(header, added);
            if (!merged) {
                FuzzAllowed::Finding("null merged blob");
            }
            const Bytes m = FuzzInput::BytesOf(*merged);
            if (first.empty() || second.empty()) {
                FuzzAllowed::Finding("merged an empty blob");
            }
            if (first[0] != 1) {
                // Annex B: the header, then the added blob as Annex B.
                Bytes expected = first;
                Units units;
                if (!ConfigUnits(second, units)) {
                    FuzzAllowed::Finding("merged an added record the reader refuses");
                }
                if (second[0] == 1) {
                    for (const auto& u : units) {
                        Append(expected, u);
                    }
                } else {
                    expected.insert(expected.end(), second.begin(), second.end());
                }
                if (m != expected) {
                    FuzzAllowed::Finding("Annex B merge");
                }
                return;
            }
            // avcC: the header's first 5 bytes, two SPS and two PPS.
            if (m.size() < 7 || !std::equal(m.begin(), m.begin() + 5, first.begin()) || m[5] != 0xE2) {
                FuzzAllowed::Finding("avcC merge header");
            }
            Units back;
            FindAvccHeaderNalus(m.data(), m.size(), back);
            if (back.size() != 4 || (back[0].first[0] & 0x1F) != 7 || (back[1].first[0] & 0x1F) != 7 ||
                (back[2].first[0] & 0x1F) != 8 || (back[3].first[0] & 0x1F) != 8 ||
                back[3].first + back[3].second != m.data() + m.size()) {
                FuzzAllowed::Finding("avcC merge does not read back as two SPS and two PPS");
            }
        },
        {EMPTY_MESSAGE, AVCC_MESSAGES, "Can't find nalu of type 7", "Can't find nalu of type 8",
         "Parameter set too large for an avcC header (at most 65535 bytes)"},
        {});
}

void CheckFirstEmptyId(const Bytes& first)
{
    const auto blob = FuzzInput::ExactBlob(first);
    FuzzAllowed::Run(
        [&] {
            const size_t id = GetFirstEmptyPSId(blob);
            if (id == 0) {
                FuzzAllowed::Finding("id 0 is never free");
            }
        },
        {EMPTY_MESSAGE, AVCC_MESSAGES, "Bit stream ended before the requested bits"}, {});
}

void CheckReplace(const Bytes& first, const Bytes& second, bool key)
{
    const auto packet = FuzzInput::ExactPacket(second, key);
    // The header is handed over as a range: an exact copy, so that a read
    // past its end is seen.
    const auto header = FuzzInput::ExactBlob(first);
    const std::string failure = FuzzAllowed::Run(
        [&] {
            const auto replaced = H264_ReplacePSs(packet, header->GetData(), first.size());
            if (!key) {
                if (replaced.get() != packet.get()) {
                    FuzzAllowed::Finding("non-key packet rewritten");
                }
                return;
            }
            Units headerUnits, packetUnits;
            if (!ConfigUnits(first, headerUnits)) {
                FuzzAllowed::Finding("replaced from a header the reader refuses");
            }
            FindAnnexBNalus(second.data(), second.size(), packetUnits);
            Bytes expected;
            for (const auto& u : headerUnits) {
                if (IsPs(u)) {
                    Append(expected, u);
                }
            }
            for (const auto& u : packetUnits) {
                if (u.second != 0 && !IsPs(u)) {
                    Append(expected, u);
                }
            }
            if (FuzzInput::PayloadOf(*replaced) != expected) {
                FuzzAllowed::Finding("replaced payload");
            }
            if (replaced->GetPTS() != 7 || replaced->GetDTS() != 5 || replaced->GetDuration() != 1 ||
                !replaced->IsKeyFrame()) {
                FuzzAllowed::Finding("times or flags not carried over");
            }
        },
        {EMPTY_MESSAGE, AVCC_MESSAGES}, {});
    if (!failure.empty() && !key) {
        FuzzAllowed::Finding("a non-key packet looked at the header");
    }
    if (FuzzInput::PayloadOf(*packet) != second) {
        FuzzAllowed::Finding("the packet was modified");
    }
}

void CheckInsert(const Bytes& first, const Bytes& second, bool key)
{
    const auto extradata = FuzzInput::ExactBlob(first);
    const auto packet = FuzzInput::ExactPacket(second, key);
    FuzzAllowed::Run(
        [&] {
            const auto inserted = InsertH264Extradata(packet, extradata);
            if (first.empty()) {
                FuzzAllowed::Finding("empty extradata accepted");
            }
            Units units;
            FindAnnexBNalus(second.data(), second.size(), units);
            const bool same = first[0] == 1 || !key || std::any_of(units.begin(), units.end(), IsPs);
            if (same != (inserted.get() == packet.get())) {
                FuzzAllowed::Finding("InsertH264Extradata returned the packet when it should not, or the reverse");
            }
            if (!same) {
                Bytes expected = first;
                expected.insert(expected.end(), second.begin(), second.end());
                if (FuzzInput::PayloadOf(*inserted) != expected || inserted->GetPTS() != 7 ||
                    inserted->GetDTS() != 5 || inserted->GetDuration() != 1) {
                    FuzzAllowed::Finding("inserted packet");
                }
            }
        },
        {EMPTY_MESSAGE}, {});
    if (FuzzInput::PayloadOf(*packet) != second) {
        FuzzAllowed::Finding("the packet was modified");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const bool key = (data[0] & 1) != 0;
    const size_t split = 2 + (size - 2) * data[1] / 256;
    const Bytes first(data + 2, data + split);
    const Bytes second(data + split, data + size);

    CheckAddPSs(first, second);
    CheckFirstEmptyId(first);
    CheckReplace(first, second, key);
    CheckInsert(first, second, key);
    return 0;
}

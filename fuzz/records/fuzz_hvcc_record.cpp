// The hvcC record read (ISO/IEC 14496-15 8.3.3.1) and HEVC extradata
// insertion on arbitrary bytes: FindHvccHeaderNalus, HEVC_Extradata_hvcCtoAnnexB
// (with the repair of the broken form) and InsertHEVCExtradata. Each may
// fail only with its own messages and those of the probes it calls. The
// reader is held against a plain walk of the record's fields, the converter
// against the reader, and the insertion against the rules of when a key
// frame gets the extradata.
//
// Input: byte 0 bit 0: key frame; byte 1: where the rest is split into the
// configuration (before) and a packet payload (after).
#include <vector>

#include "FuzzAllowed.h"
#include "FuzzInput.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"

using namespace Velkor::Proc::CodecParsers;
using FuzzInput::Bytes;
using Units = std::vector<std::pair<const uint8_t*, size_t>>;

namespace {

#define PROBE_MESSAGES "Not enougth data to determine HEVC header type", "Not enougth data to determine h264 format type"
#define READER_MESSAGES                                                                                          \
    "hvcC header is too small", "Unknown hvcC version", "hvcC header has wring structure",                       \
        "hvcC header has wrong structure"

// The arrays as the syntax states them: numOfArrays at byte 22, per array a
// type byte and a 16-bit numNalus, per unit a 16-bit length and the unit.
std::string ReferenceEntries(const Bytes& b, std::vector<std::pair<size_t, size_t>>& entries)
{
    if (b.size() <= 22) {
        return "hvcC header is too small";
    }
    if (b[0] != 1) {
        return "Unknown hvcC version";
    }
    size_t p = 23;
    for (unsigned a = 0; a < b[22]; ++a) {
        if (p + 3 > b.size()) {
            return "hvcC header has wring structure";
        }
        const size_t numNalus = (size_t{b[p + 1]} << 8) | b[p + 2];
        p += 3;
        for (size_t i = 0; i < numNalus; ++i) {
            if (p + 2 > b.size()) {
                return "hvcC header has wrong structure";
            }
            const size_t length = (size_t{b[p]} << 8) | b[p + 1];
            p += 2;
            if (p + length > b.size()) {
                return "hvcC header has wrong structure";
            }
            entries.emplace_back(p, length);
            p += length;
        }
    }
    return std::string();
}

// IsHvcCHeader and FindBrokenHVCCHeader as ISO/IEC 14496-15 and the repair
// rule state them: version byte 1, or the broken form (zero bytes, then 01,
// and not an Annex B start code). Only for 4 bytes or more.
bool Broken(const Bytes& b)
{
    if ((b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) || (b[0] == 0 && b[1] == 0 && b[2] == 1) || b[0] == 1) {
        return false;
    }
    for (uint8_t byte : b) {
        if (byte != 0) {
            return byte == 1;
        }
    }
    return true;
}

Bytes AnnexBOf(const Bytes& record, const std::vector<std::pair<size_t, size_t>>& entries)
{
    Bytes out;
    for (const auto& e : entries) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), record.begin() + static_cast<long>(e.first),
                   record.begin() + static_cast<long>(e.first + e.second));
    }
    return out;
}

void CheckReader(const Bytes& config)
{
    const auto blob = FuzzInput::ExactBlob(config);
    std::vector<std::pair<size_t, size_t>> expected;
    const std::string expectedFailure = ReferenceEntries(config, expected);
    Units units;
    const std::string failure = FuzzAllowed::Run(
        [&] { FindHvccHeaderNalus(blob->GetData(), config.size(), units); }, {READER_MESSAGES}, {});
    if (failure != expectedFailure || units.size() != expected.size()) {
        FuzzAllowed::Finding("FindHvccHeaderNalus: \"" + failure + "\" for \"" + expectedFailure + "\"");
    }
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i].first != blob->GetData() + expected[i].first || units[i].second != expected[i].second) {
            FuzzAllowed::Finding("FindHvccHeaderNalus unit");
        }
    }
}

void CheckConverter(const Bytes& config)
{
    const auto blob = FuzzInput::ExactBlob(config);
    // What the conversion must give: the probes' failures for 0 to 3 bytes,
    // the blob itself for data that is no record, else the (repaired)
    // record's units behind 00 00 00 01, or the reader's failure.
    std::string expectedFailure;
    bool passThrough = false;
    Bytes expected;
    if (config.empty()) {
        expectedFailure = "Not enougth data to determine HEVC header type";
    } else if (config.size() < 4) {
        expectedFailure = "Not enougth data to determine h264 format type";
    } else if (config[0] != 1 && !Broken(config)) {
        passThrough = true;
    } else {
        Bytes record = config;
        if (Broken(config)) {
            record[0] = config[1];
            record[1] = config[2];
        }
        std::vector<std::pair<size_t, size_t>> entries;
        expectedFailure = ReferenceEntries(record, entries);
        expected = AnnexBOf(record, entries);
    }
    const std::string failure = FuzzAllowed::Run(
        [&] {
            const auto annexB = HEVC_Extradata_hvcCtoAnnexB(blob);
            if (passThrough != (annexB.get() == blob.get())) {
                FuzzAllowed::Finding("passed through when it should convert, or the reverse");
            }
            if (!passThrough && FuzzInput::BytesOf(*annexB) != expected) {
                FuzzAllowed::Finding("HEVC_Extradata_hvcCtoAnnexB output");
            }
        },
        {PROBE_MESSAGES, READER_MESSAGES}, {});
    if (failure != expectedFailure) {
        FuzzAllowed::Finding("HEVC_Extradata_hvcCtoAnnexB: \"" + failure + "\" for \"" + expectedFailure + "\"");
    }
    if (FuzzInput::BytesOf(*blob) != config) {
        FuzzAllowed::Finding("the caller's record was written");
    }
}

void CheckInsertion(const Bytes& extradata, const Bytes& payload, bool key)
{
    const auto ext = FuzzInput::ExactBlob(extradata);
    const auto packet = FuzzInput::ExactPacket(payload, key);
    // Only a key frame looks at the extradata, which must not be a record.
    std::string expectedFailure;
    if (key && extradata.empty()) {
        expectedFailure = "Not enougth data to determine HEVC header type";
    } else if (key && extradata[0] == 1) {
        expectedFailure = "Trying to insert hvcC extradata into annexB packet";
    } else if (key && extradata.size() < 4) {
        expectedFailure = "Not enougth data to determine h264 format type";
    } else if (key && Broken(extradata)) {
        expectedFailure = "Trying to insert hvcC extradata into annexB packet";
    }
    bool expectSame = !key;
    if (key) {
        Units units;
        FindAnnexBNalus(payload.data(), payload.size(), units);
        for (const auto& u : units) {
            const HEVC_NALU_Types t = GetHEVCType(u.first, u.second);
            expectSame = expectSame || t == HEVC_NALU_VPS || t == HEVC_NALU_SPS || t == HEVC_NALU_PPS;
        }
    }
    const std::string failure = FuzzAllowed::Run(
        [&] {
            const auto result = InsertHEVCExtradata(packet, ext);
            if (expectSame != (result.get() == packet.get())) {
                FuzzAllowed::Finding("InsertHEVCExtradata returned the packet when it should not, or the reverse");
            }
            if (expectSame) {
                return;
            }
            Bytes joined = extradata;
            joined.insert(joined.end(), payload.begin(), payload.end());
            if (FuzzInput::PayloadOf(*result) != joined || !result->IsKeyFrame() || result->GetPTS() != 7 ||
                result->GetDTS() != 5 || result->GetDuration() != 1) {
                FuzzAllowed::Finding("inserted packet");
            }
        },
        {PROBE_MESSAGES, "Trying to insert hvcC extradata into annexB packet"}, {});
    if (failure != expectedFailure) {
        FuzzAllowed::Finding("InsertHEVCExtradata: \"" + failure + "\" for \"" + expectedFailure + "\"");
    }
    if (FuzzInput::PayloadOf(*packet) != payload || FuzzInput::BytesOf(*ext) != extradata) {
        FuzzAllowed::Finding("an input was modified");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const bool key = (data[0] & 1) != 0;
    const size_t split = 2 + (size - 2) * data[1] / 255;
    const Bytes config(data + 2, data + split);
    const Bytes payload(data + split, data + size);
    CheckReader(config);
    CheckConverter(config);
    CheckInsertion(config, payload, key);
    return 0;
}

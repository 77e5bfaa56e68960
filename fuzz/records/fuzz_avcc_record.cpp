// The avcC record (ISO/IEC 14496-15 5.3.3.1), read and built, on arbitrary
// bytes: IsAvcCHeader, GetAvccNALULengthSize, FindAvccHeaderNalus,
// H264_Extradata_Mp4toAnnexB and H264_Extradata_AnnexBtoMp4. Each may fail
// only with its own messages. The reader is held against a plain walk of the
// record's fields; a record that is built must read back as exactly the
// Annex B input's SPS then PPS units, and convert back to their Annex B form.
//
// Input: the whole input is the configuration, read as a record and as
// Annex B data.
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
#define READER_MESSAGES "avcC header is too small", "Unknown avcC version", "avcC header has wrong structure"

// The record's entries as the syntax states them: bytes 0 to 4, the SPS
// count in the low 5 bits of byte 5 and its entries, the PPS count byte and
// its entries; each entry a 16-bit length and the unit. The message of the
// first failure, or empty.
std::string ReferenceEntries(const Bytes& b, std::vector<std::pair<size_t, size_t>>& entries)
{
    if (b.size() <= 6) {
        return "avcC header is too small";
    }
    if (b[0] != 1) {
        return "Unknown avcC version";
    }
    size_t pos = 6;
    const auto read = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (pos + 2 > b.size()) {
                return false;
            }
            const size_t length = (size_t{b[pos]} << 8) | b[pos + 1];
            pos += 2;
            if (pos + length > b.size()) {
                return false;
            }
            entries.emplace_back(pos, length);
            pos += length;
        }
        return true;
    };
    if (!read(b[5] & 0x1F) || pos == b.size()) {
        return "avcC header has wrong structure";
    }
    const size_t ppsCount = b[pos++];
    return read(ppsCount) ? std::string() : "avcC header has wrong structure";
}

Bytes AnnexBOf(const Units& units)
{
    Bytes out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.first, u.first + u.second);
    }
    return out;
}

void CheckReader(const Bytes& in)
{
    const auto blob = FuzzInput::ExactBlob(in);
    const uint8_t* const data = blob->GetData();
    const size_t size = in.size();

    bool isAvcC = false;
    const std::string probe = FuzzAllowed::Run([&] { isAvcC = IsAvcCHeader(data, size); }, {EMPTY_MESSAGE}, {});
    if (!probe.empty() != (size == 0) || (size != 0 && isAvcC != (in[0] == 1))) {
        FuzzAllowed::Finding("IsAvcCHeader");
    }
    FuzzAllowed::Run(
        [&] {
            const size_t n = GetAvccNALULengthSize(data, size);
            if (size == 0 || (in[0] == 1 && size <= 4) || n != (in[0] == 1 ? size_t((in[4] & 3) + 1) : 0)) {
                FuzzAllowed::Finding("GetAvccNALULengthSize value");
            }
        },
        {EMPTY_MESSAGE, "Not enougth data to determine h264 NALU length size"}, {});

    std::vector<std::pair<size_t, size_t>> expected;
    const std::string expectedFailure = ReferenceEntries(in, expected);
    Units units;
    const std::string failure =
        FuzzAllowed::Run([&] { FindAvccHeaderNalus(data, size, units); }, {READER_MESSAGES}, {});
    if (failure != expectedFailure) {
        FuzzAllowed::Finding("FindAvccHeaderNalus failure: \"" + failure + "\" for \"" + expectedFailure + "\"");
    }
    // Units found before a failure stay appended.
    if (units.size() != expected.size()) {
        FuzzAllowed::Finding("FindAvccHeaderNalus unit count");
    }
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i].first != data + expected[i].first || units[i].second != expected[i].second) {
            FuzzAllowed::Finding("FindAvccHeaderNalus unit");
        }
    }

    FuzzAllowed::Run(
        [&] {
            const auto annexB = H264_Extradata_Mp4toAnnexB(blob);
            if (!isAvcC) {
                if (annexB.get() != blob.get()) {
                    FuzzAllowed::Finding("Annex B configuration not passed through");
                }
                return;
            }
            if (!failure.empty()) {
                FuzzAllowed::Finding("converted a record the reader refuses");
            }
            if (FuzzInput::BytesOf(*annexB) != AnnexBOf(units)) {
                FuzzAllowed::Finding("H264_Extradata_Mp4toAnnexB output");
            }
        },
        {EMPTY_MESSAGE, READER_MESSAGES}, {});
    if (FuzzInput::BytesOf(*blob) != in) {
        FuzzAllowed::Finding("input blob modified");
    }
}

void CheckBuilder(const Bytes& in)
{
    const auto blob = FuzzInput::ExactBlob(in);
    Units all;
    FindAnnexBNalus(blob->GetData(), in.size(), all);
    Units sps, pps;
    for (const auto& u : all) {
        if (u.second != 0 && (u.first[0] & 0x1F) == 7) {
            sps.push_back(u);
        } else if (u.second != 0 && (u.first[0] & 0x1F) == 8) {
            pps.push_back(u);
        }
    }
    // The failure the checks give, in the order the builder makes them.
    std::string expectedFailure;
    if (in.empty()) {
        expectedFailure = EMPTY_MESSAGE;
    } else if (in[0] == 1) {
        expectedFailure = "";
    } else if (sps.empty() || pps.empty()) {
        expectedFailure = "No sps or pps found!";
    } else if (sps.front().second < 4) {
        expectedFailure = "At least 4 bytes requires from first sps to form the avcc header";
    } else if (sps.size() > 31) {
        expectedFailure = "Too many SPS for an avcC header (at most 31)";
    } else if (pps.size() > 255) {
        expectedFailure = "Too many PPS for an avcC header (at most 255)";
    } else {
        for (const Units* list : {&sps, &pps}) {
            for (const auto& u : *list) {
                if (u.second > 65535) {
                    expectedFailure = "Parameter set too large for an avcC header (at most 65535 bytes)";
                }
            }
        }
    }
    const std::string failure = FuzzAllowed::Run(
        [&] {
            const auto record = H264_Extradata_AnnexBtoMp4(blob);
            if (in.empty()) {
                FuzzAllowed::Finding("built a record from nothing");
            }
            if (in[0] == 1) {
                if (record.get() != blob.get()) {
                    FuzzAllowed::Finding("avcC configuration not passed through");
                }
                return;
            }
            const Bytes r = FuzzInput::BytesOf(*record);
            if (r.size() < 7 || r[0] != 1 || r[1] != sps.front().first[1] || r[2] != sps.front().first[2] ||
                r[3] != sps.front().first[3] || r[4] != 0xFF || r[5] != (0xE0 | sps.size())) {
                FuzzAllowed::Finding("avcC header fields");
            }
            // Read back: exactly the SPS then the PPS units, byte for byte,
            // and nothing after the last entry.
            Units back;
            FindAvccHeaderNalus(record->GetData(), record->GetSize(), back);
            Units expected = sps;
            expected.insert(expected.end(), pps.begin(), pps.end());
            if (back.size() != expected.size()) {
                FuzzAllowed::Finding("record does not read back");
            }
            for (size_t i = 0; i < back.size(); ++i) {
                if (Bytes(back[i].first, back[i].first + back[i].second) !=
                    Bytes(expected[i].first, expected[i].first + expected[i].second)) {
                    FuzzAllowed::Finding("record unit differs from the input's");
                }
            }
            if (back.back().first + back.back().second != record->GetData() + record->GetSize()) {
                FuzzAllowed::Finding("bytes after the last entry");
            }
            if (GetAvccNALULengthSize(record->GetData(), record->GetSize()) != 4) {
                FuzzAllowed::Finding("built record's length size");
            }
            if (FuzzInput::BytesOf(*H264_Extradata_Mp4toAnnexB(record)) != AnnexBOf(expected)) {
                FuzzAllowed::Finding("built record does not convert back");
            }
        },
        {EMPTY_MESSAGE, "No sps or pps found!", "At least 4 bytes requires from first sps to form the avcc header",
         "Too many SPS for an avcC header (at most 31)", "Too many PPS for an avcC header (at most 255)",
         "Parameter set too large for an avcC header (at most 65535 bytes)"},
        {});
    if (failure != expectedFailure) {
        FuzzAllowed::Finding("H264_Extradata_AnnexBtoMp4 failure: \"" + failure + "\" for \"" + expectedFailure +
                             "\"");
    }
    if (FuzzInput::BytesOf(*blob) != in) {
        FuzzAllowed::Finding("input blob modified");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Bytes in(data, data + size);
    CheckReader(in);
    CheckBuilder(in);
    return 0;
}

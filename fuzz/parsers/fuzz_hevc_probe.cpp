// The HEVC probes on arbitrary buffers: GetHEVCType, IsVclNalu, IsHvcCHeader,
// FindBrokenHVCCHeader, RecoverHVCCHeader and GetHvccNALULengthSize, each
// held against a plain statement of its rule (ITU-T H.265 table 7-1 for the
// types, ISO/IEC 14496-15 8.3.3.1 for the record and its broken form), result
// and failure message alike.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzAllowed.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"

using namespace Velkor::Proc::CodecParsers;

namespace {

const char* const EMPTY = "Not enougth data to determine HEVC header type";
const char* const SHORT = "Not enougth data to determine h264 format type";
const char* const NO_LENGTH = "Not enougth data to determine HEVC NALU length size";

// Outcomes as text: the value, or the failure's message.
std::string Text(bool v) { return v ? "true" : "false"; }

// A record whose version byte 01 is preceded by zero bytes (all zero bytes
// count too), and which is not an Annex B stream (00 00 01 or 00 00 00 01 at
// the start).
std::string Broken(const std::vector<uint8_t>& b)
{
    if (b.size() < 4) {
        return SHORT;
    }
    if ((b[0] == 0 && b[1] == 0 && b[2] == 1) || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) || b[0] == 1) {
        return Text(false);
    }
    for (uint8_t byte : b) {
        if (byte != 0) {
            return Text(byte == 1);
        }
    }
    return Text(true);
}

std::string IsRecord(const std::vector<uint8_t>& b)
{
    if (b.empty()) {
        return EMPTY;
    }
    return b[0] == 1 ? Text(true) : Broken(b);
}

std::string LengthSize(const std::vector<uint8_t>& b)
{
    const std::string record = IsRecord(b);
    if (record != Text(true)) {
        return record == Text(false) ? "0" : record;
    }
    return b.size() > 22 ? std::to_string((b[21] & 3) + 1) : NO_LENGTH;
}

template <class F>
std::string Outcome(F&& f)
{
    std::string value;
    const std::string failure = FuzzAllowed::Run([&] { value = f(); }, {EMPTY, SHORT, NO_LENGTH}, {});
    return failure.empty() ? value : failure;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Heap copies of exactly size bytes so that any overread is caught.
    const std::vector<uint8_t> copy(data, data + size);
    const uint8_t* p = copy.data();

    const HEVC_NALU_Types type = GetHEVCType(p, size);
    const unsigned t = size < 2 ? 64 : (copy[0] >> 1) & 0x3F;
    const bool reserved = (t >= 10 && t <= 15) || (t >= 22 && t <= 31) || t > 40;
    if (type != (size < 2 || reserved ? HEVC_NALU_INVALID : static_cast<HEVC_NALU_Types>(t))) {
        FuzzAllowed::Finding("GetHEVCType");
    }
    if (IsVclNalu({p, size}) != (size >= 2 && (t <= 9 || (t >= 16 && t <= 21)))) {
        FuzzAllowed::Finding("IsVclNalu");
    }
    if (Outcome([&] { return Text(IsHvcCHeader(p, size)); }) != IsRecord(copy)) {
        FuzzAllowed::Finding("IsHvcCHeader");
    }
    if (Outcome([&] { return Text(FindBrokenHVCCHeader(p, size)); }) != Broken(copy)) {
        FuzzAllowed::Finding("FindBrokenHVCCHeader");
    }
    if (Outcome([&] { return std::to_string(GetHvccNALULengthSize(p, size)); }) != LengthSize(copy)) {
        FuzzAllowed::Finding("GetHvccNALULengthSize");
    }

    // The repair moves bytes 1 and 2 one place towards the start of a broken
    // record and writes nothing else; it refuses null data.
    std::vector<uint8_t> writable(copy);
    if (writable.data() == nullptr) {
        if (RecoverHVCCHeader(nullptr, 0)) {
            FuzzAllowed::Finding("RecoverHVCCHeader of null data");
        }
        return 0;
    }
    const std::string repaired = Outcome([&] { return Text(RecoverHVCCHeader(writable.data(), writable.size())); });
    const std::string broken = Broken(copy);
    std::vector<uint8_t> expected(copy);
    if (broken == Text(true)) {
        expected[0] = copy[1];
        expected[1] = copy[2];
    }
    if (repaired != (broken == SHORT ? broken : Text(true)) || writable != expected) {
        FuzzAllowed::Finding("RecoverHVCCHeader");
    }
    return 0;
}

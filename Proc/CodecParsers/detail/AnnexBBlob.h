#pragma once

// Internal to the module (not installed, nothing exported): the Annex B form
// of a list of units, as the configuration converters produce it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "Core/RefCounted.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/Interfaces/Blob.h"

namespace Velkor {
namespace Proc {
namespace CodecParsers {
namespace detail {

// A new blob of exactly the units, each behind the four-byte start code, in
// list order; null when the blob cannot be had (the caller reports it, so
// that the throw is recorded where it belongs).
inline SP<Velkor::IBlob> UnitsToAnnexB(const std::vector<std::pair<const uint8_t*, size_t>>& units)
{
    const std::vector<uint8_t>& startCode = NALU_START_CODE_4_BYTE;
    size_t total = 0;
    for (const auto& unit : units) {
        total += startCode.size() + unit.second;
    }
    SP<Velkor::IBlob> result = Velkor::BlobFF::Create(total);
    if (!result) {
        return nullptr;
    }
    uint8_t* out = result->GetData();
    for (const auto& unit : units) {
        std::memcpy(out, startCode.data(), startCode.size());
        out += startCode.size();
        if (unit.second != 0) {
            std::memcpy(out, unit.first, unit.second);
            out += unit.second;
        }
    }
    return result;
}

} // namespace detail
} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

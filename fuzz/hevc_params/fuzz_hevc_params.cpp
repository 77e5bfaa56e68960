// HEVCDecodeVPS, HEVCDecodeSPS and HEVC_Extradata_AnnexBtoHvcC on arbitrary
// buffers. Only the declared failures may escape: the probing and search
// messages, the bit reader's end of data, and the three hvcC field limits.
// A record that is built must have the layout the writer promises: 23 bytes
// of header, lengthSizeMinusOne 3, and arrays that hold exactly the input's
// VPS, SPS, PPS and SEI units in input order, ending at the record's end.
#include <cstring>
#include <vector>

#include "FuzzAllowed.h"
#include "FuzzInput.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "Proc/Interfaces/Blob.h"

using namespace Velkor::Proc::CodecParsers;

namespace {

void CheckRecord(const uint8_t* in, size_t inSize, const Velkor::IBlob& record)
{
    const uint8_t* r = record.GetData();
    const size_t size = record.GetSize();
    if (size < 23 || r[0] != 1 || (r[21] & 3) != 3) {
        FuzzAllowed::Finding("bad hvcC header");
    }
    std::vector<std::pair<const uint8_t*, size_t>> units;
    FindAnnexBNalus(in, inSize, units);
    const HEVC_NALU_Types order[] = {HEVC_NALU_VPS, HEVC_NALU_SPS, HEVC_NALU_PPS, HEVC_NALU_PREFIX_SEI,
                                     HEVC_NALU_SUFFIX_SEI};
    size_t pos = 23;
    unsigned arrays = 0;
    for (HEVC_NALU_Types type : order) {
        std::vector<std::pair<const uint8_t*, size_t>> kept;
        for (const auto& u : units) {
            if (GetHEVCType(u.first, u.second) == type) {
                kept.push_back(u);
            }
        }
        if (kept.empty()) {
            continue;
        }
        ++arrays;
        if (size - pos < 3 || r[pos] != type || ((size_t{r[pos + 1]} << 8) | r[pos + 2]) != kept.size()) {
            FuzzAllowed::Finding("bad hvcC array header");
        }
        pos += 3;
        for (const auto& u : kept) {
            if (size - pos < 2 || ((size_t{r[pos]} << 8) | r[pos + 1]) != u.second) {
                FuzzAllowed::Finding("bad nalUnitLength");
            }
            pos += 2;
            if (size - pos < u.second || std::memcmp(r + pos, u.first, u.second) != 0) {
                FuzzAllowed::Finding("unit not copied as found");
            }
            pos += u.second;
        }
    }
    if (r[22] != arrays || pos != size) {
        FuzzAllowed::Finding("numOfArrays or record size wrong");
    }
}

// The failures each function declares: the probe's for data too short to
// tell, the record refusal, the missing unit, the bit reader's end of data,
// and for the builder the fields the record cannot hold.
#define PROBE_MESSAGES                                                                                          \
    "Not enougth data to determine HEVC header type", "Not enougth data to determine h264 format type",          \
        "Finding HEVC NALUs in hvcC is not implemented yet", "Bit stream ended before the requested bits"

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A heap copy of exactly size bytes, so that any overread is caught.
    const std::vector<uint8_t> copy(data, data + size);
    const uint8_t* p = copy.data();

    FuzzAllowed::Run(
        [&] {
            HEVC_VPS vps;
            HEVCDecodeVPS(p, size, vps);
            if (vps.vps_max_sub_layers < 1 || vps.vps_max_sub_layers > 8 || vps.vps_video_parameter_set_id > 15 ||
                vps.vps_temporal_id_nesting_flag > 1 || vps.ptl.general_profile_space > 3 ||
                vps.ptl.general_tier_flag > 1 || vps.ptl.general_profile_idc > 31) {
                FuzzAllowed::Finding("VPS field out of its width");
            }
        },
        {PROBE_MESSAGES, "Can't find nalu of type 32"}, {});
    FuzzAllowed::Run(
        [&] {
            HEVC_SPS sps;
            HEVCDecodeSPS(p, size, sps);
            if (sps.sps_temporal_id_nesting_flag > 1) {
                FuzzAllowed::Finding("SPS flag out of its width");
            }
        },
        {PROBE_MESSAGES, "Can't find nalu of type 33"}, {});
    FuzzAllowed::Run(
        [&] {
            const Velkor::SP<const Velkor::IBlob> in = FuzzInput::ExactBlob(p, size);
            const Velkor::SP<const Velkor::IBlob> record = HEVC_Extradata_AnnexBtoHvcC(in);
            if (!record) {
                FuzzAllowed::Finding("null record");
            }
            CheckRecord(p, size, *record);
        },
        {PROBE_MESSAGES, "Can't find nalu of type 32", "Can't find nalu of type 33",
         "vps_max_sub_layers of 8 does not fit the hvcC numTemporalLayers field",
         "More than 65535 NAL units of one type do not fit an hvcC array",
         "A NAL unit of 65536 bytes or more does not fit an hvcC array"},
        {});
    return 0;
}

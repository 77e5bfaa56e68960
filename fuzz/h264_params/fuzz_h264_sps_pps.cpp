// DecodeSPS and DecodePPS on arbitrary buffers (avcC or Annex B): only the
// declared failures may escape, the lists stay within H.264's bounds, and
// the SPS picked from Annex B data is the one a full FindAnnexBNalus
// listing gives first.
#include <string>
#include <vector>

#include "FuzzAllowed.h"
#include "H264FuzzMessages.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"

using namespace Velkor::Proc::CodecParsers;

namespace {

// What DecodeSPS gives for a buffer: the message of its failure, or a few
// members of the record.
std::string Outcome(const std::vector<uint8_t>& b)
{
    std::string out;
    FuzzAllowed::Run(
        [&] {
            try {
                SPS_decoded s;
                DecodeSPS(b.data(), b.size(), s);
                out = std::to_string(s.profile_idc) + "/" + std::to_string(s.seq_parameter_set_id) + "/" +
                      std::to_string(s.pic_width_in_mbs_minus1) + "/" + std::to_string(s.vui.time_scale);
            } catch (const Velkor::Exception& e) {
                out = Velkor::GetDescription(e);
                throw;
            }
        },
        H264_SPS_MESSAGES, {});
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A heap copy of exactly size bytes so that any overread is caught.
    const std::vector<uint8_t> copy(data, data + size);

    FuzzAllowed::Run(
        [&] {
            SPS_decoded sps;
            DecodeSPS(copy.data(), copy.size(), sps);
            if (sps.offset_for_ref_frame.size() > 255 || sps.vui.nal_hrd_parameters.cbr_flag.size() > 32 ||
                sps.vui.vcl_hrd_parameters.cbr_flag.size() > 32) {
                FuzzAllowed::Finding("SPS list beyond H.264's bounds");
            }
        },
        H264_SPS_MESSAGES, {});
    FuzzAllowed::Run(
        [&] {
            PPS_decoded pps;
            DecodePPS(copy.data(), copy.size(), pps);
            if (pps.run_length_minus1.size() > 8 || pps.top_left.size() > 7 || pps.bottom_right.size() > 7 ||
                pps.slice_group_id.size() > copy.size() * 8) {
                FuzzAllowed::Finding("PPS list beyond its bounds");
            }
        },
        H264_PPS_MESSAGES, {});

    // The first SPS of Annex B data, found by walking start codes, against
    // the one the full listing gives, rebuilt on its own.
    if (size != 0 && copy[0] != 0x01) {
        std::vector<std::pair<const uint8_t*, size_t>> units;
        FindAnnexBNalus(copy.data(), copy.size(), units);
        std::vector<uint8_t> reference;
        for (const auto& u : units) {
            if (u.second >= 2 && (u.first[0] & 0x1F) == 7) {
                reference = {0x00, 0x00, 0x00, 0x01};
                reference.insert(reference.end(), u.first, u.first + u.second);
                break;
            }
        }
        const std::string expected = reference.empty() ? "Can't find nalu of type 7" : Outcome(reference);
        if (Outcome(copy) != expected) {
            FuzzAllowed::Finding("DecodeSPS picked another unit than the scanner lists first");
        }
    }
    return 0;
}

// The whole decode of the primary image of arbitrary bytes: the HEIF reader
// and demuxer, the grid decoder over the libavcodec tile decoder, derived
// images, alpha and the transforms. Failures must be Velkor::Exception (a
// decoder error included) or the framing errors the NAL scanners declare;
// anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavutil/log.h>
}

#include "Core/Exception.h"
#include "Heif/HeifDemuxer.h"
#include "decode.h"

using namespace Velkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    av_log_set_level(AV_LOG_QUIET);
    try {
        Heif::HeifFile file(data, size);
        // Keep the pictures small: the fuzzer looks for faults, not for
        // libavcodec's speed on huge canvases.
        Heif::DemuxLimits limits;
        limits.maxPixels = 4096 * 4096;
        Heif::DecodePlan plan = Heif::MakeDecodePlan(file, file.primaryItemId, limits);
        Photo::detail::DecodeImage(plan, true, true);
    } catch (const Velkor::Exception&) {
    } catch (const std::logic_error& e) {
        const char* what = e.what();
        if (std::strncmp(what, "bad naluSize\n", 13) != 0 && std::strncmp(what, "out of range\n", 13) != 0) {
            std::abort();
        }
    }
    return 0;
}

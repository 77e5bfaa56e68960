// The whole decode of the primary image of arbitrary bytes: the HEIF reader
// and demuxer, the grid decoder over the libavcodec tile decoder, derived
// images, alpha and the transforms; of a file without image items, the
// first frames of its track. Failures must be Velkor::Exception (a
// decoder error included) or the framing errors the NAL scanners declare;
// anything else is a finding.

#include <algorithm>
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
#include "sequence.h"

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
        if (!file.hasMeta) {
            // An image sequence: its first frames, on one thread and on two
            // (frame threads, decoded again on one where libavcodec fails).
            const Heif::SequencePlan plan = Heif::MakeSequencePlan(file, Heif::GetDefaultTrack(file), limits);
            const uint32_t count = std::min<uint32_t>(uint32_t(plan.frames.size()), 4);
            for (unsigned threads : {1u, 2u}) {
                Photo::detail::DecodeFrames(file, plan, 0, count, threads,
                                            [](uint32_t, Photo::detail::DecodedImage*, const std::string&) {});
            }
            return 0;
        }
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

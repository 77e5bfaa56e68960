// The whole decode of the primary image of arbitrary bytes: the HEIF reader,
// the grid decoder over the libavcodec tile decoder, and the transforms.
// Failures must be Velkor::Exception (a decoder error included) or the
// framing errors the NAL scanners declare; anything else is a finding.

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
#include "decode.h"
#include "heif_reader.h"
#include "transforms.h"

using namespace Velkor::Tool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    av_log_set_level(AV_LOG_QUIET);
    try {
        HeifFile file(data, size);
        const Item& primary = file.GetPrimaryItem();
        // Keep the pictures small: the fuzzer looks for faults, not for
        // libavcodec's speed on huge canvases.
        if (primary.type == MakeFourCC("grid")) {
            const ImageGrid grid = file.GetGrid(primary);
            if (uint64_t(grid.outputWidth) * grid.outputHeight > 4096 * 4096) {
                return 0;
            }
        }
        Picture picture = DecodeItem(file, primary);
        ApplyTransforms(std::move(picture), file.GetTransforms(primary));
    } catch (const Velkor::Exception&) {
    } catch (const std::logic_error& e) {
        const char* what = e.what();
        if (std::strncmp(what, "bad naluSize\n", 13) != 0 && std::strncmp(what, "out of range\n", 13) != 0) {
            std::abort();
        }
    }
    return 0;
}

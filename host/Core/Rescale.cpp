#include "Core/Rescale.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace Velkor {

int64_t AvRescale(int64_t a, int64_t b, int64_t c)
{
    // av_rescale rounds to nearest with ties away from zero, computes the
    // product in 128 bits, and answers INT64_MIN for c <= 0 (and b < 0).
    return av_rescale(a, b, c);
}

} // namespace Velkor

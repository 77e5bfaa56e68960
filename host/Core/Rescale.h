#pragma once

#include <cstdint>

#include "VelkorHostExport.h"

namespace Velkor {

// a * b / c rounded to nearest (ties away from zero) without overflow, as
// FFmpeg's av_rescale; a divisor of 0 or less (or a negative b) gives
// INT64_MIN.
VELKOR_HOST_API int64_t AvRescale(int64_t a, int64_t b, int64_t c);

// The framework's mark of a missing time.
constexpr int64_t NO_TIME = INT64_MIN;

} // namespace Velkor

#pragma once

#include "Decoders/DecoderFF.h"

namespace Velkor {
namespace Proc {
namespace Codec {

// libavcodec's HEVC decoder (DecoderFF for HEVC), as the per-tile decoder
// of HEVC grid images has always been made.
class VELKOR_HOST_DECODERS_API DecoderHevcFF : public DecoderFF {
public:
    // Name of the statistic that AddExtraStatistic writes: the number of
    // pictures DecodeInternal has returned since construction.
    static constexpr const char* STAT_DECODED_COUNT = "DecoderHevcFF: decodedCount";

    DecoderHevcFF();
    ~DecoderHevcFF() override;
};

} // namespace Codec
} // namespace Proc
} // namespace Velkor

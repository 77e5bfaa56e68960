#include "Decoders/DecoderHevcFF.h"

namespace Velkor {
namespace Proc {
namespace Codec {

DecoderHevcFF::DecoderHevcFF() : DecoderFF(Codec::HEVC) {}

DecoderHevcFF::~DecoderHevcFF() = default;

} // namespace Codec
} // namespace Proc
} // namespace Velkor

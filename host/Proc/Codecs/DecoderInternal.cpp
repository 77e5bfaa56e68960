#include "Proc/Codecs/DecoderInternal.h"

namespace Velkor {
namespace Proc {
namespace Codec {

template class DecoderInternal<IStreamVideo>;

} // namespace Codec
} // namespace Proc
} // namespace Velkor

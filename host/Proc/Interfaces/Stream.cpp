#include "Proc/Interfaces/Stream.h"

namespace Velkor {
namespace Proc {

IStreamRaw::~IStreamRaw() = default;
IStreamVideo::~IStreamVideo() = default;

} // namespace Proc
} // namespace Velkor

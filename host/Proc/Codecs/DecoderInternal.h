#pragma once

#include <string>

#include "Core/Interfaces/Property.h"
#include "VelkorHostExport.h"

namespace Velkor {
namespace Proc {
namespace Codec {

// Identifies a decoder implementation.
using ImplId = std::string;

// Root of the host's decoders for one kind of stream.
template <class TStream>
class VELKOR_HOST_API DecoderInternal {
public:
    virtual ~DecoderInternal() = default;
    // Adds the decoder's statistics as children of statistics; nothing by default.
    virtual void AddExtraStatistic(Core::Property& statistics) { (void)statistics; }
};

} // namespace Codec
} // namespace Proc
} // namespace Velkor

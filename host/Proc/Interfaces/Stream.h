#pragma once

#include "Core/RefCounted.h"
#include "VelkorHostExport.h"

namespace Velkor {
namespace Proc {

// A stream of the host's demuxer, as handed to decoders.
class VELKOR_HOST_API IStreamRaw : public RefCounted {
public:
    ~IStreamRaw() override;
};

// Tag type of video decoders.
class VELKOR_HOST_API IStreamVideo : public RefCounted {
public:
    ~IStreamVideo() override;
};

} // namespace Proc
} // namespace Velkor

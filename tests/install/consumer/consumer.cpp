// A program outside the project that uses the installed headers and libraries.
#include <cstdio>
#include <memory>
#include <typeinfo>

#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "Proc/Codecs/DecoderGrid/DecoderGridVideo.h"

int main()
{
    const uint8_t stream[] = {0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x26, 0x01};
    std::vector<std::pair<const uint8_t*, size_t>> units;
    Velkor::Proc::CodecParsers::FindAnnexBNalus(stream, sizeof stream, units);
    // The decoder classes' type information is exported.
    const std::type_info& grid = typeid(Velkor::Proc::Codec::DecoderGridVideo);
    const std::type_info& base = typeid(Velkor::Proc::Codec::DecoderInternalVideo);
    std::printf("units=%zu vps=%d %s %s\n", units.size(),
                Velkor::Proc::CodecParsers::GetHEVCType(units[0].first, units[0].second) ==
                    Velkor::Proc::CodecParsers::HEVC_NALU_VPS,
                grid.name(), base.name());
    return units.size() == 2 ? 0 : 1;
}

#pragma once

#include <memory>
#include <string>

#include "Conf/FormatCodecVideo.h"
#include "Decoders/Export.h"
#include "Proc/Codecs/DecoderInternalVideo.h"

namespace Velkor {
namespace Proc {
namespace Codec {

// The host's decoder for a codec (a Conf::IFormatCodecVideo codec ID):
// CODEC_ID_HEVC and CODEC_ID_H264 libavcodec's decoders, CODEC_ID_AV1
// libavcodec's libdav1d decoder (DecoderFF), CODEC_ID_JPEG libjpeg-turbo
// (DecoderJpeg). Not opened. threads: the threads one picture may be
// decoded on (see DecoderFF; the JPEG decoder uses one); with frameThreads
// (a stream of many pictures), the threads pictures are decoded on side by
// side (see DecoderFF). Throws Velkor::Exception "No decoder for codec
// 'ID'" for another codec.
VELKOR_HOST_DECODERS_API std::unique_ptr<DecoderInternalVideo> CreateDecoder(const std::string& codecId,
                                                                            unsigned threads = 1,
                                                                            bool frameThreads = false);

// The decoder for the format's codec, opened with the format. Throws
// Velkor::Exception "libavcodec has no ... decoder" when this libavcodec
// lacks it, and whatever Open throws.
VELKOR_HOST_DECODERS_API std::unique_ptr<DecoderInternalVideo>
OpenDecoder(const SP<const Conf::IFormatCodecVideo>& format, unsigned threads = 1, bool frameThreads = false);

} // namespace Codec
} // namespace Proc
} // namespace Velkor

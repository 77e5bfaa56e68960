/*
 * Maps a codec ID to a concrete decoder and, on request, opens it. OpenDecoder builds through
 * CreateDecoder and then calls Open, so an unknown ID throws before any Open is attempted. The
 * caller owns the result.
 */
#include "Decoders/DecoderFactory.h"

#include "Core/Exception.h"
#include "Decoders/DecoderFF.h"
#include "Decoders/DecoderJpeg.h"

namespace Velkor {
namespace Proc {
namespace Codec {

std::unique_ptr<DecoderInternalVideo> CreateDecoder(const std::string& codecId, unsigned threads, bool frameThreads)
{
    using Conf::IFormatCodecVideo;
    if (codecId == IFormatCodecVideo::CODEC_ID_HEVC) {
        return std::unique_ptr<DecoderInternalVideo>(new DecoderFF(DecoderFF::Codec::HEVC, threads, frameThreads));
    }
    if (codecId == IFormatCodecVideo::CODEC_ID_H264) {
        return std::unique_ptr<DecoderInternalVideo>(new DecoderFF(DecoderFF::Codec::H264, threads, frameThreads));
    }
    if (codecId == IFormatCodecVideo::CODEC_ID_AV1) {
        return std::unique_ptr<DecoderInternalVideo>(new DecoderFF(DecoderFF::Codec::AV1, threads, frameThreads));
    }
    if (codecId == IFormatCodecVideo::CODEC_ID_JPEG) {
        return std::unique_ptr<DecoderInternalVideo>(new DecoderJpeg());
    }
    VELKOR_THROW_KIND(ErrorKind::Unsupported, "No decoder for codec '" + codecId + "'");
}

std::unique_ptr<DecoderInternalVideo> OpenDecoder(const SP<const Conf::IFormatCodecVideo>& format, unsigned threads,
                                                  bool frameThreads)
{
    // Must precede the next statement, which reads the codec ID through the pointer.
    if (!format) {
        VELKOR_THROW("No format to open a decoder with");
    }
    std::unique_ptr<DecoderInternalVideo> decoder = CreateDecoder(format->GetCodecId(), threads, frameThreads);
    // A false return is reported as a decoder that libavcodec lacks. DecoderJpeg::Open returns
    // true or throws, so this branch serves the DecoderFF codecs, and HEVC is the fallback name:
    // another codec whose Open can return false needs its own text here. On the throw, the
    // unique_ptr destroys the unopened decoder.
    if (!decoder->Open(format)) {
        const std::string& id = format->GetCodecId();
        VELKOR_THROW_KIND(ErrorKind::LibraryMissing, id == Conf::IFormatCodecVideo::CODEC_ID_AV1
                         ? std::string("libavcodec has no AV1 decoder (libdav1d or libaom-av1)")
                         : "libavcodec has no " + std::string(id == Conf::IFormatCodecVideo::CODEC_ID_H264 ? "H.264"
                                                                                                             : "HEVC") +
                               " decoder");
    }
    return decoder;
}

} // namespace Codec
} // namespace Proc
} // namespace Velkor

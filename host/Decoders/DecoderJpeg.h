#pragma once

#include <cstdint>
#include <vector>

#include "Conf/FormatCodecVideo.h"
#include "Decoders/Export.h"
#include "Proc/Codecs/DecoderInternalVideo.h"

namespace Velkor {
namespace Proc {
namespace Codec {

// A JPEG decoder over libjpeg-turbo, usable on its own and as the per-tile
// decoder of grid images (Conf::IFormatCodecVideo::CODEC_ID_JPEG). Each
// packet is one picture; there is no delay.
//
// The extradata given to Open, when there is one, holds marker segments
// common to the pictures (a HEIF 'jpgC' property: quantisation and Huffman
// tables) that each packet's data lacks: they are put in front of it, after
// the SOI marker. A start of image in the extradata or the packet is taken
// once.
//
// Pictures keep the coded YCbCr: 4:2:0, 4:2:2 and 4:4:4 come out as the
// planar YUV formats of that subsampling, untouched by libjpeg's
// upsampling; other subsamplings (4:4:0, 4:1:1) are brought to 4:4:4 by
// libjpeg. Gray
// pictures come out as GRAY8, RGB-coded ones (Adobe transform 0) as 4:4:4
// of colour space RGB (planes G, B, R). Full range, BT.601 matrix, chroma
// sited at the centre (JFIF). CMYK and YCCK pictures and precisions other
// than 8 bits throw.
//
// A picture larger than its format's size (rounded up to whole 16x16
// blocks) throws before anything is allocated for it. Corrupt data that
// libjpeg decodes past (it warns and fills in) gives a picture marked
// damaged: AV_FRAME_FLAG_CORRUPT in its AVFrame's flags and
// FF_DECODE_ERROR_INVALID_BITSTREAM | FF_DECODE_ERROR_CONCEALMENT_ACTIVE in
// its decode_error_flags. Data libjpeg cannot decode throws
// Velkor::Exception with libjpeg's message.
class VELKOR_HOST_DECODERS_API DecoderJpeg : public DecoderInternalVideo {
public:
    static constexpr const char* STAT_DECODED_COUNT = "DecoderJpeg: decodedCount";

    DecoderJpeg();
    ~DecoderJpeg() override;

    // Keeps the format and a copy of its extradata. Always true.
    bool Open(const SP<const Conf::IFormatCodecVideo>& format) override;
    // Writes the pixel format and frame info of the last picture decoded;
    // before any, the format is left as it is. Throws when not open.
    void UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>& format) const override;
    // "libjpeg-turbo".
    ImplId GetImplId() const override;
    // The picture of a non-null, non-empty packet (with its presentation
    // time and duration); null for a null or empty packet.
    SP<IDataVideo> DecodeInternal(const SP<const IDataPacket>& packet) override;
    Ratio GetFPS() const override;
    void AddExtraStatistic(Core::Property& statistics) override;

private:
    SP<const Conf::IFormatCodecVideo> m_format;
    std::vector<uint8_t> m_prefix; // the extradata's marker segments, without an SOI
    PixFmt m_pixelFormat;
    FrameInfo m_info;
    int64_t m_decodedCount;
};

} // namespace Codec
} // namespace Proc
} // namespace Velkor

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Proc/Codecs/DecoderInternalVideo.h"
#include "Proc/Export.h"
#include "Proc/Interfaces/Effect.h"
#include "Proc/Interfaces/Stream.h"

namespace Velkor {
namespace Proc {
namespace Codec {

// Decoder of HEIF grid images: one packet holds every tile of a picture, in
// row-major tile order, each tile one coded HEVC picture. Each tile is
// decoded by the tile decoder and drawn into a black canvas of the whole
// picture's size.
//
// Tiles are told apart by first_slice_segment_in_pic_flag: a coded slice
// with the flag 1 (or too short to hold it) starts the next tile, a slice
// with the flag 0 continues the current one and goes into the same tile
// packet. A tile of one slice is one tile packet of that slice, as it always
// was; a tile of several slice segments is one tile packet of all of them.
//
// Memory: Open clones the format once for the tile decoder. DecodeInternal
// holds the packet's unit list (16 bytes per unit) and tile list (16 bytes
// per tile), one canvas of the picture's size at the tile decoder's pixel
// format (the picture size is the format's: the host's demuxer bounds it,
// as the HEIF demuxer's pixel budget does, and a size FFmpeg's image check
// refuses fails with "Can't create grid canvas"), and one tile packet at a
// time (a copy of its slices with their prefixes), besides what the tile
// decoder itself uses. Time is in proportion to the packet: each unit is
// looked at once, each tile decoded and drawn once (the blender clips what
// falls outside the canvas).
class VELKOR_API DecoderGridVideo : public DecoderInternalVideo {
public:
    // Takes ownership of tileDecoder (the caller's pointer becomes null).
    // stream is not kept.
    DecoderGridVideo(const SP<IStreamRaw>& stream, std::unique_ptr<DecoderInternalVideo>& tileDecoder,
                     const SP<const IEffectFactory>& effectFactory);
    ~DecoderGridVideo() override;

    // format: picture size in TAG_WIDTH / TAG_HEIGHT, tile size in the codec
    // properties TAG_HEIF_GRID_WIDTH / TAG_HEIF_GRID_HEIGHT, the tiles' hvcC
    // (or Annex B parameter sets) as extradata.
    bool Open(const SP<const Conf::IFormatCodecVideo>& format) override;
    void UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>& format) const override;
    void Flush(long long time) override;
    void ReleaseInternalData() override;
    ImplId GetImplId() const override;
    SP<IDataVideo> DecodeInternal(const SP<const IDataPacket>& packet) override;
    Ratio GetFPS() const override;
    void AddExtraStatistic(Core::Property& statistics) override;

    // Draws tile into canvas at the place of tile index; nothing for a null tile.
    void AddTile(SP<IDataVideo>& canvas, const SP<IDataVideo>& tile, unsigned long index);

private:
    std::unique_ptr<DecoderInternalVideo> m_tileDecoder;
    SP<const IEffectFactory> m_effectFactory;
    SP<IEffect> m_blender;
    SP<const Conf::IFormatCodecVideo> m_format;
    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_tileWidth;
    uint32_t m_tileHeight;
    int32_t m_columns;
    size_t m_nalLengthSize;
    int64_t m_processedCount;
    int64_t m_allTime;     // microseconds spent in DecodeInternal
    int64_t m_addTileTime; // microseconds spent in AddTile
};

} // namespace Codec
} // namespace Proc
} // namespace Velkor

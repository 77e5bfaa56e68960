#include "Proc/Codecs/DecoderGrid/DecoderGridVideo.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "Core/Exception.h"
#include "Core/detail/LibAvCodec.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "Proc/Interfaces/Blob.h"

namespace Velkor {
namespace Proc {
namespace Codec {

namespace {

using Clock = std::chrono::steady_clock;

int64_t MicrosecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Frees an FFmpeg packet until DataPacketFF::Create takes it over.
struct AVPacketDeleter {
    void operator()(AVPacket* packet) const { Velkor::detail::LibAvCodec().av_packet_free(&packet); }
};
using AVPacketHolder = std::unique_ptr<AVPacket, AVPacketDeleter>;

// Bytes of an Annex B start code copied in front of each tile slice: 00 00 01
// ends both the three- and the four-byte code (ITU-T H.265 clause B.2).
constexpr size_t ANNEXB_PREFIX_SIZE = 3;

using Nalu = std::pair<const uint8_t*, size_t>;

// Whether a coded slice segment begins a picture: its
// first_slice_segment_in_pic_flag, the first bit after the two-byte NAL unit
// header (ITU-T H.265 7.3.6.1), is 1. A unit too short to hold the flag is
// taken as beginning one, which keeps a tile per slice as before.
bool BeginsPicture(const Nalu& nalu)
{
    return nalu.second < 3 || (nalu.first[2] & 0x80) != 0;
}

} // namespace

DecoderGridVideo::DecoderGridVideo(const SP<IStreamRaw>& stream, std::unique_ptr<DecoderInternalVideo>& tileDecoder,
                                   const SP<const IEffectFactory>& effectFactory)
    : DecoderInternalVideo(),
      m_tileDecoder(std::move(tileDecoder)),
      m_effectFactory(effectFactory),
      m_blender(),
      m_format(),
      m_width(0),
      m_height(0),
      m_tileWidth(0),
      m_tileHeight(0),
      m_columns(0),
      m_nalLengthSize(0),
      m_processedCount(0),
      m_allTime(0),
      m_addTileTime(0)
{
    (void)stream; // the demuxer's stream is not needed: everything comes with the format
}

DecoderGridVideo::~DecoderGridVideo() = default;

bool DecoderGridVideo::Open(const SP<const Conf::IFormatCodecVideo>& format)
{
    m_format = format;

    m_width = static_cast<uint32_t>((*format)[Conf::TAG_WIDTH].GetInt64());
    m_height = static_cast<uint32_t>((*format)[Conf::TAG_HEIGHT].GetInt64());

    const Core::Property codecProperties = format->GetCodecProperties();
    m_tileWidth = static_cast<uint32_t>(codecProperties[Conf::TAG_HEIF_GRID_WIDTH].GetInt64());
    m_tileHeight = static_cast<uint32_t>(codecProperties[Conf::TAG_HEIF_GRID_HEIGHT].GetInt64());

    // ceil(width / tile width) in double precision, truncated to 32 bits. Going
    // through int64_t keeps the conversion defined for every 32-bit quotient.
    m_columns = m_tileWidth == 0 ? 0
                                 : static_cast<int32_t>(static_cast<int64_t>(
                                       std::ceil(static_cast<double>(m_width) / static_cast<double>(m_tileWidth))));

    // AddTile divides by the column count and steps by the tile size: a zero in
    // any of them gives no usable placement.
    if (m_width == 0 || m_tileWidth == 0 || m_tileHeight == 0) {
        VELKOR_THROW("Grid tile size and picture width must be non-zero");
    }
    if (m_columns < 1) {
        VELKOR_THROW("Grid column count does not fit in 32 bits");
    }

    {
        const SP<const IBlob> extradata = format->GetExtradata();
        if (!extradata) {
            VELKOR_THROW("No extradata was found");
        }
        m_nalLengthSize = CodecParsers::GetHvccNALULengthSize(extradata->GetData(), extradata->GetSize());
    }

    // Both aspect arguments are the grid's frame-aspect X value: tiles are cut
    // from the picture and keep its pixel shape, whatever the tile's own ratio.
    const SP<Conf::IFormatCodecVideo> tileFormat = format->Clone();
    const int64_t aspect = format->GetFrameAspectX();
    tileFormat->InitByPixelAspect(m_tileWidth, m_tileHeight, aspect, aspect);

    return m_tileDecoder->Open(tileFormat);
}

void DecoderGridVideo::UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>& format) const
{
    // The tile decoder describes its pictures at tile size; the composed frame
    // has that description at the size of the whole picture.
    format->InitByPixelAspect(m_tileWidth, m_tileHeight, 1, 1);
    m_tileDecoder->UpdateFormatCodec(format);
    format->InitByPixelAspect(m_width, m_height, 1, 1);
}

void DecoderGridVideo::Flush(long long time)
{
    // A grid image is a still picture: there is nothing to discard on a seek,
    // and the held-back frame must survive it.
    (void)time;
}

void DecoderGridVideo::ReleaseInternalData()
{
    m_blender.reset();
    m_tileDecoder->ReleaseInternalData();
    DecoderInternalVideo::ReleaseInternalData();
}

ImplId DecoderGridVideo::GetImplId() const
{
    return m_tileDecoder->GetImplId();
}

Ratio DecoderGridVideo::GetFPS() const
{
    return (*m_format)[Conf::TAG_FPS].GetRatio();
}

SP<IDataVideo> DecoderGridVideo::DecodeInternal(const SP<const IDataPacket>& packet)
{
    if (!packet) {
        return nullptr;
    }
    const Clock::time_point start = Clock::now();

    // The units point into the packet's payload, which the packet keeps alive.
    const SP<const IBlob> blob = packet->GetBlob();
    const uint8_t* const data = blob ? blob->GetData() : nullptr;
    const size_t size = blob ? blob->GetSize() : 0;

    std::vector<std::pair<const uint8_t*, size_t>> nalus;
    size_t prefixSize = 0;
    if (m_nalLengthSize != 0) {
        CodecParsers::FindMP4Nalus<const uint8_t>(data, size, nalus, m_nalLengthSize);
        prefixSize = m_nalLengthSize;
    } else {
        CodecParsers::FindAnnexBNalus(data, size, nalus);
        prefixSize = ANNEXB_PREFIX_SIZE;
    }
    // Parameter sets, SEI and the like take no tile index: what remains is
    // the coded slices of the tiles, in row-major tile order.
    nalus.erase(std::remove_if(nalus.begin(), nalus.end(),
                               [](const Nalu& nalu) {
                                   return !CodecParsers::IsVclNalu(nalu);
                               }),
                nalus.end());

    const SP<Conf::IFormatCodecVideo> canvasFormat = m_format->Clone();
    UpdateFormatCodec(canvasFormat);
    SP<IDataVideo> canvas = DataVideoFF::Create(canvasFormat->GetPixelFormat(), canvasFormat->GetFrameInfo(), nullptr);
    if (!canvas) {
        VELKOR_THROW("Can't create grid canvas");
    }
    canvas->Fill(Color::Black(OPACITY_OPAQUE));
    canvas->SetPTS(packet->GetPTS());
    canvas->SetDuration(packet->GetDuration());

    // A tile is one coded picture: a slice that begins a picture starts the
    // next tile, and the further slice segments of that picture (camera
    // files code each tile in several) go into the same tile packet.
    std::vector<std::pair<size_t, size_t>> tiles; // [first, last) units of each tile
    for (size_t i = 0; i < nalus.size(); ++i) {
        if (tiles.empty() || BeginsPicture(nalus[i])) {
            tiles.emplace_back(i, i + 1);
        } else {
            tiles.back().second = i + 1;
        }
    }

    const AVPacket* const source = packet->GetAVPacket();
    for (size_t t = 0; t < tiles.size(); ++t) {
        // The scanners guarantee prefixSize readable bytes in front of every
        // unit: its length field, or the 00 00 01 of its start code.
        size_t tileSize = 0;
        for (size_t i = tiles[t].first; i < tiles[t].second; ++i) {
            tileSize += nalus[i].second + prefixSize;
        }
        AVPacketHolder tileAVPacket(CreatePacket(tileSize));
        if (!tileAVPacket) {
            VELKOR_THROW("Can't allocate tile packet");
        }
        if (source == nullptr || Velkor::detail::LibAvCodec().av_packet_copy_props(tileAVPacket.get(), source) != 0) {
            VELKOR_THROW("Can't copy packet properties");
        }
        uint8_t* out = tileAVPacket->data;
        for (size_t i = tiles[t].first; i < tiles[t].second; ++i) {
            std::memcpy(out, nalus[i].first - prefixSize, nalus[i].second + prefixSize);
            out += nalus[i].second + prefixSize;
        }

        const SP<const IDataPacket> tilePacket = DataPacketFF::Create(
            tileAVPacket.release(), MEDIA_TYPE_VIDEO, packet->GetPTS(), packet->GetDTS(), packet->GetDuration());
        if (!tilePacket) {
            VELKOR_THROW("Can't allocate tile packet");
        }

        // DecodeInternal, not Decode: the base's hold-back would hand out each
        // tile one slice late.
        SP<IDataVideo> tile = m_tileDecoder->DecodeInternal(tilePacket);
        if (!tile) {
            // A decoder that buffers gives this tile's picture on a drain.
            tile = m_tileDecoder->DecodeInternal(nullptr);
        }
        AddTile(canvas, tile, t);
    }

    if (!nalus.empty()) {
        ++m_processedCount;
    }
    m_allTime += MicrosecondsSince(start);
    return canvas;
}

void DecoderGridVideo::AddTile(SP<IDataVideo>& canvas, const SP<IDataVideo>& tile, unsigned long index)
{
    if (!tile) {
        return;
    }
    const Clock::time_point start = Clock::now();
    if (m_columns < 1) {
        VELKOR_THROW("Grid decoder has no column count: Open was not called");
    }

    // Row-major placement; the index is taken as a 32-bit signed value.
    const std::div_t place = std::div(static_cast<int32_t>(index), m_columns);
    // 32-bit products, wrapping rather than overflowing for absurd indices.
    const int32_t x = static_cast<int32_t>(static_cast<uint32_t>(place.rem) * m_tileWidth);
    const int32_t y = static_cast<int32_t>(static_cast<uint32_t>(place.quot) * m_tileHeight);

    if (!m_blender) {
        m_blender = m_effectFactory->CreateEffect(SettingsEffectImageBlender::CLASS_ID, ImplNames::DEFAULT,
                                                  SP<const SettingsEffect>());
        if (!m_blender) {
            VELKOR_THROW("Can't create image blender");
        }
    }
    // Held through SP: settings are reference counted, and an effect may keep them.
    const SP<const SettingsEffectImageBlender> settings(
        new SettingsEffectImageBlender(x, y, 255, BLEND_ALPHA_MODE_NONE));
    m_blender->SetSettings(*settings);
    // The tile goes in at full size; the blender clips what lies past the
    // right or bottom edge of the canvas.
    m_blender->Process(canvas, tile);
    m_addTileTime += MicrosecondsSince(start);
}

void DecoderGridVideo::AddExtraStatistic(Core::Property& statistics)
{
    statistics.SetChildT<long long>("DecoderGrid: m_processedCount", static_cast<long long>(m_processedCount));
    statistics.SetChildT<double>("DecoderGrid: m_allTime", static_cast<double>(m_allTime) / 1000000.0);
    statistics.SetChildT<double>("DecoderGrid: m_addTileTime", static_cast<double>(m_addTileTime) / 1000000.0);
    m_tileDecoder->AddExtraStatistic(statistics);
}

} // namespace Codec
} // namespace Proc
} // namespace Velkor

#include "decode.h"

#include <cstring>
#include <fstream>
#include <memory>

extern "C" {
#include <libavcodec/packet.h>
}

#include "Conf/FormatCodecVideo.h"
#include "Core/Exception.h"
#include "Decoders/DecoderHevcFF.h"
#include "Proc/Codecs/DecoderGrid/DecoderGridVideo.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataPacket.h"
#include "Proc/Interfaces/Effect.h"
#include "commands.h"
#include "transforms.h"

namespace Velkor {
namespace Tool {

namespace {

using Proc::Codec::DecoderGridVideo;
using Proc::Codec::DecoderHevcFF;
using Proc::Codec::DecoderInternalVideo;

// A still picture: one frame a second, the packet lasting that second.
const Ratio STILL_FPS{1, 1};
constexpr int64_t STILL_DURATION_US = 1000000;

const Property& RequireProperty(const HeifFile& file, const Item& item, uint32_t type)
{
    const Property* p = file.FindProperty(item, type);
    if (!p) {
        VELKOR_THROW("Item " + std::to_string(item.id) + " has no '" + FourCCToString(type) + "' property");
    }
    return *p;
}

SP<Conf::FormatCodecVideo> MakeFormat(uint32_t width, uint32_t height, const std::vector<uint8_t>& hvcC)
{
    SP<Conf::FormatCodecVideo> format = Conf::FormatCodecVideo::Create(Conf::IFormatCodecVideo::CODEC_ID_HEVC);
    format->InitByPixelAspect(width, height, 1, 1);
    format->GetProperties().SetChildT(Conf::TAG_FPS, STILL_FPS);
    SP<IBlob> extradata = BlobFF::Create(hvcC.data(), hvcC.size());
    if (!extradata) {
        VELKOR_THROW("Out of memory");
    }
    format->SetExtradata(extradata);
    return format;
}

SP<Proc::IDataPacket> MakePacket(const std::vector<uint8_t>& payload)
{
    AVPacket* packet = Proc::CreatePacket(payload.size());
    if (!packet) {
        VELKOR_THROW("Out of memory");
    }
    if (!payload.empty()) {
        std::memcpy(packet->data, payload.data(), payload.size());
    }
    packet->flags |= AV_PKT_FLAG_KEY;
    return Proc::DataPacketFF::Create(packet, MEDIA_TYPE_VIDEO, 0, 0, STILL_DURATION_US);
}

Picture ToPicture(const SP<Proc::IDataVideo>& frame, uint32_t width, uint32_t height, uint32_t id)
{
    if (!frame) {
        VELKOR_THROW("The decoder gave no picture for item " + std::to_string(id));
    }
    Picture pic = PictureFromFrame(frame->GetAVFrame(), frame->GetPixelFormat(), width, height);
    Proc::FrameInfo info = frame->GetFrameInfo();
    if (info.colorRange != AVCOL_RANGE_UNSPECIFIED) {
        pic.colorRange = info.colorRange;
    }
    pic.colorSpace = info.colorSpace;
    return pic;
}

Picture DecodeGrid(const HeifFile& file, const Item& item)
{
    ImageGrid grid = file.GetGrid(item);
    std::vector<const Item*> tiles = file.GetGridTiles(item);
    const Property& hvcC = RequireProperty(file, *tiles[0], MakeFourCC("hvcC"));
    const Property& ispe = RequireProperty(file, *tiles[0], MakeFourCC("ispe"));
    uint32_t tileW = ispe.ispeWidth, tileH = ispe.ispeHeight;
    if (tileW == 0 || tileH == 0) {
        VELKOR_THROW("Grid tiles have a zero size");
    }
    // The tiles must cover the output picture (ISO/IEC 23008-12 6.6.2.3.3).
    if (uint64_t(tileW) * grid.columns < grid.outputWidth || uint64_t(tileH) * grid.rows < grid.outputHeight) {
        VELKOR_THROW("Grid tiles do not cover the output size");
    }
    // The grid decoder reads every slice with the first tile's configuration,
    // as a host demuxer hands it one format for the whole grid.
    std::vector<uint8_t> payload;
    const uint64_t fileSize = file.GetFileSize();
    for (const Item* tile : tiles) {
        const Property& tileHvcC = RequireProperty(file, *tile, MakeFourCC("hvcC"));
        if (tileHvcC.hvcC != hvcC.hvcC) {
            VELKOR_THROW("Grid tiles with differing 'hvcC' records are not supported");
        }
        const Property& tileIspe = RequireProperty(file, *tile, MakeFourCC("ispe"));
        if (tileIspe.ispeWidth != tileW || tileIspe.ispeHeight != tileH) {
            VELKOR_THROW("Grid tiles of differing sizes");
        }
        std::vector<uint8_t> data = file.GetItemData(*tile);
        // Tiles of a real file lie in disjoint parts of it; extents that
        // share bytes could otherwise multiply the file many times over.
        if (data.size() > fileSize - payload.size()) {
            VELKOR_THROW("Grid tile data is larger than the file");
        }
        payload.insert(payload.end(), data.begin(), data.end());
    }

    SP<Conf::FormatCodecVideo> format = MakeFormat(grid.outputWidth, grid.outputHeight, hvcC.hvcC);
    format->GetCodecProperties().SetChildT(Conf::TAG_HEIF_GRID_WIDTH, static_cast<long long>(tileW));
    format->GetCodecProperties().SetChildT(Conf::TAG_HEIF_GRID_HEIGHT, static_cast<long long>(tileH));

    std::unique_ptr<DecoderInternalVideo> tileDecoder(new DecoderHevcFF());
    DecoderGridVideo decoder(SP<Proc::IStreamRaw>(), tileDecoder, Proc::EffectFactory::Create());
    if (!decoder.Open(format)) {
        VELKOR_THROW("Can't open the HEVC tile decoder");
    }
    // As a host does: the frame is held back until the drain at the end.
    SP<Proc::IDataVideo> frame = decoder.Decode(MakePacket(payload));
    if (!frame) {
        frame = decoder.Decode(SP<const Proc::IDataPacket>());
    }
    return ToPicture(frame, grid.outputWidth, grid.outputHeight, item.id);
}

Picture DecodeHvc1(const HeifFile& file, const Item& item)
{
    const Property& hvcC = RequireProperty(file, item, MakeFourCC("hvcC"));
    const Property& ispe = RequireProperty(file, item, MakeFourCC("ispe"));
    SP<Conf::FormatCodecVideo> format = MakeFormat(ispe.ispeWidth, ispe.ispeHeight, hvcC.hvcC);
    DecoderHevcFF decoder;
    if (!decoder.Open(format)) {
        VELKOR_THROW("Can't open the HEVC decoder");
    }
    SP<Proc::IDataVideo> frame = decoder.DecodeInternal(MakePacket(file.GetItemData(item)));
    if (!frame) {
        frame = decoder.DecodeInternal(SP<const Proc::IDataPacket>());
    }
    return ToPicture(frame, ispe.ispeWidth, ispe.ispeHeight, item.id);
}

bool EndsWith(const std::string& s, const std::string& suffix)
{
    if (s.size() < suffix.size()) {
        return false;
    }
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

Picture DecodeItem(const HeifFile& file, const Item& item)
{
    if (item.type == MakeFourCC("grid")) {
        return DecodeGrid(file, item);
    }
    if (item.type == MakeFourCC("hvc1")) {
        return DecodeHvc1(file, item);
    }
    VELKOR_THROW("Can't decode items of type '" + FourCCToString(item.type) + "'");
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        VELKOR_THROW("Can't open " + path);
    }
    std::streamoff size = in.tellg();
    if (size < 0) {
        VELKOR_THROW("Can't read " + path);
    }
    std::vector<uint8_t> data(static_cast<size_t>(size));
    in.seekg(0);
    if (size > 0 && !in.read(reinterpret_cast<char*>(data.data()), size)) {
        VELKOR_THROW("Can't read " + path);
    }
    return data;
}

const char* const DECODE_HELP =
    "Usage: velkor decode [options] IN.heic OUT\n\n"
    "Decodes the primary image of a HEIF file. A grid image is decoded the way a\n"
    "host does: one packet of every tile, DecoderGridVideo over the libavcodec\n"
    "tile decoder; a single hvc1 image by the tile decoder alone.\n\n"
    "OUT must end in .y4m (the decoded YUV or gray format, 8 to 16 bits, samples\n"
    "above 8 bits as 16-bit little-endian) or .png (RGB, 8 or 16 bits per channel).\n\n"
    "Options:\n"
    "  --no-transform  do not apply the rotation (irot), mirroring (imir) and\n"
    "                  clean aperture (clap) of the image\n"
    "  -v, --verbose   on failure, also print the call stack\n"
    "  -h, --help      show this help\n";

int RunDecode(const std::vector<std::string>& args)
{
    bool transform = true;
    std::vector<std::string> paths;
    for (const std::string& a : args) {
        if (a == "--no-transform") {
            transform = false;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            throw UsageError("unknown option " + a);
        } else {
            paths.push_back(a);
        }
    }
    if (paths.size() != 2) {
        throw UsageError("expected an input and an output file");
    }
    const std::string& out = paths[1];
    bool png = EndsWith(out, ".png");
    if (!png && !EndsWith(out, ".y4m")) {
        throw UsageError("the output file must end in .y4m or .png");
    }
    std::vector<uint8_t> data = ReadFile(paths[0]);
    HeifFile file(data.data(), data.size());
    const Item& item = file.GetPrimaryItem();
    Picture picture = DecodeItem(file, item);
    if (transform) {
        picture = ApplyTransforms(std::move(picture), file.GetTransforms(item));
    }
    if (png) {
        WritePNG(picture, out);
    } else {
        WriteY4M(picture, out);
    }
    return EXIT_OK;
}

} // namespace Tool
} // namespace Velkor

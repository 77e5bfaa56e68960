// The grid decoder (DecoderGridVideo) fed a fuzzed format and a fuzzed
// packet, over a scripted tile decoder that answers each tile packet with a
// solid picture (of the tile size or not, of the canvas's pixel format or
// not), with nothing, with nothing until the drain call, or with a failure.
// Fast: no HEVC decoding, so the fuzzer spends its time in the grid
// decoder's splitting, grouping, canvas and placement.
//
// Checked: Open and DecodeInternal fail only with the declared messages,
// exactly when the format, the payload or the tile decoder's answers call
// for them; the tile decoder receives exactly the tile packets the payload
// holds (a drain call after each tile without a picture); the canvas has
// the picture's size, pixel format and times, and (for canvases up to 16K
// samples) every luma sample is black or that of the last tile drawn over it
// by the row-major placement rule. Then the base's Decode, a drain, the
// statistics, Flush and ReleaseInternalData run on the same decoder.
//
// Input: the grid format and packet times (GridFuzzFormat.h), then
//   byte          bits 0-2 the canvas pixel format (the one the tile decoder
//                 reports), bit 3 the tile decoder's Open result
//   byte          S, the number of script bytes
//   S bytes       one per tile packet: bits 0-1 the answer (0 a picture, 1
//                 nothing, 2 a picture on the drain call, 3 a failure),
//                 bits 2-3 the picture's pixel format (0 the canvas's, else
//                 another), bits 4-7 its size (tile size plus or minus up to
//                 4 samples, and for 15 a 1x1 picture); answers after the
//                 last byte are pictures of the tile size
//   rest          the packet payload
#include <algorithm>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "Core/Exception.h"
#include "FuzzAllowed.h"
#include "FuzzInput.h"
#include "GridFuzzFormat.h"
#include "Proc/Codecs/DecoderGrid/DecoderGridVideo.h"
#include "Proc/Interfaces/Effect.h"

using namespace Velkor;
using namespace Velkor::Proc;
using FuzzInput::Bytes;

namespace {

const char* const TILE_FAILURE = "scripted tile decoder: corrupt tile";

const PixFmt CANVAS_FORMATS[8] = {AV_PIX_FMT_YUV420P,   AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_GRAY8,
                                  AV_PIX_FMT_YUV420P10, AV_PIX_FMT_GRAY16,  AV_PIX_FMT_RGB24,   AV_PIX_FMT_NONE};

// Picture sizes the scripted decoder makes: at most 68x68, so that a
// packet of thousands of tiny slices stays quick.
uint32_t PictureSide(int64_t tileSide, int delta)
{
    const int64_t side = std::min<int64_t>(static_cast<uint32_t>(tileSide), 64) + delta;
    return static_cast<uint32_t>(std::max<int64_t>(side, 1));
}

// The luma value of the solid picture of tile k, at the format's depth.
uint16_t TileLuma(int k, int depth) { return static_cast<uint16_t>((20 + (k * 7) % 200) << (depth - 8)); }

struct Call {
    bool isNull;
    Bytes payload;
};

struct Drawn {
    size_t index;
    uint32_t width, height;
    uint16_t luma;
};

struct Log {
    PixFmt canvasFormat = AV_PIX_FMT_YUV420P;
    bool openResult = true;
    Bytes script;
    size_t next = 0;         // script position
    size_t slices = 0;       // non-null calls
    SP<IDataVideo> held;     // a picture promised for the drain call
    std::vector<Call> calls;
    int64_t tileWidth = 0, tileHeight = 0;
};

class ScriptedTileDecoder : public Codec::DecoderInternalVideo {
public:
    explicit ScriptedTileDecoder(Log& log) : m_log(log) {}

    bool Open(const SP<const Conf::IFormatCodecVideo>&) override { return m_log.openResult; }
    void UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>& format) const override
    {
        // Like a real decoder: its pixel format, colour description and
        // the size of its pictures (which the grid decoder must replace).
        format->SetPixelFormat(m_log.canvasFormat);
        FrameInfo info;
        info.width = 77;
        info.height = 55;
        info.colorRange = AVCOL_RANGE_MPEG;
        format->SetFrameInfo(info);
    }
    Codec::ImplId GetImplId() const override { return "scripted"; }
    Ratio GetFPS() const override { return Ratio{1, 1}; }
    void AddExtraStatistic(Core::Property& statistics) override
    {
        statistics.SetChildT<long long>("scripted: slices", static_cast<long long>(m_log.slices));
    }

    SP<IDataVideo> DecodeInternal(const SP<const IDataPacket>& packet) override
    {
        if (!packet) {
            m_log.calls.push_back({true, {}});
            SP<IDataVideo> held = m_log.held;
            m_log.held.reset();
            return held;
        }
        m_log.calls.push_back({false, FuzzInput::PayloadOf(*packet)});
        const size_t k = m_log.slices++;
        const uint8_t answer = m_log.next < m_log.script.size() ? m_log.script[m_log.next++] : 0;
        if ((answer & 3) == 3) {
            VELKOR_THROW(TILE_FAILURE);
        }
        if ((answer & 3) == 1) {
            return nullptr;
        }
        SP<IDataVideo> picture = Picture(answer, static_cast<int>(k));
        if ((answer & 3) == 2) {
            m_log.held = picture;
            return nullptr;
        }
        return picture;
    }

    // The pixel format and size of the picture an answer asks for.
    struct Spec {
        PixFmt format;
        uint32_t width, height;
    };
    static Spec PictureSpec(const Log& log, uint8_t answer)
    {
        static const PixFmt others[3] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P10, AV_PIX_FMT_GRAY8};
        const unsigned formatChoice = (answer >> 2) & 3;
        Spec spec;
        spec.format = formatChoice == 0 ? log.canvasFormat : others[formatChoice - 1];
        if (!IsSupportedPixFmt(spec.format)) {
            spec.format = AV_PIX_FMT_YUV420P;
        }
        const unsigned sizeChoice = answer >> 4;
        if (sizeChoice == 15) {
            spec.width = spec.height = 1;
        } else {
            spec.width = PictureSide(log.tileWidth, static_cast<int>(sizeChoice % 9) - 4);
            spec.height = PictureSide(log.tileHeight, static_cast<int>(sizeChoice / 9 * 5 + sizeChoice % 5) - 4);
        }
        return spec;
    }

    SP<IDataVideo> Picture(uint8_t answer, int k) const
    {
        const Spec spec = PictureSpec(m_log, answer);
        FrameInfo info;
        info.width = spec.width;
        info.height = spec.height;
        info.colorRange = AVCOL_RANGE_MPEG;
        const SP<DataVideoFF> picture = DataVideoFF::Create(spec.format, info, nullptr);
        if (!picture) {
            FuzzAllowed::Finding("scripted picture not created");
        }
        // Limited range: a nominal luma that Fill quantises to TileLuma.
        const double y = (static_cast<double>(TileLuma(k, 8)) - 16.0) / 219.0;
        picture->Fill(Color{y, 0.1, -0.1, OPACITY_OPAQUE});
        return picture;
    }

private:
    Log& m_log;
};

// The sample Fill writes for a nominal luma value in limited range at a
// depth (ITU-T H.273): (16 + 219 y) * 2^(d-8), rounded.
uint16_t FilledLuma(uint16_t luma8, int depth)
{
    const double y = (static_cast<double>(luma8) - 16.0) / 219.0;
    return static_cast<uint16_t>(std::lround((16.0 + 219.0 * y) * static_cast<double>(1 << (depth - 8))));
}

// Every luma sample: black, or that of the last tile drawn over it. Tile t
// lies at column t mod C, row t div C (C = ceil(width / tile width)), in
// 32-bit arithmetic as the decoder computes it. A plain check, left out of
// the coverage instrumentation: it guides nothing and would cost more than
// the decoder.
__attribute__((no_sanitize("coverage"))) bool CanvasLumaIs(const AVFrame& frame, const GridFuzz::GridInput& in,
                                                           PixFmt format, const std::vector<Drawn>& drawn)
{
    const int depth = av_pix_fmt_desc_get(format)->comp[0].depth;
    const size_t bytes = depth > 8 ? 2 : 1;
    const uint32_t tw = static_cast<uint32_t>(in.tileWidth), th = static_cast<uint32_t>(in.tileHeight);
    const int32_t columns = static_cast<int32_t>((uint64_t(in.width) + tw - 1) / tw);
    std::vector<uint16_t> expected(size_t(in.width) * in.height, FilledLuma(16, depth));
    for (const Drawn& d : drawn) {
        const int32_t index = static_cast<int32_t>(d.index);
        const int64_t x0 = static_cast<int32_t>(static_cast<uint32_t>(index % columns) * tw);
        const int64_t y0 = static_cast<int32_t>(static_cast<uint32_t>(index / columns) * th);
        const int64_t left = std::max<int64_t>(x0, 0), right = std::min<int64_t>(x0 + d.width, in.width);
        const uint16_t value = FilledLuma(d.luma, depth);
        for (int64_t y = std::max<int64_t>(y0, 0); y < std::min<int64_t>(y0 + d.height, in.height) && left < right;
             ++y) {
            std::fill(expected.begin() + y * in.width + left, expected.begin() + y * in.width + right, value);
        }
    }
    std::vector<uint8_t> row(in.width * bytes);
    for (uint32_t y = 0; y < in.height; ++y) {
        for (uint32_t x = 0; x < in.width; ++x) {
            const uint16_t v = expected[size_t(y) * in.width + x];
            if (bytes == 1) {
                row[x] = static_cast<uint8_t>(v);
            } else {
                std::memcpy(&row[2 * x], &v, 2);
            }
        }
        if (std::memcmp(frame.data[0] + static_cast<ptrdiff_t>(y) * frame.linesize[0], row.data(), row.size()) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET); // FFmpeg's image-size refusals are expected here
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput::Reader r(data, size);
    const GridFuzz::GridInput in = GridFuzz::ReadGridInput(r, uint64_t(1) << 16);
    Log log;
    const uint8_t decoderByte = r.Byte();
    log.canvasFormat = CANVAS_FORMATS[decoderByte & 7];
    log.openResult = (decoderByte & 8) == 0;
    log.script = r.Run(r.Byte());
    log.tileWidth = in.tileWidth;
    log.tileHeight = in.tileHeight;
    const Bytes payload = r.Rest();

    std::unique_ptr<Codec::DecoderInternalVideo> tileDecoder(new ScriptedTileDecoder(log));
    Codec::DecoderGridVideo grid(nullptr, tileDecoder, EffectFactory::Create());
    if (tileDecoder) {
        FuzzAllowed::Finding("ownership of the tile decoder not taken");
    }

    size_t lengthSize = 0;
    const std::string expectedOpen = GridFuzz::ExpectedOpenFailure(in, lengthSize);
    bool opened = false;
    const std::string openFailure = FuzzAllowed::Run(
        [&] { opened = grid.Open(GridFuzz::MakeFormat(in)); }, {GRID_OPEN_MESSAGES}, {});
    if (openFailure != expectedOpen) {
        FuzzAllowed::Finding("Open: \"" + openFailure + "\" for \"" + expectedOpen + "\"");
    }
    if (!openFailure.empty()) {
        return 0;
    }
    if (opened != log.openResult) {
        FuzzAllowed::Finding("Open did not return the tile decoder's result");
    }

    // What must happen: the tile packets, the canvas, then per tile the
    // scripted answer, until a failure.
    bool refused = false;
    const std::vector<Bytes> tiles = GridFuzz::ExpectedTilePackets(payload, lengthSize, refused);
    std::string expectedFailure;
    std::vector<Call> expectedCalls;
    std::vector<Drawn> drawn;
    // Within the budget (ReadGridInput), a frame of any size an int holds.
    const bool canvasOk = IsSupportedPixFmt(log.canvasFormat) && in.width != 0 && in.width <= INT32_MAX &&
                          in.height != 0 && in.height <= INT32_MAX;
    if (refused) {
        expectedFailure = "(scanner)";
    } else if (!canvasOk) {
        expectedFailure = "Can't create grid canvas";
    } else {
        for (size_t t = 0; t < tiles.size() && expectedFailure.empty(); ++t) {
            expectedCalls.push_back({false, tiles[t]});
            const uint8_t answer = t < log.script.size() ? log.script[t] : 0;
            if ((answer & 3) == 3) {
                expectedFailure = TILE_FAILURE;
                break;
            }
            if ((answer & 3) != 0) {
                expectedCalls.push_back({true, {}});
                if ((answer & 3) == 1) {
                    continue;
                }
            }
            const ScriptedTileDecoder::Spec spec = ScriptedTileDecoder::PictureSpec(log, answer);
            if (spec.format != log.canvasFormat) {
                expectedFailure = "The image blender needs source and target of the same pixel format";
                break;
            }
            drawn.push_back({t, spec.width, spec.height, TileLuma(static_cast<int>(t), 8)});
        }
    }

    SP<IDataVideo> canvas;
    const SP<const IDataPacket> packet =
        FuzzInput::ExactPacket(payload, in.key, in.pts, in.dts, in.duration);
    const std::string failure = FuzzAllowed::Run(
        [&] { canvas = grid.DecodeInternal(packet); },
        {"Can't create grid canvas", TILE_FAILURE, "The image blender needs source and target of the same pixel format"},
        {"bad naluSize", "out of range"});
    if (failure != expectedFailure && !(refused && (failure == "bad naluSize" || failure == "out of range"))) {
        FuzzAllowed::Finding("DecodeInternal: \"" + failure + "\" for \"" + expectedFailure + "\"");
    }
    // The calls up to the failure, or all of them.
    if (log.calls.size() != expectedCalls.size()) {
        FuzzAllowed::Finding("tile decoder calls: " + std::to_string(log.calls.size()) + " for " +
                             std::to_string(expectedCalls.size()));
    }
    for (size_t i = 0; i < log.calls.size(); ++i) {
        if (log.calls[i].isNull != expectedCalls[i].isNull || log.calls[i].payload != expectedCalls[i].payload) {
            FuzzAllowed::Finding("tile packet " + std::to_string(i) + " differs from the payload's tile");
        }
    }
    if (!failure.empty()) {
        return 0;
    }

    if (!canvas) {
        FuzzAllowed::Finding("null canvas for a packet");
    }
    const FrameInfo info = canvas->GetFrameInfo();
    const AVFrame* frame = canvas->GetAVFrame();
    if (canvas->GetPixelFormat() != log.canvasFormat || info.width != in.width || info.height != in.height ||
        frame->width != static_cast<int>(in.width) || frame->height != static_cast<int>(in.height) ||
        canvas->GetPTS() != in.pts || canvas->GetDuration() != in.duration) {
        FuzzAllowed::Finding("canvas format, size or times");
    }
    if (uint64_t(in.width) * in.height <= (1u << 14) && !CanvasLumaIs(*frame, in, log.canvasFormat, drawn)) {
        FuzzAllowed::Finding("canvas luma differs from the placement rule");
    }

    // The rest of the decoder's life: the base's hold-back and drain, the
    // statistics, a seek and a release.
    log.script.clear();
    FuzzAllowed::Run(
        [&] {
            grid.Decode(packet);
            grid.Flush(0);
            const SP<IDataVideo> last = grid.Decode(nullptr);
            Core::Property statistics("statistics");
            grid.AddExtraStatistic(statistics);
            grid.ReleaseInternalData();
            if (grid.Decode(nullptr)) {
                FuzzAllowed::Finding("a frame after ReleaseInternalData");
            }
        },
        {"Can't create grid canvas", TILE_FAILURE, "The image blender needs source and target of the same pixel format"},
        {});
    return 0;
}

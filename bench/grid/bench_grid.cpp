// A 4032x3024 HEIF grid of 48 tiles of 512x512 (8 columns x 6 rows): the
// grid decoder (splitting, tile packets, black canvas, drawing every tile)
// against the tile decoder alone on the same 48 slices. The difference is
// what the grid costs on top of HEVC decoding.
//
// The tiles are encoded once with libx265 and kept in the build folder
// (grid_4032x3024_512.265); delete the file to encode them again.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Decoders/DecoderHevcFF.h"
#include "Proc/Codecs/DecoderGrid/DecoderGridVideo.h"
#include "Proc/Interfaces/Effect.h"
#include "e2e_grid.h"
#include "x265_tiles.h"

namespace {

using namespace Velkor;
using namespace Velkor::Proc;
using namespace VelkorTest;

constexpr uint32_t kWidth = 4032;
constexpr uint32_t kHeight = 3024;
constexpr int kTile = 512;
constexpr int kColumns = 8;
constexpr int kRows = 6;

const EncodedTiles& Tiles()
{
    static const EncodedTiles tiles = [] {
        const std::string path = std::string(VELKOR_BENCH_DATA_DIR) + "/grid_4032x3024_512.265";
        EncodedTiles t;
        std::ifstream in(path, std::ios::binary);
        if (in) {
            const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto units = SplitAnnexB(stream);
            if (units.size() == 3 + kColumns * kRows) {
                t.vps = units[0];
                t.sps = units[1];
                t.pps = units[2];
                t.slices.assign(units.begin() + 3, units.end());
                return t;
            }
        }
        TileEncodeOptions options;
        options.tileWidth = kTile;
        options.tileHeight = kTile;
        options.tileCount = kColumns * kRows;
        options.ctuSize = 64;
        options.qp = 26;
        options.preset = "fast";
        options.texture = true;
        t = EncodeTiles(options);
        const std::vector<uint8_t> stream = AnnexBGrid(t, t.slices, /*withParameterSets=*/true);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                    static_cast<std::streamsize>(stream.size()));
        return t;
    }();
    return tiles;
}

// The whole picture through DecoderGridVideo over the given tile decoder,
// as a demuxer hands it over: one length-prefixed packet, the tiles' hvcC as
// extradata.
void RunGrid(benchmark::State& state, std::unique_ptr<Codec::DecoderInternalVideo>& tileDecoder)
{
    const EncodedTiles& tiles = Tiles();
    Codec::DecoderGridVideo grid(nullptr, tileDecoder, EffectFactory::Create());
    if (!grid.Open(MakeFormat(kWidth, kHeight, kTile, kTile, BuildHvcC(tiles)))) {
        state.SkipWithError("cannot open the grid decoder");
        return;
    }
    const SP<IDataPacket> packet = MakePacket(LengthPrefixedGrid(tiles.slices), 0, 0, 40000);
    for (auto _ : state) {
        SP<IDataVideo> picture = grid.DecodeInternal(packet);
        benchmark::DoNotOptimize(picture.get());
    }
}

// The grid decoder over libavcodec's tile decoder.
void BM_GridDecoder(benchmark::State& state)
{
    std::unique_ptr<Codec::DecoderInternalVideo> tileDecoder = std::make_unique<Codec::DecoderHevcFF>();
    RunGrid(state, tileDecoder);
    state.counters["tiles/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kColumns * kRows, benchmark::Counter::kIsRate);
}

// The same 48 slices, each in its own packet, through DecoderHevcFF alone.
void BM_TileDecoderAlone(benchmark::State& state)
{
    const EncodedTiles& tiles = Tiles();
    Codec::DecoderHevcFF decoder;
    if (!decoder.Open(MakeFormat(kTile, kTile, 0, 0, BuildHvcC(tiles)))) {
        state.SkipWithError("cannot open the tile decoder");
        return;
    }
    std::vector<SP<IDataPacket>> packets;
    for (const auto& slice : tiles.slices) {
        packets.push_back(MakePacket(LengthPrefixedGrid({slice}), 0, 0, 40000));
    }
    for (auto _ : state) {
        for (const auto& packet : packets) {
            SP<IDataVideo> picture = decoder.DecodeInternal(packet);
            benchmark::DoNotOptimize(picture.get());
        }
    }
    state.counters["tiles/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kColumns * kRows, benchmark::Counter::kIsRate);
}

// What the grid adds, without HEVC decoding: the tile decoder hands out the
// 48 pictures decoded beforehand, so only splitting, tile packets, the black
// canvas and drawing remain. Grid time ~ tile decoder alone + this.
class PredecodedTiles : public Codec::DecoderInternalVideo {
public:
    explicit PredecodedTiles(std::vector<SP<IDataVideo>> pictures) : m_pictures(std::move(pictures)) {}
    bool Open(const SP<const Conf::IFormatCodecVideo>& format) override { return m_inner.Open(format); }
    void UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>& format) const override { m_inner.UpdateFormatCodec(format); }
    Codec::ImplId GetImplId() const override { return "predecoded"; }
    SP<IDataVideo> DecodeInternal(const SP<const IDataPacket>& packet) override
    {
        if (!packet) {
            return nullptr;
        }
        SP<IDataVideo> picture = m_pictures[m_next];
        m_next = (m_next + 1) % m_pictures.size();
        return picture;
    }
    Ratio GetFPS() const override { return Ratio{25, 1}; }

private:
    Codec::DecoderHevcFF m_inner; // describes the output format only
    std::vector<SP<IDataVideo>> m_pictures;
    size_t m_next = 0;
};

void BM_GridCompositionOnly(benchmark::State& state)
{
    const EncodedTiles& tiles = Tiles();
    std::vector<SP<IDataVideo>> pictures;
    {
        Codec::DecoderHevcFF decoder;
        decoder.Open(MakeFormat(kTile, kTile, 0, 0, BuildHvcC(tiles)));
        for (const auto& slice : tiles.slices) {
            pictures.push_back(decoder.DecodeInternal(MakePacket(LengthPrefixedGrid({slice}), 0, 0, 40000)));
        }
    }
    std::unique_ptr<Codec::DecoderInternalVideo> tileDecoder = std::make_unique<PredecodedTiles>(pictures);
    RunGrid(state, tileDecoder);
}

BENCHMARK(BM_GridDecoder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TileDecoderAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GridCompositionOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

// What the grid costs over decoding its tiles, on real tile decodes: a
// 4032x3024 photo-like HEIF grid of 48 tiles of 512x512 (8 columns x 6
// rows, about 0.7 bit per pixel, tests/common/photo_like.h) through
// DecoderGridVideo over the libavcodec tile decoder (splitting the packet,
// tile packets, the black canvas, decoding and drawing every tile), against
// the same 48 slices, each in its own packet, through the tile decoder
// alone. Both sides decode every tile in every round, on one thread.
//
// The sides run interleaved: each round times one whole grid decode and one
// pass over the 48 tiles, in alternating order, after warm-up rounds. It
// prints the medians of wall and CPU time of each side, the overhead of the
// medians and the median of the per-round overheads, with their spread
// (quartiles).
//
// The tiles are encoded once with x265 and kept in the build folder
// (photo_grid_4032x3024_512.265); delete the file to encode them again.
//
// Usage: bench_grid [--rounds N] (default 41)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Decoders/DecoderHevcFF.h"
#include "Proc/Codecs/DecoderGrid/DecoderGridVideo.h"
#include "Proc/Interfaces/Effect.h"
#include "e2e_grid.h"
#include "photo_like.h"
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

EncodedTiles LoadOrMakeTiles()
{
    const std::string path = std::string(VELKOR_BENCH_DATA_DIR) + "/photo_grid_4032x3024_512.265";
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
    std::fprintf(stderr, "encoding the tiles with x265...\n");
    PhotoGridOptions o; // 4032x3024, 512x512 tiles, as bench_tool's 12 MP input
    HeifImage img = MakePhotoLikeGrid(o);
    t.vps = img.stream.vps;
    t.sps = img.stream.sps;
    t.pps = img.stream.pps;
    for (const auto& p : img.stream.pictures) {
        t.slices.emplace_back(p.begin() + 4, p.end()); // without the length field
    }
    const std::vector<uint8_t> stream = AnnexBGrid(t, t.slices, /*withParameterSets=*/true);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                static_cast<std::streamsize>(stream.size()));
    return t;
}

double ProcessCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Timing {
    std::vector<double> wall, cpu;
};

template <class F>
void Time(Timing& t, F&& f)
{
    double c0 = ProcessCpu();
    auto w0 = std::chrono::steady_clock::now();
    f();
    auto w1 = std::chrono::steady_clock::now();
    double c1 = ProcessCpu();
    t.wall.push_back(std::chrono::duration<double>(w1 - w0).count());
    t.cpu.push_back(c1 - c0);
}

double Quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    double pos = q * double(v.size() - 1);
    size_t i = size_t(pos);
    double frac = pos - double(i);
    return i + 1 < v.size() ? v[i] * (1 - frac) + v[i + 1] * frac : v[i];
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 41;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
            rounds = std::max(3, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_grid [--rounds N]\n");
            return 2;
        }
    }
    const EncodedTiles tiles = LoadOrMakeTiles();
    size_t coded = 0;
    for (const auto& s : tiles.slices) {
        coded += s.size();
    }

    std::unique_ptr<Codec::DecoderInternalVideo> gridTiles = std::make_unique<Codec::DecoderHevcFF>();
    Codec::DecoderGridVideo grid(nullptr, gridTiles, EffectFactory::Create());
    if (!grid.Open(MakeFormat(kWidth, kHeight, kTile, kTile, BuildHvcC(tiles)))) {
        std::fprintf(stderr, "cannot open the grid decoder\n");
        return 1;
    }
    const SP<IDataPacket> gridPacket = MakePacket(LengthPrefixedGrid(tiles.slices), 0, 0, 40000);

    Codec::DecoderHevcFF alone;
    if (!alone.Open(MakeFormat(kTile, kTile, 0, 0, BuildHvcC(tiles)))) {
        std::fprintf(stderr, "cannot open the tile decoder\n");
        return 1;
    }
    std::vector<SP<IDataPacket>> tilePackets;
    for (const auto& slice : tiles.slices) {
        tilePackets.push_back(MakePacket(LengthPrefixedGrid({slice}), 0, 0, 40000));
    }

    bool ok = true;
    auto runGrid = [&] {
        SP<IDataVideo> picture = grid.DecodeInternal(gridPacket);
        ok = ok && picture != nullptr;
    };
    auto runTiles = [&] {
        for (const auto& packet : tilePackets) {
            SP<IDataVideo> picture = alone.DecodeInternal(packet);
            ok = ok && picture != nullptr;
        }
    };
    for (int i = 0; i < 3; ++i) {
        runGrid();
        runTiles();
    }
    Timing g, t;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            Time(g, runGrid);
            Time(t, runTiles);
        } else {
            Time(t, runTiles);
            Time(g, runGrid);
        }
    }
    if (!ok) {
        std::fprintf(stderr, "a decode gave no picture\n");
        return 1;
    }
    std::vector<double> perRound;
    for (int r = 0; r < rounds; ++r) {
        perRound.push_back(g.wall[size_t(r)] / t.wall[size_t(r)] - 1);
    }
    std::printf("grid %ux%u, %d tiles of %dx%d, %zu coded bytes (%.2f bits per pixel); %d interleaved rounds, one "
                "thread, HEVC by libavcodec\n",
                kWidth, kHeight, kColumns * kRows, kTile, kTile, coded, double(coded) * 8 / (double(kWidth) * kHeight),
                rounds);
    std::printf("| side | wall median ms | wall quartiles ms | CPU median ms |\n|---|---|---|---|\n");
    std::printf("| grid decoder (DecoderGridVideo) | %.2f | %.2f - %.2f | %.2f |\n", Quantile(g.wall, 0.5) * 1e3,
                Quantile(g.wall, 0.25) * 1e3, Quantile(g.wall, 0.75) * 1e3, Quantile(g.cpu, 0.5) * 1e3);
    std::printf("| tile decoder alone, 48 packets | %.2f | %.2f - %.2f | %.2f |\n", Quantile(t.wall, 0.5) * 1e3,
                Quantile(t.wall, 0.25) * 1e3, Quantile(t.wall, 0.75) * 1e3, Quantile(t.cpu, 0.5) * 1e3);
    std::printf("grid overhead: %.2f%% of the tile decodes (ratio of the wall medians), %.2f%% of CPU; per-round "
                "median %.2f%% (quartiles %.2f%% to %.2f%%)\n",
                (Quantile(g.wall, 0.5) / Quantile(t.wall, 0.5) - 1) * 100,
                (Quantile(g.cpu, 0.5) / Quantile(t.cpu, 0.5) - 1) * 100, Quantile(perRound, 0.5) * 100,
                Quantile(perRound, 0.25) * 100, Quantile(perRound, 0.75) * 100);
    return 0;
}

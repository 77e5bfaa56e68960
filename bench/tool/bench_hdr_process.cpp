// Whole-process cost of keeping a photo's HDR: `velkor decode` of a 12 MP
// photo with a gain map, each HDR output beside the SDR output it stands in
// for, interleaved (A B A B ...) in one run, medians of wall time (fork to
// exit), CPU time (user + system, wait4) and peak resident memory:
//   - the HDR rendition as a 16-bit PQ PNG (`--hdr`) against the SDR PNG,
//     and (of the Apple photo) with the fastest deflate (`--png-level 1`);
//   - the JPEG that keeps the gain map (the default) against the plain
//     JPEG (`--no-gain-map`), and their sizes.
// The same velkor program does both sides of each pair; there is no peer
// that writes either output from a HEIF file.
//
// Inputs, made once and kept in the build folder (delete them to make them
// again): the photo-like 4032x3024 grid of the decode benchmark
// (tests/common/photo_like.h: 48 tiles of 512x512, x265 QP 22) as an
// Apple-style HDR photo (tests/common/gain_map_fixtures.h): a 2016x1512
// one-channel gain map in a grid of 512x512 tiles (QP 22), bright where the
// picture is, its headroom 2.72 stops from the maker note; and the same
// picture and map as an ISO 21496-1 photo ('tmap', 2.5 stops).
//
// Usage: bench_hdr [--pairs N] [--data DIR] [--velkor PATH] [--inputs apple,iso]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "gain_map_fixtures.h"
#include "heif_writer.h"
#include "photo_like.h"
#include "process_util.h"

namespace {

void MakeInputs(const std::string& apple, const std::string& iso)
{
    VelkorTest::RunInChild([&] {
        std::cerr << "making " << apple << " and " << iso << " (x265, QP 22)...\n";
        VelkorTest::PhotoGridOptions o;
        const VelkorTest::HeifImage picture = VelkorTest::MakePhotoLikeGrid(o);
        // The gain map: bright where the picture is (its luma from 140 up).
        VelkorTest::TileEncoding map;
        map.chroma = "400";
        map.qp = 22;
        map.preset = "fast";
        map.sample = [](int, uint32_t x, uint32_t y, uint32_t, uint32_t, int) {
            const double luma = VelkorTest::PhotoLikeSample(0, 2 * x, 2 * y);
            return uint16_t(std::lround(255 * std::min(1.0, std::max(0.0, (luma - 140) / 100))));
        };
        const VelkorTest::HeifImage gainMap = VelkorTest::MakeGridImage(2016, 1512, 512, 512, map, "/tmp");
        VelkorTest::GainMapPhoto colour; // Display P3, sRGB transfer
        VelkorTest::WriteFileBytes(
            apple, VelkorTest::AppleHdrFixture(picture, gainMap, colour, VelkorTest::AppleGainMapParts()).Write());
        VelkorTest::IsoGainMapParts parts;
        parts.alternateHdrHeadroom = 2.5;
        parts.gainMapMax[0] = 2.5;
        VelkorTest::WriteFileBytes(iso, VelkorTest::IsoHdrFixture(picture, gainMap, colour, parts).Write());
    });
}

struct Sample {
    double wall = 0, cpu = 0, rss = 0, bytes = 0;
};

Sample Run(const std::vector<std::string>& argv, const std::string& out)
{
    std::remove(out.c_str());
    const VelkorTest::MeasuredRun run = VelkorTest::RunMeasured(argv);
    if (run.status != 0) {
        std::cerr << "failed: " << argv[0] << " ... " << out << "\n";
        std::exit(1);
    }
    Sample s{run.wall, run.cpu, run.rssMiB, double(VelkorTest::FileBytes(out))};
    std::remove(out.c_str());
    return s;
}

Sample Medians(const std::vector<Sample>& runs)
{
    std::vector<double> w, c, r, b;
    for (const Sample& s : runs) {
        w.push_back(s.wall);
        c.push_back(s.cpu);
        r.push_back(s.rss);
        b.push_back(s.bytes);
    }
    return Sample{VelkorTest::Median(w), VelkorTest::Median(c), VelkorTest::Median(r), VelkorTest::Median(b)};
}

void Pair(const std::string& velkor, const std::string& input, const std::string& dir, const char* what,
          const std::vector<std::string>& sdrArgs, const std::vector<std::string>& hdrArgs, const std::string& ext,
          int pairs, double targetWall, double targetSize)
{
    const std::string sdrOut = dir + "/bench_hdr_sdr" + ext, hdrOut = dir + "/bench_hdr_hdr" + ext;
    auto argv = [&](const std::vector<std::string>& extra, const std::string& out) {
        std::vector<std::string> a = {velkor, "decode"};
        a.insert(a.end(), extra.begin(), extra.end());
        a.push_back(input);
        a.push_back(out);
        return a;
    };
    std::vector<Sample> sdr, hdr;
    Run(argv(sdrArgs, sdrOut), sdrOut); // warm the page cache
    for (int k = 0; k < pairs; ++k) {
        sdr.push_back(Run(argv(sdrArgs, sdrOut), sdrOut));
        hdr.push_back(Run(argv(hdrArgs, hdrOut), hdrOut));
    }
    const Sample a = Medians(sdr), b = Medians(hdr);
    std::printf("| %s | %.3f s / %.3f s / %.1f MiB / %.0f B | %.3f s / %.3f s / %.1f MiB / %.0f B | %.2f / %.2f / "
                "%.2f / %.3f | %.2f wall%s |\n",
                what, a.wall, a.cpu, a.rss, a.bytes, b.wall, b.cpu, b.rss, b.bytes, b.wall / a.wall, b.cpu / a.cpu,
                b.rss / a.rss, b.bytes / a.bytes, targetWall,
                targetSize > 0 ? (", " + std::to_string(targetSize).substr(0, 4) + " size").c_str() : "");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    int pairs = 9;
    std::string dir = VELKOR_BENCH_DATA_DIR, velkor = VELKOR_TOOL_PATH, inputs = "apple,iso";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--pairs" && i + 1 < argc) {
            pairs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--data" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--velkor" && i + 1 < argc) {
            velkor = argv[++i];
        } else if (a == "--inputs" && i + 1 < argc) {
            inputs = argv[++i];
        } else {
            std::cerr << "usage: bench_hdr [--pairs N] [--data DIR] [--velkor PATH] [--inputs apple,iso]\n";
            return 2;
        }
    }
    const std::string apple = dir + "/hdr_apple_12mp.heic", iso = dir + "/hdr_iso_12mp.heic";
    if (!VelkorTest::FileExists(apple) || !VelkorTest::FileExists(iso)) {
        MakeInputs(apple, iso);
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 0) {
        load[0] = -1;
    }
    std::printf("bench_hdr: %d pairs, medians, load average %.1f at the start\n\n", pairs, load[0]);
    std::printf("| 12 MP photo | SDR wall / CPU / peak RSS / bytes | HDR | ratio | target |\n|---|---|---|---|---|\n");
    for (const auto& input : {std::make_pair(std::string("apple"), apple), std::make_pair(std::string("iso"), iso)}) {
        if (inputs.find(input.first) == std::string::npos) {
            continue;
        }
        const std::string name = input.first == "apple" ? "Apple" : "ISO 21496-1";
        Pair(velkor, input.second, dir, (name + ": PNG, --hdr against SDR").c_str(), {}, {"--hdr"}, ".png", pairs,
             1.3, 0);
        if (input.first == "apple") {
            // What a faster deflate level buys the HDR PNG (the SDR one at
            // its default).
            Pair(velkor, input.second, dir, (name + ": PNG, --hdr --png-level 1 against SDR").c_str(), {},
                 {"--hdr", "--png-level", "1"}, ".png", pairs, 1.3, 0);
        }
        Pair(velkor, input.second, dir, (name + ": JPEG keeping the gain map against --no-gain-map").c_str(),
             {"--no-gain-map"}, {}, ".jpg", pairs, 1.2, 1.25);
    }
    if (getloadavg(load, 3) >= 0) {
        std::printf("\nload average %.1f at the end\n", load[0]);
    }
    return 0;
}

// Whole-process decoding of image sequences: `velkor decode IN OUT.y4m`
// (every frame of the track at its rate) against `ffmpeg -i IN OUT.y4m`
// (which reads the file as MP4) on the same file, the two interleaved
// (A B A B ...) in one run, each as a child process. For each run the wall
// time (fork to exit), the CPU time (user + system, from wait4) and the
// peak resident memory (ru_maxrss) are taken; medians are printed with the
// ratios velkor / ffmpeg. Before the timed runs the two outputs are checked
// to hold the same frames (the headers differ: ffmpeg writes its own tags).
//
// Inputs, made once into the build folder by make_sequence_heic (a child
// process: this program links no FFmpeg library, so that its own resident
// memory, the floor of its children's peak figures, stays small):
//   1080p: 1920x1080, 30 frames, x265 (QP 27 over moving detail, B
//          pictures, an intra picture every 25 frames)
//   1080p-avc: the same coded by x264
// and, when VELKOR_CORPUS names the sample folder, C028.heic (1280x720, 16
// frames, from the HEIF conformance files).
//
// Both programs use the machine's cores as they choose: velkor its default
// (frame threads, one per processor available), ffmpeg its own (frame
// threads, the processors + 1, at most 16).
//
// Usage: bench_sequence [--pairs N] [--inputs 1080p,1080p-avc,c028] [--data DIR]
//                       [--velkor PATH] [--ffmpeg PATH]


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "process_util.h"

namespace {

using VelkorTest::Median;
using VelkorTest::Split;

// Whether the file is there and not empty.
bool Exists(const std::string& path) { return VelkorTest::FileBytes(path) > 0; }

// The frames of a YUV4MPEG2 file of 8-bit 4:2:0 frames without the
// headers (the stream header's and each "FRAME" line), or "" when it is
// not one.
std::string Frames(const std::string& y4m)
{
    const size_t end = y4m.find('\n');
    const size_t w = y4m.find(" W"), h = y4m.find(" H");
    if (end == std::string::npos || w > end || h > end || y4m.compare(0, 9, "YUV4MPEG2") != 0) {
        return "";
    }
    const size_t frame = size_t(std::stoul(y4m.substr(w + 2))) * std::stoul(y4m.substr(h + 2)) * 3 / 2;
    std::string out;
    for (size_t at = end + 1; at < y4m.size();) {
        const size_t line = y4m.find('\n', at);
        if (line == std::string::npos || y4m.compare(at, 5, "FRAME") != 0 || y4m.size() - line - 1 < frame) {
            return "";
        }
        out.append(y4m, line + 1, frame);
        at = line + 1 + frame;
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    int pairs = 9;
    std::string data = VELKOR_BENCH_DATA_DIR, velkor = VELKOR_TOOL_PATH, ffmpeg = "ffmpeg";
    std::vector<std::string> inputs = {"1080p", "1080p-avc", "c028"};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::runtime_error(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--pairs") {
            pairs = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--inputs") {
            inputs = Split(value());
        } else if (a == "--data") {
            data = value();
        } else if (a == "--velkor") {
            velkor = value();
        } else if (a == "--ffmpeg") {
            ffmpeg = value();
        } else {
            std::cerr << "usage: bench_sequence [--pairs N] [--inputs 1080p,1080p-avc,c028] [--data DIR] "
                         "[--velkor PATH] [--ffmpeg PATH]\n";
            return 2;
        }
    }
    std::printf("velkor: %s\nffmpeg: %s\n%d pairs, interleaved; medians\n\n", velkor.c_str(), ffmpeg.c_str(), pairs);
    std::printf("%-10s %-8s %9s %9s %9s\n", "input", "program", "wall s", "CPU s", "peak MiB");
    for (const std::string& name : inputs) {
        std::string in;
        if (name == "c028") {
            const char* corpus = std::getenv("VELKOR_CORPUS");
            if (!corpus) {
                std::printf("%-10s (VELKOR_CORPUS is not set)\n", name.c_str());
                continue;
            }
            in = std::string(corpus) + "/C028.heic";
        } else {
            const bool avc = name == "1080p-avc";
            in = data + "/sequence-" + name + ".heic";
            if (!Exists(in)) {
                const VelkorTest::MeasuredRun made = VelkorTest::RunMeasured(
                    {MAKE_SEQUENCE_PATH, in, "1920", "1080", "30", avc ? "avc" : "hevc"});
                if (made.status != 0) {
                    std::cerr << "bench_sequence: could not make " << in << "\n";
                    return 1;
                }
            }
        }
        const std::string outVelkor = data + "/sequence-velkor.y4m", outFfmpeg = data + "/sequence-ffmpeg.y4m";
        const std::vector<std::string> runVelkor = {velkor, "decode", in, outVelkor};
        const std::vector<std::string> runFfmpeg = {ffmpeg, "-v", "error", "-y", "-i", in, outFfmpeg};
        // The same frames, once.
        if (VelkorTest::RunMeasured(runVelkor).status != 0 || VelkorTest::RunMeasured(runFfmpeg).status != 0) {
            std::cerr << "bench_sequence: a program failed on " << in << "\n";
            return 1;
        }
        const std::string frames = Frames(VelkorTest::Slurp(outVelkor));
        if (frames.empty() || frames != Frames(VelkorTest::Slurp(outFfmpeg))) {
            std::cerr << "bench_sequence: the frames of " << in << " differ\n";
            return 1;
        }
        std::vector<double> wall[2], cpu[2], rss[2];
        for (int p = 0; p < pairs; ++p) {
            for (int k = 0; k < 2; ++k) {
                std::remove((k == 0 ? outVelkor : outFfmpeg).c_str());
                const VelkorTest::MeasuredRun r = VelkorTest::RunMeasured(k == 0 ? runVelkor : runFfmpeg);
                if (r.status != 0) {
                    std::cerr << "bench_sequence: a timed run failed\n";
                    return 1;
                }
                wall[k].push_back(r.wall);
                cpu[k].push_back(r.cpu);
                rss[k].push_back(r.rssMiB);
            }
        }
        for (int k = 0; k < 2; ++k) {
            std::printf("%-10s %-8s %9.3f %9.3f %9.1f\n", name.c_str(), k == 0 ? "velkor" : "ffmpeg",
                        Median(wall[k]), Median(cpu[k]), Median(rss[k]));
        }
        std::printf("%-10s %-8s %9.2f %9.2f %9.2f\n", name.c_str(), "ratio", Median(wall[0]) / Median(wall[1]),
                    Median(cpu[0]) / Median(cpu[1]), Median(rss[0]) / Median(rss[1]));
        std::remove(outVelkor.c_str());
        std::remove(outFfmpeg.c_str());
    }
    return 0;
}

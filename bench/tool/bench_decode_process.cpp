// Whole-process decoding: `velkor decode` against heif-convert (libheif's
// example tool) on the same files, to .y4m and to .png; `velkor info`
// against heif-info on files of many items; and start-up: `velkor --help`
// and `velkor info` against heif-info on a small file. The programs run
// interleaved (A B A B ...) in one run, each as a child process; for each
// run the wall time (fork to exit), the CPU time (user + system, from
// wait4) and the peak resident memory (ru_maxrss) are taken, and medians are
// printed with the ratio velkor / heif-convert and the size of the PNG
// files each writes.
//
// Inputs, made once and kept in the build folder (delete them to make them
// again): photo-like grids (tests/common/photo_like.h) of 2592x1944 (24
// tiles of 512x512, as phones cut a 5 MP photo, QP 22; also coded at 10
// bits, "5mp10", for 16-bit PNG: heif-convert's samples shifted left,
// velkor's full range and, in the same run, shifted), 4032x3024 (48
// tiles of 512x512, x265 QP 22) and 12000x9000 (432 tiles, 108 MP, QP 18),
// both at 0.6 to 1 bit per pixel, and a 64x64 single image for the start-up
// time. They are made in a child process: a child's peak RSS (ru_maxrss)
// is never reported below what its parent held when it forked, so this
// program keeps itself small (it does not load libavcodec either) and says
// what it held.
//
// HEVC decoders: velkor decodes tiles with libavcodec's HEVC decoder;
// heif-convert with libheif's libde265 plugin (Debian's libheif), as
// `heif-convert --list-decoders` shows.
//
// AVIF ("12mp-avif"): the same 4032x3024 photo-like picture (4:2:0, 8
// bits, written as Y4M) coded by avifenc (libaom, speed 6) as a grid of
// 8 x 6 tiles of 504x504 (avifenc cuts a grid evenly), quantizers 2 to
// 6 for the 0.71 bits per pixel of the HEVC 12 MP photo. Both programs decode AV1 with dav1d:
// velkor through libavcodec's libdav1d decoder, heif-convert through
// libheif's dav1d plugin (the first AVIF decoder it lists).
//
// Both programs use the machine's cores as they choose: velkor decode its
// default (--threads: the processors available), heif-convert libheif's.
//
// Start-up rows: the small files are the 64x64 single image and, when
// VELKOR_CORPUS names the sample folder, its 29x100 image with alpha
// (RGBA_12__29x100.heif). These processes take milliseconds, so they run
// --startup-runs times (default 41) each, interleaved.
//
// A region row (`--outputs region` for the inputs, and by default on a
// 16320x12240 grid, 768 tiles, 200 MP: --regions 200mp) decodes a 1024x1024
// region about the middle of the picture with `velkor decode --region`
// against the whole picture, both to Y4M, in the same interleaving.
//
// JPEG (.jpg rows): both at quality 90 (heif-convert's default, velkor's
// default), and velkor with --threads 1; the PSNR column is each JPEG
// against the decoded picture (velkor's PNG of the same input, RGB),
// measured by ffmpeg's psnr filter.
//
// Thumbnails (fit rows, --fits 12mp,200mp): `velkor decode --fit 256` to
// JPEG against `vipsthumbnail -s 256` (libvips over libheif, Debian's
// libvips-tools) to JPEG at the same quality 90 (vipsthumbnail's own
// default is 75). The inputs have no embedded thumbnail, so both scale the
// picture itself. The 200 MP input is 16320x12240 (a 200 MP phone camera's
// size): libheif 1.15 refuses pictures 16384 wide.
//
// Peak PSS: after the timed runs, --pss-runs runs of each program (3 by
// default, interleaved, not timed) with the proportional set size of the
// process and its children read from /proc/PID/smaps_rollup every
// millisecond; the median of each run's largest sum. PSS counts a page
// shared with other processes (libc, the page cache of libraries other
// programs have mapped) by its share.
//
// Batch (--batch N): N copies of the 12 MP photo (hard links) decoded to
// JPEG and to PNG by one `velkor decode --out-dir`, by N separate `velkor
// decode` runs started by `xargs -P <cores>`, and by N `heif-convert` runs
// started the same way, interleaved; peak RSS is the largest process's,
// peak PSS the whole tree's.
//
// Usage: bench_tool [--pairs N] [--startup-runs N] [--pss-runs N]
//                   [--inputs 5mp,5mp10,12mp,12mp-avif,108mp,200mp]
//                   [--outputs y4m,png,jpg,region] [--regions 200mp|none]
//                   [--fits 12mp,200mp|none]
//                   [--extra NAME=PROGRAM] [--data DIR] [--velkor PATH]
//                   [--batch N]
// --velkor measures another velkor program (an earlier build, say) in
// place of the one built beside this program.
// --extra adds a contestant run in the same interleaving on the .png rows,
// called as `PROGRAM [ARGS...] IN OUT.png`, PROGRAM and ARGS separated by
// spaces (it may be given more than once), for instance
// --extra "velkor-bilinear=build/tools/velkor/velkor decode --chroma bilinear".

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/version.h> // the version macros only: this program does not link libavcodec
}

#include "heif_writer.h"
#include "photo_like.h"
#include "process_util.h"

namespace {

struct Input {
    std::string name;
    std::string path;
    uint32_t width, height;
    int bitDepth = 8;
};

struct Contestant {
    std::string name;
    std::vector<std::string> command; // IN and OUT are appended
};

struct Sample {
    double wall = 0, cpu = 0, rssMiB = 0, pssMiB = 0;
    long long outBytes = 0;
    int status = 0; // exit status
};

using VelkorTest::FileBytes;
using VelkorTest::FileExists;
using VelkorTest::Median;
using VelkorTest::Split;

std::string Capture(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

Input MakePhotoInput(const std::string& dir, const std::string& name, uint32_t w, uint32_t h, int qp,
                     int bitDepth = 8)
{
    Input in{name, dir + "/photo_" + name + "_" + std::to_string(w) + "x" + std::to_string(h) + ".heic", w, h, bitDepth};
    if (!FileExists(in.path)) {
        std::cerr << "making " << in.path << " (x265, qp " << qp << ")...\n";
        VelkorTest::RunInChild([&] {
            VelkorTest::PhotoGridOptions o;
            o.width = w;
            o.height = h;
            o.qp = qp;
            o.bitDepth = bitDepth;
            VelkorTest::HeifImage img = VelkorTest::MakePhotoLikeGrid(o);
            VelkorTest::WriteFileBytes(in.path, VelkorTest::WriteHeif(img));
        });
    }
    return in;
}

// The photo-like picture as an AVIF grid by avifenc (see the top).
Input MakeAvifInput(const std::string& dir, const std::string& name, uint32_t w, uint32_t h, unsigned columns,
                    unsigned rows)
{
    Input in{name, dir + "/photo_" + name + ".avif", w, h, 8};
    if (!FileExists(in.path)) {
        std::cerr << "making " << in.path << " (avifenc, speed 6)...\n";
        VelkorTest::RunInChild([&] {
            const std::string y4m = dir + "/photo_" + name + ".y4m";
            FILE* f = std::fopen(y4m.c_str(), "wb");
            if (!f) {
                throw std::runtime_error("can't write " + y4m);
            }
            std::fprintf(f, "YUV4MPEG2 W%u H%u F1:1 Ip A1:1 C420jpeg XCOLORRANGE=FULL\nFRAME\n", w, h);
            std::vector<uint8_t> row(w);
            for (int plane = 0; plane < 3; ++plane) {
                const uint32_t pw = plane == 0 ? w : (w + 1) / 2, ph = plane == 0 ? h : (h + 1) / 2;
                for (uint32_t y = 0; y < ph; ++y) {
                    for (uint32_t x = 0; x < pw; ++x) {
                        row[x] = VelkorTest::PhotoLikeSample(plane, x, y);
                    }
                    std::fwrite(row.data(), 1, pw, f);
                }
            }
            if (std::fclose(f) != 0) {
                throw std::runtime_error("can't write " + y4m);
            }
            const VelkorTest::RunResult r = VelkorTest::RunShell(
                "avifenc -s 6 -j 8 --min 2 --max 6 --cicp 1/13/6 --grid " + std::to_string(columns) + "x" +
                std::to_string(rows) + " " + VelkorTest::Quote(y4m) + " " + VelkorTest::Quote(in.path));
            std::remove(y4m.c_str());
            if (r.status != 0) {
                throw std::runtime_error("avifenc failed: " + r.out + r.err);
            }
        });
    }
    return in;
}

// Runs the program; a failure ends the benchmark unless mayFail.
Sample Run(const std::vector<std::string>& argv, const std::string& out, bool mayFail = false)
{
    if (!out.empty()) {
        std::remove(out.c_str());
    }
    const VelkorTest::MeasuredRun run = VelkorTest::RunMeasured(argv);
    if (run.status < 0 || (run.status != 0 && !mayFail)) {
        std::cerr << argv[0] << " failed on " << argv[argv.size() - 2] << "\n";
        std::exit(1);
    }
    Sample s;
    s.wall = run.wall;
    s.cpu = run.cpu;
    s.rssMiB = run.rssMiB;
    s.outBytes = out.empty() ? 0 : FileBytes(out);
    s.status = run.status;
    if (!out.empty()) {
        std::remove(out.c_str());
    }
    return s;
}

// The proportional set size of a process and of its descendants, KiB.
long TreePssKiB(pid_t pid)
{
    long total = 0;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        if (line.compare(0, 4, "Pss:") == 0) {
            total += std::atol(line.c_str() + 4);
            break;
        }
    }
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(tasks.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') {
                continue;
            }
            std::ifstream children(tasks + "/" + e->d_name + "/children");
            for (long child; children >> child;) {
                total += TreePssKiB(pid_t(child));
            }
        }
        closedir(d);
    }
    return total;
}

// Runs the program with the PSS of its process tree sampled every
// millisecond: the largest sum seen, MiB.
double PeakPssMiB(const std::vector<std::string>& argv, const std::string& out)
{
    if (!out.empty()) {
        std::remove(out.c_str());
    }
    const pid_t pid = VelkorTest::StartQuiet(argv);
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    long peak = 0;
    for (int status = 0; waitpid(pid, &status, WNOHANG) == 0;) {
        peak = std::max(peak, TreePssKiB(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!out.empty()) {
        std::remove(out.c_str());
    }
    return double(peak) / 1024.0;
}

int g_pssRuns = 3;

// One program of a row: its whole command line, and whether a non-zero
// exit is reported rather than fatal.
struct Program {
    std::string name;
    std::vector<std::string> argv;
    bool mayFail = false;
};

// Runs the programs in turn (A B C A B C ...) `runs` times, then prints one
// row each: medians, and their ratios to those of programs[reference].
// out, when not empty, is the file each program writes (its size is shown).
void Measure(const std::string& input, const std::string& output, const std::vector<Program>& programs,
             size_t reference, int runs, const std::string& out, const std::vector<std::string>& notes = {})
{
    std::vector<std::vector<Sample>> samples(programs.size());
    for (int p = 0; p < runs; ++p) {
        for (size_t k = 0; k < programs.size(); ++k) {
            samples[k].push_back(Run(programs[k].argv, out, programs[k].mayFail));
        }
    }
    std::vector<std::vector<double>> pss(programs.size());
    for (int p = 0; p < g_pssRuns; ++p) {
        for (size_t k = 0; k < programs.size(); ++k) {
            pss[k].push_back(PeakPssMiB(programs[k].argv, out));
        }
    }
    std::vector<double> med[4];
    for (size_t k = 0; k < programs.size(); ++k) {
        std::vector<double> w, cpu, rss;
        for (const Sample& s : samples[k]) {
            w.push_back(s.wall);
            cpu.push_back(s.cpu);
            rss.push_back(s.rssMiB);
        }
        med[0].push_back(Median(w));
        med[1].push_back(Median(cpu));
        med[2].push_back(Median(rss));
        med[3].push_back(pss[k].empty() ? 0 : Median(pss[k]));
    }
    for (size_t k = 0; k < programs.size(); ++k) {
        const Sample& last = samples[k].back();
        std::string bytes = out.empty() ? "-" : std::to_string(last.outBytes);
        if (last.status != 0) {
            bytes = "(refused the file, exit status " + std::to_string(last.status) + ")";
        }
        if (k < notes.size() && !notes[k].empty()) {
            bytes += " (" + notes[k] + ")";
        }
        std::printf("| %s | %s | %s | %.3f | %.3f | %.1f | %.1f | %s | %.2f | %.2f | %.2f | %.2f |\n", input.c_str(),
                    output.c_str(), programs[k].name.c_str(), med[0][k], med[1][k], med[2][k], med[3][k],
                    bytes.c_str(), med[0][k] / med[0][reference], med[1][k] / med[1][reference],
                    med[2][k] / med[2][reference], med[3][reference] > 0 ? med[3][k] / med[3][reference] : 0.0);
    }
    std::fflush(stdout);
}

// ffmpeg's psnr filter of the JPEG against the reference PNG, both as RGB:
// the "average" figure.
std::string JpegPsnr(const std::string& reference, const std::string& jpeg)
{
    const std::string log = Capture("ffmpeg -hide_banner -nostats -i '" + reference + "' -i '" + jpeg +
                                    "' -lavfi '[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr' -f null - 2>&1");
    const size_t at = log.find("average:");
    if (at == std::string::npos) {
        return "?";
    }
    const size_t end = log.find(' ', at);
    return log.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
}

// One process for the whole batch against a process per file, velkor's and
// heif-convert's, to JPEG and to PNG.
void RunBatch(const std::string& velkor, const Input& in, int count, int pairs, const std::string& dir)
{
    const std::string copies = dir + "/batch_in", outDir = dir + "/batch_out";
    mkdir(copies.c_str(), 0777);
    std::vector<std::string> files;
    for (int k = 0; k < count; ++k) {
        files.push_back(copies + "/photo" + std::to_string(k) + ".heic");
        if (!FileExists(files.back()) && link(in.path.c_str(), files.back().c_str()) != 0) {
            std::perror("link");
            std::exit(1);
        }
    }
    const std::string cores = std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
    const char* names[3] = {"velkor decode --out-dir (one process)", "xargs -P cores velkor decode (one per file)",
                            "xargs -P cores heif-convert (one per file)"};
    for (const std::string format : {"jpg", "png"}) {
        std::string list;
        for (int k = 0; k < count; ++k) {
            list += files[size_t(k)] + "\n" + outDir + "/photo" + std::to_string(k) + "." + format + "\n";
        }
        const std::string listPath = dir + "/batch_list.txt";
        FILE* f = std::fopen(listPath.c_str(), "w");
        if (!f || std::fwrite(list.data(), 1, list.size(), f) != list.size() || std::fclose(f) != 0) {
            std::cerr << "can't write " << listPath << "\n";
            std::exit(1);
        }
        std::vector<std::string> one = {velkor, "decode", "--format", format, "--out-dir", outDir};
        one.insert(one.end(), files.begin(), files.end());
        const std::vector<std::string> programs[3] = {
            one,
            {"xargs", "-a", listPath, "-P", cores, "-n", "2", velkor, "decode"},
            {"xargs", "-a", listPath, "-P", cores, "-n", "2", "heif-convert", "--quiet"},
        };
        auto clean = [&] { std::system(("rm -rf '" + outDir + "' && mkdir '" + outDir + "'").c_str()); };
        std::vector<Sample> samples[3];
        std::vector<double> pss[3];
        for (int p = 0; p < pairs; ++p) {
            for (int k = 0; k < 3; ++k) {
                clean();
                samples[k].push_back(Run(programs[k], ""));
            }
        }
        for (int p = 0; p < g_pssRuns; ++p) {
            for (int k = 0; k < 3; ++k) {
                clean();
                pss[k].push_back(PeakPssMiB(programs[k], ""));
            }
        }
        std::system(("rm -rf '" + outDir + "'").c_str());
        double load[3] = {0, 0, 0};
        if (getloadavg(load, 3) != 3) {
            load[0] = load[1] = load[2] = -1;
        }
        std::printf("\nbatch: %d copies of %s to %s, %d interleaved runs each, medians; load average %.2f %.2f %.2f\n\n"
                    "| program | wall s | CPU s | peak RSS MiB (largest process) | peak PSS MiB (all processes) | "
                    "wall / heif-convert's | CPU / heif-convert's |\n|---|---|---|---|---|---|---|\n",
                    count, in.name.c_str(), format.c_str(), pairs, load[0], load[1], load[2]);
        double med[3][4];
        for (int k = 0; k < 3; ++k) {
            std::vector<double> w, c, r;
            for (const Sample& s : samples[k]) {
                w.push_back(s.wall);
                c.push_back(s.cpu);
                r.push_back(s.rssMiB);
            }
            med[k][0] = Median(w);
            med[k][1] = Median(c);
            med[k][2] = Median(r);
            med[k][3] = pss[k].empty() ? 0 : Median(pss[k]);
        }
        for (int k = 0; k < 3; ++k) {
            std::printf("| %s | %.3f | %.3f | %.0f | %.0f | %.2f | %.2f |\n", names[k], med[k][0], med[k][1], med[k][2],
                        med[k][3], med[k][0] / med[2][0], med[k][1] / med[2][1]);
        }
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    int pairs = 5;
    int startupRuns = 41;
    std::string velkor = VELKOR_TOOL_PATH;
    std::string dir = VELKOR_BENCH_DATA_DIR;
    std::vector<std::string> inputNames = {"5mp", "5mp10", "12mp", "12mp-avif", "108mp"},
                             outputs = {"y4m", "png", "jpg"};
    int batch = 0;
    std::vector<std::string> regionInputs = {"200mp"}, fitInputs = {"12mp", "200mp"};
    std::vector<Contestant> contestants = {
        {"velkor", {"", "decode"}}, // the program is set after the options
        {"heif-convert", {"heif-convert", "--quiet"}},
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--pairs" && i + 1 < argc) {
            pairs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--velkor" && i + 1 < argc) {
            velkor = argv[++i];
        } else if (a == "--startup-runs" && i + 1 < argc) {
            startupRuns = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--inputs" && i + 1 < argc) {
            inputNames = Split(argv[++i]);
        } else if (a == "--outputs" && i + 1 < argc) {
            outputs = Split(argv[++i]);
        } else if (a == "--batch" && i + 1 < argc) {
            batch = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--regions" && i + 1 < argc) {
            regionInputs = Split(argv[++i]);
        } else if (a == "--fits" && i + 1 < argc) {
            fitInputs = Split(argv[++i]);
        } else if (a == "--pss-runs" && i + 1 < argc) {
            g_pssRuns = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--data" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--extra" && i + 1 < argc) {
            std::string spec = argv[++i];
            size_t eq = spec.find('=');
            if (eq == std::string::npos) {
                std::cerr << "--extra NAME=PROGRAM\n";
                return 2;
            }
            std::vector<std::string> command;
            std::stringstream words(spec.substr(eq + 1));
            for (std::string w; words >> w;) {
                command.push_back(w);
            }
            contestants.push_back({spec.substr(0, eq), command});
        } else {
            std::cerr << "usage: bench_tool [--pairs N] [--startup-runs N] [--pss-runs N] "
                         "[--inputs 5mp,5mp10,12mp,12mp-avif,108mp,200mp] [--outputs y4m,png,jpg,region] "
                         "[--regions 200mp|none] [--fits 12mp,200mp|none] [--extra NAME=PROGRAM] [--data DIR] "
                         "[--velkor PATH] [--batch N]\n";
            return 2;
        }
    }

    contestants[0].command[0] = velkor;

    std::vector<Input> inputs, regionCases, fitCases;
    for (const std::string& n : regionInputs) {
        if (n != "none") {
            inputNames.push_back("region:" + n);
        }
    }
    for (const std::string& n : fitInputs) {
        if (n != "none") {
            inputNames.push_back("fit:" + n);
        }
    }
    for (std::string n : inputNames) {
        const bool forRegion = n.compare(0, 7, "region:") == 0, forFit = n.compare(0, 4, "fit:") == 0;
        if (forRegion) {
            n = n.substr(7);
        } else if (forFit) {
            n = n.substr(4);
        }
        std::vector<Input>& list = forRegion ? regionCases : forFit ? fitCases : inputs;
        if (n == "5mp") {
            list.push_back(MakePhotoInput(dir, n, 2592, 1944, 22));
        } else if (n == "5mp10") {
            list.push_back(MakePhotoInput(dir, n, 2592, 1944, 22, 10));
        } else if (n == "12mp") {
            list.push_back(MakePhotoInput(dir, n, 4032, 3024, 22));
        } else if (n == "12mp-avif") {
            list.push_back(MakeAvifInput(dir, n, 4032, 3024, 8, 6));
        } else if (n == "108mp") {
            list.push_back(MakePhotoInput(dir, n, 12000, 9000, 18));
        } else if (n == "200mp") {
            list.push_back(MakePhotoInput(dir, n, 16320, 12240, 18));
        } else {
            std::cerr << "unknown input " << n << "\n";
            return 2;
        }
    }
    Input tiny{"64x64 (start-up)", dir + "/tiny_64x64.heic", 64, 64};
    if (!FileExists(tiny.path)) {
        VelkorTest::RunInChild([&] {
            VelkorTest::TempDir tmp;
            VelkorTest::TileEncoding enc;
            VelkorTest::WriteFileBytes(tiny.path,
                                       VelkorTest::WriteHeif(VelkorTest::MakeSingleImage(64, 64, enc, tmp.Path())));
        });
    }

    // Files of many items for `info`: a coded image and items of metadata
    // describing it ('mime' items with a 'cdsc' reference). heif-info
    // (libheif 1.15) refuses files of more than 20000 items.
    std::vector<Input> infoInputs;
    for (uint32_t items : {5000u, 65535u}) {
        Input in{std::to_string(items) + " items", dir + "/items_" + std::to_string(items) + ".heic", 64, 64};
        if (!FileExists(in.path)) {
            VelkorTest::RunInChild([&] {
                const VelkorTest::HeifImage image = [] {
                    VelkorTest::TempDir tmp;
                    return VelkorTest::MakeSingleImage(64, 64, VelkorTest::TileEncoding(), tmp.Path());
                }();
                VelkorTest::HeifFixture f;
                f.items.push_back(VelkorTest::CodedItem(f, 1, image.stream, 0, 64, 64));
                for (uint32_t id = 2; id <= items; ++id) {
                    VelkorTest::FixtureItem meta;
                    meta.id = id;
                    meta.type = "mime";
                    meta.hidden = true;
                    meta.references = {{"cdsc", {1}}};
                    f.items.push_back(meta);
                }
                VelkorTest::WriteFileBytes(in.path, f.Write());
            });
        }
        infoInputs.push_back(in);
    }

    // The first decoder heif-convert lists for a kind, which libheif uses.
    const auto firstDecoder = [](const char* kind) {
        std::string d = Capture(std::string("heif-convert --list-decoders 2>&1 | grep -A1 '^") + kind +
                                " decoders' | tail -1");
        d.erase(std::remove(d.begin(), d.end(), '\n'), d.end());
        return d.empty() ? std::string("(unknown)") : d;
    };
    std::printf("HEVC decoders: velkor: libavcodec %u.%u.%u; heif-convert: %s\n", LIBAVCODEC_VERSION_MAJOR,
                LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO, firstDecoder("HEIC").c_str());
    std::printf("AV1 decoders: velkor: libavcodec's libdav1d; heif-convert: %s\n", firstDecoder("AVIF").c_str());
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) {
        load[0] = load[1] = load[2] = -1;
    }
    std::printf("machine: %ld cores online, load average %.2f %.2f %.2f at the start; %d interleaved runs of each "
                "program per row (start-up rows: %d), medians\n\n",
                sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2], pairs, startupRuns);
    std::vector<Input> described = inputs;
    described.insert(described.end(), regionCases.begin(), regionCases.end());
    described.insert(described.end(), fitCases.begin(), fitCases.end());
    for (const Input& in : described) {
        long long bytes = FileBytes(in.path);
        std::printf("input %s: %ux%u, %.1f MP, %lld bytes, %.2f bits per pixel\n", in.name.c_str(), in.width,
                    in.height, double(in.width) * in.height / 1e6, bytes,
                    double(bytes) * 8 / (double(in.width) * in.height));
    }
    std::printf("\n| input | output | program | wall s | CPU s | peak RSS MiB | peak PSS MiB | output bytes | wall ratio "
                "| CPU ratio | RSS ratio | PSS ratio |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");

    // Start-up: what a command costs before it does any work, on small
    // files; heif-info on the same file is the reference.
    std::vector<Input> small = {tiny};
    if (const char* corpus = std::getenv("VELKOR_CORPUS")) {
        const std::string path = std::string(corpus) + "/RGBA_12__29x100.heif";
        if (FileExists(path)) {
            small.push_back({"29x100 with alpha (start-up)", path, 29, 100});
        }
    }
    for (const Input& in : small) {
        Measure(in.name, "start-up",
                {{"velkor --help", {velkor, "--help"}},
                 {"velkor info", {velkor, "info", in.path}},
                 {"heif-info", {"heif-info", in.path}}},
                2, startupRuns, "");
    }

    struct Case {
        Input in;
        std::string output; // "y4m", "png", "jpg", "region", "fit" or "info"
    };
    std::vector<Case> cases;
    cases.push_back({tiny, "y4m"});
    cases.push_back({tiny, "png"});
    for (const Input& in : inputs) {
        for (const std::string& o : outputs) {
            cases.push_back({in, o});
        }
    }
    for (const Input& in : regionCases) {
        cases.push_back({in, "region"});
    }
    for (const Input& in : fitCases) {
        cases.push_back({in, "fit"});
    }
    for (const Input& in : infoInputs) {
        cases.push_back({in, "info"});
    }
    for (const Case& c : cases) {
        const Input& in = c.in;
        if (c.output == "info") {
            // heif-info may refuse the file; that is reported.
            Measure(in.name, "info",
                    {{"velkor info", {velkor, "info", in.path}}, {"heif-info", {"heif-info", in.path}, true}},
                    1, pairs, "");
            continue;
        }
        const bool region = c.output == "region", fit = c.output == "fit";
        const std::string out = dir + "/bench_out." + (region ? "y4m" : fit ? "jpg" : c.output);
        std::vector<Contestant> who;
        size_t reference = 1;
        if (region) {
            // 1024x1024 about the middle, across tile edges, against the
            // whole picture, both to Y4M.
            const std::string rect = std::to_string(in.width / 2 - 500) + "," +
                                     std::to_string(in.height / 2 - 300) + ",1024,1024";
            who = {{"velkor --region " + rect, {velkor, "decode", "--region", rect}},
                   {"velkor (whole picture)", {velkor, "decode"}}};
        } else if (fit) {
            who = {{"velkor --fit 256", {velkor, "decode", "--fit", "256"}},
                   {"vipsthumbnail -s 256", {"vipsthumbnail", "-s", "256"}}};
        } else if (c.output == "jpg") {
            std::vector<std::string> one = contestants[0].command;
            one.insert(one.end(), {"--threads", "1"});
            who = {contestants[0], contestants[1], {"velkor --threads 1", one}};
        } else if (c.output == "png") {
            who = contestants;
            // 16-bit PNG from a deeper input: also velkor's shifted samples.
            if (in.bitDepth > 8) {
                std::vector<std::string> shift = contestants[0].command;
                shift.insert(shift.end(), {"--png-16", "shift"});
                who.push_back({"velkor --png-16 shift", shift});
            }
        } else {
            who.assign(contestants.begin(), contestants.begin() + 2);
        }
        std::vector<Program> programs;
        for (const Contestant& k : who) {
            Program program{k.name, k.command};
            program.argv.push_back(in.path);
            if (k.command[0] == "vipsthumbnail") {
                program.argv.push_back("-o");
                program.argv.push_back(out + "[Q=90]");
            } else {
                program.argv.push_back(out);
            }
            programs.push_back(program);
        }
        std::vector<std::string> notes(programs.size());
        if (c.output == "jpg") {
            // Each JPEG against the decoded picture.
            notes.resize(programs.size());
            const std::string reference = dir + "/bench_reference.png";
            Run({velkor, "decode", in.path, reference}, "");
            for (size_t k = 0; k < programs.size(); ++k) {
                std::remove(out.c_str());
                Run(programs[k].argv, "");
                notes[k] = "PSNR " + JpegPsnr(reference, out) + " dB";
                std::remove(out.c_str());
            }
            std::remove(reference.c_str());
        }
        Measure(in.name, region ? ".y4m (region)" : fit ? ".jpg (fit 256)" : "." + c.output, programs, reference,
                pairs, out, notes);
    }
    if (batch > 0) {
        RunBatch(velkor, MakePhotoInput(dir, "12mp", 4032, 3024, 22), batch, pairs, dir);
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    if (getloadavg(load, 3) != 3) {
        load[0] = load[1] = load[2] = -1;
    }
    std::printf("\nratios: the program's median over heif-convert's (heif-info's, or for a region the whole "
                "picture's) median, same input and output; start-up rows: over heif-info's on the same file.\n"
                "peak RSS is the child's ru_maxrss, which Linux never reports below the peak of the forking process "
                "(this program: %.1f MiB); smaller figures read as at most that.\n"
                "load average at the end: %.2f %.2f %.2f\n",
                double(self.ru_maxrss) / 1024.0, load[0], load[1], load[2]);
    return 0;
}

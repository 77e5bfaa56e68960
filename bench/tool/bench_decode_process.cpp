// Whole-process decoding: `velkor decode` against heif-convert (libheif's
// example tool) on the same files, to .y4m and to .png; and `velkor info`
// against heif-info on files of many items. The two programs run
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
// Both programs use the machine's cores as they choose: velkor decode its
// default (--threads: the processors available), heif-convert libheif's.
//
// A region row (`--outputs region` for the inputs, and by default on a
// 16384x12288 grid, 768 tiles, 201 MP: --regions 200mp) decodes a 1024x1024
// region about the middle of the picture with `velkor decode --region`
// against the whole picture, both to PNG, in the same interleaving.
//
// Usage: bench_tool [--pairs N] [--inputs 5mp,5mp10,12mp,108mp,200mp]
//                   [--outputs y4m,png,region] [--regions 200mp|none]
//                   [--extra NAME=PROGRAM] [--data DIR]
// --extra adds a contestant run in the same interleaving on the .png rows,
// called as `PROGRAM [ARGS...] IN OUT.png`, PROGRAM and ARGS separated by
// spaces (it may be given more than once), for instance
// --extra "velkor-bilinear=build/tools/velkor/velkor decode --chroma bilinear".

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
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
    double wall = 0, cpu = 0, rssMiB = 0;
    long long outBytes = 0;
    int status = 0; // exit status
};

bool Exists(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

long long FileSize(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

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

// Runs make() in a child process, so that what it allocates never counts
// in the children measured later.
template <class F>
void InChild(const F& make)
{
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        try {
            make();
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "making the input failed\n";
        std::exit(1);
    }
}

Input MakePhotoInput(const std::string& dir, const std::string& name, uint32_t w, uint32_t h, int qp,
                     int bitDepth = 8)
{
    Input in{name, dir + "/photo_" + name + ".heic", w, h, bitDepth};
    if (!Exists(in.path)) {
        std::cerr << "making " << in.path << " (x265, qp " << qp << ")...\n";
        InChild([&] {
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

// Runs the program; a failure ends the benchmark unless mayFail.
Sample Run(const std::vector<std::string>& argv, const std::string& out, bool mayFail = false)
{
    if (!out.empty()) {
        std::remove(out.c_str());
    }
    std::fflush(stdout); // or the child would print what is still buffered
    std::fflush(stderr);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) {
            _exit(126);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || (WEXITSTATUS(status) != 0 && !mayFail)) {
        std::cerr << argv[0] << " failed on " << argv[argv.size() - 2] << "\n";
        std::exit(1);
    }
    auto t1 = std::chrono::steady_clock::now();
    Sample s;
    s.wall = std::chrono::duration<double>(t1 - t0).count();
    s.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    s.rssMiB = double(usage.ru_maxrss) / 1024.0;
    s.outBytes = out.empty() ? 0 : FileSize(out);
    s.status = WEXITSTATUS(status);
    if (!out.empty()) {
        std::remove(out.c_str());
    }
    return s;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> Split(const std::string& s)
{
    std::vector<std::string> parts;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        parts.push_back(item);
    }
    return parts;
}

} // namespace

int main(int argc, char** argv)
{
    int pairs = 5;
    std::string dir = VELKOR_BENCH_DATA_DIR;
    std::vector<std::string> inputNames = {"5mp", "5mp10", "12mp", "108mp"}, outputs = {"y4m", "png"};
    std::vector<std::string> regionInputs = {"200mp"};
    std::vector<Contestant> contestants = {
        {"velkor", {VELKOR_TOOL_PATH, "decode"}},
        {"heif-convert", {"heif-convert", "--quiet"}},
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--pairs" && i + 1 < argc) {
            pairs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--inputs" && i + 1 < argc) {
            inputNames = Split(argv[++i]);
        } else if (a == "--outputs" && i + 1 < argc) {
            outputs = Split(argv[++i]);
        } else if (a == "--regions" && i + 1 < argc) {
            regionInputs = Split(argv[++i]);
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
            std::cerr << "usage: bench_tool [--pairs N] [--inputs 5mp,5mp10,12mp,108mp,200mp] [--outputs y4m,png,region] "
                         "[--regions 200mp|none] "
                         "[--extra NAME=PROGRAM] [--data DIR]\n";
            return 2;
        }
    }

    std::vector<Input> inputs, regionCases;
    for (const std::string& n : regionInputs) {
        if (n != "none") {
            inputNames.push_back("region:" + n);
        }
    }
    for (std::string n : inputNames) {
        const bool forRegion = n.compare(0, 7, "region:") == 0;
        if (forRegion) {
            n = n.substr(7);
        }
        std::vector<Input>& list = forRegion ? regionCases : inputs;
        if (n == "5mp") {
            list.push_back(MakePhotoInput(dir, n, 2592, 1944, 22));
        } else if (n == "5mp10") {
            list.push_back(MakePhotoInput(dir, n, 2592, 1944, 22, 10));
        } else if (n == "12mp") {
            list.push_back(MakePhotoInput(dir, n, 4032, 3024, 22));
        } else if (n == "108mp") {
            list.push_back(MakePhotoInput(dir, n, 12000, 9000, 18));
        } else if (n == "200mp") {
            list.push_back(MakePhotoInput(dir, n, 16384, 12288, 18));
        } else {
            std::cerr << "unknown input " << n << "\n";
            return 2;
        }
    }
    Input tiny{"64x64 (start-up)", dir + "/tiny_64x64.heic", 64, 64};
    if (!Exists(tiny.path)) {
        InChild([&] {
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
        if (!Exists(in.path)) {
            InChild([&] {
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

    std::printf("HEVC decoders: velkor: libavcodec %u.%u.%u; heif-convert: %s\n", LIBAVCODEC_VERSION_MAJOR,
                LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO,
                [] {
                    std::string d = Capture("heif-convert --list-decoders 2>&1 | grep -A1 '^HEIC decoders' | tail -1");
                    d.erase(std::remove(d.begin(), d.end(), '\n'), d.end());
                    return d.empty() ? std::string("(unknown)") : d;
                }()
                    .c_str());
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) {
        load[0] = load[1] = load[2] = -1;
    }
    std::printf("machine: %ld cores online, load average %.2f %.2f %.2f at the start; %d interleaved runs of each "
                "program per row, medians\n\n",
                sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2], pairs);
    std::vector<Input> described = inputs;
    described.insert(described.end(), regionCases.begin(), regionCases.end());
    for (const Input& in : described) {
        long long bytes = FileSize(in.path);
        std::printf("input %s: %ux%u, %.1f MP, %lld bytes, %.2f bits per pixel\n", in.name.c_str(), in.width,
                    in.height, double(in.width) * in.height / 1e6, bytes,
                    double(bytes) * 8 / (double(in.width) * in.height));
    }
    std::printf("\n| input | output | program | wall s | CPU s | peak RSS MiB | output bytes | wall ratio | CPU ratio "
                "| RSS ratio |\n|---|---|---|---|---|---|---|---|---|---|\n");

    struct Case {
        Input in;
        std::string output; // "y4m", "png" or "info"
    };
    std::vector<Case> cases;
    cases.push_back({tiny, "y4m"});
    for (const Input& in : inputs) {
        for (const std::string& o : outputs) {
            cases.push_back({in, o});
        }
    }
    for (const Input& in : regionCases) {
        cases.push_back({in, "region"});
    }
    for (const Input& in : infoInputs) {
        cases.push_back({in, "info"});
    }
    const std::vector<Contestant> infoCommands = {{"velkor info", {VELKOR_TOOL_PATH, "info"}},
                                                  {"heif-info", {"heif-info"}}};
    for (const Case& c : cases) {
        const Input& in = c.in;
        const bool info = c.output == "info";
        const bool region = c.output == "region";
        const std::string out = info ? std::string() : dir + "/bench_out." + (region ? "png" : c.output);
        // A region: 1024x1024 about the middle, across tile edges, against
        // the whole picture, both to PNG.
        const std::string rect = std::to_string(in.width / 2 - 500) + "," + std::to_string(in.height / 2 - 300) +
                                 ",1024,1024";
        const std::vector<Contestant> regionCommands = {
            {"velkor --region " + rect, {VELKOR_TOOL_PATH, "decode", "--region", rect}},
            {"velkor (whole picture)", {VELKOR_TOOL_PATH, "decode"}},
        };
        // 16-bit PNG from a 10-bit input: also velkor's shifted samples.
        std::vector<Contestant> pngCommands = contestants;
        if (in.bitDepth > 8) {
            std::vector<std::string> shift = contestants[0].command;
            shift.insert(shift.end(), {"--png-16", "shift"});
            pngCommands.push_back({"velkor --png-16 shift", shift});
        }
        const std::vector<Contestant>& who = info ? infoCommands : (region ? regionCommands : pngCommands);
        const size_t shown = c.output == "png" ? who.size() : 2;
        std::vector<std::vector<Sample>> samples(shown);
        for (int p = 0; p < pairs; ++p) {
            for (size_t k = 0; k < shown; ++k) {
                std::vector<std::string> argv = who[k].command;
                argv.push_back(in.path);
                if (!info) {
                    argv.push_back(out);
                }
                // heif-info may refuse the file; that is reported.
                samples[k].push_back(Run(argv, out, info && k == 1));
            }
        }
        double ref[3] = {0, 0, 0};
        std::vector<double> med[3];
        for (size_t k = 0; k < shown; ++k) {
            std::vector<double> w, cpu, rss;
            for (const Sample& s : samples[k]) {
                w.push_back(s.wall);
                cpu.push_back(s.cpu);
                rss.push_back(s.rssMiB);
            }
            med[0].push_back(Median(w));
            med[1].push_back(Median(cpu));
            med[2].push_back(Median(rss));
        }
        for (int m = 0; m < 3; ++m) {
            ref[m] = med[m][1];
        }
        for (size_t k = 0; k < shown; ++k) {
            const std::string& name = who[k].name;
            std::string bytes = std::to_string(samples[k].back().outBytes);
            if (info) {
                bytes = samples[k].back().status == 0 ? "-" : "(refused the file, exit status " +
                                                                  std::to_string(samples[k].back().status) + ")";
            }
            std::printf("| %s | %s%s | %s | %.3f | %.3f | %.0f | %s | %.2f | %.2f | %.2f |\n", in.name.c_str(),
                        info ? "" : ".", region ? "png" : c.output.c_str(), name.c_str(), med[0][k], med[1][k], med[2][k],
                        bytes.c_str(), med[0][k] / ref[0], med[1][k] / ref[1], med[2][k] / ref[2]);
        }
        std::fflush(stdout);
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    if (getloadavg(load, 3) != 3) {
        load[0] = load[1] = load[2] = -1;
    }
    std::printf("\nratios: the program's median over heif-convert's (heif-info's, or for a region the whole "
                "picture's) median, same input and output.\n"
                "peak RSS is the child's ru_maxrss, which Linux never reports below the peak of the forking process "
                "(this program: %.1f MiB); smaller figures read as at most that.\n"
                "load average at the end: %.2f %.2f %.2f\n",
                double(self.ru_maxrss) / 1024.0, load[0], load[1], load[2]);
    return 0;
}

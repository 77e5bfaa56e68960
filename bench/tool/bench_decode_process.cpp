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
// tiles of 512x512, as phones cut a 5 MP photo, QP 22), 4032x3024 (48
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
// JPEG (.jpg rows): both at quality 90 (heif-convert's default, velkor's
// default); the PSNR column is each JPEG against the decoded picture
// (velkor's PNG of the same input, RGB), measured by ffmpeg's psnr filter.
//
// Batch (--batch N): N copies of the 12 MP photo (hard links) decoded to
// PNG by one `velkor decode --out-dir` against N separate `velkor decode`
// runs started by `xargs -P <cores>`, interleaved; peak RSS is the largest
// process's.
//
// Usage: bench_tool [--pairs N] [--inputs 5mp,12mp,108mp] [--outputs y4m,png,jpg]
//                   [--extra NAME=PROGRAM] [--data DIR] [--batch N]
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

Input MakePhotoInput(const std::string& dir, const std::string& name, uint32_t w, uint32_t h, int qp)
{
    Input in{name, dir + "/photo_" + name + ".heic", w, h};
    if (!Exists(in.path)) {
        std::cerr << "making " << in.path << " (x265, qp " << qp << ")...\n";
        InChild([&] {
            VelkorTest::PhotoGridOptions o;
            o.width = w;
            o.height = h;
            o.qp = qp;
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

// One process for the whole batch against a process per file.
void RunBatch(const Input& in, int count, int pairs, const std::string& dir)
{
    const std::string copies = dir + "/batch_in", outDir = dir + "/batch_out";
    mkdir(copies.c_str(), 0777);
    std::vector<std::string> files;
    std::string list;
    for (int k = 0; k < count; ++k) {
        files.push_back(copies + "/photo" + std::to_string(k) + ".heic");
        if (!Exists(files.back()) && link(in.path.c_str(), files.back().c_str()) != 0) {
            std::perror("link");
            std::exit(1);
        }
        list += files.back() + "\n" + outDir + "/photo" + std::to_string(k) + ".png\n";
    }
    const std::string listPath = dir + "/batch_list.txt";
    FILE* f = std::fopen(listPath.c_str(), "w");
    if (!f || std::fwrite(list.data(), 1, list.size(), f) != list.size() || std::fclose(f) != 0) {
        std::cerr << "can't write " << listPath << "\n";
        std::exit(1);
    }
    const std::string cores = std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<std::string> one = {VELKOR_TOOL_PATH, "decode", "--out-dir", outDir};
    one.insert(one.end(), files.begin(), files.end());
    const std::vector<std::string> many = {"xargs", "-a", listPath, "-P", cores, "-n", "2", VELKOR_TOOL_PATH, "decode"};
    std::vector<Sample> samples[2];
    for (int p = 0; p < pairs; ++p) {
        for (int k = 0; k < 2; ++k) {
            std::system(("rm -rf '" + outDir + "' && mkdir '" + outDir + "'").c_str());
            samples[k].push_back(Run(k == 0 ? one : many, ""));
        }
    }
    std::system(("rm -rf '" + outDir + "'").c_str());
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) {
        load[0] = load[1] = load[2] = -1;
    }
    std::printf("\nbatch: %d copies of %s to PNG, %d interleaved runs each, medians; load average %.2f %.2f %.2f\n\n"
                "| program | wall s | CPU s | peak RSS MiB (largest process) | wall ratio | CPU ratio |\n"
                "|---|---|---|---|---|---|\n",
                count, in.name.c_str(), pairs, load[0], load[1], load[2]);
    double med[2][3];
    for (int k = 0; k < 2; ++k) {
        std::vector<double> w, c, r;
        for (const Sample& s : samples[k]) {
            w.push_back(s.wall);
            c.push_back(s.cpu);
            r.push_back(s.rssMiB);
        }
        med[k][0] = Median(w);
        med[k][1] = Median(c);
        med[k][2] = Median(r);
    }
    const char* names[2] = {"velkor decode --out-dir (one process)", "xargs -P cores velkor decode (one per file)"};
    for (int k = 0; k < 2; ++k) {
        std::printf("| %s | %.3f | %.3f | %.0f | %.2f | %.2f |\n", names[k], med[k][0], med[k][1], med[k][2],
                    med[k][0] / med[1][0], med[k][1] / med[1][1]);
    }
}

} // namespace

int main(int argc, char** argv)
{
    int pairs = 5;
    std::string dir = VELKOR_BENCH_DATA_DIR;
    std::vector<std::string> inputNames = {"5mp", "12mp", "108mp"}, outputs = {"y4m", "png", "jpg"};
    int batch = 0;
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
        } else if (a == "--batch" && i + 1 < argc) {
            batch = std::max(1, std::atoi(argv[++i]));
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
            std::cerr << "usage: bench_tool [--pairs N] [--inputs 5mp,12mp,108mp] [--outputs y4m,png,jpg] "
                         "[--extra NAME=PROGRAM] [--data DIR] [--batch N]\n";
            return 2;
        }
    }

    std::vector<Input> inputs;
    for (const std::string& n : inputNames) {
        if (n == "5mp") {
            inputs.push_back(MakePhotoInput(dir, n, 2592, 1944, 22));
        } else if (n == "12mp") {
            inputs.push_back(MakePhotoInput(dir, n, 4032, 3024, 22));
        } else if (n == "108mp") {
            inputs.push_back(MakePhotoInput(dir, n, 12000, 9000, 18));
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
    for (const Input& in : inputs) {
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
    for (const Input& in : infoInputs) {
        cases.push_back({in, "info"});
    }
    const std::vector<std::string> infoCommands[2] = {{VELKOR_TOOL_PATH, "info"}, {"heif-info"}};
    for (const Case& c : cases) {
        const Input& in = c.in;
        const bool info = c.output == "info";
        const std::string out = info ? std::string() : dir + "/bench_out." + c.output;
        const size_t shown = c.output == "png" ? contestants.size() : 2;
        std::vector<std::vector<Sample>> samples(shown);
        for (int p = 0; p < pairs; ++p) {
            for (size_t k = 0; k < shown; ++k) {
                std::vector<std::string> argv = info ? infoCommands[k] : contestants[k].command;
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
        std::vector<std::string> psnr(shown);
        if (c.output == "jpg") {
            // Each JPEG against the decoded picture.
            const std::string reference = dir + "/bench_reference.png";
            Run({VELKOR_TOOL_PATH, "decode", in.path, reference}, "");
            for (size_t k = 0; k < shown; ++k) {
                std::vector<std::string> argv = contestants[k].command;
                argv.push_back(in.path);
                argv.push_back(out);
                std::remove(out.c_str());
                Run(argv, "");
                psnr[k] = JpegPsnr(reference, out);
                std::remove(out.c_str());
            }
            std::remove(reference.c_str());
        }
        for (size_t k = 0; k < shown; ++k) {
            const std::string name = info ? (k == 0 ? "velkor info" : "heif-info") : contestants[k].name;
            std::string bytes = std::to_string(samples[k].back().outBytes);
            if (!psnr[k].empty()) {
                bytes += " (PSNR " + psnr[k] + " dB)";
            }
            if (info) {
                bytes = samples[k].back().status == 0 ? "-" : "(refused the file, exit status " +
                                                                  std::to_string(samples[k].back().status) + ")";
            }
            std::printf("| %s | %s%s | %s | %.3f | %.3f | %.0f | %s | %.2f | %.2f | %.2f |\n", in.name.c_str(),
                        info ? "" : ".", c.output.c_str(), name.c_str(), med[0][k], med[1][k], med[2][k],
                        bytes.c_str(), med[0][k] / ref[0], med[1][k] / ref[1], med[2][k] / ref[2]);
        }
        std::fflush(stdout);
    }
    if (batch > 0) {
        RunBatch(MakePhotoInput(dir, "12mp", 4032, 3024, 22), batch, pairs, dir);
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    if (getloadavg(load, 3) != 3) {
        load[0] = load[1] = load[2] = -1;
    }
    std::printf("\nratios: the program's median over heif-convert's (heif-info's) median, same input and output.\n"
                "peak RSS is the child's ru_maxrss, which Linux never reports below the peak of the forking process "
                "(this program: %.1f MiB); smaller figures read as at most that.\n"
                "load average at the end: %.2f %.2f %.2f\n",
                double(self.ru_maxrss) / 1024.0, load[0], load[1], load[2]);
    return 0;
}

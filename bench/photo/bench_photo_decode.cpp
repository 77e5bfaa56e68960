// Photo::Decode of one file to RGB/RGBA against its decode to YUV (the
// planes as coded), each in a process of its own, interleaved (A B C ...,
// the order turned each round), medians. For each run: the wall time of the
// Decode call (the process reports it), the wall time of the whole process
// (fork to exit), its CPU time (user + system, from wait4) and its peak
// resident memory (ru_maxrss). Each process reads the file with
// Photo::OpenFile and makes one call with the default options (every core,
// nearest chroma); the file stays open, so its bytes count in every row.
//
// --before DIR runs every format a second time in the same interleaving
// with the photo library (and the libraries it loads) found in DIR first
// (LD_LIBRARY_PATH), say a copy of an earlier build's .so files: before and
// after in one run.
//
// Usage: bench_photo [--pairs N] [--formats yuv,rgba8,rgb8,rgba16]
//                    [--threads N] [--before DIR] [FILE.heic...]
// Without files: the 12 MP photo of the Node benchmarks (a 4032x3024 grid
// of 512x512 x265 tiles made by make_photo_heic, kept in the build folder).
//
// This program does not decode anything itself: a child's ru_maxrss is
// never below what its parent held when it forked.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "process_util.h"
#include "velkor/photo/Photo.h"

namespace {

namespace P = Velkor::Photo;
using VelkorTest::Median;
using VelkorTest::Split;

bool ParseFormat(const std::string& name, P::PixelFormat& format)
{
    const struct {
        const char* name;
        P::PixelFormat format;
    } formats[] = {{"yuv", P::PixelFormat::Yuv},
                   {"rgb8", P::PixelFormat::Rgb8},
                   {"rgba8", P::PixelFormat::Rgba8},
                   {"rgb16", P::PixelFormat::Rgb16},
                   {"rgba16", P::PixelFormat::Rgba16}};
    for (const auto& f : formats) {
        if (name == f.name) {
            format = f.format;
            return true;
        }
    }
    return false;
}

// The child: one decode, its wall time in milliseconds on stdout.
int Child(const std::string& formatName, const std::string& path, unsigned threads)
{
    P::PixelFormat format;
    if (!ParseFormat(formatName, format)) {
        std::cerr << "unknown format " << formatName << "\n";
        return 2;
    }
    try {
        std::unique_ptr<P::Photo> photo = P::Photo::OpenFile(path);
        P::DecodeOptions o;
        o.threads = threads;
        const auto t0 = std::chrono::steady_clock::now();
        P::Picture picture = photo->Decode(format, o);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // Touch the result, as a caller would read it.
        unsigned sum = 0;
        for (uint32_t y = 0; y < picture.Height(); y += 97) {
            sum += picture.Data()[size_t(y) * picture.Stride()];
        }
        std::printf("%.3f %u %u %u\n", ms, picture.Width(), picture.Height(), sum);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

struct Sample {
    double callMs = 0, wall = 0, cpu = 0, rssMiB = 0;
};

// The arguments as execv takes them (they must outlive the result).
std::vector<char*> Argv(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// Runs this program as a child, its output captured; exits on failure.
Sample Run(const std::string& self, const std::vector<std::string>& args, const std::string& libraryDir)
{
    int out[2];
    if (pipe(out) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (!libraryDir.empty()) {
            setenv("LD_LIBRARY_PATH", libraryDir.c_str(), 1);
        }
        std::vector<std::string> all{self};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv = Argv(all);
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
        text.append(buf, size_t(n));
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "the child " << args[1] << " " << args[2] << " failed\n";
        std::exit(1);
    }
    Sample s;
    s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    s.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    s.rssMiB = double(usage.ru_maxrss) / 1024.0;
    s.callMs = std::strtod(text.c_str(), nullptr);
    return s;
}

// Runs a program to its end; whether it exited with 0.
bool RunToEnd(const std::vector<std::string>& args)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        std::vector<char*> argv = Argv(args);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Contestant {
    std::string format;
    std::string library; // LD_LIBRARY_PATH; empty: this build's
    std::vector<Sample> samples;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && std::strcmp(argv[1], "--child") == 0) {
        return Child(argv[2], argv[3], unsigned(std::strtoul(argv[4], nullptr, 10)));
    }
    int pairs = 7;
    unsigned threads = 0;
    std::vector<std::string> formats = {"yuv", "rgba8"};
    std::string before;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--pairs" && i + 1 < argc) {
            pairs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--formats" && i + 1 < argc) {
            formats = Split(argv[++i]);
        } else if (a == "--threads" && i + 1 < argc) {
            threads = unsigned(std::atoi(argv[++i]));
        } else if (a == "--before" && i + 1 < argc) {
            before = argv[++i];
        } else if (!a.empty() && a[0] != '-') {
            files.push_back(a);
        } else {
            std::cerr << "usage: bench_photo [--pairs N] [--formats yuv,rgba8,rgb8,rgba16] [--threads N] "
                         "[--before DIR] FILE.heic...\n";
            return 2;
        }
    }
    P::PixelFormat unused;
    for (const std::string& f : formats) {
        if (!ParseFormat(f, unused)) {
            std::cerr << "unknown format " << f << "\n";
            return 2;
        }
    }
    if (files.empty()) {
        files.push_back(VELKOR_DEFAULT_PHOTO);
        if (access(VELKOR_DEFAULT_PHOTO, R_OK) != 0) {
            std::fprintf(stderr, "making %s (x265)...\n", VELKOR_DEFAULT_PHOTO);
            if (!RunToEnd({VELKOR_MAKE_PHOTO, VELKOR_DEFAULT_PHOTO})) {
                std::cerr << "making the photo failed\n";
                return 1;
            }
        }
    }
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) {
        std::perror("readlink");
        return 1;
    }
    self[len] = 0;
    double load[3] = {-1, -1, -1};
    getloadavg(load, 3);
    std::printf("%ld cores online; %d interleaved rounds; threads %u; load average %.2f %.2f %.2f at the start\n",
                sysconf(_SC_NPROCESSORS_ONLN), pairs, threads, load[0], load[1], load[2]);
    for (const std::string& file : files) {
        std::vector<Contestant> all;
        for (const std::string& lib : before.empty() ? std::vector<std::string>{""}
                                                     : std::vector<std::string>{before, ""}) {
            for (const std::string& f : formats) {
                all.push_back(Contestant{f, lib, {}});
            }
        }
        for (int round = 0; round < pairs; ++round) {
            for (size_t k = 0; k < all.size(); ++k) {
                Contestant& c = all[(k + size_t(round)) % all.size()];
                c.samples.push_back(Run(self, {"--child", c.format, file, std::to_string(threads)}, c.library));
            }
        }
        std::printf("\n%s\n| build | format | Decode call, ms | process wall, ms | CPU, ms | peak RSS, MiB | call / yuv's |\n"
                    "|---|---|---|---|---|---|---|\n",
                    file.c_str());
        for (const Contestant& c : all) {
            auto med = [&](double Sample::*m) {
                std::vector<double> v;
                for (const Sample& s : c.samples) {
                    v.push_back(s.*m);
                }
                return Median(v);
            };
            double yuvCall = 0;
            for (const Contestant& o : all) {
                if (o.library == c.library && o.format == "yuv") {
                    std::vector<double> v;
                    for (const Sample& s : o.samples) {
                        v.push_back(s.callMs);
                    }
                    yuvCall = Median(v);
                }
            }
            std::printf("| %s | %s | %.1f | %.1f | %.1f | %.1f | %.3f |\n", c.library.empty() ? "this" : "before",
                        c.format.c_str(), med(&Sample::callMs), med(&Sample::wall) * 1000, med(&Sample::cpu) * 1000,
                        med(&Sample::rssMiB), yuvCall > 0 ? med(&Sample::callMs) / yuvCall : 0.0);
        }
    }
    getloadavg(load, 3);
    std::printf("\nload average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}

// velkor decode F.heic out.y4m against heif-convert F.heic ref.y4m, run side
// by side as whole processes on one 4032x3024 grid of 48 tiles of 512x512.
// Each iteration forks and execs the program and reads the child's user plus
// system CPU time with wait4; that time is the benchmark's manual time. At
// the end the ratio velkor / heif-convert is printed.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "heif_writer.h"

namespace {

std::string g_dir;
std::string g_file;
double g_cpu[2] = {0, 0};
long g_runs[2] = {0, 0};

void MakeInput()
{
    char dir[] = "/tmp/bench_tool.XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    g_dir = dir;
    g_file = g_dir + "/grid_4032x3024.heic";
    VelkorTest::TileEncoding enc;
    enc.qp = 28; // a photo-like bit rate for the synthetic picture
    VelkorTest::HeifImage img = VelkorTest::MakeGridImage(4032, 3024, 512, 512, enc, g_dir);
    VelkorTest::WriteFileBytes(g_file, VelkorTest::WriteHeif(img));
}

// Runs argv as a child process with its output discarded; CPU seconds of
// the child (user + system).
double RunChild(const std::vector<std::string>& argv)
{
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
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
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << argv[0] << " failed\n";
        std::exit(1);
    }
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Measure(benchmark::State& state, int which, const std::vector<std::string>& argv)
{
    double total = 0;
    for (auto _ : state) {
        double cpu = RunChild(argv);
        state.SetIterationTime(cpu);
        total += cpu;
    }
    g_cpu[which] += total;
    g_runs[which] += long(state.iterations());
    state.counters["cpu_s"] = benchmark::Counter(total / double(state.iterations()));
}

void BM_VelkorDecode(benchmark::State& state)
{
    Measure(state, 0, {VELKOR_TOOL_PATH, "decode", g_file, g_dir + "/out.y4m"});
}

void BM_HeifConvert(benchmark::State& state)
{
    Measure(state, 1, {"heif-convert", "--quiet", g_file, g_dir + "/ref.y4m"});
}

BENCHMARK(BM_VelkorDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HeifConvert)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    MakeInput();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_runs[0] > 0 && g_runs[1] > 0) {
        double velkor = g_cpu[0] / double(g_runs[0]), ref = g_cpu[1] / double(g_runs[1]);
        std::printf("CPU time per decode (user + system): velkor %.3f s, heif-convert %.3f s, ratio %.3f\n", velkor,
                    ref, velkor / ref);
    }
    std::system(("rm -rf '" + g_dir + "'").c_str());
    return 0;
}

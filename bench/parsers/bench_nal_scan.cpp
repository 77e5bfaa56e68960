// Annex B scanning throughput over a real multi-megabyte HEVC stream, side by
// side with FFmpeg's start-code search and with a plain memchr pass for 0x01
// (a lower bound: every start code ends in that byte, so no scanner built on
// finding it can beat one memchr sweep).
//
// The stream is the file named by VELKOR_BENCH_HEVC; when that is unset or
// absent, one is encoded once with ffmpeg/libx265 into the build tree.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Proc/CodecParsers/H264_HEVC_Common.h"

// Exported by libavcodec; declared here rather than taken from FFmpeg's private headers.
extern "C" const uint8_t* avpriv_find_start_code(const uint8_t* p, const uint8_t* end, uint32_t* state);

namespace {

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::vector<uint8_t>& Stream()
{
    static const std::vector<uint8_t> stream = [] {
        const char* env = std::getenv("VELKOR_BENCH_HEVC");
        std::string path = env != nullptr && *env != '\0' ? env : "";
        std::vector<uint8_t> data = path.empty() ? std::vector<uint8_t>() : ReadAll(path);
        if (!data.empty()) {
            return data;
        }
        path = std::string(VELKOR_BENCH_DIR) + "/bench_1080p_120.265";
        data = ReadAll(path);
        if (data.empty()) {
            const std::string command =
                "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 120 "
                "-c:v libx265 -preset ultrafast -b:v 10M -x265-params log-level=error -f hevc " +
                path;
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "could not generate %s\n", path.c_str());
                std::exit(1);
            }
            data = ReadAll(path);
        }
        std::fprintf(stderr, "stream %s: %zu bytes\n", path.c_str(), data.size());
        return data;
    }();
    return stream;
}

void BM_FindAnnexBNalus(benchmark::State& state)
{
    const auto& s = Stream();
    std::vector<std::pair<const uint8_t*, size_t>> nalus;
    nalus.reserve(1 << 16);
    for (auto _ : state) {
        nalus.clear();
        Velkor::Proc::CodecParsers::FindAnnexBNalus(s.data(), s.size(), nalus);
        benchmark::DoNotOptimize(nalus.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
    state.counters["units"] = static_cast<double>(nalus.size());
}

void BM_FFmpegFindStartCode(benchmark::State& state)
{
    const auto& s = Stream();
    const uint8_t* const end = s.data() + s.size();
    size_t units = 0;
    for (auto _ : state) {
        units = 0;
        uint32_t sc = UINT32_MAX;
        const uint8_t* p = s.data();
        while (p < end) {
            p = avpriv_find_start_code(p, end, &sc);
            if ((sc & 0xFFFFFF00u) == 0x100u) {
                ++units;
            }
        }
        benchmark::DoNotOptimize(units);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
    state.counters["units"] = static_cast<double>(units);
}

void BM_MemchrLowerBound(benchmark::State& state)
{
    const auto& s = Stream();
    const uint8_t* const end = s.data() + s.size();
    size_t ones = 0;
    for (auto _ : state) {
        ones = 0;
        const uint8_t* p = s.data();
        while (p < end) {
            const void* q = std::memchr(p, 0x01, static_cast<size_t>(end - p));
            if (q == nullptr) {
                break;
            }
            ++ones;
            p = static_cast<const uint8_t*>(q) + 1;
        }
        benchmark::DoNotOptimize(ones);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
    state.counters["bytes_01"] = static_cast<double>(ones);
}

} // namespace

BENCHMARK(BM_FindAnnexBNalus)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FFmpegFindStartCode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemchrLowerBound)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

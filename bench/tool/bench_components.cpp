// The tool's output components against their peers, with Google Benchmark
// (repetitions interleaved at random, medians reported):
// - the PNG encoder (1 and N threads, levels 1, 6 and 9) against libpng at
//   the same level with its default filters and strategy; libpng at level 6
//   is heif-convert's setting (libheif's PNG writer keeps libpng's
//   defaults). Input: the RGB of the 12 MP photo-like grid of bench_tool as
//   `velkor decode` produces it (decoded, its default chroma upsampling,
//   nearest). Each encoder's file size is the counter `bytes`.
// - rotation and mirroring of a 4:2:0 picture (8 and 10 bits), on 12 MP and
//   108 MP: the sample-by-sample transforms (transforms.h, the tool's
//   before), plane_ops on a packed picture on one thread, and the row-table
//   transforms `velkor decode` runs (transforms.h ApplyTransforms on a
//   RowPicture) on one thread and on N.
//
// The 12 MP input is made (x265) into the build folder on first use.

#include <benchmark/benchmark.h>

#include "bench_defaults.h"

#include <png.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "decode.h"
#include "Heif/HeifDemuxer.h"
#include "decode.h"
#include "heif_writer.h"
#include "photo_like.h"
#include "plane_ops.h"
#include "png_output.h"
#include "png_writer.h"
#include "rgb_convert.h"
#include "transforms.h"

using namespace Velkor::Photo::detail;

namespace {

const unsigned kThreads = std::max(2u, std::thread::hardware_concurrency());

struct Rgb {
    PngFormat format;
    std::vector<uint8_t> rows;
};

const Rgb& PhotoRgb()
{
    static const Rgb rgb = [] {
        const std::string path = std::string(VELKOR_BENCH_DATA_DIR) + "/photo_12mp.heic";
        struct stat st{};
        if (stat(path.c_str(), &st) != 0) {
            VelkorTest::PhotoGridOptions o; // 4032x3024, qp 22, as bench_tool
            VelkorTest::WriteFileBytes(path, VelkorTest::WriteHeif(VelkorTest::MakePhotoLikeGrid(o)));
        }
        std::vector<uint8_t> data;
        if (FILE* f = fopen(path.c_str(), "rb")) {
            stat(path.c_str(), &st);
            data.resize(size_t(st.st_size));
            if (fread(data.data(), 1, data.size(), f) != data.size()) {
                data.clear();
            }
            fclose(f);
        }
        const Velkor::Heif::HeifFile file(data.data(), data.size());
        Picture pic = ReconstructImage(Velkor::Heif::MakeDecodePlan(file, file.primaryItemId), false);
        Rgb out;
        out.format = PngFormat{pic.width, pic.height, PngColor::Rgb, 8};
        out.rows = ConvertWholePictureToRgb(pic, DEFAULT_CHROMA_FILTER);
        return out;
    }();
    return rgb;
}

void BM_PngVelkor(benchmark::State& state)
{
    const Rgb& rgb = PhotoRgb();
    PngOptions o;
    o.level = int(state.range(0));
    o.threads = unsigned(state.range(1));
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        EncodePng(rgb.format, rgb.rows.data(), rgb.format.RowBytes(), o,
                  [&](const uint8_t*, size_t n) { bytes += n; });
    }
    state.counters["bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rgb.rows.size()));
}

// libpng with everything left at its defaults but the level.
void BM_PngLibpng(benchmark::State& state)
{
    const Rgb& rgb = PhotoRgb();
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        if (setjmp(png_jmpbuf(png))) {
            png_destroy_write_struct(&png, &info);
            state.SkipWithError("libpng failed");
            return;
        }
        png_set_write_fn(png, &bytes, [](png_structp p, png_bytep, png_size_t n) {
            *static_cast<size_t*>(png_get_io_ptr(p)) += n;
        }, nullptr);
        png_set_compression_level(png, int(state.range(0)));
        png_set_IHDR(png, info, rgb.format.width, rgb.format.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (uint32_t y = 0; y < rgb.format.height; ++y) {
            png_write_row(png, rgb.rows.data() + size_t(y) * rgb.format.RowBytes());
        }
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
    }
    state.counters["bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rgb.rows.size()));
}

Picture TestPicture(AVPixelFormat format, uint32_t w, uint32_t h)
{
    Picture pic = MakePicture(format, w, h);
    for (int p = 0; p < pic.planeCount; ++p) {
        std::vector<uint8_t>& d = pic.planes[p].data;
        for (size_t i = 0; i < d.size(); ++i) {
            d[i] = uint8_t(i * 2654435761u >> 24);
        }
        if (pic.bytesPerSample == 2) {
            for (size_t i = 1; i < d.size(); i += 2) {
                d[i] &= 3;
            }
        }
    }
    return pic;
}

const Picture& Source(int which)
{
    static const Picture pictures[4] = {
        TestPicture(AV_PIX_FMT_YUV420P, 4032, 3024), TestPicture(AV_PIX_FMT_YUV420P10LE, 4032, 3024),
        TestPicture(AV_PIX_FMT_YUV420P, 12000, 9000), TestPicture(AV_PIX_FMT_YUV420P10LE, 12000, 9000)};
    return pictures[which];
}

std::string Label(int which)
{
    static const char* labels[] = {"12MP 8-bit", "12MP 10-bit", "108MP 8-bit", "108MP 10-bit"};
    return labels[which];
}

// op 0: quarter turn, 1: half turn, 2: imir mode 0 (top-bottom), 3: imir mode 1 (left-right).
void BM_TransformOld(benchmark::State& state)
{
    const Picture& src = Source(int(state.range(0)));
    const int op = int(state.range(1));
    for (auto _ : state) {
        Picture out = op < 2 ? Rotate(src, op == 0 ? 1 : 2) : Mirror(src, unsigned(op - 2));
        benchmark::DoNotOptimize(out.planes[0].data.data());
    }
    state.SetLabel(Label(int(state.range(0))));
}

// The new forms take the picture by value and may reuse it (mirrors and half
// turns work in place); the copy given to them is made outside the timing.
void BM_TransformPlaneOps(benchmark::State& state)
{
    const Picture& src = Source(int(state.range(0)));
    const int op = int(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        Picture in = src;
        state.ResumeTiming();
        Picture out = op < 2 ? RotatePicture(std::move(in), op == 0 ? 1 : 2) : MirrorPicture(std::move(in), unsigned(op - 2));
        benchmark::DoNotOptimize(out.planes[0].data.data());
    }
    state.SetLabel(Label(int(state.range(0))));
}

// What velkor decode does: the transform on the rows of the decoded
// picture, with a worker pool of `threads` (range 2). A quarter turn writes
// a new picture; mirrors and half turns work in place (each iteration on
// what the one before left, which costs the same).
void BM_TransformRows(benchmark::State& state)
{
    const RowPicture base = OwnRows(Picture(Source(int(state.range(0)))));
    const int op = int(state.range(1));
    WorkerPool pool(unsigned(state.range(2)));
    for (auto _ : state) {
        RowPicture in = base; // the row tables, sharing the samples
        RowPicture out;
        if (op < 2) {
            out = RotateRows(std::move(in), op == 0 ? 1 : 2, pool);
        } else {
            MirrorRows(in, unsigned(op - 2), pool);
            out = std::move(in);
        }
        benchmark::DoNotOptimize(out.planes[0].rows.data());
    }
    state.SetLabel(Label(int(state.range(0))));
}

void PngArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"level", "threads"});
    for (int level : {1, 6}) {
        b->Args({level, 1});
        b->Args({level, int(kThreads)});
    }
    b->Args({9, int(kThreads)});
}

void TransformArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"picture", "op"});
    for (int pic = 0; pic < 4; ++pic) {
        for (int op = 0; op < 4; ++op) {
            b->Args({pic, op});
        }
    }
}

BENCHMARK(BM_PngVelkor)->Apply(PngArgs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_PngLibpng)->ArgNames({"level"})->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_TransformOld)->Apply(TransformArgs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_TransformPlaneOps)->Apply(TransformArgs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
BENCHMARK(BM_TransformRows)
    ->Apply([](benchmark::internal::Benchmark* b) {
        b->ArgNames({"picture", "op", "threads"});
        for (int pic = 0; pic < 4; ++pic) {
            for (int op = 0; op < 4; ++op) {
                b->Args({pic, op, 1});
                b->Args({pic, op, int(kThreads)});
            }
        }
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.2);

} // namespace

// 5 repetitions interleaved at random, medians reported, unless the command
// line says otherwise (bench_defaults.h).
int main(int argc, char** argv)
{
    VelkorBench::InitializeInterleaved(argc, argv, 5);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

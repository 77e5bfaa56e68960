// The tool's output components against their peers, with Google Benchmark
// (repetitions interleaved at random, medians reported):
// - the PNG encoder (levels 0 to 9 on one thread, 1, 6 and 9 on N; level 6
//   on one thread also with bands of 128 KiB to 1 MiB) against libpng at
//   the same level with its default filters and strategy; libpng at level 6
//   is heif-convert's setting (libheif's PNG writer keeps libpng's
//   defaults). Input: the RGB of the 12 MP photo-like grid of bench_tool as
//   `velkor decode` produces it (decoded, its default chroma upsampling,
//   nearest). Each encoder's file size is the counter `bytes`.
// - the deflate candidates for the PNG encoder on one thread, on the
//   filtered rows of that picture as the encoder filters them (taken from
//   its level 6 file): zlib at levels 1 to 6 with libpng's strategy
//   (Z_FILTERED; level 6 is heif-convert's and the encoder's before), the
//   default strategy and Z_RLE, level 6 with shorter match chains
//   (deflateTune), ISA-L's igzip levels 1 and 3, libdeflate's levels on the
//   whole rows, and libdeflate in bands of 128 KiB to 1 MiB of samples, each
//   band a stream of its own joined to the next as the encoder joins them
//   (UnfinishDeflateStream, whose walk of each band is part of the time).
//   The compressed size is the counter `bytes`.
// - rotation and mirroring of a 4:2:0 picture (8 and 10 bits), on 12 MP and
//   108 MP: the sample-by-sample transforms (transforms.h, the tool's
//   before), plane_ops on a packed picture on one thread, and the row-table
//   transforms `velkor decode` runs (transforms.h ApplyTransforms on a
//   RowPicture) on one thread and on N.
//
// The 12 MP input is made (x265) into the build folder on first use.

#include <benchmark/benchmark.h>

#include "bench_defaults.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "decode.h"
#include "Heif/HeifDemuxer.h"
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
        const std::string path = std::string(VELKOR_BENCH_DATA_DIR) + "/photo_12mp_4032x3024.heic";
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

// range: level, threads, KiB of samples per band (0: the encoder's choice).
void BM_PngVelkor(benchmark::State& state)
{
    const Rgb& rgb = PhotoRgb();
    PngOptions o;
    o.level = int(state.range(0));
    o.threads = unsigned(state.range(1));
    if (state.range(2) != 0) {
        o.bandRows = uint32_t(std::max<size_t>(1, (size_t(state.range(2)) << 10) / rgb.format.RowBytes()));
    }
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        EncodePng(rgb.format, rgb.rows.data(), rgb.format.RowBytes(), o,
                  [&](const uint8_t*, size_t n) { bytes += n; });
    }
    state.counters["bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(rgb.rows.size()));
}

// The encoder's filtered rows of the photo: the inflated IDAT data of its
// level 6 file.
const std::vector<uint8_t>& FilteredRows()
{
    static const std::vector<uint8_t> rows = [] {
        const Rgb& rgb = PhotoRgb();
        PngOptions o;
        const std::vector<uint8_t> file = EncodePngToMemory(rgb.format, rgb.rows.data(), rgb.format.RowBytes(), o);
        std::vector<uint8_t> z;
        for (size_t at = 8; at + 12 <= file.size();) {
            const uint32_t n = uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | uint32_t(file[at + 2]) << 8 |
                               file[at + 3];
            if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) {
                z.insert(z.end(), file.begin() + long(at + 8), file.begin() + long(at + 8 + n));
            }
            at += 12 + n;
        }
        std::vector<uint8_t> out(size_t(rgb.format.RowBytes() + 1) * rgb.format.height);
        uLongf size = uLongf(out.size());
        if (uncompress(out.data(), &size, z.data(), uLong(z.size())) != Z_OK || size != out.size()) {
            out.clear();
        }
        return out;
    }();
    return rows;
}

enum class Deflater { Zlib, Igzip, Libdeflate };

struct DeflateCandidate {
    const char* name;
    Deflater deflater;
    int level, strategy, chain; // zlib: chain 0 is the level's own
    size_t bandBytes;           // libdeflate: samples per band, 0 for one stream
};
const DeflateCandidate kCandidates[] = {
    {"zlib 6 filtered (libpng, heif-convert)", Deflater::Zlib, 6, Z_FILTERED, 0, 0},
    {"zlib 6 default strategy", Deflater::Zlib, 6, Z_DEFAULT_STRATEGY, 0, 0},
    {"zlib 6 filtered, chain 64", Deflater::Zlib, 6, Z_FILTERED, 64, 0},
    {"zlib 6 filtered, chain 32", Deflater::Zlib, 6, Z_FILTERED, 32, 0},
    {"zlib 5 filtered", Deflater::Zlib, 5, Z_FILTERED, 0, 0},
    {"zlib 4 filtered", Deflater::Zlib, 4, Z_FILTERED, 0, 0},
    {"zlib 3 filtered", Deflater::Zlib, 3, Z_FILTERED, 0, 0},
    {"zlib 1 filtered", Deflater::Zlib, 1, Z_FILTERED, 0, 0},
    {"zlib 6 rle", Deflater::Zlib, 6, Z_RLE, 0, 0},
    {"igzip 1", Deflater::Igzip, 1, 0, 0, 0},
    {"igzip 3", Deflater::Igzip, 3, 0, 0, 0},
    {"libdeflate 1", Deflater::Libdeflate, 1, 0, 0, 0},
    {"libdeflate 2", Deflater::Libdeflate, 2, 0, 0, 0},
    {"libdeflate 4", Deflater::Libdeflate, 4, 0, 0, 0},
    {"libdeflate 5", Deflater::Libdeflate, 5, 0, 0, 0},
    {"libdeflate 6", Deflater::Libdeflate, 6, 0, 0, 0},
    {"libdeflate 7", Deflater::Libdeflate, 7, 0, 0, 0},
    {"libdeflate 8", Deflater::Libdeflate, 8, 0, 0, 0},
    {"libdeflate 9", Deflater::Libdeflate, 9, 0, 0, 0},
    {"libdeflate 10", Deflater::Libdeflate, 10, 0, 0, 0},
    {"libdeflate 12", Deflater::Libdeflate, 12, 0, 0, 0},
    {"libdeflate 6, 128 KiB bands joined", Deflater::Libdeflate, 6, 0, 0, 128 << 10},
    {"libdeflate 7, 128 KiB bands joined", Deflater::Libdeflate, 7, 0, 0, 128 << 10},
    {"libdeflate 7, 256 KiB bands joined", Deflater::Libdeflate, 7, 0, 0, 256 << 10},
    {"libdeflate 7, 1 MiB bands joined", Deflater::Libdeflate, 7, 0, 0, 1 << 20},
};

// The rows deflated by libdeflate, whole or in bands of whole rows joined
// into one stream; returns the bytes, 0 on a failure.
size_t Libdeflate(const DeflateCandidate& c, const std::vector<uint8_t>& in, std::vector<uint8_t>& out)
{
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(c.level);
    if (!compressor) {
        return 0;
    }
    const size_t filteredRow = PhotoRgb().format.RowBytes() + 1;
    const size_t band = c.bandBytes == 0 ? in.size() : std::max<size_t>(1, c.bandBytes / (filteredRow - 1)) * filteredRow;
    size_t total = 0;
    for (size_t at = 0; at < in.size(); at += band) {
        const size_t n = std::min(band, in.size() - at);
        out.resize(libdeflate_deflate_compress_bound(compressor, n));
        const size_t m = libdeflate_deflate_compress(compressor, in.data() + at, n, out.data(), out.size());
        if (m == 0) {
            total = 0;
            break;
        }
        out.resize(m);
        if (at + n < in.size()) {
            UnfinishDeflateStream(out, n);
        }
        total += out.size();
    }
    libdeflate_free_compressor(compressor);
    return total;
}

void BM_DeflateCandidate(benchmark::State& state)
{
    const DeflateCandidate& c = kCandidates[state.range(0)];
    const std::vector<uint8_t>& in = FilteredRows();
    if (in.empty()) {
        state.SkipWithError("no filtered rows");
        return;
    }
    std::vector<uint8_t> out(compressBound(uLong(in.size())) + 65536);
    std::vector<uint8_t> levelBuffer(ISAL_DEF_LVL3_DEFAULT);
    size_t bytes = 0;
    for (auto _ : state) {
        if (c.deflater == Deflater::Libdeflate) {
            bytes = Libdeflate(c, in, out);
            if (bytes == 0) {
                state.SkipWithError("libdeflate failed");
                return;
            }
        } else if (c.deflater == Deflater::Igzip) {
            isal_zstream s;
            isal_deflate_init(&s);
            s.level = uint32_t(c.level);
            s.level_buf = levelBuffer.data();
            s.level_buf_size = uint32_t(levelBuffer.size());
            s.end_of_stream = 1;
            s.next_in = const_cast<uint8_t*>(in.data());
            s.avail_in = uint32_t(in.size());
            s.next_out = out.data();
            s.avail_out = uint32_t(out.size());
            if (isal_deflate(&s) != COMP_OK || s.internal_state.state != ZSTATE_END) {
                state.SkipWithError("igzip failed");
                return;
            }
            bytes = s.total_out;
        } else {
            z_stream z{};
            deflateInit2(&z, c.level, Z_DEFLATED, -15, 8, c.strategy);
            if (c.chain != 0) {
                deflateTune(&z, 8, 16, 128, c.chain); // level 6's but the chain
            }
            z.next_in = const_cast<Bytef*>(in.data());
            z.avail_in = uInt(in.size());
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            const int rc = deflate(&z, Z_FINISH);
            bytes = z.total_out;
            deflateEnd(&z);
            if (rc != Z_STREAM_END) {
                state.SkipWithError("zlib failed");
                return;
            }
        }
    }
    state.SetLabel(c.name);
    state.counters["bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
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
    b->ArgNames({"level", "threads", "band_KiB"});
    for (int level = 0; level <= 9; ++level) {
        b->Args({level, 1, 0});
    }
    for (int level : {1, 6, 9}) {
        b->Args({level, int(kThreads), 0});
    }
    for (int band : {128, 256, 1024}) {
        b->Args({6, 1, band});
    }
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
BENCHMARK(BM_DeflateCandidate)
    ->DenseRange(0, int(sizeof kCandidates / sizeof kCandidates[0]) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.3);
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

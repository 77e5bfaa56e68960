// The bitstream functions side by side with their peers, as one table.
//
// For each operation, stream and input size, every contender runs on the same
// bytes in the same process, interleaved (A B C ... A B C ...) for a number of
// rounds; a round times each contender over enough passes to last about
// 20 ms (at least one pass), and the table gives the median of the rounds'
// throughputs (wall clock; the thread's CPU time beside it), the spread and
// the ratio of ours to each peer.
//
// Operations and what each contender does:
// - Annex B scan: list every NAL unit of the buffer.
//   ours            FindAnnexBNalus into a reserved vector
//   FFmpeg          avpriv_find_start_code called in a loop over the buffer
//                   (how FFmpeg's parsers and h2645 splitter walk start codes),
//                   each start code's position stored into a reserved vector
//   GStreamer       gst_h265_parser_identify_nalu / gst_h264_parser_identify_nalu
//                   walked over the whole buffer (its NAL splitter: finds the
//                   start code, reads the unit header, finds the unit's end),
//                   offset and size stored into a reserved vector
//   memchr 01       memchr for 0x01 from one hit to the next: every start code
//                   ends in that byte, the classic scanner's inner loop
//   read pass       the sum of all 64-bit words of the buffer: how fast one
//                   core reads it at all
// - Length-prefixed scan: list every NAL unit of the same units framed with
//   four-byte length fields (as in MP4), which needs only the length fields.
//   ours            FindMP4Nalus into a reserved vector
//   GStreamer       gst_h265_parser_identify_nalu_hevc / gst_h264_parser_identify_nalu_avc
//                   walked over the whole buffer (reads each length field and
//                   unit header), offset and size stored into a reserved vector
// - RBSP: every unit of the buffer through emulation prevention removal.
//   ours            RemoveEmulationByte per unit (a fresh vector each)
//   plain copy      each unit copied into a fresh std::vector: the allocation
//                   and copy the interface has to make anyway
//   and, for comparison only (AVX2; not on the adversarial inputs), two
//   loops into a buffer kept from call to call, against the same plain copy:
//   a copy-as-you-search removal (each 128-byte block stored and tested,
//   checked to give RemoveEmulationByte's result) and a plain AVX2 store
//   loop; they show what a store loop costs beside glibc's memcpy
//
// Inputs: a 1080p HEVC stream (libx265) and a 1080p H.264 stream (libx264)
// at 8 Mbit/s (VBV 10 Mbit/s, 16 Mbit buffer), 20 s of testsrc2 with mild
// temporal noise, encoded once with ffmpeg into the build tree (or the files
// named by VELKOR_BENCH_HEVC and VELKOR_BENCH_H264). Each is cut to three
// sizes chosen from this machine's caches: half of the per-core L2 and a
// quarter of the L3 (from the middle of the stream), and at least eight
// times the L3 (the stream repeated), so that the data comes from L2, from
// L3 and from memory. With VELKOR_CORPUS set, the corpus's .265 and .264
// files (concatenated per codec) are one more input.
//
// The per-unit vectors of the RBSP rows come from glibc's heap, which by
// default gives freed memory at its top back to the system and takes it again
// with fresh (page-faulting) pages for the next unit; the heap is told to
// keep it (M_TRIM_THRESHOLD, M_MMAP_THRESHOLD), as in a process that has
// run for a while, so that those rows time the copy rather than page faults.
//
// Three adversarial inputs of 16 MiB follow, as a hostile stream would send
// them, to show that no search degrades on them: "zeros" (00 00 01 then
// zero bytes: one unit that is all zeros, where every position passes the
// zero-pair filter), "start codes" (00 00 01 65 repeated: 4 Mi units of one
// byte) and "escapes" (00 00 01 then 00 00 03 00 repeated: one unit with an
// emulation prevention byte every four bytes). GStreamer's walk is left out
// on them (it ends units at runs of zeros differently, so the unit counts
// would not match).
//
// Usage: bench_parsers [--rounds N] [--quick]   (--quick: L2 and L3 only)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "Proc/CodecParsers/H264_HEVC_Common.h"

#if defined(VELKOR_BENCH_HAVE_GST)
#define GST_USE_UNSTABLE_API 1 // the H.265 parser API is marked unstable
#include <gst/codecparsers/gsth264parser.h>
#include <gst/codecparsers/gsth265parser.h>
#endif

// Exported by libavcodec; declared here rather than taken from FFmpeg's private headers.
extern "C" const uint8_t* avpriv_find_start_code(const uint8_t* p, const uint8_t* end, uint32_t* state);

namespace {

using Bytes = std::vector<uint8_t>;
using NaluList = std::vector<std::pair<const uint8_t*, size_t>>;

Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// Machine

std::string ReadLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Size in bytes of the data or unified cache of the given level of CPU 0, or 0.
size_t CacheSize(int level)
{
    for (int index = 0; index < 8; ++index) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index);
        const std::string lv = ReadLine(dir + "/level");
        if (lv.empty()) {
            break;
        }
        const std::string type = ReadLine(dir + "/type");
        if (std::atoi(lv.c_str()) != level || type == "Instruction") {
            continue;
        }
        const std::string size = ReadLine(dir + "/size"); // "512K"
        size_t value = std::strtoull(size.c_str(), nullptr, 10);
        if (size.find('K') != std::string::npos) {
            value *= 1024;
        } else if (size.find('M') != std::string::npos) {
            value *= 1024 * 1024;
        }
        return value;
    }
    return 0;
}

std::string CpuModel()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

std::string SizeText(size_t bytes)
{
    char buf[32];
    if (bytes >= (size_t{1} << 20)) {
        std::snprintf(buf, sizeof(buf), "%.4g MiB", static_cast<double>(bytes) / (1 << 20));
    } else {
        std::snprintf(buf, sizeof(buf), "%.4g KiB", static_cast<double>(bytes) / (1 << 10));
    }
    return buf;
}

// ---------------------------------------------------------------------------
// Streams

Bytes EncodedStream(const char* envName, const std::string& file, const std::string& encoderArgs)
{
    const char* env = std::getenv(envName);
    if (env != nullptr && *env != '\0') {
        Bytes data = ReadAll(env);
        if (data.empty()) {
            std::fprintf(stderr, "%s=%s: cannot read\n", envName, env);
            std::exit(1);
        }
        return data;
    }
    const std::string path = std::string(VELKOR_BENCH_DIR) + "/" + file;
    Bytes data = ReadAll(path);
    if (data.empty()) {
        std::fprintf(stderr, "encoding %s (once; kept in the build tree)\n", path.c_str());
        const std::string command =
            "ffmpeg -loglevel error -y -f lavfi -i 'testsrc2=size=1920x1080:rate=25,noise=alls=4:allf=t' "
            "-frames:v 500 -b:v 8M -maxrate 10M -bufsize 16M " + encoderArgs + " " + path;
        if (std::system(command.c_str()) != 0 || (data = ReadAll(path)).empty()) {
            std::fprintf(stderr, "could not encode %s\n", path.c_str());
            std::exit(1);
        }
    }
    return data;
}

// `size` bytes of the stream: from its first start code after the middle
// when they fit behind it (a mix of P and B pictures rather than the first
// IDR picture), else the whole stream repeated from the start as often as
// needed.
Bytes Cut(const Bytes& stream, size_t size)
{
    size_t from = stream.size() / 2;
    while (from + 3 <= stream.size() && !(stream[from] == 0 && stream[from + 1] == 0 && stream[from + 2] == 1)) {
        ++from;
    }
    if (from + size <= stream.size()) {
        return Bytes(stream.begin() + static_cast<long>(from), stream.begin() + static_cast<long>(from + size));
    }
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        const size_t take = std::min(stream.size(), size - out.size());
        out.insert(out.end(), stream.begin(), stream.begin() + static_cast<long>(take));
    }
    return out;
}

// The corpus files of one extension, concatenated (each is an Annex B stream).
Bytes CorpusStream(const std::string& dir, const std::string& extension)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > extension.size() &&
                name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    Bytes out;
    for (const auto& name : names) {
        const Bytes file = ReadAll(dir + "/" + name);
        out.insert(out.end(), file.begin(), file.end());
    }
    return out;
}

// ---------------------------------------------------------------------------
// Contenders

enum class Codec { HEVC, H264 };

struct Input {
    std::string stream;   // "HEVC", "H.264"
    Codec codec;
    std::string where;    // "L2", "L3", "memory", "corpus"
    Bytes bytes;
    NaluList units;       // as FindAnnexBNalus gives them
    size_t unitBytes = 0; // the units' total size
    Bytes mp4;            // the units (those not empty) with four-byte length fields
    size_t mp4Units = 0;
    bool hostile = false; // an adversarial input: no GStreamer rows
};

// The input and what the contenders need of it: its units, and the same
// units with length fields.
Input MakeInput(const char* stream, Codec codec, const char* where, Bytes bytes)
{
    Input in;
    in.stream = stream;
    in.codec = codec;
    in.where = where;
    in.bytes = std::move(bytes);
    Velkor::Proc::CodecParsers::FindAnnexBNalus(in.bytes.data(), in.bytes.size(), in.units);
    for (const auto& u : in.units) {
        in.unitBytes += u.second;
        if (u.second != 0) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                in.mp4.push_back(static_cast<uint8_t>(u.second >> shift));
            }
            in.mp4.insert(in.mp4.end(), u.first, u.first + u.second);
            ++in.mp4Units;
        }
    }
    return in;
}

// One pass of a contender over an input; returns something that depends on
// all of its work, so that nothing can be left out.
using Pass = std::function<size_t(const Input&)>;

struct Contender {
    std::string name;
    Pass pass;
};

size_t OursScan(const Input& in)
{
    static thread_local NaluList nalus;
    nalus.clear();
    nalus.reserve(1 << 20);
    Velkor::Proc::CodecParsers::FindAnnexBNalus(in.bytes.data(), in.bytes.size(), nalus);
    benchmark::DoNotOptimize(nalus.data());
    return nalus.size();
}

size_t FFmpegScan(const Input& in)
{
    static thread_local std::vector<const uint8_t*> starts;
    starts.clear();
    starts.reserve(1 << 20);
    const uint8_t* p = in.bytes.data();
    const uint8_t* const end = p + in.bytes.size();
    uint32_t state = UINT32_MAX;
    while (p < end) {
        p = avpriv_find_start_code(p, end, &state);
        if ((state & 0xFFFFFF00u) == 0x100u) {
            starts.push_back(p); // the byte after 00 00 01 (or end)
        }
    }
    benchmark::DoNotOptimize(starts.data());
    return starts.size();
}

#if defined(VELKOR_BENCH_HAVE_GST)
template <class Parser, class Unit, class Result>
size_t GstWalk(Parser* parser, Result (*identify)(Parser*, const guint8*, guint, gsize, Unit*), Result ok,
               Result noEnd, const Input& in)
{
    static thread_local std::vector<std::pair<guint, guint>> units;
    units.clear();
    units.reserve(1 << 20);
    guint offset = 0;
    for (;;) {
        Unit nalu{};
        const Result r = identify(parser, in.bytes.data(), offset, in.bytes.size(), &nalu);
        if (r == ok) {
            units.emplace_back(nalu.offset, nalu.size);
            offset = nalu.offset + nalu.size;
        } else if (r == noEnd) {
            units.emplace_back(nalu.offset, static_cast<guint>(in.bytes.size()) - nalu.offset);
            break;
        } else {
            break;
        }
    }
    benchmark::DoNotOptimize(units.data());
    return units.size();
}

// One parser of each kind for the whole run: a new one is a large zeroed
// structure, whose cost would be charged to every pass.
GstH265Parser* H265Parser()
{
    static GstH265Parser* const parser = gst_h265_parser_new();
    return parser;
}

GstH264NalParser* H264Parser()
{
    static GstH264NalParser* const parser = gst_h264_nal_parser_new();
    return parser;
}

size_t GstScan(const Input& in)
{
    if (in.codec == Codec::HEVC) {
        return GstWalk<GstH265Parser, GstH265NalUnit, GstH265ParserResult>(
            H265Parser(), &gst_h265_parser_identify_nalu, GST_H265_PARSER_OK, GST_H265_PARSER_NO_NAL_END, in);
    }
    return GstWalk<GstH264NalParser, GstH264NalUnit, GstH264ParserResult>(
        H264Parser(), &gst_h264_parser_identify_nalu, GST_H264_PARSER_OK, GST_H264_PARSER_NO_NAL_END, in);
}
#endif

size_t OursMp4Scan(const Input& in)
{
    static thread_local NaluList nalus;
    nalus.clear();
    nalus.reserve(1 << 20);
    Velkor::Proc::CodecParsers::FindMP4Nalus<const uint8_t>(in.mp4.data(), in.mp4.size(), nalus, 4);
    benchmark::DoNotOptimize(nalus.data());
    return nalus.size();
}

#if defined(VELKOR_BENCH_HAVE_GST)
template <class Parser, class Unit, class Result>
size_t GstMp4Walk(Parser* parser, Result (*identify)(Parser*, const guint8*, guint, gsize, guint8, Unit*),
                  Result ok, const Input& in)
{
    static thread_local std::vector<std::pair<guint, guint>> units;
    units.clear();
    units.reserve(1 << 20);
    guint offset = 0;
    while (offset < in.mp4.size()) {
        Unit nalu{};
        if (identify(parser, in.mp4.data(), offset, in.mp4.size(), 4, &nalu) != ok) {
            break;
        }
        units.emplace_back(nalu.offset, nalu.size);
        offset = nalu.offset + nalu.size;
    }
    benchmark::DoNotOptimize(units.data());
    return units.size();
}

size_t GstMp4Scan(const Input& in)
{
    if (in.codec == Codec::HEVC) {
        return GstMp4Walk<GstH265Parser, GstH265NalUnit, GstH265ParserResult>(
            H265Parser(), &gst_h265_parser_identify_nalu_hevc, GST_H265_PARSER_OK, in);
    }
    return GstMp4Walk<GstH264NalParser, GstH264NalUnit, GstH264ParserResult>(
        H264Parser(), &gst_h264_parser_identify_nalu_avc, GST_H264_PARSER_OK, in);
}
#endif

size_t MemchrScan(const Input& in)
{
    const uint8_t* p = in.bytes.data();
    const uint8_t* const end = p + in.bytes.size();
    size_t ones = 0;
    while (p < end) {
        const void* q = std::memchr(p, 0x01, static_cast<size_t>(end - p));
        if (q == nullptr) {
            break;
        }
        ++ones;
        p = static_cast<const uint8_t*>(q) + 1;
    }
    return ones;
}

// Sum of the buffer's 64-bit words, four independent accumulators of 256-bit
// registers where the processor has AVX2, so that the loads, not the adds,
// set the pace.
#if defined(__x86_64__)
__attribute__((target("avx2"))) uint64_t SumWordsAvx2(const uint8_t* p, size_t n)
{
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        s0 = _mm256_add_epi64(s0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        s1 = _mm256_add_epi64(s1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
        s2 = _mm256_add_epi64(s2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
        s3 = _mm256_add_epi64(s3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
    }
    const __m256i s = _mm256_add_epi64(_mm256_add_epi64(s0, s1), _mm256_add_epi64(s2, s3));
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
    uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        sum += w;
    }
    return sum;
}
#endif

uint64_t SumWords(const uint8_t* p, size_t n)
{
    uint64_t a = 0, b = 0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        uint64_t w0, w1;
        std::memcpy(&w0, p + i, 8);
        std::memcpy(&w1, p + i + 8, 8);
        a += w0;
        b += w1;
    }
    return a + b;
}

size_t ReadPass(const Input& in)
{
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    const uint64_t sum = avx2 ? SumWordsAvx2(in.bytes.data(), in.bytes.size()) : SumWords(in.bytes.data(), in.bytes.size());
#else
    const uint64_t sum = SumWords(in.bytes.data(), in.bytes.size());
#endif
    benchmark::DoNotOptimize(sum);
    return static_cast<size_t>(sum & 1);
}

size_t OursRbsp(const Input& in)
{
    size_t total = 0;
    for (const auto& u : in.units) {
        std::vector<uint8_t> rbsp = Velkor::Proc::CodecParsers::RemoveEmulationByte(u.first, u.second);
        benchmark::DoNotOptimize(rbsp.data());
        total += rbsp.size();
    }
    return total;
}

#if defined(__x86_64__)
// What a copy-as-you-search removal would cost, for comparison only (the
// module does not use it): each 128-byte block is loaded and stored and
// tested for a pair of zero bytes; only a block that has one is looked at
// closer. The output goes to a buffer kept from call to call, so neither an
// allocation nor the zero-filling of a returned vector is counted: it is
// the loop alone. The plain loop beside it stores the same blocks without
// testing them.
__attribute__((target("avx2"))) uint8_t* CopySearchAvx2(const uint8_t* p, const uint8_t* end, uint8_t* o)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i three = _mm256_set1_epi8(3);
    for (;;) {
        while (end - p >= 128 + 3) {
            __m256i a[4];
            for (int k = 0; k < 4; ++k) {
                a[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * k), a[k]);
            }
            // A zero pair at any of the 128 starts (the byte after each is
            // loaded unaligned, so pairs across lanes and blocks are seen).
            __m256i f = _mm256_or_si256(a[0], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)));
            for (int k = 1; k < 4; ++k) {
                f = _mm256_min_epu8(
                    f, _mm256_or_si256(a[k], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k + 1))));
            }
            int escape = -1;
            if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(f, zero)) != 0) {
                for (int k = 0; k < 4 && escape < 0; ++k) {
                    const uint8_t* q = p + 32 * k;
                    const __m256i x = _mm256_or_si256(
                        _mm256_or_si256(a[k], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1))),
                        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2)), three));
                    for (unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, zero))); m != 0;
                         m &= m - 1) {
                        const int i = __builtin_ctz(m);
                        if (q[i + 3] <= 3) {
                            escape = 32 * k + i;
                            break;
                        }
                    }
                }
            }
            if (escape < 0) {
                p += 128;
                o += 128;
            } else {
                if (escape == 127) {
                    o[128] = p[128]; // the pattern's second zero, beyond the block stored
                }
                o += escape + 2;
                p += escape + 3;
            }
        }
        // The tail byte by byte.
        const uint8_t* q = p;
        while (end - q >= 3 && !(q[0] == 0 && q[1] == 0 && q[2] == 3)) {
            ++q;
        }
        const uint8_t* const stop = end - q < 4 ? end : q[3] > 3 ? q + 4 : q + 2;
        std::memcpy(o, p, static_cast<size_t>(stop - p));
        o += stop - p;
        p = end - q < 4 ? end : q[3] > 3 ? q + 4 : q + 3;
        if (p == end) {
            return o;
        }
    }
}

__attribute__((target("avx2"))) uint8_t* StoreLoopAvx2(const uint8_t* p, const uint8_t* end, uint8_t* o)
{
    for (; end - p >= 128; p += 128, o += 128) {
        for (int k = 0; k < 4; ++k) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * k),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k)));
        }
    }
    std::memcpy(o, p, static_cast<size_t>(end - p));
    return o + (end - p);
}

Bytes& KeptBuffer()
{
    static Bytes buffer;
    return buffer;
}

template <uint8_t* (*Loop)(const uint8_t*, const uint8_t*, uint8_t*)>
size_t LoopRbsp(const Input& in)
{
    Bytes& out = KeptBuffer();
    size_t total = 0;
    for (const auto& u : in.units) {
        if (out.size() < u.second) {
            out.resize(u.second);
        }
        uint8_t* const end = Loop(u.first, u.first + u.second, out.data());
        benchmark::DoNotOptimize(out.data());
        total += static_cast<size_t>(end - out.data());
    }
    return total;
}

// The copy-as-you-search loop gives what RemoveEmulationByte gives.
bool CopySearchAgrees(const Input& in)
{
    Bytes& out = KeptBuffer();
    for (const auto& u : in.units) {
        out.resize(std::max(out.size(), u.second));
        uint8_t* const end = CopySearchAvx2(u.first, u.first + u.second, out.data());
        if (Bytes(out.data(), out.data() + (end - out.data())) != Velkor::Proc::CodecParsers::RemoveEmulationByte(u.first, u.second)) {
            return false;
        }
    }
    return true;
}
#endif

size_t CopyRbsp(const Input& in)
{
    size_t total = 0;
    for (const auto& u : in.units) {
        std::vector<uint8_t> copy(u.first, u.first + u.second);
        benchmark::DoNotOptimize(copy.data());
        total += copy.size();
    }
    return total;
}

// ---------------------------------------------------------------------------
// Measurement

double Seconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Stats {
    double medianWall = 0; // GB/s
    double minWall = 0;
    double maxWall = 0;
    double medianCpu = 0;  // GB/s of thread CPU time
    int passes = 0;        // per round
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Interleaved rounds over all contenders; bytes is what one pass processes.
std::vector<Stats> Measure(const std::vector<Contender>& contenders, const Input& in, size_t bytes, int rounds)
{
    const double target = 0.02;
    std::vector<int> passes;
    for (const auto& c : contenders) {
        const double t0 = Seconds(CLOCK_MONOTONIC);
        benchmark::DoNotOptimize(c.pass(in)); // warm-up, and the pass count
        const double once = Seconds(CLOCK_MONOTONIC) - t0;
        passes.push_back(static_cast<int>(std::clamp(target / std::max(once, 1e-9), 1.0, 100000.0)));
    }
    std::vector<std::vector<double>> wall(contenders.size()), cpu(contenders.size());
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < contenders.size(); ++i) {
            const double w0 = Seconds(CLOCK_MONOTONIC);
            const double c0 = Seconds(CLOCK_THREAD_CPUTIME_ID);
            for (int k = 0; k < passes[i]; ++k) {
                benchmark::DoNotOptimize(contenders[i].pass(in));
            }
            const double c1 = Seconds(CLOCK_THREAD_CPUTIME_ID);
            const double w1 = Seconds(CLOCK_MONOTONIC);
            const double work = static_cast<double>(bytes) * passes[i] / 1e9;
            wall[i].push_back(work / (w1 - w0));
            cpu[i].push_back(work / std::max(c1 - c0, 1e-9));
        }
    }
    std::vector<Stats> out;
    for (size_t i = 0; i < contenders.size(); ++i) {
        Stats s;
        s.medianWall = Median(wall[i]);
        s.minWall = *std::min_element(wall[i].begin(), wall[i].end());
        s.maxWall = *std::max_element(wall[i].begin(), wall[i].end());
        s.medianCpu = Median(cpu[i]);
        s.passes = passes[i];
        out.push_back(s);
    }
    return out;
}

std::string Rate(double gbs)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), gbs >= 10 ? "%.1f" : "%.2f", gbs);
    return buf;
}

struct Row {
    std::string operation, stream, input, peer;
    Stats ours, theirs;
};

// Checks that a peer found what we found, so that no one is timed doing less.
void ExpectSameCount(const char* what, const Input& in, size_t ours, size_t theirs)
{
    if (ours != theirs) {
        std::fprintf(stderr, "%s on %s %s: %zu units, ours %zu; the comparison would be unfair\n", what,
                     in.stream.c_str(), in.where.c_str(), theirs, ours);
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 11;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--quick]\n", argv[0]);
            return 2;
        }
    }

#if defined(__GLIBC__)
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif

    const size_t l2 = CacheSize(2) != 0 ? CacheSize(2) : 512 * 1024;
    const size_t l3 = CacheSize(3) != 0 ? CacheSize(3) : 32 * 1024 * 1024;
    const size_t sizeL2 = l2 / 2;
    const size_t sizeL3 = l3 / 4;
    const size_t sizeMemory = std::max<size_t>(size_t{256} << 20, 8 * l3);

    const Bytes hevc = EncodedStream("VELKOR_BENCH_HEVC", "bench_1080p_8M_vbv_500.265",
                                     "-c:v libx265 -preset veryfast -x265-params log-level=error:pools=6 -f hevc");
    const Bytes h264 = EncodedStream("VELKOR_BENCH_H264", "bench_1080p_8M_vbv_500.264",
                                     "-c:v libx264 -preset veryfast -threads 6 -f h264");

    std::vector<Input> inputs;
    for (const auto& [name, codec, stream] :
         {std::make_tuple("HEVC", Codec::HEVC, &hevc), std::make_tuple("H.264", Codec::H264, &h264)}) {
        inputs.push_back(MakeInput(name, codec, "L2", Cut(*stream, sizeL2)));
        inputs.push_back(MakeInput(name, codec, "L3", Cut(*stream, sizeL3)));
        if (!quick) {
            inputs.push_back(MakeInput(name, codec, "memory", Cut(*stream, sizeMemory)));
        }
    }
    const char* corpus = std::getenv("VELKOR_CORPUS");
    if (corpus != nullptr && *corpus != '\0') {
        Bytes c = CorpusStream(corpus, ".265");
        if (!c.empty()) {
            inputs.push_back(MakeInput("HEVC", Codec::HEVC, "corpus", std::move(c)));
        }
        c = CorpusStream(corpus, ".264");
        if (!c.empty()) {
            inputs.push_back(MakeInput("H.264", Codec::H264, "corpus", std::move(c)));
        }
    }

    // Adversarial inputs (see the head comment).
    const size_t sizeHostile = size_t{16} << 20;
    {
        Bytes zeros(sizeHostile, 0x00);
        zeros[2] = 0x01;
        Bytes startCodes(sizeHostile);
        Bytes escapes(sizeHostile);
        for (size_t i = 0; i < sizeHostile; i += 4) {
            const uint8_t code[4] = {0x00, 0x00, 0x01, 0x65};
            const uint8_t escape[4] = {0x00, 0x00, 0x03, 0x00};
            std::memcpy(startCodes.data() + i, code, 4);
            std::memcpy(escapes.data() + i, escape, 4);
        }
        escapes[2] = 0x01;
        escapes[3] = 0x40;
        for (auto& [name, bytes] : {std::make_pair("zeros", &zeros), std::make_pair("start codes", &startCodes),
                                    std::make_pair("escapes", &escapes)}) {
            Input in = MakeInput(name, Codec::HEVC, "16 MiB", std::move(*bytes));
            in.hostile = true;
            inputs.push_back(std::move(in));
        }
    }

    std::printf("bench_parsers: %s; L2 %s per core, L3 %s; %d interleaved rounds, median of the rounds\n",
                CpuModel().c_str(), SizeText(l2).c_str(), SizeText(l3).c_str(), rounds);
    std::printf("streams: HEVC %s (libx265), H.264 %s (libx264), 1080p 8 Mbit/s\n", SizeText(hevc.size()).c_str(),
                SizeText(h264.size()).c_str());
    std::printf("inputs: L2 = %s and L3 = %s from the middle of the stream, memory = %s (stream repeated), "
                "corpus = the corpus files\n\n",
                SizeText(sizeL2).c_str(), SizeText(sizeL3).c_str(), SizeText(sizeMemory).c_str());

    std::vector<Row> rows;
    for (const auto& in : inputs) {
        std::vector<Contender> scan = {{"FindAnnexBNalus", OursScan},
                                       {"read pass", ReadPass},
                                       {"memchr 01", MemchrScan},
                                       {"FFmpeg avpriv_find_start_code loop", FFmpegScan}};
        ExpectSameCount("FFmpeg loop", in, in.units.size(), FFmpegScan(in));
#if defined(VELKOR_BENCH_HAVE_GST)
        if (!in.hostile) {
            scan.push_back({in.codec == Codec::HEVC ? "GStreamer gst_h265_parser_identify_nalu walk"
                                                    : "GStreamer gst_h264_parser_identify_nalu walk",
                            GstScan});
            ExpectSameCount("GStreamer walk", in, in.units.size(), GstScan(in));
        }
#endif
        const auto s = Measure(scan, in, in.bytes.size(), rounds);
        for (size_t i = 1; i < scan.size(); ++i) {
            rows.push_back({"Annex B scan", in.stream, in.where, scan[i].name, s[0], s[i]});
        }
#if defined(VELKOR_BENCH_HAVE_GST)
        if (!in.hostile) {
            const std::vector<Contender> mp4 = {
                {"FindMP4Nalus", OursMp4Scan},
                {in.codec == Codec::HEVC ? "GStreamer gst_h265_parser_identify_nalu_hevc walk"
                                         : "GStreamer gst_h264_parser_identify_nalu_avc walk",
                 GstMp4Scan}};
            ExpectSameCount("FindMP4Nalus", in, in.mp4Units, OursMp4Scan(in));
            ExpectSameCount("GStreamer length-prefixed walk", in, in.mp4Units, GstMp4Scan(in));
            const auto m = Measure(mp4, in, in.mp4.size(), rounds);
            rows.push_back({"length-prefixed scan", in.stream, in.where, mp4[1].name, m[0], m[1]});
        }
#endif
        std::vector<Contender> rbsp = {{"RemoveEmulationByte", OursRbsp}, {"plain copy", CopyRbsp}};
#if defined(__x86_64__)
        const bool loops = __builtin_cpu_supports("avx2") != 0 && !in.hostile;
        if (loops) {
            if (!CopySearchAgrees(in)) {
                std::fprintf(stderr, "the copy-as-you-search loop disagrees with RemoveEmulationByte\n");
                return 1;
            }
            rbsp.push_back({"copy-as-you-search loop (kept buffer)", LoopRbsp<CopySearchAvx2>});
            rbsp.push_back({"AVX2 store loop (kept buffer)", LoopRbsp<StoreLoopAvx2>});
        }
#endif
        const auto r = Measure(rbsp, in, in.unitBytes, rounds);
        rows.push_back({"RBSP per unit", in.stream, in.where, rbsp[1].name, r[0], r[1]});
        for (size_t i = 2; i < rbsp.size(); ++i) {
            rows.push_back({"RBSP, " + rbsp[i].name, in.stream, in.where, rbsp[1].name, r[i], r[1]});
        }
        std::fprintf(stderr, "%s %s done (%zu bytes, %zu units)\n", in.stream.c_str(), in.where.c_str(),
                     in.bytes.size(), in.units.size());
    }

    std::printf("| operation | stream | input | ours GB/s (CPU) | peer | peer GB/s (CPU) | ours / peer | ours min..max |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const auto& row : rows) {
        std::printf("| %s | %s | %s | %s (%s) | %s | %s (%s) | %.2f | %s..%s |\n", row.operation.c_str(),
                    row.stream.c_str(), row.input.c_str(), Rate(row.ours.medianWall).c_str(),
                    Rate(row.ours.medianCpu).c_str(), row.peer.c_str(), Rate(row.theirs.medianWall).c_str(),
                    Rate(row.theirs.medianCpu).c_str(), row.ours.medianWall / row.theirs.medianWall,
                    Rate(row.ours.minWall).c_str(), Rate(row.ours.maxWall).c_str());
    }
    std::printf("\nours = FindAnnexBNalus for the Annex B scan, FindMP4Nalus for the length-prefixed scan, "
                "RemoveEmulationByte for RBSP; GB/s = 10^9 input bytes per second of wall time (of the thread's "
                "CPU time in brackets), median of %d rounds. The length-prefixed walks read only the length "
                "fields and unit headers, hence their figures far above the read pass.\n",
                rounds);
    return 0;
}

// Packet framing conversion over every packet of a real 1080p clip, side by
// side with FFmpeg on the same packets.
//
// MP4 to Annex B (H.264 and HEVC):
//   - BM_Ours_InPlace: InplaceConvertMP4ToAnnexB on every packet (length
//     fields overwritten, nothing allocated or copied);
//   - BM_Ours_Mp4toAnnexB: Mp4toAnnexB on every packet: key frames become a
//     new packet with the configuration in front, the others are converted
//     in place;
//   - BM_FFmpeg_Mp4toAnnexBFilter: FFmpeg's h264_mp4toannexb /
//     hevc_mp4toannexb bitstream filter on every packet, each packet
//     referenced (av_packet_ref, no copy) before it is sent; the filter
//     builds a new packet for each (and inserts the configuration before
//     IDR/IRAP pictures), and its allocations are timed with it.
// Annex B to MP4:
//   - BM_Ours_AnnexBtoMp4: AnnexBtoMp4 with 4-byte lengths on every packet
//     of the Annex B form of the clip;
//   - BM_Reference_StartCodeLoop: the same work written over libavcodec's
//     exported start-code search avpriv_find_start_code (the search FFmpeg's
//     own Annex B to MP4 conversion, ff_nal_parse_units, is built on but
//     which libavformat does not export): list the units, size the output,
//     allocate one packet, write 4-byte lengths and the units, copy the
//     properties.
//
// The in-place conversions change their packets, so before every iteration
// (with the timer paused) the length fields are written back; only those
// few bytes are touched, so no side gets its data brought into the cache.
//
// The clips are 1080p, 10 Mbit/s, 125 frames at 25 fps with a key frame
// every 2 s, encoded once by ffmpeg with libx264 and libx265 into the build
// tree; VELKOR_BENCH_H264_MP4 and VELKOR_BENCH_HEVC_MP4 name other files.
//
// main() defaults to 10 repetitions in random interleaving with aggregates
// only: read the medians, for wall (Time) and CPU time.

#include <benchmark/benchmark.h>

#include "bench_defaults.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "Conf/FormatCodecVideo.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"

// Exported by libavcodec; declared here rather than taken from FFmpeg's private headers.
extern "C" const uint8_t* avpriv_find_start_code(const uint8_t* p, const uint8_t* end, uint32_t* state);

namespace {

namespace CP = Velkor::Proc::CodecParsers;
using Velkor::SP;
using Velkor::Proc::IDataPacket;

enum Codec { H264 = 0, HEVC = 1 };

struct Clip {
    std::string path;
    AVCodecParameters* par = nullptr;
    std::vector<AVPacket*> packets;           // as demuxed, for the filter
    std::vector<SP<IDataPacket>> ours;        // copies, converted in place by our side
    std::vector<std::vector<std::pair<size_t, uint32_t>>> fields; // (offset, length) of every field, per packet
    std::vector<SP<IDataPacket>> annexB;      // the Annex B form, for the Annex B to MP4 side
    std::vector<AVPacket*> annexBAv;          // the same as FFmpeg packets
    SP<const Velkor::IBlob> header;
    std::string codecId;
    size_t bytes = 0;
    size_t keyFrames = 0;
};

std::string Generate(Codec codec)
{
    const char* env = std::getenv(codec == H264 ? "VELKOR_BENCH_H264_MP4" : "VELKOR_BENCH_HEVC_MP4");
    if (env != nullptr && *env != '\0') {
        return env;
    }
    const std::string path = std::string(VELKOR_BENCH_DIR) + (codec == H264 ? "/framing_1080p.h264.mp4"
                                                                              : "/framing_1080p.hevc.mp4");
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) {
        return path;
    }
    const std::string encoder = codec == H264 ? "-c:v libx264 -preset veryfast -bf 3"
                                              : "-c:v libx265 -preset ultrafast -x265-params log-level=error";
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 125 "
        "-vf noise=alls=12:allf=t -pix_fmt yuv420p " + encoder +
        " -b:v 10M -maxrate 12M -bufsize 20M -g 50 " + path + ".tmp.mp4 && mv " + path + ".tmp.mp4 " + path;
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "could not generate %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

SP<IDataPacket> Wrap(const AVPacket* p)
{
    AVPacket* copy = Velkor::Proc::CreatePacket(static_cast<size_t>(p->size));
    std::memcpy(copy->data, p->data, static_cast<size_t>(p->size));
    av_packet_copy_props(copy, p);
    return Velkor::Proc::DataPacketFF::Create(copy, Velkor::MEDIA_TYPE_VIDEO, p->pts, p->dts, p->duration);
}

AVPacket* ToAv(const SP<IDataPacket>& p)
{
    AVPacket* out = av_packet_alloc();
    av_packet_ref(out, p->GetAVPacket());
    return out;
}

Clip& GetClip(Codec codec)
{
    static Clip clips[2];
    Clip& c = clips[codec];
    if (!c.path.empty()) {
        return c;
    }
    c.path = Generate(codec);
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, c.path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(format, nullptr) < 0) {
        std::fprintf(stderr, "can't read %s\n", c.path.c_str());
        std::exit(1);
    }
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    c.par = avcodec_parameters_alloc();
    avcodec_parameters_copy(c.par, format->streams[stream]->codecpar);
    for (;;) {
        AVPacket* p = av_packet_alloc();
        if (av_read_frame(format, p) < 0) {
            av_packet_free(&p);
            break;
        }
        if (p->stream_index != stream) {
            av_packet_free(&p);
            continue;
        }
        c.packets.push_back(p);
        c.bytes += static_cast<size_t>(p->size);
        c.keyFrames += (p->flags & AV_PKT_FLAG_KEY) != 0 ? 1 : 0;
    }
    avformat_close_input(&format);

    c.header = Velkor::BlobFF::Create(c.par->extradata, static_cast<size_t>(c.par->extradata_size));
    c.codecId = codec == H264 ? Velkor::Conf::IFormatCodecVideo::CODEC_ID_H264
                              : Velkor::Conf::IFormatCodecVideo::CODEC_ID_HEVC;
    for (const AVPacket* p : c.packets) {
        c.ours.push_back(Wrap(p));
        std::vector<std::pair<const uint8_t*, size_t>> units;
        CP::FindMP4Nalus<const uint8_t>(p->data, static_cast<size_t>(p->size), units, 4);
        std::vector<std::pair<size_t, uint32_t>> f;
        for (const auto& u : units) {
            f.emplace_back(static_cast<size_t>(u.first - p->data) - 4, static_cast<uint32_t>(u.second));
        }
        c.fields.push_back(std::move(f));
        c.annexB.push_back(CP::Mp4toAnnexB(Wrap(p), 4, c.header, c.codecId));
        c.annexBAv.push_back(ToAv(c.annexB.back()));
    }
    std::fprintf(stderr, "%s: %zu packets (%zu key), %zu bytes, %dx%d\n", c.path.c_str(), c.packets.size(),
                 c.keyFrames, c.bytes, c.par->width, c.par->height);
    return c;
}

// Writes the original length fields back into our packets.
void RestoreLengths(Clip& c)
{
    for (size_t i = 0; i < c.ours.size(); ++i) {
        uint8_t* data = c.ours[i]->GetAVPacket()->data;
        for (const auto& f : c.fields[i]) {
            const uint8_t field[4] = {static_cast<uint8_t>(f.second >> 24), static_cast<uint8_t>(f.second >> 16),
                                      static_cast<uint8_t>(f.second >> 8), static_cast<uint8_t>(f.second)};
            std::memcpy(data + f.first, field, 4);
        }
    }
}

void Counters(benchmark::State& state, const Clip& c)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.packets.size()));
}

void BM_Ours_InPlace(benchmark::State& state, Codec codec)
{
    Clip& c = GetClip(codec);
    for (auto _ : state) {
        state.PauseTiming();
        RestoreLengths(c);
        state.ResumeTiming();
        for (const SP<IDataPacket>& p : c.ours) {
            benchmark::DoNotOptimize(CP::InplaceConvertMP4ToAnnexB(p, 4).get());
        }
    }
    Counters(state, c);
}

void BM_Ours_Mp4toAnnexB(benchmark::State& state, Codec codec)
{
    Clip& c = GetClip(codec);
    size_t outBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RestoreLengths(c);
        outBytes = 0;
        state.ResumeTiming();
        for (const SP<IDataPacket>& p : c.ours) {
            const SP<IDataPacket> out = CP::Mp4toAnnexB(p, 4, c.header, c.codecId);
            outBytes += static_cast<size_t>(out->GetSize());
        }
    }
    Counters(state, c);
    state.counters["out_bytes"] = static_cast<double>(outBytes);
}

void BM_FFmpeg_Mp4toAnnexBFilter(benchmark::State& state, Codec codec)
{
    Clip& c = GetClip(codec);
    const AVBitStreamFilter* filter = av_bsf_get_by_name(codec == H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb");
    AVBSFContext* bsf = nullptr;
    if (filter == nullptr || av_bsf_alloc(filter, &bsf) < 0 || avcodec_parameters_copy(bsf->par_in, c.par) < 0 ||
        av_bsf_init(bsf) < 0) {
        state.SkipWithError("can't set up the filter");
        return;
    }
    AVPacket* in = av_packet_alloc();
    AVPacket* out = av_packet_alloc();
    size_t outBytes = 0;
    for (auto _ : state) {
        outBytes = 0;
        for (const AVPacket* p : c.packets) {
            av_packet_ref(in, p);
            if (av_bsf_send_packet(bsf, in) < 0) {
                state.SkipWithError("filter refused a packet");
                break;
            }
            while (av_bsf_receive_packet(bsf, out) == 0) {
                outBytes += static_cast<size_t>(out->size);
                av_packet_unref(out);
            }
        }
    }
    av_packet_free(&in);
    av_packet_free(&out);
    av_bsf_free(&bsf);
    Counters(state, c);
    state.counters["out_bytes"] = static_cast<double>(outBytes);
}

void BM_Ours_AnnexBtoMp4(benchmark::State& state, Codec codec)
{
    Clip& c = GetClip(codec);
    size_t outBytes = 0;
    for (auto _ : state) {
        outBytes = 0;
        for (const SP<IDataPacket>& p : c.annexB) {
            const SP<IDataPacket> out = CP::AnnexBtoMp4(p, 4);
            outBytes += static_cast<size_t>(out->GetSize());
        }
    }
    Counters(state, c);
    state.counters["out_bytes"] = static_cast<double>(outBytes);
}

void BM_Reference_StartCodeLoop(benchmark::State& state, Codec codec)
{
    Clip& c = GetClip(codec);
    std::vector<std::pair<const uint8_t*, const uint8_t*>> units;
    units.reserve(256);
    size_t outBytes = 0;
    for (auto _ : state) {
        outBytes = 0;
        for (const AVPacket* p : c.annexBAv) {
            units.clear();
            // avpriv_find_start_code returns the position after the byte
            // that follows 00 00 01, with the last four bytes in its state.
            const uint8_t* const end = p->data + p->size;
            uint32_t sc = UINT32_MAX;
            const uint8_t* q = avpriv_find_start_code(p->data, end, &sc);
            while ((sc & 0xFFFFFF00u) == 0x100u) {
                const uint8_t* const start = q - 1; // the unit's header byte
                const uint8_t* const next = avpriv_find_start_code(q, end, &sc);
                const bool more = (sc & 0xFFFFFF00u) == 0x100u;
                const uint8_t* stop = more ? next - 4 : end;
                while (stop > start && stop[-1] == 0) {
                    --stop; // the zero bytes before the next start code
                }
                units.emplace_back(start, stop);
                q = next;
            }
            size_t total = 0;
            for (const auto& u : units) {
                total += 4 + static_cast<size_t>(u.second - u.first);
            }
            AVPacket* out = av_packet_alloc();
            av_new_packet(out, static_cast<int>(total));
            uint8_t* w = out->data;
            for (const auto& u : units) {
                const uint32_t n = static_cast<uint32_t>(u.second - u.first);
                w[0] = static_cast<uint8_t>(n >> 24);
                w[1] = static_cast<uint8_t>(n >> 16);
                w[2] = static_cast<uint8_t>(n >> 8);
                w[3] = static_cast<uint8_t>(n);
                std::memcpy(w + 4, u.first, n);
                w += 4 + n;
            }
            av_packet_copy_props(out, p);
            outBytes += static_cast<size_t>(out->size);
            av_packet_free(&out);
        }
    }
    Counters(state, c);
    state.counters["out_bytes"] = static_cast<double>(outBytes);
}

} // namespace

// 10 repetitions interleaved at random, medians reported (bench_defaults.h).
int main(int argc, char** argv)
{
    av_log_set_level(AV_LOG_ERROR);
    VelkorBench::InitializeInterleaved(argc, argv, 10);
    using Function = void (*)(benchmark::State&, Codec);
    const std::pair<const char*, Function> functions[] = {
        {"BM_Ours_InPlace", BM_Ours_InPlace},
        {"BM_Ours_Mp4toAnnexB", BM_Ours_Mp4toAnnexB},
        {"BM_FFmpeg_Mp4toAnnexBFilter", BM_FFmpeg_Mp4toAnnexBFilter},
        {"BM_Ours_AnnexBtoMp4", BM_Ours_AnnexBtoMp4},
        {"BM_Reference_StartCodeLoop", BM_Reference_StartCodeLoop},
    };
    for (const Codec codec : {H264, HEVC}) {
        for (const auto& f : functions) {
            const std::string name = std::string(f.first) + (codec == H264 ? "/h264" : "/hevc");
            benchmark::RegisterBenchmark(name.c_str(), f.second, codec)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

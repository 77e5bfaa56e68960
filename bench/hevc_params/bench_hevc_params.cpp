// HEVCDecodeVPS / HEVCDecodeSPS beside GStreamer's H.265 parsers, and
// HEVC_Extradata_AnnexBtoHvcC beside FFmpeg's MP4 muxer, on the parameter
// sets of a real stream: the Annex B extradata (VPS, SPS with VUI, PPS) that
// libavformat's hevc demuxer gives for a 1920x1080 Main 10 clip encoded once
// with ffmpeg/libx265 into the build tree (or the file VELKOR_BENCH_HEVC).
//
// What each side does per iteration, on the same bytes:
//   ours, VPS/SPS: find the first unit of the type in the Annex B buffer,
//     remove emulation prevention, decode the record's fields (the SPS up to
//     the bit depths, the VPS up to the end of profile_tier_level).
//   GStreamer: gst_h265_parser_identify_nalu from the start of the buffer
//     until the unit is found, then gst_h265_parser_parse_vps / _sps (with
//     parse_vui_params FALSE, the nearest to our work; GStreamer still reads
//     the whole SPS up to the VUI, and the whole VPS). The parser object is
//     made once, outside the loop. A second SPS row parses the VUI too.
//   ours, hvcC: decode VPS and SPS, list the units, write the record into a
//     new blob.
//   FFmpeg: its hvcC writer (ff_isom_write_hvcc) is internal to libavformat,
//     so the MP4 muxer's avformat_write_header is timed instead, with
//     movflags empty_moov (so that the header holds the moov and its hvcC)
//     into a dynamic memory AVIOContext: output context, one HEVC stream
//     with this extradata, the header write (ftyp, moov, which converts the
//     Annex B extradata to hvcC), and freeing it all. That is more work than
//     the hvcC alone; the figure is an upper bound for FFmpeg's writer.
//
// Run with repetitions and random interleaving (the defaults of main below),
// and read the medians.

#include <benchmark/benchmark.h>

#include "bench_defaults.h"

#define GST_USE_UNSTABLE_API 1
#include <gst/codecparsers/gsth265parser.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "Proc/Interfaces/Blob.h"

using namespace Velkor::Proc::CodecParsers;

namespace {

std::vector<uint8_t> DemuxedExtradata(const std::string& path)
{
    std::vector<uint8_t> out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) {
        return out;
    }
    if (avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->nb_streams > 0 &&
        ctx->streams[0]->codecpar->extradata != nullptr) {
        const AVCodecParameters* par = ctx->streams[0]->codecpar;
        out.assign(par->extradata, par->extradata + par->extradata_size);
    }
    avformat_close_input(&ctx);
    return out;
}

const std::vector<uint8_t>& Extradata()
{
    static const std::vector<uint8_t> data = [] {
        const char* env = std::getenv("VELKOR_BENCH_HEVC");
        std::string path = env != nullptr && *env != '\0' ? env : "";
        if (path.empty()) {
            path = std::string(VELKOR_BENCH_DIR) + "/bench_params_1080p_main10.265";
            std::ifstream probe(path);
            if (!probe.good()) {
                const std::string command =
                    "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 3 "
                    "-c:v libx265 -pix_fmt yuv420p10le -preset ultrafast "
                    "-x265-params log-level=error:hrd=1:vbv-bufsize=20000:vbv-maxrate=10000 "
                    "-color_primaries bt709 -color_trc bt709 -colorspace bt709 -f hevc " +
                    path + " </dev/null";
                if (std::system(command.c_str()) != 0) {
                    std::fprintf(stderr, "could not generate %s\n", path.c_str());
                    std::exit(1);
                }
            }
        }
        std::vector<uint8_t> extradata = DemuxedExtradata(path);
        if (extradata.empty()) {
            std::fprintf(stderr, "no extradata in %s\n", path.c_str());
            std::exit(1);
        }
        std::fprintf(stderr, "extradata of %s: %zu bytes\n", path.c_str(), extradata.size());
        return extradata;
    }();
    return data;
}

// GStreamer: identify units from the start until one of the type is found.
bool GstFind(GstH265Parser* parser, const std::vector<uint8_t>& d, GstH265NalUnitType type, GstH265NalUnit& nalu)
{
    guint offset = 0;
    for (;;) {
        const GstH265ParserResult r = gst_h265_parser_identify_nalu(parser, d.data(), offset, d.size(), &nalu);
        if (r != GST_H265_PARSER_OK && r != GST_H265_PARSER_NO_NAL_END) {
            return false;
        }
        if (nalu.type == type) {
            return true;
        }
        if (r == GST_H265_PARSER_NO_NAL_END) {
            return false;
        }
        offset = nalu.offset + nalu.size;
    }
}

void BM_Ours_HEVCDecodeVPS(benchmark::State& state)
{
    const auto& d = Extradata();
    for (auto _ : state) {
        HEVC_VPS vps;
        HEVCDecodeVPS(d.data(), d.size(), vps);
        benchmark::DoNotOptimize(vps);
    }
}

void BM_Gst_ParseVPS(benchmark::State& state)
{
    const auto& d = Extradata();
    GstH265Parser* parser = gst_h265_parser_new();
    for (auto _ : state) {
        GstH265NalUnit nalu;
        GstH265VPS vps;
        if (!GstFind(parser, d, GST_H265_NAL_VPS, nalu) ||
            gst_h265_parser_parse_vps(parser, &nalu, &vps) != GST_H265_PARSER_OK) {
            state.SkipWithError("GStreamer could not parse the VPS");
            break;
        }
        benchmark::DoNotOptimize(vps);
    }
    gst_h265_parser_free(parser);
}

void BM_Ours_HEVCDecodeSPS(benchmark::State& state)
{
    const auto& d = Extradata();
    for (auto _ : state) {
        HEVC_SPS sps;
        HEVCDecodeSPS(d.data(), d.size(), sps);
        benchmark::DoNotOptimize(sps);
    }
}

void GstParseSps(benchmark::State& state, gboolean parseVui)
{
    const auto& d = Extradata();
    GstH265Parser* parser = gst_h265_parser_new();
    // The SPS refers to its VPS; parse that once, as a stream parser would have.
    GstH265NalUnit vpsNalu;
    GstH265VPS vps;
    if (GstFind(parser, d, GST_H265_NAL_VPS, vpsNalu)) {
        gst_h265_parser_parse_vps(parser, &vpsNalu, &vps);
    }
    auto* sps = static_cast<GstH265SPS*>(g_malloc0(sizeof(GstH265SPS)));
    for (auto _ : state) {
        GstH265NalUnit nalu;
        if (!GstFind(parser, d, GST_H265_NAL_SPS, nalu) ||
            gst_h265_parser_parse_sps(parser, &nalu, sps, parseVui) != GST_H265_PARSER_OK) {
            state.SkipWithError("GStreamer could not parse the SPS");
            break;
        }
        benchmark::DoNotOptimize(sps);
        benchmark::ClobberMemory();
    }
    g_free(sps);
    gst_h265_parser_free(parser);
}

void BM_Gst_ParseSPS_NoVUI(benchmark::State& state)
{
    GstParseSps(state, FALSE);
}

void BM_Gst_ParseSPS_WithVUI(benchmark::State& state)
{
    GstParseSps(state, TRUE);
}

void BM_Ours_AnnexBtoHvcC(benchmark::State& state)
{
    const auto& d = Extradata();
    const Velkor::SP<const Velkor::IBlob> in = Velkor::BlobFF::Create(d.data(), d.size());
    size_t size = 0;
    for (auto _ : state) {
        const Velkor::SP<const Velkor::IBlob> record = HEVC_Extradata_AnnexBtoHvcC(in);
        size = record->GetSize();
        benchmark::DoNotOptimize(record->GetData());
    }
    state.counters["record_bytes"] = static_cast<double>(size);
}

void BM_FFmpeg_Mp4HeaderWithHvcC(benchmark::State& state)
{
    const auto& d = Extradata();
    int written = 0;
    for (auto _ : state) {
        AVFormatContext* oc = nullptr;
        avformat_alloc_output_context2(&oc, nullptr, "mp4", nullptr);
        AVStream* st = avformat_new_stream(oc, nullptr);
        st->time_base = AVRational{1, 25};
        AVCodecParameters* par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_HEVC;
        par->width = 1920;
        par->height = 1080;
        par->extradata = static_cast<uint8_t*>(av_mallocz(d.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(par->extradata, d.data(), d.size());
        par->extradata_size = static_cast<int>(d.size());
        avio_open_dyn_buf(&oc->pb);
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "movflags", "empty_moov", 0);
        const int r = avformat_write_header(oc, &opts);
        av_dict_free(&opts);
        uint8_t* buf = nullptr;
        written = avio_close_dyn_buf(oc->pb, &buf);
        oc->pb = nullptr;
        av_free(buf);
        avformat_free_context(oc);
        if (r < 0) {
            state.SkipWithError("avformat_write_header failed");
            break;
        }
    }
    state.counters["header_bytes"] = static_cast<double>(written);
}

} // namespace

BENCHMARK(BM_Ours_HEVCDecodeVPS)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Gst_ParseVPS)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Ours_HEVCDecodeSPS)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Gst_ParseSPS_NoVUI)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Gst_ParseSPS_WithVUI)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Ours_AnnexBtoHvcC)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_FFmpeg_Mp4HeaderWithHvcC)->Unit(benchmark::kNanosecond);

// 10 repetitions interleaved at random, medians reported (bench_defaults.h).
int main(int argc, char** argv)
{
    av_log_set_level(AV_LOG_ERROR);
    VelkorBench::InitializeInterleaved(argc, argv, 10);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

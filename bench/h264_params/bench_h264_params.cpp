// H.264 parameter-set decoding, slice typing and PTS restoration on real
// streams, each next to a peer doing the same job in the same run:
//
// - DecodeSPS / DecodePPS against GStreamer's gst_h264_parser_identify_nalu
//   + gst_h264_parser_parse_sps / _parse_pps on the same Annex B extradata
//   (SPS then PPS): both sides find the unit in the buffer, remove the
//   emulation prevention bytes and parse it (GStreamer also derives the
//   picture size, crop rectangle and frame rate, and keeps the result in
//   its parser). The PPS parse of GStreamer needs the SPS parsed once in the
//   same parser, done before timing.
// - GetH264Type over every packet of an MP4 clip (length-prefixed, and the
//   same packets as Annex B), next to libavcodec's h264 parser
//   (av_parser_parse2 with complete frames), which also reads the slice
//   header of each packet to give its picture type but parses the whole
//   header and every SEI, so it is a reference, not a like-for-like peer.
// - H264PTSRestorer: every packet pushed and pulled, no peer (FFmpeg has no
//   equivalent that works from decoding times alone).
//
// The two sides of each comparison are registered alternately (ours, peer,
// ours, peer, ...) so that machine drift falls on both; at the end the
// median of the repetitions is printed for each, wall and CPU time.
//
// Inputs are encoded once with ffmpeg/libx264 into the build tree; the
// corpus's B024.264 joins the parameter-set inputs when VELKOR_CORPUS is set.

#include <benchmark/benchmark.h>

#define GST_USE_UNSTABLE_API 1 // the H.264 parser API is marked unstable
#include <gst/codecparsers/gsth264parser.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataPacket.h"

using namespace Velkor::Proc::CodecParsers;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int REPETITIONS = 7;

Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An MP4 encoded once with ffmpeg/libx264 from the testsrc2 pattern.
std::string Clip(const std::string& name, const std::string& options)
{
    const std::string path = std::string(VELKOR_BENCH_DIR) + "/" + name + ".mp4";
    if (ReadAll(path).empty()) {
        const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=" + options +
                                    " -f mp4 " + path;
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "could not generate %s\n", path.c_str());
            std::exit(1);
        }
    }
    return path;
}

struct Packets {
    Bytes extradataAnnexB; // SPS then PPS, each behind 00 00 00 01
    size_t lengthSize = 0;
    std::vector<Velkor::SP<const Velkor::Proc::IDataPacket>> mp4;
    std::vector<Velkor::SP<const Velkor::Proc::IDataPacket>> annexB;
    AVCodecParameters* par = nullptr;
};

Packets Demux(const std::string& path)
{
    Packets out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    avformat_find_stream_info(fmt, nullptr);
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    out.par = avcodec_parameters_alloc();
    avcodec_parameters_copy(out.par, fmt->streams[index]->codecpar);
    const auto record = Velkor::BlobFF::Create(out.par->extradata, static_cast<size_t>(out.par->extradata_size));
    const auto annexB = H264_Extradata_Mp4toAnnexB(record);
    out.extradataAnnexB.assign(annexB->GetData(), annexB->GetData() + annexB->GetSize());
    out.lengthSize = GetAvccNALULengthSize(record->GetData(), record->GetSize());
    if (out.lengthSize != 4) {
        std::fprintf(stderr, "%s: expected 4-byte length fields\n", path.c_str());
        std::exit(1);
    }
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(fmt, packet) == 0) {
        if (packet->stream_index == index) {
            out.mp4.push_back(Velkor::Proc::DataPacketFF::Create(av_packet_clone(packet), Velkor::MEDIA_TYPE_VIDEO,
                                                                  packet->pts, packet->dts, packet->duration));
            // The same packet as Annex B, on a private copy of the payload.
            AVPacket* copy = av_packet_clone(packet);
            av_packet_make_writable(copy);
            for (int pos = 0; pos + 4 <= copy->size;) { // 4-byte length fields become 00 00 00 01
                const int length = (copy->data[pos] << 24) | (copy->data[pos + 1] << 16) |
                                   (copy->data[pos + 2] << 8) | copy->data[pos + 3];
                copy->data[pos] = copy->data[pos + 1] = copy->data[pos + 2] = 0;
                copy->data[pos + 3] = 1;
                pos += 4 + length;
            }
            out.annexB.push_back(Velkor::Proc::DataPacketFF::Create(copy, Velkor::MEDIA_TYPE_VIDEO, packet->pts,
                                                                     packet->dts, packet->duration));
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&fmt);
    return out;
}

// The 1080p High-profile clip with VUI, timing and NAL HRD parameters:
// the parameter sets a broadcast or camera stream carries.
const Packets& Hd()
{
    static const Packets p = Demux(Clip("bench_h264_1080p_hrd",
                                        "size=1920x1080:rate=25 -frames:v 250 -c:v libx264 -preset fast -b:v 6M "
                                        "-maxrate 8M -bufsize 8M -x264-params nal-hrd=vbr:bframes=3:b-pyramid=none "
                                        "-colorspace bt709 -color_primaries bt709 -color_trc bt709"));
    return p;
}

const Packets& Small()
{
    static const Packets p = Demux(Clip("bench_h264_cif_baseline", "size=352x288:rate=30 -frames:v 10 -c:v libx264 "
                                                                    "-profile:v baseline -preset medium"));
    return p;
}

const Packets& High444()
{
    static const Packets p = Demux(Clip("bench_h264_720p_444_10", "size=1280x720:rate=50 -frames:v 10 -c:v libx264 "
                                                                   "-pix_fmt yuv444p10le -preset medium"));
    return p;
}

std::map<std::string, Bytes>& ParameterSetInputs()
{
    static std::map<std::string, Bytes> inputs = [] {
        std::map<std::string, Bytes> m;
        m["1080p_high_vui_hrd"] = Hd().extradataAnnexB;
        m["cif_baseline"] = Small().extradataAnnexB;
        m["720p_high444_10bit"] = High444().extradataAnnexB;
        const char* corpus = std::getenv("VELKOR_CORPUS");
        if (corpus != nullptr && *corpus != '\0') {
            const Bytes b = ReadAll(std::string(corpus) + "/B024.264");
            // The stream's leading parameter sets, up to its first slice.
            std::vector<std::pair<const uint8_t*, size_t>> units;
            FindAnnexBNalus(b.data(), b.size(), units);
            Bytes ps;
            for (const auto& u : units) {
                const unsigned t = u.first[0] & 0x1F;
                if (t == 7 || t == 8) {
                    ps.insert(ps.end(), {0, 0, 0, 1});
                    ps.insert(ps.end(), u.first, u.first + u.second);
                }
            }
            if (!ps.empty()) {
                m["corpus_B024_high"] = ps;
            }
        }
        return m;
    }();
    return inputs;
}

void OursSps(benchmark::State& state, const Bytes* in)
{
    SPS_decoded sps;
    for (auto _ : state) {
        DecodeSPS(in->data(), in->size(), sps);
        benchmark::DoNotOptimize(sps.pic_width_in_mbs_minus1);
    }
}

void GstSps(benchmark::State& state, const Bytes* in)
{
    GstH264NalParser* parser = gst_h264_nal_parser_new();
    GstH264SPS sps;
    for (auto _ : state) {
        GstH264NalUnit nalu;
        gst_h264_parser_identify_nalu(parser, in->data(), 0, static_cast<gsize>(in->size()), &nalu);
        if (gst_h264_parser_parse_sps(parser, &nalu, &sps) != GST_H264_PARSER_OK) {
            state.SkipWithError("GStreamer could not parse the SPS");
            break;
        }
        benchmark::DoNotOptimize(sps.pic_width_in_mbs_minus1);
        gst_h264_sps_clear(&sps);
    }
    gst_h264_nal_parser_free(parser);
}

void OursPps(benchmark::State& state, const Bytes* in)
{
    PPS_decoded pps;
    for (auto _ : state) {
        DecodePPS(in->data(), in->size(), pps);
        benchmark::DoNotOptimize(pps.pic_init_qp_minus26);
    }
}

void GstPps(benchmark::State& state, const Bytes* in)
{
    GstH264NalParser* parser = gst_h264_nal_parser_new();
    GstH264NalUnit spsUnit;
    gst_h264_parser_identify_nalu(parser, in->data(), 0, static_cast<gsize>(in->size()), &spsUnit);
    GstH264SPS sps;
    gst_h264_parser_parse_sps(parser, &spsUnit, &sps);
    gst_h264_sps_clear(&sps);
    GstH264PPS pps;
    for (auto _ : state) {
        // Like DecodePPS, find the PPS behind the SPS, then parse it.
        GstH264NalUnit nalu;
        gst_h264_parser_identify_nalu(parser, in->data(), 0, static_cast<gsize>(in->size()), &nalu);
        gst_h264_parser_identify_nalu(parser, in->data(), nalu.offset + nalu.size, static_cast<gsize>(in->size()),
                                      &nalu);
        if (gst_h264_parser_parse_pps(parser, &nalu, &pps) != GST_H264_PARSER_OK) {
            state.SkipWithError("GStreamer could not parse the PPS");
            break;
        }
        benchmark::DoNotOptimize(pps.pic_init_qp_minus26);
        gst_h264_pps_clear(&pps);
    }
    gst_h264_nal_parser_free(parser);
}

void OursTyping(benchmark::State& state, bool annexB)
{
    const Packets& p = Hd();
    const auto& packets = annexB ? p.annexB : p.mp4;
    size_t b = 0;
    for (auto _ : state) {
        b = 0;
        for (const auto& packet : packets) {
            b += GetH264Type(packet, !annexB, p.lengthSize).second == SLICE_TYPE_B ? 1 : 0;
        }
        benchmark::DoNotOptimize(b);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * packets.size()));
    state.counters["B"] = static_cast<double>(b);
}

void FFmpegParserTyping(benchmark::State& state)
{
    const Packets& p = Hd();
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    avcodec_parameters_to_context(ctx, p.par);
    size_t b = 0;
    for (auto _ : state) {
        state.PauseTiming();
        AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        state.ResumeTiming();
        b = 0;
        for (const auto& packet : p.mp4) {
            uint8_t* out = nullptr;
            int outSize = 0;
            const AVPacket* av = packet->GetAVPacket();
            av_parser_parse2(parser, ctx, &out, &outSize, av->data, av->size, av->pts, av->dts, -1);
            b += parser->pict_type == AV_PICTURE_TYPE_B ? 1 : 0;
        }
        benchmark::DoNotOptimize(b);
        state.PauseTiming();
        av_parser_close(parser);
        state.ResumeTiming();
    }
    avcodec_free_context(&ctx);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.mp4.size()));
    state.counters["B"] = static_cast<double>(b);
}

void OursRestorer(benchmark::State& state)
{
    const Packets& p = Hd();
    int64_t sum = 0;
    for (auto _ : state) {
        H264PTSRestorer restorer(true, p.lengthSize);
        for (const auto& packet : p.mp4) {
            restorer.Push(packet);
            for (RestoredPacket r = restorer.Pull(); r.packet; r = restorer.Pull()) {
                sum += r.pts;
            }
        }
        restorer.Push(nullptr);
        for (RestoredPacket r = restorer.Pull(); r.packet; r = restorer.Pull()) {
            sum += r.pts;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.mp4.size()));
}

// Prints every run as the console reporter does and keeps the per-iteration
// times, so that the medians of the repetitions can be given at the end.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            Sample& s = m_samples[r.benchmark_name()];
            s.real.push_back(r.GetAdjustedRealTime());
            s.cpu.push_back(r.GetAdjustedCPUTime());
            s.unit = benchmark::GetTimeUnitString(r.time_unit);
            const auto items = r.counters.find("items_per_second");
            if (items != r.counters.end()) {
                s.itemsPerSecond.push_back(items->second.value);
            }
            if (std::find(m_order.begin(), m_order.end(), r.benchmark_name()) == m_order.end()) {
                m_order.push_back(r.benchmark_name());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintMedians() const
    {
        std::printf("\nMedians of %d interleaved repetitions:\n", REPETITIONS);
        std::printf("%-52s %14s %14s %16s\n", "benchmark", "wall", "cpu", "items/s");
        for (const std::string& name : m_order) {
            const Sample& s = m_samples.at(name);
            std::printf("%-52s %11.3f %-2s %11.3f %-2s", name.c_str(), Median(s.real), s.unit.c_str(), Median(s.cpu),
                        s.unit.c_str());
            if (!s.itemsPerSecond.empty()) {
                std::printf(" %16.0f", Median(s.itemsPerSecond));
            }
            std::printf("\n");
        }
    }

private:
    struct Sample {
        std::vector<double> real;
        std::vector<double> cpu;
        std::vector<double> itemsPerSecond;
        std::string unit;
    };
    static double Median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    std::map<std::string, Sample> m_samples;
    std::vector<std::string> m_order;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Inputs are made before anything is timed.
    auto& inputs = ParameterSetInputs();
    std::fprintf(stderr, "clip: %zu packets, length size %zu\n", Hd().mp4.size(), Hd().lengthSize);
    for (int rep = 0; rep < REPETITIONS; ++rep) {
        for (auto& in : inputs) {
            benchmark::RegisterBenchmark(("DecodeSPS/" + in.first + "/ours").c_str(), OursSps, &in.second)
                ->Unit(benchmark::kNanosecond);
            benchmark::RegisterBenchmark(("DecodeSPS/" + in.first + "/gstreamer").c_str(), GstSps, &in.second)
                ->Unit(benchmark::kNanosecond);
            benchmark::RegisterBenchmark(("DecodePPS/" + in.first + "/ours").c_str(), OursPps, &in.second)
                ->Unit(benchmark::kNanosecond);
            benchmark::RegisterBenchmark(("DecodePPS/" + in.first + "/gstreamer").c_str(), GstPps, &in.second)
                ->Unit(benchmark::kNanosecond);
        }
        benchmark::RegisterBenchmark("GetH264Type/1080p_250_packets/ours_mp4", OursTyping, false)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("GetH264Type/1080p_250_packets/ours_annexb", OursTyping, true)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("GetH264Type/1080p_250_packets/ffmpeg_h264_parser", FFmpegParserTyping)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("H264PTSRestorer/1080p_250_packets/push_pull", OursRestorer)
            ->Unit(benchmark::kMicrosecond);
    }
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintMedians();
    benchmark::Shutdown();
    return 0;
}

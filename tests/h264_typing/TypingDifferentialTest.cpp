// Differential check of GetH264Type and H264PTSRestorer on real streams.
//
// x264 encodes each clip into FLV (its own muxer writes exact decoding and
// presentation times), ffmpeg copies it into MP4, libavformat demuxes the
// MP4. Every packet is classified with GetH264Type (length-prefixed, the
// avcC's length size, and again as Annex B) and compared with the picture
// type libavcodec's h264 parser gives the same packet. Then the packets go
// through H264PTSRestorer with the container's decoding times and
// durations: without B-pyramid the restored presentation times must order
// the frames exactly as the container's do; with B-pyramid (reference B
// pictures, which the restorer cannot tell apart) the number of frames out
// of place is measured and reported as the test property
// "frames_out_of_order".

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/Interfaces/DataPacket.h"
#include "X264Clips.h"

using namespace Velkor::Proc::CodecParsers;
using H264Test::ClipSpec;

namespace {

struct Frame {
    int64_t pts;
    int64_t dts;
    int64_t duration;
    bool key;
    std::pair<NALUTypes, H264_Slice_Type> ours;      // length-prefixed
    std::pair<NALUTypes, H264_Slice_Type> oursAnnexB;
    int ffmpegPictType;                              // AVPictureType from the h264 parser
    Velkor::SP<const Velkor::Proc::IDataPacket> mp4;
    Velkor::SP<const Velkor::Proc::IDataPacket> annexB;
};

// The MP4 made from the clip's FLV by stream copy; empty when a tool failed.
std::string Mp4Of(const ClipSpec& clip)
{
    const std::string flv = H264Test::X264ClipFile(clip, ".flv");
    if (flv.empty()) {
        return {};
    }
    const std::string mp4 = flv.substr(0, flv.size() - 4) + ".mp4";
    if (!ParsersTest::ReadFile(mp4).empty()) {
        return mp4;
    }
    const std::string tmp = mp4 + "." + std::to_string(getpid()) + ".tmp";
    const std::string command = "ffmpeg -nostdin -loglevel error -y -i " + flv + " -c copy -f mp4 " + tmp;
    if (std::system(command.c_str()) != 0 || std::rename(tmp.c_str(), mp4.c_str()) != 0) {
        std::remove(tmp.c_str());
        return {};
    }
    return mp4;
}

int ToAvPictType(H264_Slice_Type t)
{
    switch (t) {
    case SLICE_TYPE_P: return AV_PICTURE_TYPE_P;
    case SLICE_TYPE_B: return AV_PICTURE_TYPE_B;
    case SLICE_TYPE_I: return AV_PICTURE_TYPE_I;
    case SLICE_TYPE_SP: return AV_PICTURE_TYPE_SP;
    case SLICE_TYPE_SI: return AV_PICTURE_TYPE_SI;
    default: return AV_PICTURE_TYPE_NONE;
    }
}

// The payload with every 4-byte length field replaced by 00 00 00 01.
AVPacket* ToAnnexB(const AVPacket* in)
{
    AVPacket* out = av_packet_clone(in);
    av_packet_make_writable(out);
    for (int pos = 0; pos + 4 <= out->size;) {
        const uint32_t length = (uint32_t{out->data[pos]} << 24) | (uint32_t{out->data[pos + 1]} << 16) |
                                (uint32_t{out->data[pos + 2]} << 8) | out->data[pos + 3];
        out->data[pos] = out->data[pos + 1] = out->data[pos + 2] = 0;
        out->data[pos + 3] = 1;
        pos += 4 + static_cast<int>(length);
    }
    return out;
}

std::vector<Frame> Demux(const std::string& path)
{
    std::vector<Frame> frames;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) {
        ADD_FAILURE() << "cannot open " << path;
        return frames;
    }
    avformat_find_stream_info(fmt, nullptr);
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    EXPECT_GE(index, 0);
    const AVCodecParameters* par = fmt->streams[index]->codecpar;
    const size_t lengthSize = GetAvccNALULengthSize(par->extradata, static_cast<size_t>(par->extradata_size));
    EXPECT_EQ(lengthSize, 4u);

    AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    avcodec_parameters_to_context(ctx, par);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;

    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(fmt, packet) == 0) {
        if (packet->stream_index == index) {
            Frame f{};
            f.pts = packet->pts;
            f.dts = packet->dts;
            f.duration = packet->duration;
            f.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            uint8_t* out = nullptr;
            int outSize = 0;
            av_parser_parse2(parser, ctx, &out, &outSize, packet->data, packet->size, packet->pts, packet->dts,
                             packet->pos);
            f.ffmpegPictType = parser->pict_type;
            f.mp4 = Velkor::Proc::DataPacketFF::Create(av_packet_clone(packet), Velkor::MEDIA_TYPE_VIDEO,
                                                        packet->pts, packet->dts, packet->duration);
            f.annexB = Velkor::Proc::DataPacketFF::Create(ToAnnexB(packet), Velkor::MEDIA_TYPE_VIDEO, packet->pts,
                                                           packet->dts, packet->duration);
            f.ours = GetH264Type(f.mp4, true, lengthSize);
            f.oursAnnexB = GetH264Type(f.annexB, false, 0);
            frames.push_back(f);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return frames;
}

// Restored presentation times, in decoding order, with the container's
// decoding times and durations.
std::vector<int64_t> Restore(const std::vector<Frame>& frames, bool annexB)
{
    H264PTSRestorer restorer(!annexB, annexB ? 0 : 4);
    std::vector<int64_t> pts;
    const auto drain = [&] {
        for (RestoredPacket p = restorer.Pull(); p.packet; p = restorer.Pull()) {
            const size_t i = pts.size();
            EXPECT_EQ(p.packet.get(), (annexB ? frames[i].annexB : frames[i].mp4).get()) << "decoding order";
            EXPECT_EQ(p.dts, frames[i].dts);
            pts.push_back(p.pts);
        }
    };
    for (const Frame& f : frames) {
        restorer.Push(annexB ? f.annexB : f.mp4);
        drain();
    }
    restorer.Push(nullptr);
    drain();
    return pts;
}

// The frames' indices in presentation order by the given times.
std::vector<size_t> Order(const std::vector<int64_t>& times)
{
    std::vector<size_t> order(times.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return times[a] < times[b]; });
    return order;
}

// How many frames must be moved to turn the restored presentation order into
// the true one: the frame count minus the longest run of frames (not
// necessarily adjacent) that the restored order already has in true order.
size_t FramesToMove(const std::vector<size_t>& want, const std::vector<size_t>& got)
{
    std::vector<size_t> rank(want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        rank[want[i]] = i;
    }
    std::vector<size_t> tails; // patience sorting: longest increasing subsequence
    for (size_t frame : got) {
        const auto it = std::lower_bound(tails.begin(), tails.end(), rank[frame]);
        if (it == tails.end()) {
            tails.push_back(rank[frame]);
        } else {
            *it = rank[frame];
        }
    }
    return want.size() - tails.size();
}

struct TypingClip {
    ClipSpec spec;
    bool pyramid;
    bool closedGop;
};

const std::vector<TypingClip>& Clips()
{
    static const std::vector<TypingClip> clips = {
        {{"typing_no_bframes", 128, 96, 90, "i420", "--bframes 0 --keyint 30"}, false, true},
        {{"typing_bframes", 128, 96, 90, "i420", "--bframes 3 --b-pyramid none --keyint 30"}, false, true},
        {{"typing_bframes_fixed", 128, 96, 90, "i420", "--bframes 2 --b-adapt 0 --b-pyramid none --keyint 25"},
         false, true},
        {{"typing_bframes_slices", 128, 96, 60, "i420", "--bframes 3 --b-pyramid none --slices 3 --keyint 30"},
         false, true},
        {{"typing_bframes_interlaced", 128, 96, 60, "i420", "--bframes 2 --b-pyramid none --interlaced"}, false,
         true},
        {{"typing_bframes_open_gop", 128, 96, 90, "i420", "--bframes 3 --b-pyramid none --open-gop --keyint 20"},
         false, false},
        {{"typing_bpyramid_normal", 128, 96, 90, "i420", "--bframes 3 --b-pyramid normal --keyint 30"}, true, true},
        {{"typing_bpyramid_strict", 128, 96, 90, "i420", "--bframes 3 --b-pyramid strict --keyint 30"}, true, true},
    };
    return clips;
}

bool ToolsAvailable()
{
    return H264Test::X264Available() && std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

} // namespace

TEST(TypingDifferential, SliceTypesMatchFFmpegsParser)
{
    if (!ToolsAvailable()) {
        GTEST_SKIP() << "x264 or ffmpeg not available";
    }
    for (const TypingClip& clip : Clips()) {
        SCOPED_TRACE(clip.spec.name);
        const std::string mp4 = Mp4Of(clip.spec);
        ASSERT_FALSE(mp4.empty()) << "could not make " << clip.spec.name;
        const std::vector<Frame> frames = Demux(mp4);
        ASSERT_EQ(frames.size(), static_cast<size_t>(clip.spec.frames));
        size_t bFrames = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            const Frame& f = frames[i];
            SCOPED_TRACE("packet " + std::to_string(i));
            EXPECT_EQ(ToAvPictType(f.ours.second), f.ffmpegPictType);
            EXPECT_EQ(f.oursAnnexB, f.ours);
            // IDR pictures are the sync samples; with an open GOP, key
            // frames may also be non-IDR I pictures.
            if (f.ours.first == NALU_TYPE_IDR) {
                EXPECT_TRUE(f.key);
            }
            if (f.key) {
                EXPECT_EQ(f.ours.second, SLICE_TYPE_I);
                if (clip.closedGop) {
                    EXPECT_EQ(f.ours.first, NALU_TYPE_IDR);
                }
            }
            bFrames += f.ours.second == SLICE_TYPE_B ? 1 : 0;
        }
        if (std::string(clip.spec.args).find("--bframes 0") == std::string::npos) {
            EXPECT_GT(bFrames, 0u) << "the clip must hold B pictures";
        }
    }
}

TEST(TypingDifferential, RestoredTimesOrderFramesAsTheContainer)
{
    if (!ToolsAvailable()) {
        GTEST_SKIP() << "x264 or ffmpeg not available";
    }
    for (const TypingClip& clip : Clips()) {
        SCOPED_TRACE(clip.spec.name);
        const std::string mp4 = Mp4Of(clip.spec);
        ASSERT_FALSE(mp4.empty());
        const std::vector<Frame> frames = Demux(mp4);
        ASSERT_FALSE(frames.empty());
        std::vector<int64_t> truth;
        for (const Frame& f : frames) {
            truth.push_back(f.pts);
        }
        const std::vector<int64_t> restored = Restore(frames, false);
        ASSERT_EQ(restored.size(), frames.size());
        EXPECT_EQ(Restore(frames, true), restored) << "Annex B packets restore the same";

        const std::vector<size_t> want = Order(truth);
        const std::vector<size_t> got = Order(restored);
        size_t outOfPlace = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            outOfPlace += want[i] != got[i] ? 1 : 0;
        }
        if (!clip.pyramid) {
            EXPECT_EQ(got, want);
            EXPECT_EQ(std::adjacent_find(restored.begin(), restored.end()), restored.end());
            std::vector<int64_t> sorted = restored;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "distinct times";
        } else {
            // Not a failure: reference B pictures are shown after the B
            // pictures that refer to them, which the restorer cannot know.
            const size_t toMove = FramesToMove(want, got);
            EXPECT_LT(outOfPlace, frames.size());
            std::printf("[ figure   ] %s: %zu of %zu frames out of place in presentation order, "
                        "%zu frames to move to restore it\n",
                        clip.spec.name, outOfPlace, frames.size(), toMove);
            RecordProperty(std::string("frames_out_of_place_") + clip.spec.name,
                           std::to_string(outOfPlace) + "/" + std::to_string(frames.size()));
            RecordProperty(std::string("frames_to_move_") + clip.spec.name,
                           std::to_string(toMove) + "/" + std::to_string(frames.size()));
        }
    }
}

/*
 * Turns encoder options into reference data that the bitstream tests can compare. ClipFile makes
 * an MP4 or finds it in the cache, Demux copies its packets into a Track, and DecodeDigests feeds
 * them to libavcodec and returns one text digest per frame, so two streams decode alike when their
 * vectors are equal. A clip that can't be encoded comes back as an empty path, which lets a test
 * skip, while demuxing and decoding report errors by throwing std::runtime_error. The clip folder
 * is shared between test processes, so the order of steps in ClipFile matters.
 */
#include "BitstreamTestUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

#include "Proc/CodecParsers/H264_HEVC_Common.h"

namespace BitstreamTest {

namespace {

std::string BinaryDir()
{
    // The environment variable wins over the path compiled in, and an empty value counts as unset.
    const char* env = std::getenv("VELKOR_BINARY_DIR");
    return env != nullptr && *env != '\0' ? env : VELKOR_BINARY_DIR;
}

// The pixel format name and the size are hashed ahead of the samples, for example "yuv420p
// 320x240", so frames with equal bytes but another shape or format get different digests.
std::string Digest(const AVFrame* frame)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    std::unique_ptr<AVMD5, void (*)(void*)> md5(av_md5_alloc(), av_free);
    av_md5_init(md5.get());
    const std::string header = std::string(desc->name) + " " + std::to_string(frame->width) + "x" +
                               std::to_string(frame->height);
    av_md5_update(md5.get(), reinterpret_cast<const uint8_t*>(header.data()), header.size());
    const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(frame->format));
    // Rounds the depth up to whole bytes: 8 bits give (8 + 7) / 8 = 1, 10 bits give 17 / 8 = 2.
    // The depth of the first component is used for every plane, and a row is taken as one sample
    // per position, which fits planar formats such as those of the clips.
    const int bytesPerSample = (desc->comp[0].depth + 7) / 8;
    for (int p = 0; p < planes; ++p) {
        // Chroma sizes round up: a 4:2:0 picture 201 wide has chroma rows of 101 samples. In 4:4:4
        // the shift is 0 and all planes are 201 wide.
        const int w = p == 0 ? frame->width : AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w);
        const int h = p == 0 ? frame->height : AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h);
        for (int y = 0; y < h; ++y) {
            // Rows are hashed one at a time because linesize may be larger than the visible row.
            // Hashing the padding would let equal pictures give different digests.
            av_md5_update(md5.get(), frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p],
                          static_cast<size_t>(w * bytesPerSample));
        }
    }
    uint8_t sum[16];
    av_md5_final(md5.get(), sum);
    // 32 hex digits and the terminator. Each snprintf writes two digits and a zero byte, which the
    // next one overwrites.
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    }
    return hex;
}

// FFmpeg's free functions take the address of the pointer, so they can't serve as unique_ptr
// deleters directly. These three pass the address of their own parameter.
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Takes every frame that is ready, until the decoder asks for more input (EAGAIN) or has been
// flushed to its end (EOF). DecodeDigests relies on this after each packet: with frames left
// waiting, the decoder could answer the next packet with EAGAIN, which is treated there as a
// refusal.
void Receive(AVCodecContext* context, AVFrame* frame, std::vector<std::string>& digests)
{
    for (;;) {
        const int r = avcodec_receive_frame(context, frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            return;
        }
        if (r < 0) {
            throw std::runtime_error("libavcodec failed to decode");
        }
        digests.push_back(Digest(frame));
        av_frame_unref(frame);
    }
}

} // namespace

const std::vector<Clip>& Clips()
{
    static const std::vector<Clip> clips = {
        {"h264_baseline", false,
         "-f lavfi -i testsrc2=size=208x120:rate=25 -frames:v 40 -pix_fmt yuv420p -c:v libx264 -profile:v baseline "
         "-g 12"},
        {"h264_high_bpyramid", false,
         "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 40 -pix_fmt yuv420p -c:v libx264 -profile:v high -bf 3 "
         "-x264-params b-pyramid=normal -g 15"},
        {"h264_high_no_pyramid", false,
         "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 40 -pix_fmt yuv420p -c:v libx264 -profile:v high -bf 3 "
         "-x264-params b-pyramid=none -g 15"},
        {"h264_interlaced", false,
         "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 40 -pix_fmt yuv420p -c:v libx264 -flags +ildct+ilme "
         "-x264-params interlaced=1:tff=1 -bf 2 -g 12"},
        {"h264_cropped", false,
         "-f lavfi -i testsrc2=size=202x114:rate=25 -frames:v 30 -pix_fmt yuv420p -c:v libx264 -bf 2 -g 10"},
        {"h264_444_odd", false,
         "-f lavfi -i testsrc2=size=201x113:rate=25 -frames:v 20 -pix_fmt yuv444p -c:v libx264 -profile:v high444 "
         "-g 10"},
        {"hevc_main", true,
         "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 40 -pix_fmt yuv420p -c:v libx265 "
         "-x265-params log-level=error:keyint=15:bframes=4"},
        {"hevc_main10", true,
         "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 30 -pix_fmt yuv420p10le -c:v libx265 -profile:v main10 "
         "-x265-params log-level=error:keyint=12"},
        {"hevc_444_odd", true,
         "-f lavfi -i testsrc2=size=201x113:rate=25 -frames:v 20 -pix_fmt yuv444p -c:v libx265 "
         "-x265-params log-level=error:keyint=10"},
    };
    return clips;
}

std::string ClipFile(const Clip& clip)
{
    const std::string dir = BinaryDir() + "/tool_bitstream_clips";
    // The result is ignored because the folder usually exists already. If it can't be made, the
    // encode below fails and the caller gets an empty path.
    mkdir(dir.c_str(), 0755);
    // The name carries a digest of the options, so that a changed clip is
    // encoded anew rather than taken from the cache.
    const std::string path = dir + "/" + clip.name + "-" +
                             std::to_string(std::hash<std::string>()(clip.ffmpegArgs) % 1000000007u) + ".mp4";
    struct stat st;
    // The cache key covers the clip's name and options only. After a change of ffmpeg or its
    // encoders, the old file is still used until it is deleted.
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) {
        return path;
    }
    // Tests run in parallel processes: each encodes to its own file and
    // links it into place, which is atomic and never replaces a clip that
    // another process put there first. (A rename would: x265's output
    // differs from run to run, and a test that read the clip before the
    // replacement and after it would compare two different clips.)
    const std::string temporary = path + "." + std::to_string(getpid()) + ".mp4";
    // The temporary name ends in .mp4 as well, because ffmpeg chooses the container by the
    // extension.
    const std::string command = "ffmpeg -nostdin -loglevel error -y " + std::string(clip.ffmpegArgs) + " " +
                                Quote(temporary) + " >/dev/null 2>&1";
    const bool encoded = std::system(command.c_str()) == 0;
    // EEXIST counts as success: another process was first, and its clip is the one to use. errno
    // has to be read here, before the remove below can change it.
    const bool placed = encoded && (link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
    // After a successful link the clip has two names, so removing this one leaves its data in
    // place. After a failure it clears away a partial file.
    std::remove(temporary.c_str());
    return placed ? path : std::string();
}

Track Demux(const std::string& path)
{
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        throw std::runtime_error("libavformat can't open " + path);
    }
    // The owner is set up only after a successful open, since avformat_open_input frees the
    // context itself when it fails.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> owner(
        format, [](AVFormatContext* f) { avformat_close_input(&f); });
    if (avformat_find_stream_info(format, nullptr) < 0) {
        throw std::runtime_error("libavformat can't read " + path);
    }
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) {
        throw std::runtime_error("no video track in " + path);
    }
    const AVCodecParameters* par = format->streams[stream]->codecpar;
    Track track;
    track.hevc = par->codec_id == AV_CODEC_ID_HEVC;
    track.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    track.width = par->width;
    track.height = par->height;
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    while (av_read_frame(format, packet.get()) >= 0) {
        if (packet->stream_index == stream) {
            Packet p;
            p.data.assign(packet->data, packet->data + packet->size);
            p.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            // A missing time becomes INT64_MIN, which sorts before every real time. Times stay in
            // the stream's own time base.
            p.pts = packet->pts == AV_NOPTS_VALUE ? INT64_MIN : packet->pts;
            p.dts = packet->dts == AV_NOPTS_VALUE ? INT64_MIN : packet->dts;
            p.duration = packet->duration;
            track.packets.push_back(std::move(p));
        }
        // Runs for packets of other streams too, as each read hands over a new reference. The
        // payload has been copied by then.
        av_packet_unref(packet.get());
    }
    return track;
}

Velkor::SP<Velkor::Proc::IDataPacket> HostPacket(const Packet& p)
{
    AVPacket* packet = Velkor::Proc::CreatePacket(p.data.size());
    // data() of an empty vector may be null, and memcpy must not get a null pointer even for zero
    // bytes.
    if (!p.data.empty()) {
        std::memcpy(packet->data, p.data.data(), p.data.size());
    }
    if (p.key) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    return Velkor::Proc::DataPacketFF::Create(packet, Velkor::MEDIA_TYPE_VIDEO, p.pts, p.dts, p.duration);
}

Bytes PayloadOf(const Velkor::SP<const Velkor::Proc::IDataPacket>& packet)
{
    return BytesOf(packet->GetBlob());
}

Velkor::SP<const Velkor::IBlob> BlobOf(const Bytes& bytes)
{
    return Velkor::BlobFF::Create(bytes.data(), bytes.size());
}

// Copies the bytes, so the result outlives the blob. The blob itself must not be null.
Bytes BytesOf(const Velkor::SP<const Velkor::IBlob>& blob)
{
    return Bytes(blob->GetData(), blob->GetData() + blob->GetSize());
}

std::vector<std::string> DecodeDigests(bool hevc, const Bytes& extradata, const std::vector<Bytes>& packets)
{
    const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(codec));
    // One thread avoids the output delay of frame threading, so a frame comes out as soon as
    // reordering allows.
    context->thread_count = 1;
    if (!extradata.empty()) {
        // The buffer has to come from FFmpeg's allocator, because the context frees it, and needs
        // zeroed padding, because bit readers may read past the end. It must be set before
        // avcodec_open2, where the decoder reads its parameter sets.
        context->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(context->extradata, extradata.data(), extradata.size());
        context->extradata_size = static_cast<int>(extradata.size());
    }
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        throw std::runtime_error("libavcodec can't open the decoder");
    }
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::vector<std::string> digests;
    for (const Bytes& data : packets) {
        if (av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) {
            throw std::runtime_error("out of memory");
        }
        std::memcpy(packet->data, data.data(), data.size());
        if (avcodec_send_packet(context.get(), packet.get()) < 0) {
            throw std::runtime_error("libavcodec refused a packet");
        }
        av_packet_unref(packet.get());
        Receive(context.get(), frame.get(), digests);
    }
    // A null packet starts the flush. Without it, the frames still held back for reordering would
    // be missing from the end of the list.
    avcodec_send_packet(context.get(), nullptr);
    Receive(context.get(), frame.get(), digests);
    return digests;
}

std::vector<std::string> DecodeFileDigests(const std::string& path)
{
    const Track track = Demux(path);
    std::vector<Bytes> packets;
    for (const Packet& p : track.packets) {
        packets.push_back(p.data);
    }
    return DecodeDigests(track.hevc, track.extradata, packets);
}

// The scanner returns pointers into data, so each unit is copied to outlive the buffer.
std::vector<Bytes> AnnexBUnits(const Bytes& data)
{
    std::vector<std::pair<const uint8_t*, size_t>> units;
    Velkor::Proc::CodecParsers::FindAnnexBNalus(data.data(), data.size(), units);
    std::vector<Bytes> out;
    for (const auto& u : units) {
        out.emplace_back(u.first, u.first + u.second);
    }
    return out;
}

// A file that can't be opened reads as an empty vector, with no error.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The stream closes on return, so a command started next sees the
// bytes.
void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Quoted because callers paste it into shell command lines, adding their arguments after a space.
std::string VelkorTool() { return Quote(VELKOR_TOOL_PATH); }

} // namespace BitstreamTest

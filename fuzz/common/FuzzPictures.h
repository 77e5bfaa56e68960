#pragma once

// Files the writers made, decoded back by an independent reader:
// libavcodec's PNG decoder (every chunk's CRC checked, the zlib stream to
// its end) and its JPEG decoder, and the YUV4MPEG2 header's own account of
// the file's size. A file a reader refuses is a finding.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}


namespace FuzzPictures {

using Bytes = std::vector<uint8_t>;

// A finding (as FuzzAllowed::Finding, without the host layer: the API
// harness links the photo library alone).
[[noreturn]] inline void Finding(const std::string& what)
{
    std::fprintf(stderr, "finding: %s\n", what.c_str());
    std::abort();
}

struct Decoded {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0, height = 0;
    std::vector<Bytes> rows; // plane 0, row by row, as decoded
    Bytes icc;
};

// The file decoded by libavcodec (AV_CODEC_ID_PNG or AV_CODEC_ID_MJPEG).
inline Decoded Decode(AVCodecID id, const Bytes& file)
{
    // A new decoder for each picture: FFmpeg 5.1's PNG decoder, reused for a
    // second picture (even after a flush), returned wrong samples.
    const AVCodec* const codec = avcodec_find_decoder(id);
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (context == nullptr) {
        Finding("no decoder for the file written");
    }
    context->thread_count = 1;
    context->err_recognition = AV_EF_CRCCHECK | AV_EF_EXPLODE;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        Finding("decoder not opened");
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (av_new_packet(packet, static_cast<int>(file.size())) < 0) {
        Finding("out of memory");
    }
    std::memcpy(packet->data, file.data(), file.size());
    Decoded d;
    if (avcodec_send_packet(context, packet) < 0 || avcodec_receive_frame(context, frame) < 0) {
        Finding(std::string("libavcodec cannot decode the ") + (id == AV_CODEC_ID_PNG ? "PNG" : "JPEG") +
                             " written");
    }
    d.format = static_cast<AVPixelFormat>(frame->format);
    d.width = frame->width;
    d.height = frame->height;
    const int rowBytes = av_image_get_linesize(d.format, d.width, 0);
    for (int y = 0; y < d.height; ++y) {
        const uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        d.rows.emplace_back(row, row + rowBytes);
    }
    if (const AVFrameSideData* icc = av_frame_get_side_data(frame, AV_FRAME_DATA_ICC_PROFILE)) {
        d.icc.assign(icc->data, icc->data + icc->size);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return d;
}

// A one-frame YUV4MPEG2 file's picture size, read from its header, after
// checking that the file is exactly the header and the one frame it
// declares (the planes its colour tag gives, 16-bit samples beyond 8 bits).
inline void Y4MSize(const Bytes& file, uint32_t& width, uint32_t& height)
{
    const std::string text(file.begin(), file.begin() + long(std::min<size_t>(file.size(), 256)));
    const size_t frame = text.find("\nFRAME\n");
    if (text.compare(0, 10, "YUV4MPEG2 ") != 0 || frame == std::string::npos) {
        Finding("Y4M: no header and frame line");
    }
    unsigned long w = 0, h = 0;
    std::string tag;
    size_t at = 10;
    while (at < frame) {
        const size_t end = std::min(text.find(' ', at), frame);
        const std::string field = text.substr(at, end - at);
        if (!field.empty() && field[0] == 'W') {
            w = std::stoul(field.substr(1));
        } else if (!field.empty() && field[0] == 'H') {
            h = std::stoul(field.substr(1));
        } else if (!field.empty() && field[0] == 'C') {
            tag = field.substr(1);
        }
        at = end + 1;
    }
    const size_t bytes = tag == "mono" || tag == "444" || tag == "422" || tag == "420jpeg" ? 1 : 2;
    const uint64_t cw = (w + 1) / 2, ch = (h + 1) / 2, luma = uint64_t(w) * h;
    const uint64_t samples = tag.compare(0, 4, "mono") == 0 ? luma
                             : tag.compare(0, 3, "444") == 0 ? 3 * luma
                             : tag.compare(0, 3, "422") == 0 ? luma + 2 * cw * h
                             : tag.compare(0, 3, "420") == 0 ? luma + 2 * cw * ch
                                                             : 0;
    if (w == 0 || h == 0 || samples == 0 || file.size() != frame + 7 + samples * bytes) {
        Finding("Y4M: the file is not the size its header gives");
    }
    width = uint32_t(w);
    height = uint32_t(h);
}

} // namespace FuzzPictures

/*
 * Turns decoder frames into tightly packed planar pictures, encodes those as YUV4MPEG2 or PNG, and
 * reads the first frame of a YUV4MPEG2 file back. A picture is set up in a fixed order: the format
 * gives depth, plane count and chroma shifts, then the size is set, and the planes are allocated
 * from both. For PNG the planes go through libswscale to packed RGB, optionally through a merge
 * with a second picture's alpha, and then to libavcodec's encoder. Both encoders return their
 * bytes in memory, and WriteOutput sends them to a file or the standard output.
 */
#include "image_output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Core/Exception.h"

namespace Velkor {
namespace Tool {

namespace {

// Takes the sample layout from FFmpeg's descriptor and throws for layouts that the plane copies
// below can't represent. Width, height and planes stay untouched, since AllocatePlanes needs the
// fields set here first.
void SetGeometry(Picture& pic, AVPixelFormat format)
{
    // Planar YUV with one plane per component, or gray; 8 to 16 bits in
    // native (little-endian) order.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    // A format without a descriptor makes ok false here, before its flags are read.
    bool ok = desc && !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL |
                                       AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_FLOAT));
    if (ok) {
        bool gray = desc->nb_components == 1;
        // Each component needs a plane of its own. NV12 also has three components, but its Cb and
        // Cr share plane 1, so it is refused.
        bool planarYuv = desc->nb_components == 3 && desc->comp[0].plane == 0 && desc->comp[1].plane == 1 &&
                         desc->comp[2].plane == 2;
        // The step test demands contiguous samples, one byte each at 8 bits and two above. Byte
        // order matters only for two-byte samples, so the big-endian flag is looked at only there.
        ok = (gray || planarYuv) && desc->comp[0].depth >= 8 && desc->comp[0].depth <= 16 &&
             !(desc->comp[0].depth > 8 && (desc->flags & AV_PIX_FMT_FLAG_BE)) &&
             desc->comp[0].step == (desc->comp[0].depth > 8 ? 2 : 1);
    }
    if (!ok) {
        VELKOR_THROW(std::string("Unsupported pixel format ") + (desc ? desc->name : "none"));
    }
    pic.format = format;
    pic.bitDepth = desc->comp[0].depth;
    pic.bytesPerSample = pic.bitDepth > 8 ? 2 : 1;
    pic.planeCount = desc->nb_components == 1 ? 1 : 3;
    pic.log2ChromaW = desc->log2_chroma_w;
    pic.log2ChromaH = desc->log2_chroma_h;
}

// Needs the format fields and the size to be set. Chroma sizes round up: a 5x3 picture in 10-bit
// 4:2:0 gets a luma plane of 5 * 3 * 2 = 30 bytes and two chroma planes of 3 * 2 * 2 = 12 bytes.
void AllocatePlanes(Picture& pic)
{
    for (int p = 0; p < pic.planeCount; ++p) {
        Plane& plane = pic.planes[p];
        plane.width = p == 0 ? pic.width : pic.ChromaWidth(pic.width);
        plane.height = p == 0 ? pic.height : pic.ChromaHeight(pic.height);
        // Widening before the multiplication keeps large pictures from wrapping in 32 bits. The
        // samples start as zero.
        plane.data.assign(size_t(plane.width) * plane.height * size_t(pic.bytesPerSample), 0);
    }
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// Throws on a short write. The size test lets an empty buffer, whose data pointer may be null,
// pass without calling fwrite.
void WriteAll(FILE* f, const void* data, size_t size, const std::string& path)
{
    if (size != 0 && fwrite(data, 1, size, f) != size) {
        VELKOR_THROW("Can't write " + path);
    }
}

} // namespace

Picture MakePicture(AVPixelFormat format, uint32_t width, uint32_t height)
{
    Picture pic;
    SetGeometry(pic, format);
    pic.width = width;
    pic.height = height;
    AllocatePlanes(pic);
    return pic;
}

// The caller's format must describe the frame's real layout, because the geometry comes from it
// and not from frame->format. A frame larger than width x height is cropped to its top left part.
Picture PictureFromFrame(const AVFrame* frame, AVPixelFormat format, uint32_t width, uint32_t height)
{
    if (!frame) {
        VELKOR_THROW("No decoded picture");
    }
    // Compared as 64-bit values so that a width above INT32_MAX doesn't turn negative.
    if (width == 0 || height == 0 || int64_t(width) > frame->width || int64_t(height) > frame->height) {
        VELKOR_THROW("Decoded picture is smaller than the image");
    }
    // The J formats are the plain ones at full range; keep the range apart
    // so that libswscale sees the format it expects.
    bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
    switch (format) {
    case AV_PIX_FMT_YUVJ420P: format = AV_PIX_FMT_YUV420P; fullRange = true; break;
    case AV_PIX_FMT_YUVJ422P: format = AV_PIX_FMT_YUV422P; fullRange = true; break;
    case AV_PIX_FMT_YUVJ444P: format = AV_PIX_FMT_YUV444P; fullRange = true; break;
    default: break;
    }
    Picture pic = MakePicture(format, width, height);
    pic.colorRange = fullRange ? AVCOL_RANGE_JPEG : frame->color_range;
    pic.colorSpace = frame->colorspace;
    pic.colorPrimaries = frame->color_primaries;
    pic.colorTrc = frame->color_trc;
    for (int p = 0; p < pic.planeCount; ++p) {
        Plane& plane = pic.planes[p];
        size_t rowBytes = size_t(plane.width) * size_t(pic.bytesPerSample);
        // FFmpeg may pad its rows, so linesize can exceed rowBytes but must not be below it. A
        // negative linesize means rows stored bottom up, which the copy below doesn't handle.
        if (!frame->data[p] || frame->linesize[p] < 0 || size_t(frame->linesize[p]) < rowBytes) {
            VELKOR_THROW("Decoded picture has an unexpected layout");
        }
        // Copying row by row drops the padding, which gives the packed rows that the rest of the
        // code counts on.
        for (uint32_t y = 0; y < plane.height; ++y) {
            std::memcpy(plane.data.data() + y * rowBytes, frame->data[p] + size_t(y) * size_t(frame->linesize[p]),
                        rowBytes);
        }
    }
    return pic;
}

std::string Y4MColorTag(const Picture& pic)
{
    std::string base;
    if (pic.planeCount == 1) {
        base = "mono";
    } else if (pic.log2ChromaW == 1 && pic.log2ChromaH == 1) {
        base = "420";
    } else if (pic.log2ChromaW == 1 && pic.log2ChromaH == 0) {
        base = "422";
    } else if (pic.log2ChromaW == 0 && pic.log2ChromaH == 0) {
        base = "444";
    } else {
        VELKOR_THROW("No YUV4MPEG2 colour space for this chroma subsampling");
    }
    // At 8 bits only 4:2:0 gets a suffix. Deeper pictures append the depth, so 10-bit 4:2:0 gives
    // "420p10" and 12-bit gray gives "mono12", without the p.
    if (pic.bitDepth == 8) {
        return base == "420" ? "420jpeg" : base;
    }
    return base + (pic.planeCount == 1 ? "" : "p") + std::to_string(pic.bitDepth);
}

std::vector<uint8_t> EncodeY4M(const Picture& pic)
{
    // Only full range is marked; a limited or unspecified range adds nothing to the header.
    std::string range = pic.colorRange == AVCOL_RANGE_JPEG ? " XCOLORRANGE=FULL" : "";
    std::string header = "YUV4MPEG2 W" + std::to_string(pic.width) + " H" + std::to_string(pic.height) +
                         " F1:1 Ip A1:1 C" + Y4MColorTag(pic) + range + "\nFRAME\n";
    size_t total = header.size();
    for (int p = 0; p < pic.planeCount; ++p) {
        total += pic.planes[p].data.size();
    }
    std::vector<uint8_t> out;
    out.reserve(total);
    out.insert(out.end(), header.begin(), header.end());
    for (int p = 0; p < pic.planeCount; ++p) {
        // Samples are kept in native order; YUV4MPEG2 wants little-endian.
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "16-bit samples are written as stored");
        out.insert(out.end(), pic.planes[p].data.begin(), pic.planes[p].data.end());
    }
    return out;
}

void WriteOutput(const std::vector<uint8_t>& bytes, const std::string& path)
{
    if (path == "-") {
        WriteAll(stdout, bytes.data(), bytes.size(), "the standard output");
        // Flushing brings out errors that stdio's buffer would hide until exit. The stream stays
        // open because it isn't owned here.
        if (fflush(stdout) != 0) {
            VELKOR_THROW("Can't write the standard output");
        }
        return;
    }
    std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "wb"));
    if (!f) {
        VELKOR_THROW("Can't open " + path + " for writing");
    }
    WriteAll(f.get(), bytes.data(), bytes.size(), path);
    // FileCloser drops the result of fclose, so a full disk has to be noticed by this flush.
    if (fflush(f.get()) != 0) {
        VELKOR_THROW("Can't write " + path);
    }
}

namespace {

// The planar GBR format of that depth: 4:4:4 coded with the identity matrix
// (matrix_coefficients 0) holds G, B and R in its Y, Cb and Cr planes.
AVPixelFormat GbrFormat(int bitDepth)
{
    switch (bitDepth) {
    case 8: return AV_PIX_FMT_GBRP;
    case 9: return AV_PIX_FMT_GBRP9LE;
    case 10: return AV_PIX_FMT_GBRP10LE;
    case 12: return AV_PIX_FMT_GBRP12LE;
    case 14: return AV_PIX_FMT_GBRP14LE;
    case 16: return AV_PIX_FMT_GBRP16LE;
    // Depths such as 11 end here, and ConvertToRgb turns the result into an exception.
    default: return AV_PIX_FMT_NONE;
    }
}

using FramePtr = std::unique_ptr<AVFrame, void (*)(AVFrame*)>;

// Format and size must be set before av_frame_get_buffer, which computes the buffers from them.
// Rows may be padded, so users of the frame step by linesize.
FramePtr NewFrame(AVPixelFormat format, int w, int h)
{
    FramePtr frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
    if (!frame) {
        VELKOR_THROW("Out of memory");
    }
    frame->format = format;
    frame->width = w;
    frame->height = h;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        VELKOR_THROW("Out of memory");
    }
    return frame;
}

// RGB of the picture in rgb (RGB24 or RGB48BE), through libswscale.
void ConvertToRgb(const Picture& pic, AVFrame* rgb)
{
    const int w = rgb->width, h = rgb->height;
    AVPixelFormat source = pic.format;
    // With the identity matrix the planes already hold G, B and R. Relabelling them as a GBR
    // format makes libswscale only reorder samples instead of applying a YUV matrix.
    const bool identity = pic.colorSpace == AVCOL_SPC_RGB && pic.planeCount == 3 && pic.log2ChromaW == 0 &&
                          pic.log2ChromaH == 0;
    if (identity) {
        source = GbrFormat(pic.bitDepth);
        if (source == AV_PIX_FMT_NONE) {
            VELKOR_THROW("No RGB format of " + std::to_string(pic.bitDepth) + " bits");
        }
    }
    // Source and destination have the same size, so the bicubic filter matters only for bringing
    // subsampled chroma up to full resolution.
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> sws(
        sws_getContext(w, h, source, w, h, AVPixelFormat(rgb->format),
                       SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr),
        sws_freeContext);
    if (!sws) {
        VELKOR_THROW("Can't set up the colour conversion");
    }
    const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
    int srcStride[4] = {0, 0, 0, 0};
    // GBR planes are G, B, R: the Y, Cb and Cr planes as they are.
    for (int p = 0; p < pic.planeCount; ++p) {
        src[p] = pic.planes[p].data.data();
        srcStride[p] = int(pic.planes[p].width) * pic.bytesPerSample;
    }
    if (!identity) {
        // BT.601 coefficients serve for an unspecified matrix and for those without a case below.
        int colorspace = SWS_CS_ITU601;
        switch (pic.colorSpace) {
        case AVCOL_SPC_BT709: colorspace = SWS_CS_ITU709; break;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: colorspace = SWS_CS_BT2020; break;
        case AVCOL_SPC_FCC: colorspace = SWS_CS_FCC; break;
        case AVCOL_SPC_SMPTE240M: colorspace = SWS_CS_SMPTE240M; break;
        default: break;
        }
        int srcRange = pic.colorRange == AVCOL_RANGE_JPEG ? 1 : 0;
        // The output is always full range. Brightness 0 and the two 1 << 16 values, which are 1.0
        // in 16.16 fixed point for contrast and saturation, leave the picture unadjusted.
        sws_setColorspaceDetails(sws.get(), sws_getCoefficients(colorspace), srcRange,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }
    if (sws_scale(sws.get(), src, srcStride, 0, h, rgb->data, rgb->linesize) != h) {
        VELKOR_THROW("Colour conversion failed");
    }
}

// RGBA from RGB and the alpha picture's samples scaled to the output depth;
// premultiplied colour divided by alpha (a zero alpha leaves zero).
void AddAlpha(const AVFrame* rgb, const Picture& alpha, bool premultiplied, AVFrame* rgba)
{
    const bool deep = rgb->format == AV_PIX_FMT_RGB48BE;
    const uint32_t outMax = deep ? 65535 : 255;
    // Also the divisor of the scaling below: 255 for 8 bits, 1023 for 10.
    const uint32_t alphaMax = (1u << alpha.bitDepth) - 1;
    const Plane& a = alpha.planes[0];
    for (int y = 0; y < rgb->height; ++y) {
        const uint8_t* in = rgb->data[0] + ptrdiff_t(y) * rgb->linesize[0];
        uint8_t* out = rgba->data[0] + ptrdiff_t(y) * rgba->linesize[0];
        for (int x = 0; x < rgb->width; ++x) {
            const size_t at = size_t(y) * a.width + size_t(x);
            uint32_t av = alpha.bytesPerSample == 2 ? uint32_t(a.data[2 * at] | (a.data[2 * at + 1] << 8)) : a.data[at];
            // A 10-bit sample sits in 16 bits and could hold more than 1023, which would scale
            // past outMax.
            av = std::min(av, alphaMax);
            // Rounded to nearest. An 8-bit alpha of 128 in deep output gives (128 * 65535 + 127) /
            // 255 = 32896. The largest sum, 65535 * 65535 + 32767, still fits in 32 bits.
            const uint32_t scaled = (av * outMax + alphaMax / 2) / alphaMax;
            for (int c = 0; c < 4; ++c) {
                uint32_t v = c == 3 ? scaled : (deep ? uint32_t(in[6 * x + 2 * c] << 8 | in[6 * x + 2 * c + 1]) : in[3 * x + c]);
                if (c < 3 && premultiplied) {
                    // For 8 bits, colour 64 at alpha 128 gives (64 * 255 + 64) / 128 = 128. Colour
                    // above its alpha would exceed the range, so it is capped at outMax.
                    v = scaled == 0 ? 0 : std::min(outMax, (v * outMax + scaled / 2) / scaled);
                }
                if (deep) {
                    // PNG stores 16-bit samples high byte first, hence the big-endian frame
                    // formats.
                    out[8 * x + 2 * c] = uint8_t(v >> 8);
                    out[8 * x + 2 * c + 1] = uint8_t(v);
                } else {
                    out[4 * x + c] = uint8_t(v);
                }
            }
        }
    }
}

} // namespace

std::vector<uint8_t> EncodePNG(const Picture& pic, const Picture* alpha, bool premultiplied)
{
    // One deep picture makes the whole output 16-bit, so a 10-bit alpha keeps its precision beside
    // 8-bit colour.
    const bool deep = pic.bitDepth > 8 || (alpha && alpha->bitDepth > 8);
    // An RGBA64 pixel takes 8 bytes, so this bound keeps the int offsets 8 * x + 2 * c + 1 in
    // AddAlpha from overflowing.
    if (pic.width > INT32_MAX / 8 || pic.height > INT32_MAX / 8) {
        VELKOR_THROW("Picture too large for PNG output");
    }
    if (alpha && (alpha->width != pic.width || alpha->height != pic.height || alpha->planeCount < 1)) {
        VELKOR_THROW("The alpha picture has another size than the picture");
    }
    int w = int(pic.width), h = int(pic.height);
    FramePtr rgb = NewFrame(deep ? AV_PIX_FMT_RGB48BE : AV_PIX_FMT_RGB24, w, h);
    ConvertToRgb(pic, rgb.get());
    FramePtr out = std::move(rgb);
    if (alpha) {
        FramePtr rgba = NewFrame(deep ? AV_PIX_FMT_RGBA64BE : AV_PIX_FMT_RGBA, w, h);
        AddAlpha(out.get(), *alpha, premultiplied, rgba.get());
        out = std::move(rgba);
    }
    // What the PNG encoder can say of the colour: cHRM and gAMA from the
    // primaries and transfer (sRGB for the sRGB transfer), iCCP from a profile.
    out->color_primaries = pic.colorPrimaries;
    out->color_trc = pic.colorTrc;
    if (!pic.icc.empty()) {
        AVFrameSideData* sd = av_frame_new_side_data(out.get(), AV_FRAME_DATA_ICC_PROFILE, pic.icc.size());
        if (!sd) {
            VELKOR_THROW("Out of memory");
        }
        std::memcpy(sd->data, pic.icc.data(), pic.icc.size());
    }

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) {
        VELKOR_THROW("No PNG encoder in libavcodec");
    }
    auto freeCtx = [](AVCodecContext* c) { avcodec_free_context(&c); };
    std::unique_ptr<AVCodecContext, decltype(freeCtx)> ctx(avcodec_alloc_context3(codec), freeCtx);
    if (!ctx) {
        VELKOR_THROW("Out of memory");
    }
    // Size, pixel format and time base must be in the context before avcodec_open2, even for a
    // single still.
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = AVPixelFormat(out->format);
    ctx->time_base = AVRational{1, 1};
    ctx->color_primaries = pic.colorPrimaries;
    ctx->color_trc = pic.colorTrc;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        VELKOR_THROW("Can't open the PNG encoder");
    }
    auto freePkt = [](AVPacket* p) { av_packet_free(&p); };
    std::unique_ptr<AVPacket, decltype(freePkt)> pkt(av_packet_alloc(), freePkt);
    // The null frame tells the encoder that no more input follows, so the one packet can be
    // received at once.
    if (!pkt || avcodec_send_frame(ctx.get(), out.get()) < 0 || avcodec_send_frame(ctx.get(), nullptr) < 0 ||
        avcodec_receive_packet(ctx.get(), pkt.get()) < 0) {
        VELKOR_THROW("PNG encoding failed");
    }
    return std::vector<uint8_t>(pkt->data, pkt->data + pkt->size);
}

// Stops after the first frame; later ones are never read.
Picture ReadY4M(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        VELKOR_THROW("Can't open " + path);
    }
    std::string header;
    if (!std::getline(in, header) || header.compare(0, 10, "YUV4MPEG2 ") != 0) {
        VELKOR_THROW("Not a YUV4MPEG2 file: " + path);
    }
    std::istringstream fields(header.substr(10));
    // 420jpeg applies when the header has no C field. Fields other than W, H and C are skipped.
    std::string field, tag = "420jpeg";
    int64_t w = 0, h = 0;
    while (fields >> field) {
        if (field[0] == 'W') {
            w = std::stoll(field.substr(1));
        } else if (field[0] == 'H') {
            h = std::stoll(field.substr(1));
        } else if (field[0] == 'C') {
            tag = field.substr(1);
        }
    }
    // Catches a missing W or H, which leaves zero, and bounds the allocation in MakePicture.
    if (w <= 0 || h <= 0 || w > 65536 || h > 65536) {
        VELKOR_THROW("Bad YUV4MPEG2 size in " + path);
    }
    struct TagFormat {
        const char* tag;
        AVPixelFormat format;
    };
    // Depths of 8, 10 and 12 bits are accepted. The 420 variants differ in where chroma samples
    // sit, which Picture doesn't record, so they share one format.
    static const TagFormat formats[] = {
        {"420jpeg", AV_PIX_FMT_YUV420P},  {"420mpeg2", AV_PIX_FMT_YUV420P}, {"420paldv", AV_PIX_FMT_YUV420P},
        {"420", AV_PIX_FMT_YUV420P},      {"422", AV_PIX_FMT_YUV422P},      {"444", AV_PIX_FMT_YUV444P},
        {"mono", AV_PIX_FMT_GRAY8},       {"420p10", AV_PIX_FMT_YUV420P10LE}, {"422p10", AV_PIX_FMT_YUV422P10LE},
        {"444p10", AV_PIX_FMT_YUV444P10LE}, {"mono10", AV_PIX_FMT_GRAY10LE}, {"420p12", AV_PIX_FMT_YUV420P12LE},
        {"422p12", AV_PIX_FMT_YUV422P12LE}, {"444p12", AV_PIX_FMT_YUV444P12LE}, {"mono12", AV_PIX_FMT_GRAY12LE},
    };
    AVPixelFormat format = AV_PIX_FMT_NONE;
    for (const TagFormat& tf : formats) {
        if (tag == tf.tag) {
            format = tf.format;
        }
    }
    if (format == AV_PIX_FMT_NONE) {
        VELKOR_THROW("Unsupported YUV4MPEG2 colour space " + tag + " in " + path);
    }
    std::string frameLine;
    // Only the prefix is compared, since parameters may follow FRAME on the same line.
    if (!std::getline(in, frameLine) || frameLine.compare(0, 5, "FRAME") != 0) {
        VELKOR_THROW("No frame in " + path);
    }
    Picture pic = MakePicture(format, uint32_t(w), uint32_t(h));
    for (int p = 0; p < pic.planeCount; ++p) {
        std::vector<uint8_t>& d = pic.planes[p].data;
        // Planes have no padding in the file or in memory, so each is read in one go.
        if (!in.read(reinterpret_cast<char*>(d.data()), std::streamsize(d.size()))) {
            VELKOR_THROW("Truncated frame in " + path);
        }
    }
    return pic;
}

} // namespace Tool
} // namespace Velkor

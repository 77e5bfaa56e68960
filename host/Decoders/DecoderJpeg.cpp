#include "Decoders/DecoderJpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "Core/Exception.h"
#include "Proc/Interfaces/Blob.h"

namespace Velkor {
namespace Proc {
namespace Codec {

namespace {

// Progressive pictures of more scans than this are refused: each scan is
// a pass over the whole picture, and a few hundred bytes can declare
// thousands of them. Encoders write about ten.
constexpr int MAX_SCANS = 1000;

// libjpeg's state with its error handler. libjpeg reports errors by calling
// error_exit, which must not return: it jumps back to the setjmp of the
// call in progress (Call below), which throws. Nothing between the two has
// a destructor to run.
struct Session {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    bool created = false;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session()
    {
        if (created) {
            jpeg_destroy_decompress(&cinfo);
        }
    }
};

Session& Of(j_common_ptr cinfo) { return *static_cast<Session*>(cinfo->client_data); }

void ErrorExit(j_common_ptr cinfo)
{
    Session& s = Of(cinfo);
    (*cinfo->err->format_message)(cinfo, s.message);
    std::longjmp(s.jump, 1);
}

// Warnings (level -1: corrupt data decoded past) are counted, nothing is
// printed; trace messages are dropped.
void EmitMessage(j_common_ptr cinfo, int level)
{
    if (level < 0) {
        ++cinfo->err->num_warnings;
    }
}

void OutputMessage(j_common_ptr) {}

void Progress(j_common_ptr cinfo)
{
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->progressive_mode && d->input_scan_number > MAX_SCANS) {
        Session& s = Of(cinfo);
        std::snprintf(s.message, sizeof(s.message), "more than %d scans", MAX_SCANS);
        std::longjmp(s.jump, 1);
    }
}

// Runs libjpeg calls that may report an error; f must hold no object with
// a destructor.
template <class F>
void Call(Session& s, const F& f)
{
    if (setjmp(s.jump) != 0) {
        VELKOR_THROW(std::string("The JPEG decoder failed on the coded data: ") + s.message);
    }
    f();
}

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// The subsampling of a YCbCr picture that can be read as it is coded: both
// chroma components sampled alike, at a half or the whole of the luma's
// rate on each axis. AV_PIX_FMT_NONE for any other.
AVPixelFormat RawFormat(const jpeg_decompress_struct& c)
{
    if (c.num_components == 1) {
        return AV_PIX_FMT_GRAY8;
    }
    if (c.num_components != 3 || c.jpeg_color_space != JCS_YCbCr) {
        return AV_PIX_FMT_NONE;
    }
    const jpeg_component_info* comp = c.comp_info;
    if (comp[1].h_samp_factor != comp[2].h_samp_factor || comp[1].v_samp_factor != comp[2].v_samp_factor ||
        comp[0].h_samp_factor != c.max_h_samp_factor || comp[0].v_samp_factor != c.max_v_samp_factor) {
        return AV_PIX_FMT_NONE;
    }
    const int h = comp[0].h_samp_factor, v = comp[0].v_samp_factor;
    const int ch = comp[1].h_samp_factor, cv = comp[1].v_samp_factor;
    const bool halfH = h == 2 * ch, halfV = v == 2 * cv;
    if ((!halfH && h != ch) || (!halfV && v != cv) || (halfV && !halfH)) {
        return AV_PIX_FMT_NONE; // 4:4:0 among them: brought to 4:4:4
    }
    return halfH ? (halfV ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV422P) : AV_PIX_FMT_YUV444P;
}

} // namespace

DecoderJpeg::DecoderJpeg() : m_pixelFormat(AV_PIX_FMT_NONE), m_decodedCount(0) {}

DecoderJpeg::~DecoderJpeg() = default;

bool DecoderJpeg::Open(const SP<const Conf::IFormatCodecVideo>& format)
{
    if (!format) {
        VELKOR_THROW("The JPEG decoder was opened without a format");
    }
    m_format = format;
    m_prefix.clear();
    m_pixelFormat = AV_PIX_FMT_NONE;
    if (SP<const IBlob> extradata = format->GetExtradata()) {
        const uint8_t* data = extradata->GetData();
        size_t size = extradata->GetSize();
        if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) { // SOI
            data += 2;
            size -= 2;
        }
        m_prefix.assign(data, data + size);
    }
    return true;
}

void DecoderJpeg::UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>& format) const
{
    if (!m_format) {
        VELKOR_THROW("The JPEG decoder is not open");
    }
    if (m_pixelFormat != AV_PIX_FMT_NONE) {
        format->SetPixelFormat(m_pixelFormat);
        format->SetFrameInfo(m_info);
    }
}

ImplId DecoderJpeg::GetImplId() const
{
    return "libjpeg-turbo";
}

SP<IDataVideo> DecoderJpeg::DecodeInternal(const SP<const IDataPacket>& packet)
{
    if (!m_format) {
        VELKOR_THROW("The JPEG decoder is not open");
    }
    if (!packet) {
        return nullptr;
    }
    const AVPacket* source = packet->GetAVPacket();
    if (!source) {
        VELKOR_THROW("The JPEG decoder was given a packet without data");
    }
    if (source->size <= 0) {
        return nullptr;
    }
    // SOI, the extradata's segments, then the packet's data after its own SOI.
    const uint8_t* data = source->data;
    size_t size = size_t(source->size);
    std::vector<uint8_t> joined;
    if (!m_prefix.empty()) {
        if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
            data += 2;
            size -= 2;
        }
        joined.reserve(2 + m_prefix.size() + size);
        joined.push_back(0xFF);
        joined.push_back(0xD8);
        joined.insert(joined.end(), m_prefix.begin(), m_prefix.end());
        joined.insert(joined.end(), data, data + size);
        data = joined.data();
        size = joined.size();
    }

    Session s;
    jpeg_decompress_struct& c = s.cinfo;
    c.err = jpeg_std_error(&s.err);
    s.err.error_exit = ErrorExit;
    s.err.emit_message = EmitMessage;
    s.err.output_message = OutputMessage;
    s.progress.progress_monitor = Progress;
    c.client_data = &s;
    Call(s, [&] {
        jpeg_create_decompress(&c);
        s.created = true;
        c.progress = &s.progress;
        jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
        jpeg_read_header(&c, TRUE);
    });

    if (c.data_precision != 8) {
        VELKOR_THROW_KIND(ErrorKind::Unsupported, "The JPEG decoder was given data of " + std::to_string(c.data_precision) +
                                                      "-bit precision, which is not supported");
    }
    if (c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK) {
        VELKOR_THROW_KIND(ErrorKind::Unsupported, "The JPEG decoder was given CMYK data, which is not supported");
    }
    // The format's size, in whole blocks of the largest MCU, bounds what is
    // allocated for a picture whose header claims more.
    const uint64_t formatW = uint64_t((*m_format)[Conf::TAG_WIDTH].GetInt64());
    const uint64_t formatH = uint64_t((*m_format)[Conf::TAG_HEIGHT].GetInt64());
    const uint64_t limitW = formatW > 0 ? (formatW + 15) / 16 * 16 : 16384;
    const uint64_t limitH = formatH > 0 ? (formatH + 15) / 16 * 16 : 16384;
    if (c.image_width > limitW || c.image_height > limitH) {
        VELKOR_THROW("The JPEG decoder was given a picture of " + std::to_string(c.image_width) + "x" +
                     std::to_string(c.image_height) + ", larger than the " + std::to_string(formatW) + "x" +
                     std::to_string(formatH) + " of its format");
    }

    const AVPixelFormat raw = RawFormat(c);
    const bool rgb = c.jpeg_color_space == JCS_RGB || (c.num_components == 3 && c.jpeg_color_space != JCS_YCbCr);
    const AVPixelFormat format = raw != AV_PIX_FMT_NONE ? raw : AV_PIX_FMT_YUV444P;
    FrameInfo info;
    info.width = c.image_width;
    info.height = c.image_height;
    info.colorRange = AVCOL_RANGE_JPEG;
    info.colorSpace = rgb ? AVCOL_SPC_RGB : AVCOL_SPC_BT470BG;
    info.chromaLocation = AVCHROMA_LOC_CENTER;
    SP<DataVideoFF> picture = DataVideoFF::Create(format, info, nullptr);
    if (!picture) {
        VELKOR_THROW("The JPEG decoder could not create a picture of " + std::to_string(c.image_width) + "x" +
                     std::to_string(c.image_height));
    }
    AVFrame* frame = picture->GetAVFrame();

    if (raw != AV_PIX_FMT_NONE) {
        // The coded planes as they are: libjpeg gives each iMCU row of each
        // component in whole blocks, into strips wide enough for them.
        c.raw_data_out = TRUE;
        c.do_fancy_upsampling = FALSE;
        Call(s, [&] { jpeg_start_decompress(&c); });
        const int components = c.num_components;
        std::vector<std::vector<uint8_t>> strips(static_cast<size_t>(components));
        std::vector<std::vector<JSAMPROW>> rows(static_cast<size_t>(components));
        for (int i = 0; i < components; ++i) {
            const jpeg_component_info& comp = c.comp_info[i];
            const size_t width = size_t(comp.width_in_blocks) * DCTSIZE;
            const size_t lines = size_t(comp.v_samp_factor) * DCTSIZE;
            strips[size_t(i)].resize(width * lines);
            for (size_t y = 0; y < lines; ++y) {
                rows[size_t(i)].push_back(strips[size_t(i)].data() + y * width);
            }
        }
        JSAMPARRAY planes[3] = {rows[0].data(), components > 1 ? rows[1].data() : nullptr,
                                components > 2 ? rows[2].data() : nullptr};
        const unsigned stripLines = unsigned(c.max_v_samp_factor) * DCTSIZE;
        for (unsigned top = 0; top < c.image_height; top += stripLines) {
            JDIMENSION got = 0;
            Call(s, [&] { got = jpeg_read_raw_data(&c, planes, stripLines); });
            if (got == 0) {
                VELKOR_THROW("The JPEG decoder got no rows from libjpeg");
            }
            for (int i = 0; i < components; ++i) {
                const jpeg_component_info& comp = c.comp_info[i];
                const int shiftX = i == 0 ? 0 : (comp.h_samp_factor < c.max_h_samp_factor ? 1 : 0);
                const int shiftY = i == 0 ? 0 : (comp.v_samp_factor < c.max_v_samp_factor ? 1 : 0);
                const uint32_t planeW = (c.image_width + (1u << shiftX) - 1) >> shiftX;
                const uint32_t planeH = (c.image_height + (1u << shiftY) - 1) >> shiftY;
                const uint32_t first = top >> shiftY;
                const uint32_t lines = uint32_t(comp.v_samp_factor) * DCTSIZE;
                for (uint32_t y = 0; y < lines && first + y < planeH; ++y) {
                    std::memcpy(frame->data[i] + ptrdiff_t(first + y) * frame->linesize[i], rows[size_t(i)][y],
                                planeW);
                }
            }
        }
    } else {
        // Other subsamplings upsampled to 4:4:4 by libjpeg; RGB as coded.
        c.out_color_space = rgb ? JCS_RGB : JCS_YCbCr;
        Call(s, [&] { jpeg_start_decompress(&c); });
        if (c.output_components != 3) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported, "The JPEG decoder was given data of " +
                                                          std::to_string(c.num_components) +
                                                          " components, which is not supported");
        }
        std::vector<uint8_t> line(size_t(c.output_width) * 3);
        JSAMPROW row = line.data();
        // RGB goes to the planes G, B, R (Y, Cb, Cr of matrix 0).
        const int plane[3] = {rgb ? 2 : 0, rgb ? 0 : 1, rgb ? 1 : 2};
        while (c.output_scanline < c.output_height) {
            const JDIMENSION y = c.output_scanline;
            JDIMENSION got = 0;
            Call(s, [&] { got = jpeg_read_scanlines(&c, &row, 1); });
            if (got != 1) {
                VELKOR_THROW("The JPEG decoder got no rows from libjpeg");
            }
            for (int k = 0; k < 3; ++k) {
                uint8_t* out = frame->data[plane[k]] + ptrdiff_t(y) * frame->linesize[plane[k]];
                for (JDIMENSION x = 0; x < c.output_width; ++x) {
                    out[x] = line[size_t(x) * 3 + size_t(k)];
                }
            }
        }
    }
    Call(s, [&] { jpeg_finish_decompress(&c); });

    if (s.err.num_warnings > 0) {
        frame->flags |= AV_FRAME_FLAG_CORRUPT;
        frame->decode_error_flags |= FF_DECODE_ERROR_INVALID_BITSTREAM | FF_DECODE_ERROR_CONCEALMENT_ACTIVE;
    }
    picture->SetPTS(packet->GetPTS());
    picture->SetDuration(packet->GetDuration());
    m_pixelFormat = format;
    m_info = info;
    ++m_decodedCount;
    return picture;
}

Ratio DecoderJpeg::GetFPS() const
{
    if (!m_format) {
        VELKOR_THROW("The JPEG decoder is not open");
    }
    return (*m_format)[Conf::TAG_FPS].GetRatio();
}

void DecoderJpeg::AddExtraStatistic(Core::Property& statistics)
{
    statistics.SetChildT(STAT_DECODED_COUNT, static_cast<long long>(m_decodedCount));
}

} // namespace Codec
} // namespace Proc
} // namespace Velkor

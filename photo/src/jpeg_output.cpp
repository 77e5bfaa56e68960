#include "jpeg_output.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "Core/Exception.h"
#include "rgb_rows.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

constexpr size_t kOutputChunk = 1 << 16;
// APP1 and APP2 markers carry at most 65533 bytes after their length.
constexpr size_t kMaxMarker = 65533;
const char kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
const char kXmpId[] = "http://ns.adobe.com/xap/1.0/"; // with its NUL

// libjpeg's state with the error handler and destination it calls back.
// libjpeg reports errors by calling error_exit, which must not return: it
// jumps back to the setjmp of the call in progress (Call below), which
// throws. Nothing between the two has a destructor to run.
struct Encoder {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    jpeg_destination_mgr dest{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    const ByteSink* sink = nullptr;
    std::exception_ptr sinkError; // what the sink threw
    std::vector<uint8_t> buffer;
    bool created = false;

    Encoder() = default;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder()
    {
        if (created) {
            jpeg_destroy_compress(&cinfo);
        }
    }
};

Encoder& Of(j_common_ptr cinfo) { return *static_cast<Encoder*>(cinfo->client_data); }

void ErrorExit(j_common_ptr cinfo)
{
    Encoder& e = Of(cinfo);
    (*cinfo->err->format_message)(cinfo, e.message);
    std::longjmp(e.jump, 1);
}

void OutputMessage(j_common_ptr) {} // warnings are not printed

// Hands the buffer to the sink; a sink that throws ends the encoding.
bool Deliver(Encoder& e, size_t size)
{
    try {
        (*e.sink)(e.buffer.data(), size);
        return true;
    } catch (...) {
        e.sinkError = std::current_exception();
        return false;
    }
}

void InitDestination(j_compress_ptr cinfo)
{
    Encoder& e = Of(reinterpret_cast<j_common_ptr>(cinfo));
    e.dest.next_output_byte = e.buffer.data();
    e.dest.free_in_buffer = e.buffer.size();
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo)
{
    Encoder& e = Of(reinterpret_cast<j_common_ptr>(cinfo));
    if (!Deliver(e, e.buffer.size())) {
        std::longjmp(e.jump, 1);
    }
    e.dest.next_output_byte = e.buffer.data();
    e.dest.free_in_buffer = e.buffer.size();
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo)
{
    Encoder& e = Of(reinterpret_cast<j_common_ptr>(cinfo));
    if (!Deliver(e, e.buffer.size() - e.dest.free_in_buffer)) {
        std::longjmp(e.jump, 1);
    }
}

// Runs libjpeg calls that may report an error; f must hold no object with
// a destructor.
template <class F>
void Call(Encoder& e, const F& f)
{
    if (setjmp(e.jump) != 0) {
        if (e.sinkError) {
            std::rethrow_exception(e.sinkError);
        }
        VELKOR_THROW(std::string("JPEG encoding failed: ") + e.message);
    }
    f();
}

void CheckOptions(const JpegOptions& o, uint32_t width, uint32_t height)
{
    if (o.quality < 1 || o.quality > 100) {
        VELKOR_THROW("JPEG quality must be 1 to 100");
    }
    if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
        VELKOR_THROW("A picture of " + std::to_string(width) + "x" + std::to_string(height) +
                     " is larger than JPEG allows (65500x65500)");
    }
}

// Creates the compressor for width x height and sets the quality and the
// chroma sampling: h x v luma samples per chroma sample (1 for gray).
void Start(Encoder& e, uint32_t width, uint32_t height, bool gray, bool raw, int hv, const JpegOptions& o,
           const ByteSink& sink)
{
    e.sink = &sink;
    e.buffer.resize(kOutputChunk);
    e.cinfo.err = jpeg_std_error(&e.err);
    e.err.error_exit = ErrorExit;
    e.err.output_message = OutputMessage;
    e.cinfo.client_data = &e;
    Call(e, [&] { jpeg_create_compress(&e.cinfo); });
    e.created = true;
    e.dest.init_destination = InitDestination;
    e.dest.empty_output_buffer = EmptyOutputBuffer;
    e.dest.term_destination = TermDestination;
    e.cinfo.dest = &e.dest;
    e.cinfo.image_width = width;
    e.cinfo.image_height = height;
    e.cinfo.input_components = gray ? 1 : 3;
    e.cinfo.in_color_space = gray ? JCS_GRAYSCALE : (raw ? JCS_YCbCr : JCS_RGB);
    Call(e, [&] {
        jpeg_set_defaults(&e.cinfo);
        jpeg_set_quality(&e.cinfo, o.quality, TRUE);
    });
    e.cinfo.raw_data_in = raw ? TRUE : FALSE;
    e.cinfo.dct_method = JDCT_ISLOW;
    if (!gray) {
        e.cinfo.comp_info[0].h_samp_factor = hv;
        e.cinfo.comp_info[0].v_samp_factor = hv;
        for (int c = 1; c < 3; ++c) {
            e.cinfo.comp_info[c].h_samp_factor = 1;
            e.cinfo.comp_info[c].v_samp_factor = 1;
        }
    }
    Call(e, [&] { jpeg_start_compress(&e.cinfo, TRUE); });

    // The metadata, after the JFIF marker.
    if (!o.exif.empty() && o.exif.size() <= kMaxMarker - sizeof kExifId) {
        std::vector<uint8_t> app1(kExifId, kExifId + sizeof kExifId);
        app1.insert(app1.end(), o.exif.begin(), o.exif.end());
        Call(e, [&] { jpeg_write_marker(&e.cinfo, JPEG_APP0 + 1, app1.data(), unsigned(app1.size())); });
    }
    if (!o.xmp.empty() && o.xmp.size() <= kMaxMarker - sizeof kXmpId) {
        std::vector<uint8_t> app1(kXmpId, kXmpId + sizeof kXmpId);
        app1.insert(app1.end(), o.xmp.begin(), o.xmp.end());
        Call(e, [&] { jpeg_write_marker(&e.cinfo, JPEG_APP0 + 1, app1.data(), unsigned(app1.size())); });
    }
    if (!o.icc.empty()) {
        // libjpeg-turbo splits it into APP2 markers of "ICC_PROFILE\0",
        // sequence number and count (at most 255 markers).
        if (o.icc.size() > size_t(255) * (kMaxMarker - 14)) {
            VELKOR_THROW("The ICC profile is too large for JPEG APP2 markers");
        }
        Call(e, [&] { jpeg_write_icc_profile(&e.cinfo, o.icc.data(), unsigned(o.icc.size())); });
    }
}

void Finish(Encoder& e)
{
    Call(e, [&] { jpeg_finish_compress(&e.cinfo); });
}

// Limited-range samples to full range (8 bits), by table: luma 16..235 and
// chroma 16..240 around 128 to 0..255.
void RangeTables(bool limited, uint8_t luma[256], uint8_t chroma[256])
{
    for (int v = 0; v < 256; ++v) {
        if (!limited) {
            luma[v] = chroma[v] = uint8_t(v);
            continue;
        }
        const long y = std::lround((v - 16) * 255.0 / 219.0);
        const long c = std::lround((v - 128) * 255.0 / 224.0 + 128);
        luma[v] = uint8_t(std::min(255L, std::max(0L, y)));
        chroma[v] = uint8_t(std::min(255L, std::max(0L, c)));
    }
}

void EncodePlanes(const RowPicture& pic, const Heif::CropRect& w, const JpegOptions& o, const ByteSink& sink)
{
    const bool sub = pic.log2ChromaW == 1; // 4:2:0; else 4:4:4
    const int hv = sub ? 2 : 1;
    Encoder e;
    Start(e, w.width, w.height, false, true, hv, o, sink);
    uint8_t luma[256], chroma[256];
    RangeTables(pic.colorRange != AVCOL_RANGE_JPEG, luma, chroma);

    // One row of MCUs at a time, padded to whole MCUs by repeating the last
    // column and row.
    const uint32_t mcu = 8u * unsigned(hv);
    const uint32_t mcuColumns = (w.width + mcu - 1) / mcu;
    const size_t stride[3] = {size_t(mcuColumns) * mcu, size_t(mcuColumns) * 8, size_t(mcuColumns) * 8};
    const uint32_t rows[3] = {mcu, 8, 8};
    const uint32_t planeW[3] = {w.width, (w.width + hv - 1) / unsigned(hv), (w.width + hv - 1) / unsigned(hv)};
    const uint32_t planeH[3] = {w.height, (w.height + hv - 1) / unsigned(hv), (w.height + hv - 1) / unsigned(hv)};
    const uint32_t x0[3] = {w.left, w.left / unsigned(hv), w.left / unsigned(hv)};
    const uint32_t y0[3] = {w.top, w.top / unsigned(hv), w.top / unsigned(hv)};
    std::vector<uint8_t> strip[3];
    std::vector<JSAMPROW> pointers[3];
    for (int p = 0; p < 3; ++p) {
        strip[p].resize(stride[p] * rows[p]);
        pointers[p].resize(rows[p]);
        for (uint32_t r = 0; r < rows[p]; ++r) {
            pointers[p][r] = strip[p].data() + r * stride[p];
        }
    }
    JSAMPARRAY planes[3] = {pointers[0].data(), pointers[1].data(), pointers[2].data()};
    for (uint32_t top = 0; top < w.height; top += mcu) {
        for (int p = 0; p < 3; ++p) {
            const uint8_t* table = p == 0 ? luma : chroma;
            const uint32_t first = top / (p == 0 ? 1u : unsigned(hv));
            for (uint32_t r = 0; r < rows[p]; ++r) {
                const uint32_t y = std::min(first + r, planeH[p] - 1);
                const uint8_t* src = pic.Row(p, y0[p] + y) + x0[p];
                uint8_t* dst = pointers[p][r];
                for (uint32_t x = 0; x < planeW[p]; ++x) {
                    dst[x] = table[src[x]];
                }
                std::memset(dst + planeW[p], dst[planeW[p] - 1], stride[p] - planeW[p]);
            }
        }
        Call(e, [&] { jpeg_write_raw_data(&e.cinfo, planes, mcu); });
    }
    Finish(e);
}

} // namespace

bool JpegTakesPlanes(const PictureInfo& pic, const Heif::CropRect& window, bool force444)
{
    const bool matrix = pic.colorSpace == AVCOL_SPC_BT470BG || pic.colorSpace == AVCOL_SPC_SMPTE170M ||
                        pic.colorSpace == AVCOL_SPC_UNSPECIFIED;
    const bool is420 = pic.log2ChromaW == 1 && pic.log2ChromaH == 1;
    const bool is444 = pic.log2ChromaW == 0 && pic.log2ChromaH == 0;
    return pic.bytesPerSample == 1 && pic.planeCount == 3 && matrix &&
           ((is420 && !force444 && window.left % 2 == 0 && window.top % 2 == 0) || is444);
}

void EncodeJpeg(uint32_t width, uint32_t height, bool gray, bool source444, const JpegRowSource& source,
                const JpegOptions& o, WorkerPool& pool, const ByteSink& sink)
{
    CheckOptions(o, width, height);
    Encoder e;
    Start(e, width, height, gray, false, source444 || o.force444 ? 1 : 2, o, sink);
    const size_t rowBytes = size_t(width) * (gray ? 1 : 3);
    // Bands of rows made on the pool's threads, a group of them at a time,
    // then compressed in order on this thread.
    const uint32_t bandRows = 64;
    const uint32_t groupBands = std::max(1u, pool.Threads());
    std::vector<uint8_t> rows(rowBytes * bandRows * groupBands);
    std::vector<JSAMPROW> pointers(size_t(bandRows) * groupBands);
    for (size_t r = 0; r < pointers.size(); ++r) {
        pointers[r] = rows.data() + r * rowBytes;
    }
    for (uint32_t top = 0; top < height;) {
        const uint32_t count = uint32_t(std::min<uint64_t>(uint64_t(bandRows) * groupBands, height - top));
        pool.ForEach((count + bandRows - 1) / bandRows, [&](size_t b) {
            const uint32_t first = uint32_t(b) * bandRows;
            source(top + first, std::min(bandRows, count - first), pointers[first], rowBytes);
        });
        for (uint32_t done = 0; done < count;) {
            JDIMENSION n = 0;
            Call(e, [&] { n = jpeg_write_scanlines(&e.cinfo, pointers.data() + done, count - done); });
            done += n;
        }
        top += count;
    }
    Finish(e);
}

void EncodePictureJpeg(const RowPicture& pic, const Heif::CropRect* window, const JpegOptions& o, WorkerPool& pool,
                       const ByteSink& sink)
{
    Heif::CropRect w;
    if (window) {
        w = *window;
    } else {
        w.width = pic.width;
        w.height = pic.height;
    }
    if (w.width == 0 || w.height == 0 || w.left > pic.width || w.width > pic.width - w.left || w.top > pic.height ||
        w.height > pic.height - w.top) {
        VELKOR_THROW("The JPEG window lies outside the picture");
    }
    CheckOptions(o, w.width, w.height);
    if (JpegTakesPlanes(pic, w, o.force444)) {
        EncodePlanes(pic, w, o, sink);
        return;
    }
    const bool gray = pic.planeCount == 1;
    const RgbRowSource rows(pic, nullptr, false, o.chroma, gray ? RowLayout::Gray : RowLayout::Rgb, 8, &w);
    const bool source444 = !gray && pic.log2ChromaW == 0 && pic.log2ChromaH == 0;
    EncodeJpeg(w.width, w.height, gray, source444,
               [&](uint32_t first, uint32_t count, uint8_t* dst, size_t stride) { rows.Rows(first, count, dst, stride); },
               o, pool, sink);
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

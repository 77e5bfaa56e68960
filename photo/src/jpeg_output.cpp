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

// An APP1 payload: the identifier, then the data.
std::vector<uint8_t> Marker(const char* id, size_t idSize, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> marker(idSize + data.size());
    std::memcpy(marker.data(), id, idSize);
    if (!data.empty()) {
        std::memcpy(marker.data() + idSize, data.data(), data.size());
    }
    return marker;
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
    e.cinfo.optimize_coding = TRUE;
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
    for (const auto& app1 : {std::make_pair(&o.exif, Marker(kExifId, sizeof kExifId, o.exif)),
                             std::make_pair(&o.xmp, Marker(kXmpId, sizeof kXmpId, o.xmp))}) {
        if (!app1.first->empty() && app1.second.size() <= kMaxMarker) {
            Call(e, [&] { jpeg_write_marker(&e.cinfo, JPEG_APP0 + 1, app1.second.data(), unsigned(app1.second.size())); });
        }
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

// YCbCr planes to libjpeg as raw data, one row of MCUs at a time, padded to
// whole MCUs by repeating the last column and row. The rows come from a
// function, so that a picture held whole and one arriving in bands are
// encoded alike.
class PlaneEncoder {
public:
    PlaneEncoder(const PictureInfo& pic, uint32_t width, uint32_t height, const JpegOptions& o, const ByteSink& sink)
        : m_hv(pic.log2ChromaW == 1 ? 2 : 1), m_mcu(8u * unsigned(m_hv)), m_height(height)
    {
        CheckOptions(o, width, height);
        Start(m_encoder, width, height, false, true, m_hv, o, sink);
        RangeTables(pic.colorRange != AVCOL_RANGE_JPEG, m_luma, m_chroma);
        const uint32_t mcuColumns = (width + m_mcu - 1) / m_mcu;
        const unsigned hv = unsigned(m_hv);
        for (int p = 0; p < 3; ++p) {
            m_stride[p] = size_t(mcuColumns) * (p == 0 ? m_mcu : 8);
            m_rows[p] = p == 0 ? m_mcu : 8;
            m_planeW[p] = p == 0 ? width : (width + hv - 1) / hv;
            m_planeH[p] = p == 0 ? height : (height + hv - 1) / hv;
            m_strip[p].resize(m_stride[p] * m_rows[p]);
            m_pointers[p].resize(m_rows[p]);
            for (uint32_t r = 0; r < m_rows[p]; ++r) {
                m_pointers[p][r] = m_strip[p].data() + r * m_stride[p];
            }
        }
    }

    // Luma rows of one strip, and the rows of the picture encoded so far.
    uint32_t StripRows() const { return m_mcu; }
    uint32_t Encoded() const { return m_encoded; }
    int ChromaShift() const { return m_hv - 1; }

    // The next strip; row(p, y) is the first sample of row y of plane p.
    template <class RowFn>
    void Strip(const RowFn& row)
    {
        for (int p = 0; p < 3; ++p) {
            const uint8_t* table = p == 0 ? m_luma : m_chroma;
            const uint32_t first = m_encoded / (p == 0 ? 1u : unsigned(m_hv));
            for (uint32_t r = 0; r < m_rows[p]; ++r) {
                const uint8_t* src = row(p, std::min(first + r, m_planeH[p] - 1));
                uint8_t* dst = m_pointers[p][r];
                for (uint32_t x = 0; x < m_planeW[p]; ++x) {
                    dst[x] = table[src[x]];
                }
                std::memset(dst + m_planeW[p], dst[m_planeW[p] - 1], m_stride[p] - m_planeW[p]);
            }
        }
        JSAMPARRAY planes[3] = {m_pointers[0].data(), m_pointers[1].data(), m_pointers[2].data()};
        Call(m_encoder, [&] { jpeg_write_raw_data(&m_encoder.cinfo, planes, m_mcu); });
        m_encoded = std::min(m_height, m_encoded + m_mcu);
    }

    void Finish() { detail::Finish(m_encoder); }

private:
    Encoder m_encoder;
    int m_hv;
    uint32_t m_mcu;
    uint32_t m_height;
    uint32_t m_encoded = 0;
    uint8_t m_luma[256], m_chroma[256];
    size_t m_stride[3];
    uint32_t m_rows[3], m_planeW[3], m_planeH[3];
    std::vector<uint8_t> m_strip[3];
    std::vector<JSAMPROW> m_pointers[3];
};

void EncodePlanes(const RowPicture& pic, const Heif::CropRect& w, const JpegOptions& o, const ByteSink& sink)
{
    PlaneEncoder encoder(pic, w.width, w.height, o, sink);
    const uint32_t x0[3] = {w.left, w.left >> encoder.ChromaShift(), w.left >> encoder.ChromaShift()};
    const uint32_t y0[3] = {w.top, w.top >> encoder.ChromaShift(), w.top >> encoder.ChromaShift()};
    while (encoder.Encoded() < w.height) {
        encoder.Strip([&](int p, uint32_t y) { return pic.Row(p, y0[p] + y) + x0[p]; });
    }
    encoder.Finish();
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

struct JpegBandWriter::State {
    std::unique_ptr<PlaneEncoder> encoder;
    std::vector<std::pair<uint32_t, RowPicture>> bands; // by top, the ones not yet fully encoded (or all: kept)
};

JpegBandWriter::JpegBandWriter(const JpegOptions& options, const ByteSink& sink)
    : m_options(options), m_sink(sink), m_state(std::make_unique<State>())
{
}

JpegBandWriter::~JpegBandWriter() = default;

void JpegBandWriter::Band(const RowPicture& band, uint32_t top, uint32_t pictureHeight)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_failed) {
        return;
    }
    State& st = *m_state;
    if (st.bands.empty() && !st.encoder && !m_keep) {
        m_info = band;
        m_height = pictureHeight;
        const Heif::CropRect whole{0, 0, band.width, pictureHeight};
        if (JpegTakesPlanes(band, whole, m_options.force444)) {
            st.encoder = std::make_unique<PlaneEncoder>(band, band.width, pictureHeight, m_options, m_sink);
        } else {
            m_keep = true; // converted through RGB once every band is there
        }
    }
    if (band.format != m_info.format || band.width != m_info.width || pictureHeight != m_height) {
        VELKOR_THROW("The bands of the picture decoded to differing formats");
    }
    st.bands.emplace_back(top, band);
    std::sort(st.bands.begin(), st.bands.end(),
              [](const std::pair<uint32_t, RowPicture>& a, const std::pair<uint32_t, RowPicture>& b) {
                  return a.first < b.first;
              });
    m_received += band.height;
    if (m_keep || m_encoding) {
        return; // the thread encoding takes this band too
    }
    // This thread encodes every strip whose rows have come, until none has.
    m_encoding = true;
    try {
        for (;;) {
            PlaneEncoder& encoder = *st.encoder;
            // Rows present from the first band on, without a gap.
            uint32_t present = st.bands.front().first;
            if (present > encoder.Encoded()) {
                break;
            }
            for (const auto& b : st.bands) {
                if (b.first > present) {
                    break;
                }
                present = std::max(present, b.first + b.second.height);
            }
            const uint32_t need = std::min(m_height, encoder.Encoded() + encoder.StripRows());
            if (present < need) {
                break;
            }
            // The bands the strip reads, copied out so that other threads may
            // add bands while it is encoded.
            std::vector<std::pair<uint32_t, RowPicture>> used;
            for (const auto& b : st.bands) {
                if (b.first < need && b.first + b.second.height > encoder.Encoded()) {
                    used.push_back(b);
                }
            }
            lock.unlock();
            const int shift = encoder.ChromaShift();
            encoder.Strip([&](int p, uint32_t y) {
                const uint32_t luma = p == 0 ? y : y << shift;
                for (const auto& b : used) {
                    if (luma >= b.first && luma < b.first + b.second.height) {
                        return b.second.Row(p, p == 0 ? y - b.first : y - (b.first >> shift));
                    }
                }
                return used.back().second.Row(p, used.back().second.planes[p].height - 1); // padding past the end
            });
            lock.lock();
            // Bands wholly encoded are let go.
            const uint32_t done = encoder.Encoded();
            st.bands.erase(std::remove_if(st.bands.begin(), st.bands.end(),
                                          [&](const std::pair<uint32_t, RowPicture>& b) {
                                              return b.first + b.second.height <= done && done < m_height;
                                          }),
                           st.bands.end());
            if (done >= m_height) {
                break;
            }
        }
    } catch (...) {
        if (!lock.owns_lock()) {
            lock.lock();
        }
        m_failed = true;
        m_encoding = false;
        throw;
    }
    m_encoding = false;
}

void JpegBandWriter::Finish(WorkerPool& pool)
{
    if (m_received != m_height || m_height == 0) {
        VELKOR_THROW("Not every row of the picture came to the JPEG writer");
    }
    State& st = *m_state;
    if (st.encoder) {
        st.encoder->Finish();
        return;
    }
    // The bands' rows, in order, are the picture's.
    RowPicture pic;
    for (size_t k = 0; k < st.bands.size(); ++k) {
        const RowPicture& band = st.bands[k].second;
        if (k == 0) {
            pic = band;
            continue;
        }
        for (int p = 0; p < pic.planeCount; ++p) {
            pic.planes[p].rows.insert(pic.planes[p].rows.end(), band.planes[p].rows.begin(), band.planes[p].rows.end());
            pic.planes[p].height += band.planes[p].height;
        }
        pic.height += band.height;
        pic.storage.insert(pic.storage.end(), band.storage.begin(), band.storage.end());
    }
    st.bands.clear();
    EncodePictureJpeg(pic, nullptr, m_options, pool, m_sink);
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

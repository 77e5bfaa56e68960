#include "jpeg_output.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "Core/Exception.h"
#include "band_rows.h"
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

// Huffman tables for a picture: code lengths' counts and values as DHT holds
// them (ITU-T T.81 B.2.4.2), for DC and AC of luma (0) and chroma (1).
struct HuffmanTables {
    bool set = false;
    uint8_t bits[2][2][17] = {}; // [AC][id][length 1..16]
    uint8_t values[2][2][256] = {};
};

// Creates the compressor for width x height and sets the quality, the
// chroma sampling (h x v luma samples per chroma sample; 1 for gray) and the
// restart interval (0: none); with `markers` it writes JFIF and the
// metadata. The Huffman tables are the given ones, else the standard ones
// (ITU-T T.81 K.3), else (optimize) libjpeg's optimal ones for the data.
void Start(Encoder& e, uint32_t width, uint32_t height, bool gray, bool raw, int hv, const JpegOptions& o,
           const ByteSink& sink, bool markers, unsigned restartInterval, const HuffmanTables* tables = nullptr,
           bool optimize = false)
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
    e.cinfo.optimize_coding = optimize ? TRUE : FALSE;
    for (int ac = 0; tables && tables->set && ac < 2; ++ac) {
        for (int id = 0; id < (gray ? 1 : 2); ++id) {
            JHUFF_TBL* t = ac ? e.cinfo.ac_huff_tbl_ptrs[id] : e.cinfo.dc_huff_tbl_ptrs[id];
            std::memcpy(t->bits, tables->bits[ac][id], 17);
            std::memcpy(t->huffval, tables->values[ac][id], 256);
            t->sent_table = FALSE;
        }
    }
    e.cinfo.restart_interval = restartInterval;
    e.cinfo.write_JFIF_header = markers ? TRUE : FALSE;
    if (!gray) {
        e.cinfo.comp_info[0].h_samp_factor = hv;
        e.cinfo.comp_info[0].v_samp_factor = hv;
        for (int c = 1; c < 3; ++c) {
            e.cinfo.comp_info[c].h_samp_factor = 1;
            e.cinfo.comp_info[c].v_samp_factor = 1;
        }
    }
    Call(e, [&] { jpeg_start_compress(&e.cinfo, TRUE); });
    if (!markers) {
        return;
    }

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

// Limited-range samples to full range (8 bits): luma 16..235 and chroma
// 16..240 around 128 to 0..255, rounded (halves away from zero) and
// clamped. In fixed point, so that the loop over a row vectorises: the
// same values as the exact rational rounding, for every sample (checked
// below at compile time).
constexpr int kLumaScale = 19077, kChromaScale = 18651; // 255/219 and 255/224 in units of 2^-14
constexpr int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
constexpr int FullLuma(int v) { return Clamp255(((v - 16) * kLumaScale + 8192) >> 14); }
constexpr int FullChroma(int v) { return Clamp255((((v - 128) * kChromaScale + 8192) >> 14) + 128); }
// round(n / d), halves away from zero.
constexpr int Rounded(int n, int d) { return n >= 0 ? (2 * n + d) / (2 * d) : -((-2 * n + d) / (2 * d)); }
constexpr bool FixedPointIsExact()
{
    for (int v = 0; v < 256; ++v) {
        if (FullLuma(v) != Clamp255(Rounded((v - 16) * 255, 219)) ||
            FullChroma(v) != Clamp255(Rounded((v - 128) * 255 + 128 * 224, 224))) {
            return false;
        }
    }
    return true;
}
static_assert(FixedPointIsExact(), "the fixed-point range mapping rounds as the exact one does");

void ToFullRange(const uint8_t* src, uint8_t* dst, uint32_t count, bool luma)
{
    if (luma) {
        for (uint32_t x = 0; x < count; ++x) {
            dst[x] = uint8_t(FullLuma(src[x]));
        }
    } else {
        for (uint32_t x = 0; x < count; ++x) {
            dst[x] = uint8_t(FullChroma(src[x]));
        }
    }
}

// Columns of a picture's YCbCr planes side by side: the picture's window,
// or the pieces of a picture decoded in pieces of its columns, each with
// the rows of its own. Every column but the last has a whole number of
// chroma samples.
struct PlaneColumn {
    const RowPicture* pic = nullptr;
    uint32_t left = 0, top = 0; // of the luma samples read
    uint32_t width = 0;
};

// YCbCr planes to libjpeg as raw data, one row of MCUs at a time, padded to
// whole MCUs by repeating the last column and row.
class PlaneEncoder {
public:
    PlaneEncoder(Encoder& encoder, const PictureInfo& pic, const std::vector<PlaneColumn>& columns, uint32_t height)
        : m_encoder(encoder), m_columns(columns), m_hv(pic.log2ChromaW == 1 ? 2 : 1), m_mcu(8u * unsigned(m_hv)),
          m_height(height)
    {
        m_limited = pic.colorRange != AVCOL_RANGE_JPEG;
        uint32_t width = 0;
        for (const PlaneColumn& c : columns) {
            width += c.width;
        }
        const uint32_t mcuColumns = (width + m_mcu - 1) / m_mcu;
        const unsigned hv = unsigned(m_hv);
        for (int p = 0; p < 3; ++p) {
            m_stride[p] = size_t(mcuColumns) * (p == 0 ? m_mcu : 8);
            m_rows[p] = p == 0 ? m_mcu : 8;
            m_planeW[p] = p == 0 ? width : (width + hv - 1) / hv;
            m_planeH[p] = p == 0 ? height : (height + hv - 1) / hv;
            uint32_t x = 0;
            for (const PlaneColumn& c : columns) {
                const uint32_t w = p == 0 ? c.width : (c.width + hv - 1) / hv;
                m_segment[p].push_back({x, w});
                x += w;
            }
            if (x != m_planeW[p] || width == 0) {
                VELKOR_THROW("The columns of the JPEG picture do not make its rows");
            }
            m_strip[p].resize(m_stride[p] * m_rows[p]);
            m_pointers[p].resize(m_rows[p]);
            for (uint32_t r = 0; r < m_rows[p]; ++r) {
                m_pointers[p][r] = m_strip[p].data() + r * m_stride[p];
            }
        }
    }

    // The rows encoded so far.
    uint32_t Encoded() const { return m_encoded; }

    // The next row of MCUs.
    void Next()
    {
        for (int p = 0; p < 3; ++p) {
            const uint32_t shift = p == 0 ? 0u : (m_hv == 2 ? 1u : 0u);
            const uint32_t first = m_encoded >> shift;
            for (uint32_t r = 0; r < m_rows[p]; ++r) {
                const uint32_t y = std::min(first + r, m_planeH[p] - 1);
                uint8_t* dst = m_pointers[p][r];
                for (size_t k = 0; k < m_columns.size(); ++k) {
                    const PlaneColumn& c = m_columns[k];
                    const uint8_t* src = c.pic->Row(p, (c.top >> shift) + y) + (c.left >> shift);
                    const Segment& seg = m_segment[p][k];
                    if (m_limited) {
                        ToFullRange(src, dst + seg.x, seg.width, p == 0);
                    } else {
                        std::memcpy(dst + seg.x, src, seg.width);
                    }
                }
                std::memset(dst + m_planeW[p], dst[m_planeW[p] - 1], m_stride[p] - m_planeW[p]);
            }
        }
        JSAMPARRAY planes[3] = {m_pointers[0].data(), m_pointers[1].data(), m_pointers[2].data()};
        Call(m_encoder, [&] { jpeg_write_raw_data(&m_encoder.cinfo, planes, m_mcu); });
        m_encoded = std::min(m_height, m_encoded + m_mcu);
    }

private:
    struct Segment {
        uint32_t x, width; // in the plane's row
    };
    Encoder& m_encoder;
    const std::vector<PlaneColumn>& m_columns;
    int m_hv;
    uint32_t m_mcu;
    uint32_t m_height;
    uint32_t m_encoded = 0;
    bool m_limited = false;
    size_t m_stride[3];
    uint32_t m_rows[3], m_planeW[3], m_planeH[3];
    std::vector<Segment> m_segment[3];
    std::vector<uint8_t> m_strip[3];
    std::vector<JSAMPROW> m_pointers[3];
};

// Where a strip's JPEG holds its frame header (SOF0) and where its scan
// data begins (after the SOS header).
struct StripMarkers {
    size_t sof = 0;
    size_t data = 0;
};

StripMarkers FindMarkers(const std::vector<uint8_t>& jpeg)
{
    StripMarkers m;
    for (size_t at = 2; at + 4 <= jpeg.size();) {
        if (jpeg[at] != 0xFF) {
            break;
        }
        const uint8_t type = jpeg[at + 1];
        const size_t length = (size_t(jpeg[at + 2]) << 8) | jpeg[at + 3];
        if (type == 0xC0) {
            m.sof = at;
        }
        if (type == 0xDA) {
            m.data = at + 2 + length;
            break;
        }
        at += 2 + length;
    }
    if (m.data == 0 || m.sof == 0 || m.data > jpeg.size() - 2 || jpeg[jpeg.size() - 2] != 0xFF ||
        jpeg.back() != 0xD9) {
        VELKOR_THROW("A JPEG strip came out without its frame, scan or end");
    }
    return m;
}

// Symbol weights of the Huffman tables of a strip's JPEG: a symbol coded
// in L bits stands for about 2^-L of the symbols, scaled by the strip's
// entropy-coded bytes.
void AddSymbolWeights(const std::vector<uint8_t>& jpeg, double weights[2][2][256])
{
    const StripMarkers m = FindMarkers(jpeg);
    const double scale = double(jpeg.size() - m.data);
    for (size_t at = 2; at + 4 <= m.data;) {
        const size_t length = (size_t(jpeg[at + 2]) << 8) | jpeg[at + 3];
        const size_t end = std::min(m.data, at + 2 + length);
        if (jpeg[at + 1] == 0xC4) {
            for (size_t t = at + 4; t + 17 <= end;) {
                const int ac = jpeg[t] >> 4, id = jpeg[t] & 15;
                size_t v = t + 17;
                for (int len = 1; len <= 16; ++len) {
                    for (int k = 0; k < jpeg[t + size_t(len)] && v < end; ++k, ++v) {
                        if (ac < 2 && id < 2) {
                            weights[ac][id][jpeg[v]] += scale * std::ldexp(1.0, -len);
                        }
                    }
                }
                t = v;
            }
        }
        at += 2 + length;
    }
}

// A Huffman table of code lengths at most 16 for the weights, with a code
// for every symbol that can occur (so that a symbol the weights never saw
// can still be coded): the procedure of ITU-T T.81 K.2, as libjpeg's
// jpeg_gen_optimal_table.
void MakeTable(const double weights[256], bool ac, uint8_t bits[17], uint8_t values[256])
{
    long freq[257] = {};
    for (int s = 0; s < 256; ++s) {
        const int run = s >> 4, size = s & 15;
        const bool possible = ac ? (s == 0x00 || s == 0xF0 || (size >= 1 && size <= 10 && run <= 15)) : s <= 11;
        if (possible) {
            freq[s] = 1 + std::lround(weights[s] * 64.0);
        }
    }
    freq[256] = 1; // reserved: no code of all ones
    int codesize[257] = {};
    int others[257];
    std::fill(others, others + 257, -1);
    for (;;) {
        int c1 = -1, c2 = -1;
        long v = LONG_MAX;
        for (int i = 0; i <= 256; ++i) {
            if (freq[i] && freq[i] <= v) {
                v = freq[i];
                c1 = i;
            }
        }
        v = LONG_MAX;
        for (int i = 0; i <= 256; ++i) {
            if (freq[i] && freq[i] <= v && i != c1) {
                v = freq[i];
                c2 = i;
            }
        }
        if (c2 < 0) {
            break;
        }
        freq[c1] += freq[c2];
        freq[c2] = 0;
        for (++codesize[c1]; others[c1] >= 0;) {
            c1 = others[c1];
            ++codesize[c1];
        }
        others[c1] = c2;
        for (++codesize[c2]; others[c2] >= 0;) {
            c2 = others[c2];
            ++codesize[c2];
        }
    }
    int count[33] = {};
    for (int i = 0; i <= 256; ++i) {
        if (codesize[i]) {
            ++count[std::min(codesize[i], 32)];
        }
    }
    for (int i = 32; i > 16; --i) {
        while (count[i] > 0) {
            int j = i - 2;
            while (count[j] == 0) {
                --j;
            }
            count[i] -= 2;
            count[i - 1] += 1;
            count[j + 1] += 2;
            count[j] -= 1;
        }
    }
    int longest = 16;
    while (count[longest] == 0) {
        --longest;
    }
    --count[longest]; // the reserved code
    std::memset(bits, 0, 17);
    for (int i = 1; i <= 16; ++i) {
        bits[i] = uint8_t(count[i]);
    }
    int p = 0;
    for (int len = 1; len <= 32; ++len) {
        for (int s = 0; s < 256; ++s) {
            if (codesize[s] == len && p < 256) {
                values[p++] = uint8_t(s);
            }
        }
    }
}

// Rows of MCUs in a strip: enough to share the work out, few enough that a
// strip's entropy-coded data keeps the coder busy; fixed, so that the file
// does not depend on the number of threads.
constexpr uint32_t kStripMcuRows = 16;
// The part of each sample strip whose statistics choose the Huffman tables.
constexpr uint32_t kSampleFraction = 4;
// Strips sampled for the tables, spread over the picture.
constexpr size_t kSampleStrips = 8;

// How a picture is cut into strips: fixed by its size and chroma sampling.
struct StripGeometry {
    uint32_t mcu = 8;       // rows of an MCU
    uint32_t stripRows = 0; // rows of a strip (the last may have fewer)
    size_t count = 0;
    unsigned restart = 0; // the restart interval, in MCUs: one strip

    StripGeometry(uint32_t width, uint32_t height, int hv)
    {
        mcu = 8u * unsigned(hv);
        const uint32_t mcuColumns = (width + mcu - 1) / mcu;
        // A restart interval counts MCUs in 16 bits.
        const uint32_t mcuRows = std::max(1u, std::min(kStripMcuRows, 65535u / std::max(1u, mcuColumns)));
        stripRows = mcuRows * mcu;
        count = (height + stripRows - 1) / stripRows;
        restart = count > 1 ? mcuRows * mcuColumns : 0;
    }
    uint32_t SampleRows() const { return std::max(mcu, stripRows / kSampleFraction); }
    // Where a sample starts in its strip: its second quarter, away from the
    // strip's edges, where bands of tile rows meet, so that a sample reads
    // one band (also with the reach of a chroma filter).
    uint32_t SampleOffset() const { return stripRows >= 4 * mcu ? stripRows / kSampleFraction : 0; }
    // The strips whose first rows give the tables: up to kSampleStrips,
    // evenly spread, in picture order.
    std::vector<size_t> Samples() const
    {
        const size_t n = std::min(count, kSampleStrips);
        std::vector<size_t> samples(n);
        for (size_t i = 0; i < n; ++i) {
            samples[i] = (2 * i + 1) * count / (2 * n);
        }
        return samples;
    }
};

// Gives a strip's rows to the compressor: fill(encoder, top, rows).
using StripFill = std::function<void(Encoder&, uint32_t, uint32_t)>;

// The picture in strips of rows of MCUs, each compressed on its own with
// the same settings and tables, then joined into one baseline JPEG: the
// first strip's headers (its frame header given the whole height, and a
// restart interval of one strip), then every strip's entropy-coded data, a
// restart marker before each one but the first (ITU-T T.81 B.2.1, F.1.2.3:
// a restart resets the DC predictions, as a new strip starts with them).
//
// The Huffman tables are made for the picture: libjpeg's optimal tables for
// the first rows of each sample strip, their symbols' weights summed over
// the samples in picture order, one table of them for every strip (a strip
// cannot have tables of its own: the file has one set). What a strip or a
// sample holds is fixed by the picture, so the file is the same whatever
// the threads and the order in which the strips are compressed.
//
// Sample and Encode may run on several threads at once for different
// strips; Deliver writes the strips done so far in order.
class StripCoder {
public:
    StripCoder(uint32_t width, uint32_t height, bool gray, bool raw, int hv, const JpegOptions& o)
        : m_width(width), m_height(height), m_gray(gray), m_raw(raw), m_hv(hv), m_options(o),
          m_geometry(width, height, hv), m_strips(m_geometry.count), m_done(m_geometry.count, false)
    {
        CheckOptions(o, width, height);
        if (o.optimizeTables) {
            m_sampleStrips = m_geometry.Samples();
            m_samples.resize(m_sampleStrips.size());
        } else {
            m_tablesMade = true;
        }
    }

    const StripGeometry& Geometry() const { return m_geometry; }
    uint32_t Top(size_t k) const { return uint32_t(k) * m_geometry.stripRows; }
    uint32_t Rows(size_t k) const { return std::min(m_geometry.stripRows, m_height - Top(k)); }
    // The strips sampled for the tables (none with the standard tables),
    // and the rows of each sample.
    const std::vector<size_t>& SampleStrips() const { return m_sampleStrips; }
    // Sample i: rows [SampleTop(i), SampleTop(i) + SampleRows(i)).
    uint32_t SampleTop(size_t i) const
    {
        const size_t k = m_sampleStrips.at(i);
        return Top(k) + (Rows(k) >= m_geometry.SampleOffset() + m_geometry.SampleRows() ? m_geometry.SampleOffset() : 0);
    }
    uint32_t SampleRows(size_t i) const
    {
        return std::min(m_geometry.SampleRows(), Top(m_sampleStrips.at(i)) + Rows(m_sampleStrips.at(i)) - SampleTop(i));
    }

    // Sample i of SampleStrips().
    void Sample(size_t i, const StripFill& fill)
    {
        m_samples.at(i) = Compress(SampleTop(i), SampleRows(i), false, nullptr, true, fill);
    }

    // After every sample.
    void MakeTables()
    {
        if (m_tablesMade) {
            return;
        }
        double weights[2][2][256] = {};
        for (const std::vector<uint8_t>& sample : m_samples) {
            AddSymbolWeights(sample, weights);
        }
        for (int ac = 0; ac < 2; ++ac) {
            for (int id = 0; id < 2; ++id) {
                MakeTable(weights[ac][id], ac == 1, m_tables.bits[ac][id], m_tables.values[ac][id]);
            }
        }
        m_tables.set = true;
        m_tablesMade = true;
        std::vector<std::vector<uint8_t>>().swap(m_samples);
    }

    // Strip k, after MakeTables.
    void Encode(size_t k, const StripFill& fill)
    {
        std::vector<uint8_t> out = Compress(Top(k), Rows(k), k == 0, &m_tables, false, fill);
        std::lock_guard<std::mutex> lock(m_deliverMutex);
        m_strips.at(k) = std::move(out);
        m_done[k] = true;
    }

    // Writes the strips compressed so far that follow the ones written, in
    // order, each let go once written; with `end`, the end of the file,
    // after checking that every strip was written.
    void Deliver(const ByteSink& sink, bool end = false)
    {
        std::lock_guard<std::mutex> lock(m_deliverMutex);
        for (; m_next < m_geometry.count && m_done[m_next]; ++m_next) {
            std::vector<uint8_t>& strip = m_strips[m_next];
            if (m_next == 0) {
                const StripMarkers first = FindMarkers(strip);
                strip[first.sof + 5] = uint8_t(m_height >> 8); // SOF0: length, precision, the number of lines
                strip[first.sof + 6] = uint8_t(m_height);
                sink(strip.data(), strip.size() - 2);
            } else {
                const uint8_t rst[2] = {0xFF, uint8_t(0xD0 + ((m_next - 1) & 7))};
                sink(rst, 2);
                const StripMarkers m = FindMarkers(strip);
                sink(strip.data() + m.data, strip.size() - 2 - m.data);
            }
            std::vector<uint8_t>().swap(strip);
        }
        if (end) {
            if (m_next != m_geometry.count) {
                VELKOR_THROW("The JPEG strips did not cover the picture");
            }
            const uint8_t eoi[2] = {0xFF, 0xD9};
            sink(eoi, 2);
        }
    }

private:
    std::vector<uint8_t> Compress(uint32_t top, uint32_t rows, bool markers, const HuffmanTables* tables,
                                  bool optimize, const StripFill& fill) const
    {
        std::vector<uint8_t> out;
        const ByteSink collect = [&out](const uint8_t* data, size_t size) { out.insert(out.end(), data, data + size); };
        Encoder e;
        Start(e, m_width, rows, m_gray, m_raw, m_hv, m_options, collect, markers, m_geometry.restart, tables,
              optimize);
        fill(e, top, rows);
        Finish(e);
        return out;
    }

    uint32_t m_width, m_height;
    bool m_gray, m_raw;
    int m_hv;
    JpegOptions m_options;
    StripGeometry m_geometry;
    std::vector<size_t> m_sampleStrips;
    std::vector<std::vector<uint8_t>> m_samples;
    HuffmanTables m_tables;
    bool m_tablesMade = false;
    std::mutex m_deliverMutex;
    std::vector<std::vector<uint8_t>> m_strips;
    std::vector<bool> m_done;
    size_t m_next = 0; // the next strip to write
};

// The whole picture at once: the samples, the tables, then the strips, each
// written as soon as the ones before it are.
void EncodeInStrips(uint32_t width, uint32_t height, bool gray, bool raw, int hv, const JpegOptions& o,
                    WorkerPool& pool, const ByteSink& sink, const StripFill& fill)
{
    StripCoder coder(width, height, gray, raw, hv, o);
    pool.ForEach(coder.SampleStrips().size(), [&](size_t i) { coder.Sample(i, fill); });
    coder.MakeTables();
    pool.ForEach(coder.Geometry().count, [&](size_t k) {
        coder.Encode(k, fill);
        coder.Deliver(sink);
    });
    coder.Deliver(sink, true);
}

// Columns of YCbCr planes side by side (the first's picture describes
// them), as strips give them.
StripFill PlanesFill(std::vector<PlaneColumn> columns)
{
    return [columns](Encoder& e, uint32_t top, uint32_t rows) {
        // The strip's top is a whole number of MCUs, the columns' tops even.
        std::vector<PlaneColumn> strip = columns;
        for (PlaneColumn& c : strip) {
            c.top += top;
        }
        PlaneEncoder planes(e, *strip.at(0).pic, strip, rows);
        while (planes.Encoded() < rows) {
            planes.Next();
        }
    };
}

// The window w of a picture's YCbCr planes.
StripFill PlanesFill(const RowPicture& pic, const Heif::CropRect& w)
{
    PlaneColumn c;
    c.pic = &pic;
    c.left = w.left;
    c.top = w.top;
    c.width = w.width;
    return PlanesFill(std::vector<PlaneColumn>{c});
}

// 8-bit rows (gray, or RGB) of a source, a few at a time, as strips give them.
StripFill RowsFill(uint32_t width, bool gray, const JpegRowSource& source)
{
    const size_t rowBytes = size_t(width) * (gray ? 1 : 3);
    return [rowBytes, &source](Encoder& e, uint32_t top, uint32_t rows) {
        const uint32_t chunk = 16;
        std::vector<uint8_t> buffer(rowBytes * chunk);
        JSAMPROW pointers[chunk];
        for (uint32_t r = 0; r < chunk; ++r) {
            pointers[r] = buffer.data() + r * rowBytes;
        }
        for (uint32_t done = 0; done < rows;) {
            const uint32_t n = std::min(chunk, rows - done);
            source(top + done, n, buffer.data(), rowBytes);
            for (uint32_t written = 0; written < n;) {
                JDIMENSION k = 0;
                Call(e, [&] { k = jpeg_write_scanlines(&e.cinfo, pointers + written, n - written); });
                written += k;
            }
            done += n;
        }
    };
}

// The chroma sampling of the file: 2 (4:2:0) or 1 (4:4:4, and gray).
int SamplingOf(bool gray, bool source444, bool force444) { return gray || source444 || force444 ? 1 : 2; }

} // namespace

bool JpegTakesPlanes(const PictureInfo& pic, const Heif::CropRect& window, bool force444)
{
    const bool matrix = pic.colorSpace == AVCOL_SPC_BT470BG || pic.colorSpace == AVCOL_SPC_SMPTE170M ||
                        pic.colorSpace == AVCOL_SPC_UNSPECIFIED;
    const bool is420 = pic.log2ChromaW == 1 && pic.log2ChromaH == 1;
    const bool is444 = pic.log2ChromaW == 0 && pic.log2ChromaH == 0;
    return pic.bytesPerSample == 1 && pic.planeCount == 3 && matrix &&
           ((is420 && !force444 && pic.chromaPhaseX == 0 && pic.chromaPhaseY == 0 && window.left % 2 == 0 &&
             window.top % 2 == 0) ||
            is444);
}

void EncodeJpeg(uint32_t width, uint32_t height, bool gray, bool source444, const JpegRowSource& source,
                const JpegOptions& o, WorkerPool& pool, const ByteSink& sink)
{
    EncodeInStrips(width, height, gray, false, SamplingOf(gray, source444, o.force444), o, pool, sink,
                   RowsFill(width, gray, source));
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
    if (JpegTakesPlanes(pic, w, o.force444)) {
        EncodeInStrips(w.width, w.height, false, true, pic.log2ChromaW == 1 ? 2 : 1, o, pool, sink,
                       PlanesFill(pic, w));
        return;
    }
    const bool gray = pic.planeCount == 1;
    const RgbRowSource rows(pic, nullptr, false, o.chroma, gray ? RowLayout::Gray : RowLayout::Rgb, 8, &w);
    const bool source444 = !gray && pic.log2ChromaW == 0 && pic.log2ChromaH == 0;
    const JpegRowSource source = [&](uint32_t first, uint32_t count, uint8_t* dst, size_t stride) {
        rows.Rows(first, count, dst, stride);
    };
    EncodeJpeg(w.width, w.height, gray, source444, source, o, pool, sink);
}

// ---------------------------------------------------------------- JpegBandWriter

struct JpegBandWriter::Impl {
    // What a task reads and where it is.
    struct Task {
        bool sample = false;
        size_t index = 0;            // of the sample, or the strip
        uint32_t begin = 0, end = 0; // the picture's rows it reads
        enum { Waiting, Taken, Done } state = Waiting;
    };
    uint32_t width, height;
    int hv;
    bool gray;
    JpegOptions options;
    WorkerPool& pool;
    ByteSink sink;

    std::mutex mutex;
    // The whole picture's rows, of the bands held: one picture of each
    // column of the pieces the bands come in, where the planes go to
    // libjpeg as they are; else one, of bands joined from their pieces.
    std::vector<BandRows> columns;
    bool joinPieces = false;
    std::unique_ptr<StripCoder> coder; // from the first band on
    std::unique_ptr<RgbRowSource> source;
    JpegRowSource rowSource;
    StripFill fill;
    std::vector<Task> tasks; // the samples, then the strips
    size_t samplesLeft = 0;
    size_t done = 0;

    Impl(uint32_t w, uint32_t h, int sampling, bool g, const JpegOptions& o, WorkerPool& p, const ByteSink& s)
        : width(w), height(h), hv(sampling), gray(g), options(o), pool(p), sink(s)
    {
        CheckOptions(o, w, h);
    }

    // Under the mutex, with the first band's pieces: the picture's rows
    // (none there yet), the compressor and the rows each task reads.
    void Start(const std::vector<RowPicture>& pieces)
    {
        const RowPicture& first = pieces.at(0);
        if ((first.planeCount == 1) != gray) {
            VELKOR_THROW("A band does not fit the JPEG picture");
        }
        const Heif::CropRect all{0, 0, width, height};
        const bool raw = JpegTakesPlanes(first, all, options.force444);
        joinPieces = !raw && pieces.size() > 1;
        std::vector<PlaneColumn> planeColumns;
        columns.clear();
        for (const RowPicture& piece : pieces) {
            columns.emplace_back(joinPieces ? width : piece.width, height, "JPEG picture");
            if (joinPieces) {
                break;
            }
        }
        for (size_t k = 0; k < columns.size(); ++k) {
            if (joinPieces) {
                RowPicture joined = first;
                joined.width = width;
                columns[k].Start(joined);
            } else {
                columns[k].Start(pieces[k]);
            }
            PlaneColumn c;
            c.pic = &columns[k].Picture();
            c.width = c.pic->width;
            planeColumns.push_back(c);
        }
        const RowPicture& picture = columns[0].Picture();
        const bool source444 = !gray && picture.log2ChromaW == 0 && picture.log2ChromaH == 0;
        const int sampling = raw ? (picture.log2ChromaW == 1 ? 2 : 1) : SamplingOf(gray, source444, options.force444);
        if (sampling != hv) {
            VELKOR_THROW("A band does not fit the JPEG picture's chroma sampling");
        }
        coder = std::make_unique<StripCoder>(width, height, gray, raw, hv, options);
        auto reads = [&](uint32_t top, uint32_t rows, uint32_t& begin, uint32_t& end) {
            begin = top;
            end = top + rows;
            if (source) {
                source->SourceRows(top, rows, begin, end);
            }
        };
        if (raw) {
            fill = PlanesFill(planeColumns);
        } else {
            source = std::make_unique<RgbRowSource>(picture, nullptr, false, options.chroma,
                                                    gray ? RowLayout::Gray : RowLayout::Rgb, 8);
            rowSource = [this](uint32_t first, uint32_t count, uint8_t* dst, size_t stride) {
                source->Rows(first, count, dst, stride);
            };
            fill = RowsFill(width, gray, rowSource);
        }
        for (size_t i = 0; i < coder->SampleStrips().size(); ++i) {
            Task t;
            t.sample = true;
            t.index = i;
            reads(coder->SampleTop(i), coder->SampleRows(i), t.begin, t.end);
            tasks.push_back(t);
        }
        samplesLeft = tasks.size();
        for (size_t k = 0; k < coder->Geometry().count; ++k) {
            Task t;
            t.index = k;
            reads(coder->Top(k), coder->Rows(k), t.begin, t.end);
            tasks.push_back(t);
        }
    }

    bool Ready(const Task& t) const
    {
        return t.state == Task::Waiting && (t.sample || samplesLeft == 0) && columns[0].AllThere(t.begin, t.end);
    }

    // Under the mutex: the tasks that can run now, marked taken.
    std::vector<size_t> Take()
    {
        std::vector<size_t> taken;
        for (size_t k = 0; k < tasks.size(); ++k) {
            if (Ready(tasks[k])) {
                tasks[k].state = Task::Taken;
                taken.push_back(k);
            }
        }
        return taken;
    }

    // Under the mutex: the pieces of a band as the columns hold them (their
    // parts of each row copied into one band where the columns are one).
    std::vector<RowPicture> AsColumns(const std::vector<RowPicture>& pieces) const
    {
        if (!joinPieces) {
            if (pieces.size() != columns.size()) {
                VELKOR_THROW("A band does not fit the JPEG picture");
            }
            return pieces;
        }
        const RowPicture& first = pieces.at(0);
        Picture band = MakePicture(first.format, width, first.height);
        band.CopyColourFrom(first);
        for (int p = 0; p < band.planeCount; ++p) {
            const size_t rowBytes = band.RowBytes(p);
            size_t at = 0;
            for (const RowPicture& piece : pieces) {
                const size_t bytes = piece.RowBytes(p);
                if (piece.format != first.format || piece.height != first.height || at + bytes > rowBytes ||
                    piece.planes[p].rows.size() < band.planes[p].height) {
                    VELKOR_THROW("A band does not fit the JPEG picture");
                }
                for (uint32_t y = 0; y < band.planes[p].height; ++y) {
                    std::memcpy(band.planes[p].data.data() + y * rowBytes + at, piece.Row(p, y), bytes);
                }
                at += bytes;
            }
            if (at != rowBytes) {
                VELKOR_THROW("A band does not fit the JPEG picture");
            }
        }
        return {OwnRows(std::move(band))};
    }

    void Pieces(const std::vector<RowPicture>& given, uint32_t top, uint32_t pictureHeight)
    {
        std::vector<size_t> taken;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!coder) {
                Start(given);
            }
            const std::vector<RowPicture> pieces = AsColumns(given);
            unsigned readers = 0; // none has run
            for (const Task& t : tasks) {
                readers += BandRows::Reads(t.begin, t.end, top, pieces[0].height) ? 1 : 0;
            }
            // Each column checks its piece before any takes one.
            for (size_t k = 0; k < columns.size(); ++k) {
                if (pieces[k].height != pieces[0].height || pieces[k].width != columns[k].Picture().width) {
                    VELKOR_THROW("A band does not fit the JPEG picture");
                }
            }
            for (size_t k = 0; k < columns.size(); ++k) {
                columns[k].Add(pieces[k], top, pictureHeight, readers);
            }
            taken = Take();
        }
        // The tasks read only bands that have come, which stay until they
        // are done: no lock is needed while they run. The last sample makes
        // the tables, and every strip that waited for them follows.
        while (!taken.empty()) {
            pool.ForEach(taken.size(), [&](size_t i) {
                const Task& t = tasks[taken[i]];
                if (t.sample) {
                    coder->Sample(t.index, fill);
                } else {
                    coder->Encode(t.index, fill);
                }
            });
            std::vector<RowPicture> unused; // let go after the lock
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (size_t k : taken) {
                    Task& t = tasks[k];
                    t.state = Task::Done;
                    ++done;
                    if (t.sample && --samplesLeft == 0) {
                        coder->MakeTables();
                    }
                    for (BandRows& c : columns) {
                        c.Done(t.begin, t.end, unused);
                    }
                }
                taken = Take();
            }
            coder->Deliver(sink);
        }
    }
};

JpegBandWriter::JpegBandWriter(uint32_t width, uint32_t height, bool gray, bool source444, const JpegOptions& o,
                               WorkerPool& pool, const ByteSink& sink)
    : m_impl(std::make_unique<Impl>(width, height, SamplingOf(gray, source444, o.force444), gray, o, pool, sink))
{
}

JpegBandWriter::~JpegBandWriter() = default;

std::vector<std::pair<uint32_t, uint32_t>> JpegBandWriter::FirstRows() const
{
    if (!m_impl->options.optimizeTables) {
        return {};
    }
    // The sample strips' rows, with room for the reach of a chroma filter.
    const StripGeometry g(m_impl->width, m_impl->height, m_impl->hv);
    std::vector<std::pair<uint32_t, uint32_t>> rows;
    for (size_t k : g.Samples()) {
        const uint32_t top = uint32_t(k) * g.stripRows + g.SampleOffset();
        const uint32_t end = std::min(m_impl->height, top + g.SampleRows() + 8);
        rows.emplace_back(top > 8 ? top - 8 : 0, end);
    }
    return rows;
}

void JpegBandWriter::Band(const RowPicture& band, uint32_t top, uint32_t pictureHeight)
{
    m_impl->Pieces({band}, top, pictureHeight);
}

void JpegBandWriter::Pieces(const std::vector<RowPicture>& pieces, uint32_t top, uint32_t pictureHeight)
{
    m_impl->Pieces(pieces, top, pictureHeight);
}

void JpegBandWriter::Finish()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (!m_impl->coder || m_impl->done != m_impl->tasks.size()) {
        VELKOR_THROW("The bands did not cover the JPEG picture");
    }
    m_impl->coder->Deliver(m_impl->sink, true);
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

#include "png_writer.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <libdeflate.h>
#include <zlib.h>

#include "Core/Exception.h"
#include "deflate_walk.h"
#include "worker_pool.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

// Samples per band when the caller does not choose: 256 KiB, or 128 KiB for
// pictures of less than 32 MiB of samples, where the memory of the bands in
// flight counts most. libdeflate's bands start without the window before
// them: on a 12 MP photo 128 KiB bands make the file 0.1% larger than
// 256 KiB ones and 1 MiB ones 0.05% smaller, at the same CPU.
constexpr size_t kBandBytes = 256 * 1024;
constexpr size_t kSmallBandBytes = 128 * 1024;
constexpr uint64_t kSmallPicture = uint64_t(32) << 20;
constexpr size_t kMaxChunkData = 0x7FFFFFFF; // PNG 5.3: chunk lengths below 2^31
constexpr size_t kSumStretch = size_t(1) << 24;

void PutBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

using Sink = std::function<void(const uint8_t*, size_t)>;

// One chunk (PNG 5.3) whose data is the concatenation of the pieces.
void WriteChunk(const Sink& sink, const char type[4], std::initializer_list<std::pair<const uint8_t*, size_t>> pieces)
{
    size_t length = 0;
    for (const auto& p : pieces) {
        length += p.second;
    }
    if (length > kMaxChunkData) {
        VELKOR_THROW("PNG chunk too large");
    }
    uint8_t head[8];
    PutBE32(head, uint32_t(length));
    std::memcpy(head + 4, type, 4);
    // libdeflate's CRC-32 (carry-less multiplication where the processor
    // has it) is several times zlib's speed, and this runs on the lane that
    // writes the bands, one at a time.
    uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    sink(head, 8);
    for (const auto& p : pieces) {
        if (p.second != 0) {
            crc = libdeflate_crc32(crc, p.first, p.second);
            sink(p.first, p.second);
        }
    }
    uint8_t tail[4];
    PutBE32(tail, uint32_t(crc));
    sink(tail, 4);
}

// A byte of a filtered row as libpng weighs it: the distance of the signed
// value from zero (v below 128, else 256 - v), as a byte, so that the
// loops summing weights run on 16 bytes at a time.
inline uint8_t Weight(uint8_t v)
{
    return std::min(v, uint8_t(-v));
}

inline int16_t Abs16(int16_t v)
{
    return v < 0 ? int16_t(-v) : v;
}

// PNG 9.4 Paeth predictor, without branches and in 16-bit arithmetic
// (the distances are at most 510), so that the loop vectorises on 8
// samples at a time.
inline uint8_t Paeth(uint8_t a, uint8_t b, uint8_t c)
{
    const int16_t pa = Abs16(int16_t(b - c)), pb = Abs16(int16_t(a - c)), pc = Abs16(int16_t(a + b - 2 * c));
    const int16_t bc = pb <= pc ? int16_t(b) : int16_t(c);
    return uint8_t((pa <= pb && pa <= pc) ? int16_t(a) : bc);
}

// Filters rows with the adaptive heuristic. Holds the scratch rows of one
// thread.
class RowFilter {
public:
    RowFilter(size_t rowBytes, unsigned bytesPerPixel, bool sixteenBit)
        : m_rowBytes(rowBytes), m_bpp(bytesPerPixel), m_sixteen(sixteenBit), m_prev(rowBytes), m_cur(rowBytes),
          m_cand(4 * rowBytes)
    {
    }

    // Loads the previous row (nullptr: above the picture, all zero).
    void SetPrevious(const uint8_t* row)
    {
        if (row) {
            Load(row, m_prev.data());
        } else {
            std::fill(m_prev.begin(), m_prev.end(), 0);
        }
    }

    // Filters the row into out (1 + rowBytes bytes: the filter type and the
    // filtered bytes); the row becomes the previous one.
    void Filter(const uint8_t* row, uint8_t* out)
    {
        Load(row, m_cur.data());
        const uint8_t* cur = m_cur.data();
        const uint8_t* up = m_prev.data();
        const size_t n = m_rowBytes, bpp = m_bpp;
        uint8_t* sub = m_cand.data();
        uint8_t* upf = sub + n;
        uint8_t* avg = upf + n;
        uint8_t* paeth = avg + n;
        const size_t head = std::min(bpp, n);
        // Each candidate and the sum of its weights in one pass.
        uint64_t sums[5] = {0, 0, 0, 0, 0};
        for (size_t i = 0; i < head; ++i) {
            sub[i] = cur[i];
            upf[i] = uint8_t(cur[i] - up[i]);
            avg[i] = uint8_t(cur[i] - (up[i] >> 1));
            paeth[i] = uint8_t(cur[i] - up[i]); // Paeth(0, b, 0) is b
            sums[1] += Weight(sub[i]);
            sums[2] += Weight(upf[i]);
            sums[3] += Weight(avg[i]);
            sums[4] += Weight(paeth[i]);
        }
        // 32-bit sums over stretches of at most 2^24 bytes (weights are at
        // most 128), so that the loops vectorise.
        for (size_t c0 = 0; c0 < n; c0 += kSumStretch) {
            const size_t c1 = std::min(n, c0 + kSumStretch), from = std::max(c0, head);
            uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
            for (size_t i = c0; i < c1; ++i) {
                s0 += Weight(cur[i]);
            }
            for (size_t i = from; i < c1; ++i) {
                uint8_t v = uint8_t(cur[i] - cur[i - bpp]);
                sub[i] = v;
                s1 += Weight(v);
            }
            for (size_t i = from; i < c1; ++i) {
                uint8_t v = uint8_t(cur[i] - up[i]);
                upf[i] = v;
                s2 += Weight(v);
            }
            for (size_t i = from; i < c1; ++i) {
                uint8_t v = uint8_t(cur[i] - ((unsigned(cur[i - bpp]) + up[i]) >> 1));
                avg[i] = v;
                s3 += Weight(v);
            }
            for (size_t i = from; i < c1; ++i) {
                uint8_t v = uint8_t(cur[i] - Paeth(cur[i - bpp], up[i], up[i - bpp]));
                paeth[i] = v;
                s4 += Weight(v);
            }
            sums[0] += s0;
            sums[1] += s1;
            sums[2] += s2;
            sums[3] += s3;
            sums[4] += s4;
        }
        const uint8_t* cands[5] = {cur, sub, upf, avg, paeth}; // None is the row itself
        // The first smallest sum wins, in the order of the filter types
        // (libpng's choice).
        int best = 0;
        for (int f = 1; f < 5; ++f) {
            if (sums[f] < sums[best]) {
                best = f;
            }
        }
        out[0] = uint8_t(best);
        std::memcpy(out + 1, cands[best], n);
        m_prev.swap(m_cur);
    }

private:
    // 16-bit samples to PNG's big-endian order.
    void Load(const uint8_t* row, uint8_t* dst) const
    {
        if (!m_sixteen) {
            std::memcpy(dst, row, m_rowBytes);
            return;
        }
        // The count in a local: the bytes written could alias the member.
        const size_t samples = m_rowBytes / 2;
        for (size_t i = 0; i < samples; ++i) {
            uint16_t v;
            std::memcpy(&v, row + 2 * i, 2);
            v = uint16_t(v >> 8 | v << 8);
            std::memcpy(dst + 2 * i, &v, 2);
        }
    }

    size_t m_rowBytes;
    size_t m_bpp;
    bool m_sixteen;
    std::vector<uint8_t> m_prev, m_cur, m_cand;
};

// What each PNG level runs: libdeflate at the level of this table, each
// band a stream of its own joined to the next (UnfinishDeflateStream).
// Level 1 is libdeflate's 1, the fastest. (ISA-L's igzip, which it replaced,
// deflates 2.6 times as fast but not deterministically: on this machine its
// level 1 gave two different streams for the same 70 bytes from the same
// state, now and then, which made the file depend on the run.) Level 6, the
// default, is libdeflate's 7: on photos a file 1-2% smaller than libpng's
// level 6 (Z_FILTERED) for about 0.7 of zlib's deflate CPU; 9 is
// libdeflate's near-optimal parsing (about 11% smaller for 14 times the
// CPU). The README has the figures.
constexpr int kLibdeflateLevel[10] = {0, 1, 2, 4, 5, 6, 7, 8, 10, 12};

// A band's deflater, reused from band to band by one thread: libdeflate on
// the band's whole filtered bytes.
class BandDeflater {
public:
    explicit BandDeflater(int libdeflateLevel) : m_ld(libdeflate_alloc_compressor(libdeflateLevel))
    {
        if (!m_ld) {
            VELKOR_THROW("Can't initialise libdeflate");
        }
    }
    ~BandDeflater() { libdeflate_free_compressor(m_ld); }
    BandDeflater(const BandDeflater&) = delete;
    BandDeflater& operator=(const BandDeflater&) = delete;

    // Deflates a whole band into out; unless it is the last band, the
    // stream ends on a byte boundary without a final block.
    void Whole(const uint8_t* data, size_t size, bool last, std::vector<uint8_t>& out)
    {
        out.resize(libdeflate_deflate_compress_bound(m_ld, size));
        const size_t n = libdeflate_deflate_compress(m_ld, data, size, out.data(), out.size());
        if (n == 0) {
            VELKOR_THROW("libdeflate failed");
        }
        out.resize(n);
        if (!last) {
            UnfinishDeflateStream(out, size);
        }
    }

private:
    libdeflate_compressor* m_ld;
};

struct Band {
    uint32_t start = 0, count = 0; // the band's rows
    uint32_t pre = 0;              // rows before start held in the raw rows
    std::vector<uint8_t> owned;    // raw rows when not the caller's
    const uint8_t* raw = nullptr;  // row start - pre
    size_t rawStride = 0;
    std::vector<uint8_t> deflated;
    uLong adler = 1;
    size_t dataSize = 0; // filtered bytes of the band
};

struct Geometry {
    size_t rowBytes = 0;
    unsigned bpp = 0; // bytes per pixel
    bool sixteen = false;
    uint32_t height = 0;
    uint32_t bandRows = 0;
};

// What a thread keeps between bands: its scratch buffers are reused, so
// that a band in flight holds only its deflated bytes once compressed.
struct Worker {
    Worker(const Geometry& g, int libdeflateLevel) : filter(g.rowBytes, g.bpp, g.sixteen), deflater(libdeflateLevel) {}
    RowFilter filter;
    BandDeflater deflater;
    std::vector<uint8_t> filtered; // the band's filtered rows
    std::vector<uint8_t> raw;      // the band's rows from a concurrent source
    std::vector<uint8_t> deflated; // deflate's output before it is sized
};

// Filters the band's rows and deflates them whole.
void CompressBand(const Geometry& g, Band& band, Worker& w)
{
    const size_t filteredRow = g.rowBytes + 1;
    const uint8_t* rowPtr = band.raw + size_t(band.pre) * band.rawStride;
    w.filter.SetPrevious(band.start == 0 ? nullptr : rowPtr - band.rawStride);
    band.dataSize = size_t(band.count) * filteredRow;
    const bool last = band.start + band.count == g.height;
    w.filtered.resize(band.dataSize);
    for (uint32_t r = 0; r < band.count; ++r) {
        w.filter.Filter(rowPtr + size_t(r) * band.rawStride, w.filtered.data() + size_t(r) * filteredRow);
    }
    band.adler = libdeflate_adler32(1, w.filtered.data(), band.dataSize);
    w.deflater.Whole(w.filtered.data(), band.dataSize, last, w.deflated);
    band.deflated.assign(w.deflated.begin(), w.deflated.end());
    band.raw = nullptr;
    band.owned.clear();
    band.owned.shrink_to_fit();
}

// Where the encoder gets its rows.
struct Input {
    const PngRowSource* source = nullptr; // else rows/stride
    bool concurrent = false;
    const uint8_t* rows = nullptr;
    size_t stride = 0;
};

void CheckFormat(const PngFormat& f, const PngOptions& o)
{
    if (f.width == 0 || f.height == 0 || f.width > 0x7FFFFFFFu || f.height > 0x7FFFFFFFu) {
        VELKOR_THROW("Picture size not allowed in PNG");
    }
    if (f.bitDepth != 8 && f.bitDepth != 16) {
        VELKOR_THROW("PNG output takes 8- or 16-bit samples");
    }
    if (o.level < 0 || o.level > 9) {
        VELKOR_THROW("PNG compression level must be 0 to 9");
    }
    if (o.deflateLevel > 12) {
        VELKOR_THROW("libdeflate's compression level must be 0 to 12");
    }
    const PngSignificantBits& sb = o.significantBits;
    const bool hasAlpha = f.color == PngColor::GrayAlpha || f.color == PngColor::Rgba;
    if (sb.colour != 0 && (sb.colour > f.bitDepth || (hasAlpha && (sb.alpha == 0 || sb.alpha > f.bitDepth)))) {
        VELKOR_THROW("Bad significant bits for PNG");
    }
    if (!o.iccProfile.empty()) {
        bool nameOk = !o.iccName.empty() && o.iccName.size() <= 79 && o.iccName.front() != ' ' &&
                      o.iccName.back() != ' ';
        for (unsigned char c : o.iccName) {
            nameOk = nameOk && ((c >= 32 && c <= 126) || c >= 161);
        }
        if (!nameOk) {
            VELKOR_THROW("Bad ICC profile name for PNG");
        }
    }
}

void WriteHeader(const PngFormat& f, const PngOptions& o, const Sink& sink)
{
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    sink(signature, 8);
    // IHDR (PNG 11.2.1)
    uint8_t ihdr[13];
    PutBE32(ihdr, f.width);
    PutBE32(ihdr + 4, f.height);
    ihdr[8] = uint8_t(f.bitDepth);
    static const uint8_t colourType[] = {0, 4, 2, 6};
    ihdr[9] = colourType[int(f.color)];
    ihdr[10] = 0; // deflate
    ihdr[11] = 0; // adaptive filtering
    ihdr[12] = 0; // no interlace
    WriteChunk(sink, "IHDR", {{ihdr, sizeof ihdr}});
    if (o.hasCicp) {
        // cICP: colour primaries, transfer function, matrix coefficients
        // (0: the samples are RGB or gray), video full range flag.
        const uint8_t cicp[4] = {o.cicp.colourPrimaries, o.cicp.transferCharacteristics, 0,
                                 uint8_t(o.cicp.fullRange ? 1 : 0)};
        WriteChunk(sink, "cICP", {{cicp, 4}});
    }
    if (o.significantBits.colour != 0) {
        // sBIT (PNG 11.3.3.4): one byte per colour channel, then alpha.
        const unsigned colours = f.color == PngColor::Gray || f.color == PngColor::GrayAlpha ? 1 : 3;
        const bool withAlpha = colours != PngChannels(f.color);
        uint8_t sbit[4] = {o.significantBits.colour, o.significantBits.colour, o.significantBits.colour, 0};
        sbit[colours] = o.significantBits.alpha;
        WriteChunk(sink, "sBIT", {{sbit, colours + (withAlpha ? 1u : 0u)}});
    }
    if (!o.iccProfile.empty()) {
        // iCCP (PNG 11.3.3.3): name, NUL, compression method 0, zlib stream.
        std::vector<uint8_t> z(compressBound(uLong(o.iccProfile.size())));
        uLongf zSize = uLongf(z.size());
        if (o.iccProfile.size() > (1u << 30) ||
            compress2(z.data(), &zSize, o.iccProfile.data(), uLong(o.iccProfile.size()), 9) != Z_OK) {
            VELKOR_THROW("Can't compress the ICC profile");
        }
        std::vector<uint8_t> head(o.iccName.begin(), o.iccName.end());
        head.push_back(0);
        head.push_back(0);
        WriteChunk(sink, "iCCP", {{head.data(), head.size()}, {z.data(), size_t(zSize)}});
    }
    if (!o.exif.empty()) {
        // eXIf (PNG third edition 11.3.3.6): the TIFF header and what follows.
        if (o.exif.size() > 0x7FFFFFFFu) {
            VELKOR_THROW("The Exif data is too large for a PNG chunk");
        }
        WriteChunk(sink, "eXIf", {{o.exif.data(), o.exif.size()}});
    }
}

// Workers' scratch state, handed to whichever pool thread runs a band.
class WorkerStock {
public:
    WorkerStock(const Geometry& g, int libdeflateLevel) : m_geometry(g), m_level(libdeflateLevel) {}

    std::unique_ptr<Worker> Take()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_free.empty()) {
                std::unique_ptr<Worker> w = std::move(m_free.back());
                m_free.pop_back();
                return w;
            }
        }
        return std::make_unique<Worker>(m_geometry, m_level);
    }
    void Give(std::unique_ptr<Worker> w)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_free.push_back(std::move(w));
    }

private:
    const Geometry& m_geometry;
    int m_level; // libdeflate's
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Worker>> m_free;
};

void Encode(const PngFormat& f, const Input& in, const PngOptions& o, const Sink& sink)
{
    CheckFormat(f, o);
    Geometry g;
    g.rowBytes = f.RowBytes();
    g.bpp = PngChannels(f.color) * unsigned(f.bitDepth / 8);
    g.sixteen = f.bitDepth == 16;
    g.height = f.height;
    const uint64_t sampleBytes = uint64_t(g.rowBytes) * f.height;
    const size_t bandBytes = sampleBytes < kSmallPicture ? kSmallBandBytes : kBandBytes;
    size_t autoRows = std::max<size_t>(1, bandBytes / g.rowBytes);
    g.bandRows = uint32_t(std::min<size_t>(o.bandRows != 0 ? o.bandRows : autoRows, f.height));
    if (!in.source && (!in.rows || in.stride < g.rowBytes)) {
        VELKOR_THROW("Bad rows for PNG output");
    }

    WriteHeader(f, o, sink);

    // The bands run on the caller's pool, or on one of the encoder's own.
    std::unique_ptr<WorkerPool> ownPool;
    WorkerPool* pool = o.pool;
    if (!pool) {
        ownPool = std::make_unique<WorkerPool>(std::max(1u, o.threads));
        pool = ownPool.get();
    }
    const uint32_t bandCount = (g.height + g.bandRows - 1) / g.bandRows;
    const uint64_t perThread = std::max<uint64_t>(1, o.bytesPerThread);
    const unsigned paying = unsigned(std::min<uint64_t>(bandCount, (sampleBytes + perThread - 1) / perThread));
    const unsigned threads = std::max(1u, std::min(pool->Threads(), paying));
    WorkerStock stock(g, o.deflateLevel >= 0 ? o.deflateLevel : kLibdeflateLevel[o.level]);

    // zlib header (RFC 1950 2.2): deflate, 32 KiB window, FLEVEL as zlib sets it.
    unsigned flevel = o.level < 2 ? 0 : (o.level < 6 ? 1 : (o.level == 6 ? 2 : 3));
    unsigned header = (0x78u << 8) | (flevel << 6);
    header += 31 - header % 31;
    const uint8_t zhead[2] = {uint8_t(header >> 8), uint8_t(header)};
    uLong adler = adler32(0L, nullptr, 0);

    auto emit = [&](Band& b) {
        adler = b.start == 0 ? b.adler : adler32_combine(adler, b.adler, z_off_t(b.dataSize));
        bool last = b.start + b.count == g.height;
        uint8_t trailer[4];
        PutBE32(trailer, uint32_t(adler));
        // One IDAT per band, or several for a band of more than 1 GiB.
        constexpr size_t kPiece = size_t(1) << 30;
        const size_t size = b.deflated.size();
        size_t done = 0;
        do {
            const size_t n = std::min(kPiece, size - done);
            const bool first = b.start == 0 && done == 0, final = last && done + n == size;
            WriteChunk(sink, "IDAT", {{zhead, first ? 2u : 0u}, {b.deflated.data() + done, n}, {trailer, final ? 4u : 0u}});
            done += n;
        } while (done < size);
        std::vector<uint8_t>().swap(b.deflated);
    };

    auto initBand = [&](Band& b, uint32_t index) {
        b.start = index * g.bandRows;
        b.count = std::min(g.bandRows, g.height - b.start);
        b.pre = b.start > 0 ? 1 : 0; // the row before, for the filters
    };

    auto compress = [&](Band& b) {
        std::unique_ptr<Worker> w = stock.Take();
        if (!in.source) {
            b.raw = in.rows + size_t(b.start - b.pre) * in.stride;
            b.rawStride = in.stride;
        } else if (in.concurrent) {
            w->raw.resize(size_t(b.pre + b.count) * g.rowBytes);
            (*in.source)(b.start - b.pre, b.pre + b.count, w->raw.data(), g.rowBytes);
            b.raw = w->raw.data();
            b.rawStride = g.rowBytes;
        }
        CompressBand(g, b, *w);
        stock.Give(std::move(w));
    };

    if (in.source && !in.concurrent) {
        // A sequential source gives its rows on this thread, in order: a
        // window of bands is read, compressed on the pool, then written.
        const uint32_t window = threads == 1 ? 1 : threads + threads / 2;
        std::vector<Band> bands(window);
        std::vector<uint8_t> tail; // the last raw row, for the next band's filters
        uint32_t tailRows = 0;
        for (uint32_t first = 0; first < bandCount; first += window) {
            const uint32_t n = std::min(window, bandCount - first);
            for (uint32_t k = 0; k < n; ++k) {
                Band& b = bands[k];
                b = Band();
                initBand(b, first + k);
                b.owned.resize(size_t(b.pre + b.count) * g.rowBytes);
                if (b.pre != 0) {
                    std::memcpy(b.owned.data(), tail.data() + size_t(tailRows - b.pre) * g.rowBytes,
                                size_t(b.pre) * g.rowBytes);
                }
                (*in.source)(b.start, b.count, b.owned.data() + size_t(b.pre) * g.rowBytes, g.rowBytes);
                const uint32_t keep = 1; // the band's last row
                tail.assign(b.owned.end() - long(size_t(keep) * g.rowBytes), b.owned.end());
                tailRows = keep;
                b.raw = b.owned.data();
                b.rawStride = g.rowBytes;
            }
            pool->ForEach(n, [&](size_t k) { compress(bands[k]); });
            for (uint32_t k = 0; k < n; ++k) {
                emit(bands[k]);
            }
        }
        WriteChunk(sink, "IEND", {});
        return;
    }

    // `threads` lanes on the pool take the bands in file order; the lane
    // that finds the next band in file order done writes it (and the done
    // ones after it), so bands reach the sink in order, one call at a time.
    // A lane waits to start a band while it is too far ahead of the bands
    // written, which bounds the deflated bytes held; the band waited for
    // has been taken by a running lane, which is not waiting, so this
    // cannot stall, and a lane run alone (ForEach inside a task) takes the
    // bands in order and never waits.
    const uint32_t maxAhead = threads * 2;
    std::vector<std::unique_ptr<Band>> bands(bandCount);
    std::mutex mutex;
    std::condition_variable progress;
    uint32_t taken = 0;   // bands taken by the lanes
    uint32_t next = 0;    // the first band not yet written
    bool writing = false; // a lane is writing bands
    bool failed = false;
    pool->ForEach(threads, [&](size_t) {
        for (;;) {
            uint32_t index;
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (failed || taken == bandCount) {
                    return;
                }
                index = taken++;
                progress.wait(lock, [&] { return failed || index < next + maxAhead; });
                if (failed) {
                    return;
                }
            }
            try {
                auto b = std::make_unique<Band>();
                initBand(*b, index);
                compress(*b);
                std::unique_lock<std::mutex> lock(mutex);
                bands[index] = std::move(b);
                if (writing) {
                    continue; // the writing lane will find it
                }
                writing = true;
                while (next < bandCount && bands[next] && !failed) {
                    std::unique_ptr<Band> ready = std::move(bands[next]);
                    lock.unlock();
                    try {
                        emit(*ready);
                    } catch (...) {
                        lock.lock();
                        writing = false;
                        throw;
                    }
                    lock.lock();
                    ++next;
                    progress.notify_all();
                }
                writing = false;
            } catch (...) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    failed = true;
                }
                progress.notify_all();
                throw;
            }
        }
    });
    if (next != bandCount) {
        VELKOR_THROW("PNG output lost a band"); // cannot happen without an exception above
    }
    WriteChunk(sink, "IEND", {});
}

} // namespace

unsigned PngChannels(PngColor color)
{
    switch (color) {
    case PngColor::Gray: return 1;
    case PngColor::GrayAlpha: return 2;
    case PngColor::Rgb: return 3;
    case PngColor::Rgba: return 4;
    }
    return 0;
}

size_t PngFormat::RowBytes() const
{
    return size_t(width) * PngChannels(color) * size_t(bitDepth > 8 ? 2 : 1);
}

void UnfinishDeflateStream(std::vector<uint8_t>& stream, size_t dataSize)
{
    DeflateWalk walk;
    if (!WalkDeflate(stream.data(), stream.size(), walk)) {
        VELKOR_THROW("Deflate stream unreadable");
    }
    if (walk.inflated != dataSize) {
        VELKOR_THROW("Deflate stream of the wrong length");
    }
    const uint64_t lastHeader = walk.lastHeader, end = walk.end;
    stream[size_t(lastHeader / 8)] &= uint8_t(~(1u << (lastHeader % 8))); // BFINAL
    // The bytes up to the stored block's header bits, any new ones zero.
    stream.resize(size_t((end + 3 + 7) / 8), 0);
    if (end % 8 != 0) {
        stream[size_t(end / 8)] &= uint8_t((1u << (end % 8)) - 1);
    }
    static const uint8_t kEmptyStored[4] = {0x00, 0x00, 0xFF, 0xFF}; // LEN 0, NLEN
    stream.insert(stream.end(), kEmptyStored, kEmptyStored + 4);
}

void EncodePng(const PngFormat& format, const PngRowSource& source, bool concurrentSource, const PngOptions& options,
               const std::function<void(const uint8_t*, size_t)>& sink)
{
    if (!source) {
        VELKOR_THROW("Bad rows for PNG output");
    }
    Input in;
    in.source = &source;
    in.concurrent = concurrentSource;
    Encode(format, in, options, sink);
}

void EncodePng(const PngFormat& format, const uint8_t* rows, size_t stride, const PngOptions& options,
               const std::function<void(const uint8_t*, size_t)>& sink)
{
    Input in;
    in.rows = rows;
    in.stride = stride;
    Encode(format, in, options, sink);
}

std::vector<uint8_t> EncodePngToMemory(const PngFormat& format, const uint8_t* rows, size_t stride,
                                       const PngOptions& options)
{
    std::vector<uint8_t> out;
    EncodePng(format, rows, stride, options,
              [&](const uint8_t* data, size_t size) { out.insert(out.end(), data, data + size); });
    return out;
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

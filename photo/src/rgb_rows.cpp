/*
 * Turns decoded pictures, gray or colour and with or without an alpha picture, into interleaved
 * rows of 8 or 16 bits per sample. Gray samples go through a table built once, while colour goes
 * through RgbConverter, whose rows are used as they are when they match the output and otherwise
 * are rescaled, cut to the window and joined with alpha. RgbRowSource serves any range of rows on
 * request. RgbBandWriter builds on it for pictures that come in bands: it splits the output into
 * ranges and converts each one once the source rows it reads have all come. Its alpha picture must
 * be given before the first band, and Finish comes after the last.
 */
#include "rgb_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Core/Exception.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

// Gray samples at the picture's depth and range to full-range samples of
// outDepth bits, by table.
std::vector<uint16_t> GrayTable(const PictureInfo& pic, int outDepth)
{
    const uint32_t inMax = (1u << pic.bitDepth) - 1;
    const double outMax = double((1u << outDepth) - 1);
    const bool limited = pic.colorRange != AVCOL_RANGE_JPEG;
    // ITU-T H.273 (limited range): black at 16, white at 235, scaled by
    // 2^(depth - 8).
    const double scale = double(1u << (pic.bitDepth - 8));
    // For 10-bit limited range the scale is 4, so black is 64 and white 940. A sample of 502 lies
    // halfway, (502 - 64) / 876 = 0.5, and becomes 128 at 8 bits (127.5 rounded up).
    const double lo = limited ? 16 * scale : 0, hi = limited ? 235 * scale : double(inMax);
    // Indexed by any stored 16-bit value; those above the depth's maximum
    // count as the maximum.
    std::vector<uint16_t> table(pic.bytesPerSample == 1 ? 256 : 65536);
    for (size_t v = 0; v < table.size(); ++v) {
        const double s = double(std::min<size_t>(v, inMax));
        // Limited-range samples below black or above white are clipped here, so the rounded result
        // fits the 16-bit entry.
        const double n = std::min(1.0, std::max(0.0, (s - lo) / (hi - lo)));
        table[v] = uint16_t(std::lround(n * outMax));
    }
    return table;
}

bool HasAlpha(RowLayout layout) { return layout == RowLayout::GrayAlpha || layout == RowLayout::Rgba; }

} // namespace

unsigned RowChannels(RowLayout layout)
{
    switch (layout) {
    case RowLayout::Gray: return 1;
    case RowLayout::GrayAlpha: return 2;
    case RowLayout::Rgb: return 3;
    default: return 4;
    }
}

RgbRowSource::RgbRowSource(const RowPicture& picture, const RowPicture* alpha, bool premultiplied,
                           ChromaFilter chroma, RowLayout layout, int outDepth, const Heif::CropRect* window)
    : m_picture(picture), m_alpha(alpha), m_premultiplied(premultiplied), m_layout(layout), m_outDepth(outDepth)
{
    // Each offset is tested before it is subtracted, so the unsigned differences can't wrap. In a
    // picture 100 wide, a window at left 90 with width 20 fails because 20 > 100 - 90.
    if (window) {
        const Heif::CropRect& w = *window;
        if (w.width == 0 || w.height == 0 || w.left > picture.width || w.width > picture.width - w.left ||
            w.top > picture.height || w.height > picture.height - w.top) {
            VELKOR_THROW("The window lies outside the picture");
        }
        m_window = w;
    } else {
        m_window.width = picture.width;
        m_window.height = picture.height;
    }
    // Rows and columns of the alpha picture are addressed with the picture's own coordinates, so
    // the sizes must be equal. This is checked even when the layout goes on to ignore the alpha.
    if (alpha && (alpha->width != picture.width || alpha->height != picture.height || alpha->planeCount < 1)) {
        VELKOR_THROW("The alpha picture has another size than the picture");
    }
    if (outDepth != 8 && outDepth != 16) {
        VELKOR_THROW_KIND(ErrorKind::Unsupported, "Output rows of " + std::to_string(outDepth) + " bits are not supported");
    }
    const bool gray = picture.planeCount == 1;
    if (!gray && (layout == RowLayout::Gray || layout == RowLayout::GrayAlpha)) {
        VELKOR_THROW("A colour picture has no gray rows");
    }
    // From here on a non-null m_alpha means that the rows have an alpha channel. Without one, the
    // colours are not divided by alpha either, whatever premultiplied says.
    if (!HasAlpha(layout)) {
        m_alpha = nullptr;
    }
    if (gray) {
        m_grayTable = GrayTable(picture, outDepth);
    } else {
        // RGBA at the conversion's depth comes from libswscale with its
        // alpha at the maximum, which an alpha picture then replaces.
        const int rgbDepth = picture.bitDepth > 8 ? 16 : 8;
        // The fourth channel is asked for only when the rows can be used as they are. At another
        // depth the converter gives plain RGB, and Rows writes the alpha itself.
        m_converter = std::make_unique<RgbConverter>(picture, chroma, layout == RowLayout::Rgba && rgbDepth == outDepth);
    }
}

RgbRowSource::~RgbRowSource() = default;

size_t RgbRowSource::RowBytes() const
{
    return size_t(m_window.width) * RowChannels(m_layout) * size_t(m_outDepth / 8);
}

namespace {

// The output alpha of an alpha sample, and the colour divided by it where
// the colour is premultiplied.
struct AlphaScale {
    uint32_t outMax, alphaMax;

    uint32_t Scaled(uint32_t sample) const
    {
        // Rounds to nearest: the 10-bit sample 512 gives (512 * 255 + 511) / 1023 = 128 at 8 bits.
        // With 16 bits on both sides the sum is at most 65535 * 65535 + 32767, which still fits in
        // 32 bits.
        return (std::min(sample, alphaMax) * outMax + alphaMax / 2) / alphaMax;
    }
    uint32_t Unpremultiplied(uint32_t v, uint32_t scaled) const
    {
        // Both values are at the output depth: colour 64 under alpha 128 gives (64 * 255 + 64) /
        // 128 = 128. Zero alpha gives black instead of a division by zero, and a colour larger
        // than its alpha is held at the maximum.
        return scaled == 0 ? 0 : std::min(outMax, (v * outMax + scaled / 2) / scaled);
    }
};

// RGBA rows whose alpha is at its maximum (as the conversion gives them)
// given the alpha of the alpha picture's rows, starting at its column left.
template <int OutBytes, int AlphaBytes>
void PutAlpha(uint8_t* dst, size_t stride, uint32_t count, uint32_t width, const RowPicture& alpha, uint32_t top,
              uint32_t left, bool premultiplied, const AlphaScale& s)
{
    for (uint32_t k = 0; k < count; ++k) {
        uint8_t* out = dst + size_t(k) * stride;
        // The output row counts from dst, but the alpha row and column are those of the whole
        // picture.
        const uint8_t* a = alpha.Row(0, top + k);
        for (uint32_t i = 0; i < width; ++i) {
            const uint32_t scaled = s.Scaled(LoadSample(a, size_t(left) + i, AlphaBytes));
            if (premultiplied) {
                for (unsigned c = 0; c < 3; ++c) {
                    const size_t at = 4 * size_t(i) + c;
                    StoreSample(out, at, OutBytes, s.Unpremultiplied(LoadSample(out, at, OutBytes), scaled));
                }
            }
            StoreSample(out, 4 * size_t(i) + 3, OutBytes, scaled);
        }
    }
}

} // namespace

// Takes rows of the window but answers in rows of the whole picture. Gray needs just the rows
// themselves; colour also needs the converter's margin. For 4:2:0 with bicubic chroma and no
// chroma phase, rows 64 to 127 of a tall picture read [48, 146).
void RgbRowSource::SourceRows(uint32_t first, uint32_t count, uint32_t& begin, uint32_t& end) const
{
    if (count == 0 || first >= m_window.height || count > m_window.height - first) {
        VELKOR_THROW("Rows outside the picture");
    }
    const uint32_t top = m_window.top + first;
    begin = top;
    end = top + count;
    if (m_converter) {
        uint32_t b = 0, e = 0;
        m_converter->SourceRows(top, count, b, e);
        begin = std::min(begin, b);
        end = std::max(end, e);
    }
}

// True when the converter's samples have the layout and depth of the output, so that it can write
// straight into the caller's buffer. A gray picture has no converter and gives false.
bool RgbRowSource::Converted() const
{
    return m_converter && m_converter->Channels() == RowChannels(m_layout) && m_converter->BitDepth() == m_outDepth;
}

// Expects dst to hold converted RGBA rows already, since it overwrites their alpha and divides
// their colours in place. Here top is a row of the picture, not of the window. Without an alpha
// picture the rows keep the maximum alpha.
void RgbRowSource::PutAlphaIn(uint8_t* dst, size_t stride, uint32_t top, uint32_t count) const
{
    if (!m_alpha) {
        return;
    }
    const int outBytes = m_outDepth / 8;
    const AlphaScale scale{(1u << m_outDepth) - 1, (1u << m_alpha->bitDepth) - 1};
    // The sample sizes are chosen once here, so the loops over the pixels work with constant
    // sizes.
    auto put = outBytes == 1 ? (m_alpha->bytesPerSample == 1 ? PutAlpha<1, 1> : PutAlpha<1, 2>)
                             : (m_alpha->bytesPerSample == 1 ? PutAlpha<2, 1> : PutAlpha<2, 2>);
    put(dst, stride, count, m_window.width, *m_alpha, top, m_window.left, m_premultiplied, scale);
}

void RgbRowSource::RowsInPicture(uint32_t first, uint32_t count, uint8_t* picture, size_t stride) const
{
    if (count == 0 || first >= m_window.height || count > m_window.height - first || !picture) {
        VELKOR_THROW("Rows outside the picture");
    }
    // The converter places rows by their number in the picture, which equals their number in the
    // window only when the window is the whole picture.
    const bool all = m_window.left == 0 && m_window.top == 0 && m_window.width == m_picture.width &&
                     m_window.height == m_picture.height;
    if (Converted() && all) {
        m_converter->ConvertRowsInPicture(first, count, picture, stride);
        PutAlphaIn(picture + size_t(first) * stride, stride, first, count);
        return;
    }
    Rows(first, count, picture + size_t(first) * stride, stride);
}

void RgbRowSource::Rows(uint32_t first, uint32_t count, uint8_t* dst, size_t stride) const
{
    if (count == 0 || first >= m_window.height || count > m_window.height - first) {
        VELKOR_THROW("Rows outside the picture");
    }
    const int outBytes = m_outDepth / 8;
    const int rgbBytes = m_converter ? m_converter->BitDepth() / 8 : 0;
    const uint32_t top = m_window.top + first, left = m_window.left;
    // Only the columns matter here: a window of full width but fewer rows can still be converted
    // directly, as ConvertRows takes any range of rows.
    const bool whole = left == 0 && m_window.width == m_picture.width;
    const RowPicture& pic = m_picture;
    const RowPicture* alpha = m_alpha;
    const AlphaScale scale{(1u << m_outDepth) - 1, alpha ? (1u << alpha->bitDepth) - 1 : 1};
    const bool withAlpha = HasAlpha(m_layout);
    const unsigned channels = RowChannels(m_layout);
    // The conversion's rows are the output's (RGB, or RGBA with the alpha
    // of the alpha picture put in), or made from them.
    if (Converted() && whole) {
        m_converter->ConvertRows(top, count, dst, stride);
        PutAlphaIn(dst, stride, top, count);
        return;
    }
    const unsigned colours = channels - (withAlpha ? 1 : 0);
    const unsigned rgbChannels = m_converter ? m_converter->Channels() : 0;
    thread_local std::vector<uint8_t> rgb; // reused by each thread
    // The converter gives rows of the picture's full width, so a narrower window picks its columns
    // from them by x below.
    if (m_converter) {
        rgb.resize(m_converter->RowBytes() * count);
        m_converter->ConvertRows(top, count, rgb.data(), m_converter->RowBytes());
    }
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t y = top + k;
        uint8_t* out = dst + size_t(k) * stride;
        const uint8_t* colour = m_converter ? rgb.data() + size_t(k) * m_converter->RowBytes() : pic.Row(0, y);
        const uint8_t* a = alpha ? alpha->Row(0, y) : nullptr;
        for (uint32_t i = 0; i < m_window.width; ++i) {
            const uint32_t x = left + i;
            // Without an alpha picture every pixel is opaque.
            const uint32_t scaled = a ? scale.Scaled(LoadSample(a, x, alpha->bytesPerSample)) : scale.outMax;
            for (unsigned c = 0; c < colours; ++c) {
                uint32_t v;
                if (!m_converter) {
                    v = m_grayTable[LoadSample(colour, x, pic.bytesPerSample)];
                } else {
                    v = LoadSample(colour, rgbChannels * size_t(x) + c, rgbBytes);
                    if (rgbBytes < outBytes) {
                        // Maps the ends exactly: 255 * 257 = 65535.
                        v *= 257; // 8 to 16 bits
                    } else if (rgbBytes > outBytes) {
                        // Rounds to nearest: 32768 gives (32768 * 255 + 32767) / 65535 = 128.
                        v = (v * 255 + 32767) / 65535; // 16 to 8 bits
                    }
                }
                // Must follow the change of depth, because scaled is already at the output depth.
                if (a && m_premultiplied) {
                    v = scale.Unpremultiplied(v, scaled);
                }
                StoreSample(out, size_t(i) * channels + c, outBytes, v);
            }
            if (withAlpha) {
                StoreSample(out, size_t(i) * channels + colours, outBytes, scaled);
            }
        }
    }
}

// ---------------------------------------------------------------- RgbBandWriter

RgbBandWriter::RgbBandWriter(uint32_t width, uint32_t height, ChromaFilter chroma, RowLayout layout, int outDepth,
                             uint8_t* dst, size_t stride, WorkerPool& pool)
    : m_height(height), m_chroma(chroma), m_layout(layout), m_outDepth(outDepth), m_dst(dst),
      m_stride(stride), m_pool(pool), m_bands(width, height, "RGB picture")
{
    if (width == 0 || height == 0 || !dst || stride < size_t(width) * RowChannels(layout) * size_t(outDepth / 8)) {
        VELKOR_THROW("Bad rows for the RGB picture");
    }
}

RgbBandWriter::~RgbBandWriter() = default;

// The row source is given its alpha when the first band comes, so a later alpha picture would be
// ignored; it is refused instead.
void RgbBandWriter::Alpha(const RowPicture& alpha, bool premultiplied)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_source) {
        VELKOR_THROW("The alpha picture came after the first band");
    }
    m_alpha = alpha;
    m_hasAlpha = true;
    m_premultiplied = premultiplied;
}

// Under m_mutex, with the first band to come: the whole picture's rows
// (none there yet) and the ranges with the rows each reads. The first band
// describes the picture.
void RgbBandWriter::Start(const RowPicture& band)
{
    m_bands.Start(band);
    // The source refers to the picture's row tables, which are filled as bands are added. Only
    // ranges whose rows are all there may be converted with it.
    m_source = std::make_unique<RgbRowSource>(m_bands.Picture(), m_hasAlpha ? &m_alpha : nullptr, m_premultiplied,
                                              m_chroma, m_layout, m_outDepth);
    for (uint32_t first = 0; first < m_height; first += RANGE_ROWS) {
        Range r;
        // With colour, the margins make neighbouring ranges read some of the same rows, so one
        // band can have several readers.
        m_source->SourceRows(first, std::min(RANGE_ROWS, m_height - first), r.begin, r.end);
        m_ranges.push_back(r);
    }
}

// Works in three steps: under the lock it adds the band and claims the ranges that are now
// complete, without the lock it converts them, and under the lock again it marks them done. A
// range reading rows [48, 146) of 64-row bands needs the first three, and whichever of these comes
// last converts it.
void RgbBandWriter::Band(const RowPicture& band, uint32_t top, uint32_t pictureHeight)
{
    std::vector<size_t> taken; // ranges this call converts
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_source) {
            Start(band);
        }
        unsigned readers = 0; // none is converted before the band comes
        for (const Range& r : m_ranges) {
            readers += BandRows::Reads(r.begin, r.end, top, band.height) ? 1 : 0;
        }
        m_bands.Add(band, top, pictureHeight, readers);
        for (size_t k = 0; k < m_ranges.size(); ++k) {
            Range& r = m_ranges[k];
            // The change from Waiting to Taken happens under the lock, so no two calls convert the
            // same range.
            if (r.state == Range::Waiting && BandRows::Reads(r.begin, r.end, top, band.height) &&
                m_bands.AllThere(r.begin, r.end)) {
                r.state = Range::Taken;
                taken.push_back(k);
            }
        }
    }
    // The ranges read only the bands that have come, which stay until they
    // are converted: no lock is needed while they are.
    m_pool.ForEach(taken.size(), [&](size_t i) {
        // Gives back the same first row and length that Start used for this range. Ranges don't
        // overlap in the output, so the tasks write to separate rows.
        const uint32_t first = uint32_t(taken[i]) * RANGE_ROWS;
        m_source->RowsInPicture(first, std::min(RANGE_ROWS, m_height - first), m_dst, m_stride);
    });
    // Declared before the lock so that it is destroyed after it: locals go in reverse order.
    std::vector<RowPicture> unused; // let go after the lock
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t k : taken) {
        Range& r = m_ranges[k];
        r.state = Range::Done;
        // Counted only after the conversion, so that Finish can't take a claimed range for a
        // written one.
        ++m_done;
        m_bands.Done(r.begin, r.end, unused);
    }
}

// Checks but does not wait: the calls to Band must have returned. It throws as well when no band
// came at all.
void RgbBandWriter::Finish()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_source || m_done != m_ranges.size()) {
        VELKOR_THROW("The bands did not cover the RGB picture");
    }
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

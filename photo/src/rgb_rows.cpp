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
    const double lo = limited ? 16 * scale : 0, hi = limited ? 235 * scale : double(inMax);
    // Indexed by any stored 16-bit value; those above the depth's maximum
    // count as the maximum.
    std::vector<uint16_t> table(pic.bytesPerSample == 1 ? 256 : 65536);
    for (size_t v = 0; v < table.size(); ++v) {
        const double s = double(std::min<size_t>(v, inMax));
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
    if (alpha && (alpha->width != picture.width || alpha->height != picture.height || alpha->planeCount < 1)) {
        VELKOR_THROW("The alpha picture has another size than the picture");
    }
    if (outDepth != 8 && outDepth != 16) {
        VELKOR_THROW("Output rows of " + std::to_string(outDepth) + " bits are not supported");
    }
    const bool gray = picture.planeCount == 1;
    if (!gray && (layout == RowLayout::Gray || layout == RowLayout::GrayAlpha)) {
        VELKOR_THROW("A colour picture has no gray rows");
    }
    if (!HasAlpha(layout)) {
        m_alpha = nullptr;
    }
    if (gray) {
        m_grayTable = GrayTable(picture, outDepth);
    } else {
        m_converter = std::make_unique<RgbConverter>(picture, chroma);
    }
}

RgbRowSource::~RgbRowSource() = default;

size_t RgbRowSource::RowBytes() const
{
    return size_t(m_window.width) * RowChannels(m_layout) * size_t(m_outDepth / 8);
}

void RgbRowSource::Rows(uint32_t first, uint32_t count, uint8_t* dst, size_t stride) const
{
    if (count == 0 || first >= m_window.height || count > m_window.height - first) {
        VELKOR_THROW("Rows outside the picture");
    }
    const int outBytes = m_outDepth / 8;
    const int rgbBytes = m_converter ? m_converter->BitDepth() / 8 : 0;
    const uint32_t top = m_window.top + first, left = m_window.left;
    const bool whole = left == 0 && m_window.width == m_picture.width;
    if (m_converter && m_layout == RowLayout::Rgb && rgbBytes == outBytes && whole) {
        m_converter->ConvertRows(top, count, dst, stride);
        return;
    }
    const RowPicture& pic = m_picture;
    const RowPicture* alpha = m_alpha;
    const uint32_t outMax = (1u << m_outDepth) - 1;
    const uint32_t alphaMax = alpha ? (1u << alpha->bitDepth) - 1 : 1;
    const bool withAlpha = HasAlpha(m_layout);
    const unsigned channels = RowChannels(m_layout);
    const unsigned colours = channels - (withAlpha ? 1 : 0);
    thread_local std::vector<uint8_t> rgb; // reused by each thread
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
            uint32_t scaled = outMax;
            if (a) {
                const uint32_t av = std::min(LoadSample(a, x, alpha->bytesPerSample), alphaMax);
                scaled = (av * outMax + alphaMax / 2) / alphaMax;
            }
            for (unsigned c = 0; c < colours; ++c) {
                uint32_t v;
                if (!m_converter) {
                    v = m_grayTable[LoadSample(colour, x, pic.bytesPerSample)];
                } else {
                    v = LoadSample(colour, 3 * size_t(x) + c, rgbBytes);
                    if (rgbBytes < outBytes) {
                        v *= 257; // 8 to 16 bits
                    } else if (rgbBytes > outBytes) {
                        v = (v * 255 + 32767) / 65535; // 16 to 8 bits
                    }
                }
                if (a && m_premultiplied) {
                    v = scaled == 0 ? 0 : std::min(outMax, (v * outMax + scaled / 2) / scaled);
                }
                StoreSample(out, size_t(i) * channels + c, outBytes, v);
            }
            if (withAlpha) {
                StoreSample(out, size_t(i) * channels + colours, outBytes, scaled);
            }
        }
    }
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

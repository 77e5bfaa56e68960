#pragma once

// Interleaved output rows of a decoded picture: gray, gray+alpha, RGB or
// RGBA at 8 or 16 bits per sample, made band by band from the picture's
// rows (RGB through RgbConverter, gray by table) and its alpha picture,
// with premultiplied colour divided by alpha. What the PNG and JPEG writers
// compress and what the library hands out as an RGB picture are these
// rows, so they agree sample for sample.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Heif/HeifDemuxer.h"
#include "image_output.h"
#include "rgb_convert.h"

namespace Velkor {
namespace Photo {
namespace detail {

enum class RowLayout { Gray, GrayAlpha, Rgb, Rgba };

// Samples per pixel of the layout.
unsigned RowChannels(RowLayout layout);

class RgbRowSource {
public:
    // The picture (and alpha, gray of the picture's size, its samples the
    // alpha values at its own depth) are read, not copied: they must outlive
    // the source. A gray picture gives gray layouts, or RGB ones with the
    // gray value in every channel; a colour picture gives RGB layouts only.
    // A layout with alpha and no alpha picture is opaque; an alpha picture
    // and a layout without alpha leave the colour as it is. With a window,
    // the rows are those of that rectangle of the picture, cut from the rows
    // the whole picture's conversion gives.
    RgbRowSource(const RowPicture& picture, const RowPicture* alpha, bool premultiplied, ChromaFilter chroma,
                 RowLayout layout, int outDepth, const Heif::CropRect* window = nullptr);
    ~RgbRowSource();
    RgbRowSource(const RgbRowSource&) = delete;
    RgbRowSource& operator=(const RgbRowSource&) = delete;

    RowLayout Layout() const { return m_layout; }
    int OutDepth() const { return m_outDepth; }
    uint32_t Width() const { return m_window.width; }
    uint32_t Height() const { return m_window.height; }
    size_t RowBytes() const;

    // Rows first .. first + count - 1 into dst, one every stride bytes.
    // Safe to call from several threads at once, on any rows.
    void Rows(uint32_t first, uint32_t count, uint8_t* dst, size_t stride) const;

private:
    const RowPicture& m_picture;
    const RowPicture* m_alpha;
    bool m_premultiplied;
    RowLayout m_layout;
    int m_outDepth;
    Heif::CropRect m_window;
    std::unique_ptr<RgbConverter> m_converter;
    std::vector<uint16_t> m_grayTable;
};

} // namespace detail
} // namespace Photo
} // namespace Velkor

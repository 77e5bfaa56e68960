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
#include <mutex>
#include <vector>

#include "Heif/HeifDemuxer.h"
#include "band_rows.h"
#include "image_output.h"
#include "rgb_convert.h"
#include "worker_pool.h"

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
    uint32_t Width() const { return m_window.width; }
    uint32_t Height() const { return m_window.height; }
    size_t RowBytes() const;

    // Rows first .. first + count - 1 into dst, one every stride bytes.
    // Safe to call from several threads at once, on any rows.
    void Rows(uint32_t first, uint32_t count, uint8_t* dst, size_t stride) const;

    // The same rows at their places in a buffer of all Height() rows, row y
    // at picture + y * stride: without a window, and where the conversion's
    // rows are the output's, libswscale writes them there.
    void RowsInPicture(uint32_t first, uint32_t count, uint8_t* picture, size_t stride) const;

    // The rows [begin, end) of the picture that Rows reads for those rows:
    // its luma rows and the chroma rows that cover them (the alpha
    // picture's rows are those of the output rows).
    void SourceRows(uint32_t first, uint32_t count, uint32_t& begin, uint32_t& end) const;

private:
    // Whether the conversion gives the output's layout and depth.
    bool Converted() const;
    // The alpha picture's rows [top, top + count) into RGBA rows made by
    // the conversion (their alpha at the maximum); nothing without one.
    void PutAlphaIn(uint8_t* dst, size_t stride, uint32_t top, uint32_t count) const;

    const RowPicture& m_picture;
    const RowPicture* m_alpha;
    bool m_premultiplied;
    RowLayout m_layout;
    int m_outDepth;
    Heif::CropRect m_window;
    std::unique_ptr<RgbConverter> m_converter;
    std::vector<uint16_t> m_grayTable;
};

// The rows of an RGB picture made from a picture decoded in bands, as the
// bands come (a BandSink): the rows are converted in ranges, each as soon
// as the bands it reads (the range and the reach of the chroma filter) have
// all come, on the pool's threads, and a band is let go as soon as every
// range that reads it is converted, so that the whole picture is not held
// beside the RGB rows. The rows are byte for byte those of an RgbRowSource
// over the whole picture with the same alpha picture and layout.
class RgbBandWriter : public BandSink {
public:
    // dst: height rows of width pixels of the layout at outDepth bits, one
    // every stride bytes, each byte written once (it need not be
    // initialised). The bands must have the picture's width and height,
    // and no chroma phase.
    RgbBandWriter(uint32_t width, uint32_t height, ChromaFilter chroma, RowLayout layout, int outDepth, uint8_t* dst,
                  size_t stride, WorkerPool& pool);
    ~RgbBandWriter() override;
    RgbBandWriter(const RgbBandWriter&) = delete;
    RgbBandWriter& operator=(const RgbBandWriter&) = delete;

    // The alpha picture comes whole, before the first band.
    bool TakesAlpha() const override { return true; }
    void Alpha(const RowPicture& alpha, bool premultiplied) override;
    void Band(const RowPicture& band, uint32_t top, uint32_t pictureHeight) override;
    // Throws unless every row was written.
    void Finish();
    // The picture's sample layout and colour description (of its first band).
    const PictureInfo& Info() const { return m_bands.Picture(); }

    // Output rows per range.
    static constexpr uint32_t RANGE_ROWS = 64;

private:
    struct Range {
        uint32_t begin = 0, end = 0; // the rows it reads
        enum { Waiting, Taken, Done } state = Waiting;
    };
    void Start(const RowPicture& band);

    uint32_t m_height;
    ChromaFilter m_chroma;
    RowLayout m_layout;
    int m_outDepth;
    uint8_t* m_dst;
    size_t m_stride;
    WorkerPool& m_pool;

    std::mutex m_mutex;
    RowPicture m_alpha;
    bool m_hasAlpha = false;
    bool m_premultiplied = false;
    BandRows m_bands; // the whole picture's rows, of the bands held
    std::unique_ptr<RgbRowSource> m_source; // from the first band on
    std::vector<Range> m_ranges;
    size_t m_done = 0; // ranges converted
};

} // namespace detail
} // namespace Photo
} // namespace Velkor

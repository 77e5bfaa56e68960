#pragma once

// YUV or gray pictures to RGB rows for PNG output, with libswscale set up as
// the tool's PNG output always was (SWS_ACCURATE_RND, SWS_FULL_CHR_H_INT,
// the picture's matrix and range to full-range RGB; 4:4:4 of matrix 0 read
// as G, B, R), but band by band: any range of rows can be converted on its
// own, on any thread, and gives the rows the whole-picture conversion
// gives. So the PNG encoder can convert and compress bands on several
// threads without a second full-size copy of the picture.
//
// Chroma is brought to the luma exactly at the ratio of the subsampling and
// in the picture's chroma phase: a picture of odd width (or height) or one
// cropped at an odd offset is converted as the picture completed to whole
// chroma samples by repeating its edge luma, and the picture's own columns
// and rows are taken from that.
//
// Each band is converted from a window of the picture that reaches
// MarginRows() beyond it on both sides (more than the reach of the vertical
// chroma filter, aligned to the chroma subsampling), and the band's rows
// are taken from the middle. The window is read where the rows lie when
// they are evenly spaced in one buffer, and gathered otherwise (where a
// window crosses from one decoded band into the next).

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "image_output.h"

struct SwsContext;

namespace Velkor {
namespace Photo {
namespace detail {

// How chroma is brought to the luma resolution. Nearest repeats each
// chroma sample over the luma samples it covers, as heif-convert (libheif
// 1.15) does: the RGB is within 1 of heif-convert's and compresses as well
// in PNG. Bilinear and bicubic interpolate, which looks smoother at colour
// edges and costs PNG size (bicubic chroma makes PNG files about 30% larger
// on photos).
enum class ChromaFilter { Bicubic, Bilinear, Nearest };

// "nearest", "bilinear", "bicubic".
const char* ChromaFilterName(ChromaFilter filter);

class RgbConverter {
public:
    // The picture is read, not copied: a Picture's samples must outlive the
    // converter, and so must a RowPicture with its row tables. The rows of
    // a RowPicture are read only when rows that need them are converted
    // (SourceRows), so they may be filled in after the converter is made,
    // as the bands of a picture come.
    //
    // With rgba, each pixel gets a fourth sample, alpha at its maximum
    // (RGBA, RGBA64), from the same conversion: R, G and B are those of the
    // RGB rows.
    explicit RgbConverter(const Picture& picture, ChromaFilter filter = ChromaFilter::Bicubic, bool rgba = false);
    explicit RgbConverter(const RowPicture& picture, ChromaFilter filter = ChromaFilter::Bicubic, bool rgba = false);
    ~RgbConverter();
    RgbConverter(const RgbConverter&) = delete;
    RgbConverter& operator=(const RgbConverter&) = delete;

    // 8 for 8-bit pictures (RGB24), 16 for deeper ones (RGB48, uint16_t in
    // the machine's byte order).
    int BitDepth() const { return m_bitDepth; }
    // 3, or 4 with alpha.
    unsigned Channels() const { return m_channels; }
    size_t RowBytes() const;

    // Rows firstRow .. firstRow + rowCount - 1 into dst, one every stride
    // bytes. Safe to call from several threads at once.
    void ConvertRows(uint32_t firstRow, uint32_t rowCount, uint8_t* dst, size_t stride) const;

    // The same rows at their places in a buffer that holds the whole
    // picture's rows, row y at picture + y * stride (only the rows asked for
    // are written). Where the picture has no chroma phase and its width
    // holds whole chroma samples, libswscale writes them there and converts
    // only the source rows they need; else they go through ConvertRows.
    void ConvertRowsInPicture(uint32_t firstRow, uint32_t rowCount, uint8_t* picture, size_t stride) const;

    // The luma rows [first, end) of the picture that ConvertRows reads for
    // those rows (the chroma rows it reads are those of the same luma rows).
    void SourceRows(uint32_t firstRow, uint32_t rowCount, uint32_t& first, uint32_t& end) const;

    // Rows converted beyond a band on each side.
    uint32_t MarginRows() const;

private:
    SwsContext* Acquire(int height) const;
    void Release(int height, SwsContext* context) const;

    RowPicture m_view; // of a Picture
    const RowPicture& m_picture;
    ChromaFilter m_filter;
    int m_bitDepth;
    unsigned m_channels;
    mutable std::mutex m_mutex;
    mutable std::map<int, std::vector<SwsContext*>> m_free; // idle contexts by window height
};

// The whole picture converted in one call of libswscale, as the tool's PNG
// output did before; the reference for RgbConverter.
std::vector<uint8_t> ConvertWholePictureToRgb(const Picture& picture, ChromaFilter filter = ChromaFilter::Bicubic);

} // namespace detail
} // namespace Photo
} // namespace Velkor

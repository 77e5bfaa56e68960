#pragma once

// JPEG output with libjpeg-turbo: baseline JFIF, 8 bits per sample, gray or
// YCbCr at 4:2:0 (the default) or 4:4:4 (for 4:4:4 sources, or when asked),
// with the ICC profile as APP2 markers (split as ICC.1 B.4 says when it
// exceeds one marker), Exif as APP1 ("Exif\0\0" and the TIFF data) and XMP
// as APP1 (the XMP namespace, then the packet).
//
// An 8-bit 4:2:0 or 4:4:4 picture whose matrix is the one JFIF uses
// (BT.601, or unspecified, which the RGB conversion reads as BT.601), of a
// 4:2:0 picture a window whose chroma lies on JPEG's (no chroma phase, even
// offsets), goes to libjpeg as YCbCr planes (raw data), range-mapped to full range when it
// is limited: no RGB conversion, no chroma upsampling and downsampling, and
// the chroma samples stay the decoder's. Anything else is converted to RGB
// rows (rgb_rows.h), and libjpeg converts and subsamples them.
//
// Either way the picture is compressed in strips of rows of MCUs on the
// pool's threads and the strips are joined into one file with restart
// markers between them. The Huffman tables are made for the picture
// (optimizeTables) from the statistics of the first rows of a few strips
// spread over it. What each strip and each sample holds is fixed by the
// picture, so the file is the same whatever the number of threads, and
// whether the picture came whole or in bands (JpegBandWriter).

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Heif/HeifDemuxer.h"
#include "image_output.h"
#include "rgb_convert.h"
#include "worker_pool.h"

namespace Velkor {
namespace Photo {
namespace detail {

struct JpegOptions {
    int quality = 90; // 1 to 100
    bool force444 = false;
    ChromaFilter chroma = ChromaFilter::Nearest; // when the picture is converted through RGB
    std::vector<uint8_t> icc;
    std::vector<uint8_t> exif; // TIFF header and what follows
    std::vector<uint8_t> xmp;
    // Huffman tables made for the picture (from the statistics of a part of
    // each strip), else the standard ones: smaller files, the same pixels.
    bool optimizeTables = true;
};

using ByteSink = std::function<void(const uint8_t* data, size_t size)>;

// Rows first .. first + count - 1 of 8-bit samples (gray, or R, G, B
// interleaved) into dst, one every stride bytes; called from several threads
// at once.
using JpegRowSource = std::function<void(uint32_t first, uint32_t count, uint8_t* dst, size_t stride)>;

// The window of the picture (all of it when null) as a JPEG file. The
// picture's alpha is not written (JPEG has none).
void EncodePictureJpeg(const RowPicture& picture, const Heif::CropRect* window, const JpegOptions& options,
                       WorkerPool& pool, const ByteSink& sink);

// A picture of width x height given as 8-bit rows; `source444` says whether
// the colour came at full chroma resolution (then 4:4:4 is written).
void EncodeJpeg(uint32_t width, uint32_t height, bool gray, bool source444, const JpegRowSource& source,
                const JpegOptions& options, WorkerPool& pool, const ByteSink& sink);

// Whether the picture goes to libjpeg as YCbCr planes (see above).
bool JpegTakesPlanes(const PictureInfo& picture, const Heif::CropRect& window, bool force444);

// A picture decoded in bands, compressed as its bands come: each strip (and
// each sample for the tables) as soon as the bands that hold its rows (and
// the reach of the chroma filter) are there, on the pool's threads, while
// later bands still decode. A band is let go as soon as every strip that
// reads it is compressed, and the strips go to the sink in order as they
// are done, so the whole picture is not held. Strips wait only for the
// tables, which the sample strips give (FirstRows: the decode starts with
// the bands that hold them). The file is byte for byte EncodePictureJpeg's
// of the whole picture. The bands must have no chroma phase.
class JpegBandWriter : public BandSink {
public:
    // gray and source444 as EncodeJpeg's: the picture the bands will make.
    JpegBandWriter(uint32_t width, uint32_t height, bool gray, bool source444, const JpegOptions& options,
                   WorkerPool& pool, const ByteSink& sink);
    ~JpegBandWriter() override;
    JpegBandWriter(const JpegBandWriter&) = delete;
    JpegBandWriter& operator=(const JpegBandWriter&) = delete;

    void Band(const RowPicture& band, uint32_t top, uint32_t pictureHeight) override;
    // The pieces' planes go to libjpeg as they are, where the picture's
    // YCbCr does; else they are joined into a band first.
    bool TakesPieces() const override { return true; }
    void Pieces(const std::vector<RowPicture>& pieces, uint32_t top, uint32_t pictureHeight) override;
    std::vector<std::pair<uint32_t, uint32_t>> FirstRows() const override;
    // Writes the end of the file; throws unless every row came.
    void Finish();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace detail
} // namespace Photo
} // namespace Velkor

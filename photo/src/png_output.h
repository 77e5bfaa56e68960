#pragma once

// Decoded pictures to PNG: the banded RGB conversion (rgb_convert.h) feeds
// the PNG encoder (png_writer.h), which converts, filters and compresses
// bands of rows on the pool's threads; no full-size RGB copy is ever made.
//
// Gray pictures become gray PNGs, others RGB; 8 bits per sample, or 16 when
// the picture or its alpha has more than 8 (or as PngOutputOptions::bitDepth
// says). 16-bit samples span the full
// range (white 65535) or, with `shift16`, are the source's samples shifted
// left with the low bits zero (smaller files); both carry an sBIT chunk
// with the bit depths of the source's colour and alpha. With an alpha picture (gray, of
// the picture's size; its samples are the alpha values at its own bit
// depth) the PNG is RGBA or gray+alpha, and colour premultiplied by alpha
// is divided by it first. An ICC profile goes in as iCCP. Without one, the
// colour primaries and transfer characteristics (the file's nclx, else the
// stream's VUI), when both are known, go in as cICP (matrix 0, full range:
// the PNG's samples are RGB or gray at full range).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Heif/HeifDemuxer.h"
#include "image_output.h"
#include "png_writer.h"
#include "rgb_convert.h"
#include "worker_pool.h"

namespace Velkor {
namespace Photo {
namespace detail {

// The chroma upsampling of PNG output unless asked otherwise: repeating
// each chroma sample, as heif-convert does, keeps files no larger than
// heif-convert's; interpolated chroma makes them larger.
constexpr ChromaFilter DEFAULT_CHROMA_FILTER = ChromaFilter::Nearest;

struct PngOutputOptions {
    int level = 6; // 0 (stored) to 9 (smallest), as PngOptions::level
    // The pool converting and compressing bands (the decode's); without
    // one, a pool of `threads` threads.
    WorkerPool* pool = nullptr;
    unsigned threads = 1;
    ChromaFilter chroma = DEFAULT_CHROMA_FILTER;
    std::vector<uint8_t> exif; // for the eXIf chunk; none when empty
    // Only this rectangle of the picture (its rows cut from the whole
    // picture's conversion).
    bool hasWindow = false;
    Heif::CropRect window;
    bool shift16 = false;
    // 8 or 16 bits per sample; 0: 16 where the picture or its alpha has
    // more than 8 bits, else 8.
    int bitDepth = 0;
};

// The encoder's options for a picture of that colour description: level,
// pool and threads, Exif, and the ICC profile as iCCP or else the primaries
// and transfer as cICP (the significant bits are the caller's to set).
PngOptions PngOptionsFor(const PictureInfo& picture, const PngOutputOptions& options);

void EncodePicturePng(const RowPicture& picture, const RowPicture* alpha, bool premultiplied,
                      const PngOutputOptions& options, const std::function<void(const uint8_t*, size_t)>& sink);
// To a file, or the standard output for "-".
void WritePicturePng(const RowPicture& picture, const RowPicture* alpha, bool premultiplied,
                     const PngOutputOptions& options, const std::string& path);

// The same for pictures held in memory.
std::vector<uint8_t> EncodePNG(const Picture& picture, const Picture* alpha = nullptr, bool premultiplied = false,
                               const PngOutputOptions& options = PngOutputOptions());
void WritePNG(const Picture& picture, const std::string& path, const PngOutputOptions& options = PngOutputOptions());

} // namespace detail
} // namespace Photo
} // namespace Velkor

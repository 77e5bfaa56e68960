#pragma once

// A PNG encoder (ISO/IEC 15948, W3C PNG third edition for cICP) for 8- and
// 16-bit gray, gray+alpha, RGB and RGBA pictures.
//
// The picture is cut into bands of rows whose count depends only on the row
// size. Each band is filtered (one filter per row, chosen by the minimum sum
// of absolute differences over the five filters of PNG 9.2, as libpng does)
// and deflated on its own by libdeflate as a whole raw deflate stream,
// whose last block (unless it is the picture's last band) is made non-final
// and followed by an empty stored block, so that the next band starts on a
// byte boundary. The band
// streams after one zlib header, with the Adler-32 of the whole data
// combined from the bands' (adler32_combine), form one valid zlib stream
// (RFC 1950/1951), the method of parallel gzip tools. Bands are compressed
// as tasks of a WorkerPool (the caller's, shared with the decode, or one of
// `threads` threads); the file is byte-identical whatever the thread count.
// Each band becomes one IDAT chunk, written as soon as it and the bands
// before it are done, so that memory holds only the bands in flight.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Velkor {
namespace Photo {
namespace detail {

class WorkerPool;

enum class PngColor { Gray, GrayAlpha, Rgb, Rgba };

// Samples per pixel of the colour type.
unsigned PngChannels(PngColor color);

// The cICP chunk: code points of ITU-T H.273. PNG carries RGB or gray
// samples, so the matrix is 0 (identity) in any PNG the encoder writes.
struct PngCicp {
    uint8_t colourPrimaries = 1;
    uint8_t transferCharacteristics = 13;
    bool fullRange = true;
};

// The sBIT chunk: the bits of the source in each colour (or gray) sample
// and in alpha, 1 to the PNG's bit depth.
struct PngSignificantBits {
    uint8_t colour = 0; // 0: no sBIT chunk
    uint8_t alpha = 0;  // for the colour types with alpha
};

struct PngOptions {
    // 0 (stored) to 9 (smallest): libdeflate's levels 0, 1, 2, 4, 5, 6, 7,
    // 8, 10 and 12. The default, 6
    // (libdeflate's 7), gives files no larger than libpng's defaults (zlib
    // level 6, Z_FILTERED, adaptive filters) on photos, for less CPU.
    int level = 6;
    // libdeflate's level (0 to 12) in place of the one `level` picks;
    // negative: that one.
    int deflateLevel = -1;
    // The pool whose threads filter and deflate bands; without one, a pool
    // of `threads` threads is made for the picture (1 runs everything on
    // the caller).
    WorkerPool* pool = nullptr;
    unsigned threads = 1;
    // Samples that pay for a thread of their own: each thread holds about a
    // megabyte (its deflate state, rows and output; 9 MB at levels 8 and 9),
    // and on a 5 MP picture 8 threads write as fast as 15. 0 or 1: as many threads as bands.
    size_t bytesPerThread = size_t(2) << 20;
    // An ICC profile for the iCCP chunk (written zlib-compressed); none when
    // empty.
    std::vector<uint8_t> iccProfile;
    std::string iccName = "ICC profile"; // 1 to 79 Latin-1 characters
    // Exif for the eXIf chunk (the TIFF header and what follows); none when
    // empty.
    std::vector<uint8_t> exif;
    bool hasCicp = false;
    PngCicp cicp;
    PngSignificantBits significantBits;
    // Rows per band; 0 picks about 256 KiB of samples per band (128 KiB for
    // pictures of less than 32 MiB of samples). The file depends on this
    // value, not on the thread count.
    uint32_t bandRows = 0;
};

// The layout of the rows the encoder takes: width pixels of PngChannels(color)
// samples each, bitDepth 8 (one byte per sample) or 16 (uint16_t samples in
// the machine's byte order; PNG's big-endian order is produced by the
// encoder).
struct PngFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    PngColor color = PngColor::Rgb;
    int bitDepth = 8;

    // Bytes in one row of input samples.
    size_t RowBytes() const;
};

// Produces rows firstRow .. firstRow + rowCount - 1 of the picture into dst,
// one row every dstStride bytes (dstStride >= RowBytes()). With
// `concurrentSource` false it is called on the calling thread only, in row
// order, each row once. With `concurrentSource` true it may be called from
// several threads at once, on any rows, and some rows more than once (a band
// also asks for the few rows before it that its filters and dictionary need):
// it must then be safe to call concurrently and give the same rows each time.
using PngRowSource = std::function<void(uint32_t firstRow, uint32_t rowCount, uint8_t* dst, size_t dstStride)>;

// Encodes the picture given row by row by `source`; the PNG goes to `sink`
// in pieces, in file order, one call at a time, from the calling thread or
// the pool's. Exceptions from the source or the sink end the encoding and
// are rethrown on the calling thread.
void EncodePng(const PngFormat& format, const PngRowSource& source, bool concurrentSource,
               const PngOptions& options, const std::function<void(const uint8_t* data, size_t size)>& sink);

// The same for a picture held in memory, row y at rows + y * stride.
void EncodePng(const PngFormat& format, const uint8_t* rows, size_t stride, const PngOptions& options,
               const std::function<void(const uint8_t* data, size_t size)>& sink);

// Encodes into memory.
std::vector<uint8_t> EncodePngToMemory(const PngFormat& format, const uint8_t* rows, size_t stride,
                                       const PngOptions& options);

// Turns a whole raw deflate stream (RFC 1951) of dataSize inflated bytes,
// whose last block is final, into the head of a longer stream: the last
// block's BFINAL bit is cleared and an empty stored block (what a sync flush
// writes: three zero header bits, zero padding to a byte, 00 00 FF FF)
// follows its end-of-block code, so that a stream appended to it starts on
// a byte boundary. The bits are found by walking the stream's codes
// without producing its data (WalkDeflate, a quarter of the CPU of zlib's
// inflate with Z_BLOCK). Throws on a stream that does not inflate to
// dataSize bytes.
void UnfinishDeflateStream(std::vector<uint8_t>& stream, size_t dataSize);

} // namespace detail
} // namespace Photo
} // namespace Velkor

/*
 * Encodes decoded pictures as PNG. Encode does the work for every entry point: it sets up a row
 * converter, derives the PNG's format from it and gives EncodePng a callback that fills bands of
 * rows on demand, while the finished bytes leave through a sink. The public functions differ in
 * the form of the picture they take and in where the sink puts the bytes: a caller's function, a
 * file or a vector. PngOptionsFor supplies the encoder settings and colour description, to which
 * Encode adds the significant bits.
 */
#include "png_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "Core/Exception.h"
#include "png_writer.h"
#include "rgb_rows.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

// The row callback captures locals of this function by reference and runs on the encoder's
// threads, so EncodePng has to be done with it when it returns. Those threads share the shift
// tables, which are complete before encoding starts and only read from then on.
void Encode(const RowPicture& pic, const RowPicture* alpha, bool premultiplied, const PngOutputOptions& options,
            const std::function<void(const uint8_t*, size_t)>& sink)
{
    const bool gray = pic.planeCount == 1;
    // The deeper of the two pictures decides: 8-bit colour with 10-bit alpha gives a 16-bit PNG.
    const int outDepth = options.bitDepth != 0                               ? options.bitDepth
                         : pic.bitDepth > 8 || (alpha && alpha->bitDepth > 8) ? 16
                                                                              : 8;
    const RgbRowSource rows(pic, alpha, premultiplied, options.chroma,
                            gray ? (alpha ? RowLayout::GrayAlpha : RowLayout::Gray)
                                 : (alpha ? RowLayout::Rgba : RowLayout::Rgb),
                            outDepth, options.hasWindow ? &options.window : nullptr);
    PngFormat format;
    // The size comes from the row source, not from pic, because a window makes the output smaller
    // than the picture.
    format.width = rows.Width();
    format.height = rows.Height();
    format.bitDepth = outDepth;
    format.color = gray ? (alpha ? PngColor::GrayAlpha : PngColor::Gray) : (alpha ? PngColor::Rgba : PngColor::Rgb);
    // Full-range 16-bit samples to the source's depth, shifted left.
    const bool shift = options.shift16 && outDepth == 16;
    const int colourDepth = pic.bitDepth;
    const int alphaDepth = alpha ? alpha->bitDepth : 0;
    auto shiftTable = [](int depth) {
        std::vector<uint16_t> t(65536);
        const uint32_t max = (1u << depth) - 1;
        for (uint32_t v = 0; v < 65536; ++v) {
            // Scales to the source's range with rounding, then moves the result to the top bits.
            // At depth 10, 65535 becomes 1023 << 6 = 65472 and 32768 becomes 512 << 6 = 32768. At
            // depth 16 the product plus 32767 still fits 32 bits.
            t[v] = uint16_t(((v * max + 32767) / 65535) << (16 - depth));
        }
        return t;
    };
    std::vector<uint16_t> colourShift, alphaShift;
    if (shift) {
        colourShift = shiftTable(colourDepth);
        // Alpha has its own table, as its depth may differ from the colour's.
        alphaShift = alpha ? shiftTable(alphaDepth) : std::vector<uint16_t>();
    }
    const unsigned colours = gray ? 1 : 3;
    const unsigned channels = PngChannels(format.color);
    // Rows of the PNG, on the encoder's threads.
    auto shiftRows = [&](uint32_t count, uint8_t* dst, size_t stride) {
        // Without shift the loop ends at once; the tables are empty then and must not be indexed.
        for (uint32_t k = 0; k < count && shift; ++k) {
            uint8_t* row = dst + size_t(k) * stride;
            for (uint32_t x = 0; x < format.width; ++x) {
                for (unsigned c = 0; c < channels; ++c) {
                    uint16_t v;
                    // Copied through memcpy because dst is a plain byte buffer, with no promise of
                    // alignment for uint16_t.
                    std::memcpy(&v, row + 2 * (size_t(x) * channels + c), 2);
                    // Colour channels come first in a pixel, so an index of colours or more is the
                    // alpha.
                    v = c < colours ? colourShift[v] : alphaShift[v];
                    std::memcpy(row + 2 * (size_t(x) * channels + c), &v, 2);
                }
            }
        }
    };
    auto source = [&](uint32_t first, uint32_t count, uint8_t* dst, size_t stride) {
        // Conversion has to come first, as the shift rewrites the converted samples in place.
        rows.Rows(first, count, dst, stride);
        shiftRows(count, dst, stride);
    };

    PngOptions png = PngOptionsFor(pic, options);
    if (outDepth == 16) {
        // An alpha depth of 0 stands for no alpha.
        png.significantBits = {uint8_t(colourDepth), uint8_t(alphaDepth)};
    }
    EncodePng(format, source, true, png, sink);
}

} // namespace

PngOptions PngOptionsFor(const PictureInfo& pic, const PngOutputOptions& options)
{
    PngOptions png;
    png.level = options.level;
    png.pool = options.pool;
    png.threads = std::max(1u, options.threads);
    png.iccProfile = pic.icc;
    png.exif = options.exif;
    // cICP only where no ICC profile says more (a reader that knows cICP
    // ignores iCCP), and only for code points that name something.
    auto named = [](int v) { return v != 0 && v != 2 && v != 3 && v < 256; };
    // Both values must name something: 0 and 3 are reserved, 2 means unspecified, and those above
    // 255 would not fit the byte fields.
    if (pic.icc.empty() && named(pic.colorPrimaries) && named(pic.colorTrc)) {
        png.hasCicp = true;
        png.cicp.colourPrimaries = uint8_t(pic.colorPrimaries);
        png.cicp.transferCharacteristics = uint8_t(pic.colorTrc);
        png.cicp.fullRange = true;
    }
    return png;
}

void EncodePicturePng(const RowPicture& picture, const RowPicture* alpha, bool premultiplied,
                      const PngOutputOptions& options, const std::function<void(const uint8_t*, size_t)>& sink)
{
    Encode(picture, alpha, premultiplied, options, sink);
}

void WritePicturePng(const RowPicture& picture, const RowPicture* alpha, bool premultiplied,
                     const PngOutputOptions& options, const std::string& path)
{
    OutputFile out(path);
    Encode(picture, alpha, premultiplied, options, [&](const uint8_t* data, size_t size) { out.Write(data, size); });
    // Comes after the whole encoding, so an exception from Encode leaves the file uncommitted.
    out.Commit();
}

std::vector<uint8_t> EncodePNG(const Picture& picture, const Picture* alpha, bool premultiplied,
                               const PngOutputOptions& options)
{
    // Only read through the views.
    const RowPicture rows = ViewOf(const_cast<Picture&>(picture));
    // Declared outside the if because Encode is given its address further down.
    RowPicture alphaRows;
    if (alpha) {
        alphaRows = ViewOf(const_cast<Picture&>(*alpha));
    }
    std::vector<uint8_t> out;
    Encode(rows, alpha ? &alphaRows : nullptr, premultiplied, options,
           [&](const uint8_t* data, size_t size) { out.insert(out.end(), data, data + size); });
    return out;
}

void WritePNG(const Picture& picture, const std::string& path, const PngOutputOptions& options)
{
    const RowPicture rows = ViewOf(const_cast<Picture&>(picture));
    // No alpha is passed, so the PNG is plain gray or RGB.
    WritePicturePng(rows, nullptr, false, options, path);
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

#include "png_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "Core/Exception.h"
#include "png_writer.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

// Gray samples at the picture's depth and range to full-range PNG samples
// of outDepth bits, by table.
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

inline uint32_t Sample(const uint8_t* row, uint32_t x, int bytes)
{
    if (bytes == 1) {
        return row[x];
    }
    uint16_t v;
    std::memcpy(&v, row + 2 * size_t(x), 2);
    return v;
}

inline void Put(uint8_t* row, size_t i, uint32_t v, int outBytes)
{
    if (outBytes == 1) {
        row[i] = uint8_t(v);
    } else {
        const uint16_t s = uint16_t(v);
        std::memcpy(row + 2 * i, &s, 2);
    }
}

void Encode(const RowPicture& pic, const RowPicture* alpha, bool premultiplied, const PngOutputOptions& options,
            const std::function<void(const uint8_t*, size_t)>& sink)
{
    if (alpha && (alpha->width != pic.width || alpha->height != pic.height || alpha->planeCount < 1)) {
        VELKOR_THROW("The alpha picture has another size than the picture");
    }
    const bool gray = pic.planeCount == 1;
    const int outDepth = pic.bitDepth > 8 || (alpha && alpha->bitDepth > 8) ? 16 : 8;
    const int outBytes = outDepth / 8;
    PngFormat format;
    format.width = pic.width;
    format.height = pic.height;
    format.bitDepth = outDepth;
    format.color = gray ? (alpha ? PngColor::GrayAlpha : PngColor::Gray) : (alpha ? PngColor::Rgba : PngColor::Rgb);

    std::unique_ptr<RgbConverter> converter;
    std::vector<uint16_t> grayTable;
    if (gray) {
        grayTable = GrayTable(pic, outDepth);
    } else {
        converter = std::make_unique<RgbConverter>(pic, options.chroma);
    }
    const int rgbBytes = converter ? converter->BitDepth() / 8 : 0;
    const uint32_t outMax = (1u << outDepth) - 1;
    // Full-range 16-bit samples to the source's depth, shifted left.
    const bool shift = options.shift16 && outDepth == 16;
    const int colourDepth = pic.bitDepth;
    const int alphaDepth = alpha ? alpha->bitDepth : 0;
    auto shiftTable = [](int depth) {
        std::vector<uint16_t> t(65536);
        const uint32_t max = (1u << depth) - 1;
        for (uint32_t v = 0; v < 65536; ++v) {
            t[v] = uint16_t(((v * max + 32767) / 65535) << (16 - depth));
        }
        return t;
    };
    std::vector<uint16_t> colourShift, alphaShift;
    if (shift) {
        colourShift = shiftTable(colourDepth);
        alphaShift = alpha ? shiftTable(alphaDepth) : std::vector<uint16_t>();
    }
    const uint32_t alphaMax = alpha ? (1u << alpha->bitDepth) - 1 : 1;
    const unsigned colours = gray ? 1 : 3;
    const unsigned channels = PngChannels(format.color);

    // Rows of the PNG, on the encoder's threads.
    auto shiftRows = [&](uint32_t count, uint8_t* dst, size_t stride) {
        for (uint32_t k = 0; k < count && shift; ++k) {
            uint8_t* row = dst + size_t(k) * stride;
            for (uint32_t x = 0; x < pic.width; ++x) {
                for (unsigned c = 0; c < channels; ++c) {
                    uint16_t v;
                    std::memcpy(&v, row + 2 * (size_t(x) * channels + c), 2);
                    v = c < colours ? colourShift[v] : alphaShift[v];
                    std::memcpy(row + 2 * (size_t(x) * channels + c), &v, 2);
                }
            }
        }
    };
    auto source = [&](uint32_t first, uint32_t count, uint8_t* dst, size_t stride) {
        if (converter && !alpha && rgbBytes == outBytes) {
            converter->ConvertRows(first, count, dst, stride);
            shiftRows(count, dst, stride);
            return;
        }
        thread_local std::vector<uint8_t> rgb; // reused by each thread
        if (converter) {
            rgb.resize(converter->RowBytes() * count);
            converter->ConvertRows(first, count, rgb.data(), converter->RowBytes());
        }
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t y = first + k;
            uint8_t* out = dst + size_t(k) * stride;
            const uint8_t* colour = converter ? rgb.data() + size_t(k) * converter->RowBytes() : pic.Row(0, y);
            const uint8_t* a = alpha ? alpha->Row(0, y) : nullptr;
            for (uint32_t x = 0; x < pic.width; ++x) {
                uint32_t scaled = outMax;
                if (a) {
                    const uint32_t av = std::min(Sample(a, x, alpha->bytesPerSample), alphaMax);
                    scaled = (av * outMax + alphaMax / 2) / alphaMax;
                }
                for (unsigned c = 0; c < colours; ++c) {
                    uint32_t v;
                    if (!converter) {
                        v = grayTable[Sample(colour, x, pic.bytesPerSample)];
                    } else {
                        v = Sample(colour, 3 * x + c, rgbBytes);
                        if (rgbBytes < outBytes) {
                            v *= 257; // 8 to 16 bits
                        }
                    }
                    if (a && premultiplied) {
                        v = scaled == 0 ? 0 : std::min(outMax, (v * outMax + scaled / 2) / scaled);
                    }
                    Put(out, size_t(x) * channels + c, v, outBytes);
                }
                if (a) {
                    Put(out, size_t(x) * channels + colours, scaled, outBytes);
                }
            }
        }
        shiftRows(count, dst, stride);
    };

    PngOptions png;
    png.level = options.level;
    png.pool = options.pool;
    png.threads = std::max(1u, options.threads);
    if (outDepth == 16) {
        png.significantBits = {uint8_t(colourDepth), uint8_t(alphaDepth)};
    }
    png.iccProfile = pic.icc;
    // cICP only where no ICC profile says more (a reader that knows cICP
    // ignores iCCP), and only for code points that name something.
    auto named = [](int v) { return v != 0 && v != 2 && v != 3 && v < 256; };
    if (pic.icc.empty() && named(pic.colorPrimaries) && named(pic.colorTrc)) {
        png.hasCicp = true;
        png.cicp.colourPrimaries = uint8_t(pic.colorPrimaries);
        png.cicp.transferCharacteristics = uint8_t(pic.colorTrc);
        png.cicp.fullRange = true;
    }
    EncodePng(format, source, true, png, sink);
}

} // namespace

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
    out.Close();
}

std::vector<uint8_t> EncodePNG(const Picture& picture, const Picture* alpha, bool premultiplied,
                               const PngOutputOptions& options)
{
    // Only read through the views.
    const RowPicture rows = ViewOf(const_cast<Picture&>(picture));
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
    WritePicturePng(rows, nullptr, false, options, path);
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

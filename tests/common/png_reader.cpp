/*
 * Decodes a PNG held in memory into raw sample rows. libpng pulls its bytes through a callback
 * that moves a cursor along the caller's vector, and its errors come back through setjmp to be
 * rethrown as std::runtime_error.
 */
#include "png_reader.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace VelkorTest {

PngSamples ReadPngSamples(const std::vector<uint8_t>& file)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        throw std::runtime_error("libpng failed");
    }
    struct Reader {
        const std::vector<uint8_t>* data;
        size_t pos;
    } reader{&file, 0};
    PngSamples out;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw std::runtime_error("libpng failed");
    }
    // Zero-fills what the file cannot supply, as a libpng read callback cannot return a short
    // count. With 3 bytes left and 8 asked for, 3 are copied, 5 are zeroed and the cursor stops at
    // the end.
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep dst, png_size_t n) {
        Reader* r = static_cast<Reader*>(png_get_io_ptr(p));
        const size_t take = std::min(n, r->data->size() - r->pos);
        std::memcpy(dst, r->data->data() + r->pos, take);
        std::memset(dst + take, 0, n - take);
        r->pos += take;
    });
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.bitDepth = png_get_bit_depth(png, info);
    out.channels = png_get_channels(png, info);
    if (out.bitDepth == 16) {
        // PNG stores 16-bit samples high byte first; the swap gives little-endian order and must
        // be set before png_read_update_info.
        png_set_swap(png);
    }
    png_read_update_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    out.samples.resize(rowBytes * out.height);
    for (uint32_t y = 0; y < out.height; ++y) {
        png_read_row(png, out.samples.data() + y * rowBytes, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

} // namespace VelkorTest

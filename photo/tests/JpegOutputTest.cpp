// The JPEG writer's Huffman tables made for the picture: the pixels are
// those of the standard tables, in fewer bytes, with strips joined by
// restart markers, for 4:2:0 and 4:4:4 planes and for gray.

#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>

extern "C" {
#include <jpeglib.h>
}

#include "image_output.h"
#include "jpeg_output.h"

using namespace Velkor::Photo::detail;

namespace {

// Smooth gradients with texture and a sharp edge: a picture JPEG's
// statistics work on.
Picture Synthetic(AVPixelFormat format, uint32_t width, uint32_t height)
{
    Picture pic = MakePicture(format, width, height);
    pic.colorRange = AVCOL_RANGE_JPEG;
    for (int p = 0; p < pic.planeCount; ++p) {
        Plane& plane = pic.planes[p];
        for (uint32_t y = 0; y < plane.height; ++y) {
            for (uint32_t x = 0; x < plane.width; ++x) {
                // The sum stays between 128 - 60 = 68 and 128 + 60 + 10 + 40 = 238, so the clamp
                // below cuts nothing off. The plane index shifts the sine's phase, which keeps the
                // planes different from each other.
                const double v = 128 + 60 * std::sin(x * 0.05 + p) * std::cos(y * 0.03) + ((x * 7 + y * 13) % 11) +
                                 (x > plane.width / 2 ? 40 : 0);
                // One byte a sample and rows without padding: this fills 8-bit formats only.
                plane.data[size_t(y) * plane.width + x] = uint8_t(std::min(255.0, std::max(0.0, v)));
            }
        }
    }
    return pic;
}

struct Decoded {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> samples;
};

// mgr has to stay the first member: the error handler gets a pointer to it and casts that to
// ErrorJump to reach the jump buffer.
struct ErrorJump {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// Decodes to packed rows in libjpeg's default output colour space: 3 bytes a pixel for a colour
// file, 1 for a gray one.
Decoded Decode(const std::vector<uint8_t>& file)
{
    jpeg_decompress_struct d;
    ErrorJump err;
    d.err = jpeg_std_error(&err.mgr);
    // libjpeg's own error_exit ends the process, and a replacement must not return, so it jumps
    // back into Decode.
    err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorJump*>(c->err)->jump, 1); };
    Decoded out;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&d);
        ADD_FAILURE() << "libjpeg could not read the file";
        return out;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), (unsigned long)file.size());
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    // The output size and component count are set by jpeg_start_decompress, so they are read after
    // it.
    out.width = d.output_width;
    out.height = d.output_height;
    const size_t row = size_t(d.output_width) * d.output_components;
    out.samples.resize(row * d.output_height);
    // jpeg_read_scanlines advances output_scanline, which is both the loop's counter and the row
    // to write.
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = out.samples.data() + row * d.output_scanline;
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// Counts RST0 to RST7. In compressed data a literal 0xFF is followed by a zero byte, so these
// pairs can only be markers there.
size_t RestartMarkers(const std::vector<uint8_t>& file)
{
    size_t n = 0;
    for (size_t i = 0; i + 1 < file.size(); ++i) {
        n += file[i] == 0xFF && file[i + 1] >= 0xD0 && file[i + 1] <= 0xD7;
    }
    return n;
}

TEST(JpegOutput, TablesMadeForThePictureKeepThePixelsInFewerBytes)
{
    struct Case {
        const char* name;
        AVPixelFormat format;
        uint32_t width, height;
        // 700 rows in strips of 256 make 3 strips (256, 256 and 188 rows), so 2 markers; 129 rows
        // pass a strip of 128 by one row and give 1.
        size_t restarts; // strips - 1
    } cases[] = {
        {"4:2:0 planes", AV_PIX_FMT_YUV420P, 301, 700, 2},   // strips of 256 rows
        {"4:4:4 planes", AV_PIX_FMT_YUV444P, 300, 300, 2},   // strips of 128 rows
        {"gray through rows", AV_PIX_FMT_GRAY8, 97, 129, 1}, // strips of 128 rows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Picture pic = Synthetic(c.format, c.width, c.height);
        const RowPicture rows = ViewOf(pic);
        for (unsigned threads : {1u, 4u}) {
            WorkerPool pool(threads);
            std::vector<uint8_t> files[2];
            for (int optimize = 0; optimize < 2; ++optimize) {
                JpegOptions o;
                o.optimizeTables = optimize == 1;
                // The writer may hand over the file in several pieces, so each is appended.
                EncodePictureJpeg(rows, nullptr, o, pool, [&](const uint8_t* data, size_t size) {
                    files[optimize].insert(files[optimize].end(), data, data + size);
                });
            }
            const Decoded standard = Decode(files[0]), made = Decode(files[1]);
            EXPECT_EQ(made.width, c.width);
            EXPECT_EQ(made.height, c.height);
            // Huffman coding is lossless: other tables change the file's size, not the
            // coefficients, so the samples must match exactly.
            EXPECT_TRUE(made.samples == standard.samples);
            EXPECT_LT(files[1].size(), files[0].size());
            // The same count is expected with 1 and 4 threads: the strips follow from the picture,
            // not from the pool.
            EXPECT_EQ(RestartMarkers(files[1]), c.restarts);
        }
    }
}

} // namespace

/*
 * Decodes a JPEG held in memory with libjpeg and gathers the RGB pixels, the first component's
 * sampling factors and the APP1 and APP2 metadata in one result. The calls follow libjpeg's order:
 * error handler, source, marker saving, header, then scanlines. A fatal libjpeg error jumps back
 * into ReadJpeg, which then returns an empty result with ok still false.
 */
#include "jpeg_reader.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <jpeglib.h>
}

namespace VelkorTest {

namespace {

// mgr has to stay the first member: libjpeg passes back a pointer to it, which Fail casts to the
// whole struct to reach the jump buffer.
struct ErrorJump {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void Fail(j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorJump*>(c->err)->jump, 1); }

} // namespace

JpegFile ReadJpeg(const std::vector<uint8_t>& file)
{
    jpeg_decompress_struct d;
    ErrorJump err;
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = Fail;
    JpegFile out;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&d);
        return JpegFile();
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
    // Saving must be switched on before jpeg_read_header, which otherwise skips these segments.
    // The 0xFFFF limit keeps them whole.
    jpeg_save_markers(&d, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&d, TRUE);
    out.components = d.num_components;
    out.lumaH = d.comp_info[0].h_samp_factor;
    out.lumaV = d.comp_info[0].v_samp_factor;
    const std::string exifId("Exif\0\0", 6), xmpId("http://ns.adobe.com/xap/1.0/\0", 29);
    for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next) {
        const std::string head(reinterpret_cast<const char*>(m->data), std::min<size_t>(m->data_length, 29));
        if (m->marker == JPEG_APP0 + 1 && head.compare(0, 6, exifId) == 0) {
            out.exif.assign(m->data + 6, m->data + m->data_length);
        } else if (m->marker == JPEG_APP0 + 1 && head == xmpId) {
            out.xmp.assign(m->data + 29, m->data + m->data_length);
        } else if (m->marker == JPEG_APP0 + 2) {
            out.app2.emplace_back(m->data, m->data + m->data_length);
        }
    }
    // libjpeg joins the profile's APP2 chunks into a malloc'd buffer that the caller has to free.
    JOCTET* icc = nullptr;
    unsigned iccSize = 0;
    if (jpeg_read_icc_profile(&d, &icc, &iccSize)) {
        out.icc.assign(icc, icc + iccSize);
        std::free(icc);
    }
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    out.width = d.output_width;
    out.height = d.output_height;
    out.rgb.resize(size_t(out.width) * out.height * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.rgb.data() + size_t(d.output_scanline) * out.width * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    out.ok = true;
    return out;
}

} // namespace VelkorTest

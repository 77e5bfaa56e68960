#pragma once

// JPEG files read back with libjpeg for tests: the pixels as RGB, the
// sampling of the first component and the metadata markers.

#include <cstdint>
#include <vector>

namespace VelkorTest {

struct JpegFile {
    bool ok = false; // libjpeg read the whole file
    uint32_t width = 0, height = 0;
    int components = 0;
    int lumaH = 0, lumaV = 0;        // sampling factors of the first component
    std::vector<uint8_t> rgb;        // 3 bytes a pixel (gray repeated)
    std::vector<uint8_t> exif, xmp;  // APP1 payloads after their identifiers
    std::vector<uint8_t> icc;        // the APP2 profile, joined
    std::vector<std::vector<uint8_t>> app2; // every APP2 payload, identifier first
};

JpegFile ReadJpeg(const std::vector<uint8_t>& file);

} // namespace VelkorTest

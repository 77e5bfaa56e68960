#pragma once

// PNG files read back as their stored samples, by libpng's low-level API
// (its simplified API would convert 16-bit samples through gamma).

#include <cstdint>
#include <vector>

namespace VelkorTest {

struct PngSamples {
    uint32_t width = 0, height = 0;
    int bitDepth = 0;  // 8 or 16
    int channels = 0;  // 1 to 4
    std::vector<uint8_t> samples; // rows of width * channels samples, 16-bit ones in the machine's order
};

// Throws std::runtime_error when libpng cannot read the file.
PngSamples ReadPngSamples(const std::vector<uint8_t>& file);

} // namespace VelkorTest

#pragma once

// Helpers of the tool tests: running programs, temporary folders, the test
// images, and comparing decoded pictures.

#include <cstdint>
#include <string>
#include <vector>

#include "heif_writer.h"
#include "process_util.h"
#include "image_output.h"

namespace VelkorToolTest {

using VelkorTest::Quote;
using VelkorTest::RunResult;
using VelkorTest::RunShell;
using VelkorTest::TempDir;

// The small grid the reader tests use: 2 x 3 tiles of 64 x 48, output
// 176 x 80, encoded once per process.
const VelkorTest::HeifImage& SmallGrid();

// The small grid as a fixture: a grid item (id 1, in idat, with its 'ispe')
// over the six tiles as hidden hvc1 items 2 to 7. The grid's tile list and
// geometry can be changed to make bad files.
VelkorTest::HeifFixture SmallGridFixture(std::vector<uint32_t> tiles = {2, 3, 4, 5, 6, 7}, uint32_t rows = 2,
                                         uint32_t columns = 3, uint32_t width = 176, uint32_t height = 80);

// Per-plane comparison of two pictures of the same geometry.
struct PlaneStats {
    double meanAbs = 0;
    int maxAbs = 0;
};
std::vector<PlaneStats> Compare(const Velkor::Photo::detail::Picture& a, const Velkor::Photo::detail::Picture& b);
// Samples of a limited-range picture scaled to full range (8 bits), the way a
// viewer shows them.
Velkor::Photo::detail::Picture ToFullRange8(const Velkor::Photo::detail::Picture& picture);

// Independent reference: each coded picture of the stream decoded by the
// ffmpeg program (samples of the given planar format, as decoded), composed
// in row-major order and cut to the output size.
Velkor::Photo::detail::Picture ReferenceDecode(const VelkorTest::HeifImage& image, AVPixelFormat format, const TempDir& dir);

std::string ToolPath();

} // namespace VelkorToolTest

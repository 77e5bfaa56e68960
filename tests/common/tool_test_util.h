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

using VelkorTest::FileExists;
using VelkorTest::Quote;
using VelkorTest::RunResult;
using VelkorTest::RunShell;
using VelkorTest::Slurp;
using VelkorTest::TempDir;

using VelkorTest::SmallGrid;
using VelkorTest::SmallGridFixture;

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

// The velkor tool run with those arguments (a shell command line's words).
RunResult RunVelkor(const std::string& args);

// The lines of a program's output, each without its newline.
std::vector<std::string> Lines(const std::string& text);

} // namespace VelkorToolTest

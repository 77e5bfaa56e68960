#pragma once

// Helpers of the tool tests: running programs, temporary folders, the test
// images, and comparing decoded pictures.

#include <cstdint>
#include <string>
#include <vector>

#include "heif_writer.h"
#include "image_output.h"

namespace VelkorToolTest {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a shell command, capturing its standard output and error.
RunResult RunShell(const std::string& command);

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The small grid the reader tests use: 2 x 3 tiles of 64 x 48, output
// 176 x 80, encoded once per process.
const VelkorTest::HeifImage& SmallGrid();

// Per-plane comparison of two pictures of the same geometry.
struct PlaneStats {
    double meanAbs = 0;
    int maxAbs = 0;
};
std::vector<PlaneStats> Compare(const Velkor::Tool::Picture& a, const Velkor::Tool::Picture& b);
// Samples of a limited-range picture scaled to full range (8 bits), the way a
// viewer shows them.
Velkor::Tool::Picture ToFullRange8(const Velkor::Tool::Picture& picture);

// Independent reference: each coded picture of the stream decoded by the
// ffmpeg program (samples of the given planar format, as decoded), composed
// in row-major order and cut to the output size.
Velkor::Tool::Picture ReferenceDecode(const VelkorTest::HeifImage& image, AVPixelFormat format, const TempDir& dir);

std::string ToolPath();
std::string Quote(const std::string& s);

} // namespace VelkorToolTest

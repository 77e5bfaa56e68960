#pragma once

// Short H.264 clips encoded here with the x264 command-line tool, made in
// the build tree at test time and kept there between runs (no media file is
// committed). The input is a synthetic moving picture in the chroma format
// the clip is coded in.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ParsersTestUtil.h"

namespace H264Test {

struct ClipSpec {
    const char* name;   // also the file name
    int width;
    int height;
    int frames;
    const char* csp;    // i420, i422, i444 (the raw input's layout)
    const char* args;   // x264 options
};

inline bool X264Available()
{
    static const bool available = std::system("x264 --version >/dev/null 2>&1") == 0;
    return available;
}

inline std::string ClipDir()
{
    const char* env = std::getenv("VELKOR_BINARY_DIR");
    const std::string dir = std::string(env != nullptr && *env != '\0' ? env : VELKOR_BINARY_DIR) + "/h264_clips";
    mkdir(dir.c_str(), 0755);
    return dir;
}

// Writes the raw input: a gradient moving by a few pixels a frame, with a
// noisy block so that motion search and B-frame decisions have work to do.
inline void WriteRawInput(const std::string& path, const ClipSpec& c)
{
    const int cw = std::string(c.csp) == "i444" ? c.width : (c.width + 1) / 2;
    const int ch = std::string(c.csp) == "i420" ? (c.height + 1) / 2 : c.height;
    std::ofstream out(path, std::ios::binary);
    unsigned seed = 12345;
    for (int f = 0; f < c.frames; ++f) {
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                seed = seed * 1103515245u + 12345u;
                const bool noisy = x > c.width / 3 && x < c.width / 2 && y > c.height / 3;
                const int v = noisy ? static_cast<int>((seed >> 16) & 0xFF) : (x * 3 + y * 2 + f * 5) & 0xFF;
                out.put(static_cast<char>(v));
            }
        }
        for (int plane = 0; plane < 2; ++plane) {
            for (int y = 0; y < ch; ++y) {
                for (int x = 0; x < cw; ++x) {
                    out.put(static_cast<char>((128 + (plane == 0 ? x - f : y + f) * 2) & 0xFF));
                }
            }
        }
    }
}

// The path of the clip, encoded on first use into the container the
// extension names (".264": Annex B; ".flv": x264's own muxer, which carries
// its decoding and presentation times); empty when x264 failed.
inline std::string X264ClipFile(const ClipSpec& c, const std::string& extension = ".264")
{
    const std::string dir = ClipDir();
    // The file name carries a digest of the options, so that a changed
    // clip is encoded anew rather than taken from the cache.
    const std::string key = std::string(c.args) + "|" + c.csp + "|" + std::to_string(c.width) + "x" +
                            std::to_string(c.height) + "x" + std::to_string(c.frames);
    const std::string out = dir + "/" + c.name + "-" + std::to_string(std::hash<std::string>()(key) % 1000000007u) + extension;
    struct stat st {};
    if (stat(out.c_str(), &st) != 0 || st.st_size == 0) {
        // Names of this process's own, so that test processes running at
        // the same time never share a half-written file; rename is atomic.
        const std::string pid = std::to_string(getpid());
        const std::string raw = dir + "/" + c.name + "." + pid + ".yuv";
        WriteRawInput(raw, c);
        const std::string tmp = out + "." + pid + ".tmp" + extension;
        const std::string command = std::string("x264 --quiet --no-progress --threads 1 --input-csp ") + c.csp +
                                    " --input-res " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                    " --frames " + std::to_string(c.frames) + " " + c.args + " -o " + tmp + " " +
                                    raw + " >/dev/null 2>&1";
        const int rc = std::system(command.c_str());
        std::remove(raw.c_str());
        if (rc != 0 || std::rename(tmp.c_str(), out.c_str()) != 0) {
            std::remove(tmp.c_str());
            return {};
        }
    }
    return out;
}

// The clip's Annex B bytes; empty when x264 failed.
inline ParsersTest::Bytes X264Clip(const ClipSpec& c)
{
    const std::string path = X264ClipFile(c);
    return path.empty() ? ParsersTest::Bytes() : ParsersTest::ReadFile(path);
}

} // namespace H264Test

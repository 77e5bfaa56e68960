#pragma once

// Helpers for the parser tests: hex fixtures, unit lists as offsets, real
// streams (the external corpus and a small stream encoded here with x265).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/exception/get_error_info.hpp>

namespace ParsersTest {

using Bytes = std::vector<uint8_t>;
using Units = std::vector<std::pair<size_t, size_t>>; // (offset, size)

// "00 00 01 65" -> bytes.
inline Bytes Hex(const std::string& text)
{
    Bytes out;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        out.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    }
    return out;
}

// The NAL unit for an RBSP, as an encoder writes it: 03 inserted after every
// 00 00 that a byte 00 to 03 follows, and after a final 00 00 (ITU-T H.264
// 7.4.1, H.265 7.4.2).
inline Bytes AddEmulationPrevention(const Bytes& rbsp)
{
    Bytes out;
    unsigned zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    if (zeros >= 2) {
        out.push_back(0x03);
    }
    return out;
}

template <class T>
Units ToOffsets(const uint8_t* base, const std::vector<std::pair<T*, size_t>>& nalus)
{
    Units out;
    for (const auto& n : nalus) {
        out.emplace_back(static_cast<size_t>(static_cast<const uint8_t*>(n.first) - base), n.second);
    }
    return out;
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The corpus folder from VELKOR_CORPUS, or empty when unset or absent.
inline std::string CorpusDir()
{
    const char* dir = std::getenv("VELKOR_CORPUS");
    if (dir == nullptr || *dir == '\0') {
        return {};
    }
    std::ifstream probe(std::string(dir) + "/README.md");
    return probe.good() ? std::string(dir) : std::string();
}

// A three-frame 64x64 HEVC stream encoded by x265 from a synthetic YUV file
// (a moving gradient), made once in the build tree and shared by the test
// processes that ctest runs at the same time: each writes under a name of its
// own and renames into place, so no process reads a file another is writing.
// Empty when x265 is not available.
inline const Bytes& X265Stream()
{
    static const Bytes stream = [] {
        const std::string dir = VELKOR_BINARY_DIR;
        const std::string hevc = dir + "/parsers_test_64x64.265";
        Bytes existing = ReadFile(hevc);
        if (!existing.empty()) {
            return existing;
        }
        const std::string own = dir + "/parsers_test_64x64." + std::to_string(::getpid());
        {
            std::ofstream out(own + ".yuv", std::ios::binary);
            for (int frame = 0; frame < 3; ++frame) {
                for (int i = 0; i < 64 * 64 * 3 / 2; ++i) {
                    out.put(static_cast<char>((i * 7 + frame * 13 + (i / 64) * 3) & 0xFF));
                }
            }
        }
        const std::string command = "x265 --input " + own + ".yuv" +
                                    " --input-res 64x64 --fps 25 --frames 3 --log-level error --no-progress -o " +
                                    own + ".265 >/dev/null 2>&1";
        const bool encoded = std::system(command.c_str()) == 0;
        std::remove((own + ".yuv").c_str());
        if (!encoded || std::rename((own + ".265").c_str(), hevc.c_str()) != 0) {
            std::remove((own + ".265").c_str());
            return Bytes();
        }
        return ReadFile(hevc);
    }();
    return stream;
}

// Units after four-byte start codes.
inline Bytes AnnexB(const std::vector<Bytes>& units)
{
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0x00, 0x00, 0x00, 0x01});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// The Annex B unit rules written the plain way, one byte at a time: an
// independent oracle for the fast scanner on real data.
inline Units ReferenceAnnexB(const Bytes& b)
{
    Units out;
    bool seen = false;
    size_t start = 0;
    size_t i = 0;
    while (i + 3 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (seen) {
                const size_t zero = (i > 0 && b[i - 1] == 0) ? 1 : 0;
                out.emplace_back(start, i - start - zero);
            }
            seen = true;
            start = i + 3;
            if (start == b.size()) {
                return out;
            }
            i = start;
        } else {
            ++i;
        }
    }
    if (seen) {
        out.emplace_back(start, b.size() - start);
    }
    return out;
}

// The Boost-recorded source file of a thrown exception, empty when none.
inline std::string ThrowFile(const std::exception& e)
{
    if (const auto* be = dynamic_cast<const boost::exception*>(&e)) {
        if (const char* const* file = boost::get_error_info<boost::throw_file>(*be)) {
            return *file;
        }
    }
    return {};
}

inline std::string ThrowFunction(const std::exception& e)
{
    if (const auto* be = dynamic_cast<const boost::exception*>(&e)) {
        if (const char* const* function = boost::get_error_info<boost::throw_function>(*be)) {
            return *function;
        }
    }
    return {};
}

} // namespace ParsersTest

/*
 * Runs the velkor tool through the shell and judges decoded pictures against a reference that the
 * ffmpeg program makes. ReferenceDecode rewrites an image's coded pictures as one raw stream in
 * the temporary folder, has ffmpeg decode it, and pastes the tiles it reads back into a single
 * picture. Compare then measures two pictures plane by plane, and ToFullRange8 rescales one first
 * when the other side is full range. Geometry mismatches and failed decodes surface as
 * std::runtime_error, not as a numeric difference.
 */
#include "tool_test_util.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace VelkorToolTest {

using Velkor::Photo::detail::Picture;

std::string ToolPath() { return VELKOR_TOOL_PATH; }

RunResult RunVelkor(const std::string& args) { return RunShell(Quote(ToolPath()) + " " + args); }

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    // Text after the last newline is not returned: "a\nb" gives only "a", and empty text gives no
    // lines.
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
    }
    return lines;
}

std::vector<PlaneStats> Compare(const Picture& a, const Picture& b)
{
    if (a.width != b.width || a.height != b.height || a.planeCount != b.planeCount ||
        a.bytesPerSample != b.bytesPerSample) {
        throw std::runtime_error("pictures of different geometry: " + std::to_string(a.width) + "x" +
                                 std::to_string(a.height) + " and " + std::to_string(b.width) + "x" +
                                 std::to_string(b.height));
    }
    std::vector<PlaneStats> stats;
    for (int p = 0; p < a.planeCount; ++p) {
        const auto& da = a.planes[p].data;
        const auto& db = b.planes[p].data;
        if (da.size() != db.size()) {
            throw std::runtime_error("planes of different size");
        }
        PlaneStats s;
        size_t n = da.size() / size_t(a.bytesPerSample);
        double sum = 0;
        for (size_t i = 0; i < n; ++i) {
            // Two-byte samples are stored low byte first: bytes 0x34, 0x12 read as 0x1234.
            int va = a.bytesPerSample == 2 ? da[2 * i] | (da[2 * i + 1] << 8) : da[i];
            int vb = b.bytesPerSample == 2 ? db[2 * i] | (db[2 * i + 1] << 8) : db[i];
            int d = std::abs(va - vb);
            sum += d;
            s.maxAbs = std::max(s.maxAbs, d);
        }
        // An empty plane reports a mean of 0 instead of dividing by zero.
        s.meanAbs = n ? sum / double(n) : 0;
        stats.push_back(s);
    }
    return stats;
}

Picture ToFullRange8(const Picture& in)
{
    Picture out = in;
    for (int p = 0; p < in.planeCount; ++p) {
        for (uint8_t& v : out.planes[p].data) {
            // Luma 16..235 and chroma 16..240 around 128 stretch to 0..255. Luma 126 gives 128.08,
            // stored as 128; chroma 240 gives 255.5, which the clamp holds at 255 so that the cast
            // cannot wrap. Each byte is taken as one sample, so the input must be 8-bit.
            double f = p == 0 ? (v - 16) * 255.0 / 219.0 : (v - 128) * 255.0 / 224.0 + 128.0;
            v = uint8_t(std::lround(std::min(255.0, std::max(0.0, f))));
        }
    }
    out.colorRange = AVCOL_RANGE_JPEG;
    return out;
}

Picture ReferenceDecode(const VelkorTest::HeifImage& img, AVPixelFormat format, const TempDir& dir)
{
    // Annex B: parameter sets, then every picture's units with start codes.
    std::vector<uint8_t> es;
    auto unit = [&](const uint8_t* d, size_t n) {
        static const uint8_t sc[4] = {0, 0, 0, 1};
        es.insert(es.end(), sc, sc + 4);
        es.insert(es.end(), d, d + n);
    };
    unit(img.stream.vps.data(), img.stream.vps.size());
    unit(img.stream.sps.data(), img.stream.sps.size());
    unit(img.stream.pps.data(), img.stream.pps.size());
    for (const auto& pic : img.stream.pictures) {
        for (size_t pos = 0; pos + 4 <= pic.size();) {
            // The length field is big-endian and excludes its own four bytes: 00 00 00 05 means
            // five bytes of unit, and the next field starts nine bytes on.
            size_t n = (size_t(pic[pos]) << 24) | (size_t(pic[pos + 1]) << 16) | (size_t(pic[pos + 2]) << 8) | pic[pos + 3];
            unit(pic.data() + pos + 4, n);
            pos += 4 + n;
        }
    }
    VelkorTest::WriteFileBytes(dir.File("ref.265"), es);
    // No -pix_fmt: the decoder's own samples, no range or matrix conversion.
    RunResult r = RunShell("ffmpeg -v error -y -i " + Quote(dir.File("ref.265")) + " -f rawvideo " +
                      Quote(dir.File("ref.yuv")));
    if (r.status != 0) {
        throw std::runtime_error("ffmpeg failed: " + r.err);
    }
    std::ifstream in(dir.File("ref.yuv"), std::ios::binary);
    std::vector<Picture> tiles;
    for (size_t t = 0; t < img.stream.pictures.size(); ++t) {
        // Raw video has no headers, so format and tile size alone decide how many bytes belong to
        // each plane; they must match what ffmpeg wrote or later tiles shift.
        Picture tile = Velkor::Photo::detail::MakePicture(format, img.tileWidth, img.tileHeight);
        for (int p = 0; p < tile.planeCount; ++p) {
            auto& d = tile.planes[p].data;
            if (!in.read(reinterpret_cast<char*>(d.data()), std::streamsize(d.size()))) {
                throw std::runtime_error("ffmpeg gave fewer pictures than tiles");
            }
        }
        tiles.push_back(std::move(tile));
    }
    const Picture& first = tiles[0];
    uint32_t outW = img.grid ? img.outputWidth : img.tileWidth;
    uint32_t outH = img.grid ? img.outputHeight : img.tileHeight;
    Picture out = Velkor::Photo::detail::MakePicture(first.format, outW, outH);
    size_t bps = size_t(first.bytesPerSample);
    for (size_t t = 0; t < tiles.size(); ++t) {
        // With 3 columns, tile 5 lands in column 2, row 1.
        uint32_t col = uint32_t(t % img.columns), row = uint32_t(t / img.columns);
        for (int p = 0; p < out.planeCount; ++p) {
            const auto& src = tiles[t].planes[p];
            auto& dst = out.planes[p];
            // Offsets use the plane's own size, so subsampled chroma lands correctly without a
            // separate case.
            uint32_t x0 = col * src.width, y0 = row * src.height;
            for (uint32_t y = 0; y < src.height && y0 + y < dst.height; ++y) {
                for (uint32_t x = 0; x < src.width && x0 + x < dst.width; ++x) {
                    for (size_t b = 0; b < bps; ++b) {
                        dst.data[((size_t(y0) + y) * dst.width + x0 + x) * bps + b] =
                            src.data[(size_t(y) * src.width + x) * bps + b];
                    }
                }
            }
        }
    }
    return out;
}

} // namespace VelkorToolTest

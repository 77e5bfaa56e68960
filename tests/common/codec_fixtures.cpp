/*
 * Makes coded test pictures and repacks them for storage as HEIF items. Pictures come from running
 * ffmpeg and cjpeg through the shell, with results passed through files. The repacking works on
 * bytes in memory: a JPEG is cut at its frame header, an H.264 stream is sorted into configuration
 * and picture data, and a finished file gets new brands in place. A failed command or unusable
 * input throws std::runtime_error.
 */
#include "codec_fixtures.h"

#include <stdexcept>

#include "process_util.h"

namespace VelkorTest {

void MakeTestPicture(uint32_t width, uint32_t height, const std::string& rest, const std::string& file,
                     const std::string& crop)
{
    // The crop runs before the scaling, so its numbers are in source pixels: a 64x48 picture
    // starts from a 128x96 source.
    const std::string filters = (crop.empty() ? "" : crop + ",") + "scale=" + std::to_string(width) + ":" +
                                std::to_string(height);
    const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" +
                                std::to_string(2 * width) + "x" + std::to_string(2 * height) +
                                ":rate=1 -frames:v 1 -vf " + Quote(filters) + " " + rest + " " + Quote(file);
    const RunResult r = RunShell(command);
    if (r.status != 0) {
        throw std::runtime_error(command + ": " + r.err);
    }
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    const std::string s = Slurp(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> EncodeJpeg(const std::string& ppm, const std::string& sample, const std::string& workDir)
{
    // The name depends on the sampling alone, so a later call with the same sampling and folder
    // overwrites this file; its bytes have been returned by then.
    const std::string out = workDir + "/cjpeg-" + sample + ".jpg";
    const RunResult r = RunShell("cjpeg -quality 90 -sample " + sample + " -outfile " + Quote(out) + " " + Quote(ppm));
    if (r.status != 0) {
        throw std::runtime_error("cjpeg failed: " + r.err);
    }
    return ReadBytes(out);
}

void SplitJpegTables(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& tables, std::vector<uint8_t>& rest)
{
    size_t pos = 2; // after SOI
    while (pos + 4 <= jpeg.size()) {
        const uint8_t marker = jpeg[pos + 1];
        // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // conditioning), which must not end the search.
        if (jpeg[pos] == 0xFF && marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            tables.assign(jpeg.begin(), jpeg.begin() + long(pos));
            rest.assign(jpeg.begin() + long(pos), jpeg.end());
            return;
        }
        // The segment length counts its own two bytes but not the marker's two: a segment at 2
        // with length 16 leads to position 20.
        pos += 2 + ((size_t(jpeg[pos + 2]) << 8) | jpeg[pos + 3]);
    }
    throw std::runtime_error("no frame header in the JPEG");
}

AvcPicture AvcFromAnnexB(const std::vector<uint8_t>& s)
{
    std::vector<std::vector<uint8_t>> sps, pps;
    AvcPicture p;
    for (const std::vector<uint8_t>& unit : AnnexBUnits(s)) {
        const int type = unit[0] & 0x1F;
        if (type == 7) {
            sps.push_back(unit);
        } else if (type == 8) {
            pps.push_back(unit);
        } else {
            // The length goes in big-endian, so a unit of 300 bytes is preceded by 00 00 01 2C.
            for (int k = 3; k >= 0; --k) {
                p.data.push_back(uint8_t(unit.size() >> (8 * k)));
            }
            p.data.insert(p.data.end(), unit.begin(), unit.end());
        }
    }
    // The record below copies profile, compatibility and level from bytes 1 to 3 of the first SPS,
    // so one must exist.
    if (sps.empty() || pps.empty()) {
        throw std::runtime_error("no SPS or PPS in the H.264 stream");
    }
    // ISO/IEC 14496-15 5.3.3.1, 4-byte lengths.
    p.avcC = {1, sps[0][1], sps[0][2], sps[0][3], 0xFF, uint8_t(0xE0 | sps.size())};
    // In the record a parameter set has a 2-byte length, unlike the 4-byte lengths in the picture
    // data.
    auto put = [&p](const std::vector<uint8_t>& unit) {
        p.avcC.push_back(uint8_t(unit.size() >> 8));
        p.avcC.push_back(uint8_t(unit.size()));
        p.avcC.insert(p.avcC.end(), unit.begin(), unit.end());
    };
    for (const auto& u : sps) {
        put(u);
    }
    p.avcC.push_back(uint8_t(pps.size()));
    for (const auto& u : pps) {
        put(u);
    }
    return p;
}

FixtureItem CodecItem(HeifFixture& fixture, uint32_t id, const std::string& type, const std::vector<uint8_t>& config,
                      const std::vector<uint8_t>& data, uint32_t width, uint32_t height)
{
    FixtureItem item;
    item.id = id;
    item.type = type;
    item.data = data;
    if (!config.empty()) {
        item.properties.push_back({fixture.AddOnce(config), true});
    }
    item.properties.push_back({fixture.AddOnce(IspeBox(width, height)), false});
    return item;
}

std::vector<uint8_t> WithBrands(std::vector<uint8_t> file, const std::string& major,
                                const std::vector<std::string>& compatible)
{
    if (file.size() < 16 || std::string(file.begin() + 4, file.begin() + 8) != "ftyp") {
        throw std::runtime_error("the file does not begin with 'ftyp'");
    }
    // The box keeps its size, so file offsets stored in later boxes stay valid.
    const size_t size = (size_t(file[0]) << 24) | (size_t(file[1]) << 16) | (size_t(file[2]) << 8) | file[3];
    std::copy(major.begin(), major.begin() + 4, file.begin() + 8);
    // Bytes 12 to 15, the minor version, are left alone. With a 32-byte box and two brands, the
    // slots at 16, 20, 24 and 28 get the first, then the second three times.
    for (size_t at = 16, k = 0; at + 4 <= size; at += 4, ++k) {
        const std::string& b = compatible.at(std::min(k, compatible.size() - 1));
        std::copy(b.begin(), b.begin() + 4, file.begin() + long(at));
    }
    return file;
}

} // namespace VelkorTest

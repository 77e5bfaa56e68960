#pragma once

// Fixtures of HEIF items of the codecs beside HEVC, for tests: pictures
// made by ffmpeg's test source, coded by the peer encoders (cjpeg for
// JPEG, ffmpeg's libx264 for AVC, libaom for AV1 temporal units), and put
// in items of the general fixture writer (heif_writer.h). AVIF files
// themselves come from avifenc, the format's own writer.

#include <cstdint>
#include <string>
#include <vector>

#include "heif_writer.h"

namespace VelkorTest {

// A test picture (ffmpeg's testsrc2 scaled to width x height, after an
// optional crop filter such as "crop=64:48:64:0" of the 2x-sized source)
// written to `file` by the rest of an ffmpeg command line (say "-pix_fmt
// rgb24" for a .ppm, or an encoder and "-f obu"). Throws
// std::runtime_error when ffmpeg fails.
void MakeTestPicture(uint32_t width, uint32_t height, const std::string& rest, const std::string& file,
                     const std::string& crop = "");

std::vector<uint8_t> ReadBytes(const std::string& path);

// A JPEG of the picture in `ppm` by cjpeg at quality 90 with that sampling
// ("2x2", "2x1", "1x1", ...).
std::vector<uint8_t> EncodeJpeg(const std::string& ppm, const std::string& sample, const std::string& workDir);

// The marker segments of a JPEG from its SOI up to its frame header (the
// tables a 'jpgC' holds), and the rest from the frame header on.
void SplitJpegTables(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& tables, std::vector<uint8_t>& rest);

// An H.264 picture as an item stores it: its avcC (4-byte lengths) and
// the picture's units with 4-byte length fields.
struct AvcPicture {
    std::vector<uint8_t> avcC;
    std::vector<uint8_t> data;
};
// The one intra picture of an Annex B stream (its parameter sets into the
// avcC, every other unit into the data).
AvcPicture AvcFromAnnexB(const std::vector<uint8_t>& annexB);

// A coded item of that type with its configuration property (essential,
// none when the box is empty) and ispe (added once per distinct box).
FixtureItem CodecItem(HeifFixture& fixture, uint32_t id, const std::string& type, const std::vector<uint8_t>& config,
                      const std::vector<uint8_t>& data, uint32_t width, uint32_t height);

// The file with its 'ftyp' box (the first box) given these brands: the
// major brand and compatible brands, as many as the box had, so that
// nothing after it moves (the last brand repeats to fill).
std::vector<uint8_t> WithBrands(std::vector<uint8_t> file, const std::string& major,
                                const std::vector<std::string>& compatible);

} // namespace VelkorTest

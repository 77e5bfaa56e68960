// Writes the HEIF files the Python package's tests read, with the project's
// test HEIF writer and x265:
//   grid.heic       1280x720 grid of 256x256 tiles (the bottom row overhangs)
//   multi.heic      a 128x96 primary image turned a quarter (shown 96x128) with
//                   a thumbnail (64x48, turned too), Exif (Orientation 6) and
//                   XMP; a second top-level image with an alpha image and an
//                   ICC profile
//   deep.heic       a 64x48 10-bit 4:4:4 image
//   damaged.heic    a grid one of whose tiles has damaged slice data
//   hdr-apple.heic  an Apple-style HDR photo (gain map, maker note, XMP)
//   hdr-iso.heic    an ISO 21496-1 HDR photo (a 'tmap' primary item)
//   sequence.heic   an image sequence without image items: 8 frames of 64x48
//                   (HEVC with B pictures, 25 a second)
//   many-NN.heic    16 grids of different sizes, for the concurrent decodes
//   make_python_fixtures DIR

#include <iostream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include "gain_map_fixtures.h"
#include "heif_writer.h"
#include "process_util.h"
#include "sequence_writer.h"

namespace {

using VelkorTest::FixtureItem;
using VelkorTest::HeifFixture;

// TIFF data (big-endian) whose IFD 0 holds one entry: Orientation 6.
std::vector<uint8_t> ExifOrientation6()
{
    return {'M', 'M', 0, 42, 0, 0, 0, 8, // header, IFD 0 at 8
            0, 1,                        // one entry
            0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, // Orientation, SHORT, 1, 6
            0, 0, 0, 0};                 // no next IFD
}

std::vector<uint8_t> Multi(const std::string& workDir)
{
    // Three 128x96 pictures of one stream cut from one synthetic picture, so
    // that each looks different, and a 64x48 thumbnail of the first.
    VelkorTest::TileEncoding enc;
    const VelkorTest::HevcPictures big = VelkorTest::EncodeTiles(384, 96, 128, 96, 1, 3, enc, workDir);
    const VelkorTest::HevcPictures small = VelkorTest::EncodeTiles(64, 48, 64, 48, 1, 1, enc, workDir);
    HeifFixture f;
    const uint32_t colr = f.Add(VelkorTest::NclxBox(1, 13, 6, true));
    const uint32_t irot = f.Add(VelkorTest::IrotBox(1));
    std::vector<uint8_t> profile(200, 0);
    profile[36] = 'a', profile[37] = 'c', profile[38] = 's', profile[39] = 'p';
    const uint32_t icc = f.Add(VelkorTest::IccBox(profile));
    // 1 the primary, 2 the alpha image of 4, 3 the thumbnail of 1, 4 a
    // second top-level image, 5 Exif and 6 XMP of the primary.
    f.items = {VelkorTest::CodedItem(f, 1, big, 0, 128, 96), VelkorTest::CodedItem(f, 2, big, 1, 128, 96),
               VelkorTest::CodedItem(f, 3, small, 0, 64, 48), VelkorTest::CodedItem(f, 4, big, 2, 128, 96)};
    for (FixtureItem* item : {&f.items[0], &f.items[2], &f.items[3]}) {
        item->properties.push_back({item == &f.items[3] ? icc : colr, false});
    }
    for (FixtureItem* item : {&f.items[0], &f.items[2]}) {
        item->properties.push_back({irot, true});
    }
    f.items[1].hidden = true;
    f.items[1].properties.push_back({f.Add(VelkorTest::AuxCBox("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha")), true});
    f.items[1].references = {{"auxl", {4}}};
    f.items[2].references = {{"thmb", {1}}};
    f.items.push_back(VelkorTest::ExifMetadataItem(5, 1, ExifOrientation6()));
    f.items.push_back(VelkorTest::XmpMetadataItem(6, 1, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>"));
    return f.Write();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "Usage: make_python_fixtures DIR\n";
        return 2;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    try {
        const VelkorTest::TempDir work; // x265's files
        const std::string& w = work.Path();
        auto write = [&](const std::string& name, const std::vector<uint8_t>& file) {
            VelkorTest::WriteFileBytes(dir + "/" + name, file);
        };
        VelkorTest::TileEncoding enc;
        write("grid.heic", VelkorTest::WriteHeif(VelkorTest::MakeGridImage(1280, 720, 256, 256, enc, w)));
        write("multi.heic", Multi(w));
        VelkorTest::TileEncoding deep;
        deep.bitDepth = 10;
        deep.chroma = "444";
        write("deep.heic", VelkorTest::WriteHeif(VelkorTest::MakeSingleImage(64, 48, deep, w)));
        write("damaged.heic", VelkorTest::WriteHeif(VelkorTest::MakeDamagedGrid(w)));
        const VelkorTest::GainMapPhoto hdr;
        write("hdr-apple.heic", VelkorTest::MakeAppleHdrPhoto(hdr, VelkorTest::AppleGainMapParts(), w).Write());
        write("hdr-iso.heic", VelkorTest::MakeIsoHdrPhoto(hdr, VelkorTest::IsoGainMapParts(), w).Write());
        VelkorTest::SequenceEncoding sequence;
        sequence.bframes = 2;
        write("sequence.heic", VelkorTest::WriteSequence(VelkorTest::EncodeSequence(sequence, w)));
        for (uint32_t i = 0; i < 16; ++i) {
            const std::string name = "many-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".heic";
            write(name, VelkorTest::WriteHeif(VelkorTest::MakeGridImage(640 + 48 * i, 480 + 32 * i, 256, 256, enc, w)));
        }
    } catch (const std::exception& e) {
        std::cerr << "make_python_fixtures: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

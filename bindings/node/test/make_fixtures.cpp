// Writes the HEIF files the Node package's tests read, with the project's
// test HEIF writer and x265:
//   grid.heic         1280x720 grid of 256x256 tiles (the bottom row overhangs)
//   multi.heic        a 64x48 primary image with an alpha image, a thumbnail,
//                     Exif and XMP, and a second top-level image
//   many-NN.heic      16 grids of different sizes, for the concurrent decodes
//   deep.heic         a 10-bit 4:2:0 grid
//   apple-hdr.heic    an Apple-style HDR photo: its gain map an auxiliary
//                     image, the headroom in the maker note
//   iso-hdr.heic      an ISO 21496-1 HDR photo: a 'tmap' item, primary
//   damaged.heic      a grid with a damaged tile that libavcodec conceals
//   no-alpha.heic     multi.heic without the alpha image
//   sequence.heic     an image sequence of 8 frames (x265, B pictures), no
//                     image item
//   bad-xmp.heic      multi.heic whose XMP item runs past the end of the
//                     file: info() and convert() warn and go on
//   make_node_fixtures DIR

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "gain_map_fixtures.h"
#include "heif_writer.h"
#include "sequence_writer.h"

namespace {

using VelkorTest::FixtureItem;
using VelkorTest::HeifFixture;

std::vector<uint8_t> Multi(const std::string& workDir, bool alpha = true)
{
    // Four 64x48 pictures of one stream, cut from one synthetic picture so
    // that each looks different.
    VelkorTest::TileEncoding enc;
    const VelkorTest::HevcPictures stream = VelkorTest::EncodeTiles(256, 48, 64, 48, 1, 4, enc, workDir);
    HeifFixture f;
    const uint32_t colr = f.Add(VelkorTest::NclxBox(1, 13, 6, true));
    auto coded = [&](uint32_t id, size_t picture, bool hidden) {
        FixtureItem item = VelkorTest::CodedItem(f, id, stream, picture, 64, 48);
        item.properties.push_back({colr, false});
        item.hidden = hidden;
        return item;
    };
    // 1 the primary, 2 its alpha image, 3 its thumbnail, 4 a second
    // top-level image, 5 Exif and 6 XMP of the primary.
    f.items = {coded(1, 0, false), coded(2, 1, true), coded(3, 2, false), coded(4, 3, false)};
    f.items[1].properties.push_back({f.Add(VelkorTest::AuxCBox("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha")), true});
    f.items[1].references = {{"auxl", {1}}};
    f.items[2].references = {{"thmb", {1}}};
    f.items.push_back(VelkorTest::ExifMetadataItem(5, 1, {0, 0, 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0}));
    f.items.push_back(
        VelkorTest::XmpMetadataItem(6, 1, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>"));
    if (!alpha) {
        f.items.erase(f.items.begin() + 1);
    }
    return f.Write();
}

uint32_t ReadU32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}

// Lengthens the first extent of an item by `more` bytes in the 'iloc' the
// test writer makes (version 1, 4-byte offsets and lengths, no base offset
// or index): a damaged file whose item runs past the end of the data.
void LengthenExtent(std::vector<uint8_t>& file, uint32_t itemId, uint32_t more)
{
    const size_t iloc = VelkorTest::FindBox(file, "iloc");
    if (iloc == std::string::npos || file.at(iloc + 8) != 1 || file.at(iloc + 12) != 0x44 || file.at(iloc + 13) != 0) {
        throw std::runtime_error("not the 'iloc' of the test writer");
    }
    const uint32_t count = uint32_t(file.at(iloc + 14)) << 8 | file.at(iloc + 15);
    size_t at = iloc + 16;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = uint32_t(file.at(at)) << 8 | file.at(at + 1);
        const uint32_t extents = uint32_t(file.at(at + 6)) << 8 | file.at(at + 7);
        at += 8;
        if (id == itemId) {
            const uint32_t length = ReadU32(file, at + 4) + more;
            for (int k = 0; k < 4; ++k) {
                file.at(at + 4 + k) = uint8_t(length >> (24 - 8 * k));
            }
            return;
        }
        at += 8 * size_t(extents);
    }
    throw std::runtime_error("no item " + std::to_string(itemId) + " in 'iloc'");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "Usage: make_node_fixtures DIR\n";
        return 2;
    }
    const std::string dir = argv[1];
    mkdir(dir.c_str(), 0755);
    char work[] = "/tmp/make_node_fixtures.XXXXXX";
    if (!mkdtemp(work)) {
        std::cerr << "make_node_fixtures: can't create a temporary folder\n";
        return 1;
    }
    int status = 0;
    try {
        VelkorTest::TileEncoding enc;
        VelkorTest::WriteFileBytes(dir + "/grid.heic",
                                   VelkorTest::WriteHeif(VelkorTest::MakeGridImage(1280, 720, 256, 256, enc, work)));
        VelkorTest::WriteFileBytes(dir + "/multi.heic", Multi(work));
        for (uint32_t i = 0; i < 16; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/many-%02u.heic", i);
            VelkorTest::WriteFileBytes(dir + name, VelkorTest::WriteHeif(VelkorTest::MakeGridImage(
                                                       640 + 48 * i, 480 + 32 * i, 256, 256, enc, work)));
        }
        VelkorTest::TileEncoding deep;
        deep.bitDepth = 10;
        VelkorTest::WriteFileBytes(dir + "/deep.heic",
                                   VelkorTest::WriteHeif(VelkorTest::MakeGridImage(200, 120, 128, 64, deep, work)));
        VelkorTest::GainMapPhoto hdr;
        VelkorTest::WriteFileBytes(dir + "/apple-hdr.heic",
                                   VelkorTest::MakeAppleHdrPhoto(hdr, VelkorTest::AppleGainMapParts(), work).Write());
        VelkorTest::WriteFileBytes(dir + "/iso-hdr.heic",
                                   VelkorTest::MakeIsoHdrPhoto(hdr, VelkorTest::IsoGainMapParts(), work).Write());
        VelkorTest::WriteFileBytes(dir + "/damaged.heic", VelkorTest::WriteHeif(VelkorTest::MakeDamagedGrid(work)));
        VelkorTest::WriteFileBytes(dir + "/no-alpha.heic", Multi(work, false));
        VelkorTest::SequenceEncoding sequence;
        sequence.bframes = 2;
        VelkorTest::WriteFileBytes(dir + "/sequence.heic",
                                   VelkorTest::WriteSequence(VelkorTest::EncodeSequence(sequence, work)));
        std::vector<uint8_t> badXmp = Multi(work);
        LengthenExtent(badXmp, 6, 100);
        VelkorTest::WriteFileBytes(dir + "/bad-xmp.heic", badXmp);
    } catch (const std::exception& e) {
        std::cerr << "make_node_fixtures: " << e.what() << "\n";
        status = 1;
    }
    std::system((std::string("rm -rf ") + work).c_str());
    return status;
}

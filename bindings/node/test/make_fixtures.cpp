// Writes the HEIF files the Node package's tests read, with the project's
// test HEIF writer and x265:
//   grid.heic         1280x720 grid of 256x256 tiles (the bottom row overhangs)
//   multi.heic        a 64x48 primary image with an alpha image, a thumbnail,
//                     Exif and XMP, and a second top-level image
//   many-NN.heic      16 grids of different sizes, for the concurrent decodes
//   make_node_fixtures DIR

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "heif_writer.h"

namespace {

using VelkorTest::FixtureItem;
using VelkorTest::HeifFixture;

std::vector<uint8_t> Multi(const std::string& workDir)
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
    return f.Write();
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
    } catch (const std::exception& e) {
        std::cerr << "make_node_fixtures: " << e.what() << "\n";
        status = 1;
    }
    std::system((std::string("rm -rf ") + work).c_str());
    return status;
}

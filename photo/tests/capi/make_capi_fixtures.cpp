// Writes the files the C API's test program reads, into the folder given:
//   photo.heic     a 170x150 grid (64x48 tiles, 4:2:0, 8 bits) turned a
//                  quarter (150x170 as shown), with an alpha image, a
//                  thumbnail, a depth map, Exif, XMP, an ICC profile and nclx
//   yuv422.heic    a single 66x45 picture, 10 bits, 4:2:2
//   broken.heic    a grid whose first tile names a PPS that does not exist:
//                  libavcodec logs and fails
//   concealed.heic a grid with a tile damaged inside its slice data, found
//                  by its picture hash
//   exif.bin, xmp.bin, icc.bin  photo.heic's metadata as the API gives it

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "heif_writer.h"

using VelkorTest::FixtureItem;
using VelkorTest::HeifFixture;

namespace {

// Big-endian TIFF with Orientation 6 in IFD 0, behind the item's offset field.
const std::vector<uint8_t> kExifItem = {0, 0, 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12,
                                        0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
const char kXmp[] = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";

std::vector<uint8_t> Photo(const std::string& work, const std::vector<uint8_t>& icc)
{
    VelkorTest::TileEncoding enc;
    const VelkorTest::HeifImage tiles = VelkorTest::MakeGridImage(170, 150, 64, 48, enc, work);
    // The alpha image and the depth map: luma of grids of the same size.
    VelkorTest::TileEncoding gray = enc;
    gray.chroma = "420";
    const VelkorTest::HeifImage alpha = VelkorTest::MakeSingleImage(170, 150, gray, work);
    const VelkorTest::HeifImage thumb = VelkorTest::MakeSingleImage(40, 34, enc, work);

    HeifFixture f;
    VelkorTest::AddGrid(f, 1, 20, tiles,
                        {{f.Add(VelkorTest::IrotBox(1)), true},
                         {f.Add(VelkorTest::NclxBox(1, 13, 6, true)), false},
                         {f.Add(VelkorTest::IccBox(icc)), false}});
    f.items.push_back(VelkorTest::AuxiliaryItem(f, 2, 1, alpha.stream, 170, 150, VelkorTest::ALPHA_URN));
    FixtureItem t = VelkorTest::CodedItem(f, 3, thumb.stream, 0, 40, 34);
    t.references = {{"thmb", {1}}};
    f.items.push_back(t);
    f.items.push_back(VelkorTest::AuxiliaryItem(f, 4, 1, alpha.stream, 170, 150, "urn:mpeg:hevc:2015:auxid:2"));
    f.items.push_back(VelkorTest::ExifMetadataItem(5, 1, kExifItem));
    f.items.push_back(VelkorTest::XmpMetadataItem(6, 1, kXmp));
    return f.Write();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "Usage: make_capi_fixtures FOLDER\n";
        return 2;
    }
    const std::string dir = argv[1];
    try {
        std::vector<uint8_t> icc;
        for (size_t i = 0; i < 3000; ++i) {
            icc.push_back(uint8_t(i * 7 + i / 251));
        }
        VelkorTest::WriteFileBytes(dir + "/photo.heic", Photo(dir, icc));
        VelkorTest::WriteFileBytes(dir + "/exif.bin", std::vector<uint8_t>(kExifItem.begin() + 4, kExifItem.end()));
        VelkorTest::WriteFileBytes(dir + "/xmp.bin", std::vector<uint8_t>(kXmp, kXmp + sizeof kXmp - 1));
        VelkorTest::WriteFileBytes(dir + "/icc.bin", icc);

        VelkorTest::TileEncoding enc422;
        enc422.bitDepth = 10;
        enc422.chroma = "422";
        VelkorTest::WriteFileBytes(dir + "/yuv422.heic",
                                   VelkorTest::WriteHeif(VelkorTest::MakeSingleImage(66, 45, enc422, dir)));

        VelkorTest::HeifImage broken = VelkorTest::MakeGridImage(176, 80, 64, 48, VelkorTest::TileEncoding(), dir);
        // After the length field and the NAL unit header: first_slice_segment_in_pic_flag 1,
        // no_output_of_prior_pics_flag 1, then slice_pic_parameter_set_id ue(v) of 14 leading zeros.
        broken.stream.pictures[0][6] = 0xC0;
        broken.stream.pictures[0][7] = 0x00;
        broken.stream.pictures[0][8] = 0x80;
        VelkorTest::WriteFileBytes(dir + "/broken.heic", VelkorTest::WriteHeif(broken));

        VelkorTest::WriteFileBytes(dir + "/concealed.heic", VelkorTest::WriteHeif(VelkorTest::MakeDamagedGrid(dir)));
    } catch (const std::exception& e) {
        std::cerr << "make_capi_fixtures: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

// Region decoding: the samples of a region of the picture as shown are
// those of the same crop of the whole decode, after rotations, mirrors and
// clean apertures with odd offsets, in 4:2:0 (chroma of odd-aligned
// regions) and 4:2:2 (made 4:4:4 by a quarter turn), on one and several
// threads, for grids (only the tiles the region meets are decoded) and for
// a single coded picture (decoded whole).

#include <gtest/gtest.h>

#include "Core/Exception.h"
#include "Heif/HeifDemuxer.h"
#include "decode.h"
#include "heif_writer.h"
#include "picture_compare.h"
#include "tool_test_util.h"
#include "transforms.h"

using namespace VelkorToolTest;
using Velkor::Heif::CropRect;
using Velkor::Photo::detail::CopyToPicture;
using Velkor::Photo::detail::DecodedImage;
using Velkor::Photo::detail::Picture;
using Velkor::Photo::detail::RowPicture;
using Velkor::Photo::detail::WorkerPool;
using VelkorTest::HeifTransform;

namespace {

// Regions of a picture of w x h: all of it, single samples at odd places
// and at the far corner, odd offsets and sizes across tile edges, a strip
// along the last column.
std::vector<CropRect> Regions(uint32_t w, uint32_t h)
{
    std::vector<CropRect> regions = {
        {0, 0, w, h}, {1, 1, 1, 1}, {w - 1, h - 1, 1, 1}, {0, 0, 2, 2}, {w - 1, 0, 1, h}, {w / 2, h / 3, w - w / 2, h - h / 3},
    };
    for (const CropRect& r : {CropRect{33, 17, 41, 29}, CropRect{63, 47, 3, 3}}) {
        if (r.left + r.width <= w && r.top + r.height <= h) {
            regions.push_back(r);
        }
    }
    return regions;
}

void CheckRegions(const std::vector<uint8_t>& bytes, const std::string& what)
{
    Velkor::Heif::HeifFile file(bytes.data(), bytes.size());
    const Velkor::Heif::DecodePlan plan = Velkor::Heif::MakeDecodePlan(file, file.primaryItemId);
    WorkerPool one(1);
    const RowPicture whole = Velkor::Photo::detail::DecodeImage(plan, true, false, one).picture;
    for (unsigned threads : {1u, 4u}) {
        WorkerPool pool(threads);
        for (const CropRect& r : Regions(whole.width, whole.height)) {
            const std::string name = what + ", " + std::to_string(threads) + " threads, region " +
                                     std::to_string(r.left) + "," + std::to_string(r.top) + "," +
                                     std::to_string(r.width) + "x" + std::to_string(r.height);
            RowPicture expected = whole;
            Velkor::Photo::detail::CropRows(expected, r);
            const DecodedImage region = Velkor::Photo::detail::DecodeImageRegion(plan, true, false, r, pool);
            ExpectSameSamples(CopyToPicture(region.picture), CopyToPicture(expected), name);
        }
    }
}

const HeifTransform kRot90{HeifTransform::IROT, 1}, kRot180{HeifTransform::IROT, 2}, kRot270{HeifTransform::IROT, 3};
const HeifTransform kFlipTB{HeifTransform::IMIR, 0}, kFlipLR{HeifTransform::IMIR, 1};

HeifTransform OddClap()
{
    HeifTransform clap;
    clap.kind = HeifTransform::CLAP;
    clap.widthN = 101;
    clap.heightN = 77;
    clap.horizOffN = 3;
    clap.vertOffN = -5;
    return clap;
}

} // namespace

TEST(RegionDecode, GridRegionsAreTheCropsOfTheWholeDecode)
{
    struct Case {
        std::vector<HeifTransform> transforms;
        bool monoRecord = false; // the 'hvcC' says 4:0:0 over the stream's 4:2:0 or 4:2:2
    };
    const std::vector<Case> cases = {
        {{}},       {{kRot90}},  {{kRot180}}, {{kRot270}}, {{kFlipTB}}, {{kFlipLR}}, {{OddClap()}},
        {{OddClap(), kRot90, kFlipTB}}, {{kFlipLR, kRot270}}, {{kFlipTB, kRot90, OddClap()}},
        {{}, true}, {{OddClap(), kRot270}, true},
    };
    for (const char* chroma : {"420", "422"}) {
        TempDir dir;
        VelkorTest::TileEncoding enc;
        enc.chroma = chroma;
        enc.bitDepth = std::string(chroma) == "422" ? 10 : 8;
        // 3 columns and 4 rows of 64x48 tiles over 170x150: the right
        // column and the bottom row reach past the picture.
        VelkorTest::HeifImage img = VelkorTest::MakeGridImage(170, 150, 64, 48, enc, dir.Path());
        for (size_t c = 0; c < cases.size(); ++c) {
            img.transforms = cases[c].transforms;
            std::vector<uint8_t> bytes = VelkorTest::WriteHeif(img);
            if (cases[c].monoRecord) {
                bytes[VelkorTest::FindBox(bytes, "hvcC") + 8 + 16] &= 0xFC; // reserved(6), chromaFormat(2)
            }
            CheckRegions(bytes, std::string(chroma) + " case " + std::to_string(c));
        }
    }
}

TEST(RegionDecode, ASingleCodedPictureIsCutAfterItsWholeDecode)
{
    TempDir dir;
    VelkorTest::HeifImage img = VelkorTest::MakeSingleImage(98, 72, VelkorTest::TileEncoding(), dir.Path());
    img.transforms = {kRot270, OddClap()};
    img.transforms.back().widthN = 51;
    img.transforms.back().heightN = 61;
    CheckRegions(VelkorTest::WriteHeif(img), "single");
}

TEST(RegionDecode, AlphaGetsTheSameRegion)
{
    // A coded picture turned and mirrored, with an alpha image of its own
    // picture: both come out as the crops of the whole decode's.
    TempDir dir;
    const VelkorTest::HeifImage tiles = VelkorTest::MakeGridImage(128, 96, 64, 48, VelkorTest::TileEncoding(), dir.Path());
    VelkorTest::HeifFixture f;
    f.items = {VelkorTest::CodedItem(f, 1, tiles.stream, 1, 64, 48), VelkorTest::CodedItem(f, 2, tiles.stream, 2, 64, 48)};
    f.items[0].properties.push_back({f.Add(VelkorTest::IrotBox(1)), true});
    f.items[0].properties.push_back({f.Add(VelkorTest::ImirBox(1)), true});
    f.items[1].hidden = true;
    f.items[1].properties.push_back({f.Add(VelkorTest::AuxCBox("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha")), true});
    f.items[1].references = {{"auxl", {1}}};
    const std::vector<uint8_t> bytes = f.Write();
    Velkor::Heif::HeifFile file(bytes.data(), bytes.size());
    const Velkor::Heif::DecodePlan plan = Velkor::Heif::MakeDecodePlan(file, file.primaryItemId);
    ASSERT_EQ(plan.alpha.size(), 1u);
    WorkerPool pool(3);
    const DecodedImage whole = Velkor::Photo::detail::DecodeImage(plan, true, true, pool);
    ASSERT_TRUE(whole.hasAlpha);
    for (const CropRect& r : Regions(whole.picture.width, whole.picture.height)) {
        const DecodedImage region = Velkor::Photo::detail::DecodeImageRegion(plan, true, true, r, pool);
        ASSERT_TRUE(region.hasAlpha);
        RowPicture picture = whole.picture, alpha = whole.alpha;
        Velkor::Photo::detail::CropRows(picture, r);
        Velkor::Photo::detail::CropRows(alpha, r);
        ExpectSameSamples(CopyToPicture(region.picture), CopyToPicture(picture), "picture");
        ExpectSameSamples(CopyToPicture(region.alpha), CopyToPicture(alpha), "alpha");
    }
}

TEST(RegionDecode, RegionsOutsideThePictureAreRefused)
{
    TempDir dir;
    VelkorTest::HeifImage img = VelkorTest::MakeGridImage(170, 150, 64, 48, VelkorTest::TileEncoding(), dir.Path());
    img.transforms = {kRot90}; // shown as 150x170
    const std::vector<uint8_t> bytes = VelkorTest::WriteHeif(img);
    Velkor::Heif::HeifFile file(bytes.data(), bytes.size());
    const Velkor::Heif::DecodePlan plan = Velkor::Heif::MakeDecodePlan(file, file.primaryItemId);
    WorkerPool pool(2);
    EXPECT_NO_THROW(Velkor::Photo::detail::DecodeImageRegion(plan, true, false, CropRect{0, 0, 150, 170}, pool));
    for (const CropRect& r : {CropRect{0, 0, 170, 150}, CropRect{150, 0, 1, 1}, CropRect{0, 0, 0, 5},
                              CropRect{4294967295u, 0, 2, 2}}) {
        try {
            Velkor::Photo::detail::DecodeImageRegion(plan, true, false, r, pool);
            ADD_FAILURE() << "region accepted";
        } catch (const std::exception& e) {
            const std::string message = Velkor::GetDescription(e);
            EXPECT_NE(message.find("is not inside the 150x170 picture"), std::string::npos) << message;
        }
    }
}

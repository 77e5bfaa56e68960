// The HEIF demuxer's contract on small fixtures: what it refuses (each with
// its message), the bounds it keeps, and the structures it accepts that the
// earlier reader refused or misread (entity groups, a second 'iprp').

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Core/Exception.h"
#include "Heif/HeifDemuxer.h"
#include "heif_writer.h"

using namespace Velkor::Heif;
using VelkorTest::FixtureItem;
using VelkorTest::HeifFixture;
using VelkorTest::SmallGrid;
using VelkorTest::SmallGridFixture;

namespace {

std::string PlanError(const std::vector<uint8_t>& bytes, uint32_t item = 0, const DemuxLimits& limits = DemuxLimits())
{
    try {
        HeifFile file(bytes.data(), bytes.size());
        MakeDecodePlan(file, item ? item : file.primaryItemId, limits);
    } catch (const Velkor::Exception& e) {
        return Velkor::GetDescription(e);
    }
    return "";
}

// One hvc1 item (tile 0 of the small grid's stream) and whatever a case adds.
HeifFixture SingleImage()
{
    HeifFixture f;
    f.items.push_back(VelkorTest::CodedItem(f, 1, SmallGrid().stream, 0, 64, 48));
    return f;
}

TEST(HeifDemuxer, RefusesWhatItCannotDecodeAsTheFileSays)
{
    struct Case {
        const char* name;
        std::function<HeifFixture()> make;
        const char* message;
    } cases[] = {
        {"columns and rows that disagree with ceil(output / tile)",
         [] { return SmallGridFixture({2, 3, 4, 5, 6, 7}, 3, 2); },
         "Grid of 2 columns and 3 rows of 64x48 tiles does not match its output size 176x80"},
        {"a column wholly outside the output", [] { return SmallGridFixture({2, 3, 4, 5, 6, 7}, 2, 3, 120, 80); },
         "Grid of 3 columns and 2 rows of 64x48 tiles does not match its output size 120x80"},
        {"a tile used twice", [] { return SmallGridFixture({2, 3, 2, 5, 6, 7}); },
         "Grid item 1 uses item 2 for more than one tile"},
        {"an essential property it does not understand",
         [] {
             HeifFixture f = SingleImage();
             f.items[0].properties.push_back({f.Add(VelkorTest::Box("xyzw", {1, 2})), true});
             return f;
         },
         "Item 1 has an essential property 'xyzw' that is not supported"},
        {"a protected item",
         [] {
             HeifFixture f = SingleImage();
             f.items[0].protectionIndex = 1;
             return f;
         },
         "Item 1 is protected (item_protection_index 1), which is not supported"},
        {"an 'iden' of two inputs",
         [] {
             HeifFixture f = SingleImage();
             f.items[0].hidden = true;
             FixtureItem iden;
             iden.id = 9;
             iden.type = "iden";
             iden.references = {{"dimg", {1, 1}}};
             f.items.push_back(iden);
             f.primary = 9;
             return f;
         },
         "'iden' item 9 has 2 input images, not one"},
        {"derived images that refer to each other",
         [] {
             HeifFixture f = SingleImage();
             for (uint32_t id : {8u, 9u}) {
                 FixtureItem iden;
                 iden.id = id;
                 iden.type = "iden";
                 iden.references = {{"dimg", {id == 8 ? 9u : 8u}}};
                 f.items.push_back(iden);
             }
             f.primary = 9;
             return f;
         },
         "Derived images are nested more than 8 deep (or refer to themselves)"},
        // What other codecs code is named, and not by the first property
        // that is not understood; a coded item without its configuration
        // is refused by it.
        {"an AV1-coded item without its configuration",
         [] {
             HeifFixture f = SingleImage();
             f.items[0].type = "av01";
             return f;
         },
         "Item 1 has no 'av1C' property"},
        {"a VVC-coded item",
         [] {
             HeifFixture f = SingleImage();
             f.items[0].type = "vvc1";
             return f;
         },
         "Item 1 is VVC-coded (item type 'vvc1'), which is not supported: only HEVC-, AV1-, AVC- and JPEG-coded "
         "images and images derived from them are"},
        {"an AVC-coded item whose avcC is cut short",
         [] {
             HeifFixture f = SingleImage();
             f.items[0].type = "avc1";
             f.items[0].properties.insert(f.items[0].properties.begin(), {f.Add(VelkorTest::Box("avcC", {1, 2})), true});
             return f;
         },
         "Item 1 has an 'avcC' that cannot be read: Not enougth data to determine h264 NALU length size"},
        {"a grid of JPEG-coded tiles whose data is not JPEG",
         [] {
             HeifFixture f = SmallGridFixture();
             f.items[1].type = "jpeg";
             return f;
         },
         "Item 2 has JPEG data without a frame header (SOF)"},
        {"an essential configuration of a codec without a decoder",
         [] {
             HeifFixture f = SingleImage();
             f.items[0].properties.push_back({f.Add(VelkorTest::Box("vvcC", {0xFF, 0, 0, 0})), true});
             return f;
         },
         "Item 1 is VVC-coded: its essential property 'vvcC' configures a decoder that is not supported"},
        // A derived image's 'ispe' and payload are two words for its size.
        {"a grid whose 'ispe' disagrees with its payload",
         [] {
             HeifFixture f = SmallGridFixture();
             f.items[0].properties = {{f.Add(VelkorTest::IspeBox(176, 16711780)), false}};
             return f;
         },
         "Item 1 has an 'ispe' of 176x16711780 but its grid payload makes it 176x80"},
        {"an overlay whose payload disagrees with its 'ispe'",
         [] {
             HeifFixture f = SingleImage();
             f.items[0].hidden = true;
             FixtureItem ovl;
             ovl.id = 9;
             ovl.type = "iovl";
             const uint16_t fill[4] = {0, 0, 0, 65535};
             ovl.data = VelkorTest::OverlayPayload(fill, 65440, 960, {{0, 0}});
             ovl.references = {{"dimg", {1}}};
             ovl.properties = {{f.Add(VelkorTest::IspeBox(1440, 960)), false}};
             f.items.push_back(ovl);
             f.primary = 9;
             return f;
         },
         "Item 9 has an 'ispe' of 1440x960 but its overlay payload makes it 65440x960"},
        // 'rref' names the references decoding must follow: 'pred' for a
        // coded picture is followed, others are not.
        {"an 'rref' requiring references that are not followed",
         [] {
             HeifFixture f = SingleImage();
             f.items[0].properties.push_back(
                 {f.Add(VelkorTest::FullBox("rref", 0, 0, {2, 'p', 'r', 'e', 'd', 'x', 'y', 'z', 'w'})), true});
             return f;
         },
         "Item 1 can only be decoded by following its 'xyzw' references ('rref'), which is not supported for 'hvc1' "
         "items"},
        {"an item type without a decoder",
         [] {
             HeifFixture f = SingleImage();
             f.items[0].type = "abcd";
             return f;
         },
         "Can't decode items of type 'abcd'"},
        {"a 'pred' reference to an item of another type",
         [] {
             HeifFixture f = SingleImage();
             FixtureItem exif;
             exif.id = 5;
             exif.type = "Exif";
             exif.data = {0, 0, 0, 0};
             f.items.push_back(exif);
             f.items[0].references = {{"pred", {5}}};
             return f;
         },
         "Item 1 is predicted from item 5 of type 'Exif', not 'hvc1'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PlanError(c.make().Write()), c.message) << c.name;
    }
    // An essential 'rref' of what the item's kind follows is understood.
    HeifFixture required = SingleImage();
    required.items[0].properties.push_back(
        {required.Add(VelkorTest::FullBox("rref", 0, 0, {1, 'p', 'r', 'e', 'd'})), true});
    EXPECT_EQ(PlanError(required.Write()), "");
    // The unknown property is harmless when it is not essential.
    HeifFixture optional = SingleImage();
    optional.items[0].properties.push_back({optional.Add(VelkorTest::Box("xyzw", {1, 2})), false});
    EXPECT_EQ(PlanError(optional.Write()), "");
}

TEST(HeifDemuxer, PixelBudgetIsCheckedBeforeAnythingIsAllocated)
{
    const std::vector<uint8_t> grid = SmallGridFixture().Write();
    DemuxLimits limits;
    limits.maxPixels = 176 * 80;
    EXPECT_EQ(PlanError(grid, 0, limits), "");
    limits.maxPixels = 176 * 80 - 1;
    EXPECT_EQ(PlanError(grid, 0, limits), "Item 1 is 176x80, more than the limit of 14079 pixels");
    limits.maxPixels = 1;
    EXPECT_EQ(PlanError(grid, 0, limits), "Item 1 is 176x80, more than the limit of 1 pixel");

    // A small file that asks for a 24576x16384 canvas (3 x 2 tiles of
    // 8192x8192): refused at the default budget of 2^28.
    HeifFixture big = SmallGridFixture({2, 3, 4, 5, 6, 7}, 2, 3, 24576, 16384);
    for (FixtureItem& tile : big.items) {
        if (tile.type == "hvc1") {
            tile.properties[1].first = big.Add(VelkorTest::IspeBox(8192, 8192));
        }
    }
    const std::vector<uint8_t> bytes = big.Write();
    EXPECT_LT(bytes.size(), 20000u);
    EXPECT_EQ(PlanError(bytes), "Item 1 is 24576x16384, more than the limit of 268435456 pixels");
}

// A plan for describing an image copies no coded data, and is refused
// exactly where the plan to decode it is.
TEST(HeifDemuxer, AStructureOnlyPlanHoldsNoDataAndIsMadeWhereTheFullOneIs)
{
    const std::vector<uint8_t> grid = SmallGridFixture().Write();
    HeifFile file(grid.data(), grid.size());
    DemuxLimits limits;
    const DecodePlan full = MakeDecodePlan(file, file.primaryItemId, limits);
    limits.structureOnly = true;
    const DecodePlan bare = MakeDecodePlan(file, file.primaryItemId, limits);
    EXPECT_FALSE(full.packet.empty());
    EXPECT_TRUE(bare.packet.empty());
    EXPECT_EQ(bare.tileItems, full.tileItems);
    EXPECT_EQ(bare.tileOffsets, std::vector<size_t>(full.tileOffsets.size(), 0));
    EXPECT_EQ(bare.outputWidth, full.outputWidth);
    EXPECT_EQ(bare.format.columns, full.format.columns);
    EXPECT_EQ(bare.format.configuration, full.format.configuration);
    // The same bounds, and the same refusals.
    DemuxLimits tight;
    tight.structureOnly = true;
    tight.maxPixels = 176 * 80 - 1;
    EXPECT_EQ(PlanError(grid, 0, tight), "Item 1 is 176x80, more than the limit of 14079 pixels");
    const std::vector<uint8_t> mixed = SmallGridFixture({2, 3, 4, 5, 6, 1}).Write(); // a tile that is the grid
    DemuxLimits bareLimits;
    bareLimits.structureOnly = true;
    EXPECT_NE(PlanError(mixed), "");
    EXPECT_EQ(PlanError(mixed, 0, bareLimits), PlanError(mixed));
}

// A plan may leave a grid's tiles in the file's bytes where each tile is
// one run of them: the same bytes the copying plan holds, its offsets and
// sizes; a tile stored in two extents makes the plan copy them all.
TEST(HeifDemuxer, BorrowedTilesAreTheBytesOfTheCopiedOnes)
{
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "tiles in two extents" : "tiles in one extent");
        VelkorTest::HeifImage img = SmallGrid();
        img.splitExtents = split;
        const std::vector<uint8_t> bytes = VelkorTest::WriteHeif(img);
        HeifFile file(bytes.data(), bytes.size());
        DemuxLimits limits;
        const DecodePlan copied = MakeDecodePlan(file, file.primaryItemId, limits);
        limits.borrowTiles = true;
        const DecodePlan borrowed = MakeDecodePlan(file, file.primaryItemId, limits);
        EXPECT_EQ(borrowed.packet.empty(), !split);
        EXPECT_EQ(borrowed.borrowedTiles == bytes.data(), !split);
        EXPECT_EQ(borrowed.tileItems, copied.tileItems);
        const size_t tiles = copied.tileOffsets.size();
        ASSERT_EQ(tiles, 6u);
        ASSERT_EQ(borrowed.tileOffsets.size(), tiles);
        ASSERT_EQ(borrowed.tileSizes.size(), tiles);
        ASSERT_EQ(copied.tileSizes.size(), tiles);
        for (size_t t = 0; t < tiles; ++t) {
            const size_t end = t + 1 < tiles ? copied.tileOffsets[t + 1] : copied.packet.size();
            ASSERT_EQ(copied.tileSizes[t], end - copied.tileOffsets[t]) << t;
            ASSERT_LE(borrowed.tileOffsets[t] + borrowed.tileSizes[t], borrowed.TileDataSize()) << t;
            const uint8_t* b = borrowed.TileData() + borrowed.tileOffsets[t];
            const uint8_t* c = copied.TileData() + copied.tileOffsets[t];
            EXPECT_EQ(std::vector<uint8_t>(b, b + borrowed.tileSizes[t]), std::vector<uint8_t>(c, c + copied.tileSizes[t]))
                << t;
        }
    }
}

TEST(HeifDemuxer, EntityGroupsAndASecondIprpAreRead)
{
    HeifFixture f = SmallGridFixture();
    // ipma names the group's ID: a property of the 'altr' group of the grid
    // and its first tile.
    f.groups.push_back({"altr", 100, {1, 2}, {{f.Add(VelkorTest::Box("free", {})), false}}});
    // The second iprp counts its indices from its own ipco: its index 1 is
    // the rotation, not the first ipco's hvcC.
    f.secondProperties = {VelkorTest::IrotBox(1)};
    f.secondAssociations = {{1, {{1, true}}}};
    const std::vector<uint8_t> bytes = f.Write();
    HeifFile file(bytes.data(), bytes.size());
    ASSERT_EQ(file.groups.size(), 1u);
    EXPECT_EQ(file.groups[0].type, MakeFourCC("altr"));
    EXPECT_EQ(file.groups[0].id, 100u);
    EXPECT_EQ(file.groups[0].entities, (std::vector<uint32_t>{1, 2}));
    ASSERT_EQ(file.groups[0].properties.size(), 1u);
    EXPECT_EQ(file.GetProperty(file.groups[0].properties[0]).type, MakeFourCC("free"));
    DecodePlan plan = MakeDecodePlan(file, 1);
    ASSERT_EQ(plan.transforms.size(), 1u);
    EXPECT_EQ(plan.transforms[0].kind, Transform::ROTATE);
    EXPECT_EQ(plan.transforms[0].quarterTurns, 1u);
    EXPECT_EQ(plan.outputWidth, 80u);
    EXPECT_EQ(plan.outputHeight, 176u);
}

TEST(HeifDemuxer, ManyItemsAreIndexed)
{
    // 65535 items (the most 16-bit IDs allow), each referring to the
    // primary image: parsing, lookups and the reverse index stay linear.
    HeifFixture f = SingleImage();
    for (uint32_t id = 2; id <= 65535; ++id) {
        FixtureItem meta;
        meta.id = id;
        meta.type = "mime";
        meta.hidden = true;
        meta.references = {{"cdsc", {1}}};
        f.items.push_back(meta);
    }
    const std::vector<uint8_t> bytes = f.Write();
    HeifFile file(bytes.data(), bytes.size());
    ASSERT_EQ(file.items.size(), 65535u);
    EXPECT_EQ(file.GetItem(40000).type, MakeFourCC("mime"));
    EXPECT_EQ(file.FindItem(65536), nullptr);
    EXPECT_EQ(GetMetadata(file, 1).other.size(), 65534u);
    EXPECT_EQ(file.GetTopLevelImages(), std::vector<uint32_t>{1});
}

TEST(HeifDemuxer, AFileOfTracksAloneHasNoPrimaryImage)
{
    std::vector<uint8_t> file = VelkorTest::Box("ftyp", {'m', 's', 'f', '1', 0, 0, 0, 0, 'm', 's', 'f', '1'});
    const std::vector<uint8_t> moov = VelkorTest::SequenceMoov(3, 1280, 720, "hvc1", 20);
    file.insert(file.end(), moov.begin(), moov.end());
    // Read with its track and no items; the track's table lacks its sizes.
    HeifFile listed(file.data(), file.size());
    EXPECT_FALSE(listed.hasMeta);
    ASSERT_EQ(listed.tracks.size(), 1u);
    EXPECT_EQ(listed.tracks[0].id, 3u);
    EXPECT_EQ(listed.tracks[0].handlerType, MakeFourCC("pict"));
    EXPECT_EQ(listed.tracks[0].sampleEntryType, MakeFourCC("hvc1"));
    EXPECT_EQ(listed.tracks[0].width, 1280u);
    EXPECT_EQ(listed.tracks[0].height, 720u);
    EXPECT_EQ(listed.tracks[0].sampleCount, 20u);
    EXPECT_EQ(listed.tracks[0].problem, "Track 3 declares 20 sample sizes in a 'stsz' box of 12 bytes");
    EXPECT_EQ(GetDefaultTrack(listed), 3u);
    try {
        GetPrimaryImage(listed);
        ADD_FAILURE() << "a file of tracks alone has no primary image";
    } catch (const Velkor::Exception& e) {
        EXPECT_EQ(Velkor::GetDescription(e),
                  "The file has no image items, only tracks (track 3 of 20 'hvc1' samples of 1280x720)");
    }
    // Beside a 'meta' box, the items are read as ever.
    std::vector<uint8_t> both = SingleImage().Write();
    both.insert(both.end(), moov.begin(), moov.end());
    EXPECT_EQ(PlanError(both), "");
    EXPECT_EQ(HeifFile(both.data(), both.size()).tracks.size(), 1u);
}

// A primary item that is the thumbnail of another image shows that image;
// a thumbnail of something that is not an image, or of several, does not.
TEST(HeifDemuxer, APrimaryThumbnailShowsItsImage)
{
    HeifFixture f = SingleImage();
    f.items.push_back(VelkorTest::CodedItem(f, 2, SmallGrid().stream, 1, 64, 48));
    f.items[1].references = {{"thmb", {1}}};
    f.primary = 2;
    std::vector<uint8_t> bytes = f.Write();
    EXPECT_EQ(GetPrimaryImage(HeifFile(bytes.data(), bytes.size())), 1u);
    f.items[1].references = {{"thmb", {1, 2}}};
    bytes = f.Write();
    EXPECT_EQ(GetPrimaryImage(HeifFile(bytes.data(), bytes.size())), 2u);
}

} // namespace

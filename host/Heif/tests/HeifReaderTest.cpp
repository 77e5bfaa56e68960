// The HEIF reader and demuxer on files the test-side writer makes:
// well-formed variants, every truncation, and corrupted sizes, counts and
// offsets.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Core/Exception.h"
#include "heif_writer.h"
#include "Heif/HeifDemuxer.h"

using namespace Velkor::Heif;
using VelkorTest::HeifImage;
using VelkorTest::FindBox;
using VelkorTest::SmallGrid;

namespace {

// Stores v big-endian, the byte order of ISO media boxes, over the four bytes at that offset.
// Nothing is inserted, so box offsets found earlier stay valid; the caller must keep at + 3 inside
// the vector, as there is no bounds check.
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    f[at] = uint8_t(v >> 24);
    f[at + 1] = uint8_t(v >> 16);
    f[at + 2] = uint8_t(v >> 8);
    f[at + 3] = uint8_t(v);
}
// Same for a 16-bit field. The value is taken as 32 bits and its upper half is dropped.
void Put16(std::vector<uint8_t>& f, size_t at, uint32_t v)
{
    f[at] = uint8_t(v >> 8);
    f[at + 1] = uint8_t(v);
}

// Returns the description of the first Velkor exception from reading the file or from planning its
// primary item, and an empty string when both succeed. Exceptions of other types pass through and
// fail the test.
std::string ParseError(const std::vector<uint8_t>& f)
{
    try {
        HeifFile file(f.data(), f.size());
        // Planning is part of the check, so that errors which only show once item data is gathered
        // are caught as well as those of the box structure.
        MakeDecodePlan(file, file.primaryItemId);
    } catch (const Velkor::Exception& e) {
        return Velkor::GetDescription(e);
    }
    return "";
}

TEST(HeifReader, ReadsGridStructure)
{
    // Each variant changes how the same grid is stored; the reader must see
    // the same items, layout and tile bytes in all of them.
    struct Variant {
        const char* name;
        // The flags are given in this order in the rows below. Without inIdat the grid payload is
        // stored in the file data, like the tiles.
        bool grid32, inIdat, wideIds, split;
    } variants[] = {{"16-bit sizes in idat", false, true, false, false},
                    {"32-bit sizes in idat", true, true, false, false},
                    {"16-bit sizes in mdat", false, false, false, false},
                    {"infe v3, iloc v2, iref/ipma v1", false, true, true, false},
                    {"two extents per tile", false, false, false, true},
                    {"32-bit ids and two extents per tile", true, false, true, true}};
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        HeifImage img = SmallGrid();
        img.grid32BitSizes = v.grid32;
        img.gridInIdat = v.inIdat;
        img.wideItemIds = v.wideIds;
        img.splitExtents = v.split;
        std::vector<uint8_t> bytes = VelkorTest::WriteHeif(img);
        HeifFile file(bytes.data(), bytes.size());
        EXPECT_EQ(file.majorBrand, MakeFourCC("heic"));
        EXPECT_EQ(file.handlerType, MakeFourCC("pict"));
        const Item& grid = file.GetPrimaryItem();
        EXPECT_EQ(grid.type, MakeFourCC("grid"));
        // Method 1 counts extent offsets from the start of the 'idat' payload, method 0 from the
        // start of the file.
        EXPECT_EQ(grid.constructionMethod, v.inIdat ? 1 : 0);
        ImageGrid g = ParseImageGrid(file.GetItemData(grid), grid.id);
        EXPECT_EQ(g.rows, 2u);
        EXPECT_EQ(g.columns, 3u);
        // Three 64-pixel columns cover 192 pixels and two 48-pixel rows cover 96, so the 176x80
        // output cuts 16 pixels off the last column and the last row.
        EXPECT_EQ(g.outputWidth, 176u);
        EXPECT_EQ(g.outputHeight, 80u);
        std::vector<const Item*> tiles;
        // The order of the 'dimg' references is the order of the grid cells, row by row, so tile t
        // here must match picture t of the stream.
        for (uint32_t id : grid.references.at(MakeFourCC("dimg"))) {
            tiles.push_back(&file.GetItem(id));
        }
        ASSERT_EQ(tiles.size(), 6u);
        for (size_t t = 0; t < tiles.size(); ++t) {
            EXPECT_TRUE(tiles[t]->hidden);
            EXPECT_EQ(tiles[t]->extents.size(), v.split ? 2u : 1u);
            // With split extents this also shows that the two pieces are joined in their 'iloc'
            // order.
            EXPECT_EQ(file.GetItemData(*tiles[t]), img.stream.pictures[t]) << "tile " << t;
            const Property* ispe = file.FindProperty(*tiles[t], MakeFourCC("ispe"));
            // Fatal, unlike the checks around it, because the pointer is dereferenced next.
            ASSERT_NE(ispe, nullptr);
            EXPECT_EQ(ispe->ispeWidth, 64u);
            EXPECT_EQ(ispe->ispeHeight, 48u);
        }
        const Property* hvcC = file.FindProperty(*tiles[0], MakeFourCC("hvcC"));
        ASSERT_NE(hvcC, nullptr);
        EXPECT_EQ(hvcC->hvcC, VelkorTest::BuildHvcC(img.stream));
        EXPECT_EQ(hvcC->hvcCSummary.chroma_format_idc, 1);
        EXPECT_EQ(hvcC->hvcCSummary.bit_depth_luma, 8);
        // The record stores this length minus one, so the summary must already have the one added.
        EXPECT_EQ(hvcC->hvcCSummary.nal_length_size, 4);
        ASSERT_EQ(hvcC->hvcCSummary.arrays.size(), 3u);
        // The six tiles are hidden, which leaves only the grid item as an image of its own.
        EXPECT_EQ(file.GetTopLevelImages(), std::vector<uint32_t>{1});

        // The plan: one packet of the tiles in order, the tile size, the
        // geometry the grid decoder will infer.
        DecodePlan plan = MakeDecodePlan(file, 1);
        EXPECT_EQ(plan.kind, ImageKind::GRID);
        EXPECT_EQ(plan.format.tileWidth, 64u);
        EXPECT_EQ(plan.format.tileHeight, 48u);
        EXPECT_EQ(plan.format.columns, 3u);
        EXPECT_EQ(plan.format.rows, 2u);
        // The tiles have the ids that follow the grid's id 1, and the plan must keep them in
        // reference order.
        EXPECT_EQ(plan.tileItems, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7}));
        std::vector<uint8_t> joined;
        for (size_t t = 0; t < 6; ++t) {
            // Compared before the tile is appended: the first offset is 0 and each later one is
            // the sum of the sizes of the tiles before it.
            EXPECT_EQ(plan.tileOffsets[t], joined.size());
            joined.insert(joined.end(), img.stream.pictures[t].begin(), img.stream.pictures[t].end());
        }
        EXPECT_EQ(plan.packet, joined);
        EXPECT_TRUE(plan.colour.hasNclx);
        EXPECT_TRUE(plan.colour.nclx.full_range_flag);
    }
}

// Version 0 of 'iloc' has no construction method field, so the item's data can only be found by
// file offset. The three transforms are stored as mirror, crop, turn, and that order must survive
// both the reader and the plan.
TEST(HeifReader, ReadsSingleImageWithIlocVersion0AndTransformsInOrder)
{
    HeifImage img = SmallGrid();
    img.grid = false;
    img.ilocVersion = 0;
    // The first tile becomes the whole image, so the declared size below has to be that of one
    // tile.
    img.stream.pictures.resize(1);
    img.tileWidth = 64;
    img.tileHeight = 48;
    VelkorTest::HeifTransform clap;
    clap.kind = VelkorTest::HeifTransform::CLAP;
    clap.widthN = 33;
    clap.widthD = 2;
    clap.heightN = 20;
    // Negative on purpose: the offset numerators are signed, and reading them as unsigned would
    // give a huge offset.
    clap.horizOffN = -3;
    clap.vertOffN = 5;
    clap.vertOffD = 4;
    img.transforms = {{VelkorTest::HeifTransform::IMIR, 1}, clap, {VelkorTest::HeifTransform::IROT, 3}};
    std::vector<uint8_t> bytes = VelkorTest::WriteHeif(img);
    HeifFile file(bytes.data(), bytes.size());
    const Item& item = file.GetPrimaryItem();
    EXPECT_EQ(item.type, MakeFourCC("hvc1"));
    EXPECT_EQ(file.GetItemData(item), img.stream.pictures[0]);
    // Transforms apply in the order of their association with the item. Turning before cropping
    // would cut a different area, so the positions are checked and not just the presence.
    std::vector<const Property*> t = file.GetTransforms(item);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0]->type, MakeFourCC("imir"));
    EXPECT_EQ(t[0]->imirMode, 1);
    EXPECT_EQ(t[1]->type, MakeFourCC("clap"));
    EXPECT_EQ(t[1]->clapWidthN, 33u);
    EXPECT_EQ(t[1]->clapWidthD, 2u);
    EXPECT_EQ(t[1]->clapHorizOffN, -3);
    EXPECT_EQ(t[1]->clapVertOffN, 5);
    EXPECT_EQ(t[1]->clapVertOffD, 4u);
    EXPECT_EQ(t[2]->type, MakeFourCC("irot"));
    EXPECT_EQ(t[2]->irotAngle, 3);

    // The plan resolves them for the sizes they apply to: the aperture of
    // 33/2 x 20 in 64x48 (left rounds down, top to the nearest), then the
    // turn swaps the sizes.
    DecodePlan plan = MakeDecodePlan(file, item.id);
    ASSERT_EQ(plan.transforms.size(), 3u);
    EXPECT_EQ(plan.transforms[0].kind, Transform::MIRROR);
    EXPECT_EQ(plan.transforms[0].mirrorMode, 1u);
    EXPECT_EQ(plan.transforms[1].kind, Transform::CROP);
    // 33/2 is 16.5, which comes out as 17 whole pixels.
    EXPECT_EQ(plan.transforms[1].rect.width, 17u);
    EXPECT_EQ(plan.transforms[1].rect.height, 20u);
    EXPECT_EQ(plan.transforms[2].kind, Transform::ROTATE);
    // An angle of 3 means three quarter turns; an odd number of them exchanges the sides, so the
    // 17x20 crop is shown as 20x17.
    EXPECT_EQ(plan.outputWidth, 20u);
    EXPECT_EQ(plan.outputHeight, 17u);
}

TEST(HeifReader, EveryTruncationGivesAClearError)
{
    // The file ends after the grid payload's and tiles' last byte, so every
    // shorter prefix loses something the primary image needs.
    std::vector<uint8_t> bytes = VelkorTest::WriteHeif(SmallGrid());
    // The loop stops one byte short of the whole file, which would be accepted. At n = 0 the
    // reader gets an empty buffer.
    for (size_t n = 0; n < bytes.size(); ++n) {
        // A buffer of its own for each length, so that a read beyond the prefix falls outside the
        // vector and not on the bytes that were cut off.
        std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + long(n));
        std::string error = ParseError(prefix);
        EXPECT_FALSE(error.empty()) << "prefix of " << n << " bytes was accepted";
    }
}

// Each case damages one place in a fresh copy of a good file and compares the whole message,
// including the byte offset of the box at fault.
TEST(HeifReader, CorruptionsGiveTheirMessages)
{
    std::vector<uint8_t> good = VelkorTest::WriteHeif(SmallGrid());
    // The undamaged file must pass first, otherwise a message below could come from the file and
    // not from the damage.
    ASSERT_EQ(ParseError(good), "");
    // These are the offsets of the boxes' size fields: the type is at +4, the payload of a plain
    // box at +8, and the first field after version and flags at +12. They hold for each copy,
    // because the patches overwrite bytes in place and the one insertion is at the end.
    size_t meta = FindBox(good, "meta"), iloc = FindBox(good, "iloc"), iinf = FindBox(good, "iinf"),
           ipma = FindBox(good, "ipma"), iref = FindBox(good, "iref"), idat = FindBox(good, "idat"),
           hvcC = FindBox(good, "hvcC");
    // iloc v1: header 12, sizes 2, count 2, then per item id 2, method 2,
    // dref 2, extent count 2, offset 4, length 4.
    size_t firstExtent = iloc + 12 + 4 + 8;
    auto at = [](size_t offset) { return " at byte " + std::to_string(offset); };
    struct Corruption {
        const char* name;
        // In the grid payload at idat + 8 come version, flags, rows minus one, columns minus one,
        // then the output size. Writing 2 at +2 makes three rows of three columns, nine cells for
        // six tiles. Setting the flag makes the sizes 32-bit, so the 8-byte payload falls short of
        // the 12 needed.
        std::function<void(std::vector<uint8_t>&)> apply;
        std::string message;
    } table[] = {
        {"box larger than the file", [&](auto& f) { Put32(f, meta, 0x7FFFFFFF); },
         "Box 'meta'" + at(meta) + " is larger than the data that contains it"},
        {"unprintable type", [&](auto& f) {
             Put32(f, meta, 0x7FFFFFFF);
             // Only the first byte is a printable letter, so the message must give the whole type
             // in hexadecimal. The size is damaged too, because that is what brings up a message
             // naming the box.
             Put32(f, meta + 4, 0x6D0001FF);
         },
         "Box 0x6d0001ff" + at(meta) + " is larger than the data that contains it"},
        {"box smaller than its header", [&](auto& f) { Put32(f, meta, 4); },
         "Box 'meta'" + at(meta) + " is smaller than its header"},
        {"largesize past the end",
         [&](auto& f) {
             // size 1 means a 64-bit size follows; make it point past the end.
             Put32(f, meta, 1);
             // This is the upper half of the 64-bit size, so the box claims 64 GiB. A reader
             // keeping only the lower 32 bits would see 0.
             Put32(f, meta + 8, 0x10);
             Put32(f, meta + 12, 0);
         },
         "Box 'meta'" + at(meta) + " is larger than the data that contains it"},
        {"bytes after the last box", [&](auto& f) { f.insert(f.end(), {0, 0, 0}); },
         "Truncated box header" + at(good.size())},
        {"iinf count beyond its boxes", [&](auto& f) { Put16(f, iinf + 12, 9); },
         "Fewer 'infe' boxes than the entry count of the 'iinf' box" + at(iinf)},
        {"iinf count beyond the cap", [&](auto& f) {
             f[iinf + 8] = 1; // version 1: 32-bit count
             // The wider count runs over the first two bytes of the 'infe' box behind it. That
             // does no harm to the case, since the count must be refused before any entry is read.
             Put32(f, iinf + 12, 0x00FFFFFF);
         },
         "Too many items in the 'iinf' box" + at(iinf) + ": 16777215"},
        {"extent past the end", [&](auto& f) { Put32(f, firstExtent + 4, uint32_t(f.size())); },
         "Item 2 extent runs past the end of the data"},
        {"extent starting past the end", [&](auto& f) { Put32(f, firstExtent, 0xFFFFFFF0); },
         "Item 2 extent starts past the end of the data"},
        {"iloc item count beyond its entries", [&](auto& f) { Put16(f, iloc + 14, 200); },
         "Truncated 'iloc' box" + at(iloc)},
        {"iloc field size 3", [&](auto& f) { f[iloc + 12] = 0x34; }, "Invalid field size 3 in the 'iloc' box" + at(iloc)},
        {"unknown construction method", [&](auto& f) { Put16(f, iloc + 18, 2); },
         "Unsupported 'iloc' construction method 2"},
        {"ipma index beyond ipco", [&](auto& f) { f[ipma + 12 + 4 + 3] = 0x7F; },
         "The 'ipma' box" + at(ipma) + " gives item 1 property 127, beyond the 4 of its 'ipco'"},
        {"ipma of an unknown item", [&](auto& f) { Put16(f, ipma + 12 + 4, 99); },
         "The 'ipma' box" + at(ipma) + " names item 99, which is not in 'iinf'"},
        {"iref to an unknown item", [&](auto& f) { Put16(f, iref + 12 + 8 + 4, 77); },
         "The 'dimg' box" + at(iref + 12) + " in 'iref' names item 77, which is not in 'iinf'"},
        {"dimg count beyond its box", [&](auto& f) { Put16(f, iref + 12 + 8 + 2, 7); },
         "Truncated 'dimg' box" + at(iref + 12)},
        {"grid payload version", [&](auto& f) { f[idat + 8] = 1; }, "Unsupported version 1 of the grid payload of item 1"},
        {"grid payload of 32-bit sizes cut short", [&](auto& f) { f[idat + 8 + 1] = 1; },
         "Truncated grid payload of item 1"},
        {"grid output size zero", [&](auto& f) { Put16(f, idat + 8 + 4, 0); }, "The output size of grid item 1 is zero"},
        {"grid of 3x3 cells for 6 tiles", [&](auto& f) { f[idat + 8 + 2] = 2; }, "Grid has 6 tiles for 3x3 cells"},
        {"hvcC array longer than the box", [&](auto& f) { f[hvcC + 8 + 22] = 9; }, "Truncated 'hvcC' box" + at(hvcC)},
        {"handler not pict", [&](auto& f) { std::memcpy(&f[FindBox(f, "hdlr") + 16], "vide", 4); },
         "The handler of the 'meta' box" + at(meta) + " is 'vide', not 'pict'"},
        {"primary item missing", [&](auto& f) { Put16(f, FindBox(f, "pitm") + 12, 99); },
         "The primary item 99 is not in 'iinf'"},
        {"no ftyp", [&](auto& f) { std::memcpy(&f[4], "free", 4); }, "No 'ftyp' box before the 'meta' box" + at(meta)},
    };
    for (const Corruption& c : table) {
        // Damage must not add up from case to case, so each starts from the good bytes.
        std::vector<uint8_t> f = good;
        c.apply(f);
        EXPECT_EQ(ParseError(f), c.message) << c.name;
    }
}

} // namespace

namespace {

// Tiles whose extents all cover the whole file are each valid on their own,
// but together would make the grid packet the file size times the tile count.
TEST(HeifDemuxer, OverlappingTileExtentsAreRefused)
{
    std::vector<uint8_t> f = VelkorTest::WriteHeif(SmallGrid());
    const size_t iloc = FindBox(f, "iloc");
    // The entry count of 'iloc' version 1, 16 bits big-endian, after the two bytes of field sizes.
    const size_t count = (size_t(f[iloc + 14]) << 8) | f[iloc + 15];
    // iloc v1 entries of one extent: id 2, method 2, dref 2, extent count 2,
    // offset 4, length 4. A zero length runs to the end of the file.
    size_t patched = 0;
    // Each entry takes 2 + 2 + 2 + 2 + 4 + 4 = 16 bytes. This stride holds only while every item
    // has exactly one extent.
    for (size_t i = 0, entry = iloc + 16; i < count; ++i, entry += 16) {
        // The method is the low four bits of a 16-bit field. The grid item's payload lies in
        // 'idat', so it is passed over and the grid can still be parsed.
        if ((f[entry + 3] & 0x0F) == 0) { // construction method 0: in the file
            Put32(f, entry + 8, 0);
            Put32(f, entry + 12, 0);
            ++patched;
        }
    }
    // One patch for each of the six tiles; another number would mean that the entry layout assumed
    // above no longer fits the writer.
    ASSERT_EQ(patched, 6u);
    // Each extent lies within the file, so only a check of the sum, here six times the file size,
    // can refuse this.
    EXPECT_EQ(ParseError(f), "Grid tile data is larger than the file");
}

} // namespace

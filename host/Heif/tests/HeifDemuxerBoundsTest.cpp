// The HEIF demuxer's resource bounds on small hostile files: derived images
// whose thousands of inputs all lead to one item with a large property or
// very many associations. Before the plan budget, each input copied the
// shared colour profile (a 2.6 MB file asked for 130 GB); before the
// per-item facts, each input looked through all of the shared item's
// associations and compared the shared 'hvcC' byte for byte (hours, for a
// file of a few megabytes). Now each item is looked through once, each
// distinct pair of records compared once, and the plan's memory is bounded.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/Exception.h"
#include "Heif/HeifDemuxer.h"
#include "heif_writer.h"

using namespace Velkor::Heif;
using Bytes = std::vector<uint8_t>;

namespace {

void Put16(Bytes& o, uint32_t v)
{
    o.push_back(uint8_t(v >> 8));
    o.push_back(uint8_t(v));
}
void Put32(Bytes& o, uint32_t v)
{
    Put16(o, v >> 16);
    Put16(o, v);
}
void Append(Bytes& o, const Bytes& b) { o.insert(o.end(), b.begin(), b.end()); }

// A file of any item structure, written box by box (the fixture writer's
// 8-bit association counts and one 'dimg' box per item are too small
// here). 16-bit item IDs and property indices; item data of the coded
// items in 'mdat', the grid payload in 'idat'.
struct RawHeif {
    struct Item {
        uint32_t id;
        const char* type;
        bool hidden;
    };
    std::vector<Item> items;
    std::vector<Bytes> properties;                                   // ipco entries
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> associations; // ipma entries, 255 at most each
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> dimg;    // iref 'dimg' boxes
    std::vector<std::pair<uint32_t, Bytes>> idat, mdat;
    // Items whose data is a range (offset, length) of 'idat', shared.
    std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> idatRanges;

    Bytes Write() const
    {
        const Bytes ftyp = VelkorTest::Box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'});
        Bytes meta = Meta(0);
        const uint32_t mdatStart = uint32_t(ftyp.size() + meta.size() + 8);
        meta = Meta(mdatStart);
        Bytes mdatPayload;
        for (const auto& m : mdat) {
            Append(mdatPayload, m.second);
        }
        Bytes file = ftyp;
        Append(file, meta);
        Append(file, VelkorTest::Box("mdat", mdatPayload));
        return file;
    }

    Bytes Meta(uint32_t mdatStart) const
    {
        Bytes hdlr{0, 0, 0, 0, 'p', 'i', 'c', 't'};
        hdlr.resize(hdlr.size() + 13, 0);
        Bytes pitm;
        Put16(pitm, items.front().id);
        Bytes iinf;
        Put16(iinf, uint32_t(items.size()));
        for (const Item& item : items) {
            Bytes p;
            Put16(p, item.id);
            Put16(p, 0);
            p.insert(p.end(), item.type, item.type + 4);
            p.push_back(0);
            Append(iinf, VelkorTest::FullBox("infe", 2, item.hidden ? 1 : 0, p));
        }
        Bytes iloc{0x44, 0x00}, idatPayload;
        Put16(iloc, uint32_t(idat.size() + idatRanges.size() + mdat.size()));
        for (const auto& r : idatRanges) {
            Put16(iloc, r.first);
            Put16(iloc, 1);
            Put16(iloc, 0);
            Put16(iloc, 1);
            Put32(iloc, r.second.first);
            Put32(iloc, r.second.second);
        }
        for (const auto& d : idat) {
            Put16(iloc, d.first);
            Put16(iloc, 1); // construction method 1: idat
            Put16(iloc, 0);
            Put16(iloc, 1);
            Put32(iloc, uint32_t(idatPayload.size()));
            Put32(iloc, uint32_t(d.second.size()));
            Append(idatPayload, d.second);
        }
        uint32_t offset = mdatStart;
        for (const auto& d : mdat) {
            Put16(iloc, d.first);
            Put16(iloc, 0);
            Put16(iloc, 0);
            Put16(iloc, 1);
            Put32(iloc, offset);
            Put32(iloc, uint32_t(d.second.size()));
            offset += uint32_t(d.second.size());
        }
        Bytes iref;
        for (const auto& r : dimg) {
            Bytes p;
            Put16(p, r.first);
            Put16(p, uint32_t(r.second.size()));
            for (uint32_t to : r.second) {
                Put16(p, to);
            }
            Append(iref, VelkorTest::Box("dimg", p));
        }
        Bytes ipco, ipma;
        for (const Bytes& p : properties) {
            Append(ipco, p);
        }
        Put32(ipma, uint32_t(associations.size()));
        for (const auto& a : associations) {
            Put16(ipma, a.first);
            ipma.push_back(uint8_t(a.second.size()));
            for (uint32_t index : a.second) {
                Put16(ipma, index);
            }
        }
        Bytes iprp = VelkorTest::Box("ipco", ipco);
        Append(iprp, VelkorTest::FullBox("ipma", 0, 1, ipma));
        Bytes m;
        Append(m, VelkorTest::FullBox("hdlr", 0, 0, hdlr));
        Append(m, VelkorTest::FullBox("pitm", 0, 0, pitm));
        Append(m, VelkorTest::FullBox("iinf", 0, 0, iinf));
        Append(m, VelkorTest::FullBox("iloc", 1, 0, iloc));
        Append(m, VelkorTest::FullBox("iref", 0, 0, iref));
        Append(m, VelkorTest::Box("iprp", iprp));
        Append(m, VelkorTest::Box("idat", idatPayload));
        return VelkorTest::FullBox("meta", 0, 0, m);
    }
};

// An hvcC record with one array of `units` VPS units of `unitSize` bytes.
Bytes HvcCBox(size_t units, size_t unitSize)
{
    Bytes record(23, 0);
    record[0] = 1;
    record[21] = 0xFF;
    record[22] = 1;
    record.push_back(0x20);
    Put16(record, uint32_t(units));
    for (size_t i = 0; i < units; ++i) {
        Put16(record, uint32_t(unitSize));
        record.resize(record.size() + unitSize, 0x40);
    }
    return VelkorTest::Box("hvcC", record);
}

Bytes IspeBox(uint32_t w, uint32_t h)
{
    Bytes p;
    Put32(p, w);
    Put32(p, h);
    return VelkorTest::FullBox("ispe", 0, 0, p);
}

constexpr uint32_t ROWS = 255, COLUMNS = 256; // 65280 cells: one 16-bit 'dimg' count

// Grid item 1 of ROWS x COLUMNS cells of 1x1 pictures, its cells items
// 3, 4, ...; each cell is an 'iden' of coded item 2 (when `iden`), or a
// coded item of its own.
RawHeif Grid(bool iden)
{
    RawHeif f;
    f.items.push_back({1, "grid", false});
    if (iden) {
        f.items.push_back({2, "hvc1", true});
        f.mdat.push_back({2, {0, 0, 0, 2, 0x26, 0x01}});
    }
    std::vector<uint32_t> cells;
    for (uint32_t i = 0; i < ROWS * COLUMNS; ++i) {
        const uint32_t id = 3 + i;
        cells.push_back(id);
        f.items.push_back({id, iden ? "iden" : "hvc1", true});
        if (iden) {
            f.dimg.push_back({id, {2}});
        } else {
            f.mdat.push_back({id, {0, 0, 0, 2, 0x26, 0x01}});
        }
    }
    f.dimg.insert(f.dimg.begin(), {1, cells});
    Bytes payload{0, 0, uint8_t(ROWS - 1), uint8_t(COLUMNS - 1)};
    Put16(payload, COLUMNS);
    Put16(payload, ROWS);
    f.idat.push_back({1, payload});
    return f;
}

std::string PlanError(const Bytes& bytes, DecodePlan* plan = nullptr)
{
    try {
        HeifFile file(bytes.data(), bytes.size());
        DecodePlan p = MakeDecodePlan(file, file.primaryItemId);
        if (plan != nullptr) {
            *plan = std::move(p);
        }
    } catch (const Velkor::Exception& e) {
        return Velkor::GetDescription(e);
    }
    return "";
}

TEST(HeifDemuxerBounds, AColourProfileSharedByEveryInputIsCopiedWithinTheBudget)
{
    // 65280 'iden' inputs of one picture whose 1 MB ICC profile each input's
    // plan copies (and each 'iden' again from its input): 130 GB unbounded.
    RawHeif f = Grid(true);
    f.properties = {HvcCBox(1, 4), IspeBox(1, 1)};
    Bytes colr{'p', 'r', 'o', 'f'};
    colr.resize(colr.size() + (1 << 20), 0x55);
    f.properties.push_back(VelkorTest::Box("colr", colr));
    f.associations = {{2, {1, 2, 3}}};
    const Bytes bytes = f.Write();
    const uint64_t limit = 4 * uint64_t(bytes.size()) + DEFAULT_MAX_PLAN_BYTES;
    EXPECT_EQ(PlanError(bytes), "The image's decode plan needs more than " + std::to_string(limit) + " bytes");

    // With a profile of 64 bytes the same plan fits: every input is there,
    // each with the profile.
    f.properties[2] = VelkorTest::Box("colr", {'p', 'r', 'o', 'f', 1, 2, 3, 4});
    DecodePlan plan;
    ASSERT_EQ(PlanError(f.Write(), &plan), "");
    ASSERT_EQ(plan.inputs.size(), size_t(ROWS) * COLUMNS);
    EXPECT_EQ(plan.inputs.back().kind, ImageKind::IDENTITY);
    EXPECT_EQ(plan.inputs.back().colour.icc, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(plan.placements.back(), std::make_pair(int64_t(COLUMNS - 1), int64_t(ROWS - 1)));
}

TEST(HeifDemuxerBounds, ALargeConfigurationSharedByEveryTileIsComparedOnce)
{
    // 65280 coded tiles whose 'hvcC' (2 MB) is one property, and two
    // properties of the same bytes taking turns: 130 GB of comparisons when
    // every tile is compared with the first.
    for (const bool twoProperties : {false, true}) {
        RawHeif f = Grid(false);
        f.properties = {HvcCBox(34, 60000), IspeBox(1, 1)};
        if (twoProperties) {
            f.properties.push_back(f.properties[0]);
        }
        for (uint32_t i = 0; i < ROWS * COLUMNS; ++i) {
            f.associations.push_back({3 + i, {twoProperties && i % 2 == 1 ? 3u : 1u, 2}});
        }
        DecodePlan plan;
        ASSERT_EQ(PlanError(f.Write(), &plan), "") << twoProperties;
        EXPECT_EQ(plan.kind, ImageKind::GRID);
        EXPECT_EQ(plan.tileItems.size(), size_t(ROWS) * COLUMNS);
        EXPECT_EQ(plan.format.configuration.size(), 23u + 3u + 34u * 60002u);
        EXPECT_EQ(plan.packet.size(), 6u * ROWS * COLUMNS);
    }
}

TEST(HeifDemuxerBounds, AnItemOfManyAssociationsIsLookedThroughOnce)
{
    // The coded picture under 65280 'iden' inputs has 200000 associations
    // (ipma entries of 255 each) before its hvcC and ispe: each input looked
    // through all of them several times, 10^11 steps.
    RawHeif f = Grid(true);
    f.properties = {VelkorTest::Box("free", {}), HvcCBox(1, 4), IspeBox(1, 1)};
    const size_t fillers = 200000;
    for (size_t done = 0; done < fillers; done += 255) {
        f.associations.push_back({2, std::vector<uint32_t>(std::min<size_t>(255, fillers - done), 1)});
    }
    f.associations.push_back({2, {2, 3}});
    const Bytes bytes = f.Write();
    HeifFile file(bytes.data(), bytes.size());
    ASSERT_EQ(file.GetItem(2).properties.size(), fillers + 2);
    EXPECT_EQ(file.FindProperty(file.GetItem(2), MakeFourCC("ispe")), &file.properties[2]);
    EXPECT_EQ(file.FindProperty(file.GetItem(2), MakeFourCC("auxC")), nullptr);
    const DecodePlan plan = MakeDecodePlan(file, 1);
    ASSERT_EQ(plan.inputs.size(), size_t(ROWS) * COLUMNS);
    EXPECT_EQ(plan.inputs[1000].inputs[0].format.width, 1u);
}

TEST(HeifDemuxerBounds, DerivedImagePayloadsAreReadOnlyForTheirHeader)
{
    // 65280 cells, each a 1x1 grid of the same coded picture, whose payloads
    // all are one 1 MB range of 'idat' (the 12-byte ImageGrid, then junk):
    // 65 GB of copies when each payload is read whole.
    RawHeif f = Grid(true);
    for (size_t i = 2; i < f.items.size(); ++i) {
        f.items[i].type = "grid";
    }
    f.properties = {HvcCBox(1, 4), IspeBox(1, 1)};
    f.associations = {{2, {1, 2}}};
    Bytes cell{0, 0, 0, 0, 0, 1, 0, 1}; // one row, one column, 1x1
    cell.resize(cell.size() + (1 << 20), 0xEE);
    const uint32_t at = uint32_t(f.idat.front().second.size()); // after the top grid's payload
    f.idat.push_back({0xFFFF, cell}); // an item ID no item has: only the bytes
    for (size_t i = 2; i < f.items.size(); ++i) {
        f.idatRanges.push_back({f.items[i].id, {at, uint32_t(cell.size())}});
    }
    DecodePlan plan;
    ASSERT_EQ(PlanError(f.Write(), &plan), "");
    ASSERT_EQ(plan.inputs.size(), size_t(ROWS) * COLUMNS);
    EXPECT_EQ(plan.inputs[7].kind, ImageKind::GRID);
    EXPECT_EQ(plan.inputs[7].format.columns, 1u);

    // The reader gives the first bytes on request, after the same checks.
    const Bytes bytes = f.Write();
    HeifFile file(bytes.data(), bytes.size());
    EXPECT_EQ(file.GetItemData(file.GetItem(3), 8), Bytes(cell.begin(), cell.begin() + 8));
    EXPECT_EQ(file.GetItemData(file.GetItem(3), 1 << 30), cell);
}

} // namespace

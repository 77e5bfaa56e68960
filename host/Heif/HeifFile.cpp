/*
 * Reads the boxes of a HEIF file held in memory into a HeifFile's tables of items, properties,
 * references, entity groups and tracks, and answers lookups on them. The constructor runs
 * HeifParser, which walks the file level once, hands 'moov' to the track reader, and first
 * collects most children of 'meta' so that items exist before anything that names them. The tables
 * refer to one another by position, so the indices built at the end hold only while the vectors
 * stay as parsed. The bytes are not copied, so the caller's buffer must outlive the HeifFile. Item
 * extents and sample ranges are checked against the data when they are asked for, and errors are
 * thrown.
 */
#include "Heif/HeifFile.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <unordered_set>

#include "Core/Exception.h"
#include "Heif/detail/BoxReader.h"
#include "Heif/detail/TrackReader.h"

namespace Velkor {
namespace Heif {

using detail::Box;
using detail::Children;
using detail::Cursor;
using detail::FullBoxHeader;
using detail::NextBox;
using detail::ReadFullBox;

namespace {

// AV1 Codec ISO Media File Format Binding 2.3.3, from a cursor whose
// messages name the record.
Av1CSummary ReadAv1C(Cursor& c)
{
    Av1CSummary s;
    // Each byte is read whole and split by shifts, the first field in the highest bits: 0x81 gives
    // marker 1 and version 1. The values are recorded as they stand, without a check.
    uint8_t b = c.U8();
    s.marker = b >> 7;    // marker(1)
    s.version = b & 0x7F; // version(7)
    b = c.U8();
    s.seq_profile = b >> 5;       // seq_profile(3)
    s.seq_level_idx_0 = b & 0x1F; // seq_level_idx_0(5)
    b = c.U8();
    s.seq_tier_0 = b >> 7;                 // seq_tier_0(1)
    s.high_bitdepth = (b >> 6) & 1;        // high_bitdepth(1)
    s.twelve_bit = (b >> 5) & 1;           // twelve_bit(1)
    s.monochrome = (b >> 4) & 1;           // monochrome(1)
    s.chroma_subsampling_x = (b >> 3) & 1; // chroma_subsampling_x(1)
    s.chroma_subsampling_y = (b >> 2) & 1; // chroma_subsampling_y(1)
    s.chroma_sample_position = b & 3;      // chroma_sample_position(2)
    b = c.U8();                            // reserved(3)
    s.initial_presentation_delay_present = (b >> 4) & 1; // initial_presentation_delay_present(1)
    s.initial_presentation_delay_minus_one = b & 0x0F;    // initial_presentation_delay_minus_one(4) or reserved(4)
    // The fixed part takes four bytes and the rest is configOBUs, of which only the size is kept:
    // a record of 20 bytes gives 16.
    s.configOBUsSize = c.Left();
    return s;
}

// ISO/IEC 14496-15 8.3.3.1.2, from a cursor whose messages name the record.
HvcCSummary ReadHvcC(Cursor& c)
{
    HvcCSummary s;
    s.configurationVersion = c.U8();
    uint8_t b = c.U8();
    s.general_profile_space = b >> 6;
    s.general_tier_flag = (b >> 5) & 1;
    s.general_profile_idc = b & 31;
    // Fields the summary does not keep must still be consumed, because every later field is found
    // by its position alone. The part before the arrays takes 23 bytes in all.
    c.Skip(4); // general_profile_compatibility_flags
    c.Skip(6); // general_constraint_indicator_flags
    s.general_level_idc = c.U8();
    c.U16();                                        // reserved(4), min_spatial_segmentation_idc(12)
    c.U8();                                         // reserved(6), parallelismType(2)
    s.chroma_format_idc = c.U8() & 3;               // reserved(6), chromaFormat(2)
    // The record stores the depth less 8 in three bits, so a stored 2 means 10 bits and the result
    // lies between 8 and 15.
    s.bit_depth_luma = uint8_t((c.U8() & 7) + 8);   // reserved(5), bitDepthLumaMinus8(3)
    s.bit_depth_chroma = uint8_t((c.U8() & 7) + 8); // reserved(5), bitDepthChromaMinus8(3)
    c.U16();                                        // avgFrameRate
    // constantFrameRate(2), numTemporalLayers(3), temporalIdNested(1), lengthSizeMinusOne(2)
    s.nal_length_size = uint8_t((c.U8() & 3) + 1);
    unsigned numArrays = c.U8();
    for (unsigned i = 0; i < numArrays; ++i) {
        uint8_t type = c.U8() & 63; // array_completeness(1), reserved(1), NAL_unit_type(6)
        unsigned numNalus = c.U16();
        for (unsigned n = 0; n < numNalus; ++n) {
            // The NAL units themselves are stepped over, since the summary keeps only their type
            // and number. Each length has to be read to find where the next unit, and after the
            // last one the next array, starts.
            uint64_t len = c.U16();
            c.Skip(len);
        }
        s.arrays.emplace_back(type, numNalus);
    }
    return s;
}

// The type fills the upper 32 bits and the target ID the lower 32, so two different pairs cannot
// share a key: 'thmb' to item 5 becomes 0x74686D6200000005. IndexReferences and
// GetReferencingItems must both build their keys here.
uint64_t ReferenceKey(uint32_t type, uint32_t to) { return (uint64_t(type) << 32) | to; }

// The property types whose first association per item is indexed.
int KnownPropertySlot(uint32_t type)
{
    // The slot is a position in the per-item arrays of m_firstProperty, so a type added here needs
    // a number of its own and room in those arrays. A type without a slot is still found by
    // FindProperty, through its slower scan of the associations.
    switch (type) {
    case MakeFourCC("hvcC"): return 0;
    case MakeFourCC("ispe"): return 1;
    case MakeFourCC("colr"): return 2;
    case MakeFourCC("pixi"): return 3;
    case MakeFourCC("auxC"): return 4;
    case MakeFourCC("irot"): return 5;
    case MakeFourCC("imir"): return 6;
    case MakeFourCC("clap"): return 7;
    case MakeFourCC("av1C"): return 8;
    case MakeFourCC("avcC"): return 9;
    case MakeFourCC("jpgC"): return 10;
    case MakeFourCC("a1op"): return 11;
    case MakeFourCC("lsel"): return 12;
    case MakeFourCC("a1lx"): return 13;
    default: return -1;
    }
}

} // namespace

// Reads the boxes into the HeifFile. Boxes that name items (iloc, iref,
// iprp) are read after iinf whatever their order in 'meta', and iprp after
// grpl, since 'ipma' may name entity groups.
class HeifParser {
public:
    // Keeps a reference to the HeifFile it fills, whose own lookups, such as FindItem, are already
    // used during parsing.
    HeifParser(HeifFile& file, const uint8_t* data, uint64_t size) : m_file(file), m_data(data), m_size(size) {}

    // Takes the file-level boxes in file order. An 'ftyp' must come before 'meta', while 'moov'
    // may stand on either side of both, and box types not named here are passed over. Either
    // 'meta' or 'moov' is enough at this point; whether tracks alone will do is decided by the
    // HeifFile constructor.
    void ParseFile()
    {
        Cursor c(m_data, m_size, "file");
        bool haveFtyp = false, haveMeta = false;
        uint64_t cutAt = UINT64_MAX; // where a last 'mdat' box that runs past the end starts
        while (c.Left() > 0) {
            // Asked before NextBox takes the box, so that the walk can stop here and the error can
            // wait until the tracks already read are searched for samples that are lost.
            if (detail::RunsPastEnd(c, MakeFourCC("mdat"))) {
                cutAt = c.FileOffset(); // the file was cut short: what the boxes before it place there is named below
                break;
            }
            Box box = NextBox(c);
            if (box.type == MakeFourCC("ftyp")) {
                if (haveFtyp) {
                    VELKOR_THROW("More than one 'ftyp' box: another at byte " + std::to_string(box.offset));
                }
                haveFtyp = true;
                ParseFtyp(box);
            } else if (box.type == MakeFourCC("meta")) {
                if (haveMeta) {
                    VELKOR_THROW("More than one 'meta' box at file level: another at byte " +
                                 std::to_string(box.offset));
                }
                if (!haveFtyp) {
                    VELKOR_THROW("No 'ftyp' box before the " + box.Name());
                }
                haveMeta = true;
                ParseMeta(box);
            } else if (box.type == MakeFourCC("moov")) {
                if (m_file.hasTracks) {
                    VELKOR_THROW("More than one 'moov' box: another at byte " + std::to_string(box.offset));
                }
                // Doubles as the mark of a 'moov' already seen, so it is set before the tracks are
                // read.
                m_file.hasTracks = true;
                detail::ReadMoov(box, m_file);
            }
        }
        // A cut file is refused whatever the tracks say; the loop only looks for the first track
        // with samples past the end, to make the message more precise. This comes before the
        // checks for missing boxes, since a 'meta' that followed the 'mdat' may be absent only
        // because of the cut.
        if (cutAt != UINT64_MAX) {
            const std::string cut = "Box 'mdat' at byte " + std::to_string(cutAt) +
                                    " is larger than the data that contains it";
            for (const Track& t : m_file.tracks) {
                if (t.samplesPastEnd) {
                    VELKOR_THROW(cut + ": the file is cut short (" + t.problem + ")");
                }
            }
            VELKOR_THROW(cut);
        }
        if (!haveFtyp) {
            VELKOR_THROW("No 'ftyp' box: not a HEIF file");
        }
        m_file.hasMeta = haveMeta;
        if (!haveMeta && !m_file.hasTracks) {
            VELKOR_THROW("No 'meta' box");
        }
    }

private:
    // The brands are recorded and none is required or refused here.
    void ParseFtyp(const Box& box)
    {
        Cursor c = box.Read();
        m_file.majorBrand = c.U32();
        m_file.minorVersion = c.U32();
        // After the two fixed fields only whole four-byte brands may follow: a payload of 20 bytes
        // leaves 12, which is three brands, while one of 21 leaves 13 and is refused.
        if (c.Left() % 4 != 0) {
            VELKOR_THROW("Truncated " + box.Name());
        }
        while (c.Left() >= 4) {
            m_file.compatibleBrands.push_back(c.U32());
        }
    }

    // Works in two passes. The first reads 'hdlr' and 'pitm' at once, as they need no lookup, and
    // sets the other boxes aside; the second reads those in the order of their dependencies. The
    // checks for required boxes stand between the two, so the order of the boxes in the file does
    // not matter to them.
    void ParseMeta(const Box& meta)
    {
        Cursor c = meta.Read();
        FullBoxHeader h = ReadFullBox(c);
        if (h.version != 0) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported,
                "Unsupported version " + std::to_string(h.version) + " of the " + meta.Name());
        }
        bool haveHdlr = false, havePitm = false, haveIinf = false, haveIloc = false, haveGrpl = false;
        // A Box refers to its payload in the file's bytes, so setting one aside copies no content.
        Box iinf, iloc, grpl;
        std::vector<Box> iprp, iref;
        while (c.Left() > 0) {
            Box box = NextBox(c);
            switch (box.type) {
            case MakeFourCC("hdlr"):
                haveHdlr = true;
                ParseHdlr(box);
                break;
            case MakeFourCC("pitm"):
                havePitm = true;
                ParsePitm(box);
                break;
            case MakeFourCC("iinf"):
                if (haveIinf) {
                    VELKOR_THROW("More than one 'iinf' box: another at byte " + std::to_string(box.offset));
                }
                haveIinf = true;
                iinf = box;
                break;
            case MakeFourCC("iloc"):
                if (haveIloc) {
                    VELKOR_THROW("More than one 'iloc' box: another at byte " + std::to_string(box.offset));
                }
                haveIloc = true;
                iloc = box;
                break;
            case MakeFourCC("idat"):
                m_file.m_hasIdat = true;
                // Counted from the start of the file, not of 'meta': an 'idat' whose header takes
                // bytes 400 to 407 gives 408. Extents with construction method 1 are relative to
                // this position.
                m_file.m_idatOffset = uint64_t(box.payload - m_data);
                m_file.m_idatSize = box.payloadSize;
                break;
            case MakeFourCC("grpl"):
                if (haveGrpl) {
                    VELKOR_THROW("More than one 'grpl' box: another at byte " + std::to_string(box.offset));
                }
                haveGrpl = true;
                grpl = box;
                break;
            // Unlike 'iinf' and 'iloc', 'iref' and 'iprp' may occur more than once, and all of
            // them are read in file order.
            case MakeFourCC("iref"): iref.push_back(box); break;
            case MakeFourCC("iprp"): iprp.push_back(box); break;
            default: break;
            }
        }
        if (!haveHdlr) {
            VELKOR_THROW("No 'hdlr' box in the " + meta.Name());
        }
        if (m_file.handlerType != MakeFourCC("pict")) {
            VELKOR_THROW("The handler of the " + meta.Name() + " is " + QuoteFourCC(m_file.handlerType) +
                         ", not 'pict'");
        }
        if (!havePitm) {
            VELKOR_THROW("No 'pitm' box in the " + meta.Name() + ": no primary item");
        }
        if (!haveIinf) {
            VELKOR_THROW("No 'iinf' box in the " + meta.Name());
        }
        if (!haveIloc) {
            VELKOR_THROW("No 'iloc' box in the " + meta.Name());
        }
        // Fills m_itemIndex, which every call below looks up. ParseGrpl needs it too, since a
        // group may not take the ID of an item.
        ParseIinf(iinf);
        ParseIloc(iloc);
        if (haveGrpl) {
            ParseGrpl(grpl);
        }
        for (const Box& b : iref) {
            ParseIref(b);
        }
        for (const Box& b : iprp) {
            ParseIprp(b);
        }
        // Can only be tested now, because 'pitm' may stand before 'iinf'. Once this has passed,
        // GetPrimaryItem finds its item in any file with a 'meta'.
        if (!m_file.FindItem(m_file.primaryItemId)) {
            VELKOR_THROW("The primary item " + std::to_string(m_file.primaryItemId) + " is not in 'iinf'");
        }
        // Both indices are derived from the finished tables. Items, references or associations
        // added after this point would be missing from them.
        IndexReferences();
        IndexProperties();
    }

    void ParseHdlr(const Box& box)
    {
        Cursor c = box.Read();
        ReadFullBox(c);
        c.U32(); // pre_defined
        m_file.handlerType = c.U32();
        c.Skip(12); // reserved[3]
        c.String(); // name
    }

    void ParsePitm(const Box& box)
    {
        Cursor c = box.Read();
        FullBoxHeader h = ReadFullBox(c);
        // Version 0 stores a 16-bit ID and later versions a 32-bit one. Whether the item exists is
        // checked at the end of ParseMeta.
        m_file.primaryItemId = h.version == 0 ? c.U16() : c.U32();
    }

    void ParseIinf(const Box& box)
    {
        Cursor c = box.Read();
        FullBoxHeader h = ReadFullBox(c);
        uint64_t count = h.version == 0 ? c.U16() : c.U32();
        // The count comes from the file, so it is bounded twice before any memory is reserved for
        // it: by a fixed limit here and by the size of the box below.
        if (count > MAX_ITEMS) {
            VELKOR_THROW("Too many items in the " + box.Name() + ": " + std::to_string(count));
        }
        // An infe box takes at least 8 + 4 + 8 bytes: the count cannot ask
        // for more items than the box can hold.
        if (count > c.Left() / 20 + 1) {
            VELKOR_THROW("Fewer 'infe' boxes than the entry count of the " + box.Name());
        }
        m_file.items.reserve(size_t(count));
        m_file.m_itemIndex.reserve(size_t(count));
        // Only the counted boxes are read; anything after them in the box is ignored.
        for (uint64_t i = 0; i < count; ++i) {
            if (c.Left() == 0) {
                VELKOR_THROW("Fewer 'infe' boxes than the entry count of the " + box.Name());
            }
            Box infe = NextBox(c);
            if (infe.type != MakeFourCC("infe")) {
                VELKOR_THROW("Unexpected " + infe.Name() + " in the " + box.Name());
            }
            ParseInfe(infe);
        }
    }

    void ParseInfe(const Box& box)
    {
        Cursor c = box.Read();
        FullBoxHeader h = ReadFullBox(c);
        // Version 2 carries 16-bit item IDs and version 3 carries 32-bit ones; the rest of the
        // layout read here is the same for both.
        if (h.version < 2 || h.version > 3) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported,
                "Unsupported version " + std::to_string(h.version) + " of the " + box.Name());
        }
        Item item;
        // Bit 0 of the flags hides the item, which keeps it out of GetTopLevelImages but not out
        // of the lookups by ID.
        item.hidden = (h.flags & 1) != 0;
        item.id = h.version == 2 ? c.U16() : c.U32();
        item.protectionIndex = c.U16();
        item.type = c.U32();
        item.name = c.String();
        if (item.type == MakeFourCC("mime")) {
            item.contentType = c.String();
            // The encoding is optional: if the box ends after the content type, the field keeps
            // its initial value.
            if (c.Left() > 0) {
                item.contentEncoding = c.String();
            }
        } else if (item.type == MakeFourCC("uri ")) {
            item.contentType = c.String(); // item_uri_type
        }
        // The stored position is the one the item is about to take, so this must run before the
        // push_back. A failed emplace means that the ID is already in use.
        if (!m_file.m_itemIndex.emplace(item.id, uint32_t(m_file.items.size())).second) {
            VELKOR_THROW("Item ID " + std::to_string(item.id) + " of the " + box.Name() + " is not unique");
        }
        m_file.items.push_back(std::move(item));
    }

    void ParseIloc(const Box& box)
    {
        Cursor c = box.Read();
        FullBoxHeader h = ReadFullBox(c);
        if (h.version > 2) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported,
                "Unsupported version " + std::to_string(h.version) + " of the " + box.Name());
        }
        uint8_t sizes = c.U8();
        // Two sizes share each byte, four bits apiece: 0x44 means offsets of 4 bytes and lengths
        // of 4 bytes. A size of 0 means that the field takes no bytes in the box.
        unsigned offsetSize = sizes >> 4, lengthSize = sizes & 15;
        sizes = c.U8();
        unsigned baseOffsetSize = sizes >> 4;
        // Version 0 has no extent index, so the low four bits are ignored there instead of being
        // checked as a size.
        unsigned indexSize = h.version >= 1 ? (sizes & 15) : 0;
        for (unsigned s : {offsetSize, lengthSize, baseOffsetSize, indexSize}) {
            if (s != 0 && s != 4 && s != 8) {
                VELKOR_THROW("Invalid field size " + std::to_string(s) + " in the " + box.Name());
            }
        }
        uint64_t count = h.version < 2 ? c.U16() : c.U32();
        if (count > MAX_ITEMS) {
            VELKOR_THROW("Too many items in the " + box.Name() + ": " + std::to_string(count));
        }
        const uint64_t extentBytes = uint64_t(indexSize) + offsetSize + lengthSize;
        uint64_t totalExtents = 0;
        std::unordered_set<uint32_t> seen;
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t id = h.version < 2 ? c.U16() : c.U32();
            uint8_t method = 0;
            if (h.version >= 1) {
                method = uint8_t(c.U16() & 15); // reserved(12), construction_method(4)
            }
            // Kept without judgement, so a file with an item stored elsewhere still opens;
            // GetItemDataSize refuses such an item when its data is wanted.
            uint16_t dataReferenceIndex = c.U16();
            uint64_t baseOffset = c.ReadN(baseOffsetSize);
            uint64_t extentCount = c.U16();
            totalExtents += extentCount;
            // The running total is needed because the test of the bytes left cannot help when all
            // three extent fields have size 0: each item could then claim 65535 extents that take
            // no room in the box.
            if (totalExtents > MAX_EXTENTS) {
                VELKOR_THROW("Too many extents in the " + box.Name());
            }
            // Bounds the count before memory is reserved, and skips the division when an extent
            // takes no bytes. With offsets and lengths of 4 bytes and no index, 40 bytes left
            // allow five extents.
            if (extentBytes != 0 && extentCount > c.Left() / extentBytes) {
                VELKOR_THROW("Truncated " + box.Name());
            }
            // A set of its own is used because IDs that are not in 'iinf' count as duplicates too,
            // and those have no Item that could be marked.
            if (!seen.insert(id).second) {
                VELKOR_THROW("Item " + std::to_string(id) + " appears twice in the " + box.Name());
            }
            auto found = m_file.m_itemIndex.find(id);
            Item* item = found == m_file.m_itemIndex.end() ? nullptr : &m_file.items[found->second];
            // For an unknown ID the extents are still read below, though not stored, because the
            // next entry starts right after them.
            if (item) {
                item->hasLocation = true;
                item->constructionMethod = method;
                item->dataReferenceIndex = dataReferenceIndex;
                item->extents.reserve(size_t(extentCount));
            }
            for (uint64_t e = 0; e < extentCount; ++e) {
                if (indexSize > 0) {
                    c.ReadN(indexSize); // extent_index
                }
                uint64_t offset = c.ReadN(offsetSize);
                uint64_t length = c.ReadN(lengthSize);
                // Written as a subtraction so that the test itself cannot wrap. Whether the sum
                // lies inside the file or 'idat' is checked in GetItemDataSize.
                if (offset > UINT64_MAX - baseOffset) {
                    VELKOR_THROW("Extent offset of item " + std::to_string(id) + " overflows in the " + box.Name());
                }
                // A location of an item nobody describes is never read.
                if (item) {
                    item->extents.push_back(Extent{baseOffset + offset, length});
                }
            }
        }
    }

    // Each child box is one group, and the type of the box is the grouping type. The entity IDs
    // are stored as read, without a check that they name an item.
    void ParseGrpl(const Box& box)
    {
        Cursor c = box.Read();
        uint64_t totalEntities = 0;
        while (c.Left() > 0) {
            if (m_file.groups.size() >= MAX_ENTITY_GROUPS) {
                VELKOR_THROW("Too many entity groups in the " + box.Name());
            }
            Box b = NextBox(c);
            Cursor g = b.Read();
            ReadFullBox(g);
            EntityGroup group;
            group.type = b.type;
            group.id = g.U32();
            uint64_t count = g.U32();
            // Each entity takes four bytes, so the count is held against what the box can contain
            // before the reserve below.
            if (count > g.Left() / 4) {
                VELKOR_THROW("Truncated " + b.Name());
            }
            totalEntities += count;
            if (totalEntities > MAX_GROUPED_ENTITIES) {
                VELKOR_THROW("Too many entities in the " + box.Name());
            }
            group.entities.reserve(size_t(count));
            for (uint64_t i = 0; i < count; ++i) {
                group.entities.push_back(g.U32());
            }
            // Items and groups share one range of IDs, since an 'ipma' entry gives just a number
            // that may mean either. The index entry is made only if no item has the ID, and its
            // value is the position the push_back below will fill.
            if (m_file.m_itemIndex.count(group.id) ||
                !m_file.m_groupIndex.emplace(group.id, uint32_t(m_file.groups.size())).second) {
                VELKOR_THROW("Entity group ID " + std::to_string(group.id) + " of the " + b.Name() + " is not unique");
            }
            m_file.groups.push_back(std::move(group));
        }
    }

    void ParseIref(const Box& box)
    {
        Cursor c = box.Read();
        FullBoxHeader h = ReadFullBox(c);
        if (h.version > 1) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported,
                "Unsupported version " + std::to_string(h.version) + " of the " + box.Name());
        }
        // Applies to the source and the target IDs alike: 16 bits in version 0, 32 bits in version
        // 1.
        unsigned idSize = h.version == 0 ? 2 : 4;
        while (c.Left() > 0) {
            Box ref = NextBox(c);
            Cursor r = ref.Read();
            uint32_t from = uint32_t(r.ReadN(idSize));
            uint64_t count = r.U16();
            if (count > r.Left() / idSize) {
                VELKOR_THROW("Truncated " + ref.Name());
            }
            // The total is a member, so the limit covers all 'iref' boxes together and not each
            // one alone.
            m_references += count;
            if (m_references > MAX_REFERENCES) {
                VELKOR_THROW("Too many references in the " + box.Name());
            }
            auto found = m_file.m_itemIndex.find(from);
            if (found == m_file.m_itemIndex.end()) {
                VELKOR_THROW("The " + ref.Name() + " in 'iref' names item " + std::to_string(from) +
                             ", which is not in 'iinf'");
            }
            // The reference into the map stays valid because nothing is added to items here. A
            // second box of the same type and source appends to the same list, and the entry
            // exists even if the count is 0.
            std::vector<uint32_t>& to = m_file.items[found->second].references[ref.type];
            for (uint64_t i = 0; i < count; ++i) {
                uint32_t id = uint32_t(r.ReadN(idSize));
                if (!m_file.FindItem(id)) {
                    VELKOR_THROW("The " + ref.Name() + " in 'iref' names item " + std::to_string(id) +
                                 ", which is not in 'iinf'");
                }
                // File order and repeats are kept: the inputs of a derived image are matched by
                // position, such as the offsets of an overlay, and one image may be used twice.
                to.push_back(id);
            }
        }
    }

    // Each 'iprp' has its own property indices: those of its 'ipma' boxes
    // count from the first entry of its own 'ipco'.
    void ParseIprp(const Box& box)
    {
        Cursor c = box.Read();
        bool haveIpco = false;
        // The properties of all 'iprp' boxes go into one list, and base is where those of this box
        // begin. If an earlier 'iprp' supplied five, base is 5 and property 1 of this box has
        // position 5.
        const size_t base = m_file.properties.size();
        std::vector<Box> ipma;
        while (c.Left() > 0) {
            Box b = NextBox(c);
            if (b.type == MakeFourCC("ipco")) {
                if (haveIpco) {
                    VELKOR_THROW("More than one 'ipco' box in the " + box.Name() + ": another at byte " +
                                 std::to_string(b.offset));
                }
                haveIpco = true;
                ParseIpco(b);
            } else if (b.type == MakeFourCC("ipma")) {
                // Held back until the loop ends, because an 'ipma' may come before the 'ipco'
                // whose property count it is checked against.
                ipma.push_back(b);
            }
        }
        if (!haveIpco && !ipma.empty()) {
            VELKOR_THROW("The " + ipma[0].Name() + " has no 'ipco' beside it");
        }
        for (const Box& b : ipma) {
            ParseIpma(b, base, m_file.properties.size() - base);
        }
    }

    void ParseIpco(const Box& box)
    {
        Cursor c = box.Read();
        while (c.Left() > 0) {
            if (m_file.properties.size() >= MAX_PROPERTIES) {
                VELKOR_THROW("Too many properties in the " + box.Name());
            }
            Box b = NextBox(c);
            // Every child gets an entry, even one of a type ParseProperty does not know, because
            // 'ipma' counts by position. Leaving one out would shift the number of each property
            // after it.
            m_file.properties.push_back(ParseProperty(b));
        }
    }

    // Fills the type, offset and payload size for any box, and further fields only for the types
    // listed. A default case that rejected unknown types would refuse files that merely carry
    // extra properties.
    static Property ParseProperty(const Box& b)
    {
        Property p;
        p.type = b.type;
        p.offset = b.offset;
        p.payloadSize = b.payloadSize;
        Cursor pc = b.Read();
        switch (b.type) {
        case MakeFourCC("hvcC"):
            // The raw record is kept beside its summary. The copy is taken from the box and not
            // through the cursor, so ReadHvcC still starts at the first byte.
            p.hvcC.assign(b.payload, b.payload + b.payloadSize);
            p.hvcCSummary = ReadHvcC(pc);
            break;
        case MakeFourCC("av1C"):
            p.av1C.assign(b.payload, b.payload + b.payloadSize);
            p.av1CSummary = ReadAv1C(pc);
            break;
        // Stored without being parsed, unlike 'hvcC' and 'av1C'; a malformed record comes to light
        // only when ParseAvcC is called on the bytes.
        case MakeFourCC("avcC"): p.avcC.assign(b.payload, b.payload + b.payloadSize); break;
        case MakeFourCC("jpgC"): p.jpgC.assign(b.payload, b.payload + b.payloadSize); break;
        case MakeFourCC("a1op"): p.a1opIndex = pc.U8(); break;
        case MakeFourCC("lsel"): p.lselLayerId = pc.U16(); break;
        case MakeFourCC("a1lx"): {
            // One flag sets the width of all the sizes that follow: four bytes each if it is set,
            // otherwise two.
            const bool large = (pc.U8() & 1) != 0; // reserved(7), large_size(1)
            for (uint32_t& layer : p.a1lxLayerSize) {
                layer = large ? pc.U32() : pc.U16();
            }
            break;
        }
        case MakeFourCC("ispe"):
            ReadFullBox(pc);
            p.ispeWidth = pc.U32();
            p.ispeHeight = pc.U32();
            break;
        case MakeFourCC("irot"):
            // Kept as the stored number of quarter turns, 0 to 3, not as degrees.
            p.irotAngle = pc.U8() & 3; // reserved(6), angle(2)
            break;
        case MakeFourCC("imir"):
            p.imirMode = pc.U8() & 1; // reserved(7), mode(1)
            break;
        case MakeFourCC("clap"):
            p.clapWidthN = pc.U32();
            p.clapWidthD = pc.U32();
            p.clapHeightN = pc.U32();
            p.clapHeightD = pc.U32();
            // The two offset numerators are signed, so the bits are reinterpreted: 0xFFFFFFFE
            // becomes -2. The width and height numerators stay unsigned.
            p.clapHorizOffN = int32_t(pc.U32());
            p.clapHorizOffD = pc.U32();
            p.clapVertOffN = int32_t(pc.U32());
            p.clapVertOffD = pc.U32();
            // Refused during parsing, so code that uses a parsed property may divide by any of the
            // four.
            if (p.clapWidthD == 0 || p.clapHeightD == 0 || p.clapHorizOffD == 0 || p.clapVertOffD == 0) {
                VELKOR_THROW("Zero denominator in the " + b.Name());
            }
            break;
        case MakeFourCC("colr"):
            detail::ReadColr(pc, p.colourType, p.nclx, p.icc);
            break;
        case MakeFourCC("auxC"): {
            ReadFullBox(pc);
            p.auxType = pc.String();
            // The subtype is whatever follows the string up to the end of the box, and may be
            // empty.
            p.auxSubtype.assign(pc.Here(), pc.Here() + pc.Left());
            break;
        }
        case MakeFourCC("pixi"): {
            ReadFullBox(pc);
            unsigned channels = pc.U8();
            for (unsigned i = 0; i < channels; ++i) {
                p.pixiBitsPerChannel.push_back(pc.U8());
            }
            break;
        }
        case MakeFourCC("rref"): {
            ReadFullBox(pc);
            unsigned count = pc.U8();
            for (unsigned i = 0; i < count; ++i) {
                p.requiredReferenceTypes.push_back(pc.U32());
            }
            break;
        }
        default: break;
        }
        return p;
    }

    // Links items and groups to properties. The parameter base is the position in the shared list
    // of the first property of the matching 'ipco', and count is the number of properties that
    // 'ipco' supplied.
    void ParseIpma(const Box& box, size_t base, size_t count)
    {
        Cursor c = box.Read();
        FullBoxHeader h = ReadFullBox(c);
        if (h.version > 1) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported,
                "Unsupported version " + std::to_string(h.version) + " of the " + box.Name());
        }
        uint64_t entries = c.U32();
        // An entry may name an item or an entity group, hence the sum of the two limits.
        if (entries > MAX_ITEMS + MAX_ENTITY_GROUPS) {
            VELKOR_THROW("Too many entries in the " + box.Name() + ": " + std::to_string(entries));
        }
        for (uint64_t i = 0; i < entries; ++i) {
            uint32_t id = h.version < 1 ? c.U16() : c.U32();
            std::vector<PropertyAssociation>* target = nullptr;
            // The order of the two lookups does not affect the result, since ParseGrpl has made
            // sure that no ID is both an item and a group.
            auto item = m_file.m_itemIndex.find(id);
            if (item != m_file.m_itemIndex.end()) {
                target = &m_file.items[item->second].properties;
            } else {
                auto group = m_file.m_groupIndex.find(id);
                if (group == m_file.m_groupIndex.end()) {
                    VELKOR_THROW("The " + box.Name() + " names item " + std::to_string(id) +
                                 ", which is not in 'iinf'");
                }
                target = &m_file.groups[group->second].properties;
            }
            unsigned n = c.U8();
            // Summed over all 'ipma' boxes of the file, so that many small boxes cannot get past
            // the limit together.
            m_associations += n;
            if (m_associations > MAX_ASSOCIATIONS) {
                VELKOR_THROW("Too many property associations in the " + box.Name());
            }
            for (unsigned a = 0; a < n; ++a) {
                uint32_t v, index;
                bool essential;
                // Bit 0 of the flags selects the wide form. The top bit marks the property as
                // essential and the rest is its number: 0x83 in the narrow form and 0x8003 in the
                // wide one both mean essential, property 3.
                if (h.flags & 1) {
                    v = c.U16();
                    essential = (v & 0x8000) != 0;
                    index = v & 0x7FFF;
                } else {
                    v = c.U8();
                    essential = (v & 0x80) != 0;
                    index = v & 0x7F;
                }
                // Must be tested before the subtraction below, where 0 would land on the entry
                // before base, or wrap round if base is 0.
                if (index == 0) {
                    continue; // no property
                }
                if (index > count) {
                    VELKOR_THROW("The " + box.Name() + " gives item " + std::to_string(id) + " property " +
                                 std::to_string(index) + ", beyond the " + std::to_string(count) + " of its 'ipco'");
                }
                // The stored numbers count from 1, so with base 5, property 3 becomes position 7.
                // The check above keeps each stored position inside the property list, which is
                // why FindProperty and GetTransforms use it without a test of their own.
                target->push_back(PropertyAssociation{uint32_t(base + index - 1), essential});
            }
        }
    }

    // Builds the reverse of the per-item reference lists, so that GetReferencingItems needs one
    // lookup and no search through the items. The sources under each key come out in the order of
    // 'iinf'.
    void IndexReferences()
    {
        for (const Item& item : m_file.items) {
            for (const auto& ref : item.references) {
                for (uint32_t to : ref.second) {
                    std::vector<uint32_t>& from = m_file.m_referencedBy[ReferenceKey(ref.first, to)];
                    // Comparing with the last entry is enough to drop repeats, because all
                    // references of one item are handled before the next item starts. A grid that
                    // uses tile 3 twice is listed once for that tile.
                    if (from.empty() || from.back() != item.id) {
                        from.push_back(item.id);
                    }
                }
            }
        }
    }

    // One pass over all associations, so that FindProperty of a known type
    // costs the same for an item of one association and of a million.
    void IndexProperties()
    {
        m_file.m_firstProperty.assign(m_file.items.size(), {});
        for (size_t i = 0; i < m_file.items.size(); ++i) {
            for (const PropertyAssociation& a : m_file.items[i].properties) {
                const int slot = KnownPropertySlot(m_file.properties[a.index].type);
                // Zero means that the item has no such property, so positions are stored plus 1:
                // property 0 is held as 1. Testing for zero also makes the first association win
                // over later ones of the same type.
                if (slot >= 0 && m_file.m_firstProperty[i][size_t(slot)] == 0) {
                    m_file.m_firstProperty[i][size_t(slot)] = a.index + 1;
                }
            }
        }
    }

    HeifFile& m_file;
    const uint8_t* m_data;
    uint64_t m_size;
    // This total and the next live as long as the parser, because the boxes they limit may be
    // split into several.
    uint64_t m_references = 0;
    uint64_t m_associations = 0;
};

// The result is four characters long whatever the input, with '?' for each byte outside printable
// ASCII. Different codes can therefore look alike, which QuoteFourCC avoids.
std::string FourCCToString(uint32_t fourcc)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char ch = char((fourcc >> shift) & 0xFF);
        // Gives the same result whether char is signed or not: a byte of 0x80 or more is either
        // negative or above 0x7F, and fails the test both ways.
        s += (ch >= 0x20 && ch < 0x7F) ? ch : '?';
    }
    return s;
}

std::string QuoteFourCC(uint32_t fourcc)
{
    // A single unprintable byte turns the whole code into hexadecimal, so the text still
    // identifies it exactly: 0x70696374 is shown as 'pict', but 1 as 0x00000001.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned ch = (fourcc >> shift) & 0xFF;
        if (ch < 0x20 || ch >= 0x7F) {
            // Holds the two characters of the prefix, eight digits and the terminating zero.
            char hex[11];
            std::snprintf(hex, sizeof(hex), "0x%08x", fourcc);
            return hex;
        }
    }
    return "'" + FourCCToString(fourcc) + "'";
}

// Uses the same reader as the 'hvcC' property, for a record that is held without its box; only the
// name given in the cursor's messages is set here.
HvcCSummary ParseHvcC(const uint8_t* data, size_t size)
{
    Cursor c(data, size, "'hvcC' record");
    return ReadHvcC(c);
}

Av1CSummary ParseAv1C(const uint8_t* data, size_t size)
{
    Cursor c(data, size, "'av1C' record");
    return ReadAv1C(c);
}

// Collects the leading fields and the numbers of parameter sets, and steps over the sets
// themselves. Whatever follows the picture parameter sets is left unread.
AvcCSummary ParseAvcC(const uint8_t* data, size_t size)
{
    Cursor c(data, size, "'avcC' record");
    AvcCSummary s;
    s.configurationVersion = c.U8();
    s.AVCProfileIndication = c.U8();
    s.profile_compatibility = c.U8();
    s.AVCLevelIndication = c.U8();
    s.nal_length_size = uint8_t((c.U8() & 3) + 1);  // reserved(6), lengthSizeMinusOne(2)
    s.numOfSequenceParameterSets = c.U8() & 0x1F;   // reserved(3), numOfSequenceParameterSets(5)
    for (unsigned i = 0; i < s.numOfSequenceParameterSets; ++i) {
        // The argument is evaluated before the call, so the two length bytes are already consumed
        // when the skip starts.
        c.Skip(c.U16()); // sequenceParameterSetLength, sequenceParameterSetNALUnit
    }
    s.numOfPictureParameterSets = c.U8();
    for (unsigned i = 0; i < s.numOfPictureParameterSets; ++i) {
        c.Skip(c.U16()); // pictureParameterSetLength, pictureParameterSetNALUnit
    }
    return s;
}

// Decodes the payload of a grid item, as GetItemData returns it. The number of cells is not
// compared with the item's references here.
ImageGrid ParseImageGrid(const std::vector<uint8_t>& data, uint32_t itemId)
{
    // ISO/IEC 23008-12 6.6.2.3.2 ImageGrid
    const std::string item = "item " + std::to_string(itemId);
    Cursor c(data.data(), data.size(), "grid payload of " + item);
    uint8_t version = c.U8();
    if (version != 0) {
        VELKOR_THROW_KIND(ErrorKind::Unsupported,
            "Unsupported version " + std::to_string(version) + " of the grid payload of " + item);
    }
    uint8_t flags = c.U8();
    ImageGrid g;
    // Stored less 1, so a byte of 0 means one row and 255 means 256; neither count can be zero.
    g.rows = uint32_t(c.U8()) + 1;
    g.columns = uint32_t(c.U8()) + 1;
    // Bit 0 of the flags widens both output sizes from 16 to 32 bits.
    unsigned fieldSize = (flags & 1) ? 4 : 2;
    g.outputWidth = uint32_t(c.ReadN(fieldSize));
    g.outputHeight = uint32_t(c.ReadN(fieldSize));
    if (g.outputWidth == 0 || g.outputHeight == 0) {
        VELKOR_THROW("The output size of grid " + item + " is zero");
    }
    return g;
}

// The payload does not say how many offsets it holds, so the caller passes the number of input
// images; the offsets come back in the same order as those inputs.
ImageOverlay ParseImageOverlay(const std::vector<uint8_t>& data, size_t inputCount, uint32_t itemId)
{
    // ISO/IEC 23008-12 6.6.2.2.2 ImageOverlay
    const std::string item = "item " + std::to_string(itemId);
    Cursor c(data.data(), data.size(), "overlay payload of " + item);
    uint8_t version = c.U8();
    if (version != 0) {
        VELKOR_THROW_KIND(ErrorKind::Unsupported,
            "Unsupported version " + std::to_string(version) + " of the overlay payload of " + item);
    }
    uint8_t flags = c.U8();
    unsigned fieldSize = (flags & 1) ? 4 : 2;
    ImageOverlay o;
    for (uint16_t& v : o.canvasFillValue) {
        v = c.U16();
    }
    o.outputWidth = uint32_t(c.ReadN(fieldSize));
    o.outputHeight = uint32_t(c.ReadN(fieldSize));
    if (o.outputWidth == 0 || o.outputHeight == 0) {
        VELKOR_THROW("The output size of overlay " + item + " is zero");
    }
    // Each input needs two fields, thus 4 bytes with 16-bit fields and 8 with 32-bit ones. Testing
    // this first keeps the reserve within what the payload can hold.
    if (inputCount > c.Left() / (2 * fieldSize)) {
        VELKOR_THROW("Truncated " + c.What());
    }
    o.offsets.reserve(inputCount);
    for (size_t i = 0; i < inputCount; ++i) {
        // The initialisers run from left to right, so x is read before y. The narrow form has to
        // pass through int16_t to keep its sign: 0xFFF6 becomes -10, where a direct widening would
        // give 65526.
        uint64_t x = c.ReadN(fieldSize), y = c.ReadN(fieldSize);
        // Signed fields of 16 or 32 bits.
        int32_t sx = fieldSize == 2 ? int32_t(int16_t(uint16_t(x))) : int32_t(uint32_t(x));
        int32_t sy = fieldSize == 2 ? int32_t(int16_t(uint16_t(y))) : int32_t(uint32_t(y));
        o.offsets.emplace_back(sx, sy);
    }
    return o;
}

// Leaves out what is not known, so a full description reads "track 1 of 30 'hvc1' samples of
// 1920x1080" and the shortest is "track 1 of 30 samples".
std::string DescribeTrack(const Track& t)
{
    std::string s = "track " + std::to_string(t.id) + " of " + std::to_string(t.sampleCount) + " ";
    s += t.sampleEntryType != 0 ? "'" + FourCCToString(t.sampleEntryType) + "' samples" : "samples";
    if (t.width != 0 && t.height != 0) {
        s += " of " + std::to_string(t.width) + "x" + std::to_string(t.height);
    }
    return s;
}

HeifFile::HeifFile(const uint8_t* data, size_t size, bool sequencesWithoutItems) : m_data(data), m_size(size)
{
    // The parser fills this object through a reference, which works because all members are
    // constructed before the body runs. If it throws, no HeifFile comes into being.
    HeifParser parser(*this, data, size);
    parser.ParseFile();
    // A file with tracks and no 'meta' is accepted only if the caller asked for it. Its item table
    // is then empty, so GetPrimaryItem throws.
    if (!hasMeta && !sequencesWithoutItems) {
        VELKOR_THROW_KIND(ErrorKind::InvalidArgument,
                          "The file has no image items, only tracks (" + detail::DescribeTracks(*this) + ")");
    }
}

const uint8_t* HeifFile::GetSampleData(const Sample& sample) const
{
    // The subtraction is reached only when the offset is within the file, so it cannot wrap,
    // whereas offset plus size could. An empty sample right at the end of the file passes.
    if (sample.offset > m_size || sample.size > m_size - sample.offset) {
        VELKOR_THROW("A sample lies past the end of the file");
    }
    return m_data + sample.offset;
}

const Track* HeifFile::FindTrack(uint32_t id) const
{
    for (const Track& t : tracks) {
        if (t.id == id) {
            return &t;
        }
    }
    return nullptr;
}

// Returns null for an unknown ID; GetItem is the form that throws. The pointer leads into the
// items vector and lasts as long as that vector is unchanged.
const Item* HeifFile::FindItem(uint32_t id) const
{
    auto found = m_itemIndex.find(id);
    return found == m_itemIndex.end() ? nullptr : &items[found->second];
}

const Item& HeifFile::GetItem(uint32_t id) const
{
    const Item* item = FindItem(id);
    if (!item) {
        VELKOR_THROW("No item with ID " + std::to_string(id));
    }
    return *item;
}

const Item& HeifFile::GetPrimaryItem() const { return GetItem(primaryItemId); }

const EntityGroup* HeifFile::FindGroup(uint32_t id) const
{
    auto found = m_groupIndex.find(id);
    return found == m_groupIndex.end() ? nullptr : &groups[found->second];
}

// Checks the whole location of an item and returns its length in bytes. GetItemData and
// GetItemDataRun rely on these checks and compute addresses without repeating them. An item with
// no extents has size 0.
uint64_t HeifFile::GetItemDataSize(const Item& item) const
{
    if (!item.hasLocation) {
        VELKOR_THROW("Item " + std::to_string(item.id) + " has no location in 'iloc'");
    }
    if (item.dataReferenceIndex != 0) {
        VELKOR_THROW("Item " + std::to_string(item.id) + " lies in another file");
    }
    uint64_t size;
    // Selects the range that the extents are measured against: the whole file for method 0, the
    // payload of 'idat' for method 1.
    if (item.constructionMethod == 0) {
        size = m_size;
    } else if (item.constructionMethod == 1) {
        if (!m_hasIdat) {
            VELKOR_THROW("Item " + std::to_string(item.id) + " lies in 'idat' but there is no 'idat' box");
        }
        size = m_idatSize;
    } else {
        VELKOR_THROW_KIND(ErrorKind::Unsupported, "Unsupported 'iloc' construction method " + std::to_string(item.constructionMethod));
    }
    uint64_t total = 0;
    for (const Extent& e : item.extents) {
        uint64_t length = e.length;
        // An offset equal to the size is allowed and leaves nothing to read, and the subtractions
        // below depend on the offset not being larger.
        if (e.offset > size) {
            VELKOR_THROW("Item " + std::to_string(item.id) + " extent starts past the end of the data");
        }
        if (length == 0) {
            length = size - e.offset; // a zero length covers the rest of the data (ISO/IEC 14496-12 8.11.3.3)
        }
        if (length > size - e.offset) {
            VELKOR_THROW("Item " + std::to_string(item.id) + " extent runs past the end of the data");
        }
        total += length;
        // Extents may overlap, so each can be within bounds while their sum is far larger than the
        // file. Testing after every addition stops that sum early and limits what GetItemData can
        // be made to allocate.
        if (total > m_size) {
            VELKOR_THROW("Item " + std::to_string(item.id) + " is larger than the file");
        }
    }
    return total;
}

// Tells whether the item's data is one unbroken, non-empty run and, if so, where it starts in the
// file, so that it can be used in place. On false, size has been set but offset is left as it was.
bool HeifFile::GetItemDataRun(const Item& item, uint64_t& offset, uint64_t& size) const
{
    size = GetItemDataSize(item);
    if (item.extents.size() != 1 || size == 0) {
        return false;
    }
    // Extents in 'idat' are relative to its payload: with the payload at 408, an extent offset of
    // 16 gives 424.
    offset = (item.constructionMethod == 1 ? m_idatOffset : 0) + item.extents[0].offset;
    return true;
}

std::vector<uint8_t> HeifFile::GetItemData(const Item& item) const
{
    return GetItemData(item, UINT64_MAX);
}

// Joins the extents in order and returns at most maxBytes of them. A shorter item is returned
// whole, without an error.
std::vector<uint8_t> HeifFile::GetItemData(const Item& item, uint64_t maxBytes) const
{
    // Checked sizes first, so that the one allocation is made for them only.
    const uint64_t total = std::min(GetItemDataSize(item), maxBytes);
    const uint64_t base = item.constructionMethod == 1 ? m_idatOffset : 0;
    const uint64_t size = item.constructionMethod == 1 ? m_idatSize : m_size;
    std::vector<uint8_t> out;
    out.reserve(size_t(total));
    for (const Extent& e : item.extents) {
        if (out.size() == total) {
            break;
        }
        // Cuts the last extent needed down to the limit: with extents of 100 and 50 bytes and a
        // limit of 120, the second gives 20. A zero length again stands for the rest of the range,
        // as in GetItemDataSize.
        const uint64_t length = std::min(e.length == 0 ? size - e.offset : e.length, total - out.size());
        const uint8_t* p = m_data + base + e.offset;
        out.insert(out.end(), p, p + length);
    }
    return out;
}

const Property* HeifFile::FindProperty(const Item& item, uint32_t type) const
{
    const int slot = KnownPropertySlot(type);
    // Only for an item of this file (std::less orders any two pointers).
    const std::less<const Item*> before;
    // The index goes by position in items, so it serves only an Item that lives in that vector; a
    // copy held by the caller falls through to the scan, which gives the same answer from its own
    // associations. The size test rules out the index before IndexProperties has filled it.
    if (slot >= 0 && !items.empty() && !before(&item, items.data()) && before(&item, items.data() + items.size()) &&
        m_firstProperty.size() == items.size()) {
        const uint32_t first = m_firstProperty[size_t(&item - items.data())][size_t(slot)];
        return first == 0 ? nullptr : &properties[first - 1];
    }
    for (const PropertyAssociation& a : item.properties) {
        if (properties[a.index].type == type) {
            return &properties[a.index];
        }
    }
    return nullptr;
}

// Returns every transform in the order of association, including repeats, because rotating and
// then cropping differs from the reverse. FindProperty would give only the first of each type.
std::vector<const Property*> HeifFile::GetTransforms(const Item& item) const
{
    std::vector<const Property*> out;
    for (const PropertyAssociation& a : item.properties) {
        uint32_t t = properties[a.index].type;
        if (t == MakeFourCC("irot") || t == MakeFourCC("imir") || t == MakeFourCC("clap")) {
            out.push_back(&properties[a.index]);
        }
    }
    return out;
}

// Answers which items point at this one: with 'thmb' it gives the thumbnails of the image. The
// result is a copy, and is empty if there are none.
std::vector<uint32_t> HeifFile::GetReferencingItems(uint32_t id, uint32_t referenceType) const
{
    auto found = m_referencedBy.find(ReferenceKey(referenceType, id));
    return found == m_referencedBy.end() ? std::vector<uint32_t>() : found->second;
}

// Covers coded images as well as derived ones such as 'grid' and 'iovl'. Types not listed, 'mime'
// among them, are never reported by GetTopLevelImages.
bool HeifFile::IsImageType(uint32_t type)
{
    switch (type) {
    case MakeFourCC("hvc1"):
    case MakeFourCC("grid"):
    case MakeFourCC("iden"):
    case MakeFourCC("iovl"):
    case MakeFourCC("tmap"):
    case MakeFourCC("av01"):
    case MakeFourCC("jpeg"):
    case MakeFourCC("avc1"):
    case MakeFourCC("vvc1"):
    case MakeFourCC("unci"):
    case MakeFourCC("j2k1"):
        return true;
    default:
        return false;
    }
}

std::vector<uint32_t> HeifFile::GetTopLevelImages() const
{
    std::vector<uint32_t> out;
    for (const Item& item : items) {
        // Thumbnails and auxiliary images point at their master image, so their own references
        // give them away. Tiles of a grid hold no such reference and are left out only if they are
        // flagged as hidden.
        bool dependent = item.references.count(MakeFourCC("thmb")) || item.references.count(MakeFourCC("auxl"));
        if (IsImageType(item.type) && !item.hidden && !dependent) {
            out.push_back(item.id);
        }
    }
    return out;
}

} // namespace Heif
} // namespace Velkor

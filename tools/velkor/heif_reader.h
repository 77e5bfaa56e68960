#pragma once

// A bounded reader of HEIF files: the ISO/IEC 14496-12 boxes and the
// ISO/IEC 23008-12 item structure needed to find the coded data of an image
// item and the properties that describe it. Every size, count and offset is
// checked against the bytes that are actually there; a malformed file throws
// Velkor::Exception with a message naming what was wrong.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Velkor {
namespace Tool {

// Limits on what a file may declare, so that a hostile count cannot make the
// reader allocate without end.
// The reader walks a fixed box hierarchy (file, meta, iprp, ipco) and never
// recurses on what a file declares, so nesting cannot grow its stack.
constexpr uint64_t MAX_ITEMS = 65536;
constexpr uint64_t MAX_EXTENTS_PER_ITEM = 65536;
constexpr uint64_t MAX_PROPERTIES = 65536;
constexpr uint64_t MAX_GRID_TILES = 65536;

std::string FourCCToString(uint32_t fourcc);
constexpr uint32_t MakeFourCC(const char (&s)[5])
{
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

// ISO/IEC 14496-15 8.3.3.1 HEVCDecoderConfigurationRecord, the fields the
// tool reports and the record's raw bytes.
struct HvcCSummary {
    uint8_t configurationVersion = 0;
    uint8_t general_profile_space = 0;
    uint8_t general_tier_flag = 0;
    uint8_t general_profile_idc = 0;
    uint8_t general_level_idc = 0;
    uint8_t chroma_format_idc = 0;
    uint8_t bit_depth_luma = 0;   // bitDepthLumaMinus8 + 8
    uint8_t bit_depth_chroma = 0; // bitDepthChromaMinus8 + 8
    uint8_t nal_length_size = 0;  // lengthSizeMinusOne + 1
    // NAL unit type and number of units of each array.
    std::vector<std::pair<uint8_t, uint32_t>> arrays;
};

struct Extent {
    uint64_t offset = 0; // absolute in the file (method 0) or in idat (method 1)
    uint64_t length = 0;
};

// One entry of the ItemPropertyContainerBox, kept in container order.
struct Property {
    uint32_t type = 0;
    std::vector<uint8_t> hvcC; // raw record, for type hvcC
    HvcCSummary hvcCSummary;
    uint32_t ispeWidth = 0, ispeHeight = 0;
    uint8_t irotAngle = 0; // anticlockwise rotation in units of 90 degrees
    uint8_t imirAxis = 0;  // 0: vertical axis (left-right flip), 1: horizontal axis (top-bottom flip)
    // clap: clean aperture width, height, horizontal and vertical offset as
    // fractions N / D; the offsets are signed.
    uint32_t clapWidthN = 0, clapWidthD = 0, clapHeightN = 0, clapHeightD = 0;
    int32_t clapHorizOffN = 0;
    uint32_t clapHorizOffD = 0;
    int32_t clapVertOffN = 0;
    uint32_t clapVertOffD = 0;
};

struct ImageGrid {
    uint32_t rows = 0;    // rows_minus_one + 1
    uint32_t columns = 0; // columns_minus_one + 1
    uint32_t outputWidth = 0;
    uint32_t outputHeight = 0;
};

struct Item {
    uint32_t id = 0;
    uint32_t type = 0; // item_type four-character code
    std::string name;
    std::string contentType;
    bool hidden = false; // infe flags bit 0
    uint8_t constructionMethod = 0;
    uint16_t dataReferenceIndex = 0;
    std::vector<Extent> extents;
    bool hasLocation = false;
    // Indices (0-based) into HeifFile::properties in association order, and
    // whether each is essential.
    std::vector<std::pair<uint32_t, bool>> properties;
    // Outgoing references by type, in file order.
    std::map<uint32_t, std::vector<uint32_t>> references;
};

// The parsed structure of a HEIF file. Holds a pointer to the file bytes; the
// caller keeps them alive.
class HeifFile {
public:
    // Parses the file; throws Velkor::Exception when it is malformed.
    HeifFile(const uint8_t* data, size_t size);

    uint32_t majorBrand = 0;
    uint32_t minorVersion = 0;
    std::vector<uint32_t> compatibleBrands;
    uint32_t handlerType = 0;
    uint32_t primaryItemId = 0;
    std::vector<Item> items; // in iinf order
    std::vector<Property> properties;

    // Size of the whole file in bytes.
    uint64_t GetFileSize() const { return m_size; }

    const Item* FindItem(uint32_t id) const;
    const Item& GetItem(uint32_t id) const; // throws when missing
    const Item& GetPrimaryItem() const;
    // The item's coded data: its extents joined in order.
    std::vector<uint8_t> GetItemData(const Item& item) const;
    // The first associated property of that type, or null.
    const Property* FindProperty(const Item& item, uint32_t type) const;
    // Associated transform properties (irot, imir, clap) in association order.
    std::vector<const Property*> GetTransforms(const Item& item) const;
    // The grid item's ImageGrid payload (ISO/IEC 23008-12 6.6.2.3.2).
    ImageGrid GetGrid(const Item& item) const;
    // The grid's tiles: its dimg references in tile order, checked to be
    // rows x columns hvc1 items.
    std::vector<const Item*> GetGridTiles(const Item& item) const;
    // Image items that are not hidden and not thumbnails or auxiliary images
    // of another item, in iinf order: what viewers list as the file's images
    // (inputs of a derived image are left out by being hidden).
    std::vector<uint32_t> GetTopLevelImages() const;

private:
    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_idatOffset = 0;
    uint64_t m_idatSize = 0;
    bool m_hasIdat = false;
};

// Parses an hvcC record; throws when it is truncated.
HvcCSummary ParseHvcC(const uint8_t* data, size_t size);

} // namespace Tool
} // namespace Velkor

#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Core/Exception.h"
#include "commands.h"
#include "heif_reader.h"

namespace Velkor {
namespace Tool {

namespace {

using nlohmann::json;

const char* ChromaName(uint8_t chromaFormatIdc)
{
    switch (chromaFormatIdc) {
    case 0: return "4:0:0";
    case 1: return "4:2:0";
    case 2: return "4:2:2";
    default: return "4:4:4";
    }
}

const char* NaluTypeName(uint8_t type)
{
    switch (type) {
    case 32: return "VPS";
    case 33: return "SPS";
    case 34: return "PPS";
    case 39: return "prefix SEI";
    case 40: return "suffix SEI";
    default: return "other";
    }
}

json HvcCJson(const HvcCSummary& s)
{
    json arrays = json::array();
    for (const auto& a : s.arrays) {
        arrays.push_back({{"nal_unit_type", a.first}, {"name", NaluTypeName(a.first)}, {"count", a.second}});
    }
    return {{"configuration_version", s.configurationVersion},
            {"general_profile_space", s.general_profile_space},
            {"general_tier_flag", s.general_tier_flag},
            {"general_profile_idc", s.general_profile_idc},
            {"general_level_idc", s.general_level_idc},
            {"chroma_format_idc", s.chroma_format_idc},
            {"chroma_format", ChromaName(s.chroma_format_idc)},
            {"bit_depth_luma", s.bit_depth_luma},
            {"bit_depth_chroma", s.bit_depth_chroma},
            {"nal_length_size", s.nal_length_size},
            {"arrays", arrays}};
}

json TransformJson(const Property& p)
{
    if (p.type == MakeFourCC("irot")) {
        return {{"type", "irot"}, {"angle_anticlockwise", 90 * p.irotAngle}};
    }
    if (p.type == MakeFourCC("imir")) {
        return {{"type", "imir"}, {"axis", p.imirAxis}, {"flip", p.imirAxis == 0 ? "left-right" : "top-bottom"}};
    }
    return {{"type", "clap"},
            {"width", {p.clapWidthN, p.clapWidthD}},
            {"height", {p.clapHeightN, p.clapHeightD}},
            {"horizontal_offset", {p.clapHorizOffN, p.clapHorizOffD}},
            {"vertical_offset", {p.clapVertOffN, p.clapVertOffD}}};
}

json ItemJson(const HeifFile& file, const Item& item)
{
    json j = {{"id", item.id}, {"type", FourCCToString(item.type)}, {"name", item.name}, {"hidden", item.hidden},
              {"primary", item.id == file.primaryItemId}};
    if (!item.contentType.empty()) {
        j["content_type"] = item.contentType;
    }
    if (item.hasLocation) {
        uint64_t bytes = 0;
        for (const Extent& e : item.extents) {
            bytes += e.length;
        }
        j["construction_method"] = item.constructionMethod;
        j["extents"] = item.extents.size();
        j["size"] = bytes;
    }
    if (const Property* ispe = file.FindProperty(item, MakeFourCC("ispe"))) {
        j["width"] = ispe->ispeWidth;
        j["height"] = ispe->ispeHeight;
    }
    if (const Property* hvcC = file.FindProperty(item, MakeFourCC("hvcC"))) {
        j["hvcC"] = HvcCJson(hvcC->hvcCSummary);
    }
    json transforms = json::array();
    for (const Property* t : file.GetTransforms(item)) {
        transforms.push_back(TransformJson(*t));
    }
    if (!transforms.empty()) {
        j["transforms"] = transforms;
    }
    json refs = json::object();
    for (const auto& r : item.references) {
        refs[FourCCToString(r.first)] = r.second;
    }
    if (!refs.empty()) {
        j["references"] = refs;
    }
    if (item.type == MakeFourCC("grid")) {
        ImageGrid g = file.GetGrid(item);
        std::vector<const Item*> tiles = file.GetGridTiles(item);
        json grid = {{"rows", g.rows},
                     {"columns", g.columns},
                     {"output_width", g.outputWidth},
                     {"output_height", g.outputHeight},
                     {"tile_count", tiles.size()}};
        if (const Property* ispe = file.FindProperty(*tiles[0], MakeFourCC("ispe"))) {
            grid["tile_width"] = ispe->ispeWidth;
            grid["tile_height"] = ispe->ispeHeight;
        }
        if (const Property* hvcC = file.FindProperty(*tiles[0], MakeFourCC("hvcC"))) {
            grid["tile_hvcC"] = HvcCJson(hvcC->hvcCSummary);
        }
        j["grid"] = grid;
    }
    return j;
}

json FileJson(const std::string& path, const HeifFile& file)
{
    json brands = json::array();
    for (uint32_t b : file.compatibleBrands) {
        brands.push_back(FourCCToString(b));
    }
    json items = json::array();
    for (const Item& item : file.items) {
        items.push_back(ItemJson(file, item));
    }
    return {{"file", path},
            {"major_brand", FourCCToString(file.majorBrand)},
            {"minor_version", file.minorVersion},
            {"compatible_brands", brands},
            {"primary_item", file.primaryItemId},
            {"top_level_images", file.GetTopLevelImages()},
            {"items", items}};
}

std::string HvcCText(const json& h)
{
    std::ostringstream s;
    s << "HEVC profile " << h["general_profile_idc"].get<int>() << (h["general_tier_flag"].get<int>() ? " high" : " main")
      << " tier, level " << h["general_level_idc"].get<int>() / 30.0 << ", " << h["chroma_format"].get<std::string>()
      << ", " << h["bit_depth_luma"].get<int>() << "-bit, " << h["nal_length_size"].get<int>()
      << "-byte NAL lengths, parameter sets:";
    for (const json& a : h["arrays"]) {
        s << " " << a["count"].get<int>() << " " << a["name"].get<std::string>();
    }
    return s.str();
}

void PrintText(const json& j)
{
    std::cout << "File: " << j["file"].get<std::string>() << "\n";
    std::cout << "Brands: major '" << j["major_brand"].get<std::string>() << "', compatible";
    for (const json& b : j["compatible_brands"]) {
        std::cout << " '" << b.get<std::string>() << "'";
    }
    std::cout << "\nPrimary item: " << j["primary_item"] << "\n";
    std::cout << "Items: " << j["items"].size() << "\n";
    for (const json& item : j["items"]) {
        std::cout << "  item " << item["id"] << ": '" << item["type"].get<std::string>() << "'";
        if (!item["name"].get<std::string>().empty()) {
            std::cout << " \"" << item["name"].get<std::string>() << "\"";
        }
        if (item["primary"].get<bool>()) {
            std::cout << " primary";
        }
        if (item["hidden"].get<bool>()) {
            std::cout << " hidden";
        }
        if (item.contains("width")) {
            std::cout << ", " << item["width"] << "x" << item["height"];
        }
        if (item.contains("size")) {
            std::cout << ", " << item["size"] << " bytes";
        }
        std::cout << "\n";
        if (item.contains("grid")) {
            const json& g = item["grid"];
            std::cout << "    grid: " << g["rows"] << " rows x " << g["columns"] << " columns, " << g["tile_count"]
                      << " tiles";
            if (g.contains("tile_width")) {
                std::cout << " of " << g["tile_width"] << "x" << g["tile_height"];
            }
            std::cout << ", output " << g["output_width"] << "x" << g["output_height"] << "\n";
            if (g.contains("tile_hvcC")) {
                std::cout << "    tiles: " << HvcCText(g["tile_hvcC"]) << "\n";
            }
        }
        if (item.contains("hvcC") && !item.contains("grid")) {
            std::cout << "    " << HvcCText(item["hvcC"]) << "\n";
        }
        if (item.contains("transforms")) {
            std::cout << "    transforms:";
            for (const json& t : item["transforms"]) {
                std::string type = t["type"];
                if (type == "irot") {
                    std::cout << " rotate " << t["angle_anticlockwise"] << " anticlockwise;";
                } else if (type == "imir") {
                    std::cout << " mirror " << t["flip"].get<std::string>() << ";";
                } else {
                    std::cout << " clean aperture " << t["width"][0] << "/" << t["width"][1] << " x "
                              << t["height"][0] << "/" << t["height"][1] << " offset " << t["horizontal_offset"][0]
                              << "/" << t["horizontal_offset"][1] << ", " << t["vertical_offset"][0] << "/"
                              << t["vertical_offset"][1] << ";";
                }
            }
            std::cout << "\n";
        }
        if (item.contains("references")) {
            for (const auto& r : item["references"].items()) {
                std::cout << "    references '" << r.key() << "':";
                for (const json& id : r.value()) {
                    std::cout << " " << id;
                }
                std::cout << "\n";
            }
        }
    }
}

} // namespace

const char* const INFO_HELP =
    "Usage: velkor info [--json] IN.heic\n\n"
    "Lists the items of a HEIF file: their types, sizes and references, the grid\n"
    "layout and tile count, the tiles' HEVC configuration (hvcC) and the\n"
    "transforms (irot, imir, clap).\n\n"
    "Options:\n"
    "  --json         print the description as one JSON document\n"
    "  -v, --verbose  on failure, also print the call stack\n"
    "  -h, --help     show this help\n";

int RunInfo(const std::vector<std::string>& args)
{
    bool asJson = false;
    std::vector<std::string> paths;
    for (const std::string& a : args) {
        if (a == "--json") {
            asJson = true;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            throw UsageError("unknown option " + a);
        } else {
            paths.push_back(a);
        }
    }
    if (paths.size() != 1) {
        throw UsageError("expected one input file");
    }
    std::vector<uint8_t> data = ReadFile(paths[0]);
    HeifFile file(data.data(), data.size());
    json j = FileJson(paths[0], file);
    if (asJson) {
        std::cout << j.dump(2) << "\n";
    } else {
        PrintText(j);
    }
    return EXIT_OK;
}

} // namespace Tool
} // namespace Velkor

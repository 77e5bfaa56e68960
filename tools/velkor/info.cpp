#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Core/Exception.h"
#include "commands.h"
#include "Heif/HeifDemuxer.h"

namespace Velkor {
namespace Tool {

namespace {

using nlohmann::json;
using namespace Velkor::Heif;

// Text from the file (item names, content types) or the command line (the
// path) as valid UTF-8 without control characters: every byte that is not
// part of a valid UTF-8 sequence, and every control character, is written
// as \xNN, and a backslash as \\, so that JSON output never fails and the
// bytes can still be told apart.
std::string EscapeText(const std::string& in)
{
    std::string out;
    static const char hex[] = "0123456789ABCDEF";
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    for (size_t i = 0; i < in.size();) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // Length and the smallest code point of a sequence of that length
        // (shorter encodings are overlong, hence invalid).
        size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        uint32_t cp = n == 4 ? c & 7 : n == 3 ? c & 15 : c & 31;
        bool ok = n != 0 && i + n <= in.size();
        for (size_t k = 1; ok && k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(in[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        ok = ok && !(n == 3 && cp < 0x800) && !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
             !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!ok) {
            escape(c);
            ++i;
            continue;
        }
        out.append(in, i, n);
        i += n;
    }
    return out;
}

const char* AuxiliaryKindName(AuxiliaryKind kind)
{
    switch (kind) {
    case AuxiliaryKind::ALPHA: return "alpha";
    case AuxiliaryKind::DEPTH: return "depth";
    default: return "other";
    }
}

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
        return {{"type", "imir"}, {"mode", p.imirMode}, {"flip", p.imirMode == 0 ? "top-bottom" : "left-right"}};
    }
    return {{"type", "clap"},
            {"width", {p.clapWidthN, p.clapWidthD}},
            {"height", {p.clapHeightN, p.clapHeightD}},
            {"horizontal_offset", {p.clapHorizOffN, p.clapHorizOffD}},
            {"vertical_offset", {p.clapVertOffN, p.clapVertOffD}}};
}

json AssociationsJson(const HeifFile& file, const std::vector<PropertyAssociation>& associations)
{
    json out = json::array();
    for (const PropertyAssociation& a : associations) {
        out.push_back({{"type", FourCCToString(file.GetProperty(a).type)}, {"essential", a.essential}});
    }
    return out;
}

json GridJson(const HeifFile& file, const Item& item)
{
    ImageGrid g = ParseImageGrid(file.GetItemData(item));
    json grid = {{"rows", g.rows}, {"columns", g.columns}, {"output_width", g.outputWidth}, {"output_height", g.outputHeight}};
    auto refs = item.references.find(MakeFourCC("dimg"));
    const size_t count = refs == item.references.end() ? 0 : refs->second.size();
    grid["tile_count"] = count;
    if (count > 0) {
        if (const Item* tile = file.FindItem(refs->second[0])) {
            if (const Property* ispe = file.FindProperty(*tile, MakeFourCC("ispe"))) {
                grid["tile_width"] = ispe->ispeWidth;
                grid["tile_height"] = ispe->ispeHeight;
            }
            if (const Property* hvcC = file.FindProperty(*tile, MakeFourCC("hvcC"))) {
                grid["tile_hvcC"] = HvcCJson(hvcC->hvcCSummary);
            }
        }
    }
    return grid;
}

json OverlayJson(const HeifFile& file, const Item& item)
{
    auto refs = item.references.find(MakeFourCC("dimg"));
    const size_t count = refs == item.references.end() ? 0 : refs->second.size();
    ImageOverlay o = ParseImageOverlay(file.GetItemData(item), count);
    json offsets = json::array();
    for (const auto& off : o.offsets) {
        offsets.push_back({off.first, off.second});
    }
    return {{"output_width", o.outputWidth},
            {"output_height", o.outputHeight},
            {"fill_rgba16", {o.canvasFillValue[0], o.canvasFillValue[1], o.canvasFillValue[2], o.canvasFillValue[3]}},
            {"offsets", offsets}};
}

json ItemJson(const HeifFile& file, const Item& item)
{
    json j = {{"id", item.id}, {"type", FourCCToString(item.type)}, {"name", EscapeText(item.name)},
              {"hidden", item.hidden}, {"primary", item.id == file.primaryItemId}};
    if (!item.contentType.empty()) {
        j["content_type"] = EscapeText(item.contentType);
    }
    if (item.protectionIndex != 0) {
        j["protection_index"] = item.protectionIndex;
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
    if (!item.properties.empty()) {
        j["properties"] = AssociationsJson(file, item.properties);
    }
    if (const Property* ispe = file.FindProperty(item, MakeFourCC("ispe"))) {
        j["width"] = ispe->ispeWidth;
        j["height"] = ispe->ispeHeight;
    }
    if (const Property* hvcC = file.FindProperty(item, MakeFourCC("hvcC"))) {
        j["hvcC"] = HvcCJson(hvcC->hvcCSummary);
    }
    if (const Property* pixi = file.FindProperty(item, MakeFourCC("pixi"))) {
        j["bits_per_channel"] = pixi->pixiBitsPerChannel;
    }
    json colour = json::object();
    for (const PropertyAssociation& a : item.properties) {
        const Property& p = file.GetProperty(a);
        if (p.type != MakeFourCC("colr")) {
            continue;
        }
        if (p.colourType == MakeFourCC("nclx")) {
            colour["nclx"] = {{"colour_primaries", p.nclx.colour_primaries},
                              {"transfer_characteristics", p.nclx.transfer_characteristics},
                              {"matrix_coefficients", p.nclx.matrix_coefficients},
                              {"full_range", p.nclx.full_range_flag}};
        } else if (!p.icc.empty()) {
            colour["icc"] = {{"type", FourCCToString(p.colourType)}, {"size", p.icc.size()}};
        }
    }
    if (!colour.empty()) {
        j["colour"] = colour;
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
    if (const Property* auxC = file.FindProperty(item, MakeFourCC("auxC"))) {
        j["auxiliary"] = {{"type", EscapeText(auxC->auxType)}, {"kind", AuxiliaryKindName(ClassifyAuxiliaryType(auxC->auxType))}};
    }
    if (HeifFile::IsImageType(item.type)) {
        json aux = json::array();
        for (const AuxiliaryImage& a : GetAuxiliaryImages(file, item.id)) {
            aux.push_back({{"id", a.itemId}, {"type", EscapeText(a.type)}, {"kind", AuxiliaryKindName(a.kind)}});
        }
        if (!aux.empty()) {
            j["auxiliary_images"] = aux;
        }
        std::vector<uint32_t> thumbnails = GetThumbnails(file, item.id);
        if (!thumbnails.empty()) {
            j["thumbnails"] = thumbnails;
        }
        ImageMetadata m = GetMetadata(file, item.id);
        if (!m.exif.empty() || !m.xmp.empty() || !m.other.empty()) {
            j["metadata"] = {{"exif", m.exif}, {"xmp", m.xmp}, {"other", m.other}};
        }
    }
    // The derived image's own description; a payload that cannot be read is
    // reported, not fatal: info lists what it can parse.
    try {
        if (item.type == MakeFourCC("grid")) {
            j["grid"] = GridJson(file, item);
        } else if (item.type == MakeFourCC("iovl")) {
            j["overlay"] = OverlayJson(file, item);
        }
    } catch (const Velkor::Exception& e) {
        j["error"] = Velkor::GetDescription(e);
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
    json groups = json::array();
    for (const EntityGroup& g : file.groups) {
        json group = {{"type", FourCCToString(g.type)}, {"id", g.id}, {"entities", g.entities}};
        if (!g.properties.empty()) {
            group["properties"] = AssociationsJson(file, g.properties);
        }
        groups.push_back(group);
    }
    json j = {{"file", EscapeText(path)},
              {"major_brand", FourCCToString(file.majorBrand)},
              {"minor_version", file.minorVersion},
              {"compatible_brands", brands},
              {"primary_item", file.primaryItemId},
              {"top_level_images", file.GetTopLevelImages()},
              {"items", items}};
    if (!groups.empty()) {
        j["entity_groups"] = groups;
    }
    if (file.hasTracks) {
        j["has_tracks"] = true;
    }
    return j;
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
        if (item.contains("protection_index")) {
            std::cout << " protected";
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
        if (item.contains("overlay")) {
            const json& o = item["overlay"];
            std::cout << "    overlay: " << o["offsets"].size() << " images on " << o["output_width"] << "x"
                      << o["output_height"] << ", fill RGBA " << o["fill_rgba16"][0] << "," << o["fill_rgba16"][1]
                      << "," << o["fill_rgba16"][2] << "," << o["fill_rgba16"][3] << " (16 bits)\n";
        }
        if (item.contains("error")) {
            std::cout << "    unreadable: " << item["error"].get<std::string>() << "\n";
        }
        if (item.contains("colour")) {
            const json& c = item["colour"];
            std::cout << "    colour:";
            if (c.contains("nclx")) {
                const json& n = c["nclx"];
                std::cout << " nclx primaries " << n["colour_primaries"] << ", transfer "
                          << n["transfer_characteristics"] << ", matrix " << n["matrix_coefficients"] << ", "
                          << (n["full_range"].get<bool>() ? "full" : "limited") << " range;";
            }
            if (c.contains("icc")) {
                std::cout << " ICC profile of " << c["icc"]["size"] << " bytes;";
            }
            std::cout << "\n";
        }
        if (item.contains("bits_per_channel")) {
            std::cout << "    bits per channel:";
            for (const json& b : item["bits_per_channel"]) {
                std::cout << " " << b;
            }
            std::cout << "\n";
        }
        if (item.contains("auxiliary")) {
            std::cout << "    auxiliary image (" << item["auxiliary"]["kind"].get<std::string>()
                      << "): " << item["auxiliary"]["type"].get<std::string>() << "\n";
        }
        if (item.contains("auxiliary_images")) {
            for (const json& a : item["auxiliary_images"]) {
                std::cout << "    " << a["kind"].get<std::string>() << " image: item " << a["id"] << "\n";
            }
        }
        if (item.contains("thumbnails")) {
            std::cout << "    thumbnails:";
            for (const json& id : item["thumbnails"]) {
                std::cout << " item " << id;
            }
            std::cout << "\n";
        }
        if (item.contains("metadata")) {
            const json& m = item["metadata"];
            std::cout << "    metadata: Exif " << (m["exif"].empty() ? "no" : "yes") << ", XMP "
                      << (m["xmp"].empty() ? "no" : "yes") << "\n";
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
    if (j.contains("entity_groups")) {
        std::cout << "Entity groups: " << j["entity_groups"].size() << "\n";
        for (const json& g : j["entity_groups"]) {
            std::cout << "  group " << g["id"] << ": '" << g["type"].get<std::string>() << "' of";
            for (const json& id : g["entities"]) {
                std::cout << " " << id;
            }
            std::cout << "\n";
        }
    }
}

} // namespace

const char* const INFO_HELP =
    "Usage: velkor info [--json] IN.heic\n\n"
    "Lists the items of a HEIF file: their types, sizes, properties and references,\n"
    "the grid layout and tile count, overlays, the HEVC configuration (hvcC), the\n"
    "transforms (irot, imir, clap), colour (nclx, ICC), bit depths (pixi), alpha,\n"
    "depth and other auxiliary images, thumbnails, Exif and XMP metadata and the\n"
    "entity groups. It only reads the file: it lists files it cannot decode too.\n\n"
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

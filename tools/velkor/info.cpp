/*
 * Describes one HEIF file on the standard output, as indented JSON or as plain text. RunInfo reads
 * the file into memory, lets HeifFile parse those bytes and FindGainMaps ask the photo library
 * about HDR gain maps, then hands the results to FileJson or PrintText. The two outputs are built
 * apart: the Json functions return values that their callers merge into one document, while the
 * Text functions append to a shared TextOut, so a change to what is reported usually has to be
 * made in both. An unreadable grid or overlay payload, avcC record or track is caught where it is
 * met and reported in place, and the listing goes on.
 */
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "Core/Exception.h"
#include "commands.h"
#include "Heif/HeifDemuxer.h"
#include "Core/Files.h"
#include "velkor/photo.h"
#include "velkor/photo/Photo.h"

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
    // The input is taken one character at a time, and a step that rejects a byte moves on by that
    // single byte. The byte after a broken sequence is therefore judged on its own: C3 followed by
    // 'A' gives \xC3 and then a plain A.
    std::string out;
    static const char hex[] = "0123456789ABCDEF";
    // Writes one byte as four characters, the high half first: 0x1B gives \x1B. The parameter has
    // to be unsigned, since a negative char would index outside the digit table.
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    for (size_t i = 0; i < in.size();) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        // Doubling the backslash keeps the escapes unambiguous: a name that really contains the
        // four characters \x41 comes out as \\x41, which cannot be mistaken for an escaped byte.
        if (c == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        // A newline in an item name becomes \x0A here, so it cannot split a line of the text
        // output.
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
        // Keeps the payload bits of the lead byte: three for a sequence of four bytes, four for
        // three, five for two. For C3 A9 this starts at 3, and the loop below makes it (3 << 6) |
        // 0x29 = 0xE9. With n == 0 the value is meaningless, but ok is already false then.
        uint32_t cp = n == 4 ? c & 7 : n == 3 ? c & 15 : c & 31;
        // A sequence cut off by the end of the string fails here, before the loop could read past
        // it.
        bool ok = n != 0 && i + n <= in.size();
        for (size_t k = 1; ok && k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(in[i + k]);
            ok = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms decode to a value that a shorter sequence could hold: E0 80 80 gives 0,
        // below 0x800. Two-byte overlongs need no test, because lead bytes C0 and C1 were refused
        // above. The upper bound matters for F4, which can still reach 0x110000, and the last test
        // refuses the UTF-16 surrogates, such as ED A0 80 for 0xD800.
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

// The photo library's names of the demuxer's values.
const char* AuxiliaryKindName(AuxiliaryKind kind)
{
    // Two enumerations share the name AuxiliaryKind, the demuxer's and the photo library's.
    // Mapping one to the other, instead of spelling the words here, keeps the tool's wording equal
    // to the library's. A kind other than alpha and depth reads as the library's Other.
    switch (kind) {
    case AuxiliaryKind::ALPHA: return Photo::Name(Photo::AuxiliaryKind::Alpha);
    case AuxiliaryKind::DEPTH: return Photo::Name(Photo::AuxiliaryKind::Depth);
    default: return Photo::Name(Photo::AuxiliaryKind::Other);
    }
}

// Takes the numbering of HEVC's chroma_format_idc, where the default stands for 3. The AV1
// functions cast their ChromaFormat() to the same numbering, so both codecs get their names here.
const char* ChromaName(uint8_t chromaFormatIdc)
{
    switch (chromaFormatIdc) {
    case 0: return Photo::Name(Photo::Chroma::Monochrome);
    case 1: return Photo::Name(Photo::Chroma::Yuv420);
    case 2: return Photo::Name(Photo::Chroma::Yuv422);
    default: return Photo::Name(Photo::Chroma::Yuv444);
    }
}

// These are HEVC's nal_unit_type numbers, so the function suits the arrays of an hvcC record and
// not AVC, where an SPS is type 7. For a type that reads "other" the JSON still gives the number
// beside the name, while the text output shows the name and count alone.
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

// Serves items, the first tile of a grid and the first sample entry of a track. The values go out
// as the summary holds them, so general_level_idc stays 93 here where HvcCText prints level 3.1.
// Starting from json::array() makes a record without arrays give [] instead of null.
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

// AV1's seq_level_idx as the level it names (AV1 Annex A.3): 2.0 to 7.3,
// 31 for no level.
std::string Av1Level(uint8_t idx)
{
    // The upper bits count from major level 2 and the low two bits are the minor level: 13 gives 2
    // + 3 and 1, hence "5.1". The value 31 has to be caught first, as the same arithmetic would
    // turn it into "9.3".
    return idx == 31 ? "max" : std::to_string(2 + (idx >> 2)) + "." + std::to_string(idx & 3);
}

// Puts derived values (level, bit_depth, chroma_format) beside the raw fields they come from, so a
// reader can compare the two. Marker and version are given whatever they are; ConfigurationText
// prints them only when one of them is not 1.
json Av1CJson(const Av1CSummary& s)
{
    return {{"marker", s.marker},
            {"version", s.version},
            {"seq_profile", s.seq_profile},
            {"seq_level_idx_0", s.seq_level_idx_0},
            {"level", Av1Level(s.seq_level_idx_0)},
            {"seq_tier_0", s.seq_tier_0},
            {"high_bitdepth", s.high_bitdepth},
            {"twelve_bit", s.twelve_bit},
            {"bit_depth", s.BitDepth()},
            {"monochrome", s.monochrome},
            {"chroma_subsampling_x", s.chroma_subsampling_x},
            {"chroma_subsampling_y", s.chroma_subsampling_y},
            {"chroma_format", ChromaName(uint8_t(s.ChromaFormat()))},
            {"chroma_sample_position", s.chroma_sample_position},
            {"initial_presentation_delay_present", s.initial_presentation_delay_present},
            {"initial_presentation_delay_minus_one", s.initial_presentation_delay_minus_one},
            {"config_obus_size", s.configOBUsSize}};
}

// Gives AVCLevelIndication as stored, ten times the level: 31 here is level 3.1 in the text
// output.
json AvcCJson(const AvcCSummary& s)
{
    return {{"configuration_version", s.configurationVersion},
            {"AVCProfileIndication", s.AVCProfileIndication},
            {"profile_compatibility", s.profile_compatibility},
            {"AVCLevelIndication", s.AVCLevelIndication},
            {"nal_length_size", s.nal_length_size},
            {"numOfSequenceParameterSets", s.numOfSequenceParameterSets},
            {"numOfPictureParameterSets", s.numOfPictureParameterSets}};
}

// The decoder configuration of a coded item, by the name of its property:
// hvcC, av1C, avcC (an "error" where it cannot be read), jpgC (its size),
// and AV1's layer properties a1op, lsel and a1lx.
json ConfigurationJson(const HeifFile& file, const Item& item)
{
    // The tests are independent, not a chain of else branches, since an av1C item can carry a1op,
    // lsel and a1lx as well. Starting from an empty object matters to the callers, which loop over
    // the result: ItemJson copies its keys into the item, and GridJson does so with a "tile_"
    // prefix. An item without a configuration then simply adds no keys.
    json j = json::object();
    if (const Property* hvcC = file.FindProperty(item, MakeFourCC("hvcC"))) {
        j["hvcC"] = HvcCJson(hvcC->hvcCSummary);
    }
    if (const Property* av1C = file.FindProperty(item, MakeFourCC("av1C"))) {
        j["av1C"] = Av1CJson(av1C->av1CSummary);
    }
    if (const Property* avcC = file.FindProperty(item, MakeFourCC("avcC"))) {
        // The property holds the avcC record as raw bytes, so it is parsed here, unlike hvcC and
        // av1C whose summaries come with the property. Catching the exception on the spot limits
        // the damage of a bad record to this one entry.
        try {
            j["avcC"] = AvcCJson(ParseAvcC(avcC->avcC.data(), avcC->avcC.size()));
        } catch (const Velkor::Exception& e) {
            j["avcC"] = {{"error", Velkor::GetDescription(e)}};
        }
    }
    if (const Property* jpgC = file.FindProperty(item, MakeFourCC("jpgC"))) {
        j["jpgC"] = {{"size", jpgC->jpgC.size()}};
    }
    if (const Property* a1op = file.FindProperty(item, MakeFourCC("a1op"))) {
        j["a1op"] = {{"op_index", a1op->a1opIndex}};
    }
    if (const Property* lsel = file.FindProperty(item, MakeFourCC("lsel"))) {
        j["lsel"] = {{"layer_id", lsel->lselLayerId}};
    }
    if (const Property* a1lx = file.FindProperty(item, MakeFourCC("a1lx"))) {
        j["a1lx"] = {{"layer_size", {a1lx->a1lxLayerSize[0], a1lx->a1lxLayerSize[1], a1lx->a1lxLayerSize[2]}}};
    }
    return j;
}

// Whatever is neither irot nor imir is written as a clean aperture, so only properties from
// GetTransforms may be passed in. The angle is a count of quarter turns: 3 gives 270. The clap
// values stay [numerator, denominator] pairs, which keeps them exact and makes a zero denominator
// harmless here.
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

// Used for items and for entity groups. It follows the order of the associations, which for
// transforms is also the order in which they apply, and looks up the type of each property through
// the file.
json AssociationsJson(const HeifFile& file, const std::vector<PropertyAssociation>& associations)
{
    json out = json::array();
    for (const PropertyAssociation& a : associations) {
        out.push_back({{"type", FourCCToString(file.GetProperty(a).type)}, {"essential", a.essential}});
    }
    return out;
}

// Rows, columns and output size come from the item's payload, the tile count from its dimg
// references. The two are not compared here, so a grid of 2 x 3 with five references shows a
// tile_count of 5. An exception from reading or parsing the payload passes to ItemJson, which
// turns it into the item's "error".
json GridJson(const HeifFile& file, const Item& item)
{
    ImageGrid g = ParseImageGrid(file.GetItemData(item), item.id);
    json grid = {{"rows", g.rows}, {"columns", g.columns}, {"output_width", g.outputWidth}, {"output_height", g.outputHeight}};
    auto refs = item.references.find(MakeFourCC("dimg"));
    const size_t count = refs == item.references.end() ? 0 : refs->second.size();
    grid["tile_count"] = count;
    if (count > 0) {
        // The first tile stands for the rest: its size and configuration are reported as the
        // grid's. If its id names no item in the file, the tile keys are left out and the count
        // remains.
        if (const Item* tile = file.FindItem(refs->second[0])) {
            if (const Property* ispe = file.FindProperty(*tile, MakeFourCC("ispe"))) {
                grid["tile_width"] = ispe->ispeWidth;
                grid["tile_height"] = ispe->ispeHeight;
            }
            const json configuration = ConfigurationJson(file, *tile);
            for (auto config = configuration.begin(); config != configuration.end(); ++config) {
                // The prefix turns "hvcC" into "tile_hvcC", so the tile's configuration cannot be
                // taken for one of the grid item itself.
                grid["tile_" + config.key()] = config.value();
            }
        }
    }
    return grid;
}

// The overlay payload does not say how many images it places, so the number of dimg references is
// passed to the parser to tell it how many offsets to read. The offsets are in the order of those
// references, each written as a [horizontal, vertical] pair.
json OverlayJson(const HeifFile& file, const Item& item)
{
    auto refs = item.references.find(MakeFourCC("dimg"));
    const size_t count = refs == item.references.end() ? 0 : refs->second.size();
    ImageOverlay o = ParseImageOverlay(file.GetItemData(item), count, item.id);
    json offsets = json::array();
    for (const auto& off : o.offsets) {
        offsets.push_back({off.first, off.second});
    }
    return {{"output_width", o.outputWidth},
            {"output_height", o.outputHeight},
            {"fill_rgba16", {o.canvasFillValue[0], o.canvasFillValue[1], o.canvasFillValue[2], o.canvasFillValue[3]}},
            {"offsets", offsets}};
}

// The image shown as the file's primary image (GetPrimaryImage), 0 for a
// file without image items.
uint32_t ShownPrimary(const HeifFile& file) { return file.hasMeta ? GetPrimaryImage(file) : 0; }

// The gain maps of the file's images, by image item, from the photo
// library's description of them; none for a file without image items or
// without anything a gain map could be.
using GainMaps = std::map<uint32_t, Photo::GainMapInfo>;

// First looks for a sign of a gain map, a 'tmap' item or an auxiliary image of the hdrgainmap
// type, and returns early without one. Only then is the file opened a second time, by the photo
// library and from the same bytes, so an ordinary file does not pay for that. The result is keyed
// by the id of the image the gain map belongs to, which is how FileJson and PrintText look it up.
GainMaps FindGainMaps(const std::vector<uint8_t>& data, const HeifFile& file)
{
    GainMaps out;
    bool candidate = false;
    for (const Item& item : file.items) {
        const Property* auxC = file.FindProperty(item, MakeFourCC("auxC"));
        candidate = candidate || item.type == MakeFourCC("tmap") ||
                    (auxC && auxC->auxType == "urn:com:apple:photo:2020:aux:hdrgainmap");
    }
    if (!file.hasMeta || !candidate) {
        return out;
    }
    try {
        const std::unique_ptr<Photo::Photo> photo = Photo::Photo::OpenMemory(data.data(), data.size());
        for (const Photo::ImageInfo& image : photo->Images()) {
            // An image is kept when it has a gain map or when the library gives a reason why one
            // cannot be used, so that the reason is shown and not silently lost. The description
            // is copied into the map because photo is destroyed at the end of this block.
            if (image.gainMap.kind != Photo::GainMapKind::None || !image.gainMap.problem.empty()) {
                out[image.itemId] = image.gainMap;
            }
        }
    } catch (const Photo::Error&) {
        // What the library cannot open, info lists from the demuxer alone.
    }
    return out;
}

// An item id of 0 stands for no gain map item, and its size is then left out with it. Headroom and
// problem exclude each other: a reader finds "headroom_stops" only where the library reported no
// problem. The kind's name is looked up by number, so the enumeration and the library's table of
// names have to agree on the values.
json GainMapJson(const Photo::GainMapInfo& g)
{
    json j = {{"kind", velkor_name(VELKOR_NAMES_GAIN_MAP_KIND, int32_t(g.kind))}};
    if (g.itemId != 0) {
        j["item"] = g.itemId;
        j["width"] = g.width;
        j["height"] = g.height;
    }
    if (g.problem.empty()) {
        j["headroom_stops"] = g.headroomStops;
    } else {
        j["problem"] = EscapeText(g.problem);
    }
    if (g.kind == Photo::GainMapKind::Apple) {
        json apple = {{"hdr_gain_map_version", EscapeText(g.appleVersion)}};
        // A missing maker note leaves its key out, so that it can be told apart from a note whose
        // value is 0.
        if (g.hasMakerNote33) {
            apple["maker_note_33"] = g.makerNote33;
        }
        if (g.hasMakerNote48) {
            apple["maker_note_48"] = g.makerNote48;
        }
        j["apple"] = apple;
    }
    if (g.kind == Photo::GainMapKind::Iso) {
        j["tmap_item"] = g.toneMapItemId;
        const Photo::GainMapMetadata& m = g.metadata;
        // With a single channel only the first element of each array is written, so the lists in
        // "metadata" have one entry or three, in step with "multi_channel".
        const size_t channels = m.multiChannel ? 3 : 1;
        auto values = [&](const double* v) { return std::vector<double>(v, v + channels); };
        j["metadata"] = {{"minimum_version", m.minimumVersion},
                         {"writer_version", m.writerVersion},
                         {"multi_channel", m.multiChannel},
                         {"use_base_colour_space", m.useBaseColourSpace},
                         {"backward_direction", m.backwardDirection},
                         {"base_hdr_headroom", m.baseHdrHeadroom},
                         {"alternate_hdr_headroom", m.alternateHdrHeadroom},
                         {"gain_map_min", values(m.gainMapMin)},
                         {"gain_map_max", values(m.gainMapMax)},
                         {"gamma", values(m.gamma)},
                         {"base_offset", values(m.baseOffset)},
                         {"alternate_offset", values(m.alternateOffset)}};
    }
    return j;
}

// What the demuxer makes of a track: its frames, or why they cannot be
// decoded (the pixel budget is the decode's).
struct TrackFacts {
    // Holds usable data only while problem is empty; both callers test problem before they touch
    // it.
    SequencePlan plan;
    std::string problem;
};
// Tries to plan the track's decoding and keeps either the plan or the reason it failed, so a track
// that cannot be decoded does not stop the listing. The pixel limit is raised to the largest value
// because a big picture should still be described.
TrackFacts FactsOf(const HeifFile& file, const Track& t)
{
    TrackFacts f;
    try {
        DemuxLimits limits;
        limits.maxPixels = UINT64_MAX;
        f.plan = MakeSequencePlan(file, t.id, limits);
    } catch (const Exception& e) {
        const std::string d = GetDescription(e);
        // Keeps the first line of the description, since the text output gives a track one line.
        // Without a newline, find returns npos and substr keeps the whole string.
        f.problem = d.substr(0, d.find('\n'));
    }
    return f;
}

// Three decimals: a duration of 1500 at a timescale of 600 gives "2.500". A timescale of 0 gives
// "0.000" instead of a division by zero. The buffer is large enough for the extreme case, the
// largest 64-bit duration at a timescale of 1, which needs 20 digits, the point, three decimals
// and the terminator.
std::string Seconds(uint64_t duration, uint32_t timescale)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", timescale == 0 ? 0.0 : double(duration) / timescale);
    return text;
}

// Describes the track in two stages: first what its own fields say, which is there for undecodable
// tracks too, then what the decoding plan adds. A consumer should look at "decodable" before it
// expects frames, duration or frame rate.
json TrackJson(const HeifFile& file, const Track& t)
{
    json j = {{"id", t.id}, {"handler", FourCCToString(t.handlerType)}, {"samples", t.sampleCount}};
    if (t.sampleEntryType != 0) {
        j["sample_entry"] = FourCCToString(t.sampleEntryType);
    }
    if (t.width != 0 && t.height != 0) {
        j["width"] = t.width;
        j["height"] = t.height;
    }
    j["timescale"] = t.timescale;
    // The first sample entry's configuration record, as an item's.
    if (!t.sampleEntries.empty() && t.sampleEntries[0].configType != 0) {
        // Only the first sample entry is described, even where a track has several. Its record is
        // raw bytes and is parsed here for all three codecs, under the name of its box. A
        // configuration of another type adds no key, and a record that cannot be parsed gives an
        // "error" under its name.
        const SampleEntry& e = t.sampleEntries[0];
        const std::string name = FourCCToString(e.configType);
        try {
            if (e.configType == MakeFourCC("hvcC")) {
                j[name] = HvcCJson(ParseHvcC(e.config.data(), e.config.size()));
            } else if (e.configType == MakeFourCC("av1C")) {
                j[name] = Av1CJson(ParseAv1C(e.config.data(), e.config.size()));
            } else if (e.configType == MakeFourCC("avcC")) {
                j[name] = AvcCJson(ParseAvcC(e.config.data(), e.config.size()));
            }
        } catch (const Exception& ex) {
            j[name] = {{"error", GetDescription(ex)}};
        }
    }
    if (t.hasEdits) {
        j["edits"] = t.edits.size();
    }
    const TrackFacts f = FactsOf(file, t);
    j["decodable"] = f.problem.empty();
    if (!f.problem.empty()) {
        j["not_decodable_reason"] = f.problem;
        return j;
    }
    // Replaces the width and height that the track's own fields may have set above: for a
    // decodable track the size of the planned picture counts.
    j["width"] = f.plan.picture.width;
    j["height"] = f.plan.picture.height;
    j["frames"] = f.plan.frames.size();
    j["duration"] = f.plan.duration;
    j["duration_seconds"] = double(f.plan.duration) / f.plan.timescale;
    j["frame_rate"] = {f.plan.rateNum, f.plan.rateDen};
    // Counted over the samples of the track and not over the planned frames, so it belongs with
    // "samples" and should not be set against "frames".
    j["sync_samples"] = std::count_if(t.samples.begin(), t.samples.end(), [](const Sample& s) { return s.sync; });
    return j;
}

// Builds the JSON object of one item. Optional keys are left out when there is nothing to report,
// so a missing key means absent, not zero. The gain map is not added here: FileJson appends it to
// the finished object.
json ItemJson(const HeifFile& file, const Item& item, uint32_t primary)
{
    json j = {{"id", item.id}, {"type", FourCCToString(item.type)}, {"name", EscapeText(item.name)},
              {"hidden", item.hidden}, {"primary", item.id == primary}};
    if (!item.contentType.empty()) {
        j["content_type"] = EscapeText(item.contentType);
    }
    if (item.protectionIndex != 0) {
        j["protection_index"] = item.protectionIndex;
    }
    if (item.hasLocation) {
        uint64_t bytes = 0;
        // The size is the sum of the declared extent lengths, found without reading the data:
        // extents of 1000 and 500 bytes give 1500.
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
    // This is the size before the item's transforms. An image of 4032x3024 with a quarter turn is
    // still listed as 4032x3024, with the rotation under "transforms".
    if (const Property* ispe = file.FindProperty(item, MakeFourCC("ispe"))) {
        j["width"] = ispe->ispeWidth;
        j["height"] = ispe->ispeHeight;
    }
    // Merged into the item's own object, so the keys stand beside "width" and "height" and not in
    // an object of their own.
    const json configuration = ConfigurationJson(file, item);
    for (auto config = configuration.begin(); config != configuration.end(); ++config) {
        j[config.key()] = config.value();
    }
    if (const Property* pixi = file.FindProperty(item, MakeFourCC("pixi"))) {
        j["bits_per_channel"] = pixi->pixiBitsPerChannel;
    }
    json colour = json::object();
    // Walks the associations instead of calling FindProperty, which returns only the first match,
    // because an item may carry an nclx and an ICC profile in separate colr properties. A later
    // one of the same sort overwrites the earlier, and ItemText picks the same way.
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
    // Reference types whose printable names coincide share one key, and the last of them wins.
    for (const auto& r : item.references) {
        refs[FourCCToString(r.first)] = r.second;
    }
    if (!refs.empty()) {
        j["references"] = refs;
    }
    if (const Property* auxC = file.FindProperty(item, MakeFourCC("auxC"))) {
        j["auxiliary"] = {{"type", EscapeText(auxC->auxType)}, {"kind", AuxiliaryKindName(ClassifyAuxiliaryType(auxC->auxType))}};
    }
    // Auxiliary images, thumbnails and metadata are looked up for image items only; an Exif or XMP
    // item has none of its own to list.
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
        // The description is stored before the size check runs. A grid whose payload reads well
        // but whose 'ispe' disagrees with it therefore has both "grid" and "error".
        if (item.type == MakeFourCC("grid")) {
            j["grid"] = GridJson(file, item);
        } else if (item.type == MakeFourCC("iovl")) {
            j["overlay"] = OverlayJson(file, item);
        }
        if (item.type == MakeFourCC("grid") || item.type == MakeFourCC("iovl")) {
            DerivedImageSize(file, item); // its 'ispe' against its payload, as decode checks them
        }
    } catch (const Velkor::Exception& e) {
        j["error"] = Velkor::GetDescription(e);
    }
    return j;
}

// Assembles the whole document: items with their gain maps, entity groups and tracks. The shown
// primary image is worked out once and passed to each item, which marks itself by comparing ids.
json FileJson(const std::string& path, const HeifFile& file, const GainMaps& gainMaps)
{
    json brands = json::array();
    for (uint32_t b : file.compatibleBrands) {
        brands.push_back(FourCCToString(b));
    }
    const uint32_t primary = ShownPrimary(file);
    json items = json::array();
    for (const Item& item : file.items) {
        items.push_back(ItemJson(file, item, primary));
        const auto gainMap = gainMaps.find(item.id);
        if (gainMap != gainMaps.end()) {
            items.back()["gain_map"] = GainMapJson(gainMap->second);
        }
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
              {"top_level_images", file.GetTopLevelImages()},
              {"items", items}};
    // Without a 'meta' box there are no image items and the primary is 0, so no "primary_item" is
    // written. "pitm_item" appears only where the file names a different item than the one shown.
    if (file.hasMeta) {
        j["primary_item"] = primary;
        if (primary != file.primaryItemId) {
            j["pitm_item"] = file.primaryItemId; // a thumbnail of the image shown
        }
    }
    if (!groups.empty()) {
        j["entity_groups"] = groups;
    }
    // The flag alone decides: if it is set and there are no entries, "tracks" is an empty list.
    if (file.hasTracks) {
        j["has_tracks"] = true;
        json tracks = json::array();
        for (const Track& t : file.tracks) {
            tracks.push_back(TrackJson(file, t));
        }
        j["tracks"] = tracks;
    }
    return j;
}

// The text output, straight from the model: the same lines the JSON
// document would give, without building it. Text goes into one buffer that
// is written at the end (or whenever it grows past a megabyte).
class TextOut {
public:
    TextOut& operator<<(const std::string& s)
    {
        m_text += s;
        return *this;
    }
    TextOut& operator<<(const char* s)
    {
        m_text += s;
        return *this;
    }
    // Takes every integer type, and to_string promotes the small ones, so a uint8_t of 8 prints as
    // 8 where an ostream would write a control character. A plain char would print as its code
    // too, which is why single characters have to be put into a string first.
    template <class T, class = typename std::enable_if<std::is_integral<T>::value>::type>
    TextOut& operator<<(T v)
    {
        m_text += std::to_string(v);
        return *this;
    }
    TextOut& operator<<(double v)
    {
        char buffer[32];
        // Six significant digits without trailing zeros: 93 / 30.0 prints as 3.1 and 120 / 30.0 as
        // 4.
        std::snprintf(buffer, sizeof buffer, "%g", v); // what an ostream gives at its default precision
        m_text += buffer;
        return *this;
    }
    // PrintText calls this after each item, which limits the buffer to about 1 MiB plus the text
    // of one item. Once it has written, an exception from a later item leaves the earlier ones
    // printed.
    void FlushIfLarge()
    {
        if (m_text.size() > (1u << 20)) {
            Flush();
        }
    }
    // A short write counts as failure and throws. No destructor does this work: text still in the
    // buffer is lost unless Flush is called, so a throw before the first write leaves the standard
    // output empty.
    void Flush()
    {
        if (!m_text.empty() && std::fwrite(m_text.data(), 1, m_text.size(), stdout) != m_text.size()) {
            VELKOR_THROW("Can't write the standard output");
        }
        m_text.clear();
    }

private:
    std::string m_text;
};

// Writes the part of a line that follows the lead, and ConfigurationText adds the newline. HEVC
// stores thirty times the level, so 93 reads as 3.1. A usual record ends in "parameter sets: 1 VPS
// 1 SPS 1 PPS".
void HvcCText(TextOut& out, const HvcCSummary& s)
{
    out << "HEVC profile " << int(s.general_profile_idc) << (s.general_tier_flag ? " high" : " main")
        << " tier, level " << s.general_level_idc / 30.0 << ", " << ChromaName(s.chroma_format_idc) << ", "
        << int(s.bit_depth_luma) << "-bit, " << int(s.nal_length_size) << "-byte NAL lengths, parameter sets:";
    for (const auto& a : s.arrays) {
        out << " " << a.second << " " << NaluTypeName(a.first);
    }
}

// The decoder configuration of a coded item in one line after `lead`, or
// nothing when it has none.
void ConfigurationText(TextOut& out, const HeifFile& file, const Item& item, const char* lead)
{
    // The lead lets one function serve two places: plain indentation for the item's own
    // configuration and "    tiles: " for the first tile of a grid. Each configuration property
    // found writes its own line and its own newline.
    if (const Property* hvcC = file.FindProperty(item, MakeFourCC("hvcC"))) {
        out << lead;
        HvcCText(out, hvcC->hvcCSummary);
        out << "\n";
    }
    if (const Property* av1C = file.FindProperty(item, MakeFourCC("av1C"))) {
        const Av1CSummary& s = av1C->av1CSummary;
        out << lead << "AV1 profile " << s.seq_profile << (s.seq_tier_0 ? " high" : " main") << " tier, level "
            << Av1Level(s.seq_level_idx_0) << ", " << ChromaName(uint8_t(s.ChromaFormat())) << ", "
            << s.BitDepth() << "-bit, chroma sample position " << s.chroma_sample_position << ", "
            << s.configOBUsSize << " bytes of configuration OBUs";
        // The layer properties extend the AV1 line, so they are shown only together with an av1C
        // property; the JSON lists them by themselves.
        if (const Property* a1op = file.FindProperty(item, MakeFourCC("a1op"))) {
            out << ", operating point " << a1op->a1opIndex << " ('a1op')";
        }
        if (const Property* lsel = file.FindProperty(item, MakeFourCC("lsel"))) {
            out << ", layer " << lsel->lselLayerId << " ('lsel')";
        }
        if (const Property* a1lx = file.FindProperty(item, MakeFourCC("a1lx"))) {
            out << ", layer sizes " << a1lx->a1lxLayerSize[0] << " " << a1lx->a1lxLayerSize[1] << " "
                << a1lx->a1lxLayerSize[2] << " ('a1lx')";
        }
        // Both fields are 1 in a regular record, so they are mentioned only when one of them
        // differs.
        if (s.marker != 1 || s.version != 1) {
            out << " (marker " << s.marker << ", version " << s.version << ")";
        }
        out << "\n";
    }
    if (const Property* avcC = file.FindProperty(item, MakeFourCC("avcC"))) {
        // The lead is written before the parse and the newline after the try block, so a record
        // that cannot be read still makes one complete line. Parsing finishes before any of the
        // AVC text goes out, so the two messages never mix.
        out << lead;
        try {
            const AvcCSummary s = ParseAvcC(avcC->avcC.data(), avcC->avcC.size());
            out << "AVC profile " << s.AVCProfileIndication << ", level " << s.AVCLevelIndication / 10.0 << ", "
                << s.nal_length_size << "-byte NAL lengths, parameter sets: " << s.numOfSequenceParameterSets
                << " SPS " << s.numOfPictureParameterSets << " PPS";
        } catch (const Velkor::Exception& e) {
            out << "AVC configuration that cannot be read: " << Velkor::GetDescription(e);
        }
        out << "\n";
    }
    if (const Property* jpgC = file.FindProperty(item, MakeFourCC("jpgC"))) {
        out << lead << "JPEG tables ('jpgC'): " << jpgC->jpgC.size() << " bytes\n";
    }
}

// Writes the item's heading line and then an indented line for each further fact. Failures of the
// derived image payload are held in error and printed once, after the transforms and the overlay,
// so they cannot land in the middle of another line.
void ItemText(TextOut& out, const HeifFile& file, const Item& item, uint32_t primary)
{
    out << "  item " << item.id << ": '" << FourCCToString(item.type) << "'";
    const std::string name = EscapeText(item.name);
    if (!name.empty()) {
        out << " \"" << name << "\"";
    }
    if (item.id == primary) {
        out << " primary";
    }
    if (item.hidden) {
        out << " hidden";
    }
    if (item.protectionIndex != 0) {
        out << " protected";
    }
    if (const Property* ispe = file.FindProperty(item, MakeFourCC("ispe"))) {
        out << ", " << ispe->ispeWidth << "x" << ispe->ispeHeight;
    }
    if (item.hasLocation) {
        uint64_t bytes = 0;
        for (const Extent& e : item.extents) {
            bytes += e.length;
        }
        out << ", " << bytes << " bytes";
    }
    out << "\n";

    // The derived image's own description; a payload that cannot be read is
    // reported, not fatal.
    std::string error;
    // Set once the grid payload has been parsed. From then on the configuration shown is that of
    // the tiles; otherwise the item's own is printed below, and this also holds for a grid item
    // whose payload failed.
    bool grid = false;
    try {
        if (item.type == MakeFourCC("grid")) {
            const ImageGrid g = ParseImageGrid(file.GetItemData(item), item.id);
            grid = true;
            auto refs = item.references.find(MakeFourCC("dimg"));
            const size_t count = refs == item.references.end() ? 0 : refs->second.size();
            out << "    grid: " << g.rows << " rows x " << g.columns << " columns, " << count << " tiles";
            // As in GridJson the first tile speaks for all, and a reference to an item that is not
            // there just leaves out the tile size and configuration.
            const Item* tile = count > 0 ? file.FindItem(refs->second[0]) : nullptr;
            const Property* ispe = tile ? file.FindProperty(*tile, MakeFourCC("ispe")) : nullptr;
            if (ispe) {
                out << " of " << ispe->ispeWidth << "x" << ispe->ispeHeight;
            }
            out << ", output " << g.outputWidth << "x" << g.outputHeight << "\n";
            if (tile) {
                ConfigurationText(out, file, *tile, "    tiles: ");
            }
            DerivedImageSize(file, item); // its 'ispe' against its payload, as decode checks them
        }
    } catch (const Velkor::Exception& e) {
        error = Velkor::GetDescription(e);
    }
    if (!grid) {
        ConfigurationText(out, file, item, "    ");
    }
    const std::vector<const Property*> transforms = file.GetTransforms(item);
    if (!transforms.empty()) {
        out << "    transforms:";
        for (const Property* t : transforms) {
            if (t->type == MakeFourCC("irot")) {
                out << " rotate " << 90 * int(t->irotAngle) << " anticlockwise;";
            } else if (t->type == MakeFourCC("imir")) {
                out << " mirror " << (t->imirMode == 0 ? "top-bottom" : "left-right") << ";";
            } else {
                out << " clean aperture " << t->clapWidthN << "/" << t->clapWidthD << " x " << t->clapHeightN << "/"
                    << t->clapHeightD << " offset " << t->clapHorizOffN << "/" << t->clapHorizOffD << ", "
                    << t->clapVertOffN << "/" << t->clapVertOffD << ";";
            }
        }
        out << "\n";
    }
    if (error.empty() && item.type == MakeFourCC("iovl")) {
        try {
            auto refs = item.references.find(MakeFourCC("dimg"));
            const size_t count = refs == item.references.end() ? 0 : refs->second.size();
            // Parsed before anything is written, so a bad payload yields only the "unreadable"
            // line. If only the size check after it fails, the overlay line stays and the
            // "unreadable" line follows.
            const ImageOverlay o = ParseImageOverlay(file.GetItemData(item), count, item.id);
            out << "    overlay: " << o.offsets.size() << " images on " << o.outputWidth << "x" << o.outputHeight
                << ", fill RGBA " << o.canvasFillValue[0] << "," << o.canvasFillValue[1] << ","
                << o.canvasFillValue[2] << "," << o.canvasFillValue[3] << " (16 bits)\n";
            DerivedImageSize(file, item);
        } catch (const Velkor::Exception& e) {
            error = Velkor::GetDescription(e);
        }
    }
    if (!error.empty()) {
        out << "    unreadable: " << error << "\n";
    }
    // The last nclx, and the last ICC profile, of the item's colr boxes.
    const Property* nclx = nullptr;
    const Property* icc = nullptr;
    for (const PropertyAssociation& a : item.properties) {
        const Property& p = file.GetProperty(a);
        if (p.type != MakeFourCC("colr")) {
            continue;
        }
        if (p.colourType == MakeFourCC("nclx")) {
            nclx = &p;
        } else if (!p.icc.empty()) {
            icc = &p;
        }
    }
    if (nclx || icc) {
        out << "    colour:";
        if (nclx) {
            out << " nclx primaries " << nclx->nclx.colour_primaries << ", transfer "
                << nclx->nclx.transfer_characteristics << ", matrix " << nclx->nclx.matrix_coefficients << ", "
                << (nclx->nclx.full_range_flag ? "full" : "limited") << " range;";
        }
        if (icc) {
            out << " ICC profile of " << icc->icc.size() << " bytes;";
        }
        out << "\n";
    }
    if (const Property* pixi = file.FindProperty(item, MakeFourCC("pixi"))) {
        out << "    bits per channel:";
        for (uint8_t b : pixi->pixiBitsPerChannel) {
            out << " " << int(b);
        }
        out << "\n";
    }
    if (const Property* auxC = file.FindProperty(item, MakeFourCC("auxC"))) {
        out << "    auxiliary image (" << AuxiliaryKindName(ClassifyAuxiliaryType(auxC->auxType))
            << "): " << EscapeText(auxC->auxType) << "\n";
    }
    if (HeifFile::IsImageType(item.type)) {
        for (const AuxiliaryImage& a : GetAuxiliaryImages(file, item.id)) {
            out << "    " << AuxiliaryKindName(a.kind) << " image: item " << a.itemId << "\n";
        }
        const std::vector<uint32_t> thumbnails = GetThumbnails(file, item.id);
        if (!thumbnails.empty()) {
            out << "    thumbnails:";
            for (uint32_t id : thumbnails) {
                out << " item " << id;
            }
            out << "\n";
        }
        const ImageMetadata m = GetMetadata(file, item.id);
        if (!m.exif.empty() || !m.xmp.empty() || !m.other.empty()) {
            out << "    metadata: Exif " << (m.exif.empty() ? "no" : "yes") << ", XMP "
                << (m.xmp.empty() ? "no" : "yes") << "\n";
        }
    }
    if (!item.references.empty()) {
        // In the order of their names; of types with the same name (bytes
        // outside printable ASCII all read '?') the last.
        std::map<std::string, const std::vector<uint32_t>*> byName;
        for (const auto& r : item.references) {
            // Assigning through the key keeps the last of equal names, the same choice ItemJson
            // makes. The map holds pointers to the lists, which stay valid because the item is not
            // changed.
            byName[FourCCToString(r.first)] = &r.second;
        }
        for (const auto& r : byName) {
            out << "    references '" << r.first << "':";
            for (uint32_t id : *r.second) {
                out << " " << id;
            }
            out << "\n";
        }
    }
}

// Continues the listing of the item printed just before, so PrintText has to call it straight
// after ItemText. The heading line ends in one of three ways: with a problem, with the maker note
// values, or with the ISO metadata on lines of its own.
void GainMapText(TextOut& out, const Photo::GainMapInfo& g)
{
    out << "    gain map (" << (g.kind == Photo::GainMapKind::Apple ? "Apple" : "ISO 21496-1") << "): item "
        << g.itemId;
    if (g.kind == Photo::GainMapKind::Iso) {
        out << " of 'tmap' item " << g.toneMapItemId;
    }
    if (g.width != 0) {
        out << ", " << g.width << "x" << g.height;
    }
    // A gain map that is not applied has no headroom worth printing, so the line ends here with
    // the reason.
    if (!g.problem.empty()) {
        out << ", not applied: " << EscapeText(g.problem) << "\n";
        return;
    }
    out << ", headroom " << g.headroomStops << " stops";
    if (g.kind == Photo::GainMapKind::Apple) {
        out << " (HDRGainMapVersion " << EscapeText(g.appleVersion) << ", maker note 33 = " << g.makerNote33
            << ", 48 = ";
        // Says in words that the note is missing and which value was used in its place; the JSON
        // leaves the key out instead.
        if (g.hasMakerNote48) {
            out << g.makerNote48;
        } else {
            out << "none, taken as 0";
        }
        out << ")\n";
        return;
    }
    const Photo::GainMapMetadata& m = g.metadata;
    out << "\n      ISO 21496-1 metadata: version " << m.minimumVersion << " (writer " << m.writerVersion << "), "
        << (m.multiChannel ? "three channels" : "one channel") << ", "
        << (m.useBaseColourSpace ? "in the base's colour space" : "in the HDR rendition's colour space")
        << (m.backwardDirection ? ", the base is the HDR rendition" : "") << "; headroom of the base "
        << m.baseHdrHeadroom << ", of the alternate " << m.alternateHdrHeadroom << " stops\n";
    // One line for a single channel, without a label, or three labelled "channel 0" to "channel
    // 2". The digit is appended to a string, because TextOut would print a bare char as a number.
    for (int c = 0; c < (m.multiChannel ? 3 : 1); ++c) {
        out << "      " << (m.multiChannel ? std::string("channel ") + char('0' + c) + ": " : std::string()) << "gain "
            << m.gainMapMin[c] << " to " << m.gainMapMax[c] << " stops, gamma " << m.gamma[c] << ", offsets "
            << m.baseOffset[c] << " (base) and " << m.alternateOffset[c] << " (alternate)\n";
    }
}

// Writes the listing in a fixed order: file, brands, primary item, items, tracks, entity groups.
// Text leaves through TextOut alone, so nothing else should write to stdout in between.
void PrintText(const std::string& path, const HeifFile& file, const GainMaps& gainMaps)
{
    TextOut out;
    out << "File: " << EscapeText(path) << "\n";
    out << "Brands: major '" << FourCCToString(file.majorBrand) << "', compatible";
    for (uint32_t b : file.compatibleBrands) {
        out << " '" << FourCCToString(b) << "'";
    }
    const uint32_t primary = ShownPrimary(file);
    // The brands line above is still open, so each of these three branches starts with the newline
    // that ends it. A new branch has to do the same.
    if (!file.hasMeta) {
        out << "\nNo 'meta' box: an image sequence without image items\n";
    } else if (primary != file.primaryItemId) {
        out << "\nPrimary item: " << primary << " (the 'pitm' item " << file.primaryItemId << " is its thumbnail)\n";
    } else {
        out << "\nPrimary item: " << primary << "\n";
    }
    out << "Items: " << file.items.size() << "\n";
    for (const Item& item : file.items) {
        ItemText(out, file, item, primary);
        const auto gainMap = gainMaps.find(item.id);
        if (gainMap != gainMaps.end()) {
            GainMapText(out, gainMap->second);
        }
        out.FlushIfLarge();
    }
    if (!file.tracks.empty()) {
        out << "Tracks: " << file.tracks.size() << "\n";
        for (const Track& t : file.tracks) {
            const TrackFacts f = FactsOf(file, t);
            out << "  track " << std::to_string(t.id) << ", handler '" << FourCCToString(t.handlerType) << "': ";
            // An undecodable track gets its description and the reason on one line; the plan is
            // not touched, since it holds nothing useful then.
            if (!f.problem.empty()) {
                out << DescribeTrack(t) << "; not decodable: " << f.problem << "\n";
                continue;
            }
            const SequencePlan& p = f.plan;
            // The rate is a fraction, and the denominator is shown only when it is not 1: 30/1
            // prints "30", 30000/1001 prints "30000/1001".
            out << std::to_string(p.frames.size()) << " frames of '" << FourCCToString(p.sampleEntryType) << "' "
                << std::to_string(p.picture.width) << "x" << std::to_string(p.picture.height) << ", "
                << Seconds(p.duration, p.timescale) << " s at " << std::to_string(p.rateNum)
                << (p.rateDen != 1 ? "/" + std::to_string(p.rateDen) : std::string()) << " frames a second\n";
        }
    }
    if (!file.groups.empty()) {
        out << "Entity groups: " << file.groups.size() << "\n";
        for (const EntityGroup& g : file.groups) {
            out << "  group " << g.id << ": '" << FourCCToString(g.type) << "' of";
            for (uint32_t id : g.entities) {
                out << " " << id;
            }
            out << "\n";
        }
    }
    out.Flush();
    // Flush has only handed the text to the C library, whose own buffer may still hold it. A full
    // disk or a closed pipe can show up first at this point, and without the check the command
    // would report success.
    if (std::fflush(stdout) != 0) {
        VELKOR_THROW("Can't write the standard output");
    }
}

} // namespace

// RunInfo itself recognises only --json. The -v and -h options listed here would be unknown
// options to it, so they have to be handled before the arguments reach it.
const char* const INFO_HELP =
    "Usage: velkor info [--json] IN.heic\n\n"
    "Lists the items of a HEIF file: their types, sizes, properties and references,\n"
    "the grid layout and tile count, overlays, the HEVC configuration (hvcC), the\n"
    "transforms (irot, imir, clap), colour (nclx, ICC), bit depths (pixi), alpha,\n"
    "depth and other auxiliary images, thumbnails, Exif and XMP metadata, HDR gain\n"
    "maps (Apple's, with the headroom its maker note gives, and ISO 21496-1 'tmap'\n"
    "items with their metadata), the entity groups, and the tracks of an image\n"
    "sequence. It only reads the file:\n"
    "it lists files it cannot decode too.\n\n"
    "Options:\n"
    "  --json         print the description as one JSON document\n"
    "  -v, --verbose  on failure, also print the call stack\n"
    "  -h, --help     show this help\n";

// Checks all arguments before it opens the file, so a usage error costs no reading. Options and
// the path may come in any order, and exactly one path is required. Errors leave as exceptions for
// the caller to report; the return value covers success only.
int RunInfo(const std::vector<std::string>& args)
{
    bool asJson = false;
    std::vector<std::string> paths;
    for (const std::string& a : args) {
        if (a == "--json") {
            // A lone "-" is not an option and is passed on as the path, as is an empty argument.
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
    // The parsed file points into this buffer, so data has to be declared before file and must not
    // be resized or moved from while file is in use.
    std::vector<uint8_t> data = Velkor::ReadFile(paths[0]);
    HeifFile file(data.data(), data.size());
    const GainMaps gainMaps = FindGainMaps(data, file);
    if (asJson) {
        // The whole document is built and turned into text before the first byte is printed, so an
        // exception on the way leaves no half-written JSON behind. The dump refuses strings that
        // are not valid UTF-8, which is why names, types and paths go through EscapeText.
        std::cout << FileJson(paths[0], file, gainMaps).dump(2) << "\n";
    } else {
        PrintText(paths[0], file, gainMaps);
    }
    return EXIT_OK;
}

} // namespace Tool
} // namespace Velkor

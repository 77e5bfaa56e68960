/*
 * Finds the HDR gain map that belongs to an image of a HEIF file and turns its description into
 * numbers a renderer can use. FindGainMap tries the ISO route first (a 'tmap' item with binary
 * metadata), then the Apple one (an auxiliary image, an XMP version and a maker note). The parsers
 * throw on malformed input; the two finders catch that and keep it as text in info.problem, so
 * that a broken gain map is reported rather than taken for an absent one. Running out of memory is
 * passed on instead. EncodeGainMapMetadata is the parser's counterpart for writing.
 */
#include "gain_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Core/Exception.h"
#include "metadata.h"
#include "tiff.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

using Heif::MakeFourCC;

// Big-endian fields of the metadata, each checked against what is left.
class MetadataReader {
public:
    // Keeps the pointer only, so the bytes must outlive the reader.
    MetadataReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    // Takes the most significant byte first: 0x12 0x34 read as two bytes gives 0x1234. The result
    // has 32 bits, so bytes may be at most 4.
    uint32_t Read(unsigned bytes)
    {
        // m_at never passes m_size, so this difference can't wrap, as a sum with a large count
        // could.
        if (m_size - m_at < bytes) {
            VELKOR_THROW("The gain map metadata is truncated: it ends after " + std::to_string(m_size) + " bytes");
        }
        uint32_t v = 0;
        for (unsigned k = 0; k < bytes; ++k) {
            v = (v << 8) | m_data[m_at++];
        }
        return v;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// The field names, for messages.
const char* const CHANNEL_FIELDS[5] = {"gain_map_min", "gain_map_max", "gamma", "base_offset", "alternate_offset"};

// The numerator comes as 64 bits so that both an int32_t and a uint32_t fit unchanged; a double
// holds either exactly.
double Fraction(int64_t n, uint32_t d, const char* field)
{
    if (d == 0) {
        VELKOR_THROW(std::string("The gain map metadata's ") + field + " has a zero denominator");
    }
    return double(n) / double(d);
}

} // namespace

// Reads strictly in stored order, as each Read moves the position on. One channel with a common
// denominator takes 5 + 4 + 8 + 20 = 37 bytes; three channels with denominators of their own take
// 5 + 16 + 120 = 141. Bytes after the last field are ignored.
GainMapMetadata ParseGainMapMetadata(const uint8_t* data, size_t size)
{
    MetadataReader r(data, size);
    GainMapMetadata m;
    m.minimumVersion = uint16_t(r.Read(2)); // minimum_version  u(16)
    // Checked before anything else is read, because the layout below holds for version 0 alone.
    // The writer's version is kept without a check.
    if (m.minimumVersion != 0) {
        VELKOR_THROW("Gain map metadata of minimum version " + std::to_string(m.minimumVersion) +
                     " is not supported");
    }
    m.writerVersion = uint16_t(r.Read(2)); // writer_version  u(16)
    // For example 0xC8 sets is_multichannel, use_base_colour_space and use_common_denominator, and
    // leaves the direction forward.
    const uint8_t flags = uint8_t(r.Read(1));
    m.multiChannel = (flags & 0x80) != 0;      // is_multichannel
    m.useBaseColourSpace = (flags & 0x40) != 0; // use_base_colour_space
    const bool common = (flags & 0x08) != 0;   // use_common_denominator
    m.backwardDirection = (flags & 0x04) != 0;  // backward_direction
    const unsigned channels = m.multiChannel ? 3 : 1;

    // A fraction: a signed or unsigned numerator, and the common
    // denominator or one of its own.
    uint32_t denominator = common ? r.Read(4) : 0; // common_denominator  u(32)
    // The numerator has to be read before the denominator of its own. A common denominator of 0 is
    // reported by the first field that uses it, base_hdr_headroom.
    auto fraction = [&](bool isSigned, const char* field) {
        const uint32_t n = r.Read(4);
        const uint32_t d = common ? denominator : r.Read(4);
        // The step through int32_t restores the sign: 0xFFFFFFFF is -1 in a signed field and
        // 4294967295 in an unsigned one.
        return Fraction(isSigned ? int64_t(int32_t(n)) : int64_t(n), d, field);
    };
    m.baseHdrHeadroom = fraction(false, "base_hdr_headroom");
    m.alternateHdrHeadroom = fraction(false, "alternate_hdr_headroom");
    for (unsigned c = 0; c < channels; ++c) {
        m.gainMapMin[c] = fraction(true, CHANNEL_FIELDS[0]);
        m.gainMapMax[c] = fraction(true, CHANNEL_FIELDS[1]);
        m.gamma[c] = fraction(false, CHANNEL_FIELDS[2]);
        m.baseOffset[c] = fraction(true, CHANNEL_FIELDS[3]);
        m.alternateOffset[c] = fraction(true, CHANNEL_FIELDS[4]);
        // HdrRendition::Factor raises samples to the power 1 / gamma, which a gamma of 0 would
        // make a division by zero.
        if (m.gamma[c] == 0) {
            VELKOR_THROW("The gain map metadata has a gamma of 0");
        }
    }
    // A single channel's values are copied to the other two, so users can index 0 to 2 without
    // asking for multiChannel.
    for (unsigned c = channels; c < 3; ++c) {
        m.gainMapMin[c] = m.gainMapMin[0];
        m.gainMapMax[c] = m.gainMapMax[0];
        m.gamma[c] = m.gamma[0];
        m.baseOffset[c] = m.baseOffset[0];
        m.alternateOffset[c] = m.alternateOffset[0];
    }
    return m;
}

// Each value is rounded to the nearest multiple of 2^-20, so 1.5 is stored as 1572864 and parsing
// gives back 1.5 exactly, while other values may move by up to 2^-21. Without multiChannel only
// channel 0 is written.
std::vector<uint8_t> EncodeGainMapMetadata(const GainMapMetadata& m)
{
    constexpr uint32_t DENOMINATOR = 1u << 20;
    std::vector<uint8_t> out;
    auto put = [&](uint32_t v, unsigned bytes) {
        // Counts down from the highest byte; testing before the decrement lets the unsigned k end
        // the loop at 0.
        for (unsigned k = bytes; k-- > 0;) {
            out.push_back(uint8_t(v >> (8 * k)));
        }
    };
    auto numerator = [&](double v, bool isSigned, const char* field) {
        const double n = std::round(v * DENOMINATOR);
        const double lo = isSigned ? -2147483648.0 : 0.0, hi = isSigned ? 2147483647.0 : 4294967295.0;
        // Written as a negated range test so that a NaN, for which both comparisons are false, is
        // refused too. It also keeps the casts below within their types.
        if (!(n >= lo && n <= hi)) {
            VELKOR_THROW(std::string("The gain map's ") + field + " of " + std::to_string(v) +
                         " does not fit its metadata");
        }
        // A negative double can't be converted to uint32_t directly (undefined behaviour); by way
        // of int32_t, -1 becomes 0xFFFFFFFF.
        put(isSigned ? uint32_t(int32_t(n)) : uint32_t(n), 4);
    };
    put(m.minimumVersion, 2);
    put(m.writerVersion, 2);
    // Bit 0x08 is set in every case, because the common denominator always follows the flags.
    put((m.multiChannel ? 0x80 : 0) | (m.useBaseColourSpace ? 0x40 : 0) | 0x08 | (m.backwardDirection ? 0x04 : 0),
        1);
    put(DENOMINATOR, 4);
    numerator(m.baseHdrHeadroom, false, "base_hdr_headroom");
    numerator(m.alternateHdrHeadroom, false, "alternate_hdr_headroom");
    for (unsigned c = 0; c < (m.multiChannel ? 3u : 1u); ++c) {
        numerator(m.gainMapMin[c], true, CHANNEL_FIELDS[0]);
        numerator(m.gainMapMax[c], true, CHANNEL_FIELDS[1]);
        numerator(m.gamma[c], false, CHANNEL_FIELDS[2]);
        numerator(m.baseOffset[c], true, CHANNEL_FIELDS[3]);
        numerator(m.alternateOffset[c], true, CHANNEL_FIELDS[4]);
    }
    return out;
}

// With m33 and m48 both 0 this gives 1.8 stops, a headroom of about 3.5 times SDR white. The two
// lines of each case nearly meet at m48 = 0.01 (1.6 for the first, 2.3 for the second). A large
// m48 would go below 0: m33 = 1 and m48 = 8 give -0.121, returned as 0.
double AppleHeadroomStops(double m33, double m48)
{
    double stops;
    if (m33 < 1) {
        stops = m48 <= 0.01 ? -20 * m48 + 1.8 : -0.101 * m48 + 1.601;
    } else {
        stops = m48 <= 0.01 ? -70 * m48 + 3.0 : -0.303 * m48 + 2.303;
    }
    return std::max(stops, 0.0);
}

// Missing parts are no error: without an Exif IFD or an Apple note the result has found false.
// Only data that contradicts itself throws.
AppleMakerNote ReadAppleMakerNote(const std::vector<uint8_t>& exifTiff)
{
    AppleMakerNote note;
    const TiffReader exif = TiffReader::WithHeader(exifTiff.data(), exifTiff.size());
    const std::vector<TiffEntry> ifd0 = exif.Ifd(exif.FirstIfd());
    const TiffEntry* exifIfd = TiffReader::Find(ifd0, TIFF_TAG_EXIF_IFD);
    if (!exifIfd) {
        return note;
    }
    const std::vector<TiffEntry> exifEntries = exif.Ifd(exif.Offset(*exifIfd));
    const TiffEntry* makerNote = TiffReader::Find(exifEntries, TIFF_TAG_MAKER_NOTE);
    static const char APPLE[] = "Apple iOS"; // with its NUL: 10 bytes
    // 16 bytes are the 14 before the IFD and its 2-byte entry count. The size is tested first, so
    // the comparison and the look at bytes 12 and 13 stay inside the value. Comparing the NUL as
    // well rejects longer names that merely start the same.
    if (!makerNote || makerNote->valueBytes < 16 ||
        std::memcmp(exifTiff.data() + makerNote->valueAt, APPLE, sizeof APPLE) != 0) {
        return note;
    }
    // "Apple iOS\0", a 16-bit version, the byte order ("MM"), the IFD.
    const uint8_t* data = exifTiff.data() + makerNote->valueAt;
    if (!((data[12] == 'M' && data[13] == 'M') || (data[12] == 'I' && data[13] == 'I'))) {
        VELKOR_THROW("The Apple maker note has no byte order where it belongs");
    }
    note.found = true;
    // A second reader over the note alone, since its offsets count from its own start and its byte
    // order may differ from that of the TIFF around it.
    const TiffReader apple(data, makerNote->valueBytes, data[12] == 'I');
    const std::vector<TiffEntry> entries = apple.Ifd(14);
    // Presence has a flag of its own because 0 is a valid value of the tag.
    if (const TiffEntry* e = TiffReader::Find(entries, 33)) {
        note.has33 = true;
        note.m33 = apple.Number(*e);
    }
    if (const TiffEntry* e = TiffReader::Find(entries, 48)) {
        note.has48 = true;
        note.m48 = apple.Number(*e);
    }
    return note;
}

// Searches the packet as text rather than parsing the XML, and goes from one occurrence of the
// name to the next until one yields a value that isn't empty.
std::string AppleGainMapVersion(const std::vector<uint8_t>& xmp)
{
    const std::string text(xmp.begin(), xmp.end());
    // The prefix the packet binds to the namespace (Apple writes
    // "HDRGainMap").
    std::string prefix = "HDRGainMap";
    const size_t ns = text.find("\"http://ns.apple.com/HDRGainMap/1.0/\"");
    if (ns != std::string::npos) {
        // Looks back from the namespace to the nearest '=' and "xmlns:"; what stands between them
        // is the prefix, so xmlns:foo="..." gives foo.
        const size_t eq = text.rfind('=', ns);
        const size_t xmlns = text.rfind("xmlns:", ns);
        if (eq != std::string::npos && xmlns != std::string::npos && xmlns < eq) {
            prefix = text.substr(xmlns + 6, eq - xmlns - 6);
            prefix.erase(prefix.find_last_not_of(" \t\r\n") + 1);
        }
    }
    const std::string name = prefix + ":HDRGainMapVersion";
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const char before = at > 0 ? text[at - 1] : '\0'; // none at the packet's first byte
        // The name must follow a space or '<'. This skips a longer prefix that ends the same way,
        // and also closing tags, where a '/' stands before the name.
        if (at > 0 && before != ' ' && before != '<' && before != '\t' && before != '\n' && before != '\r') {
            continue; // the end of another name
        }
        size_t v = text.find_first_not_of(" \t\r\n", at + name.size());
        if (v == std::string::npos) {
            break;
        }
        if (text[v] == '=') { // an attribute: ="value" or ='value'
            v = text.find_first_not_of(" \t\r\n", v + 1);
            if (v == std::string::npos || (text[v] != '"' && text[v] != '\'')) {
                continue;
            }
            // The value ends at the same kind of quote that opened it, so the other kind may occur
            // inside. An empty value is passed over and the search goes on.
            const size_t end = text.find(text[v], v + 1);
            if (end != std::string::npos && end > v + 1) {
                return text.substr(v + 1, end - v - 1);
            }
        } else if (text[v] == '>' && before == '<') { // an element: >value<
            const size_t end = text.find('<', v + 1);
            std::string value = end == std::string::npos ? std::string() : text.substr(v + 1, end - v - 1);
            // For a blank value find_first_not_of gives npos, which erases the whole string; the
            // next line then erases from 0 and does no harm.
            value.erase(0, value.find_first_not_of(" \t\r\n"));
            value.erase(value.find_last_not_of(" \t\r\n") + 1);
            if (!value.empty()) {
                return value;
            }
        }
    }
    return std::string();
}

namespace {

// The first line of a failure's description.
std::string Why(const std::exception& e)
{
    std::string m = GetDescription(e);
    return m.substr(0, m.find('\n'));
}

// The gain map image's size, or why it cannot be decoded.
void DescribeMapImage(const Heif::HeifFile& file, uint32_t mapId, GainMapInfo& info)
{
    // Set before the attempt, so that the item is named even when no plan can be made for it.
    info.itemId = mapId;
    try {
        Heif::DemuxLimits limits;
        limits.maxPixels = UINT64_MAX; // the pixel budget is the decode's
        limits.structureOnly = true;
        const Heif::DecodePlan plan = Heif::MakeDecodePlan(file, mapId, limits);
        info.width = plan.outputWidth;
        info.height = plan.outputHeight;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // An earlier problem is kept, as it is what first ruled the gain map out.
        if (info.problem.empty()) {
            info.problem = "the gain map (item " + std::to_string(mapId) + ") can't be decoded: " + Why(e);
        }
    }
}

GainMapSource FindIso(const Heif::HeifFile& file, const Heif::Item& image)
{
    GainMapSource s;
    const Heif::Item* tmap = image.type == MakeFourCC("tmap") ? &image : nullptr;
    if (!tmap) {
        // A 'tmap' whose base (its first input) is this image.
        for (uint32_t id : file.GetReferencingItems(image.id, MakeFourCC("dimg"))) {
            const Heif::Item& item = file.GetItem(id);
            const auto inputs = item.references.find(MakeFourCC("dimg"));
            // The image must be the first input: as the second it would be the map, not the base.
            // The iterator is used without a check, which counts on GetReferencingItems returning
            // items that have a 'dimg' entry.
            if (item.type == MakeFourCC("tmap") && !inputs->second.empty() && inputs->second[0] == image.id) {
                tmap = &item;
                s.coversTransformed = true;
                break;
            }
        }
    }
    if (!tmap) {
        return s;
    }
    GainMapInfo& info = s.info;
    // Set before the checks, so that a problem found below means a gain map that is there but
    // can't be used.
    info.kind = GainMapKind::Iso;
    info.toneMapItemId = tmap->id;
    const auto inputs = tmap->references.find(MakeFourCC("dimg"));
    if (inputs == tmap->references.end() || inputs->second.size() != 2) {
        info.problem = "the 'tmap' item " + std::to_string(tmap->id) + " has " +
                       std::to_string(inputs == tmap->references.end() ? 0 : inputs->second.size()) +
                       " input images, not two (the base image and its gain map)";
        return s;
    }
    try {
        // Version byte and metadata: some 150 bytes at most.
        const std::vector<uint8_t> payload = file.GetItemData(*tmap, 4096);
        if (payload.empty()) {
            VELKOR_THROW("The 'tmap' item has no payload");
        }
        if (payload[0] != 0) {
            VELKOR_THROW("A 'tmap' payload of version " + std::to_string(payload[0]) + " is not supported");
        }
        info.metadata = ParseGainMapMetadata(payload.data() + 1, payload.size() - 1);
        // Copied only after the parse has succeeded, so these bytes are ones the parser accepts.
        s.isoMetadata.assign(payload.begin() + 1, payload.end());
        // Either rendition may be the HDR one, so the larger headroom counts: 0 and 2.3 give 2.3
        // stops.
        info.headroomStops = std::max(info.metadata.baseHdrHeadroom, info.metadata.alternateHdrHeadroom);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        info.problem = "the gain map metadata of 'tmap' item " + std::to_string(tmap->id) + " can't be read: " + Why(e);
    }
    // The HDR rendition's colour: the 'tmap' item's own 'colr' boxes.
    for (const Heif::PropertyAssociation& a : tmap->properties) {
        const Heif::Property& p = file.GetProperty(a);
        if (p.type != MakeFourCC("colr")) {
            continue;
        }
        // The first box of each kind wins; an item may carry both an nclx and an ICC profile.
        if (p.colourType == MakeFourCC("nclx") && !s.alternateColour.hasNclx) {
            s.alternateColour.hasNclx = true;
            s.alternateColour.nclx = p.nclx;
        } else if (!p.icc.empty() && s.alternateColour.icc.empty()) {
            s.alternateColour.icc = p.icc;
        }
    }
    DescribeMapImage(file, inputs->second[1], info);
    return s;
}

GainMapSource FindApple(const Heif::HeifFile& file, const Heif::Item& image)
{
    GainMapSource s;
    GainMapInfo& info = s.info;
    for (const Heif::AuxiliaryImage& aux : Heif::GetAuxiliaryImages(file, image.id)) {
        if (aux.type == APPLE_GAIN_MAP_URN) {
            info.kind = GainMapKind::Apple;
            info.itemId = aux.itemId;
            break;
        }
    }
    if (info.kind == GainMapKind::None) {
        return s;
    }
    const Heif::ImageMetadata m = Heif::GetMetadata(file, image.id);
    try {
        if (!m.xmp.empty()) {
            info.appleVersion = AppleGainMapVersion(file.GetItemData(file.GetItem(m.xmp[0])));
        }
        // Noted without stopping, so the headroom and the map's size are still filled in for
        // whoever describes the file.
        if (info.appleVersion.empty()) {
            info.problem = "the image's XMP has no HDRGainMap:HDRGainMapVersion, which makes its auxiliary image a "
                           "gain map";
        }
        AppleMakerNote note;
        if (!m.exif.empty()) {
            note = ReadAppleMakerNote(ExifTiff(file.GetItemData(file.GetItem(m.exif[0]))));
        }
        info.hasMakerNote33 = note.has33;
        info.hasMakerNote48 = note.has48;
        info.makerNote33 = note.m33;
        info.makerNote48 = note.m48;
        if (note.has33) {
            // A photo with tag 33 and not 48 (iOS 16 writes some): 48 is 0.
            info.headroomStops = AppleHeadroomStops(note.m33, note.has48 ? note.m48 : 0.0);
        } else if (info.problem.empty()) {
            info.problem = note.found ? "the Apple maker note has no tag 33, which gives the gain map's headroom"
                                      : "the Exif data has no Apple maker note, which gives the gain map's headroom";
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        if (info.problem.empty()) {
            info.problem = "the headroom can't be read from the Exif data: " + Why(e);
        }
    }
    DescribeMapImage(file, info.itemId, info);
    return s;
}

} // namespace

// An ISO map without a problem returns at once, and Apple's is then not looked for.
GainMapSource FindGainMap(const Heif::HeifFile& file, uint32_t itemId)
{
    const Heif::Item& image = file.GetItem(itemId);
    GainMapSource iso = FindIso(file, image);
    if (iso.info.kind != GainMapKind::None && iso.info.problem.empty()) {
        return iso;
    }
    GainMapSource apple = FindApple(file, image);
    // When both are there and both have a problem, this fails and the ISO one is returned with its
    // problem. When neither is there, the result has kind None.
    if (apple.info.kind != GainMapKind::None && (apple.info.problem.empty() || iso.info.kind == GainMapKind::None)) {
        return apple;
    }
    return iso;
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

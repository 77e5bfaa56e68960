/*
 * Builds HEIF files in memory that pair a picture with a gain map, in either Apple's auxiliary
 * image layout or the ISO 21496-1 'tmap' layout. The Make functions encode both images through
 * Encode and hand them to AppleHdrFixture or IsoHdrFixture, which can also be called directly with
 * images encoded earlier. Those two fill a HeifFixture with items whose fixed IDs tie references,
 * groups and metadata together: 1 is the picture, 2 the map. The Exif, maker note and ISO payloads
 * are laid out by hand with computed offsets, so a change in one field's size moves the numbers
 * after it.
 */
#include "gain_map_fixtures.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace VelkorTest {

namespace {

// Big- or little-endian fields.
struct Out {
    std::vector<uint8_t> bytes;
    bool little = false;

    // Keeps the low 8 bits only, which U16 relies on: 0x1234 goes out as 12 34, or as 34 12 when
    // little is set.
    void U8(uint32_t v) { bytes.push_back(uint8_t(v)); }
    void U16(uint32_t v)
    {
        U8(little ? v : v >> 8);
        U8(little ? v >> 8 : v);
    }
    void U32(uint32_t v)
    {
        U16(little ? v & 0xFFFF : v >> 16);
        U16(little ? v >> 16 : v & 0xFFFF);
    }
    void Text(const char* s, size_t n) { bytes.insert(bytes.end(), s, s + n); }
};

// An IFD entry of 12 bytes.
void Entry(Out& o, uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
{
    o.U16(tag);
    o.U16(type);
    o.U32(count);
    // Written as a 32-bit field, a big-endian 1 would be 00 00 00 01 and a reader taking the first
    // two bytes would get 0.
    if (type == 3 && count == 1) { // a SHORT sits in the first two bytes
        o.U16(value);
        o.U16(0);
    } else {
        o.U32(value);
    }
}

// The image (a grid over tiles numbered from firstTile, or one hvc1) as
// item `id` of the fixture, with `extra` properties on it.
void AddImage(HeifFixture& f, uint32_t id, uint32_t firstTile, const HeifImage& image, bool hidden,
              const std::vector<std::pair<uint32_t, bool>>& extra)
{
    if (!image.grid) {
        // The item needs picture 0 of the stream only, and firstTile plays no part here. The extra
        // properties go after hvcC and ispe, in the order given, because HEIF applies transforms
        // in the order of association.
        FixtureItem item = CodedItem(f, id, image.stream, 0, image.tileWidth, image.tileHeight);
        item.hidden = hidden;
        item.properties.insert(item.properties.end(), extra.begin(), extra.end());
        f.items.push_back(item);
        return;
    }
    AddGrid(f, id, firstTile, image, extra, hidden);
}

HeifImage Encode(uint32_t w, uint32_t h, uint32_t tw, uint32_t th, const TileEncoding& e, const std::string& dir)
{
    // A tile width of 0 alone selects the single image; th is then ignored.
    return tw == 0 ? MakeSingleImage(w, h, e, dir) : MakeGridImage(w, h, tw, th, e, dir);
}
HeifImage EncodePicture(const GainMapPhoto& p, const std::string& dir)
{
    return Encode(p.width, p.height, p.tileWidth, p.tileHeight, p.picture, dir);
}
HeifImage EncodeMap(const GainMapPhoto& p, const std::string& dir)
{
    return Encode(p.mapWidth, p.mapHeight, p.mapTileWidth, p.mapTileHeight, p.map, dir);
}

// The picture's item properties: its colour and transforms.
std::vector<std::pair<uint32_t, bool>> PictureProperties(HeifFixture& f, const GainMapPhoto& photo)
{
    std::vector<std::pair<uint32_t, bool>> props;
    // The colour is not marked essential but the transforms below are, as a reader that skipped a
    // rotation or crop would show the wrong picture.
    props.push_back({f.Add(photo.icc.empty()
                               ? NclxBox(photo.primaries, photo.transfer, photo.matrix, photo.fullRange)
                               : IccBox(photo.icc)),
                     false});
    for (const HeifTransform& t : photo.transforms) {
        props.push_back({f.Add(TransformBox(t)), true});
    }
    return props;
}

} // namespace

std::vector<uint8_t> AppleMakerNote(const AppleGainMapParts& parts)
{
    Out o;
    o.Text("Apple iOS\0", 10);
    o.U16(1);
    o.Text("MM", 2);
    const uint16_t count = uint16_t(1 + (parts.has33 ? 1 : 0) + (parts.has48 ? 1 : 0));
    // IFD at 14: count, entries, next IFD; then the rationals.
    uint32_t values = 14 + 2 + 12 * count + 4;
    // With both headroom tags count is 3, so the rationals start at 14 + 2 + 36 + 4 = 56: tag 33
    // has its value at 56, tag 48 at 64, and the note is 72 bytes long.
    o.U16(count);
    Entry(o, 0x0001, 9, 1, 14); // MakerNoteVersion, SLONG
    std::vector<double> rationals;
    if (parts.has33) {
        // An SRATIONAL takes 8 bytes and can't fit the entry's value field, so the entry holds its
        // offset. The rationals must be queued in the same order as the offsets are handed out.
        Entry(o, 33, 10, 1, values);
        values += 8;
        rationals.push_back(parts.m33);
    }
    if (parts.has48) {
        Entry(o, 48, 10, 1, values);
        values += 8;
        rationals.push_back(parts.m48);
    }
    o.U32(0);
    for (double r : rationals) {
        // The detour through int32_t keeps negative values as two's complement; 1.01 becomes
        // 1010000 over 1000000.
        o.U32(uint32_t(int32_t(std::lround(r * 1000000))));
        o.U32(1000000);
    }
    return o.bytes;
}

std::vector<uint8_t> AppleExif(const AppleGainMapParts& parts)
{
    const std::vector<uint8_t> note = AppleMakerNote(parts);
    Out o;
    o.little = parts.littleEndian;
    o.Text(parts.littleEndian ? "II" : "MM", 2);
    o.U16(42);
    o.U32(8);
    // IFD 0 at 8: Orientation, ExifIFD; the Exif IFD at 38: MakerNote.
    o.U16(2);
    Entry(o, 0x0112, 3, 1, 1);
    // 38 is the 8-byte TIFF header plus an IFD of 2 + 2 * 12 + 4 = 30 bytes; another entry in IFD
    // 0 would move it by 12.
    Entry(o, 0x8769, 4, 1, 38);
    o.U32(0);
    const uint16_t entries = parts.makerNote ? 1 : 0;
    o.U16(entries);
    if (parts.makerNote) {
        // The note follows this one-entry IFD directly, at 56 from the TIFF header. Its own
        // offsets count from its own start, so they hold wherever it is placed.
        Entry(o, 0x927C, 7, uint32_t(note.size()), 38 + 2 + 12 + 4);
    }
    o.U32(0);
    if (parts.makerNote) {
        o.bytes.insert(o.bytes.end(), note.begin(), note.end());
    }
    // The Exif item: a 4-byte offset field (0) before the TIFF header.
    std::vector<uint8_t> item(4 + o.bytes.size(), 0);
    std::copy(o.bytes.begin(), o.bytes.end(), item.begin() + 4);
    return item;
}

std::string AppleXmp(const std::string& version)
{
    std::string packet = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 6.0.0\">\n"
                         " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                         "  <rdf:Description rdf:about=\"\"\n"
                         "    xmlns:HDRGainMap=\"http://ns.apple.com/HDRGainMap/1.0/\"\n"
                         "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
                         "    xmp:CreatorTool=\"17.5.1\">\n";
    if (!version.empty()) {
        packet += "   <HDRGainMap:HDRGainMapVersion>" + version + "</HDRGainMap:HDRGainMapVersion>\n";
    }
    packet += "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
    return packet;
}

HeifFixture MakeAppleHdrPhoto(const GainMapPhoto& photo, const AppleGainMapParts& parts, const std::string& workDir)
{
    // The two encodes may run in either order. They use the same file names in workDir, but each
    // one finishes and removes its files before the other begins.
    return AppleHdrFixture(EncodePicture(photo, workDir), EncodeMap(photo, workDir), photo, parts);
}

HeifFixture AppleHdrFixture(const HeifImage& picture, const HeifImage& map, const GainMapPhoto& photo,
                            const AppleGainMapParts& parts)
{
    HeifFixture f;
    f.primary = 1;
    AddImage(f, 1, 10, picture, false, PictureProperties(f, photo));
    AddImage(f, 2, 1000, map, true, {{f.Add(AuxCBox("urn:com:apple:photo:2020:aux:hdrgainmap")), true}});
    // Looks the map up by ID since it need not be the last item: for a grid, AddGrid puts the
    // tiles behind it. Appending keeps the grid's 'dimg' reference.
    for (FixtureItem& item : f.items) {
        if (item.id == 2) {
            item.references.push_back({"auxl", {1}});
        }
    }
    if (parts.exif) {
        f.items.push_back(ExifMetadataItem(3, 1, AppleExif(parts)));
    }
    if (parts.xmp) {
        f.items.push_back(XmpMetadataItem(4, 1, AppleXmp(parts.version)));
    }
    return f;
}

std::vector<uint8_t> IsoGainMapMetadata(const IsoGainMapParts& p)
{
    Out o;
    o.U16(p.minimumVersion);
    o.U16(p.writerVersion);
    o.U8((p.multiChannel ? 0x80 : 0) | (p.useBaseColourSpace ? 0x40 : 0) | (p.commonDenominator ? 0x08 : 0) |
         (p.backwardDirection ? 0x04 : 0));
    const double d = p.denominator;
    auto fraction = [&](double v) {
        // With the default denominator 65536, an offset of 1/64 is stored as 1024 and a headroom
        // of 2.0 as 131072.
        o.U32(uint32_t(int32_t(std::lround(v * d))));
        if (!p.commonDenominator) {
            o.U32(p.denominator);
        }
    };
    if (p.commonDenominator) {
        o.U32(p.denominator);
    }
    fraction(p.baseHdrHeadroom);
    fraction(p.alternateHdrHeadroom);
    // One channel with separate denominators gives 5 + 2 * 8 + 5 * 8 = 61 bytes, three channels
    // 141.
    for (int c = 0; c < (p.multiChannel ? 3 : 1); ++c) {
        fraction(p.gainMapMin[c]);
        fraction(p.gainMapMax[c]);
        fraction(p.gamma[c]);
        fraction(p.baseOffset[c]);
        fraction(p.alternateOffset[c]);
    }
    if (o.bytes.size() > p.truncateTo) {
        o.bytes.resize(p.truncateTo);
    }
    return o.bytes;
}

HeifFixture MakeIsoHdrPhoto(const GainMapPhoto& photo, const IsoGainMapParts& parts, const std::string& workDir)
{
    return IsoHdrFixture(EncodePicture(photo, workDir), EncodeMap(photo, workDir), photo, parts);
}

HeifFixture IsoHdrFixture(const HeifImage& picture, const HeifImage& map, const GainMapPhoto& photo,
                          const IsoGainMapParts& parts)
{
    HeifFixture f;
    f.primary = parts.tmapIsPrimary ? 3 : 1;
    AddImage(f, 1, 10, picture, false, PictureProperties(f, photo));
    AddImage(f, 2, 1000, map, true, {});
    FixtureItem tmap;
    tmap.id = 3;
    tmap.type = "tmap";
    // The version byte comes ahead of the metadata, so truncateTo doesn't count it.
    tmap.data = {parts.tmapVersion};
    const std::vector<uint8_t> metadata = IsoGainMapMetadata(parts);
    tmap.data.insert(tmap.data.end(), metadata.begin(), metadata.end());
    tmap.inIdat = true;
    // The order matters: the base image first, then the gain map.
    tmap.references = {{"dimg", {1, 2}}};
    // The 'tmap' has the base image's size (after the base's transforms).
    uint32_t w = picture.outputWidth, h = picture.outputHeight;
    for (const HeifTransform& t : photo.transforms) {
        // An odd number of quarter turns swaps the sides, so a 128x96 base turned once gives a
        // 96x128 'tmap'; two turns leave it alone.
        if (t.kind == HeifTransform::IROT && t.value % 2 == 1) {
            std::swap(w, h);
        }
        if (t.kind == HeifTransform::CLAP) {
            throw std::runtime_error("the fixture writer gives the 'tmap' no size after a clean aperture");
        }
    }
    tmap.properties = {{f.Add(IspeBox(w, h)), false},
                       {f.Add(NclxBox(parts.alternatePrimaries, parts.alternateTransfer, parts.alternateMatrix, true)),
                        false}};
    f.items.push_back(tmap);
    // The preferred alternative stands first in an 'altr' group. Its ID 100 shares the number
    // space of the items, so picture tiles, numbered from 10, must stay below it.
    f.groups.push_back({"altr", 100, {3, 1}, {}});
    return f;
}

} // namespace VelkorTest

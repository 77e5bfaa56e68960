#include "ultra_hdr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Core/Exception.h"
#include "jpeg_output.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

const char XMP_ID[] = "http://ns.adobe.com/xap/1.0/"; // with its NUL: 29 bytes
const char ISO_ID[] = "urn:iso:std:iso:ts:21496:-1";  // with its NUL: 28 bytes
// APP markers carry at most 65533 bytes after their length.
constexpr size_t MAX_MARKER = 65533;

std::string Number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// The map's value (0 to 1) of channel c at map position (mx, my):
// bilinear, the edge samples repeated beyond the map.
double MapValue(const GainMapSamples& s, unsigned c, double mx, double my)
{
    const int w = int(s.width), h = int(s.height);
    mx = std::min(std::max(mx, 0.0), double(w - 1));
    my = std::min(std::max(my, 0.0), double(h - 1));
    const int x0 = int(mx), y0 = int(my), x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const double fx = mx - x0, fy = my - y0;
    auto at = [&](int x, int y) { return s.samples[(size_t(y) * size_t(w) + size_t(x)) * s.channels + c] / 65535.0; };
    return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) + fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
}

std::vector<uint8_t> WithId(const char* id, size_t idBytes, const uint8_t* data, size_t size)
{
    std::vector<uint8_t> payload(id, id + idBytes);
    payload.insert(payload.end(), data, data + size);
    return payload;
}

// Where a JPEG's own APP markers end: after SOI and every APPn that follows.
size_t AfterAppMarkers(const std::vector<uint8_t>& jpeg)
{
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        VELKOR_THROW("The JPEG to put the gain map's markers into does not start with SOI");
    }
    size_t at = 2;
    while (jpeg.size() - at >= 4 && jpeg[at] == 0xFF && jpeg[at + 1] >= 0xE0 && jpeg[at + 1] <= 0xEF) {
        const size_t length = (size_t(jpeg[at + 2]) << 8) | jpeg[at + 3];
        if (length < 2 || jpeg.size() - at - 2 < length) {
            VELKOR_THROW("A JPEG APP marker runs past the file");
        }
        at += 2 + length;
    }
    return at;
}

std::vector<uint8_t> MarkerBytes(int code, const std::vector<uint8_t>& payload)
{
    if (payload.size() > MAX_MARKER) {
        VELKOR_THROW("A JPEG marker of " + std::to_string(payload.size()) + " bytes does not fit");
    }
    std::vector<uint8_t> m(4 + payload.size());
    m[0] = 0xFF;
    m[1] = uint8_t(code);
    m[2] = uint8_t((payload.size() + 2) >> 8);
    m[3] = uint8_t(payload.size() + 2);
    std::copy(payload.begin(), payload.end(), m.begin() + 4);
    return m;
}

// The hdrgm XMP of a gain map (Adobe's gain map specification 1.0).
std::string GainMapXmp(const GainMapMetadata& m)
{
    const bool backward = m.backwardDirection;
    const unsigned channels = m.multiChannel ? 3 : 1;
    // Adobe's names speak of the SDR and HDR renditions; ISO's of the base
    // and the alternate.
    const double* sdrOffset = backward ? m.alternateOffset : m.baseOffset;
    const double* hdrOffset = backward ? m.baseOffset : m.alternateOffset;
    const double capacityMin = backward ? m.alternateHdrHeadroom : m.baseHdrHeadroom;
    const double capacityMax = backward ? m.baseHdrHeadroom : m.alternateHdrHeadroom;
    std::string attributes, elements;
    auto field = [&](const char* name, const double* v) {
        if (channels == 1) {
            attributes += std::string(" hdrgm:") + name + "=\"" + Number(v[0]) + "\"";
            return;
        }
        elements += std::string("<hdrgm:") + name + "><rdf:Seq>";
        for (unsigned c = 0; c < 3; ++c) {
            elements += "<rdf:li>" + Number(v[c]) + "</rdf:li>";
        }
        elements += std::string("</rdf:Seq></hdrgm:") + name + ">";
    };
    field("GainMapMin", m.gainMapMin);
    field("GainMapMax", m.gainMapMax);
    field("Gamma", m.gamma);
    field("OffsetSDR", sdrOffset);
    field("OffsetHDR", hdrOffset);
    attributes += " hdrgm:HDRCapacityMin=\"" + Number(capacityMin) + "\" hdrgm:HDRCapacityMax=\"" +
                  Number(capacityMax) + "\" hdrgm:BaseRenditionIsHDR=\"" + (backward ? "True" : "False") + "\"";
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" "
           "hdrgm:Version=\"1.0\"" +
           attributes + (elements.empty() ? "/>" : ">" + elements + "</rdf:Description>") +
           "</rdf:RDF></x:xmpmeta>";
}

} // namespace

IsoGainMap MakeIsoGainMap(const PreparedGainMap& gainMap, uint32_t width, uint32_t height, WorkerPool& pool)
{
    const GainMapSamples& s = gainMap.samples;
    const GainMapInfo& info = gainMap.source.info;
    if (s.samples.empty() || width == 0 || height == 0) {
        VELKOR_THROW("No gain map to write");
    }
    IsoGainMap out;
    const bool apple = info.kind == GainMapKind::Apple;
    if (apple && !(info.headroomStops > 0)) {
        return out;
    }
    // Map samples per output pixel along each output axis: the map keeps its
    // resolution against the picture, turned as the picture is, and never
    // exceeds the picture's (of a picture scaled down).
    const Affine& g = gainMap.geometry.toMap;
    const double perX = std::min(1.0, std::fabs(g.a) + std::fabs(g.d));
    const double perY = std::min(1.0, std::fabs(g.b) + std::fabs(g.e));
    out.width = uint32_t(std::max(1.0, std::round(width * perX)));
    out.height = uint32_t(std::max(1.0, std::round(height * perY)));
    out.channels = s.channels;
    out.samples.resize(size_t(out.width) * out.height * out.channels);

    // The byte of each map value (0 to 65535): ISO's as it is; Apple's the
    // gain in stops, log2(1 + (headroom - 1) g), g in linear light, over
    // its range in the map (the gain grows with g).
    std::vector<uint8_t> byteOf(65536);
    if (apple) {
        // The map's range in a loop that vectorises (std::minmax_element's
        // does not: 7 times the time, on the thread that writes the JPEG,
        // after the picture's compression).
        uint16_t least = 65535, most = 0;
        for (const uint16_t v : s.samples) {
            least = std::min(least, v);
            most = std::max(most, v);
        }
        const double headroom = std::exp2(info.headroomStops);
        // At every 16th value, and in between interpolated.
        std::vector<double> table(4097);
        for (size_t k = 0; k < table.size(); ++k) {
            table[k] = std::log2(1 + (headroom - 1) * SrgbToLinear(std::min(1.0, k * 16 / 65535.0)));
        }
        auto stops = [&](uint32_t v) {
            const uint32_t k = v >> 4;
            return table[k] + (table[k + 1] - table[k]) * double(v & 15) / 16;
        };
        const double lo = stops(least), hi = stops(most);
        for (uint32_t v = 0; v < 65536; ++v) {
            byteOf[v] = hi > lo ? uint8_t(std::lround(std::min(1.0, std::max(0.0, (stops(v) - lo) / (hi - lo))) * 255))
                                : 0;
        }
        GainMapMetadata& m = out.metadata;
        m.baseHdrHeadroom = 0;
        m.alternateHdrHeadroom = info.headroomStops;
        for (int c = 0; c < 3; ++c) {
            m.gainMapMin[c] = lo;
            m.gainMapMax[c] = hi;
            m.gamma[c] = 1;
            m.baseOffset[c] = m.alternateOffset[c] = 0;
        }
        out.metadataBytes = EncodeGainMapMetadata(m);
    } else {
        for (uint32_t v = 0; v < 65536; ++v) {
            byteOf[v] = uint8_t((v * 255 + 32767) / 65535);
        }
        out.metadata = info.metadata;
        out.metadataBytes = gainMap.source.isoMetadata;
    }

    // Output map sample (u, v) at its centre in the picture's pixels, and
    // there in the map: the map's own samples where the output is the
    // whole picture as coded, else interpolated.
    const double kx = double(width) / out.width, ky = double(height) / out.height;
    const Affine toMap = g.After(Affine{kx, 0, 0.5 * kx - 0.5, 0, ky, 0.5 * ky - 0.5});
    const bool same = out.width == s.width && out.height == s.height && toMap.a == 1 && toMap.b == 0 &&
                      toMap.c == 0 && toMap.d == 0 && toMap.e == 1 && toMap.f == 0;
    const unsigned channels = out.channels;
    const uint32_t band = 64;
    pool.ForEach((out.height + band - 1) / band, [&](size_t b) {
        for (uint32_t v = uint32_t(b) * band; v < std::min(out.height, uint32_t(b + 1) * band); ++v) {
            uint8_t* row = out.samples.data() + size_t(v) * out.width * channels;
            if (same) {
                const uint16_t* src = s.samples.data() + size_t(v) * s.width * channels;
                for (size_t k = 0; k < size_t(out.width) * channels; ++k) {
                    row[k] = byteOf[src[k]];
                }
                continue;
            }
            for (uint32_t u = 0; u < out.width; ++u) {
                double mx, my;
                toMap.Apply(u, v, mx, my);
                for (unsigned c = 0; c < channels; ++c) {
                    row[size_t(u) * channels + c] = byteOf[uint16_t(std::lround(MapValue(s, c, mx, my) * 65535))];
                }
            }
        }
    });
    return out;
}

std::vector<uint8_t> EncodeGainMapJpeg(const IsoGainMap& map, int quality, WorkerPool& pool)
{
    JpegOptions options;
    options.quality = quality;
    options.force444 = true;
    std::vector<uint8_t> jpeg;
    const bool gray = map.channels == 1;
    const size_t rowBytes = size_t(map.width) * map.channels;
    EncodeJpeg(
        map.width, map.height, gray, !gray,
        [&](uint32_t first, uint32_t count, uint8_t* dst, size_t stride) {
            for (uint32_t k = 0; k < count; ++k) {
                std::memcpy(dst + size_t(k) * stride, map.samples.data() + size_t(first + k) * rowBytes, rowBytes);
            }
        },
        options, pool, [&](const uint8_t* data, size_t size) { jpeg.insert(jpeg.end(), data, data + size); });
    const std::string xmp = GainMapXmp(map.metadata);
    return InsertMarkers(
        jpeg, {{0xE1, WithId(XMP_ID, sizeof XMP_ID, reinterpret_cast<const uint8_t*>(xmp.data()), xmp.size())},
               {0xE2, WithId(ISO_ID, sizeof ISO_ID, map.metadataBytes.data(), map.metadataBytes.size())}});
}

std::vector<uint8_t> PrimaryXmp(const std::vector<uint8_t>& fileXmp, size_t gainMapBytes, std::string* leftOut)
{
    const std::string ours =
        "<rdf:Description rdf:about=\"\" xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" "
        "xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
        "xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\" hdrgm:Version=\"1.0\">"
        "<Container:Directory><rdf:Seq>"
        "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Semantic=\"Primary\" Item:Mime=\"image/jpeg\"/>"
        "</rdf:li><rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Semantic=\"GainMap\" "
        "Item:Mime=\"image/jpeg\" Item:Length=\"" +
        std::to_string(gainMapBytes) + "\"/></rdf:li></rdf:Seq></Container:Directory></rdf:Description>";
    const size_t room = MAX_MARKER - sizeof XMP_ID;
    if (!fileXmp.empty()) {
        std::string text(fileXmp.begin(), fileXmp.end());
        const size_t end = text.rfind("</rdf:RDF>");
        const char* why = nullptr;
        if (end == std::string::npos) {
            why = "it has no </rdf:RDF> to add the gain map's description before";
        } else if (text.find("http://ns.adobe.com/hdr-gain-map/1.0/") != std::string::npos ||
                   text.find("http://ns.google.com/photos/1.0/container/") != std::string::npos) {
            why = "it describes a gain map of its own";
        } else if (text.size() + ours.size() > room) {
            why = "with the gain map's description it no longer fits in a JPEG marker";
        }
        if (!why) {
            text.insert(end, ours);
            return std::vector<uint8_t>(text.begin(), text.end());
        }
        if (leftOut) {
            *leftOut = std::string("XMP left out of the JPEG with its gain map: ") + why;
        }
    }
    const std::string packet = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
                               "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
                               "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
                               ours + "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
    return std::vector<uint8_t>(packet.begin(), packet.end());
}

std::vector<uint8_t> MpfPayload(uint32_t primaryBytes, uint32_t gainMapBytes, uint32_t gainMapOffset)
{
    std::vector<uint8_t> p;
    p.reserve(86);
    auto bytes = [&](const char* b, size_t n) {
        for (size_t k = 0; k < n; ++k) {
            p.push_back(uint8_t(b[k]));
        }
    };
    auto u16 = [&](uint32_t v) {
        p.push_back(uint8_t(v >> 8));
        p.push_back(uint8_t(v));
    };
    auto u32 = [&](uint32_t v) {
        u16(v >> 16);
        u16(v & 0xFFFF);
    };
    bytes("MPF", 4);
    // The MP header: a big-endian TIFF header, offsets from its first byte.
    bytes("MM\0\x2a", 4);
    u32(8);
    // The MP Index IFD (CIPA DC-007 5.2.2), then no next IFD, then the
    // entries.
    u16(3);
    u16(0xB000); // MPFVersion, UNDEFINED, 4: "0100"
    u16(7);
    u32(4);
    bytes("0100", 4);
    u16(0xB001); // NumberOfImages, LONG, 1
    u16(4);
    u32(1);
    u32(2);
    u16(0xB002); // MPEntry, UNDEFINED, 16 per image, at the offset
    u16(7);
    u32(2 * 16);
    u32(8 + 2 + 3 * 12 + 4);
    u32(0);
    // Each entry: attribute (the primary: baseline MP primary image, type
    // 0x030000; the gain map: no type), size, offset (0 for the first
    // image), two dependent entries.
    const uint32_t entries[2][3] = {{0x030000, primaryBytes, 0}, {0, gainMapBytes, gainMapOffset}};
    for (const auto& e : entries) {
        u32(e[0]);
        u32(e[1]);
        u32(e[2]);
        u16(0);
        u16(0);
    }
    return p;
}

std::vector<uint8_t> InsertMarkers(const std::vector<uint8_t>& jpeg,
                                   const std::vector<std::pair<int, std::vector<uint8_t>>>& markers)
{
    const size_t at = AfterAppMarkers(jpeg);
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + long(at));
    for (const auto& m : markers) {
        const std::vector<uint8_t> bytes = MarkerBytes(m.first, m.second);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    out.insert(out.end(), jpeg.begin() + long(at), jpeg.end());
    return out;
}

GainMapJpeg MakeGainMapJpeg(const PreparedGainMap& gainMap, uint32_t width, uint32_t height, int quality,
                            const std::vector<uint8_t>& fileXmp, WorkerPool& pool, std::vector<std::string>& warnings)
{
    GainMapJpeg out;
    const IsoGainMap map = MakeIsoGainMap(gainMap, width, height, pool);
    if (map.width == 0) {
        return out;
    }
    out.jpeg = EncodeGainMapJpeg(map, quality, pool);
    std::string leftOut;
    out.xmp = PrimaryXmp(fileXmp, out.jpeg.size(), &leftOut);
    if (!leftOut.empty()) {
        warnings.push_back(leftOut);
    }
    return out;
}

UltraHdrWriter::UltraHdrWriter(const ByteSink& sink) : m_sink(sink) { m_primary.reserve(size_t(4) << 20); }

ByteSink UltraHdrWriter::PrimarySink()
{
    return [this](const uint8_t* data, size_t size) { m_primary.insert(m_primary.end(), data, data + size); };
}

void UltraHdrWriter::Finish(const GainMapJpeg& gainMap)
{
    if (gainMap.jpeg.empty()) {
        m_sink(m_primary.data(), m_primary.size());
        return;
    }
    // The primary's APP markers, and its XMP among them.
    const size_t appEnd = AfterAppMarkers(m_primary);
    size_t xmpAt = 0, xmpEnd = 0;
    for (size_t at = 2; at < appEnd;) {
        const size_t end = at + 2 + ((size_t(m_primary[at + 2]) << 8) | m_primary[at + 3]);
        if (m_primary[at + 1] == 0xE1 && end - at - 4 >= sizeof XMP_ID &&
            std::memcmp(&m_primary[at + 4], XMP_ID, sizeof XMP_ID) == 0 && xmpEnd == 0) {
            xmpAt = at;
            xmpEnd = end;
        }
        at = end;
    }
    const std::vector<uint8_t> xmp =
        MarkerBytes(0xE1, WithId(XMP_ID, sizeof XMP_ID, gainMap.xmp.data(), gainMap.xmp.size()));
    const uint8_t versions[4] = {0, 0, 0, 0}; // minimum_version, writer_version
    const std::vector<uint8_t> iso = MarkerBytes(0xE2, WithId(ISO_ID, sizeof ISO_ID, versions, 4));
    const size_t mpfBytes = 4 + MpfPayload(0, 0, 0).size();
    // The primary as written: the XMP in place of its own (or after its APP
    // markers), then the ISO and MPF markers.
    const uint64_t primary = uint64_t(m_primary.size()) - (xmpEnd - xmpAt) + xmp.size() + iso.size() + mpfBytes;
    if (primary + gainMap.jpeg.size() > UINT32_MAX) {
        VELKOR_THROW("The JPEG with its gain map is larger than MPF can index (4 GiB)");
    }
    const uint64_t mpfAt = appEnd - (xmpEnd - xmpAt) + xmp.size() + iso.size();
    // The MP header starts after the MPF marker's code, length and "MPF\0".
    const std::vector<uint8_t> mpf = MarkerBytes(
        0xE2, MpfPayload(uint32_t(primary), uint32_t(gainMap.jpeg.size()), uint32_t(primary - (mpfAt + 8))));
    if (xmpEnd != 0) {
        m_sink(m_primary.data(), xmpAt);
        m_sink(xmp.data(), xmp.size());
        m_sink(m_primary.data() + xmpEnd, appEnd - xmpEnd);
    } else {
        m_sink(m_primary.data(), appEnd);
        m_sink(xmp.data(), xmp.size());
    }
    m_sink(iso.data(), iso.size());
    m_sink(mpf.data(), mpf.size());
    m_sink(m_primary.data() + appEnd, m_primary.size() - appEnd);
    m_sink(gainMap.jpeg.data(), gainMap.jpeg.size());
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

#pragma once

// JPEG files that keep a photo's HDR gain map: Ultra HDR / ISO 21496-1
// JPEG. The file is the SDR picture as the primary JPEG with the gain map
// JPEG appended after it:
// - the primary holds an MPF APP2 marker (CIPA DC-007) that indexes both
//   images (sizes, and the gain map's offset from the MPF header), an APP2
//   marker "urn:iso:std:iso:ts:21496:-1" with the metadata's versions, and
//   an XMP packet with Adobe's hdrgm:Version and the container directory
//   (Container:Directory) naming the gain map and its length; the file's
//   own XMP is kept, our description added beside its own;
// - the gain map JPEG holds the ISO 21496-1 metadata in its APP2 marker
//   and the same as Adobe hdrgm XMP, for readers older than ISO 21496-1.
//
// An ISO 21496-1 map is carried over as it is: its samples (resampled only
// where the output is turned or a region) and its metadata's bytes. Apple's
// map is re-derived, as its curve is not ISO's: at the map's resolution,
// the gain Apple's formula gives, log2(1 + (headroom - 1) x g), g the map
// sample in linear light, is the ISO map's value, its range (min and max)
// from the data, gamma 1 and offsets 0, so that the ISO reader's
// (SDR + 0) x 2^L - 0 is Apple's SDR x (1 + (headroom - 1) g) exactly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hdr.h"
#include "worker_pool.h"

namespace Velkor {
namespace Photo {
namespace detail {

using ByteSink = std::function<void(const uint8_t* data, size_t size)>;

// The gain map of an output picture of width x height (the window decoded)
// as ISO 21496-1 keeps it.
struct IsoGainMap {
    uint32_t width = 0, height = 0;
    unsigned channels = 1;
    std::vector<uint8_t> samples; // 8-bit, interleaved
    GainMapMetadata metadata;
    std::vector<uint8_t> metadataBytes; // as ISO 21496-1 stores them
};
// Throws for a gain map without samples. An Apple map whose headroom is 0
// gives no gain map (width 0): it changes nothing.
IsoGainMap MakeIsoGainMap(const PreparedGainMap& gainMap, uint32_t width, uint32_t height, WorkerPool& pool);

// The gain map as a JPEG (gray, or 4:4:4 for three channels) with its
// ISO 21496-1 APP2 marker and its hdrgm XMP.
std::vector<uint8_t> EncodeGainMapJpeg(const IsoGainMap& map, int quality, WorkerPool& pool);

// The primary image's XMP packet: `fileXmp` (may be empty) with an
// rdf:Description of hdrgm:Version and the container directory added
// before its </rdf:RDF>. A packet it cannot add to (no </rdf:RDF>, one
// that already speaks of a gain map, or one that would no longer fit an
// APP1 marker) is replaced by ours alone, and `leftOut` says so.
std::vector<uint8_t> PrimaryXmp(const std::vector<uint8_t>& fileXmp, size_t gainMapBytes, std::string* leftOut);

// The MPF APP2 payload ("MPF\0" and its TIFF structure) for the primary of
// primaryBytes and the gain map of gainMapBytes, gainMapOffset bytes after
// the MPF header's first byte.
std::vector<uint8_t> MpfPayload(uint32_t primaryBytes, uint32_t gainMapBytes, uint32_t gainMapOffset);

// The APP markers (APPn code, payload) put into a JPEG after its own APP
// markers (JFIF, Exif, XMP, ICC), before its tables; the JPEG with them.
// Throws for data that is not a JPEG.
std::vector<uint8_t> InsertMarkers(const std::vector<uint8_t>& jpeg,
                                   const std::vector<std::pair<int, std::vector<uint8_t>>>& markers);

// The gain map's part of a JPEG that keeps it: the gain map JPEG, and the
// primary image's XMP that names it.
struct GainMapJpeg {
    std::vector<uint8_t> jpeg; // empty: nothing to keep (Apple's map of headroom 0)
    std::vector<uint8_t> xmp;
};
// For a JPEG of width x height (the decode's output) made at that quality;
// what is left out of the file (its XMP) is added to `warnings`.
GainMapJpeg MakeGainMapJpeg(const PreparedGainMap& gainMap, uint32_t width, uint32_t height, int quality,
                            const std::vector<uint8_t>& fileXmp, WorkerPool& pool, std::vector<std::string>& warnings);

// Collects the primary JPEG as it is encoded (with the file's metadata) and
// writes the file once it is whole: with a gain map, the primary with its
// XMP replaced by the one that names the gain map (or that XMP put in), the
// ISO and MPF markers after its other APP markers, then the gain map JPEG;
// without one, the primary as it came.
class UltraHdrWriter {
public:
    explicit UltraHdrWriter(const ByteSink& sink);
    ByteSink PrimarySink();
    void Finish(const GainMapJpeg& gainMap);

private:
    ByteSink m_sink;
    std::vector<uint8_t> m_primary;
};

} // namespace detail
} // namespace Photo
} // namespace Velkor

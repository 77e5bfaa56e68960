#pragma once

// What the demuxer reads of a configuration record into a decoder's
// format, for image items and the sample entries of tracks alike. `name`
// begins the messages ("Item 3", "Track 1"). Internal to the demuxer's
// library.

#include <string>
#include <vector>

#include "Heif/HeifDemuxer.h"

namespace Velkor {
namespace Heif {
namespace detail {

// AV1: the av1C's chroma format and bit depth; throws for a marker or
// version other than 1.
void ReadAv1Format(const Av1CSummary& av1C, const std::string& name, CodedFormat& format);
// AVC: the chroma format and bit depth of the avcC's SPS (the module's
// avcC reader and SPS decoder); throws for a record that cannot be read,
// one without an SPS and separate colour planes.
void ReadAvcFormat(const std::vector<uint8_t>& avcC, const std::string& name, CodedFormat& format);

} // namespace detail
} // namespace Heif
} // namespace Velkor

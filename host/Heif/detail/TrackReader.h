#pragma once

// The reader of a file's 'moov' box: its tracks and their sample tables
// (ISO/IEC 14496-12 8.3 to 8.7). Internal to the demuxer's library.

#include "Heif/HeifFile.h"
#include "Heif/detail/BoxReader.h"

namespace Velkor {
namespace Heif {
namespace detail {

// Reads the movie header and every track into file.tracks, in file order.
// Throws for a 'moov' box whose own boxes cannot be walked; a track whose
// boxes or sample table fail a check is listed with Track::problem set and
// no samples.
void ReadMoov(const Box& moov, HeifFile& file);

// The file's first track for messages (DescribeTrack), or "a 'moov' box
// without tracks".
inline std::string DescribeTracks(const HeifFile& file)
{
    return file.tracks.empty() ? "a 'moov' box without tracks" : DescribeTrack(file.tracks[0]);
}

} // namespace detail
} // namespace Heif
} // namespace Velkor

#pragma once

// Helpers of the bitstream tests: short H.264 and HEVC clips encoded here
// into MP4 by ffmpeg (libx264, libx265) and kept in the build tree, their
// packets demuxed with libavformat, pictures decoded with libavcodec and
// reduced to one digest per frame, and running programs.

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Core/RefCounted.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataPacket.h"
#include "process_util.h"

namespace BitstreamTest {

using Bytes = std::vector<uint8_t>;

struct Clip {
    const char* name;
    bool hevc;
    const char* ffmpegArgs; // the encoder options, between the input and the output
};
// For GoogleTest's messages.
inline void PrintTo(const Clip& clip, std::ostream* out) { *out << clip.name; }

// The clips of the differential: x264 baseline, high with B-pyramid,
// interlaced (MBAFF), a size that is not a multiple of 16, and one without
// B-pyramid; x265 main, main10 and an odd size.
const std::vector<Clip>& Clips();
// The MP4 file of the clip, encoded on first use (empty when ffmpeg failed).
std::string ClipFile(const Clip& clip);

// One demuxed packet, its payload copied.
struct Packet {
    Bytes data;
    bool key = false;
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
};
struct Track {
    bool hevc = false;
    Bytes extradata;
    std::vector<Packet> packets;
    int width = 0;
    int height = 0;
};
// The first video track of a file read with libavformat (MP4, or a raw
// .264/.265 stream cut into access units by libavformat's parser).
Track Demux(const std::string& path);

// A host packet over a copy of the bytes, with the key flag and times.
Velkor::SP<Velkor::Proc::IDataPacket> HostPacket(const Packet& p);
Bytes PayloadOf(const Velkor::SP<const Velkor::Proc::IDataPacket>& packet);
Velkor::SP<const Velkor::IBlob> BlobOf(const Bytes& bytes);
Bytes BytesOf(const Velkor::SP<const Velkor::IBlob>& blob);

// libavcodec's decode of the packets, one MD5 of the visible samples of
// every plane per frame, in output order. extradata may be empty (Annex B).
std::vector<std::string> DecodeDigests(bool hevc, const Bytes& extradata, const std::vector<Bytes>& packets);
// The same for a whole file, demuxed with libavformat.
std::vector<std::string> DecodeFileDigests(const std::string& path);

// The NAL units of an Annex B buffer as byte strings.
std::vector<Bytes> AnnexBUnits(const Bytes& data);

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& data);

using VelkorTest::Quote;
using VelkorTest::RunResult;
using VelkorTest::TempDir;
inline RunResult RunCommand(const std::string& command) { return VelkorTest::RunShell(command); }
std::string VelkorTool();

} // namespace BitstreamTest

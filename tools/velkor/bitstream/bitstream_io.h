#pragma once

// What the bitstream commands (nalus, annexb, mp4, record, params, pts)
// share: files, the codec of a stream, NAL unit names, access units of an
// elementary stream, and libavformat demuxing and muxing.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/RefCounted.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataPacket.h"

struct AVFormatContext;
struct AVStream;

namespace Velkor {
namespace Tool {

using NaluList = std::vector<std::pair<const uint8_t*, size_t>>;

enum class Codec { UNKNOWN, H264, HEVC };

// "h264" or "hevc".
const char* CodecName(Codec codec);
// The host's codec identifier (IFormatCodecVideo::CODEC_ID_H264 or _HEVC).
const std::string& CodecId(Codec codec);
// The value of --codec, UNKNOWN when the option was not given (null);
// throws UsageError for anything but h264 and hevc.
Codec ParseCodec(const std::string* value);
// From the file name: .264 .h264 .avc .jsv and .265 .h265 .hevc; else UNKNOWN.
Codec CodecFromExtension(const std::string& path);
// From the units themselves: each unit is scored as H.264 (ITU-T H.264 7.4.1:
// forbidden_zero_bit 0, a defined type, nal_ref_idc 0 where the type demands
// it and not 0 for IDR slices and parameter sets) and as HEVC (ITU-T H.265
// 7.4.2.2: forbidden_zero_bit 0, nuh_layer_id 0, nuh_temporal_id_plus1 not
// 0, a defined type); the codec with more plausible units wins. UNKNOWN on a
// tie.
Codec CodecFromUnits(const NaluList& units);
// --codec if given, else the extension, else the units; throws when none tells.
Codec ResolveCodec(Codec given, const std::string& path, const NaluList& units);

// NAL unit type and its name: for HEVC the member of HEVC_NALU_Types
// (GetHEVCType) without its prefix, for H.264 the member of NALUTypes without
// its prefix, or OTHER for the types that have none.
unsigned NaluTypeOf(Codec codec, const uint8_t* unit, size_t size);
std::string NaluTypeName(Codec codec, const uint8_t* unit, size_t size);
// Whether the unit is an H.264 VCL unit the slice typing reads (1, 2 or 5),
// or an HEVC coded slice.
bool IsCodedSlice(Codec codec, const uint8_t* unit, size_t size);
// Whether the unit is a parameter set (H.264 SPS, PPS; HEVC VPS, SPS, PPS).
bool IsParameterSet(Codec codec, const uint8_t* unit, size_t size);

std::vector<uint8_t> ReadBinaryFile(const std::string& path);
void WriteBinaryFile(const std::string& path, const uint8_t* data, size_t size);

// Whether the buffer begins with a three- or four-byte start code.
bool StartsWithStartCode(const std::vector<uint8_t>& data);

// The parameter sets of an Annex B stream, each distinct unit once in the
// order of first appearance, as Annex B (00 00 00 01 before each): what a
// record is built from. Repeated headers collapse; SEI and slices are left
// out.
std::vector<uint8_t> CollectParameterSets(Codec codec, const uint8_t* data, size_t size);

// A packet owning a copy of the bytes, with the key flag and times given.
// libavcodec is loaded only when its AVPacket is first asked for
// (blob_packet.cpp).
SP<Proc::IDataPacket> MakePacket(const uint8_t* data, size_t size, bool key, int64_t pts, int64_t dts,
                                 int64_t duration);

// One access unit of an elementary stream, as libavcodec's parser splits it.
struct AccessUnit {
    std::vector<uint8_t> bytes;
    bool key = false;
    int width = 0; // the cropped picture size the parser read from the active SPS
    int height = 0;
    int poc = 0; // the picture order count the parser read from the slice header
};
std::vector<AccessUnit> SplitAccessUnits(Codec codec, const uint8_t* data, size_t size);

// The first H.264 or HEVC video track of a container read with libavformat.
class Demuxer {
public:
    // Throws Velkor::Exception when the file cannot be opened or has no such track.
    explicit Demuxer(const std::string& path);
    ~Demuxer();
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;

    Codec GetCodec() const { return m_codec; }
    // The track's codec configuration (avcC, hvcC or Annex B), or null.
    SP<const IBlob> GetExtradata() const { return m_extradata; }
    // The track's time base as {num, den}.
    std::pair<int, int> GetTimeBase() const;
    // The libavformat demuxer's name (mov,mp4,m4a,3gp,3g2,mj2; matroska,webm; h264 ...).
    std::string GetFormatName() const;
    // Whether the container keeps presentation times (not a raw elementary stream).
    bool HasContainerTimes() const;
    // The next packet of the track with its times and key flag, or null at the end.
    SP<Proc::IDataPacket> Next();

private:
    AVFormatContext* m_format = nullptr;
    int m_stream = -1;
    Codec m_codec = Codec::UNKNOWN;
    SP<const IBlob> m_extradata;
};

// A codec configuration as the commands read it: a record file, a
// container track's configuration, or an Annex B stream (whose first
// parameter sets are the configuration).
enum class Framing { AVCC, HVCC, ANNEXB };
const char* FramingName(Framing framing);
struct Configuration {
    Codec codec = Codec::UNKNOWN;
    Framing framing = Framing::ANNEXB;
    SP<const IBlob> bytes;
};
// FILE is an Annex B stream when it begins with a start code, a record file
// when it begins with 1 (or is a broken hvcC), else a container read with
// libavformat. A record's codec comes from `given`, else from which record
// it reads as cleanly; a stream's from `given`, the extension or its units.
Configuration LoadConfiguration(const std::string& path, Codec given);

// The units of a configuration. A broken hvcC is read from a repaired copy,
// as HEVC_Extradata_hvcCtoAnnexB reads it; offsets are the same in both.
struct ConfigurationUnits {
    std::vector<uint8_t> bytes; // what the units point into
    NaluList units;
    size_t end = 0; // where the last entry ends
};
ConfigurationUnits ListConfiguration(Framing framing, const uint8_t* data, size_t size);

// Whether libavformat reads the file as a container (not as a raw H.264 or
// HEVC elementary stream, and not at all).
bool IsContainer(const std::string& path);

// An MP4 file written with libavformat: one video track with the given
// configuration record; packets length-prefixed, times in frame units.
class Mp4Writer {
public:
    Mp4Writer(const std::string& path, Codec codec, const SP<const IBlob>& record, int width, int height,
              std::pair<int, int> frameRate);
    ~Mp4Writer();
    Mp4Writer(const Mp4Writer&) = delete;
    Mp4Writer& operator=(const Mp4Writer&) = delete;
    // pts and dts count frames (1 / frameRate each).
    void Write(const SP<const Proc::IDataPacket>& packet, int64_t pts, int64_t dts);
    void Finish();

private:
    AVFormatContext* m_format = nullptr;
    AVStream* m_stream = nullptr;
    std::pair<int, int> m_frameRate;
    bool m_finished = false;
};

} // namespace Tool
} // namespace Velkor

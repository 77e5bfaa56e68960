#pragma once

// Container input and output of the velkor tool: the first H.264 or HEVC
// video track of a file read with libavformat, and MP4 files written with
// it. libavformat is loaded when a container is first opened or written,
// not at start-up: it brings about forty more shared libraries and 10 MiB of
// resident memory that the commands on raw streams and HEIF files have no
// use for.

#include <cstdint>
#include <string>
#include <utility>

#include "Core/RefCounted.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataPacket.h"

struct AVFormatContext;
struct AVStream;

namespace Velkor {
namespace Tool {

enum class Codec { UNKNOWN, H264, HEVC };

// Whether libavformat has been loaded into the process.
bool ContainerLibraryLoaded();

// Whether libavformat reads the file as a container (not as a raw H.264 or
// HEVC elementary stream, and not at all).
bool IsContainer(const std::string& path);

// The first H.264 or HEVC video track of a container.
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
    // The next packet of the track with its times (INT64_MIN when missing)
    // and key flag, or null at the end.
    SP<Proc::IDataPacket> Next();
    // Where the packet returned last began in the file, -1 when unknown.
    int64_t LastPosition() const { return m_lastPosition; }

private:
    AVFormatContext* m_format = nullptr;
    int m_stream = -1;
    Codec m_codec = Codec::UNKNOWN;
    SP<const IBlob> m_extradata;
    int64_t m_lastPosition = -1;
};

// An MP4 file written with libavformat: one video track with the given
// configuration record; packets length-prefixed, times in frame units.
// Nothing is created before the header has been written; a writer that is
// not finished leaves its file half-written (callers write to a temporary
// file and rename it).
class Mp4Writer {
public:
    // frameRate {num, den}, both positive; width and height positive.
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

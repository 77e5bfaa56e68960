#pragma once

// What the bitstream commands (nalus, annexb, mp4, record, params, pts)
// share: input files mapped rather than read, output files that appear only
// when complete, the codec of a stream, NAL unit names, access units of an
// elementary stream, codec configurations, and failures told with where
// they happened. Containers are read and written by the container unit.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/Files.h"
#include "Core/RefCounted.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataPacket.h"
#include "container.h"

namespace Velkor {
namespace Tool {

using NaluList = std::vector<std::pair<const uint8_t*, size_t>>;

// "h264" or "hevc".
const char* CodecName(Codec codec);
// "H.264" or "HEVC", for messages.
const char* CodecTitle(Codec codec);
// The host's codec identifier (IFormatCodecVideo::CODEC_ID_H264 or _HEVC).
const std::string& CodecId(Codec codec);
// The value of --codec, UNKNOWN when the option was not given (null);
// throws UsageError for anything but h264 and hevc.
Codec ParseCodec(const std::string* value);
// From the file name: .264 .h264 .avc .jsv and .265 .h265 .hevc; else UNKNOWN.
Codec CodecFromExtension(const std::string& path);
// The codec with more plausible units among the first 256 (the module's
// CountPlausibleNalus); UNKNOWN on a tie.
Codec CodecFromUnits(const NaluList& units);
// --codec if given (refused when the units plainly are of the other codec),
// else the extension, else the units; throws when none tells.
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

// ---------------------------------------------------------------------------
// Files

// An input file mapped into memory, read only. Pages the caller is done with
// can be handed back (Release), so that a command streaming through a large
// file keeps only a window of it resident; they are read again from the
// page cache if touched later. A file that cannot be mapped (a pipe) is read
// into memory instead.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const uint8_t* Data() const { return m_data; }
    size_t Size() const { return m_size; }
    const std::string& Path() const { return m_path; }
    // Gives back the whole pages before byte `upTo` not given back yet; a
    // position before the last one given starts a new pass over the file.
    void Release(size_t upTo);

private:
    std::string m_path;
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    void* m_map = nullptr;
    size_t m_released = 0;
    std::vector<uint8_t> m_copy; // when the file could not be mapped
};

// The first bytes of a file (fewer when it is shorter); throws when it
// cannot be opened.
std::vector<uint8_t> ReadFilePrefix(const std::string& path, size_t count);

// Whether the bytes begin with a three- or four-byte start code.
bool StartsWithStartCode(const uint8_t* data, size_t size);

// Output files are Velkor::OutputFile (Core/Files.h): written beside the
// output and renamed onto it when complete.

// ---------------------------------------------------------------------------
// Failures with their context

// Rethrows the exception being handled as one Velkor::Exception whose
// message is "<context>: <its message>" (first line), keeping its call stack.
[[noreturn]] void RethrowWithContext(const std::string& context);

// Runs f; a failure comes out with the context (computed only then) in front.
template <class F, class C>
auto WithContext(C&& context, F&& f) -> decltype(f())
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        RethrowWithContext(context());
    }
}

// "unit 2 at byte 31 (SPS)", offsets counted in the file.
std::string UnitContext(Codec codec, size_t index, size_t offset, const uint8_t* unit, size_t size);

// ---------------------------------------------------------------------------
// Packets and access units

// A packet over bytes that stay valid while it is used (a mapped input
// file): nothing is copied.
SP<Proc::IDataPacket> PacketOver(const uint8_t* data, size_t size, bool key, int64_t pts, int64_t dts,
                                 int64_t duration);

// A blob over bytes that stay valid while it is used: nothing is copied.
SP<const IBlob> BlobOver(const uint8_t* data, size_t size);

// The units of a length-prefixed buffer (FindMP4Nalus); a malformed one is
// reported with the byte where its walk failed, offsets counted from
// `base` (the start of the file).
NaluList ListLengthPrefixed(const uint8_t* data, size_t size, size_t lengthSize, const uint8_t* base);

// One access unit of an elementary stream, as libavcodec's parser splits it:
// where it lies in the file and what the parser read from it.
struct AccessUnit {
    size_t offset = 0;
    size_t size = 0;
    bool key = false;
    int width = 0; // the cropped picture size the parser read from the active SPS
    int height = 0;
    int poc = 0; // the picture order count the parser read from the slice header
};
// The stream's frame rate, {0, 0} when its parameter sets carry none.
struct StreamTiming {
    std::pair<int, int> frameRate{0, 0};
};
// Calls f for every access unit in stream order; the file's pages before
// each unit are released as the walk goes on. Returns the frame rate the
// parameter sets declare.
StreamTiming ForEachAccessUnit(Codec codec, InputFile& file, const std::function<void(const AccessUnit&)>& f);

// Calls f(unit, size, index) for every unit of an Annex B file, with the
// bounds FindAnnexBNalus gives them; the file's pages are released as the
// walk goes on.
void ForEachAnnexBUnit(InputFile& file, const std::function<void(const uint8_t*, size_t, size_t)>& f);

// The codec of an Annex B stream, told from --codec, the extension or the
// units of its first megabyte.
Codec StreamCodec(Codec given, const InputFile& file);

// The parameter sets of an Annex B stream, each distinct unit once in the
// order of first appearance, as Annex B (00 00 00 01 before each): what a
// record is built from. Repeated headers collapse; SEI and slices are left
// out. The file's pages are released as the walk goes on.
std::vector<uint8_t> CollectParameterSets(Codec codec, InputFile& file);
// The record (avcC or hvcC) built from them; failures tell what the stream
// holds.
SP<const IBlob> BuildRecord(Codec codec, const std::vector<uint8_t>& parameterSets, const std::string& path);

// ---------------------------------------------------------------------------
// Codec configurations

// A codec configuration as the commands read it: a record file, a
// container track's configuration, or an Annex B stream (whose first
// parameter sets are the configuration).
enum class Framing { AVCC, HVCC, ANNEXB };
const char* FramingName(Framing framing);
struct Configuration {
    std::shared_ptr<const InputFile> source; // what bytes views, for a stream
    Codec codec = Codec::UNKNOWN;
    Framing framing = Framing::ANNEXB;
    SP<const IBlob> bytes;
};
// FILE is an Annex B stream when it begins with a start code, a record file
// when it begins with 1 (or is a broken hvcC), else a container read with
// libavformat. A record's codec comes from `given`, else from which record
// it reads as cleanly (an avcC needs an SPS); a stream's from `given`, the
// extension or its units.
Configuration LoadConfiguration(const std::string& path, Codec given);

// The units of a configuration. A broken hvcC is read from a repaired copy,
// as HEVC_Extradata_hvcCtoAnnexB reads it; offsets are the same in both.
struct ConfigurationUnits {
    std::vector<uint8_t> bytes; // what the units point into
    NaluList units;
    size_t end = 0; // where the last entry ends
};
ConfigurationUnits ListConfiguration(Framing framing, const uint8_t* data, size_t size);

} // namespace Tool
} // namespace Velkor

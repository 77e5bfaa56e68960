/*
 * Gives the bitstream subcommands their common ground: telling H.264 from HEVC, naming NAL units,
 * reading files, cutting them into units or access units, and loading parameter sets as Annex B,
 * avcC or hvcC. Streams are walked over an InputFile, whose pages are released behind the reader,
 * so the walkers hand out pointers or offsets into the file instead of copies. The codec has to be
 * settled first, by option, file extension or unit headers, since the meaning of a unit's first
 * byte depends on it. Errors gain a context line on their way up through RethrowWithContext.
 */
#include "bitstream_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/rational.h>
}

#include "Conf/FormatCodecVideo.h"
#include "Core/Exception.h"
#include "Core/detail/LibAvCodec.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "arguments.h"
#include "commands.h"

namespace Velkor {
namespace Tool {

namespace CP = Proc::CodecParsers;

namespace {

const char* HevcTypeName(CP::HEVC_NALU_Types t)
{
    // There is no default label, so a compiler's switch warning can point out an enumerator
    // without a name. Values outside the enumeration fall through to the last return.
    switch (t) {
    case CP::HEVC_NALU_TRAIL_N: return "TRAIL_N";
    case CP::HEVC_NALU_TRAIL_R: return "TRAIL_R";
    case CP::HEVC_NALU_TSA_N: return "TSA_N";
    case CP::HEVC_NALU_TSA_R: return "TSA_R";
    case CP::HEVC_NALU_STSA_N: return "STSA_N";
    case CP::HEVC_NALU_STSA_R: return "STSA_R";
    case CP::HEVC_NALU_RADL_N: return "RADL_N";
    case CP::HEVC_NALU_RADL_R: return "RADL_R";
    case CP::HEVC_NALU_RASL_N: return "RASL_N";
    case CP::HEVC_NALU_RASL_R: return "RASL_R";
    case CP::HEVC_NALU_BLA_W_LP: return "BLA_W_LP";
    case CP::HEVC_NALU_BLA_W_RADL: return "BLA_W_RADL";
    case CP::HEVC_NALU_BLA_N_LP: return "BLA_N_LP";
    case CP::HEVC_NALU_IDR_W_RADL: return "IDR_W_RADL";
    case CP::HEVC_NALU_IDR_N_LP: return "IDR_N_LP";
    case CP::HEVC_NALU_CRA: return "CRA";
    case CP::HEVC_NALU_VPS: return "VPS";
    case CP::HEVC_NALU_SPS: return "SPS";
    case CP::HEVC_NALU_PPS: return "PPS";
    case CP::HEVC_NALU_AUD: return "AUD";
    case CP::HEVC_NALU_EOS: return "EOS";
    case CP::HEVC_NALU_EOB: return "EOB";
    case CP::HEVC_NALU_FD: return "FD";
    case CP::HEVC_NALU_PREFIX_SEI: return "PREFIX_SEI";
    case CP::HEVC_NALU_SUFFIX_SEI: return "SUFFIX_SEI";
    case CP::HEVC_NALU_INVALID: break;
    }
    return "INVALID";
}

const char* H264TypeName(unsigned t)
{
    // Takes the plain five-bit number, so types without a case here end as OTHER rather than as an
    // error.
    switch (t) {
    case CP::NALU_TYPE_UNSPECIFIED: return "UNSPECIFIED";
    case CP::NALU_TYPE_NON_IDR: return "NON_IDR";
    case CP::NALU_TYPE_PART_A: return "PART_A";
    case CP::NALU_TYPE_PART_B: return "PART_B";
    case CP::NALU_TYPE_PART_C: return "PART_C";
    case CP::NALU_TYPE_IDR: return "IDR";
    case CP::NALU_TYPE_SEI: return "SEI";
    case CP::NALU_TYPE_SPS: return "SPS";
    case CP::NALU_TYPE_PPS: return "PPS";
    case CP::NALU_TYPE_AUD: return "AUD";
    default: return "OTHER";
    }
}

} // namespace

// Uses the spellings that ParseCodec accepts, because error messages quote them behind --codec.
const char* CodecName(Codec codec)
{
    return codec == Codec::H264 ? "h264" : codec == Codec::HEVC ? "hevc" : "unknown";
}

const char* CodecTitle(Codec codec)
{
    return codec == Codec::H264 ? "H.264" : codec == Codec::HEVC ? "HEVC" : "unknown";
}

// Everything but H264 yields the HEVC id, UNKNOWN included, so the codec must be resolved before
// this call.
const std::string& CodecId(Codec codec)
{
    return codec == Codec::H264 ? Conf::IFormatCodecVideo::CODEC_ID_H264 : Conf::IFormatCodecVideo::CODEC_ID_HEVC;
}

// A null value means that the option was not given and leaves the choice to ResolveCodec. The
// comparison is exact, so "H264" is a usage error.
Codec ParseCodec(const std::string* value)
{
    if (value == nullptr) {
        return Codec::UNKNOWN;
    }
    if (*value == "h264") {
        return Codec::H264;
    }
    if (*value == "hevc") {
        return Codec::HEVC;
    }
    throw UsageError("--codec must be h264 or hevc, not '" + *value + "'");
}

Codec CodecFromExtension(const std::string& path)
{
    for (const char* e : {".264", ".h264", ".avc", ".jsv"}) {
        if (EndsWithNoCase(path, e)) {
            return Codec::H264;
        }
    }
    for (const char* e : {".265", ".h265", ".hevc"}) {
        if (EndsWithNoCase(path, e)) {
            return Codec::HEVC;
        }
    }
    return Codec::UNKNOWN;
}

// A tie says nothing, and that includes a list in which no unit reads as either codec. With 12
// units plausible as H.264 and 9 as HEVC the answer is H264.
Codec CodecFromUnits(const NaluList& units)
{
    const CP::PlausibleNaluCounts counts = CP::CountPlausibleNalus(units);
    if (counts.h264 == counts.hevc) {
        return Codec::UNKNOWN;
    }
    return counts.h264 > counts.hevc ? Codec::H264 : Codec::HEVC;
}

// A codec given by the caller wins over the extension, and the extension over the unit headers. It
// never returns UNKNOWN: when all three fail it throws.
Codec ResolveCodec(Codec given, const std::string& path, const NaluList& units)
{
    if (given != Codec::UNKNOWN) {
        // Refused only when the units plainly belong to the other codec: not
        // even half as many read as the codec given.
        const CP::PlausibleNaluCounts counts = CP::CountPlausibleNalus(units);
        const size_t asGiven = given == Codec::H264 ? counts.h264 : counts.hevc;
        const size_t asOther = given == Codec::H264 ? counts.hevc : counts.h264;
        // With 10 units tested, 2 reading as the given codec and 9 as the other, 4 < 9 refuses it;
        // with 5 and 9, 10 < 9 is false and the given codec stands. An empty list gives 0 < 0 and
        // is accepted too.
        if (2 * asGiven < asOther) {
            const Codec other = given == Codec::H264 ? Codec::HEVC : Codec::H264;
            VELKOR_THROW(path + " does not look like an " + CodecTitle(given) + " stream: its NAL unit headers read as " +
                         CodecTitle(other) + " (" + std::to_string(asOther) + " of " +
                         std::to_string(counts.tested) + " units); give --codec " +
                         CodecName(other) + " or leave --codec out");
        }
        return given;
    }
    // The headers are consulted only when the extension is silent, so a misleading extension is
    // not noticed here.
    Codec c = CodecFromExtension(path);
    if (c == Codec::UNKNOWN) {
        c = CodecFromUnits(units);
    }
    if (c == Codec::UNKNOWN) {
        VELKOR_THROW("Can't tell H.264 from HEVC in " + path + "; give --codec");
    }
    return c;
}

// H.264 keeps the type in the low five bits of the first byte, HEVC in the six bits below the top
// one: 0x67 is 7 (SPS) in H.264, 0x40 is 32 (VPS) in HEVC. An empty unit gives 0, which is also
// HEVC's TRAIL_N, so callers that care must check the size themselves.
unsigned NaluTypeOf(Codec codec, const uint8_t* unit, size_t size)
{
    if (size == 0) {
        return 0;
    }
    return codec == Codec::HEVC ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
}

std::string NaluTypeName(Codec codec, const uint8_t* unit, size_t size)
{
    if (codec == Codec::HEVC) {
        return HevcTypeName(CP::GetHEVCType(unit, size));
    }
    return size == 0 ? "EMPTY" : H264TypeName(unit[0] & 0x1F);
}

bool IsCodedSlice(Codec codec, const uint8_t* unit, size_t size)
{
    if (codec == Codec::HEVC) {
        return CP::IsVclNalu({unit, size});
    }
    const unsigned t = NaluTypeOf(codec, unit, size);
    // Of the data partitions only A counts, since it carries the slice header; B and C continue a
    // slice already counted. A unit of one byte has a header but no slice data.
    return size >= 2 && (t == CP::NALU_TYPE_NON_IDR || t == CP::NALU_TYPE_PART_A || t == CP::NALU_TYPE_IDR);
}

bool IsParameterSet(Codec codec, const uint8_t* unit, size_t size)
{
    if (size == 0) {
        return false;
    }
    const unsigned t = NaluTypeOf(codec, unit, size);
    if (codec == Codec::HEVC) {
        return t == CP::HEVC_NALU_VPS || t == CP::HEVC_NALU_SPS || t == CP::HEVC_NALU_PPS;
    }
    return t == CP::NALU_TYPE_SPS || t == CP::NALU_TYPE_PPS;
}

// ---------------------------------------------------------------------------
// Files

namespace {

std::string SystemError() { return std::strerror(errno); }

// read() until count bytes or the end; returns how many were read.
size_t ReadFully(int fd, uint8_t* out, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd, out + done, count - done);
        // A signal that interrupts read() before any byte arrived is no failure, so the call is
        // repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

size_t PageSize()
{
    // Asked of the system once per process; the initialisation of a local static is thread-safe.
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

} // namespace

// Maps a regular file and falls back to reading everything into m_copy for pipes and files that
// refuse mapping. Users see the same data pointer and size either way; a non-null m_map marks the
// mapped case for Release and the destructor.
InputFile::InputFile(const std::string& path) : m_path(path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        VELKOR_THROW("Can't open " + path + ": " + SystemError());
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        VELKOR_THROW("Can't read " + path + ": " + SystemError());
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        VELKOR_THROW("Can't read " + path + ": it is a directory");
    }
    if (S_ISREG(st.st_mode)) {
        m_size = static_cast<size_t>(st.st_size);
        // mmap rejects a length of zero, so an empty file is not mapped, and the fallback below
        // passes over it as well.
        if (m_size != 0) {
            m_map = mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (m_map == MAP_FAILED) {
                // MAP_FAILED is not null, so it has to be replaced: the later tests compare m_map
                // with nullptr.
                m_map = nullptr;
            } else {
                // Read front to back: the kernel reads ahead and may drop what is behind.
                madvise(m_map, m_size, MADV_SEQUENTIAL);
                m_data = static_cast<const uint8_t*>(m_map);
            }
        }
    }
    if (m_map == nullptr && (m_size != 0 || !S_ISREG(st.st_mode))) {
        // A pipe or a file that cannot be mapped: read into memory.
        std::vector<uint8_t> bytes;
        uint8_t chunk[1 << 16];
        for (;;) {
            const size_t n = ReadFully(fd, chunk, sizeof(chunk));
            bytes.insert(bytes.end(), chunk, chunk + n);
            // A short chunk marks the end. Input of exactly 65536 bytes fills the first chunk and
            // takes a second round that returns 0.
            if (n < sizeof(chunk)) {
                break;
            }
        }
        m_copy = std::move(bytes);
        // Taken after the move and from the member, so that the pointer refers to the buffer that
        // lives as long as the object.
        m_data = m_copy.data();
        m_size = m_copy.size();
    }
    // A mapping stays valid after its descriptor is closed.
    close(fd);
}

InputFile::~InputFile()
{
    if (m_map != nullptr) {
        // m_size is also the length of the mapping, so it must not change once the file is mapped.
        munmap(m_map, m_size);
    }
}

// Lets the kernel drop the pages before upTo, keeping memory use low on a long forward pass. It
// does nothing for a file held in m_copy. Pointers into the mapping stay usable afterwards.
void InputFile::Release(size_t upTo)
{
    if (m_map == nullptr) {
        return;
    }
    // Rounded down to a whole page, so the page containing upTo is kept: with 4096-byte pages,
    // 10000 becomes 8192. The offset is capped at the file size first.
    const size_t end = std::min(upTo, m_size) / PageSize() * PageSize();
    if (end < m_released) {
        m_released = 0; // a new pass over the file, from its start
    }
    if (end > m_released) {
        // The mapping is private and never written: its pages are read
        // again from the file when touched after this.
        madvise(static_cast<uint8_t*>(m_map) + m_released, end - m_released, MADV_DONTNEED);
        // Remembers the end of the dropped range, so the next call advises only on the pages added
        // since.
        m_released = end;
    }
}

std::vector<uint8_t> ReadFilePrefix(const std::string& path, size_t count)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        VELKOR_THROW("Can't open " + path + ": " + SystemError());
    }
    std::vector<uint8_t> bytes(count);
    // Shrinks the result to what was read, so a file shorter than count gives a shorter vector,
    // not one padded with zeros.
    bytes.resize(ReadFully(fd, bytes.data(), count));
    close(fd);
    return bytes;
}

bool StartsWithStartCode(const uint8_t* d, size_t size)
{
    // The size is tested before the bytes in each form, so short or empty input gives false
    // without being read.
    return (size >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) ||
           (size >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}


// ---------------------------------------------------------------------------
// Failures with their context

void RethrowWithContext(const std::string& context)
{
    // Re-raises the exception being handled, so this function may be called only from inside a
    // catch handler; with none active the program terminates. Exceptions not derived from
    // std::exception pass through unchanged.
    try {
        throw;
    } catch (const std::exception& e) {
        const std::string description = GetDescription(e);
        // Only the first line of the description follows the context, which keeps the message on
        // one line. Without a newline, substr(0, npos) takes the whole text.
        const size_t nl = description.find('\n');
        std::string stack = GetStack(e);
        if (stack.empty() && nl != std::string::npos) {
            stack = description.substr(nl + 1); // the framing errors carry it in their text
        }
        // The new exception is of type Exception whatever was caught, so handlers further up can't
        // select by the original type.
        BOOST_THROW_EXCEPTION(Exception() << TagDescription(context + ": " + description.substr(0, nl))
                                          << TagCallStack(stack));
    }
}

std::string UnitContext(Codec codec, size_t index, size_t offset, const uint8_t* unit, size_t size)
{
    return "unit " + std::to_string(index) + " at byte " + std::to_string(offset) + " (" +
           NaluTypeName(codec, unit, size) + ")";
}

// ---------------------------------------------------------------------------
// Packets and access units

namespace {

void KeepBytes(void*, uint8_t*) {} // the bytes belong to the caller

} // namespace

// Wraps the caller's bytes in a blob without taking ownership: they must outlive the blob and
// everything that shares its buffer. LoadConfiguration meets this by keeping the InputFile in
// Configuration::source.
SP<const IBlob> BlobOver(const uint8_t* data, size_t size)
{
    uint8_t* bytes = const_cast<uint8_t*>(data);
    // The read-only flag makes libavutil report the buffer as not writable. That matters because
    // the const was cast away and the bytes may lie in a PROT_READ mapping, where a write would
    // crash.
    AVBufferRef* buffer = av_buffer_create(bytes, size, KeepBytes, nullptr, AV_BUFFER_FLAG_READONLY);
    if (buffer == nullptr) {
        throw std::bad_alloc();
    }
    SP<IBlob> blob = BlobFF::Create(buffer, bytes, size);
    // Gives up this function's own reference, before the null check so that it is also dropped
    // when Create fails.
    av_buffer_unref(&buffer);
    if (!blob) {
        throw std::bad_alloc();
    }
    return blob;
}

// Lists the units of one length-prefixed buffer. base serves only error messages: offsets are
// reported relative to it, so it must point into the same memory as data, at or before it.
NaluList ListLengthPrefixed(const uint8_t* data, size_t size, size_t lengthSize, const uint8_t* base)
{
    NaluList units;
    try {
        CP::FindMP4Nalus<const uint8_t>(data, size, units, lengthSize);
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the data, so it goes up without a byte
        // position.
        throw;
    } catch (const std::exception&) {
        // The units before the failure stay listed: it lies right behind the last.
        const size_t at = units.empty() ? static_cast<size_t>(data - base)
                                        : static_cast<size_t>(units.back().first + units.back().second - base);
        RethrowWithContext("the " + std::to_string(lengthSize) + "-byte length field at byte " + std::to_string(at) +
                           (units.empty() ? std::string(" (the first)")
                                          : " (after unit " + std::to_string(units.size() - 1) + ")"));
    }
    return units;
}

namespace {

// One mebibyte: the amount read to guess the codec, the most given to the libavcodec parser at
// once, and a quarter of the first window in ForEachAnnexBUnit.
constexpr size_t kChunk = size_t{1} << 20;

} // namespace

// FindAnnexBNalus on windows of a few megabytes: a window's last unit may run past it, so
// the next window begins at that unit's start code; pages behind the window
// are released.
void ForEachAnnexBUnit(InputFile& file, const std::function<void(const uint8_t*, size_t, size_t)>& f)
{
    const uint8_t* const data = file.Data();
    const size_t size = file.Size();
    size_t start = 0;
    size_t window = 4 * kChunk;
    size_t index = 0;
    NaluList units;
    while (start < size) {
        // Compared as a remainder, because start + window could overflow for a huge window.
        const size_t end = size - start <= window ? size : start + window;
        units.clear();
        CP::FindAnnexBNalus(data + start, end - start, units);
        // Two units are needed before the file's end: one known to be complete and the next, whose
        // start code proves it. This also guarantees that start moves forward in every round that
        // isn't retried.
        if (end != size && units.size() < 2) {
            window *= 2; // one unit longer than the window: look further
            continue;
        }
        // Only at the end of the file is the last unit whole; in an earlier window it may just
        // have been cut by the window's edge, so it is left for the next round.
        const size_t complete = end == size ? units.size() : units.size() - 1;
        for (size_t i = 0; i < complete; ++i) {
            // index runs on across windows, so callers see the unit's number in the whole file.
            f(units[i].first, units[i].second, index++);
        }
        if (end == size) {
            break;
        }
        // Behind the last complete unit, on the start code of the one cut off.
        start = static_cast<size_t>(units[complete].first - data) - 3;
        file.Release(start);
    }
}

Codec StreamCodec(Codec given, const InputFile& file)
{
    NaluList units;
    // The first mebibyte is enough of a sample for the unit headers. Its last unit may be cut
    // short.
    CP::FindAnnexBNalus(file.Data(), std::min(file.Size(), kChunk), units);
    return ResolveCodec(given, file.Path(), units);
}

// Walks the whole file, not just its head, so parameter sets that first appear later are found
// too. The result is Annex B in order of first appearance.
std::vector<uint8_t> CollectParameterSets(Codec codec, InputFile& file)
{
    std::set<std::vector<uint8_t>> seen;
    std::vector<uint8_t> out;
    ForEachAnnexBUnit(file, [&](const uint8_t* unit, size_t size, size_t) {
        if (!IsParameterSet(codec, unit, size)) {
            return;
        }
        std::vector<uint8_t> bytes(unit, unit + size);
        // Duplicates are dropped by content: a stream repeating the same SPS before every key
        // frame adds it once, while two sets differing in one byte are both kept.
        if (!seen.insert(bytes).second) {
            return;
        }
        out.insert(out.end(), CP::NALU_START_CODE_4_BYTE.begin(), CP::NALU_START_CODE_4_BYTE.end());
        out.insert(out.end(), bytes.begin(), bytes.end());
    });
    return out;
}

SP<const IBlob> BuildRecord(Codec codec, const std::vector<uint8_t>& parameterSets, const std::string& path)
{
    // Reported separately, since with nothing collected the useful message is that the file has no
    // such sets, not that a record failed to build.
    if (parameterSets.empty()) {
        VELKOR_THROW(std::string("No ") + CodecName(codec) + " parameter sets in " + path);
    }
    const SP<const IBlob> annexB = BlobFF::Create(parameterSets.data(), parameterSets.size());
    if (!annexB) {
        throw std::bad_alloc();
    }
    // Describes a failed build by counting the sets that went in, for example "1 VPS, 1 SPS, 0
    // PPS", which shows at once which kind is absent.
    const auto context = [&] {
        NaluList units;
        CP::FindAnnexBNalus(parameterSets.data(), parameterSets.size(), units);
        const std::vector<std::pair<unsigned, const char*>> kinds =
            codec == Codec::H264
                ? std::vector<std::pair<unsigned, const char*>>{{CP::NALU_TYPE_SPS, "SPS"}, {CP::NALU_TYPE_PPS, "PPS"}}
                : std::vector<std::pair<unsigned, const char*>>{
                      {CP::HEVC_NALU_VPS, "VPS"}, {CP::HEVC_NALU_SPS, "SPS"}, {CP::HEVC_NALU_PPS, "PPS"}};
        std::string counts;
        for (const auto& kind : kinds) {
            const size_t n = static_cast<size_t>(std::count_if(units.begin(), units.end(), [&](const auto& u) {
                return NaluTypeOf(codec, u.first, u.second) == kind.first;
            }));
            counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " " + kind.second;
        }
        return std::string("Building the ") + (codec == Codec::H264 ? "avcC" : "hvcC") +
               " record from the parameter sets of " + path + " (" + counts + ")";
    };
    return WithContext(context, [&] {
        return codec == Codec::H264 ? CP::H264_Extradata_AnnexBtoMp4(annexB) : CP::HEVC_Extradata_AnnexBtoHvcC(annexB);
    });
}

namespace {

std::pair<int, int> Reduced(uint64_t num, uint64_t den)
{
    int reducedNum = 0;
    int reducedDen = 0;
    // Cancels common factors and limits both parts to INT32_MAX, so they fit the int pair; a ratio
    // that can't be expressed within that limit is approximated.
    av_reduce(&reducedNum, &reducedDen, static_cast<int64_t>(num), static_cast<int64_t>(den), INT32_MAX);
    return {reducedNum, reducedDen};
}

} // namespace

// Feeds the file to libavcodec's parser and calls f for each access unit in stream order, with its
// place in the file instead of a copy. Two counters drive it: pos, the bytes consumed, and
// emitted, the bytes given back; emitted lags behind while the parser holds an unfinished unit.
// The frame rate is settled after the last unit.
StreamTiming ForEachAccessUnit(Codec codec, InputFile& file, const std::function<void(const AccessUnit&)>& f)
{
    const AVCodecID id = codec == Codec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
    const Velkor::detail::LibAvCodecApi& av = Velkor::detail::LibAvCodec();
    std::unique_ptr<AVCodecParserContext, void (*)(AVCodecParserContext*)> parser(av.av_parser_init(id),
                                                                                  av.av_parser_close);
    AVCodecContext* context = av.avcodec_alloc_context3(nullptr);
    if (!parser || context == nullptr) {
        // Reached with either object missing. The context has no owner yet and is freed by hand,
        // which does nothing when it is null; the parser is freed by its unique_ptr.
        av.avcodec_free_context(&context);
        VELKOR_THROW("Can't create the libavcodec parser");
    }
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> contextOwner(
        context, [](AVCodecContext* c) { Velkor::detail::LibAvCodec().avcodec_free_context(&c); });
    const uint8_t* const data = file.Data();
    const size_t size = file.Size();
    size_t pos = 0;     // bytes given to the parser
    size_t emitted = 0; // bytes of the access units it gave back
    std::vector<uint8_t> firstSpsCopy; // the stream's first SPS, for its timing
    const uint8_t* firstSps = nullptr;
    size_t firstSpsSize = 0;
    for (;;) {
        uint8_t* out = nullptr;
        int outSize = 0;
        // A call without data tells the parser that the stream has ended, so it gives out the unit
        // it still holds. An empty file goes straight to this call.
        const bool flush = pos == size;
        // Capped by kChunk before the cast, so files beyond the range of int are fed in pieces.
        const int chunk = static_cast<int>(std::min(size - pos, kChunk));
        const int used = av.av_parser_parse2(parser.get(), context, &out, &outSize, flush ? nullptr : data + pos,
                                             flush ? 0 : chunk, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0) {
            VELKOR_THROW("The libavcodec parser failed");
        }
        // The parser may take less than it was offered, for instance when a unit ends inside the
        // chunk; the next call goes on from here.
        pos += static_cast<size_t>(used);
        if (outSize > 0) {
            // The parser gives the stream back in consecutive pieces, from its
            // own buffer when a piece spans two of the chunks given to it:
            // each access unit is the file's bytes at the count given back.
            const size_t length = static_cast<size_t>(outSize);
            const bool inFile = out >= data && out < data + size;
            // With 5000 bytes given back so far, a piece inside the mapping must begin exactly at
            // data + 5000. A piece from the parser's own buffer is compared by its first 64 bytes
            // at most. The length check comes first, so neither comparison reads past the file.
            if (length > size - emitted || (inFile && out != data + emitted) ||
                (!inFile && std::memcmp(out, data + emitted, std::min<size_t>(length, 64)) != 0)) {
                VELKOR_THROW("libavcodec's parser did not cut " + file.Path() + " into consecutive access units");
            }
            if (codec == Codec::H264 && firstSps == nullptr) {
                NaluList units;
                CP::FindAnnexBNalus(data + emitted, length, units);
                for (const auto& u : units) {
                    if (u.second >= 2 && NaluTypeOf(codec, u.first, u.second) == CP::NALU_TYPE_SPS) {
                        // The unit pointer stands behind 00 00 01, so stepping back 3 bytes
                        // includes the start code and stays inside this access unit.
                        firstSpsCopy.assign(u.first - 3, u.first + u.second); // behind its start code
                        firstSps = firstSpsCopy.data();
                        firstSpsSize = firstSpsCopy.size();
                        break;
                    }
                }
            }
            AccessUnit au;
            au.offset = emitted;
            au.size = length;
            // libavcodec also uses -1 for "not known", so a plain truth test would count such
            // units as key frames.
            au.key = parser->key_frame == 1;
            au.width = parser->width;
            au.height = parser->height;
            au.poc = parser->output_picture_number;
            emitted += length;
            f(au);
            // Runs after f, and only up to the start of this unit, so the pages just used are kept
            // until the next one.
            file.Release(au.offset);
        }
        if (flush) {
            break;
        }
    }
    StreamTiming timing;
    if (codec == Codec::H264) {
        // ITU-T H.264 E.2.1: a tick is a field, so a frame lasts two
        // (the parser, without the decoder's ticks_per_frame, gives the field rate).
        if (firstSps != nullptr) {
            CP::SPS_decoded sps;
            try {
                CP::DecodeSPS(firstSps, firstSpsSize, sps);
                // Both values come from the stream and may be zero; either one would give no
                // usable rate, so timing then stays as constructed.
                if (sps.vui.timing_info_present_flag && sps.vui.num_units_in_tick != 0 && sps.vui.time_scale != 0) {
                    // A time scale of 50 with 1 unit per tick gives 50/2, reduced to 25/1; 60000
                    // with 1001 gives 60000/2002, reduced to 30000/1001. The doubling is done in
                    // 64 bits, since the unit count could overflow 32.
                    timing.frameRate = Reduced(sps.vui.time_scale, uint64_t{2} * sps.vui.num_units_in_tick);
                }
            } catch (const std::exception&) {
                // No usable timing: the caller's default holds.
            }
        }
    } else if (context->framerate.num > 0 && context->framerate.den > 0) {
        timing.frameRate = {context->framerate.num, context->framerate.den};
    }
    return timing;
}

// ---------------------------------------------------------------------------
// Configurations

namespace {

// Whether a file that is no Annex B stream begins as a record does (a
// configurationVersion of 1, or a broken hvcC); which record it is, the
// module's IsPlausibleAvcCRecord and IsPlausibleHvcCRecord tell.
bool LooksLikeRecord(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return false;
    }
    // The broken form starts with 0 rather than 1 and needs four bytes to be recognised.
    return data[0] == 1 || (size >= 4 && CP::FindBrokenHVCCHeader(data, size));
}

} // namespace

const char* FramingName(Framing f)
{
    return f == Framing::AVCC ? "avcC" : f == Framing::HVCC ? "hvcC" : "annexb";
}

// Lists the parameter sets of a configuration together with a copy of its bytes. The units point
// into that copy, not into the caller's data, so they are valid only as long as its buffer is.
ConfigurationUnits ListConfiguration(Framing framing, const uint8_t* data, size_t size)
{
    ConfigurationUnits l;
    l.bytes.assign(data, data + size);
    if (framing == Framing::AVCC) {
        CP::FindAvccHeaderNalus(l.bytes.data(), size, l.units);
    } else if (framing == Framing::HVCC) {
        // The repair rewrites header bytes in place, which is why it works on l.bytes, and it must
        // come before the listing, which expects a proper version byte.
        if (size >= 4 && CP::FindBrokenHVCCHeader(l.bytes.data(), size)) {
            CP::RecoverHVCCHeader(l.bytes.data(), size);
        }
        CP::FindHvccHeaderNalus(l.bytes.data(), size, l.units);
    } else {
        CP::FindAnnexBNalus(l.bytes.data(), size, l.units);
    }
    // The end of the last unit marks how far the listing got. Without units, 23 is the size of an
    // hvcC with no arrays: 22 header bytes and the array count.
    l.end = l.units.empty() ? (framing == Framing::HVCC ? 23 : size)
                            : static_cast<size_t>(l.units.back().first - l.bytes.data()) + l.units.back().second;
    return l;
}

// Accepts three kinds of input, tried in this order: an Annex B stream, a bare avcC or hvcC
// record, and a container, whose first suitable track supplies the configuration.
Configuration LoadConfiguration(const std::string& path, Codec given)
{
    Configuration c;
    // Four bytes are enough for both tests that follow: the longer start code and the broken hvcC
    // form each need four.
    const std::vector<uint8_t> head = ReadFilePrefix(path, 4);
    if (StartsWithStartCode(head.data(), head.size())) {
        // The stream itself, mapped: its readers stop at the parameter sets
        // they look for, so only the pages before those are read.
        const auto file = std::make_shared<InputFile>(path);
        c.codec = StreamCodec(given, *file);
        c.framing = Framing::ANNEXB;
        c.bytes = BlobOver(file->Data(), file->Size());
        // Keeps the mapping alive as long as the configuration, because the blob only borrows its
        // bytes.
        c.source = file;
    } else if (LooksLikeRecord(head.data(), head.size())) {
        const InputFile file(path);
        const uint8_t* const data = file.Data();
        const size_t size = file.Size();
        const bool avcc = CP::IsPlausibleAvcCRecord(data, size);
        const bool hvcc = CP::IsPlausibleHvcCRecord(data, size);
        if (given != Codec::UNKNOWN) {
            c.framing = given == Codec::H264 ? Framing::AVCC : Framing::HVCC;
            // Refuses the given codec only when the record passes solely as the other kind. If it
            // passes as both or as neither, the caller's choice stands and later parsing decides.
            if ((given == Codec::H264 ? !avcc && hvcc : avcc && !hvcc)) {
                VELKOR_THROW(path + " is an " + (avcc ? "avcC" : "hvcC") + " record, not " +
                             (given == Codec::H264 ? "an avcC" : "an hvcC") + " one; give --codec " +
                             (avcc ? "h264" : "hevc") + " or leave --codec out");
            }
        } else {
            // Equal covers two cases: neither check passed, or both did. In both there is no
            // ground for a choice.
            if (avcc == hvcc) {
                VELKOR_THROW("Can't tell an avcC from an hvcC record in " + path + "; give --codec");
            }
            c.framing = avcc ? Framing::AVCC : Framing::HVCC;
        }
        c.codec = c.framing == Framing::AVCC ? Codec::H264 : Codec::HEVC;
        c.bytes = BlobFF::Create(data, size);
    } else {
        Demuxer demuxer(path);
        c.codec = demuxer.GetCodec();
        c.bytes = demuxer.GetExtradata();
        if (!c.bytes) {
            VELKOR_THROW("The track of " + path + " has no codec configuration");
        }
        const uint8_t* d = c.bytes->GetData();
        const size_t n = c.bytes->GetSize();
        // A container may carry its configuration as Annex B already, so the framing is read from
        // the bytes, not inferred from the codec.
        const bool record = c.codec == Codec::H264 ? CP::IsAvcCHeader(d, n) : CP::IsHvcCHeader(d, n);
        c.framing = !record ? Framing::ANNEXB : c.codec == Codec::H264 ? Framing::AVCC : Framing::HVCC;
    }
    if (!c.bytes) {
        throw std::bad_alloc();
    }
    return c;
}

} // namespace Tool
} // namespace Velkor

#include "bitstream_io.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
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

namespace {

using Velkor::detail::LibAvCodec;

// libavformat is loaded when a command first opens or writes a container,
// not at start-up: it brings about forty more shared libraries and 10 MiB
// of resident memory, which `decode`, `info` and the commands on raw
// streams have no use for.
#define VELKOR_LAVF_FUNCTIONS(X)                                                                                 \
    X(av_interleaved_write_frame)                                                                              \
    X(av_read_frame)                                                                                           \
    X(av_write_trailer)                                                                                        \
    X(avformat_alloc_output_context2)                                                                          \
    X(avformat_close_input)                                                                                    \
    X(avformat_find_stream_info)                                                                               \
    X(avformat_free_context)                                                                                   \
    X(avformat_new_stream)                                                                                     \
    X(avformat_open_input)                                                                                     \
    X(avformat_write_header)                                                                                   \
    X(avio_closep)                                                                                             \
    X(avio_open)

struct LavfApi {
#define VELKOR_LAVF_MEMBER(name) decltype(&::name) name = nullptr;
    VELKOR_LAVF_FUNCTIONS(VELKOR_LAVF_MEMBER)
#undef VELKOR_LAVF_MEMBER
};

const LavfApi& Lavf()
{
    static const LavfApi api = [] {
        // The library of the major version the headers describe.
        const std::string file = "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
        void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            VELKOR_THROW("Can't load " + file + ": " + dlerror());
        }
        LavfApi a;
#define VELKOR_LAVF_LOAD(name)                                                                                  \
    a.name = reinterpret_cast<decltype(a.name)>(dlsym(library, #name));                                         \
    if (a.name == nullptr) {                                                                                    \
        VELKOR_THROW("Can't find " #name " in " + file);                                                        \
    }
        VELKOR_LAVF_FUNCTIONS(VELKOR_LAVF_LOAD)
#undef VELKOR_LAVF_LOAD
        return a;
    }();
    return api;
}

} // namespace

namespace CP = Proc::CodecParsers;

namespace {

bool PlausibleH264(const uint8_t* u, size_t size)
{
    if (size < 1 || (u[0] & 0x80) != 0) {
        return false;
    }
    const unsigned type = u[0] & 0x1F;
    const unsigned refIdc = (u[0] >> 5) & 0x03;
    switch (type) {
    case 1: case 2: case 3: case 4: case 14: case 15: case 19: case 20: return true;
    case 5: case 7: case 8: return refIdc != 0;         // ITU-T H.264 7.4.1
    case 6: case 9: case 10: case 11: case 12: return refIdc == 0;
    case 13: return true;
    default: return false;
    }
}

bool PlausibleHevc(const uint8_t* u, size_t size)
{
    if (size < 2 || (u[0] & 0x80) != 0) {
        return false;
    }
    const unsigned layerId = ((u[0] & 0x01) << 5) | (u[1] >> 3);
    const unsigned temporalIdPlus1 = u[1] & 0x07;
    return layerId == 0 && temporalIdPlus1 != 0 && CP::GetHEVCType(u, size) != CP::HEVC_NALU_INVALID;
}

const char* HevcTypeName(CP::HEVC_NALU_Types t)
{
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

const char* CodecName(Codec codec)
{
    return codec == Codec::H264 ? "h264" : codec == Codec::HEVC ? "hevc" : "unknown";
}

const std::string& CodecId(Codec codec)
{
    return codec == Codec::H264 ? Conf::IFormatCodecVideo::CODEC_ID_H264 : Conf::IFormatCodecVideo::CODEC_ID_HEVC;
}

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

Codec CodecFromUnits(const NaluList& units)
{
    size_t h264 = 0;
    size_t hevc = 0;
    const size_t n = std::min<size_t>(units.size(), 256);
    for (size_t i = 0; i < n; ++i) {
        h264 += PlausibleH264(units[i].first, units[i].second) ? 1 : 0;
        hevc += PlausibleHevc(units[i].first, units[i].second) ? 1 : 0;
    }
    if (h264 == hevc) {
        return Codec::UNKNOWN;
    }
    return h264 > hevc ? Codec::H264 : Codec::HEVC;
}

Codec ResolveCodec(Codec given, const std::string& path, const NaluList& units)
{
    if (given != Codec::UNKNOWN) {
        return given;
    }
    Codec c = CodecFromExtension(path);
    if (c == Codec::UNKNOWN) {
        c = CodecFromUnits(units);
    }
    if (c == Codec::UNKNOWN) {
        VELKOR_THROW("Can't tell H.264 from HEVC in " + path + "; give --codec");
    }
    return c;
}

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

std::vector<uint8_t> ReadBinaryFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        VELKOR_THROW("Can't open " + path);
    }
    const std::streamoff size = in.tellg();
    if (size < 0) {
        VELKOR_THROW("Can't read " + path);
    }
    std::vector<uint8_t> data(static_cast<size_t>(size));
    in.seekg(0);
    if (size > 0 && !in.read(reinterpret_cast<char*>(data.data()), size)) {
        VELKOR_THROW("Can't read " + path);
    }
    return data;
}

void WriteBinaryFile(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out || (size != 0 && !out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size))) ||
        !out.flush()) {
        VELKOR_THROW("Can't write " + path);
    }
}

bool StartsWithStartCode(const std::vector<uint8_t>& d)
{
    return (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) ||
           (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

std::vector<uint8_t> CollectParameterSets(Codec codec, const uint8_t* data, size_t size)
{
    NaluList units;
    CP::FindAnnexBNalus(data, size, units);
    std::set<std::vector<uint8_t>> seen;
    std::vector<uint8_t> out;
    for (const auto& u : units) {
        if (!IsParameterSet(codec, u.first, u.second)) {
            continue;
        }
        std::vector<uint8_t> bytes(u.first, u.first + u.second);
        if (!seen.insert(bytes).second) {
            continue;
        }
        out.insert(out.end(), CP::NALU_START_CODE_4_BYTE.begin(), CP::NALU_START_CODE_4_BYTE.end());
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

std::vector<AccessUnit> SplitAccessUnits(Codec codec, const uint8_t* data, size_t size)
{
    const AVCodecID id = codec == Codec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
    std::unique_ptr<AVCodecParserContext, void (*)(AVCodecParserContext*)> parser(LibAvCodec().av_parser_init(id),
                                                                                  LibAvCodec().av_parser_close);
    AVCodecContext* context = LibAvCodec().avcodec_alloc_context3(nullptr);
    if (!parser || context == nullptr) {
        LibAvCodec().avcodec_free_context(&context);
        VELKOR_THROW("Can't create the libavcodec parser");
    }
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> contextOwner(
        context, [](AVCodecContext* c) { LibAvCodec().avcodec_free_context(&c); });
    std::vector<AccessUnit> units;
    size_t pos = 0;
    for (;;) {
        uint8_t* out = nullptr;
        int outSize = 0;
        const bool flush = pos == size;
        const int chunk = static_cast<int>(std::min<size_t>(size - pos, 1 << 20));
        const int used = LibAvCodec().av_parser_parse2(parser.get(), context, &out, &outSize,
                                                       flush ? nullptr : data + pos, flush ? 0 : chunk,
                                                       AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0) {
            VELKOR_THROW("The libavcodec parser failed");
        }
        pos += static_cast<size_t>(used);
        if (outSize > 0) {
            AccessUnit au;
            au.bytes.assign(out, out + outSize);
            au.key = parser->key_frame == 1;
            au.width = parser->width;
            au.height = parser->height;
            au.poc = parser->output_picture_number;
            units.push_back(std::move(au));
        }
        if (flush) {
            break;
        }
    }
    return units;
}

// ---------------------------------------------------------------------------
// Configurations

namespace {

// Whether the record reads cleanly as the framing and holds only units of
// the codec's configuration types.
bool ReadsAs(Framing framing, const std::vector<uint8_t>& data)
{
    try {
        const ConfigurationUnits l = ListConfiguration(framing, data.data(), data.size());
        const Codec codec = framing == Framing::AVCC ? Codec::H264 : Codec::HEVC;
        for (const auto& u : l.units) {
            const unsigned t = NaluTypeOf(codec, u.first, u.second);
            const bool allowed = codec == Codec::H264 ? (t == CP::NALU_TYPE_SPS || t == CP::NALU_TYPE_PPS)
                                                      : (t >= CP::HEVC_NALU_VPS && t <= CP::HEVC_NALU_SUFFIX_SEI);
            if (u.second == 0 || !allowed) {
                return false;
            }
        }
        // An avcC may end in the chroma and bit-depth extension of the High
        // profiles (ISO/IEC 14496-15 5.3.3.1.2); an hvcC ends with its arrays.
        return framing == Framing::AVCC ? l.end <= data.size() : l.end == data.size();
    } catch (const std::exception&) {
        return false;
    }
}

bool LooksLikeRecord(const std::vector<uint8_t>& data)
{
    if (data.empty()) {
        return false;
    }
    return data[0] == 1 || (data.size() >= 4 && CP::FindBrokenHVCCHeader(data.data(), data.size()));
}

} // namespace

const char* FramingName(Framing f)
{
    return f == Framing::AVCC ? "avcC" : f == Framing::HVCC ? "hvcC" : "annexb";
}

ConfigurationUnits ListConfiguration(Framing framing, const uint8_t* data, size_t size)
{
    ConfigurationUnits l;
    l.bytes.assign(data, data + size);
    if (framing == Framing::AVCC) {
        CP::FindAvccHeaderNalus(l.bytes.data(), size, l.units);
    } else if (framing == Framing::HVCC) {
        if (size >= 4 && CP::FindBrokenHVCCHeader(l.bytes.data(), size)) {
            CP::RecoverHVCCHeader(l.bytes.data(), size);
        }
        CP::FindHvccHeaderNalus(l.bytes.data(), size, l.units);
    } else {
        CP::FindAnnexBNalus(l.bytes.data(), size, l.units);
    }
    l.end = l.units.empty() ? (framing == Framing::HVCC ? 23 : size)
                            : static_cast<size_t>(l.units.back().first - l.bytes.data()) + l.units.back().second;
    return l;
}

Configuration LoadConfiguration(const std::string& path, Codec given)
{
    const std::vector<uint8_t> data = ReadBinaryFile(path);
    Configuration c;
    if (StartsWithStartCode(data)) {
        NaluList units;
        CP::FindAnnexBNalus(data.data(), data.size(), units);
        c.codec = ResolveCodec(given, path, units);
        c.framing = Framing::ANNEXB;
        c.bytes = BlobFF::Create(data.data(), data.size());
    } else if (LooksLikeRecord(data)) {
        if (given != Codec::UNKNOWN) {
            c.framing = given == Codec::H264 ? Framing::AVCC : Framing::HVCC;
        } else {
            const bool avcc = ReadsAs(Framing::AVCC, data);
            const bool hvcc = ReadsAs(Framing::HVCC, data);
            if (avcc == hvcc) {
                VELKOR_THROW("Can't tell an avcC from an hvcC record in " + path + "; give --codec");
            }
            c.framing = avcc ? Framing::AVCC : Framing::HVCC;
        }
        c.codec = c.framing == Framing::AVCC ? Codec::H264 : Codec::HEVC;
        c.bytes = BlobFF::Create(data.data(), data.size());
    } else {
        Demuxer demuxer(path);
        c.codec = demuxer.GetCodec();
        c.bytes = demuxer.GetExtradata();
        if (!c.bytes) {
            VELKOR_THROW("The track of " + path + " has no codec configuration");
        }
        const uint8_t* d = c.bytes->GetData();
        const size_t n = c.bytes->GetSize();
        const bool record = c.codec == Codec::H264 ? CP::IsAvcCHeader(d, n) : CP::IsHvcCHeader(d, n);
        c.framing = !record ? Framing::ANNEXB : c.codec == Codec::H264 ? Framing::AVCC : Framing::HVCC;
    }
    if (!c.bytes) {
        VELKOR_THROW("Out of memory");
    }
    return c;
}

// ---------------------------------------------------------------------------
// Demuxer

Demuxer::Demuxer(const std::string& path)
{
    if (Lavf().avformat_open_input(&m_format, path.c_str(), nullptr, nullptr) < 0) {
        VELKOR_THROW("Can't open " + path + " as a container");
    }
    if (Lavf().avformat_find_stream_info(m_format, nullptr) < 0) {
        Lavf().avformat_close_input(&m_format);
        VELKOR_THROW("Can't read the tracks of " + path);
    }
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
        const AVCodecParameters* par = m_format->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO ||
            (par->codec_id != AV_CODEC_ID_H264 && par->codec_id != AV_CODEC_ID_HEVC)) {
            continue;
        }
        m_stream = static_cast<int>(i);
        m_codec = par->codec_id == AV_CODEC_ID_H264 ? Codec::H264 : Codec::HEVC;
        if (par->extradata_size > 0) {
            m_extradata = BlobFF::Create(par->extradata, static_cast<size_t>(par->extradata_size));
        }
        break;
    }
    if (m_stream < 0) {
        Lavf().avformat_close_input(&m_format);
        VELKOR_THROW("No H.264 or HEVC video track in " + path);
    }
}

Demuxer::~Demuxer() { Lavf().avformat_close_input(&m_format); }

std::pair<int, int> Demuxer::GetTimeBase() const
{
    const AVRational tb = m_format->streams[m_stream]->time_base;
    return {tb.num, tb.den};
}

std::string Demuxer::GetFormatName() const { return m_format->iformat->name; }

bool Demuxer::HasContainerTimes() const
{
    const std::string name = GetFormatName();
    return name != "h264" && name != "hevc";
}

SP<Proc::IDataPacket> Demuxer::Next()
{
    for (;;) {
        AVPacket* packet = LibAvCodec().av_packet_alloc();
        if (packet == nullptr) {
            VELKOR_THROW("Out of memory");
        }
        const int result = Lavf().av_read_frame(m_format, packet);
        if (result < 0) {
            LibAvCodec().av_packet_free(&packet);
            if (result == AVERROR_EOF) {
                return nullptr;
            }
            VELKOR_THROW("Can't read a packet of the container");
        }
        if (packet->stream_index != m_stream) {
            LibAvCodec().av_packet_free(&packet);
            continue;
        }
        const int64_t pts = packet->pts == AV_NOPTS_VALUE ? INT64_MIN : packet->pts;
        const int64_t dts = packet->dts == AV_NOPTS_VALUE ? INT64_MIN : packet->dts;
        return Proc::DataPacketFF::Create(packet, MEDIA_TYPE_VIDEO, pts, dts, packet->duration);
    }
}

bool IsContainer(const std::string& path)
{
    AVFormatContext* format = nullptr;
    if (Lavf().avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    const std::string name = format->iformat->name;
    Lavf().avformat_close_input(&format);
    return name != "h264" && name != "hevc";
}

// ---------------------------------------------------------------------------
// Mp4Writer

Mp4Writer::Mp4Writer(const std::string& path, Codec codec, const SP<const IBlob>& record, int width, int height,
                     std::pair<int, int> frameRate)
    : m_frameRate(frameRate)
{
    if (Lavf().avformat_alloc_output_context2(&m_format, nullptr, "mp4", path.c_str()) < 0 || m_format == nullptr) {
        VELKOR_THROW("Can't create an MP4 muxer");
    }
    m_stream = Lavf().avformat_new_stream(m_format, nullptr);
    if (m_stream == nullptr) {
        Lavf().avformat_free_context(m_format);
        VELKOR_THROW("Can't create an MP4 track");
    }
    AVCodecParameters* par = m_stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = codec == Codec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
    par->width = width;
    par->height = height;
    const size_t size = record->GetSize();
    par->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) {
        Lavf().avformat_free_context(m_format);
        VELKOR_THROW("Out of memory");
    }
    std::memcpy(par->extradata, record->GetData(), size);
    par->extradata_size = static_cast<int>(size);
    m_stream->time_base = AVRational{frameRate.second, frameRate.first};
    m_stream->avg_frame_rate = AVRational{frameRate.first, frameRate.second};
    if (Lavf().avio_open(&m_format->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
        Lavf().avformat_free_context(m_format);
        VELKOR_THROW("Can't write " + path);
    }
    if (Lavf().avformat_write_header(m_format, nullptr) < 0) {
        Lavf().avio_closep(&m_format->pb);
        Lavf().avformat_free_context(m_format);
        VELKOR_THROW("Can't write the MP4 header of " + path);
    }
}

Mp4Writer::~Mp4Writer()
{
    if (m_format != nullptr) {
        Lavf().avio_closep(&m_format->pb);
        Lavf().avformat_free_context(m_format);
    }
}

void Mp4Writer::Write(const SP<const Proc::IDataPacket>& packet, int64_t pts, int64_t dts)
{
    AVPacket* out = LibAvCodec().av_packet_alloc();
    if (out == nullptr || LibAvCodec().av_packet_ref(out, packet->GetAVPacket()) < 0) {
        LibAvCodec().av_packet_free(&out);
        VELKOR_THROW("Out of memory");
    }
    const AVRational frame{m_frameRate.second, m_frameRate.first};
    out->stream_index = m_stream->index;
    out->pts = av_rescale_q(pts, frame, m_stream->time_base);
    out->dts = av_rescale_q(dts, frame, m_stream->time_base);
    out->duration = av_rescale_q(1, frame, m_stream->time_base);
    out->pos = -1;
    const int result = Lavf().av_interleaved_write_frame(m_format, out);
    LibAvCodec().av_packet_free(&out);
    if (result < 0) {
        VELKOR_THROW("The MP4 muxer refused a packet");
    }
}

void Mp4Writer::Finish()
{
    if (m_finished) {
        return;
    }
    m_finished = true;
    if (Lavf().av_write_trailer(m_format) < 0) {
        VELKOR_THROW("Can't finish the MP4 file");
    }
}

} // namespace Tool
} // namespace Velkor

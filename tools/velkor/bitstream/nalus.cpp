// velkor nalus: the NAL units of an Annex B or length-prefixed stream.

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "Core/Exception.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "arguments.h"
#include "bitstream_io.h"
#include "commands.h"

namespace Velkor {
namespace Tool {

namespace {

namespace CP = Proc::CodecParsers;
using nlohmann::json;

const char* SliceTypeName(CP::H264_Slice_Type t)
{
    switch (t) {
    case CP::SLICE_TYPE_P: return "P";
    case CP::SLICE_TYPE_B: return "B";
    case CP::SLICE_TYPE_I: return "I";
    case CP::SLICE_TYPE_SP: return "SP";
    case CP::SLICE_TYPE_SI: return "SI";
    default: return "";
    }
}

// The slice type of one H.264 coded slice, read by GetH264Type from a packet
// that holds the unit alone behind a start code.
CP::H264_Slice_Type SliceTypeOf(const uint8_t* unit, size_t size)
{
    std::vector<uint8_t> annexB(CP::NALU_START_CODE_4_BYTE);
    annexB.insert(annexB.end(), unit, unit + size);
    const SP<const Proc::IDataPacket> packet = MakePacket(annexB.data(), annexB.size(), false, 0, 0, 0);
    return CP::GetH264Type(packet, false, 0).second;
}

size_t ParseLengthSize(const std::string& value)
{
    if (value.size() == 1 && value[0] >= '1' && value[0] <= '8') {
        return static_cast<size_t>(value[0] - '0');
    }
    throw UsageError("--length-size must be 1 to 8, not '" + value + "'");
}

} // namespace

const char* const NALUS_HELP =
    "Usage: velkor nalus [--length-size N] [--codec h264|hevc] [--json] FILE\n\n"
    "Lists the NAL units of an H.264 or HEVC stream, one line each: the offset of\n"
    "the unit's first header byte in the file, its size (start code or length\n"
    "field not counted), its nal_unit_type and the type's name, and for H.264\n"
    "coded slices the slice type (P, B, I, SP, SI) of its slice header.\n\n"
    "The file is Annex B (start codes) unless --length-size gives the width of\n"
    "the length field in front of each unit (length-prefixed, as in MP4 samples).\n"
    "The codec comes from --codec, else from the extension (.264 .h264 .avc,\n"
    ".265 .h265 .hevc), else from the units themselves.\n\n"
    "Options:\n"
    "  --length-size N  length-prefixed units with N-byte lengths (1 to 8)\n"
    "  --codec C        h264 or hevc\n"
    "  --json           print the units as one JSON document\n"
    "  -v, --verbose    on failure, also print the call stack\n"
    "  -h, --help       show this help\n";

int RunNalus(const std::vector<std::string>& args)
{
    const Arguments arguments(args, {"--json"}, {"--length-size", "--codec"});
    const bool asJson = arguments.Has("--json");
    const size_t lengthSize = arguments.Value("--length-size") ? ParseLengthSize(*arguments.Value("--length-size")) : 0;
    const Codec given = ParseCodec(arguments.Value("--codec"));
    arguments.ExpectPaths(1, "expected one input file");
    const std::vector<std::string>& paths = arguments.Paths();
    const std::vector<uint8_t> data = ReadBinaryFile(paths[0]);
    NaluList units;
    if (lengthSize == 0) {
        CP::FindAnnexBNalus(data.data(), data.size(), units);
    } else {
        CP::FindMP4Nalus<const uint8_t>(data.data(), data.size(), units, lengthSize);
    }
    const Codec codec = ResolveCodec(given, paths[0], units);

    json list = json::array();
    for (const auto& u : units) {
        const size_t offset = static_cast<size_t>(u.first - data.data());
        json j = {{"offset", offset},
                  {"size", u.second},
                  {"type", NaluTypeOf(codec, u.first, u.second)},
                  {"name", NaluTypeName(codec, u.first, u.second)}};
        if (codec == Codec::H264 && IsCodedSlice(codec, u.first, u.second)) {
            j["slice_type"] = SliceTypeName(SliceTypeOf(u.first, u.second));
        }
        if (asJson) {
            list.push_back(std::move(j));
        } else {
            std::printf("%10zu %9zu %3u %s%s%s\n", offset, u.second, j["type"].get<unsigned>(),
                        j["name"].get<std::string>().c_str(), j.contains("slice_type") ? " slice " : "",
                        j.contains("slice_type") ? j["slice_type"].get<std::string>().c_str() : "");
        }
    }
    if (asJson) {
        const json doc = {{"file", paths[0]},
                          {"codec", CodecName(codec)},
                          {"framing", lengthSize == 0 ? "annexb" : "length-prefixed"},
                          {"length_size", lengthSize},
                          {"units", list}};
        std::cout << doc.dump(2) << "\n";
    }
    return EXIT_OK;
}

} // namespace Tool
} // namespace Velkor

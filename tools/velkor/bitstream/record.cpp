// velkor record: the NAL units of an avcC or hvcC record (a record file or a
// container track's codec configuration), written as Annex B on request; or
// a record built from an Annex B stream's parameter sets.

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "Core/Exception.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "arguments.h"
#include "bitstream_io.h"
#include "commands.h"

namespace Velkor {
namespace Tool {

namespace {

namespace CP = Proc::CodecParsers;
using nlohmann::json;

// Parses the record and turns it into the JSON object that both output forms share. Print reads
// these keys by name, so a key renamed here must be renamed there too. RunRecord adds "output" and
// "built_from" afterwards.
json Describe(const std::string& source, Codec codec, Framing framing, const uint8_t* data, size_t size)
{
    const ConfigurationUnits l = WithContext([&] { return std::string("Reading the ") + FramingName(framing) + " record of " + source; },
                                             [&] { return ListConfiguration(framing, data, size); });
    // Stays 0 for a configuration that is neither avcC nor hvcC, such as Annex B extradata, which
    // has no length fields. Print takes 0 as the sign to leave the length out.
    size_t lengthSize = 0;
    if (framing == Framing::AVCC) {
        lengthSize = CP::GetAvccNALULengthSize(data, size);
    } else if (framing == Framing::HVCC) {
        lengthSize = CP::GetHvccNALULengthSize(data, size);
    }
    // Made an array explicitly, because a default json value is null and a record without units
    // would then print as null instead of [].
    json units = json::array();
    for (const auto& u : l.units) {
        // The unit pointers point into l.bytes, so the offset is measured from there and not from
        // data, and l has to outlive this loop. In an avcC whose first SPS follows 6 fixed bytes
        // and a 2-byte length, that unit gets offset 8.
        units.push_back({{"offset", static_cast<size_t>(u.first - l.bytes.data())},
                         {"size", u.second},
                         {"type", NaluTypeOf(codec, u.first, u.second)},
                         {"name", NaluTypeName(codec, u.first, u.second)}});
    }
    return {{"source", source},          {"codec", CodecName(codec)}, {"framing", FramingName(framing)},
            {"size", size},              {"length_size", lengthSize}, {"units", units}};
}

// Strings are fetched with get because streaming a json string would print its quotes; numbers can
// be streamed as they are.
void Print(const json& doc)
{
    std::cout << doc["source"].get<std::string>() << ": " << doc["framing"].get<std::string>() << " "
              << doc["codec"].get<std::string>() << " configuration of " << doc["size"] << " bytes";
    if (doc["length_size"].get<size_t>() != 0) {
        std::cout << ", " << doc["length_size"] << "-byte NAL unit lengths";
    }
    std::cout << ", " << doc["units"].size() << " units\n";
    for (const json& u : doc["units"]) {
        // The types given to get match the printf conversions and must change with them. Mixing
        // printf with std::cout keeps the lines in order as long as the streams stay synchronised
        // with stdio, which is the default.
        std::printf("%10zu %9zu %3u %s\n", u["offset"].get<size_t>(), u["size"].get<size_t>(),
                    u["type"].get<unsigned>(), u["name"].get<std::string>().c_str());
    }
    // Tested with contains first, since operator[] on a const json object must not be used with a
    // missing key. RunRecord sets the key once a file has been written.
    if (doc.contains("output")) {
        std::cout << "wrote " << doc["output"].get<std::string>() << "\n";
    }
}

} // namespace

// The extern declaration in commands.h gives this const pointer external linkage; without it the
// name would be local to this source file.
const char* const RECORD_HELP =
    "Usage: velkor record [--codec h264|hevc] [--json] [-o OUT] FILE\n"
    "       velkor record --build [--codec h264|hevc] [--json] FILE -o OUT\n\n"
    "Reads a codec configuration: an avcC or hvcC record file, or the\n"
    "configuration of the first H.264 or HEVC track of a container (read with\n"
    "libavformat), and lists its NAL units (offset in the record, size, type,\n"
    "name). With -o, writes the units as Annex B (H264_Extradata_Mp4toAnnexB,\n"
    "HEVC_Extradata_hvcCtoAnnexB; a broken hvcC is read repaired).\n\n"
    "With --build, FILE is an Annex B stream and OUT receives the avcC\n"
    "(H264_Extradata_AnnexBtoMp4) or hvcC (HEVC_Extradata_AnnexBtoHvcC) record\n"
    "built from its parameter sets, each distinct one once, in the order they\n"
    "first appear.\n\n"
    "A record file's codec comes from --codec, else from which record it reads\n"
    "as; a stream's from --codec, the extension or its units.\n\n"
    "Options:\n"
    "  --build        build a record from an Annex B stream\n"
    "  -o OUT         the output file\n"
    "  --codec C      h264 or hevc\n"
    "  --json         print the description as JSON\n"
    "  -v, --verbose  on failure, also print the call stack\n"
    "  -h, --help     show this help\n";

// Both modes fill the same doc and print it at the very end, so a failure on the way throws before
// anything reaches standard output.
int RunRecord(const std::vector<std::string>& args)
{
    const Arguments arguments(args, {"--json", "--build"}, {"--codec", "-o"});
    const bool asJson = arguments.Has("--json");
    const bool build = arguments.Has("--build");
    const Codec given = ParseCodec(arguments.Value("--codec"));
    const std::string output = arguments.Value("-o") ? *arguments.Value("-o") : std::string();
    arguments.ExpectPaths(1, "expected one input file");
    const std::vector<std::string>& paths = arguments.Paths();
    // Checked before the input is opened, so that a missing -o is reported as a usage error
    // whatever the state of FILE.
    if (build && output.empty()) {
        throw UsageError("--build needs -o OUT");
    }
    const std::string& path = paths[0];
    json doc;
    if (build) {
        InputFile file(path);
        if (!StartsWithStartCode(file.Data(), file.Size())) {
            VELKOR_THROW(path + " is not an Annex B stream (it does not begin with a start code)");
        }
        const Codec codec = StreamCodec(given, file);
        const SP<const IBlob> record = BuildRecord(codec, CollectParameterSets(codec, file), path);
        WriteWholeFile(output, record->GetData(), record->GetSize());
        // Describes the finished record by parsing it again, so the listing shows what was written
        // and not what was collected. The framing follows from the codec: avcC for H.264, hvcC
        // otherwise.
        doc = Describe(output, codec, codec == Codec::H264 ? Framing::AVCC : Framing::HVCC, record->GetData(),
                       record->GetSize());
        doc["built_from"] = path;
        doc["output"] = output;
    } else {
        const Configuration config = LoadConfiguration(path, given);
        const SP<const IBlob>& bytes = config.bytes;
        // Comes before the conversion, so a record that can't be listed throws before OUT is
        // written.
        doc = Describe(path, config.codec, config.framing, bytes->GetData(), bytes->GetSize());
        if (!output.empty()) {
            const SP<const IBlob> annexB = WithContext(
                [&] { return std::string("Converting the ") + FramingName(config.framing) + " record of " + path; },
                [&] {
                    return config.codec == Codec::H264 ? CP::H264_Extradata_Mp4toAnnexB(bytes)
                                                       : CP::HEVC_Extradata_hvcCtoAnnexB(bytes);
                });
            WriteWholeFile(output, annexB->GetData(), annexB->GetSize());
            doc["output"] = output;
        }
    }
    if (asJson) {
        std::cout << doc.dump(2) << "\n";
    } else {
        Print(doc);
    }
    return EXIT_OK;
}

} // namespace Tool
} // namespace Velkor

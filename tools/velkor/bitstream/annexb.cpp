// velkor annexb: the first H.264 or HEVC track of a container as an Annex B
// elementary stream, converted packet by packet with Mp4toAnnexB.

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

} // namespace

// Users read these promises about OUT as fixed behaviour, so keep them in step with RunAnnexB and
// the CodecParsers functions it calls when either changes.
const char* const ANNEXB_HELP =
    "Usage: velkor annexb [--json] IN.mp4|.mov|.mkv OUT.264|.265\n\n"
    "Writes the first H.264 or HEVC video track of a container (MP4, MOV, MKV, or\n"
    "any other that libavformat reads) as an Annex B elementary stream. Each\n"
    "length-prefixed packet is converted with Mp4toAnnexB: a key frame gets the\n"
    "track's parameter sets (from its avcC or hvcC record) in front and every NAL\n"
    "unit a four-byte start code; other packets are rewritten in place.\n"
    "A track that is already Annex B (MPEG-TS, for one) is copied, with its\n"
    "configuration put in front of key frames that carry no parameter sets\n"
    "(InsertH264Extradata, InsertHEVCExtradata). OUT is written under a temporary\n"
    "name beside it and renamed when complete, so that a failure leaves no file.\n"
    "Prints what was written.\n\n"
    "Options:\n"
    "  --json         print the summary as JSON\n"
    "  -v, --verbose  on failure, also print the call stack\n"
    "  -h, --help     show this help\n";

// Chooses one conversion path for the whole track from its configuration, then writes the payloads
// in the order the demuxer delivers them. A failure at any packet leaves by exception and so never
// reaches Commit.
int RunAnnexB(const std::vector<std::string>& args)
{
    const Arguments arguments(args, {"--json"}, {});
    const bool asJson = arguments.Has("--json");
    // Must come before paths is indexed: it guarantees that paths[0] and paths[1] exist.
    arguments.ExpectPaths(2, "expected an input and an output file");
    const std::vector<std::string>& paths = arguments.Paths();
    Demuxer demuxer(paths[0]);
    const Codec codec = demuxer.GetCodec();
    const SP<const IBlob> config = demuxer.GetExtradata();
    // Needed even when the packets are Annex B already, because both conversion paths below are
    // handed the configuration.
    if (!config) {
        VELKOR_THROW("The track of " + paths[0] + " has no codec configuration");
    }
    // Zero means that the configuration is no length-prefixed record, and the track is then
    // treated as Annex B. Any other value is the width of the length field in front of each unit.
    const size_t lengthSize = codec == Codec::H264 ? CP::GetAvccNALULengthSize(config->GetData(), config->GetSize())
                                                   : CP::GetHvccNALULengthSize(config->GetData(), config->GetSize());

    // Created after the input and its configuration have been accepted, so a bad input fails
    // before any output is begun.
    OutputFile out(paths[1]);
    size_t packets = 0;
    size_t keyFrames = 0;
    uint64_t bytes = 0;
    // A null packet ends the loop.
    while (SP<Proc::IDataPacket> packet = demuxer.Next()) {
        // Belongs to the packet just fetched, so it is read before the next call of Next. A
        // negative value means that no position is known, and the message then leaves it out.
        const int64_t position = demuxer.LastPosition();
        const SP<Proc::IDataPacket> annexB = WithContext(
            [&] {
                // packets is raised only after the write, so the number in the message counts from
                // 0: a failure in the third packet reads "packet 2".
                return "packet " + std::to_string(packets) +
                       (position >= 0 ? " at byte " + std::to_string(position) : std::string()) + " of " + paths[0] +
                       (lengthSize != 0 ? " (" + std::to_string(lengthSize) + "-byte length fields)" : std::string());
            },
            [&] {
                if (lengthSize != 0) {
                    return CP::Mp4toAnnexB(packet, lengthSize, config, CodecId(codec));
                }
                return codec == Codec::H264 ? CP::InsertH264Extradata(packet, config)
                                            : CP::InsertHEVCExtradata(packet, config);
            });
        const SP<IBlob> payload = annexB->GetBlob();
        out.Write(payload->GetData(), payload->GetSize());
        ++packets;
        // Key frames are counted on the source packet, while bytes counts the converted payload,
        // including parameter sets put in front.
        keyFrames += packet->IsKeyFrame() ? 1 : 0;
        bytes += payload->GetSize();
    }
    out.Commit();
    // length_size is 0 here for a track that was Annex B from the start.
    const json summary = {{"input", paths[0]},         {"output", paths[1]},      {"codec", CodecName(codec)},
                          {"length_size", lengthSize}, {"packets", packets},      {"key_frames", keyFrames},
                          {"bytes", bytes}};
    if (asJson) {
        std::cout << summary.dump(2) << "\n";
    } else {
        std::cout << paths[1] << ": " << packets << " " << CodecName(codec) << " packets (" << keyFrames
                  << (keyFrames == 1 ? " key frame), " : " key frames), ") << bytes << " bytes of Annex B from "
                  << (lengthSize != 0 ? std::to_string(lengthSize) + "-byte length fields" : "Annex B packets")
                  << "\n";
    }
    return EXIT_OK;
}

} // namespace Tool
} // namespace Velkor

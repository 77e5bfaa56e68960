// velkor mp4: an Annex B elementary stream into an MP4 file, each access
// unit converted with AnnexBtoMp4 and the record built from the stream's
// parameter sets.

#include <algorithm>
#include <climits>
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

// Each part must be used up to its last character. std::stol stops at the first character it can't
// read and reports how far it got, so "30000/1001" passes with 5 and 4 characters used, while
// "25fps" fails with 2 of 5. Without a slash the denominator stays 1.
std::pair<int, int> ParseFrameRate(const std::string& value)
{
    const size_t slash = value.find('/');
    // std::stol throws on an empty part, as in "30/", and on overflow. Both are swallowed here to
    // end in the same UsageError as other bad values. That throw stands after the try block
    // because UsageError is itself a std::exception and would be caught.
    try {
        size_t used = 0;
        const long num = std::stol(value.substr(0, slash), &used);
        long den = 1;
        bool ok = used == (slash == std::string::npos ? value.size() : slash);
        if (slash != std::string::npos) {
            size_t usedDen = 0;
            den = std::stol(value.substr(slash + 1), &usedDen);
            ok = ok && usedDen == value.size() - slash - 1;
        }
        // long can be wider than int, so the range is checked before the casts. Refusing zero also
        // lets RunMp4 use a first value of 0 for "no rate given".
        if (ok && num > 0 && den > 0 && num <= INT_MAX && den <= INT_MAX) {
            return {static_cast<int>(num), static_cast<int>(den)};
        }
    } catch (const std::exception&) {
    }
    throw UsageError("--fps must be N or N/D with positive integers, not '" + value + "'");
}

// Presentation times in frames: the rank of each access unit in output
// order, which is picture order count order within a coded video sequence
// (ITU-T H.264 8.2.1, H.265 8.3.1). A sequence starts at a key frame whose
// count does not exceed the largest of the sequence before (an IDR picture
// restarts the count; a CRA or recovery point continues it).
std::vector<int64_t> PresentationTimes(const std::vector<AccessUnit>& aus)
{
    // Pairs compare by sequence first and count second, so a count that restarts at 0 still sorts
    // after the whole sequence before it.
    std::vector<std::pair<int64_t, int64_t>> keys; // (sequence, count)
    int64_t sequence = 0;
    int64_t largest = INT64_MIN;
    for (const AccessUnit& au : aus) {
        // With counts 0, 6, 2, 4 and then a key frame at 0, the test 0 <= 6 opens a new sequence;
        // a key frame at 8 would continue the old one. The INT64_MIN check keeps the first access
        // unit from opening a second sequence.
        if (au.key && largest != INT64_MIN && au.poc <= largest) {
            ++sequence;
            // The maximum belongs to one sequence. If an old maximum of 100 were kept after a
            // restart at 0, a later key frame at 48 that continues the count would wrongly split
            // the sequence.
            largest = INT64_MIN;
        }
        largest = std::max<int64_t>(largest, au.poc);
        keys.emplace_back(sequence, au.poc);
    }
    std::vector<size_t> order(aus.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Indices are sorted rather than the access units, which stay in decoding order. Stability
    // keeps that order between equal counts.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::vector<int64_t> pts(aus.size());
    // Inverts the permutation: counts 0, 6, 2, 4 sort to the indices 0, 2, 3, 1, which gives the
    // times 0, 3, 1, 2. The result holds each value from 0 to n - 1 exactly once, so no two access
    // units share a time.
    for (size_t rank = 0; rank < order.size(); ++rank) {
        pts[order[rank]] = static_cast<int64_t>(rank);
    }
    return pts;
}

} // namespace

const char* const MP4_HELP =
    "Usage: velkor mp4 [--codec h264|hevc] [--fps N[/D]] [--json] IN.264|.265 OUT.mp4\n\n"
    "Muxes an Annex B H.264 or HEVC elementary stream into an MP4 file with\n"
    "libavformat (written beside OUT under a temporary name and renamed when\n"
    "complete, so that a failure leaves no file). The stream is cut into access\n"
    "units by libavcodec's parser and each is converted with AnnexBtoMp4 (4-byte\n"
    "length fields; parameter sets inside the stream stay where they are). The\n"
    "avcC (H264_Extradata_AnnexBtoMp4) or hvcC (HEVC_Extradata_AnnexBtoHvcC)\n"
    "record is built from the stream's parameter sets, each distinct one once, in\n"
    "the order they first appear.\n\n"
    "A raw stream has no times: decoding times count frames at the frame rate\n"
    "(--fps, else the one the stream's SPS declares, else 25), and presentation\n"
    "times follow the picture order counts that libavcodec's parser reads from\n"
    "the slice headers (the order in which a decoder outputs the pictures), with\n"
    "the decoding times shifted back so that none comes after its presentation\n"
    "time.\n\n"
    "Options:\n"
    "  --codec C      h264 or hevc (default: from the extension, else the units)\n"
    "  --fps N[/D]    frame rate (default: the stream's, else 25)\n"
    "  --json         print the summary as JSON\n"
    "  -v, --verbose  on failure, also print the call stack\n"
    "  -h, --help     show this help\n";

int RunMp4(const std::vector<std::string>& args)
{
    const Arguments arguments(args, {"--json"}, {"--codec", "--fps"});
    const bool asJson = arguments.Has("--json");
    const Codec given = ParseCodec(arguments.Value("--codec"));
    const std::pair<int, int> fpsGiven =
        arguments.Value("--fps") ? ParseFrameRate(*arguments.Value("--fps")) : std::pair<int, int>{0, 0};
    arguments.ExpectPaths(2, "expected an input and an output file");
    const std::vector<std::string>& paths = arguments.Paths();
    InputFile file(paths[0]);
    if (!StartsWithStartCode(file.Data(), file.Size())) {
        VELKOR_THROW(paths[0] + " is not an Annex B stream (it does not begin with a start code)");
    }
    const Codec codec = StreamCodec(given, file);
    const SP<const IBlob> record = BuildRecord(codec, CollectParameterSets(codec, file), paths[0]);

    // Where each access unit lies and what the parser read from it; the
    // bytes stay in the file until they are written.
    std::vector<AccessUnit> accessUnits;
    // The whole stream is listed before any packet is written, because a rank in output order and
    // the shift below depend on all access units.
    const StreamTiming timing =
        ForEachAccessUnit(codec, file, [&](const AccessUnit& au) { accessUnits.push_back(au); });
    if (accessUnits.empty()) {
        VELKOR_THROW(paths[0] + " holds no access unit");
    }
    // The track has a single picture size, which Mp4Writer needs for the header before the first
    // packet, so it comes from the first access unit.
    const int width = accessUnits.front().width;
    const int height = accessUnits.front().height;
    if (width <= 0 || height <= 0) {
        VELKOR_THROW(paths[0] + " holds no picture: libavcodec's parser found no " + CodecTitle(codec) +
                     " slice with an active SPS in its first access unit");
    }
    // A first value of 0 means "not known" for both the option and the stream, and the choice
    // falls through to 25/1.
    const std::pair<int, int> frameRate =
        fpsGiven.first != 0 ? fpsGiven : timing.frameRate.first != 0 ? timing.frameRate : std::pair<int, int>{25, 1};
    const std::vector<int64_t> pts = PresentationTimes(accessUnits);
    // MP4 needs every decoding time at or before its presentation time and
    // strictly increasing: shift the frame count back by the largest lead.
    int64_t shift = 0;
    // For the times 0, 3, 1, 2 the differences i - pts are 0, -2, 1, 1, so the shift is 1 and the
    // decoding times become -1, 0, 1, 2, none later than its presentation time. A stream without
    // reordering keeps a shift of 0.
    for (size_t i = 0; i < pts.size(); ++i) {
        shift = std::max(shift, static_cast<int64_t>(i) - pts[i]);
    }

    // The output is opened only after the checks on the input have passed. It is declared before
    // the writer, so when an exception unwinds, the writer closes its file handle before the
    // OutputFile is destroyed.
    OutputFile output(paths[1]);
    output.CloseDescriptor(); // libavformat writes the file itself
    Mp4Writer writer(output.WritePath(), codec, record, width, height, frameRate);
    uint64_t bytes = 0;
    size_t keyFrames = 0;
    for (size_t i = 0; i < accessUnits.size(); ++i) {
        const AccessUnit& au = accessUnits[i];
        // The times given to this packet do not reach the file, since Mp4Writer::Write sets its
        // own from its arguments.
        const SP<const Proc::IDataPacket> annexB =
            PacketOver(file.Data() + au.offset, au.size, au.key, INT64_MIN, static_cast<int64_t>(i), 1);
        const SP<const Proc::IDataPacket> mp4 = WithContext(
            [&] { return "access unit " + std::to_string(i) + " at byte " + std::to_string(au.offset) + " of " + paths[0]; },
            [&] { return CP::AnnexBtoMp4(annexB, 4); });
        writer.Write(mp4, pts[i], static_cast<int64_t>(i) - shift);
        bytes += mp4->GetBlob()->GetSize();
        keyFrames += au.key ? 1 : 0;
        file.Release(au.offset);
    }
    // Finish must come before Commit: it writes the trailer and closes the file, and only a
    // complete file may take the final name. An exception in the loop skips both.
    writer.Finish();
    output.Commit();

    // The summary is printed after Commit, so a run that fails earlier prints none. The byte count
    // is that of the converted packets, length fields included.
    const json summary = {{"input", paths[0]},
                          {"output", paths[1]},
                          {"codec", CodecName(codec)},
                          {"width", width},
                          {"height", height},
                          {"frame_rate", {frameRate.first, frameRate.second}},
                          {"packets", accessUnits.size()},
                          {"key_frames", keyFrames},
                          {"record_size", record->GetSize()},
                          {"bytes", bytes}};
    if (asJson) {
        std::cout << summary.dump(2) << "\n";
    } else {
        std::cout << paths[1] << ": " << accessUnits.size() << " " << CodecName(codec) << " access units ("
                  << keyFrames << (keyFrames == 1 ? " key frame), " : " key frames), ") << width << "x" << height << " at " << frameRate.first << "/"
                  << frameRate.second << " fps, " << (codec == Codec::H264 ? "avcC" : "hvcC") << " of "
                  << record->GetSize() << " bytes, " << bytes << " bytes of samples\n";
    }
    return EXIT_OK;
}

} // namespace Tool
} // namespace Velkor

// velkor pts: H.264 presentation times restored from decoding order with
// H264PTSRestorer, beside the container's own, and each packet's type.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iostream>
#include <functional>
#include <memory>
#include <numeric>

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

// Marks a missing time. Zero and negative values are ordinary times, so neither could serve for
// this.
constexpr int64_t NONE = INT64_MIN;

// A missing time becomes JSON null, so a consumer does not meet the marker as a huge negative
// number.
json Time(int64_t t)
{
    return t == NONE ? json(nullptr) : json(t);
}

std::string TimeText(int64_t t)
{
    return t == NONE ? std::string("-") : std::to_string(t);
}

// Keeps "none", for a packet without a slice type, apart from "other", for a value outside the
// enumeration. The switch has no default label, which lets compilers warn when an enumerator is
// added and not handled.
const char* SliceName(CP::H264_Slice_Type t)
{
    switch (t) {
    case CP::SLICE_TYPE_NONE: return "none";
    case CP::SLICE_TYPE_P: return "P";
    case CP::SLICE_TYPE_B: return "B";
    case CP::SLICE_TYPE_I: return "I";
    case CP::SLICE_TYPE_SP: return "SP";
    case CP::SLICE_TYPE_SI: return "SI";
    }
    return "other";
}

// The position of each entry when the entries are sorted by time (ties by
// decoding order).
std::vector<size_t> Ranks(const std::vector<int64_t>& times)
{
    // Times 40, 10, 30 sort as entries 1, 2, 0, which gives the ranks 2, 0, 1.
    std::vector<size_t> order(times.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return times[a] < times[b]; });
    std::vector<size_t> rank(times.size());
    for (size_t r = 0; r < order.size(); ++r) {
        // Inverts the sorted order: `order` maps a place to an entry, while callers need the place
        // of each entry.
        rank[order[r]] = r;
    }
    return rank;
}

// Takes whole numbers only. For "30000/1001" std::stol stops at the slash after 5 characters, so
// the value is refused by the length check, as is "25fps".
int ParseFps(const std::string& value)
{
    try {
        size_t used = 0;
        const long fps = std::stol(value, &used);
        if (used == value.size() && fps > 0 && fps <= INT_MAX) {
            return static_cast<int>(fps);
        }
    } catch (const std::exception&) {
    }
    throw UsageError("--fps must be a positive integer, not '" + value + "'");
}

} // namespace

const char* const PTS_HELP =
    "Usage: velkor pts [--fps N] [--json] IN.mp4|.mkv|.264\n\n"
    "Restores the presentation times of an H.264 stream from its decoding order\n"
    "with H264PTSRestorer and prints, per packet in decoding order: the decoding\n"
    "time, the container's presentation time (where the container has one), the\n"
    "restored presentation time, and the packet's NAL unit and slice type\n"
    "(GetH264Type). Times are in the track's time base. For a container with\n"
    "presentation times the last line counts the frames whose place in\n"
    "presentation order differs between the two (the restorer cannot know B\n"
    "pictures used as references, so B-pyramid streams come out partly reordered).\n\n"
    "A raw Annex B stream is cut into access units by libavcodec's parser; its\n"
    "decoding times count frames (the time base is one frame at --fps, else at\n"
    "the frame rate its SPS declares, else at 25 per second) and it has no\n"
    "presentation times of its own.\n\n"
    "Options:\n"
    "  --fps N        frame rate of a raw stream (default: the stream's, else 25)\n"
    "  --json         print the table as one JSON document\n"
    "  -v, --verbose  on failure, also print the call stack\n"
    "  -h, --help     show this help\n";

namespace {

// What the table shows of one packet; the packets themselves are held only
// while the restorer needs them.
struct Row {
    int64_t dts = NONE;
    int64_t pts = NONE; // the container's
    // Filled in by `drain` once the restorer has released the packet, which may be several packets
    // after the row was added.
    int64_t restoredPts = NONE;
    // Shown in the JSON output but not in the text table.
    int64_t restoredDts = NONE;
    bool key = false;
    std::pair<CP::NALUTypes, CP::H264_Slice_Type> type{CP::NALU_TYPE_UNSPECIFIED, CP::SLICE_TYPE_NONE};
};

} // namespace

// Both kinds of input go through the same `push`, which adds a row, hands the packet to the
// restorer and collects whatever is ready. Rows are matched to results by position alone, so the
// restorer has to give packets back in the order in which it received them.
int RunPts(const std::vector<std::string>& args)
{
    const Arguments arguments(args, {"--json"}, {"--fps"});
    const bool asJson = arguments.Has("--json");
    const int fpsGiven = arguments.Value("--fps") ? ParseFps(*arguments.Value("--fps")) : 0;
    arguments.ExpectPaths(1, "expected one input file");
    const std::string& path = arguments.Paths()[0];

    std::vector<Row> rows;
    // Index of the next row still waiting for its restored times; rows before it are complete.
    size_t pulled = 0;
    bool containerTimes = false;
    bool isMp4 = false;
    size_t lengthSize = 0;
    // One tick per frame until something better is known. With --fps 50 this is 1/50 of a second;
    // a container replaces it with its own time base.
    std::pair<int, int> timeBase{1, fpsGiven != 0 ? fpsGiven : 25};
    // The raw stream's packets view the mapped file: it outlives the restorer
    // that holds them.
    std::unique_ptr<InputFile> input;
    // Declared after `input`, so it is destroyed first. It stays null until the framing is known,
    // and neither lambda below may be called before then.
    std::unique_ptr<CP::H264PTSRestorer> restorer;
    const auto drain = [&] {
        // An empty packet means that nothing is ready yet, not that the stream has ended, so this
        // can return without having filled a row.
        for (CP::RestoredPacket r = restorer->Pull(); r.packet; r = restorer->Pull()) {
            if (pulled == rows.size()) {
                VELKOR_THROW("The PTS restorer gave back more packets than it was given");
            }
            rows[pulled].restoredPts = r.pts;
            rows[pulled].restoredDts = r.dts;
            ++pulled;
        }
    };
    // Typed and pushed; `where` tells the packet in a failure.
    const auto push = [&](const SP<const Proc::IDataPacket>& packet, const std::function<std::string()>& where) {
        Row row;
        row.dts = packet->GetDTS();
        // Without container times the column stays empty, whatever the packet itself carries.
        row.pts = containerTimes ? packet->GetPTS() : NONE;
        row.key = packet->IsKeyFrame();
        // The row has to exist before the packet is pushed, because `drain` writes into it. The
        // type is read first, so a packet that cannot be parsed adds no row.
        WithContext(where, [&] {
            row.type = CP::GetH264Type(packet, isMp4, lengthSize);
            rows.push_back(row);
            restorer->Push(packet);
        });
        // Collecting after every push lets packets go as soon as the restorer is done with them.
        drain();
    };

    const std::vector<uint8_t> head = ReadFilePrefix(path, 4);
    if (StartsWithStartCode(head.data(), head.size())) {
        input = std::make_unique<InputFile>(path);
        InputFile& file = *input;
        if (StreamCodec(Codec::UNKNOWN, file) != Codec::H264) {
            VELKOR_THROW("velkor pts reads H.264 streams only; " + path + " is HEVC");
        }
        restorer = std::make_unique<CP::H264PTSRestorer>(false, 0);
        int64_t frame = 0;
        const StreamTiming timing = ForEachAccessUnit(Codec::H264, file, [&](const AccessUnit& au) {
            // The decoding time is the frame number and the duration is one frame; there is no
            // presentation time to pass.
            push(PacketOver(file.Data() + au.offset, au.size, au.key, NONE, frame, 1), [&] {
                return "access unit " + std::to_string(frame) + " at byte " + std::to_string(au.offset) + " of " + path;
            });
            // Advanced after the push, since both the decoding time and the failure message use
            // the number of the current unit.
            ++frame;
        });
        // The time base is the inverse of the rate: 30000/1001 frames per second gives 1001/30000.
        // It can be set after the walk because the decoding times are mere frame counts. A given
        // --fps takes precedence.
        if (fpsGiven == 0 && timing.frameRate.first > 0) {
            // Decoding times count frames: the time base is one frame.
            timeBase = {timing.frameRate.second, timing.frameRate.first};
        }
    } else {
        Demuxer demuxer(path);
        if (demuxer.GetCodec() != Codec::H264) {
            VELKOR_THROW("velkor pts reads H.264 streams only; the track of " + path + " is HEVC");
        }
        const SP<const IBlob> config = demuxer.GetExtradata();
        if (config && config->GetSize() != 0) {
            // Remains 0 when there is no configuration record, and the packets are then treated as
            // Annex B.
            lengthSize = CP::GetAvccNALULengthSize(config->GetData(), config->GetSize());
        }
        isMp4 = lengthSize != 0;
        timeBase = demuxer.GetTimeBase();
        containerTimes = demuxer.HasContainerTimes();
        // Created after the length size is known, since the framing is fixed at construction.
        restorer = std::make_unique<CP::H264PTSRestorer>(isMp4, lengthSize);
        while (const SP<const Proc::IDataPacket> packet = demuxer.Next()) {
            // Read straight after Next, so that it belongs to this packet. A negative position is
            // left out of the message.
            const int64_t position = demuxer.LastPosition();
            push(packet, [&] {
                return "packet " + std::to_string(rows.size()) +
                       (position >= 0 ? " at byte " + std::to_string(position) : std::string()) + " of " + path;
            });
        }
    }
    // A null packet tells the restorer that the input has ended, so that it releases what it still
    // holds. It bypasses `push`, which would dereference it.
    restorer->Push(nullptr);
    drain();
    // Together with the check in `drain`, this ensures that exactly one result was stored for each
    // row.
    if (pulled != rows.size()) {
        VELKOR_THROW("The PTS restorer lost packets");
    }

    std::vector<int64_t> containerPts;
    std::vector<int64_t> restoredPts;
    // One missing time is enough to drop the comparison: the marker would sort before all real
    // times and move the rank of the other packets.
    bool everyPts = containerTimes;
    for (const Row& row : rows) {
        everyPts = everyPts && row.pts != NONE;
        containerPts.push_back(row.pts);
        restoredPts.push_back(row.restoredPts);
    }
    json outOfOrder = nullptr;
    if (everyPts && !rows.empty()) {
        // Places are compared, not times, so a constant offset does not count: container times 0,
        // 3, 1, 2 and restored times 1, 4, 2, 3 both rank as 0, 3, 1, 2. Two swapped neighbours
        // count as 2.
        const std::vector<size_t> a = Ranks(containerPts);
        const std::vector<size_t> b = Ranks(restoredPts);
        size_t count = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            count += a[i] != b[i] ? 1 : 0;
        }
        outOfOrder = count;
    }
    // The count stands before the packet list, which is possible because all rows are complete by
    // now. It is null when no comparison was made.
    if (asJson) {
        // Written packet by packet: a long stream's table is never held as a document.
        std::printf("{\n  \"file\": %s,\n  \"frames_out_of_order\": %s,\n  \"framing\": \"%s\",\n  \"packets\": [",
                    json(path).dump().c_str(), outOfOrder.dump().c_str(), isMp4 ? "length-prefixed" : "annexb");
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            const json j = {{"index", i},
                            {"dts", Time(row.dts)},
                            {"pts", Time(row.pts)},
                            {"restored_pts", Time(row.restoredPts)},
                            {"restored_dts", Time(row.restoredDts)},
                            {"key", row.key},
                            {"nalu_type", static_cast<int>(row.type.first)},
                            {"slice_type", SliceName(row.type.second)},
                            {"type", CP::TypeToString(row.type)}};
            std::printf("%s\n    %s", i == 0 ? "" : ",", j.dump().c_str());
        }
        std::printf("\n  ],\n  \"time_base\": [%d, %d]\n}\n", timeBase.first, timeBase.second);
        return EXIT_OK;
    }
    std::printf("time base %d/%d\n%8s %12s %12s %12s  %s\n", timeBase.first, timeBase.second, "packet", "dts", "pts",
                "restored", "type");
    for (size_t i = 0; i < rows.size(); ++i) {
        // The temporary strings live until the whole printf statement has ended, so their c_str
        // pointers are valid for the call.
        std::printf("%8zu %12s %12s %12s  %s\n", i, TimeText(rows[i].dts).c_str(), TimeText(rows[i].pts).c_str(),
                    TimeText(rows[i].restoredPts).c_str(), CP::TypeToString(rows[i].type).c_str());
    }
    // Prints nothing for raw streams, for an empty table or when a container time was missing.
    if (!outOfOrder.is_null()) {
        std::printf("%zu of %zu frames in a different place of presentation order than the container's\n",
                    outOfOrder.get<size_t>(), rows.size());
    }
    return EXIT_OK;
}

} // namespace Tool
} // namespace Velkor

// velkor pts: H.264 presentation times restored from decoding order with
// H264PTSRestorer, beside the container's own, and each packet's type.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iostream>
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

constexpr int64_t NONE = INT64_MIN;

json Time(int64_t t)
{
    return t == NONE ? json(nullptr) : json(t);
}

std::string TimeText(int64_t t)
{
    return t == NONE ? std::string("-") : std::to_string(t);
}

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
    std::vector<size_t> order(times.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return times[a] < times[b]; });
    std::vector<size_t> rank(times.size());
    for (size_t r = 0; r < order.size(); ++r) {
        rank[order[r]] = r;
    }
    return rank;
}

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
    "decoding times count frames at --fps (default 25) and it has no presentation\n"
    "times of its own.\n\n"
    "Options:\n"
    "  --fps N        frame rate of a raw stream, default 25\n"
    "  --json         print the table as one JSON document\n"
    "  -v, --verbose  on failure, also print the call stack\n"
    "  -h, --help     show this help\n";

int RunPts(const std::vector<std::string>& args)
{
    const Arguments arguments(args, {"--json"}, {"--fps"});
    const bool asJson = arguments.Has("--json");
    const int fps = arguments.Value("--fps") ? ParseFps(*arguments.Value("--fps")) : 25;
    arguments.ExpectPaths(1, "expected one input file");
    const std::vector<std::string>& paths = arguments.Paths();
    const std::string& path = paths[0];

    std::vector<SP<const Proc::IDataPacket>> packets;
    std::pair<int, int> timeBase{1, fps};
    bool containerTimes = false;
    bool isMp4 = false;
    size_t lengthSize = 0;
    const std::vector<uint8_t> data = ReadBinaryFile(path);
    if (StartsWithStartCode(data)) {
        NaluList units;
        CP::FindAnnexBNalus(data.data(), data.size(), units);
        if (ResolveCodec(Codec::UNKNOWN, path, units) != Codec::H264) {
            VELKOR_THROW("velkor pts reads H.264 streams only; " + path + " is HEVC");
        }
        const std::vector<AccessUnit> aus = SplitAccessUnits(Codec::H264, data.data(), data.size());
        for (size_t i = 0; i < aus.size(); ++i) {
            packets.push_back(MakePacket(aus[i].bytes.data(), aus[i].bytes.size(), aus[i].key, NONE,
                                         static_cast<int64_t>(i), 1));
        }
    } else {
        Demuxer demuxer(path);
        if (demuxer.GetCodec() != Codec::H264) {
            VELKOR_THROW("velkor pts reads H.264 streams only; the track of " + path + " is HEVC");
        }
        const SP<const IBlob> config = demuxer.GetExtradata();
        if (config && config->GetSize() != 0) {
            lengthSize = CP::GetAvccNALULengthSize(config->GetData(), config->GetSize());
        }
        isMp4 = lengthSize != 0;
        timeBase = demuxer.GetTimeBase();
        containerTimes = demuxer.HasContainerTimes();
        while (SP<const Proc::IDataPacket> packet = demuxer.Next()) {
            packets.push_back(packet);
        }
    }

    CP::H264PTSRestorer restorer(isMp4, lengthSize);
    std::vector<CP::RestoredPacket> restored;
    restored.reserve(packets.size());
    const auto drain = [&] {
        for (CP::RestoredPacket r = restorer.Pull(); r.packet; r = restorer.Pull()) {
            restored.push_back(std::move(r));
        }
    };
    std::vector<std::pair<CP::NALUTypes, CP::H264_Slice_Type>> types;
    types.reserve(packets.size());
    for (const auto& p : packets) {
        types.push_back(CP::GetH264Type(p, isMp4, lengthSize));
        restorer.Push(p);
        drain();
    }
    restorer.Push(nullptr);
    drain();
    if (restored.size() != packets.size()) {
        VELKOR_THROW("The PTS restorer lost packets");
    }

    json list = json::array();
    std::vector<int64_t> containerPts;
    std::vector<int64_t> restoredPts;
    bool everyPts = containerTimes;
    for (size_t i = 0; i < packets.size(); ++i) {
        const int64_t pts = containerTimes ? packets[i]->GetPTS() : NONE;
        everyPts = everyPts && pts != NONE;
        containerPts.push_back(pts);
        restoredPts.push_back(restored[i].pts);
        list.push_back({{"index", i},
                        {"dts", Time(packets[i]->GetDTS())},
                        {"pts", Time(pts)},
                        {"restored_pts", Time(restored[i].pts)},
                        {"restored_dts", Time(restored[i].dts)},
                        {"key", packets[i]->IsKeyFrame()},
                        {"nalu_type", static_cast<int>(types[i].first)},
                        {"slice_type", SliceName(types[i].second)},
                        {"type", CP::TypeToString(types[i])}});
    }
    json outOfOrder = nullptr;
    if (everyPts && !packets.empty()) {
        const std::vector<size_t> a = Ranks(containerPts);
        const std::vector<size_t> b = Ranks(restoredPts);
        size_t count = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            count += a[i] != b[i] ? 1 : 0;
        }
        outOfOrder = count;
    }
    if (asJson) {
        const json doc = {{"file", path},
                          {"time_base", {timeBase.first, timeBase.second}},
                          {"framing", isMp4 ? "length-prefixed" : "annexb"},
                          {"packets", list},
                          {"frames_out_of_order", outOfOrder}};
        std::cout << doc.dump(2) << "\n";
        return EXIT_OK;
    }
    std::printf("time base %d/%d\n%8s %12s %12s %12s  %s\n", timeBase.first, timeBase.second, "packet", "dts", "pts",
                "restored", "type");
    for (size_t i = 0; i < packets.size(); ++i) {
        std::printf("%8zu %12s %12s %12s  %s\n", i, TimeText(packets[i]->GetDTS()).c_str(),
                    TimeText(containerPts[i]).c_str(), TimeText(restoredPts[i]).c_str(),
                    CP::TypeToString(types[i]).c_str());
    }
    if (!outOfOrder.is_null()) {
        std::printf("%zu of %zu frames in a different place of presentation order than the container's\n",
                    outOfOrder.get<size_t>(), packets.size());
    }
    return EXIT_OK;
}

} // namespace Tool
} // namespace Velkor

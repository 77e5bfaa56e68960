// The velkor bitstream commands on real files: annexb against the ffmpeg
// program's mp4toannexb filters, mp4 back from Annex B, record, params, pts
// and nalus, and the tool's conventions (help, exit statuses, one-line
// errors).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <map>
#include <numeric>

#include <nlohmann/json.hpp>

#include "BitstreamTestUtil.h"
#include "ParsersTestUtil.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"

using namespace BitstreamTest;
using namespace Velkor::Proc::CodecParsers;
using nlohmann::json;

namespace {

bool IsVcl(bool hevc, const Bytes& u)
{
    if (hevc) {
        return IsVclNalu({u.data(), u.size()});
    }
    const unsigned t = u.empty() ? 0 : u[0] & 0x1F;
    return t >= 1 && t <= 5;
}

unsigned TypeOf(bool hevc, const Bytes& u)
{
    return u.empty() ? 0 : hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F;
}

// The units of an Annex B stream with each run of non-VCL units between two
// coded slices sorted by type: where the parameter sets go among the other
// non-VCL units of an access unit is the one freedom a converter has.
std::vector<Bytes> Canonical(bool hevc, const Bytes& stream)
{
    std::vector<Bytes> units = AnnexBUnits(stream);
    auto runStart = units.begin();
    for (auto it = units.begin();; ++it) {
        if (it == units.end() || IsVcl(hevc, *it)) {
            std::stable_sort(runStart, it,
                             [&](const Bytes& a, const Bytes& b) { return TypeOf(hevc, a) < TypeOf(hevc, b); });
            if (it == units.end()) {
                break;
            }
            runStart = it + 1;
        }
    }
    return units;
}

// The rank of each packet in presentation order.
std::vector<size_t> PresentationRanks(const Track& t)
{
    std::vector<size_t> order(t.packets.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return t.packets[a].pts < t.packets[b].pts; });
    std::vector<size_t> rank(order.size());
    for (size_t r = 0; r < order.size(); ++r) {
        rank[order[r]] = r;
    }
    return rank;
}

json JsonOf(const RunResult& r)
{
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out, nullptr, false);
}

class ToolOnClip : public ::testing::TestWithParam<Clip> {
protected:
    void SetUp() override
    {
        m_file = ClipFile(GetParam());
        if (m_file.empty()) {
            GTEST_SKIP() << "ffmpeg could not encode " << GetParam().name;
        }
        m_track = Demux(m_file);
        m_hevc = m_track.hevc;
        m_annexB = m_dir.File(m_hevc ? "ours.265" : "ours.264");
        const RunResult r = RunCommand(VelkorTool() + " annexb " + Quote(m_file) + " " + Quote(m_annexB));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    TempDir m_dir;
    std::string m_file;
    std::string m_annexB;
    Track m_track;
    bool m_hevc = false;
};

std::string ClipName(const ::testing::TestParamInfo<Clip>& info) { return info.param.name; }

} // namespace

// velkor annexb decodes frame for frame like the MP4 and like ffmpeg's own
// filter output. HEVC: byte for byte the filter's output, since
// hevc_mp4toannexb also puts the record's units before each IRAP packet with
// four-byte start codes. H.264: the same units byte for byte, but
// h264_mp4toannexb puts SPS and PPS right before the IDR slice (after the
// SEI of the first packet) and gives that slice a three-byte start code,
// where Mp4toAnnexB puts the configuration at the front of the key frame.
TEST_P(ToolOnClip, AnnexBMatchesFfmpegFilter)
{
    const std::string theirs = m_dir.File(m_hevc ? "ffmpeg.265" : "ffmpeg.264");
    const std::string command = "ffmpeg -nostdin -loglevel error -y -i " + Quote(m_file) + " -c copy -bsf:v " +
                                (m_hevc ? "hevc_mp4toannexb -f hevc " : "h264_mp4toannexb -f h264 ") + Quote(theirs);
    ASSERT_EQ(RunCommand(command).status, 0);

    const std::vector<std::string> reference = DecodeFileDigests(m_file);
    ASSERT_EQ(reference.size(), m_track.packets.size());
    EXPECT_EQ(DecodeFileDigests(m_annexB), reference);
    EXPECT_EQ(DecodeFileDigests(theirs), reference);

    const Bytes ours = ReadFile(m_annexB);
    const Bytes ffmpeg = ReadFile(theirs);
    if (m_hevc) {
        EXPECT_TRUE(ours == ffmpeg) << "sizes " << ours.size() << " and " << ffmpeg.size();
    } else {
        EXPECT_EQ(Canonical(false, ours), Canonical(false, ffmpeg));
        // The rest is start codes: ours are all four bytes; the filter writes
        // three bytes before every unit but parameter sets and the first
        // thing of its output packet, which is the first unit unless that is
        // the IDR slice the parameter sets go in front of.
        size_t threeByteCodes = 0;
        for (const Packet& p : m_track.packets) {
            std::vector<std::pair<const uint8_t*, size_t>> units;
            FindMP4Nalus<const uint8_t>(p.data.data(), p.data.size(), units, 4);
            ASSERT_FALSE(units.empty());
            const bool idrFirst = (units.front().first[0] & 0x1F) == 5;
            threeByteCodes += units.size() - (idrFirst ? 0 : 1);
        }
        EXPECT_EQ(ours.size(), ffmpeg.size() + threeByteCodes);
    }
}

// A track that is Annex B already (MPEG-TS, whose muxer repeats the
// parameter sets in key frames) goes through velkor annexb's passthrough
// (InsertH264Extradata, InsertHEVCExtradata) and decodes as the MP4 does.
TEST_P(ToolOnClip, AnnexBFromAnAnnexBTrack)
{
    const std::string ts = m_dir.File("clip.ts");
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -loglevel error -y -i " + Quote(m_file) + " -c copy " + Quote(ts)).status, 0);
    const std::string out = m_dir.File(m_hevc ? "from_ts.265" : "from_ts.264");
    const RunResult r = RunCommand(VelkorTool() + " annexb --json " + Quote(ts) + " " + Quote(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["length_size"], 0);
    EXPECT_EQ(DecodeFileDigests(out), DecodeFileDigests(m_file));
}

// Annex B back to MP4 with velkor mp4: the same pictures, and presentation
// times that order the frames as the original MP4 does.
TEST_P(ToolOnClip, Mp4FromAnnexBDecodesLikeTheOriginal)
{
    const std::string mp4 = m_dir.File("back.mp4");
    const RunResult r = RunCommand(VelkorTool() + " mp4 --json " + Quote(m_annexB) + " " + Quote(mp4));
    ASSERT_EQ(r.status, 0) << r.err;
    const json summary = json::parse(r.out);
    EXPECT_EQ(summary["packets"], m_track.packets.size());
    EXPECT_EQ(summary["width"], m_track.width);
    EXPECT_EQ(summary["height"], m_track.height);

    EXPECT_EQ(DecodeFileDigests(mp4), DecodeFileDigests(m_file));
    const Track back = Demux(mp4);
    ASSERT_EQ(back.packets.size(), m_track.packets.size());
    EXPECT_EQ(PresentationRanks(back), PresentationRanks(m_track));
    for (size_t i = 0; i < back.packets.size(); ++i) {
        EXPECT_EQ(back.packets[i].key, m_track.packets[i].key) << "packet " << i;
        EXPECT_LE(back.packets[i].dts, back.packets[i].pts) << "packet " << i;
    }
    // The record built from the stream's parameter sets holds them in order.
    std::vector<std::pair<const uint8_t*, size_t>> units;
    if (m_hevc) {
        FindHvccHeaderNalus(back.extradata.data(), back.extradata.size(), units);
    } else {
        FindAvccHeaderNalus(back.extradata.data(), back.extradata.size(), units);
    }
    std::vector<Bytes> expected;
    for (const Bytes& u : AnnexBUnits(ReadFile(m_annexB))) {
        const unsigned t = TypeOf(m_hevc, u);
        const bool ps = m_hevc ? (t >= 32 && t <= 34) : (t == 7 || t == 8);
        if (ps && std::find(expected.begin(), expected.end(), u) == expected.end()) {
            expected.push_back(u);
        }
    }
    std::vector<Bytes> got;
    for (const auto& u : units) {
        got.emplace_back(u.first, u.first + u.second);
    }
    if (m_hevc) { // arrays by type: VPS, SPS, PPS
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Bytes& a, const Bytes& b) { return TypeOf(true, a) < TypeOf(true, b); });
    }
    EXPECT_EQ(got, expected);
}

// velkor record lists the track's record as the record readers see it,
// writes its Annex B form, and --build makes the record from the stream.
TEST_P(ToolOnClip, RecordListsConvertsAndBuilds)
{
    const std::string annexB = m_dir.File("config.bin");
    const json doc = JsonOf(RunCommand(VelkorTool() + " record --json -o " + Quote(annexB) + " " + Quote(m_file)));
    EXPECT_EQ(doc["framing"], m_hevc ? "hvcC" : "avcC");
    EXPECT_EQ(doc["length_size"], 4);
    std::vector<std::pair<const uint8_t*, size_t>> units;
    if (m_hevc) {
        FindHvccHeaderNalus(m_track.extradata.data(), m_track.extradata.size(), units);
    } else {
        FindAvccHeaderNalus(m_track.extradata.data(), m_track.extradata.size(), units);
    }
    ASSERT_EQ(doc["units"].size(), units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(doc["units"][i]["offset"], static_cast<size_t>(units[i].first - m_track.extradata.data()));
        EXPECT_EQ(doc["units"][i]["size"], units[i].second);
    }
    const Velkor::SP<const Velkor::IBlob> expected = m_hevc ? HEVC_Extradata_hvcCtoAnnexB(BlobOf(m_track.extradata))
                                                            : H264_Extradata_Mp4toAnnexB(BlobOf(m_track.extradata));
    EXPECT_EQ(ReadFile(annexB), BytesOf(expected));

    // The record file itself reads the same, its codec told from its content.
    const std::string recordFile = m_dir.File("track.rec");
    WriteFile(recordFile, m_track.extradata);
    const json fromFile = JsonOf(RunCommand(VelkorTool() + " record --json " + Quote(recordFile)));
    EXPECT_EQ(fromFile["codec"], m_hevc ? "hevc" : "h264");
    EXPECT_EQ(fromFile["units"], doc["units"]);

    const std::string built = m_dir.File("built.rec");
    const json b = JsonOf(RunCommand(VelkorTool() + " record --build --json " + Quote(m_annexB) + " -o " + Quote(built)));
    const Bytes record = ReadFile(built);
    if (!m_hevc) {
        // ffmpeg's avcC with the High-profile extension cut off.
        ASSERT_LE(record.size(), m_track.extradata.size());
        EXPECT_TRUE(std::equal(record.begin(), record.end(), m_track.extradata.begin()));
    } else {
        // The parameter sets of ffmpeg's hvcC, without its SEI array.
        std::vector<Bytes> ps;
        for (const auto& u : units) {
            if (((u.first[0] >> 1) & 0x3F) <= 34) {
                ps.emplace_back(u.first, u.first + u.second);
            }
        }
        std::vector<std::pair<const uint8_t*, size_t>> builtUnits;
        FindHvccHeaderNalus(record.data(), record.size(), builtUnits);
        ASSERT_EQ(builtUnits.size(), ps.size());
        for (size_t i = 0; i < ps.size(); ++i) {
            EXPECT_EQ(Bytes(builtUnits[i].first, builtUnits[i].first + builtUnits[i].second), ps[i]);
        }
    }
    EXPECT_EQ(b["size"], record.size());
}

// velkor params gives the same parameter sets from the track's record and
// from the Annex B stream, and the picture size they code is libavformat's.
TEST_P(ToolOnClip, ParamsFromRecordAndStreamAgree)
{
    json fromRecord = JsonOf(RunCommand(VelkorTool() + " params " + Quote(m_file)));
    json fromStream = JsonOf(RunCommand(VelkorTool() + " params " + Quote(m_annexB)));
    ASSERT_TRUE(fromRecord.is_object() && fromStream.is_object());
    EXPECT_EQ(fromRecord["source"], m_hevc ? "hvcC" : "avcC");
    EXPECT_EQ(fromStream["source"], "annexb");
    for (json* j : {&fromRecord, &fromStream}) {
        j->erase("file");
        j->erase("source");
    }
    EXPECT_EQ(fromRecord, fromStream);

    const std::string name = GetParam().name;
    if (m_hevc) {
        const json& sps = fromRecord["sps"];
        EXPECT_EQ(sps["bit_depth_luma"], name == "hevc_main10" ? 10 : 8);
        EXPECT_EQ(sps["chroma_format_idc"], name == "hevc_444_odd" ? 3 : 1);
        EXPECT_EQ(fromRecord["vps"]["ptl"]["general_profile_idc"], name == "hevc_main10" ? 2 : name == "hevc_main" ? 1 : 4);
        return;
    }
    // ITU-T H.264 7.4.2.1.1: the cropped picture size.
    const json& sps = fromRecord["sps"];
    const unsigned chroma = sps["chroma_format_idc"];
    const unsigned frameMbsOnly = sps["frame_mbs_only_flag"];
    const unsigned cropX = chroma == 3 || chroma == 0 ? 1 : 2;
    const unsigned cropY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
    const unsigned width = (sps["pic_width_in_mbs_minus1"].get<unsigned>() + 1) * 16 -
                           cropX * (sps["frame_crop_left_offset"].get<unsigned>() + sps["frame_crop_right_offset"].get<unsigned>());
    const unsigned height = (2 - frameMbsOnly) * (sps["pic_height_in_map_units_minus1"].get<unsigned>() + 1) * 16 -
                            cropY * (sps["frame_crop_top_offset"].get<unsigned>() + sps["frame_crop_bottom_offset"].get<unsigned>());
    EXPECT_EQ(width, static_cast<unsigned>(m_track.width));
    EXPECT_EQ(height, static_cast<unsigned>(m_track.height));
    EXPECT_EQ(frameMbsOnly, name == "h264_interlaced" ? 0u : 1u);
    EXPECT_EQ(sps["profile_idc"], name == "h264_baseline" ? 66 : name == "h264_444_odd" ? 244 : 100);
}

// velkor pts: one row per packet with the container's times, key frames
// typed I, and presentation order restored exactly when there is no
// B-pyramid. With B-pyramid the count of frames out of place is a figure,
// recorded with the test.
TEST_P(ToolOnClip, PtsRestoresPresentationOrder)
{
    if (m_hevc) {
        EXPECT_EQ(RunCommand(VelkorTool() + " pts " + Quote(m_file)).status, 1);
        return;
    }
    const json doc = JsonOf(RunCommand(VelkorTool() + " pts --json " + Quote(m_file)));
    ASSERT_EQ(doc["packets"].size(), m_track.packets.size());
    for (size_t i = 0; i < m_track.packets.size(); ++i) {
        const json& row = doc["packets"][i];
        EXPECT_EQ(row["dts"], m_track.packets[i].dts);
        EXPECT_EQ(row["pts"], m_track.packets[i].pts);
        if (m_track.packets[i].key) {
            EXPECT_EQ(row["slice_type"], "I");
        }
    }
    const size_t outOfOrder = doc["frames_out_of_order"];
    const std::string name = GetParam().name;
    RecordProperty("frames_out_of_order", static_cast<int>(outOfOrder));
    if (name == "h264_baseline" || name == "h264_high_no_pyramid") {
        EXPECT_EQ(outOfOrder, 0u);
    }
    std::printf("%s: %zu of %zu frames out of presentation order after restoration\n", name.c_str(), outOfOrder,
                m_track.packets.size());
}

// velkor nalus on the Annex B stream: the units FindAnnexBNalus sees, and for
// H.264 as many I, P and B slices as libavcodec decodes I, P and B pictures.
TEST_P(ToolOnClip, NalusListsUnitsAndSliceTypes)
{
    const Bytes stream = ReadFile(m_annexB);
    const json doc = JsonOf(RunCommand(VelkorTool() + " nalus --json " + Quote(m_annexB)));
    const std::vector<Bytes> units = AnnexBUnits(stream);
    ASSERT_EQ(doc["units"].size(), units.size());
    std::map<std::string, int> slices;
    for (size_t i = 0; i < units.size(); ++i) {
        const json& u = doc["units"][i];
        EXPECT_EQ(u["size"], units[i].size());
        EXPECT_EQ(u["type"], TypeOf(m_hevc, units[i]));
        if (u.contains("slice_type")) {
            ++slices[u["slice_type"].get<std::string>()];
        }
    }
    if (m_hevc) {
        return;
    }
    const RunResult probe = RunCommand("ffprobe -v error -show_frames -show_entries frame=pict_type -of csv=p=0 " +
                                Quote(m_annexB));
    ASSERT_EQ(probe.status, 0);
    std::map<std::string, int> pictures;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            ++pictures[line.substr(0, line.find(','))]; // side data names may follow
        }
    }
    EXPECT_EQ(slices, pictures);

    // The same units as length-prefixed data: one packet of the MP4.
    const Packet& first = m_track.packets.front();
    const std::string sample = m_dir.File("sample.bin");
    WriteFile(sample, first.data);
    const json lp = JsonOf(RunCommand(VelkorTool() + " nalus --json --codec h264 --length-size 4 " + Quote(sample)));
    std::vector<std::pair<const uint8_t*, size_t>> mp4Units;
    FindMP4Nalus<const uint8_t>(first.data.data(), first.data.size(), mp4Units, 4);
    ASSERT_EQ(lp["units"].size(), mp4Units.size());
    for (size_t i = 0; i < mp4Units.size(); ++i) {
        EXPECT_EQ(lp["units"][i]["offset"], static_cast<size_t>(mp4Units[i].first - first.data.data()));
        EXPECT_EQ(lp["units"][i]["size"], mp4Units[i].second);
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, ToolOnClip, ::testing::ValuesIn(Clips()), ClipName);

// The corpus streams through velkor nalus: exactly the units, offsets and
// HEVC type names of the module's own scanner and typing.
TEST(ToolOnCorpus, NalusMatchesTheScanner)
{
    const std::string dir = ParsersTest::CorpusDir();
    if (dir.empty()) {
        GTEST_SKIP() << "VELKOR_CORPUS not set";
    }
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> streams;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && (name.substr(name.size() - 4) == ".264" || name.substr(name.size() - 4) == ".265")) {
            streams.push_back(name);
        }
    }
    closedir(d);
    ASSERT_FALSE(streams.empty());
    const char* const hevcNames[] = {"TRAIL_N", "TRAIL_R", "TSA_N",  "TSA_R",  "STSA_N", "STSA_R", "RADL_N",
                                     "RADL_R",  "RASL_N",  "RASL_R"};
    for (const std::string& name : streams) {
        SCOPED_TRACE(name);
        const bool hevc = name.back() == '5';
        const Bytes data = ReadFile(dir + "/" + name);
        std::vector<std::pair<const uint8_t*, size_t>> units;
        FindAnnexBNalus(data.data(), data.size(), units);
        const json doc = JsonOf(RunCommand(VelkorTool() + " nalus --json " + Quote(dir + "/" + name)));
        EXPECT_EQ(doc["codec"], hevc ? "hevc" : "h264");
        ASSERT_EQ(doc["units"].size(), units.size());
        for (size_t i = 0; i < units.size(); ++i) {
            const json& u = doc["units"][i];
            EXPECT_EQ(u["offset"], static_cast<size_t>(units[i].first - data.data()));
            EXPECT_EQ(u["size"], units[i].second);
            if (!hevc) {
                continue;
            }
            const HEVC_NALU_Types t = GetHEVCType(units[i].first, units[i].second);
            if (t == HEVC_NALU_INVALID) {
                EXPECT_EQ(u["name"], "INVALID");
            } else if (t <= HEVC_NALU_RASL_R) {
                EXPECT_EQ(u["name"], hevcNames[t]);
            } else {
                EXPECT_EQ(u["type"], static_cast<unsigned>(t));
            }
        }
    }
}

TEST(ToolBitstreamCli, HelpForEveryCommand)
{
    for (const char* command : {"nalus", "annexb", "mp4", "record", "params", "pts"}) {
        const RunResult r = RunCommand(VelkorTool() + " " + command + " --help");
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.out.rfind(std::string("Usage: velkor ") + command, 0), 0u) << command;
    }
    const RunResult tool = RunCommand(VelkorTool() + " --help");
    for (const char* command : {"nalus", "annexb", "mp4", "record", "params", "pts"}) {
        EXPECT_NE(tool.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    }
}

TEST(ToolBitstreamCli, WrongUsageExits2AndBadInputExits1)
{
    TempDir dir;
    const std::string annexB = dir.File("x.264");
    WriteFile(annexB, ParsersTest::Hex("00 00 00 01 67 42 00 1E AB 00 00 00 01 68 CE 38 80"));
    const std::string junk = dir.File("junk.bin");
    WriteFile(junk, ParsersTest::Hex("12 34 56 78 9A BC DE F0"));
    const std::string a = Quote(annexB);
    const std::vector<std::string> usage = {"nalus", "nalus " + a + " " + a, "nalus --length-size 9 " + a,
                                            "nalus --codec vp9 " + a, "nalus --bogus " + a, "annexb " + a,
                                            "mp4 " + a, "mp4 --fps 0 " + a + " o.mp4", "record",
                                            "record --build " + a, "params", "pts --fps x " + a, "record -o"};
    for (const std::string& args : usage) {
        const RunResult r = RunCommand(VelkorTool() + " " + args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("velkor "), std::string::npos) << args;
    }
    struct Bad {
        std::string args;
        const char* message;
    };
    const std::vector<Bad> bad = {
        {"nalus " + Quote(dir.File("missing.264")), "Can't open "},
        {"nalus --length-size 4 " + a, "out of range"},
        {"nalus --length-size 2 --codec h264 " + a, "bad naluSize"},
        {"annexb " + Quote(junk) + " " + Quote(dir.File("o.264")), "as a container"},
        {"params --codec h264 " + Quote(junk), "as a container"},
        {"record --build --codec hevc " + a + " -o " + Quote(dir.File("o.hvcc")), "does not look like an HEVC stream"},
        {"mp4 " + Quote(junk) + " " + Quote(dir.File("o.mp4")), "is not an Annex B stream"},
    };
    for (const Bad& b : bad) {
        const RunResult r = RunCommand(VelkorTool() + " " + b.args);
        EXPECT_EQ(r.status, 1) << b.args;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << b.args << ": " << r.err;
        EXPECT_NE(r.err.find(b.message), std::string::npos) << b.args << ": " << r.err;
    }
}

namespace {

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The names in a folder, to see that nothing was left behind.
std::vector<std::string> Listing(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.' || (std::string(e->d_name) != "." && std::string(e->d_name) != "..")) {
                names.emplace_back(e->d_name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// An hvcC whose bytes 5 and 6 are 0 (no compatibility flag in 24..31 and no
// constraint flag set, as some encoders write it) reads as an avcC with no
// parameter set at all; the tool takes only an avcC with an SPS for one.
// Both the encoder's record (written by FFmpeg) and velkor's own build.
TEST_P(ToolOnClip, HvcCWithZeroConstraintFlagsIsNoAvcC)
{
    if (!m_hevc) {
        return;
    }
    const std::string built = m_dir.File("built.hvcc");
    ASSERT_EQ(RunCommand(VelkorTool() + " record --build " + Quote(m_annexB) + " -o " + Quote(built)).status, 0);
    for (const Bytes& original : {m_track.extradata, ReadFile(built)}) {
        ASSERT_GT(original.size(), 23u);
        EXPECT_EQ(original[5], 0) << "profile compatibility flags 24..31";
        Bytes record = original;
        record[6] = 0; // general_progressive_source_flag .. the first reserved bits
        const std::string file = m_dir.File("zero.rec");
        WriteFile(file, record);
        const json doc = JsonOf(RunCommand(VelkorTool() + " record --json " + Quote(file)));
        EXPECT_EQ(doc["framing"], "hvcC");
        std::vector<std::pair<const uint8_t*, size_t>> units;
        FindHvccHeaderNalus(record.data(), record.size(), units);
        ASSERT_EQ(doc["units"].size(), units.size());
        const json params = JsonOf(RunCommand(VelkorTool() + " params " + Quote(file)));
        EXPECT_EQ(params["codec"], "hevc");
        EXPECT_EQ(params["vps"], JsonOf(RunCommand(VelkorTool() + " params " + Quote(m_annexB)))["vps"]);
    }
}

// velkor nalus on the MP4 itself: the units of each packet of the track.
TEST_P(ToolOnClip, NalusReadsAContainersTrack)
{
    const json doc = JsonOf(RunCommand(VelkorTool() + " nalus --json " + Quote(m_file)));
    EXPECT_EQ(doc["codec"], m_hevc ? "hevc" : "h264");
    EXPECT_EQ(doc["framing"], "length-prefixed");
    size_t i = 0;
    for (size_t p = 0; p < m_track.packets.size(); ++p) {
        const Bytes& payload = m_track.packets[p].data;
        std::vector<std::pair<const uint8_t*, size_t>> units;
        FindMP4Nalus<const uint8_t>(payload.data(), payload.size(), units, 4);
        for (const auto& u : units) {
            ASSERT_LT(i, doc["units"].size());
            const json& row = doc["units"][i++];
            EXPECT_EQ(row["packet"], p);
            EXPECT_EQ(row["offset"], static_cast<size_t>(u.first - payload.data()));
            EXPECT_EQ(row["size"], u.second);
            EXPECT_EQ(row["type"], TypeOf(m_hevc, Bytes(u.first, u.first + u.second)));
        }
    }
    EXPECT_EQ(i, doc["units"].size());
}

// A failing mp4 or annexb leaves no file (and an existing output as it was),
// and says why with where: the packet and its place in the file.
TEST(ToolBitstreamCli, FailuresLeaveNoOutputAndSayWhere)
{
    const Clip& clip = Clips().front();
    const std::string mp4 = ClipFile(clip);
    if (mp4.empty()) {
        GTEST_SKIP() << "ffmpeg could not encode " << clip.name;
    }
    TempDir dir;
    // The clip with the first sample's first length field overrunning the sample.
    const RunResult pos = RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 " + Quote(mp4));
    ASSERT_EQ(pos.status, 0);
    const size_t first = std::stoul(pos.out);
    Bytes broken = ReadFile(mp4);
    ASSERT_LT(first + 4, broken.size());
    std::fill(broken.begin() + static_cast<long>(first), broken.begin() + static_cast<long>(first) + 4, 0xFF);
    const std::string brokenMp4 = dir.File("broken.mp4");
    WriteFile(brokenMp4, broken);
    // Parameter sets without a picture.
    const std::string noPicture = dir.File("ps.264");
    WriteFile(noPicture, ParsersTest::Hex("00 00 00 01 67 42 00 1E AB 00 00 00 01 68 CE 38 80"));
    const std::string existing = dir.File("existing.out");
    WriteFile(existing, Bytes{1, 2, 3});

    struct Row {
        std::string args;
        std::string output;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"annexb " + Quote(brokenMp4), dir.File("out.264"),
         "packet 0 at byte " + std::to_string(first) + " of " + brokenMp4 + " (4-byte length fields): out of range"},
        {"annexb " + Quote(brokenMp4), existing, "out of range"},
        {"mp4 " + Quote(noPicture), dir.File("out.mp4"), "holds no picture"},
        {"mp4 " + Quote(noPicture), existing, "holds no picture"},
    };
    const std::vector<std::string> before = Listing(dir.Path());
    for (const Row& row : rows) {
        const RunResult r = RunCommand(VelkorTool() + " " + row.args + " " + Quote(row.output));
        EXPECT_EQ(r.status, 1) << row.args;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << row.args << ": " << r.err;
        EXPECT_EQ(Listing(dir.Path()), before) << row.args;
        if (row.output == existing) {
            EXPECT_EQ(ReadFile(existing), (Bytes{1, 2, 3}));
        } else {
            EXPECT_FALSE(Exists(row.output));
        }
    }
    // A good run replaces the existing file in one step.
    ASSERT_EQ(RunCommand(VelkorTool() + " annexb " + Quote(mp4) + " " + Quote(existing)).status, 0);
    EXPECT_GT(ReadFile(existing).size(), 3u);
    EXPECT_EQ(Listing(dir.Path()), before);
}

// The module's messages come with the unit or packet they concern and what
// was being read.
TEST(ToolBitstreamCli, MessagesSayWhatWasBeingRead)
{
    TempDir dir;
    const auto file = [&](const char* name, const char* hex) {
        const std::string path = dir.File(name);
        WriteFile(path, ParsersTest::Hex(hex));
        return path;
    };
    // An SPS cut after level_idc, then a PPS.
    const std::string cutSps = file("cut.264", "00 00 00 01 09 F0 00 00 00 01 67 42 00 1E 00 00 00 01 68 CE 38 80");
    // An encoder's stream without its PPS.
    const std::string encoded = dir.File("full.264");
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48 -frames:v 2 -c:v libx264 "
                         "-f h264 " + Quote(encoded)).status, 0);
    Bytes withoutPps;
    for (const Bytes& u : AnnexBUnits(ReadFile(encoded))) {
        if ((u[0] & 0x1F) != 8) {
            withoutPps.insert(withoutPps.end(), {0x00, 0x00, 0x00, 0x01});
            withoutPps.insert(withoutPps.end(), u.begin(), u.end());
        }
    }
    const std::string noPps = dir.File("nopps.264");
    WriteFile(noPps, withoutPps);
    struct Row {
        std::string args;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"params " + Quote(cutSps),
         "SPS (unit 1 at byte 10 of " + cutSps + "): Bit stream ended before the requested bits"},
        {"params " + Quote(noPps), "Looking for the PPS in " + noPps + ": Can't find nalu of type 8"},
        {"mp4 " + Quote(noPps) + " " + Quote(dir.File("o.mp4")),
         "Building the avcC record from the parameter sets of " + noPps + " (1 SPS, 0 PPS): No sps or pps found!"},
        {"nalus --length-size 4 " + Quote(cutSps),
         cutSps + " as length-prefixed units: the 4-byte length field at byte 5 (after unit 0): out of range"},
        {"nalus --codec hevc " + Quote(cutSps), cutSps + " does not look like an HEVC stream: its NAL unit headers read "
                                                "as H.264 (3 of 3 units); give --codec h264 or leave --codec out"},
    };
    for (const Row& row : rows) {
        const RunResult r = RunCommand(VelkorTool() + " " + row.args);
        EXPECT_EQ(r.status, 1) << row.args;
        EXPECT_EQ(r.err, "velkor: " + row.message + "\n") << row.args;
    }
    // nalus on a file that is neither a stream nor a container.
    const std::string junk = file("junk.bin", "12 34 56 78 9A BC DE F0");
    const RunResult r = RunCommand(VelkorTool() + " nalus " + Quote(junk));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is neither an Annex B stream"), std::string::npos) << r.err;
}

// Without --fps, velkor mp4 takes the frame rate the SPS declares (and pts
// its time base), for H.264 and HEVC alike.
TEST(ToolBitstreamCli, FrameRateComesFromTheStream)
{
    TempDir dir;
    for (const bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "hevc" : "h264");
        const std::string stream = dir.File(hevc ? "ntsc.265" : "ntsc.264");
        const std::string encode = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=30000/1001 "
                                   "-frames:v 8 -pix_fmt yuv420p " +
                                   std::string(hevc ? "-c:v libx265 -x265-params log-level=error -f hevc "
                                                    : "-c:v libx264 -f h264 ") +
                                   Quote(stream);
        ASSERT_EQ(RunCommand(encode).status, 0);
        const std::string mp4 = dir.File("ntsc.mp4");
        const json summary = JsonOf(RunCommand(VelkorTool() + " mp4 --json " + Quote(stream) + " " + Quote(mp4)));
        EXPECT_EQ(summary["frame_rate"], json::array({30000, 1001}));
        const RunResult probe = RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate "
                                           "-of csv=p=0 " + Quote(mp4));
        EXPECT_EQ(probe.out, "30000/1001\n");
        if (!hevc) {
            const json pts = JsonOf(RunCommand(VelkorTool() + " pts --json " + Quote(stream)));
            EXPECT_EQ(pts["time_base"], json::array({1001, 30000}));
        }
        // --fps still wins.
        const json forced = JsonOf(RunCommand(VelkorTool() + " mp4 --json --fps 50 " + Quote(stream) + " " + Quote(mp4)));
        EXPECT_EQ(forced["frame_rate"], json::array({50, 1}));
    }
}

// The hvcC records of the corpus's HEIF files (third-party encoders; most
// have bytes 5 and 6 at 0): every one reads as hvcC without --codec, and
// params decodes its VPS and SPS.
TEST(ToolOnCorpus, HeifHvcCRecordsReadAsHvcC)
{
    const std::string dir = ParsersTest::CorpusDir();
    if (dir.empty()) {
        GTEST_SKIP() << "VELKOR_CORPUS not set";
    }
    TempDir out;
    size_t records = 0;
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 5 || (name.substr(name.size() - 5) != ".heic" && name.substr(name.size() - 5) != ".heif")) {
            continue;
        }
        const Bytes file = ReadFile(dir + "/" + name);
        // Each hvcC property box: a 32-bit size, then the type.
        for (size_t at = 4; at + 4 <= file.size(); ++at) {
            if (std::memcmp(file.data() + at, "hvcC", 4) != 0) {
                continue;
            }
            const size_t size = (size_t{file[at - 4]} << 24) | (size_t{file[at - 3]} << 16) |
                                (size_t{file[at - 2]} << 8) | file[at - 1];
            if (size < 8 + 23 || size - 4 > file.size() - at || file[at + 4] != 1) {
                continue;
            }
            SCOPED_TRACE(name + " at byte " + std::to_string(at));
            const std::string record = out.File("r" + std::to_string(records++) + ".hvcc");
            WriteFile(record, Bytes(file.begin() + static_cast<long>(at) + 4, file.begin() + static_cast<long>(at) + static_cast<long>(size) - 4));
            const json doc = JsonOf(RunCommand(VelkorTool() + " record --json " + Quote(record)));
            EXPECT_EQ(doc["framing"], "hvcC");
            const json params = JsonOf(RunCommand(VelkorTool() + " params " + Quote(record)));
            EXPECT_EQ(params["source"], "hvcC");
            EXPECT_TRUE(params.contains("sps"));
        }
    }
    closedir(d);
    EXPECT_GT(records, 0u);
}

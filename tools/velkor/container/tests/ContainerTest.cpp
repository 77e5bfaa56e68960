// The container unit against files the ffmpeg program writes and reads:
// the first video track demuxed as ffprobe lists it, an MP4 written with
// Mp4Writer read back by ffprobe and by the demuxer, the failures, and
// libavformat loaded only when a container is first opened.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Exception.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "container.h"
#include "process_util.h"

using namespace Velkor::Tool;
using VelkorTest::Quote;
using VelkorTest::RunShell;
using VelkorTest::TempDir;

namespace {

struct Demuxed {
    Velkor::SP<const Velkor::IBlob> extradata;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<bool> keys;
    std::vector<int64_t> dts;
};

Demuxed DemuxAll(const std::string& path)
{
    Demuxer demuxer(path);
    Demuxed d;
    d.extradata = demuxer.GetExtradata();
    while (const Velkor::SP<Velkor::Proc::IDataPacket> packet = demuxer.Next()) {
        const Velkor::SP<Velkor::IBlob> blob = packet->GetBlob();
        d.payloads.emplace_back(blob->GetData(), blob->GetData() + blob->GetSize());
        d.keys.push_back(packet->IsKeyFrame());
        d.dts.push_back(packet->GetDTS());
    }
    return d;
}

// 12 frames of 64x48 H.264 at 30000/1001 fps, a key frame every 5.
std::string EncodeClip(const TempDir& dir, const std::string& name, const std::string& format)
{
    const std::string path = dir.File(name);
    const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=30000/1001 "
                                "-frames:v 12 -c:v libx264 -g 5 -bf 2 " + format + " " + Quote(path);
    return RunShell(command).status == 0 ? path : std::string();
}

std::string Probe(const std::string& args, const std::string& path)
{
    return RunShell("ffprobe -v error " + args + " " + Quote(path)).out;
}

bool LibraryMapped(const char* name)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string Failure(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return Velkor::GetDescription(e);
    }
    return "no failure";
}

} // namespace

// Each test runs in a process of its own (CTest), so this one starts
// without libavformat.
TEST(Container, LibavformatIsLoadedOnFirstUse)
{
    TempDir dir;
    const std::string mp4 = EncodeClip(dir, "clip.mp4", "-f mp4");
    ASSERT_FALSE(mp4.empty());
    EXPECT_FALSE(ContainerLibraryLoaded());
    EXPECT_FALSE(LibraryMapped("libavformat.so"));
    EXPECT_TRUE(IsContainer(mp4));
    EXPECT_TRUE(ContainerLibraryLoaded());
    EXPECT_TRUE(LibraryMapped("libavformat.so"));
}

TEST(Container, DemuxesTheVideoTrackAsFfprobeListsIt)
{
    TempDir dir;
    const std::string mkv = EncodeClip(dir, "clip.mkv", "-f matroska");
    const std::string raw = EncodeClip(dir, "clip.264", "-f h264");
    ASSERT_FALSE(mkv.empty());
    ASSERT_FALSE(raw.empty());
    EXPECT_TRUE(IsContainer(mkv));
    EXPECT_FALSE(IsContainer(raw)); // a raw stream, although libavformat reads it

    Demuxer demuxer(mkv);
    EXPECT_EQ(demuxer.GetCodec(), Codec::H264);
    EXPECT_TRUE(demuxer.HasContainerTimes());
    EXPECT_NE(demuxer.GetFormatName().find("matroska"), std::string::npos);
    EXPECT_EQ(demuxer.GetTimeBase(), (std::pair<int, int>{1, 1000}));
    const Demuxed d = DemuxAll(mkv);
    ASSERT_TRUE(d.extradata);
    EXPECT_TRUE(Velkor::Proc::CodecParsers::IsAvcCHeader(d.extradata->GetData(), d.extradata->GetSize()));

    // ffprobe's packet list: sizes and key flags in the same order.
    std::istringstream lines(Probe("-select_streams v:0 -show_entries packet=size,flags -of csv=p=0", mkv));
    std::vector<std::string> expected;
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma != std::string::npos) {
            expected.push_back(line.substr(0, comma) + (line.compare(comma + 1, 1, "K") == 0 ? " key" : ""));
        }
    }
    std::vector<std::string> got;
    for (size_t i = 0; i < d.payloads.size(); ++i) {
        got.push_back(std::to_string(d.payloads[i].size()) + (d.keys[i] ? " key" : ""));
    }
    EXPECT_EQ(got, expected);
}

// Packets demuxed from one MP4 and written with Mp4Writer: ffprobe reads the
// frame rate and picture size given, and the demuxer the same payloads.
TEST(Container, Mp4WriterOutputReadsBack)
{
    TempDir dir;
    const std::string mp4 = EncodeClip(dir, "clip.mp4", "-f mp4");
    ASSERT_FALSE(mp4.empty());
    const Demuxed source = DemuxAll(mp4);
    const std::string copy = dir.File("copy.mp4");
    {
        Mp4Writer writer(copy, Codec::H264, source.extradata, 64, 48, {30000, 1001});
        Demuxer demuxer(mp4);
        int64_t frame = 0;
        while (const Velkor::SP<Velkor::Proc::IDataPacket> packet = demuxer.Next()) {
            // Decoding order throughout: presentation times equal to the
            // decoding times are always valid.
            writer.Write(packet, frame, frame);
            ++frame;
        }
        writer.Finish();
    }
    EXPECT_EQ(Probe("-select_streams v:0 -show_entries stream=r_frame_rate,width,height -of csv=p=0", copy),
              "64,48,30000/1001\n");
    const Demuxed back = DemuxAll(copy);
    EXPECT_EQ(back.payloads, source.payloads);
    EXPECT_EQ(back.keys, source.keys);
    ASSERT_TRUE(back.extradata);
    EXPECT_EQ(std::vector<uint8_t>(back.extradata->GetData(), back.extradata->GetData() + back.extradata->GetSize()),
              std::vector<uint8_t>(source.extradata->GetData(),
                                   source.extradata->GetData() + source.extradata->GetSize()));
}

TEST(Container, FailuresSayWhat)
{
    TempDir dir;
    const std::string junk = dir.File("junk.bin");
    std::ofstream(junk) << "not a container at all";
    const std::string audio = dir.File("tone.m4a");
    ASSERT_EQ(RunShell("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=duration=0.2 -c:a aac " + Quote(audio)).status, 0);
    const Velkor::SP<const Velkor::IBlob> record = Velkor::BlobFF::Create(size_t{8});

    EXPECT_EQ(Failure([&] { Demuxer d(junk); }), "Can't open " + junk + " as a container");
    EXPECT_EQ(Failure([&] { Demuxer d(audio); }), "No H.264 or HEVC video track in " + audio);
    EXPECT_EQ(Failure([&] { Mp4Writer w(dir.File("o.mp4"), Codec::H264, record, 0, 48, {25, 1}); }),
              "An MP4 track needs a picture size, a frame rate and a codec configuration");
    EXPECT_NE(Failure([&] { Mp4Writer w(dir.File("missing/o.mp4"), Codec::H264, record, 64, 48, {25, 1}); })
                  .find("Can't write " + dir.File("missing/o.mp4") + ": "),
              std::string::npos);
    EXPECT_FALSE(IsContainer(junk));
}

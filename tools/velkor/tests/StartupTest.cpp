// Start-up: the commands that decode no picture run without libavcodec in
// the process (it and its hundred dependencies are loaded on first use),
// and the commands that need it still load it. The dynamic loader's own
// trace (LD_DEBUG=files) lists every object a process maps, linked or
// loaded later.

#include <gtest/gtest.h>

#include "tool_test_util.h"

using namespace VelkorToolTest;

namespace {

struct TracedRun {
    RunResult result;
    bool mapsLibavcodec = false;
};

TracedRun RunTraced(const std::string& args)
{
    TracedRun t;
    t.result = RunShell("LD_DEBUG=files " + Quote(ToolPath()) + " " + args);
    t.mapsLibavcodec = t.result.err.find("file=libavcodec.so") != std::string::npos;
    return t;
}

TEST(ToolStartup, CommandsThatDecodeNoPictureDoNotLoadLibavcodec)
{
    TempDir dir;
    const std::string grid = dir.File("grid.heic");
    VelkorTest::WriteFileBytes(grid, VelkorTest::WriteHeif(SmallGrid()));
    // The grid's HEVC tiles: their hvcC, and their slices length-prefixed.
    const std::string hvcC = dir.File("hvcC.bin");
    VelkorTest::WriteFileBytes(hvcC, VelkorTest::BuildHvcC(SmallGrid().stream));
    const std::string tiles = dir.File("tiles.bin");
    std::vector<uint8_t> slices;
    for (const auto& picture : SmallGrid().stream.pictures) {
        slices.insert(slices.end(), picture.begin(), picture.end());
    }
    VelkorTest::WriteFileBytes(tiles, slices);
    // An H.264 stream with I, P and B slices, so that nalus types slices.
    const std::string h264 = dir.File("clip.264");
    const RunResult encode = RunShell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x64:rate=25 "
                                      "-frames:v 3 -pix_fmt yuv420p -c:v libx264 -bf 1 -f h264 " + Quote(h264));
    ASSERT_EQ(encode.status, 0) << encode.err;
    const std::string avcC = dir.File("avcC.bin");

    struct Case {
        std::string args;
        std::string printed; // a piece of what the command prints on success
    };
    // In this order: record --build writes the record the later rows read.
    const std::vector<Case> cases = {
        {"--help", "Usage: velkor"},
        {"info " + Quote(grid), "grid"},
        {"nalus " + Quote(h264), "IDR slice I"},
        {"nalus " + Quote(h264), "NON_IDR slice B"},
        {"nalus --codec hevc --length-size 4 " + Quote(tiles), "IDR_N_LP"},
        {"record --build " + Quote(h264) + " -o " + Quote(avcC), ""},
        {"record " + Quote(avcC), "SPS"},
        {"params " + Quote(avcC), "profile_idc"},
        {"record " + Quote(hvcC), "VPS"},
        {"params " + Quote(hvcC), "general_profile_idc"},
    };
    for (const Case& c : cases) {
        const TracedRun t = RunTraced(c.args);
        ASSERT_EQ(t.result.status, 0) << c.args << ": " << t.result.err;
        EXPECT_NE(t.result.out.find(c.printed), std::string::npos) << c.args << ":\n" << t.result.out;
        EXPECT_FALSE(t.mapsLibavcodec) << c.args;
    }

    // What decodes loads it, and the trace shows libraries loaded late.
    const TracedRun decode = RunTraced("decode " + Quote(grid) + " " + Quote(dir.File("grid.y4m")));
    ASSERT_EQ(decode.result.status, 0) << decode.result.err;
    EXPECT_TRUE(decode.mapsLibavcodec);
}

} // namespace

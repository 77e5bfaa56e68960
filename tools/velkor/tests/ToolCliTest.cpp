// The velkor program's conventions: help, exit statuses, one-line errors,
// and info --json.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "tool_test_util.h"

using namespace VelkorToolTest;

namespace {

// Each test runs the velkor program through the shell as a separate process and judges it only by
// its exit status, its output streams and the files it writes. The tests share one temporary
// directory holding grid.heic, which is written once before the first test and only read
// afterwards; files that a test makes itself go beside it under other names. The statuses expected
// are 0 for success, 1 for input that fails and 2 for wrong usage.
class ToolCli : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new TempDir();
        VelkorTest::WriteFileBytes(s_dir->File("grid.heic"), VelkorTest::WriteHeif(SmallGrid()));
    }
    static void TearDownTestSuite()
    {
        // Clearing the pointer as well lets the suite be set up afresh when gtest repeats the run
        // in one process.
        delete s_dir;
        s_dir = nullptr;
    }
    // The path comes back already quoted for the shell, so callers splice it in as it is. It
    // dereferences s_dir, so it works only between set-up and tear-down.
    static std::string Grid() { return Quote(s_dir->File("grid.heic")); }
    static TempDir* s_dir;
};
TempDir* ToolCli::s_dir = nullptr;

TEST_F(ToolCli, HelpForTheToolAndEverySubcommand)
{
    for (const char* args : {"--help", "-h", "decode --help", "info --help", "info -h"}) {
        RunResult r = RunShell(Quote(ToolPath()) + " " + args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_NE(r.out.find("Usage: velkor"), std::string::npos) << args;
    }
}

TEST_F(ToolCli, WrongUsageExits2)
{
    std::string out = Quote(s_dir->File("x.y4m"));
    // The bare literals are wrapped in std::string because a braced list in a range-for needs
    // elements of one type. Levels 10 and -1 lie just outside 0 to 9, and --threads without a
    // number takes the grid's path as its value.
    for (std::string args : {std::string(""), std::string("frobnicate"), std::string("--bogus info x"),
                             "decode " + Grid(), "decode " + Grid() + " out.bmp", "decode --bogus " + Grid() + " " + out,
                             std::string("info"), "info " + Grid() + " " + Grid(),
                             "decode --png-level 10 " + Grid() + " " + out, "decode --png-level -1 " + Grid() + " " + out,
                             "decode --chroma cubic " + Grid() + " " + out, "decode --threads " + Grid() + " " + out,
                             "decode --fit 0 " + Grid() + " " + out, "decode --fit 64x " + Grid() + " " + out,
                             "decode --fit x64 " + Grid() + " " + out, "decode --fit 64x0 " + Grid() + " " + out}) {
        RunResult r = RunShell(Quote(ToolPath()) + " " + args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_FALSE(r.err.empty()) << args;
    }
}

TEST_F(ToolCli, PngLevelAndChromaOptions)
{
    // Every call overwrites the same options.png, so the bytes are returned before the next call.
    // EXPECT is used because gtest's ASSERT macros need a function returning void.
    auto png = [&](const std::string& options) {
        const std::string out = s_dir->File("options.png");
        RunResult r = RunShell(Quote(ToolPath()) + " decode " + options + " " + Grid() + " " + Quote(out));
        EXPECT_EQ(r.status, 0) << options << ": " << r.err;
        std::ifstream in(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string byDefault = png("");
    // Equal bytes pin the defaults: level 6 and nearest chroma.
    EXPECT_EQ(png("--png-level 6 --chroma nearest"), byDefault);
    EXPECT_GT(png("--png-level 0").size(), png("--png-level 9").size());
    // Interpolated chroma gives other samples.
    EXPECT_NE(png("--chroma bilinear"), byDefault);
    EXPECT_NE(png("--chroma bicubic"), png("--chroma bilinear"));
}

TEST_F(ToolCli, FailedInputExits1WithOneLine)
{
    std::vector<uint8_t> bytes = VelkorTest::WriteHeif(SmallGrid());
    bytes.resize(bytes.size() / 2);
    VelkorTest::WriteFileBytes(s_dir->File("cut.heic"), bytes);
    for (std::string cmd : {"decode " + Quote(s_dir->File("cut.heic")) + " " + Quote(s_dir->File("o.y4m")),
                            "info " + Quote(s_dir->File("cut.heic")),
                            "info " + Quote(s_dir->File("missing.heic"))}) {
        RunResult r = RunShell(Quote(ToolPath()) + " " + cmd);
        EXPECT_EQ(r.status, 1) << cmd;
        // This must stop an empty message: size() - 1 would wrap to npos, which find also returns,
        // and the next check would pass.
        ASSERT_FALSE(r.err.empty()) << cmd;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line: " << r.err;
        EXPECT_EQ(r.err.rfind("velkor: ", 0), 0u) << r.err;
    }
    // The truncation falls inside mdat; the message names it.
    RunResult r = RunShell(Quote(ToolPath()) + " info " + Quote(s_dir->File("cut.heic")));
    // The offset is searched in the same shortened bytes that were written to cut.heic.
    EXPECT_EQ(r.err, "velkor: Box 'mdat' at byte " + std::to_string(VelkorTest::FindBox(bytes, "mdat")) +
                         " is larger than the data that contains it\n");
    // --verbose adds the call stack after the line.
    RunResult v = RunShell(Quote(ToolPath()) + " --verbose info " + Quote(s_dir->File("cut.heic")));
    EXPECT_EQ(v.status, 1);
    EXPECT_GT(std::count(v.err.begin(), v.err.end(), '\n'), 1);
}

TEST_F(ToolCli, InfoJsonHasTheGridLayout)
{
    RunResult r = RunShell(Quote(ToolPath()) + " info --json " + Grid());
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["major_brand"], "heic");
    EXPECT_EQ(j["primary_item"], 1);
    // One grid item plus its 2 x 3 = 6 tiles.
    ASSERT_EQ(j["items"].size(), 7u);
    const nlohmann::json& grid = j["items"][0];
    EXPECT_EQ(grid["type"], "grid");
    EXPECT_EQ(grid["grid"]["rows"], 2);
    EXPECT_EQ(grid["grid"]["columns"], 3);
    EXPECT_EQ(grid["grid"]["tile_count"], 6);
    EXPECT_EQ(grid["grid"]["tile_width"], 64);
    EXPECT_EQ(grid["grid"]["tile_height"], 48);
    // The tiles cover 192x96, so the output cuts the last column to 48 and the bottom row to 32.
    EXPECT_EQ(grid["grid"]["output_width"], 176);
    EXPECT_EQ(grid["grid"]["output_height"], 80);
    EXPECT_EQ(grid["grid"]["tile_hvcC"]["chroma_format"], "4:2:0");
    EXPECT_EQ(grid["references"]["dimg"], (std::vector<int>{2, 3, 4, 5, 6, 7}));

    RunResult text = RunShell(Quote(ToolPath()) + " info " + Grid());
    ASSERT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("grid: 2 rows x 3 columns, 6 tiles of 64x48, output 176x80"), std::string::npos)
        << text.out;
}

} // namespace

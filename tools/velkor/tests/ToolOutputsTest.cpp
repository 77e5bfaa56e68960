// velkor decode's outputs: batches (--out-dir), --all with images that
// fail, --region, JPEG, and what a failure leaves behind.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_test_util.h"

using namespace VelkorToolTest;
using VelkorTest::FixtureItem;
using VelkorTest::HeifFixture;

namespace {

TEST(ToolOutputs, ABatchWritesEveryFileThatDecodesAndReportsTheOthers)
{
    TempDir dir;
    const std::vector<uint8_t> grid = VelkorTest::WriteHeif(SmallGrid());
    std::vector<uint8_t> cut = grid;
    // Half the file keeps the header of 'mdat' but not all of its data, so the box claims more
    // bytes than there are. The expected message takes the box's offset from these same cut bytes.
    cut.resize(cut.size() / 2);
    VelkorTest::WriteFileBytes(dir.File("a.heic"), grid);
    // The extension in capitals checks that it is removed too: the output has to be b.png, not
    // b.HEIC.png.
    VelkorTest::WriteFileBytes(dir.File("b.HEIC"), grid);
    VelkorTest::WriteFileBytes(dir.File("cut.heic"), cut);
    // The folder is not created here, so decode has to make it. All five runs share it: the --fit
    // 40 png run finds the full-size a.png of the first and has to replace it.
    const std::string out = dir.File("out");
    // Also a folder of thumbnails (--fit).
    for (const std::string run : {"png", "jpg", "y4m", "--fit 40 png", "--fit 40 jpg"}) {
        SCOPED_TRACE(run);
        // The last three characters are the format and the rest is the option with its trailing
        // space: "--fit 40 png" splits into "--fit 40 " and "png", while a bare "png" leaves fit
        // empty.
        const std::string fit = run.size() > 3 ? run.substr(0, run.size() - 3) : "";
        const char* format = run.c_str() + fit.size();
        // The two bad inputs stand between the good ones, so b.HEIC is written only if the batch
        // goes on after a failure.
        RunResult r = RunVelkor("decode --threads 3 " + fit + "--format " + std::string(format) + " --out-dir " + Quote(out) + " " +
                                Quote(dir.File("a.heic")) + " " + Quote(dir.File("cut.heic")) + " " +
                                Quote(dir.File("missing.heic")) + " " + Quote(dir.File("b.HEIC")));
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> lines = Lines(r.err);
        // Sorted so that the order in which the failures are reported doesn't matter; the paths
        // share a folder, so cut comes before missing.
        std::sort(lines.begin(), lines.end());
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_EQ(lines[0], "velkor: " + dir.File("cut.heic") + ": Box 'mdat' at byte " +
                                std::to_string(VelkorTest::FindBox(cut, "mdat")) +
                                " is larger than the data that contains it");
        EXPECT_EQ(lines[1], "velkor: " + dir.File("missing.heic") + ": Can't open " + dir.File("missing.heic") +
                                ": No such file or directory");
        const std::string ext = std::string(".") + format;
        // What one decode of the file writes.
        const std::string single = dir.File(std::string("single") + ext);
        ASSERT_EQ(RunVelkor("decode " + fit + Quote(dir.File("a.heic")) + " " + Quote(single)).status, 0);
        // EXPECT_TRUE on a comparison, not EXPECT_EQ, so that a mismatch doesn't print whole
        // binary images.
        EXPECT_TRUE(Slurp(out + "/a" + ext) == Slurp(single));
        EXPECT_TRUE(Slurp(out + "/b" + ext) == Slurp(single));
        EXPECT_FALSE(FileExists(out + "/cut" + ext));
        EXPECT_FALSE(FileExists(out + "/missing" + ext));
    }
    // Two inputs for one output name.
    RunResult clash = RunVelkor("decode --out-dir " + Quote(out) + " " + Quote(dir.File("a.heic")) + " " +
                             Quote(dir.File("a.heic")));
    // A clash of names is a usage error. No --format is given, so the name in the message also
    // shows that PNG is the default.
    EXPECT_EQ(clash.status, 2);
    EXPECT_NE(clash.err.find("would both be written to " + out + "/a.png"), std::string::npos) << clash.err;
    EXPECT_EQ(RunVelkor("decode --out-dir " + Quote(out) + " --all " + Quote(dir.File("a.heic"))).status, 2);
}

TEST(ToolOutputs, AllWritesTheImagesThatDecodeAndReportsEachFailure)
{
    // Top-level images 1 and 3 decode; 2 is AV1-coded.
    TempDir dir;
    HeifFixture f;
    f.items = {VelkorTest::CodedItem(f, 1, SmallGrid().stream, 0, 64, 48),
               VelkorTest::CodedItem(f, 3, SmallGrid().stream, 1, 64, 48)};
    FixtureItem av1;
    av1.id = 2;
    av1.type = "av01";
    av1.data = {0, 1, 2, 3};
    av1.properties = {{f.Add(VelkorTest::IspeBox(64, 48)), false}};
    // The undecodable image goes in the middle, so x-3.png appears only if --all carries on after
    // the failure.
    f.items.insert(f.items.begin() + 1, av1);
    VelkorTest::WriteFileBytes(dir.File("three.heic"), f.Write());
    const std::string out = dir.File("x.png");
    RunResult r = RunVelkor("decode --all " + Quote(dir.File("three.heic")) + " " + Quote(out));
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    // rfind with position 0 looks only at the start of the string, so this tests for a prefix.
    EXPECT_EQ(r.err.rfind("velkor: item 2: ", 0), 0u) << r.err;
    EXPECT_TRUE(FileExists(dir.File("x-1.png")));
    EXPECT_FALSE(FileExists(dir.File("x-2.png")));
    EXPECT_TRUE(FileExists(dir.File("x-3.png")));
    // The same image alone is the command's failure, with the same message.
    RunResult alone = RunVelkor("decode --item 2 " + Quote(dir.File("three.heic")) + " " + Quote(out));
    EXPECT_EQ(alone.status, 1);
    // substr(8) drops the 8 characters of "velkor: ", so that the rest can be compared behind the
    // longer prefix that --all prints.
    EXPECT_EQ("velkor: item 2: " + alone.err.substr(8), r.err);
}

TEST(ToolOutputs, RegionJpegAndWhatAFailureLeaves)
{
    TempDir dir;
    const std::string in = dir.File("grid.heic");
    VelkorTest::WriteFileBytes(in, VelkorTest::WriteHeif(SmallGrid()));
    // The region's PNG is the crop of the whole PNG (both read back by ffmpeg).
    ASSERT_EQ(RunVelkor("decode " + Quote(in) + " " + Quote(dir.File("whole.png"))).status, 0);
    // The order is x, y, width, height. All four are odd, so the crop doesn't start or end on even
    // pixel positions only.
    ASSERT_EQ(RunVelkor("decode --region 13,7,101,33 " + Quote(in) + " " + Quote(dir.File("part.png"))).status, 0);
    // Compares pixels, not compressed bytes. Both calls reuse raw.rgb, which works because the
    // content is returned as a string. The check inside is an EXPECT because ASSERT needs a
    // function that returns void; a filter must begin with a space.
    auto raw = [&](const std::string& png, const std::string& filter) {
        const std::string out = dir.File("raw.rgb");
        EXPECT_EQ(RunShell("ffmpeg -v error -y -i " + Quote(png) + filter + " -f rawvideo -pix_fmt rgb24 " + Quote(out))
                      .status,
                  0);
        return Slurp(out);
    };
    const std::string part = raw(dir.File("part.png"), "");
    // 101 * 33 * 3 = 9999 bytes, three for each pixel.
    EXPECT_EQ(part.size(), 101u * 33 * 3);
    // ffmpeg's crop takes width and height first, then x and y, so the numbers are those of
    // --region in another order.
    EXPECT_TRUE(part == raw(dir.File("whole.png"), " -vf crop=101:33:13:7"));
    // In turn: too few numbers, a width of zero, something that isn't a number, and too many
    // numbers.
    for (const char* bad : {"1,2,3", "0,0,0,5", "a,0,1,1", "0,0,1,1,1"}) {
        EXPECT_EQ(RunVelkor("decode --region " + std::string(bad) + " " + Quote(in) + " " + Quote(dir.File("r.png"))).status,
                  2)
            << bad;
    }
    // Well formed, but 100 + 100 = 200 is past the picture's width of 176, which can be known only
    // from the file itself.
    RunResult outside = RunVelkor("decode --region 100,0,100,10 " + Quote(in) + " " + Quote(dir.File("r.png")));
    EXPECT_EQ(outside.err, "velkor: The region 100x10 at 100,0 does not lie inside the 176x80 picture\n");

    // JPEG by extension; the quality is what it says.
    ASSERT_EQ(RunVelkor("decode " + Quote(in) + " " + Quote(dir.File("q90.jpg"))).status, 0);
    // The extension in capitals has to select JPEG as well.
    ASSERT_EQ(RunVelkor("decode --quality 40 " + Quote(in) + " " + Quote(dir.File("q40.JPEG"))).status, 0);
    const std::string q90 = Slurp(dir.File("q90.jpg")), q40 = Slurp(dir.File("q40.JPEG"));
    EXPECT_EQ(q90.substr(0, 3), "\xFF\xD8\xFF");
    // No quality is passed for q90.jpg, so this compares the default with 40.
    EXPECT_LT(q40.size(), q90.size());
    EXPECT_EQ(RunVelkor("decode --quality 101 " + Quote(in) + " " + Quote(dir.File("q.jpg"))).status, 2);

    // A decode that fails leaves the file that was at OUT as it was.
    VelkorTest::WriteFileBytes(dir.File("keep.png"), {'k', 'e', 'e', 'p'});
    // 176 * 80 = 14080 pixels is over the limit of 100, so this decode fails with OUT already
    // present.
    EXPECT_EQ(RunVelkor("decode --max-pixels 100 " + Quote(in) + " " + Quote(dir.File("keep.png"))).status, 1);
    EXPECT_EQ(Slurp(dir.File("keep.png")), "keep");
    // One that succeeds replaces it keeping its permissions, also through a
    // link, which stays the link.
    chmod(dir.File("keep.png").c_str(), 0600);
    // The target is relative, so it is resolved in the link's own folder.
    ASSERT_EQ(symlink("keep.png", dir.File("link.png").c_str()), 0);
    for (const char* out : {"keep.png", "link.png"}) {
        SCOPED_TRACE(out);
        // Puts the old content back before each round, so the second can't pass on what the first
        // wrote.
        VelkorTest::WriteFileBytes(dir.File("keep.png"), {'k', 'e', 'e', 'p'});
        ASSERT_EQ(RunVelkor("decode " + Quote(in) + " " + Quote(dir.File(out))).status, 0);
        EXPECT_EQ(Slurp(dir.File("keep.png")), Slurp(dir.File("whole.png")));
        struct stat st;
        // lstat looks at the link itself, whereas the stat below gives the file's mode.
        ASSERT_EQ(lstat(dir.File("link.png").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(stat(dir.File("keep.png").c_str(), &st), 0);
        // The mask removes the file type bits and leaves the permissions.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

// SIGINT, SIGTERM or SIGHUP while an output is being written ends velkor
// by that signal and leaves neither the output nor its temporary file.
TEST(ToolOutputs, ASignalDuringAWriteLeavesNothing)
{
    TempDir dir;
    const std::string in = dir.File("big.heic");
    // About 2.4 MB of RGB at PNG level 9 on one thread: a second or so of
    // writing to interrupt.
    VelkorTest::WriteFileBytes(in, VelkorTest::WriteHeif(VelkorTest::MakeGridImage(
                                       1024, 768, 256, 256, VelkorTest::TileEncoding(), dir.Path())));
    // A folder of its own for the output, so that whatever is found in it comes from velkor.
    const std::string work = dir.File("work");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    const std::string out = work + "/out.png";
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        // A direct fork and exec, with no shell between, so that pid is velkor itself: the signal
        // reaches it and waitpid gives its own status.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl(ToolPath().c_str(), "velkor", "decode", "--threads", "1", "--png-level", "9", in.c_str(),
                  out.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and buffered output that
            // the child inherited from the test process.
            _exit(127);
        }
        // Until the temporary file beside the output appears.
        bool writing = false;
        // Polls about every millisecond, for at least 30 seconds if nothing appears. The child is
        // signalled and reaped even then, as the check below is an EXPECT.
        for (int wait = 0; wait < 30000 && !writing; ++wait) {
            DIR* d = opendir(work.c_str());
            while (dirent* e = readdir(d)) {
                // The end of the temporary name isn't known here, so the folder is searched for
                // the prefix.
                writing = writing || std::string(e->d_name).rfind(".out.png.velkor-", 0) == 0;
            }
            closedir(d);
            if (!writing) {
                usleep(1000);
            }
        }
        EXPECT_TRUE(writing) << "no temporary file appeared";
        kill(pid, signal);
        int status = 0;
        // The wait has to come before the folder is listed, since velkor may still be removing its
        // file until it ends.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // True only if the signal itself ended the process; a handler that called exit with some
        // status would not pass.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
        DIR* d = opendir(work.c_str());
        std::vector<std::string> left;
        while (dirent* e = readdir(d)) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
                left.push_back(e->d_name);
            }
        }
        closedir(d);
        // The message is evaluated only on failure, so front() is not called on an empty list. An
        // empty folder also matters to the next round, where a leftover would pass for the new
        // temporary file.
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

TEST(ToolOutputs, ConcealedDamageWarnsAndFailsUnderStrict)
{
    // Tile 4's slice data damaged: libavcodec conceals it, the picture hash
    // of the tile disagrees.
    TempDir dir;
    const std::string in = dir.File("damaged.heic");
    VelkorTest::WriteFileBytes(in, VelkorTest::WriteHeif(VelkorTest::MakeDamagedGrid(dir.Path())));
    const std::string warning = "Grid tile 4 (item 6) is damaged: ";
    for (const char* out : {"d.png", "d.jpg", "d.y4m"}) {
        SCOPED_TRACE(out);
        RunResult r = RunVelkor("decode " + Quote(in) + " " + Quote(dir.File(out)));
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
        // Only the start is compared; the wording after the colon is left open.
        EXPECT_EQ(r.err.rfind("velkor: warning: " + warning, 0), 0u) << r.err;
        EXPECT_TRUE(FileExists(dir.File(out)));
        // The strict output has a name of its own, such as sd.png, because d.png already exists
        // from the run above and would spoil the check for absence.
        RunResult strict = RunVelkor("decode --strict " + Quote(in) + " " + Quote(dir.File(std::string("s") + out)));
        EXPECT_EQ(strict.status, 1);
        // Under --strict the same text becomes the error, with the damaged item named in front of
        // it.
        EXPECT_EQ(strict.err.rfind("velkor: Item 1 is damaged: " + warning, 0), 0u) << strict.err;
        EXPECT_FALSE(FileExists(dir.File(std::string("s") + out)));
    }
    // In a batch, the file's name comes first.
    RunResult batch = RunVelkor("decode --strict --out-dir " + Quote(dir.File("b")) + " " + Quote(in));
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(batch.err.rfind("velkor: " + in + ": Item 1 is damaged: " + warning, 0), 0u) << batch.err;
}

} // namespace

// velkor decode and info on image sequences: every frame as ffmpeg decodes
// the track, one frame, each frame to its own file under the policy of
// --all, damaged samples named, and the tracks listed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sequence_writer.h"
#include "tool_test_util.h"

using namespace VelkorToolTest;
using VelkorTest::CodedSequence;
using VelkorTest::SequenceLayout;

namespace {

using Bytes = std::vector<uint8_t>;

// 12 frames of 96x64 with B pictures and a second intra picture.
const CodedSequence& Sequence()
{
    // The clip is encoded once per process, on the first call, and later calls return the same
    // const object. A test that needs altered samples has to copy it first, as
    // DamagedSamplesAreNamed does.
    static const CodedSequence s = [] {
        TempDir dir;
        VelkorTest::SequenceEncoding e;
        e.width = 96;
        e.height = 64;
        e.frames = 12;
        e.bframes = 2;
        e.keyint = 6;
        return VelkorTest::EncodeSequence(e, dir.Path());
    }();
    return s;
}

// One 8-bit 4:2:0 frame: 96 * 64 = 6144 luma bytes plus two 48x32 chroma planes of 1536 bytes
// each, 9216 in all. Output is cut into frames by this size, so it has to follow the width and
// height set in Sequence().
constexpr size_t FRAME_BYTES = 96 * 64 * 3 / 2;

// An empty file counts as absent, so a true result also means that something was written.
bool Exists(const std::string& path) { return !VelkorTest::Slurp(path).empty(); }

} // namespace

// ffmpeg's decode of the same file is the reference for the YUV4MPEG2 outputs. The PNG outputs are
// checked against each other instead: first.png against zero.png, the batch against first.png, and
// one numbered file against seven.png.
TEST(ToolSequence, FramesAsFfmpegDecodesThem)
{
    TempDir dir;
    SequenceLayout layout;
    layout.edits = SequenceLayout::Edits::Shift;
    const std::string in = dir.File("burst.heic");
    VelkorTest::WriteFileBytes(in, VelkorTest::WriteSequence(Sequence(), layout));
    const std::vector<std::string> reference = VelkorTest::FfmpegFrames(in, FRAME_BYTES);
    // Fatal, because reference is indexed up to 11 further down.
    ASSERT_EQ(reference.size(), 12u);

    // Every frame at the track's rate.
    RunResult r = RunVelkor("decode " + Quote(in) + " " + Quote(dir.File("all.y4m")));
    ASSERT_EQ(r.status, 0) << r.err;
    // A good decode has to be silent: even a warning on the error output fails here.
    EXPECT_EQ(r.err, "");
    std::string header;
    const std::vector<std::string> all =
        VelkorTest::Y4MFrames(VelkorTest::Slurp(dir.File("all.y4m")), FRAME_BYTES, &header);
    // Only the first 31 characters, the length of the literal, are compared, so further header
    // parameters may follow them.
    EXPECT_EQ(header.compare(0, 31, "YUV4MPEG2 W96 H64 F25:1 Ip A1:1"), 0) << header;
    // EXPECT_TRUE over == keeps raw frame bytes out of the failure message, which EXPECT_EQ would
    // print.
    EXPECT_TRUE(all == reference);
    // The same through the standard output.
    r = RunVelkor("decode --format y4m " + Quote(in) + " -");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(VelkorTest::Y4MFrames(r.out, FRAME_BYTES) == reference);

    // One frame; a file without image items shows its first.
    for (uint32_t k : {0u, 4u, 11u}) {
        // --frame counts from 0, so 0 and 11 are the two ends of the 12 frames. Each pass
        // overwrites one.y4m, and the fatal status check keeps a failed run from being judged by
        // the file of the pass before.
        r = RunVelkor("decode --frame " + std::to_string(k) + " " + Quote(in) + " " + Quote(dir.File("one.y4m")));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> one = VelkorTest::Y4MFrames(VelkorTest::Slurp(dir.File("one.y4m")), FRAME_BYTES);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_TRUE(one[0] == reference[k]) << "frame " << k;
    }
    ASSERT_EQ(RunVelkor("decode " + Quote(in) + " " + Quote(dir.File("first.png"))).status, 0);
    ASSERT_EQ(RunVelkor("decode --frame 0 " + Quote(in) + " " + Quote(dir.File("zero.png"))).status, 0);
    ASSERT_EQ(RunVelkor("decode --frame 7 " + Quote(in) + " " + Quote(dir.File("seven.png"))).status, 0);
    EXPECT_EQ(VelkorTest::Slurp(dir.File("first.png")), VelkorTest::Slurp(dir.File("zero.png")));
    // And so does a batch.
    r = RunVelkor("decode --out-dir " + Quote(dir.File("batch")) + " " + Quote(in));
    ASSERT_EQ(r.status, 0) << r.err;
    // A batch names its output after the input: burst.heic becomes burst.png in the given folder.
    EXPECT_EQ(VelkorTest::Slurp(dir.File("batch/burst.png")), VelkorTest::Slurp(dir.File("first.png")));

    // Each frame to its own file, numbered from 1.
    r = RunVelkor("decode --frames " + Quote(in) + " " + Quote(dir.File("f.png")));
    ASSERT_EQ(r.status, 0) << r.err;
    for (int k = 1; k <= 12; ++k) {
        // Numbers are padded to four digits: k = 7 gives "000" + "7", f-0007.png, and k = 12 gives
        // "00" + "12", f-0012.png.
        EXPECT_TRUE(Exists(dir.File("f-" + std::string(k < 10 ? "000" : "00") + std::to_string(k) + ".png"))) << k;
    }
    EXPECT_FALSE(Exists(dir.File("f-0013.png")));
    // File numbers start at 1 but --frame starts at 0, so file 8 holds frame 7.
    EXPECT_EQ(VelkorTest::Slurp(dir.File("f-0008.png")), VelkorTest::Slurp(dir.File("seven.png")));

    // Beside an image item, the item is the picture and the track is asked for.
    layout.withImage = true;
    // The same path is rewritten from the same coded samples, so the reference taken earlier still
    // holds for the track.
    VelkorTest::WriteFileBytes(in, VelkorTest::WriteSequence(Sequence(), layout));
    r = RunVelkor("decode --frame 3 " + Quote(in) + " " + Quote(dir.File("three.y4m")));
    ASSERT_EQ(r.status, 0) << r.err;
    // at(0) throws when no frame came out, which GoogleTest reports as a failure, where [0] would
    // be undefined.
    EXPECT_TRUE(VelkorTest::Y4MFrames(VelkorTest::Slurp(dir.File("three.y4m")), FRAME_BYTES).at(0) == reference[3]);
    r = RunVelkor("decode --track 1 " + Quote(in) + " " + Quote(dir.File("track.y4m")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(VelkorTest::Y4MFrames(VelkorTest::Slurp(dir.File("track.y4m")), FRAME_BYTES).size(), 12u);
    r = RunVelkor("decode " + Quote(in) + " " + Quote(dir.File("item.y4m")));
    ASSERT_EQ(r.status, 0) << r.err;
    // The count tells the two apart: the item gives one frame, the track gives 12.
    EXPECT_EQ(VelkorTest::Y4MFrames(VelkorTest::Slurp(dir.File("item.y4m")), FRAME_BYTES).size(), 1u);
}

// A sample that cannot be decoded: --frames writes the others and names it
// on a line of its own; a YUV4MPEG2 output of every frame is refused in that
// one line and leaves no file. A sample past the end of the file is named
// before anything is decoded.
TEST(ToolSequence, DamagedSamplesAreNamed)
{
    TempDir dir;
    // This is a copy, so the clip shared with the other tests stays intact.
    CodedSequence s = Sequence();
    // Bytes are overwritten in place and none are added or removed, so the sample keeps its size.
    // Index 2 is sample 3, since the messages count samples from 1.
    for (size_t i = 7; i < 13; ++i) {
        s.samples[2][i] = 0xFF; // the slice header of sample 3
    }
    const std::string in = dir.File("damaged.heic");
    VelkorTest::WriteFileBytes(in, VelkorTest::WriteSequence(s));
    // With B pictures, decoding order differs from presentation order. The message therefore
    // carries two numbers: the frame by its rank and the sample by its place in the track.
    const std::string frame = std::to_string(s.rank[2]);
    RunResult r = RunVelkor("decode --frames " + Quote(in) + " " + Quote(dir.File("f.png")));
    // The status is 1 although the other frames are written.
    EXPECT_EQ(r.status, 1);
    // One failure; the frames that may be predicted from it are written, with a warning each.
    int failures = 0;
    for (const std::string& line : Lines(r.err)) {
        // 17 is the length of the warning prefix. Every line without it counts as a failure and
        // has to name the damaged sample.
        if (line.compare(0, 17, "velkor: warning: ") != 0) {
            ++failures;
            const std::string named = "velkor: Track 1 frame " + frame + " (sample 3) did not decode: ";
            EXPECT_EQ(line.compare(0, named.size(), named), 0) << line;
        }
    }
    EXPECT_EQ(failures, 1) << r.err;
    int written = 0;
    for (int k = 1; k <= 12; ++k) {
        written += Exists(dir.File("f-00" + std::string(k < 10 ? "0" : "") + std::to_string(k) + ".png")) ? 1 : 0;
    }
    EXPECT_EQ(written, 11);

    r = RunVelkor("decode " + Quote(in) + " " + Quote(dir.File("all.y4m")));
    EXPECT_EQ(r.status, 1);
    // Unlike the --frames run, this one may not print warnings either: the single line is the
    // error itself.
    ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("Track 1 frame " + frame + " (sample 3) did not decode"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(dir.File("all.y4m")));

    Bytes cut = VelkorTest::WriteSequence(Sequence());
    // Ten bytes go from the end, so cut.size() + 10 below is the length of the whole file.
    cut.resize(cut.size() - 10);
    VelkorTest::WriteFileBytes(in, cut);
    r = RunVelkor("decode " + Quote(in) + " " + Quote(dir.File("cut.png")));
    EXPECT_EQ(r.status, 1);
    // Both offsets are worked out from the end of the whole file. With a length of 5000, samples
    // of 4000 bytes in total and a last sample of 300, the last sample would start at 4700 and the
    // mdat box at 5000 - 8 - 4000 = 992, the 8 being the box header.
    const uint64_t at = cut.size() + 10 - Sequence().samples[11].size(); // the last sample ends the file
    const size_t mdat = cut.size() + 10 - 8 - [] {
        size_t bytes = 0;
        for (const auto& sample : Sequence().samples) {
            bytes += sample.size();
        }
        return bytes;
    }();
    // The entire error output is compared, so an extra line or a changed word fails. The offsets
    // are those of the uncut file; only the file size is that of the cut one.
    EXPECT_EQ(r.err, "velkor: Box 'mdat' at byte " + std::to_string(mdat) +
                         " is larger than the data that contains it: the file is cut short (Track 1 sample 12 (" +
                         std::to_string(Sequence().samples[11].size()) + " bytes at " + std::to_string(at) +
                         ") lies past the end of the file (" + std::to_string(cut.size()) + " bytes))\n");
}

TEST(ToolSequence, InfoListsTheTracks)
{
    TempDir dir;
    const std::string in = dir.File("burst.heic");
    VelkorTest::WriteFileBytes(in, VelkorTest::WriteSequence(Sequence()));
    RunResult r = RunVelkor("info " + Quote(in));
    ASSERT_EQ(r.status, 0) << r.err;
    // 12 frames at 25 a second last 12 / 25 = 0.480 s.
    EXPECT_NE(r.out.find("Tracks: 1\n  track 1, handler 'pict': 12 frames of 'hvc1' 96x64, 0.480 s at 25 frames a "
                         "second\n"),
              std::string::npos)
        << r.out;
    r = RunVelkor("info --json " + Quote(in));
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json t = nlohmann::json::parse(r.out)["tracks"][0];
    EXPECT_EQ(t["frames"], 12);
    EXPECT_EQ(t["width"], 96);
    EXPECT_EQ(t["sample_entry"], "hvc1");
    // The same 0.48 s in ticks: 43200 / 90000, or 3600 ticks for each of the 12 frames.
    EXPECT_EQ(t["duration"], 43200);
    EXPECT_EQ(t["timescale"], 90000);
    EXPECT_EQ(t["frame_rate"], nlohmann::json::array({25, 1}));
    // Twelve frames with a keyint of 6 give two sync samples.
    EXPECT_EQ(t["sync_samples"], 2);
    EXPECT_EQ(t["decodable"], true);
    EXPECT_EQ(t["hvcC"]["chroma_format"], "4:2:0");

    // An AV1 track: its av1C, and its frames as ffmpeg's.
    VelkorTest::SequenceEncoding e;
    e.codec = VelkorTest::SequenceCodec::Av1;
    e.width = 96;
    e.height = 64;
    e.frames = 6;
    // This replaces the HEVC file at the same path. The AV1 clip keeps the 96x64 size, so
    // FRAME_BYTES still fits its frames.
    VelkorTest::WriteFileBytes(in, VelkorTest::WriteSequence(VelkorTest::EncodeSequence(e, dir.Path())));
    r = RunVelkor("info --json " + Quote(in));
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json av1 = nlohmann::json::parse(r.out)["tracks"][0];
    EXPECT_EQ(av1["sample_entry"], "av01");
    EXPECT_EQ(av1["av1C"]["marker"], 1);
    EXPECT_EQ(av1["frames"], 6);
    r = RunVelkor("decode " + Quote(in) + " " + Quote(dir.File("av1.y4m")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(VelkorTest::Y4MFrames(VelkorTest::Slurp(dir.File("av1.y4m")), FRAME_BYTES) ==
                VelkorTest::FfmpegFrames(in, FRAME_BYTES));
}

// The exit status tells two kinds of error apart: 2 when the arguments are wrong in themselves, 1
// when they are well formed but the file has no such frame or track.
TEST(ToolSequence, UsageOfTheFrameOptions)
{
    TempDir dir;
    const std::string in = dir.File("burst.heic");
    VelkorTest::WriteFileBytes(in, VelkorTest::WriteSequence(Sequence()));
    struct Case {
        std::string args, message;
    } cases[] = {
        {"--frames --all", "--frame, --frames and --track decode a track; they take no --all, --aux, --item or "
                           "--thumbnail"},
        {"--frame 1 --frames", "--frame and --frames exclude each other"},
        {"--frame x", "--frame needs a number, not 'x'"},
    };
    for (const Case& c : cases) {
        const RunResult r = RunVelkor("decode " + c.args + " " + Quote(in) + " " + Quote(dir.File("o.png")));
        EXPECT_EQ(r.status, 2) << c.args;
        // The message is looked for inside the error output, so other text may stand around it.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // --frames writes one file per frame, which a single output stream can't take.
    RunResult r = RunVelkor("decode --frames " + Quote(in) + " -");
    EXPECT_EQ(r.status, 2);
    // Frame 12 is the first one past the end, as the 12 frames are numbered 0 to 11.
    r = RunVelkor("decode --frame 12 " + Quote(in) + " " + Quote(dir.File("o.png")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velkor: Track 1 has 12 frames: there is no frame 12\n");
    r = RunVelkor("decode --track 2 " + Quote(in) + " " + Quote(dir.File("o.png")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velkor: The file has no track 2\n");
}

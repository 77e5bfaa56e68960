// The frames of image sequences against ffmpeg decoding the same track
// (which reads the file as MP4): every frame, in order, sample for sample,
// on one thread and on several, all at once and one at a time; damage told
// frame by frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Core/Exception.h"
#include "Heif/HeifDemuxer.h"
#include "heif_writer.h"
#include "process_util.h"
#include "sequence.h"
#include "sequence_writer.h"

using namespace Velkor::Photo::detail;
using VelkorTest::CodedSequence;
using VelkorTest::SequenceLayout;

namespace {

using Bytes = std::vector<uint8_t>;

std::string Y4M(const Velkor::Heif::HeifFile& file, const Velkor::Heif::SequencePlan& plan, unsigned threads,
                SequenceReport* report = nullptr)
{
    std::string out;
    SequenceReport r = WriteSequenceY4M(file, plan, threads, false, nullptr, [&](const uint8_t* d, size_t n) {
        out.append(reinterpret_cast<const char*>(d), n);
    });
    if (report) {
        *report = r;
    }
    return out;
}

// The samples of a decoded frame, packed as ffmpeg's rawvideo packs them.
std::string Packed(const DecodedImage& image)
{
    std::string out;
    const RowPicture& pic = image.picture;
    for (int p = 0; p < pic.planeCount; ++p) {
        for (uint32_t y = 0; y < pic.UnphasedPlaneHeight(p); ++y) {
            out.append(reinterpret_cast<const char*>(pic.planes[p].rows[y]),
                       size_t(pic.UnphasedPlaneWidth(p)) * size_t(pic.bytesPerSample));
        }
    }
    return out;
}

void ExpectFramesAsFfmpeg(const std::string& path, size_t expectedFrames, const std::string& rate)
{
    const std::string bytes = VelkorTest::Slurp(path);
    ASSERT_FALSE(bytes.empty());
    const Velkor::Heif::HeifFile file(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const uint32_t track = Velkor::Heif::GetDefaultTrack(file);
    const Velkor::Heif::SequencePlan plan = Velkor::Heif::MakeSequencePlan(file, track);
    ASSERT_EQ(plan.frames.size(), expectedFrames);
    const size_t frameBytes = size_t(plan.picture.width) * plan.picture.height * 3 / 2;
    const std::vector<std::string> reference = VelkorTest::FfmpegFrames(path, frameBytes);
    ASSERT_EQ(reference.size(), expectedFrames);
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        SequenceReport report;
        std::string header;
        const std::vector<std::string> frames =
            VelkorTest::Y4MFrames(Y4M(file, plan, threads, &report), frameBytes, &header);
        EXPECT_EQ(report.frames, expectedFrames);
        EXPECT_FALSE(report.damaged);
        EXPECT_NE(header.find(" F" + rate + " "), std::string::npos) << header;
        ASSERT_EQ(frames.size(), reference.size());
        for (size_t k = 0; k < frames.size(); ++k) {
            EXPECT_TRUE(frames[k] == reference[k]) << "frame " << k;
        }
    }
    // One at a time, each decoded from the sync sample before it.
    for (uint32_t k = 0; k < plan.frames.size(); ++k) {
        EXPECT_TRUE(Packed(DecodeFrame(file, plan, k, 1)) == reference[k]) << "frame " << k << " alone";
    }
}

const CodedSequence& Reordered()
{
    static const CodedSequence s = [] {
        VelkorTest::TempDir dir;
        VelkorTest::SequenceEncoding e;
        e.width = 96;
        e.height = 64;
        e.frames = 14;
        e.bframes = 3;
        e.keyint = 6;
        return VelkorTest::EncodeSequence(e, dir.Path());
    }();
    return s;
}

} // namespace

TEST(SequenceDecode, FramesAsFfmpegDecodesThem)
{
    VelkorTest::TempDir dir;
    struct Variant {
        const char* name;
        SequenceLayout layout;
    } variants[4];
    variants[0].name = "composition offsets, no edit";
    variants[1].name = "an edit from the first frame, chunks of 4";
    variants[1].layout.edits = SequenceLayout::Edits::Shift;
    variants[1].layout.samplesPerChunk = 4;
    variants[2].name = "signed composition offsets";
    variants[2].layout.cttsVersion1 = true;
    variants[3].name = "an empty edit first";
    variants[3].layout.edits = SequenceLayout::Edits::EmptyThenShift;
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const std::string path = dir.File("sequence.heic");
        VelkorTest::WriteFileBytes(path, VelkorTest::WriteSequence(Reordered(), v.layout));
        ExpectFramesAsFfmpeg(path, 14, "25:1");
    }
}

// x264's stream as an 'avc1' track, through the factory's H.264 decoder.
TEST(SequenceDecode, AvcFramesAsFfmpegDecodesThem)
{
    VelkorTest::TempDir dir;
    VelkorTest::SequenceEncoding e;
    e.codec = VelkorTest::SequenceCodec::Avc;
    e.width = 96;
    e.height = 64;
    e.frames = 12;
    e.bframes = 2;
    e.keyint = 5;
    const CodedSequence avc = VelkorTest::EncodeSequence(e, dir.Path());
    ASSERT_NE(avc.rank[1], 1u) << "x264 reordered nothing";
    SequenceLayout layout;
    layout.edits = SequenceLayout::Edits::Shift;
    const std::string path = dir.File("avc.heic");
    VelkorTest::WriteFileBytes(path, VelkorTest::WriteSequence(avc, layout));
    ExpectFramesAsFfmpeg(path, 12, "25:1");
}

// libaom's stream as an 'av01' track (temporal units, key frames every 4),
// through the factory's libdav1d decoder.
TEST(SequenceDecode, Av1FramesAsFfmpegDecodesThem)
{
    VelkorTest::TempDir dir;
    VelkorTest::SequenceEncoding e;
    e.codec = VelkorTest::SequenceCodec::Av1;
    e.width = 96;
    e.height = 64;
    e.frames = 10;
    e.keyint = 4;
    const CodedSequence av1 = VelkorTest::EncodeSequence(e, dir.Path());
    ASSERT_TRUE(av1.sync[0]);
    EXPECT_GT(std::count(av1.sync.begin(), av1.sync.end(), true), 1) << "one key frame: no frame decoded from another";
    const std::string path = dir.File("av1.heic");
    VelkorTest::WriteFileBytes(path, VelkorTest::WriteSequence(av1));
    ExpectFramesAsFfmpeg(path, 10, "25:1");
}

// A track turned by its matrix (as a camera writes a video held upright):
// its frames are shown turned, as ffmpeg turns them; mirrors, which ffmpeg
// 5.1 leaves out, against the same frames mirrored.
TEST(SequenceDecode, TheTracksMatrixTurnsItsFrames)
{
    VelkorTest::TempDir dir;
    const int32_t one = 0x10000;
    struct Case {
        const char* name;
        int32_t a, b, c, d;
        uint32_t width, height; // as shown
    } cases[] = {
        {"a quarter turn clockwise", 0, one, -one, 0, 64, 96},
        {"a half turn", -one, 0, 0, -one, 96, 64},
        {"a quarter turn anticlockwise", 0, -one, one, 0, 64, 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SequenceLayout layout;
        layout.matrix[0] = c.a;
        layout.matrix[1] = c.b;
        layout.matrix[3] = c.c;
        layout.matrix[4] = c.d;
        const std::string path = dir.File("turned.heic");
        const Bytes bytes = VelkorTest::WriteSequence(Reordered(), layout);
        VelkorTest::WriteFileBytes(path, bytes);
        const Velkor::Heif::HeifFile file(bytes.data(), bytes.size());
        const Velkor::Heif::SequencePlan plan = Velkor::Heif::MakeSequencePlan(file, 1);
        EXPECT_EQ(plan.picture.outputWidth, c.width);
        EXPECT_EQ(plan.picture.outputHeight, c.height);
        const size_t frameBytes = size_t(c.width) * c.height * 3 / 2;
        const std::vector<std::string> reference = VelkorTest::FfmpegFrames(path, frameBytes);
        ASSERT_EQ(reference.size(), 14u);
        WorkerPool pool(2);
        std::string out;
        WriteSequenceY4M(file, plan, 2, false, nullptr,
                         [&](const uint8_t* d, size_t n) { out.append(reinterpret_cast<const char*>(d), n); }, &pool);
        EXPECT_TRUE(VelkorTest::Y4MFrames(out, frameBytes) == reference);
        EXPECT_TRUE(Packed(DecodeFrame(file, plan, 5, 1, &pool)) == reference[5]);
    }
    // Left and right changed places (ffmpeg 5.1 shows no mirror): each luma
    // row reversed.
    SequenceLayout mirrored;
    mirrored.matrix[0] = -one;
    const std::string plain = dir.File("plain.heic");
    VelkorTest::WriteFileBytes(plain, VelkorTest::WriteSequence(Reordered()));
    const std::vector<std::string> unturned = VelkorTest::FfmpegFrames(plain, 96 * 64 * 3 / 2);
    ASSERT_EQ(unturned.size(), 14u);
    {
        const Bytes bytes = VelkorTest::WriteSequence(Reordered(), mirrored);
        const Velkor::Heif::HeifFile file(bytes.data(), bytes.size());
        const Velkor::Heif::SequencePlan plan = Velkor::Heif::MakeSequencePlan(file, 1);
        WorkerPool pool(1);
        const std::string frame = Packed(DecodeFrame(file, plan, 3, 1, &pool));
        for (size_t y = 0; y < 64; ++y) {
            std::string row = unturned[3].substr(y * 96, 96);
            std::reverse(row.begin(), row.end());
            EXPECT_EQ(frame.substr(y * 96, 96), row) << "row " << y;
        }
    }
    // A scale is left out, as players leave it.
    SequenceLayout scaled;
    scaled.matrix[0] = 2 * one;
    const Bytes bytes = VelkorTest::WriteSequence(Reordered(), scaled);
    const Velkor::Heif::HeifFile file(bytes.data(), bytes.size());
    EXPECT_TRUE(Velkor::Heif::MakeSequencePlan(file, 1).picture.transforms.empty());
}

TEST(SequenceDecode, CorpusSequenceAsFfmpegDecodesIt)
{
    const char* corpus = std::getenv("VELKOR_CORPUS");
    const std::string path = corpus ? std::string(corpus) + "/C028.heic" : "";
    if (!corpus || VelkorTest::Slurp(path).empty()) {
        GTEST_SKIP() << "VELKOR_CORPUS with C028.heic is not set";
    }
    ExpectFramesAsFfmpeg(path, 16, "50:1");
}

// A sample whose slice data is damaged: libavcodec conceals it and the
// frame is said to be damaged, by name, on one thread and on several (where
// the frames are decoded again on one); the other frames are as ffmpeg's.
TEST(SequenceDecode, DamageIsToldFrameByFrame)
{
    CodedSequence s = Reordered();
    // The slice header of sample 3 (a P or B picture) made unreadable.
    Bytes& sample = s.samples[3];
    for (size_t i = 7; i < 13 && i < sample.size(); ++i) {
        sample[i] = 0xFF;
    }
    const Bytes bytes = VelkorTest::WriteSequence(s);
    const Velkor::Heif::HeifFile file(bytes.data(), bytes.size());
    const Velkor::Heif::SequencePlan plan = Velkor::Heif::MakeSequencePlan(file, 1);
    const uint32_t frame = s.rank[3];
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::vector<std::string> lines;
        DecodeFrames(file, plan, 0, uint32_t(plan.frames.size()), threads,
                     [&](uint32_t k, DecodedImage* image, const std::string& failure) {
                         if (!image) {
                             lines.push_back(failure);
                         } else {
                             lines.insert(lines.end(), image->warnings.begin(), image->warnings.end());
                         }
                         EXPECT_EQ(image != nullptr, failure.empty()) << "frame " << k;
                     });
        ASSERT_FALSE(lines.empty());
        const std::string name = "Track 1 frame " + std::to_string(frame) + " (sample 4) ";
        EXPECT_EQ(lines[0].compare(0, name.size(), name), 0) << lines[0];
    }
    try {
        WriteSequenceY4M(file, plan, 2, true, nullptr, [](const uint8_t*, size_t) {});
        ADD_FAILURE() << "a damaged frame was written under strict";
    } catch (const Velkor::Exception& e) {
        EXPECT_NE(Velkor::GetDescription(e).find("(sample 4)"), std::string::npos) << Velkor::GetDescription(e);
    }
}

// What the output throws (a full disk, say) ends the stream with its own
// message, on one thread and on several: it is no failure of a frame's
// decoding, to be decoded again on one thread or named as a sample's.
TEST(SequenceDecode, AFailingOutputEndsTheStream)
{
    const Bytes bytes = VelkorTest::WriteSequence(Reordered());
    const Velkor::Heif::HeifFile file(bytes.data(), bytes.size());
    const Velkor::Heif::SequencePlan plan = Velkor::Heif::MakeSequencePlan(file, 1);
    const std::string full = "Can't write out.y4m: No space left on device";
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        size_t frames = 0;
        try {
            WriteSequenceY4M(file, plan, threads, false, nullptr, [&](const uint8_t* data, size_t size) {
                if (size == 6 && std::memcmp(data, "FRAME\n", 6) == 0 && ++frames == 3) {
                    VELKOR_THROW_KIND(Velkor::ErrorKind::Io, full);
                }
            });
            ADD_FAILURE() << "the output's failure was reported as success";
        } catch (const Velkor::Exception& e) {
            EXPECT_EQ(Velkor::GetDescription(e), full);
        }
        EXPECT_EQ(frames, 3u) << "frames were written after the output failed";
    }
}

TEST(SequenceDecode, AFrameBeyondTheLastIsRefused)
{
    const Bytes bytes = VelkorTest::WriteSequence(Reordered());
    const Velkor::Heif::HeifFile file(bytes.data(), bytes.size());
    const Velkor::Heif::SequencePlan plan = Velkor::Heif::MakeSequencePlan(file, 1);
    try {
        DecodeFrame(file, plan, 14, 1);
        ADD_FAILURE();
    } catch (const Velkor::Exception& e) {
        EXPECT_EQ(Velkor::GetDescription(e), "Track 1 has 14 frames: there is no frame 14");
    }
}

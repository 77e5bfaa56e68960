// Image sequences through the public C++ API, as an application links it:
// the tracks listed, a frame decoded as an image is (YUV as ffmpeg decodes
// the track, RGB, regions), every frame in one pass, a YUV4MPEG2 output of
// every frame, and the errors with their codes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "heif_writer.h"
#include "process_util.h"
#include "sequence_writer.h"
#include "velkor/photo.h"
#include "velkor/photo/Photo.h"

namespace P = Velkor::Photo;
using VelkorTest::SequenceLayout;

namespace {

// Kept small and even in both directions, so each 4:2:0 chroma plane is exactly 48x32.
constexpr uint32_t W = 96, H = 64;
// One 8-bit 4:2:0 frame: 96 x 64 = 6144 luma bytes plus two chroma planes of 1536 each, 9216 in
// all. The raw ffmpeg output and the YUV4MPEG2 payloads are both split by this size.
constexpr size_t FRAME_BYTES = W * H * 3 / 2;

// The encoded file, on disk and in memory, with the pictures it is expected to decode to. The
// directory is held here because path lies inside it and the tests write their own outputs there
// too.
struct Sequence {
    VelkorTest::TempDir dir;
    std::string path;
    std::vector<uint8_t> bytes;
    std::vector<std::string> reference; // ffmpeg's frames
};

// Built by the first test that asks for it and then shared, so the encode and the ffmpeg run
// happen once per process. The object is never deleted, which keeps the returned reference, and
// pointers into bytes, good for every test. Expected values throughout the tests follow from the
// settings here, so changing one means changing them together.
const Sequence& TheSequence()
{
    static const Sequence* s = [] {
        auto* f = new Sequence;
        VelkorTest::SequenceEncoding e;
        e.width = W;
        e.height = H;
        e.frames = 10;
        // B-frames make coding order differ from presentation order, and the short key interval
        // gives a ten-frame file more than one place to start decoding. A decoder that numbered
        // frames in coding order would fail the per-frame comparisons.
        e.bframes = 2;
        e.keyint = 4;
        SequenceLayout layout;
        layout.edits = SequenceLayout::Edits::Shift;
        layout.nclx = true;
        f->bytes = VelkorTest::WriteSequence(VelkorTest::EncodeSequence(e, f->dir.Path()), layout);
        f->path = f->dir.File("burst.heic");
        VelkorTest::WriteFileBytes(f->path, f->bytes);
        // ffmpeg reads the file from disk, so this has to follow the write above.
        f->reference = VelkorTest::FfmpegFrames(f->path, FRAME_BYTES);
        return f;
    }();
    return *s;
}

// A YUV picture's samples packed plane after plane.
std::string Packed(const P::Picture& p)
{
    std::string out;
    for (int k = 0; k < p.PlaneCount(); ++k) {
        for (uint32_t y = 0; y < p.PlaneHeight(k); ++y) {
            // A row's stride may be larger than its width, so rows are copied one at a time and
            // padding is left out. The width is used as a byte count, which holds for 8-bit
            // samples only.
            out.append(reinterpret_cast<const char*>(p.Data(k)) + y * p.Stride(k), p.PlaneWidth(k));
        }
    }
    return out;
}

// Both fields are needed: the frame number counts only with hasFrame set. Without it, a YUV4MPEG2
// output means every frame, so Frame(0) and default options are different requests.
P::DecodeOptions Frame(uint32_t k)
{
    P::DecodeOptions o;
    o.hasFrame = true;
    o.frame = k;
    return o;
}

} // namespace

TEST(PhotoSequenceApi, ListsTheTrackAndDecodesItsFrames)
{
    const Sequence& s = TheSequence();
    // An assertion rather than an expectation, since the loops below index reference up to 9.
    ASSERT_EQ(s.reference.size(), 10u);
    std::unique_ptr<P::Photo> photo = P::Photo::OpenFile(s.path);
    EXPECT_TRUE(photo->Images().empty());
    // An item id of 0 stands for no primary image, as the file holds only a track.
    EXPECT_EQ(photo->PrimaryItemId(), 0u);
    ASSERT_EQ(photo->Tracks().size(), 1u);
    const P::TrackInfo& t = photo->Tracks()[0];
    EXPECT_EQ(t.trackId, 1u);
    EXPECT_EQ(t.handler, "pict");
    EXPECT_EQ(t.codec, "hvc1");
    EXPECT_EQ(t.width, W);
    EXPECT_EQ(t.height, H);
    EXPECT_EQ(t.frameCount, 10u);
    EXPECT_EQ(t.timescale, 90000u);
    // Ten frames at 25 per second last 0.4 s, which is 36000 ticks of a 90000 timescale, or 3600
    // ticks a frame.
    EXPECT_EQ(t.duration, 36000u);
    EXPECT_EQ(t.rateNum, 25u);
    EXPECT_EQ(t.rateDen, 1u);
    EXPECT_EQ(t.bitDepth, 8);
    EXPECT_EQ(t.chroma, P::Chroma::Yuv420);
    EXPECT_TRUE(t.isDefault);
    EXPECT_TRUE(t.decodable) << t.notDecodableReason;

    // Without options, a file of tracks alone gives its first frame.
    EXPECT_TRUE(Packed(photo->Decode(P::PixelFormat::Yuv)) == s.reference[0]);
    // Each frame is requested by itself, so the result must not depend on the caller having
    // decoded the ones before it.
    for (uint32_t k = 0; k < 10; ++k) {
        const P::Picture frame = photo->Decode(P::PixelFormat::Yuv, Frame(k));
        EXPECT_TRUE(Packed(frame) == s.reference[k]) << "frame " << k;
        // The sample entry's colour: BT.709, limited range.
        EXPECT_EQ(frame.Colour().matrixCoefficients, 1);
        EXPECT_FALSE(frame.Colour().fullRange);
    }

    // In one pass: every frame in order, the same pictures, as RGB too.
    std::vector<uint32_t> order;
    photo->DecodeFrames(P::PixelFormat::Yuv, 0, 10, [&](uint32_t k, P::Picture* picture, const P::Error* error) {
        // A failed ASSERT inside the lambda returns from the lambda alone. That frame is then
        // missing from order, and the check after the pass fails as well.
        ASSERT_NE(picture, nullptr) << (error ? error->what() : "");
        EXPECT_TRUE(Packed(*picture) == s.reference[k]) << "frame " << k;
        order.push_back(k);
    });
    // Catches frames skipped, repeated or out of order, which the per-picture comparison inside
    // the callback could not notice.
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    const P::Picture rgb = photo->Decode(P::PixelFormat::Rgb8, Frame(6));
    size_t same = 0;
    photo->DecodeFrames(P::PixelFormat::Rgb8, 6, 1, [&](uint32_t, P::Picture* picture, const P::Error*) {
        ASSERT_EQ(picture->Height(), H);
        for (uint32_t y = 0; y < H; ++y) {
            // Compares the 288 bytes of RGB in a row, stepping each picture by its own stride
            // because the two need not be equal.
            same += std::equal(rgb.Data() + y * rgb.Stride(), rgb.Data() + y * rgb.Stride() + W * 3,
                               picture->Data() + y * picture->Stride())
                        ? 1
                        : 0;
        }
    });
    // Counting matching rows outside the callback means that a callback which never ran leaves 0
    // and fails, instead of passing with nothing compared.
    EXPECT_EQ(same, H);

    // A region of a frame is the crop of the whole frame.
    P::DecodeOptions region = Frame(3);
    region.hasRegion = true;
    // Left, top, width, height. Row 0 of the crop therefore starts at luma byte 6 x 96 + 10 = 586
    // of the full frame. Only the luma plane is compared below.
    region.region = {10, 6, 40, 20};
    const P::Picture part = photo->Decode(P::PixelFormat::Yuv, region);
    ASSERT_EQ(part.Width(), 40u);
    ASSERT_EQ(part.Height(), 20u);
    for (uint32_t y = 0; y < 20; ++y) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(part.Data(0)) + y * part.Stride(0), 40),
                  s.reference[3].substr((y + 6) * W + 10, 40))
            << "row " << y;
    }
}

TEST(PhotoSequenceApi, WritesEveryFrameOrOne)
{
    const Sequence& s = TheSequence();
    // The buffer belongs to the shared sequence and so outlives the photo.
    std::unique_ptr<P::Photo> photo = P::Photo::OpenMemory(s.bytes.data(), s.bytes.size());
    P::EncodeOptions y4m;
    y4m.format = P::FileFormat::Y4m;
    P::DecodeReport report;
    const std::vector<uint8_t> all = photo->DecodeToMemory(y4m, P::DecodeOptions(), &report);
    // Comparing whole vectors checks the number of frames and their order along with their
    // content.
    EXPECT_TRUE(VelkorTest::Y4MFrames(std::string(all.begin(), all.end()), FRAME_BYTES) == s.reference);
    EXPECT_EQ(report.trackId, 1u);
    EXPECT_EQ(report.frames, 10u);
    EXPECT_EQ(report.itemId, 0u);
    EXPECT_FALSE(report.damaged);
    // To a file, and one frame.
    const std::string path = s.dir.File("out.y4m");
    report = photo->DecodeToFile(path, y4m);
    EXPECT_EQ(VelkorTest::Slurp(path), std::string(all.begin(), all.end()));
    // Writes over the ten-frame stream from the call before. Finding exactly one frame afterwards
    // shows that the old content was replaced, not appended to.
    report = photo->DecodeToFile(path, y4m, Frame(8));
    EXPECT_EQ(report.frame, 8u);
    EXPECT_EQ(report.frames, 1u);
    const std::vector<std::string> one = VelkorTest::Y4MFrames(VelkorTest::Slurp(path), FRAME_BYTES);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0] == s.reference[8]);
    // A picture held in memory, to a file.
    P::EncodeOptions png;
    P::EncodePictureToFile(photo->Decode(P::PixelFormat::Yuv, Frame(8)), png, s.dir.File("eight.png"));
    EXPECT_EQ(VelkorTest::Slurp(s.dir.File("eight.png")),
              [&] {
                  // The direct route to the same PNG, in one call. The two files must match byte
                  // for byte, so encoding a held picture gives the same result as decoding
                  // straight to the format.
                  const std::vector<uint8_t> b = photo->DecodeToMemory(png, Frame(8));
                  return std::string(b.begin(), b.end());
              }());
}

TEST(PhotoSequenceApi, Errors)
{
    const Sequence& s = TheSequence();
    std::unique_ptr<P::Photo> photo = P::Photo::OpenMemory(s.bytes.data(), s.bytes.size());
    // Each row is a call that must throw, with its code and full message, so rewording an error
    // means editing this table. Frames count from 0, which makes 10 the first invalid number;
    // asking for 3 frames from 8 ends at 11, the figure that message reports.
    struct Case {
        const char* name;
        std::function<void()> call;
        P::Error::Code code;
        std::string message;
    } cases[] = {
        {"no such frame", [&] { photo->Decode(P::PixelFormat::Yuv, Frame(10)); }, P::Error::Code::InvalidArgument,
         "Track 1 has 10 frames: there is no frame 10"},
        {"no such track",
         [&] {
             P::DecodeOptions o;
             o.trackId = 7;
             photo->Decode(P::PixelFormat::Yuv, o);
         },
         P::Error::Code::InvalidArgument, "The file has no track 7"},
        {"too many pixels",
         [&] {
             P::DecodeOptions o = Frame(0);
             // The frame has 96 x 64 = 6144 pixels, well over this limit. The error is BadFile,
             // not InvalidArgument, although the limit comes from the caller.
             o.maxPixels = 1000;
             photo->Decode(P::PixelFormat::Yuv, o);
         },
         P::Error::Code::BadFile, "Track 1 is 96x64, more than the limit of 1000 pixels"},
        {"frames beyond the last",
         [&] { photo->DecodeFrames(P::PixelFormat::Yuv, 8, 3, [](uint32_t, P::Picture*, const P::Error*) {}); },
         P::Error::Code::InvalidArgument, "Track 1 has 10 frames, not 11"},
        {"a region of every frame",
         [&] {
             P::EncodeOptions y4m;
             y4m.format = P::FileFormat::Y4m;
             // hasFrame stays unset, so this asks for the whole stream; that is what makes the
             // region invalid.
             P::DecodeOptions o;
             o.hasRegion = true;
             o.region = {0, 0, 8, 8};
             photo->DecodeToMemory(y4m, o);
         },
         P::Error::Code::InvalidArgument, "A region is of one frame: a YUV4MPEG2 stream of every frame takes none"},
        {"a fit of every frame (it wrote frame 0 alone, as if it were the stream)",
         [&] {
             P::EncodeOptions y4m;
             y4m.format = P::FileFormat::Y4m;
             P::DecodeOptions o;
             o.fit = {32, 32};
             photo->DecodeToMemory(y4m, o);
         },
         P::Error::Code::InvalidArgument, "A fit is of one frame: a YUV4MPEG2 stream of every frame takes none"},
        {"metadata of no image", [&] { photo->Exif(); }, P::Error::Code::InvalidArgument,
         "The file has no image items, only tracks (decode a frame of one)"},
    };
    // All rows run on the same open photo, so a failed call must leave it usable for the next one.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const P::Error& e) {
            EXPECT_EQ(e.GetCode(), c.code) << c.name;
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
    }
    // What the callback throws comes out as it is, and stops the frames.
    struct Mine {};
    // Counts calls to show that none of the other nine frames is delivered after the throw.
    int calls = 0;
    EXPECT_THROW(photo->DecodeFrames(P::PixelFormat::Yuv, 0, 10,
                                     [&](uint32_t, P::Picture*, const P::Error*) {
                                         ++calls;
                                         throw Mine();
                                     }),
                 Mine);
    EXPECT_EQ(calls, 1);
}

// The same through the C API: the track listed, a frame decoded, every
// frame handed to a callback that keeps the pictures, and a callback that
// stops.
TEST(PhotoSequenceApi, TheCApi)
{
    const Sequence& s = TheSequence();
    velkor_photo* photo = nullptr;
    // Functions of the C API that can fail return an error object, and a null one means success.
    ASSERT_EQ(velkor_photo_open_memory(s.bytes.data(), s.bytes.size(), &photo), nullptr);
    EXPECT_EQ(velkor_photo_image_count(photo), 0u);
    ASSERT_EQ(velkor_photo_track_count(photo), 1u);
    velkor_track_info info;
    // The caller fills in size before the call; the rest of the struct is left for the library to
    // write.
    info.size = sizeof info;
    ASSERT_EQ(velkor_photo_track_info(photo, 0, &info), nullptr);
    EXPECT_EQ(info.track_id, 1u);
    EXPECT_STREQ(info.handler, "pict");
    EXPECT_STREQ(info.codec, "hvc1");
    EXPECT_EQ(info.width, W);
    EXPECT_EQ(info.frame_count, 10u);
    EXPECT_EQ(info.rate_num, 25u);
    EXPECT_EQ(info.rate_den, 1u);
    EXPECT_EQ(info.duration, 36000u);
    EXPECT_EQ(info.chroma, VELKOR_CHROMA_420);
    EXPECT_EQ(info.is_default, 1);
    EXPECT_EQ(info.decodable, 1);
    EXPECT_STREQ(info.not_decodable_reason, "");
    // The argument is an index, not a track id: the track with id 1 is at index 0, and index 1 is
    // past the end. The returned error belongs to the caller, who frees it.
    velkor_error* error = velkor_photo_track_info(photo, 1, &info);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(velkor_error_get_code(error), VELKOR_ERROR_INVALID_ARGUMENT);
    velkor_error_free(error);

    velkor_decode_options options;
    velkor_decode_options_init(&options);
    options.has_frame = 1;
    options.frame = 7;
    velkor_picture* picture = nullptr;
    ASSERT_EQ(velkor_photo_decode(photo, VELKOR_PIXEL_YUV, &options, &picture), nullptr);
    // Reads the luma plane as one run of 6144 bytes, so this matches only when the rows lie
    // packed, with a stride of 96.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(velkor_picture_plane_data(picture, 0)), W * H),
              s.reference[7].substr(0, W * H));
    // The report is reached through the picture, so it is read before the picture is freed.
    EXPECT_EQ(velkor_report_track(velkor_picture_report(picture)), 1u);
    EXPECT_EQ(velkor_report_frame(velkor_picture_report(picture)), 7u);
    EXPECT_EQ(velkor_report_item(velkor_picture_report(picture)), 0u);
    velkor_picture_free(picture);

    // The callback's state, passed through the user pointer. The default stopAfter is more than
    // the number of frames in the file, so by default the callback never stops the decode.
    struct Kept {
        std::vector<velkor_picture*> pictures;
        std::vector<uint32_t> frames;
        uint32_t stopAfter = 100;
    } kept;
    // Captures nothing, as it must to convert to a plain C function pointer. A picture handed in
    // becomes the callback's to keep, and the test frees each one later.
    const velkor_frame_callback keep = [](void* user, uint32_t frame, velkor_picture* p, const velkor_error*) {
        Kept& k = *static_cast<Kept*>(user);
        k.frames.push_back(frame);
        if (p) {
            k.pictures.push_back(p);
        }
        // A return value other than 0 stops the decode. With stopAfter at 2, the first call
        // returns 0 and the second returns 1.
        return int32_t(k.frames.size() >= k.stopAfter ? 1 : 0);
    };
    // Clears the request for frame 7 left from the single decode above.
    velkor_decode_options_init(&options);
    ASSERT_EQ(velkor_photo_decode_frames(photo, VELKOR_PIXEL_YUV, 2, 8, &options, keep, &kept), nullptr);
    EXPECT_EQ(kept.frames, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_EQ(kept.pictures.size(), 8u);
    // The pass began at frame 2, so entry k holds frame k + 2. The pictures are read after the
    // decode has returned, which shows they outlive it.
    for (size_t k = 0; k < kept.pictures.size(); ++k) {
        EXPECT_EQ(velkor_report_frame(velkor_picture_report(kept.pictures[k])), k + 2);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(velkor_picture_plane_data(kept.pictures[k], 0)), W * H),
                  s.reference[k + 2].substr(0, W * H));
        velkor_picture_free(kept.pictures[k]);
    }
    // Drops the pointers just freed, so that the loop at the end does not free them a second time.
    kept = Kept();
    kept.stopAfter = 2;
    error = velkor_photo_decode_frames(photo, VELKOR_PIXEL_RGB8, 0, 10, &options, keep, &kept);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(velkor_error_get_code(error), VELKOR_ERROR_IO);
    EXPECT_STREQ(velkor_error_message(error), "The frame callback stopped the decode (it returned 1)");
    velkor_error_free(error);
    // The frame on which the callback stopped counts as delivered: its picture was kept too and is
    // freed with the first one.
    EXPECT_EQ(kept.frames.size(), 2u);
    for (velkor_picture* p : kept.pictures) {
        velkor_picture_free(p);
    }
    velkor_photo_close(photo);
}

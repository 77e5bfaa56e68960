// Hold-back logic of DecoderInternalVideo::Decode, Flush and ReleaseInternalData,
// driven by a scripted subclass.

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Core/Rescale.h"
#include "Proc/Codecs/DecoderInternalVideo.h"

namespace {

using namespace Velkor;
using namespace Velkor::Proc;
using Velkor::Proc::Codec::DecoderInternalVideo;
using Velkor::Proc::Codec::ImplId;

int g_framesAlive = 0;

// A frame with only times; counts live instances so that a released frame shows.
class FakeFrame : public IDataVideo {
public:
    explicit FakeFrame(int64_t pts) : m_pts(pts) { ++g_framesAlive; }
    ~FakeFrame() override { --g_framesAlive; }
    int64_t GetPTS() const override { return m_pts; }
    void SetPTS(int64_t pts) override { m_pts = pts; }
    int64_t GetDuration() const override { return m_duration; }
    void SetDuration(int64_t duration) override { m_duration = duration; }
    PixFmt GetPixelFormat() const override { return AV_PIX_FMT_NONE; }
    FrameInfo GetFrameInfo() const override { return FrameInfo(); }
    void Fill(const Color&) override {}
    AVFrame* GetAVFrame() override { return nullptr; }
    const AVFrame* GetAVFrame() const override { return nullptr; }

private:
    int64_t m_pts;
    int64_t m_duration = -7; // "never set"
};

class FakePacket : public IDataPacket {
public:
    SP<IBlob> GetBlob() const override { return nullptr; }
    int32_t GetSize() const override { return 0; }
    bool IsKeyFrame() const override { return true; }
    MediaType GetMediaType() const override { return MEDIA_TYPE_VIDEO; }
    AVPacket* GetAVPacket() override { return nullptr; }
    const AVPacket* GetAVPacket() const override { return nullptr; }
    int64_t GetPTS() const override { return 0; }
    int64_t GetDTS() const override { return 0; }
    int64_t GetDuration() const override { return 0; }
};

// One scripted answer of DecodeInternal: a frame with that pts, nothing, or a throw.
struct Step {
    enum Kind { FRAME, NOTHING, THROW } kind;
    int64_t pts;
};
Step Frame(int64_t pts) { return {Step::FRAME, pts}; }
const Step NOTHING{Step::NOTHING, 0};
const Step THROW{Step::THROW, 0};

class ScriptedDecoder : public DecoderInternalVideo {
public:
    bool Open(const SP<const Conf::IFormatCodecVideo>&) override { return true; }
    void UpdateFormatCodec(const SP<Conf::IFormatCodecVideo>&) const override {}
    ImplId GetImplId() const override { return "scripted"; }

    SP<IDataVideo> DecodeInternal(const SP<const IDataPacket>& packet) override
    {
        ++calls;
        nullPacketCalls += packet ? 0 : 1;
        if (script.empty()) {
            return nullptr; // an exhausted script is a decoder with nothing left
        }
        const Step step = script.front();
        script.pop_front();
        if (step.kind == Step::THROW) {
            throw std::runtime_error("decode failed");
        }
        return step.kind == Step::FRAME ? SP<IDataVideo>(new FakeFrame(step.pts)) : nullptr;
    }

    Ratio GetFPS() const override
    {
        if (fpsThrows) {
            throw std::runtime_error("no rate");
        }
        return fps;
    }

    const SP<IDataVideo>& Held() const { return m_heldFrame; }
    long long FlushTime() const { return m_flushTime; }
    long long Timestamp() const { return m_timestamp; }

    std::deque<Step> script;
    Ratio fps{25, 1};
    bool fpsThrows = false;
    int calls = 0;
    int nullPacketCalls = 0;
};

class DecoderBaseTest : public ::testing::Test {
protected:
    void SetUp() override { g_framesAlive = 0; }
    void TearDown() override
    {
        decoder.reset();
        EXPECT_EQ(g_framesAlive, 0) << "a frame leaked";
    }

    SP<IDataVideo> Feed() { return decoder->Decode(packet); }
    SP<IDataVideo> Drain() { return decoder->Decode(nullptr); }

    std::unique_ptr<ScriptedDecoder> decoder = std::make_unique<ScriptedDecoder>();
    const SP<const IDataPacket> packet{new FakePacket()};
};

TEST_F(DecoderBaseTest, ConstructedStateHoldsNothing)
{
    EXPECT_EQ(decoder->FlushTime(), 0);
    EXPECT_EQ(decoder->Timestamp(), INT64_MIN);
    EXPECT_FALSE(decoder->Held());
    EXPECT_FALSE(Drain());
    EXPECT_EQ(decoder->calls, 1); // nothing held: one call, no second drain call
}

TEST_F(DecoderBaseTest, FramesComeOutOneCallLateWithDistanceAsDuration)
{
    decoder->script = {Frame(0), NOTHING, Frame(40000), Frame(100000)};

    EXPECT_FALSE(Feed()); // the first frame is held back
    ASSERT_TRUE(decoder->Held());
    const IDataVideo* first = decoder->Held().get();

    EXPECT_FALSE(Feed()); // the subclass gave nothing: the held frame waits
    EXPECT_EQ(decoder->Held().get(), first);

    SP<IDataVideo> out = Feed();
    ASSERT_TRUE(out);
    EXPECT_EQ(out.get(), first);
    EXPECT_EQ(out->GetPTS(), 0);
    EXPECT_EQ(out->GetDuration(), 40000);
    EXPECT_EQ(out->GetRefCount(), 1) << "Decode must not keep a reference to a returned frame";

    out = Feed();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetPTS(), 40000);
    EXPECT_EQ(out->GetDuration(), 60000);

    out = Drain(); // last frame: one frame interval at 25/1
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetPTS(), 100000);
    EXPECT_EQ(out->GetDuration(), 40000);
    EXPECT_FALSE(decoder->Held());

    EXPECT_FALSE(Drain());
    EXPECT_EQ(decoder->calls, 6); // one per non-null packet, one per drain with nothing left
    out.reset();
    EXPECT_EQ(g_framesAlive, 0);
}

TEST_F(DecoderBaseTest, FrameThatDoesNotAdvanceIsDroppedAndHeldFrameKept)
{
    decoder->script = {Frame(100), Frame(100), Frame(50), Frame(-1000), Frame(250)};

    EXPECT_FALSE(Feed());
    const IDataVideo* held = decoder->Held().get();
    for (int i = 0; i < 3; ++i) { // equal, earlier, negative
        EXPECT_FALSE(Feed()) << "step " << i;
        EXPECT_EQ(decoder->Held().get(), held) << "step " << i;
        EXPECT_EQ(held->GetDuration(), -7) << "a dropped frame must not touch the held one";
        EXPECT_EQ(g_framesAlive, 1) << "the dropped frame was not released, step " << i;
    }

    const SP<IDataVideo> out = Feed();
    ASSERT_TRUE(out);
    EXPECT_EQ(out.get(), held);
    EXPECT_EQ(out->GetDuration(), 150);
    EXPECT_EQ(decoder->Held()->GetPTS(), 250);
    EXPECT_EQ(decoder->calls, 5);
}

// Times at the ends of the 64-bit range: a missing time (INT64_MIN) after a
// real one does not advance, and a distance wider than INT64_MAX is capped
// instead of wrapping to a negative duration.
TEST_F(DecoderBaseTest, DistanceIsJudgedWithoutOverflow)
{
    decoder->script = {Frame(1000), Frame(INT64_MIN), Frame(INT64_MAX)};
    EXPECT_FALSE(Feed());
    EXPECT_FALSE(Feed()) << "a missing time after a real one must be dropped";
    EXPECT_EQ(decoder->Held()->GetPTS(), 1000);
    SP<IDataVideo> out = Feed();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetDuration(), INT64_MAX - 1000);

    decoder->ReleaseInternalData();
    decoder->script = {Frame(INT64_MIN + 1), Frame(INT64_MAX)};
    EXPECT_FALSE(Feed());
    out = Feed();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetDuration(), INT64_MAX);
}

TEST_F(DecoderBaseTest, DrainDurationIsOneFrameAtTheFrameRate)
{
    struct Row {
        Ratio fps;
        int64_t duration;
    };
    const Row rows[] = {
        {{25, 1}, 40000},
        {{30000, 1001}, 33367}, // 33366.67 rounded to nearest: den and num not swapped
        {{1, 2}, 2000000},
    };
    for (const Row& row : rows) {
        decoder->fps = row.fps;
        decoder->script = {Frame(7)};
        EXPECT_FALSE(Feed());
        const SP<IDataVideo> out = Drain();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->GetPTS(), 7);
        EXPECT_EQ(out->GetDuration(), row.duration) << row.fps.num << "/" << row.fps.den;
        EXPECT_EQ(out->GetDuration(), AvRescale(1000000, row.fps.den, row.fps.num));
    }
}

TEST_F(DecoderBaseTest, DrainKeepsAskingWhileTheSubclassYields)
{
    // Nothing held and the subclass still holds frames: one Decode holds the
    // first and asks again at once; a later frame releases the first.
    decoder->script = {Frame(10), Frame(30), NOTHING};
    SP<IDataVideo> out = Drain();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetPTS(), 10);
    EXPECT_EQ(out->GetDuration(), 20);
    EXPECT_EQ(decoder->calls, 2);
    EXPECT_EQ(decoder->Held()->GetPTS(), 30);

    out = Drain();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetPTS(), 30);
    EXPECT_EQ(out->GetDuration(), 40000);
    EXPECT_EQ(decoder->calls, 3);

    // A single buffered frame: held, asked again, nothing more, so it comes out
    // of the same call with one frame interval.
    decoder->script = {Frame(500), NOTHING};
    out = Drain();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetPTS(), 500);
    EXPECT_EQ(out->GetDuration(), 40000);
    EXPECT_EQ(decoder->calls, 5);
    EXPECT_EQ(decoder->nullPacketCalls, 5);
}

TEST_F(DecoderBaseTest, DropDuringDrainReturnsNullThenTheHeldFrame)
{
    decoder->script = {Frame(100), Frame(90), NOTHING};
    EXPECT_FALSE(Feed());
    EXPECT_FALSE(Drain()) << "the dropped frame ends this call although a frame is held";
    ASSERT_TRUE(decoder->Held());
    EXPECT_EQ(decoder->Held()->GetPTS(), 100);
    EXPECT_EQ(decoder->calls, 2);

    const SP<IDataVideo> out = Drain();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetPTS(), 100);
    EXPECT_EQ(out->GetDuration(), 40000);
    EXPECT_EQ(decoder->calls, 3);
}

TEST_F(DecoderBaseTest, FlushAndReleaseDropTheHeldFrame)
{
    struct Row {
        const char* name;
        void (*action)(ScriptedDecoder&);
        long long flushTime;
    };
    const Row rows[] = {
        {"Flush", [](ScriptedDecoder& d) { d.Flush(123456); }, 123456},
        {"ReleaseInternalData", [](ScriptedDecoder& d) { d.ReleaseInternalData(); }, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        decoder = std::make_unique<ScriptedDecoder>();
        decoder->script = {Frame(10), Frame(20)};
        EXPECT_FALSE(Feed());
        row.action(*decoder);
        EXPECT_FALSE(decoder->Held());
        EXPECT_EQ(g_framesAlive, 0);
        EXPECT_EQ(decoder->FlushTime(), row.flushTime);
        EXPECT_EQ(decoder->calls, 1) << "the subclass is not called";

        // The next frame is held back again, as at the start of a stream.
        EXPECT_FALSE(Feed());
        const SP<IDataVideo> out = Drain();
        ASSERT_TRUE(out);
        EXPECT_EQ(out->GetPTS(), 20);
        EXPECT_EQ(out->GetDuration(), 40000);
    }
}

TEST_F(DecoderBaseTest, ExceptionsPassThroughAndKeepTheHeldFrame)
{
    decoder->script = {Frame(10), THROW, Frame(20)};
    EXPECT_FALSE(Feed());
    const IDataVideo* held = decoder->Held().get();

    EXPECT_THROW(Feed(), std::runtime_error);
    EXPECT_EQ(decoder->Held().get(), held);

    SP<IDataVideo> out = Feed();
    ASSERT_TRUE(out);
    EXPECT_EQ(out.get(), held);
    EXPECT_EQ(out->GetDuration(), 10);

    // GetFPS failing on the drain: the frame stays held for a later drain.
    decoder->fpsThrows = true;
    EXPECT_THROW(Drain(), std::runtime_error);
    ASSERT_TRUE(decoder->Held());
    EXPECT_EQ(decoder->Held()->GetPTS(), 20);
    decoder->fpsThrows = false;
    out = Drain();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetPTS(), 20);
    EXPECT_EQ(out->GetDuration(), 40000);
}

} // namespace

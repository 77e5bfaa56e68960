// Every packet reader of the module against host packets that do not keep
// the host packet's promises: no payload blob, a size larger than the blob,
// no FFmpeg packet behind it, and a time getter that throws while a new
// packet is being built (which must then be freed: run under the leak
// checker, a leaked packet fails the suite).

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

extern "C" {
#include <libavcodec/packet.h>
}

#include "Conf/FormatCodecVideo.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "RecordsTestUtil.h"

using namespace Velkor::Proc::CodecParsers;
using namespace RecordsTest;
using Velkor::SP;
using Velkor::Proc::IDataPacket;

namespace {

// A host packet of the caller's making: the payload blob (or none), the size
// it claims, its FFmpeg packet (or none), and a duration getter that throws
// on request.
class FakePacket : public IDataPacket {
public:
    struct Options {
        bool blob = true;
        int32_t claimedSize = -1; // -1: the payload's size
        bool avPacket = true;
        bool durationThrows = false;
    };
    FakePacket(const Bytes& payload, const Options& options) : m_options(options)
    {
        m_packet = av_packet_alloc();
        if (m_options.blob) {
            m_blob = Velkor::BlobFF::Create(payload.data(), payload.size());
        }
    }
    ~FakePacket() override { av_packet_free(&m_packet); }

    SP<Velkor::IBlob> GetBlob() const override { return m_blob; }
    int32_t GetSize() const override
    {
        return m_options.claimedSize >= 0 ? m_options.claimedSize : m_blob ? static_cast<int32_t>(m_blob->GetSize()) : 0;
    }
    bool IsKeyFrame() const override { return true; }
    Velkor::MediaType GetMediaType() const override { return Velkor::MEDIA_TYPE_VIDEO; }
    AVPacket* GetAVPacket() override { return m_options.avPacket ? m_packet : nullptr; }
    const AVPacket* GetAVPacket() const override { return m_options.avPacket ? m_packet : nullptr; }
    int64_t GetPTS() const override { return 7; }
    int64_t GetDTS() const override { return 5; }
    int64_t GetDuration() const override
    {
        if (m_options.durationThrows) {
            throw std::runtime_error("duration unavailable");
        }
        return 1;
    }

private:
    Options m_options;
    SP<Velkor::IBlob> m_blob;
    AVPacket* m_packet = nullptr;
};

SP<IDataPacket> Fake(const Bytes& payload, const FakePacket::Options& options)
{
    return SP<IDataPacket>(new FakePacket(payload, options));
}

const Bytes AVCC = Hex("01 64 00 1F FF E1 00 04 67 64 00 1F 01 00 02 68 EE");
const Bytes H264_ANNEXB_PS = Hex("00 00 00 01 67 64 00 1F 00 00 00 01 68 EE");
const Bytes HEVC_ANNEXB_PS = Hex("00 00 00 01 40 01 0C");
// A length-prefixed IDR slice, and the same as Annex B.
const Bytes MP4_SLICE = Hex("00 00 00 03 65 88 84");
const Bytes ANNEXB_SLICE = Hex("00 00 00 01 65 88 84");
const Bytes ANNEXB_HEVC_SLICE = Hex("00 00 00 01 26 01 AF");

struct Reader {
    const char* name;
    Bytes payload; // what a well-behaved packet of the same bytes would carry
    std::function<SP<const IDataPacket>(const SP<IDataPacket>&)> call;
    bool builds; // whether the call builds a new packet from this payload
};

std::vector<Reader> Readers()
{
    const std::string h264 = Velkor::Conf::IFormatCodecVideo::CODEC_ID_H264;
    return {
        {"InsertHEVCExtradata", ANNEXB_HEVC_SLICE,
         [](const SP<IDataPacket>& p) { return InsertHEVCExtradata(p, Blob(HEVC_ANNEXB_PS)); }, true},
        {"InsertH264Extradata", ANNEXB_SLICE,
         [](const SP<IDataPacket>& p) { return InsertH264Extradata(p, Blob(H264_ANNEXB_PS)); }, true},
        {"H264_ReplacePSs", ANNEXB_SLICE,
         [](const SP<IDataPacket>& p) { return H264_ReplacePSs(p, AVCC.data(), AVCC.size()); }, true},
        {"AnnexBtoMp4", ANNEXB_SLICE, [](const SP<IDataPacket>& p) { return AnnexBtoMp4(p, 4); }, true},
        {"Mp4toAnnexB (InsertAnnexBHeader)", MP4_SLICE,
         [h264](const SP<IDataPacket>& p) { return Mp4toAnnexB(p, 4, Blob(AVCC), h264); }, true},
        {"InplaceConvertMP4ToAnnexB", MP4_SLICE, [](const SP<IDataPacket>& p) { return InplaceConvertMP4ToAnnexB(p, 4); },
         false},
        {"GetH264Type", ANNEXB_SLICE,
         [](const SP<IDataPacket>& p) {
             GetH264Type(p, false, 0);
             return SP<const IDataPacket>(p);
         },
         false},
    };
}

} // namespace

TEST(HostPacket, WithoutPayloadEveryReaderThrows)
{
    FakePacket::Options options;
    options.blob = false;
    for (const Reader& reader : Readers()) {
        EXPECT_EQ(MessageOf([&] { reader.call(Fake(reader.payload, options)); }), "Packet without payload")
            << reader.name;
    }
}

// A time getter that throws after the new packet was allocated: the
// exception comes through and the packet being built is freed.
TEST(HostPacket, AThrowingGetterLeaksNothing)
{
    FakePacket::Options options;
    options.durationThrows = true;
    for (const Reader& reader : Readers()) {
        if (!reader.builds) {
            continue;
        }
        EXPECT_EQ(MessageOf([&] { reader.call(Fake(reader.payload, options)); }), "duration unavailable")
            << reader.name;
    }
}

// No FFmpeg packet to copy properties from: the builders that must copy them
// say so, AnnexBtoMp4 (which does not report a failed copy) builds all the same.
TEST(HostPacket, WithoutAnAVPacketTheCopyOfPropertiesFails)
{
    FakePacket::Options options;
    options.avPacket = false;
    for (const Reader& reader : Readers()) {
        if (!reader.builds) {
            continue;
        }
        const std::string message = MessageOf([&] { reader.call(Fake(reader.payload, options)); });
        if (std::string(reader.name) == "AnnexBtoMp4") {
            EXPECT_EQ(message, "no throw");
        } else {
            EXPECT_EQ(message, "Can't copy packet properties") << reader.name;
        }
    }
}

// The readers that take the packet's own size never read more bytes than
// the blob holds (the sanitizers would report it).
TEST(HostPacket, AClaimedSizeLargerThanTheBlobIsCut)
{
    FakePacket::Options options;
    options.claimedSize = 1 << 20;
    const SP<IDataPacket> typed = Fake(ANNEXB_SLICE, options);
    EXPECT_EQ(GetH264Type(typed, false, 0).first, NALU_TYPE_IDR);
    const SP<IDataPacket> rebuilt = H264_ReplacePSs(Fake(ANNEXB_SLICE, options), AVCC.data(), AVCC.size());
    EXPECT_EQ(PayloadOf(rebuilt), H264_ANNEXB_PS + ANNEXB_SLICE);
}

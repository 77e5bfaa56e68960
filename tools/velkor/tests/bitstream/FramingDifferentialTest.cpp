// The framing conversion on real encoder output, judged by libavcodec: the
// packets of x264 and x265 clips muxed into MP4 by ffmpeg are converted to
// Annex B with Mp4toAnnexB and back with AnnexBtoMp4, and every conversion
// must decode to the same pictures, frame for frame, as the MP4 packets
// themselves.

#include <gtest/gtest.h>

#include <algorithm>

#include "BitstreamTestUtil.h"
#include "Conf/FormatCodecVideo.h"
#include "Core/Exception.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"

using namespace BitstreamTest;
using namespace Velkor::Proc::CodecParsers;
using Velkor::SP;
using Velkor::Proc::IDataPacket;

namespace {

const std::string& CodecIdOf(const Track& t)
{
    return t.hevc ? Velkor::Conf::IFormatCodecVideo::CODEC_ID_HEVC : Velkor::Conf::IFormatCodecVideo::CODEC_ID_H264;
}

size_t LengthSizeOf(const Track& t)
{
    return t.hevc ? GetHvccNALULengthSize(t.extradata.data(), t.extradata.size())
                  : GetAvccNALULengthSize(t.extradata.data(), t.extradata.size());
}

SP<const Velkor::IBlob> ConfigAnnexB(const Track& t)
{
    return t.hevc ? HEVC_Extradata_hvcCtoAnnexB(BlobOf(t.extradata)) : H264_Extradata_Mp4toAnnexB(BlobOf(t.extradata));
}

std::vector<Bytes> Payloads(const Track& t)
{
    std::vector<Bytes> out;
    for (const Packet& p : t.packets) {
        out.push_back(p.data);
    }
    return out;
}

// Every packet through Mp4toAnnexB, through both instantiations.
std::vector<Bytes> ToAnnexB(const Track& t)
{
    const size_t lengthSize = LengthSizeOf(t);
    const SP<const Velkor::IBlob> header = BlobOf(t.extradata);
    std::vector<Bytes> out;
    for (const Packet& p : t.packets) {
        const SP<IDataPacket> packet = HostPacket(p);
        const SP<IDataPacket> converted = Mp4toAnnexB(packet, lengthSize, header, CodecIdOf(t));
        // In place exactly for the packets that need no configuration.
        EXPECT_EQ(converted.get() == packet.get(), !p.key);
        const SP<const IDataPacket> constPacket = HostPacket(p);
        EXPECT_EQ(PayloadOf(Mp4toAnnexB(constPacket, lengthSize, header, CodecIdOf(t))), PayloadOf(converted));
        out.push_back(PayloadOf(converted));
    }
    return out;
}

// The record with another lengthSizeMinusOne.
Bytes WithLengthSize(const Track& t, Bytes record, size_t lengthSize)
{
    uint8_t& field = record[t.hevc ? 21 : 4];
    field = static_cast<uint8_t>((field & 0xFC) | (lengthSize - 1));
    return record;
}

class FramingDifferential : public ::testing::TestWithParam<Clip> {
protected:
    void SetUp() override
    {
        const std::string file = ClipFile(GetParam());
        if (file.empty()) {
            GTEST_SKIP() << "ffmpeg could not encode " << GetParam().name;
        }
        m_track = Demux(file);
        ASSERT_FALSE(m_track.packets.empty());
        ASSERT_EQ(LengthSizeOf(m_track), 4u) << "the muxer writes 4-byte lengths";
        m_reference = DecodeDigests(m_track.hevc, m_track.extradata, Payloads(m_track));
        ASSERT_EQ(m_reference.size(), m_track.packets.size()) << "one picture per packet";
    }
    Track m_track;
    std::vector<std::string> m_reference;
};

std::string ClipName(const ::testing::TestParamInfo<Clip>& info) { return info.param.name; }

} // namespace

// Annex B packets decode without any extradata: each key frame carries the
// parameter sets (the record's units, in record order) in front of it.
TEST_P(FramingDifferential, Mp4ToAnnexBDecodesLikeTheMp4)
{
    const std::vector<Bytes> annexB = ToAnnexB(m_track);
    EXPECT_EQ(DecodeDigests(m_track.hevc, {}, annexB), m_reference);

    const Bytes config = BytesOf(ConfigAnnexB(m_track));
    ASSERT_FALSE(config.empty());
    for (size_t i = 0; i < annexB.size(); ++i) {
        const bool startsWithConfig = annexB[i].size() >= config.size() &&
                                      std::equal(config.begin(), config.end(), annexB[i].begin());
        EXPECT_EQ(startsWithConfig, m_track.packets[i].key) << "packet " << i;
    }
}

// Back to length-prefixed framing with every field width: the pictures are
// the same whenever every unit fits the field (the record then declares that
// width), and a unit that does not fit is refused instead of written with a
// wrong length. With 4-byte fields the MP4 packets come back byte for byte,
// key frames with the parameter sets that Mp4toAnnexB put in front.
TEST_P(FramingDifferential, AnnexBToMp4DecodesLikeTheMp4)
{
    const std::vector<Bytes> annexB = ToAnnexB(m_track);
    const SP<const Velkor::IBlob> configAnnexB = ConfigAnnexB(m_track);
    const Bytes record = BytesOf(m_track.hevc ? HEVC_Extradata_AnnexBtoHvcC(configAnnexB)
                                              : H264_Extradata_AnnexBtoMp4(configAnnexB));
    size_t largest = 0;
    for (const Bytes& p : annexB) {
        for (const Bytes& u : AnnexBUnits(p)) {
            largest = std::max(largest, u.size());
        }
    }
    for (size_t lengthSize : {4, 3, 2, 1}) {
        SCOPED_TRACE("length size " + std::to_string(lengthSize));
        const bool fits = largest <= (size_t{1} << (8 * lengthSize)) - 1;
        std::vector<Bytes> mp4;
        std::string failure;
        for (size_t i = 0; i < annexB.size(); ++i) {
            Packet p = m_track.packets[i];
            p.data = annexB[i];
            try {
                const SP<const IDataPacket> converted = AnnexBtoMp4(SP<const IDataPacket>(HostPacket(p)), lengthSize);
                EXPECT_EQ(converted->GetPTS(), p.pts);
                EXPECT_EQ(converted->GetDTS(), p.dts);
                EXPECT_EQ(converted->IsKeyFrame(), p.key);
                mp4.push_back(PayloadOf(converted));
            } catch (const Velkor::Exception& e) {
                failure = Velkor::GetDescription(e);
                break;
            }
        }
        if (!fits) {
            EXPECT_EQ(failure, "NAL unit too large for the length field");
            continue;
        }
        ASSERT_EQ(failure, "");
        EXPECT_EQ(DecodeDigests(m_track.hevc, WithLengthSize(m_track, record, lengthSize), mp4), m_reference);
        if (lengthSize == 4) {
            Bytes configMp4;
            for (const Bytes& u : AnnexBUnits(BytesOf(configAnnexB))) {
                configMp4.insert(configMp4.end(), {0, 0, static_cast<uint8_t>(u.size() >> 8),
                                                   static_cast<uint8_t>(u.size())});
                configMp4.insert(configMp4.end(), u.begin(), u.end());
            }
            for (size_t i = 0; i < mp4.size(); ++i) {
                Bytes expected = m_track.packets[i].key ? configMp4 : Bytes();
                expected.insert(expected.end(), m_track.packets[i].data.begin(), m_track.packets[i].data.end());
                EXPECT_EQ(mp4[i], expected) << "packet " << i;
            }
        }
    }
}

// The avcC ffmpeg wrote, to Annex B and back: the same record, except for the
// chroma and bit-depth extension that ISO/IEC 14496-15 appends for the High
// profiles, which the builder does not write.
TEST(AvcCRecord, RoundTripOfEveryClip)
{
    for (const Clip& clip : Clips()) {
        const std::string file = clip.hevc ? std::string() : ClipFile(clip);
        if (file.empty()) {
            continue;
        }
        SCOPED_TRACE(clip.name);
        const Track track = Demux(file);
        const Bytes built = BytesOf(H264_Extradata_AnnexBtoMp4(H264_Extradata_Mp4toAnnexB(BlobOf(track.extradata))));
        const Bytes& original = track.extradata;
        ASSERT_LE(built.size(), original.size());
        EXPECT_TRUE(std::equal(built.begin(), built.end(), original.begin()));
        const bool highProfile = original[1] >= 100;
        EXPECT_EQ(original.size() - built.size(), highProfile ? 4u : 0u);
    }
}
INSTANTIATE_TEST_SUITE_P(Clips, FramingDifferential, ::testing::ValuesIn(Clips()), ClipName);

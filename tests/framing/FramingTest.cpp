// Packet framing conversion between length-prefixed (MP4) and Annex B
// framing: the in-place path, the new-packet path with the configuration in
// front of key frames, Annex B to MP4, the refused header sizes and unit
// sizes, and round trips. Every case runs through both instantiations, for
// packets held as IDataPacket and as const IDataPacket.

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

extern "C" {
#include <libavcodec/packet.h>
}

#include "Conf/FormatCodecVideo.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "RecordsTestUtil.h"

using namespace Velkor::Proc::CodecParsers;
using namespace RecordsTest;
using Velkor::SP;
using Velkor::Proc::IDataPacket;

namespace {

const std::string H264 = Velkor::Conf::IFormatCodecVideo::CODEC_ID_H264;
const std::string HEVC = Velkor::Conf::IFormatCodecVideo::CODEC_ID_HEVC;

// SPS 67 64 00 1F and PPS 68 EE; the Annex B form of its parameter sets.
const Bytes AVCC = Hex("01 64 00 1F FF E1 00 04 67 64 00 1F 01 00 02 68 EE");
const Bytes AVCC_ANNEXB = Hex("00 00 00 01 67 64 00 1F 00 00 00 01 68 EE");
// A version-1 hvcC record with one VPS array holding the unit 40 01 0C.
const Bytes HVCC = Hex("01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0F 01 20 00 01 00 03 40 01 0C");
const Bytes HVCC_ANNEXB = Hex("00 00 00 01 40 01 0C");

// What a call threw: its description, and whether it was the std::logic_error
// family (the framing errors) rather than Velkor::Exception.
struct Thrown {
    std::string message = "no throw";
    bool logic = false;
};

template <class F>
Thrown ThrownBy(F&& f)
{
    Thrown t;
    try {
        f();
    } catch (const Velkor::Exception& e) {
        t.message = Velkor::GetDescription(e);
    } catch (const std::logic_error& e) {
        t.message = Velkor::GetDescription(e);
        t.logic = true;
    }
    return t;
}

// The packet of the payload held as SP<T>, with distinct times and side data.
template <class T>
SP<T> PacketAs(const Bytes& payload, bool key)
{
    return SP<T>(Packet(payload, key));
}

template <class T>
void ExpectSameProperties(const SP<T>& built, const SP<T>& source)
{
    EXPECT_EQ(built->GetPTS(), source->GetPTS());
    EXPECT_EQ(built->GetDTS(), source->GetDTS());
    EXPECT_EQ(built->GetDuration(), source->GetDuration());
    EXPECT_EQ(built->IsKeyFrame(), source->IsKeyFrame());
    EXPECT_EQ(built->GetMediaType(), Velkor::MEDIA_TYPE_VIDEO);
    size_t sideSize = 0;
    const uint8_t* side =
        av_packet_get_side_data(built->GetAVPacket(), AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
    ASSERT_NE(side, nullptr) << "side data not copied";
    EXPECT_EQ(sideSize, 1u);
    EXPECT_EQ(side[0], 0x5A);
}

template <class T>
class Framing : public ::testing::Test {};
using PacketTypes = ::testing::Types<IDataPacket, const IDataPacket>;
TYPED_TEST_SUITE(Framing, PacketTypes);

} // namespace

// Non-key packets whose field holds a start code are rewritten in place: the
// same object comes back and the configuration is not even converted (an
// empty blob would throw if it were).
TYPED_TEST(Framing, InPlaceWhenAStartCodeFits)
{
    struct Case {
        const char* name;
        size_t headerSize;
        Bytes in;
        Bytes out;
    };
    const std::vector<Case> cases = {
        {"4-byte fields", 4, Hex("00 00 00 02 AA BB 00 00 00 01 CC"), Hex("00 00 00 01 AA BB 00 00 00 01 CC")},
        {"3-byte field", 3, Hex("00 00 02 AA BB"), Hex("00 00 01 AA BB")},
        {"3-byte fields", 3, Hex("00 00 01 AA 00 00 02 BB CC"), Hex("00 00 01 AA 00 00 01 BB CC")},
        // Wider fields: zero bytes, then the four-byte start code.
        {"5-byte field", 5, Hex("00 00 00 00 02 AA BB"), Hex("00 00 00 00 01 AA BB")},
        {"5-byte field, top byte shifted out", 5, Hex("01 00 00 00 02 AA BB"), Hex("00 00 00 00 01 AA BB")},
        {"6-byte fields", 6, Hex("00 00 00 00 00 01 AA 00 00 00 00 00 01 BB"),
         Hex("00 00 00 00 00 01 AA 00 00 00 00 00 01 BB")},
        {"empty payload", 4, Bytes(), Bytes()},
    };
    const SP<const Velkor::IBlob> unusable = Blob(Bytes());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SP<TypeParam> packet = PacketAs<TypeParam>(c.in, false);
        const SP<TypeParam> result = Mp4toAnnexB(packet, c.headerSize, unusable, H264);
        EXPECT_EQ(result.get(), packet.get());
        EXPECT_EQ(PayloadOf(packet), c.out);

        // The direct forms do the same.
        const SP<TypeParam> again = PacketAs<TypeParam>(c.in, true);
        EXPECT_EQ(InplaceConvertMP4ToAnnexB(again, c.headerSize).get(), again.get());
        EXPECT_EQ(PayloadOf(again), c.out);
        Bytes raw = c.in;
        InplaceConvertMP4ToAnnexB(raw.data(), raw.size(), c.headerSize);
        EXPECT_EQ(raw, c.out);

        // What comes out is Annex B holding the same units. The zero bytes
        // of a wide field follow the unit before as trailing_zero_8bits
        // (ITU-T H.264 7.4.1: a unit never ends in 00), so they are left out.
        std::vector<std::pair<const uint8_t*, size_t>> mp4Units;
        FindMP4Nalus<const uint8_t>(c.in.data(), c.in.size(), mp4Units, c.headerSize);
        std::vector<std::pair<const uint8_t*, size_t>> annexBUnits;
        FindAnnexBNalus(raw.data(), raw.size(), annexBUnits);
        ASSERT_EQ(annexBUnits.size(), mp4Units.size());
        for (size_t i = 0; i < mp4Units.size(); ++i) {
            Bytes unit(annexBUnits[i].first, annexBUnits[i].first + annexBUnits[i].second);
            while (c.headerSize > 4 && !unit.empty() && unit.back() == 0) {
                unit.pop_back();
            }
            EXPECT_EQ(unit, Bytes(mp4Units[i].first, mp4Units[i].first + mp4Units[i].second));
        }
    }
}

// Key frames, and fields too narrow for a start code, give a new packet:
// the converted configuration in front of a key frame, then every unit behind
// 00 00 00 01; the source is left as it was and its properties are copied.
TYPED_TEST(Framing, NewPacketWithTheConfigurationOnKeyFrames)
{
    struct Case {
        const char* name;
        size_t headerSize;
        bool key;
        Bytes header;
        std::string codecId;
        Bytes in;
        Bytes out;
    };
    const Bytes AB = Hex("00 00 00 01 AA BB");
    const std::vector<Case> cases = {
        {"2-byte field, not key", 2, false, AVCC, H264, Hex("00 02 AA BB"), AB},
        {"1-byte fields, not key", 1, false, AVCC, H264, Hex("02 AA BB 01 CC"), Hex("00 00 00 01 AA BB 00 00 00 01 CC")},
        {"avcC before a key frame", 4, true, AVCC, H264, Hex("00 00 00 02 AA BB"), AVCC_ANNEXB + AB},
        {"avcC, 3-byte field", 3, true, AVCC, H264, Hex("00 00 02 AA BB"), AVCC_ANNEXB + AB},
        {"avcC, 2-byte field", 2, true, AVCC, H264, Hex("00 02 AA BB"), AVCC_ANNEXB + AB},
        {"avcC, 6-byte field", 6, true, AVCC, H264, Hex("00 00 00 00 00 02 AA BB"), AVCC_ANNEXB + AB},
        {"hvcC before a key frame", 4, true, HVCC, HEVC, Hex("00 00 00 02 AA BB"), HVCC_ANNEXB + AB},
        {"any other codec id is HEVC", 4, true, HVCC, "", Hex("00 00 00 02 AA BB"), HVCC_ANNEXB + AB},
        {"Annex B configuration inserted as it is", 4, true, AVCC_ANNEXB, H264, Hex("00 00 00 02 AA BB"),
         AVCC_ANNEXB + AB},
        {"empty key frame: the configuration alone", 4, true, AVCC, H264, Bytes(), AVCC_ANNEXB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SP<TypeParam> packet = PacketAs<TypeParam>(c.in, c.key);
        const SP<TypeParam> result = Mp4toAnnexB(packet, c.headerSize, Blob(c.header), c.codecId);
        ASSERT_TRUE(result);
        EXPECT_NE(result.get(), packet.get());
        EXPECT_EQ(PayloadOf(result), c.out);
        EXPECT_EQ(PayloadOf(packet), c.in) << "source changed";
        ExpectSameProperties<TypeParam>(result, packet);

        // InsertAnnexBHeader builds the same packet for every header size,
        // also where Mp4toAnnexB would convert in place.
        const SP<IDataPacket> direct = InsertAnnexBHeader(packet, c.headerSize, Blob(c.header), c.codecId);
        EXPECT_EQ(PayloadOf(direct), c.out);
    }
    // Not a key frame: nothing in front, even with a 4-byte field.
    const SP<TypeParam> plain = PacketAs<TypeParam>(Hex("00 00 00 02 AA BB"), false);
    EXPECT_EQ(PayloadOf(InsertAnnexBHeader(plain, 4, Blob(AVCC), H264)), AB);
}

// The codec identifier picks the converter by exact comparison with the
// H.264 identifier: an avcC given under any other identifier reaches the
// hvcC reader, which refuses it.
TYPED_TEST(Framing, CodecIdSelectsTheConverter)
{
    for (const std::string& id : {HEVC, std::string(""), std::string("H264"), std::string("h264 ")}) {
        SCOPED_TRACE(id);
        const SP<TypeParam> packet = PacketAs<TypeParam>(Hex("00 00 00 02 AA BB"), true);
        EXPECT_EQ(ThrownBy([&] { Mp4toAnnexB(packet, 4, Blob(AVCC), id); }).message, "hvcC header is too small");
    }
}

// Failures: nothing is written or built, and each comes with its message and
// exception family.
TYPED_TEST(Framing, FailuresLeaveThePacketAlone)
{
    struct Case {
        const char* name;
        size_t headerSize;
        bool key;
        Bytes header;
        Bytes in;
        const char* message;
        bool logic;
    };
    const Bytes BROKEN_AVCC = Hex("01 64 00 1F FF E1 00 05 67 64");
    const std::vector<Case> cases = {
        {"header size 0", 0, false, AVCC, Hex("00 00 00 02 AA BB"), "Invalid header size", true},
        {"header size 0, key", 0, true, AVCC, Hex("00 00 00 02 AA BB"), "Invalid header size", true},
        {"header size 0, empty", 0, false, AVCC, Bytes(), "Invalid header size", true},
        // The walk ends before anything is written: the first field stays.
        {"second unit overruns", 4, false, AVCC, Hex("00 00 00 02 AA BB 00 00 00 05 CC"), "out of range", true},
        {"field cut", 3, false, AVCC, Hex("00 00 01 AA 00 00"), "out of range", true},
        {"zero length", 4, false, AVCC, Hex("00 00 00 01 AA 00 00 00 00"), "bad naluSize", true},
        {"zero length, 5-byte field", 5, false, AVCC, Hex("FF 00 00 00 00 AA"), "bad naluSize", true},
        {"malformed key frame", 4, true, AVCC, Hex("00 00 00 09 AA"), "out of range", true},
        {"malformed, 2-byte field", 2, false, AVCC, Hex("00 03 AA"), "out of range", true},
        {"broken avcC", 4, true, BROKEN_AVCC, Hex("00 00 00 02 AA BB"), "avcC header has wrong structure", false},
        {"empty configuration", 4, true, Bytes(), Hex("00 00 00 02 AA BB"),
         "Not enougth data to determine h264 header type", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SP<TypeParam> packet = PacketAs<TypeParam>(c.in, c.key);
        const Thrown t = ThrownBy([&] { Mp4toAnnexB(packet, c.headerSize, Blob(c.header), H264); });
        EXPECT_EQ(t.message, c.message);
        EXPECT_EQ(t.logic, c.logic);
        EXPECT_EQ(PayloadOf(packet), c.in);
    }

    // Called directly, InsertAnnexBHeader leaves header size 0 to the
    // scanner, and the in-place forms refuse 1 and 2 whatever the payload.
    const SP<TypeParam> packet = PacketAs<TypeParam>(Hex("00 02 AA BB"), true);
    EXPECT_EQ(ThrownBy([&] { InsertAnnexBHeader(packet, 0, Blob(AVCC), H264); }).message, "bad naluSize");
    EXPECT_EQ(PayloadOf(InsertAnnexBHeader(PacketAs<TypeParam>(Bytes(), true), 0, Blob(AVCC), H264)), AVCC_ANNEXB);
    EXPECT_EQ(ThrownBy([&] { InsertAnnexBHeader(packet, 4, nullptr, H264); }).message,
              "No codec configuration to insert");
    for (size_t headerSize : {1, 2}) {
        const Thrown t = ThrownBy([&] { InplaceConvertMP4ToAnnexB(packet, headerSize); });
        EXPECT_EQ(t.message, "Invalid header size");
        EXPECT_TRUE(t.logic);
        Bytes raw = Hex("00 02 AA BB");
        EXPECT_EQ(ThrownBy([&] { InplaceConvertMP4ToAnnexB(raw.data(), raw.size(), headerSize); }).message,
                  "Invalid header size");
        EXPECT_EQ(ThrownBy([&] { InplaceConvertMP4ToAnnexB(nullptr, 0, headerSize); }).message,
                  "Invalid header size");
        EXPECT_EQ(raw, Hex("00 02 AA BB"));
    }
    EXPECT_EQ(PayloadOf(packet), Hex("00 02 AA BB"));

    // A null packet comes back null from every form.
    const SP<TypeParam> none;
    EXPECT_FALSE(Mp4toAnnexB(none, 4, Blob(AVCC), H264));
    EXPECT_FALSE(InplaceConvertMP4ToAnnexB(none, 4));
    EXPECT_FALSE(AnnexBtoMp4(none, 4));
    EXPECT_FALSE(InsertAnnexBHeader(none, 4, Blob(AVCC), H264));
}

TYPED_TEST(Framing, AnnexBToLengthPrefixed)
{
    struct Case {
        const char* name;
        size_t headerSize;
        Bytes in;
        Bytes out;
    };
    const Bytes TWO = Hex("00 00 00 01 67 AA 00 00 01 68 BB");
    const std::vector<Case> cases = {
        {"4-byte fields", 4, TWO, Hex("00 00 00 02 67 AA 00 00 00 02 68 BB")},
        {"3-byte fields", 3, TWO, Hex("00 00 02 67 AA 00 00 02 68 BB")},
        {"2-byte fields", 2, TWO, Hex("00 02 67 AA 00 02 68 BB")},
        {"1-byte fields", 1, TWO, Hex("02 67 AA 02 68 BB")},
        {"empty unit between start codes dropped", 4, Hex("00 00 01 00 00 01 65"), Hex("00 00 00 01 65")},
        {"bytes before the first start code dropped", 4, Hex("AA BB 00 00 01 65"), Hex("00 00 00 01 65")},
        {"trailing zeros stay with the last unit", 4, Hex("00 00 01 65 00 00"), Hex("00 00 00 03 65 00 00")},
        {"no start code", 4, Hex("AA BB CC"), Bytes()},
        {"empty payload", 2, Bytes(), Bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SP<TypeParam> packet = PacketAs<TypeParam>(c.in, true);
        const SP<TypeParam> result = AnnexBtoMp4(packet, c.headerSize);
        ASSERT_TRUE(result);
        EXPECT_NE(result.get(), packet.get());
        EXPECT_EQ(PayloadOf(result), c.out);
        EXPECT_EQ(PayloadOf(packet), c.in);
        ExpectSameProperties<TypeParam>(result, packet);
    }
}

// The length field must describe the unit: header sizes outside 1 to 4 and
// units too large for their field are refused, never written truncated. The
// largest unit each field can carry still converts.
TYPED_TEST(Framing, AnnexBToLengthPrefixedLimits)
{
    for (size_t headerSize : {0, 5, 8}) {
        SCOPED_TRACE(headerSize);
        const Thrown t = ThrownBy([&] { AnnexBtoMp4(PacketAs<TypeParam>(Hex("00 00 01 65"), false), headerSize); });
        EXPECT_EQ(t.message, "Invalid header size");
        EXPECT_TRUE(t.logic);
    }
    for (size_t headerSize : {1, 2, 3}) {
        SCOPED_TRACE(headerSize);
        const size_t largest = (size_t{1} << (8 * headerSize)) - 1;
        for (size_t unitSize : {largest, largest + 1}) {
            Bytes in = Hex("00 00 01");
            in.resize(3 + unitSize, 0xAB); // no 00 00 inside the unit
            in[3] = 0x65;
            const SP<TypeParam> packet = PacketAs<TypeParam>(in, false);
            if (unitSize == largest) {
                const Bytes out = PayloadOf(AnnexBtoMp4(packet, headerSize));
                ASSERT_EQ(out.size(), headerSize + unitSize);
                EXPECT_EQ(Bytes(out.begin(), out.begin() + headerSize), Bytes(headerSize, 0xFF));
                EXPECT_TRUE(std::equal(out.begin() + headerSize, out.end(), in.begin() + 3));
            } else {
                const Thrown t = ThrownBy([&] { AnnexBtoMp4(packet, headerSize); });
                EXPECT_EQ(t.message, "NAL unit too large for the length field");
                EXPECT_FALSE(t.logic);
            }
        }
    }
}

// MP4 to Annex B and back gives the payload it started from, for every
// field width and both paths (in place and new packet); a key frame comes
// back with the configuration's units in front.
TYPED_TEST(Framing, RoundTrips)
{
    const Bytes units[] = {Hex("65 88 84 00 33"), Hex("06 05 01 AA 80"), Bytes(300, 0x41)};
    for (size_t headerSize : {1, 2, 3, 4}) {
        for (bool key : {false, true}) {
            SCOPED_TRACE(std::to_string(headerSize) + (key ? " key" : " not key"));
            Bytes mp4;
            Bytes configMp4;
            for (const Bytes& u : units) {
                if (headerSize == 1 && u.size() > 255) {
                    continue;
                }
                for (size_t i = headerSize; i-- > 0;) {
                    mp4.push_back(static_cast<uint8_t>(u.size() >> (8 * i)));
                }
                mp4.insert(mp4.end(), u.begin(), u.end());
            }
            for (const Bytes& ps : {Hex("67 64 00 1F"), Hex("68 EE")}) {
                for (size_t i = headerSize; i-- > 0;) {
                    configMp4.push_back(static_cast<uint8_t>(ps.size() >> (8 * i)));
                }
                configMp4.insert(configMp4.end(), ps.begin(), ps.end());
            }
            const SP<TypeParam> annexB = Mp4toAnnexB(PacketAs<TypeParam>(mp4, key), headerSize, Blob(AVCC), H264);
            const SP<TypeParam> back = AnnexBtoMp4(annexB, headerSize);
            EXPECT_EQ(PayloadOf(back), key ? configMp4 + mp4 : mp4);
        }
    }
}

// Both instantiations return the constness they were given.
static_assert(std::is_same<decltype(Mp4toAnnexB(std::declval<const SP<const IDataPacket>&>(), 4,
                                                SP<const Velkor::IBlob>(), H264)),
                           SP<const IDataPacket>>::value,
              "const in, const out");
static_assert(std::is_same<decltype(AnnexBtoMp4(std::declval<const SP<IDataPacket>&>(), 4)), SP<IDataPacket>>::value,
              "non-const in, non-const out");

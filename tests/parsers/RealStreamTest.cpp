#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParsersTestUtil.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"

using namespace Velkor::Proc::CodecParsers;
using ParsersTest::Bytes;
using ParsersTest::Units;

namespace {

using NaluList = std::vector<std::pair<const uint8_t*, size_t>>;

NaluList Scan(const Bytes& b)
{
    NaluList nalus;
    FindAnnexBNalus(b.data(), b.size(), nalus);
    return nalus;
}

// Scans a real stream and checks it against the plain oracle, against its
// rewrites with two- and four-byte length fields, and that every unit has a well-formed header.
void CheckRealStream(const Bytes& stream, const std::string& name)
{
    const NaluList nalus = Scan(stream);
    ASSERT_FALSE(nalus.empty()) << name;
    EXPECT_EQ(ParsersTest::ToOffsets(stream.data(), nalus), ParsersTest::ReferenceAnnexB(stream)) << name;

    for (const auto& n : nalus) {
        ASSERT_GE(n.second, 2u) << name;
        EXPECT_EQ(n.first[0] & 0x80, 0) << name << ": forbidden_zero_bit";
        EXPECT_NE(n.first[1] & 0x07, 0) << name << ": nuh_temporal_id_plus1";
    }

    for (int lengthSize : {2, 4}) {
        if (lengthSize == 2) {
            bool fits = true;
            for (const auto& n : nalus) {
                fits = fits && n.second <= 0xFFFF;
            }
            if (!fits) {
                continue;
            }
        }
        Bytes mp4;
        for (const auto& n : nalus) {
            for (int shift = 8 * (lengthSize - 1); shift >= 0; shift -= 8) {
                mp4.push_back(static_cast<uint8_t>(n.second >> shift));
            }
            mp4.insert(mp4.end(), n.first, n.first + n.second);
        }
        NaluList back;
        FindMP4Nalus<const uint8_t>(mp4.data(), mp4.size(), back, static_cast<size_t>(lengthSize));
        ASSERT_EQ(back.size(), nalus.size()) << name;
        for (size_t i = 0; i < nalus.size(); ++i) {
            ASSERT_EQ(Bytes(back[i].first, back[i].first + back[i].second),
                      Bytes(nalus[i].first, nalus[i].first + nalus[i].second))
                << name << " unit " << i;
        }
    }
}

} // namespace

// x265 writes VPS, SPS, PPS, a prefix SEI (its settings), then one IDR slice
// and trailing slices; every unit follows a four-byte start code except slices
// after the first of a picture (there are none at 64x64).
TEST(RealStream, X265UnitSequence)
{
    const Bytes& stream = ParsersTest::X265Stream();
    if (stream.empty()) {
        GTEST_SKIP() << "x265 not available";
    }
    CheckRealStream(stream, "x265 64x64");
    const NaluList nalus = Scan(stream);
    std::vector<HEVC_NALU_Types> types;
    for (const auto& n : nalus) {
        types.push_back(GetHEVCType(n.first, n.second));
    }
    ASSERT_GE(types.size(), 6u);
    EXPECT_EQ(types[0], HEVC_NALU_VPS);
    EXPECT_EQ(types[1], HEVC_NALU_SPS);
    EXPECT_EQ(types[2], HEVC_NALU_PPS);
    size_t slices = 0;
    for (size_t i = 3; i < nalus.size(); ++i) {
        if (IsVclNalu(nalus[i])) {
            ++slices;
        } else {
            EXPECT_TRUE(types[i] == HEVC_NALU_PREFIX_SEI || types[i] == HEVC_NALU_SUFFIX_SEI) << "unit " << i;
        }
    }
    EXPECT_EQ(slices, 3u); // one slice per frame
    // The first slice is the key frame.
    for (size_t i = 3; i < nalus.size(); ++i) {
        if (IsVclNalu(nalus[i])) {
            EXPECT_TRUE(types[i] == HEVC_NALU_IDR_W_RADL || types[i] == HEVC_NALU_IDR_N_LP || types[i] == HEVC_NALU_CRA);
            break;
        }
    }
    // The VPS is the first unit after the leading four-byte start code, and the
    // units tile the stream: each one ends where the next start code begins.
    EXPECT_EQ(nalus[0].first - stream.data(), 4);
    for (size_t i = 0; i + 1 < nalus.size(); ++i) {
        const uint8_t* next = nalus[i + 1].first;
        const uint8_t* endOfUnit = nalus[i].first + nalus[i].second;
        EXPECT_TRUE(next - endOfUnit == 3 || next - endOfUnit == 4) << "unit " << i;
    }
    EXPECT_EQ(nalus.back().first + nalus.back().second, stream.data() + stream.size());
}

TEST(RealStream, CorpusFiles)
{
    const std::string dir = ParsersTest::CorpusDir();
    if (dir.empty()) {
        GTEST_SKIP() << "VELKOR_CORPUS not set";
    }
    for (const char* file : {"B001.265", "B020.265", "B028.265", "B029.265", "B037.265"}) {
        const Bytes stream = ParsersTest::ReadFile(dir + "/" + file);
        ASSERT_FALSE(stream.empty()) << file;
        CheckRealStream(stream, file);
        const NaluList nalus = Scan(stream);
        EXPECT_EQ(GetHEVCType(nalus[0].first, nalus[0].second), HEVC_NALU_VPS) << file;
        EXPECT_FALSE(IsHvcCHeader(stream.data(), stream.size())) << file;
        EXPECT_EQ(GetHvccNALULengthSize(stream.data(), stream.size()), 0u) << file;
    }
    // B037: 20 frames of 128x72, one slice each.
    const Bytes b037 = ParsersTest::ReadFile(dir + "/B037.265");
    size_t slices = 0;
    for (const auto& n : Scan(b037)) {
        slices += IsVclNalu(n) ? 1 : 0;
    }
    EXPECT_EQ(slices, 20u);
}

// Differential check of the Annex B scanner against GStreamer's HEVC NAL unit
// identification on real streams.
//
// Documented difference: GStreamer removes every zero byte in front of the
// next start code from a unit (trailing_zero_8bits), while this scanner cuts
// only the one that makes a four-byte start code. So offsets must be equal,
// and where sizes differ our unit may only be longer by zero bytes.

#include <gtest/gtest.h>

#define GST_USE_UNSTABLE_API 1 // the H.265 parser API is marked unstable
#include <gst/codecparsers/gsth265parser.h>

#include <string>
#include <vector>

#include "ParsersTestUtil.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"

using ParsersTest::Bytes;
using ParsersTest::Units;

namespace {

Units GstUnits(const Bytes& stream)
{
    Units out;
    GstH265Parser* parser = gst_h265_parser_new();
    guint offset = 0;
    for (;;) {
        GstH265NalUnit nalu{};
        const GstH265ParserResult r =
            gst_h265_parser_identify_nalu(parser, stream.data(), offset, stream.size(), &nalu);
        if (r == GST_H265_PARSER_OK) {
            out.emplace_back(nalu.offset, nalu.size);
            offset = nalu.offset + nalu.size;
        } else if (r == GST_H265_PARSER_NO_NAL_END) {
            out.emplace_back(nalu.offset, stream.size() - nalu.offset);
            break;
        } else {
            break;
        }
    }
    gst_h265_parser_free(parser);
    return out;
}

void Compare(const Bytes& stream, const std::string& name)
{
    std::vector<std::pair<const uint8_t*, size_t>> nalus;
    Velkor::Proc::CodecParsers::FindAnnexBNalus(stream.data(), stream.size(), nalus);
    const Units ours = ParsersTest::ToOffsets(stream.data(), nalus);
    const Units theirs = GstUnits(stream);
    ASSERT_EQ(ours.size(), theirs.size()) << name;
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].first, theirs[i].first) << name << " unit " << i;
        ASSERT_GE(ours[i].second, theirs[i].second) << name << " unit " << i;
        for (size_t k = theirs[i].second; k < ours[i].second; ++k) {
            EXPECT_EQ(stream[ours[i].first + k], 0) << name << " unit " << i << " byte " << k;
        }
    }
}

} // namespace

TEST(GstDifferential, X265Stream)
{
    const Bytes& stream = ParsersTest::X265Stream();
    if (stream.empty()) {
        GTEST_SKIP() << "x265 not available";
    }
    Compare(stream, "x265 64x64");
    // The same stream with extra zero bytes in front of every start code
    // after the first: the one place where the two scanners differ.
    std::vector<std::pair<const uint8_t*, size_t>> nalus;
    Velkor::Proc::CodecParsers::FindAnnexBNalus(stream.data(), stream.size(), nalus);
    Bytes padded;
    for (const auto& n : nalus) {
        padded.insert(padded.end(), {0x00, 0x00, 0x00, 0x01});
        padded.insert(padded.end(), n.first, n.first + n.second);
        padded.insert(padded.end(), {0x00, 0x00, 0x00});
    }
    padded.resize(padded.size() - 3);
    Compare(padded, "x265 64x64 with trailing zeros");
}

TEST(GstDifferential, CorpusFiles)
{
    const std::string dir = ParsersTest::CorpusDir();
    if (dir.empty()) {
        GTEST_SKIP() << "VELKOR_CORPUS not set";
    }
    for (const char* file : {"B001.265", "B020.265", "B028.265", "B029.265", "B037.265"}) {
        Compare(ParsersTest::ReadFile(dir + "/" + file), file);
    }
}

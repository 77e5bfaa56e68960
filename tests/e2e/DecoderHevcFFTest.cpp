// The host's libavcodec HEVC decoder on its own, as the grid decoder drives it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "Core/Exception.h"
#include "Decoders/DecoderHevcFF.h"
#include "e2e_grid.h"
#include "x265_tiles.h"

namespace {

using namespace Velkor;
using namespace Velkor::Proc;
using namespace VelkorTest;
using Codec::DecoderHevcFF;

const EncodedTiles& Tiles420()
{
    static const EncodedTiles tiles = [] {
        TileEncodeOptions options;
        options.tileCount = 2;
        return EncodeTiles(options);
    }();
    return tiles;
}

std::vector<uint8_t> LengthPrefixed(const std::vector<uint8_t>& slice)
{
    return LengthPrefixedGrid({slice});
}

// hvcC extradata, Annex B parameter sets as extradata, and no extradata with
// the parameter sets in the packet: one packet gives its picture at once,
// with the packet's times; a drain then gives nothing and leaves the decoder
// ready for the next packet.
TEST(DecoderHevcFFTest, OnePacketGivesItsPictureAtOnceAndDrainLeavesDecoderUsable)
{
    const EncodedTiles& tiles = Tiles420();
    const AVFramePtr ref0 = DecodeWithLibavcodec(TileAnnexBStream(tiles, 0));
    const AVFramePtr ref1 = DecodeWithLibavcodec(TileAnnexBStream(tiles, 1));

    struct Setup {
        const char* name;
        std::vector<uint8_t> extradata;
        std::vector<uint8_t> packet0, packet1;
    };
    const Setup setups[] = {
        {"hvcC", BuildHvcC(tiles), LengthPrefixed(tiles.slices[0]), LengthPrefixed(tiles.slices[1])},
        {"AnnexB extradata", AnnexBParameterSets(tiles), AnnexBGrid(tiles, {tiles.slices[0]}, false),
         AnnexBGrid(tiles, {tiles.slices[1]}, false)},
        {"in-band parameter sets", {}, TileAnnexBStream(tiles, 0), TileAnnexBStream(tiles, 1)},
    };
    for (const Setup& s : setups) {
        SCOPED_TRACE(s.name);
        DecoderHevcFF decoder;
        ASSERT_TRUE(decoder.Open(MakeFormat(64, 48, 0, 0, s.extradata)));
        EXPECT_EQ(decoder.GetImplId(), "ffmpeg-hevc");

        SP<IDataVideo> picture = decoder.DecodeInternal(MakePacket(s.packet0, 7000, 6000, 333));
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->GetPTS(), 7000);
        EXPECT_EQ(picture->GetDuration(), 333);
        EXPECT_EQ(picture->GetPixelFormat(), AV_PIX_FMT_YUV420P);
        EXPECT_EQ(picture->GetFrameInfo().width, 64u);
        EXPECT_EQ(picture->GetFrameInfo().height, 48u);
        EXPECT_EQ(CountMismatches(*picture->GetAVFrame(), *ref0, 0, 0, 64, 48, 0, 0, nullptr), 0u);

        EXPECT_FALSE(decoder.DecodeInternal(nullptr));
        EXPECT_FALSE(decoder.DecodeInternal(nullptr));

        picture = decoder.DecodeInternal(MakePacket(s.packet1, 8000, 8000, 40));
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->GetPTS(), 8000);
        EXPECT_EQ(CountMismatches(*picture->GetAVFrame(), *ref1, 0, 0, 64, 48, 0, 0, nullptr), 0u);

        Core::Property statistics("statistics");
        decoder.AddExtraStatistic(statistics);
        EXPECT_EQ(statistics[DecoderHevcFF::STAT_DECODED_COUNT].GetInt64(), 2);
    }
}

// The grid decoder asks for the output description before decoding a tile.
TEST(DecoderHevcFFTest, UpdateFormatCodecRightAfterOpenDescribesTheParameterSets)
{
    if (std::string why = X265Unsupported(10); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TileEncodeOptions options;
    options.bitDepth = 10;
    options.chroma = TileChroma::Yuv422;
    options.tileWidth = 48;
    options.tileHeight = 32;
    const EncodedTiles tiles = EncodeTiles(options);

    DecoderHevcFF decoder;
    ASSERT_TRUE(decoder.Open(MakeFormat(1000, 1000, 0, 0, BuildHvcC(tiles))));
    auto format = MakeFormat(1000, 1000, 0, 0, {});
    decoder.UpdateFormatCodec(format);
    EXPECT_EQ(format->GetPixelFormat(), AV_PIX_FMT_YUV422P10LE);
    EXPECT_EQ(format->GetFrameInfo().width, 48u); // from the SPS, not from the format
    EXPECT_EQ(format->GetFrameInfo().height, 32u);
    EXPECT_EQ(format->GetFrameInfo().colorRange, AVCOL_RANGE_MPEG);

    // Open again with other parameter sets: a new description.
    ASSERT_TRUE(decoder.Open(MakeFormat(64, 48, 0, 0, BuildHvcC(Tiles420()))));
    decoder.UpdateFormatCodec(format);
    EXPECT_EQ(format->GetPixelFormat(), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(format->GetFrameInfo().width, 64u);

    // Without extradata nothing is known yet: the format keeps its own values.
    ASSERT_TRUE(decoder.Open(MakeFormat(64, 48, 0, 0, {})));
    auto untouched = MakeFormat(80, 60, 0, 0, {});
    untouched->SetPixelFormat(AV_PIX_FMT_YUV444P);
    decoder.UpdateFormatCodec(untouched);
    EXPECT_EQ(untouched->GetPixelFormat(), AV_PIX_FMT_YUV444P);
    EXPECT_EQ(untouched->GetFrameInfo().width, 80u);
}

TEST(DecoderHevcFFTest, FailuresThrowWithLibavcodecText)
{
    DecoderHevcFF decoder;
    EXPECT_THROW(decoder.DecodeInternal(nullptr), Exception); // not open

    // An hvcC record whose arrays run past its end.
    std::vector<uint8_t> broken = BuildHvcC(Tiles420());
    broken.resize(30);
    try {
        decoder.Open(MakeFormat(64, 48, 0, 0, broken));
        ADD_FAILURE() << "truncated hvcC accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(GetDescription(e).rfind("The HEVC decoder did not open: ", 0), 0u) << GetDescription(e);
    }

    ASSERT_TRUE(decoder.Open(MakeFormat(64, 48, 0, 0, BuildHvcC(Tiles420()))));
    std::vector<uint8_t> garbage(100);
    for (size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<uint8_t>(i * 37 + 5);
    }
    try {
        decoder.DecodeInternal(MakePacket(garbage, 0, 0, 0));
        ADD_FAILURE() << "garbage packet accepted";
    } catch (const Exception& e) {
        EXPECT_NE(GetDescription(e).find("Invalid data found when processing input"), std::string::npos)
            << GetDescription(e);
    }
    // The error does not break the decoder.
    EXPECT_TRUE(decoder.DecodeInternal(MakePacket(LengthPrefixed(Tiles420().slices[0]), 1, 1, 1)));
}

// Flush and ReleaseInternalData also empty libavcodec: a picture the base
// holds back is dropped, and decoding goes on.
TEST(DecoderHevcFFTest, FlushDropsHeldPictureAndDecodingGoesOn)
{
    DecoderHevcFF decoder;
    ASSERT_TRUE(decoder.Open(MakeFormat(64, 48, 0, 0, BuildHvcC(Tiles420()))));
    const auto packet = [](int64_t pts) { return MakePacket(LengthPrefixed(Tiles420().slices[0]), pts, pts, 0); };

    EXPECT_FALSE(decoder.Decode(packet(0)));
    decoder.Flush(0);
    EXPECT_FALSE(decoder.Decode(nullptr)); // nothing held, nothing buffered

    EXPECT_FALSE(decoder.Decode(packet(100)));
    decoder.ReleaseInternalData();
    EXPECT_FALSE(decoder.Decode(packet(200)));
    SP<IDataVideo> last = decoder.Decode(nullptr);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->GetPTS(), 200);
    EXPECT_EQ(last->GetDuration(), 40000); // one frame at the format's 25/1
}

} // namespace

// The grid decoder over the libavcodec tile decoder, on real x265 tiles: the
// composed picture must equal, cell by cell, each tile decoded on its own,
// with the cells of the last column and row cut at the picture's edge.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "Decoders/DecoderHevcFF.h"
#include "Proc/Codecs/DecoderGrid/DecoderGridVideo.h"
#include "Proc/Interfaces/Effect.h"
#include "e2e_grid.h"
#include "x265_tiles.h"

namespace {

using namespace Velkor;
using namespace Velkor::Proc;
using namespace VelkorTest;

enum class Framing { HvcC, AnnexB };

struct GridCase {
    const char* name;
    int bitDepth;
    TileChroma chroma;
    Framing framing;
    int columns, rows;
    int tileWidth, tileHeight;
    uint32_t width, height; // picture; at most one tile width/height short of the full grid
    AVPixelFormat expectedFormat;
};

std::ostream& operator<<(std::ostream& os, const GridCase& c) { return os << c.name; }

std::unique_ptr<Codec::DecoderGridVideo> MakeGridDecoder()
{
    std::unique_ptr<Codec::DecoderInternalVideo> tileDecoder = std::make_unique<Codec::DecoderHevcFF>();
    return std::make_unique<Codec::DecoderGridVideo>(nullptr, tileDecoder, EffectFactory::Create());
}

struct GridInput {
    SP<Conf::FormatCodecVideo> format;
    SP<IDataPacket> packet;
};

GridInput MakeGridInput(const GridCase& c, const EncodedTiles& tiles, const std::vector<std::vector<uint8_t>>& slices,
                        int64_t pts)
{
    GridInput in;
    if (c.framing == Framing::HvcC) {
        in.format = MakeFormat(c.width, c.height, c.tileWidth, c.tileHeight, BuildHvcC(tiles));
        in.packet = MakePacket(LengthPrefixedGrid(slices), pts, pts, 40000);
    } else {
        in.format = MakeFormat(c.width, c.height, c.tileWidth, c.tileHeight, AnnexBParameterSets(tiles));
        // A demuxer may leave the parameter sets in the packet too; they take no tile index.
        in.packet = MakePacket(AnnexBGrid(tiles, slices, /*withParameterSets=*/true), pts, pts, 40000);
    }
    return in;
}

class GridDecodeTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridDecodeTest, EveryCellEqualsItsTileDecodedAlone)
{
    const GridCase& c = GetParam();
    if (std::string why = X265Unsupported(c.bitDepth); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TileEncodeOptions options;
    options.tileWidth = c.tileWidth;
    options.tileHeight = c.tileHeight;
    options.tileCount = c.columns * c.rows;
    options.bitDepth = c.bitDepth;
    options.chroma = c.chroma;
    const EncodedTiles tiles = EncodeTiles(options);

    std::vector<AVFramePtr> reference;
    for (size_t i = 0; i < tiles.slices.size(); ++i) {
        reference.push_back(DecodeWithLibavcodec(TileAnnexBStream(tiles, i)));
        ASSERT_EQ(reference[i]->format, c.expectedFormat) << av_get_pix_fmt_name(AVPixelFormat(reference[i]->format));
        ASSERT_EQ(reference[i]->width, c.tileWidth);
        ASSERT_EQ(reference[i]->height, c.tileHeight);
    }
    // Placement is only checked if neighbouring tiles look different.
    for (size_t i = 1; i < reference.size(); ++i) {
        ASSERT_NE(CountMismatches(*reference[i], *reference[i - 1], 0, 0, c.tileWidth, c.tileHeight, 0, 0, nullptr), 0u);
    }

    auto grid = MakeGridDecoder();
    const GridInput in = MakeGridInput(c, tiles, tiles.slices, 1000000);
    ASSERT_TRUE(grid->Open(in.format));

    // The canvas description comes from the tile decoder before any tile was decoded.
    auto described = in.format->Clone();
    grid->UpdateFormatCodec(described);
    EXPECT_EQ(described->GetPixelFormat(), c.expectedFormat);
    EXPECT_EQ(described->GetFrameInfo().width, c.width);
    EXPECT_EQ(described->GetFrameInfo().height, c.height);

    EXPECT_FALSE(grid->Decode(in.packet)); // held back until the next frame or the drain
    SP<IDataVideo> picture = grid->Decode(nullptr);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->GetPTS(), 1000000);
    EXPECT_EQ(picture->GetDuration(), 40000); // one frame at 25/1
    EXPECT_FALSE(grid->Decode(nullptr));

    const AVFrame* frame = picture->GetAVFrame();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->format, c.expectedFormat);
    ASSERT_EQ(frame->width, static_cast<int>(c.width));
    ASSERT_EQ(frame->height, static_cast<int>(c.height));
    for (int row = 0; row < c.rows; ++row) {
        for (int column = 0; column < c.columns; ++column) {
            const int x = column * c.tileWidth, y = row * c.tileHeight;
            // Cells past the right or bottom edge show only their top-left part.
            const int w = std::min<int>(c.tileWidth, static_cast<int>(c.width) - x);
            const int h = std::min<int>(c.tileHeight, static_cast<int>(c.height) - y);
            std::string first;
            EXPECT_EQ(CountMismatches(*frame, *reference[row * c.columns + column], x, y, w, h, 0, 0, &first), 0u)
                << "cell (" << column << "," << row << ") " << first;
        }
    }
}

// 3x2 grids of 64x48 tiles on a 176x80 picture cut the last column by 16 and
// the last row by 16 pixels; the 2x3 grid of 48x64 tiles fills 96x192 exactly.
const GridCase kCases[] = {
    {"Yuv420_8bit_hvcC", 8, TileChroma::Yuv420, Framing::HvcC, 3, 2, 64, 48, 176, 80, AV_PIX_FMT_YUV420P},
    {"Yuv420_8bit_AnnexB", 8, TileChroma::Yuv420, Framing::AnnexB, 3, 2, 64, 48, 176, 80, AV_PIX_FMT_YUV420P},
    {"Yuv420_8bit_exact_2x3", 8, TileChroma::Yuv420, Framing::HvcC, 2, 3, 48, 64, 96, 192, AV_PIX_FMT_YUV420P},
    {"Yuv420_10bit_hvcC", 10, TileChroma::Yuv420, Framing::HvcC, 3, 2, 64, 48, 176, 80, AV_PIX_FMT_YUV420P10LE},
    {"Yuv422_8bit_hvcC", 8, TileChroma::Yuv422, Framing::HvcC, 3, 2, 64, 48, 176, 80, AV_PIX_FMT_YUV422P},
    {"Yuv422_10bit_AnnexB", 10, TileChroma::Yuv422, Framing::AnnexB, 3, 2, 64, 48, 176, 80, AV_PIX_FMT_YUV422P10LE},
    {"Yuv444_8bit_AnnexB", 8, TileChroma::Yuv444, Framing::AnnexB, 3, 2, 64, 48, 176, 80, AV_PIX_FMT_YUV444P},
    {"Yuv444_10bit_hvcC", 10, TileChroma::Yuv444, Framing::HvcC, 2, 3, 48, 64, 90, 170, AV_PIX_FMT_YUV444P10LE},
    {"Gray_8bit_hvcC", 8, TileChroma::Gray, Framing::HvcC, 3, 2, 64, 48, 176, 80, AV_PIX_FMT_GRAY8},
    {"Gray_10bit_AnnexB", 10, TileChroma::Gray, Framing::AnnexB, 3, 2, 64, 48, 176, 80, AV_PIX_FMT_GRAY10LE},
};

INSTANTIATE_TEST_SUITE_P(Formats, GridDecodeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

// A grid of several pictures: each packet gives its own picture, the durations
// come from the distance to the next one, and a tile missing from a packet
// leaves its cell black.
TEST(GridDecodeSequenceTest, PicturesInTurnAndMissingTileStaysBlack)
{
    const GridCase c{"seq", 8, TileChroma::Yuv420, Framing::HvcC, 3, 2, 64, 48, 176, 80, AV_PIX_FMT_YUV420P};
    TileEncodeOptions options;
    options.tileWidth = c.tileWidth;
    options.tileHeight = c.tileHeight;
    options.tileCount = 6;
    const EncodedTiles tiles = EncodeTiles(options);
    std::vector<AVFramePtr> reference;
    for (size_t i = 0; i < tiles.slices.size(); ++i) {
        reference.push_back(DecodeWithLibavcodec(TileAnnexBStream(tiles, i)));
    }

    // Second picture: tiles 5, 4, 3, 2, 1; the sixth cell gets no slice.
    std::vector<std::vector<uint8_t>> reversed(tiles.slices.rbegin(), tiles.slices.rend());
    reversed.pop_back();

    auto grid = MakeGridDecoder();
    const GridInput a = MakeGridInput(c, tiles, tiles.slices, 0);
    const GridInput b = MakeGridInput(c, tiles, reversed, 500000);
    ASSERT_TRUE(grid->Open(a.format));
    EXPECT_FALSE(grid->Decode(a.packet));
    SP<IDataVideo> p1 = grid->Decode(b.packet);
    ASSERT_TRUE(p1);
    SP<IDataVideo> p2 = grid->Decode(nullptr);
    ASSERT_TRUE(p2);
    EXPECT_EQ(p1->GetPTS(), 0);
    EXPECT_EQ(p1->GetDuration(), 500000);
    EXPECT_EQ(p2->GetPTS(), 500000);
    EXPECT_EQ(p2->GetDuration(), 40000);

    const AVFrame& f1 = *p1->GetAVFrame();
    const AVFrame& f2 = *p2->GetAVFrame();
    EXPECT_EQ(CountMismatches(f1, *reference[0], 0, 0, 64, 48, 0, 0, nullptr), 0u);
    EXPECT_EQ(CountMismatches(f1, *reference[4], 64, 48, 64, 32, 0, 0, nullptr), 0u);
    EXPECT_EQ(CountMismatches(f2, *reference[5], 0, 0, 64, 48, 0, 0, nullptr), 0u);   // tile 5 now first
    EXPECT_EQ(CountMismatches(f2, *reference[1], 64, 48, 64, 32, 0, 0, nullptr), 0u); // tile 1 now fifth
    EXPECT_EQ(CountNonBlack(f2, 128, 48, 48, 32), 0u);  // sixth cell: no slice
    EXPECT_NE(CountNonBlack(f1, 128, 48, 48, 32), 0u);  // ... which the first picture has

    Core::Property statistics("statistics");
    grid->AddExtraStatistic(statistics);
    ASSERT_TRUE(statistics.FindChild(Codec::DecoderHevcFF::STAT_DECODED_COUNT));
    EXPECT_EQ(statistics[Codec::DecoderHevcFF::STAT_DECODED_COUNT].GetInt64(), 11);
    EXPECT_EQ(statistics["DecoderGrid: m_processedCount"].GetInt64(), 2);
}

} // namespace

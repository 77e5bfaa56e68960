// DecoderGridVideo: setup from the grid format, cutting packets into tile
// packets, placing decoded tiles, statistics and failures. The tile decoder is
// a scripted fake; formats, packets, pictures and the blender are the host's.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "Core/Rescale.h"
#include "Proc/Codecs/DecoderGrid/DecoderGridVideo.h"
#include "grid_fakes.h"

namespace {

using namespace GridTest;
using namespace Velkor;
using namespace Velkor::Proc;
using Velkor::Proc::Codec::DecoderGridVideo;
using Velkor::Proc::Codec::DecoderInternalVideo;

// The usual grid of these tests: 120x40 in 32x16 tiles, so 4 columns and 3
// rows, unequal counts and non-square tiles; the last column and the last row
// reach past the picture and are clipped.
constexpr uint32_t W = 120;
constexpr uint32_t H = 40;
constexpr uint32_t TW = 32;
constexpr uint32_t TH = 16;
// ceil(120 / 32) = 4 columns times ceil(40 / 16) = 3 rows. A cell that is partly clipped still
// counts, so this has to follow any change of the four sizes above.
constexpr int CELLS = 12;

// Row-major position on the 120x40 grid: index 5 is column 1, row 1, so (32, 16). The literal 4 is
// that grid's column count, so the function fits no other grid. The k is the tile picture expected
// there. It is passed apart from the index because the fake numbers its pictures in the order it
// is asked, not by what a slice holds.
Placed Cell(int index, int k) { return {(index % 4) * int64_t{TW}, (index / 4) * int64_t{TH}, TW, TH, k}; }

PacketProps Times(int64_t pts, int64_t dts, int64_t duration)
{
    PacketProps props;
    props.pts = pts;
    props.dts = dts;
    props.duration = duration;
    return props;
}

// The first operand is taken by value, so the caller's bytes stay as they were and the result can
// be fed back in to build up a longer payload.
Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Slices numbered from 0, each with its own bytes, so a tile packet found in the log shows which
// slice was cut into it.
std::vector<Bytes> Slices(int count)
{
    std::vector<Bytes> slices;
    for (int k = 0; k < count; ++k) {
        slices.push_back(Slice(k));
    }
    return slices;
}

// The log is shared by the test and the fake tile decoder, so it can still be read once the grid
// has destroyed the decoder. Tests that loop over rows reset it with an assignment through the
// pointer, which keeps that one object, and then call MakeGrid for a grid without earlier state.
class GridDecoderTest : public ::testing::Test {
protected:
    GridDecoderTest() { MakeGrid(); }

    void MakeGrid()
    {
        // A named variable of the base type is needed here: the constructor takes the decoder out
        // of the caller's pointer and leaves that pointer null.
        std::unique_ptr<DecoderInternalVideo> tileDecoder(new FakeTileDecoder(log));
        // The new grid is built before the old one is destroyed, so when a test calls this again
        // the old tile decoder goes away after the log was reset.
        grid = std::make_unique<DecoderGridVideo>(SP<IStreamRaw>(), tileDecoder, factory);
    }

    // The extradata decides how packets are cut afterwards: Hvcc(n) means n-byte length fields, an
    // Annex B blob means start codes. A failed ASSERT in here leaves this helper alone; the
    // calling test runs on.
    void OpenSmallGrid(const Bytes& extradata = Hvcc(4), Ratio fps = Ratio{25, 1})
    {
        ASSERT_TRUE(grid->Open(MakeGridFormat(W, H, TW, TH, &extradata, fps)));
    }

    // The log and the factory are declared before the grid, so they are destroyed after it.
    std::shared_ptr<TileLog> log = std::make_shared<TileLog>();
    SP<CountingEffectFactory> factory{new CountingEffectFactory()};
    std::unique_ptr<DecoderGridVideo> grid;
};

// Reads the counter through the public statistics, as a test has no other access to it. The call
// also reaches the tile decoder and raises log->statistics, so a test that checks that number must
// not use this helper.
int64_t ProcessedCount(DecoderGridVideo& grid)
{
    Core::Property statistics("statistics");
    grid.AddExtraStatistic(statistics);
    return statistics["DecoderGrid: m_processedCount"].GetInt64();
}

// ---- Construction and setup --------------------------------------------------

TEST_F(GridDecoderTest, OwnsTheTileDecoderAndReleasesWhatItHolds)
{
    std::unique_ptr<DecoderInternalVideo> tileDecoder(new FakeTileDecoder(log));
    auto other = std::make_unique<DecoderGridVideo>(SP<IStreamRaw>(), tileDecoder, factory);
    EXPECT_FALSE(tileDecoder) << "the caller's pointer is left null";
    EXPECT_EQ(factory->GetRefCount(), 3); // the test, the fixture's grid, this grid

    // Before Open there is no column count to place a tile by.
    SP<IDataVideo> canvas = MakeTile(64, 64, 0);
    // Tile 0 of 16x16 would fit on the 64x64 canvas, so the exception can come from nothing but
    // the missing Open.
    EXPECT_THROW(other->AddTile(canvas, MakeTile(16, 16, 1), 0), Velkor::Exception);

    other.reset();
    EXPECT_TRUE(log->destroyed);
    EXPECT_EQ(factory->GetRefCount(), 2);
}

// One grid is opened again for each row, so the test also relies on a later Open replacing the
// column count and tile size of the one before.
TEST_F(GridDecoderTest, ColumnCountComesFromPictureAndTileWidth)
{
    // AddTile places a small tile; only the column count and the tile size
    // decide where it lands.
    struct Row {
        uint32_t width, height, tileWidth, tileHeight;
        unsigned long index;
        int64_t x, y;
    };
    // The position is (index % columns) * tile width, (index / columns) * tile height. With 4000 /
    // 512 rounded up to 8 columns, index 9 is column 1, row 1, so (512, 512), and index 7 is
    // column 7, so x = 3584. With 4 columns of 300x200, index 6 is column 2, row 1, so (600, 200).
    const Row rows[] = {
        {4000, 3000, 512, 512, 9, 512, 512}, // 8 columns
        {4000, 3000, 512, 512, 7, 3584, 0},
        {1024, 1024, 512, 512, 2, 0, 512},   // exactly 2 columns, not 3
        {1000, 600, 300, 200, 6, 600, 200},  // ceil(3.33) = 4 columns; tile width and height apart
        {1000, 600, 300, 200, 4, 0, 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("index " + std::to_string(row.index) + " in " + std::to_string(row.width) + "x" +
                     std::to_string(row.height));
        const Bytes extradata = Hvcc(4);
        ASSERT_TRUE(grid->Open(MakeGridFormat(row.width, row.height, row.tileWidth, row.tileHeight, &extradata)));
        // The canvas reaches just past the expected spot instead of having the full picture size.
        // For index 9 it is 560x544, which leaves black to the right of and below the 16x8 tile. A
        // tile placed elsewhere then shows up as a mismatch or is missing.
        const uint32_t canvasWidth = static_cast<uint32_t>(row.x + 48);
        const uint32_t canvasHeight = static_cast<uint32_t>(row.y + 32);
        FrameInfo info;
        info.width = canvasWidth;
        info.height = canvasHeight;
        SP<IDataVideo> canvas = DataVideoFF::Create(AV_PIX_FMT_YUV420P, info, nullptr);
        ASSERT_TRUE(canvas);
        // CanvasIs expects black wherever no tile is listed, so the canvas needs a known
        // background before the tile is drawn.
        canvas->Fill(Color::Black());
        grid->AddTile(canvas, MakeTile(16, 8, 3), row.index);
        EXPECT_TRUE(CanvasIs(*canvas, canvasWidth, canvasHeight, {{row.x, row.y, 16, 8, 3}}));
    }
}

TEST_F(GridDecoderTest, OpenGivesTheTileDecoderTheFormatAtTileSize)
{
    const Bytes extradata = Hvcc(4);
    const SP<Conf::FormatCodecVideo> format = MakeGridFormat(4000, 3000, 512, 256, &extradata, Ratio{30, 1});
    // A codec property that the grid has no use for, to show that the properties are carried over
    // as a whole and not picked one by one.
    format->GetCodecProperties().SetChildT("other", std::string("kept"));
    // The pixel aspect expected below, 4:4, is built from this 4, so the frame aspect is confirmed
    // before Open is called.
    ASSERT_EQ(format->GetFrameAspectX(), 4); // 4000x3000 square pixels: 4:3
    ASSERT_EQ(format->GetFrameAspectY(), 3);

    EXPECT_TRUE(grid->Open(format));
    ASSERT_EQ(log->opens, 1);
    const SP<const Conf::IFormatCodecVideo> tileFormat = log->openedFormat;
    ASSERT_TRUE(tileFormat);
    EXPECT_NE(tileFormat.get(), format.get()) << "the grid format itself is not handed on";
    EXPECT_EQ((*tileFormat)[Conf::TAG_WIDTH].GetInt64(), 512);
    EXPECT_EQ((*tileFormat)[Conf::TAG_HEIGHT].GetInt64(), 256);
    // Both aspect arguments are the grid's frame-aspect X.
    EXPECT_EQ((*tileFormat)[Conf::TAG_PIXEL_ASPECT].GetRatio(), (Ratio{4, 4}));
    // Everything else is the grid format's.
    EXPECT_EQ((*tileFormat)[Conf::TAG_FPS].GetRatio(), (Ratio{30, 1}));
    EXPECT_EQ(tileFormat->GetExtradata().get(), format->GetExtradata().get());
    EXPECT_EQ(tileFormat->GetCodecProperties()["other"].GetString(), "kept");
    EXPECT_EQ(tileFormat->GetCodecId(), Conf::IFormatCodecVideo::CODEC_ID_HEVC);
    // The grid format is not modified.
    EXPECT_EQ((*format)[Conf::TAG_WIDTH].GetInt64(), 4000);
    EXPECT_EQ((*format)[Conf::TAG_PIXEL_ASPECT].GetRatio(), (Ratio{1, 1}));
}

TEST_F(GridDecoderTest, OpenReturnsTheTileDecodersAnswer)
{
    // The rate of 12 differs from the fixture's usual 25, so the check below can tell that this
    // format was stored although Open returned false.
    log->openResult = false;
    const Bytes extradata = Hvcc(4);
    EXPECT_FALSE(grid->Open(MakeGridFormat(W, H, TW, TH, &extradata, Ratio{12, 1})));
    EXPECT_EQ(log->opens, 1);
    EXPECT_EQ(grid->GetFPS(), (Ratio{12, 1})); // the members stay set
}

TEST_F(GridDecoderTest, OpenRejectsUnusableSizesBeforeTheTileDecoder)
{
    struct Row {
        const char* name;
        uint32_t width, tileWidth, tileHeight;
        std::string message;
    };
    const std::string zero = "Grid tile size and picture width must be non-zero";
    const Row rows[] = {
        {"tile width 0", 120, 0, 16, zero},
        {"tile height 0", 120, 32, 0, zero},
        {"picture width 0", 0, 32, 16, zero},
        // 3000000000 columns would turn negative in 32 bits.
        {"column count overflows", 3000000000u, 1, 16, "Grid column count does not fit in 32 bits"},
    };
    const Bytes extradata = Hvcc(4);
    // The log is not reset between rows, so opens staying at 0 covers the rows before as well: the
    // sizes are checked ahead of the tile decoder's Open.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            grid->Open(MakeGridFormat(row.width, 40, row.tileWidth, row.tileHeight, &extradata));
            ADD_FAILURE() << "no exception";
        } catch (const Velkor::Exception& e) {
            EXPECT_EQ(GetDescription(e), row.message);
        }
        EXPECT_EQ(log->opens, 0);
    }
}

// Pins the order of steps inside Open: the format, sizes and column count are stored first, then
// the extradata is read for the length size, and the tile decoder is opened last. An exception at
// the extradata therefore leaves new sizes next to the old length size.
TEST_F(GridDecoderTest, RejectedExtradataKeepsTheNewSizesAndTheOldLengthSize)
{
    struct Row {
        const char* name;
        bool hasExtradata;
        Bytes extradata;
        std::string message;
    };
    Bytes shortHvcc = Hvcc(4);
    // The fixed part of an hvcC record is 23 bytes long and ends with the array count, so 22 bytes
    // is the longest record that is still incomplete.
    shortHvcc.resize(22);
    const Row rows[] = {
        {"none", false, {}, "No extradata was found"},
        {"22-byte hvcC", true, shortHvcc, "Not enougth data to determine HEVC NALU length size"},
        {"empty", true, {}, "Not enougth data to determine HEVC header type"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        *log = TileLog();
        // A new grid for each row, so the state before the failing Open is always the one set by
        // the next call and not what the row before left behind.
        MakeGrid();
        OpenSmallGrid(Hvcc(4)); // length size 4, 4 columns of 32x16

        // 200x100 in 100x50 tiles: 2 columns, at 10 frames per second.
        try {
            grid->Open(MakeGridFormat(200, 100, 100, 50, row.hasExtradata ? &row.extradata : nullptr, Ratio{10, 1}));
            ADD_FAILURE() << "no exception";
        } catch (const Velkor::Exception& e) {
            EXPECT_EQ(GetDescription(e), row.message);
        }
        EXPECT_EQ(log->opens, 1) << "the tile decoder is not opened again";
        EXPECT_EQ(grid->GetFPS(), (Ratio{10, 1})) << "the new format is kept";

        // New sizes and column count.
        const SP<Conf::FormatCodecVideo> out = Conf::FormatCodecVideo::Create(Conf::IFormatCodecVideo::CODEC_ID_HEVC);
        // UpdateFormatCodec is used as a window on the stored sizes: the tile decoder is shown the
        // tile size, and the format comes back with the picture size.
        grid->UpdateFormatCodec(out);
        EXPECT_EQ(log->updateWidth, 100u);
        EXPECT_EQ(log->updateHeight, 50u);
        EXPECT_EQ((*out)[Conf::TAG_WIDTH].GetInt64(), 200);

        // The old length size still cuts the packet: 4-byte length fields.
        const SP<IDataVideo> canvas = grid->DecodeInternal(MakePacket(LengthPrefixed(Slices(4), 4)));
        ASSERT_TRUE(canvas);
        ASSERT_EQ(log->slices, 4);
        EXPECT_EQ(log->calls[0].bytes, LengthPrefixed({Slice(0)}, 4));
        // Tiles are opened at 32x16 (the first Open); columns are 2 now.
        EXPECT_TRUE(CanvasIs(*canvas, 200, 100,
                             {{0, 0, 32, 16, 0}, {100, 0, 32, 16, 1}, {0, 50, 32, 16, 2}, {100, 50, 32, 16, 3}}));
    }
}

TEST_F(GridDecoderTest, UpdateFormatCodecDescribesTilesAtPictureSize)
{
    OpenSmallGrid();
    const SP<Conf::FormatCodecVideo> format = Conf::FormatCodecVideo::Create(Conf::IFormatCodecVideo::CODEC_ID_HEVC);
    // Start values that match neither the tile, the picture nor what the fake writes, so a field
    // that was not updated would be noticed.
    format->InitByPixelAspect(999, 999, 5, 7);
    // The order matters: the tile size goes in before the tile decoder is called and the picture
    // size after it. The other way round, the decoder's 77x55 would be left in the format. Its
    // pixel format and colour space are not overwritten and stay.
    grid->UpdateFormatCodec(format);

    // The tile decoder saw the tile size, then wrote 77x55 at 3:2.
    EXPECT_EQ(log->updateWidth, TW);
    EXPECT_EQ(log->updateHeight, TH);
    EXPECT_EQ((*format)[Conf::TAG_WIDTH].GetInt64(), W);
    EXPECT_EQ((*format)[Conf::TAG_HEIGHT].GetInt64(), H);
    EXPECT_EQ((*format)[Conf::TAG_PIXEL_ASPECT].GetRatio(), (Ratio{1, 1}));
    EXPECT_EQ(format->GetFrameAspectX(), 3); // 120:40
    EXPECT_EQ(format->GetFrameAspectY(), 1);
    EXPECT_EQ(format->GetPixelFormat(), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(format->GetFrameInfo().colorSpace, AVCOL_SPC_BT709);
}

TEST_F(GridDecoderTest, ImplIdIsTheTileDecodersAndFpsTheFormats)
{
    OpenSmallGrid(Hvcc(4), Ratio{30000, 1001});
    EXPECT_EQ(grid->GetImplId(), FakeTileDecoder::IMPL_ID);
    EXPECT_EQ(grid->GetFPS(), (Ratio{30000, 1001})); // not the tile decoder's 1/1

    // Through the inherited Decode: the frame is held back, and the drain gives
    // it one frame interval at the format's rate.
    EXPECT_FALSE(grid->Decode(MakePacket(LengthPrefixed(Slices(1), 4), Times(1000, 1000, 7))));
    const SP<IDataVideo> frame = grid->Decode(nullptr);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetPTS(), 1000);
    // 1000000 * 1001 / 30000 is about 33367. The tile decoder's rate of 1/1 would have given
    // 1000000 instead.
    EXPECT_EQ(frame->GetDuration(), AvRescale(1000000, 1001, 30000));
}

TEST_F(GridDecoderTest, FlushKeepsTheHeldFrameAndTheBlender)
{
    OpenSmallGrid();
    // Decode keeps a frame until the next one arrives, so this call returns nothing although the
    // canvas is already built.
    EXPECT_FALSE(grid->Decode(MakePacket(LengthPrefixed(Slices(2), 4), Times(0, 0, 5))));
    grid->Flush(777);
    const SP<IDataVideo> frame = grid->Decode(MakePacket(LengthPrefixed(Slices(2), 4), Times(2500, 2500, 5)));
    ASSERT_TRUE(frame) << "the frame held before Flush comes out";
    EXPECT_EQ(frame->GetPTS(), 0);
    // The held frame lasts until the next packet's time: 2500 - 0 = 2500, not the 5 the packet
    // claimed.
    EXPECT_EQ(frame->GetDuration(), 2500);
    EXPECT_EQ(factory->creates, 1) << "one blender for every tile and packet";
    // Flush is not passed on as a release, so the tile decoder keeps its state too.
    EXPECT_EQ(log->releases, 0);
}

TEST_F(GridDecoderTest, ReleaseInternalDataDropsBlenderHeldFrameAndTileState)
{
    OpenSmallGrid();
    EXPECT_FALSE(grid->Decode(MakePacket(LengthPrefixed(Slices(2), 4), Times(0, 0, 5))));
    // The blender is created when the first tile is drawn and then reused, so two tiles count as
    // one creation.
    EXPECT_EQ(factory->creates, 1);
    EXPECT_EQ(factory->lastClassId, SettingsEffectImageBlender::CLASS_ID);
    EXPECT_EQ(factory->lastImplName, ImplNames::DEFAULT);
    EXPECT_FALSE(factory->lastSettingsGiven);

    grid->ReleaseInternalData();
    // The release is also handed to the tile decoder, once.
    EXPECT_EQ(log->releases, 1);

    EXPECT_FALSE(grid->Decode(MakePacket(LengthPrefixed(Slices(2), 4), Times(2500, 2500, 5))))
        << "the frame held before ReleaseInternalData is gone";
    EXPECT_EQ(factory->creates, 2) << "a new blender after the release";
    const SP<IDataVideo> frame = grid->Decode(nullptr);
    ASSERT_TRUE(frame);
    // The drain gives the second packet's frame. Had the first one survived the release, it would
    // have come out of the Decode call above with time 0.
    EXPECT_EQ(frame->GetPTS(), 2500);
}

// ---- Frame assembly --------------------------------------------------------

TEST_F(GridDecoderTest, NullPacketReturnsNullAndTouchesNothing)
{
    OpenSmallGrid();
    // DecodeInternal treats null as nothing to do, unlike Decode, where null drains the held
    // frame. No canvas is started either, which the update count shows, as the tile decoder is
    // asked to describe the format whenever a canvas is built.
    EXPECT_FALSE(grid->DecodeInternal(nullptr));
    EXPECT_TRUE(log->calls.empty());
    EXPECT_EQ(log->updates, 0);
}

TEST_F(GridDecoderTest, PacketWithoutSlicesGivesABlackCanvas)
{
    // Extradata in Annex B form makes the grid look for start codes in its packets, so the payload
    // below has to be framed the same way.
    OpenSmallGrid(AnnexB({Vps()}, 4));
    const SP<IDataVideo> canvas =
        grid->DecodeInternal(MakePacket(AnnexB({Vps(), Sps(), Pps(), Sei()}, 4), Times(1234, 1200, 5678)));
    ASSERT_TRUE(canvas);
    EXPECT_TRUE(CanvasIs(*canvas, W, H, {}));
    // Three different times in the packet show which ones the canvas takes: the presentation time
    // 1234, not the decoding time 1200, and the duration as given.
    EXPECT_EQ(canvas->GetPTS(), 1234);
    EXPECT_EQ(canvas->GetDuration(), 5678);
    EXPECT_EQ(canvas->GetFrameInfo().colorSpace, AVCOL_SPC_BT709) << "described by the tile decoder";
    EXPECT_TRUE(log->calls.empty());
    // With no tile to draw, no blender is requested, and the packet is left out of the processed
    // count although a canvas is returned.
    EXPECT_EQ(factory->creates, 0);
    EXPECT_EQ(ProcessedCount(*grid), 0);
}

// Hostile packets: every unit is split off and handled once, in time
// proportional to the packet (a quadratic walk would not finish here).
TEST_F(GridDecoderTest, HostilePacketsAreSplitOnce)
{
    OpenSmallGrid(AnnexB({Vps()}, 4));
    // 200000 three-byte slices: as many tile packets, placed by the same
    // rule far below the picture; the first 12 fill the grid.
    const Bytes slice = Unit(19, {0x80});
    // The payload byte 0x80 has its top bit set, which is the first-segment flag, so each of these
    // units starts a tile of its own.
    const Bytes tiny = AnnexB(std::vector<Bytes>(200000, slice), 3);
    const SP<IDataVideo> canvas = grid->DecodeInternal(MakePacket(tiny));
    ASSERT_TRUE(canvas);
    // Slices beyond the grid are still decoded. The last one, index 199999, lands in row 49999 at
    // y = 799984, where nothing of it is visible.
    ASSERT_EQ(log->calls.size(), 200000u);
    EXPECT_EQ(log->calls.back().bytes, Concat({0x00, 0x00, 0x01}, slice));
    std::vector<Placed> cells;
    for (int i = 0; i < CELLS; ++i) {
        cells.push_back(Cell(i, i));
    }
    EXPECT_TRUE(CanvasIs(*canvas, W, H, cells));

    // One slice segment and a million continuations: one tile packet of all.
    log->calls.clear();
    // 0x40 has its top bit clear, so the flag is 0 and the unit belongs to the tile before it.
    const Bytes continuation = Unit(1, {0x40});
    std::vector<Bytes> units(1000001, continuation);
    units[0] = slice;
    const Bytes segments = AnnexB(units, 3);
    ASSERT_TRUE(grid->DecodeInternal(MakePacket(segments)));
    ASSERT_EQ(log->calls.size(), 1u);
    // The tile packet equals the whole input because tile packets use three-byte start codes, the
    // framing this payload already has.
    EXPECT_EQ(log->calls[0].bytes, segments);

    // 10 MB of zero bytes: no unit, a black canvas, no tile packet.
    log->calls.clear();
    // No start code can be found in zeros alone, so this takes the same path as a packet without
    // slices.
    const SP<IDataVideo> black = grid->DecodeInternal(MakePacket(Bytes(10u << 20, 0x00)));
    ASSERT_TRUE(black);
    EXPECT_TRUE(CanvasIs(*black, W, H, {}));
    EXPECT_TRUE(log->calls.empty());
}

TEST_F(GridDecoderTest, SlicesArePlacedRowMajorAndNonVclUnitsTakeNoIndex)
{
    OpenSmallGrid();
    // Parameter sets and SEI between the slices; two slices more than cells.
    std::vector<Bytes> units = {Vps(), Slice(0), Sei(), Slice(1), Pps()};
    // Numbers 2 to 13 follow the two slices already in the list, which makes 14 slices for 12
    // cells.
    for (int k = 2; k < CELLS + 2; ++k) {
        units.push_back(Slice(k));
    }
    const SP<IDataVideo> canvas = grid->DecodeInternal(MakePacket(LengthPrefixed(units, 4), Times(40, 40, 1)));
    ASSERT_TRUE(canvas);

    ASSERT_EQ(log->calls.size(), static_cast<size_t>(CELLS + 2));
    for (int k = 0; k < CELLS + 2; ++k) {
        // Each tile packet holds its slice and nothing else: the parameter sets and SEI units are
        // neither passed on nor given a cell.
        EXPECT_EQ(log->calls[k].bytes, LengthPrefixed({Slice(k)}, 4)) << "tile packet " << k;
    }
    // Slices 12 and 13 go to a fourth row, below the picture, and are clipped.
    std::vector<Placed> cells;
    for (int i = 0; i < CELLS; ++i) {
        cells.push_back(Cell(i, i));
    }
    EXPECT_TRUE(CanvasIs(*canvas, W, H, cells));
    EXPECT_EQ(factory->creates, 1);
    // The count goes up by one for the packet, not by one for each of the 14 tiles.
    EXPECT_EQ(ProcessedCount(*grid), 1);
}

// A tile of several slice segments (camera files code each tile in two): a
// slice whose first_slice_segment_in_pic_flag is 0 continues the tile before
// it, one with the flag 1, or too short to hold it, starts the next.
TEST_F(GridDecoderTest, SliceSegmentsThatContinueAPictureStayInItsTile)
{
    // A TRAIL_R slice segment whose first payload bit (the flag) is 0.
    auto continuation = [](int k) { return Unit(1, {static_cast<uint8_t>(0x40 + k), 0x21}); };
    // A unit of header bytes only, with no payload byte to read the flag from. It has to start a
    // new tile, or it would be glued to the one before.
    const Bytes shortSlice = Unit(19, {});
    struct Row {
        const char* name;
        std::vector<Bytes> units;
        std::vector<std::vector<Bytes>> tiles; // the slices each tile packet must hold
    };
    const Row rows[] = {
        {"two segments, then one, then a short slice, then two around an SEI",
         {Slice(0), continuation(0), Slice(1), shortSlice, Slice(3), Sei(), continuation(3)},
         {{Slice(0), continuation(0)}, {Slice(1)}, {shortSlice}, {Slice(3), continuation(3)}}},
        {"a continuation with no tile before it starts one",
         {Pps(), continuation(7), Slice(1)},
         {{continuation(7)}, {Slice(1)}}},
        {"three segments of one tile", {Slice(0), continuation(1), continuation(2)}, {{Slice(0), continuation(1), continuation(2)}}},
    };
    // The flag is read behind the unit's own framing, so every row runs with start codes and with
    // length fields to show that the grouping is the same for both.
    for (const bool annexB : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (annexB ? ", Annex B" : ", 4-byte lengths"));
            *log = TileLog();
            MakeGrid();
            OpenSmallGrid(annexB ? AnnexB({Vps()}, 4) : Hvcc(4));
            const Bytes payload = annexB ? AnnexB(row.units, 4) : LengthPrefixed(row.units, 4);
            const SP<IDataVideo> canvas = grid->DecodeInternal(MakePacket(payload, Times(7, 7, 1)));
            ASSERT_TRUE(canvas);
            ASSERT_EQ(log->calls.size(), row.tiles.size());
            std::vector<Placed> cells;
            for (size_t t = 0; t < row.tiles.size(); ++t) {
                // The expected packet joins the segments in order. In the first row the SEI
                // between the last two segments is left out and does not end the tile.
                Bytes expected;
                for (const Bytes& slice : row.tiles[t]) {
                    // Each unit with its own framing: its length field, or 00 00 01.
                    expected = Concat(expected, annexB ? Concat(Bytes{0, 0, 1}, slice) : LengthPrefixed({slice}, 4));
                }
                EXPECT_EQ(log->calls[t].bytes, expected) << "tile packet " << t;
                EXPECT_EQ(log->calls[t].pts, 7);
                // The cell follows the number of the tile, not of the slice: in the first row six
                // slices make four tiles, in cells 0 to 3.
                cells.push_back(Cell(int(t), int(t)));
            }
            EXPECT_TRUE(CanvasIs(*canvas, W, H, cells));
            EXPECT_EQ(ProcessedCount(*grid), 1);
        }
    }
}

TEST_F(GridDecoderTest, TilePacketsKeepTheirFramingTimesAndProperties)
{
    struct Row {
        const char* name;
        Bytes extradata;
        std::function<Bytes(const std::vector<Bytes>&)> frame; // frames the packet's units
        std::function<Bytes(const Bytes&)> tilePacket;           // what the tile packet of a slice holds
    };
    // Tile packets in Annex B form get the three-byte start code even if the source packet used
    // four bytes, so both Annex B rows share one expectation.
    const Bytes startCode3 = {0x00, 0x00, 0x01};
    auto withStartCode = [startCode3](const Bytes& slice) {
        Bytes out = startCode3;
        out.insert(out.end(), slice.begin(), slice.end());
        return out;
    };
    const Row rows[] = {
        {"Annex B, 4-byte start codes", AnnexB({Vps()}, 4), [](const auto& u) { return AnnexB(u, 4); },
         withStartCode},
        {"Annex B, 3-byte start codes", AnnexB({Vps()}, 3), [](const auto& u) { return AnnexB(u, 3); },
         withStartCode},
        {"4-byte lengths", Hvcc(4), [](const auto& u) { return LengthPrefixed(u, 4); },
         [](const Bytes& s) { return LengthPrefixed({s}, 4); }},
        {"2-byte lengths", Hvcc(2), [](const auto& u) { return LengthPrefixed(u, 2); },
         [](const Bytes& s) { return LengthPrefixed({s}, 2); }},
        {"1-byte lengths", Hvcc(1), [](const auto& u) { return LengthPrefixed(u, 1); },
         [](const Bytes& s) { return LengthPrefixed({s}, 1); }},
    };
    // All the values differ from each other, so a swapped or dropped property shows up in the
    // comparison with the tile packets.
    PacketProps props;
    props.pts = 90000;
    props.dts = 89000;
    props.duration = 3003;
    props.flags = AV_PKT_FLAG_KEY | AV_PKT_FLAG_DISPOSABLE;
    props.sideData = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        *log = TileLog();
        MakeGrid();
        OpenSmallGrid(row.extradata);
        // The numbers 0 and 5 are not consecutive on purpose: the payload must be that of slice 5,
        // while its place is the second cell, because position depends on order in the packet
        // alone.
        const SP<IDataVideo> canvas = grid->DecodeInternal(MakePacket(row.frame({Vps(), Slice(0), Slice(5)}), props));
        ASSERT_TRUE(canvas);
        ASSERT_EQ(log->calls.size(), 2u);
        const int ks[] = {0, 5};
        for (int i = 0; i < 2; ++i) {
            const TileCall& call = log->calls[i];
            EXPECT_EQ(call.bytes, row.tilePacket(Slice(ks[i]))) << "tile " << i;
            EXPECT_EQ(call.pts, props.pts);
            EXPECT_EQ(call.dts, props.dts);
            EXPECT_EQ(call.duration, props.duration);
            EXPECT_EQ(call.flags, props.flags);
            EXPECT_EQ(call.sideData, props.sideData);
            EXPECT_EQ(call.mediaType, MEDIA_TYPE_VIDEO);
        }
        EXPECT_TRUE(CanvasIs(*canvas, W, H, {Cell(0, 0), Cell(1, 1)}));
    }
}

TEST_F(GridDecoderTest, TileMissingAfterTheDrainCallLeavesItsCellBlack)
{
    OpenSmallGrid();
    // Slice 0 comes out only on the drain call; slice 1 never; slice 2 at once.
    log->script = {NoReply(), TileReply(0), NoReply(), NoReply(), TileReply(2)};
    const SP<IDataVideo> canvas = grid->DecodeInternal(MakePacket(LengthPrefixed(Slices(3), 4)));
    ASSERT_TRUE(canvas);

    ASSERT_EQ(log->calls.size(), 5u) << "exactly one drain call per slice that gave nothing";
    // The calls are slice 0, drain, slice 1, drain, slice 2. A null packet is the drain call, made
    // when a slice gave no picture at once.
    const bool isNull[] = {false, true, false, true, false};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(log->calls[i].isNull, isNull[i]) << "call " << i;
    }
    // Slice 1 uses up its index although it never gave a picture. Without that, slice 2 would move
    // into cell 1 and the rest of the picture would shift.
    EXPECT_TRUE(CanvasIs(*canvas, W, H, {Cell(0, 0), Cell(2, 2)}));
    EXPECT_EQ(ProcessedCount(*grid), 1);
}

TEST_F(GridDecoderTest, StatisticsAreSetInPlaceAndFollowedByTheTileDecoders)
{
    OpenSmallGrid();
    Core::Property statistics("statistics");
    // A child that was there before, to show that the grid adds its own entries behind it and
    // leaves it in place.
    statistics.SetChildT<long long>("Host: first", 1);
    grid->AddExtraStatistic(statistics);

    struct Expected {
        const char* name;
        Core::PropertyTypes type;
    };
    const Expected order[] = {
        {"Host: first", Core::PROPERTY_TYPE_INT64},
        {"DecoderGrid: m_processedCount", Core::PROPERTY_TYPE_INT64},
        {"DecoderGrid: m_allTime", Core::PROPERTY_TYPE_DOUBLE},
        {"DecoderGrid: m_addTileTime", Core::PROPERTY_TYPE_DOUBLE},
        {"Tile: calls", Core::PROPERTY_TYPE_INT64},
    };
    // Run after both calls: the second one has to overwrite the values it finds. If it appended
    // instead, there would be more than 5 children.
    auto expectOrder = [&]() {
        ASSERT_EQ(statistics.GetChildren().size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(statistics.GetChildren()[i].GetName(), order[i].name);
            EXPECT_EQ(statistics.GetChildren()[i].GetType(), order[i].type) << order[i].name;
        }
    };
    expectOrder();
    EXPECT_EQ(statistics["DecoderGrid: m_processedCount"].GetInt64(), 0);
    EXPECT_EQ(statistics["DecoderGrid: m_allTime"].GetDouble(), 0.0);
    EXPECT_EQ(statistics["DecoderGrid: m_addTileTime"].GetDouble(), 0.0);

    // Three packets with slices and one without.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(grid->DecodeInternal(MakePacket(LengthPrefixed(Slices(CELLS), 4))));
    }
    // Gives a canvas but holds no slice, so the count below stays at 3 and the tile decoder is not
    // called again.
    ASSERT_TRUE(grid->DecodeInternal(MakePacket(LengthPrefixed({Vps(), Sps()}, 4))));

    grid->AddExtraStatistic(statistics);
    expectOrder();
    EXPECT_EQ(statistics["DecoderGrid: m_processedCount"].GetInt64(), 3);
    // 3 packets of 12 slices make 36 calls. No drain calls are added, as the fake answers each
    // slice at once when it has no script.
    EXPECT_EQ(statistics["Tile: calls"].GetInt64(), 3 * CELLS);
    const double allTime = statistics["DecoderGrid: m_allTime"].GetDouble();
    const double addTileTime = statistics["DecoderGrid: m_addTileTime"].GetDouble();
    EXPECT_GT(allTime, 0.0);
    EXPECT_LT(allTime, 60.0) << "seconds, not microseconds";
    EXPECT_GE(addTileTime, 0.0);
    EXPECT_LE(addTileTime, allTime) << "tiles are drawn inside DecodeInternal";
    EXPECT_EQ(log->statistics, 2);
}

TEST_F(GridDecoderTest, StatisticsIntoAValuePropertyThrowAndSetNothing)
{
    OpenSmallGrid();
    // A property that holds a value cannot take children, so the first statistic the grid tries to
    // set already throws.
    Core::Property leaf("leaf", 5LL);
    try {
        grid->AddExtraStatistic(leaf);
        ADD_FAILURE() << "no exception";
    } catch (const Core::MethodIsNotApplicable& e) {
        ASSERT_TRUE(boost::get_error_info<Core::TagMethodName>(e));
        EXPECT_EQ(*boost::get_error_info<Core::TagMethodName>(e), "SetChildT");
        EXPECT_EQ(*boost::get_error_info<Core::TagPropertyName>(e), "leaf");
        EXPECT_EQ(*boost::get_error_info<Core::TagPropertyType>(e), Core::PROPERTY_TYPE_INT64);
    }
    EXPECT_EQ(leaf.GetInt64(), 5);
    // The grid sets its own entries before it asks the tile decoder, so the exception stops the
    // call ahead of that step.
    EXPECT_EQ(log->statistics, 0) << "the tile decoder's statistics are not added";
}

TEST_F(GridDecoderTest, MalformedLengthPrefixedPayloadFailsBeforeAnyCanvas)
{
    struct Row {
        const char* name;
        Bytes payload;
        std::string message;
    };
    const Row rows[] = {
        {"zero length", {0x00, 0x00, 0x00, 0x00, 0x26}, "bad naluSize"},
        {"unit overruns", {0x00, 0x00, 0x00, 0x09, 0x26, 0x01}, "out of range"},
        {"field overruns", {0x00, 0x00}, "out of range"},
        {"second field overruns", Concat(LengthPrefixed({Slice(0)}, 4), {0x00, 0x00, 0x01}), "out of range"},
    };
    // One Open serves all rows: a payload that fails to split changes nothing in the grid, so the
    // next row starts from the same state.
    OpenSmallGrid();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            grid->DecodeInternal(MakePacket(row.payload));
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(GetDescription(e), row.message);
        }
        EXPECT_EQ(log->updates, 0) << "no canvas was built";
        // This holds for the last row too, whose first slice is well formed: the whole payload is
        // split before the first tile is decoded, so a bad end leaves no half-drawn picture.
        EXPECT_TRUE(log->calls.empty());
    }
    EXPECT_EQ(ProcessedCount(*grid), 0);
}

// A packet that is not the host's FFmpeg packet: no properties to copy.
class PacketWithoutAVPacket : public IDataPacket {
public:
    explicit PacketWithoutAVPacket(const Bytes& payload) : m_blob(BlobFF::Create(payload.data(), payload.size())) {}
    SP<IBlob> GetBlob() const override { return m_blob; }
    int32_t GetSize() const override { return static_cast<int32_t>(m_blob->GetSize()); }
    bool IsKeyFrame() const override { return true; }
    MediaType GetMediaType() const override { return MEDIA_TYPE_VIDEO; }
    // With null here there is nothing to copy into a tile packet, which is the failure the test
    // below needs. The payload itself is valid and splits normally.
    AVPacket* GetAVPacket() override { return nullptr; }
    const AVPacket* GetAVPacket() const override { return nullptr; }
    int64_t GetPTS() const override { return 0; }
    int64_t GetDTS() const override { return 0; }
    int64_t GetDuration() const override { return 0; }

private:
    SP<IBlob> m_blob;
};

TEST_F(GridDecoderTest, HostFailuresThrowClearMessagesAndCountNothing)
{
    struct Row {
        const char* name;
        std::function<void(TileLog&, CountingEffectFactory&)> arrange;
        bool plainPacket;
        std::string message;
        size_t tileCalls; // tile packets decoded before the failure
    };
    // The tile call counts give the order of work: tile packets are built with their properties
    // first, then the canvas, and both fail before any decoding. The blender is requested once
    // there is a tile to draw, so one slice has been decoded by then.
    const Row rows[] = {
        {"packet properties", [](TileLog&, CountingEffectFactory&) {}, true, "Can't copy packet properties", 0},
        {"canvas", [](TileLog& l, CountingEffectFactory&) { l.pixelFormat = AV_PIX_FMT_RGB24; }, false,
         "Can't create grid canvas", 0},
        {"blender", [](TileLog&, CountingEffectFactory& f) { f.returnNull = true; }, false, "Can't create image blender",
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        *log = TileLog();
        factory->returnNull = false;
        MakeGrid();
        OpenSmallGrid();
        // The failure is set up after Open, so that Open itself succeeds and the exception comes
        // from decoding.
        row.arrange(*log, *factory);
        const Bytes payload = LengthPrefixed(Slices(3), 4);
        // The cast gives both branches of the conditional a common pointer type.
        const SP<const IDataPacket> packet =
            row.plainPacket ? SP<const IDataPacket>(new PacketWithoutAVPacket(payload)) : MakePacket(payload);
        try {
            grid->DecodeInternal(packet);
            ADD_FAILURE() << "no exception";
        } catch (const Velkor::Exception& e) {
            EXPECT_EQ(GetDescription(e), row.message);
        }
        EXPECT_EQ(log->calls.size(), row.tileCalls);
        factory->returnNull = false;
        // The count is still 0 in the blender row, where a tile had already been decoded, so a
        // packet is counted only once its picture is finished.
        EXPECT_EQ(ProcessedCount(*grid), 0);
    }
}

} // namespace

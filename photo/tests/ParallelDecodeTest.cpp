// Grids decoded in bands of tile rows on several threads (and the rows in
// pieces of their columns) give the samples of the single-threaded decode
// (one DecoderGridVideo over the whole grid), on grids whose bottom and
// right tiles overhang the picture, in every chroma layout at 8 and 10
// bits, with tiles of two slice segments, after every kind of transform,
// and through the whole program to .y4m and .png.
// A tile whose data is not one coded picture is refused, whichever way the
// grid is decoded.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <unistd.h>

#include "Core/Exception.h"
#include "Heif/HeifDemuxer.h"
#include "tool_test_util.h"
#include "decode.h"
#include "picture_compare.h"
#include "transforms.h"

using namespace VelkorToolTest;
using Velkor::Photo::detail::CopyToPicture;
using Velkor::Photo::detail::DecodedImage;
using Velkor::Photo::detail::Picture;
using Velkor::Photo::detail::WorkerPool;
using VelkorTest::HeifTransform;

namespace {

DecodedImage Decode(const std::vector<uint8_t>& bytes, unsigned threads, bool transforms, bool columnPieces = false)
{
    Velkor::Heif::HeifFile file(bytes.data(), bytes.size());
    WorkerPool pool(threads);
    return Velkor::Photo::detail::DecodeImage(Velkor::Heif::MakeDecodePlan(file, file.primaryItemId), transforms, false,
                                              pool, nullptr, columnPieces);
}

struct Layout {
    const char* name;
    const char* chroma;
    int depth;
    int slices;
    uint32_t width;
};

TEST(ParallelDecode, BandsGiveTheSamplesOfOneGridDecoder)
{
    const Layout layouts[] = {
        {"420_8", "420", 8, 1, 170},   {"422_8", "422", 8, 1, 170},   {"444_8", "444", 8, 1, 170},
        {"420_10", "420", 10, 1, 171}, {"422_10", "422", 10, 1, 170}, {"444_10", "444", 10, 1, 170},
        {"420_8_two_slices", "420", 8, 2, 170},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        TempDir dir;
        VelkorTest::TileEncoding enc;
        enc.chroma = l.chroma;
        enc.bitDepth = l.depth;
        enc.slices = l.slices;
        // 3 columns and 4 rows of 64x48 tiles over 170x150 (or 171x150):
        // the right column and the bottom row reach past the picture.
        VelkorTest::HeifImage img = VelkorTest::MakeGridImage(l.width, 150, 64, 48, enc, dir.Path());
        ASSERT_EQ(img.rows, 4u);
        ASSERT_EQ(img.columns, 3u);
        const std::vector<uint8_t> bytes = VelkorTest::WriteHeif(img);
        const Picture one = CopyToPicture(Decode(bytes, 1, false).picture);
        // The single decoder is right: each cell is its tile as the ffmpeg
        // program decodes it.
        ExpectSameSamples(one, ReferenceDecode(img, one.format, dir), "one thread vs ffmpeg tiles");
        for (unsigned threads : {2u, 3u, 4u, 16u}) {
            ExpectSameSamples(CopyToPicture(Decode(bytes, threads, false).picture), one,
                              std::to_string(threads) + " threads");
        }
        // Rows of tiles in pieces of their columns side by side (2 + 1 on
        // 8 threads, 1 + 1 + 1 on 16), joined into the bands.
        for (unsigned threads : {8u, 16u}) {
            ExpectSameSamples(CopyToPicture(Decode(bytes, threads, false, true).picture), one,
                              std::to_string(threads) + " threads, in pieces");
        }
    }
}

TEST(ParallelDecode, TransformsOnTheBandsGiveTheSingleThreadedPicture)
{
    TempDir dir;
    VelkorTest::TileEncoding enc;
    VelkorTest::HeifImage img = VelkorTest::MakeGridImage(170, 150, 64, 48, enc, dir.Path());
    HeifTransform clap;
    clap.kind = HeifTransform::CLAP;
    clap.widthN = 101;
    clap.heightN = 77;
    clap.horizOffN = 3;
    clap.vertOffN = -5;
    const HeifTransform rot90{HeifTransform::IROT, 1}, rot180{HeifTransform::IROT, 2}, rot270{HeifTransform::IROT, 3};
    const HeifTransform flipTB{HeifTransform::IMIR, 0}, flipLR{HeifTransform::IMIR, 1};
    const std::vector<std::vector<HeifTransform>> cases = {
        {rot90}, {rot180}, {rot270}, {flipTB}, {flipLR}, {clap},
        {clap, rot90, flipTB}, {flipLR, rot270}, {flipTB, rot90, clap},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        img.transforms = cases[c];
        const std::vector<uint8_t> bytes = VelkorTest::WriteHeif(img);
        // The reference: the packed picture through the sample-by-sample
        // transforms.
        Velkor::Heif::HeifFile file(bytes.data(), bytes.size());
        const Velkor::Heif::DecodePlan plan = Velkor::Heif::MakeDecodePlan(file, file.primaryItemId);
        const Picture reference =
            Velkor::Photo::detail::ApplyTransforms(Velkor::Photo::detail::ReconstructImage(plan, false), plan.transforms);
        for (unsigned threads : {1u, 5u}) {
            ExpectSameSamples(CopyToPicture(Decode(bytes, threads, true).picture), reference,
                              std::to_string(threads) + " threads");
        }
    }
}

TEST(ParallelDecode, TheProgramWritesTheSameFilesWithAnyThreadCount)
{
    TempDir dir;
    VelkorTest::TileEncoding enc;
    enc.bitDepth = 10;
    VelkorTest::HeifImage img = VelkorTest::MakeGridImage(170, 150, 64, 48, enc, dir.Path());
    img.transforms = {HeifTransform{HeifTransform::IROT, 1}, HeifTransform{HeifTransform::IMIR, 1}};
    const std::string in = dir.File("in.heic");
    VelkorTest::WriteFileBytes(in, VelkorTest::WriteHeif(img));
    // Without transforms, .y4m and .jpg files are written band by band as
    // the bands are decoded (with more than one thread); with them, from the
    // transformed rows.
    for (const char* ext : {"y4m", "png", "jpg", "plain.y4m", "plain.jpg"}) {
        const std::string options = std::string(ext).compare(0, 6, "plain.") == 0 ? " --no-transform" : "";
        std::string first;
        for (const char* threads : {"1", "3", "8"}) {
            const std::string out = dir.File(std::string("out_") + threads + "." + ext);
            RunResult r = RunShell(Quote(ToolPath()) + " decode --threads " + threads + options + " " + Quote(in) +
                                   " " + Quote(out));
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string bytes = Slurp(out);
            ASSERT_FALSE(bytes.empty());
            if (first.empty()) {
                first = bytes;
            } else {
                EXPECT_TRUE(bytes == first) << ext << " with " << threads << " threads";
            }
        }
    }
    for (const char* bad : {"0", "x", "1025"}) {
        EXPECT_EQ(RunShell(Quote(ToolPath()) + " decode --threads " + bad + " " + Quote(in) + " " +
                           Quote(dir.File("x.y4m")))
                      .status,
                  2)
            << bad;
    }
}

// A YUV4MPEG2 file is written band by band, the pieces of a band's columns
// straight from their decoders' pictures (one piece a row on one thread):
// the same bytes as the whole picture written to a pipe, with a last piece
// of odd width in 4:2:0 and in 4:2:2.
TEST(ParallelDecode, Y4MFilesWrittenInPiecesAreTheWholePicturesStream)
{
    TempDir dir;
    for (const char* chroma : {"420", "422"}) {
        for (uint32_t width : {170u, 171u}) {
            SCOPED_TRACE(std::string(chroma) + " " + std::to_string(width));
            VelkorTest::TileEncoding enc;
            enc.chroma = chroma;
            const std::string in = dir.File("in.heic");
            VelkorTest::WriteFileBytes(in, VelkorTest::WriteHeif(VelkorTest::MakeGridImage(width, 150, 64, 48, enc,
                                                                                          dir.Path())));
            RunResult whole = RunShell(Quote(ToolPath()) + " decode " + Quote(in) + " - --format y4m");
            ASSERT_EQ(whole.status, 0) << whole.err;
            ASSERT_FALSE(whole.out.empty());
            for (const char* threads : {"1", "2", "8"}) {
                const std::string out = dir.File(std::string("out_") + threads + ".y4m");
                RunResult r = RunShell(Quote(ToolPath()) + " decode --threads " + threads + " " + Quote(in) + " " +
                                       Quote(out));
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(Slurp(out) == whole.out) << threads << " threads";
            }
        }
    }
}

// A tile decodes to the same picture whichever decoder decodes it and
// whatever that decoder decoded before: the tiles of a row are shared out
// in pieces among decoders as the threads allow. Tiles coded as P pictures
// (which tiles must not be) predict from nothing of the tiles before them,
// and what a tile's cut slice leaves undecoded is the same in every case.
TEST(ParallelDecode, ATileIsTheSameWhicheverDecoderDecodesIt)
{
    TempDir dir;
    VelkorTest::TileEncoding enc;
    enc.interPredicted = true;
    VelkorTest::HeifImage img = VelkorTest::MakeGridImage(170, 150, 64, 48, enc, dir.Path());
    // Tile 5's last unit cut to half its payload, its length field with it.
    std::vector<uint8_t>& tile = img.stream.pictures.at(5);
    size_t last = 0;
    for (size_t at = 0; at + 4 <= tile.size();) {
        last = at;
        at += 4 + ((size_t(tile[at]) << 24) | (size_t(tile[at + 1]) << 16) | (size_t(tile[at + 2]) << 8) | tile[at + 3]);
    }
    const size_t payload = (tile.size() - last - 4) / 2;
    tile.resize(last + 4 + payload);
    for (int i = 0; i < 4; ++i) {
        tile[last + size_t(i)] = uint8_t(payload >> (24 - 8 * i));
    }
    const std::string in = dir.File("in.heic");
    VelkorTest::WriteFileBytes(in, VelkorTest::WriteHeif(img));
    for (const char* ext : {"y4m", "jpg", "png"}) {
        std::string first;
        for (const char* threads : {"1", "2", "3", "8"}) {
            const std::string out = dir.File(std::string("out_") + threads + "." + ext);
            RunResult r = RunShell(Quote(ToolPath()) + " decode --threads " + threads + " " + Quote(in) + " " +
                                   Quote(out));
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string bytes = Slurp(out);
            if (first.empty()) {
                first = bytes;
            } else {
                EXPECT_TRUE(bytes == first) << ext << " with " << threads << " threads";
            }
        }
    }
}

// A decode that fails leaves no output file, also when the bands before the
// failing one were already written.
TEST(ParallelDecode, AFailedDecodeLeavesNoFile)
{
    TempDir dir;
    VelkorTest::TileEncoding enc;
    VelkorTest::HeifImage img = VelkorTest::MakeGridImage(170, 150, 64, 48, enc, dir.Path());
    // The last tile's slice header names a PPS that does not exist (see
    // ToolFeatures.BadInputGivesOneLine).
    std::vector<uint8_t>& last = img.stream.pictures.back();
    last[6] = 0xC0;
    last[7] = 0x00;
    last[8] = 0x80;
    const std::string in = dir.File("damaged.heic");
    VelkorTest::WriteFileBytes(in, VelkorTest::WriteHeif(img));
    for (const char* out : {"d.y4m", "d.png"}) {
        for (const char* threads : {"1", "4"}) {
            RunResult r = RunShell(Quote(ToolPath()) + " decode --threads " + threads + " --no-transform " + Quote(in) +
                                   " " + Quote(dir.File(out)));
            EXPECT_EQ(r.status, 1) << out << " " << threads;
            EXPECT_NE(access(dir.File(out).c_str(), F_OK), 0) << out << " with " << threads << " threads is left";
        }
    }
}

TEST(ParallelDecode, ATileThatIsNotOneCodedPictureIsRefused)
{
    // The small grid's tiles 0 and 1 as the first tile's data: two
    // pictures in one tile. Then a tile of an access unit delimiter only:
    // no picture. The picture count comes out right (6 for 6 tiles), but
    // every later tile would land in the wrong cell.
    const VelkorTest::HeifImage& grid = SmallGrid();
    VelkorTest::HeifFixture f = SmallGridFixture();
    const std::vector<uint8_t> aud = {0, 0, 0, 3, 0x46, 0x01, 0x50};
    std::vector<uint8_t>& first = f.items[1].data;
    first.insert(first.end(), grid.stream.pictures[1].begin(), grid.stream.pictures[1].end());
    f.items[2].data = aud;
    const std::vector<uint8_t> bytes = f.Write();
    for (unsigned threads : {1u, 4u}) {
        try {
            Decode(bytes, threads, true);
            ADD_FAILURE() << "decoded with " << threads << " threads";
        } catch (const Velkor::Exception& e) {
            EXPECT_EQ(Velkor::GetDescription(e), "Grid tile 0 (item 2) is not one coded picture") << threads;
        }
    }
    // A picture cut short: its slice runs past the tile's data.
    f.items[1].data = grid.stream.pictures[0];
    f.items[1].data[3] += 1;
    f.items[2].data = grid.stream.pictures[1];
    const std::vector<uint8_t> cut = f.Write();
    try {
        Decode(cut, 4, true);
        ADD_FAILURE() << "decoded";
    } catch (const Velkor::Exception& e) {
        EXPECT_EQ(Velkor::GetDescription(e), "Grid tile 0 (item 2) is not one coded picture");
    }
}

} // namespace

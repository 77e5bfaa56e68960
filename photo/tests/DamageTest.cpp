// Damage in coded data that the decoders conceal is reported on the decoded
// image: what libavcodec finds and conceals (a slice header out of range),
// and, where the encoder recorded a decoded picture hash (MD5, CRC or
// checksum), slice data that decodes to another picture, which libavcodec
// decodes without a word. The picture is still given, as it was concealed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "Core/Exception.h"
#include "Heif/HeifDemuxer.h"
#include "decode.h"
#include "tool_test_util.h"

using namespace Velkor::Photo::detail;
using VelkorTest::FixtureItem;
using VelkorTest::HeifFixture;
using VelkorTest::TempDir;

namespace {

DecodedImage DecodeBytes(const std::vector<uint8_t>& bytes, unsigned threads)
{
    Velkor::Heif::HeifFile file(bytes.data(), bytes.size());
    WorkerPool pool(threads);
    return DecodeImage(Velkor::Heif::MakeDecodePlan(file, file.primaryItemId), true, false, pool);
}

// Offset of the n-th NAL unit's payload in a picture's length-prefixed
// (4-byte) data.
size_t NaluStart(const std::vector<uint8_t>& picture, size_t n)
{
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) {
        pos += 4 + ((size_t(picture[pos]) << 24) | (size_t(picture[pos + 1]) << 16) | (size_t(picture[pos + 2]) << 8) |
                    picture[pos + 3]);
    }
    return pos + 4;
}

// Flips bytes in the middle of the first slice's data.
void DamageSliceData(std::vector<uint8_t>& picture)
{
    const size_t start = NaluStart(picture, 0);
    const size_t size = NaluStart(picture, 1) - 4 - start;
    for (size_t i = start + size / 2; i < start + size / 2 + 4; ++i) {
        picture[i] ^= 0x5A;
    }
}

} // namespace

// A grid whose tiles carry decoded picture hashes of each kind, at 8 and
// 10 bits: clean tiles agree with their hashes (the hashes are those of
// x265), and a tile whose slice data is damaged is named, on one thread
// and in bands on several.
TEST(Damage, TilesThatDoNotMatchTheirPictureHashAreReported)
{
    TempDir dir;
    for (int hash : {1, 2, 3}) {
        for (int depth : {8, 10}) {
            SCOPED_TRACE("hash " + std::to_string(hash) + ", " + std::to_string(depth) + " bits");
            VelkorTest::TileEncoding enc;
            enc.hash = hash;
            enc.bitDepth = depth;
            VelkorTest::HeifImage img = VelkorTest::MakeGridImage(176, 80, 64, 48, enc, dir.Path());
            ASSERT_GT(img.stream.pictures[4].size(), NaluStart(img.stream.pictures[4], 1)) << "no SEI after the slice";
            for (unsigned threads : {1u, 3u}) {
                const DecodedImage clean = DecodeBytes(VelkorTest::WriteHeif(img), threads);
                EXPECT_FALSE(clean.damaged);
                EXPECT_TRUE(clean.warnings.empty()) << clean.warnings.front();
            }
            VelkorTest::HeifImage damaged = img;
            DamageSliceData(damaged.stream.pictures[4]);
            for (unsigned threads : {1u, 3u}) {
                const DecodedImage image = DecodeBytes(VelkorTest::WriteHeif(damaged), threads);
                EXPECT_TRUE(image.damaged);
                ASSERT_EQ(image.warnings.size(), 1u);
                // Tile 4 of the grid is its item 6 (the grid is item 1).
                EXPECT_EQ(image.warnings[0], "Grid tile 4 (item 6) is damaged: it does not decode to the picture its "
                                             "encoder recorded (the picture hash in its data)");
                EXPECT_EQ(image.picture.width, 176u);
            }
        }
    }
}

// A second slice segment that also says it begins the picture: libavcodec
// skips it and shows the picture without it, which the decoder marks; as a
// single image, and in a 'pred' chain for the picture predicted from the
// damaged one. (Inside a grid such a tile is refused before decoding: its
// data is not one coded picture.)
TEST(Damage, WhatLibavcodecConcealsIsReported)
{
    TempDir dir;
    VelkorTest::TileEncoding enc;
    enc.slices = 2;
    enc.interPredicted = true;
    VelkorTest::HevcPictures chain = VelkorTest::EncodeTiles(128, 48, 64, 48, 1, 2, enc, dir.Path());
    ASSERT_LT(NaluStart(chain.pictures[0], 1) + 2, chain.pictures[0].size());
    chain.pictures[0][NaluStart(chain.pictures[0], 1) + 2] |= 0x80; // first_slice_segment_in_pic_flag

    HeifFixture single;
    single.items = {VelkorTest::CodedItem(single, 1, chain, 0, 64, 48)};
    const DecodedImage one = DecodeBytes(single.Write(), 1);
    EXPECT_TRUE(one.damaged);
    ASSERT_EQ(one.warnings.size(), 1u);
    EXPECT_EQ(one.warnings[0], "Item 1 is damaged: libavcodec found errors in its coded data and concealed them");
    EXPECT_EQ(one.picture.width, 64u);

    HeifFixture pred;
    pred.items = {VelkorTest::CodedItem(pred, 1, chain, 0, 64, 48), VelkorTest::CodedItem(pred, 2, chain, 1, 64, 48)};
    pred.items[0].hidden = true;
    pred.items[1].references = {{"pred", {1}}};
    pred.primary = 2;
    const DecodedImage predicted = DecodeBytes(pred.Write(), 1);
    EXPECT_TRUE(predicted.damaged);
    ASSERT_EQ(predicted.warnings.size(), 1u);
    EXPECT_EQ(predicted.warnings[0], "Item 2 is predicted from a picture that is damaged: libavcodec found errors in "
                                     "its coded data and concealed them");
}

// Real files of other encoders are not reported as damaged.
TEST(Damage, RealFilesAreNotReportedDamaged)
{
    const char* corpus = std::getenv("VELKOR_CORPUS");
    if (corpus == nullptr || *corpus == '\0') {
        GTEST_SKIP() << "VELKOR_CORPUS not set";
    }
    size_t decoded = 0;
    for (const char* name : {"C002.heic", "C007.heic", "C013.heic", "C024.heic", "C025.heic", "C034.heic", "C052.heic",
                             "RGBA_12__29x100.heif"}) {
        const std::string path = std::string(corpus) + "/" + name;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            continue;
        }
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Velkor::Heif::HeifFile file(bytes.data(), bytes.size());
        WorkerPool pool(2);
        for (uint32_t id : file.GetTopLevelImages()) {
            const DecodedImage image = DecodeImage(Velkor::Heif::MakeDecodePlan(file, id), true, true, pool);
            EXPECT_FALSE(image.damaged) << name << " item " << id << ": " << image.warnings.front();
            ++decoded;
        }
    }
    if (decoded == 0) {
        GTEST_SKIP() << "no corpus files in " << corpus;
    }
}

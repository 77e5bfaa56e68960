/*
 * These tests follow payload bytes through the wrappers around FFmpeg's reference-counted buffers.
 * Bytes enter as a blob or as an AVPacket, the packet is handed to DataPacketFF, and its payload
 * comes out again as a blob on the same buffer. Pointer comparisons and reference counts show
 * where memory is shared and where it is copied. Sizes too large to allocate give null, while a
 * view that leaves its buffer throws. New allocations carry zeroed input padding after the
 * payload, which is not counted in their size.
 */
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
}

#include "Core/Exception.h"
#include "Core/Rescale.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataPacket.h"

namespace {

using namespace Velkor;
using namespace Velkor::Proc;

// Gives true for a size of 0. The callers pass ranges that reach into the padding, so the padding
// must really be allocated for the read to be valid.
bool AllZero(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(BlobTest, CreateBySizeIsZeroFilledAndPadded)
{
    for (size_t size : {size_t{0}, size_t{1}, size_t{1000}}) {
        SP<IBlob> blob = BlobFF::Create(size);
        ASSERT_TRUE(blob);
        EXPECT_EQ(blob->GetSize(), size);
        // Even a blob of size 0 has a data pointer, because the padding alone makes the allocation
        // non-empty.
        ASSERT_NE(blob->GetData(), nullptr);
        // The input padding after the payload is part of the allocation and zero.
        EXPECT_TRUE(AllZero(blob->GetData(), size + AV_INPUT_BUFFER_PADDING_SIZE));
    }
    EXPECT_FALSE(BlobFF::Create(SIZE_MAX));
    // This is the smallest size whose sum with the padding wraps round to 0. Without an overflow
    // check a tiny buffer would be allocated for a huge blob.
    EXPECT_FALSE(BlobFF::Create(SIZE_MAX - AV_INPUT_BUFFER_PADDING_SIZE + 1));
}

TEST(BlobTest, CreateFromBytesCopies)
{
    std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    SP<IBlob> blob = BlobFF::Create(bytes.data(), bytes.size());
    ASSERT_TRUE(blob);
    // Changing the caller's bytes after the call tells a copy from a view: the blob must still
    // begin with 1.
    bytes[0] = 99;
    ASSERT_EQ(blob->GetSize(), 5u);
    EXPECT_EQ(std::vector<uint8_t>(blob->GetData(), blob->GetData() + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_NE(blob->GetData(), bytes.data());
    const SP<const IBlob> constBlob = blob;
    EXPECT_EQ(constBlob->GetData(), blob->GetData());

    // A null pointer is accepted when there is nothing to copy, but with a size of 3 it throws.
    SP<IBlob> empty = BlobFF::Create(nullptr, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->GetSize(), 0u);
    EXPECT_THROW(BlobFF::Create(nullptr, 3), Exception);
}

TEST(BlobTest, ViewSharesTheBufferAndHoldsAReference)
{
    AVBufferRef* buffer = av_buffer_allocz(64);
    ASSERT_NE(buffer, nullptr);
    {
        SP<IBlob> view = BlobFF::Create(buffer, buffer->data + 10, 20);
        ASSERT_TRUE(view);
        // The view takes a reference of its own next to the caller's, which is what keeps the
        // memory alive once the caller lets go.
        EXPECT_EQ(av_buffer_get_ref_count(buffer), 2);
        EXPECT_EQ(view->GetData(), buffer->data + 10);
        EXPECT_EQ(view->GetSize(), 20u);
        view->GetData()[0] = 0xAB;
        EXPECT_EQ(buffer->data[10], 0xAB);

        // The view outlives the caller's reference.
        av_buffer_unref(&buffer);
        EXPECT_EQ(view->GetData()[0], 0xAB);
        // av_buffer_unref set the pointer to null, so a second buffer is allocated for the bounds
        // checks below. The view still refers to the first one.
        buffer = av_buffer_allocz(64);
        ASSERT_NE(buffer, nullptr);
    }
    EXPECT_EQ(av_buffer_get_ref_count(buffer), 1);

    // The whole buffer and an empty view at its end are inside; one byte more is not.
    EXPECT_TRUE(BlobFF::Create(buffer, buffer->data, 64));
    // The bound is offset + size <= 64, so 64 + 0 fits while 1 + 64 = 65 does not.
    EXPECT_TRUE(BlobFF::Create(buffer, buffer->data + 64, 0));
    EXPECT_THROW(BlobFF::Create(buffer, buffer->data + 1, 64), Exception);
    // 63 + SIZE_MAX wraps round to 62, which a check on the plain sum would accept. The size has
    // to be compared with the space left after the offset.
    EXPECT_THROW(BlobFF::Create(buffer, buffer->data + 63, SIZE_MAX), Exception);
    uint8_t outside[4] = {};
    EXPECT_THROW(BlobFF::Create(buffer, outside, 4), Exception);
    // Without a buffer there is nothing to hold a reference to, and this gives null rather than an
    // exception.
    EXPECT_FALSE(BlobFF::Create(nullptr, outside, 4));
    av_buffer_unref(&buffer);
}

TEST(PacketTest, CreatePacketHasExactSizeAndZeroPadding)
{
    for (size_t size : {size_t{0}, size_t{7}, size_t{4096}}) {
        AVPacket* packet = CreatePacket(size);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(static_cast<size_t>(packet->size), size);
        ASSERT_NE(packet->data, nullptr);
        ASSERT_NE(packet->buf, nullptr);
        EXPECT_TRUE(AllZero(packet->data + size, AV_INPUT_BUFFER_PADDING_SIZE));
        av_packet_free(&packet);
    }
    // Sizes an AVPacket cannot hold (its size is an int, padding included).
    EXPECT_EQ(CreatePacket(static_cast<size_t>(INT_MAX) + 1), nullptr);
    EXPECT_EQ(CreatePacket(SIZE_MAX), nullptr);
    // INT_MAX fits the size field by itself, but not together with the padding, so it is refused
    // as well.
    EXPECT_EQ(CreatePacket(static_cast<size_t>(INT_MAX)), nullptr);
}

TEST(PacketTest, WrapperOwnsPacketAndTakesTheGivenTimes)
{
    AVPacket* packet = CreatePacket(4);
    ASSERT_NE(packet, nullptr);
    // The length is given explicitly because the bytes begin with zeros, which a string function
    // would take as the end.
    std::memcpy(packet->data, "\x00\x00\x01\x26", 4);
    // These times are placeholders that Create must replace with the ones it is given.
    packet->pts = 1;
    packet->dts = 2;
    packet->duration = 3;

    // The wrapper takes over the packet, so the test does not free it. The raw pointer stays
    // usable below only because the wrapper is still alive.
    SP<IDataPacket> wrapped = DataPacketFF::Create(packet, MEDIA_TYPE_VIDEO, 400000, NO_TIME, 40000);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->GetAVPacket(), packet);
    EXPECT_EQ(wrapped->GetMediaType(), MEDIA_TYPE_VIDEO);
    EXPECT_EQ(wrapped->GetPTS(), 400000);
    EXPECT_EQ(wrapped->GetDTS(), NO_TIME);
    EXPECT_EQ(wrapped->GetDuration(), 40000);
    // The times live in the AVPacket itself.
    EXPECT_EQ(packet->pts, 400000);
    // An absent time is stored in the packet as FFmpeg's own marker, so libavcodec sees it as
    // missing too.
    EXPECT_EQ(packet->dts, AV_NOPTS_VALUE);
    EXPECT_EQ(packet->duration, 40000);
    EXPECT_EQ(wrapped->GetSize(), 4);
    EXPECT_FALSE(wrapped->IsKeyFrame());
    // The flag is changed on the raw packet after wrapping, which shows that IsKeyFrame reads the
    // packet and not a value saved at creation.
    packet->flags |= AV_PKT_FLAG_KEY;
    EXPECT_TRUE(wrapped->IsKeyFrame());

    EXPECT_THROW(DataPacketFF::Create(nullptr, MEDIA_TYPE_VIDEO, 0, 0, 0), Exception);
}

TEST(PacketTest, BlobSharesThePayloadAndOutlivesThePacket)
{
    AVPacket* packet = CreatePacket(3);
    ASSERT_NE(packet, nullptr);
    std::memcpy(packet->data, "abc", 3);
    SP<IDataPacket> wrapped = DataPacketFF::Create(packet, MEDIA_TYPE_VIDEO, 0, 0, 0);
    ASSERT_TRUE(wrapped);

    const SP<const IDataPacket> constPacket = wrapped;
    // GetBlob can be called on a const packet, yet the blob it returns is writable and changes the
    // packet's own bytes.
    SP<IBlob> blob = constPacket->GetBlob();
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->GetData(), packet->data);
    EXPECT_EQ(blob->GetSize(), 3u);
    EXPECT_EQ(av_buffer_get_ref_count(packet->buf), 2);
    blob->GetData()[1] = 'X';
    EXPECT_EQ(packet->data[1], 'X');

    wrapped.reset();
    EXPECT_EQ(std::memcmp(blob->GetData(), "aXc", 3), 0);
}

TEST(PacketTest, PayloadWithoutBufferIsMadeReferenceCounted)
{
    // This array belongs to no AVBufferRef, so a blob could not hold a reference to it. Create
    // therefore has to move the payload into a counted buffer, which is why the data pointer
    // changes while the bytes stay equal.
    static uint8_t external[5] = {9, 8, 7, 6, 5};
    AVPacket* packet = av_packet_alloc();
    ASSERT_NE(packet, nullptr);
    packet->data = external;
    packet->size = 5;

    SP<IDataPacket> wrapped = DataPacketFF::Create(packet, MEDIA_TYPE_VIDEO, 0, 0, 0);
    ASSERT_TRUE(wrapped);
    ASSERT_NE(packet->buf, nullptr);
    EXPECT_NE(packet->data, external);
    SP<IBlob> blob = wrapped->GetBlob();
    ASSERT_TRUE(blob);
    ASSERT_EQ(blob->GetSize(), 5u);
    EXPECT_EQ(std::memcmp(blob->GetData(), external, 5), 0);

    // An empty packet still gives a (zero-sized) blob.
    SP<IDataPacket> empty = DataPacketFF::Create(av_packet_alloc(), MEDIA_TYPE_VIDEO, 0, 0, 0);
    ASSERT_TRUE(empty);
    // A packet fresh from av_packet_alloc has neither data nor buffer, so this also covers the
    // path without a payload to copy.
    EXPECT_EQ(empty->GetSize(), 0);
    SP<IBlob> emptyBlob = empty->GetBlob();
    ASSERT_TRUE(emptyBlob);
    EXPECT_EQ(emptyBlob->GetSize(), 0u);

    // A size libavcodec cannot copy is refused, not wrapped as null; the
    // packet is freed (the leak checker sees it).
    for (int size : {-1, INT_MAX - 1}) {
        AVPacket* bad = av_packet_alloc();
        ASSERT_NE(bad, nullptr);
        bad->data = external;
        // A negative size is meaningless, and INT_MAX - 1 plus the padding no longer fits an int.
        // The array holds only 5 bytes, so the refusal must come before anything is read from it.
        bad->size = size;
        EXPECT_THROW(DataPacketFF::Create(bad, MEDIA_TYPE_VIDEO, 0, 0, 0), Exception) << size;
    }
}

TEST(PacketTest, PropertiesCopyToABuiltPacket)
{
    // How the module builds packets: a new payload, the source's properties.
    AVPacket* source = CreatePacket(8);
    ASSERT_NE(source, nullptr);
    source->flags = AV_PKT_FLAG_KEY;
    source->pos = 1234;
    // Side data is stored apart from the payload, so copying it has to be checked separately from
    // flags and times.
    uint8_t* side = av_packet_new_side_data(source, AV_PKT_DATA_NEW_EXTRADATA, 2);
    ASSERT_NE(side, nullptr);
    side[0] = 0x42;
    side[1] = 0x43;
    SP<IDataPacket> sourcePacket = DataPacketFF::Create(source, MEDIA_TYPE_VIDEO, 10, 9, 1);
    ASSERT_TRUE(sourcePacket);

    AVPacket* built = CreatePacket(2);
    ASSERT_NE(built, nullptr);
    // av_packet_copy_props takes over flags, times, position and side data but leaves the payload
    // alone, so the built packet keeps its 2 bytes instead of the source's 8. Create then writes
    // the times it is given, here the same 10, 9 and 1.
    ASSERT_EQ(av_packet_copy_props(built, sourcePacket->GetAVPacket()), 0);
    SP<IDataPacket> builtPacket = DataPacketFF::Create(built, MEDIA_TYPE_VIDEO, sourcePacket->GetPTS(),
                                                       sourcePacket->GetDTS(), sourcePacket->GetDuration());
    ASSERT_TRUE(builtPacket);
    EXPECT_TRUE(builtPacket->IsKeyFrame());
    EXPECT_EQ(builtPacket->GetSize(), 2);
    EXPECT_EQ(builtPacket->GetPTS(), 10);
    EXPECT_EQ(builtPacket->GetDTS(), 9);
    EXPECT_EQ(builtPacket->GetDuration(), 1);
    size_t sideSize = 0;
    const uint8_t* copiedSide =
        av_packet_get_side_data(builtPacket->GetAVPacket(), AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
    ASSERT_NE(copiedSide, nullptr);
    ASSERT_EQ(sideSize, 2u);
    EXPECT_EQ(copiedSide[0], 0x42);
    EXPECT_NE(copiedSide, side); // a copy, not the source's side data
}

} // namespace

// Plane rotations and mirrors against a sample-by-sample reference, on odd
// sizes, 8- and 16-bit, with padded rows; the picture-level forms against
// the tool's existing transforms.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "plane_ops.h"
#include "transforms.h"

using namespace Velkor::Photo::detail;

namespace {

// Checks plane rotation and mirroring by computing, for an output position, which source sample
// belongs there and comparing the two. TestPlane owns a padded buffer and lends it to the calls
// under test through In and Out, while Get and Set address samples by column and row. Filled
// planes act as sources; unfilled ones start as 0xA5 throughout, so a stray write past a row's
// samples shows up in the padding. The picture test instead takes its expected results from Rotate
// and Mirror, run on the same input.
struct TestPlane {
    uint32_t width, height;
    int bps;
    size_t stride;
    // Must stay declared after stride: members initialise in declaration order, and the buffer
    // size is computed from stride.
    std::vector<uint8_t> bytes;

    TestPlane(uint32_t w, uint32_t h, int b, size_t padding, bool fill)
        : width(w), height(h), bps(b), stride(size_t(w) * size_t(b) + padding), bytes(stride * h, 0xA5)
    {
        if (fill) {
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t x = 0; x < w; ++x) {
                    // The factors 1009 and 7 are odd, so at the sizes used here no value repeats
                    // within a row or a column and a misplaced sample is noticed. For x = 2, y = 1
                    // the sum is 1036, stored as 1036 in 16 bits and as 12 in 8 bits.
                    Set(x, y, (y * 1009 + x * 7 + 13) & (b == 1 ? 0xFF : 0xFFFF));
                }
            }
        }
    }
    uint32_t Get(uint32_t x, uint32_t y) const
    {
        // Zeroed first because an 8-bit read copies one byte and leaves the other as it was. A bps
        // above 2 would overrun this variable.
        uint16_t v = 0;
        std::memcpy(&v, &bytes[y * stride + x * size_t(bps)], size_t(bps));
        return v;
    }
    void Set(uint32_t x, uint32_t y, uint32_t v)
    {
        uint16_t s = uint16_t(v);
        std::memcpy(&bytes[y * stride + x * size_t(bps)], &s, size_t(bps));
    }
    // Both views borrow the vector's memory, so the TestPlane has to outlive them.
    ConstPlaneRef In() const { return ConstPlaneRef{bytes.data(), stride, width, height}; }
    PlaneRef Out() { return PlaneRef{bytes.data(), stride, width, height}; }
};

// The source sample of output (x, y) for a turn anticlockwise, as
// ISO/IEC 23008-12 irot defines it.
void RotatedSource(unsigned turns, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t& sx, uint32_t& sy)
{
    switch (turns & 3) {
    case 0: sx = x; sy = y; break;
    // w and h are the source's size, so here x runs below h and y below w. For a 17x5 source,
    // output (0, 0) reads source (16, 0): the top right corner moves to the top left.
    case 1: sx = w - 1 - y; sy = x; break;
    case 2: sx = w - 1 - x; sy = h - 1 - y; break;
    default: sx = y; sy = h - 1 - x; break;
    }
}

// Padding bytes after each row of a destination stay as they were.
void ExpectPaddingUntouched(const TestPlane& p)
{
    for (uint32_t y = 0; y < p.height; ++y) {
        for (size_t i = size_t(p.width) * size_t(p.bps); i < p.stride; ++i) {
            // A failed ASSERT leaves only this helper; the calling test carries on with its next
            // case.
            ASSERT_EQ(p.bytes[y * p.stride + i], 0xA5) << "padding of row " << y;
        }
    }
}

struct Size {
    uint32_t w, h;
};
// Single-row and single-column planes sit beside sizes just past a power of two, such as 17, 33
// and 130, which leave a remainder for code working in blocks.
const Size kSizes[] = {{1, 1}, {1, 7}, {9, 1}, {17, 5}, {33, 31}, {130, 67}};

} // namespace

TEST(PlaneOps, RotateMatchesReference)
{
    for (int bps : {1, 2}) {
        for (const Size& s : kSizes) {
            for (unsigned turns = 0; turns < 4; ++turns) {
                SCOPED_TRACE(std::to_string(bps * 8) + "-bit " + std::to_string(s.w) + "x" + std::to_string(s.h) +
                             " turns " + std::to_string(turns));
                // Source and destination get different padding, 6 and 4 bytes, so mixing up the
                // two strides gives wrong samples. Both are even, which keeps 16-bit rows aligned.
                TestPlane src(s.w, s.h, bps, 6, true);
                bool swap = turns % 2 == 1;
                // Odd turns exchange the sides: a 17x5 source needs a 5x17 destination.
                TestPlane dst(swap ? s.h : s.w, swap ? s.w : s.h, bps, 4, false);
                RotatePlane(src.In(), dst.Out(), bps, turns);
                for (uint32_t y = 0; y < dst.height; ++y) {
                    for (uint32_t x = 0; x < dst.width; ++x) {
                        uint32_t sx, sy;
                        RotatedSource(turns, x, y, s.w, s.h, sx, sy);
                        ASSERT_EQ(dst.Get(x, y), src.Get(sx, sy)) << "at " << x << "," << y;
                    }
                }
                ExpectPaddingUntouched(dst);
            }
        }
    }
}

TEST(PlaneOps, MirrorMatchesReferenceInPlaceAndNot)
{
    for (int bps : {1, 2}) {
        for (const Size& s : kSizes) {
            for (unsigned axis : {0u, 1u}) {
                for (bool inPlace : {false, true}) {
                    SCOPED_TRACE(std::to_string(bps * 8) + "-bit " + std::to_string(s.w) + "x" +
                                 std::to_string(s.h) + " axis " + std::to_string(axis) +
                                 (inPlace ? " in place" : ""));
                    // Kept const as the reference, since an in-place mirror overwrites its own
                    // input; dst is then a separate copy, padding included.
                    const TestPlane src(s.w, s.h, bps, 6, true);
                    TestPlane dst = inPlace ? src : TestPlane(s.w, s.h, bps, 2, false);
                    MirrorPlane(inPlace ? dst.In() : src.In(), dst.Out(), bps, axis);
                    for (uint32_t y = 0; y < s.h; ++y) {
                        for (uint32_t x = 0; x < s.w; ++x) {
                            // Axis 0 reverses columns and axis 1 reverses rows. At width 17,
                            // output column 0 reads column 16 and column 8 stays put.
                            uint32_t sx = axis == 0 ? s.w - 1 - x : x, sy = axis == 0 ? y : s.h - 1 - y;
                            ASSERT_EQ(dst.Get(x, y), src.Get(sx, sy)) << "at " << x << "," << y;
                        }
                    }
                    ExpectPaddingUntouched(dst);
                }
            }
        }
    }
}

TEST(PlaneOps, BadArguments)
{
    // b has the size of a after a quarter turn, c the size of a itself.
    TestPlane a(8, 6, 1, 0, true), b(6, 8, 1, 0, false), c(8, 6, 1, 0, false);
    EXPECT_ANY_THROW(RotatePlane(a.In(), c.Out(), 1, 1)); // not the rotated size
    EXPECT_ANY_THROW(RotatePlane(a.In(), b.Out(), 3, 1)); // sample size
    // Size and stride fit a quarter turn of a, leaving the shared memory as the reason to refuse.
    EXPECT_ANY_THROW(RotatePlane(a.In(), PlaneRef{a.bytes.data(), 6, 6, 8}, 1, 1)); // overlapping
    EXPECT_ANY_THROW(MirrorPlane(a.In(), b.Out(), 1, 0));    // other size
    EXPECT_ANY_THROW(MirrorPlane(a.In(), c.Out(), 1, 2));    // axis
    EXPECT_ANY_THROW(MirrorPlane(ConstPlaneRef{a.bytes.data(), 7, 8, 6}, c.Out(), 1, 0)); // stride below the width
    EXPECT_ANY_THROW(MirrorPlane(ConstPlaneRef{a.bytes.data() + 1, 16, 8, 3}, c.Out(), 2, 0)); // misaligned
    EXPECT_ANY_THROW(MirrorPlane(ConstPlaneRef{a.bytes.data() + 8, 8, 8, 5}, c.Out(), 1, 1)); // shifted overlap
}

// The picture forms give what the tool's transforms give, for every chroma
// layout and odd sizes, and a zero turn keeps the same buffers.
TEST(PlaneOps, PicturesMatchTheToolsTransforms)
{
    const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV444P,
                                     AV_PIX_FMT_GRAY8, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV444P12LE};
    for (AVPixelFormat format : formats) {
        Picture pic = MakePicture(format, 37, 23);
        pic.colorRange = AVCOL_RANGE_JPEG;
        pic.colorSpace = AVCOL_SPC_BT709;
        for (int p = 0; p < pic.planeCount; ++p) {
            for (size_t i = 0; i < pic.planes[p].data.size(); ++i) {
                // The plane index enters the pattern so that swapped planes do not compare equal.
                pic.planes[p].data[i] = uint8_t(i * 13 + p * 101 + i / 37);
            }
            if (pic.bytesPerSample == 2) {
                // Odd offsets hold the high bytes of little-endian samples; clearing their top
                // four bits keeps values within 0x0FFF, the 12-bit maximum.
                for (size_t i = 1; i < pic.planes[p].data.size(); i += 2) {
                    pic.planes[p].data[i] &= 0x0F;
                }
            }
        }
        for (unsigned turns = 0; turns < 4; ++turns) {
            SCOPED_TRACE(std::string("format ") + std::to_string(int(format)) + " turns " + std::to_string(turns));
            // A quarter turn swaps the chroma subsampling directions. 4:2:2 halves chroma only
            // horizontally, so the turned planes would no longer fit the format, and an exception
            // is expected.
            if (turns % 2 == 1 && pic.log2ChromaW != pic.log2ChromaH) {
                EXPECT_ANY_THROW(RotatePicture(Picture(pic), turns));
                continue;
            }
            Picture expected = Rotate(pic, turns);
            // Works on a temporary copy, so pic stays intact for the remaining turns and modes.
            Picture actual = RotatePicture(Picture(pic), turns);
            EXPECT_EQ(actual.width, expected.width);
            EXPECT_EQ(actual.height, expected.height);
            EXPECT_EQ(actual.colorRange, expected.colorRange);
            EXPECT_EQ(actual.colorSpace, expected.colorSpace);
            for (int p = 0; p < pic.planeCount; ++p) {
                EXPECT_EQ(actual.planes[p].width, expected.planes[p].width);
                EXPECT_TRUE(actual.planes[p].data == expected.planes[p].data) << "plane " << p;
            }
        }
        for (unsigned mode : {0u, 1u}) {
            Picture expected = Mirror(pic, mode);
            Picture actual = MirrorPicture(Picture(pic), mode);
            for (int p = 0; p < pic.planeCount; ++p) {
                EXPECT_TRUE(actual.planes[p].data == expected.planes[p].data) << "mode " << mode << " plane " << p;
            }
        }
    }
    Picture pic = MakePicture(AV_PIX_FMT_YUV420P, 64, 32);
    // The address is taken before the move, to be compared afterwards.
    const uint8_t* luma = pic.planes[0].data.data();
    // Four turns make a full circle and count as zero. The picture is moved in because a copy
    // would have its own buffer and the address check would fail.
    Picture same = RotatePicture(std::move(pic), 4);
    EXPECT_EQ(same.planes[0].data.data(), luma);
}

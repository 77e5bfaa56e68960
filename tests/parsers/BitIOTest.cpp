#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "Core/BitIO.h"
#include "Core/Exception.h"
#include "ParsersTestUtil.h"

using namespace Velkor;
using namespace Velkor::Core;
using ParsersTest::Bytes;
using ParsersTest::Hex;

namespace {

const char* const kEnded = "Bit stream ended before the requested bits";

// Bit i (0 = most significant bit of byte 0) of a buffer, the oracle for the reader.
uint64_t BitsAt(const Bytes& b, uint64_t first, unsigned count)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t bit = first + i;
        v = (v << 1) | ((b[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return v;
}

// An input that hands out at most one byte per Read, as a stream or socket
// might: the reader must not assume that Read fills its request.
class TrickleInput : public IDataInput {
public:
    explicit TrickleInput(Bytes bytes) : m_bytes(std::move(bytes)) {}
    size_t Read(uint8_t* buffer, size_t size) override
    {
        if (size == 0 || m_pos == m_bytes.size()) {
            return 0;
        }
        buffer[0] = m_bytes[m_pos++];
        return 1;
    }
    uint64_t GetRemaining() const override { return m_bytes.size() - m_pos; }

private:
    Bytes m_bytes;
    size_t m_pos = 0;
};

// An input that fills every request, like DataInputMemory, but through the
// virtual interface: the reader's general path, to compare its in-place
// memory path with.
class WholeInput : public IDataInput {
public:
    explicit WholeInput(Bytes bytes) : m_bytes(std::move(bytes)) {}
    size_t Read(uint8_t* buffer, size_t size) override
    {
        const size_t n = std::min(size, m_bytes.size() - m_pos);
        std::copy(m_bytes.begin() + static_cast<long>(m_pos), m_bytes.begin() + static_cast<long>(m_pos + n), buffer);
        m_pos += n;
        return n;
    }
    uint64_t GetRemaining() const override { return m_bytes.size() - m_pos; }

private:
    Bytes m_bytes;
    size_t m_pos = 0;
};

std::string ThrownDescription(DataBitInput& in, unsigned long long n)
{
    try {
        in.ReadBits(n);
    } catch (const Exception& e) {
        return GetDescription(e);
    }
    return "no exception";
}

} // namespace

TEST(DataInputMemory, ReadsInPlaceAndCountsRemaining)
{
    const Bytes data = Hex("01 02 03 04 05");
    auto in = DataInputMemory::Create(data.data(), data.size());
    const auto* memory = dynamic_cast<const DataInputMemory*>(in.get());
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory->GetData(), data.data());
    uint8_t buf[8] = {};
    EXPECT_EQ(in->Read(buf, 3), 3u);
    EXPECT_EQ(Bytes(buf, buf + 3), Hex("01 02 03"));
    EXPECT_EQ(in->GetRemaining(), 2u);
    EXPECT_EQ(in->Read(buf, 8), 2u);
    EXPECT_EQ(Bytes(buf, buf + 2), Hex("04 05"));
    EXPECT_EQ(in->Read(buf, 8), 0u);
    EXPECT_EQ(in->GetRemaining(), 0u);
    EXPECT_EQ(memory->GetPosition(), 5u);

    auto empty = DataInputMemory::Create(nullptr, 0);
    EXPECT_EQ(empty->Read(buf, 8), 0u);
    EXPECT_THROW(DataInputMemory::Create(nullptr, 1), Exception);
}

// Fixed sequences of widths, the values checked against a bit-by-bit oracle;
// widths are chosen to start and end inside bytes and to straddle the refill
// of the reader's 64-bit cache.
TEST(DataBitInput, ReadsSequencesOfWidthsMostSignificantFirst)
{
    Bytes data(40);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 37 + 0xA5);
    }
    const std::vector<std::vector<unsigned>> sequences = {
        {1, 7, 32, 64, 88},        // the widths the parsers use
        {3, 64, 64, 5},            // 64 bits starting inside a byte
        {63, 2, 63},               // crossing the cache boundary by one bit
        {0, 8, 0, 16, 0, 24, 0},   // 0 reads nothing between byte reads
        {5, 11, 13, 17, 19, 23, 29, 31, 37, 41}, // odd widths everywhere
        {100, 1, 64},              // a skip longer than the cache
        {9, 70, 7},                // a skip partly served by the cache
    };
    for (const auto& widths : sequences) {
        auto in = DataInputMemory::Create(data.data(), data.size());
        DataBitInput bits(in);
        uint64_t pos = 0;
        for (unsigned n : widths) {
            const uint64_t value = bits.ReadBits(n);
            // Wider reads return the last 64 of the bits they pass over.
            const uint64_t first = n > 64 ? pos + n - 64 : pos;
            const unsigned count = n > 64 ? 64 : n;
            EXPECT_EQ(value, BitsAt(data, first, count)) << "width " << n << " at bit " << pos;
            pos += n;
            EXPECT_EQ(bits.GetBitPosition(), pos);
            EXPECT_EQ(bits.GetBitsLeft(), data.size() * 8 - pos);
        }
    }
}

TEST(DataBitInput, HandValues)
{
    const Bytes data = Hex("A5 3C FF 00 81");
    auto in = DataInputMemory::Create(data.data(), data.size());
    DataBitInput bits(in);
    EXPECT_EQ(bits.ReadBits(1), 1u);
    EXPECT_EQ(bits.ReadBits(7), 0x25u);
    EXPECT_EQ(bits.ReadBits(4), 0x3u);
    EXPECT_EQ(bits.ReadBits(12), 0xCFFu);
    EXPECT_EQ(bits.ReadBits(16), 0x0081u);
    EXPECT_FALSE(bits.HasMoreBits());
    EXPECT_EQ(bits.ReadBits(0), 0u);
}

// Random widths over a one-byte-at-a-time input: the cache logic must not
// depend on Read delivering what was asked.
TEST(DataBitInput, RandomWidthsOverTrickleInput)
{
    std::mt19937 rng(12345);
    Bytes data(512);
    for (auto& b : data) {
        b = static_cast<uint8_t>(rng());
    }
    SP<IDataInput> in(new TrickleInput(data));
    DataBitInput bits(in);
    uint64_t pos = 0;
    while (true) {
        const unsigned n = rng() % 100;
        if (pos + n > data.size() * 8) {
            EXPECT_EQ(ThrownDescription(bits, n), kEnded);
            break;
        }
        const uint64_t value = bits.ReadBits(n);
        const uint64_t first = n > 64 ? pos + n - 64 : pos;
        ASSERT_EQ(value, BitsAt(data, first, n > 64 ? 64 : n)) << "width " << n << " at bit " << pos;
        pos += n;
    }
    EXPECT_EQ(bits.GetBitPosition(), pos);
}

// A read past the end throws and consumes nothing, whether the missing bits
// would have come from the cache, the input or a skip; the same reader then
// still delivers the bits that are there.
TEST(DataBitInput, PastTheEndThrowsAndConsumesNothing)
{
    const Bytes data = Hex("12 34 56 78 9A BC DE F0 11 22");
    struct Row {
        unsigned before; // bits read first
        unsigned tooMany;
    };
    for (const Row& row : {Row{0, 81}, Row{3, 78}, Row{60, 21}, Row{72, 9}, Row{80, 1}, Row{0, 200}, Row{5, 76}}) {
        auto in = DataInputMemory::Create(data.data(), data.size());
        DataBitInput bits(in);
        bits.ReadBits(row.before);
        EXPECT_EQ(ThrownDescription(bits, row.tooMany), kEnded) << row.before << "+" << row.tooMany;
        EXPECT_EQ(bits.GetBitPosition(), row.before);
        const unsigned rest = 80 - row.before;
        EXPECT_EQ(bits.GetBitsLeft(), rest);
        // The remaining bits still read correctly.
        const unsigned take = rest > 64 ? 64 : rest;
        if (take > 0) {
            EXPECT_EQ(bits.ReadBits(take), BitsAt(data, row.before, take));
        }
    }
    // An empty input throws for any non-zero width and returns 0 for width 0.
    auto empty = DataInputMemory::Create(nullptr, 0);
    DataBitInput bits(empty);
    EXPECT_EQ(bits.ReadBits(0), 0u);
    EXPECT_EQ(ThrownDescription(bits, 1), kEnded);
    EXPECT_EQ(ThrownDescription(bits, ~0ull), kEnded);
}

TEST(DataBitOutput, WritesBitsAndBytesThenRoundTrips)
{
    std::string target = "x"; // the output appends
    {
        auto out = DataOutputString::Create(&target);
        DataBitOutput bits(out);
        bits.WriteBits(1, 1);
        bits.WriteBits(0x02, 3);     // 010
        bits.WriteBits(0xFF, 4);     // only the low four bits: 1111
        bits.WriteBits(0xA5, 8);
        const uint8_t raw[] = {0x00, 0x01, 0x02};
        bits.WriteData(raw, sizeof(raw));
        bits.WriteBits(0x3, 2);
        bits.WriteBits(0x0, 3);
        bits.WriteBits(0x7, 3);
        EXPECT_EQ(target, "x"); // nothing reaches the output before Flush
        bits.Flush();
    }
    const Bytes expected = Hex("AF A5 00 01 02 C7");
    ASSERT_EQ(target.size(), 1 + expected.size());
    EXPECT_EQ(Bytes(target.begin() + 1, target.end()), expected);

    // Read back what was written with the matching widths.
    auto in = DataInputMemory::Create(reinterpret_cast<const uint8_t*>(target.data()) + 1, target.size() - 1);
    DataBitInput r(in);
    EXPECT_EQ(r.ReadBits(1), 1u);
    EXPECT_EQ(r.ReadBits(3), 2u);
    EXPECT_EQ(r.ReadBits(4), 0xFu);
    EXPECT_EQ(r.ReadBits(8), 0xA5u);
    EXPECT_EQ(r.ReadBits(24), 0x000102u);
    EXPECT_EQ(r.ReadBits(2), 3u);
    EXPECT_EQ(r.ReadBits(3), 0u);
    EXPECT_EQ(r.ReadBits(3), 7u);
}

TEST(DataBitOutput, RandomRoundTrip)
{
    std::mt19937 rng(99);
    std::string target;
    std::vector<std::pair<unsigned, unsigned>> written; // (value, count)
    {
        DataBitOutput bits(DataOutputString::Create(&target));
        for (int i = 0; i < 2000; ++i) {
            const unsigned count = 1 + rng() % 8;
            const unsigned value = rng() & ((1u << count) - 1);
            bits.WriteBits(static_cast<unsigned char>(value), count);
            written.emplace_back(value, count);
        }
        bits.Flush();
    }
    auto in = DataInputMemory::Create(reinterpret_cast<const uint8_t*>(target.data()), target.size());
    DataBitInput r(in);
    uint64_t total = 0;
    for (const auto& [value, count] : written) {
        ASSERT_EQ(r.ReadBits(count), value);
        total += count;
    }
    EXPECT_EQ(target.size(), (total + 7) / 8);
    // Padding is zero bits.
    EXPECT_EQ(r.ReadBits(r.GetBitsLeft()), 0u);
}

TEST(DataBitOutput, RejectsBadCountsAndUnalignedBytesAndPadsFlush)
{
    std::string target;
    DataBitOutput bits(DataOutputString::Create(&target));
    EXPECT_THROW(bits.WriteBits(1, 0), Exception);
    EXPECT_THROW(bits.WriteBits(1, 9), Exception);
    bits.WriteBits(0x5, 3);
    const uint8_t raw[] = {0xEE};
    EXPECT_THROW(bits.WriteData(raw, 1), Exception);
    bits.Flush(); // 101 padded with zeros
    EXPECT_EQ(target, std::string(1, static_cast<char>(0xA0)));
    bits.WriteData(raw, 1); // aligned again after the padded flush
    bits.Flush();
    EXPECT_EQ(target, std::string("\xA0\xEE"));
}

// The reader takes the bytes of a memory input in place rather than through
// Read; what it returns, and what the input reports afterwards, must be what
// the general path gives: same values, same positions, same bytes pulled
// from the input, same failures. Buffers of every length up to a few cache
// refills, random widths (skips included) until the end.
TEST(DataBitInput, MemoryInputReadInPlaceMatchesTheGeneralPath)
{
    std::mt19937 rng(777);
    for (size_t size = 0; size <= 40; ++size) {
        Bytes data(size);
        for (auto& b : data) {
            b = static_cast<uint8_t>(rng());
        }
        for (int run = 0; run < 20; ++run) {
            const SP<IDataInput> memory = DataInputMemory::Create(data.data(), data.size());
            const SP<IDataInput> whole(new WholeInput(data));
            DataBitInput a(memory);
            DataBitInput b(whole);
            for (int step = 0; step < 64; ++step) {
                const unsigned n = rng() % 4 == 0 ? rng() % 140 : rng() % 17;
                std::string errA, errB;
                uint64_t va = 0, vb = 0;
                try {
                    va = a.ReadBits(n);
                } catch (const Exception& e) {
                    errA = GetDescription(e);
                }
                try {
                    vb = b.ReadBits(n);
                } catch (const Exception& e) {
                    errB = GetDescription(e);
                }
                ASSERT_EQ(errA, errB) << "size " << size << " width " << n;
                ASSERT_EQ(va, vb) << "size " << size << " width " << n;
                ASSERT_EQ(a.GetBitPosition(), b.GetBitPosition());
                ASSERT_EQ(a.GetBitsLeft(), b.GetBitsLeft());
                ASSERT_EQ(a.HasMoreBits(), b.HasMoreBits());
                ASSERT_EQ(memory->GetRemaining(), whole->GetRemaining()) << "bytes pulled from the input";
                if (!errA.empty()) {
                    break;
                }
            }
        }
    }
}

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "Core/BitIO.h"
#include "Core/Exception.h"
#include "ParsersTestUtil.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/detail/NalScan.h"

using namespace Velkor;
using namespace Velkor::Proc::CodecParsers;
using ParsersTest::Bytes;
using ParsersTest::Hex;
using ParsersTest::Units;

// ---------------------------------------------------------------------------
// FindAnnexBNalus

namespace {

struct AnnexBRow {
    const char* name;
    const char* bytes;
    Units expected;
};

// Every byte search the processor runs (portable, SSE2, AVX2, NEON), each
// through the same scanning and removal loops; the public functions use the
// last of them.
const std::vector<detail::ScanKernel>& Kernels()
{
    static const std::vector<detail::ScanKernel> kernels = detail::ScanKernels();
    return kernels;
}

// The units FindAnnexBNalus gives; every search must give the same ones.
Units ScanAnnexB(const Bytes& b)
{
    std::vector<std::pair<const uint8_t*, size_t>> nalus;
    FindAnnexBNalus(b.data(), b.size(), nalus);
    const Units units = ParsersTest::ToOffsets(b.data(), nalus);
    for (const auto& kernel : Kernels()) {
        std::vector<std::pair<const uint8_t*, size_t>> own;
        detail::ScanAnnexB(kernel.find, b.data(), b.size(), own);
        EXPECT_EQ(ParsersTest::ToOffsets(b.data(), own), units) << kernel.name << " search";
    }
    return units;
}

// The same for RemoveEmulationByte.
Bytes RemoveEmulation(const Bytes& b)
{
    const Bytes out = RemoveEmulationByte(b.data(), b.size());
    for (const auto& kernel : Kernels()) {
        EXPECT_EQ(detail::RemoveEmulation(kernel.find, b.data(), b.size()), out) << kernel.name << " search";
    }
    return out;
}

// The removal rules written the plain way, one byte at a time.
Bytes ReferenceRemoveEmulation(const Bytes& b)
{
    Bytes out;
    size_t cur = 0;
    while (cur < b.size()) {
        size_t p = cur;
        while (p + 3 <= b.size() && !(b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 3)) {
            ++p;
        }
        if (b.size() - p < 4) {
            out.insert(out.end(), b.begin() + static_cast<long>(cur), b.end());
            break;
        }
        const size_t keepTo = b[p + 3] > 3 ? p + 4 : p + 2;
        out.insert(out.end(), b.begin() + static_cast<long>(cur), b.begin() + static_cast<long>(keepTo));
        cur = b[p + 3] > 3 ? p + 4 : p + 3;
    }
    return out;
}

} // namespace

TEST(NalScanKernels, ProcessorsSearchesAreAllListed)
{
    std::string names;
    for (const auto& kernel : Kernels()) {
        names += std::string(names.empty() ? "" : " ") + kernel.name;
    }
    RecordProperty("searches", names);
    ASSERT_FALSE(Kernels().empty());
    EXPECT_STREQ(Kernels().front().name, "portable");
    EXPECT_EQ(detail::ActiveScanKernel().find, Kernels().back().find);
#if defined(__x86_64__)
    EXPECT_NE(names.find("sse2"), std::string::npos) << names;
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_EQ(names.find("avx2"), names.size() - 4) << names;
    }
#endif
}

// One pattern at every offset of buffers of every length up to a few blocks
// of the widest search, the rest of the buffer filled with bytes that come
// close (00 00 02, 00 01, 01 00 01), or with zero bytes only (every block
// passes the zero-pair filter): each search must find exactly the first
// pattern, never one before it, and read nothing outside the buffer (a vector
// is a heap block of exactly its size, so AddressSanitizer sees any overread).
TEST(NalScanKernels, FindExactlyTheFirstPatternAtEveryOffset)
{
    const Bytes nearMisses = Hex("00 00 02 00 01 01 00 01 00 04 55");
    const Bytes zeros = Hex("00");
    for (const Bytes* filler : {&nearMisses, &zeros}) {
        for (const uint8_t last : {uint8_t{0x01}, uint8_t{0x03}}) {
            for (size_t size = 0; size <= 300; ++size) {
                Bytes b(size);
                for (size_t i = 0; i < size; ++i) {
                    b[i] = (*filler)[i % filler->size()];
                }
                for (size_t at = 0; at + 3 <= size + 3; ++at) {
                    Bytes c = b;
                    const bool placed = at + 3 <= size;
                    if (placed) {
                        c[at] = 0x00;
                        c[at + 1] = 0x00;
                        c[at + 2] = last;
                    }
                    // Where the plain search finds the first pattern (neither
                    // filler holds 00 00 01 or 00 00 03, so it is `at`, or none).
                    size_t expected = size;
                    for (size_t i = 0; i + 3 <= size; ++i) {
                        if (c[i] == 0 && c[i + 1] == 0 && c[i + 2] == last) {
                            expected = i;
                            break;
                        }
                    }
                    ASSERT_EQ(expected, placed ? at : size);
                    for (const auto& kernel : Kernels()) {
                        for (size_t from : {size_t{0}, size_t{1}, at}) {
                            if (from > size) {
                                continue;
                            }
                            const uint8_t* const begin = c.data() + from;
                            const uint8_t* const end = c.data() + size;
                            const uint8_t* const want = from <= expected ? c.data() + expected : end;
                            ASSERT_EQ(kernel.find(begin, end, last), want)
                                << kernel.name << " size " << size << " pattern at " << at << " from " << from;
                        }
                    }
                    if (!placed) {
                        break;
                    }
                }
            }
        }
    }
}

// Dense random buffers of zeros, ones and threes, many patterns and near
// misses per block: every search gives the plain rules' units and RBSP.
TEST(NalScanKernels, AgreeWithPlainRulesOnDenseRandomBuffers)
{
    std::mt19937 rng(2024);
    const uint8_t alphabet[] = {0x00, 0x00, 0x00, 0x01, 0x03, 0x02, 0x04, 0xFF};
    for (int round = 0; round < 3000; ++round) {
        Bytes b(rng() % 700);
        for (auto& byte : b) {
            byte = (rng() % 4 == 0) ? static_cast<uint8_t>(rng()) : alphabet[rng() % sizeof(alphabet)];
        }
        ASSERT_EQ(ScanAnnexB(b), ParsersTest::ReferenceAnnexB(b)) << "round " << round;
        ASSERT_EQ(RemoveEmulation(b), ReferenceRemoveEmulation(b)) << "round " << round;
    }
}

TEST(FindAnnexBNalus, UnitBoundaries)
{
    const AnnexBRow rows[] = {
        {"four then three byte codes", "00 00 00 01 67 AA 00 00 01 68 BB", {{4, 2}, {9, 2}}},
        {"zero of a four byte code is cut", "00 00 01 65 00 00 00 01 66", {{3, 1}, {8, 1}}},
        {"only one of two zeros is cut", "00 00 01 65 00 00 00 00 01 66", {{3, 2}, {9, 1}}},
        {"bytes before the first code belong to no unit", "67 AA 00 00 01 68", {{5, 1}}},
        {"no start code", "67 AA", {}},
        {"a lone three byte code", "00 00 01", {}},
        {"a lone four byte code", "00 00 00 01", {}},
        {"a code ending the buffer adds no empty unit", "00 00 01 65 00 00 01", {{3, 1}}},
        {"adjacent codes give an empty unit", "00 00 01 00 00 01 65", {{3, 0}, {6, 1}}},
        {"trailing zeros stay in the last unit", "00 00 01 65 00 00", {{3, 3}}},
        {"leading zero run", "00 00 00 00 01 65", {{5, 1}}},
        {"empty unit then a four byte code", "00 00 01 00 00 00 01 65", {{3, 0}, {7, 1}}},
        {"00 00 02 and 00 00 03 are not codes", "00 00 01 AA 00 00 02 00 00 03 01", {{3, 8}}},
        {"01 without two zeros before it", "00 00 01 AA 00 01 00 BB 01 01", {{3, 7}}},
        {"code right at the start of the search", "00 00 01 00 00 01 00 00 01 42", {{3, 0}, {6, 0}, {9, 1}}},
        {"too short for a code", "00 00", {}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ScanAnnexB(Hex(row.bytes)), row.expected) << row.name;
    }
}

TEST(FindAnnexBNalus, EmptyBufferAndAppending)
{
    std::vector<std::pair<const uint8_t*, size_t>> nalus;
    const uint8_t marker = 0;
    nalus.emplace_back(&marker, 7);
    FindAnnexBNalus(nullptr, 0, nalus);
    ASSERT_EQ(nalus.size(), 1u);
    const Bytes b = Hex("00 00 01 65 00 00 01 66");
    FindAnnexBNalus(b.data(), b.size(), nalus);
    ASSERT_EQ(nalus.size(), 3u); // appended behind the unit already there
    EXPECT_EQ(nalus[0].first, &marker);
    EXPECT_EQ(nalus[1], std::make_pair(b.data() + 3, size_t{1}));
    EXPECT_EQ(nalus[2], std::make_pair(b.data() + 7, size_t{1}));
}

// The scanner's fast search must not look outside its buffer: the start code
// candidates sit at the very edges of a heap block that ends exactly at the
// buffer's end (AddressSanitizer catches any stray read), and the oracle of
// plain byte-by-byte rules must agree at every length.
TEST(FindAnnexBNalus, AgreesWithPlainScannerOnEveryPrefix)
{
    const Bytes pattern = Hex("00 00 01 40 01 00 00 00 01 42 00 00 00 00 01 00 00 01 01 00 00 02 00 01 00 00 00");
    for (size_t len = 0; len <= pattern.size(); ++len) {
        for (size_t skip = 0; skip < len; ++skip) {
            const Bytes b(pattern.begin() + static_cast<long>(skip), pattern.begin() + static_cast<long>(len));
            EXPECT_EQ(ScanAnnexB(b), ParsersTest::ReferenceAnnexB(b)) << "bytes " << skip << ".." << len;
        }
    }
}

// ---------------------------------------------------------------------------
// FindMP4Nalus, both instantiations

namespace {

struct Mp4Row {
    const char* name;
    Bytes bytes;
    size_t lengthSize;
    Units expected;        // when error is null
    const char* error;     // std::logic_error text, or null
};

// Runs one row through FindMP4Nalus<T>; returns the units or the error text.
template <class T>
std::string RunMp4(const Mp4Row& row, Units* units)
{
    Bytes copy = row.bytes; // writable for T = uint8_t
    T* data = copy.data();
    std::vector<std::pair<T*, size_t>> nalus;
    try {
        FindMP4Nalus<T>(data, copy.size(), nalus, row.lengthSize);
    } catch (const std::logic_error& e) {
        EXPECT_NE(ParsersTest::ThrowFile(e).find("H264_HEVC_Common.h"), std::string::npos)
            << "thrown from " << ParsersTest::ThrowFile(e);
        EXPECT_FALSE(GetStack(e).empty());
        EXPECT_EQ(copy, row.bytes);
        return GetDescription(e);
    }
    EXPECT_EQ(copy, row.bytes);
    *units = ParsersTest::ToOffsets(static_cast<const T*>(data), nalus);
    return {};
}

std::vector<Mp4Row> Mp4Rows()
{
    std::vector<Mp4Row> rows = {
        {"two 4-byte units", Hex("00 00 00 02 AA BB 00 00 00 01 CC"), 4, {{4, 2}, {10, 1}}, nullptr},
        {"one 2-byte unit", Hex("00 02 AA BB"), 2, {{2, 2}}, nullptr},
        {"two 1-byte units", Hex("02 AA BB 01 CC"), 1, {{1, 2}, {4, 1}}, nullptr},
        {"3-byte field", Hex("00 00 01 AA 00 00 02 BB CC"), 3, {{3, 1}, {7, 2}}, nullptr},
        {"5-byte field drops its first byte", Hex("01 00 00 00 02 AA BB"), 5, {{5, 2}}, nullptr},
        {"zero length", Hex("00 00 00 00 AA"), 4, {}, "bad naluSize"},
        {"unit overruns", Hex("00 00 00 05 AA"), 4, {}, "out of range"},
        {"field overruns", Hex("00 00"), 4, {}, "out of range"},
        {"second field overruns", Hex("00 00 00 02 AA BB 00"), 4, {}, "out of range"},
        {"field fills the buffer exactly", Hex("00 00 00 01"), 4, {}, "out of range"},
        {"length size 0", Hex("01 AA"), 0, {}, "bad naluSize"},
        {"empty buffer, length size 0", Bytes(), 0, {}, nullptr},
        {"empty buffer", Bytes(), 4, {}, nullptr},
        {"second length zero", Hex("01 AA 00"), 1, {}, "bad naluSize"},
    };
    // Length fields at the top of their range: a unit that fills the buffer
    // exactly next to one that is a byte short.
    struct Top {
        size_t lengthSize;
        uint32_t length;
    };
    for (const Top& top : {Top{1, 0xFF}, Top{2, 0xFFFF}, Top{3, 0x10000}, Top{4, 0x10001}}) {
        Bytes field;
        for (size_t i = top.lengthSize; i-- > 0;) {
            field.push_back(static_cast<uint8_t>(top.length >> (8 * i)));
        }
        Bytes exact = field;
        exact.resize(field.size() + top.length, 0x5A);
        Bytes shortBy1(exact.begin(), exact.end() - 1);
        rows.push_back({"top of range, exact", exact, top.lengthSize, {{top.lengthSize, top.length}}, nullptr});
        rows.push_back({"top of range, one short", shortBy1, top.lengthSize, {}, "out of range"});
    }
    return rows;
}

} // namespace

TEST(FindMP4Nalus, TableForConstAndMutableBuffers)
{
    for (const auto& row : Mp4Rows()) {
        for (bool isConst : {true, false}) {
            Units units;
            const std::string error = isConst ? RunMp4<const uint8_t>(row, &units) : RunMp4<uint8_t>(row, &units);
            const char* variant = isConst ? " (const)" : " (mutable)";
            if (row.error != nullptr) {
                EXPECT_EQ(error, row.error) << row.name << variant << " L=" << row.lengthSize;
            } else {
                EXPECT_EQ(error, "") << row.name << variant;
                EXPECT_EQ(units, row.expected) << row.name << variant;
            }
        }
    }
}

TEST(FindMP4Nalus, SizeAboveSignedRangeIsTakenAsEmpty)
{
    // The size counts as signed: a value above INT64_MAX returns at once,
    // before the length size or the data is looked at.
    std::vector<std::pair<const uint8_t*, size_t>> nalus;
    EXPECT_NO_THROW(FindMP4Nalus<const uint8_t>(nullptr, std::numeric_limits<size_t>::max(), nalus, 0));
    EXPECT_TRUE(nalus.empty());
}

TEST(FindMP4Nalus, UnitsBeforeAFailureStayAndAppendingKeepsTheList)
{
    const Bytes b = Hex("01 AA 02 BB CC 05 DD");
    std::vector<std::pair<const uint8_t*, size_t>> nalus;
    nalus.emplace_back(nullptr, 9);
    EXPECT_THROW(FindMP4Nalus(b.data(), b.size(), nalus, 1), std::logic_error);
    ASSERT_GE(nalus.size(), 3u);
    EXPECT_EQ(nalus[0].second, 9u);
    EXPECT_EQ(ParsersTest::ToOffsets(b.data(), decltype(nalus)(nalus.begin() + 1, nalus.begin() + 3)),
              (Units{{1, 1}, {3, 2}}));
}

// ---------------------------------------------------------------------------
// RemoveEmulationByte

TEST(RemoveEmulationByte, Patterns)
{
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"00 00 03 01", "00 00 01"},
        {"00 00 03", "00 00 03"},                          // pattern ends the unit
        {"00 00 00 03", "00 00 00 03"},
        {"AA 00 00 03 00 00 03", "AA 00 00 00 00 03"},     // the final pattern stays
        {"00 00 03 04 00 00 03 00", "00 00 03 04 00 00 00"}, // 04 is not after an emulation byte
        {"00 00 03 00 00 03 01", "00 00 00 00 01"},        // adjacent patterns
        {"00 00 03 03 AA", "00 00 03 AA"},
        {"40 01 0C 01 FF FF 01 60 00 00 03 00 90 00 00 03 00 00 03 00 5D",
         "40 01 0C 01 FF FF 01 60 00 00 00 90 00 00 00 00 00 5D"}, // a VPS as x265 writes it
        {"AA BB CC", "AA BB CC"},
        {"00 03 00 00 03 02 03", "00 03 00 00 02 03"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RemoveEmulation(Hex(row.in)), Hex(row.out)) << row.in;
    }
    EXPECT_TRUE(RemoveEmulationByte(nullptr, 0).empty());
    for (const auto& kernel : Kernels()) {
        EXPECT_TRUE(detail::RemoveEmulation(kernel.find, nullptr, 0).empty()) << kernel.name;
    }
}

// The removal looks a limited window ahead before it copies: patterns that
// straddle a window's edge, and units that end at or next to it, come out
// as the plain rules say.
TEST(RemoveEmulationByte, PatternsAtTheEdgeOfTheLookAheadWindow)
{
    for (size_t size : {size_t{8192}, size_t{8194}, size_t{8195}, size_t{8196}, size_t{16390}, size_t{20000}}) {
        for (size_t at = 8180; at <= 8200 && at + 3 <= size; ++at) {
            for (const uint8_t after : {uint8_t{0x00}, uint8_t{0x03}, uint8_t{0x04}}) {
                Bytes b(size, 0x5A);
                b[at] = 0x00;
                b[at + 1] = 0x00;
                b[at + 2] = 0x03;
                if (at + 3 < size) {
                    b[at + 3] = after;
                }
                // A second pattern right at the end of the unit stays whole.
                b[size - 3] = 0x00;
                b[size - 2] = 0x00;
                b[size - 1] = 0x03;
                ASSERT_EQ(RemoveEmulation(b), ReferenceRemoveEmulation(b)) << "size " << size << " at " << at;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// read_ue / read_se

namespace {

// "0001000" -> bytes with those bits first, padded with ones so that a reader
// that overreads gets a different value.
Bytes FromBits(const std::string& bits)
{
    Bytes out((bits.size() + 7) / 8 + 1, 0xFF);
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '0') {
            out[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
        }
    }
    return out;
}

} // namespace

TEST(ExpGolomb, ValuesAndBitsConsumed)
{
    struct Row {
        std::string bits;
        uint32_t ue;
        int64_t se;
    };
    const Row rows[] = {
        {"1", 0, 0},
        {"010", 1, 1},
        {"011", 2, -1},
        {"00100", 3, 2},
        {"00101", 4, -2},
        {"0001000", 7, 4},
        {"000000011111111", 254, -127},
        // 31 leading zeros, the largest code a 32-bit codeNum holds.
        {std::string(31, '0') + "1" + std::string(31, '1'), 0xFFFFFFFEu, -2147483647},
    };
    for (const auto& row : rows) {
        const Bytes b = FromBits(row.bits);
        {
            Core::DataBitInput in(Core::DataInputMemory::Create(b.data(), b.size()));
            EXPECT_EQ(read_ue(in), row.ue) << row.bits;
            EXPECT_EQ(in.GetBitPosition(), row.bits.size()) << row.bits;
        }
        {
            Core::DataBitInput in(Core::DataInputMemory::Create(b.data(), b.size()));
            EXPECT_EQ(read_se(in), row.se) << row.bits;
            EXPECT_EQ(in.GetBitPosition(), row.bits.size()) << row.bits;
        }
    }
}

// se(v) for codeNum 0xFFFFFFFF, the one even-odd extreme no prefix above covers:
// (-1)^(k+1) * ceil(k / 2) = +2147483648.
TEST(ExpGolomb, SignedMappingOfTheLargestCodeNum)
{
    // 32 leading zeros stop the prefix; the next 32 bits are the suffix v and
    // the code is 2^32 + v - 1 taken modulo 2^32, i.e. v - 1 (wrapping).
    const Bytes zeros(8, 0x00); // suffix 0 -> 0xFFFFFFFF
    Core::DataBitInput in(Core::DataInputMemory::Create(zeros.data(), zeros.size()));
    EXPECT_EQ(read_se(in), int64_t{2147483648});
    EXPECT_EQ(in.GetBitPosition(), 64u);
}

TEST(ExpGolomb, ThirtyTwoZeroPrefixReadsThirtyTwoSuffixBits)
{
    // 32 zeros, then the suffix 0x00000005: code = 5 - 1 = 4 (the prefix's
    // terminating 1 is not read: it would be the first suffix bit if present).
    Bytes b(4, 0x00);
    b.insert(b.end(), {0x00, 0x00, 0x00, 0x05});
    Core::DataBitInput in(Core::DataInputMemory::Create(b.data(), b.size()));
    EXPECT_EQ(read_ue(in), 4u);
    EXPECT_EQ(in.GetBitPosition(), 64u);
}

TEST(ExpGolomb, ReaderEndPassesThrough)
{
    const Bytes b = Hex("00"); // eight zero bits, then nothing
    Core::DataBitInput in(Core::DataInputMemory::Create(b.data(), b.size()));
    try {
        read_ue(in);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(GetDescription(e), "Bit stream ended before the requested bits");
    }
}

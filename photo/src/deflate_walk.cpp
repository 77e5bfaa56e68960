#include "deflate_walk.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

// The stream's bits, least significant first (RFC 1951 3.1.1), through a
// 64-bit buffer; past the end of the data it reads zero bytes, and says so
// once it has read more of them than a code and its extra bits can need.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    // At least 56 bits in the buffer.
    void Refill()
    {
        if (m_next + 8 <= m_size) {
            uint64_t v;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            std::memcpy(&v, m_data + m_next, 8);
#else
            v = 0;
            for (int k = 7; k >= 0; --k) {
                v = (v << 8) | m_data[m_next + size_t(k)];
            }
#endif
            m_buf |= v << m_count;
            m_next += (63 - m_count) >> 3;
            m_count |= 56;
            return;
        }
        while (m_count <= 56) {
            if (m_next < m_size) {
                m_buf |= uint64_t(m_data[m_next]) << m_count;
            } else if (m_next >= m_size + 8) {
                m_overrun = true; // all bits of the data used, and 64 zero bits after them
            }
            ++m_next;
            m_count += 8;
        }
    }
    uint64_t Peek() const { return m_buf; }
    unsigned Count() const { return m_count; }
    void Drop(unsigned n)
    {
        m_buf >>= n;
        m_count -= n;
    }
    // n (0 to 32) bits, refilling first.
    uint32_t Take(unsigned n)
    {
        if (m_count < n) {
            Refill();
        }
        const uint32_t v = uint32_t(m_buf & ((uint64_t(1) << n) - 1));
        Drop(n);
        return v;
    }
    uint64_t Position() const { return uint64_t(m_next) * 8 - m_count; }
    // To the next byte boundary (the bits of a byte begun are in the buffer).
    void Align()
    {
        const unsigned r = unsigned(Position() % 8);
        if (r != 0) {
            Drop(8 - r);
        }
    }
    // To byte `at` (no further than the end of the data), the buffer emptied.
    void Seek(size_t at)
    {
        m_next = at;
        m_buf = 0;
        m_count = 0;
    }
    bool Overrun() const { return m_overrun || Position() > uint64_t(m_size) * 8; }
    // Set once the buffer holds 64 zero bits past the end: cheaper to test.
    bool FarPastTheEnd() const { return m_overrun; }
    size_t Size() const { return m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_next = 0;  // bytes put in the buffer (some past the end, as zeros)
    uint64_t m_buf = 0; // bits beyond m_count may hold the next bytes' bits already
    unsigned m_count = 0;
    bool m_overrun = false;
};

// A canonical Huffman code (RFC 1951 3.2.2): codes of up to kRootBits bits
// looked up in one step, by the next kRootBits bits of the stream; longer
// ones decoded bit by bit from the symbols in code order.
template <unsigned kRootBits, unsigned kSymbols>
class Code {
public:
    // False for a set of lengths that is over-subscribed or incomplete, as
    // zlib's inflate judges them: a set of no codes is taken (none of its
    // codes can be met), and so is one of a single one-bit code unless
    // `completeOnly` (the code lengths' code); bits that are no code of the
    // set fail when they are met. `extra` (n entries, or none) gives the
    // extra bits that follow each symbol's code, which its entries carry.
    bool Build(const uint8_t* lengths, unsigned n, const uint8_t* extra, bool completeOnly = false)
    {
        std::fill(std::begin(m_count), std::end(m_count), uint16_t(0));
        for (unsigned s = 0; s < n; ++s) {
            ++m_count[lengths[s]];
        }
        m_count[0] = 0;
        int left = 1;
        unsigned longest = 0;
        for (unsigned len = 1; len <= 15; ++len) {
            left = left * 2 - m_count[len];
            if (left < 0) {
                return false;
            }
            longest = m_count[len] != 0 ? len : longest;
        }
        if (left > 0 && longest != 0 && (completeOnly || longest != 1)) {
            return false;
        }
        uint16_t offset[16];
        offset[1] = 0;
        for (unsigned len = 1; len < 15; ++len) {
            offset[len + 1] = uint16_t(offset[len] + m_count[len]);
        }
        for (unsigned s = 0; s < n; ++s) {
            if (lengths[s] != 0) {
                m_sorted[offset[lengths[s]]++] = s << 8 | unsigned(extra ? extra[s] : 0) << 4;
            }
        }
        // The short codes into the table, by their bits in stream order.
        std::fill(std::begin(m_table), std::end(m_table), 0u);
        unsigned code = 0, index = 0;
        for (unsigned len = 1; len <= 15; ++len) {
            for (unsigned k = 0; k < m_count[len]; ++k, ++code, ++index) {
                if (len > kRootBits) {
                    continue;
                }
                unsigned reversed = 0;
                for (unsigned b = 0; b < len; ++b) {
                    reversed |= ((code >> b) & 1u) << (len - 1 - b);
                }
                const uint32_t entry = m_sorted[index] | len;
                for (unsigned i = reversed; i < (1u << kRootBits); i += 1u << len) {
                    m_table[i] = entry;
                }
            }
            code <<= 1;
        }
        return true;
    }

    // The code at the start of `bits` (15 bits or more of the stream): its
    // symbol times 256, plus the extra bits after it times 16, plus its
    // length; 0 where no code of the set starts there. (One value in a
    // register: the walk's loop waits on it, and on nothing else.)
    uint32_t Decode(uint64_t bits) const
    {
        const uint32_t e = m_table[bits & ((1u << kRootBits) - 1)];
        return e != 0 ? e : DecodeLong(bits);
    }

private:
    // Bit by bit (puff's way): codes longer than the table's, and bits
    // that are no code.
    __attribute__((noinline)) uint32_t DecodeLong(uint64_t bits) const
    {
        int code = 0, first = 0, index = 0;
        for (unsigned len = 1; len <= 15; ++len) {
            code |= int((bits >> (len - 1)) & 1);
            const int count = m_count[len];
            if (code - first < count) {
                return m_sorted[index + code - first] | len;
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return 0;
    }

    uint32_t m_table[1u << kRootBits];
    uint16_t m_count[16];
    uint32_t m_sorted[kSymbols]; // symbol << 8 | extra bits << 4, in code order
};

using LitLenCode = Code<11, 288>;
using DistanceCode = Code<10, 32>;
using LengthsCode = Code<7, 19>;

const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The extra bits after each literal/length and each distance symbol's code.
struct ExtraBits {
    uint8_t litLen[288] = {};
    uint8_t distance[32] = {};
    ExtraBits()
    {
        std::copy(std::begin(kLengthExtra), std::end(kLengthExtra), litLen + 257);
        std::copy(std::begin(kDistanceExtra), std::end(kDistanceExtra), distance);
    }
};
const ExtraBits kExtra;

struct Codes {
    LitLenCode litLen;
    DistanceCode distance;
};

// RFC 1951 3.2.6.
void BuildFixed(Codes& c)
{
    uint8_t lengths[288 + 32];
    std::fill(lengths, lengths + 144, uint8_t(8));
    std::fill(lengths + 144, lengths + 256, uint8_t(9));
    std::fill(lengths + 256, lengths + 280, uint8_t(7));
    std::fill(lengths + 280, lengths + 288, uint8_t(8));
    std::fill(lengths + 288, lengths + 320, uint8_t(5));
    c.litLen.Build(lengths, 288, kExtra.litLen);
    c.distance.Build(lengths + 288, 32, kExtra.distance);
}

// RFC 1951 3.2.7.
bool ReadDynamic(BitReader& in, Codes& c)
{
    const unsigned nLitLen = in.Take(5) + 257, nDistance = in.Take(5) + 1, nLengths = in.Take(4) + 4;
    if (nLitLen > 286 || nDistance > 30) {
        return false;
    }
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t lengthsOfLengths[19] = {};
    for (unsigned k = 0; k < nLengths; ++k) {
        lengthsOfLengths[order[k]] = uint8_t(in.Take(3));
    }
    LengthsCode lengthsCode;
    if (!lengthsCode.Build(lengthsOfLengths, 19, nullptr, true)) {
        return false;
    }
    uint8_t lengths[286 + 30];
    const unsigned total = nLitLen + nDistance;
    for (unsigned k = 0; k < total;) {
        in.Refill();
        const unsigned code = lengthsCode.Decode(in.Peek());
        if (code == 0) {
            return false;
        }
        in.Drop(code & 15);
        const unsigned symbol = code >> 8;
        if (symbol < 16) {
            lengths[k++] = uint8_t(symbol);
            continue;
        }
        uint8_t value = 0;
        unsigned repeat;
        if (symbol == 16) {
            if (k == 0) {
                return false;
            }
            value = lengths[k - 1];
            repeat = 3 + in.Take(2);
        } else if (symbol == 17) {
            repeat = 3 + in.Take(3);
        } else {
            repeat = 11 + in.Take(7);
        }
        if (k + repeat > total) {
            return false;
        }
        std::fill(lengths + k, lengths + k + repeat, value);
        k += repeat;
    }
    if (lengths[256] == 0) {
        return false; // no end-of-block code
    }
    return c.litLen.Build(lengths, nLitLen, kExtra.litLen) &&
           c.distance.Build(lengths + nLitLen, nDistance, kExtra.distance);
}

// The codes of a compressed block up to its end-of-block code.
bool WalkCodes(BitReader& stream, const Codes& c, uint64_t& total)
{
    // The reader and the count in locals, which the compiler keeps in
    // registers.
    BitReader in = stream;
    uint64_t inflated = total;
    const bool ok = [&] {
        for (;;) {
            // Refilled only when short: a code needs 15 bits at most.
            if (in.Count() < 15) {
                in.Refill();
                if (in.FarPastTheEnd()) {
                    return false;
                }
            }
            const uint32_t e = c.litLen.Decode(in.Peek());
            const unsigned symbol = e >> 8;
            if (symbol < 256) {
                if (e == 0) {
                    return false;
                }
                in.Drop(e & 15);
                ++inflated;
                continue;
            }
            if (symbol == 256) {
                in.Drop(e & 15);
                return true;
            }
            if (symbol >= 286) {
                return false;
            }
            // The length code, its extra bits, the distance code and its
            // extra bits: 48 bits at most. The codes' entries give their
            // extra bits, so that where the next code starts waits on
            // nothing but the entries.
            if (in.Count() < 48) {
                in.Refill();
                if (in.FarPastTheEnd()) {
                    return false;
                }
            }
            const uint64_t bits = in.Peek();
            const unsigned length = e & 15, extra = (e >> 4) & 15;
            in.Drop(length + extra);
            const uint32_t de = c.distance.Decode(in.Peek());
            const unsigned d = de >> 8;
            if (de == 0 || d >= 30) {
                return false;
            }
            const uint64_t distanceBits = in.Peek();
            const unsigned dLength = de & 15, dExtra = (de >> 4) & 15;
            in.Drop(dLength + dExtra);
            const uint64_t distance = kDistanceBase[d] + ((distanceBits >> dLength) & ((1u << dExtra) - 1));
            if (distance > inflated) {
                return false;
            }
            inflated += kLengthBase[symbol - 257] + ((bits >> length) & ((1u << extra) - 1));
        }
    }();
    stream = in;
    total = inflated;
    return ok;
}

} // namespace

bool WalkDeflate(const uint8_t* data, size_t size, DeflateWalk& walk)
{
    BitReader in(data, size);
    Codes codes;
    bool fixedBuilt = false;
    walk = DeflateWalk();
    for (;;) {
        const uint64_t header = in.Position();
        const bool final = in.Take(1) != 0;
        const unsigned type = in.Take(2);
        if (type == 0) {
            in.Align();
            const uint32_t length = in.Take(16), complement = in.Take(16);
            if (in.Overrun() || (length ^ 0xFFFFu) != complement) {
                return false;
            }
            const uint64_t at = in.Position() / 8;
            if (at + length > size) {
                return false;
            }
            in.Seek(size_t(at + length));
            walk.inflated += length;
        } else if (type == 1 || type == 2) {
            if (type == 1 && !fixedBuilt) {
                BuildFixed(codes);
                fixedBuilt = true;
            } else if (type == 2) {
                fixedBuilt = false;
                if (!ReadDynamic(in, codes)) {
                    return false;
                }
            }
            if (!WalkCodes(in, codes, walk.inflated)) {
                return false;
            }
        } else {
            return false;
        }
        if (in.Overrun()) {
            return false;
        }
        if (final) {
            walk.lastHeader = header;
            walk.end = in.Position();
            return true;
        }
    }
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

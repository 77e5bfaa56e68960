#include "Proc/CodecParsers/detail/NalScan.h"

#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#define VELKOR_SCAN_X86_64 1
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#define VELKOR_SCAN_NEON 1
#include <arm_neon.h>
#endif

namespace Velkor {
namespace Proc {
namespace CodecParsers {
namespace detail {

namespace {

// Every search below tests candidate positions p in blocks: with a = the bytes
// at p, b = those at p + 1 and c = those at p + 2 (three overlapping loads),
// the byte a | b | (c ^ last) is zero exactly where 00 00 last starts. A block
// of N positions therefore needs N + 2 readable bytes; what is left at the
// end goes to the narrower block sizes and finally to the byte loop.

// The last positions, one byte at a time.
inline const uint8_t* FindBytewise(const uint8_t* p, const uint8_t* end, uint8_t last)
{
    while (end - p >= 3) {
        if (p[2] == last && p[1] == 0x00 && p[0] == 0x00) {
            return p;
        }
        ++p;
    }
    return end;
}

// ---------------------------------------------------------------------------
// Portable: eight positions per 64-bit word.

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t kOnes = 0x0101010101010101ull;

inline uint64_t Load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The top bit of every byte of v that is zero, nothing else: adding 0x7F to
// the low seven bits carries into the top bit unless they are all zero, and
// no carry crosses a byte, so there are no false flags.
inline uint64_t ZeroBytes(uint64_t v)
{
    return ~(((v & kLow7) + kLow7) | v | kLow7);
}

// Offset (0 to 7) of the lowest-addressed byte flagged by ZeroBytes.
inline unsigned FirstFlaggedByte(uint64_t flags)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return static_cast<unsigned>(__builtin_clzll(flags)) / 8;
#else
    return static_cast<unsigned>(__builtin_ctzll(flags)) / 8;
#endif
}

// Flags for the eight positions p .. p + 7; reads p .. p + 9.
inline uint64_t MatchWord(const uint8_t* p, uint64_t lastBytes)
{
    return ZeroBytes(Load64(p) | Load64(p + 1) | (Load64(p + 2) ^ lastBytes));
}

// Sixteen positions per step while 18 bytes are left, then eight, then bytes.
inline const uint8_t* FindWordTail(const uint8_t* p, const uint8_t* end, uint8_t last)
{
    const uint64_t lastBytes = kOnes * last;
    while (end - p >= 18) {
        const uint64_t m0 = MatchWord(p, lastBytes);
        const uint64_t m1 = MatchWord(p + 8, lastBytes);
        if ((m0 | m1) != 0) {
            return m0 != 0 ? p + FirstFlaggedByte(m0) : p + 8 + FirstFlaggedByte(m1);
        }
        p += 16;
    }
    if (end - p >= 10) {
        const uint64_t m = MatchWord(p, lastBytes);
        if (m != 0) {
            return p + FirstFlaggedByte(m);
        }
        p += 8;
    }
    return FindBytewise(p, end, last);
}

const uint8_t* FindPortable(const uint8_t* from, const uint8_t* end, uint8_t last)
{
    return FindWordTail(from, end, last);
}

#if defined(VELKOR_SCAN_X86_64)

// ---------------------------------------------------------------------------
// SSE2 (every x86-64 processor): sixteen positions per register.

inline __m128i Candidates16(const uint8_t* p, __m128i lastBytes)
{
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    return _mm_or_si128(_mm_or_si128(a, b), _mm_xor_si128(c, lastBytes));
}

inline unsigned ZeroMask16(__m128i x)
{
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())));
}

const uint8_t* FindSse2(const uint8_t* from, const uint8_t* end, uint8_t last)
{
    const __m128i lastBytes = _mm_set1_epi8(static_cast<char>(last));
    const uint8_t* p = from;
    // 64 positions per step; one test of the byte-wise minimum of the four
    // blocks decides whether any of them matches.
    while (end - p >= 66) {
        const __m128i x0 = Candidates16(p, lastBytes);
        const __m128i x1 = Candidates16(p + 16, lastBytes);
        const __m128i x2 = Candidates16(p + 32, lastBytes);
        const __m128i x3 = Candidates16(p + 48, lastBytes);
        const __m128i low = _mm_min_epu8(_mm_min_epu8(x0, x1), _mm_min_epu8(x2, x3));
        if (ZeroMask16(low) != 0) {
            const __m128i blocks[4] = {x0, x1, x2, x3};
            for (int k = 0; k < 4; ++k) {
                const unsigned m = ZeroMask16(blocks[k]);
                if (m != 0) {
                    return p + 16 * k + __builtin_ctz(m);
                }
            }
        }
        p += 64;
    }
    while (end - p >= 18) {
        const unsigned m = ZeroMask16(Candidates16(p, lastBytes));
        if (m != 0) {
            return p + __builtin_ctz(m);
        }
        p += 16;
    }
    return FindWordTail(p, end, last);
}

// ---------------------------------------------------------------------------
// AVX2, chosen at run time: 32 positions per register. Compiled for AVX2 by
// the function attribute alone, so the rest of the library keeps the
// baseline instruction set.

#define VELKOR_AVX2 __attribute__((target("avx2")))

VELKOR_AVX2 inline __m256i Candidates32(const uint8_t* p, __m256i lastBytes)
{
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
    return _mm256_or_si256(_mm256_or_si256(a, b), _mm256_xor_si256(c, lastBytes));
}

VELKOR_AVX2 inline unsigned ZeroMask32(__m256i x)
{
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, _mm256_setzero_si256())));
}

VELKOR_AVX2 const uint8_t* FindAvx2(const uint8_t* from, const uint8_t* end, uint8_t last)
{
    const __m256i lastBytes = _mm256_set1_epi8(static_cast<char>(last));
    const uint8_t* p = from;
    // 128 positions per step.
    while (end - p >= 130) {
        const __m256i x0 = Candidates32(p, lastBytes);
        const __m256i x1 = Candidates32(p + 32, lastBytes);
        const __m256i x2 = Candidates32(p + 64, lastBytes);
        const __m256i x3 = Candidates32(p + 96, lastBytes);
        const __m256i low = _mm256_min_epu8(_mm256_min_epu8(x0, x1), _mm256_min_epu8(x2, x3));
        if (ZeroMask32(low) != 0) {
            unsigned m = ZeroMask32(x0);
            if (m != 0) {
                return p + __builtin_ctz(m);
            }
            m = ZeroMask32(x1);
            if (m != 0) {
                return p + 32 + __builtin_ctz(m);
            }
            m = ZeroMask32(x2);
            if (m != 0) {
                return p + 64 + __builtin_ctz(m);
            }
            return p + 96 + __builtin_ctz(ZeroMask32(x3));
        }
        p += 128;
    }
    while (end - p >= 34) {
        const unsigned m = ZeroMask32(Candidates32(p, lastBytes));
        if (m != 0) {
            return p + __builtin_ctz(m);
        }
        p += 32;
    }
    return FindSse2(p, end, last);
}

#undef VELKOR_AVX2

bool ProcessorHasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

#elif defined(VELKOR_SCAN_NEON)

// ---------------------------------------------------------------------------
// NEON (every AArch64 processor): sixteen positions per register.

inline uint8x16_t Candidates16(const uint8_t* p, uint8x16_t lastBytes)
{
    return vorrq_u8(vorrq_u8(vld1q_u8(p), vld1q_u8(p + 1)), veorq_u8(vld1q_u8(p + 2), lastBytes));
}

// Offset of the first zero byte of x, which has one: the comparison narrowed
// to four bits per byte fits one 64-bit lane.
inline unsigned FirstZero16(uint8x16_t x)
{
    const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(vceqzq_u8(x)), 4);
    const uint64_t bits = vget_lane_u64(vreinterpret_u64_u8(nibbles), 0);
    return static_cast<unsigned>(__builtin_ctzll(bits)) / 4;
}

const uint8_t* FindNeon(const uint8_t* from, const uint8_t* end, uint8_t last)
{
    const uint8x16_t lastBytes = vdupq_n_u8(last);
    const uint8_t* p = from;
    while (end - p >= 66) {
        const uint8x16_t x0 = Candidates16(p, lastBytes);
        const uint8x16_t x1 = Candidates16(p + 16, lastBytes);
        const uint8x16_t x2 = Candidates16(p + 32, lastBytes);
        const uint8x16_t x3 = Candidates16(p + 48, lastBytes);
        if (vminvq_u8(vminq_u8(vminq_u8(x0, x1), vminq_u8(x2, x3))) == 0) {
            const uint8x16_t blocks[4] = {x0, x1, x2, x3};
            for (int k = 0; k < 4; ++k) {
                if (vminvq_u8(blocks[k]) == 0) {
                    return p + 16 * k + FirstZero16(blocks[k]);
                }
            }
        }
        p += 64;
    }
    while (end - p >= 18) {
        const uint8x16_t x = Candidates16(p, lastBytes);
        if (vminvq_u8(x) == 0) {
            return p + FirstZero16(x);
        }
        p += 16;
    }
    return FindWordTail(p, end, last);
}

#endif

// RemoveEmulation looks at most this far ahead before it copies, so that the
// run it copies was read moments ago and is still in the first-level cache.
constexpr size_t kCopyWindow = 8192;

inline void Append(std::vector<uint8_t>& out, const uint8_t* from, const uint8_t* to)
{
    out.insert(out.end(), from, to);
}

} // namespace

std::vector<ScanKernel> ScanKernels()
{
    std::vector<ScanKernel> kernels = {{"portable", &FindPortable}};
#if defined(VELKOR_SCAN_X86_64)
    kernels.push_back({"sse2", &FindSse2});
    if (ProcessorHasAvx2()) {
        kernels.push_back({"avx2", &FindAvx2});
    }
#elif defined(VELKOR_SCAN_NEON)
    kernels.push_back({"neon", &FindNeon});
#endif
    return kernels;
}

const ScanKernel& ActiveScanKernel()
{
    static const ScanKernel active = ScanKernels().back();
    return active;
}

// ITU-T H.264 / H.265 Annex B: each unit follows 00 00 01; a unit's trailing
// zero bytes are trailing_zero_8bits, except the one leading_zero_8bits /
// zero_byte that makes a four-byte start code, which is cut off the unit
// before it.
void ScanAnnexB(FindZeroZeroFn find, const uint8_t* data, size_t size,
                std::vector<std::pair<const uint8_t*, size_t>>& nalus)
{
    if (size == 0) {
        return;
    }
    const uint8_t* const begin = data;
    const uint8_t* const end = data + size;
    const uint8_t* unitStart = nullptr; // null until the first start code
    const uint8_t* search = begin;
    for (;;) {
        const uint8_t* p = find(search, end, 0x01);
        if (p == end) {
            if (unitStart != nullptr) {
                nalus.emplace_back(unitStart, static_cast<size_t>(end - unitStart));
            }
            return;
        }
        if (unitStart != nullptr) {
            // p >= unitStart; when p == unitStart the byte before p is the 01
            // of the previous start code, so the size never goes below zero.
            const size_t zero = (p != begin && p[-1] == 0x00) ? 1 : 0;
            nalus.emplace_back(unitStart, static_cast<size_t>(p - unitStart) - zero);
        }
        unitStart = p + 3;
        if (unitStart == end) {
            return;
        }
        search = unitStart;
    }
}

// ITU-T H.264 7.4.1 / H.265 7.4.2: emulation_prevention_three_byte is the 03
// of 00 00 03 followed by a byte 00..03. Clean stretches are copied whole.
std::vector<uint8_t> RemoveEmulation(FindZeroZeroFn find, const uint8_t* data, size_t size)
{
    std::vector<uint8_t> result;
    if (static_cast<int64_t>(size) < 1) {
        return result;
    }
    result.reserve(size);
    const uint8_t* cur = data;
    const uint8_t* const end = data + size;
    for (;;) {
        // Search the next window only: patterns starting in it end inside it
        // (it reaches two bytes beyond its last start), and the clean run is
        // copied while it is still in the cache.
        const bool lastWindow = static_cast<size_t>(end - cur) <= kCopyWindow + 2;
        const uint8_t* const window = lastWindow ? end : cur + kCopyWindow + 2;
        const uint8_t* p = find(cur, window, 0x03);
        if (p == window && !lastWindow) {
            // Nothing starts before window - 2; those two bytes may still begin one.
            Append(result, cur, window - 2);
            cur = window - 2;
            continue;
        }
        if (end - p < 4) {
            // No pattern, or its 03 ends the unit: the rest stays as it is.
            Append(result, cur, end);
            return result;
        }
        if (p[3] > 0x03) {
            // Not an emulation prevention sequence: keep the 03 and the byte after it.
            Append(result, cur, p + 4);
            cur = p + 4;
        } else {
            // Keep the two zero bytes, drop the 03; the next search starts
            // right behind it so that an adjacent 00 00 03 is found.
            Append(result, cur, p + 2);
            cur = p + 3;
        }
        if (cur == end) {
            return result;
        }
    }
}

} // namespace detail
} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

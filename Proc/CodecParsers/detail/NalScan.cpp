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

// Every search below works in two steps over blocks of candidate positions.
//
// Filter: two zero bytes in a row start every pattern, and they are rare in
// coded data. With a = the bytes of the block, a | (a shifted by one byte)
// has a zero byte where a pair of zero bytes starts; one load per block.
// Where the shift cannot see the next byte (the end of a register or lane)
// a lone zero byte passes the filter too, which costs a look, never a miss.
//
// Exact test, for the rare block that passes the filter: with a = the bytes
// at p, b = those at p + 1 and c = those at p + 2 (three overlapping loads),
// the byte a | b | (c ^ last) is zero exactly where 00 00 last starts. The
// vector searches first look whether c holds the byte `last` at all, so that
// long runs of zero bytes (padding, or 00 00 03 00 00 03 ... when looking
// for a start code), which pass the filter everywhere, cost little more.
//
// A block of N positions needs N + 2 readable bytes; what is left at the end
// goes to the narrower block sizes and finally to the byte loop.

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

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
// Offset (0 to 7) of the lowest-addressed byte flagged by ZeroBytes.
inline unsigned FirstFlaggedByte(uint64_t flags)
{
    return static_cast<unsigned>(__builtin_clzll(flags)) / 8;
}
// Flags of the zero bytes followed by a zero byte in the same word, and of a
// zero last byte (whose neighbour is in the next word).
inline uint64_t ZeroPairFilter(uint64_t zeros)
{
    return zeros & ((zeros << 8) | 0x80);
}
#else
inline unsigned FirstFlaggedByte(uint64_t flags)
{
    return static_cast<unsigned>(__builtin_ctzll(flags)) / 8;
}
inline uint64_t ZeroPairFilter(uint64_t zeros)
{
    return zeros & ((zeros >> 8) | 0x8000000000000000ull);
}
#endif

// Exact flags for the eight positions p .. p + 7; reads p .. p + 9.
inline uint64_t MatchWord(const uint8_t* p, uint64_t lastBytes)
{
    return ZeroBytes(Load64(p) | Load64(p + 1) | (Load64(p + 2) ^ lastBytes));
}

// Sixteen positions per step while 18 bytes are left, then eight, then bytes.
inline const uint8_t* FindWordTail(const uint8_t* p, const uint8_t* end, uint8_t last)
{
    const uint64_t lastBytes = kOnes * last;
    while (end - p >= 18) {
        const uint64_t f0 = ZeroPairFilter(ZeroBytes(Load64(p)));
        const uint64_t f1 = ZeroPairFilter(ZeroBytes(Load64(p + 8)));
        if ((f0 | f1) != 0) {
            const uint64_t m0 = MatchWord(p, lastBytes);
            if (m0 != 0) {
                return p + FirstFlaggedByte(m0);
            }
            const uint64_t m1 = MatchWord(p + 8, lastBytes);
            if (m1 != 0) {
                return p + 8 + FirstFlaggedByte(m1);
            }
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

inline __m128i Load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Zero where a pair of zero bytes starts (or at byte 15 when it is zero).
inline __m128i PairFilter16(__m128i a)
{
    return _mm_or_si128(a, _mm_srli_si128(a, 1));
}

inline __m128i Exact16(const uint8_t* p, __m128i lastBytes)
{
    return _mm_or_si128(_mm_or_si128(Load16(p), Load16(p + 1)), _mm_xor_si128(Load16(p + 2), lastBytes));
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
    // filtered blocks decides whether any of them needs the exact test.
    while (end - p >= 66) {
        const __m128i a0 = Load16(p);
        const __m128i a1 = Load16(p + 16);
        const __m128i a2 = Load16(p + 32);
        const __m128i a3 = Load16(p + 48);
        const __m128i f = _mm_min_epu8(_mm_min_epu8(PairFilter16(a0), PairFilter16(a1)),
                                       _mm_min_epu8(PairFilter16(a2), PairFilter16(a3)));
        if (ZeroMask16(f) != 0) {
            const __m128i c0 = _mm_xor_si128(Load16(p + 2), lastBytes);
            const __m128i c1 = _mm_xor_si128(Load16(p + 18), lastBytes);
            const __m128i c2 = _mm_xor_si128(Load16(p + 34), lastBytes);
            const __m128i c3 = _mm_xor_si128(Load16(p + 50), lastBytes);
            if (ZeroMask16(_mm_min_epu8(_mm_min_epu8(c0, c1), _mm_min_epu8(c2, c3))) != 0) {
                const __m128i x[4] = {_mm_or_si128(_mm_or_si128(a0, Load16(p + 1)), c0),
                                      _mm_or_si128(_mm_or_si128(a1, Load16(p + 17)), c1),
                                      _mm_or_si128(_mm_or_si128(a2, Load16(p + 33)), c2),
                                      _mm_or_si128(_mm_or_si128(a3, Load16(p + 49)), c3)};
                for (int k = 0; k < 4; ++k) {
                    const unsigned m = ZeroMask16(x[k]);
                    if (m != 0) {
                        return p + 16 * k + __builtin_ctz(m);
                    }
                }
            }
        }
        p += 64;
    }
    while (end - p >= 18) {
        const unsigned m = ZeroMask16(Exact16(p, lastBytes));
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

VELKOR_AVX2 inline __m256i Load32(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Zero where a pair of zero bytes starts (or at byte 15 or 31 when it is
// zero: the byte shift works within each 16-byte lane).
VELKOR_AVX2 inline __m256i PairFilter32(__m256i a)
{
    return _mm256_or_si256(a, _mm256_bsrli_epi128(a, 1));
}

VELKOR_AVX2 inline __m256i Exact32(const uint8_t* p, __m256i lastBytes)
{
    return _mm256_or_si256(_mm256_or_si256(Load32(p), Load32(p + 1)), _mm256_xor_si256(Load32(p + 2), lastBytes));
}

VELKOR_AVX2 inline unsigned ZeroMask32(__m256i x)
{
    return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, _mm256_setzero_si256())));
}

VELKOR_AVX2 const uint8_t* FindAvx2(const uint8_t* from, const uint8_t* end, uint8_t last)
{
    const __m256i lastBytes = _mm256_set1_epi8(static_cast<char>(last));
    const uint8_t* p = from;
    if (end - p >= 34 + 130) {
        // One exact block, then on from the next 32-byte boundary so that
        // the filter's loads never straddle two cache lines.
        const unsigned m = ZeroMask32(Exact32(p, lastBytes));
        if (m != 0) {
            return p + __builtin_ctz(m);
        }
        p += 32 - (reinterpret_cast<uintptr_t>(p) & 31);
    }
    // 128 positions per step.
    while (end - p >= 130) {
        const __m256i a0 = Load32(p);
        const __m256i a1 = Load32(p + 32);
        const __m256i a2 = Load32(p + 64);
        const __m256i a3 = Load32(p + 96);
        const __m256i f0 = _mm256_min_epu8(PairFilter32(a0), PairFilter32(a1));
        const __m256i f1 = _mm256_min_epu8(PairFilter32(a2), PairFilter32(a3));
        if (ZeroMask32(_mm256_min_epu8(f0, f1)) != 0) {
            const __m256i c0 = _mm256_xor_si256(Load32(p + 2), lastBytes);
            const __m256i c1 = _mm256_xor_si256(Load32(p + 34), lastBytes);
            const __m256i c2 = _mm256_xor_si256(Load32(p + 66), lastBytes);
            const __m256i c3 = _mm256_xor_si256(Load32(p + 98), lastBytes);
            if (ZeroMask32(_mm256_min_epu8(_mm256_min_epu8(c0, c1), _mm256_min_epu8(c2, c3))) != 0) {
                unsigned m = ZeroMask32(_mm256_or_si256(_mm256_or_si256(a0, Load32(p + 1)), c0));
                if (m != 0) {
                    return p + __builtin_ctz(m);
                }
                m = ZeroMask32(_mm256_or_si256(_mm256_or_si256(a1, Load32(p + 33)), c1));
                if (m != 0) {
                    return p + 32 + __builtin_ctz(m);
                }
                m = ZeroMask32(_mm256_or_si256(_mm256_or_si256(a2, Load32(p + 65)), c2));
                if (m != 0) {
                    return p + 64 + __builtin_ctz(m);
                }
                m = ZeroMask32(_mm256_or_si256(_mm256_or_si256(a3, Load32(p + 97)), c3));
                if (m != 0) {
                    return p + 96 + __builtin_ctz(m);
                }
            }
        }
        p += 128;
    }
    while (end - p >= 34) {
        const unsigned m = ZeroMask32(Exact32(p, lastBytes));
        if (m != 0) {
            return p + __builtin_ctz(m);
        }
        p += 32;
    }
    // The compiler does not clear the upper register halves before a tail
    // call; legacy SSE code after dirty ones runs slowly on some processors.
    _mm256_zeroupper();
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
// NEON (every AArch64 processor): sixteen positions per register. EXT joins
// a block with the next one, so the exact test needs one load per block and
// no filter step.

// Zero where 00 00 last starts in block a, n being the block after it.
inline uint8x16_t Exact16(uint8x16_t a, uint8x16_t n, uint8x16_t lastBytes)
{
    return vorrq_u8(vorrq_u8(a, vextq_u8(a, n, 1)), veorq_u8(vextq_u8(a, n, 2), lastBytes));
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
    // 64 positions per step, reading 80 bytes (the fifth block only for the
    // two bytes after the fourth).
    while (end - p >= 80) {
        const uint8x16_t v0 = vld1q_u8(p);
        const uint8x16_t v1 = vld1q_u8(p + 16);
        const uint8x16_t v2 = vld1q_u8(p + 32);
        const uint8x16_t v3 = vld1q_u8(p + 48);
        const uint8x16_t v4 = vld1q_u8(p + 64);
        const uint8x16_t x0 = Exact16(v0, v1, lastBytes);
        const uint8x16_t x1 = Exact16(v1, v2, lastBytes);
        const uint8x16_t x2 = Exact16(v2, v3, lastBytes);
        const uint8x16_t x3 = Exact16(v3, v4, lastBytes);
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
    while (end - p >= 32) {
        const uint8x16_t x = Exact16(vld1q_u8(p), vld1q_u8(p + 16), lastBytes);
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

// How far behind a pattern RemoveEmulation looks for the next one byte by
// byte before it calls the search again.
constexpr size_t kNearPattern = 16;

// Appends [from, to); a few bytes one at a time rather than with a call of
// the library copy (the result's room is reserved, so nothing reallocates).
inline void Append(std::vector<uint8_t>& out, const uint8_t* from, const uint8_t* to)
{
    if (to - from <= 8) {
        for (; from != to; ++from) {
            out.push_back(*from);
        }
    } else {
        out.insert(out.end(), from, to);
    }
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
// before it (AnnexBWalker).
void ScanAnnexB(FindZeroZeroFn find, const uint8_t* data, size_t size,
                std::vector<std::pair<const uint8_t*, size_t>>& nalus)
{
    AnnexBWalker walk(find, data, size);
    while (walk.Next()) {
        nalus.emplace_back(walk.Unit(), walk.Size());
    }
}

// ITU-T H.264 7.4.1 / H.265 7.4.2: emulation_prevention_three_byte is the 03
// of 00 00 03 followed by a byte 00..03. Clean stretches are copied whole:
// [kept, cur) is the stretch found clean and not yet copied, and it is
// copied when a byte is to be dropped, at the end of each search window
// (while it is still in the first-level cache) and at the end.
std::vector<uint8_t> RemoveEmulation(FindZeroZeroFn find, const uint8_t* data, size_t size)
{
    std::vector<uint8_t> result;
    if (static_cast<int64_t>(size) < 1) {
        return result;
    }
    result.reserve(size);
    const uint8_t* kept = data;
    const uint8_t* cur = data;
    const uint8_t* const end = data + size;
    for (;;) {
        // Search the next window only: patterns starting in it end inside it
        // (it reaches two bytes beyond its last start).
        const bool lastWindow = static_cast<size_t>(end - cur) <= kCopyWindow + 2;
        const uint8_t* const window = lastWindow ? end : cur + kCopyWindow + 2;
        const uint8_t* p = find(cur, window, 0x03);
        if (p == window && !lastWindow) {
            // Nothing starts before window - 2; those two bytes may still begin one.
            cur = window - 2;
            Append(result, kept, cur);
            kept = cur;
            continue;
        }
        for (;;) {
            if (end - p < 4) {
                // No pattern, or its 03 ends the unit: the rest stays as it is.
                Append(result, kept, end);
                return result;
            }
            if (p[3] > 0x03) {
                // Not an emulation prevention sequence: the 03 and the byte
                // after it stay, and the clean stretch goes on.
                cur = p + 4;
            } else {
                // Keep the two zero bytes, drop the 03; the next search starts
                // right behind it so that an adjacent 00 00 03 is found.
                Append(result, kept, p + 2);
                kept = cur = p + 3;
            }
            if (cur == end) {
                Append(result, kept, end);
                return result;
            }
            // Patterns close together (long runs of zeros escaped in turn,
            // zero-heavy pictures) are looked for here, byte by byte over a
            // short stretch, rather than with a new call of the search.
            const uint8_t* const nearEnd =
                static_cast<size_t>(end - cur) > kNearPattern + 2 ? cur + kNearPattern + 2 : end;
            p = FindBytewise(cur, nearEnd, 0x03);
            if (p == nearEnd) {
                break;
            }
        }
    }
}

} // namespace detail
} // namespace CodecParsers
} // namespace Proc
} // namespace Velkor

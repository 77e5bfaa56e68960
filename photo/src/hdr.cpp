/*
 * Makes an HDR rendition of an SDR picture: 16-bit PQ rows, brightened pixel by pixel by a gain
 * map. PrepareGainMap finds and decodes the map, MapSamples brings its samples to 16 bits, and
 * GainMapGeometry works out where each output pixel falls on it. An HdrRendition is built once
 * from these and turns them into tables; its Rows method is const and uses buffers of its own, so
 * ApplyHdr can run it on many bands at once. Each row goes from samples to linear light, through
 * an optional change of primaries and the gain, to PQ codes. Light counts SDR white as 1 until the
 * gain step scales it to PQ's 10000 cd/m2.
 */
#include "hdr.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#include "Core/Exception.h"
#include "png_writer.h"
#include "rgb_rows.h"

namespace Velkor {
namespace Photo {
namespace detail {

// ---------------------------------------------------------------- transfer functions

namespace {
// ITU-R BT.2100 table 4 (SMPTE ST 2084).
constexpr double PQ_M1 = 2610.0 / 16384;
constexpr double PQ_M2 = 2523.0 / 4096 * 128;
constexpr double PQ_C1 = 3424.0 / 4096;
constexpr double PQ_C2 = 2413.0 / 4096 * 32;
constexpr double PQ_C3 = 2392.0 / 4096 * 32;
} // namespace

// v is light in units of 10000 cd/m2, and the result is the signal 0..1. At v = 1 both sides of
// the fraction are 19.6875, so the result is 1; 100 cd/m2 (0.01) gives about 0.51.
double PqFromLinear(double v)
{
    // Clamped because a negative base with a fractional power would give NaN.
    v = std::min(1.0, std::max(0.0, v));
    const double p = std::pow(v, PQ_M1);
    return std::pow((PQ_C1 + PQ_C2 * p) / (1 + PQ_C3 * p), PQ_M2);
}

double LinearFromPq(double e)
{
    const double p = std::pow(std::min(1.0, std::max(0.0, e)), 1 / PQ_M2);
    // Signals near 0 give p below PQ_C1, and the max turns those into black. The divisor stays
    // positive: p is at most 1, where it is 18.8515625 - 18.6875 = 0.1640625.
    return std::pow(std::max(p - PQ_C1, 0.0) / (PQ_C2 - PQ_C3 * p), 1 / PQ_M1);
}

// A straight piece near black and a power curve above it: a signal of 0.5 gives about 0.214.
double SrgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

namespace {

// Count is no transfer function; it gives the size of the table arrays below and so must stay
// last.
enum class Transfer { Srgb, Gamma22, Gamma28, Linear, Pq, Count };

// Characteristics without a case of their own are treated as sRGB. HLG is the one refused.
Transfer TransferOf(AVColorTransferCharacteristic trc)
{
    switch (trc) {
    case AVCOL_TRC_GAMMA22: return Transfer::Gamma22;
    case AVCOL_TRC_GAMMA28: return Transfer::Gamma28;
    case AVCOL_TRC_LINEAR: return Transfer::Linear;
    case AVCOL_TRC_SMPTE2084: return Transfer::Pq;
    case AVCOL_TRC_ARIB_STD_B67:
        VELKOR_THROW("HDR output of a picture in HLG (transfer characteristics 18) is not supported");
    default: return Transfer::Srgb; // sRGB, and the BT.709 family as displays show it
    }
}

// Linear light (SDR white 1) of a signal 0..1.
double ToLinear(Transfer t, double v)
{
    switch (t) {
    case Transfer::Gamma22: return std::pow(v, 2.2);
    case Transfer::Gamma28: return std::pow(v, 2.8);
    case Transfer::Linear: return v;
    // LinearFromPq counts 10000 cd/m2 as 1; this rescales to SDR white as 1, the unit of the other
    // cases. RowsOf undoes it with toPq.
    case Transfer::Pq: return LinearFromPq(v) * 10000 / SDR_WHITE_NITS;
    default: return SrgbToLinear(v);
    }
}

// By sample of 8 (256 entries) or 16 bits (65536), made once per process.
const std::vector<float>& ToLinearTable(Transfer t, int bytes)
{
    // One flag per table, so threads that ask for the same one wait for it and different ones
    // don't block each other. The reference returned stays valid because a finished table is not
    // resized again.
    static std::once_flag made[int(Transfer::Count)][2];
    static std::vector<float> tables[int(Transfer::Count)][2];
    const int b = bytes == 1 ? 0 : 1;
    std::call_once(made[int(t)][b], [&] {
        std::vector<float>& table = tables[int(t)][b];
        table.resize(b == 0 ? 256 : 65536);
        const double max = double(table.size() - 1);
        for (size_t v = 0; v < table.size(); ++v) {
            // Dividing by the last index makes the highest sample, 255 or 65535, stand for a
            // signal of exactly 1.
            table[v] = float(ToLinear(t, double(v) / max));
        }
    });
    return tables[int(t)][b];
}

// The 16-bit PQ codes of linear light (units of 10000 cd/m2), by a table
// over the float's bits: 1024 steps per octave from 2^-40 (below which
// PQ gives less than one code) to 1, interpolated linearly within a step.
class PqEncoder {
public:
    static const PqEncoder& Get()
    {
        // Built at the first use; the language lets only one thread do it while others wait.
        static const PqEncoder encoder;
        return encoder;
    }
    // n values. Without a branch on them (the choices made with masks,
    // which GCC vectorises where it does not if-convert floating-point
    // comparisons), the loop runs on vectors; made twice, and the one for
    // the processor chosen at run time: with AVX2 the arithmetic runs 8
    // values at a time (the same codes, the same operations: 0.86 of the
    // rendition's CPU). Chosen by a flag, not by an
    // indirect function that the loader resolves (which runs before a
    // sanitizer's runtime is up, and crashed ThreadSanitizer's builds).
    void Encode(const float* v, uint16_t* out, size_t n) const
    {
#if defined(__x86_64__) || defined(__i386__)
        if (m_avx2) {
            EncodeAvx2(v, out, n);
            return;
        }
#endif
        EncodeLoop(v, out, n);
    }

private:
    // Has to be inlined: the body is then compiled with the instruction set of the function it
    // lands in, which is all that makes EncodeAvx2 differ from the plain call.
    __attribute__((always_inline)) inline void EncodeLoop(const float* v, uint16_t* out, size_t n) const
    {
        const Step* table = m_table.data();
        const uint32_t base = m_base;
        uint32_t minBits;
        std::memcpy(&minBits, &MIN, 4);
        for (size_t k = 0; k < n; ++k) {
            uint32_t bits;
            std::memcpy(&bits, &v[k], 4);
            const bool low = !(v[k] > MIN), high = v[k] >= 1.0f; // low also for NaN
            // Subtracting from 0 turns a flag into a mask: 1 becomes 0xFFFFFFFF and 0 stays 0.
            const uint32_t outside = 0u - uint32_t(low | high), above = 0u - uint32_t(high);
            // Values outside the range are replaced by MIN, so the look-up below reads a valid
            // entry for them too; the result is masked away afterwards.
            bits = (bits & ~outside) | (minBits & outside); // a value in the table's range
            // The shift leaves the exponent and the top 10 bits of the mantissa. 0.5 gives 129024
            // and 2^-40 gives 89088, so 0.5 uses entry 39936, which is 39 octaves of 1024.
            const Step& s = table[(bits >> 13) - base];
            // The 13 bits the shift dropped are the position within the step, from 0 to just below
            // 1.
            const float t = float(int32_t(bits & 0x1FFF)) * (1.0f / 8192);
            const uint32_t code = uint32_t(int32_t(s.value + t * s.delta + 0.5f));
            out[k] = uint16_t((code & ~outside) | (65535u & above)); // 0 below, 65535 above
        }
    }

#if defined(__x86_64__) || defined(__i386__)
    // Must be called only when m_avx2 is set; on other processors its instructions fault.
    __attribute__((target("avx2"))) void EncodeAvx2(const float* v, uint16_t* out, size_t n) const
    {
        EncodeLoop(v, out, n);
    }
#endif
    static constexpr float MIN = 9.094947e-13f; // 2^-40
    struct Step {
        float value, delta; // the code at the step's start, and to the next step's
    };
    // Tabulates PqFromLinear at the start of each step. Doing this once is what spares Encode two
    // powers per value.
    PqEncoder()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        m_avx2 = __builtin_cpu_supports("avx2") != 0;
#endif
        float lo = MIN, hi = 1.0f;
        uint32_t loBits, hiBits;
        std::memcpy(&loBits, &lo, 4);
        std::memcpy(&hiBits, &hi, 4);
        m_base = loBits >> 13;
        // 40 octaves of 1024 steps and one entry for 1.0 itself: 40961.
        std::vector<float> codes((hiBits >> 13) - m_base + 1);
        for (size_t k = 0; k < codes.size(); ++k) {
            // Undoes the shift of Encode, giving the float at which step k begins.
            const uint32_t bits = uint32_t(m_base + k) << 13;
            float v;
            std::memcpy(&v, &bits, 4);
            codes[k] = float(PqFromLinear(v) * 65535.0);
        }
        m_table.resize(codes.size());
        for (size_t k = 0; k + 1 < codes.size(); ++k) {
            m_table[k] = Step{codes[k], codes[k + 1] - codes[k]};
        }
        // Closes the table. Encode doesn't reach this entry, since it masks values of 1 and more
        // before the look-up.
        m_table.back() = Step{codes.back(), 0};
    }
    uint32_t m_base = 0;
    std::vector<Step> m_table;
    bool m_avx2 = false;
};

// ---------------------------------------------------------------- primaries

struct Xy {
    double x, y;
};

// Red, green, blue and white of ITU-T H.273 colour primaries.
bool PrimariesOf(uint16_t code, Xy p[4])
{
    // Every set listed here has the D65 white, which lets HdrRendition convert between two of them
    // without adapting the white. For other codes p is left as it was, so the result has to be
    // tested.
    const Xy d65{0.3127, 0.3290};
    switch (code) {
    case 1: p[0] = {0.640, 0.330}, p[1] = {0.300, 0.600}, p[2] = {0.150, 0.060}, p[3] = d65; return true;
    case 5: p[0] = {0.640, 0.330}, p[1] = {0.290, 0.600}, p[2] = {0.150, 0.060}, p[3] = d65; return true;
    case 6:
    case 7: p[0] = {0.630, 0.340}, p[1] = {0.310, 0.595}, p[2] = {0.155, 0.070}, p[3] = d65; return true;
    case 9: p[0] = {0.708, 0.292}, p[1] = {0.170, 0.797}, p[2] = {0.131, 0.046}, p[3] = d65; return true;
    case 12: p[0] = {0.680, 0.320}, p[1] = {0.265, 0.690}, p[2] = {0.150, 0.060}, p[3] = d65; return true;
    default: return false;
    }
}

using Matrix = std::array<std::array<double, 3>, 3>;

// The product a b, which as a transform applies b first. m starts at zero because the loop adds to
// it.
Matrix Multiply(const Matrix& a, const Matrix& b)
{
    Matrix m{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                m[i][j] += a[i][k] * b[k][j];
            }
        }
    }
    return m;
}

// The adjugate divided by the determinant. There is no test for a determinant of 0, so m must be
// invertible, as the Bradford matrix and the matrices of the primaries above are.
Matrix Inverse(const Matrix& m)
{
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Matrix r;
    r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return r;
}

// RGB to CIE XYZ (white Y = 1) of the primaries (SMPTE RP 177).
Matrix RgbToXyz(const Xy p[4])
{
    Matrix primaries;
    for (int c = 0; c < 3; ++c) {
        primaries[0][c] = p[c].x / p[c].y;
        primaries[1][c] = 1;
        primaries[2][c] = (1 - p[c].x - p[c].y) / p[c].y;
    }
    const double white[3] = {p[3].x / p[3].y, 1, (1 - p[3].x - p[3].y) / p[3].y};
    const Matrix inv = Inverse(primaries);
    Matrix m;
    for (int c = 0; c < 3; ++c) {
        // The columns so far have Y = 1 each. s scales a column so that the three add up to the
        // white point, which makes RGB (1, 1, 1) come out as white.
        const double s = inv[c][0] * white[0] + inv[c][1] * white[1] + inv[c][2] * white[2];
        for (int r = 0; r < 3; ++r) {
            m[r][c] = primaries[r][c] * s;
        }
    }
    return m;
}

// The colorants an ICC profile of these primaries holds: RGB to XYZ
// adapted to its D50 white by the Bradford transform (ICC.1 Annex E).
Matrix IccColorants(const Xy p[4])
{
    const Matrix bradford = {{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
    const double src[3] = {p[3].x / p[3].y, 1, (1 - p[3].x - p[3].y) / p[3].y};
    const double dst[3] = {0.9642, 1.0, 0.8249};
    double s[3], d[3];
    // Both whites are taken into the Bradford cone space; their ratio there is the scale for each
    // cone response.
    for (int i = 0; i < 3; ++i) {
        s[i] = bradford[i][0] * src[0] + bradford[i][1] * src[1] + bradford[i][2] * src[2];
        d[i] = bradford[i][0] * dst[0] + bradford[i][1] * dst[1] + bradford[i][2] * dst[2];
    }
    Matrix scale{};
    for (int i = 0; i < 3; ++i) {
        scale[i][i] = d[i] / s[i];
    }
    // Read from right to left: RGB to XYZ, into cone space, scaled, and back to XYZ.
    return Multiply(Multiply(Inverse(bradford), Multiply(scale, bradford)), RgbToXyz(p));
}

} // namespace

// Recognises a profile by its three colorants, not by its name. It can return 1, 12 or 9, and
// gives 0 for a profile it can't read or match.
uint16_t IccPrimaries(const std::vector<uint8_t>& icc)
{
    // Reads without a bounds check, so each use has to come after a test of the size.
    auto u32 = [&](size_t at) {
        return (uint32_t(icc[at]) << 24) | (uint32_t(icc[at + 1]) << 16) | (uint32_t(icc[at + 2]) << 8) | icc[at + 3];
    };
    if (icc.size() < 132) {
        return 0;
    }
    // The tag table after the 128-byte header: count, then signature,
    // offset and size of each tag.
    const uint32_t count = u32(128);
    // Dividing the room left avoids the overflow that 12 * count could give in 32 bits. The check
    // above keeps the subtraction from wrapping.
    if ((icc.size() - 132) / 12 < count) {
        return 0;
    }
    double colorants[3][3];
    int found = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const size_t at = 132 + 12 * size_t(k);
        const uint32_t signature = u32(at), offset = u32(at + 4), size = u32(at + 8);
        int channel = signature == Heif::MakeFourCC("rXYZ")   ? 0
                      : signature == Heif::MakeFourCC("gXYZ") ? 1
                      : signature == Heif::MakeFourCC("bXYZ") ? 2
                                                               : -1;
        // 'XYZ ', 4 reserved bytes, X, Y, Z in s15Fixed16.
        if (channel < 0 || size < 20 || offset > icc.size() || icc.size() - offset < 20 ||
            u32(offset) != Heif::MakeFourCC("XYZ ")) {
            // An unusable tag is skipped rather than refused; the profile then lacks a colorant
            // and ends as 0 below.
            continue;
        }
        for (int i = 0; i < 3; ++i) {
            // Fixed point with 16 fraction bits: 0x0000F6D6 is 63190 / 65536, about 0.9642. Rows
            // are X, Y, Z and columns the channels, as in IccColorants.
            colorants[i][channel] = double(int32_t(u32(offset + 8 + 4 * size_t(i)))) / 65536.0;
        }
        found |= 1 << channel;
    }
    // One bit per channel, so a repeated tag can't stand in for a missing one. Until all three are
    // set, parts of colorants hold no value.
    if (found != 7) {
        return 0;
    }
    for (uint16_t code : {uint16_t(1), uint16_t(12), uint16_t(9)}) {
        Xy p[4] = {};
        PrimariesOf(code, p);
        const Matrix m = IccColorants(p);
        bool same = true;
        for (int i = 0; i < 3 && same; ++i) {
            for (int c = 0; c < 3; ++c) {
                // The tolerance absorbs rounding in the profile while still telling the three
                // candidates apart.
                same = same && std::fabs(m[i][c] - colorants[i][c]) < 0.005;
            }
        }
        if (same) {
            return code;
        }
    }
    return 0;
}

uint16_t PicturePrimaries(const PictureInfo& picture)
{
    const int code = picture.colorPrimaries;
    // The upper bound keeps the code within one byte, which the cast in EncodeHdrPng relies on.
    if (code != AVCOL_PRI_UNSPECIFIED && code != AVCOL_PRI_RESERVED0 && code != AVCOL_PRI_RESERVED && code < 256) {
        return uint16_t(code);
    }
    const uint16_t icc = IccPrimaries(picture.icc);
    return icc != 0 ? icc : 1;
}

// ---------------------------------------------------------------- geometry

Affine Affine::After(const Affine& p) const
{
    // The map that applies p first and then this one. A point goes to (a x + b y + c, d x + e y +
    // f), so p's offset also passes through this matrix.
    Affine r;
    r.a = a * p.a + b * p.d;
    r.b = a * p.b + b * p.e;
    r.c = a * p.c + b * p.f + c;
    r.d = d * p.a + e * p.d;
    r.e = d * p.b + e * p.e;
    r.f = d * p.c + e * p.f + f;
    return r;
}

Affine TransformsForward(const std::vector<Heif::Transform>& transforms, uint32_t width, uint32_t height,
                         uint32_t* outWidth, uint32_t* outHeight)
{
    Affine m;
    // The size of the picture as it stands before each transform; turns and mirrors need it to
    // bring the result back to start at 0.
    double w = width, h = height;
    for (const Heif::Transform& t : transforms) {
        Affine s;
        switch (t.kind) {
        case Heif::Transform::ROTATE:
            // Anticlockwise: a quarter turn takes (x, y) to (y, w - x).
            if (t.quarterTurns == 1) {
                // For 4000 x 3000 the top right corner (4000, 0) goes to (0, 0), and the picture
                // becomes 3000 x 4000.
                s = Affine{0, 1, 0, -1, 0, w};
            } else if (t.quarterTurns == 2) {
                s = Affine{-1, 0, w, 0, -1, h};
            } else if (t.quarterTurns == 3) {
                s = Affine{0, -1, h, 1, 0, 0};
            }
            // Only after s is made, because its offsets use the size before the turn.
            if (t.quarterTurns % 2 == 1) {
                std::swap(w, h);
            }
            break;
        case Heif::Transform::MIRROR:
            // Mode 0: top and bottom change places; 1: left and right.
            s = t.mirrorMode == 0 ? Affine{1, 0, 0, 0, -1, h} : Affine{-1, 0, w, 0, 1, 0};
            break;
        case Heif::Transform::CROP:
            s = Affine{1, 0, -double(t.rect.left), 0, 1, -double(t.rect.top)};
            w = t.rect.width;
            h = t.rect.height;
            break;
        }
        // The new step goes on top of those before it, so the list's order is kept.
        m = s.After(m);
    }
    if (outWidth) {
        *outWidth = uint32_t(w);
    }
    if (outHeight) {
        *outHeight = uint32_t(h);
    }
    return m;
}

Affine TransformsInverse(const std::vector<Heif::Transform>& transforms, uint32_t width, uint32_t height)
{
    const Affine m = TransformsForward(transforms, width, height);
    // The matrix part is a signed permutation: its inverse is exact.
    const double det = m.a * m.e - m.b * m.d;
    Affine r;
    r.a = m.e / det;
    r.b = -m.b / det;
    r.d = -m.d / det;
    r.e = m.a / det;
    // The offset has to be undone in the turned axes. A mirror x' = w - x has a = -1 and c = w,
    // and comes out as its own inverse.
    r.c = -(r.a * m.c + r.b * m.f);
    r.f = -(r.d * m.c + r.e * m.f);
    return r;
}

MapGeometry MakeMapGeometry(const Affine& outputToSpace, uint32_t spaceWidth, uint32_t spaceHeight,
                            uint32_t mapWidth, uint32_t mapHeight, uint32_t windowLeft, uint32_t windowTop)
{
    // Goes from a pixel's index to its centre, and from the window to the whole picture.
    const Affine centre{1, 0, double(windowLeft) + 0.5, 0, 1, double(windowTop) + 0.5};
    // With a space 4000 wide and a map of 2000, pixel 0 lands at 0.5 * 0.5 - 0.5 = -0.25 and pixel
    // 1 at 0.25. The -0.5 turns a position back into a sample index.
    const Affine scale{double(mapWidth) / spaceWidth, 0, -0.5, 0, double(mapHeight) / spaceHeight, -0.5};
    MapGeometry g;
    g.toMap = scale.After(outputToSpace.After(centre));
    return g;
}

MapGeometry GainMapGeometry(const Heif::DecodePlan& plan, bool applyTransforms, bool coversTransformed,
                            uint32_t mapWidth, uint32_t mapHeight, uint32_t windowLeft, uint32_t windowTop)
{
    // The map lies on the picture before its transforms, so output that has them applied is taken
    // back through their inverse.
    if (!coversTransformed) {
        const Affine toSpace = applyTransforms ? TransformsInverse(plan.transforms, plan.width, plan.height) : Affine();
        return MakeMapGeometry(toSpace, plan.width, plan.height, mapWidth, mapHeight, windowLeft, windowTop);
    }
    // Here the map lies on the transformed picture, so it is output without the transforms that
    // needs converting, and the size is the transformed one.
    const Affine toSpace = applyTransforms ? Affine() : TransformsForward(plan.transforms, plan.width, plan.height);
    return MakeMapGeometry(toSpace, plan.outputWidth, plan.outputHeight, mapWidth, mapHeight, windowLeft, windowTop);
}

// ---------------------------------------------------------------- the map's samples

GainMapSamples MapSamples(const RowPicture& map, unsigned channels, WorkerPool& pool)
{
    GainMapSamples s;
    s.width = map.width;
    s.height = map.height;
    s.channels = channels;
    s.samples.resize(size_t(map.width) * map.height * channels);
    const uint32_t band = 64;
    // Rounded up, so 3000 rows make 47 bands. Bands write separate rows of the samples and need no
    // lock.
    const size_t bands = (map.height + band - 1) / band;
    // Only a map with three planes goes through the colour conversion. Where three channels are
    // asked of any other map, the code below repeats its first plane in each.
    if (channels == 3 && map.planeCount == 3) {
        const RgbRowSource rows(map, nullptr, false, ChromaFilter::Bilinear, RowLayout::Rgb, 16);
        const size_t stride = size_t(map.width) * 6;
        pool.ForEach(bands, [&](size_t b) {
            const uint32_t first = uint32_t(b) * band;
            rows.Rows(first, std::min(band, map.height - first),
                      reinterpret_cast<uint8_t*>(s.samples.data()) + first * stride, stride);
        });
        return s;
    }
    // The luma (or only) plane at full range.
    const uint32_t max = (1u << map.bitDepth) - 1;
    const bool limited = map.colorRange != AVCOL_RANGE_JPEG;
    // Limited range scales with the depth: at 10 bits this is 4, giving 64 to 940. The depth must
    // be at least 8 for the shift to be valid.
    const double scale = double(1u << (map.bitDepth - 8));
    const double lo = limited ? 16 * scale : 0, hi = limited ? 235 * scale : double(max);
    // Covers every value the storage can hold, not just those of the bit depth, so no sample can
    // index past the end; the min below folds the surplus onto the maximum.
    std::vector<uint16_t> table(map.bytesPerSample == 1 ? 256 : 65536);
    for (size_t v = 0; v < table.size(); ++v) {
        const double n = (double(std::min<size_t>(v, max)) - lo) / (hi - lo);
        table[v] = uint16_t(std::lround(std::min(1.0, std::max(0.0, n)) * 65535));
    }
    const uint16_t* normalised = table.data();
    pool.ForEach(bands, [&](size_t b) {
        for (uint32_t y = uint32_t(b) * band; y < std::min(map.height, uint32_t(b + 1) * band); ++y) {
            const uint8_t* row = map.Row(0, y);
            uint16_t* out = s.samples.data() + size_t(y) * map.width * channels;
            if (channels == 1 && map.bytesPerSample == 1) { // a phone's map: a loop that vectorises
                for (uint32_t x = 0; x < map.width; ++x) {
                    out[x] = normalised[row[x]];
                }
                continue;
            }
            for (uint32_t x = 0; x < map.width; ++x) {
                const uint16_t v = normalised[LoadSample(row, x, map.bytesPerSample)];
                for (unsigned c = 0; c < channels; ++c) {
                    out[size_t(x) * channels + c] = v;
                }
            }
        }
    });
    return s;
}

// ---------------------------------------------------------------- the rendition

namespace {
constexpr unsigned FACTOR_STEPS = 4096;
}

HdrRendition::HdrRendition(const PictureInfo& sdr, const GainMapSource* gainMap, GainMapSamples map,
                           const MapGeometry& geometry, double targetStops)
{
    // Comes before the test for a map, so an HLG picture throws even when it has no gain map.
    const Transfer transfer = TransferOf(sdr.colorTrc);
    m_toLinear8 = &ToLinearTable(transfer, 1);
    m_toLinear16 = &ToLinearTable(transfer, 2);
    m_outPrimaries = PicturePrimaries(sdr);
    // Without a usable map the object still works: Rows then only converts the picture to PQ at
    // its own brightness.
    if (!gainMap || gainMap->info.kind == GainMapKind::None || !gainMap->info.problem.empty() ||
        map.samples.empty()) {
        return;
    }
    m_hasMap = true;
    m_geometry = geometry;
    const GainMapInfo& info = gainMap->info;
    if (info.kind == GainMapKind::Apple) {
        m_apple = true;
        // A negative target asks for the full headroom; otherwise the target can only lower it.
        // 2.3 stops become a factor of about 4.9.
        const double stops = targetStops < 0 ? info.headroomStops : std::min(info.headroomStops, targetStops);
        m_appleHeadroom = std::exp2(stops);
        m_mapChannels = 1;
    } else {
        m_metadata = info.metadata;
        const double base = m_metadata.baseHdrHeadroom, alternate = m_metadata.alternateHdrHeadroom;
        const double target = targetStops < 0 ? std::max(base, alternate) : targetStops;
        // The share of the gain to apply: base 0, alternate 2 and target 1 give 0.5. With an HDR
        // base (2 and 0) a target of 2 gives 0, leaving the base as it is. Equal headrooms would
        // divide by zero and get the full weight.
        m_weight = alternate == base ? 1.0 : std::min(1.0, std::max(0.0, (target - base) / (alternate - base)));
        m_mapChannels = m_metadata.multiChannel ? 3 : 1;
        for (unsigned c = 0; c < 3; ++c) {
            m_baseOffset[c] = float(m_metadata.baseOffset[c]);
            m_alternateOffset[c] = float(m_metadata.alternateOffset[c]);
        }
        if (!m_metadata.useBaseColourSpace) {
            // Applied in the HDR rendition's primaries: the 'tmap' item's.
            const Heif::ColourInfo& alt = gainMap->alternateColour;
            // The nclx goes before the ICC profile. With neither usable, the tests below fail and
            // the gain is applied in the picture's own primaries.
            uint16_t primaries = alt.hasNclx ? alt.nclx.colour_primaries : IccPrimaries(alt.icc);
            Xy from[4] = {}, to[4] = {};
            if (primaries != 0 && primaries != m_outPrimaries && PrimariesOf(m_outPrimaries, from) &&
                PrimariesOf(primaries, to)) {
                const Matrix m = Multiply(Inverse(RgbToXyz(to)), RgbToXyz(from));
                for (int i = 0; i < 3; ++i) {
                    for (int j = 0; j < 3; ++j) {
                        m_matrix[i][j] = float(m[i][j]);
                    }
                }
                m_convert = true;
                // The rows stay in these primaries and aren't converted back, so the output must
                // be labelled with this value and not with the picture's.
                m_outPrimaries = primaries;
            }
        }
    }
    // RowsOf steps through the samples by m_mapChannels, so a different layout would read the
    // wrong samples.
    if (map.channels != m_mapChannels) {
        VELKOR_THROW("The gain map has " + std::to_string(map.channels) + " channels where its metadata says " +
                     std::to_string(m_mapChannels));
    }
    m_map = std::move(map);
    for (unsigned c = 0; c < m_mapChannels; ++c) {
        // One entry more than there are steps, so the interpolation can read step + 1 at the last
        // step.
        m_factor[c].resize(FACTOR_STEPS + 1);
        for (unsigned k = 0; k <= FACTOR_STEPS; ++k) {
            m_factor[c][k] = float(Factor(double(k) / FACTOR_STEPS, c));
        }
    }
}

// g is a map sample from 0 to 1. For Apple with a headroom of 4, 0 gives 1 and 1 gives 4. For ISO
// with minimum 0, maximum 2 and gamma 1, 0.5 gives a gain of 1 stop: a factor of 2 at full weight,
// about 1.41 at half.
double HdrRendition::Factor(double g, unsigned c) const
{
    if (!m_hasMap) {
        return 1;
    }
    if (m_apple) {
        return 1 + (m_appleHeadroom - 1) * SrgbToLinear(g);
    }
    const double gp = std::pow(g, 1 / m_metadata.gamma[c]);
    const double log2 = m_metadata.gainMapMin[c] * (1 - gp) + m_metadata.gainMapMax[c] * gp;
    return std::exp2(log2 * m_weight);
}

namespace {

// One axis of a bilinear sample: the first sample's offset, the step to the
// second (0 at the last sample: the edge repeats) and the second's weight.
struct Tap {
    // Both offsets count array elements with the stride already in, so the taps of the two axes
    // can simply be added.
    size_t at;
    size_t next;
    float weight;
};

// Position 2.25 gives the sample at 2, the next one and a weight of 0.25.
Tap TapOf(double position, int samples, size_t stride)
{
    // floor and not a plain cast, which would take -0.25 to 0 with a negative weight instead of to
    // -1, where it is clamped to the first sample.
    int i = int(std::floor(position));
    float weight = float(position - i);
    if (i < 0) {
        i = 0, weight = 0;
    } else if (i >= samples - 1) {
        i = samples - 1, weight = 0;
    }
    return Tap{size_t(i) * stride, i + 1 < samples ? stride : 0, weight};
}

} // namespace

// Converts count rows, reading each one completely before writing it, so in and out may be the
// same 16-bit rows. A compile-time InBytes keeps the sample size out of the inner loops.
template <int InBytes>
void HdrRendition::RowsOf(uint32_t first, uint32_t count, uint32_t width, const uint8_t* in, size_t inStride, uint8_t* out,
                          size_t outStride, unsigned channels) const
{
    const std::vector<float>& toLinear = InBytes == 1 ? *m_toLinear8 : *m_toLinear16;
    const PqEncoder& pq = PqEncoder::Get();
    const float toPq = float(SDR_WHITE_NITS / 10000);
    const Affine& g = m_geometry.toMap;
    const int mapW = int(m_map.width), mapH = int(m_map.height);
    const unsigned mc = m_mapChannels;
    const size_t xStride = mc, yStride = size_t(mapW) * mc;
    // The transforms are turns and mirrors: along a row either the map's x
    // or its y changes, the other stays. The taps of the one that changes,
    // by column, once per call.
    const bool aligned = g.b == 0 && g.d == 0, swapped = g.a == 0 && g.e == 0;
    std::vector<Tap> columns;
    if (m_hasMap && (aligned || swapped)) {
        columns.resize(width);
        for (uint32_t x = 0; x < width; ++x) {
            columns[x] = aligned ? TapOf(g.a * x + g.c, mapW, xStride) : TapOf(g.d * x + g.f, mapH, yStride);
        }
    }
    // A row at a time, each step a loop of its own over the row: the SDR
    // samples to linear light, the gain (one factor per pixel, or per
    // sample of a three-channel map), the light in PQ units, the PQ codes.
    const size_t samples = size_t(width) * 3;
    std::vector<float> light(samples), factors(m_hasMap ? size_t(width) * mc : 0);
    // With alpha the codes can't go straight to the output, since Encode writes colours without
    // gaps.
    std::vector<uint16_t> codes(channels == 4 ? samples : 0), alpha(channels == 4 ? width : 0);
    const uint16_t* mapSamples = m_map.samples.data();
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t* src = in + size_t(k) * inStride;
        uint16_t* dst = reinterpret_cast<uint16_t*>(out + size_t(k) * outStride);
        for (uint32_t x = 0; x < width; ++x) {
            for (unsigned c = 0; c < 3; ++c) {
                light[size_t(x) * 3 + c] = toLinear[LoadSample(src, size_t(x) * channels + c, InBytes)];
            }
        }
        if (channels == 4) { // read before the row is written over (16-bit rows in place)
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t a = LoadSample(src, size_t(x) * 4 + 3, InBytes);
                // 257 spreads 8 bits over 16 exactly: 255 becomes 65535. Alpha is not light, so it
                // bypasses the gain and PQ.
                alpha[x] = uint16_t(InBytes == 1 ? a * 257 : a);
            }
        }
        if (m_convert) {
            for (uint32_t x = 0; x < width; ++x) {
                float* rgb = &light[size_t(x) * 3];
                float t[3];
                for (int i = 0; i < 3; ++i) {
                    t[i] = m_matrix[i][0] * rgb[0] + m_matrix[i][1] * rgb[1] + m_matrix[i][2] * rgb[2];
                }
                // Copied back only when all three are done, as each sum needs the original red,
                // green and blue.
                std::memcpy(rgb, t, sizeof t);
            }
        }
        if (m_hasMap) {
            // Counted from the top of the output, not of this call, so bands converted separately
            // join without a seam.
            const double y = double(first + k);
            Tap fixed{0, 0, 0};
            if (aligned) {
                fixed = TapOf(g.e * y + g.f, mapH, yStride);
            } else if (swapped) {
                fixed = TapOf(g.b * y + g.c, mapW, xStride);
            }
            for (uint32_t x = 0; x < width; ++x) {
                Tap along, across;
                if (aligned || swapped) {
                    along = columns[x];
                    // When swapped, along walks down the map rather than across it. The bilinear
                    // sum is the same whichever axis comes first.
                    across = fixed;
                } else {
                    along = TapOf(g.a * x + g.b * y + g.c, mapW, xStride);
                    across = TapOf(g.d * x + g.e * y + g.f, mapH, yStride);
                }
                const uint16_t* s = mapSamples + along.at + across.at;
                for (unsigned c = 0; c < mc; ++c) {
                    const float s00 = s[c], s01 = s[c + along.next], s10 = s[c + across.next],
                                s11 = s[c + across.next + along.next];
                    const float near = s00 + along.weight * (s01 - s00), far = s10 + along.weight * (s11 - s10);
                    const float pos = (near + across.weight * (far - near)) * (float(FACTOR_STEPS) / 65535.0f);
                    // A sample of 65535 gives pos 4096. The min holds it in step 4095 with t = 1,
                    // which yields the last entry without reading beyond it.
                    const unsigned step = std::min(unsigned(pos), FACTOR_STEPS - 1);
                    const float t = pos - float(step);
                    const float* f = m_factor[c].data();
                    factors[size_t(x) * mc + c] = f[step] + t * (f[step + 1] - f[step]);
                }
            }
            // HDR = (SDR + base offset) x factor - alternate offset.
            const float* bo = m_baseOffset;
            const float* ao = m_alternateOffset;
            for (uint32_t x = 0; x < width; ++x) {
                float* rgb = &light[size_t(x) * 3];
                const float* f = &factors[size_t(x) * mc];
                for (unsigned c = 0; c < 3; ++c) {
                    // A one-channel map uses its single factor for all three colours. A result
                    // below 0 is allowed here, as Encode turns it into code 0.
                    rgb[c] = ((rgb[c] + bo[c]) * f[mc == 1 ? 0 : c] - ao[c]) * toPq;
                }
            }
        } else {
            for (size_t i = 0; i < samples; ++i) {
                light[i] *= toPq;
            }
        }
        // Three channels have the layout of the output already, so the codes are written in place.
        if (channels == 3) {
            pq.Encode(light.data(), dst, samples);
            continue;
        }
        pq.Encode(light.data(), codes.data(), samples);
        for (uint32_t x = 0; x < width; ++x) {
            for (unsigned c = 0; c < 3; ++c) {
                dst[size_t(x) * 4 + c] = codes[size_t(x) * 3 + c];
            }
            dst[size_t(x) * 4 + 3] = alpha[x];
        }
    }
}

void HdrRendition::Rows(uint32_t first, uint32_t count, uint32_t width, const uint8_t* in, size_t inStride,
                        int inBytes, uint8_t* out, size_t outStride, unsigned channels) const
{
    // Anything other than 1 is taken as 16-bit samples.
    if (inBytes == 1) {
        RowsOf<1>(first, count, width, in, inStride, out, outStride, channels);
    } else {
        RowsOf<2>(first, count, width, in, inStride, out, outStride, channels);
    }
}

// A gain map that has a problem or fails to decode doesn't stop the picture: the reason goes to
// warnings and failed is set. An image without one returns with neither.
PreparedGainMap PrepareGainMap(const Heif::HeifFile& file, const Heif::DecodePlan& plan, bool applyTransforms,
                               uint32_t windowLeft, uint32_t windowTop, const Heif::DemuxLimits& limits,
                               WorkerPool& pool)
{
    PreparedGainMap p;
    p.source = FindGainMap(file, plan.itemId);
    const GainMapInfo& info = p.source.info;
    if (info.kind == GainMapKind::None) {
        return p;
    }
    const std::string left = "The gain map of item " + std::to_string(plan.itemId) + " is left out: ";
    if (!info.problem.empty()) {
        p.warnings.push_back(left + info.problem);
        p.failed = true;
        return p;
    }
    try {
        const Heif::DecodePlan mapPlan = Heif::MakeDecodePlan(file, info.itemId, limits);
        DecodedImage map = DecodeImage(mapPlan, true, false, pool);
        for (const std::string& w : map.warnings) {
            p.warnings.push_back("gain map (item " + std::to_string(info.itemId) + "): " + w);
        }
        // Damage without any message from the decoder would otherwise go unnoticed.
        if (map.damaged && map.warnings.empty()) {
            p.warnings.push_back("gain map (item " + std::to_string(info.itemId) +
                                 "): the decoder concealed damage");
        }
        // The same choice as in HdrRendition's constructor, which throws if the two differ.
        const unsigned channels = info.kind == GainMapKind::Iso && info.metadata.multiChannel ? 3 : 1;
        p.samples = MapSamples(map.picture, channels, pool);
        p.geometry = GainMapGeometry(plan, applyTransforms, p.source.coversTransformed, p.samples.width,
                                     p.samples.height, windowLeft, windowTop);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        const std::string m = GetDescription(e);
        p.warnings.push_back(left + "it can't be decoded: " + m.substr(0, m.find('\n')));
        // Dropped in case the failure came after they were filled; HdrRendition takes empty
        // samples as no map.
        p.samples = GainMapSamples();
        p.failed = true;
    }
    return p;
}

// Runs the two as items of one ForEach, so they may be on different threads and must not change
// shared state without a lock.
void RunBeside(WorkerPool& pool, const std::function<void()>& main, const std::function<void()>& side)
{
    pool.ForEach(2, [&](size_t i) { i == 0 ? main() : side(); });
}

void SetHdrColour(PictureInfo& info, const HdrRendition& hdr)
{
    info.colorPrimaries = AVColorPrimaries(hdr.Primaries());
    info.colorTrc = AVCOL_TRC_SMPTE2084;
    info.colorSpace = AVCOL_SPC_RGB;
    info.colorRange = AVCOL_RANGE_JPEG;
    // The profile describes the SDR picture, and would contradict the PQ colour set above.
    info.icc.clear();
}

// Converts 16-bit rows in place. The bands hold whole rows and so never overlap, and each passes
// its own first row for the right place on the map.
void ApplyHdr(const HdrRendition& hdr, uint8_t* rows, size_t stride, uint32_t width, uint32_t height,
              unsigned channels, WorkerPool& pool)
{
    const uint32_t band = 64;
    pool.ForEach((height + band - 1) / band, [&](size_t b) {
        const uint32_t first = uint32_t(b) * band;
        uint8_t* at = rows + size_t(first) * stride;
        hdr.Rows(first, std::min(band, height - first), width, at, stride, 2, at, stride, channels);
    });
}

void EncodeHdrPng(const RowPicture& picture, const RowPicture* alpha, bool premultiplied, const HdrRendition& hdr,
                  const PngOutputOptions& options, const std::function<void(const uint8_t*, size_t)>& sink)
{
    const int inDepth = picture.bitDepth > 8 ? 16 : 8;
    const RowLayout layout = alpha ? RowLayout::Rgba : RowLayout::Rgb;
    const unsigned channels = alpha ? 4 : 3;
    const RgbRowSource rows(picture, alpha, premultiplied, options.chroma, layout, inDepth,
                            options.hasWindow ? &options.window : nullptr);
    PngFormat format;
    format.width = rows.Width();
    format.height = rows.Height();
    format.bitDepth = 16;
    format.color = alpha ? PngColor::Rgba : PngColor::Rgb;
    const size_t inRow = rows.RowBytes();
    auto source = [&](uint32_t first, uint32_t count, uint8_t* dst, size_t stride) {
        // 16-bit input rows have the size and layout of the output, so dst serves for both steps
        // and no buffer is needed.
        if (inDepth == 16) {
            rows.Rows(first, count, dst, stride);
            hdr.Rows(first, count, format.width, dst, stride, 2, dst, stride, channels);
            return;
        }
        // 8-bit rows are half as long as the output's, so they can't be converted in place. The
        // buffer belongs to the call, which keeps calls independent of each other.
        std::vector<uint8_t> sdr(inRow * count);
        rows.Rows(first, count, sdr.data(), inRow);
        hdr.Rows(first, count, format.width, sdr.data(), inRow, 1, dst, stride, channels);
    };
    PngOptions png;
    png.level = options.level;
    // At the default level, libdeflate's 6 in place of its 7: PQ samples
    // made from the picture and the interpolated map have noisy low bytes,
    // in which the deeper search of 7 finds next to nothing (0.1 to 0.25%
    // of the file on 12 MP photos, for 1.35 times the deflate's CPU).
    if (options.level == 6) {
        png.deflateLevel = 6;
    }
    png.pool = options.pool;
    png.threads = std::max(1u, options.threads);
    png.exif = options.exif;
    png.hasCicp = true;
    // Taken from the rendition, because the gain may have moved the rows to the 'tmap' item's
    // primaries.
    png.cicp.colourPrimaries = uint8_t(hdr.Primaries());
    // 16 is PQ in ITU-T H.273, the same as AVCOL_TRC_SMPTE2084.
    png.cicp.transferCharacteristics = 16;
    png.cicp.fullRange = true;
    EncodePng(format, source, true, png, sink);
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

#pragma once

// The HDR rendition of a photo: its SDR picture with the gain map applied,
// in BT.2100 PQ (ITU-R BT.2100 table 4), SDR white at 203 cd/m2 (ITU-R
// BT.2408), in the colour primaries of the base image (or of the HDR
// rendition, where ISO 21496-1 metadata says the gain applies there).
//
// Per pixel, in linear light relative to SDR white:
// - Apple: HDR = SDR x (1 + (headroom - 1) x g), g the map sample upsampled
//   bilinearly and taken to linear with the sRGB curve. Apple's note names
//   the Rec. 709 curve; viewers that reproduce Apple's rendering use sRGB,
//   and so does this (no real iPhone photo was at hand to tell them apart).
//   A display of less headroom than the photo's gets the photo's headroom
//   cut to its own.
// - ISO 21496-1: g' = g^(1 / gamma), L = min (1 - g') + max g',
//   w = clamp((target - base headroom) / (alternate - base headroom), 0, 1),
//   HDR = (SDR + base offset) x 2^(L w) - alternate offset.
// The SDR picture is taken to linear light with its transfer: sRGB for
// sRGB and the BT.709 family (what displays show them with), gamma 2.2 and
// 2.8, linear, and PQ (an HDR base); HLG is refused.
//
// The gain map is sampled with pixel centres aligned, through the image's
// transforms (an Apple map covers the image before its rotation, mirroring
// and clean aperture, as an alpha image does) and the region decoded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Heif/HeifDemuxer.h"
#include "decode.h"
#include "gain_map.h"
#include "image_output.h"
#include "png_output.h"
#include "worker_pool.h"

namespace Velkor {
namespace Photo {
namespace detail {

constexpr double SDR_WHITE_NITS = 203;

// The PQ signal (0 to 1) of linear light in units of 10000 cd/m2, and back.
double PqFromLinear(double v);
double LinearFromPq(double e);
// The sRGB curve (IEC 61966-2-1) from signal to linear light.
double SrgbToLinear(double v);

// An affine map of the plane: (x, y) -> (a x + b y + c, d x + e y + f).
struct Affine {
    double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;
    void Apply(double x, double y, double& ox, double& oy) const
    {
        ox = a * x + b * y + c;
        oy = d * x + e * y + f;
    }
    // This map after `first`: p -> this(first(p)).
    Affine After(const Affine& first) const;
};

// Continuous coordinates (pixel (x, y) covers [x, x + 1) x [y, y + 1)) of
// a picture of width x height before the transforms, from those after
// them, and the inverse; the size after them is given too.
Affine TransformsInverse(const std::vector<Heif::Transform>& transforms, uint32_t width, uint32_t height);
Affine TransformsForward(const std::vector<Heif::Transform>& transforms, uint32_t width, uint32_t height,
                         uint32_t* outWidth = nullptr, uint32_t* outHeight = nullptr);

// The gain map's samples normalised to 0..65535 (full range, whatever the
// coded range), one channel (the luma of the map image) or three (its RGB),
// interleaved.
struct GainMapSamples {
    uint32_t width = 0, height = 0;
    unsigned channels = 1;
    std::vector<uint16_t> samples;
};
GainMapSamples MapSamples(const RowPicture& map, unsigned channels, WorkerPool& pool);

// Where each output pixel falls in the gain map: for output pixel (x, y)
// (of the window decoded, window.left and window.top its place in the
// picture as output), the map position whose samples are interpolated,
// sample centres at whole numbers.
struct MapGeometry {
    Affine toMap;
};
// The map covers `space` (width x height), which is the output picture
// after `inverse` (output coordinates to that space's).
MapGeometry MakeMapGeometry(const Affine& outputToSpace, uint32_t spaceWidth, uint32_t spaceHeight,
                            uint32_t mapWidth, uint32_t mapHeight, uint32_t windowLeft, uint32_t windowTop);

// The geometry of an image's gain map for a plan decoded with or without
// its transforms: see GainMapSource::coversTransformed.
MapGeometry GainMapGeometry(const Heif::DecodePlan& plan, bool applyTransforms, bool coversTransformed,
                            uint32_t mapWidth, uint32_t mapHeight, uint32_t windowLeft, uint32_t windowTop);

// ITU-T H.273 colour primaries of a picture for the HDR rendition: its own
// code point where it names one, else those of its ICC profile where they
// are BT.709's, Display P3's or BT.2020's, else BT.709 (what viewers take
// an undescribed picture for).
uint16_t PicturePrimaries(const PictureInfo& picture);
// The primaries an ICC profile's rXYZ, gXYZ and bXYZ tags give (1, 9 or
// 12), or 0 when it has none of them or others.
uint16_t IccPrimaries(const std::vector<uint8_t>& icc);

// The gain map applied to rows of the SDR picture. Without a map, the SDR
// picture as it is, in PQ.
class HdrRendition {
public:
    // The SDR picture's colour (its transfer and primaries); for a gain map
    // (one without a problem) its description and samples, and where output
    // pixels fall in it; the display's headroom in stops (negative: the
    // file's own). Throws for a transfer it cannot take to linear light.
    HdrRendition(const PictureInfo& sdr, const GainMapSource* gainMap, GainMapSamples map, const MapGeometry& geometry,
                 double targetStops);

    // The rendition's colour primaries and, for the cICP chunk, the rest of
    // its description: PQ (16), matrix 0, full range.
    uint16_t Primaries() const { return m_outPrimaries; }

    // Output rows [first, first + count) of width pixels of `channels` samples
    // each (3, or 4 with alpha): SDR RGB rows at full range of `inBytes` bytes
    // per sample in, 16-bit PQ rows out (in may be out for 2-byte input).
    // Alpha is kept (scaled to 16 bits). Safe from several threads at once.
    void Rows(uint32_t first, uint32_t count, uint32_t width, const uint8_t* in, size_t inStride, int inBytes,
              uint8_t* out, size_t outStride, unsigned channels) const;

    // The linear gain factor of map value g (0 to 1) for channel c, and the
    // offsets: HDR = (SDR + base offset) x factor - alternate offset.
    double Factor(double g, unsigned c) const;

private:
    template <int InBytes>
    void RowsOf(uint32_t first, uint32_t count, uint32_t width, const uint8_t* in, size_t inStride, uint8_t* out, size_t outStride,
                unsigned channels) const;

    // By input sample of 8 and of 16 bits, SDR white 1.
    const std::vector<float>* m_toLinear8 = nullptr;
    const std::vector<float>* m_toLinear16 = nullptr;
    bool m_hasMap = false;
    GainMapSamples m_map;
    MapGeometry m_geometry;
    unsigned m_mapChannels = 1;
    std::vector<float> m_factor[3]; // per channel, over g in 4096 steps (4097 entries)
    float m_baseOffset[3] = {0, 0, 0}, m_alternateOffset[3] = {0, 0, 0};
    bool m_convert = false; // from the base's primaries to the rendition's
    float m_matrix[3][3] = {};
    uint16_t m_outPrimaries = 1;
    // What Factor computes from.
    bool m_apple = false;
    double m_appleHeadroom = 1; // linear
    double m_weight = 1;        // ISO: w
    GainMapMetadata m_metadata;
};

// An image's gain map, found, decoded and placed for a decode of `plan`
// (with or without its transforms) whose output is the window at left, top
// of the picture.
struct PreparedGainMap {
    GainMapSource source;
    GainMapSamples samples; // empty without a usable gain map
    MapGeometry geometry;
    // Why a gain map the image has is left out (it has a problem, or it could
    // not be decoded); the decode's damage findings on it.
    std::vector<std::string> warnings;
    bool failed = false; // a gain map is there and is left out
};
PreparedGainMap PrepareGainMap(const Heif::HeifFile& file, const Heif::DecodePlan& plan, bool applyTransforms,
                               uint32_t windowLeft, uint32_t windowTop, const Heif::DemuxLimits& limits,
                               WorkerPool& pool);

// Runs main and side on the pool at once (main on the calling thread; side,
// the gain map's preparation, on a worker), and returns when both are done;
// the exception of main, else of side, is rethrown.
void RunBeside(WorkerPool& pool, const std::function<void()>& main, const std::function<void()>& side);

// The colour description of the rendition's RGB: its primaries, PQ, RGB,
// full range, no ICC profile.
void SetHdrColour(PictureInfo& info, const HdrRendition& hdr);

// The rendition of rows held in memory, in place: 16-bit RGB or RGBA rows
// of width pixels, one every stride bytes, in bands on the pool.
void ApplyHdr(const HdrRendition& hdr, uint8_t* rows, size_t stride, uint32_t width, uint32_t height,
              unsigned channels, WorkerPool& pool);

// The rendition's PNG: 16-bit RGB or RGBA, a cICP chunk (the rendition's
// primaries, PQ, matrix 0, full range), no iCCP, Exif as eXIf; rows made
// band by band from the picture's RGB (its window) on the pool's threads.
void EncodeHdrPng(const RowPicture& picture, const RowPicture* alpha, bool premultiplied, const HdrRendition& hdr,
                  const PngOutputOptions& options, const std::function<void(const uint8_t*, size_t)>& sink);

} // namespace detail
} // namespace Photo
} // namespace Velkor

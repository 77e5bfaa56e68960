#pragma once

// Sample access to host pictures for the host tests: plane geometry taken
// from FFmpeg's descriptor, samples read and written one at a time.

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "Proc/Interfaces/DataVideo.h"

namespace PictureTestUtil {

inline const AVPixFmtDescriptor& Descriptor(const AVFrame& frame)
{
    return *av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
}

inline int PlaneCount(const AVFrame& frame) { return Descriptor(frame).nb_components; }

inline int Depth(const AVFrame& frame) { return Descriptor(frame).comp[0].depth; }

// Plane size in samples, chroma rounded up.
inline int PlaneWidth(const AVFrame& frame, int plane)
{
    return plane == 0 ? frame.width : AV_CEIL_RSHIFT(frame.width, Descriptor(frame).log2_chroma_w);
}

inline int PlaneHeight(const AVFrame& frame, int plane)
{
    return plane == 0 ? frame.height : AV_CEIL_RSHIFT(frame.height, Descriptor(frame).log2_chroma_h);
}

inline unsigned GetSample(const AVFrame& frame, int plane, int x, int y)
{
    const uint8_t* row = frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane];
    if (Depth(frame) == 8) {
        return row[x];
    }
    uint16_t value;
    std::memcpy(&value, row + 2 * x, 2);
    return value;
}

inline void SetSample(AVFrame& frame, int plane, int x, int y, unsigned value)
{
    uint8_t* row = frame.data[plane] + static_cast<ptrdiff_t>(y) * frame.linesize[plane];
    if (Depth(frame) == 8) {
        row[x] = static_cast<uint8_t>(value);
    } else {
        const uint16_t sample = static_cast<uint16_t>(value);
        std::memcpy(row + 2 * x, &sample, 2);
    }
}

// Fills every sample with a value distinct per plane and position (modulo the depth).
inline void FillPattern(AVFrame& frame, unsigned seed)
{
    const unsigned mask = (1u << Depth(frame)) - 1;
    for (int p = 0; p < PlaneCount(frame); ++p) {
        for (int y = 0; y < PlaneHeight(frame, p); ++y) {
            for (int x = 0; x < PlaneWidth(frame, p); ++x) {
                SetSample(frame, p, x, y, (seed + 977u * p + 31u * y + 7u * x) & mask);
            }
        }
    }
}

} // namespace PictureTestUtil

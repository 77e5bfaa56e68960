#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "Core/RefCounted.h"
#include "VelkorHostExport.h"

struct AVFrame;

namespace Velkor {
namespace Proc {

// Pixel formats are FFmpeg's. Frames support the planar YUV and gray formats
// of 8 to 16 bits per sample without alpha (see IsSupportedPixFmt).
using PixFmt = AVPixelFormat;

VELKOR_HOST_API bool IsSupportedPixFmt(PixFmt format);

// The description of a picture beside its pixel format.
struct FrameInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    AVColorRange colorRange = AVCOL_RANGE_UNSPECIFIED; // unspecified counts as limited (MPEG) range
    AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
    AVColorPrimaries colorPrimaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic colorTrc = AVCOL_TRC_UNSPECIFIED;
    AVChromaLocation chromaLocation = AVCHROMA_LOC_UNSPECIFIED;
};

inline bool operator==(const FrameInfo& a, const FrameInfo& b)
{
    return a.width == b.width && a.height == b.height && a.colorRange == b.colorRange &&
           a.colorSpace == b.colorSpace && a.colorPrimaries == b.colorPrimaries &&
           a.colorTrc == b.colorTrc && a.chromaLocation == b.chromaLocation;
}

enum Opacity : uint8_t {
    OPACITY_OPAQUE = 0,
};

// A colour in nominal terms: luma 0..1 and chroma -0.5..0.5, converted to
// sample values per frame (bit depth and range).
struct Color {
    double y = 0.0;
    double cb = 0.0;
    double cr = 0.0;
    Opacity opacity = OPACITY_OPAQUE;

    static Color Black(Opacity opacity = OPACITY_OPAQUE) { return Color{0.0, 0.0, 0.0, opacity}; }
};

// A decoded picture.
class VELKOR_HOST_API IDataVideo : public RefCounted {
public:
    ~IDataVideo() override;
    virtual int64_t GetPTS() const = 0;
    virtual void SetPTS(int64_t pts) = 0;
    virtual int64_t GetDuration() const = 0;
    virtual void SetDuration(int64_t duration) = 0;
    virtual PixFmt GetPixelFormat() const = 0;
    virtual FrameInfo GetFrameInfo() const = 0;
    // Writes the colour into every sample of the picture.
    virtual void Fill(const Color& color) = 0;
    virtual AVFrame* GetAVFrame() = 0;
    virtual const AVFrame* GetAVFrame() const = 0;
};

// A picture over an FFmpeg AVFrame.
class VELKOR_HOST_API DataVideoFF : public IDataVideo {
public:
    // With source null: a new picture of that format and size with its own
    // picture memory (contents undefined until filled). With a source frame:
    // a new reference to the source's picture memory, described by format and
    // info (which must match the frame's format and size). Null when the
    // format is not supported, the size is 0 or memory cannot be had.
    static SP<DataVideoFF> Create(PixFmt format, const FrameInfo& info, const AVFrame* source);

    ~DataVideoFF() override;
    int64_t GetPTS() const override;
    void SetPTS(int64_t pts) override;
    int64_t GetDuration() const override;
    void SetDuration(int64_t duration) override;
    PixFmt GetPixelFormat() const override;
    FrameInfo GetFrameInfo() const override;
    void Fill(const Color& color) override;
    AVFrame* GetAVFrame() override;
    const AVFrame* GetAVFrame() const override;

private:
    DataVideoFF(AVFrame* frame, const FrameInfo& info);
    AVFrame* m_frame;
    FrameInfo m_info;
    int64_t m_pts;
    int64_t m_duration;
};

} // namespace Proc
} // namespace Velkor

#pragma once

#include <cstdint>
#include <string>

#include "Core/Interfaces/Property.h"
#include "Core/RefCounted.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataVideo.h"
#include "VelkorHostExport.h"

namespace Velkor {
namespace Conf {

// Tags of a video format's own properties.
constexpr const char* TAG_WIDTH = "width";   // int64, pixels
constexpr const char* TAG_HEIGHT = "height"; // int64, pixels
constexpr const char* TAG_FPS = "fps";       // Ratio, frames per second
constexpr const char* TAG_PIXEL_ASPECT = "pixel_aspect"; // Ratio
constexpr const char* TAG_FRAME_ASPECT = "frame_aspect"; // Ratio
// Tags of a HEIF grid format's codec properties: the size of one tile.
constexpr const char* TAG_HEIF_GRID_WIDTH = "heif_grid_width";
constexpr const char* TAG_HEIF_GRID_HEIGHT = "heif_grid_height";
// Tags of an AV1 format's codec properties (int64), for layered streams:
// the operating point to decode (0 when absent) and the spatial layer to
// output (absent: the highest the operating point decodes).
constexpr const char* TAG_AV1_OPERATING_POINT = "av1_operating_point";
constexpr const char* TAG_AV1_OUTPUT_LAYER = "av1_output_layer";

// The description of a coded video stream: own properties (size, rate,
// aspect), codec properties, the codec configuration record (extradata) and
// the pixel format and frame info of the pictures it decodes to.
class VELKOR_HOST_API IFormatCodecVideo : public RefCounted {
public:
    static const std::string CODEC_ID_H264;
    static const std::string CODEC_ID_HEVC;
    // AV1: extradata an av1C record (or none), packets temporal units of
    // OBUs with size fields (the low-overhead format).
    static const std::string CODEC_ID_AV1;
    // JPEG: packets whole JPEG streams, or the part after the extradata's
    // marker segments (a HEIF jpgC's tables) when there is extradata.
    static const std::string CODEC_ID_JPEG;

    ~IFormatCodecVideo() override;

    virtual const std::string& GetCodecId() const = 0;

    // Own properties: a node of children by tag.
    virtual const Core::Property& GetProperties() const = 0;
    virtual Core::Property& GetProperties() = 0;
    // The own property of that tag (Core::Property::operator[] rules).
    const Core::Property& operator[](const std::string& tag) const { return GetProperties()[tag]; }

    virtual const Core::Property& GetCodecProperties() const = 0;
    virtual Core::Property& GetCodecProperties() = 0;

    virtual SP<const IBlob> GetExtradata() const = 0;
    virtual void SetExtradata(const SP<const IBlob>& extradata) = 0;

    // A writable deep copy (the extradata blob is shared: blobs are not
    // written through a format).
    virtual SP<IFormatCodecVideo> Clone() const = 0;

    // Sets width and height, the pixel aspect aspectX:aspectY, and the frame
    // aspect (width * aspectX) : (height * aspectY), reduced.
    virtual void InitByPixelAspect(uint32_t width, uint32_t height, int64_t aspectX, int64_t aspectY) = 0;
    virtual int64_t GetFrameAspectX() const = 0;
    virtual int64_t GetFrameAspectY() const = 0;

    virtual Proc::PixFmt GetPixelFormat() const = 0;
    virtual void SetPixelFormat(Proc::PixFmt format) = 0;
    // Width and height come from TAG_WIDTH and TAG_HEIGHT, the rest from the
    // last SetFrameInfo.
    virtual Proc::FrameInfo GetFrameInfo() const = 0;
    // Stores the colour description and sets TAG_WIDTH and TAG_HEIGHT.
    virtual void SetFrameInfo(const Proc::FrameInfo& info) = 0;
};

// The host's format object.
class VELKOR_HOST_API FormatCodecVideo : public IFormatCodecVideo {
public:
    // A format of that codec, 0x0, 25/1 frames per second, square pixels,
    // no extradata, pixel format none.
    static SP<FormatCodecVideo> Create(const std::string& codecId);

    ~FormatCodecVideo() override;
    const std::string& GetCodecId() const override;
    const Core::Property& GetProperties() const override;
    Core::Property& GetProperties() override;
    const Core::Property& GetCodecProperties() const override;
    Core::Property& GetCodecProperties() override;
    SP<const IBlob> GetExtradata() const override;
    void SetExtradata(const SP<const IBlob>& extradata) override;
    SP<IFormatCodecVideo> Clone() const override;
    void InitByPixelAspect(uint32_t width, uint32_t height, int64_t aspectX, int64_t aspectY) override;
    int64_t GetFrameAspectX() const override;
    int64_t GetFrameAspectY() const override;
    Proc::PixFmt GetPixelFormat() const override;
    void SetPixelFormat(Proc::PixFmt format) override;
    Proc::FrameInfo GetFrameInfo() const override;
    void SetFrameInfo(const Proc::FrameInfo& info) override;

private:
    explicit FormatCodecVideo(const std::string& codecId);
    std::string m_codecId;
    Core::Property m_properties;
    Core::Property m_codecProperties;
    SP<const IBlob> m_extradata;
    Proc::PixFmt m_pixelFormat;
    Proc::FrameInfo m_frameInfo;
};

} // namespace Conf
} // namespace Velkor

/*
 * Holds the description of one video stream: a codec id, two property trees, extradata, a pixel
 * format and a frame info. Picture size lives in the property tree, and the frame info handed out
 * takes its width and height from there, so changes made through the mutable tree show up in it.
 * The frame aspect is a stored value, derived from size and pixel aspect when these are set
 * together, not when it is read.
 */
#include "Conf/FormatCodecVideo.h"

#include <cstdint>
#include <numeric>

#include "Core/Exception.h"

namespace Velkor {
namespace Conf {

const std::string IFormatCodecVideo::CODEC_ID_H264 = "h264";
const std::string IFormatCodecVideo::CODEC_ID_HEVC = "hevc";
const std::string IFormatCodecVideo::CODEC_ID_AV1 = "av1";
const std::string IFormatCodecVideo::CODEC_ID_JPEG = "jpeg";

IFormatCodecVideo::~IFormatCodecVideo() = default;

namespace {

// The frame aspect (width * aspectX) : (height * aspectY) in lowest terms.
// Degenerate input (a zero size, a non-positive aspect) gives 0:1, FFmpeg's
// "unknown" aspect. Common factors are cancelled crosswise before the
// products are formed; should they still not fit in 64 bits the ratio is
// approximated.
Ratio FrameAspect(uint32_t width, uint32_t height, int64_t aspectX, int64_t aspectY)
{
    // Past this check all four terms are at least 1, so every gcd below is non-zero and can be
    // divided by.
    if (width == 0 || height == 0 || aspectX <= 0 || aspectY <= 0) {
        return Ratio{0, 1};
    }
    int64_t w = width;
    int64_t h = height;
    int64_t ax = aspectX;
    int64_t ay = aspectY;
    int64_t g = std::gcd(w, h);
    w /= g;
    h /= g;
    g = std::gcd(ax, ay);
    ax /= g;
    ay /= g;
    // For 720x576 with pixel aspect 16:15, the first two reductions give 5:4 and 16:15. Here 5 and
    // 15 become 1 and 3, then 4 and 16 become 1 and 4, so the result is 4:3.
    g = std::gcd(w, ay);
    w /= g;
    ay /= g;
    g = std::gcd(h, ax);
    h /= g;
    ax /= g;
    // The cancelled factors leave num and den coprime. A product past 63 bits
    // is halved, both terms together, until it fits (keeping den >= 1).
    __extension__ typedef unsigned __int128 Wide;
    // A 32-bit size times a 63-bit aspect term stays below 2^95, so neither product can overflow
    // the 128-bit type.
    Wide num = static_cast<Wide>(w) * static_cast<Wide>(ax);
    Wide den = static_cast<Wide>(h) * static_cast<Wide>(ay);
    const Wide limit = static_cast<Wide>(INT64_MAX);
    if (num <= limit && den <= limit) {
        return Ratio{static_cast<int64_t>(num), static_cast<int64_t>(den)};
    }
    // Shifting both terms together roughly keeps their ratio. The smaller one may reach zero, but
    // the larger one ends at 2^62 or more, so they never both vanish.
    while (num > limit || den > limit) {
        num >>= 1;
        den >>= 1;
    }
    if (den == 0) {
        den = 1;
    }
    const int64_t approxNum = static_cast<int64_t>(num);
    const int64_t approxDen = static_cast<int64_t>(den);
    // Halving drops low bits and can bring back a common factor: 13:5 would become 6:2, hence the
    // second reduction. A numerator shifted down to zero comes out as 0:1, the same value as an
    // unknown aspect.
    const int64_t common = approxNum == 0 ? approxDen : std::gcd(approxNum, approxDen);
    return Ratio{approxNum / common, approxDen / common};
}

// A size tag as a picture dimension.
uint32_t ReadDimension(const Core::Property& properties, const char* tag)
{
    const int64_t value = properties[tag].GetInt64();
    // The check must come before the narrowing cast, which would turn 4294967296 into 0. Zero
    // itself is accepted, being the size a new format starts with.
    if (value < 0 || value > static_cast<int64_t>(UINT32_MAX)) {
        VELKOR_THROW(std::string("Picture size out of range: ") + tag);
    }
    return static_cast<uint32_t>(value);
}

} // namespace

FormatCodecVideo::FormatCodecVideo(const std::string& codecId)
    : m_codecId(codecId),
      m_properties("properties"),
      m_codecProperties("codec_properties"),
      m_pixelFormat(AV_PIX_FMT_NONE)
{
    // The size starts as long long, the type the setters below also cast to. With no size yet, the
    // frame aspect starts as 0:1.
    m_properties.CreateChildT(TAG_WIDTH, 0LL);
    m_properties.CreateChildT(TAG_HEIGHT, 0LL);
    m_properties.CreateChildT(TAG_FPS, Ratio{25, 1});
    m_properties.CreateChildT(TAG_PIXEL_ASPECT, Ratio{1, 1});
    m_properties.CreateChildT(TAG_FRAME_ASPECT, FrameAspect(0, 0, 1, 1));
}

SP<FormatCodecVideo> FormatCodecVideo::Create(const std::string& codecId)
{
    return SP<FormatCodecVideo>(new FormatCodecVideo(codecId));
}

FormatCodecVideo::~FormatCodecVideo() = default;

const std::string& FormatCodecVideo::GetCodecId() const { return m_codecId; }

const Core::Property& FormatCodecVideo::GetProperties() const { return m_properties; }

Core::Property& FormatCodecVideo::GetProperties() { return m_properties; }

const Core::Property& FormatCodecVideo::GetCodecProperties() const { return m_codecProperties; }

Core::Property& FormatCodecVideo::GetCodecProperties() { return m_codecProperties; }

SP<const IBlob> FormatCodecVideo::GetExtradata() const { return m_extradata; }

void FormatCodecVideo::SetExtradata(const SP<const IBlob>& extradata) { m_extradata = extradata; }

SP<IFormatCodecVideo> FormatCodecVideo::Clone() const
{
    // Property trees are values: the copy is deep. The blob is shared.
    SP<FormatCodecVideo> copy(new FormatCodecVideo(m_codecId));
    // The copy is built by the ordinary constructor, so its defaults are overwritten field by
    // field; a new member has to be added here too or clones will lose it.
    copy->m_properties = m_properties;
    copy->m_codecProperties = m_codecProperties;
    copy->m_extradata = m_extradata;
    copy->m_pixelFormat = m_pixelFormat;
    copy->m_frameInfo = m_frameInfo;
    return copy;
}

void FormatCodecVideo::InitByPixelAspect(uint32_t width, uint32_t height, int64_t aspectX, int64_t aspectY)
{
    m_properties.SetChildT(TAG_WIDTH, static_cast<long long>(width));
    m_properties.SetChildT(TAG_HEIGHT, static_cast<long long>(height));
    // The pixel aspect is stored as given, neither reduced nor checked; only the frame aspect is
    // brought to lowest terms, or to 0:1 for a zero size or non-positive aspect.
    m_properties.SetChildT(TAG_PIXEL_ASPECT, Ratio{aspectX, aspectY});
    m_properties.SetChildT(TAG_FRAME_ASPECT, FrameAspect(width, height, aspectX, aspectY));
}

int64_t FormatCodecVideo::GetFrameAspectX() const { return m_properties[TAG_FRAME_ASPECT].GetRatio().num; }

int64_t FormatCodecVideo::GetFrameAspectY() const { return m_properties[TAG_FRAME_ASPECT].GetRatio().den; }

Proc::PixFmt FormatCodecVideo::GetPixelFormat() const { return m_pixelFormat; }

void FormatCodecVideo::SetPixelFormat(Proc::PixFmt format) { m_pixelFormat = format; }

Proc::FrameInfo FormatCodecVideo::GetFrameInfo() const
{
    // The size in the stored info is replaced by the tree's, so this throws when a tag holds a
    // negative value or one above 32 bits.
    Proc::FrameInfo info = m_frameInfo;
    info.width = ReadDimension(m_properties, TAG_WIDTH);
    info.height = ReadDimension(m_properties, TAG_HEIGHT);
    return info;
}

void FormatCodecVideo::SetFrameInfo(const Proc::FrameInfo& info)
{
    // The size is written to the tree as well, because GetFrameInfo reads it from there and would
    // otherwise return the old one.
    m_frameInfo = info;
    m_properties.SetChildT(TAG_WIDTH, static_cast<long long>(info.width));
    m_properties.SetChildT(TAG_HEIGHT, static_cast<long long>(info.height));
}

} // namespace Conf
} // namespace Velkor

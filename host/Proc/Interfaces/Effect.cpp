#include "Proc/Interfaces/Effect.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "Core/Exception.h"

namespace Velkor {
namespace Proc {

const std::string ImplNames::DEFAULT = "default";

SettingsEffect::~SettingsEffect() = default;

const std::string SettingsEffectImageBlender::CLASS_ID = "Velkor.Effect.ImageBlender";

SettingsEffectImageBlender::SettingsEffectImageBlender(int32_t x_, int32_t y_, uint8_t opacity_, BlendAlphaMode mode_)
    : x(x_), y(y_), opacity(opacity_), mode(mode_)
{
}

SettingsEffectImageBlender::~SettingsEffectImageBlender() = default;

const std::string& SettingsEffectImageBlender::GetClassId() const { return CLASS_ID; }

IEffect::~IEffect() = default;
IEffectFactory::~IEffectFactory() = default;

namespace {

// Floor of value / 2^shift, also for negative values.
int64_t FloorShift(int64_t value, int shift)
{
    const int64_t divisor = int64_t{1} << shift;
    const int64_t quotient = value / divisor;
    return (value % divisor < 0) ? quotient - 1 : quotient;
}

// Ceiling of value / 2^shift for value >= 0 (a plane's size in samples).
int64_t CeilShift(int64_t value, int shift) { return (value + (int64_t{1} << shift) - 1) >> shift; }

// Linear mix of two samples, the source weighted by opacity / 255.
template <class Sample>
void BlendRow(Sample* target, const Sample* source, size_t count, unsigned opacity)
{
    const unsigned inverse = 255u - opacity;
    for (size_t i = 0; i < count; ++i) {
        // At most 65535 * 255 + 127: fits in 32 bits.
        target[i] = static_cast<Sample>((source[i] * opacity + target[i] * inverse + 127u) / 255u);
    }
}

// Draws one picture into another, the source's top-left corner at (x, y) of
// the target. Everything of the source that falls outside the target, on any
// side, is clipped.
//
// Chroma of subsampled formats is placed at (x >> log2_chroma_w,
// y >> log2_chroma_h) (floor, also for negative offsets) and clipped against
// the target's chroma plane on its own. At an even offset this is the exact
// place. At an odd offset no exact place exists: the source's chroma lands
// half a luma sample to the left (or above) of its luma, which is the
// nearest grid position; the source is not resampled.
class ImageBlender : public IEffect {
public:
    void SetSettings(const SettingsEffect& settings) override
    {
        const auto* blender = dynamic_cast<const SettingsEffectImageBlender*>(&settings);
        if (blender == nullptr) {
            VELKOR_THROW("The image blender got settings of class " + settings.GetClassId());
        }
        if (blender->mode != BLEND_ALPHA_MODE_NONE) {
            VELKOR_THROW("The image blender does not support this alpha mode");
        }
        m_x = blender->x;
        m_y = blender->y;
        m_opacity = blender->opacity;
    }

    void Process(const SP<IDataVideo>& target, const SP<const IDataVideo>& source) override
    {
        if (!target || !source) {
            VELKOR_THROW("The image blender needs a target and a source picture");
        }
        if (target.get() == source.get()) {
            VELKOR_THROW("The image blender cannot draw a picture into itself");
        }
        const PixFmt format = target->GetPixelFormat();
        if (source->GetPixelFormat() != format) {
            VELKOR_THROW("The image blender needs source and target of the same pixel format");
        }
        if (!IsSupportedPixFmt(format)) {
            VELKOR_THROW("The image blender does not support this pixel format");
        }
        AVFrame* targetFrame = target->GetAVFrame();
        const AVFrame* sourceFrame = source->GetAVFrame();
        if (targetFrame == nullptr || sourceFrame == nullptr) {
            VELKOR_THROW("The image blender needs pictures with picture memory");
        }
        // The plane geometry below comes from the frames themselves; a
        // picture whose frame says otherwise than its pixel format would
        // send the copies outside the planes.
        if (targetFrame->format != format || sourceFrame->format != format) {
            VELKOR_THROW("The image blender got a picture whose frame has another pixel format");
        }

        // Luma rectangle of the source inside the target, in 64 bits.
        const int64_t x = m_x;
        const int64_t y = m_y;
        const int64_t sourceWidth = sourceFrame->width;
        const int64_t sourceHeight = sourceFrame->height;
        const int64_t targetWidth = targetFrame->width;
        const int64_t targetHeight = targetFrame->height;
        if (std::max<int64_t>(x, 0) >= std::min(x + sourceWidth, targetWidth) ||
            std::max<int64_t>(y, 0) >= std::min(y + sourceHeight, targetHeight)) {
            return; // nothing of the source lands in the target
        }

        // The target may share its picture with another frame: write into a
        // copy of its own.
        if (av_frame_make_writable(targetFrame) < 0) {
            VELKOR_THROW("Can't make the picture writable");
        }

        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
        for (int plane = 0; plane < desc->nb_components; ++plane) {
            if (targetFrame->data[plane] == nullptr || sourceFrame->data[plane] == nullptr) {
                VELKOR_THROW("The image blender needs pictures with picture memory");
            }
        }
        const size_t bytesPerSample = desc->comp[0].depth > 8 ? 2 : 1;
        for (int plane = 0; plane < desc->nb_components; ++plane) {
            const int shiftW = plane == 0 ? 0 : desc->log2_chroma_w;
            const int shiftH = plane == 0 ? 0 : desc->log2_chroma_h;
            const int64_t px = FloorShift(x, shiftW);
            const int64_t py = FloorShift(y, shiftH);
            const int64_t planeSourceWidth = CeilShift(sourceWidth, shiftW);
            const int64_t planeSourceHeight = CeilShift(sourceHeight, shiftH);
            const int64_t left = std::max<int64_t>(px, 0);
            const int64_t right = std::min(px + planeSourceWidth, CeilShift(targetWidth, shiftW));
            const int64_t top = std::max<int64_t>(py, 0);
            const int64_t bottom = std::min(py + planeSourceHeight, CeilShift(targetHeight, shiftH));
            if (left >= right || top >= bottom) {
                continue;
            }
            const size_t samples = static_cast<size_t>(right - left);
            const size_t rowBytes = samples * bytesPerSample;
            const ptrdiff_t targetStride = targetFrame->linesize[plane];
            const ptrdiff_t sourceStride = sourceFrame->linesize[plane];
            uint8_t* targetRow = targetFrame->data[plane] + top * targetStride +
                                 static_cast<ptrdiff_t>(left * static_cast<int64_t>(bytesPerSample));
            const uint8_t* sourceRow = sourceFrame->data[plane] + (top - py) * sourceStride +
                                       static_cast<ptrdiff_t>((left - px) * static_cast<int64_t>(bytesPerSample));
            for (int64_t row = top; row < bottom; ++row, targetRow += targetStride, sourceRow += sourceStride) {
                if (m_opacity == 255) {
                    std::memcpy(targetRow, sourceRow, rowBytes);
                } else if (bytesPerSample == 1) {
                    BlendRow(targetRow, sourceRow, samples, m_opacity);
                } else {
                    BlendRow(reinterpret_cast<uint16_t*>(targetRow), reinterpret_cast<const uint16_t*>(sourceRow),
                             samples, m_opacity);
                }
            }
        }
    }

private:
    int32_t m_x = 0;
    int32_t m_y = 0;
    unsigned m_opacity = 255;
};

} // namespace

EffectFactory::~EffectFactory() = default;

SP<EffectFactory> EffectFactory::Create() { return SP<EffectFactory>(new EffectFactory()); }

SP<IEffect> EffectFactory::CreateEffect(const std::string& classId, const std::string& implName,
                                        const SP<const SettingsEffect>& settings) const
{
    if (classId != SettingsEffectImageBlender::CLASS_ID || implName != ImplNames::DEFAULT) {
        return nullptr;
    }
    SP<IEffect> effect(new ImageBlender());
    if (settings) {
        effect->SetSettings(*settings);
    }
    return effect;
}

} // namespace Proc
} // namespace Velkor

#pragma once

#include <cstdint>
#include <string>

#include "Core/RefCounted.h"
#include "Proc/Interfaces/DataVideo.h"
#include "VelkorHostExport.h"

namespace Velkor {
namespace Proc {

// Names of effect implementations.
struct VELKOR_HOST_API ImplNames {
    static const std::string DEFAULT;
};

// Settings of an effect; each kind of effect has its own settings class.
class VELKOR_HOST_API SettingsEffect : public RefCounted {
public:
    ~SettingsEffect() override;
    virtual const std::string& GetClassId() const = 0;
};

enum BlendAlphaMode {
    BLEND_ALPHA_MODE_NONE = 0, // the source's samples replace the target's (weighted by the opacity)
};

// Settings of the image blender: where the source's top-left corner lands in
// the target, and the opacity (255 = the source replaces the target).
class VELKOR_HOST_API SettingsEffectImageBlender : public SettingsEffect {
public:
    static const std::string CLASS_ID;

    SettingsEffectImageBlender(int32_t x, int32_t y, uint8_t opacity, BlendAlphaMode mode);
    ~SettingsEffectImageBlender() override;
    const std::string& GetClassId() const override;

    int32_t x;
    int32_t y;
    uint8_t opacity;
    BlendAlphaMode mode;
};

// An operation on pictures.
class VELKOR_HOST_API IEffect : public RefCounted {
public:
    ~IEffect() override;
    // Throws Exception when the settings are not of this effect's class.
    virtual void SetSettings(const SettingsEffect& settings) = 0;
    // Applies the effect: for the image blender, draws source into target.
    virtual void Process(const SP<IDataVideo>& target, const SP<const IDataVideo>& source) = 0;
};

class VELKOR_HOST_API IEffectFactory : public RefCounted {
public:
    ~IEffectFactory() override;
    // A new effect of that class and implementation, set up with the settings
    // when they are given; null when the factory has no such effect.
    virtual SP<IEffect> CreateEffect(const std::string& classId, const std::string& implName,
                                     const SP<const SettingsEffect>& settings) const = 0;
};

// The host's own factory; it knows the image blender.
class VELKOR_HOST_API EffectFactory : public IEffectFactory {
public:
    static SP<EffectFactory> Create();
    ~EffectFactory() override;
    SP<IEffect> CreateEffect(const std::string& classId, const std::string& implName,
                             const SP<const SettingsEffect>& settings) const override;
};

} // namespace Proc
} // namespace Velkor

/*
 * Throws the host layer's exceptions and reports its tag types from a separate shared library, so
 * a caller can check that catching and tag lookup, which depend on type identity, work across the
 * boundary.
 */
#include "OtherLibrary.h"

#include "Core/Exception.h"
#include "Core/Interfaces/Property.h"

namespace OtherLibrary {

void ThrowDescribed()
{
    VELKOR_THROW("thrown in another library");
}

void ThrowNotApplicable()
{
    using namespace Velkor::Core;
    VELKOR_THROW_EX(MethodIsNotApplicable() << TagPropertyName("leaf") << TagPropertyType(PROPERTY_TYPE_INT64)
                                            << TagMethodName("SetChildT"));
}

// Comparing these with the caller's own typeid shows whether both sides agree.
const std::type_info& DescriptionTagType() { return typeid(Velkor::TagDescription); }
const std::type_info& CallStackTagType() { return typeid(Velkor::TagCallStack); }
const std::type_info& PropertyNameTagType() { return typeid(Velkor::Core::TagPropertyName); }
const std::type_info& MethodNameTagType() { return typeid(Velkor::Core::TagMethodName); }
const std::type_info& PropertyTypeTagType() { return typeid(Velkor::Core::TagPropertyType); }

} // namespace OtherLibrary

#pragma once

// A shared library of its own, built with hidden visibility like any
// consumer of the host layer, that throws and reports what it sees.

#include <typeinfo>

#define OTHER_LIBRARY_API __attribute__((visibility("default")))

namespace OtherLibrary {

// Throws Velkor::Exception with a description and a call stack.
OTHER_LIBRARY_API void ThrowDescribed();
// Throws Core::MethodIsNotApplicable with the three property tags.
OTHER_LIBRARY_API void ThrowNotApplicable();

// The type information of each tag's error_info as this library sees it.
OTHER_LIBRARY_API const std::type_info& DescriptionTagType();
OTHER_LIBRARY_API const std::type_info& CallStackTagType();
OTHER_LIBRARY_API const std::type_info& PropertyNameTagType();
OTHER_LIBRARY_API const std::type_info& MethodNameTagType();
OTHER_LIBRARY_API const std::type_info& PropertyTypeTagType();

} // namespace OtherLibrary

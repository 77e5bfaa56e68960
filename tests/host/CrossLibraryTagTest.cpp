// Tags attached in one shared library are found from another. Boost looks a
// tag up by the type information of its error_info, so that type
// information must be one object in the whole process, not a private copy
// per library (which only works where the runtime compares type names).

#include <string>
#include <typeinfo>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "Core/Exception.h"
#include "Core/Interfaces/Property.h"
#include "other_library/OtherLibrary.h"

using namespace Velkor;

TEST(CrossLibraryTags, TypeInformationIsOneObject)
{
    EXPECT_EQ(&OtherLibrary::DescriptionTagType(), &typeid(TagDescription));
    EXPECT_EQ(&OtherLibrary::CallStackTagType(), &typeid(TagCallStack));
    EXPECT_EQ(&OtherLibrary::PropertyNameTagType(), &typeid(Core::TagPropertyName));
    EXPECT_EQ(&OtherLibrary::MethodNameTagType(), &typeid(Core::TagMethodName));
    EXPECT_EQ(&OtherLibrary::PropertyTypeTagType(), &typeid(Core::TagPropertyType));
}

TEST(CrossLibraryTags, DescriptionAndStackAreReadHere)
{
    try {
        OtherLibrary::ThrowDescribed();
        FAIL() << "no throw";
    } catch (const Exception& e) {
        const std::string* description = boost::get_error_info<TagDescription>(e);
        ASSERT_NE(description, nullptr);
        EXPECT_EQ(*description, "thrown in another library");
        const std::string* stack = boost::get_error_info<TagCallStack>(e);
        ASSERT_NE(stack, nullptr);
        EXPECT_NE(stack->find("ThrowDescribed"), std::string::npos) << *stack;
    }
}

TEST(CrossLibraryTags, PropertyTagsAreReadHere)
{
    try {
        OtherLibrary::ThrowNotApplicable();
        FAIL() << "no throw";
    } catch (const Core::MethodIsNotApplicable& e) {
        ASSERT_NE(boost::get_error_info<Core::TagPropertyName>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<Core::TagPropertyName>(e), "leaf");
        ASSERT_NE(boost::get_error_info<Core::TagMethodName>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<Core::TagMethodName>(e), "SetChildT");
        ASSERT_NE(boost::get_error_info<Core::TagPropertyType>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<Core::TagPropertyType>(e), Core::PROPERTY_TYPE_INT64);
        EXPECT_NE(boost::get_error_info<TagCallStack>(e), nullptr);
    }
}

// The error convention: what a throw through the host's macros carries and
// how it can be caught, copied and rethrown.

#include <exception>
#include <stdexcept>
#include <string>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/throw_exception.hpp>
#include <gtest/gtest.h>

#include "Core/Exception.h"

namespace ExceptionTestThrowers {

// Where the last throw happened, recorded on the throwing line itself.
std::string g_function;
int g_line = 0;

void ThrowDescribed(const std::string& message)
{
    g_function = __PRETTY_FUNCTION__;
    g_line = __LINE__; VELKOR_THROW(message);
}

void ThrowLogic(const std::string& message)
{
    g_function = __PRETTY_FUNCTION__;
    g_line = __LINE__; VELKOR_THROW_LOGIC(message);
}

} // namespace ExceptionTestThrowers

namespace {

using ExceptionTestThrowers::ThrowDescribed;
using ExceptionTestThrowers::ThrowLogic;

// Checks function, file and line as Boost recorded them at the last throw.
void ExpectThrowSite(const boost::exception& e, const std::string& thrower)
{
    const char* const* function = boost::get_error_info<boost::throw_function>(e);
    const char* const* file = boost::get_error_info<boost::throw_file>(e);
    const int* line = boost::get_error_info<boost::throw_line>(e);
    ASSERT_NE(function, nullptr);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(*function), ExceptionTestThrowers::g_function);
    // The pretty signature: return type, qualified name, parameters.
    const std::string signature = *function;
    EXPECT_EQ(signature.rfind("void ExceptionTestThrowers::" + thrower + "(const std::string", 0), 0u) << signature;
    EXPECT_EQ(std::string(*file), __FILE__);
    EXPECT_EQ(*line, ExceptionTestThrowers::g_line);
}

TEST(ExceptionTest, ThrowIsCatchableAsEachBase)
{
    EXPECT_THROW(ThrowDescribed("a"), Velkor::Exception);
    EXPECT_THROW(ThrowDescribed("a"), boost::exception);
    EXPECT_THROW(ThrowDescribed("a"), std::exception);
}

TEST(ExceptionTest, ThrowCarriesDescriptionStackAndSite)
{
    try {
        ThrowDescribed("Not enougth data in the test");
        FAIL() << "no throw";
    } catch (const Velkor::Exception& e) {
        const std::string* description = boost::get_error_info<Velkor::TagDescription>(e);
        ASSERT_NE(description, nullptr);
        EXPECT_EQ(*description, "Not enougth data in the test");
        EXPECT_EQ(Velkor::GetDescription(e), "Not enougth data in the test");

        const std::string* stack = boost::get_error_info<Velkor::TagCallStack>(e);
        ASSERT_NE(stack, nullptr);
        // One frame a line, numbered from #0, at least one resolved to a symbol.
        EXPECT_EQ(stack->rfind("#0 ", 0), 0u) << *stack;
        EXPECT_NE(stack->find(" + 0x"), std::string::npos) << *stack;
        EXPECT_EQ(Velkor::GetStack(e), *stack);

        ExpectThrowSite(e, "ThrowDescribed");
    }
}

TEST(ExceptionTest, ThrowSurvivesExceptionPointers)
{
    std::exception_ptr standardCopy;
    boost::exception_ptr boostCopy;
    try {
        ThrowDescribed("copied");
    } catch (...) {
        standardCopy = std::current_exception();
        boostCopy = boost::current_exception();
    }
    ASSERT_TRUE(standardCopy);
    ASSERT_TRUE(boostCopy);

    try {
        std::rethrow_exception(standardCopy);
    } catch (const Velkor::Exception& e) {
        EXPECT_EQ(Velkor::GetDescription(e), "copied");
        EXPECT_FALSE(Velkor::GetStack(e).empty());
        ExpectThrowSite(e, "ThrowDescribed");
    }
    // Boost's copy is a clone of the thrown object, not an unknown_exception.
    try {
        boost::rethrow_exception(boostCopy);
    } catch (const Velkor::Exception& e) {
        EXPECT_EQ(Velkor::GetDescription(e), "copied");
        EXPECT_FALSE(Velkor::GetStack(e).empty());
        ExpectThrowSite(e, "ThrowDescribed");
    } catch (...) {
        ADD_FAILURE() << "the boost copy lost the exception's type";
    }
}

TEST(ExceptionTest, LogicThrowCarriesMessageThenStack)
{
    try {
        ThrowLogic("bad naluSize");
        FAIL() << "no throw";
    } catch (const std::logic_error& e) {
        const std::string what = e.what();
        ASSERT_EQ(what.rfind("bad naluSize\n", 0), 0u) << what;
        const std::string stack = what.substr(std::string("bad naluSize\n").size());
        EXPECT_EQ(stack.rfind("#0 ", 0), 0u) << stack;
        EXPECT_EQ(Velkor::GetDescription(e), "bad naluSize");
        EXPECT_EQ(Velkor::GetStack(e), stack);

        const auto* boostPart = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(boostPart, nullptr);
        ExpectThrowSite(*boostPart, "ThrowLogic");
        // Not a Velkor::Exception: the standard family keeps its own type.
        EXPECT_EQ(dynamic_cast<const Velkor::Exception*>(&e), nullptr);
    }
}

TEST(ExceptionTest, DescriptionAndStackOfForeignExceptions)
{
    const std::runtime_error plain("plain text");
    EXPECT_EQ(Velkor::GetDescription(plain), "plain text");
    EXPECT_EQ(Velkor::GetStack(plain), "");

    // A Boost-family exception without a description falls back to what().
    try {
        BOOST_THROW_EXCEPTION(std::invalid_argument("no tags"));
    } catch (const std::exception& e) {
        EXPECT_EQ(Velkor::GetDescription(e), "no tags");
        EXPECT_EQ(Velkor::GetStack(e), "");
    }
}

} // namespace

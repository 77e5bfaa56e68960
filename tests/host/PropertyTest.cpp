/*
 * Exercises a named, typed value tree: reads by kind, replacement by assignment, lookup by name,
 * adding children and copying. Each test builds its own properties, so no state passes from one to
 * the next. Calls that do not fit a property's kind are handed as lambdas to ExpectNotApplicable,
 * which runs them and compares the tags on the exception with the expected name, kind and method.
 * Several tests keep their cases in tables of lambdas, so one loop applies the same checks to each
 * row.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "Core/Interfaces/Property.h"

namespace {

using Velkor::Ratio;
using namespace Velkor::Core;

// The tags a MethodIsNotApplicable must carry.
void ExpectNotApplicable(const std::function<void()>& call, const std::string& name, PropertyTypes type,
                         const std::string& method)
{
    // Only MethodIsNotApplicable is caught here; an exception of another type leaves the helper
    // and fails the calling test.
    try {
        call();
        ADD_FAILURE() << method << " did not throw";
    } catch (const MethodIsNotApplicable& e) {
        const std::string* propertyName = boost::get_error_info<TagPropertyName>(e);
        const PropertyTypes* propertyType = boost::get_error_info<TagPropertyType>(e);
        const std::string* methodName = boost::get_error_info<TagMethodName>(e);
        // get_error_info returns null for a tag that was not attached, so each pointer is asserted
        // before it is dereferenced. A failed ASSERT leaves only this helper; the calling test
        // carries on.
        ASSERT_NE(propertyName, nullptr);
        ASSERT_NE(propertyType, nullptr);
        ASSERT_NE(methodName, nullptr);
        EXPECT_EQ(*propertyName, name);
        EXPECT_EQ(*propertyType, type);
        EXPECT_EQ(*methodName, method);
        EXPECT_NE(boost::get_error_info<Velkor::TagCallStack>(e), nullptr);
    }
}

TEST(PropertyTest, TypedReadsOfEachKind)
{
    // The literals are long long, long, int and unsigned, and each must be stored as the one
    // 64-bit integer kind.
    EXPECT_EQ(Property("a", 5LL).GetInt64(), 5);
    EXPECT_EQ(Property("a", -7L).GetInt64(), -7);
    EXPECT_EQ(Property("a", -9).GetInt64(), -9);
    // 4000000000 does not fit a signed 32-bit integer; passing through one would give -294967296.
    EXPECT_EQ(Property("a", 4000000000u).GetInt64(), 4000000000LL);
    EXPECT_EQ(Property("a", std::numeric_limits<long long>::min()).GetInt64(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(Property("a", 5LL).GetType(), PROPERTY_TYPE_INT64);

    // Integers read as doubles; doubles read as integers truncated towards zero.
    EXPECT_DOUBLE_EQ(Property("a", 3LL).GetDouble(), 3.0);
    EXPECT_DOUBLE_EQ(Property("d", 2.75).GetDouble(), 2.75);
    EXPECT_EQ(Property("d", 2.75).GetInt64(), 2);
    // The negative value tells truncation from rounding down, which would give -3.
    EXPECT_EQ(Property("d", -2.75).GetInt64(), -2);
    EXPECT_EQ(Property("d", 2.75).GetType(), PROPERTY_TYPE_DOUBLE);

    EXPECT_TRUE(Property("b", true).GetBool());
    EXPECT_EQ(Property("b", false).GetType(), PROPERTY_TYPE_BOOL);
    EXPECT_EQ(Property("s", std::string("text")).GetString(), "text");
    // A literal decays to a pointer, and overload resolution prefers pointer to bool over building
    // a std::string, so a bool constructor would win unless a closer match exists.
    EXPECT_EQ(Property("s", "chars").GetString(), "chars"); // not taken as bool
    EXPECT_EQ(Property("s", "chars").GetType(), PROPERTY_TYPE_STRING);
    EXPECT_EQ(Property("r", Ratio{30000, 1001}).GetRatio(), (Ratio{30000, 1001}));
    // With no value given, the property is a node that can hold children, with or without a name.
    EXPECT_EQ(Property("node").GetType(), PROPERTY_TYPE_CHILDREN);
    EXPECT_EQ(Property().GetType(), PROPERTY_TYPE_CHILDREN);
}

TEST(PropertyTest, ReadOfAnotherKindThrowsNotApplicable)
{
    struct Case {
        Property property;
        std::function<void(const Property&)> read;
        const char* method;
    };
    // Strings are not parsed and numbers are not turned into text, bools or ratios. 1e19 lies
    // above the int64 maximum of about 9.22e18 and NaN has no integer value; converting either is
    // undefined in C++, so GetInt64 must refuse them although it accepts other doubles.
    const std::vector<Case> cases = {
        {Property("s", "5"), [](const Property& p) { p.GetInt64(); }, "GetInt64"},
        {Property("b", true), [](const Property& p) { p.GetInt64(); }, "GetInt64"},
        {Property("n"), [](const Property& p) { p.GetInt64(); }, "GetInt64"},
        {Property("r", Ratio{1, 2}), [](const Property& p) { p.GetDouble(); }, "GetDouble"},
        {Property("i", 1), [](const Property& p) { p.GetBool(); }, "GetBool"},
        {Property("i", 1), [](const Property& p) { p.GetString(); }, "GetString"},
        {Property("i", 1), [](const Property& p) { p.GetRatio(); }, "GetRatio"},
        {Property("d", 0.5), [](const Property& p) { p.GetRatio(); }, "GetRatio"},
        // Doubles without an int64 reading.
        {Property("big", 1e19), [](const Property& p) { p.GetInt64(); }, "GetInt64"},
        {Property("nan", std::nan("")), [](const Property& p) { p.GetInt64(); }, "GetInt64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property.GetName() + " " + c.method);
        // The expected name and kind come from the property itself, so a row only has to state the
        // method.
        ExpectNotApplicable([&] { c.read(c.property); }, c.property.GetName(), c.property.GetType(), c.method);
    }
    // The last double below 2^63 still reads.
    EXPECT_EQ(Property("d", 9223372036854774784.0).GetInt64(), 9223372036854774784LL);
}

TEST(PropertyTest, AssignmentReplacesKindAndChildrenKeepsName)
{
    struct Case {
        std::function<void(Property&)> assign;
        PropertyTypes type;
        std::function<bool(const Property&)> holds;
    };
    const std::vector<Case> cases = {
        {[](Property& p) { p = 5LL; }, PROPERTY_TYPE_INT64, [](const Property& p) { return p.GetInt64() == 5; }},
        {[](Property& p) { p = 6L; }, PROPERTY_TYPE_INT64, [](const Property& p) { return p.GetInt64() == 6; }},
        {[](Property& p) { p = -7; }, PROPERTY_TYPE_INT64, [](const Property& p) { return p.GetInt64() == -7; }},
        {[](Property& p) { p = 4000000000u; }, PROPERTY_TYPE_INT64,
         [](const Property& p) { return p.GetInt64() == 4000000000LL; }},
        {[](Property& p) { p = 2.5; }, PROPERTY_TYPE_DOUBLE, [](const Property& p) { return p.GetDouble() == 2.5; }},
        {[](Property& p) { p = true; }, PROPERTY_TYPE_BOOL, [](const Property& p) { return p.GetBool(); }},
        {[](Property& p) { p = std::string("s"); }, PROPERTY_TYPE_STRING,
         [](const Property& p) { return p.GetString() == "s"; }},
        {[](Property& p) { p = "c"; }, PROPERTY_TYPE_STRING, [](const Property& p) { return p.GetString() == "c"; }},
        {[](Property& p) { p = Ratio{16, 9}; }, PROPERTY_TYPE_RATIO,
         [](const Property& p) { return p.GetRatio() == Ratio{16, 9}; }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        Property node("node");
        // Each row starts from a node that has a child, so the checks below show that the old
        // content is gone and not merely hidden by the new kind.
        node.CreateChildT("child", 1LL);
        cases[i].assign(node);
        EXPECT_EQ(node.GetName(), "node");
        EXPECT_EQ(node.GetType(), cases[i].type);
        EXPECT_TRUE(cases[i].holds(node));
        // On a value, GetChildren gives an empty list and FindChild gives null; neither throws,
        // unlike operator[].
        EXPECT_TRUE(node.GetChildren().empty());
        EXPECT_EQ(node.FindChild("child"), nullptr);
    }

    // Assigning a property's own string to it.
    Property self("s", "same");
    // If GetString returns a reference, the source lies inside the object being overwritten, and
    // clearing the old content before copying would lose the text.
    self = self.GetString();
    EXPECT_EQ(self.GetString(), "same");
}

TEST(PropertyTest, LookupByName)
{
    Property node("stats");
    node.CreateChildT("a", 1LL);
    node.CreateChildT("b", 2LL);
    node.CreateChildT("a", 3LL);

    // The first child of a name wins, through every accessor.
    ASSERT_NE(node.FindChild("a"), nullptr);
    EXPECT_EQ(node.FindChild("a")->GetInt64(), 1);
    EXPECT_EQ(node["a"].GetInt64(), 1);
    const Property& constNode = node;
    EXPECT_EQ(constNode["b"].GetInt64(), 2);
    EXPECT_EQ(constNode.FindChild("missing"), nullptr);
    // operator[] yields the stored child, so the assignment shows up at index 1, the place "b" got
    // when it was created.
    node["b"] = 20LL;
    EXPECT_EQ(node.GetChildren()[1].GetInt64(), 20);

    try {
        // A missing name throws here and adds no child, while FindChild answers the same question
        // with null.
        constNode["missing"];
        ADD_FAILURE() << "no throw";
    } catch (const PropertyNotFound& e) {
        ASSERT_NE(boost::get_error_info<TagPropertyName>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<TagPropertyName>(e), "missing");
        EXPECT_EQ(Velkor::GetDescription(e), "Property not found: missing");
        // Part of the hierarchy the host catches.
        EXPECT_NE(dynamic_cast<const PropertyException*>(&e), nullptr);
        EXPECT_NE(dynamic_cast<const CoreException*>(&e), nullptr);
    }

    // A value has no children.
    const Property value("v", 1);
    EXPECT_EQ(value.FindChild("v"), nullptr);
    // The kind is checked before the name: a value reports a call that does not apply, not a child
    // that was not found.
    ExpectNotApplicable([&] { value["v"]; }, "v", PROPERTY_TYPE_INT64, "operator[]");
}

TEST(PropertyTest, SetChildUpdatesInPlaceCreateChildAppends)
{
    Property node("stats");
    Property& first = node.SetChildT("count", 1LL);
    EXPECT_EQ(first.GetInt64(), 1);
    node.SetChildT("time", 0.5);
    ASSERT_EQ(node.GetChildren().size(), 2u);

    // Same name again: the existing child is assigned, even to another kind.
    const Property* before = node.FindChild("count");
    Property& updated = node.SetChildT("count", 2.5);
    EXPECT_EQ(&updated, before);
    EXPECT_EQ(updated.GetType(), PROPERTY_TYPE_DOUBLE);
    EXPECT_DOUBLE_EQ(updated.GetDouble(), 2.5);
    ASSERT_EQ(node.GetChildren().size(), 2u);
    EXPECT_EQ(node.GetChildren()[0].GetName(), "count");
    EXPECT_EQ(node.GetChildren()[1].GetName(), "time");

    // CreateChildT never looks: a second child of the same name, at the end.
    Property& appended = node.CreateChildT("count", 9LL);
    ASSERT_EQ(node.GetChildren().size(), 3u);
    // The returned reference is the stored element, not a copy of it.
    EXPECT_EQ(&appended, &node.GetChildren().back());
    EXPECT_EQ(appended.GetInt64(), 9);
    EXPECT_DOUBLE_EQ(node["count"].GetDouble(), 2.5);
}

TEST(PropertyTest, ChildTemplatesOnAValueThrowFromTheHeader)
{
    struct Case {
        std::function<void(Property&)> call;
        const char* method;
    };
    const std::vector<Case> cases = {
        {[](Property& p) { p.SetChildT("x", 1LL); }, "SetChildT"},
        {[](Property& p) { p.CreateChildT("x", 1.0); }, "CreateChildT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        Property value("value", std::string("kept"));
        ExpectNotApplicable([&] { c.call(value); }, "value", PROPERTY_TYPE_STRING, c.method);
        EXPECT_EQ(value.GetString(), "kept");
        EXPECT_TRUE(value.GetChildren().empty());

        // The call is repeated because the helper consumed the first exception, and this part
        // looks at the throw location Boost recorded.
        try {
            c.call(value);
        } catch (const boost::exception& e) {
            const char* const* file = boost::get_error_info<boost::throw_file>(e);
            const char* const* function = boost::get_error_info<boost::throw_function>(e);
            ASSERT_NE(file, nullptr);
            ASSERT_NE(function, nullptr);
            const std::string path = *file;
            const std::string suffix = "Core/Interfaces/Property.h";
            // Without this check a shorter path would wrap the unsigned subtraction below. Only
            // the end of the path is compared, as the leading directories depend on the build.
            ASSERT_GE(path.size(), suffix.size());
            EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix);
            // The recorded function may be a full signature with template arguments, so the name
            // is searched for within it.
            EXPECT_NE(std::string(*function).find(c.method), std::string::npos) << *function;
        }
    }
}

TEST(PropertyTest, AddChildCopiesWholeTrees)
{
    Property branch("branch");
    branch.CreateChildT("leaf", 1LL);

    Property root("root");
    Property& added = root.AddChild(branch);
    branch["leaf"] = 2LL; // the copy is independent
    EXPECT_EQ(added["leaf"].GetInt64(), 1);
    EXPECT_EQ(root["branch"]["leaf"].GetInt64(), 1);

    // A node added to itself gets a snapshot of its former self.
    root.AddChild(root);
    ASSERT_EQ(root.GetChildren().size(), 2u);
    EXPECT_EQ(root.GetChildren()[1].GetName(), "root");
    // The snapshot holds only "branch": it was taken before the new child was attached, so it does
    // not contain itself.
    EXPECT_EQ(root.GetChildren()[1].GetChildren().size(), 1u);

    // Copies of a property are deep.
    Property copy = root;
    // The write goes two levels down, where a copy sharing its children would change root too.
    copy["branch"]["leaf"] = 5LL;
    EXPECT_EQ(root["branch"]["leaf"].GetInt64(), 1);

    Property value("v", 1);
    ExpectNotApplicable([&] { value.AddChild(branch); }, "v", PROPERTY_TYPE_INT64, "AddChild");
}

} // namespace

/*
 * Builds, reads and overwrites a named value that may instead be a node holding further ones.
 * Constructors and assignments set the kind tag and the variant together, and the readers test the
 * tag first, so std::get meets the alternative it expects. Narrower integers go through the long
 * long versions. Children exist only under a node: assigning a value clears them, and AddChild
 * refuses other kinds. Name lookups end in the const FindChild, whose null operator[] turns into
 * PropertyNotFound.
 */
#include "Core/Interfaces/Property.h"

#include <cmath>
#include <utility>

namespace Velkor {
namespace Core {

// Defined out of line so that the exceptions' vtables and type information are emitted here, once,
// for all users of the library.
CoreException::~CoreException() = default;
PropertyException::~PropertyException() = default;
MethodIsNotApplicable::~MethodIsNotApplicable() = default;
PropertyNotFound::~PropertyNotFound() = default;

// A node keeps the variant at monostate; its content is m_children.
Property::Property(const std::string& name) : m_name(name), m_type(PROPERTY_TYPE_CHILDREN) {}

Property::Property(const std::string& name, long long value)
    : m_name(name), m_type(PROPERTY_TYPE_INT64), m_value(static_cast<int64_t>(value))
{
}

Property::Property(const std::string& name, long value) : Property(name, static_cast<long long>(value)) {}

Property::Property(const std::string& name, int value) : Property(name, static_cast<long long>(value)) {}

// Widening to 64 bits keeps the upper half positive: 4294967295 stays 4294967295.
Property::Property(const std::string& name, unsigned int value) : Property(name, static_cast<long long>(value))
{
}

Property::Property(const std::string& name, double value)
    : m_name(name), m_type(PROPERTY_TYPE_DOUBLE), m_value(value)
{
}

Property::Property(const std::string& name, bool value) : m_name(name), m_type(PROPERTY_TYPE_BOOL), m_value(value)
{
}

Property::Property(const std::string& name, const std::string& value)
    : m_name(name), m_type(PROPERTY_TYPE_STRING), m_value(value)
{
}

// Without this overload a string literal would pick bool, since pointer to bool is a built-in
// conversion and std::string a user-defined one.
Property::Property(const std::string& name, const char* value) : Property(name, std::string(value)) {}

Property::Property(const std::string& name, const Ratio& value)
    : m_name(name), m_type(PROPERTY_TYPE_RATIO), m_value(value)
{
}

int64_t Property::GetInt64() const
{
    if (m_type == PROPERTY_TYPE_INT64) {
        return std::get<int64_t>(m_value);
    }
    if (m_type == PROPERTY_TYPE_DOUBLE) {
        // Truncation towards zero. A double outside the int64 range (or NaN)
        // has no integer reading; converting it would be undefined.
        const double value = std::get<double>(m_value);
        // The lower bound is INT64_MIN itself, the upper one is INT64_MAX + 1, hence the strict
        // comparison. NaN fails both and reaches the throw; -2.7 gives -2.
        if (value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
            return static_cast<int64_t>(value);
        }
    }
    VELKOR_THROW_NOT_APPLICABLE("GetInt64");
}

double Property::GetDouble() const
{
    if (m_type == PROPERTY_TYPE_DOUBLE) {
        return std::get<double>(m_value);
    }
    if (m_type == PROPERTY_TYPE_INT64) {
        // Beyond 2^53 the result is rounded: 9007199254740993 reads as 9007199254740992.
        return static_cast<double>(std::get<int64_t>(m_value));
    }
    VELKOR_THROW_NOT_APPLICABLE("GetDouble");
}

bool Property::GetBool() const
{
    if (m_type != PROPERTY_TYPE_BOOL) {
        VELKOR_THROW_NOT_APPLICABLE("GetBool");
    }
    return std::get<bool>(m_value);
}

// The reference points into m_value, so it holds only until this property is assigned or
// destroyed.
const std::string& Property::GetString() const
{
    if (m_type != PROPERTY_TYPE_STRING) {
        VELKOR_THROW_NOT_APPLICABLE("GetString");
    }
    return std::get<std::string>(m_value);
}

Ratio Property::GetRatio() const
{
    if (m_type != PROPERTY_TYPE_RATIO) {
        VELKOR_THROW_NOT_APPLICABLE("GetRatio");
    }
    return std::get<Ratio>(m_value);
}

Property& Property::operator=(long long value)
{
    m_type = PROPERTY_TYPE_INT64;
    m_value = static_cast<int64_t>(value);
    m_children.clear();
    return *this;
}

Property& Property::operator=(long value) { return *this = static_cast<long long>(value); }

Property& Property::operator=(int value) { return *this = static_cast<long long>(value); }

Property& Property::operator=(unsigned int value) { return *this = static_cast<long long>(value); }

Property& Property::operator=(double value)
{
    m_type = PROPERTY_TYPE_DOUBLE;
    m_value = value;
    m_children.clear();
    return *this;
}

Property& Property::operator=(bool value)
{
    m_type = PROPERTY_TYPE_BOOL;
    m_value = value;
    m_children.clear();
    return *this;
}

Property& Property::operator=(const std::string& value)
{
    // Copy first: value may live inside this property.
    std::string copy(value);
    // The copy, the step that can throw, is done by now, so a failed assignment leaves the old
    // kind, value and children intact.
    m_type = PROPERTY_TYPE_STRING;
    m_value = std::move(copy);
    m_children.clear();
    return *this;
}

Property& Property::operator=(const char* value) { return *this = std::string(value); }

Property& Property::operator=(const Ratio& value)
{
    const Ratio copy = value;
    m_type = PROPERTY_TYPE_RATIO;
    m_value = copy;
    m_children.clear();
    return *this;
}

const Property* Property::FindChild(const std::string& name) const
{
    // Names may repeat, as AddChild does not check them; the earliest added wins. A value has no
    // children, so it yields null.
    for (const Property& child : m_children) {
        if (child.m_name == name) {
            return &child;
        }
    }
    return nullptr;
}

Property* Property::FindChild(const std::string& name)
{
    // The cast to const selects the other overload; without it this would call itself.
    return const_cast<Property*>(static_cast<const Property&>(*this).FindChild(name));
}

const Property& Property::operator[](const std::string& name) const
{
    if (m_type != PROPERTY_TYPE_CHILDREN) {
        VELKOR_THROW_NOT_APPLICABLE("operator[]");
    }
    if (const Property* child = FindChild(name)) {
        return *child;
    }
    VELKOR_THROW_EX(PropertyNotFound() << TagPropertyName(name)
                                       << TagDescription("Property not found: " + name));
}

Property& Property::operator[](const std::string& name)
{
    // Unlike std::map, a missing name throws instead of being inserted; SetChildT is the way to
    // create one.
    return const_cast<Property&>(static_cast<const Property&>(*this)[name]);
}

Property& Property::AddChild(const Property& child)
{
    if (m_type != PROPERTY_TYPE_CHILDREN) {
        VELKOR_THROW_NOT_APPLICABLE("AddChild");
    }
    // Copy before appending: child may be this node or one of its children,
    // which the vector's growth would move.
    Property copy(child);
    m_children.push_back(std::move(copy));
    // The reference is good until the next child is added, which may move the vector's elements.
    return m_children.back();
}

} // namespace Core
} // namespace Velkor

// These match the header's extern template declarations and stand outside Velkor because
// boost::error_info can't be instantiated from there.
template class boost::error_info<Velkor::Core::TagPropertyName_, std::string>;
template class boost::error_info<Velkor::Core::TagMethodName_, std::string>;
template class boost::error_info<Velkor::Core::TagPropertyType_, Velkor::Core::PropertyTypes>;

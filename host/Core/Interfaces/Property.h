#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "Core/Exception.h"
#include "Core/Ratio.h"
#include "VelkorHostExport.h"

namespace Velkor {
namespace Core {

// Kinds of value a Property holds.
enum PropertyTypes {
    PROPERTY_TYPE_EMPTY = 0,
    PROPERTY_TYPE_INT64 = 1,
    PROPERTY_TYPE_DOUBLE = 2,
    PROPERTY_TYPE_STRING = 3,
    PROPERTY_TYPE_RATIO = 4,
    PROPERTY_TYPE_BOOL = 5,
    PROPERTY_TYPE_CHILDREN = 6, // a node that holds named children
};

struct VELKOR_HOST_API CoreException : virtual Exception {
    ~CoreException() override;
};
struct VELKOR_HOST_API PropertyException : virtual CoreException {
    ~PropertyException() override;
};
// A property operation that the property's kind does not support.
struct VELKOR_HOST_API MethodIsNotApplicable : PropertyException {
    ~MethodIsNotApplicable() override;
};
// A child looked up by name that is not there.
struct VELKOR_HOST_API PropertyNotFound : PropertyException {
    ~PropertyNotFound() override;
};

// Default visibility, as the tags of Core/Exception.h.
struct VELKOR_HOST_API TagPropertyName_;
struct VELKOR_HOST_API TagMethodName_;
struct VELKOR_HOST_API TagPropertyType_;
using TagPropertyName = boost::error_info<TagPropertyName_, std::string>;
using TagMethodName = boost::error_info<TagMethodName_, std::string>;
using TagPropertyType = boost::error_info<TagPropertyType_, PropertyTypes>;

} // namespace Core
} // namespace Velkor

extern template class VELKOR_HOST_API boost::error_info<Velkor::Core::TagPropertyName_, std::string>;
extern template class VELKOR_HOST_API boost::error_info<Velkor::Core::TagMethodName_, std::string>;
extern template class VELKOR_HOST_API boost::error_info<Velkor::Core::TagPropertyType_, Velkor::Core::PropertyTypes>;

namespace Velkor {
namespace Core {

// A named value, or a named node of children (kind 6). Children keep the order
// in which they were added; names are looked up linearly.
class VELKOR_HOST_API Property {
public:
    // A node of children with the given name.
    explicit Property(const std::string& name = std::string());
    Property(const std::string& name, long long value);
    Property(const std::string& name, long value);
    Property(const std::string& name, int value);
    Property(const std::string& name, unsigned int value);
    Property(const std::string& name, double value);
    Property(const std::string& name, bool value);
    Property(const std::string& name, const std::string& value);
    Property(const std::string& name, const char* value);
    Property(const std::string& name, const Ratio& value);

    const std::string& GetName() const { return m_name; }
    PropertyTypes GetType() const { return m_type; }

    // Typed reads. An integer reads as a double and a double as a (truncated)
    // integer; every other mismatch throws MethodIsNotApplicable.
    int64_t GetInt64() const;
    double GetDouble() const;
    bool GetBool() const;
    const std::string& GetString() const;
    Ratio GetRatio() const;

    // Assignments keep the name and replace the value and its kind (a node
    // loses its children).
    Property& operator=(long long value);
    Property& operator=(long value);
    Property& operator=(int value);
    Property& operator=(unsigned int value);
    Property& operator=(double value);
    Property& operator=(bool value);
    Property& operator=(const std::string& value);
    Property& operator=(const char* value);
    Property& operator=(const Ratio& value);

    // The first child of that name, or null (also when this is not a node).
    const Property* FindChild(const std::string& name) const;
    Property* FindChild(const std::string& name);

    // The child of that name. Throws PropertyNotFound when there is none, and
    // MethodIsNotApplicable when this is not a node.
    const Property& operator[](const std::string& name) const;
    Property& operator[](const std::string& name);

    const std::vector<Property>& GetChildren() const { return m_children; }

    // Sets the child of that name, creating it at the end when it is missing.
    template <class T>
    Property& SetChildT(const std::string& name, const T& value);
    // Appends a new child of that name, whether or not one exists.
    template <class T>
    Property& CreateChildT(const std::string& name, const T& value);

    // Appends a copy of a whole property (value or node) as a child.
    Property& AddChild(const Property& child);

private:
    std::string m_name;
    PropertyTypes m_type;
    std::variant<std::monostate, int64_t, double, std::string, Ratio, bool> m_value;
    std::vector<Property> m_children;
};

// Throws MethodIsNotApplicable for this property, naming the method. A macro,
// so that Boost records the calling method as the thrower.
#define VELKOR_THROW_NOT_APPLICABLE(method)                                                                     \
    VELKOR_THROW_EX(::Velkor::Core::MethodIsNotApplicable()                                                     \
                    << ::Velkor::Core::TagPropertyName(m_name) << ::Velkor::Core::TagPropertyType(m_type)       \
                    << ::Velkor::Core::TagMethodName(method))

template <class T>
Property& Property::SetChildT(const std::string& name, const T& value)
{
    if (m_type != PROPERTY_TYPE_CHILDREN) {
        VELKOR_THROW_NOT_APPLICABLE("SetChildT");
    }
    if (Property* child = FindChild(name)) {
        *child = value;
        return *child;
    }
    return CreateChildT(name, value);
}

template <class T>
Property& Property::CreateChildT(const std::string& name, const T& value)
{
    if (m_type != PROPERTY_TYPE_CHILDREN) {
        VELKOR_THROW_NOT_APPLICABLE("CreateChildT");
    }
    m_children.push_back(Property(name, value));
    return m_children.back();
}

} // namespace Core
} // namespace Velkor

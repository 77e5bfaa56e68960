#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include "VelkorHostExport.h"

namespace Velkor {

// The one exception type of the framework. Everything about a failure travels
// as tagged values: the fixed message (TagDescription) and the call stack at
// the throw (TagCallStack); Boost records the function, file and line.
struct VELKOR_HOST_API Exception : virtual std::exception, virtual boost::exception {
    ~Exception() override;
};

// Boost finds a tag by the type information of its error_info. The tag types
// and their error_info instantiations (below, defined in the host library)
// have default visibility, so that this type information is one object
// across all libraries: a tag attached in one shared library is found from
// any other, also where the runtime compares type information by address.
struct VELKOR_HOST_API TagDescription_;
struct VELKOR_HOST_API TagCallStack_;
using TagDescription = boost::error_info<TagDescription_, std::string>;
using TagCallStack = boost::error_info<TagCallStack_, std::string>;

// What kind of failure an exception reports, said where it is thrown
// (TagErrorKind), so that a front end gives a code without reading the
// message. An exception without the tag is bad data: a malformed, damaged
// or out-of-range input (a parameter set, a box, a packet).
enum class ErrorKind {
    BadData,
    Unsupported,     // valid, but what the code does not handle
    Io,              // a file could not be opened, read or written
    LibraryMissing,  // a library loaded at run time (libavcodec) is missing, cannot be loaded or lacks a part
    InvalidArgument, // the caller asked for what cannot be
};
struct VELKOR_HOST_API TagErrorKind_;
using TagErrorKind = boost::error_info<TagErrorKind_, ErrorKind>;
// What libavutil logged on the failing thread before the throw (see
// Core/Log.h), each line ending in a line feed.
struct VELKOR_HOST_API TagLog_;
using TagLog = boost::error_info<TagLog_, std::string>;

} // namespace Velkor

extern template class VELKOR_HOST_API boost::error_info<Velkor::TagDescription_, std::string>;
extern template class VELKOR_HOST_API boost::error_info<Velkor::TagCallStack_, std::string>;
extern template class VELKOR_HOST_API boost::error_info<Velkor::TagErrorKind_, Velkor::ErrorKind>;
extern template class VELKOR_HOST_API boost::error_info<Velkor::TagLog_, std::string>;

namespace Velkor {

// The call stack of the calling thread as text, one frame a line, innermost first.
VELKOR_HOST_API std::string GetCallStack();

// Attaches the current call stack to an exception of the Boost family and
// returns the same object.
template <class E>
typename std::enable_if<std::is_base_of<boost::exception, E>::value, const E&>::type
AddStack(const E& e)
{
    e << TagCallStack(GetCallStack());
    return e;
}

// For the standard logic_error and runtime_error families: a new exception of
// the same type whose what() is the original text, a line feed and the stack.
template <class E>
typename std::enable_if<!std::is_base_of<boost::exception, E>::value &&
                            (std::is_base_of<std::logic_error, E>::value ||
                             std::is_base_of<std::runtime_error, E>::value),
                        E>::type
AddStack(const E& e)
{
    return E(std::string(e.what()) + "\n" + GetCallStack());
}

// The message of an exception: its TagDescription when it has one, else what().
VELKOR_HOST_API std::string GetDescription(const std::exception& e);
// The recorded call stack, empty when none was attached.
VELKOR_HOST_API std::string GetStack(const std::exception& e);

// The kind the throw attached; BadData when it attached none.
VELKOR_HOST_API ErrorKind GetErrorKind(const std::exception& e);

// The log attached, empty when none was.
VELKOR_HOST_API std::string GetLog(const std::exception& e);

} // namespace Velkor

// Throw helpers. They must be macros: Boost records the function, file and line
// of the expression that throws, so a helper function would record itself.
#define VELKOR_THROW(message)                                                                  \
    BOOST_THROW_EXCEPTION(::Velkor::AddStack(::Velkor::Exception() << ::Velkor::TagDescription(message)))

// Throws with the kind of the failure attached (see ErrorKind).
#define VELKOR_THROW_KIND(kind, message)                                                       \
    BOOST_THROW_EXCEPTION(::Velkor::AddStack(::Velkor::Exception() << ::Velkor::TagDescription(message) \
                                                                   << ::Velkor::TagErrorKind(kind)))

// Throws a prepared exception object of the Boost family (for example a
// subclass of Velkor::Exception with extra tags) with the stack attached.
#define VELKOR_THROW_EX(exception) BOOST_THROW_EXCEPTION(::Velkor::AddStack(exception))

#define VELKOR_THROW_LOGIC(message) BOOST_THROW_EXCEPTION(::Velkor::AddStack(std::logic_error(message)))

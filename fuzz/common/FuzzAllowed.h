#pragma once

// The failures the parsers declare. Anything else escaping a harness is a
// finding: the harness aborts so that libFuzzer records the input.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "Core/Exception.h"

namespace FuzzAllowed {

[[noreturn]] inline void Finding(const char* what)
{
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

[[noreturn]] inline void Finding(const std::string& what) { Finding(what.c_str()); }

// Runs f; lets through only a Velkor::Exception whose message is one of
// `messages`, or a std::logic_error whose first line is one of `logicTexts`.
// Returns the message of the failure let through, or the empty string when
// f returned normally.
template <class F>
std::string Run(F&& f, std::initializer_list<const char*> messages, std::initializer_list<const char*> logicTexts)
{
    try {
        f();
        return std::string();
    } catch (const Velkor::Exception& e) {
        const std::string d = Velkor::GetDescription(e);
        for (const char* m : messages) {
            if (d == m) {
                return d;
            }
        }
        Finding("Velkor::Exception \"" + d + "\"");
    } catch (const std::logic_error& e) {
        const std::string d = Velkor::GetDescription(e);
        for (const char* m : logicTexts) {
            if (d == m) {
                return d;
            }
        }
        Finding("std::logic_error \"" + d + "\"");
    } catch (const std::exception& e) {
        Finding(e.what());
    } catch (...) {
        Finding("unknown exception");
    }
}

} // namespace FuzzAllowed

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
    std::fprintf(stderr, "undeclared failure: %s\n", what);
    std::abort();
}

// Runs f; lets through only a Velkor::Exception whose message is one of
// `messages`, or a std::logic_error whose first line is one of `logicTexts`.
template <class F>
void Run(F&& f, std::initializer_list<const char*> messages, std::initializer_list<const char*> logicTexts)
{
    try {
        f();
    } catch (const Velkor::Exception& e) {
        const std::string d = Velkor::GetDescription(e);
        for (const char* m : messages) {
            if (d == m) {
                return;
            }
        }
        Finding(d.c_str());
    } catch (const std::logic_error& e) {
        const std::string d = Velkor::GetDescription(e);
        for (const char* m : logicTexts) {
            if (d == m) {
                return;
            }
        }
        Finding(d.c_str());
    } catch (const std::exception& e) {
        Finding(e.what());
    } catch (...) {
        Finding("unknown exception");
    }
}

} // namespace FuzzAllowed

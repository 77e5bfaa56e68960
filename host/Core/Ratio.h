#pragma once

#include <cstdint>

namespace Velkor {

// A rational number, a frame rate being num / den frames per second.
struct Ratio {
    int64_t num = 0;
    int64_t den = 1;
};

inline bool operator==(const Ratio& a, const Ratio& b) { return a.num == b.num && a.den == b.den; }
inline bool operator!=(const Ratio& a, const Ratio& b) { return !(a == b); }

} // namespace Velkor

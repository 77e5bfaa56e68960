#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velkor {
namespace Photo {
namespace detail {

// Reads a whole file into memory; throws Velkor::Exception when it cannot
// ("Can't open PATH: ...", "Can't read PATH: it is a directory").
std::vector<uint8_t> ReadFile(const std::string& path);

} // namespace detail
} // namespace Photo
} // namespace Velkor

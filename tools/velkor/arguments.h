#pragma once

// The command line of a subcommand: flags, options that take one value, and
// the remaining arguments (paths) in order. An unknown option or an option
// without its value is a UsageError.

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace Velkor {
namespace Tool {

class Arguments {
public:
    Arguments(const std::vector<std::string>& args, std::initializer_list<const char*> flags,
              std::initializer_list<const char*> options);

    bool Has(const char* flag) const { return m_flags.count(flag) != 0; }
    // The last value given to the option, or null when it was not given.
    const std::string* Value(const char* option) const;
    const std::vector<std::string>& Paths() const { return m_paths; }
    // Throws UsageError with the message unless exactly count paths were given.
    void ExpectPaths(size_t count, const char* message) const;

private:
    std::set<std::string> m_flags;
    std::map<std::string, std::string> m_values;
    std::vector<std::string> m_paths;
};

// Whether s ends in suffix, compared without regard to case; suffix is in
// lower case (".png", ".mp4").
bool EndsWithNoCase(const std::string& s, const std::string& suffix);

} // namespace Tool
} // namespace Velkor

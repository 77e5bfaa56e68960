/*
 * Sorts a subcommand's arguments into flags, valued options and paths in a single pass of the
 * constructor; the accessors afterwards only look up what that pass stored.
 */
#include "arguments.h"

#include <cctype>

#include "commands.h"

namespace Velkor {
namespace Tool {

Arguments::Arguments(const std::vector<std::string>& args, std::initializer_list<const char*> flags,
                     std::initializer_list<const char*> options)
{
    const std::set<std::string> knownFlags(flags.begin(), flags.end());
    const std::set<std::string> knownOptions(options.begin(), options.end());
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (knownFlags.count(a) != 0) {
            m_flags.insert(a);
        } else if (knownOptions.count(a) != 0) {
            // An option in last place has nothing behind it, so this check also keeps args[++i]
            // inside the vector.
            if (i + 1 == args.size()) {
                throw UsageError(a + " needs a value");
            }
            // The value is taken as it stands, even with a leading dash, and a repeated option
            // keeps the later one: --codec h264 --codec hevc leaves hevc.
            m_values[a] = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            throw UsageError("unknown option " + a);
        } else {
            m_paths.push_back(a);
        }
    }
}

const std::string* Arguments::Value(const char* option) const
{
    const auto found = m_values.find(option);
    return found == m_values.end() ? nullptr : &found->second;
}

void Arguments::ExpectPaths(size_t count, const char* message) const
{
    if (m_paths.size() != count) {
        throw UsageError(message);
    }
}

bool EndsWithNoCase(const std::string& s, const std::string& suffix)
{
    if (s.size() < suffix.size()) {
        return false;
    }
    for (size_t i = 0; i < suffix.size(); ++i) {
        // The cast is needed because tolower is undefined for negative char values.
        if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace Tool
} // namespace Velkor

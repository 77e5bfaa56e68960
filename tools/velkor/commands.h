#pragma once

// The subcommands of the velkor tool. Each takes the arguments after its
// name and returns the process exit status; failures of the input throw.

#include <stdexcept>
#include <string>
#include <vector>

namespace Velkor {
namespace Tool {

// Exit statuses.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED_INPUT = 1;
constexpr int EXIT_USAGE = 2;

// Wrong command-line usage: reported on stderr with exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Command {
    const char* name;
    const char* summary;
    const char* help; // full usage text
    int (*run)(const std::vector<std::string>& args);
};

int RunDecode(const std::vector<std::string>& args);
int RunInfo(const std::vector<std::string>& args);

extern const char* const DECODE_HELP;
extern const char* const INFO_HELP;

// Bitstream commands.
int RunNalus(const std::vector<std::string>& args);
int RunAnnexB(const std::vector<std::string>& args);
int RunMp4(const std::vector<std::string>& args);
int RunRecord(const std::vector<std::string>& args);
int RunParams(const std::vector<std::string>& args);
int RunPts(const std::vector<std::string>& args);
extern const char* const NALUS_HELP;
extern const char* const ANNEXB_HELP;
extern const char* const MP4_HELP;
extern const char* const RECORD_HELP;
extern const char* const PARAMS_HELP;
extern const char* const PTS_HELP;

} // namespace Tool
} // namespace Velkor

#pragma once

// Helpers of the tests that run programs: shell commands with their output
// captured, quoting, temporary folders.

#include <string>
#include <vector>

namespace VelkorTest {

struct RunResult {
    int status = -1; // the exit status, -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs a shell command, capturing its standard output and error.
RunResult RunShell(const std::string& command);

// A program run as a child process with its output sent to /dev/null, as
// the whole-process benchmarks run it: wall time (fork to exit), CPU time
// (user + system, from wait4) and peak resident memory (ru_maxrss).
struct MeasuredRun {
    int status = -1; // the exit status, -1 when the program did not exit normally
    double wall = 0; // seconds
    double cpu = 0;  // seconds
    double rssMiB = 0;
};
MeasuredRun RunMeasured(const std::vector<std::string>& argv);

// The text as one shell word.
std::string Quote(const std::string& s);

// The whole file as bytes in a string (empty when it cannot be read).
std::string Slurp(const std::string& path);

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

} // namespace VelkorTest

#pragma once

// Helpers of the tests that run programs: shell commands with their output
// captured, quoting, temporary folders.

#include <functional>
#include <string>
#include <sys/types.h>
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

// Starts the program (argv[0], looked up on the PATH) as a child process
// with its standard output and error sent to /dev/null; its pid, or -1
// when it could not be forked. A program that cannot be run exits with 127.
pid_t StartQuiet(const std::vector<std::string>& argv);

// The whole-process benchmarks' helpers: the median of the runs, whether a
// file is there and its size (-1 when it is not), and make() run in a child
// process, so that what it allocates never counts in the children measured
// later (a child's ru_maxrss is never below what its parent held when it
// forked); a make() that throws or fails ends the program.
double Median(std::vector<double> values);
// The items of a comma-separated list.
std::vector<std::string> Split(const std::string& list);
bool FileExists(const std::string& path);
long long FileBytes(const std::string& path);
void RunInChild(const std::function<void()>& make);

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

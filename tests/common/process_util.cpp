/*
 * Runs other programs for tests and benchmarks and collects what they leave behind: exit status,
 * output text, or time and memory. RunShell goes through the shell, with a TempDir holding the two
 * output files that Slurp then reads back. RunMeasured starts its child through StartQuiet without
 * a shell, so no shell's cost is counted. The rest are small helpers for files, lists and numbers,
 * and no state is shared between calls.
 */
#include "process_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace VelkorTest {

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double Median(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    // An even count averages the middle two: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives (2 + 3) /
    // 2 = 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> Split(const std::string& list)
{
    std::vector<std::string> parts;
    std::stringstream in(list);
    // "a,,b" gives three items, the middle one empty, while an empty list gives none and a
    // trailing comma adds none.
    for (std::string item; std::getline(in, item, ',');) {
        parts.push_back(item);
    }
    return parts;
}

bool FileExists(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

long long FileBytes(const std::string& path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

void RunInChild(const std::function<void()>& make)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        try {
            make();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            _exit(1);
        }
        // _exit, unlike exit, skips the atexit handlers and static destructors that the fork
        // copied from the parent.
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "making the input failed\n");
        std::exit(1);
    }
}

std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so a quote closes the word, adds \' and
        // opens it again: it's becomes 'it'\''s'.
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

RunResult RunShell(const std::string& command)
{
    TempDir dir;
    // The redirections bind to the last command only: of "a; b" just b's output is captured.
    const std::string full = command + " > " + dir.File("out") + " 2> " + dir.File("err");
    const int status = std::system(full.c_str());
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(dir.File("out"));
    r.err = Slurp(dir.File("err"));
    return r;
}

pid_t StartQuiet(const std::vector<std::string>& argv)
{
    std::fflush(stdout); // or the child would print what is still buffered
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) {
            _exit(126);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid < 0 ? -1 : pid;
}

MeasuredRun RunMeasured(const std::vector<std::string>& argv)
{
    std::fflush(stdout); // before the clock starts: StartQuiet's flush then has nothing to do
    std::fflush(stderr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = StartQuiet(argv);
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    int status = 0;
    rusage usage{};
    MeasuredRun run;
    if (wait4(pid, &status, 0, &usage) != pid) {
        return run;
    }
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Linux gives ru_maxrss in KiB.
    run.rssMiB = double(usage.ru_maxrss) / 1024.0;
    return run;
}

TempDir::TempDir()
{
    char path[] = "/tmp/velkor_test.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so path has to be a writable array.
    if (mkdtemp(path) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = path;
}

TempDir::~TempDir()
{
    const std::string command = "rm -rf " + Quote(m_path);
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "could not remove %s\n", m_path.c_str());
    }
}

} // namespace VelkorTest

#include "process_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace VelkorTest {

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

RunResult RunShell(const std::string& command)
{
    TempDir dir;
    const std::string full = command + " > " + dir.File("out") + " 2> " + dir.File("err");
    const int status = std::system(full.c_str());
    RunResult r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(dir.File("out"));
    r.err = Slurp(dir.File("err"));
    return r;
}

TempDir::TempDir()
{
    char path[] = "/tmp/velkor_test.XXXXXX";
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

#pragma once

// Reading an input file whole, and writing output files that appear
// complete or not at all, for the libraries and the tools alike.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VelkorHostExport.h"

struct iovec;

namespace Velkor {

// Reads a whole file into memory (a pipe or device too, to its end); throws
// Velkor::Exception of ErrorKind::Io: "Can't open PATH: reason", "Can't read
// PATH: it is a directory", "Can't read PATH: reason".
VELKOR_HOST_API std::vector<uint8_t> ReadFile(const std::string& path);

// An output file. A regular file, or a path where there is none yet, is
// written under a temporary name beside it (".NAME.velkor-PID-N" in the
// same folder), created exclusively and with the permissions of the file
// it replaces (else those a new file gets); Commit flushes it to the disk
// (fsync) and renames it onto the path in one step. A symbolic link is
// followed: the file it points at is replaced and the link stays. An
// OutputFile destroyed without Commit (a failure) removes its temporary
// file, so a failed output leaves nothing, and a file that was at the path
// stays as it was. Other files (a device, a pipe) are written in place, and
// "-" is the standard output (flushed, never closed).
//
// While a temporary file exists it is listed for RemovePartialOutputs.
//
// Small pieces are gathered in a buffer; large ones go to the file
// directly. Failures throw Velkor::Exception of ErrorKind::Io: "Can't write
// PATH: reason" ("the standard output" for "-").
class VELKOR_HOST_API OutputFile {
public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Whether the output is written as it is (a device, a pipe, the
    // standard output) rather than under a temporary name.
    bool InPlace() const { return m_temporary.empty(); }
    // Where the bytes go: the temporary file, or the output itself.
    const std::string& WritePath() const { return InPlace() ? m_path : m_temporary; }

    // Appends the bytes.
    void Write(const uint8_t* data, size_t size);
    // Writes the pieces one after the other at `offset` of the file, past
    // what Write appended (pwritev): for writers that place parts of the file
    // out of order, from several threads at once. Only for outputs that are
    // not InPlace().
    void WriteAt(const ::iovec* parts, size_t count, uint64_t offset);
    // Writes what is buffered and closes the descriptor, so that another
    // writer (libavformat) can open WritePath() itself; Commit follows.
    void CloseDescriptor();
    // Completes the output: what is buffered written, the file flushed to
    // the disk and closed, and renamed onto the path.
    void Commit();

private:
    void WriteAll(const uint8_t* data, size_t size);
    void Flush();
    [[noreturn]] void Fail() const;

    std::string m_path;      // as given; for messages
    std::string m_target;    // what the rename replaces: the path, or the file a link points at
    std::string m_temporary; // written under this name; empty: in place
    int m_fd = -1;
    bool m_own = false; // the descriptor is ours to close (not the standard output)
    bool m_done = false;
    void* m_listed = nullptr; // the entry of the temporary file for RemovePartialOutputs
    std::vector<uint8_t> m_buffer;
    uint64_t m_written = 0;   // bytes appended
    uint64_t m_writeback = 0; // of them, how many the disk was asked to take
};

// Writes the bytes to the file (an OutputFile, committed).
VELKOR_HOST_API void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size);

// Removes the temporary file of every OutputFile of the process that is
// neither committed nor destroyed. Async-signal-safe: a handler of SIGINT,
// SIGTERM or SIGHUP calls it before the process ends, so that an
// interrupted write leaves nothing behind. The OutputFiles themselves are
// not to be used afterwards.
VELKOR_HOST_API void RemovePartialOutputs() noexcept;

} // namespace Velkor

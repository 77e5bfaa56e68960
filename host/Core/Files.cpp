#include "Core/Files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "Core/Exception.h"

namespace Velkor {

namespace {

constexpr size_t kOutputBuffer = 1 << 20;
// Bytes appended to a temporary file between requests to write them back.
constexpr uint64_t kWritebackStep = uint64_t(8) << 20;

// ---- The temporary files being written, for RemovePartialOutputs ---------
//
// A list of entries that is only ever added to: the handler of a signal
// walks it while other threads add, claim and give back entries, so no
// entry is freed (they are reused) and every field it reads is atomic or
// written before the entry is marked listed.
struct Partial {
    enum : int { Free, Claimed, Listed };
    std::atomic<Partial*> next{nullptr};
    std::atomic<int> state{Claimed};
    char path[PATH_MAX];
};
std::atomic<Partial*> g_partials{nullptr};

Partial* List(const std::string& path)
{
    if (path.size() >= PATH_MAX) {
        return nullptr; // cannot be created either
    }
    Partial* entry = nullptr;
    for (Partial* p = g_partials.load(std::memory_order_acquire); p; p = p->next.load(std::memory_order_acquire)) {
        int expected = Partial::Free;
        if (p->state.compare_exchange_strong(expected, Partial::Claimed, std::memory_order_acquire)) {
            entry = p;
            break;
        }
    }
    if (!entry) {
        entry = new Partial; // reachable from the list for the process's life
        Partial* head = g_partials.load(std::memory_order_relaxed);
        do {
            entry->next.store(head, std::memory_order_relaxed);
        } while (!g_partials.compare_exchange_weak(head, entry, std::memory_order_release, std::memory_order_relaxed));
    }
    std::memcpy(entry->path, path.c_str(), path.size() + 1);
    entry->state.store(Partial::Listed, std::memory_order_release);
    return entry;
}

void Unlist(void* entry)
{
    if (entry) {
        static_cast<Partial*>(entry)->state.store(Partial::Free, std::memory_order_release);
    }
}

// ---- Paths -----------------------------------------------------------------

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a path names once its symbolic links are followed (also a link
// to a file not made yet); the path itself when it is no link.
std::string FollowLinks(const std::string& path)
{
    std::string target = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st;
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return target;
        }
        std::vector<char> link(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = readlink(target.c_str(), link.data(), link.size());
        if (n <= 0 || size_t(n) >= link.size()) {
            return target;
        }
        const std::string to(link.data(), size_t(n));
        target = to[0] == '/' ? to : DirectoryOf(target) + to;
    }
    return target;
}

// After a pwritev of parts[first..] wrote `done` bytes: moves first past the
// parts written whole and shortens the one written in part.
void SkipWritten(std::vector<iovec>& parts, size_t& first, size_t done)
{
    while (first < parts.size() && done >= parts[first].iov_len) {
        done -= parts[first].iov_len;
        ++first;
    }
    if (done != 0) {
        parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + done;
        parts[first].iov_len -= done;
    }
}

} // namespace

std::vector<uint8_t> ReadFile(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        VELKOR_THROW_KIND(ErrorKind::Io, "Can't open " + path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        VELKOR_THROW_KIND(ErrorKind::Io, "Can't read " + path + ": it is a directory");
    }
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "rb"), fclose);
    if (!f) {
        VELKOR_THROW_KIND(ErrorKind::Io, "Can't open " + path + ": " + std::strerror(errno));
    }
    // Read in pieces rather than trusting a size: pipes and special files
    // have none, and a file may change while it is read.
    std::vector<uint8_t> data;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        data.reserve(size_t(st.st_size));
    }
    uint8_t buffer[1 << 16];
    for (;;) {
        size_t n = fread(buffer, 1, sizeof buffer, f.get());
        data.insert(data.end(), buffer, buffer + n);
        if (n < sizeof buffer) {
            break;
        }
    }
    if (ferror(f.get())) {
        VELKOR_THROW_KIND(ErrorKind::Io, "Can't read " + path + ": " + std::strerror(errno));
    }
    return data;
}

OutputFile::OutputFile(const std::string& path) : m_path(path)
{
    if (path == "-") {
        // What stdio holds goes first.
        if (fflush(stdout) != 0) {
            Fail();
        }
        m_fd = STDOUT_FILENO;
        return;
    }
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        VELKOR_THROW_KIND(ErrorKind::Io, "Can't write " + path + ": it is a directory");
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe: written as it is, nothing to rename.
        m_fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (m_fd < 0) {
            Fail();
        }
        m_own = true;
        return;
    }
    // Beside the file the rename replaces, so that it replaces it in one
    // step (and a link to it keeps pointing at it).
    m_target = FollowLinks(path);
    const std::string dir = DirectoryOf(m_target);
    const std::string name = m_target.substr(dir.size());
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
        const std::string temporary =
            dir + "." + name + ".velkor-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        // Listed before it exists: a signal in between removes nothing.
        void* listed = List(temporary);
        m_fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd >= 0) {
            m_temporary = temporary;
            m_listed = listed;
        } else {
            const int error = errno;
            Unlist(listed);
            errno = error;
            if (error != EEXIST) {
                break;
            }
        }
    }
    if (m_fd < 0) {
        Fail();
    }
    m_own = true;
    if (exists) {
        // The file replaced keeps its permissions (not its owner, which
        // only a privileged process could give).
        (void)fchmod(m_fd, st.st_mode & 07777);
    }
}

OutputFile::~OutputFile()
{
    if (m_own && m_fd >= 0) {
        close(m_fd);
    }
    if (!m_done && !InPlace()) {
        // Not committed: the output failed; leave no partial file.
        unlink(m_temporary.c_str());
    }
    Unlist(m_listed);
}

void OutputFile::Fail() const
{
    const std::string name = m_path == "-" ? "the standard output" : m_path;
    VELKOR_THROW_KIND(ErrorKind::Io, "Can't write " + name + ": " + std::strerror(errno));
}

void OutputFile::WriteAll(const uint8_t* data, size_t size)
{
    if (size != 0 && m_fd < 0) {
        errno = EBADF;
        Fail();
    }
    while (size != 0) {
        const ssize_t n = write(m_fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            Fail();
        }
        data += n;
        size -= size_t(n);
        m_written += uint64_t(n);
    }
    // A temporary file is flushed to the disk at Commit: what has been
    // appended starts on its way now, while the rest is made, so that the
    // flush waits for less (sync_file_range only starts the writeback).
    if (!InPlace() && m_written - m_writeback >= kWritebackStep) {
        (void)sync_file_range(m_fd, off_t(m_writeback), off_t(m_written - m_writeback), SYNC_FILE_RANGE_WRITE);
        m_writeback = m_written;
    }
}

void OutputFile::Flush()
{
    WriteAll(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
}

void OutputFile::Write(const uint8_t* data, size_t size)
{
    if (size >= kOutputBuffer / 2) {
        // Large pieces go straight to the file.
        Flush();
        WriteAll(data, size);
        return;
    }
    if (m_buffer.size() + size > kOutputBuffer) {
        Flush();
    }
    if (m_buffer.capacity() < kOutputBuffer) {
        m_buffer.reserve(kOutputBuffer);
    }
    m_buffer.insert(m_buffer.end(), data, data + size);
}

void OutputFile::WriteAt(const iovec* parts, size_t count, uint64_t offset)
{
    if (InPlace() || m_fd < 0) {
        errno = ESPIPE;
        Fail();
    }
    std::vector<iovec> left(parts, parts + count);
    const uint64_t start = offset;
    size_t first = 0;
    while (first < left.size()) {
        const int n = int(std::min<size_t>(left.size() - first, IOV_MAX));
        const ssize_t done = pwritev(m_fd, left.data() + first, n, off_t(offset));
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            if (done == 0) {
                errno = EIO;
            }
            Fail();
        }
        offset += uint64_t(done);
        SkipWritten(left, first, size_t(done));
    }
    // As for appended bytes: a large part starts on its way to the disk.
    if (offset - start >= kWritebackStep / 8) {
        (void)sync_file_range(m_fd, off_t(start), off_t(offset - start), SYNC_FILE_RANGE_WRITE);
    }
}

void OutputFile::CloseDescriptor()
{
    Flush();
    if (m_own && m_fd >= 0) {
        const int fd = m_fd;
        m_fd = -1;
        if (close(fd) != 0) {
            Fail();
        }
    }
}

void OutputFile::Commit()
{
    Flush();
    if (InPlace()) {
        CloseDescriptor();
        m_done = true;
        return;
    }
    if (m_fd < 0) {
        // Written by another writer after CloseDescriptor.
        m_fd = open(m_temporary.c_str(), O_WRONLY | O_CLOEXEC);
        if (m_fd < 0) {
            Fail();
        }
    }
    // On the disk before it takes the place of the file that was there: a
    // crash after the rename finds the new file whole, not an empty one.
    if (fsync(m_fd) != 0) {
        Fail();
    }
    CloseDescriptor();
    if (rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        Fail();
    }
    m_done = true;
    Unlist(m_listed);
    m_listed = nullptr;
}

void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size)
{
    OutputFile out(path);
    out.Write(data, size);
    out.Commit();
}

void RemovePartialOutputs() noexcept
{
    for (Partial* p = g_partials.load(std::memory_order_acquire); p; p = p->next.load(std::memory_order_acquire)) {
        if (p->state.load(std::memory_order_acquire) == Partial::Listed) {
            unlink(p->path);
        }
    }
}

} // namespace Velkor

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "Core/Exception.h"
#include "read_file.h"

namespace Velkor {
namespace Photo {
namespace detail {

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

} // namespace detail
} // namespace Photo
} // namespace Velkor

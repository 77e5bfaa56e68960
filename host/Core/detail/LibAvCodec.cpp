#include "Core/detail/LibAvCodec.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Core/Exception.h"

namespace Velkor {
namespace detail {

std::string LibAvCodecFile() { return "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR); }

namespace {

// The load addresses of the objects the process has loaded.
std::vector<uintptr_t> LoadedObjects()
{
    std::vector<uintptr_t> bases;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            static_cast<std::vector<uintptr_t>*>(data)->push_back(uintptr_t(info->dlpi_addr));
            return 0;
        },
        &bases);
    std::sort(bases.begin(), bases.end());
    return bases;
}

// Whether an object's code was relocated in place (DT_TEXTREL): its
// read-only segments then hold changed pages.
bool HasTextRelocations(const dl_phdr_info* info)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_DYNAMIC) {
            continue;
        }
        for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d) {
            if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0)) {
                return true;
            }
        }
    }
    return false;
}

// libavcodec brings about a hundred libraries (the codecs it is built
// with). Binding them reads their symbol and relocation tables, and the
// kernel maps the pages around each one read: some 10 MiB of file pages
// that the process keeps mapped and counts as resident, although a decode
// runs a small part of them. The read-only segments of the objects this
// load brought in are unmapped from the process again (MADV_DONTNEED); they
// stay in the page cache, and what a decode runs comes back on first use,
// from the file. Writable segments (relocated data) are left alone, and so
// is an object whose code was relocated in place.
void UnmapReadOnlyPages(const std::vector<uintptr_t>& before)
{
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const auto& old = *static_cast<const std::vector<uintptr_t>*>(data);
            if (std::binary_search(old.begin(), old.end(), uintptr_t(info->dlpi_addr)) || HasTextRelocations(info)) {
                return 0;
            }
            const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_memsz == 0) {
                    continue;
                }
                // Whole pages of the segment only: the first and last may
                // be shared with a neighbouring segment.
                const uintptr_t start = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
                const uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page - 1);
                if (start < end) {
                    madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
                }
            }
            return 0;
        },
        const_cast<std::vector<uintptr_t>*>(&before));
}

} // namespace

LibAvCodecApi LoadLibAvCodec(const std::string& file)
{
    const std::vector<uintptr_t> before = LoadedObjects();
    // The handle is kept for the life of the process: the functions are
    // called until exit, also from static destructors.
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        VELKOR_THROW_KIND(ErrorKind::LibraryMissing, "Can't load " + file + ": " + (reason != nullptr ? reason : "unknown reason"));
    }
    LibAvCodecApi api;
#define VELKOR_LIBAVCODEC_RESOLVE(name)                                                                          \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(library, #name));                                     \
    if (api.name == nullptr) {                                                                                 \
        dlclose(library);                                                                                      \
        VELKOR_THROW_KIND(ErrorKind::LibraryMissing, "Can't find " #name " in " + file);                       \
    }
    VELKOR_LIBAVCODEC_FUNCTIONS(VELKOR_LIBAVCODEC_RESOLVE)
#undef VELKOR_LIBAVCODEC_RESOLVE
    UnmapReadOnlyPages(before);
    return api;
}

const LibAvCodecApi& LibAvCodec()
{
    static const LibAvCodecApi api = LoadLibAvCodec(LibAvCodecFile());
    return api;
}

} // namespace detail
} // namespace Velkor

#include "Core/detail/LibAvCodec.h"

#include <dlfcn.h>

#include "Core/Exception.h"

namespace Velkor {
namespace detail {

std::string LibAvCodecFile() { return "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR); }

LibAvCodecApi LoadLibAvCodec(const std::string& file)
{
    // The handle is kept for the life of the process: the functions are
    // called until exit, also from static destructors. Bound lazily: a
    // library's functions are looked up when first called, not all of them
    // at load (where the library and the system allow it: libraries linked
    // with -z now, and LD_BIND_NOW, bind at load all the same).
    void* library = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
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
    return api;
}

const LibAvCodecApi& LibAvCodec()
{
    static const LibAvCodecApi api = LoadLibAvCodec(LibAvCodecFile());
    return api;
}

} // namespace detail
} // namespace Velkor

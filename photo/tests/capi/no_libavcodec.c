/* Preloaded into the C API's test program to play a machine without
 * libavcodec: dlopen refuses every file of that name, as the loader does
 * when the library is not installed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

void* dlopen(const char* file, int mode)
{
    static void* (*next)(const char*, int);
    if (file && strstr(file, "libavcodec")) {
        return NULL;
    }
    if (!next) {
        next = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    }
    return next(file, mode);
}

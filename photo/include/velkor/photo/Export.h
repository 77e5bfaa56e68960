#ifndef VELKOR_PHOTO_EXPORT_H
#define VELKOR_PHOTO_EXPORT_H

/* The photo library's exported API is marked with VELKOR_PHOTO_API;
 * everything else is hidden. The library defines VELKOR_PHOTO_BUILDING
 * while it builds. On ELF and Mach-O one visibility attribute serves both
 * sides; on Windows it is dllexport while building and dllimport for users.
 * C89, as the C API's header that includes it. */
#if defined(_WIN32)
#if defined(VELKOR_PHOTO_BUILDING)
#define VELKOR_PHOTO_API __declspec(dllexport)
#else
#define VELKOR_PHOTO_API __declspec(dllimport)
#endif
#else
#define VELKOR_PHOTO_API __attribute__((visibility("default")))
#endif

#endif /* VELKOR_PHOTO_EXPORT_H */

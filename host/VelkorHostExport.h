#pragma once

// The host layer's exported API is marked with VELKOR_HOST_API; everything
// else is hidden. The library defines VELKOR_HOST_BUILDING while it builds.
// On ELF and Mach-O one attribute serves both sides: it exports the symbols
// from the library, and in a consumer it keeps the types' identity (type
// information, virtual tables) that of the library's.
#if defined(_WIN32)
#if defined(VELKOR_HOST_BUILDING)
#define VELKOR_HOST_API __declspec(dllexport)
#else
#define VELKOR_HOST_API __declspec(dllimport)
#endif
#else
#define VELKOR_HOST_API __attribute__((visibility("default")))
#endif

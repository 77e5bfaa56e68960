#pragma once

// The module's exported API is marked with VELKOR_API; everything else is
// hidden. The library defines VELKOR_CODECS_BUILDING while it builds. On ELF
// and Mach-O one attribute serves both sides (see VelkorHostExport.h).
#if defined(_WIN32)
#if defined(VELKOR_CODECS_BUILDING)
#define VELKOR_API __declspec(dllexport)
#else
#define VELKOR_API __declspec(dllimport)
#endif
#else
#define VELKOR_API __attribute__((visibility("default")))
#endif

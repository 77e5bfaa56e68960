#pragma once

// The HEIF demuxer's exported API is marked with VELKOR_HOST_HEIF_API;
// everything else is hidden. The library defines VELKOR_HOST_HEIF_BUILDING
// while it builds. On ELF and Mach-O one attribute serves both sides (see
// VelkorHostExport.h).
#if defined(_WIN32)
#if defined(VELKOR_HOST_HEIF_BUILDING)
#define VELKOR_HOST_HEIF_API __declspec(dllexport)
#else
#define VELKOR_HOST_HEIF_API __declspec(dllimport)
#endif
#else
#define VELKOR_HOST_HEIF_API __attribute__((visibility("default")))
#endif

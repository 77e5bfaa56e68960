#pragma once

// Symbols of the host layer are hidden unless marked with VELKOR_HOST_API.
#if defined(VELKOR_HOST_BUILDING)
#define VELKOR_HOST_API __attribute__((visibility("default")))
#else
#define VELKOR_HOST_API __attribute__((visibility("default")))
#endif

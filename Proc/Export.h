#pragma once

// The module's exported API is marked with VELKOR_API; everything else is hidden.
#define VELKOR_API __attribute__((visibility("default")))

#pragma once

// JavaScript values over what the library gives, on the main thread. Its
// memory is handed over without a copy (an external ArrayBuffer or Buffer
// whose finalizer frees the picture or buffer); where the runtime refuses
// external memory (napi_no_external_buffers_allowed, as Electron's V8
// sandbox does) the bytes are copied and the library's output is freed at
// once.

#include <napi.h>

#include <string>
#include <vector>

#include "library.h"

namespace VelkorNode {

// Copy even where external memory is allowed: for the tests of the copy
// (the environment's VELKOR_NODE_COPY_RESULTS=1, read when the addon loads).
void SetCopyResults(bool copy);

// { width, height, data }: RGBA rows without padding, data a
// Uint8ClampedArray (8 bits) or a Uint16Array (16 bits).
Napi::Object PictureResult(Napi::Env env, Picture picture);

// A Buffer of the encoded file.
Napi::Buffer<uint8_t> FileResult(Napi::Env env, Buffer buffer);

// A report's warnings, one line each.
std::vector<std::string> WarningsOf(const velkor_report* report);
Napi::Array Strings(Napi::Env env, const std::vector<std::string>& lines);

} // namespace VelkorNode

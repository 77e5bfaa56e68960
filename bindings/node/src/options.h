#pragma once

// Reading the JavaScript arguments into the photo library's options, on the
// main thread before any work is queued. A wrong argument throws a
// TypeError or RangeError naming it.

#include <napi.h>

#include <cstdint>
#include <vector>

#include "velkor/photo/Photo.h"

namespace VelkorNode {

// A copy of the bytes of a Buffer, a typed array, a DataView or an
// ArrayBuffer: the work runs on another thread while JavaScript may change
// or transfer the caller's buffer.
std::vector<uint8_t> CopyBytes(const Napi::Value& value, const char* name);

// The decode options of an options object: threads, region, item,
// maxPixels. Without `threads` (or with 0) the decode runs on the shared
// pool; `threads: N` gives it N threads of its own (1: libuv's thread only).
Velkor::Photo::DecodeOptions ReadDecodeOptions(const Napi::Object& options);

// format ('JPEG' or 'PNG') and quality (0 to 1, as heic-convert takes it;
// default 0.92) of convert().
Velkor::Photo::EncodeOptions ReadEncodeOptions(const Napi::Object& options);

} // namespace VelkorNode

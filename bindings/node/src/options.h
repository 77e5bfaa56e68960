#pragma once

// Reading the JavaScript arguments into the C API's options, on the main
// thread before any work is queued. A wrong argument throws a TypeError or
// RangeError naming it.

#include <napi.h>

#include "velkor/photo.h"

namespace VelkorNode {

struct CallOptions {
    velkor_decode_options decode;
    velkor_encode_options encode;
    // Of decode(): RGBA8, or RGBA16 for bitDepth 16 and the HDR rendition.
    velkor_pixel_format format = VELKOR_PIXEL_RGBA8;
    // Without `threads` (or with 0) the call runs on the shared pool.
    bool sharedPool = true;
};

// The options of decode(): item, frame and track, threads, region, fit,
// embeddedThumbnail, maxPixels, bitDepth (8 or 16), chroma, strict, hdr and
// headroom.
CallOptions ReadDecodeOptions(const Napi::Object& options);

// The options of convert(): those of a decode (not bitDepth), and format
// ('JPEG' or 'PNG'), quality (0 to 1, as heic-convert takes it; default
// 0.92), bitDepth (PNG: 8 unless 16 is asked), pngLevel, metadata and
// keepGainMap.
CallOptions ReadConvertOptions(const Napi::Object& options);

} // namespace VelkorNode

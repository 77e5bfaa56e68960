#pragma once

// Decoding of HEIF image items through the module: a grid item with
// DecoderGridVideo over the libavcodec tile decoder, a single hvc1 item with
// the tile decoder alone.

#include "heif_reader.h"
#include "image_output.h"

namespace Velkor {
namespace Tool {

// Decodes the item (grid or hvc1) to a picture of its own size, before any
// transform.
Picture DecodeItem(const HeifFile& file, const Item& item);

} // namespace Tool
} // namespace Velkor

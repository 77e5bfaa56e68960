#pragma once

// Where a raw deflate stream's blocks are (RFC 1951), found by walking its
// Huffman codes without producing its data: the PNG encoder joins bands
// deflated whole, each a stream ending in a final block, by clearing that
// block's BFINAL bit and putting an empty stored block after its end.

#include <cstddef>
#include <cstdint>

namespace Velkor {
namespace Photo {
namespace detail {

struct DeflateWalk {
    uint64_t lastHeader = 0; // bit position of the final block's header (its BFINAL bit)
    uint64_t end = 0;        // bit position just after the final block
    uint64_t inflated = 0;   // bytes the stream inflates to
};

// Walks the stream's blocks up to and with its final one, reading only
// data[0, size). Returns false on a stream that is not valid deflate (a
// block type 3, a code over-subscribed or not complete, a code that is
// none of the block's, a distance beyond the data before it, a stored
// length whose complement does not match) or that ends before its final
// block does.
bool WalkDeflate(const uint8_t* data, size_t size, DeflateWalk& walk);

} // namespace detail
} // namespace Photo
} // namespace Velkor

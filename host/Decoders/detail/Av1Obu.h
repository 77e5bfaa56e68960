#pragma once

// AV1 open bitstream units (AV1 Bitstream & Decoding Process Specification,
// 5.3 and 5.5), as far as the AV1 decoder needs them to select layers: the
// units of a temporal unit with their layer IDs, and the operating points
// of a sequence header. Internal to the host decoders.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velkor {
namespace Proc {
namespace Codec {
namespace detail {

enum Av1ObuType : uint8_t {
    AV1_OBU_SEQUENCE_HEADER = 1,
    AV1_OBU_TEMPORAL_DELIMITER = 2,
    AV1_OBU_FRAME_HEADER = 3,
    AV1_OBU_TILE_GROUP = 4,
    AV1_OBU_METADATA = 5,
    AV1_OBU_FRAME = 6,
    AV1_OBU_REDUNDANT_FRAME_HEADER = 7,
    AV1_OBU_TILE_LIST = 8,
    AV1_OBU_PADDING = 15,
};

struct Av1Obu {
    uint8_t obu_type = 0;
    uint8_t obu_extension_flag = 0;
    uint8_t temporal_id = 0; // 0 without an extension header
    uint8_t spatial_id = 0;  // 0 without an extension header
    size_t offset = 0;       // of the header's first byte in the buffer
    size_t size = 0;         // the whole unit: header, size field, payload
    size_t payloadOffset = 0;
    size_t payloadSize = 0;
};

// The units of a buffer in order (5.3.1). Every unit but the last must have
// obu_has_size_field set; a last one without it runs to the end of the
// buffer. Throws Velkor::Exception ("AV1 data: ...") for a unit cut short,
// a size past the end, a size field of more than 8 bytes or a set
// forbidden bit.
std::vector<Av1Obu> ListAv1Obus(const uint8_t* data, size_t size);

// What a sequence header OBU's payload says of its operating points (5.5.1).
struct Av1SequenceHeader {
    uint8_t seq_profile = 0;
    uint8_t still_picture = 0;
    uint8_t reduced_still_picture_header = 0;
    // One per operating point, operating_points_cnt_minus_1 + 1 of them:
    // bits 8 to 11 the spatial layers, 0 to 7 the temporal layers it
    // decodes; 0 for a stream without layers.
    std::vector<uint16_t> operating_point_idc;
};

// Throws Velkor::Exception when the payload ends before the operating points.
Av1SequenceHeader ParseAv1SequenceHeader(const uint8_t* payload, size_t size);

} // namespace detail
} // namespace Codec
} // namespace Proc
} // namespace Velkor

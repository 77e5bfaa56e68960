#pragma once

// The failures the H.264 parameter-set, editing and typing functions
// declare: their own messages, those of the avcC record reader they call,
// the bit reader's end-of-data message and the limits they enforce.

// Brace lists (macros, so that each call site's list lives as long as the
// call).
#define H264_FUZZ_MESSAGES                                                                 \
    {                                                                                      \
        "Not enougth data to determine h264 header type", "avcC header is too small",     \
        "Unknown avcC version", "avcC header has wrong structure",                         \
        "Can't find nalu of type 7", "Can't find nalu of type 8",                          \
        "Bit stream ended before the requested bits",                                      \
        "num_ref_frames_in_pic_order_cnt_cycle is out of range (at most 255)",             \
        "cpb_cnt_minus1 is out of range (at most 31)",                                     \
        "num_slice_groups_minus1 is out of range (at most 7)",                             \
        "pic_size_in_map_units_minus1 is larger than the parameter set can hold",          \
        "Parameter set too large for an avcC header (at most 65535 bytes)",                \
    }

// The length-prefixed scanner's std::logic_error texts.
#define H264_FUZZ_LOGIC_TEXTS {"bad naluSize", "out of range"}

#pragma once

// The failures the H.264 parameter-set and typing functions declare, per
// function: their own messages, those of the avcC reader they call (which
// they call only on a buffer whose first byte is 1, so never with "Unknown
// avcC version"), the bit reader's end of data and the limits they enforce.
// Macros, so that each call site's brace list lives as long as the call.

#define H264_EMPTY_MESSAGE "Not enougth data to determine h264 header type"
#define H264_AVCC_MESSAGES "avcC header is too small", "avcC header has wrong structure"
#define H264_END_MESSAGE "Bit stream ended before the requested bits"

#define H264_SPS_MESSAGES                                                                                       \
    {                                                                                                           \
        H264_EMPTY_MESSAGE, H264_AVCC_MESSAGES, H264_END_MESSAGE, "Can't find nalu of type 7",                  \
            "num_ref_frames_in_pic_order_cnt_cycle is out of range (at most 255)",                              \
            "cpb_cnt_minus1 is out of range (at most 31)"                                                       \
    }

#define H264_PPS_MESSAGES                                                                                       \
    {                                                                                                           \
        H264_EMPTY_MESSAGE, H264_AVCC_MESSAGES, H264_END_MESSAGE, "Can't find nalu of type 8",                  \
            "num_slice_groups_minus1 is out of range (at most 7)",                                              \
            "pic_size_in_map_units_minus1 is larger than the parameter set can hold"                            \
    }

// GetH264Type and the restorer's Push: the slice header cut short, and for
// length-prefixed packets the scanner's std::logic_error texts.
#define H264_TYPE_MESSAGES {H264_END_MESSAGE}
#define H264_MP4_LOGIC_TEXTS {"bad naluSize", "out of range"}

/*
 * Splits a buffer of AV1 data into its units and reads the leading part of a sequence header, up
 * to its operating points. ListAv1Obus records offsets and sizes and copies no payload, so its
 * results have meaning only together with the buffer they were made from. A unit's payloadOffset
 * and payloadSize delimit the bytes that ParseAv1SequenceHeader expects. Malformed or truncated
 * input ends in an exception, not in a partial result.
 */
#include "Decoders/detail/Av1Obu.h"

#include <string>

#include "Core/BitIO.h"
#include "Core/Exception.h"

namespace Velkor {
namespace Proc {
namespace Codec {
namespace detail {

namespace {

// leb128() (4.10.5): at most 8 bytes, 7 bits each, least significant first.
// Returns false when the buffer ends inside it.
bool ReadLeb128(const uint8_t* data, size_t left, uint64_t& value, size_t& bytes)
{
    // The low 7 bits of each byte carry the value and the top bit says that another byte follows.
    // For example, 0x96 0x01 gives 22 + (1 << 7) = 150 with bytes = 2. When false is returned,
    // value may hold a partial sum and bytes is not set.
    value = 0;
    for (size_t i = 0; i < 8; ++i) {
        if (i >= left) {
            return false;
        }
        const uint8_t b = data[i];
        value |= uint64_t(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            bytes = i + 1;
            return true;
        }
    }
    VELKOR_THROW("AV1 data: an OBU size field of more than 8 bytes");
}

// uvlc() (4.10.3).
uint64_t ReadUvlc(Core::DataBitInput& bits)
{
    unsigned leadingZeros = 0;
    while (bits.ReadBits(1) == 0) {
        if (++leadingZeros >= 32) {
            return (uint64_t(1) << 32) - 1;
        }
    }
    // With n zeros before the first 1 bit, the value is the next n bits plus 2^n - 1. For example,
    // 00101 has two zeros and then 01, giving 1 + 4 - 1 = 4.
    return bits.ReadBits(leadingZeros) + (uint64_t(1) << leadingZeros) - 1;
}

} // namespace

std::vector<Av1Obu> ListAv1Obus(const uint8_t* data, size_t size)
{
    // An empty buffer gives an empty list, as the loop body does not run.
    std::vector<Av1Obu> obus;
    size_t pos = 0;
    while (pos < size) {
        Av1Obu obu;
        obu.offset = pos;
        const uint8_t header = data[pos];
        // obu_forbidden_bit f(1), obu_type f(4), obu_extension_flag f(1),
        // obu_has_size_field f(1), obu_reserved_1bit f(1)
        if ((header & 0x80) != 0) {
            VELKOR_THROW("AV1 data: OBU at byte " + std::to_string(pos) + " has its forbidden bit set");
        }
        // For example, a header byte of 0x0A gives type 1 (a sequence header), no extension and a
        // size field.
        obu.obu_type = (header >> 3) & 0x0F;
        obu.obu_extension_flag = (header >> 2) & 1;
        const bool hasSize = ((header >> 1) & 1) != 0;
        size_t at = pos + 1;
        if (obu.obu_extension_flag) {
            if (at >= size) {
                VELKOR_THROW("AV1 data: OBU at byte " + std::to_string(pos) + " is cut short");
            }
            // temporal_id f(3), spatial_id f(2), extension_header_reserved_3bits f(3)
            obu.temporal_id = data[at] >> 5;
            // For example, an extension byte of 0x28 (001 01 000) gives temporal_id 1 and
            // spatial_id 1.
            obu.spatial_id = (data[at] >> 3) & 3;
            ++at;
        }
        uint64_t payload = 0;
        if (hasSize) {
            size_t bytes = 0;
            if (!ReadLeb128(data + at, size - at, payload, bytes)) {
                VELKOR_THROW("AV1 data: OBU at byte " + std::to_string(pos) + " is cut short");
            }
            at += bytes;
            // at never exceeds size here, so size - at cannot wrap. Comparing this way round
            // avoids the sum at + payload, and proves that payload fits the size_t it is cast to
            // below.
            if (payload > size - at) {
                VELKOR_THROW("AV1 data: OBU at byte " + std::to_string(pos) + " has a size of " +
                             std::to_string(payload) + " bytes, past the end of the data");
            }
        } else {
            payload = size - at; // the last unit of the buffer
        }
        obu.payloadOffset = at;
        obu.payloadSize = size_t(payload);
        // The size counts from the header byte. For example, a unit at 10 with a one-byte size
        // field of 5 has its payload at 12, a size of 7, and the next unit at 17.
        obu.size = at + obu.payloadSize - pos;
        pos = at + obu.payloadSize;
        obus.push_back(obu);
        if (!hasSize && pos != size) {
            VELKOR_THROW("AV1 data: an OBU without a size field before the last");
        }
    }
    return obus;
}

Av1SequenceHeader ParseAv1SequenceHeader(const uint8_t* payload, size_t size)
{
    Av1SequenceHeader s;
    // No read below is checked against size: an Exception from any of them reaches the catch.
    // Fields that are not kept must still be read, at their exact width, because each later field
    // is found by its bit position alone.
    try {
        Core::DataBitInput bits(Core::DataInputMemory::Create(payload, size));
        s.seq_profile = uint8_t(bits.ReadBits(3));                  // seq_profile f(3)
        s.still_picture = uint8_t(bits.ReadBits(1));                // still_picture f(1)
        s.reduced_still_picture_header = uint8_t(bits.ReadBits(1)); // reduced_still_picture_header f(1)
        if (s.reduced_still_picture_header) {
            bits.ReadBits(5); // seq_level_idx[0] f(5)
            // The reduced form codes no operating point list, so a single entry of 0 stands for it
            // and callers find at least one entry in either form.
            s.operating_point_idc.push_back(0);
            return s;
        }
        unsigned bufferDelayLength = 0;
        bool decoderModelInfoPresent = false;
        if (bits.ReadBits(1)) {  // timing_info_present_flag f(1)
            bits.ReadBits(32);   // num_units_in_display_tick f(32)
            bits.ReadBits(32);   // time_scale f(32)
            if (bits.ReadBits(1)) { // equal_picture_interval f(1)
                ReadUvlc(bits);     // num_ticks_per_picture_minus_1 uvlc()
            }
            decoderModelInfoPresent = bits.ReadBits(1) != 0; // decoder_model_info_present_flag f(1)
            if (decoderModelInfoPresent) {
                // Between 1 and 32 bits. It is the width of the two delay fields in the loop
                // below, which are read only when decoder model info is present, so the initial 0
                // is never used as a width.
                bufferDelayLength = unsigned(bits.ReadBits(5)) + 1; // buffer_delay_length_minus_1 f(5)
                bits.ReadBits(32);                                  // num_units_in_decoding_tick f(32)
                bits.ReadBits(5);                                   // buffer_removal_time_length_minus_1 f(5)
                bits.ReadBits(5);                                   // frame_presentation_time_length_minus_1 f(5)
            }
        }
        const bool initialDisplayDelayPresent = bits.ReadBits(1) != 0; // initial_display_delay_present_flag f(1)
        const unsigned count = unsigned(bits.ReadBits(5)) + 1;         // operating_points_cnt_minus_1 f(5)
        for (unsigned i = 0; i < count; ++i) {
            s.operating_point_idc.push_back(uint16_t(bits.ReadBits(12))); // operating_point_idc[i] f(12)
            // The tier bit is coded only for level indexes above 7. Reading it for a lower one
            // would shift every field after it by a bit.
            if (bits.ReadBits(5) > 7) {                                   // seq_level_idx[i] f(5)
                bits.ReadBits(1);                                         // seq_tier[i] f(1)
            }
            if (decoderModelInfoPresent && bits.ReadBits(1)) { // decoder_model_present_for_this_op[i] f(1)
                bits.ReadBits(bufferDelayLength);              // decoder_buffer_delay[i] f(n)
                bits.ReadBits(bufferDelayLength);              // encoder_buffer_delay[i] f(n)
                bits.ReadBits(1);                              // low_delay_mode_flag[i] f(1)
            }
            if (initialDisplayDelayPresent && bits.ReadBits(1)) { // initial_display_delay_present_for_this_op[i] f(1)
                bits.ReadBits(4);                                 // initial_display_delay_minus_1[i] f(4)
            }
        }
    } catch (const Exception&) {
        // Replaces whatever was thrown above, so callers get one message whichever field the data
        // ended in. Bits after the last operating point are not looked at, and a header cut short
        // there is accepted.
        VELKOR_THROW("AV1 data: the sequence header ends before its operating points");
    }
    return s;
}

} // namespace detail
} // namespace Codec
} // namespace Proc
} // namespace Velkor

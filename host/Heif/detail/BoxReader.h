#pragma once

// The box reading that the HEIF reader's units share: a bounded cursor over
// a byte range and the ISO/IEC 14496-12 box and full-box headers. Internal
// to the demuxer's library.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Core/Exception.h"
#include "Heif/HeifFile.h"

namespace Velkor {
namespace Heif {
namespace detail {

// A cursor over a byte range. Every read first checks that the field is not
// longer than the bytes left, so no read leaves the range.
//
// `what` names the range in messages ("'iloc' box at byte 120", "grid
// payload of item 5"); `base` is where the range starts in the file, so
// that boxes found in it can say where they are.
class Cursor {
public:
    Cursor(const uint8_t* data, uint64_t size, std::string what, uint64_t base = 0)
        : m_data(data), m_size(size), m_what(std::move(what)), m_base(base)
    {
    }

    uint64_t Left() const { return m_size - m_pos; }
    uint64_t Pos() const { return m_pos; }
    const uint8_t* Here() const { return m_data + m_pos; }
    // The file offset of the next byte.
    uint64_t FileOffset() const { return m_base + m_pos; }
    const std::string& What() const { return m_what; }

    void Need(uint64_t bytes) const
    {
        if (bytes > Left()) {
            VELKOR_THROW("Truncated " + m_what);
        }
    }
    uint64_t ReadN(unsigned bytes)
    {
        Need(bytes);
        uint64_t v = 0;
        for (unsigned i = 0; i < bytes; ++i) {
            v = (v << 8) | m_data[m_pos + i];
        }
        m_pos += bytes;
        return v;
    }
    uint8_t U8() { return uint8_t(ReadN(1)); }
    uint16_t U16() { return uint16_t(ReadN(2)); }
    uint32_t U32() { return uint32_t(ReadN(4)); }
    uint64_t U64() { return ReadN(8); }
    void Skip(uint64_t bytes)
    {
        Need(bytes);
        m_pos += bytes;
    }
    // A null-terminated UTF-8 string; a missing terminator at the end of the
    // box is accepted (some writers omit it).
    std::string String()
    {
        const uint8_t* start = Here();
        const uint8_t* end = start + Left();
        const uint8_t* nul = std::find(start, end, uint8_t(0));
        std::string s(reinterpret_cast<const char*>(start), size_t(nul - start));
        m_pos += uint64_t(nul - start) + (nul != end ? 1 : 0);
        return s;
    }

private:
    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_pos = 0;
    std::string m_what;
    uint64_t m_base;
};

struct Box {
    uint32_t type = 0;
    uint64_t offset = 0;              // where the box starts in the file
    const uint8_t* payload = nullptr; // after the header (and after version/flags for full boxes when read)
    uint64_t payloadSize = 0;
    uint64_t payloadOffset = 0;       // where the payload starts in the file

    // "'iloc' box at byte 120", for messages.
    std::string Name() const { return QuoteFourCC(type) + " box at byte " + std::to_string(offset); }
    // A cursor over the payload, whose messages name the box.
    Cursor Read() const { return Cursor(payload, payloadSize, Name(), payloadOffset); }
};

// Reads the header of the next box in c (ISO/IEC 14496-12 4.2) and advances c
// past the whole box.
inline Box NextBox(Cursor& c)
{
    const std::string at = " at byte " + std::to_string(c.FileOffset());
    if (c.Left() < 8) {
        VELKOR_THROW("Truncated box header" + at);
    }
    const uint8_t* start = c.Here();
    uint64_t boxLeft = c.Left();
    Box box;
    box.offset = c.FileOffset();
    uint64_t size = c.U32();
    box.type = c.U32();
    uint64_t header = 8;
    if (size == 1) {
        if (c.Left() < 8) {
            VELKOR_THROW("Truncated box header" + at);
        }
        size = c.U64();
        header = 16;
    } else if (size == 0) {
        size = boxLeft; // the box extends to the end of its container
    }
    if (box.type == MakeFourCC("uuid")) {
        if (c.Left() < 16) {
            VELKOR_THROW("Truncated box header" + at);
        }
        c.Skip(16);
        header += 16;
    }
    if (size < header) {
        VELKOR_THROW("Box " + QuoteFourCC(box.type) + at + " is smaller than its header");
    }
    if (size > boxLeft) {
        VELKOR_THROW("Box " + QuoteFourCC(box.type) + at + " is larger than the data that contains it");
    }
    box.payload = start + header;
    box.payloadSize = size - header;
    box.payloadOffset = box.offset + header;
    c.Skip(size - header);
    return box;
}

struct FullBoxHeader {
    uint8_t version;
    uint32_t flags;
};

inline FullBoxHeader ReadFullBox(Cursor& c)
{
    FullBoxHeader h;
    h.version = c.U8();
    h.flags = uint32_t(c.ReadN(3));
    return h;
}

// Whether the next box in c is of that type and larger than the data left.
inline bool RunsPastEnd(const Cursor& c, uint32_t type)
{
    if (c.Left() < 8) {
        return false;
    }
    Cursor peek = c;
    uint64_t size = peek.U32();
    if (peek.U32() != type) {
        return false;
    }
    if (size == 1) {
        if (peek.Left() < 8) {
            return false;
        }
        size = peek.U64();
    }
    return size > c.Left();
}

// The payload of a 'colr' box (ISO/IEC 14496-12 12.1.5): its type, and the
// nclx code points or the ICC profile ('rICC', 'prof').
inline void ReadColr(Cursor& c, uint32_t& colourType, Nclx& nclx, std::vector<uint8_t>& icc)
{
    colourType = c.U32();
    if (colourType == MakeFourCC("nclx")) {
        nclx.colour_primaries = c.U16();
        nclx.transfer_characteristics = c.U16();
        nclx.matrix_coefficients = c.U16();
        nclx.full_range_flag = (c.U8() & 0x80) != 0; // full_range_flag(1), reserved(7)
    } else if (colourType == MakeFourCC("rICC") || colourType == MakeFourCC("prof")) {
        icc.assign(c.Here(), c.Here() + c.Left());
    }
}

// The boxes directly inside a box.
inline std::vector<Box> Children(const Box& box)
{
    Cursor c = box.Read();
    std::vector<Box> out;
    while (c.Left() > 0) {
        out.push_back(NextBox(c));
    }
    return out;
}

} // namespace detail
} // namespace Heif
} // namespace Velkor

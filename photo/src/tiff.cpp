/*
 * Reads and writes TIFF structures in memory, in either byte order. A TiffReader works on the
 * caller's bytes without copying them, so they must outlive it. Ifd turns a directory into entries
 * that say where their values lie, Find picks one by tag, and Offset or Number decodes one element
 * of it. Reads of several bytes go through the bounds checks of U16 and U32, while single bytes
 * rest on the range Ifd has checked. WriteTiff first computes every position and then writes, and
 * its two passes must follow the same rules.
 */
#include "tiff.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Core/Exception.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {
std::string TagName(uint16_t tag)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", tag);
    return hex;
}
} // namespace

unsigned TiffTypeSize(uint16_t type)
{
    switch (type) {
    case TIFF_BYTE:
    case TIFF_ASCII:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED: return 1;
    case TIFF_SHORT:
    case TIFF_SSHORT: return 2;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT: return 4;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_DOUBLE: return 8;
    // With 0 bytes, Ifd looks for no value outside the entry, so one type unknown here does not
    // make the whole directory fail.
    default: return 0;
    }
}

TiffReader::TiffReader(const uint8_t* data, size_t size, bool littleEndian)
    : m_data(data), m_size(size), m_little(littleEndian)
{
}

TiffReader TiffReader::WithHeader(const uint8_t* data, size_t size)
{
    if (size < 8 || !((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'))) {
        VELKOR_THROW("The Exif data does not start with a TIFF header");
    }
    TiffReader r(data, size, data[0] == 'I');
    // Read in the order just found: the bytes 2A 00 are 42 under II but would be 10752 under MM.
    // The 8 bytes checked above cover this read and the next.
    if (r.U16(2) != 42) {
        VELKOR_THROW("The Exif data's TIFF header has " + std::to_string(r.U16(2)) + " where 42 belongs");
    }
    // Not checked against the data here; Ifd does that when given it.
    r.m_firstIfd = r.U32(4);
    return r;
}

uint16_t TiffReader::U16(size_t at) const
{
    // The first test keeps the subtraction from wrapping, and at + 2 is never formed, as it could
    // overflow. In 10 bytes, 8 is the last position that passes.
    if (at > m_size || m_size - at < 2) {
        VELKOR_THROW("TIFF data of " + std::to_string(m_size) + " bytes read at " + std::to_string(at));
    }
    const uint8_t* p = m_data + at;
    return m_little ? uint16_t(p[0] | (p[1] << 8)) : uint16_t((p[0] << 8) | p[1]);
}

uint32_t TiffReader::U32(size_t at) const
{
    if (at > m_size || m_size - at < 4) {
        VELKOR_THROW("TIFF data of " + std::to_string(m_size) + " bytes read at " + std::to_string(at));
    }
    const uint32_t a = U16(at), b = U16(at + 2);
    return m_little ? a | (b << 16) : (a << 16) | b;
}

std::vector<TiffEntry> TiffReader::Ifd(size_t offset, uint32_t* next) const
{
    if (offset > m_size || m_size - offset < 2) {
        VELKOR_THROW("A TIFF directory at " + std::to_string(offset) + " lies past the " + std::to_string(m_size) +
                     " bytes of its data");
    }
    // The count is held against the data before the vector is sized. At offset 8 of 38 bytes, 28
    // remain after the count, room for 2 entries, so 3 are refused. The next directory's offset is
    // not included in that test.
    const uint16_t count = U16(offset);
    // Each entry: tag, type, count (4 bytes), value or offset (4 bytes);
    // then the next directory's offset.
    if ((m_size - offset - 2) / 12 < count) {
        VELKOR_THROW("The TIFF directory at " + std::to_string(offset) + " has " + std::to_string(count) +
                     " entries, more than its data holds");
    }
    std::vector<TiffEntry> entries(count);
    for (uint16_t k = 0; k < count; ++k) {
        TiffEntry& e = entries[k];
        e.entryAt = offset + 2 + 12 * size_t(k);
        e.tag = U16(e.entryAt);
        e.type = U16(e.entryAt + 2);
        e.count = U32(e.entryAt + 4);
        // In 64 bits, since 0x40000000 values of 4 bytes would wrap to 0 in 32 and pass for a
        // value kept inside the entry.
        const uint64_t bytes = uint64_t(TiffTypeSize(e.type)) * e.count;
        e.valueBytes = size_t(bytes);
        // A value of up to 4 bytes lies in the entry's last field itself, in place of an offset.
        if (bytes <= 4) {
            e.valueAt = e.entryAt + 8;
            continue;
        }
        const uint32_t at = U32(e.entryAt + 8);
        if (at > m_size || m_size - at < bytes) {
            VELKOR_THROW("TIFF tag " + TagName(e.tag) + " has " + std::to_string(bytes) + " bytes at " +
                         std::to_string(at) + ", past the " + std::to_string(m_size) + " bytes of its data");
        }
        e.valueAt = at;
    }
    // Read only on request, so a directory cut off right after its entries can still be read by a
    // caller passing null.
    if (next) {
        *next = U32(offset + 2 + 12 * size_t(count));
    }
    return entries;
}

// The first of duplicate tags wins. The pointer is into the caller's vector and lasts only as long
// as that; null means the tag is absent.
const TiffEntry* TiffReader::Find(const std::vector<TiffEntry>& ifd, uint16_t tag)
{
    for (const TiffEntry& e : ifd) {
        if (e.tag == tag) {
            return &e;
        }
    }
    return nullptr;
}

size_t TiffReader::Offset(const TiffEntry& e, uint32_t index) const
{
    if (e.type != TIFF_BYTE && e.type != TIFF_SHORT && e.type != TIFF_LONG && e.type != 13 /* IFD */) {
        VELKOR_THROW("A TIFF offset or length of type " + std::to_string(e.type));
    }
    if (index >= e.count) {
        VELKOR_THROW("TIFF value " + std::to_string(index) + " of a tag of " + std::to_string(e.count));
    }
    // Element 2 of SHORT values at 100 lies at 100 + 2 * 2 = 104. The number found there is
    // returned without being checked as a position in the data.
    const size_t at = e.valueAt + size_t(index) * TiffTypeSize(e.type);
    return e.type == TIFF_BYTE ? m_data[at] : e.type == TIFF_SHORT ? U16(at) : U32(at);
}

double TiffReader::Number(const TiffEntry& e, uint32_t index) const
{
    if (index >= e.count) {
        VELKOR_THROW("TIFF value " + std::to_string(index) + " of a tag of " + std::to_string(e.count));
    }
    const size_t at = e.valueAt + size_t(index) * TiffTypeSize(e.type);
    switch (e.type) {
    case TIFF_BYTE: return m_data[at];
    case TIFF_SBYTE: return int8_t(m_data[at]);
    case TIFF_SHORT: return U16(at);
    case TIFF_SSHORT: return int16_t(U16(at));
    case TIFF_LONG: return U32(at);
    case TIFF_SLONG: return int32_t(U32(at));
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL: {
        // Zero has the same bits signed or unsigned, so one test serves both types. The signed
        // type then reinterprets the halves: 0xFFFFFFFF over 2 gives -0.5.
        const uint32_t n = U32(at), d = U32(at + 4);
        if (d == 0) {
            VELKOR_THROW("A TIFF rational with a zero denominator");
        }
        return e.type == TIFF_RATIONAL ? double(n) / double(d) : double(int32_t(n)) / double(int32_t(d));
    }
    case TIFF_FLOAT: {
        const uint32_t bits = U32(at);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    case TIFF_DOUBLE: {
        // U32 orders the bytes within each half; the halves follow the same order, so the high one
        // comes second in little-endian data.
        const uint64_t bits = (uint64_t(U32(m_little ? at + 4 : at)) << 32) | U32(m_little ? at : at + 4);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    // Text and undefined bytes end here, as do types TiffTypeSize does not know.
    default: VELKOR_THROW("TIFF type " + std::to_string(e.type) + " is not a number");
    }
}

// An entry with child >= 0 points to the directory of that index, and the offset is written in
// place of its value. Other values are copied as given, so the caller must have encoded them in
// the order little names. Every next-directory offset is 0, so directories after the first are
// reached only through child entries.
std::vector<uint8_t> WriteTiff(const std::vector<TiffOutIfd>& ifds, bool little)
{
    auto even = [](size_t n) { return n + (n & 1); };
    // Where each directory goes, counted as the loop below writes.
    std::vector<size_t> at(ifds.size());
    size_t size = 8;
    // Two entries with values of 5 and 8 bytes: the directory takes 8 to 38, the first value 38 to
    // 43, the second starts at the even 44 and ends at 52. All positions are needed beforehand,
    // since a child may come later in the list.
    for (size_t d = 0; d < ifds.size(); ++d) {
        at[d] = size;
        size += 2 + 12 * ifds[d].size() + 4;
        for (const TiffOutEntry& e : ifds[d]) {
            if (e.value.size() != size_t(TiffTypeSize(e.type)) * e.count ||
                (e.child >= 0 && (size_t(e.child) >= ifds.size() || e.type != TIFF_LONG || e.count != 1))) {
                VELKOR_THROW("TIFF tag " + TagName(e.tag) + " to write has a value of another size");
            }
            if (e.value.size() > 4) {
                size = even(size) + e.value.size();
            }
        }
        size = even(size);
    }
    // Offsets in the structure are 32 bits wide.
    if (size > UINT32_MAX) {
        VELKOR_THROW("A TIFF structure of more than 4 GiB");
    }
    std::vector<uint8_t> out;
    out.reserve(size);
    auto u16 = [&](uint16_t v) {
        out.push_back(uint8_t(little ? v : v >> 8));
        out.push_back(uint8_t(little ? v >> 8 : v));
    };
    auto u32 = [&](uint32_t v) {
        u16(uint16_t(little ? v : v >> 16));
        u16(uint16_t(little ? v >> 16 : v));
    };
    auto pad = [&] {
        if (out.size() & 1) {
            out.push_back(0);
        }
    };
    out.push_back(little ? 'I' : 'M');
    out.push_back(little ? 'I' : 'M');
    u16(42);
    u32(ifds.empty() ? 0 : 8);
    for (size_t d = 0; d < ifds.size(); ++d) {
        // The values after the directory, in entry order.
        size_t value = at[d] + 2 + 12 * ifds[d].size() + 4;
        u16(uint16_t(ifds[d].size()));
        for (const TiffOutEntry& e : ifds[d]) {
            u16(e.tag);
            u16(e.type);
            u32(e.count);
            if (e.child >= 0) {
                u32(uint32_t(at[size_t(e.child)]));
            } else if (e.value.size() > 4) {
                // Runs ahead of out: the offset is written now, the bytes only after the
                // directory, so the rounding here must match the pad before each value below.
                value = even(value);
                u32(uint32_t(value));
                value += e.value.size();
            } else {
                out.insert(out.end(), e.value.begin(), e.value.end());
                // Short values fill the field from its start, whichever the byte order.
                out.insert(out.end(), 4 - e.value.size(), 0);
            }
        }
        u32(0); // no next directory
        for (const TiffOutEntry& e : ifds[d]) {
            if (e.child < 0 && e.value.size() > 4) {
                pad();
                out.insert(out.end(), e.value.begin(), e.value.end());
            }
        }
        pad();
    }
    // Catches the layout and the writing drifting apart, which would leave offsets pointing at the
    // wrong bytes.
    if (out.size() != size) {
        VELKOR_THROW("The TIFF structure written is not the size laid out");
    }
    return out;
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

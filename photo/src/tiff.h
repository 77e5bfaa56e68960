#pragma once

// A bounded reader of TIFF structures (TIFF 6.0 section 2), as Exif data
// and the maker notes inside it are laid out: a byte order, image file
// directories (IFDs) of 12-byte entries, and values held in the entry when
// they fit in its four bytes and at an offset otherwise. Every offset and
// count is checked against the bytes there before it is used; a directory
// or value that lies outside them throws, naming what was read. Offsets
// count from the start of the data given (for Exif, the TIFF header; for a
// maker note, where its own offsets count from).
//
// The reader keeps a pointer to the bytes; the caller keeps them alive.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velkor {
namespace Photo {
namespace detail {

// TIFF field types (TIFF 6.0 section 2, "Types").
enum TiffType : uint16_t {
    TIFF_BYTE = 1,
    TIFF_ASCII = 2,
    TIFF_SHORT = 3,
    TIFF_LONG = 4,
    TIFF_RATIONAL = 5,
    TIFF_SBYTE = 6,
    TIFF_UNDEFINED = 7,
    TIFF_SSHORT = 8,
    TIFF_SLONG = 9,
    TIFF_SRATIONAL = 10,
    TIFF_FLOAT = 11,
    TIFF_DOUBLE = 12,
};

// Bytes of one value of the type; 0 for a type TIFF does not define.
unsigned TiffTypeSize(uint16_t type);

// Exif tags this library reads (Exif 2.32 4.6).
constexpr uint16_t TIFF_TAG_ORIENTATION = 0x0112;
constexpr uint16_t TIFF_TAG_EXIF_IFD = 0x8769;    // IFD 0: offset of the Exif IFD
constexpr uint16_t TIFF_TAG_GPS_IFD = 0x8825;     // IFD 0: offset of the GPS IFD
constexpr uint16_t TIFF_TAG_INTEROP_IFD = 0xA005; // Exif IFD: offset of the interoperability IFD
constexpr uint16_t TIFF_TAG_MAKER_NOTE = 0x927C;  // Exif IFD: the maker's own data
constexpr uint16_t TIFF_TAG_JPEG_OFFSET = 0x0201; // IFD 1: where the thumbnail's JPEG starts
constexpr uint16_t TIFF_TAG_JPEG_LENGTH = 0x0202; // and its length

struct TiffEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    size_t entryAt = 0; // where the 12-byte entry starts
    // Where the values start: inside the entry, or at its offset; 0 bytes
    // long for a type TIFF does not define.
    size_t valueAt = 0;
    size_t valueBytes = 0;
};

class TiffReader {
public:
    // The TIFF header ("II" or "MM", 42) and the first IFD's offset; throws
    // when the data does not start with one.
    static TiffReader WithHeader(const uint8_t* data, size_t size);
    // Data without a header, in that byte order.
    TiffReader(const uint8_t* data, size_t size, bool littleEndian);

    bool LittleEndian() const { return m_little; }
    size_t Size() const { return m_size; }
    const uint8_t* Data() const { return m_data; }
    // The offset of IFD 0 (after WithHeader; else 0).
    uint32_t FirstIfd() const { return m_firstIfd; }

    uint16_t U16(size_t at) const;
    uint32_t U32(size_t at) const;

    // The entries of the IFD at that offset, in file order, and (when asked)
    // the offset of the next IFD. Throws when the directory or an entry's
    // values lie outside the data.
    std::vector<TiffEntry> Ifd(size_t offset, uint32_t* next = nullptr) const;

    // The first entry of that tag, or null.
    static const TiffEntry* Find(const std::vector<TiffEntry>& ifd, uint16_t tag);

    // Value `index` of a numeric entry (BYTE, SHORT, LONG, RATIONAL and
    // their signed forms, FLOAT, DOUBLE) as a number; a rational with a zero
    // denominator, an index past the count or another type throws.
    double Number(const TiffEntry& entry, uint32_t index = 0) const;
    // Value `index` of an unsigned integer entry (BYTE, SHORT, LONG or IFD)
    // as an offset or a length; another type or an index past the count
    // throws, so that a rational, a negative or a non-finite value never
    // becomes one.
    size_t Offset(const TiffEntry& entry, uint32_t index = 0) const;

private:
    const uint8_t* m_data;
    size_t m_size;
    bool m_little;
    uint32_t m_firstIfd = 0;
};

// A TIFF structure to write: directories of entries whose values are given
// as bytes in the byte order written, or point at another directory (the
// value is then that directory's offset, a LONG).
struct TiffOutEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> value; // TiffTypeSize(type) * count bytes
    int child = -1;             // the index of the directory it points at
};
using TiffOutIfd = std::vector<TiffOutEntry>;

// The header, then each directory in turn followed by the values that do
// not fit in their entries, every offset even; the first directory is IFD
// 0, and no directory has a next one. Throws for an entry whose value is
// not its count's size, or a child that is no directory of the list.
std::vector<uint8_t> WriteTiff(const std::vector<TiffOutIfd>& ifds, bool littleEndian);

} // namespace detail
} // namespace Photo
} // namespace Velkor

/*
 * Builds a TIFF structure by appending to one growing byte vector in either byte order.
 * Directories are written before the data they point to, so an entry starts with offset 0 and is
 * patched once its target's position is known. Offsets count from the first header byte, which
 * makes the vector's current size the offset of whatever comes next. Contents are deterministic:
 * the same parts give the same bytes.
 */
#include "exif_fixtures.h"

#include <cstring>
#include <string>

namespace VelkorTest {

namespace {

class Out {
public:
    explicit Out(bool little) : m_little(little) {}
    std::vector<uint8_t> bytes;

    void U16(uint16_t v)
    {
        bytes.push_back(uint8_t(m_little ? v : v >> 8));
        bytes.push_back(uint8_t(m_little ? v >> 8 : v));
    }
    void U32(uint32_t v)
    {
        // The halves are ordered here and the bytes within each by U16: 8 becomes 08 00 00 00 in
        // little-endian and 00 00 00 08 in big-endian.
        U16(uint16_t(m_little ? v : v >> 16));
        U16(uint16_t(m_little ? v >> 16 : v));
    }
    // Writes a 32-bit value over the four bytes at `at`.
    void Patch(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            bytes[at + size_t(i)] = uint8_t(m_little ? v >> (8 * i) : v >> (24 - 8 * i));
        }
    }
    // An entry whose value (or offset, patched later) is `value`; returns
    // where the value field is.
    size_t Entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
    {
        U16(tag);
        U16(type);
        U32(count);
        // The value field starts 8 bytes into the 12-byte entry, and this position is what Patch
        // needs later.
        const size_t at = bytes.size();
        U32(value);
        return at;
    }
    // An entry of one SHORT, held in the entry.
    void Short(uint16_t tag, uint16_t value)
    {
        U16(tag);
        U16(3);
        U32(1);
        // A short value sits in the first two bytes of the field in both byte orders. Writing it
        // with U32 would move it to the last two in big-endian.
        U16(value);
        U16(0);
    }
    void Raw(const std::vector<uint8_t>& v) { bytes.insert(bytes.end(), v.begin(), v.end()); }
    void Even()
    {
        // TIFF wants offsets on even positions, so this is called before a position is taken for a
        // patch.
        if (bytes.size() & 1) {
            bytes.push_back(0);
        }
    }

private:
    bool m_little;
};

std::vector<uint8_t> Filler(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // The arithmetic wraps at 32 bits by design, and the top byte is taken because the low
        // bits of such a generator repeat quickly.
        seed = seed * 1664525u + 1013904223u;
        v[i] = uint8_t(seed >> 24);
    }
    return v;
}

} // namespace

std::vector<uint8_t> CameraExif(const CameraExifParts& p)
{
    Out o(p.littleEndian);
    o.bytes = {uint8_t(p.littleEndian ? 'I' : 'M'), uint8_t(p.littleEndian ? 'I' : 'M')};
    o.U16(42);
    o.U32(8);
    // IFD 0: Make, Orientation 6, the Exif IFD, the GPS IFD.
    o.U16(4);
    const size_t make = o.Entry(0x010F, 2, 7, 0);
    o.Short(0x0112, 6);
    const size_t exifIfd = o.Entry(0x8769, 4, 1, 0);
    const size_t gpsIfd = o.Entry(0x8825, 4, 1, 0);
    const size_t next = o.bytes.size();
    // Zero ends the chain of directories and stays if there is no thumbnail. IFD 0 takes 2 + 4 *
    // 12 + 4 bytes from offset 8, so the next data begins at 62.
    o.U32(0);
    auto thumbnail = [&] {
        if (p.thumbnailBytes == 0) {
            return;
        }
        o.Even();
        o.Patch(next, uint32_t(o.bytes.size()));
        // IFD 1: Compression 6 (JPEG), where the JPEG is and its length.
        o.U16(3);
        o.Short(0x0103, 6);
        const size_t at = o.Entry(0x0201, 4, 1, 0);
        o.Entry(0x0202, 4, 1, uint32_t(p.thumbnailBytes));
        o.U32(0);
        o.Patch(at, uint32_t(o.bytes.size()));
        std::vector<uint8_t> jpeg = Filler(p.thumbnailBytes, 7);
        // Only the start and end markers are real JPEG; the rest is filler. A non-zero size should
        // be at least 4 so that the two markers don't overlap.
        jpeg[0] = 0xFF, jpeg[1] = 0xD8, jpeg[p.thumbnailBytes - 2] = 0xFF, jpeg[p.thumbnailBytes - 1] = 0xD9;
        o.Raw(jpeg);
    };
    if (!p.thumbnailLast) {
        thumbnail();
    }
    o.Even();
    o.Patch(make, uint32_t(o.bytes.size()));
    o.Raw({'V', 'e', 'l', 'k', 'o', 'r', 0});
    // The Exif IFD: DateTimeOriginal, the maker note, the user comment.
    o.Even();
    o.Patch(exifIfd, uint32_t(o.bytes.size()));
    // The count must match the entries written below, which go in ascending tag order as TIFF
    // requires.
    const uint16_t exifCount = uint16_t(1 + (p.makerNoteBytes != 0) + (p.userCommentBytes != 0));
    o.U16(exifCount);
    const size_t date = o.Entry(0x9003, 2, 20, 0);
    // Zero can mean "no entry" because the header occupies that position.
    const size_t note = p.makerNoteBytes != 0 ? o.Entry(0x927C, 7, uint32_t(p.makerNoteBytes), 0) : 0;
    const size_t comment = p.userCommentBytes != 0 ? o.Entry(0x9286, 7, uint32_t(p.userCommentBytes), 0) : 0;
    o.U32(0);
    o.Patch(date, uint32_t(o.bytes.size()));
    const std::string when = "2024:05:06 07:08:09";
    // The 19 characters and the terminating zero make the 20 bytes declared in the entry.
    o.Raw(std::vector<uint8_t>(when.c_str(), when.c_str() + 20));
    if (note != 0) {
        o.Even();
        o.Patch(note, uint32_t(o.bytes.size()));
        std::vector<uint8_t> data = Filler(p.makerNoteBytes, 11);
        const char* head = p.appleMakerNote ? "Apple iOS" : "Maker";
        // The name is copied with its zero, so the note needs at least 10 bytes for the Apple form
        // and 6 for the other.
        std::memcpy(data.data(), head, std::strlen(head) + 1);
        o.Raw(data);
    }
    if (comment != 0) {
        o.Even();
        o.Patch(comment, uint32_t(o.bytes.size()));
        std::vector<uint8_t> data = Filler(p.userCommentBytes, 13);
        std::memcpy(data.data(), "ASCII\0\0\0", 8);
        o.Raw(data);
    }
    // The GPS IFD: GPSVersionID 2.3.0.0 (tag 0), latitude N 52 31 12.5.
    o.Even();
    o.Patch(gpsIfd, uint32_t(o.bytes.size()));
    o.U16(3);
    // Values of up to four bytes are stored in the entry itself. These are single bytes, so Raw
    // keeps their order where U32 would reverse them in little-endian.
    o.U16(0x0000), o.U16(1), o.U32(4), o.Raw({2, 3, 0, 0});
    o.U16(0x0001), o.U16(2), o.U32(2), o.Raw({'N', 0, 0, 0});
    const size_t latitude = o.Entry(0x0002, 5, 3, 0);
    o.U32(0);
    o.Patch(latitude, uint32_t(o.bytes.size()));
    // Three numerator and denominator pairs: 52/1 degrees, 31/1 minutes and 125/10 = 12.5 seconds.
    for (uint32_t v : {52u, 1u, 31u, 1u, 125u, 10u}) {
        o.U32(v);
    }
    if (p.thumbnailLast) {
        thumbnail();
    }
    return o.bytes;
}

} // namespace VelkorTest

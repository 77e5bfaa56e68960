/*
 * Reduces an Exif item to its bare TIFF data and changes the orientation inside such data.
 * ExifTiff returns a copy that starts at the TIFF header and throws when it finds none.
 * SetExifOrientation expects that header at byte 0, as ExifTiff leaves it, and edits the bytes in
 * place. It answers false, with the data untouched, when it cannot make the change.
 */
#include "metadata.h"

#include <algorithm>

#include "Core/Exception.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {
bool IsTiffHeader(const uint8_t* p, size_t size)
{
    return size >= 4 && ((p[0] == 'I' && p[1] == 'I' && p[2] == 42 && p[3] == 0) ||
                         (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 42));
}
} // namespace

std::vector<uint8_t> ExifTiff(const std::vector<uint8_t>& item)
{
    // Some writers store the TIFF data without the offset field.
    if (IsTiffHeader(item.data(), item.size())) {
        return item;
    }
    if (item.size() < 4) {
        VELKOR_THROW("The Exif item is shorter than its header offset field");
    }
    // Big-endian whatever the TIFF's own byte order, and counted from the end of this field: an
    // offset of 6 puts the header at byte 10.
    const uint32_t offset = (uint32_t(item[0]) << 24) | (uint32_t(item[1]) << 16) | (uint32_t(item[2]) << 8) | item[3];
    // The size is at least 4 here, so the subtraction cannot wrap.
    if (offset > item.size() - 4) {
        VELKOR_THROW("The Exif item's TIFF header offset " + std::to_string(offset) + " lies past its " +
                     std::to_string(item.size()) + " bytes");
    }
    size_t at = 4 + size_t(offset);
    // Others keep JPEG's "Exif\0\0" before the TIFF header.
    static const uint8_t app1[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (item.size() - at >= 6 && std::equal(app1, app1 + 6, item.begin() + long(at))) {
        at += 6;
    }
    if (!IsTiffHeader(item.data() + at, item.size() - at)) {
        VELKOR_THROW("The Exif item holds no TIFF header where its offset says");
    }
    return std::vector<uint8_t>(item.begin() + long(at), item.end());
}

bool SetExifOrientation(std::vector<uint8_t>& tiff, uint16_t orientation)
{
    if (tiff.size() < 8) {
        return false;
    }
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I') {
        little = true;
    } else if (tiff[0] == 'M' && tiff[1] == 'M') {
        little = false;
    } else {
        return false;
    }
    // Neither reader checks bounds; the size tests around their calls must come first.
    auto get16 = [&](size_t at) {
        return little ? uint16_t(tiff[at] | (tiff[at + 1] << 8)) : uint16_t((tiff[at] << 8) | tiff[at + 1]);
    };
    auto get32 = [&](size_t at) {
        return little ? uint32_t(get16(at)) | (uint32_t(get16(at + 2)) << 16)
                      : (uint32_t(get16(at)) << 16) | uint32_t(get16(at + 2));
    };
    if (get16(2) != 42) {
        return false;
    }
    const uint32_t ifd = get32(4);
    // The first test keeps the subtraction in the second from wrapping.
    if (ifd > tiff.size() || tiff.size() - ifd < 2) {
        return false;
    }
    // With 38 bytes and the directory at 8, (38 - 8 - 2) / 12 = 2 entries fit and a count of 3 is
    // refused, which keeps the loop's reads and writes inside the data.
    const uint16_t entries = get16(ifd);
    // Each entry: tag, type, count (4 bytes), value or offset (4 bytes).
    if ((tiff.size() - ifd - 2) / 12 < entries) {
        return false;
    }
    for (uint16_t k = 0; k < entries; ++k) {
        const size_t at = ifd + 2 + 12 * size_t(k);
        if (get16(at) != 0x0112) {
            continue;
        }
        if (get16(at + 2) != 3 || get32(at + 4) != 1) {
            return false; // not one SHORT, as TIFF says it is
        }
        // A SHORT value sits in the first two bytes of the value field.
        tiff[at + 8] = little ? uint8_t(orientation) : uint8_t(orientation >> 8);
        // Orientation 6 is stored as 06 00 in little-endian data, 00 06 in big-endian.
        tiff[at + 9] = little ? uint8_t(orientation >> 8) : uint8_t(orientation);
        return true;
    }
    // A missing tag is not added, since that would shift the data that offsets point to.
    return false;
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

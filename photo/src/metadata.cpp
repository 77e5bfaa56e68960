#include "metadata.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Core/Exception.h"
#include "tiff.h"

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
    try {
        const TiffReader r = TiffReader::WithHeader(tiff.data(), tiff.size());
        const std::vector<TiffEntry> ifd0 = r.Ifd(r.FirstIfd());
        const TiffEntry* e = TiffReader::Find(ifd0, TIFF_TAG_ORIENTATION);
        if (!e || e->type != TIFF_SHORT || e->count != 1) {
            return false; // none, or not one SHORT as TIFF says it is
        }
        tiff[e->valueAt] = r.LittleEndian() ? uint8_t(orientation) : uint8_t(orientation >> 8);
        tiff[e->valueAt + 1] = r.LittleEndian() ? uint8_t(orientation >> 8) : uint8_t(orientation);
        return true;
    } catch (const Velkor::Exception&) {
        return false; // not a TIFF structure, or IFD 0 outside it
    }
}

namespace {

// Entries of IFD 0 that point at image data, which Exif written again
// does not carry: strips, tiles, sub-IFDs, a JPEG.
bool PointsAtImageData(uint16_t tag)
{
    switch (tag) {
    case 0x0111: case 0x0117: case 0x0144: case 0x0145: case 0x014A: case TIFF_TAG_JPEG_OFFSET:
    case TIFF_TAG_JPEG_LENGTH: return true;
    default: return false;
    }
}

// Maker notes whose offsets count from their own start, so that they may
// move: Apple's ("Apple iOS\0", then a TIFF byte order and an IFD).
bool MakerNoteMoves(const uint8_t* note, size_t size)
{
    static const char apple[] = "Apple iOS";
    return size >= sizeof apple && std::memcmp(note, apple, sizeof apple) == 0;
}

std::string Bytes(size_t n) { return std::to_string(n) + " bytes"; }

// The Exif structure as read: the directories kept, where each lies, and
// how far into the data they and their values reach.
struct ExifDirectories {
    struct Dir {
        size_t offset = 0;
        std::vector<TiffEntry> entries;
    };
    std::vector<Dir> dirs; // IFD 0, then the Exif, interoperability and GPS IFDs that are there
    size_t end = 0;        // one past the last byte the kept directories use
    uint32_t ifd1 = 0;     // IFD 0's next directory: the thumbnail's, 0 when none
    size_t nextField = 0;  // where IFD 0's next-directory offset is
};

ExifDirectories ReadDirectories(const TiffReader& r)
{
    ExifDirectories x;
    auto add = [&](size_t offset) {
        ExifDirectories::Dir d;
        d.offset = offset;
        d.entries = r.Ifd(offset, x.dirs.empty() ? &x.ifd1 : nullptr);
        x.end = std::max(x.end, offset + 2 + 12 * d.entries.size() + 4);
        for (const TiffEntry& e : d.entries) {
            if (e.valueBytes > 4) {
                x.end = std::max(x.end, e.valueAt + e.valueBytes);
            }
        }
        x.dirs.push_back(std::move(d));
        return x.dirs.size() - 1;
    };
    add(r.FirstIfd());
    x.nextField = r.FirstIfd() + 2 + 12 * x.dirs[0].entries.size();
    auto child = [&](size_t dir, uint16_t tag) {
        const TiffEntry* e = TiffReader::Find(x.dirs[dir].entries, tag);
        return e && (e->type == TIFF_LONG || e->type == 13) && e->count == 1 ? add(r.U32(e->valueAt)) : size_t(0);
    };
    const size_t exif = child(0, TIFF_TAG_EXIF_IFD);
    if (exif != 0) {
        child(exif, TIFF_TAG_INTEROP_IFD);
    }
    child(0, TIFF_TAG_GPS_IFD);
    return x;
}

// The thumbnail's directory and data: where the first of them starts
// (SIZE_MAX when there is none) and the JPEG's length.
void ThumbnailOf(const TiffReader& r, uint32_t ifd1, size_t& start, size_t& bytes)
{
    start = SIZE_MAX;
    bytes = 0;
    if (ifd1 == 0) {
        return;
    }
    start = ifd1;
    try {
        const std::vector<TiffEntry> entries = r.Ifd(ifd1);
        for (const TiffEntry& e : entries) {
            if (e.valueBytes > 4) {
                start = std::min(start, e.valueAt);
            }
        }
        const TiffEntry* at = TiffReader::Find(entries, TIFF_TAG_JPEG_OFFSET);
        const TiffEntry* length = TiffReader::Find(entries, TIFF_TAG_JPEG_LENGTH);
        if (at && length) {
            start = std::min(start, r.Offset(*at));
            bytes = r.Offset(*length);
        }
    } catch (const Velkor::Exception&) {
        // A thumbnail directory that cannot be read goes all the same.
    }
}

} // namespace

FittedExif FitExif(const std::vector<uint8_t>& tiff, size_t room)
{
    FittedExif fit;
    if (tiff.size() <= room) {
        fit.tiff = tiff;
        return fit;
    }
    try {
        const TiffReader r = TiffReader::WithHeader(tiff.data(), tiff.size());
        const ExifDirectories x = ReadDirectories(r);
        size_t thumbnail = 0, jpeg = 0;
        ThumbnailOf(r, x.ifd1, thumbnail, jpeg);
        if (x.ifd1 != 0) {
            const std::string what = "the thumbnail (IFD 1" + (jpeg != 0 ? ", a JPEG of " + Bytes(jpeg) : "") + ")";
            if (thumbnail >= x.end && thumbnail <= room) {
                // After everything else: cut off, IFD 0 made the last directory.
                fit.tiff.assign(tiff.begin(), tiff.begin() + long(thumbnail));
                std::fill(fit.tiff.begin() + long(x.nextField), fit.tiff.begin() + long(x.nextField) + 4, 0);
                fit.leftOut.push_back(what);
                return fit;
            }
            fit.leftOut.push_back(what);
        }
        // Written again: the directories kept, each pointing at the next
        // ones as it did.
        std::vector<TiffOutIfd> out(x.dirs.size());
        std::vector<size_t> index; // the dirs by offset, for the pointers
        for (const auto& d : x.dirs) {
            index.push_back(d.offset);
        }
        struct Place {
            size_t dir, entry;
        };
        std::vector<Place> movable; // values that may be left out, largest last
        for (size_t d = 0; d < x.dirs.size(); ++d) {
            for (const TiffEntry& e : x.dirs[d].entries) {
                if (d == 0 && PointsAtImageData(e.tag)) {
                    continue;
                }
                TiffOutEntry o;
                o.tag = e.tag;
                o.type = e.type;
                o.count = e.count;
                const bool pointer = (d == 0 && (e.tag == TIFF_TAG_EXIF_IFD || e.tag == TIFF_TAG_GPS_IFD)) ||
                                     (e.tag == TIFF_TAG_INTEROP_IFD && d != 0);
                if (pointer && (e.type == TIFF_LONG || e.type == 13) && e.count == 1) {
                    const auto it = std::find(index.begin(), index.end(), size_t(r.U32(e.valueAt)));
                    if (it != index.end() && it != index.begin()) {
                        o.type = TIFF_LONG;
                        o.child = int(it - index.begin());
                        o.value.assign(4, 0);
                        out[d].push_back(std::move(o));
                        continue;
                    }
                }
                if (e.valueBytes == 0 && e.count != 0) {
                    continue; // a type TIFF does not define: its size is unknown
                }
                o.value.assign(tiff.begin() + long(e.valueAt), tiff.begin() + long(e.valueAt + e.valueBytes));
                if (e.tag == TIFF_TAG_MAKER_NOTE && d != 0 && !MakerNoteMoves(o.value.data(), o.value.size())) {
                    fit.leftOut.push_back("the maker note (" + Bytes(o.value.size()) +
                                          ", whose offsets do not allow it to move)");
                    continue;
                }
                if (o.value.size() > 4) {
                    movable.push_back(Place{d, out[d].size()});
                }
                out[d].push_back(std::move(o));
            }
        }
        std::sort(movable.begin(), movable.end(), [&](const Place& a, const Place& b) {
            return out[a.dir][a.entry].value.size() < out[b.dir][b.entry].value.size();
        });
        std::vector<std::vector<bool>> gone(out.size());
        for (size_t d = 0; d < out.size(); ++d) {
            gone[d].assign(out[d].size(), false);
        }
        auto drop = [&](size_t d, size_t k, const std::string& what) {
            fit.leftOut.push_back(what + " (" + Bytes(out[d][k].value.size()) + ")");
            gone[d][k] = true;
        };
        for (;;) {
            std::vector<TiffOutIfd> kept(out.size());
            for (size_t d = 0; d < out.size(); ++d) {
                for (size_t k = 0; k < out[d].size(); ++k) {
                    if (!gone[d][k]) {
                        kept[d].push_back(out[d][k]);
                    }
                }
            }
            std::vector<uint8_t> written = WriteTiff(kept, r.LittleEndian());
            if (written.size() <= room) {
                if (fit.leftOut.empty()) {
                    // Written again, only what no entry points at is gone.
                    fit.leftOut.push_back(Bytes(tiff.size() - written.size()) +
                                          " that no entry of IFD 0, the Exif, GPS or interoperability IFD points at");
                }
                fit.tiff = std::move(written);
                return fit;
            }
            if (movable.empty()) {
                break;
            }
            const Place p = movable.back();
            movable.pop_back();
            char tag[16];
            std::snprintf(tag, sizeof tag, "tag 0x%04X", out[p.dir][p.entry].tag);
            drop(p.dir, p.entry, out[p.dir][p.entry].tag == TIFF_TAG_MAKER_NOTE ? "the maker note" : tag);
        }
    } catch (const Velkor::Exception&) {
        // Not a TIFF structure that can be read: nothing of it can be kept.
    }
    fit.tiff.clear();
    fit.leftOut.assign(1, "all of it (" + Bytes(tiff.size()) + ")");
    return fit;
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

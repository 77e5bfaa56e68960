/*
 * Collects the bands of a picture, in whatever order they come, into one table of row pointers.
 * Start sizes the table from a first band, Add checks a band and enters its rows, AllThere tells
 * whether a range can be read, and Done counts readers down and releases bands. Start must come
 * before the others, since they index tables that it sizes.
 */
#include "band_rows.h"

#include <algorithm>
#include <string>

#include "Core/Exception.h"

namespace Velkor {
namespace Photo {
namespace detail {

BandRows::BandRows(uint32_t width, uint32_t height, const char* name) : m_width(width), m_height(height), m_name(name)
{
}

void BandRows::DoesNotFit() const { VELKOR_THROW(std::string("A band does not fit the ") + m_name); }

// Add and Done both use this mapping, so the pointers that are cleared are the ones that were set.
// Add accepts tops at a chroma row's start, so the shift loses nothing: with a shift of 1, top 16
// is chroma row 8.
void BandRows::PlaneRows(int p, uint32_t top, uint32_t height, uint32_t& first, uint32_t& end) const
{
    const uint32_t shift = p == 0 ? 0 : uint32_t(m_picture.log2ChromaH);
    first = top >> shift;
    end = p == 0 ? top + height : m_picture.ChromaHeight(top + height);
}

void BandRows::Start(const RowPicture& band)
{
    if (band.width != m_width || band.chromaPhaseX != 0 || band.chromaPhaseY != 0) {
        DoesNotFit();
    }
    // The cast copies the description alone, not the band's planes. The height is then replaced
    // before the plane sizes are asked for, as the band's height is not the picture's.
    static_cast<PictureInfo&>(m_picture) = band;
    m_picture.height = m_height;
    for (int p = 0; p < m_picture.planeCount; ++p) {
        m_picture.planes[p].width = m_picture.PlaneWidth(p);
        m_picture.planes[p].height = m_picture.PlaneHeight(p);
        m_picture.planes[p].rows.assign(m_picture.planes[p].height, nullptr);
    }
    m_arrived.assign(m_height, false);
}

void BandRows::Add(const RowPicture& band, uint32_t top, uint32_t pictureHeight, unsigned readers)
{
    const RowPicture& pic = m_picture;
    if (band.format != pic.format || band.colorRange != pic.colorRange || band.colorSpace != pic.colorSpace) {
        VELKOR_THROW("The bands of the picture decoded to differing formats");
    }
    // The test of top comes before m_height - top, which is unsigned: with a height of 100 and a
    // top of 120 it would wrap to a huge number and let the band through.
    if (pictureHeight != m_height || band.width != m_width || band.chromaPhaseY != 0 || top > m_height ||
        band.height == 0 || band.height > m_height - top || top % (1u << pic.log2ChromaH) != 0) {
        DoesNotFit();
    }
    for (uint32_t y = top; y < top + band.height; ++y) {
        if (m_arrived[y]) {
            VELKOR_THROW("Two bands hold row " + std::to_string(y) + " of the " + m_name);
        }
    }
    // Planes are all checked before the first pointer is changed, so a band refused for its last
    // plane leaves no rows of its first.
    for (int p = 0; p < pic.planeCount; ++p) {
        uint32_t first = 0, end = 0;
        PlaneRows(p, top, band.height, first, end);
        if (band.planes[p].rows.size() < end - first || band.planes[p].width != pic.planes[p].width) {
            DoesNotFit();
        }
    }
    for (int p = 0; p < pic.planeCount; ++p) {
        uint32_t first = 0, end = 0;
        PlaneRows(p, top, band.height, first, end);
        std::copy(band.planes[p].rows.begin(), band.planes[p].rows.begin() + (end - first),
                  m_picture.planes[p].rows.begin() + first);
    }
    std::fill(m_arrived.begin() + top, m_arrived.begin() + top + band.height, true);
    Held held;
    held.top = top;
    held.height = band.height;
    held.readers = readers;
    held.rows = band;
    m_held.push_back(std::move(held));
}

// An empty range counts as there. Rows stay marked after Done has released their band, so this
// says that rows have come, not that they can still be read.
bool BandRows::AllThere(uint32_t begin, uint32_t end) const
{
    for (uint32_t y = begin; y < end; ++y) {
        if (!m_arrived[y]) {
            return false;
        }
    }
    return true;
}

void BandRows::Done(uint32_t begin, uint32_t end, std::vector<RowPicture>& unused)
{
    for (size_t h = 0; h < m_held.size();) {
        Held& held = m_held[h];
        // The count goes down only for a band that the range overlaps. Readers must therefore
        // equal the number of overlapping Done calls to come, and be at least 1, as 0 would wrap.
        if (!Reads(begin, end, held.top, held.height) || --held.readers != 0) {
            ++h;
            continue;
        }
        for (int p = 0; p < m_picture.planeCount; ++p) {
            uint32_t first = 0, last = 0;
            PlaneRows(p, held.top, held.height, first, last);
            std::fill(m_picture.planes[p].rows.begin() + first, m_picture.planes[p].rows.begin() + last, nullptr);
        }
        unused.push_back(std::move(held.rows));
        // The index stays put, because erasing moves the next band into this place.
        m_held.erase(m_held.begin() + long(h));
    }
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

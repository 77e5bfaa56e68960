#pragma once

// The rows of a picture that comes in bands (those a BandSink is given),
// for a writer that works on ranges of rows as soon as the bands holding
// them have come: the whole picture's rows, pointing into the bands held;
// which rows have come; and each band kept until every reader of its rows
// is done, then let go. The writer calls it under its own lock.

#include <cstdint>
#include <vector>

#include "image_output.h"

namespace Velkor {
namespace Photo {
namespace detail {

class BandRows {
public:
    // `name` says what the rows make in messages ("RGB picture").
    BandRows(uint32_t width, uint32_t height, const char* name);

    // With the first band, which describes the picture: the picture's rows,
    // none there yet. Throws for a band of another width or with a chroma
    // phase. May be called again while no band was added.
    void Start(const RowPicture& band);
    // The picture (of Start's band's format): rows of bands not held are null.
    const RowPicture& Picture() const { return m_picture; }

    // Whether a reader of rows [begin, end) reads some of the band's rows.
    static bool Reads(uint32_t begin, uint32_t end, uint32_t top, uint32_t height)
    {
        return end > top && begin < top + height;
    }

    // Checks that the band fits the picture (its format, colour, width, the
    // picture's height, rows at a chroma row's start that have not come
    // yet), points the picture's rows at its rows and keeps it until
    // `readers` readers of its rows are done. Throws, and changes nothing,
    // for a band that does not fit.
    void Add(const RowPicture& band, uint32_t top, uint32_t pictureHeight, unsigned readers);
    // Whether rows [begin, end) have all come.
    bool AllThere(uint32_t begin, uint32_t end) const;
    // A reader of rows [begin, end) is done: the bands that no reader needs
    // any more are let go, their rows null in the picture and their samples
    // moved to `unused` (to be freed once the lock is let go).
    void Done(uint32_t begin, uint32_t end, std::vector<RowPicture>& unused);

private:
    struct Held {
        uint32_t top = 0, height = 0;
        unsigned readers = 0; // not yet done
        RowPicture rows;      // keeps the band's samples
    };
    [[noreturn]] void DoesNotFit() const;
    // Rows [first, end) of plane p that luma rows [top, top + height) cover.
    void PlaneRows(int p, uint32_t top, uint32_t height, uint32_t& first, uint32_t& end) const;

    uint32_t m_width, m_height;
    const char* m_name;
    RowPicture m_picture;
    std::vector<bool> m_arrived; // by luma row
    std::vector<Held> m_held;
};

} // namespace detail
} // namespace Photo
} // namespace Velkor

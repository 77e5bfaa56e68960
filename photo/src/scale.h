#pragma once

// Pictures scaled down to fit a box (thumbnails), in YUV as decoded: each
// plane by libswscale's area filter at its own resolution, so that chroma
// is scaled before any RGB conversion and the picture keeps its format,
// bit depth and colour description.
//
// Scaling is separable, and done in two passes: each band is scaled across
// (its rows to the result's width) by itself, on the thread that gives it,
// into samples of 16 bits; then one libswscale context over the whole
// picture scales those rows down (to the result's height), taking the
// bands in order as slices, each as soon as the ones above it have come (a
// band that comes early waits, already narrow). So a picture decoded in
// bands (PictureScaler is a BandSink) is scaled as its bands come, on the
// decode's threads, is never held whole, and gives byte for byte the
// picture the same scaler makes of it given whole.

#include <cstdint>
#include <memory>
#include <mutex>

#include "image_output.h"

namespace Velkor {
namespace Photo {
namespace detail {

// The largest size of the aspect of width x height that fits in boxWidth x
// boxHeight (0: no bound on that side), never larger than the picture: the
// bounding side exactly, the other rounded, at least 1.
void FitSize(uint32_t width, uint32_t height, uint32_t boxWidth, uint32_t boxHeight, uint32_t& outWidth,
             uint32_t& outHeight);

class PictureScaler : public BandSink {
public:
    // The result's size; the source's comes with its first band.
    PictureScaler(uint32_t width, uint32_t height);
    ~PictureScaler() override;
    PictureScaler(const PictureScaler&) = delete;
    PictureScaler& operator=(const PictureScaler&) = delete;

    // Bands of the picture's width, in any order, from any thread. A band
    // may have a chroma phase only when it is the whole picture.
    void Band(const RowPicture& band, uint32_t top, uint32_t pictureHeight) override;
    // Pieces are gathered into whole rows a few at a time: never joined.
    bool TakesPieces() const override { return true; }
    // A thumbnail holds next to nothing of the picture: the decoders are
    // its memory, so half as many (one per eight tiles) as for outputs
    // that hold bands; a 12 MP grid of 48 tiles on six.
    unsigned TilesPerDecoder() const override { return 8; }
    void Pieces(const std::vector<RowPicture>& pieces, uint32_t top, uint32_t pictureHeight) override;
    // The alpha image, scaled at once on its own.
    bool TakesAlpha() const override { return true; }
    void Alpha(const RowPicture& alpha, bool premultiplied) override;

    // The scaled picture (and alpha, when one came); throws unless every
    // row came.
    RowPicture Finish();
    bool HasAlpha() const { return m_hasAlpha; }
    bool AlphaPremultiplied() const { return m_premultiplied; }
    const RowPicture& ScaledAlpha() const { return m_alpha; }

private:
    struct AcrossContext;
    struct Down;
    // Checks a band (of that width) against the picture, which the first
    // band describes.
    void Check(const RowPicture& band, uint32_t width, uint32_t top, uint32_t pictureHeight);
    // The band (or the pieces side by side) scaled across, on this thread.
    Picture ScaleAcross(const RowPicture& band);
    Picture ScaleAcross(const std::vector<RowPicture>& pieces);
    // Rows [top, top + rows) of the picture, given at src, into narrow from its row top.
    void Across(const uint8_t* const src[4], const int srcStride[4], uint32_t rows, Picture& narrow, uint32_t top);
    // A band scaled across, scaled down now or once the ones above it are.
    void ScaleDown(Picture&& narrow, uint32_t top);
    void Feed(const Picture& narrow); // under m_mutex, in order

    uint32_t m_width, m_height;
    std::mutex m_mutex;
    PictureInfo m_source;              // the whole picture's layout, from the first band
    std::unique_ptr<Down> m_down;      // from the first band on
    std::vector<std::unique_ptr<AcrossContext>> m_idle; // contexts scaling across, not in use
    uint32_t m_next = 0;               // the first source row not yet scaled down
    std::vector<std::pair<uint32_t, Picture>> m_waiting; // narrow bands that came before the ones above them
    bool m_hasAlpha = false;
    bool m_premultiplied = false;
    RowPicture m_alpha;
};

// The whole picture scaled to width x height.
RowPicture ScalePicture(const RowPicture& picture, uint32_t width, uint32_t height);

} // namespace detail
} // namespace Photo
} // namespace Velkor

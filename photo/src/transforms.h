#pragma once

// The transforms of a decode plan (irot, imir and clap of ISO/IEC 23008-12
// 6.5.10 to 6.5.12, resolved by the demuxer) applied to decoded pictures,
// plane by plane with the chroma planes following the subsampling.
//
// The decode path works on RowPictures at memory speed: a clean aperture
// and a top-bottom mirror only rewrite the row tables, a left-right mirror
// works in place, a half turn is both mirrors, and a quarter turn writes
// the one new picture it needs with libyuv's rotations (plane_ops.h), block
// by block on the worker threads. The Picture forms below, sample by
// sample, are the reference they are tested against.

#include <vector>

#include "Heif/HeifDemuxer.h"
#include "image_output.h"
#include "worker_pool.h"

namespace Velkor {
namespace Photo {
namespace detail {

using Heif::CropRect;

// Rotates anticlockwise by quarterTurns * 90 degrees. A picture whose
// horizontal and vertical chroma subsampling differ (4:2:2) is turned into
// 4:4:4 first for a quarter or three-quarter turn, as its chroma could not
// keep its layout.
Picture Rotate(const Picture& picture, unsigned quarterTurns);
// mode 0: top and bottom change places (about a horizontal axis); 1: left
// and right change places (about a vertical axis).
Picture Mirror(const Picture& picture, unsigned mode);
Picture Crop(const Picture& picture, const CropRect& rect);
// Horizontally subsampled chroma (4:2:2) repeated to full width (4:4:4).
Picture ChromaTo444(const Picture& picture);

// Applies every transform in order.
Picture ApplyTransforms(Picture picture, const std::vector<Heif::Transform>& transforms);

// The same on the rows of a picture: the result shares the picture's
// buffers (and may have changed them in place) unless a quarter turn made
// new ones.
RowPicture ApplyTransforms(RowPicture picture, const std::vector<Heif::Transform>& transforms, WorkerPool& pool);
void CropRows(RowPicture& picture, const CropRect& rect);
void MirrorRows(RowPicture& picture, unsigned mode, WorkerPool& pool);
RowPicture RotateRows(RowPicture&& picture, unsigned quarterTurns, WorkerPool& pool);

// A region of a picture as shown (after its transforms) traced back through
// the transforms to the picture they apply to, sample by sample as
// ApplyTransforms and CropRows move them, so that the samples taken from a
// part of the picture before the transforms are those of CropRows(region)
// after ApplyTransforms of the whole picture.
class RegionMap {
public:
    // A picture of width x height with that chroma subsampling before the
    // transforms. Throws when a transform does not fit the picture, as
    // ApplyTransforms does, and when the region is not inside the
    // transformed picture.
    RegionMap(uint32_t width, uint32_t height, int log2ChromaW, int log2ChromaH,
              const std::vector<Heif::Transform>& transforms, const CropRect& region);

    // The rectangle of the picture before the transforms (in luma samples)
    // that holds every luma and chroma sample the region needs.
    CropRect Source() const { return m_source; }

    // The region from `part`: rows [top, top + part.height) and columns
    // [left, left + part.width) of the picture before the transforms, left
    // and top multiples of the chroma subsampling. Throws when the part
    // does not hold Source() or has another subsampling.
    RowPicture Extract(const RowPicture& part, uint32_t left, uint32_t top, WorkerPool& pool) const;

private:
    struct Stage {
        Heif::Transform::Kind kind;
        unsigned turns = 0, mode = 0; // ROTATE, MIRROR
        CropRect rect;                // CROP
        uint32_t width = 0, height = 0;
        int cw = 0, ch = 0;   // the stage's input picture and its subsampling
        uint32_t phaseX = 0, phaseY = 0; // and its chroma phase (PictureInfo)
        bool to444 = false; // 4:2:2 made 4:4:4 for a quarter turn
    };
    // The sample of plane p before the transforms that lands at (x, y) of
    // the region's plane p.
    void SourceOf(int p, uint32_t& x, uint32_t& y) const;

    std::vector<Stage> m_stages; // the transforms, then the region's crop
    CropRect m_region;
    int m_cw, m_ch;           // subsampling before the transforms
    bool m_to444 = false;     // the region is 4:4:4 made from 4:2:2
    uint32_t m_phaseX = 0, m_phaseY = 0; // the region's chroma phase
    CropRect m_source;
};

} // namespace detail
} // namespace Photo
} // namespace Velkor

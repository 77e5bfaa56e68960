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

} // namespace detail
} // namespace Photo
} // namespace Velkor

#pragma once

// The decode driver: carries out a decode plan of the HEIF demuxer with the
// module's decoders, the way a host does. A grid of coded tiles goes to
// DecoderGridVideo over the libavcodec tile decoder, a coded picture to the
// tile decoder alone; derived images (iden, iovl, grids of images) are
// composed from their decoded inputs with the host's image blender. All
// container policy is the demuxer's; the driver checks only what the
// decoders are given and give back (one coded picture per tile, picture
// sizes, one picture per tile).
//
// Threads are the host's to start (the module starts none, and a decoder is
// used by one thread at a time): with a pool of more than one thread a grid
// is decoded in bands of tile rows, each band by a DecoderGridVideo of its
// own over a tile decoder of its own (a grid of the band's height over the
// band's tiles, in one packet), on the pool's threads at once. The bands'
// pictures become the rows of the image without being copied; the result
// is sample for sample the one a single DecoderGridVideo gives over the
// whole grid, which is what one thread does.
//
// Where the pool has at least twice as many threads as the grid has rows
// of tiles, a decode may ask for each row to be decoded in pieces of its
// columns side by side the same way, one decoder each, the pieces joined
// (copied) into the band: the decode takes less time and holds the memory
// of more decoders at once, which is worth it where a large output (an RGB
// picture) outweighs it.
//
// A decode whose bands go to a sink as they are done (an output written
// band by band) holds only the rows of tiles in flight: as few at once as
// keep the threads busy, each in as many pieces as that takes, and never
// more than a bound on their memory lets hold; the rows the sink asks for
// first (BandSink::FirstRows) are decoded first, then the others top to
// bottom.

#include <string>
#include <vector>

#include "Heif/HeifDemuxer.h"
#include "Proc/Interfaces/DataVideo.h"
#include "image_output.h"
#include "picture_hash.h"
#include "worker_pool.h"

namespace Velkor {
namespace Photo {
namespace detail {

struct DecodedImage {
    RowPicture picture; // without rows when they went to a BandSink
    bool streamed = false;
    bool hasAlpha = false;
    RowPicture alpha; // gray, the picture's size: alpha values at the alpha image's bit depth
    bool alphaPremultiplied = false;
    // Damage in the coded data that a decoder reported and concealed: the
    // picture is shown, but not as it was coded. One line per finding.
    bool damaged = false;
    std::vector<std::string> warnings;
};

// The reconstructed image of a plan: decoded, composed, with the file's
// colour description, and with the item's own transforms when asked (the
// inputs of a derived image always get theirs).
RowPicture ReconstructRows(const Heif::DecodePlan& plan, bool applyTransforms, WorkerPool& pool);
// The same on one thread, copied into a Picture.
Picture ReconstructImage(const Heif::DecodePlan& plan, bool applyTransforms);

// The image and, when asked and the plan has one, its alpha image, both
// transformed alike.
// With a sink, a grid decoded in bands that needs no transform goes to the
// sink band by band, as each band is done (`streamed`), when it has no
// alpha image to attach or the sink takes it (then the alpha image is
// decoded first, handed to the sink and returned too); anything else is
// returned as rows.
// columnPieces: a grid's rows in pieces of their columns (see above).
DecodedImage DecodeImage(const Heif::DecodePlan& plan, bool applyTransforms, bool withAlpha, WorkerPool& pool,
                         BandSink* sink = nullptr, bool columnPieces = false);
DecodedImage DecodeImage(const Heif::DecodePlan& plan, bool applyTransforms, bool withAlpha);

// A region of the image as shown (after the transforms, when applied):
// sample for sample CropRows(region) of DecodeImage's picture and alpha.
// Of a grid only the tiles that hold the region's samples are decoded, so
// time and memory follow the region, not the picture; other images (one
// coded picture, derived images) are decoded whole first. Throws when the
// region is not inside the picture.
DecodedImage DecodeImageRegion(const Heif::DecodePlan& plan, bool applyTransforms, bool withAlpha,
                               const Heif::CropRect& region, WorkerPool& pool);

// What is wrong with a decoded picture, as the end of a line naming it ("
// is damaged: ..."), or empty: its decoder found damage and concealed it, or
// the picture is not the one whose hash (when given) its coded data carries.
std::string DamageOf(const AVFrame& frame, const PictureHash* hash, Heif::Codec codec);
// The rows of a decoded picture of at least width x height, in its frame
// (which the rows keep), with the frame's colour range and matrix.
RowPicture FrameRows(const SP<Proc::IDataVideo>& frame, uint32_t width, uint32_t height);
// The file's colour description over the coded stream's: nclx code points
// the standard names, the ICC profile.
void ApplyColour(const Heif::ColourInfo& colour, PictureInfo& picture);

} // namespace detail
} // namespace Photo
} // namespace Velkor

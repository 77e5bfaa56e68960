#pragma once

// The decode driver: carries out a decode plan of the HEIF demuxer with the
// module's decoders, the way a host does. A grid of coded tiles goes in one
// packet to DecoderGridVideo over the libavcodec tile decoder, a coded
// picture to the tile decoder alone; derived images (iden, iovl, grids of
// images) are composed from their decoded inputs with the host's image
// blender. All container policy is the demuxer's; the driver checks only
// what the decoders give back (picture sizes, one picture per tile).

#include "Heif/HeifDemuxer.h"
#include "image_output.h"

namespace Velkor {
namespace Tool {

struct DecodedImage {
    Picture picture;
    bool hasAlpha = false;
    Picture alpha; // gray, the picture's size: alpha values at the alpha image's bit depth
    bool alphaPremultiplied = false;
};

// The reconstructed image of a plan: decoded, composed, with the file's
// colour description, and with the item's own transforms when asked (the
// inputs of a derived image always get theirs).
Picture ReconstructImage(const Heif::DecodePlan& plan, bool applyTransforms);

// The image and, when asked and the plan has one, its alpha image, both
// transformed alike.
DecodedImage DecodeImage(const Heif::DecodePlan& plan, bool applyTransforms, bool withAlpha);

} // namespace Tool
} // namespace Velkor

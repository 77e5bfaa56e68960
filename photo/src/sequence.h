#pragma once

// The frames of image sequences: a demuxer's sequence plan carried out with
// the host's decoder of the track's codec (HEVC, AVC, AV1). The samples are decoded in decoding order by
// one decoder, from the sync sample whose picture is shown at or before the
// first frame asked for (so that leading pictures, shown before their intra
// picture, come out too); the frames come out in presentation order.
//
// Threads: with more than one, the decoder decodes pictures side by side
// (libavcodec's frame threads, libdav1d's frame delay). It conceals no
// damage then; when it reports any, the frames not yet handed on are
// decoded again on one thread, where each packet is decoded as the still
// images are (failing first, concealing after, the pictures marked), so
// that the frames are the same and damage is told frame by frame either
// way.

#include <cstdint>
#include <functional>
#include <string>

#include "Core/Files.h"
#include "Heif/HeifDemuxer.h"
#include "decode.h"
#include "worker_pool.h"
#include "velkor/photo/Photo.h"

namespace Velkor {
namespace Photo {
namespace detail {

// "Track 1 frame 3 (sample 5)": frame and sample numbers count from 0 and
// 1, as the API and the file count them.
std::string FrameName(const Heif::SequencePlan& plan, uint32_t frame);

// Receives each frame asked for, in presentation order: its decoded image
// (with its damage findings, named), or null and the one line of why it
// failed. The image's rows lie in the decoder's frame, which it keeps.
using FrameSink = std::function<void(uint32_t frame, DecodedImage* image, const std::string& failure)>;

// Decodes frames [first, first + count) of the plan (within its frames).
// Throws when the decoder cannot be opened on the track's configuration;
// a frame that fails goes to the sink as a failure and the others go on.
// What the sink throws ends the decode and comes out as it is.
// With turnOn, each frame is turned and mirrored as the track's matrix says
// (plan.picture.transforms) on that pool before the sink has it.
void DecodeFrames(const Heif::HeifFile& file, const Heif::SequencePlan& plan, uint32_t first, uint32_t count,
                  unsigned threads, const FrameSink& sink, WorkerPool* turnOn = nullptr);

// One frame, with the file's colour; throws its failure.
DecodedImage DecodeFrame(const Heif::HeifFile& file, const Heif::SequencePlan& plan, uint32_t frame,
                         unsigned threads, WorkerPool* turnOn = nullptr);

struct SequenceReport {
    uint32_t frames = 0;
    bool damaged = false;
    std::vector<std::string> warnings;
};

// Every frame as one YUV4MPEG2 stream at the plan's rate, to a file
// (written under a temporary name and renamed when complete) or, with a
// null file, to the sink. Throws at the first frame that fails (a file is
// then not left behind), for a damaged frame when strict, and for frames of
// another size or layout than the first.
SequenceReport WriteSequenceY4M(const Heif::HeifFile& file, const Heif::SequencePlan& plan, unsigned threads,
                                bool strict, Velkor::OutputFile* out, const ByteSink& sink,
                                WorkerPool* turnOn = nullptr);

} // namespace detail
} // namespace Photo
} // namespace Velkor

// Image sequences in the C++ API: the tracks of a file, a frame decoded as an
// image is, frames decoded in one pass, every frame as one YUV4MPEG2 stream.

#include "velkor/photo/Photo.h"

#include "Core/Exception.h"
#include "photo_internal.h"
#include "sequence.h"

namespace Velkor {
namespace Photo {

namespace {

using detail::Invalid;
using detail::RethrowAsError;

// The region of the options lies inside the track's frames.
void CheckFrameRegion(const Heif::SequencePlan& plan, const DecodeOptions& o)
{
    // The region is measured against the picture with or without its transforms, as the options
    // ask: a quarter turn swaps the sides it must fit in. An empty problem means that it fits.
    if (o.hasRegion) {
        const std::string problem = detail::RegionProblem(plan.picture, o.applyTransforms, detail::RectOf(o.region));
        if (!problem.empty()) {
            Invalid(problem);
        }
    }
}

// A decoded frame with the part of it the options ask for: their region,
// else all of it.
detail::RegionImage FramePart(detail::DecodedImage image, const DecodeOptions& o)
{
    // The region is only noted in within; no rows are cut here. The full size is read from
    // out.image because image has been moved from by then.
    detail::RegionImage out;
    out.image = std::move(image);
    out.within = o.hasRegion ? detail::RectOf(o.region)
                             : Heif::CropRect{0, 0, out.image.picture.width, out.image.picture.height};
    return out;
}

} // namespace

// Fills tracks and sequences as two parallel lists: entry k of one belongs with entry k of the
// other. Both are built in locals and moved in at the end, so an exception leaves the members as
// they were, and call_once lets a later call try again.
void Photo::Impl::ListTracks() const
{
    std::call_once(tracksListed, [this] {
        std::vector<TrackInfo> list;
        std::vector<Heif::SequencePlan> plans;
        const uint32_t shown = Heif::GetDefaultTrack(*file);
        for (const Heif::Track& t : file->tracks) {
            TrackInfo info;
            info.trackId = t.id;
            info.handler = Heif::FourCCToString(t.handlerType);
            info.codec = t.sampleEntryType != 0 ? Heif::FourCCToString(t.sampleEntryType) : std::string();
            // The size, count and duration in the track's own fields stand for a track that cannot
            // be planned; a plan that succeeds replaces them below.
            info.width = t.width;
            info.height = t.height;
            info.frameCount = t.sampleCount;
            info.timescale = t.timescale;
            info.duration = t.mediaDuration;
            info.isDefault = t.id == shown;
            Heif::SequencePlan plan;
            try {
                // The structure only: the pixel budget is the decode's.
                Heif::DemuxLimits limits;
                limits.maxPixels = UINT64_MAX;
                plan = Heif::MakeSequencePlan(*file, t.id, limits);
                info.width = plan.picture.outputWidth; // as shown
                info.height = plan.picture.outputHeight;
                info.frameCount = uint32_t(plan.frames.size());
                info.duration = plan.duration;
                info.rateNum = plan.rateNum;
                info.rateDen = plan.rateDen;
                info.bitDepth = plan.picture.format.bitDepth;
                info.chroma = detail::ChromaOf(plan.picture.format.chromaFormat);
            } catch (const std::bad_alloc&) {
                // Rethrown so that a passing shortage of memory is not recorded for good as a
                // track that cannot be decoded.
                throw;
            } catch (const std::exception& e) {
                info.decodable = false;
                info.notDecodableReason = detail::FirstLine(GetDescription(e));
                // An empty plan holds the track's place and keeps the two lists in step. The reset
                // matters when the throw came after plan had been assigned.
                plan = Heif::SequencePlan();
            }
            list.push_back(std::move(info));
            plans.push_back(std::move(plan));
        }
        tracks = std::move(list);
        sequences = std::move(plans);
    });
}

// hasFrame tells a request for frame 0 from no request at all. A file without a meta box has no
// items to fall back on, so its frames are meant even when the options name none.
bool Photo::Impl::WantsFrame(const DecodeOptions& o) const { return o.hasFrame || o.trackId != 0 || !file->hasMeta; }

// Gives a reference into sequences, which ListTracks fills once, so it holds as long as this Impl
// does. A trackId of 0 stands for the default track. The code relies on Invalid not returning.
const Heif::SequencePlan& Photo::Impl::Sequence(const DecodeOptions& o) const
{
    ListTracks();
    const uint32_t id = o.trackId != 0 ? o.trackId : Heif::GetDefaultTrack(*file);
    // No track at all is the file's fault when it has no items either; otherwise the request was
    // wrong for a file that can still be decoded.
    if (id == 0) {
        if (!file->hasMeta) {
            throw Error(Error::Code::BadFile, "The file has neither image items nor an image sequence or video track");
        }
        Invalid("The file has no image sequence or video track");
    }
    for (size_t k = 0; k < tracks.size(); ++k) {
        if (tracks[k].trackId != id) {
            continue;
        }
        const TrackInfo& t = tracks[k];
        if (!t.decodable) {
            // Again, for the demuxer's failure with its kind.
            Heif::DemuxLimits limits;
            limits.maxPixels = UINT64_MAX;
            Heif::MakeSequencePlan(*file, id, limits);
            // Reached when planning succeeds this time, as it does if a step after
            // MakeSequencePlan was what threw in ListTracks.
            throw Error(Error::Code::BadFile, t.notDecodableReason);
        }
        // The pixel limit belongs to the call, while the list is shared by calls with different
        // limits, so it is applied here. The product is taken in 64 bits: 65536 x 65536 would wrap
        // to 0 in 32 and pass.
        if (uint64_t(t.width) * t.height > o.maxPixels) {
            throw Error(Error::Code::BadFile, "Track " + std::to_string(id) + " is " + std::to_string(t.width) + "x" +
                                                  std::to_string(t.height) + ", more than the limit of " +
                                                  std::to_string(o.maxPixels) + " pixels");
        }
        return sequences[k];
    }
    Invalid("The file has no track " + std::to_string(id));
}

Heif::DecodePlan Photo::Impl::PlanOf(const DecodeOptions& o) const
{
    if (!WantsFrame(o)) {
        return Plan(o.itemId, o.maxPixels);
    }
    // Tested only after the item branch, since for items the option is valid.
    if (o.hdr) {
        Invalid("The HDR rendition is of image items with a gain map, not of frames");
    }
    return Sequence(o).picture;
}

detail::RegionImage Photo::Impl::RunFrame(const DecodeOptions& o, detail::WorkerPool& pool) const
{
    const Heif::SequencePlan& plan = Sequence(o);
    // The frame and the region are checked before decoding, so a request that cannot be met costs
    // no decoder run.
    if (o.frame >= plan.frames.size()) {
        Invalid("Track " + std::to_string(plan.trackId) + " has " + std::to_string(plan.frames.size()) +
                " frames: there is no frame " + std::to_string(o.frame));
    }
    CheckFrameRegion(plan, o);
    detail::RegionImage out =
        FramePart(detail::DecodeFrame(*file, plan, o.frame, pool.Threads(), o.applyTransforms ? &pool : nullptr), o);
    // at(0) finds an entry because the decoding code adds a warning wherever it marks a frame
    // damaged.
    if (o.strict && out.image.damaged) {
        throw Error(Error::Code::BadFile, out.image.warnings.at(0));
    }
    return out;
}

DecodeReport Photo::Impl::EncodeFrames(const DecodeOptions& o, Velkor::OutputFile* out, const ByteSink& sink,
                                       detail::WorkerPool& pool) const
{
    // Options that apply to one frame are refused rather than ignored, before the track is looked
    // up.
    if (o.hasRegion) {
        Invalid("A region is of one frame: a YUV4MPEG2 stream of every frame takes none");
    }
    if (o.fit.width != 0 || o.fit.height != 0) {
        Invalid("A fit is of one frame: a YUV4MPEG2 stream of every frame takes none");
    }
    const Heif::SequencePlan& plan = Sequence(o);
    const detail::SequenceReport written = detail::WriteSequenceY4M(*file, plan, pool.Threads(), o.strict, out, sink,
                                                                    o.applyTransforms ? &pool : nullptr);
    DecodeReport report;
    report.trackId = plan.trackId;
    report.frames = written.frames;
    // The size reported follows what was written: a 1920x1080 track with just a quarter turn gives
    // 1080x1920 with transforms applied, 1920x1080 without.
    report.width = o.applyTransforms ? plan.picture.outputWidth : plan.picture.width;
    report.height = o.applyTransforms ? plan.picture.outputHeight : plan.picture.height;
    report.damaged = written.damaged;
    report.warnings = written.warnings;
    return report;
}

// Tracks that cannot be decoded are listed too, with the reason. The reference is to the Impl's
// own list and must not outlive it.
const std::vector<TrackInfo>& Photo::Tracks() const
{
    detail::Call([&] { m_impl->ListTracks(); });
    return m_impl->tracks;
}

// A frame that fails is told to the callback as an Error and the next ones still come; a bad
// request, or a decoder that cannot be opened, ends the call with an exception.
void Photo::DecodeFrames(PixelFormat format, uint32_t first, uint32_t count, const FrameCallback& callback,
                         const DecodeOptions& options) const
{
    if (!callback) {
        Invalid("No callback");
    }
    bool callbackThrew = false; // what it threw goes to the caller as it is
    Core::LogScope scope;
    try {
        detail::CheckDecodeOptions(options);
        detail::PoolChoice choice(options);
        detail::WorkerPool& pool = *choice.pool;
        const Heif::SequencePlan& plan = m_impl->Sequence(options);
        // Subtracting keeps the test from wrapping: of 10 frames, first 4 and count 4294967295
        // would add up to 3 in 32 bits, but the count is compared with 10 - 4 = 6 and refused. A
        // count of 0 still needs first to lie inside the track.
        if (first >= plan.frames.size() || count > plan.frames.size() - first) {
            Invalid("Track " + std::to_string(plan.trackId) + " has " + std::to_string(plan.frames.size()) +
                    " frames, not " + std::to_string(uint64_t(first) + count));
        }
        CheckFrameRegion(plan, options);
        const detail::ChromaFilter chroma = detail::FilterOf(options.chroma);
        // The flag is set around the callback alone, so a failure in wrapping or converting a
        // picture is still turned into an Error below.
        auto hand = [&](uint32_t frame, Picture* picture, const Error* error) {
            try {
                callback(frame, picture, error);
            } catch (...) {
                callbackThrew = true;
                throw;
            }
        };
        detail::DecodeFrames(
            *m_impl->file, plan, first, count, pool.Threads(),
            [&](uint32_t frame, detail::DecodedImage* image, const std::string& failure) {
                // Under strict a damaged frame becomes that frame's error and the run goes on,
                // whereas RunFrame and EncodeFrames stop at it.
                if (image && options.strict && image->damaged) {
                    const Error damaged(Error::Code::BadFile, image->warnings.at(0));
                    hand(frame, nullptr, &damaged);
                    return;
                }
                if (!image) {
                    const Error failed(Error::Code::BadFile, failure);
                    hand(frame, nullptr, &failed);
                    return;
                }
                detail::RegionImage decoded = FramePart(std::move(*image), options);
                // The picture is local to this lambda, so the pointer handed over is dead once the
                // callback returns.
                Picture picture = detail::ApiAccess::Wrap(detail::PictureImplOf(format, decoded, chroma, pool));
                hand(frame, &picture, nullptr);
            },
            options.applyTransforms ? &pool : nullptr);
    } catch (...) {
        if (callbackThrew) {
            throw;
        }
        RethrowAsError(&scope);
    }
}

} // namespace Photo
} // namespace Velkor

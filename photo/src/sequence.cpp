#include "sequence.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <set>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

#include "Core/Exception.h"
#include "Decoders/DecoderFactory.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "Proc/Interfaces/DataPacket.h"
#include "transforms.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

using Heif::SequencePlan;
using Proc::Codec::DecoderInternalVideo;

// Frames decoded ahead of one that has not come are held at most this many:
// the one waited for is then taken as missing (the decoder gives pictures in
// the order they are shown, so a wait this long means it will not come).
constexpr size_t MAX_HELD_FRAMES = 32;

std::string Size(uint64_t w, uint64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// A packet holding a copy of a sample, its presentation time the sample's
// index, so that the picture it gives names it.
SP<Proc::IDataPacket> SamplePacket(const Heif::HeifFile& file, const Heif::Sample& sample, int64_t index)
{
    AVPacket* packet = Proc::CreatePacket(sample.size);
    if (!packet) {
        VELKOR_THROW("Out of memory");
    }
    if (sample.size != 0) {
        std::memcpy(packet->data, file.GetSampleData(sample), sample.size);
    }
    if (sample.sync) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    return Proc::DataPacketFF::Create(packet, MEDIA_TYPE_VIDEO, index, index, sample.duration);
}

// One run of DecodeFrames: the frames asked for, the decoders' passes over
// the samples, and the frames held until those before them are handed on.
class FrameRun {
public:
    FrameRun(const Heif::HeifFile& file, const SequencePlan& plan, uint32_t first, uint32_t count,
             const FrameSink& sink, WorkerPool* turnOn)
        : m_file(file), m_plan(plan), m_track(*file.FindTrack(plan.trackId)), m_end(first + count),
          m_next(first), m_sink(sink), m_turnOn(turnOn)
    {
        m_frameOf.assign(m_track.samples.size(), UINT32_MAX);
        for (uint32_t k = 0; k < plan.frames.size(); ++k) {
            m_frameOf[plan.frames[k].sample] = k;
        }
        uint32_t lowest = UINT32_MAX;
        for (uint32_t k = first; k < m_end; ++k) {
            lowest = std::min(lowest, plan.frames[k].sample);
            m_lastSample = std::max(m_lastSample, plan.frames[k].sample);
        }
        // From the sync sample before the first one needed whose picture is
        // shown no later than the first frame (a leading picture is shown
        // before its intra picture, and decoded only from the one before).
        const int64_t shown = Composition(plan.frames[first].sample);
        m_start = Heif::SyncSampleBefore(m_track, lowest);
        while (m_start > 0 && Composition(m_start) > shown) {
            m_start = Heif::SyncSampleBefore(m_track, m_start - 1);
        }
        // HEVC pictures may carry the hash of their samples (SEI).
        const Heif::CodedFormat& format = plan.picture.format;
        if (format.codec == Heif::Codec::HEVC) {
            m_nalLengthSize =
                Proc::CodecParsers::GetHvccNALULengthSize(format.configuration.data(), format.configuration.size());
            m_checkHashes = !ConformanceWindowCrops(format.configuration);
        }
    }

    // Decodes the samples with that many threads. False when a decoder of
    // several threads reported damage (the frames not yet handed on are to
    // be decoded again on one).
    bool Pass(unsigned threads)
    {
        const std::unique_ptr<DecoderInternalVideo> decoder =
            Proc::Codec::OpenDecoder(Heif::CreateFormat(m_plan.picture), threads, true);
        CheckConfiguration(*decoder);
        const SP<Proc::IDataPacket> poll = Proc::DataPacketFF::Create(Proc::CreatePacket(0), MEDIA_TYPE_VIDEO, 0, 0, 0);
        for (uint32_t s = m_start; s <= m_lastSample + 1 && m_next < m_end; ++s) {
            const bool drain = s > m_lastSample;
            try {
                SP<Proc::IDataVideo> frame =
                    decoder->DecodeInternal(drain ? nullptr : SamplePacket(m_file, m_track.samples[s], s));
                // Every picture that is ready (a drain gives one a call).
                while (frame) {
                    Take(frame);
                    frame = decoder->DecodeInternal(drain ? SP<Proc::IDataPacket>() : poll);
                }
            } catch (const Exception& e) {
                if (threads > 1) {
                    return false;
                }
                if (drain) {
                    break; // what is missing is said below
                }
                Fail(s, "did not decode: " + FirstLine(GetDescription(e)));
            }
        }
        return true;
    }

    // The frames held back for one that never came go on; each frame not
    // given is said to be missing.
    void Finish()
    {
        while (m_next < m_end) {
            if (m_held.count(m_next) == 0) {
                m_held[m_next].failure = FrameName(m_plan, m_next) + " gave no picture";
            }
            HandOn();
        }
    }

    // Frames decoded but not handed on are dropped (a pass on one thread
    // decodes them again).
    void DropHeld() { m_held.clear(); }

    // Thrown through the passes in place of what the sink threw, which is
    // the caller's (a failed write, a damaged frame under strict), not a
    // failure of the decoding that a pass takes in.
    struct SinkThrew {};
    std::exception_ptr SinkException() const { return m_sinkThrew; }

private:
    struct Held {
        DecodedImage image;
        bool decoded = false;
        std::string failure;
    };

    int64_t Composition(uint32_t sample) const
    {
        const Heif::Sample& s = m_track.samples[sample];
        return s.decodeTime + s.compositionOffset;
    }

    static std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

    // libavcodec has read the parameter sets of the 'hvcC' (an 'hev1' track
    // may carry them in its samples alone; libavcodec's H.264 decoder and
    // libdav1d tell the pictures' format only with the first one).
    void CheckConfiguration(const DecoderInternalVideo& decoder) const
    {
        if (m_plan.sampleEntryType != Heif::MakeFourCC("hvc1")) {
            return;
        }
        SP<Conf::FormatCodecVideo> format = Heif::CreateFormat(m_plan.picture);
        decoder.UpdateFormatCodec(format);
        if (format->GetPixelFormat() == AV_PIX_FMT_NONE) {
            VELKOR_THROW("Track " + std::to_string(m_plan.trackId) +
                         " cannot be decoded: libavcodec could not read the parameter sets of its 'hvcC' (damaged, "
                         "missing or unsupported)");
        }
    }

    uint32_t FrameOf(int64_t sample) const
    {
        return sample >= 0 && uint64_t(sample) < m_frameOf.size() ? m_frameOf[size_t(sample)] : UINT32_MAX;
    }

    bool Wanted(uint32_t frame) const
    {
        return frame != UINT32_MAX && frame >= m_next && frame < m_end && m_held.count(frame) == 0;
    }

    void Fail(uint32_t sample, const std::string& why)
    {
        m_damagedSamples.insert(sample);
        const uint32_t frame = FrameOf(sample);
        if (Wanted(frame)) {
            m_held[frame].failure = FrameName(m_plan, frame) + " " + why;
            HandOnReady();
        }
    }

    void Take(const SP<Proc::IDataVideo>& frame)
    {
        const int64_t sample = frame->GetPTS();
        const uint32_t index = FrameOf(sample);
        if (!Wanted(index)) {
            return; // shown outside the frames asked for, or outside the edit
        }
        Held& held = m_held[index];
        const Proc::FrameInfo info = frame->GetFrameInfo();
        const Heif::DecodePlan& picture = m_plan.picture;
        if (info.width < picture.width || info.height < picture.height) {
            held.failure = FrameName(m_plan, index) + " decoded to " + Size(info.width, info.height) +
                           ", smaller than the " + Size(picture.width, picture.height) + " of its sample entry";
        } else {
            // A picture coded larger shows its top-left part, as a still's does.
            held.image.picture = FrameRows(frame, picture.width, picture.height);
            ApplyColour(picture.colour, held.image.picture);
            const Heif::Sample& s = m_track.samples[size_t(sample)];
            const PictureHash hash =
                m_checkHashes ? FindPictureHash(m_file.GetSampleData(s), s.size, m_nalLengthSize) : PictureHash();
            const std::string damage = DamageOf(*frame->GetAVFrame(), &hash, m_plan.picture.format.codec);
            if (!damage.empty()) {
                held.image.damaged = true;
                held.image.warnings.push_back(FrameName(m_plan, index) + damage);
                m_damagedSamples.insert(uint32_t(sample));
            }
            if (m_turnOn != nullptr && !picture.transforms.empty()) {
                // On a copy: transforms may work in place, and the decoder
                // keeps the frame as a reference of the ones after it.
                held.image.picture = ApplyTransforms(OwnRows(CopyToPicture(held.image.picture)), picture.transforms,
                                                     *m_turnOn);
            }
            held.decoded = true;
        }
        HandOnReady();
    }

    void HandOnReady()
    {
        while (m_held.count(m_next) != 0) {
            HandOn();
        }
        if (m_held.size() > MAX_HELD_FRAMES) {
            m_held[m_next].failure = FrameName(m_plan, m_next) + " gave no picture";
            HandOnReady();
        }
    }

    void HandOn()
    {
        auto it = m_held.find(m_next);
        Held held = std::move(it->second);
        m_held.erase(it);
        const uint32_t frame = m_next++;
        // A picture decoded after a damaged one of its group (since the
        // sync sample before it) may be predicted from it; libavcodec says
        // nothing of a reference it had to make up.
        const uint32_t sample = m_plan.frames[frame].sample;
        auto before = m_damagedSamples.lower_bound(sample);
        if (held.decoded && !held.image.damaged && before != m_damagedSamples.begin() &&
            *std::prev(before) >= Heif::SyncSampleBefore(m_track, sample)) {
            held.image.damaged = true;
            held.image.warnings.push_back(FrameName(m_plan, frame) + " is damaged: it is decoded after sample " +
                                          std::to_string(*std::prev(before) + 1) +
                                          " of its group of pictures, which is damaged, and may be predicted from it");
        }
        try {
            m_sink(frame, held.decoded ? &held.image : nullptr, held.failure);
        } catch (...) {
            m_sinkThrew = std::current_exception();
            throw SinkThrew();
        }
    }

    const Heif::HeifFile& m_file;
    const SequencePlan& m_plan;
    const Heif::Track& m_track;
    uint32_t m_end;     // past the last frame asked for
    uint32_t m_next;    // the frame to hand on next
    uint32_t m_start = 0, m_lastSample = 0;
    std::vector<uint32_t> m_frameOf; // per sample: its frame, UINT32_MAX when none
    std::map<uint32_t, Held> m_held;
    std::set<uint32_t> m_damagedSamples; // that failed or came out damaged
    size_t m_nalLengthSize = 4;
    bool m_checkHashes = false;
    const FrameSink& m_sink;
    std::exception_ptr m_sinkThrew;
    WorkerPool* m_turnOn;
};

} // namespace

std::string FrameName(const SequencePlan& plan, uint32_t frame)
{
    std::string name = "Track " + std::to_string(plan.trackId) + " frame " + std::to_string(frame);
    if (frame < plan.frames.size()) {
        name += " (sample " + std::to_string(plan.frames[frame].sample + 1) + ")";
    }
    return name;
}

void DecodeFrames(const Heif::HeifFile& file, const SequencePlan& plan, uint32_t first, uint32_t count,
                  unsigned threads, const FrameSink& sink, WorkerPool* turnOn)
{
    if (count == 0) {
        return;
    }
    if (first >= plan.frames.size() || count > plan.frames.size() - first) {
        VELKOR_THROW("Track " + std::to_string(plan.trackId) + " has " + std::to_string(plan.frames.size()) +
                     " frames, not " + std::to_string(uint64_t(first) + count));
    }
    FrameRun run(file, plan, first, count, sink, turnOn);
    try {
        if (!run.Pass(threads)) {
            run.DropHeld();
            run.Pass(1);
        }
        run.Finish();
    } catch (const FrameRun::SinkThrew&) {
        std::rethrow_exception(run.SinkException());
    }
}

DecodedImage DecodeFrame(const Heif::HeifFile& file, const SequencePlan& plan, uint32_t frame, unsigned threads,
                         WorkerPool* turnOn)
{
    if (frame >= plan.frames.size()) {
        VELKOR_THROW("Track " + std::to_string(plan.trackId) + " has " + std::to_string(plan.frames.size()) +
                     " frames: there is no frame " + std::to_string(frame));
    }
    DecodedImage out;
    std::string failure;
    DecodeFrames(file, plan, frame, 1, threads, [&](uint32_t, DecodedImage* image, const std::string& why) {
        if (image) {
            out = std::move(*image);
        }
        failure = why;
    }, turnOn);
    if (!failure.empty()) {
        VELKOR_THROW(failure);
    }
    return out;
}

SequenceReport WriteSequenceY4M(const Heif::HeifFile& file, const SequencePlan& plan, unsigned threads, bool strict,
                                Velkor::OutputFile* out, const ByteSink& sink, WorkerPool* turnOn)
{
    SequenceReport report;
    PictureInfo layout;
    const ByteSink write = out ? ByteSink([out](const uint8_t* data, size_t size) { out->Write(data, size); }) : sink;
    DecodeFrames(file, plan, 0, uint32_t(plan.frames.size()), threads,
                 [&](uint32_t frame, DecodedImage* image, const std::string& failure) {
                     if (!image) {
                         VELKOR_THROW(failure);
                     }
                     const RowPicture& pic = image->picture;
                     if (strict && image->damaged) {
                         VELKOR_THROW(image->warnings.empty() ? FrameName(plan, frame) + " is damaged"
                                                              : image->warnings[0]);
                     }
                     if (frame == 0) {
                         layout = pic;
                         const std::string header = Y4MStreamHeader(pic, plan.rateNum, plan.rateDen);
                         write(reinterpret_cast<const uint8_t*>(header.data()), header.size());
                     } else if (pic.format != layout.format || pic.width != layout.width ||
                                pic.height != layout.height) {
                         VELKOR_THROW(FrameName(plan, frame) + " is a picture of another size or sample layout than "
                                                               "frame 0: one YUV4MPEG2 stream cannot hold both");
                     }
                     EmitY4MFrame(pic, write);
                     report.damaged = report.damaged || image->damaged;
                     report.warnings.insert(report.warnings.end(), image->warnings.begin(), image->warnings.end());
                     ++report.frames;
                 },
                 turnOn);
    return report;
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

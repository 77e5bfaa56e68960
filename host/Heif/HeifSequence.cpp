// The demuxer's policy for image sequences: which tracks can be decoded and
// how, and their frames in presentation order.

#include <algorithm>
#include <numeric>

#include "Core/Exception.h"
#include "Heif/HeifDemuxer.h"
#include "Heif/detail/Formats.h"

namespace Velkor {
namespace Heif {

namespace {

std::string N(uint64_t v) { return std::to_string(v); }

// The codec of a sample entry type and the configuration box it carries;
// false for the types not decoded here.
bool CodecOfSampleEntry(uint32_t type, Codec& codec, uint32_t& configType)
{
    switch (type) {
    case MakeFourCC("hvc1"):
    case MakeFourCC("hev1"): codec = Codec::HEVC; configType = MakeFourCC("hvcC"); return true;
    case MakeFourCC("avc1"):
    case MakeFourCC("avc3"): codec = Codec::AVC; configType = MakeFourCC("avcC"); return true;
    case MakeFourCC("av01"): codec = Codec::AV1; configType = MakeFourCC("av1C"); return true;
    default: return false;
    }
}

// How the samples of a sample entry type not decoded here are coded, for
// messages; null for unknown ones.
const char* TrackCodingOf(uint32_t type)
{
    switch (type) {
    case MakeFourCC("vvc1"):
    case MakeFourCC("vvi1"): return "VVC-coded";
    case MakeFourCC("mp4v"): return "MPEG-4 Visual-coded";
    case MakeFourCC("jpeg"):
    case MakeFourCC("mjpg"): return "JPEG-coded";
    case MakeFourCC("vp08"): return "VP8-coded";
    case MakeFourCC("vp09"): return "VP9-coded";
    default: return nullptr;
    }
}

// The only sample entry the samples use; several are refused unless they
// are the same entry twice.
const SampleEntry& OnlyEntry(const Track& track, const std::string& name)
{
    std::vector<bool> used(track.sampleEntries.size(), false);
    for (const Sample& s : track.samples) {
        used.at(size_t(s.descriptionIndex) - 1) = true;
    }
    const SampleEntry* first = nullptr;
    for (size_t i = 0; i < used.size(); ++i) {
        if (!used[i]) {
            continue;
        }
        const SampleEntry& e = track.sampleEntries[i];
        if (first == nullptr) {
            first = &e;
        } else if (e.type != first->type || e.config != first->config || e.width != first->width ||
                   e.height != first->height) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported, name + "'s samples use sample descriptions of differing "
                                                             "configurations, which is not supported");
        }
    }
    if (first == nullptr) {
        VELKOR_THROW(name + " has no sample description");
    }
    return *first;
}

// The track's transformation matrix (tkhd, ISO/IEC 14496-12 8.3.2: a point
// (x, y) is shown at (a x + c y, b x + d y)) as turns and mirrors: the eight
// matrices that keep the picture's axes, of entries 0 and 1 or -1, as
// cameras write a turned video. Any other matrix (a scale, a shear, another
// angle) is left out, as players leave it.
std::vector<Transform> MatrixTransforms(const int32_t m[9])
{
    constexpr int32_t one = 0x10000;
    const int32_t a = m[0], b = m[1], c = m[3], d = m[4];
    auto unit = [](int32_t v) { return v == one || v == -one; };
    const bool straight = unit(a) && unit(d) && b == 0 && c == 0;
    const bool crossed = a == 0 && d == 0 && unit(b) && unit(c);
    if (!(straight || crossed) || m[2] != 0 || m[5] != 0 || m[8] != 0x40000000) {
        return {};
    }
    auto rotate = [](unsigned quarterTurns) {
        Transform t;
        t.kind = Transform::ROTATE;
        t.quarterTurns = quarterTurns; // anticlockwise
        return t;
    };
    auto mirror = [](unsigned mode) {
        Transform t;
        t.kind = Transform::MIRROR;
        t.mirrorMode = mode; // 0 top and bottom change places, 1 left and right
        return t;
    };
    if (straight) {
        if (a == one && d == one) {
            return {};
        }
        if (a == -one && d == -one) {
            return {rotate(2)};
        }
        return {mirror(a == -one ? 1 : 0)};
    }
    // (x, y) to (-y, x): a quarter turn clockwise; (y, -x) anticlockwise;
    // (y, x) and (-y, -x): those turns, then left and right changed.
    if (b == one && c == -one) {
        return {rotate(3)};
    }
    if (b == -one && c == one) {
        return {rotate(1)};
    }
    return {rotate(b == one ? 3 : 1), mirror(1)};
}

uint64_t Rescale(uint64_t value, uint64_t to, uint64_t from)
{
    // value * to / from, rounded to the nearest, without overflow for the
    // 32-bit timescales of a file.
    // Capped at 2^62, which no sum of such times here can overflow from.
    const unsigned __int128 v = (static_cast<unsigned __int128>(value) * to + from / 2) / from;
    return v > (uint64_t(1) << 62) ? uint64_t(1) << 62 : uint64_t(v);
}

} // namespace

uint32_t GetDefaultTrack(const HeifFile& file)
{
    for (uint32_t handler : {MakeFourCC("pict"), MakeFourCC("vide")}) {
        for (const Track& t : file.tracks) {
            if (t.handlerType == handler) {
                return t.id;
            }
        }
    }
    return 0;
}

uint32_t SyncSampleBefore(const Track& track, uint32_t sample)
{
    for (uint32_t s = std::min<uint32_t>(sample, uint32_t(track.samples.size() - 1)) + 1; s-- > 0;) {
        if (track.samples[s].sync) {
            return s;
        }
    }
    return 0;
}

SequencePlan MakeSequencePlan(const HeifFile& file, uint32_t trackId, const DemuxLimits& limits)
{
    const Track* found = file.FindTrack(trackId);
    if (found == nullptr) {
        VELKOR_THROW_KIND(ErrorKind::InvalidArgument, "The file has no track " + N(trackId));
    }
    const Track& track = *found;
    const std::string name = "Track " + N(track.id);
    if (!track.problem.empty()) {
        VELKOR_THROW(track.problem);
    }
    if (track.handlerType != MakeFourCC("pict") && track.handlerType != MakeFourCC("vide")) {
        VELKOR_THROW_KIND(ErrorKind::Unsupported, name + " is not an image sequence or video (handler " +
                                                      QuoteFourCC(track.handlerType) + ")");
    }
    if (track.samples.empty()) {
        VELKOR_THROW(name + " has no samples");
    }
    const SampleEntry& entry = OnlyEntry(track, name);
    Codec codec = Codec::HEVC;
    uint32_t configType = 0;
    if (!CodecOfSampleEntry(entry.type, codec, configType)) {
        if (const char* coding = TrackCodingOf(entry.type)) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported, name + " is " + coding + " (" + QuoteFourCC(entry.type) +
                                                          " samples), which is not supported: HEVC-, AVC- and "
                                                          "AV1-coded tracks are");
        }
        VELKOR_THROW_KIND(ErrorKind::Unsupported,
                          "Can't decode tracks of " + QuoteFourCC(entry.type) + " samples (" + name + ")");
    }
    if (!entry.selfContained) {
        VELKOR_THROW_KIND(ErrorKind::Unsupported, name + "'s samples lie in another file");
    }
    if (entry.configType != configType) {
        VELKOR_THROW(name + "'s sample entry " + QuoteFourCC(entry.type) + " has no " + QuoteFourCC(configType) +
                     " box");
    }
    if (track.timescale == 0) {
        VELKOR_THROW(name + " has a timescale of 0");
    }

    SequencePlan plan;
    plan.trackId = track.id;
    plan.sampleEntryType = entry.type;
    plan.timescale = track.timescale;
    DecodePlan& picture = plan.picture;
    picture.kind = ImageKind::CODED;
    CodedFormat& f = picture.format;
    f.codec = codec;
    f.configuration = entry.config;
    const std::string record = name + "'s " + QuoteFourCC(configType) + " box";
    try {
        switch (codec) {
        case Codec::HEVC:
            f.summary = ParseHvcC(entry.config.data(), entry.config.size());
            f.chromaFormat = f.summary.chroma_format_idc;
            f.bitDepth = f.summary.bit_depth_luma;
            break;
        case Codec::AV1: detail::ReadAv1Format(ParseAv1C(entry.config.data(), entry.config.size()), name, f); break;
        case Codec::AVC:
            // An 'avc3' track may carry its parameter sets in its samples alone.
            if (entry.type == MakeFourCC("avc1") || entry.config.size() > 6) {
                detail::ReadAvcFormat(entry.config, name, f);
            }
            break;
        case Codec::JPEG: break;
        }
    } catch (const Exception& e) {
        if (GetErrorKind(e) == ErrorKind::Unsupported || codec == Codec::AVC) {
            throw;
        }
        VELKOR_THROW(record + " cannot be read: " + GetDescription(e));
    }
    const uint32_t width = entry.width != 0 ? entry.width : track.width;
    const uint32_t height = entry.height != 0 ? entry.height : track.height;
    if (width == 0 || height == 0) {
        VELKOR_THROW(name + " has a zero size");
    }
    if (uint64_t(width) * height > limits.maxPixels) {
        VELKOR_THROW(name + " is " + N(width) + "x" + N(height) + ", more than the limit of " + N(limits.maxPixels) +
                     " pixels");
    }
    f.width = picture.width = picture.outputWidth = width;
    f.height = picture.height = picture.outputHeight = height;
    picture.transforms = MatrixTransforms(track.matrix);
    for (const Transform& t : picture.transforms) {
        if (t.kind == Transform::ROTATE && t.quarterTurns % 2 == 1) {
            std::swap(picture.outputWidth, picture.outputHeight);
        }
    }
    picture.colour.hasNclx = entry.hasNclx;
    picture.colour.nclx = entry.nclx;
    picture.colour.icc = entry.icc;

    // The edit list: empty edits delay the start; then one edit of the
    // media at its normal rate chooses the part shown (its repetition, flag
    // 1, is one pass here).
    // Without an edit list every sample is shown at its composition time.
    int64_t start = INT64_MIN, delay = 0, end = INT64_MAX;
    if (track.hasEdits && !track.edits.empty()) {
        size_t i = 0;
        uint64_t empty = 0;
        while (i < track.edits.size() && track.edits[i].mediaTime == -1) {
            empty += track.edits[i].segmentDuration;
            ++i;
        }
        if (i == track.edits.size()) {
            VELKOR_THROW(name + "'s edit list holds only empty edits");
        }
        const Edit& edit = track.edits[i];
        if (track.edits.size() - i > 1 || edit.rateInteger != 1 || edit.rateFraction != 0 || edit.mediaTime < 0) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported,
                              name + " has an edit list of " + N(track.edits.size()) +
                                  " edits, which is not supported: only one edit of the media at its normal rate "
                                  "(after empty edits) is");
        }
        if ((empty != 0 || edit.segmentDuration != 0) && file.movieTimescale == 0) {
            VELKOR_THROW(name + "'s edits are timed in a movie timescale of 0");
        }
        start = edit.mediaTime;
        if (empty != 0) {
            delay = int64_t(Rescale(empty, track.timescale, file.movieTimescale));
        }
        if (edit.segmentDuration != 0) {
            const int64_t length = int64_t(Rescale(edit.segmentDuration, track.timescale, file.movieTimescale));
            end = start > INT64_MAX - length ? INT64_MAX : start + length;
        }
    }
    for (size_t s = 0; s < track.samples.size(); ++s) {
        const Sample& sample = track.samples[s];
        const int64_t composition = sample.decodeTime + sample.compositionOffset;
        if (composition < start || composition >= end) {
            continue;
        }
        SequenceFrame frame;
        frame.sample = uint32_t(s);
        frame.time = start == INT64_MIN ? composition : composition - start + delay;
        plan.frames.push_back(frame);
    }
    if (plan.frames.empty()) {
        VELKOR_THROW(name + "'s edit list leaves no frame to show");
    }
    std::stable_sort(plan.frames.begin(), plan.frames.end(),
                     [](const SequenceFrame& a, const SequenceFrame& b) { return a.time < b.time; });
    bool even = true;
    for (size_t k = 0; k < plan.frames.size(); ++k) {
        SequenceFrame& f = plan.frames[k];
        f.duration = k + 1 < plan.frames.size() ? uint64_t(plan.frames[k + 1].time - f.time)
                                                : track.samples[f.sample].duration;
        even = even && f.duration == plan.frames[0].duration;
    }
    const SequenceFrame& last = plan.frames.back();
    plan.duration = uint64_t(last.time - plan.frames[0].time) + last.duration;
    if (even && plan.frames[0].duration != 0) {
        plan.rateNum = track.timescale;
        plan.rateDen = plan.frames[0].duration;
    } else if (plan.duration != 0) {
        plan.rateNum = uint64_t(track.timescale) * plan.frames.size();
        plan.rateDen = plan.duration;
    } else {
        plan.rateNum = 25; // frames without durations: the rate players assume
        plan.rateDen = 1;
    }
    const uint64_t g = std::gcd(plan.rateNum, plan.rateDen);
    plan.rateNum /= g;
    plan.rateDen /= g;
    return plan;
}

} // namespace Heif
} // namespace Velkor

// The sample tables of image sequences: the reader on the table's variants
// (chunks, 64-bit offsets, compact sizes, composition offsets, edit lists),
// a table of corruptions with their messages, every truncated prefix, and
// the demuxer's plan of the frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "Core/Exception.h"
#include "Heif/HeifDemuxer.h"
#include "heif_writer.h"
#include "process_util.h"
#include "sequence_writer.h"

using namespace Velkor::Heif;
using VelkorTest::CodedSequence;
using VelkorTest::SequenceLayout;

namespace {

using Bytes = std::vector<uint8_t>;

// 10 frames, B pictures and a second intra picture: decoding order differs
// from presentation order, two sync samples.
const CodedSequence& Reordered()
{
    // The lambda runs once, on the first call, and later calls return the same sequence. Tests
    // share it and must build their own files from it.
    static const CodedSequence s = [] {
        VelkorTest::TempDir dir;
        VelkorTest::SequenceEncoding e;
        e.frames = 10;
        // The B pictures make the decoding order differ from the presentation order, and the key
        // interval of 5 puts the sync samples at 0 and 5. The tests below rely on both.
        e.bframes = 2;
        e.keyint = 5;
        return VelkorTest::EncodeSequence(e, dir.Path());
    }();
    return s;
}

// Returns the offset of the size field before the first occurrence of the four characters. This is
// a plain byte search and not a walk through the boxes, so it also finds text inside a payload,
// and an earlier chance match would win. It throws when there is none.
size_t FindBox(const Bytes& f, const char* type)
{
    // Starts at 4 because a box type has its size in front of it; this keeps i - 4 from going
    // below zero.
    for (size_t i = 4; i + 4 <= f.size(); ++i) {
        if (std::memcmp(&f[i], type, 4) == 0) {
            return i - 4;
        }
    }
    throw std::runtime_error(std::string("no box ") + type);
}

void Put32(Bytes& f, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k) {
        // Most significant byte first, with shifts of 24, 16, 8 and 0. The checked access throws
        // on a wrong offset instead of writing past the end.
        f.at(at + size_t(k)) = uint8_t(v >> (24 - 8 * k));
    }
}

// The track's problem, or the plan's failure, or "".
std::string TrackError(const Bytes& bytes)
{
    try {
        HeifFile file(bytes.data(), bytes.size());
        // Guards the access to the first track below, and gives a file without tracks a text of
        // its own.
        if (file.tracks.empty()) {
            return "no track";
        }
        // The reader notes a damaged track in its problem text and goes on, without throwing. That
        // text is looked at before planning, so planning only sees a track that was read without
        // one.
        if (!file.tracks[0].problem.empty()) {
            return file.tracks[0].problem;
        }
        MakeSequencePlan(file, file.tracks[0].id);
    } catch (const Velkor::Exception& e) {
        return Velkor::GetDescription(e);
    }
    return "";
}

} // namespace

// Each variant stores the same ten frames in another way. The samples, sync flags and decoding
// times must come out the same, and only the time of the first frame may differ.
TEST(HeifTracks, ReadsSampleTableVariants)
{
    const CodedSequence& s = Reordered();
    ASSERT_EQ(s.samples.size(), 10u);
    ASSERT_NE(s.rank, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << "the encoder reordered nothing";
    // Without an edit, the first frame is shown at its composition time:
    // offsets of version 0 delay every frame by as much as the one most
    // reordered is moved back.
    int64_t delay = 0;
    // The rank is a sample's place in presentation order. With ranks 0, 3, 1, 2, samples 2 and 3
    // are shown one place earlier than they are decoded, so the delay is 3600. Unsigned offsets
    // can't move a frame before its decoding time, so all frames wait that long.
    for (size_t i = 0; i < s.rank.size(); ++i) {
        delay = std::max<int64_t>(delay, (int64_t(i) - int64_t(s.rank[i])) * 3600);
    }
    struct Variant {
        const char* name;
        std::function<void(SequenceLayout&)> change;
        // In ticks of 90000 a second. Signed offsets or an edit that skips the delay bring it to
        // 0; the empty edit's 9000 ticks are a tenth of a second, or 100 units of the movie's
        // timescale.
        int64_t firstTime; // the first frame's presentation time
    } variants[] = {
        {"one chunk", [](SequenceLayout&) {}, delay},
        {"chunks of 3, 64-bit offsets", [](SequenceLayout& l) { l.samplesPerChunk = 3; l.co64 = true; }, delay},
        {"chunks of 1, compact sizes", [](SequenceLayout& l) { l.samplesPerChunk = 1; l.stz2 = true; }, delay},
        {"signed composition offsets", [](SequenceLayout& l) { l.cttsVersion1 = true; }, 0},
        {"an edit from the first frame", [](SequenceLayout& l) { l.edits = SequenceLayout::Edits::Shift; }, 0},
        {"an empty edit first", [](SequenceLayout& l) { l.edits = SequenceLayout::Edits::EmptyThenShift; }, 9000},
        {"the 'vide' handler", [](SequenceLayout& l) { l.handler = "vide"; }, delay},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        SequenceLayout layout;
        // Applied to a default layout, so a variant differs from the first one only in what its
        // function sets.
        v.change(layout);
        const Bytes bytes = VelkorTest::WriteSequence(s, layout);
        HeifFile file(bytes.data(), bytes.size());
        // The file has no 'meta' box at file level; everything checked here comes from the movie's
        // track.
        EXPECT_FALSE(file.hasMeta);
        EXPECT_EQ(file.movieTimescale, 1000u);
        ASSERT_EQ(file.tracks.size(), 1u);
        const Track& t = file.tracks[0];
        // Fatal, because the sample table can't be relied on once the track has a problem.
        ASSERT_EQ(t.problem, "");
        EXPECT_EQ(t.timescale, 90000u);
        ASSERT_EQ(t.sampleEntries.size(), 1u);
        EXPECT_EQ(t.sampleEntries[0].type, MakeFourCC("hvc1"));
        EXPECT_EQ(t.sampleEntries[0].configType, MakeFourCC("hvcC"));
        EXPECT_EQ(t.sampleEntries[0].config, s.config);
        EXPECT_EQ(t.sampleEntries[0].width, 64u);
        ASSERT_EQ(t.samples.size(), 10u);
        for (size_t i = 0; i < t.samples.size(); ++i) {
            const Sample& sample = t.samples[i];
            // Checked before the bytes are copied, since the size decides how far the copy below
            // reads from the sample's pointer.
            ASSERT_EQ(sample.size, s.samples[i].size()) << "sample " << i;
            EXPECT_EQ(Bytes(file.GetSampleData(sample), file.GetSampleData(sample) + sample.size), s.samples[i]);
            EXPECT_EQ(sample.sync, bool(s.sync[i])) << "sample " << i;
            // Samples are listed in decoding order, one every 3600 ticks, so sample 9 is decoded
            // at 32400 whatever the composition offsets say.
            EXPECT_EQ(sample.decodeTime, int64_t(i) * 3600);
            EXPECT_EQ(sample.duration, 3600u);
        }
        // The frames in presentation order, at their times.
        const SequencePlan plan = MakeSequencePlan(file, 1);
        ASSERT_EQ(plan.frames.size(), 10u);
        for (size_t k = 0; k < plan.frames.size(); ++k) {
            // A planned frame holds the index of its sample in decoding order, so looking up the
            // rank of that sample must give back the frame's own position k.
            EXPECT_EQ(s.rank[plan.frames[k].sample], k);
            EXPECT_EQ(plan.frames[k].time, v.firstTime + int64_t(k) * 3600);
            EXPECT_EQ(plan.frames[k].duration, 3600u);
        }
        // 90000 ticks a second over 3600 a frame is 25/1.
        EXPECT_EQ(plan.rateNum, 25u);
        EXPECT_EQ(plan.rateDen, 1u);
        // Ten frames of 3600 ticks. The delay or empty edit before the first frame isn't counted,
        // as the same value is expected for each variant.
        EXPECT_EQ(plan.duration, 36000u);
        EXPECT_EQ(plan.picture.format.configuration, s.config);
        EXPECT_EQ(plan.picture.width, 64u);
        // The sample to start decoding from in order to reach the given one: sample 9 needs the
        // second intra picture at 5, while sample 4 has to go back to the first at 0.
        EXPECT_EQ(SyncSampleBefore(t, 9), 5u);
        EXPECT_EQ(SyncSampleBefore(t, 4), 0u);
    }
}

TEST(HeifTracks, FramesOfUnevenDurationsAndAPartOfTheMedia)
{
    const CodedSequence& s = Reordered();
    SequenceLayout layout;
    // Nine samples of 3000 ticks and one of 6000 make 33000.
    layout.durations = {3000, 3000, 6000, 3000, 3000, 3000, 3000, 3000, 3000, 3000};
    Bytes bytes = VelkorTest::WriteSequence(s, layout);
    HeifFile file(bytes.data(), bytes.size());
    SequencePlan plan = MakeSequencePlan(file, 1);
    // 10 frames over 33000 ticks of 90000 a second.
    EXPECT_EQ(plan.duration, 33000u);
    // The average rate in lowest terms: 10 * 90000 / 33000 = 300/11, about 27.3 frames a second.
    EXPECT_EQ(plan.rateNum, 300u);
    EXPECT_EQ(plan.rateDen, 11u);

    // An edit of the media from its third frame on, for five frames: the
    // frames outside it are not shown.
    layout = SequenceLayout();
    layout.cttsVersion1 = true; // composition time 3600 k for frame k
    layout.edits = SequenceLayout::Edits::Shift;
    bytes = VelkorTest::WriteSequence(s, layout);
    const size_t elst = FindBox(bytes, "elst");
    // The two fields of the first edit follow the 12-byte header and the 4-byte count. 200/1000 of
    // a second is 18000 media ticks, which is five frames of 3600.
    Put32(bytes, elst + 16, 200);  // segment_duration, in the movie's 1000 a second: 5 frames
    // 7200 is 2 * 3600, the composition time of the third frame.
    Put32(bytes, elst + 20, 7200); // media_time
    // The patched bytes need a reader of their own; the first one was built before the rewrite.
    HeifFile edited(bytes.data(), bytes.size());
    plan = MakeSequencePlan(edited, 1);
    ASSERT_EQ(plan.frames.size(), 5u);
    for (size_t k = 0; k < 5; ++k) {
        // The edit skips frames 0 and 1, so frame k of the plan is frame k + 2 of the sequence.
        // Its time counts from the start of the edit: frame 2 goes from 7200 to 0.
        EXPECT_EQ(s.rank[plan.frames[k].sample], k + 2);
        EXPECT_EQ(plan.frames[k].time, int64_t(k) * 3600);
    }
}

TEST(HeifTracks, CorruptionsAreNamed)
{
    // The default layout has a single chunk, so 'stco' and 'stsc' hold one entry each, and the
    // cases patch that entry.
    const Bytes good = VelkorTest::WriteSequence(Reordered());
    const uint32_t fileSize = uint32_t(good.size());
    // Box sizes in the messages leave out the 8-byte header: 'stsz' has 4 bytes of version and
    // flags, 4 of constant size, 4 of count and 10 * 4 of sizes, which makes 52.
    struct Case {
        const char* name;
        // Offsets count from the box's size field, with the first field after version and flags at
        // +12. In 'stsc' that is the entry count, then come first chunk at +16, samples per chunk
        // at +20 and description at +24. In 'url ' the byte at +11 holds the flag saying that the
        // samples are in this same file.
        std::function<void(Bytes&)> corrupt;
        // The sound case searches for the handler's name, not for a box. The name begins 16 bytes
        // after the handler type, and FindBox already steps back 4, so taking off 12 more lands on
        // the type.
        std::string message;
    } cases[] = {
        {"more samples than sizes", [](Bytes& f) { Put32(f, FindBox(f, "stsz") + 16, 11); },
         "Track 1 declares 11 sample sizes in a 'stsz' box of 52 bytes"},
        {"a constant size beyond the file", [](Bytes& f) { Put32(f, FindBox(f, "stsz") + 12, 1u << 30); },
         "Track 1 declares 10 samples of 1073741824 bytes, more than the file holds"},
        {"too many samples", [](Bytes& f) { Put32(f, FindBox(f, "stsz") + 16, (1u << 24) + 1); },
         "Track 1 has 16777217 samples, more than the limit of 16777216"},
        {"a chunk past the end", [&](Bytes& f) { Put32(f, FindBox(f, "stco") + 16, fileSize - 10); },
         "Track 1 sample 1 (" + std::to_string(Reordered().samples[0].size()) + " bytes at " +
             std::to_string(fileSize - 10) + ") lies past the end of the file (" + std::to_string(fileSize) +
             " bytes)"},
        {"more chunks than offsets", [](Bytes& f) { Put32(f, FindBox(f, "stco") + 12, 3); },
         "Track 1 declares 3 chunks in a 'stco' box of 12 bytes"},
        {"chunks for fewer samples", [](Bytes& f) { Put32(f, FindBox(f, "stsc") + 20, 9); },
         "Track 1 has chunks for 9 of its 10 samples"},
        {"a first chunk of 0", [](Bytes& f) { Put32(f, FindBox(f, "stsc") + 16, 0); },
         "Track 1 has an 'stsc' entry 1 whose first chunk (0) does not follow the entry before"},
        {"a description that is not there", [](Bytes& f) { Put32(f, FindBox(f, "stsc") + 24, 2); },
         "Track 1 has an 'stsc' entry 1 naming sample description 2 of 1"},
        {"times for fewer samples", [](Bytes& f) { Put32(f, FindBox(f, "stts") + 16, 9); },
         "Track 1 has decoding times ('stts') for 9 of its 10 samples"},
        {"stts entries beyond the box", [](Bytes& f) { Put32(f, FindBox(f, "stts") + 12, 2); },
         "Track 1 declares 2 'stts' entries in a box of 16 bytes"},
        {"composition offsets for fewer samples", [](Bytes& f) { Put32(f, FindBox(f, "ctts") + 12, 9); },
         "Track 1 has composition offsets ('ctts') for 9 of its 10 samples"},
        {"a sync sample 0", [](Bytes& f) { Put32(f, FindBox(f, "stss") + 16, 0); },
         "Track 1 names sample 0 of 10 as a sync sample ('stss')"},
        {"a sync sample beyond the last", [](Bytes& f) { Put32(f, FindBox(f, "stss") + 20, 11); },
         "Track 1 names sample 11 of 10 as a sync sample ('stss')"},
        {"no chunk offsets", [](Bytes& f) { std::memcpy(&f[FindBox(f, "stco") + 4], "free", 4); },
         "Track 1 has samples but no 'stco' or 'co64' box"},
        {"two sample size boxes", [](Bytes& f) { std::memcpy(&f[FindBox(f, "stco") + 4], "stz2", 4); },
         "Track 1 has more than one 'stz2' box"},
        {"a truncated sample entry", [](Bytes& f) { Put32(f, FindBox(f, "hvc1"), 48); },
         "Track 1 has a truncated sample entry 'hvc1'"},
        {"a sample entry smaller than its header", [](Bytes& f) { Put32(f, FindBox(f, "hvc1"), 4); },
         "Track 1: Box 'hvc1' at byte " + std::to_string(FindBox(good, "hvc1")) + " is smaller than its header"},
        {"samples in another file", [](Bytes& f) { f[FindBox(f, "url ") + 11] = 0; },
         "Track 1's samples lie in another file"},
        {"a timescale of 0", [](Bytes& f) { Put32(f, FindBox(f, "mdhd") + 20, 0); }, "Track 1 has a timescale of 0"},
        {"a truncated hvcC", [](Bytes& f) { f[FindBox(f, "hvcC") + 8 + 22] = 9; },
         "Track 1's 'hvcC' box cannot be read: Truncated 'hvcC' record"},
        {"a VVC sample entry", [](Bytes& f) { std::memcpy(&f[FindBox(f, "hvc1") + 4], "vvc1", 4); },
         "Track 1 is VVC-coded ('vvc1' samples), which is not supported: HEVC-, AVC- and AV1-coded tracks are"},
        {"an AVC sample entry of an HEVC record", [](Bytes& f) { std::memcpy(&f[FindBox(f, "hvc1") + 4], "avc1", 4); },
         "Track 1's sample entry 'avc1' has no 'avcC' box"},
        {"no configuration", [](Bytes& f) { std::memcpy(&f[FindBox(f, "hvcC") + 4], "free", 4); },
         "Track 1's sample entry 'hvc1' has no 'hvcC' box"},
        {"a sound track", [](Bytes& f) { std::memcpy(&f[FindBox(f, "Velk") - 12], "soun", 4); },
         "Track 1 is not an image sequence or video (handler 'soun')"},
    };
    for (const Case& c : cases) {
        Bytes f = good;
        c.corrupt(f);
        EXPECT_EQ(TrackError(f), c.message) << c.name;
    }

    // Edit lists other than one edit of the media at its rate.
    SequenceLayout layout;
    // This 'elst' holds two 12-byte entries: duration, media time and rate at 16, 20 and 24 for
    // the empty edit, and at 28, 32 and 36 for the edit of the media.
    layout.edits = SequenceLayout::Edits::EmptyThenShift;
    const Bytes edited = VelkorTest::WriteSequence(Reordered(), layout);
    const std::string refused =
        "Track 1 has an edit list of 2 edits, which is not supported: only one edit of the media at its normal rate "
        "(after empty edits) is";
    struct EditCase {
        const char* name;
        size_t field; // from the 'elst' box's start
        // A media time of -1, written as 0xFFFFFFFF, marks an empty edit. So 0 at field 20 turns
        // the empty edit into a second one of the media, and -1 at field 32 leaves only empty
        // ones. The rate is 16.16 fixed point, which makes 0x8000 one half.
        uint32_t value;
        std::string message;
    } edits[] = {
        {"two edits of the media", 20, 0, refused},
        {"half the rate", 36, 0x8000, refused},
        {"only empty edits", 32, 0xFFFFFFFF, "Track 1's edit list holds only empty edits"},
        {"an edit beyond the media", 32, 1u << 30, "Track 1's edit list leaves no frame to show"},
        {"version 2", 8, 0x02000000, "Track 1 has an 'elst' box of version 2"},
        {"more edits than the box holds", 12, 3, "Track 1 declares 3 edits in an 'elst' box of 32 bytes"},
    };
    for (const EditCase& e : edits) {
        Bytes f = edited;
        Put32(f, FindBox(f, "elst") + e.field, e.value);
        EXPECT_EQ(TrackError(f), e.message) << e.name;
    }
}

// Every prefix of a sequence file is refused with a message or read into a
// table whose samples all lie inside it; nothing reads past the bytes given
// (the sanitizer builds check that).
TEST(HeifTracks, EveryTruncatedPrefixIsRefusedCleanly)
{
    SequenceLayout layout;
    // Ten samples in chunks of 3, 3, 3 and 1, so that the prefixes also end between and inside
    // chunks.
    layout.samplesPerChunk = 3;
    layout.edits = SequenceLayout::Edits::Shift;
    const Bytes full = VelkorTest::WriteSequence(Reordered(), layout);
    // Counts the tracks that were read without a problem and could be planned.
    size_t read = 0;
    for (size_t n = 0; n < full.size(); ++n) {
        const Bytes prefix(full.begin(), full.begin() + long(n));
        try {
            HeifFile file(prefix.data(), prefix.size());
            for (const Track& t : file.tracks) {
                for (const Sample& s : t.samples) {
                    // Holds for tracks with a problem too: a sample that is listed at all must end
                    // within the n bytes given.
                    ASSERT_LE(s.offset + s.size, n);
                }
                // A track the reader found no problem with must also be plannable, or throw an
                // exception with a description.
                if (t.problem.empty() && !t.samples.empty()) {
                    MakeSequencePlan(file, t.id);
                    ++read;
                }
            }
        } catch (const Velkor::Exception& e) {
            ASSERT_FALSE(Velkor::GetDescription(e).empty());
        }
    }
    // Only the whole file has every sample in it.
    EXPECT_EQ(read, 0u);
}

TEST(HeifTracks, APictureBeyondThePixelBudgetIsRefused)
{
    const Bytes bytes = VelkorTest::WriteSequence(Reordered());
    HeifFile file(bytes.data(), bytes.size());
    DemuxLimits limits;
    // 64 * 48 is 3072, so the limit of 3071 is the largest one that must still refuse the picture.
    limits.maxPixels = 64 * 48 - 1;
    try {
        MakeSequencePlan(file, 1, limits);
        // Reached only when no exception was thrown; without it the test would pass in silence.
        ADD_FAILURE() << "the budget was not checked";
    } catch (const Velkor::Exception& e) {
        EXPECT_EQ(Velkor::GetDescription(e), "Track 1 is 64x48, more than the limit of 3071 pixels");
    }
    // The file has a single track, with id 1, so asking for track 2 must throw and not fall back
    // to another track.
    EXPECT_THROW(MakeSequencePlan(file, 2), Velkor::Exception);
}

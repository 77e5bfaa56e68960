/*
 * Turns the 'trak' boxes of a 'moov' box into Track records, with one Sample per sample that
 * carries its size, file offset, times and sync flag. ReadMoov collects the tracks and runs a
 * fresh TrackParser on each. The parser walks down from 'tkhd' through 'mdia', 'minf' and 'stbl',
 * and reads an edit list on the way. Damage inside a track surfaces as an exception, which
 * ReadMoov turns into that track's problem text, so the other tracks are still read. Entry counts
 * are compared with the bytes that must back them before memory is reserved for them.
 */
#include "Heif/detail/TrackReader.h"

#include <new>

namespace Velkor {
namespace Heif {
namespace detail {

namespace {

std::string N(uint64_t v) { return std::to_string(v); }

// The boxes of a sample table that the reader uses, each at most once.
struct SampleTableBoxes {
    // A null pointer means that the box is absent. The pointers refer to elements of the vector of
    // children in ParseStbl, so they are valid only while that vector lives unchanged.
    const Box* stsd = nullptr;
    const Box* stts = nullptr;
    const Box* ctts = nullptr;
    const Box* stsc = nullptr;
    const Box* stsz = nullptr; // or 'stz2'
    const Box* stco = nullptr; // or 'co64'
    const Box* stss = nullptr;
};

// Fills one Track from one 'trak' box. It writes straight into the caller's Track, so whatever was
// read before an exception stays there, and ReadMoov decides what to keep. m_constantSize carries
// over from one table to another, which is why an instance serves a single track.
class TrackParser {
public:
    TrackParser(HeifFile& file, Track& track) : m_file(file), m_track(track) {}

    // Requires a 'tkhd' and accepts at most one 'mdia'; a track without 'mdia' or 'edts' simply
    // keeps the defaults of those fields. The order of 'mdia' and 'edts' does not matter, as
    // neither reads what the other stores.
    void Parse(const Box& trak)
    {
        const std::vector<Box> children = Children(trak);
        // The header first, whatever the order, so that messages name the track.
        const Box* tkhd = nullptr;
        // The first 'tkhd' wins and later ones are ignored. The pointer stays valid because the
        // vector is not changed afterwards.
        for (const Box& b : children) {
            if (b.type == MakeFourCC("tkhd") && tkhd == nullptr) {
                tkhd = &b;
            }
        }
        // Thrown directly and not through Fail, since there is no track ID to name yet.
        if (tkhd == nullptr) {
            VELKOR_THROW("A track has no 'tkhd' box");
        }
        ParseTkhd(*tkhd);
        bool haveMdia = false;
        for (const Box& b : children) {
            if (b.type == MakeFourCC("mdia")) {
                if (haveMdia) {
                    Fail("has more than one 'mdia' box");
                }
                haveMdia = true;
                ParseMdia(b);
            } else if (b.type == MakeFourCC("edts")) {
                for (const Box& e : Children(b)) {
                    if (e.type == MakeFourCC("elst")) {
                        ParseElst(e);
                    }
                }
            }
        }
    }

private:
    // The message must start with "Track ", because ReadMoov looks for that prefix to decide
    // whether it still has to add the track's ID.
    [[noreturn]] void Fail(const std::string& what) const { VELKOR_THROW("Track " + N(m_track.id) + " " + what); }

    void ParseTkhd(const Box& b)
    {
        Cursor t = b.Read();
        const FullBoxHeader h = ReadFullBox(t);
        // Version 1 stores the two times in 64 bits each, 16 bytes together; any other version is
        // read with 32-bit times, 8 bytes. The duration further down follows the same rule.
        t.Skip(h.version == 1 ? 16 : 8); // creation_time, modification_time
        m_track.id = t.U32();
        t.Skip(4); // reserved
        m_track.duration = h.version == 1 ? t.U64() : t.U32();
        t.Skip(8 + 2 + 2 + 2 + 2); // reserved, layer, alternate_group, volume, reserved
        for (int32_t& m : m_track.matrix) {
            m = int32_t(t.U32());
        }
        // The shift drops the fraction: 0x07808000, which is 1920.5, gives 1920.
        m_track.width = t.U32() >> 16; // 16.16 fixed point
        m_track.height = t.U32() >> 16;
    }

    // Reads the header and handler boxes at once but only remembers 'minf', which is parsed after
    // the loop. ParseStsd needs handlerType to choose how to read the sample entries, and 'hdlr'
    // may come after 'minf' in the file. Without a 'minf' the track ends up with no samples, which
    // is not an error here.
    void ParseMdia(const Box& mdia)
    {
        const Box* minf = nullptr;
        const std::vector<Box> boxes = Children(mdia);
        for (const Box& m : boxes) {
            if (m.type == MakeFourCC("mdhd")) {
                Cursor c = m.Read();
                const FullBoxHeader h = ReadFullBox(c);
                c.Skip(h.version == 1 ? 16 : 8); // creation_time, modification_time
                m_track.timescale = c.U32();
                m_track.mediaDuration = h.version == 1 ? c.U64() : c.U32();
            } else if (m.type == MakeFourCC("hdlr")) {
                Cursor c = m.Read();
                ReadFullBox(c);
                c.U32(); // pre_defined
                m_track.handlerType = c.U32();
            } else if (m.type == MakeFourCC("minf") && minf == nullptr) {
                minf = &m;
            }
        }
        if (minf == nullptr) {
            return;
        }
        std::vector<bool> selfContained; // per 'dref' entry
        const Box* stbl = nullptr;
        const std::vector<Box> inMinf = Children(*minf);
        // The same deferral one level down: 'stbl' waits until the loop has seen any 'dinf',
        // because the sample entries look up their data reference in selfContained. If there are
        // several 'dref' boxes, the last one replaces the others.
        for (const Box& i : inMinf) {
            if (i.type == MakeFourCC("dinf")) {
                for (const Box& d : Children(i)) {
                    if (d.type == MakeFourCC("dref")) {
                        selfContained = ParseDref(d);
                    }
                }
            } else if (i.type == MakeFourCC("stbl") && stbl == nullptr) {
                stbl = &i;
            }
        }
        if (stbl != nullptr) {
            ParseStbl(*stbl, selfContained);
        }
    }

    // Whether each data reference points into this file (flag 1 of a
    // 'url ' or 'urn ' entry, ISO/IEC 14496-12 8.7.2).
    static std::vector<bool> ParseDref(const Box& b)
    {
        Cursor c = b.Read();
        ReadFullBox(c);
        const uint64_t count = c.U32();
        // Dividing the bytes left gives the most entries that could fit, so a huge count is
        // refused before reserve asks for memory. With 30 bytes left, 2 entries pass and 3 do not.
        if (count > c.Left() / 12) { // a full box of 12 bytes at least per entry
            VELKOR_THROW("Truncated " + c.What());
        }
        std::vector<bool> out;
        out.reserve(size_t(count));
        for (uint64_t i = 0; i < count; ++i) {
            const Box entry = NextBox(c);
            Cursor e = entry.Read();
            out.push_back((ReadFullBox(e).flags & 1) != 0);
        }
        return out;
    }

    // Gathers the boxes first and then reads them in order of dependence, whatever their order in
    // the file: descriptions, sizes, places, times, then the optional tables. A table without a
    // size box or with a count of zero leaves the track without samples, and the other tables are
    // then not required.
    void ParseStbl(const Box& stbl, const std::vector<bool>& selfContained)
    {
        const std::vector<Box> children = Children(stbl);
        SampleTableBoxes t;
        // The slot is a reference to the pointer in t, so the assignment records the box. 'stsz'
        // and 'stz2' share a slot, as do 'stco' and 'co64', so one of each kind counts as a
        // duplicate too.
        auto once = [this](const Box*& slot, const Box& b) {
            if (slot != nullptr) {
                Fail("has more than one '" + FourCCToString(b.type) + "' box");
            }
            slot = &b;
        };
        for (const Box& b : children) {
            switch (b.type) {
            case MakeFourCC("stsd"): once(t.stsd, b); break;
            case MakeFourCC("stts"): once(t.stts, b); break;
            case MakeFourCC("ctts"): once(t.ctts, b); break;
            case MakeFourCC("stsc"): once(t.stsc, b); break;
            case MakeFourCC("stsz"):
            case MakeFourCC("stz2"): once(t.stsz, b); break;
            case MakeFourCC("stco"):
            case MakeFourCC("co64"): once(t.stco, b); break;
            case MakeFourCC("stss"): once(t.stss, b); break;
            default: break;
            }
        }
        // Comes before the check for samples, so that a track without any still reports its sample
        // entries. It must also precede PlaceSamples, which checks description numbers against
        // sampleEntries.
        if (t.stsd != nullptr) {
            ParseStsd(*t.stsd, selfContained);
        }
        if (t.stsz == nullptr) {
            return; // no samples
        }
        const std::vector<uint32_t> sizes = ParseSampleSizes(*t.stsz);
        const uint64_t count = m_track.sampleCount;
        if (count == 0) {
            return;
        }
        if (t.stco == nullptr) {
            Fail("has samples but no 'stco' or 'co64' box");
        }
        if (t.stsc == nullptr) {
            Fail("has samples but no 'stsc' box");
        }
        if (t.stts == nullptr) {
            Fail("has samples but no 'stts' box");
        }
        if (m_track.sampleEntries.empty()) {
            Fail("has samples but no sample description ('stsd' entry)");
        }
        // Every count above has been checked against the bytes of its box.
        std::vector<Sample> samples(static_cast<size_t>(count));
        // The count is not zero here, so an empty size list can only mean that ParseSampleSizes
        // found one size for all samples.
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i].size = sizes.empty() ? m_constantSize : sizes[i];
        }
        // Needs the sizes set just above, since the samples of a chunk follow one another and each
        // offset is the previous one plus the previous size.
        PlaceSamples(*t.stsc, ParseChunkOffsets(*t.stco), samples);
        TimeSamples(*t.stts, samples);
        if (t.ctts != nullptr) {
            OffsetSamples(*t.ctts, samples);
        }
        if (t.stss != nullptr) {
            MarkSyncSamples(*t.stss, samples);
        }
        // The list is handed over only once all the tables have been read, so a failure in any of
        // them leaves the track's own list untouched.
        m_track.samples = std::move(samples);
    }

    void ParseStsd(const Box& b, const std::vector<bool>& selfContained)
    {
        Cursor c = b.Read();
        ReadFullBox(c);
        const uint64_t count = c.U32();
        if (count > MAX_SAMPLE_ENTRIES) {
            Fail("has " + N(count) + " sample descriptions, more than the limit of " + N(MAX_SAMPLE_ENTRIES));
        }
        // A box header takes at least 8 bytes, so this is the most entries the remaining bytes can
        // hold.
        if (count > c.Left() / 8) {
            Fail("has fewer sample descriptions than its 'stsd' entry count");
        }
        const bool visual = m_track.handlerType == MakeFourCC("pict") || m_track.handlerType == MakeFourCC("vide");
        for (uint64_t i = 0; i < count; ++i) {
            const Box entry = NextBox(c);
            if (i == 0) {
                m_track.sampleEntryType = entry.type;
            }
            SampleEntry e;
            e.type = entry.type;
            // For other handlers only the type is kept, but the entry is still added, so that the
            // 1-based description numbers in 'stsc' keep matching positions in sampleEntries.
            if (visual) {
                ParseVisualSampleEntry(entry, selfContained, e);
            }
            m_track.sampleEntries.push_back(std::move(e));
        }
    }

    // ISO/IEC 14496-12 8.5.2 (SampleEntry) and 12.1.3 (VisualSampleEntry),
    // then the boxes inside it.
    void ParseVisualSampleEntry(const Box& entry, const std::vector<bool>& selfContained, SampleEntry& e)
    {
        Cursor c = entry.Read();
        // 78 is the sum of the fixed fields read below: 6 + 2 + 16 + 2 + 2 + 50. The check up
        // front lets the message name the track and the entry type.
        if (c.Left() < 78) {
            Fail("has a truncated sample entry '" + FourCCToString(entry.type) + "'");
        }
        c.Skip(6); // reserved
        const uint16_t dataReference = c.U16();
        c.Skip(16); // pre_defined, reserved, pre_defined[3]
        e.width = c.U16();
        e.height = c.U16();
        c.Skip(50); // resolutions, reserved, frame_count, compressorname, depth, pre_defined
        // 1-based; an index the 'dref' box lacks, or no 'dref' box, is
        // taken as this file, as readers take it.
        if (dataReference >= 1 && dataReference <= selfContained.size()) {
            e.selfContained = selfContained[dataReference - 1];
        }
        // Some writers end the entry with a 32-bit zero.
        while (c.Left() >= 8) {
            const Box child = NextBox(c);
            switch (child.type) {
            case MakeFourCC("hvcC"):
            case MakeFourCC("avcC"):
            case MakeFourCC("av1C"):
            case MakeFourCC("vvcC"):
                // The first configuration box wins. The payload is copied whole and uninterpreted,
                // and configType says which codec's layout it has.
                if (e.configType == 0) {
                    e.configType = child.type;
                    e.config.assign(child.payload, child.payload + child.payloadSize);
                }
                break;
            case MakeFourCC("colr"): {
                Cursor colr = child.Read();
                uint32_t type = 0;
                Nclx nclx;
                std::vector<uint8_t> icc;
                ReadColr(colr, type, nclx, icc);
                // The code points and the ICC profile are kept side by side, the first of each, so
                // an entry with two 'colr' boxes can supply both. ReadColr leaves icc empty for
                // 'nclx', so a second 'nclx' box changes nothing.
                if (type == MakeFourCC("nclx") && !e.hasNclx) {
                    e.hasNclx = true;
                    e.nclx = nclx;
                } else if (!icc.empty() && e.icc.empty()) {
                    e.icc = std::move(icc);
                }
                break;
            }
            default: break;
            }
        }
    }

    // 'stsz' or 'stz2' (8.7.3): the sizes, or none when they are all
    // m_constantSize.
    std::vector<uint32_t> ParseSampleSizes(const Box& b)
    {
        const bool compact = b.type == MakeFourCC("stz2");
        Cursor c = b.Read();
        ReadFullBox(c);
        unsigned fieldBits = 32;
        if (compact) {
            c.Skip(3); // reserved
            fieldBits = c.U8();
            if (fieldBits != 4 && fieldBits != 8 && fieldBits != 16) {
                Fail("has an 'stz2' field size of " + N(fieldBits) + " bits");
            }
        } else {
            m_constantSize = c.U32();
        }
        const uint64_t count = c.U32();
        // Stored before the limits are checked, so a track refused for its count still reports the
        // number it declared.
        m_track.sampleCount = uint32_t(count);
        if (count > MAX_SAMPLES) {
            Fail("has " + N(count) + " samples, more than the limit of " + N(MAX_SAMPLES));
        }
        if (!compact && m_constantSize != 0) {
            // The samples must all lie in the file.
            if (count > m_file.GetFileSize() / m_constantSize) {
                Fail("declares " + N(count) + " samples of " + N(m_constantSize) + " bytes, more than the file holds");
            }
            return {};
        }
        // Counts in bits because 'stz2' can pack two sizes into a byte: 2 bytes left with 4-bit
        // fields allow 16 / 4 = 4 sizes.
        if (count > c.Left() * 8 / fieldBits) {
            Fail("declares " + N(count) + " sample sizes in a '" + FourCCToString(b.type) + "' box of " +
                 N(b.payloadSize) + " bytes");
        }
        std::vector<uint32_t> sizes(static_cast<size_t>(count));
        uint8_t pair = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            if (fieldBits == 4) {
                // A byte is read only at even indexes and kept for the odd one after it. The bytes
                // 0x5A 0x70 with a count of 3 give 5, 10 and 7, and the last low half is ignored.
                pair = i % 2 == 0 ? c.U8() : pair; // two sizes a byte, the first in the high bits
                sizes[i] = i % 2 == 0 ? pair >> 4 : pair & 15u;
            } else {
                sizes[i] = uint32_t(c.ReadN(fieldBits / 8));
            }
        }
        return sizes;
    }

    // Returns the file offset of each chunk, with chunk 1 at index 0. Both box types give 64-bit
    // values, so PlaceSamples need not know which one it was. The offsets themselves are checked
    // there, against the samples placed at them.
    std::vector<uint64_t> ParseChunkOffsets(const Box& b)
    {
        const bool wide = b.type == MakeFourCC("co64");
        Cursor c = b.Read();
        ReadFullBox(c);
        const uint64_t count = c.U32();
        const unsigned bytes = wide ? 8 : 4;
        if (count > c.Left() / bytes) {
            Fail("declares " + N(count) + " chunks in a '" + FourCCToString(b.type) + "' box of " +
                 N(b.payloadSize) + " bytes");
        }
        std::vector<uint64_t> offsets(static_cast<size_t>(count));
        for (uint64_t& o : offsets) {
            o = c.ReadN(bytes);
        }
        return offsets;
    }

    // 'stsc' (8.7.4): which chunk each sample is in and its description;
    // each sample's offset, checked to lie inside the file.
    void PlaceSamples(const Box& b, const std::vector<uint64_t>& chunks, std::vector<Sample>& samples)
    {
        Cursor c = b.Read();
        ReadFullBox(c);
        const uint64_t count = c.U32();
        if (count > c.Left() / 12) {
            Fail("declares " + N(count) + " 'stsc' entries in a box of " + N(b.payloadSize) + " bytes");
        }
        struct Run {
            uint32_t firstChunk, samplesPerChunk, description;
        };
        std::vector<Run> runs(static_cast<size_t>(count));
        for (size_t i = 0; i < runs.size(); ++i) {
            runs[i].firstChunk = c.U32();
            runs[i].samplesPerChunk = c.U32();
            runs[i].description = c.U32();
            // First chunks must start at 1 and rise strictly. That leaves no chunk without an
            // entry, and makes the end of a run, the next first chunk minus one, never smaller
            // than its start.
            if (runs[i].firstChunk == 0 || (i == 0 && runs[i].firstChunk != 1) ||
                (i > 0 && runs[i].firstChunk <= runs[i - 1].firstChunk)) {
                Fail("has an 'stsc' entry " + N(i + 1) + " whose first chunk (" + N(runs[i].firstChunk) +
                     ") does not follow the entry before");
            }
            // Checked for all entries, even those no sample will use, so a stored descriptionIndex
            // is a valid 1-based position in sampleEntries.
            if (runs[i].description == 0 || runs[i].description > m_track.sampleEntries.size()) {
                Fail("has an 'stsc' entry " + N(i + 1) + " naming sample description " + N(runs[i].description) +
                     " of " + N(m_track.sampleEntries.size()));
            }
        }
        const uint64_t fileSize = m_file.GetFileSize();
        uint64_t total = 0; // bytes of all samples
        size_t s = 0;
        for (size_t i = 0; i < runs.size() && s < samples.size(); ++i) {
            const uint64_t last = i + 1 < runs.size() ? uint64_t(runs[i + 1].firstChunk) - 1 : chunks.size();
            // The end is capped at the real number of chunks, since an entry may name a first
            // chunk beyond the offset table; the lookup by chunk - 1 depends on this cap.
            for (uint64_t chunk = runs[i].firstChunk; chunk <= std::min<uint64_t>(last, chunks.size()) &&
                                                      s < samples.size();
                 ++chunk) {
                uint64_t at = chunks[size_t(chunk - 1)];
                for (uint32_t k = 0; k < runs[i].samplesPerChunk && s < samples.size(); ++k, ++s) {
                    Sample& sample = samples[s];
                    // The offset is compared first so that fileSize - at cannot wrap around.
                    // Adding at and the size instead could overflow with a 64-bit offset from
                    // 'co64'.
                    if (at > fileSize || sample.size > fileSize - at) {
                        // Set before the throw, so the flag survives in the Track and tells this
                        // failure apart from others without reading the message.
                        m_track.samplesPastEnd = true;
                        Fail("sample " + N(s + 1) + " (" + N(sample.size) + " bytes at " + N(at) +
                             ") lies past the end of the file (" + N(fileSize) + " bytes)");
                    }
                    total += sample.size;
                    // Samples of a file lie apart; together they are no larger than it.
                    if (total > fileSize) {
                        Fail("has samples of more bytes than the file holds");
                    }
                    sample.offset = at;
                    sample.descriptionIndex = uint16_t(runs[i].description);
                    at += sample.size;
                }
            }
        }
        if (s < samples.size()) {
            Fail("has chunks for " + N(s) + " of its " + N(samples.size()) + " samples");
        }
    }

    // 'stts' (8.6.1.2): decoding times and durations.
    void TimeSamples(const Box& b, std::vector<Sample>& samples) const
    {
        Cursor c = b.Read();
        ReadFullBox(c);
        const uint64_t count = c.U32();
        if (count > c.Left() / 8) {
            Fail("declares " + N(count) + " 'stts' entries in a box of " + N(b.payloadSize) + " bytes");
        }
        int64_t time = 0;
        size_t s = 0;
        for (uint64_t i = 0; i < count && s < samples.size(); ++i) {
            const uint32_t n = c.U32(), delta = c.U32();
            for (uint32_t k = 0; k < n && s < samples.size(); ++k, ++s) {
                samples[s].decodeTime = time;
                samples[s].duration = delta;
                time += delta; // at most 2^24 samples of 2^32: no overflow
            }
        }
        if (s < samples.size()) {
            Fail("has decoding times ('stts') for " + N(s) + " of its " + N(samples.size()) + " samples");
        }
    }

    // 'ctts' (8.6.1.3): composition offsets. Version 0 declares them
    // unsigned; writers put negative ones there too, which readers take as
    // signed, and so does this one.
    void OffsetSamples(const Box& b, std::vector<Sample>& samples) const
    {
        Cursor c = b.Read();
        ReadFullBox(c);
        const uint64_t count = c.U32();
        if (count > c.Left() / 8) {
            Fail("declares " + N(count) + " 'ctts' entries in a box of " + N(b.payloadSize) + " bytes");
        }
        size_t s = 0;
        for (uint64_t i = 0; i < count && s < samples.size(); ++i) {
            const uint32_t n = c.U32();
            // The cast reads the 32 bits as signed whatever the version: 0xFFFFFF9C becomes -100.
            const int32_t offset = int32_t(c.U32());
            for (uint32_t k = 0; k < n && s < samples.size(); ++k, ++s) {
                samples[s].compositionOffset = offset;
            }
        }
        // A 'ctts' box may be absent, but one that is present must cover all the samples.
        if (s < samples.size()) {
            Fail("has composition offsets ('ctts') for " + N(s) + " of its " + N(samples.size()) + " samples");
        }
    }

    // 'stss' (8.6.2): the sync samples; without it every sample is one.
    void MarkSyncSamples(const Box& b, std::vector<Sample>& samples) const
    {
        Cursor c = b.Read();
        ReadFullBox(c);
        const uint64_t count = c.U32();
        if (count > c.Left() / 4) {
            Fail("declares " + N(count) + " sync samples in an 'stss' box of " + N(b.payloadSize) + " bytes");
        }
        // Cleared first, because the box lists only the sync samples. A box with no entries
        // therefore leaves the track with none, unlike a missing box.
        for (Sample& s : samples) {
            s.sync = false;
        }
        for (uint64_t i = 0; i < count; ++i) {
            const uint32_t number = c.U32();
            // Sample numbers are 1-based, so 0 would index before the start of the list. Order and
            // repeats do not matter, as setting a flag twice has no effect.
            if (number == 0 || number > samples.size()) {
                Fail("names sample " + N(number) + " of " + N(samples.size()) + " as a sync sample ('stss')");
            }
            samples[number - 1].sync = true;
        }
    }

    // 'elst' (8.6.6).
    void ParseElst(const Box& b)
    {
        // hasEdits also serves as the mark that a list was already read. It is set only after the
        // checks below, so a refused box leaves it unset.
        if (m_track.hasEdits) {
            Fail("has more than one 'elst' box");
        }
        Cursor c = b.Read();
        const FullBoxHeader h = ReadFullBox(c);
        if (h.version > 1) {
            Fail("has an 'elst' box of version " + N(h.version));
        }
        const uint64_t count = c.U32();
        // An entry is two times and two 16-bit rate halves: 8 + 8 + 2 + 2 = 20 bytes in version 1,
        // 4 + 4 + 2 + 2 = 12 in version 0.
        const unsigned entryBytes = h.version == 1 ? 20 : 12;
        if (count > MAX_EDITS) {
            Fail("has " + N(count) + " edits, more than the limit of " + N(MAX_EDITS));
        }
        if (count > c.Left() / entryBytes) {
            Fail("declares " + N(count) + " edits in an 'elst' box of " + N(b.payloadSize) + " bytes");
        }
        m_track.hasEdits = true;
        m_track.editsRepeat = (h.flags & 1) != 0;
        m_track.edits.resize(size_t(count));
        for (Edit& e : m_track.edits) {
            if (h.version == 1) {
                e.segmentDuration = c.U64();
                e.mediaTime = int64_t(c.U64());
            } else {
                e.segmentDuration = c.U32();
                // The cast to int32_t keeps the sign when the value is widened: 0xFFFFFFFF becomes
                // -1, the mark of an empty edit, and not 4294967295.
                e.mediaTime = int32_t(c.U32());
            }
            e.rateInteger = int16_t(c.U16());
            e.rateFraction = int16_t(c.U16());
        }
    }

    HeifFile& m_file;
    Track& m_track;
    // Zero means that the sizes differ and are listed one by one.
    uint32_t m_constantSize = 0; // 'stsz' sample_size
};

} // namespace

// Appends one Track per 'trak' box, in file order, including those that could not be read. Errors
// in the structure of the 'moov' itself, in 'mvhd' or in the number of tracks leave this function
// as exceptions; those inside a track do not, except for lack of memory.
void ReadMoov(const Box& moov, HeifFile& file)
{
    Cursor c = moov.Read();
    std::vector<Box> traks;
    while (c.Left() > 0) {
        const Box b = NextBox(c);
        if (b.type == MakeFourCC("mvhd")) {
            Cursor m = b.Read();
            const FullBoxHeader h = ReadFullBox(m);
            m.Skip(h.version == 1 ? 16 : 8); // creation_time, modification_time
            file.movieTimescale = m.U32();
        } else if (b.type == MakeFourCC("trak")) {
            if (traks.size() >= MAX_TRACKS) {
                VELKOR_THROW("Too many tracks in the " + moov.Name());
            }
            // Copies only the small Box record; its payload pointer still refers to the same
            // bytes, so these must outlive the parsing below.
            traks.push_back(b);
        }
    }
    file.tracks.reserve(traks.size());
    for (const Box& trak : traks) {
        Track track;
        try {
            TrackParser(file, track).Parse(trak);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            const std::string message = GetDescription(e);
            // Only the first line of the description is kept.
            const std::string line = message.substr(0, message.find('\n'));
            // Its own messages name the track; the cursor's do not.
            track.problem = line.compare(0, 6, "Track ") == 0 ? line : "Track " + N(track.id) + ": " + line;
            // Samples may already be in place when a later box fails, such as a second 'mdia' or a
            // bad 'elst'. They are dropped and their memory released, while the ID, dimensions and
            // sample entries read so far stay.
            track.samples.clear();
            track.samples.shrink_to_fit();
        }
        file.tracks.push_back(std::move(track));
    }
}

} // namespace detail
} // namespace Heif
} // namespace Velkor

/*
 * Makes short test videos and wraps them in an ISO base media file, then cuts decoded video back
 * into frames for comparison. EncodeSequence draws a moving picture with SequenceSample, pipes it
 * through an external encoder by way of files in workDir, cuts the stream into one sample per
 * picture and asks libavcodec for the presentation order. WriteSequence takes that CodedSequence
 * and lays out 'ftyp', an optional 'meta', 'moov' and 'mdat', with the timing, chunk and size
 * tables the layout asks for. FfmpegFrames and Y4MFrames split raw and YUV4MPEG2 output into
 * frames of a known size.
 */
#include "sequence_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "heif_writer.h"
#include "process_util.h"

namespace VelkorTest {

namespace {

using Bytes = std::vector<uint8_t>;

void Put8(Bytes& o, uint32_t v) { o.push_back(uint8_t(v)); }
// The multi-byte writers are big-endian, as box fields are: 0x1234 is appended as 0x12, 0x34.
// Higher bits are dropped without an error, so callers must pass values that fit.
void Put16(Bytes& o, uint32_t v)
{
    Put8(o, v >> 8);
    Put8(o, v);
}
void Put32(Bytes& o, uint32_t v)
{
    Put16(o, v >> 16);
    Put16(o, v);
}
void Put64(Bytes& o, uint64_t v)
{
    Put32(o, uint32_t(v >> 32));
    Put32(o, uint32_t(v));
}
void PutType(Bytes& o, const std::string& t)
{
    // A type of another length would shift each field after it, and a reader would misparse the
    // rest of the box.
    if (t.size() != 4) {
        throw std::runtime_error("a box or brand type of " + std::to_string(t.size()) + " characters: " + t);
    }
    for (char c : t) {
        o.push_back(uint8_t(c));
    }
}
void PutBytes(Bytes& o, const Bytes& b) { o.insert(o.end(), b.begin(), b.end()); }

Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("can't read " + path);
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Byte 0 of the SPS is its NAL header, which is why the profile bytes start at 1; the SPS needs at
// least four bytes. lengthSizeMinusOne 3 has to agree with the 4-byte lengths EncodeSequence puts
// before each NAL unit.
Bytes AvcC(const Bytes& sps, const Bytes& pps)
{
    Bytes o;
    Put8(o, 1);      // configurationVersion
    Put8(o, sps[1]); // AVCProfileIndication
    Put8(o, sps[2]); // profile_compatibility
    Put8(o, sps[3]); // AVCLevelIndication
    Put8(o, 0xFF);   // reserved, lengthSizeMinusOne 3
    Put8(o, 0xE1);   // reserved, one SPS
    Put16(o, uint32_t(sps.size()));
    PutBytes(o, sps);
    Put8(o, 1);
    Put16(o, uint32_t(pps.size()));
    PutBytes(o, pps);
    return o;
}

// The OBUs of a low-overhead AV1 stream (each with its size field) cut
// into temporal units at their temporal delimiters, which are left out; the
// first sequence header for the av1C.
void SplitObus(const Bytes& stream, CodedSequence& s, Bytes& sequenceHeader)
{
    size_t at = 0;
    bool seenHeader = false, seenFrame = false;
    while (at < stream.size()) {
        const size_t start = at;
        const uint8_t header = stream[at++];
        const int type = (header >> 3) & 15;
        if ((header & 2) == 0) {
            throw std::runtime_error("an OBU without a size field");
        }
        at += (header >> 2) & 1; // the extension byte
        uint64_t size = 0;
        // The size is a leb128 number: seven bits a byte, lowest first, with the top bit set while
        // more follow. Bytes 0xAC 0x02 give 0x2C + (2 << 7) = 44 + 256 = 300.
        for (int shift = 0; at < stream.size(); shift += 7) {
            const uint8_t b = stream[at++];
            size |= uint64_t(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                break;
            }
        }
        if (size > stream.size() - at) {
            throw std::runtime_error("an OBU runs past the stream");
        }
        const Bytes obu(stream.begin() + long(start), stream.begin() + long(at + size));
        if (type == 2) { // temporal delimiter: a new temporal unit
            // samples and sync grow together, one entry per unit. The sync entry starts false and
            // is settled by the unit's first frame.
            s.samples.emplace_back();
            s.sync.push_back(false);
            seenHeader = seenFrame = false;
        } else if (!s.samples.empty()) {
            // OBUs ahead of the first temporal delimiter have no sample to go to and are dropped.
            if (type == 1) {
                seenHeader = true;
                if (sequenceHeader.empty()) {
                    sequenceHeader = obu;
                }
            }
            // The unit's first frame (6) or frame header (3): shown and of
            // type KEY_FRAME (show_existing_frame 0, frame_type 0, show_frame
            // 1) after a sequence header makes a sync sample.
            if ((type == 6 || type == 3) && size > 0 && !seenFrame) {
                seenFrame = true;
                // at still points to the first payload byte here, as it moves on only at the end
                // of the loop. A first byte of 0x10 passes the test; 0x30 has frame_type 1, an
                // inter frame, and fails.
                s.sync.back() = seenHeader && (stream[at] & 0xF0) == 0x10;
            }
            PutBytes(s.samples.back(), obu);
        }
        at += size;
    }
}

// ISO/IEC AV1 binding 2.3: marker and version 1, the sequence header's
// profile and first level (read where it has no timing information, else
// 31), 4:2:0 8-bit, and the sequence header as the configuration OBUs.
Bytes Av1C(const Bytes& sequenceHeader)
{
    // Steps over the OBU header, its extension byte if flagged, and the size field, so that p
    // points to the first payload byte.
    size_t at = 1 + ((sequenceHeader[0] >> 2) & 1);
    while (at < sequenceHeader.size() && (sequenceHeader[at] & 0x80) != 0) {
        ++at; // the size field
    }
    ++at;
    const uint8_t* p = sequenceHeader.data() + at;
    // Bits are numbered from the most significant one of the first byte, the order in which AV1
    // writes its fields.
    auto bit = [&](size_t n) { return (p[n / 8] >> (7 - n % 8)) & 1; };
    auto bits = [&](size_t from, size_t count) {
        uint32_t v = 0;
        for (size_t k = 0; k < count; ++k) {
            v = (v << 1) | bit(from + k);
        }
        return v;
    };
    const uint32_t profile = bits(0, 3);
    uint32_t level = 31;
    if (bit(4)) {
        level = bits(5, 5); // reduced_still_picture_header: seq_level_idx[0]
    } else if (!bit(5)) {
        // timing_info_present_flag 0: initial_display_delay_present_flag,
        // operating_points_cnt_minus_1(5), operating_point_idc[0](12), seq_level_idx[0](5)
        level = bits(6 + 1 + 5 + 12, 5);
    }
    // Profile 0 with level index 8 gives 0x08 as the second byte. In the third, 0x0C sets the two
    // chroma subsampling bits and leaves the high bit depth and monochrome bits clear.
    Bytes o = {0x81, uint8_t(profile << 5 | level), 0x0C, 0x00};
    PutBytes(o, sequenceHeader);
    return o;
}

// Each sample's place in presentation order: the order in which libavcodec
// gives the pictures back, each tagged with its sample's number.
std::vector<uint32_t> PresentationRanks(const CodedSequence& s)
{
    const AVCodec* codec = avcodec_find_decoder(s.codec == SequenceCodec::Hevc  ? AV_CODEC_ID_HEVC
                                                : s.codec == SequenceCodec::Avc ? AV_CODEC_ID_H264
                                                                                : AV_CODEC_ID_AV1);
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!context) {
        throw std::runtime_error("no decoder for the sequence");
    }
    context->thread_count = 1;
    // The context owns extradata and frees it with av_free, so it has to come from libavutil's
    // allocator. The zeroed padding is there because libavcodec's bit readers may read past the
    // end of the data.
    context->extradata = static_cast<uint8_t*>(av_mallocz(s.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, s.config.data(), s.config.size());
    context->extradata_size = int(s.config.size());
    std::vector<uint32_t> order;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool ok = avcodec_open2(context, codec, nullptr) >= 0;
    auto receive = [&] {
        while (avcodec_receive_frame(context, frame) >= 0) {
            order.push_back(uint32_t(frame->pts));
        }
    };
    // The loop takes one step more than there are samples: the last one sends a null packet, which
    // makes the decoder give out the pictures it still holds back for reordering.
    for (size_t i = 0; ok && i <= s.samples.size(); ++i) {
        if (i == s.samples.size()) {
            ok = avcodec_send_packet(context, nullptr) >= 0;
        } else {
            av_new_packet(packet, int(s.samples[i].size()));
            std::memcpy(packet->data, s.samples[i].data(), s.samples[i].size());
            // The sample's number travels as the timestamp and comes back on the decoded frame,
            // which is how receive learns which sample a picture came from.
            packet->pts = packet->dts = int64_t(i);
            ok = avcodec_send_packet(context, packet) >= 0;
            av_packet_unref(packet);
        }
        // Taking out all ready frames after each packet leaves the decoder free to accept the next
        // one.
        receive();
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    if (!ok || order.size() != s.samples.size()) {
        throw std::runtime_error("libavcodec did not decode the encoded sequence");
    }
    // Inverts the order. If pictures come out as samples 0, 2, 3, 1, the ranks are 0, 3, 1, 2:
    // sample 1 is decoded second but shown last. at() throws if a frame carries a number outside
    // the sequence.
    std::vector<uint32_t> rank(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
        rank.at(order[k]) = uint32_t(k);
    }
    return rank;
}

// Mixes the bits by shifts and multiplications that wrap modulo 2^32. It keeps no state, so the
// same input gives the same noise in each run.
uint32_t Hash(uint32_t v)
{
    v ^= v >> 16;
    v *= 0x7feb352d;
    v ^= v >> 15;
    v *= 0x846ca68b;
    return v ^ (v >> 16);
}

} // namespace

uint16_t SequenceSample(uint32_t frame, int plane, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                        bool texture)
{
    const uint32_t sx = plane == 0 ? 2 : 1, sy = plane == 0 ? 1 : 0; // chroma at half the motion
    // The picture is twice the plane's size and repeats. Adding width * 4, a multiple of its
    // period, before subtracting keeps the unsigned value from going below zero. For width 64,
    // frame 3 and x 0 in luma, mx = 256 - 6 = 250, and 250 % 128 = 122 is six columns left of the
    // start, wrapped round.
    const uint32_t mx = x + (width * 4 - (frame * sx) % (width * 4)), my = y + (height * 4 - (frame * sy) % (height * 4));
    uint16_t v = SyntheticSample(plane, mx % (width * 2), my % (height * 2), width * 2, height * 2, 8);
    if (texture) {
        // The noise runs from -20 to 20 and is constant over 2 x 2 blocks. Hashing the moved
        // coordinates instead of x and y makes the texture travel with the picture, so motion
        // prediction can follow it.
        const int noise = int(Hash((mx / 2) * 7919u + (my / 2) * 104729u + uint32_t(plane)) % 41) - 20;
        v = uint16_t(std::clamp(int(v) + noise, 0, 255));
    }
    return v;
}

CodedSequence EncodeSequence(const SequenceEncoding& e, const std::string& workDir)
{
    const std::string yuv = workDir + "/sequence.yuv", stream = workDir + "/sequence.es";
    {
        // The inner block ends the stream's life, so the file is flushed and closed before the
        // encoder opens it.
        std::ofstream out(yuv, std::ios::binary);
        Bytes row;
        for (uint32_t f = 0; f < e.frames; ++f) {
            for (int p = 0; p < 3; ++p) {
                // 4:2:0 chroma is rounded up for odd sizes: a width of 5 has 3 chroma columns.
                // SequenceSample gets the plane's own size, not the picture's.
                const uint32_t w = p ? (e.width + 1) / 2 : e.width, h = p ? (e.height + 1) / 2 : e.height;
                for (uint32_t y = 0; y < h; ++y) {
                    row.resize(w);
                    for (uint32_t x = 0; x < w; ++x) {
                        row[x] = uint8_t(SequenceSample(f, p, x, y, w, h, e.texture));
                    }
                    out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
                }
            }
        }
        if (!out) {
            throw std::runtime_error("can't write " + yuv);
        }
    }
    const std::string size = std::to_string(e.width) + "x" + std::to_string(e.height);
    // Equal keyint and min-keyint without scene cuts put the key frames at fixed distances,
    // whatever the picture holds, so that the sync samples can be foreseen from the options.
    const std::string gop = " --keyint " + std::to_string(e.keyint) + " --min-keyint " + std::to_string(e.keyint) +
                            " --no-scenecut --bframes " + std::to_string(e.bframes) + " --qp " + std::to_string(e.qp) +
                            " --preset " + e.preset + " --frames " + std::to_string(e.frames);
    // Only x265 and x264 take the shared options in gop. For AV1 the command repeats keyint, qp
    // and frames in ffmpeg's terms, and bframes and preset have no effect.
    const std::string command =
        e.codec == SequenceCodec::Hevc
            ? "x265 --log-level error --input " + yuv + " --input-res " + size + " --fps 25 --input-csp i420" + gop +
                  " --no-open-gop --no-info --output " + stream
        : e.codec == SequenceCodec::Avc
            ? "x264 --quiet --input-res " + size + " --fps 25" + gop + " --no-progress -o " + stream + " " + yuv
            : "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + size + " -r 25 -i " + yuv +
                  " -c:v libaom-av1 -cpu-used 8 -g " + std::to_string(e.keyint) + " -qp " + std::to_string(e.qp) +
                  " -frames:v " + std::to_string(e.frames) + " -f obu " + stream;
    // The encoder's own messages are discarded, so the exception carries the whole command for
    // running it again by hand.
    const int status = std::system((command + " > /dev/null 2>&1").c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("encoder failed: " + command);
    }
    const Bytes es = ReadBytes(stream);
    // Reached only after a successful encode; when the encoder fails, the throw above leaves its
    // files in workDir.
    std::remove(yuv.c_str());
    std::remove(stream.c_str());

    CodedSequence s;
    s.codec = e.codec;
    s.width = e.width;
    s.height = e.height;
    if (e.codec == SequenceCodec::Av1) {
        Bytes sequenceHeader;
        SplitObus(es, s, sequenceHeader);
        // An AV1 temporal unit holds exactly one shown frame, with any hidden ones it needs packed
        // into the same unit, so the number of units has to match the number of pictures.
        if (sequenceHeader.empty() || s.samples.size() != e.frames) {
            throw std::runtime_error("unexpected libaom output: " + std::to_string(s.samples.size()) + " units");
        }
        s.config = Av1C(sequenceHeader);
        // Has to follow the line that sets config, which PresentationRanks hands to the decoder as
        // extradata.
        s.rank = PresentationRanks(s);
        return s;
    }
    const std::vector<Bytes> units = AnnexBUnits(es);
    HevcPictures sets;
    Bytes sps, pps;
    for (const Bytes& nal : units) {
        bool vcl = false, begins = false, sync = false;
        if (e.codec == SequenceCodec::Hevc) {
            // The type is the six bits after the top one of the first header byte: 0x40 gives 32,
            // a VPS, and 0x26 gives 19, an IDR picture.
            const int type = (nal[0] >> 1) & 0x3F;
            // Only the first set of each kind is kept for the record; a repeated one matches no
            // branch, leaves vcl false and is dropped.
            if (type == 32 && sets.vps.empty()) {
                sets.vps = nal;
            } else if (type == 33 && sets.sps.empty()) {
                sets.sps = nal;
            } else if (type == 34 && sets.pps.empty()) {
                sets.pps = nal;
            } else if (type < 32) {
                vcl = true;
                begins = nal.size() > 2 && (nal[2] & 0x80) != 0; // first_slice_segment_in_pic_flag
                // Types 16 to 21 are the random access pictures (BLA, IDR and CRA), where decoding
                // can start.
                sync = type >= 16 && type <= 21;
            }
        } else {
            const int type = nal[0] & 0x1F;
            if (type == 7 && sps.empty()) {
                sps = nal;
            } else if (type == 8 && pps.empty()) {
                pps = nal;
            } else if (type == 1 || type == 5) {
                vcl = true;
                // The field is an Exp-Golomb number, in which 0 is coded as a single 1 bit. A set
                // top bit therefore means the slice starts at macroblock 0.
                begins = nal.size() > 1 && (nal[1] & 0x80) != 0; // first_mb_in_slice 0
                sync = type == 5;
            }
        }
        if (!vcl) {
            continue; // parameter sets go to the record; AUD and SEI are left out
        }
        // A picture may have several slices: the first opens a sample and decides its sync flag,
        // and the others are appended to it.
        if (begins || s.samples.empty()) {
            s.samples.emplace_back();
            s.sync.push_back(sync);
        }
        // A 4-byte length takes the place of the Annex B start code: a NAL unit of 300 bytes is
        // preceded by 00 00 01 2C.
        Put32(s.samples.back(), uint32_t(nal.size()));
        PutBytes(s.samples.back(), nal);
    }
    s.config = e.codec == SequenceCodec::Hevc ? BuildHvcC(sets) : AvcC(sps, pps);
    if (s.samples.size() != e.frames) {
        throw std::runtime_error("unexpected encoder output: " + std::to_string(s.samples.size()) + " pictures");
    }
    s.rank = PresentationRanks(s);
    return s;
}

std::vector<uint8_t> WriteSequence(const CodedSequence& s, const SequenceLayout& l)
{
    const size_t n = s.samples.size();
    // When durations are given there must be one for each sample, as at() throws on a shorter
    // list.
    auto duration = [&](size_t i) { return l.durations.empty() ? l.delta : l.durations.at(i); };
    // Decoding times, and composition times that put each sample at its
    // presentation rank's time.
    std::vector<int64_t> dts(n + 1, 0), presented(n, 0);
    // dts has one entry more than there are samples, so that dts[n] is the length of the whole
    // track.
    for (size_t i = 0; i < n; ++i) {
        dts[i + 1] = dts[i] + duration(i);
    }
    for (size_t i = 0; i < n; ++i) {
        presented[i] = dts[s.rank[i]];
    }
    int64_t shift = 0; // composition offsets of version 0 are not negative
    bool reordered = false;
    // With delta 1 and ranks 0, 3, 1, 2, the decoding times are 0, 1, 2, 3 and the presentation
    // times 0, 3, 1, 2. Samples 2 and 3 would be shown one tick before they are decoded, so shift
    // becomes 1 and the offsets written are 1, 3, 0, 0.
    for (size_t i = 0; i < n; ++i) {
        shift = std::max(shift, dts[i] - presented[i]);
        reordered = reordered || s.rank[i] != i;
    }
    // Version 1 offsets are signed, so the same example is stored unshifted as 0, 2, -1, -1.
    if (l.cttsVersion1) {
        shift = 0;
    }
    const uint64_t total = uint64_t(dts[n]);
    // Converts from the media's timescale to the movie's, rounding down: 10 ticks at 25 a second
    // are 240 at 600. Multiplying first keeps the fraction that dividing first would lose.
    const uint64_t movieDuration = total * l.movieTimescale / l.timescale;

    // Builds the whole 'moov' for samples starting at mdatStart. Its size must not depend on that
    // value, because it is first built with 0 just to be measured; the offset width therefore
    // follows l.co64 and not the size of the offsets.
    auto moov = [&](uint64_t mdatStart) {
        Bytes mvhd;
        Put32(mvhd, 0);
        Put32(mvhd, 0);
        Put32(mvhd, l.movieTimescale);
        Put32(mvhd, uint32_t(movieDuration));
        Put32(mvhd, 0x10000); // rate
        Put16(mvhd, 0x100);   // volume
        mvhd.resize(mvhd.size() + 10, 0);
        // The identity matrix: 0x10000 is 1.0 in 16.16 fixed point, and the last entry is 1.0 in
        // 2.30.
        for (int32_t m : {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000}) {
            Put32(mvhd, uint32_t(m));
        }
        mvhd.resize(mvhd.size() + 24, 0); // pre_defined
        Put32(mvhd, l.trackId + 1);      // next_track_ID

        Bytes tkhd;
        Put32(tkhd, 0);
        Put32(tkhd, 0);
        Put32(tkhd, l.trackId);
        Put32(tkhd, 0);
        Put32(tkhd, uint32_t(movieDuration));
        tkhd.resize(tkhd.size() + 16, 0); // reserved, layer, alternate_group, volume, reserved
        for (int32_t m : l.matrix) {
            Put32(tkhd, uint32_t(m));
        }
        // The track's size is 16.16 fixed point: a width of 640 is stored as 0x02800000.
        Put32(tkhd, s.width << 16);
        Put32(tkhd, s.height << 16);
        Bytes trak = FullBox("tkhd", 0, 3, tkhd);

        if (l.edits != SequenceLayout::Edits::None) {
            Bytes elst;
            const bool empty = l.edits == SequenceLayout::Edits::EmptyThenShift;
            Put32(elst, empty ? 2 : 1);
            if (empty) {
                Put32(elst, l.movieTimescale / 10); // a tenth of a second of nothing
                // A media time of -1 marks an empty edit, during which nothing is shown.
                Put32(elst, uint32_t(-1));
                Put32(elst, 0x10000);
            }
            Put32(elst, uint32_t(movieDuration));
            // This field counts in the media's timescale, while the edit's duration before it
            // counts in the movie's. Starting at shift cancels the delay that the composition
            // offsets add.
            Put32(elst, uint32_t(shift)); // the first frame's composition time
            Put32(elst, 0x10000);
            PutBytes(trak, Box("edts", FullBox("elst", 0, 0, elst)));
        }

        Bytes mdhd;
        Put32(mdhd, 0);
        Put32(mdhd, 0);
        Put32(mdhd, l.timescale);
        Put32(mdhd, uint32_t(total));
        Put16(mdhd, 0x55C4); // language 'und'
        Put16(mdhd, 0);
        Bytes hdlr;
        Put32(hdlr, 0);
        PutType(hdlr, l.handler);
        hdlr.resize(hdlr.size() + 12, 0);
        PutBytes(hdlr, {'V', 'e', 'l', 'k', 'o', 'r', 0});

        // The sample entry: VisualSampleEntry, the record, and a colour box.
        Bytes entry(6, 0);
        Put16(entry, 1); // data_reference_index
        entry.resize(entry.size() + 16, 0);
        Put16(entry, s.width);
        Put16(entry, s.height);
        Put32(entry, 0x00480000); // 72 dpi
        Put32(entry, 0x00480000);
        Put32(entry, 0);
        Put16(entry, 1); // frame_count
        entry.resize(entry.size() + 32, 0);
        Put16(entry, 0x18); // depth
        Put16(entry, 0xFFFF);
        PutBytes(entry, Box(s.codec == SequenceCodec::Hevc ? "hvcC" : s.codec == SequenceCodec::Avc ? "avcC" : "av1C",
                            s.config));
        if (l.nclx) {
            PutBytes(entry, NclxBox(1, 1, 1, false));
        }
        // The override changes only the entry's type; the configuration box inside still follows
        // the codec.
        const std::string type = !l.sampleEntry.empty()             ? l.sampleEntry
                                 : s.codec == SequenceCodec::Hevc ? "hvc1"
                                 : s.codec == SequenceCodec::Avc  ? "avc1"
                                                                  : "av01";
        Bytes stsd;
        Put32(stsd, 1);
        PutBytes(stsd, Box(type.c_str(), entry));
        Bytes stbl = FullBox("stsd", 0, 0, stsd);

        Bytes stts;
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        // Run-length coding of the durations: 1, 1, 2 becomes the pairs (2, 1) and (1, 2), each a
        // count and a duration.
        for (size_t i = 0; i < n; ++i) {
            if (!runs.empty() && runs.back().second == duration(i)) {
                ++runs.back().first;
            } else {
                runs.emplace_back(1, duration(i));
            }
        }
        Put32(stts, uint32_t(runs.size()));
        for (const auto& r : runs) {
            Put32(stts, r.first);
            Put32(stts, r.second);
        }
        PutBytes(stbl, FullBox("stts", 0, 0, stts));
        if (reordered) {
            Bytes ctts;
            Put32(ctts, uint32_t(n));
            for (size_t i = 0; i < n; ++i) {
                Put32(ctts, 1);
                // A negative offset is stored as its two's complement, which version 1 readers
                // take back as signed.
                Put32(ctts, uint32_t(presented[i] + shift - dts[i]));
            }
            PutBytes(stbl, FullBox("ctts", l.cttsVersion1 ? 1 : 0, 0, ctts));
        }
        // Without an 'stss' box each sample counts as a sync sample, so the box is needed only if
        // one of them is not. Its sample numbers start at 1.
        if (l.writeStss && std::find(s.sync.begin(), s.sync.end(), false) != s.sync.end()) {
            Bytes stss;
            Put32(stss, uint32_t(std::count(s.sync.begin(), s.sync.end(), true)));
            for (size_t i = 0; i < n; ++i) {
                if (s.sync[i]) {
                    Put32(stss, uint32_t(i + 1));
                }
            }
            PutBytes(stbl, FullBox("stss", 0, 0, stss));
        }
        // 0 puts all samples into one chunk; the minimum of 1 keeps the divisions below valid for
        // an empty sequence.
        const size_t perChunk = l.samplesPerChunk == 0 ? std::max<size_t>(n, 1) : l.samplesPerChunk;
        const size_t chunks = (n + perChunk - 1) / perChunk;
        Bytes stsc;
        const size_t lastRun = n % perChunk;
        // Ten samples in chunks of four make three chunks, the last with two samples, and the
        // entries (1, 4, 1) and (3, 2, 1): first chunk, samples per chunk, description index.
        // Three samples in chunks of four need just one entry, holding 3.
        Put32(stsc, lastRun != 0 && chunks > 1 ? 2 : 1);
        Put32(stsc, 1);
        Put32(stsc, uint32_t(lastRun != 0 && chunks == 1 ? lastRun : perChunk));
        Put32(stsc, 1);
        if (lastRun != 0 && chunks > 1) {
            Put32(stsc, uint32_t(chunks));
            Put32(stsc, uint32_t(lastRun));
            Put32(stsc, 1);
        }
        PutBytes(stbl, FullBox("stsc", 0, 0, stsc));
        Bytes stsz;
        if (l.stz2) {
            Put32(stsz, 16); // reserved, field_size
            Put32(stsz, uint32_t(n));
            for (const Bytes& sample : s.samples) {
                if (sample.size() > 0xFFFF) {
                    throw std::runtime_error("a sample too large for 16-bit 'stz2' sizes");
                }
                Put16(stsz, uint32_t(sample.size()));
            }
        } else {
            // A common sample size of 0 tells the reader that a table of single sizes follows.
            Put32(stsz, 0);
            Put32(stsz, uint32_t(n));
            for (const Bytes& sample : s.samples) {
                Put32(stsz, uint32_t(sample.size()));
            }
        }
        PutBytes(stbl, FullBox(l.stz2 ? "stz2" : "stsz", 0, 0, stsz));
        Bytes co;
        Put32(co, uint32_t(chunks));
        uint64_t at = mdatStart;
        // The samples lie back to back in 'mdat' in decoding order, so a chunk's offset is
        // mdatStart plus the sizes of the samples before it.
        for (size_t i = 0; i < n; ++i) {
            if (i % perChunk == 0) {
                l.co64 ? Put64(co, at) : Put32(co, uint32_t(at));
            }
            at += s.samples[i].size();
        }
        PutBytes(stbl, FullBox(l.co64 ? "co64" : "stco", 0, 0, co));

        Bytes dref;
        Put32(dref, 1);
        // Flag 1 on the 'url ' entry says the media is in this same file, so no address follows.
        PutBytes(dref, FullBox("url ", 0, 1, {}));
        Bytes vmhd(8, 0);
        Bytes minf = FullBox("vmhd", 0, 1, vmhd);
        PutBytes(minf, Box("dinf", FullBox("dref", 0, 0, dref)));
        PutBytes(minf, Box("stbl", stbl));
        Bytes mdia = FullBox("mdhd", 0, 0, mdhd);
        PutBytes(mdia, FullBox("hdlr", 0, 0, hdlr));
        PutBytes(mdia, Box("minf", minf));
        PutBytes(trak, Box("mdia", mdia));
        Bytes out = FullBox("mvhd", 0, 0, mvhd);
        PutBytes(out, Box("trak", trak));
        return Box("moov", out);
    };

    // A 'meta' box whose primary item is the first sample, a still image.
    auto meta = [&](uint64_t mdatStart) {
        // An empty result adds nothing to the file or to the sizes that the offsets are worked out
        // from.
        if (!l.withImage) {
            return Bytes();
        }
        if (s.codec != SequenceCodec::Hevc) {
            throw std::runtime_error("the cover image of this writer is HEVC-coded");
        }
        Bytes hdlr;
        Put32(hdlr, 0);
        PutType(hdlr, "pict");
        hdlr.resize(hdlr.size() + 13, 0);
        Bytes pitm;
        Put16(pitm, 1);
        Bytes infe;
        Put16(infe, 1);
        Put16(infe, 0);
        PutType(infe, "hvc1");
        Put8(infe, 0);
        Bytes iinf;
        Put16(iinf, 1);
        PutBytes(iinf, FullBox("infe", 2, 0, infe));
        Bytes iloc;
        Put8(iloc, 0x44); // 4-byte offsets and lengths
        Put8(iloc, 0);
        Put16(iloc, 1);
        Put16(iloc, 1); // item 1
        Put16(iloc, 0); // data_reference_index
        Put16(iloc, 1);
        // The item's single extent covers the track's first sample, so image and video share the
        // same bytes and nothing is stored twice.
        Put32(iloc, uint32_t(mdatStart));
        Put32(iloc, uint32_t(s.samples[0].size()));
        // The order matters: 'ipma' refers to properties by their position in 'ipco', counted from
        // 1. 'hvcC' is therefore 1, written with the essential bit as 0x81, and the picture size
        // is 2.
        Bytes ipco = Box("hvcC", s.config);
        PutBytes(ipco, IspeBox(s.width, s.height));
        Bytes ipma;
        Put32(ipma, 1);
        Put16(ipma, 1);
        Put8(ipma, 2);
        Put8(ipma, 0x81); // hvcC, essential
        Put8(ipma, 0x02);
        Bytes iprp = Box("ipco", ipco);
        PutBytes(iprp, FullBox("ipma", 0, 0, ipma));
        Bytes m = FullBox("hdlr", 0, 0, hdlr);
        PutBytes(m, FullBox("pitm", 0, 0, pitm));
        PutBytes(m, FullBox("iinf", 0, 0, iinf));
        PutBytes(m, FullBox("iloc", 0, 0, iloc));
        PutBytes(m, Box("iprp", iprp));
        return FullBox("meta", 0, 0, m);
    };

    Bytes ftyp;
    PutType(ftyp, l.majorBrand);
    Put32(ftyp, 0);
    PutType(ftyp, "msf1");
    PutType(ftyp, "iso8");
    PutType(ftyp, s.codec == SequenceCodec::Hevc ? "hevc" : s.codec == SequenceCodec::Avc ? "avc1" : "av01");
    if (l.withImage) {
        PutType(ftyp, "mif1");
        PutType(ftyp, "heic");
    }
    ftyp = Box("ftyp", ftyp);
    // Twice: the second time with the offsets the first one's sizes give.
    const uint64_t start = ftyp.size() + meta(0).size() + moov(0).size() + 8;
    // The boxes must follow in the order that start adds up. The 8 in that sum is the size and
    // type at the head of 'mdat', which makes start the position of the first sample's first byte.
    Bytes file = ftyp;
    PutBytes(file, meta(start));
    PutBytes(file, moov(start));
    Bytes mdat;
    for (const Bytes& sample : s.samples) {
        PutBytes(mdat, sample);
    }
    PutBytes(file, Box("mdat", mdat));
    return file;
}

std::vector<std::string> FfmpegFrames(const std::string& path, size_t frameBytes)
{
    // Passthrough stops ffmpeg from repeating or dropping frames to even out the rate, so the
    // result has one frame for each one it decodes.
    const RunResult r = RunShell("ffmpeg -v error -i " + Quote(path) +
                                 " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -");
    std::vector<std::string> frames;
    // A failed run gives an empty list, and an incomplete frame at the end is left out. frameBytes
    // must not be 0, or at would never advance.
    for (size_t at = 0; r.status == 0 && at + frameBytes <= r.out.size(); at += frameBytes) {
        frames.push_back(r.out.substr(at, frameBytes));
    }
    return frames;
}

std::vector<std::string> Y4MFrames(const std::string& y4m, size_t frameBytes, std::string* header)
{
    std::vector<std::string> frames;
    size_t at = y4m.find('\n');
    if (header) {
        *header = y4m.substr(0, at);
    }
    // Without a newline there is no frame data and the list stays empty. Each step passes the 6
    // bytes of "FRAME\n" and the samples: after a 10-byte header, frames of 6 bytes start at 10
    // and 22.
    for (at = at == std::string::npos ? y4m.size() : at + 1; at < y4m.size(); at += 6 + frameBytes) {
        // The marker must be exactly this, so a frame header with parameters throws. A match also
        // proves that 6 bytes are left, which keeps the subtraction after it from wrapping.
        if (y4m.compare(at, 6, "FRAME\n") != 0 || y4m.size() - at - 6 < frameBytes) {
            throw std::runtime_error("no whole frame at byte " + std::to_string(at) + " of the YUV4MPEG2 stream");
        }
        frames.push_back(y4m.substr(at + 6, frameBytes));
    }
    return frames;
}

} // namespace VelkorTest

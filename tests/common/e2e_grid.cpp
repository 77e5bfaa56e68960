/*
 * Builds HEVC input for grid decoding and checks the decoded frames against reference pictures. It
 * starts from EncodedTiles, whose parameter sets and slices are NAL units without framing. The
 * sets become either an hvcC record or Annex B extradata, the slices are framed to match, and the
 * results are wrapped as a codec format and packets. With length prefixes, the record and the
 * slices must be given the same length size. For the reference, one tile goes through libavcodec
 * as a stream of its own, and the frames are then compared sample by sample within a rectangle.
 */
#include "e2e_grid.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include "Proc/Interfaces/Blob.h"

namespace VelkorTest {

using Velkor::SP;

void AVFrameDeleter::operator()(AVFrame* frame) const
{
    // Takes the address of the parameter, so what gets cleared is this local copy.
    av_frame_free(&frame);
}

namespace {

// Reads an RBSP (emulation prevention bytes removed on the fly).
class RbspReader {
public:
    // Copies the unit from `start` on and leaves out each 3 that follows two zeros: 00 00 03 01
    // becomes 00 00 01. The zero count restarts after a dropped byte, so 00 00 03 00 00 03 loses
    // both of its 3s.
    explicit RbspReader(const std::vector<uint8_t>& nal, size_t start)
    {
        int zeros = 0;
        for (size_t i = start; i < nal.size(); ++i) {
            if (zeros >= 2 && nal[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = nal[i] == 0 ? zeros + 1 : 0;
            m_bytes.push_back(nal[i]);
        }
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    // Reads from the high bit down: position 10 is byte 1, shifted right by 5. The range check
    // here also covers the other readers, since they fetch their bits through this method.
    unsigned Bit()
    {
        if (m_pos >= m_bytes.size() * 8) {
            throw std::runtime_error("SPS too short");
        }
        const unsigned bit = (m_bytes[m_pos / 8] >> (7 - m_pos % 8)) & 1;
        ++m_pos;
        return bit;
    }
    uint32_t Bits(unsigned n)
    {
        uint32_t v = 0;
        while (n--) {
            v = (v << 1) | Bit();
        }
        return v;
    }
    // Moves without a check; a skip past the end shows up as an exception at the next Bit().
    void Skip(unsigned n) { m_pos += n; }
    // Counts the zeros before the first 1, then reads that many more bits. For 00101 there are 2
    // zeros, so the value is (4 - 1) + 1 = 4. The limit of 31 zeros keeps the shift and the sum
    // within 32 bits.
    uint32_t Ue()
    {
        unsigned zeros = 0;
        while (Bit() == 0) {
            if (++zeros > 31) {
                throw std::runtime_error("bad Exp-Golomb code");
            }
        }
        return ((1u << zeros) - 1) + Bits(zeros);
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_pos = 0;
};

void PutStartCode4(std::vector<uint8_t>& out)
{
    out.insert(out.end(), {0, 0, 0, 1});
}

// Writes one hvcC array that holds a single unit. For a VPS (type 32) the first byte is 0xA0. The
// length field has 16 bits, so the unit must be shorter than 65536 bytes.
void PutArray(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& nal)
{
    out.push_back(static_cast<uint8_t>(0x80 | type)); // array_completeness 1, NAL_unit_type
    out.push_back(0);
    out.push_back(1); // numNalus
    out.push_back(static_cast<uint8_t>(nal.size() >> 8));
    out.push_back(static_cast<uint8_t>(nal.size()));
    out.insert(out.end(), nal.begin(), nal.end());
}

} // namespace

// The fields have variable length and no markers, so they must be read strictly in this order,
// including those whose values are not kept. The width and height are the coded ones; the
// conformance window is not subtracted.
SpsSummary ParseSps(const std::vector<uint8_t>& sps)
{
    RbspReader r(sps, 2); // after nal_unit_header()
    SpsSummary s;
    r.Skip(4);                                  // sps_video_parameter_set_id u(4)
    s.maxSubLayersMinus1 = r.Bits(3);           // sps_max_sub_layers_minus1 u(3)
    s.temporalIdNesting = r.Bit() != 0;         // sps_temporal_id_nesting_flag u(1)
    // Must come before the copy below, which takes bytes 1 to 12 straight from the buffer and
    // bypasses the check in Bit(). Byte 0 holds the 4 + 3 + 1 bits read so far.
    if (r.Bytes().size() < 13) {
        throw std::runtime_error("SPS too short");
    }
    // profile_tier_level(1, sps_max_sub_layers_minus1), 7.3.3: the general
    // part is 96 bits, byte aligned at this point.
    s.generalProfileTierLevel.assign(r.Bytes().begin() + 1, r.Bytes().begin() + 13);
    r.Skip(96);
    std::vector<unsigned> profilePresent(s.maxSubLayersMinus1), levelPresent(s.maxSubLayersMinus1);
    // The flags of all sub-layers come first and their data after, so the flags have to be stored
    // until the second loop.
    for (unsigned i = 0; i < s.maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.Bit(); // sub_layer_profile_present_flag
        levelPresent[i] = r.Bit();   // sub_layer_level_present_flag
    }
    if (s.maxSubLayersMinus1 > 0) {
        // Pads the flags to eight pairs: with 2 sub-layers, 4 flag bits and 12 reserved bits make
        // 16.
        r.Skip(2 * (8 - s.maxSubLayersMinus1)); // reserved_zero_2bits
    }
    for (unsigned i = 0; i < s.maxSubLayersMinus1; ++i) {
        r.Skip(profilePresent[i] ? 88 : 0);
        r.Skip(levelPresent[i] ? 8 : 0);
    }
    r.Ue();                      // sps_seq_parameter_set_id ue(v)
    s.chromaFormatIdc = r.Ue();  // chroma_format_idc ue(v)
    if (s.chromaFormatIdc == 3) {
        r.Skip(1);               // separate_colour_plane_flag u(1)
    }
    s.width = r.Ue();            // pic_width_in_luma_samples ue(v)
    s.height = r.Ue();           // pic_height_in_luma_samples ue(v)
    // The four offsets are read and dropped, just to reach the bit depths behind them.
    if (r.Bit()) {               // conformance_window_flag u(1)
        r.Ue();
        r.Ue();
        r.Ue();
        r.Ue();
    }
    s.bitDepthLumaMinus8 = r.Ue();   // bit_depth_luma_minus8 ue(v)
    s.bitDepthChromaMinus8 = r.Ue(); // bit_depth_chroma_minus8 ue(v)
    return s;
}

std::vector<uint8_t> BuildHvcC(const EncodedTiles& tiles, unsigned lengthSize)
{
    // The record stores the length size minus one in two bits, and HEVC allows the values 0, 1 and
    // 3 there, hence no size of 3.
    if (lengthSize < 1 || lengthSize > 4 || lengthSize == 3) {
        throw std::runtime_error("hvcC length size must be 1, 2 or 4");
    }
    // Profile, chroma format and bit depths are taken from the SPS itself, so the record cannot
    // contradict the parameter sets it carries. For 10-bit 4:2:0 the chroma byte is 0xFD and both
    // depth bytes are 0xFA.
    const SpsSummary sps = ParseSps(tiles.sps);
    std::vector<uint8_t> out;
    out.push_back(1); // configurationVersion
    // general_profile_space .. general_level_idc, as in the SPS
    out.insert(out.end(), sps.generalProfileTierLevel.begin(), sps.generalProfileTierLevel.end());
    out.push_back(0xF0); // reserved 1111, min_spatial_segmentation_idc 0
    out.push_back(0x00);
    out.push_back(0xFC);                                                    // reserved, parallelismType 0
    out.push_back(static_cast<uint8_t>(0xFC | sps.chromaFormatIdc));        // reserved, chromaFormat
    out.push_back(static_cast<uint8_t>(0xF8 | sps.bitDepthLumaMinus8));     // reserved, bitDepthLumaMinus8
    out.push_back(static_cast<uint8_t>(0xF8 | sps.bitDepthChromaMinus8));   // reserved, bitDepthChromaMinus8
    out.push_back(0); // avgFrameRate
    out.push_back(0);
    // constantFrameRate 0, numTemporalLayers, temporalIdNested, lengthSizeMinusOne
    out.push_back(static_cast<uint8_t>(((sps.maxSubLayersMinus1 + 1) << 3) | (sps.temporalIdNesting ? 4 : 0) |
                                       (lengthSize - 1)));
    out.push_back(3); // numOfArrays
    PutArray(out, 32, tiles.vps);
    PutArray(out, 33, tiles.sps);
    PutArray(out, 34, tiles.pps);
    return out;
}

// The order matters: an SPS refers to a VPS and a PPS to an SPS.
std::vector<uint8_t> AnnexBParameterSets(const EncodedTiles& tiles)
{
    std::vector<uint8_t> out;
    for (const auto* nal : {&tiles.vps, &tiles.sps, &tiles.pps}) {
        PutStartCode4(out);
        out.insert(out.end(), nal->begin(), nal->end());
    }
    return out;
}

std::vector<uint8_t> LengthPrefixedGrid(const std::vector<std::vector<uint8_t>>& slices, unsigned lengthSize)
{
    std::vector<uint8_t> out;
    for (const auto& slice : slices) {
        // With a length size of 2, a slice of 65536 bytes gives 65536 >> 16 = 1 and is refused,
        // while 65535 still fits.
        if (lengthSize < 4 && slice.size() >> (8 * lengthSize) != 0) {
            throw std::runtime_error("slice too long for the length field");
        }
        // Writes the length with the high byte first: 300 bytes with a length size of 2 give 01
        // 2C.
        for (unsigned i = lengthSize; i-- > 0;) {
            out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(slice.size()) >> (8 * i)));
        }
        out.insert(out.end(), slice.begin(), slice.end());
    }
    return out;
}

std::vector<uint8_t> AnnexBGrid(const EncodedTiles& tiles, const std::vector<std::vector<uint8_t>>& slices,
                                bool withParameterSets)
{
    std::vector<uint8_t> out = withParameterSets ? AnnexBParameterSets(tiles) : std::vector<uint8_t>();
    for (size_t i = 0; i < slices.size(); ++i) {
        // Even slices get a four-byte start code and odd ones a three-byte one, so one packet of
        // two or more slices puts both forms before the parser.
        if (i % 2 == 0) {
            PutStartCode4(out);
        } else {
            out.insert(out.end(), {0, 0, 1});
        }
        out.insert(out.end(), slices[i].begin(), slices[i].end());
    }
    return out;
}

std::vector<uint8_t> TileAnnexBStream(const EncodedTiles& tiles, size_t tile)
{
    std::vector<uint8_t> out = AnnexBParameterSets(tiles);
    PutStartCode4(out);
    // at() makes a tile number out of range throw std::out_of_range.
    out.insert(out.end(), tiles.slices.at(tile).begin(), tiles.slices.at(tile).end());
    return out;
}

std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& stream)
{
    // Start of each unit's payload, found from 00 00 01.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            // Together with the loop's ++i this moves on to the first payload byte.
            i += 2;
        }
    }
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        // In 00 00 00 01 AA 00 00 00 01 BB the payloads start at 4 and 9. The first end is 9 - 3 =
        // 6, and dropping the zero at 5 leaves just AA. A unit cannot end in a zero byte of its
        // own, so no payload is lost, and the first condition stops the loop at an empty unit.
        while (end > starts[k] && stream[end - 1] == 0) { // the zero of a four-byte start code
            --end;
        }
        units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                           stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return units;
}

SP<Velkor::Proc::IDataPacket> MakePacket(const std::vector<uint8_t>& bytes, int64_t pts, int64_t dts,
                                         int64_t duration)
{
    AVPacket* packet = Velkor::Proc::CreatePacket(bytes.size());
    if (!packet) {
        throw std::runtime_error("cannot allocate a packet");
    }
    // memcpy must not be given a null pointer even for zero bytes, and data() of an empty vector
    // may be null.
    if (!bytes.empty()) {
        std::memcpy(packet->data, bytes.data(), bytes.size());
    }
    return Velkor::Proc::DataPacketFF::Create(packet, Velkor::MEDIA_TYPE_VIDEO, pts, dts, duration);
}

SP<Velkor::Conf::FormatCodecVideo> MakeFormat(uint32_t width, uint32_t height, uint32_t tileWidth,
                                              uint32_t tileHeight, const std::vector<uint8_t>& extradata,
                                              Velkor::Ratio fps)
{
    auto format = Velkor::Conf::FormatCodecVideo::Create(Velkor::Conf::IFormatCodecVideo::CODEC_ID_HEVC);
    format->InitByPixelAspect(width, height, 1, 1);
    format->GetProperties().SetChildT(Velkor::Conf::TAG_FPS, fps);
    // A tile width of 0 means no grid: neither tag is set, whatever the tile height is.
    if (tileWidth != 0) {
        format->GetCodecProperties().SetChildT(Velkor::Conf::TAG_HEIF_GRID_WIDTH, static_cast<long long>(tileWidth));
        format->GetCodecProperties().SetChildT(Velkor::Conf::TAG_HEIF_GRID_HEIGHT,
                                               static_cast<long long>(tileHeight));
    }
    if (!extradata.empty()) {
        format->SetExtradata(Velkor::BlobFF::Create(extradata.data(), extradata.size()));
    }
    return format;
}

AVFramePtr DecodeWithLibavcodec(const std::vector<uint8_t>& stream)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!codec) {
        throw std::runtime_error("no HEVC decoder in libavcodec");
    }
    // Context and Packet free their objects when the function is left, so the throws below need no
    // clean-up code.
    struct Context {
        AVCodecContext* c;
        ~Context() { avcodec_free_context(&c); }
    } ctx{avcodec_alloc_context3(codec)};
    struct Packet {
        AVPacket* p;
        ~Packet() { av_packet_free(&p); }
    } pkt{av_packet_alloc()};
    AVFramePtr frame(av_frame_alloc());
    if (!ctx.c || !pkt.p || !frame) {
        throw std::runtime_error("out of memory");
    }
    ctx.c->thread_count = 1;
    // av_new_packet adds the zeroed padding behind the data that libavcodec requires, since its
    // readers may run past the end.
    if (avcodec_open2(ctx.c, codec, nullptr) < 0 || av_new_packet(pkt.p, static_cast<int>(stream.size())) < 0) {
        throw std::runtime_error("cannot open the HEVC decoder");
    }
    std::memcpy(pkt.p->data, stream.data(), stream.size());
    // The null packet starts draining. Without it the decoder could hold back the single picture
    // and ask for more input instead of returning a frame.
    if (avcodec_send_packet(ctx.c, pkt.p) < 0 || avcodec_send_packet(ctx.c, nullptr) < 0 ||
        avcodec_receive_frame(ctx.c, frame.get()) < 0) {
        throw std::runtime_error("libavcodec cannot decode the tile");
    }
    return frame;
}

namespace {

struct PlaneRect {
    int x, y, w, h;
};

PlaneRect ChromaRect(const AVPixFmtDescriptor* desc, int plane, int x, int y, int w, int h)
{
    if (plane == 0) {
        return {x, y, w, h};
    }
    // With 4:2:0 both shifts are 1. A width of 5 gives -((-5) >> 1) = 3, where a plain 5 >> 1
    // would miss the last chroma column.
    const int sx = desc->log2_chroma_w, sy = desc->log2_chroma_h;
    // Cells start at multiples of the (even) tile size, so start >> s is exact;
    // sizes round up as plane sizes do.
    return {x >> sx, y >> sy, -((-w) >> sx), -((-h) >> sy)};
}

int PlaneCount(const AVPixFmtDescriptor* desc)
{
    return desc->nb_components; // planar formats without alpha: one plane per component
}

uint32_t Sample(const AVFrame& f, int plane, int x, int y, int bytes)
{
    // linesize counts bytes and may exceed the visible row, so y is scaled by it and x by the
    // sample size. Two-byte samples are put together low byte first.
    const uint8_t* p = f.data[plane] + static_cast<ptrdiff_t>(y) * f.linesize[plane] + x * bytes;
    return bytes == 2 ? static_cast<uint32_t>(p[0] | (p[1] << 8)) : p[0];
}

} // namespace

size_t CountMismatches(const AVFrame& actual, const AVFrame& expected, int x, int y, int width, int height, int ex,
                       int ey, std::string* firstMismatch)
{
    // With different formats the planes would differ in size or sample width, and a comparison
    // would mean nothing.
    if (actual.format != expected.format) {
        throw std::runtime_error("pixel formats differ");
    }
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(actual.format));
    const int bytes = desc->comp[0].depth > 8 ? 2 : 1;
    size_t count = 0;
    for (int plane = 0; plane < PlaneCount(desc); ++plane) {
        // Both rectangles have the same size and differ just in origin, so the loops below can
        // take their limits from `a`.
        const PlaneRect a = ChromaRect(desc, plane, x, y, width, height);
        const PlaneRect e = ChromaRect(desc, plane, ex, ey, width, height);
        for (int j = 0; j < a.h; ++j) {
            for (int i = 0; i < a.w; ++i) {
                const uint32_t va = Sample(actual, plane, a.x + i, a.y + j, bytes);
                const uint32_t ve = Sample(expected, plane, e.x + i, e.y + j, bytes);
                if (va != ve) {
                    // Describes the first difference in plane, row and column order, at the
                    // plane's own coordinates in `actual`. The string stays untouched when all
                    // samples match.
                    if (count == 0 && firstMismatch) {
                        *firstMismatch = "plane " + std::to_string(plane) + " at (" + std::to_string(a.x + i) + "," +
                                         std::to_string(a.y + j) + "): " + std::to_string(va) + " instead of " +
                                         std::to_string(ve);
                    }
                    ++count;
                }
            }
        }
    }
    return count;
}

size_t CountNonBlack(const AVFrame& frame, int x, int y, int width, int height)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
    const int depth = desc->comp[0].depth;
    const int bytes = depth > 8 ? 2 : 1;
    size_t count = 0;
    for (int plane = 0; plane < PlaneCount(desc); ++plane) {
        // Black in limited range: 16 for luma and 128 for chroma, scaled to the bit depth. At 10
        // bits that is 64 and 512.
        const uint32_t black = (plane == 0 ? 16u : 128u) << (depth - 8);
        const PlaneRect r = ChromaRect(desc, plane, x, y, width, height);
        for (int j = 0; j < r.h; ++j) {
            for (int i = 0; i < r.w; ++i) {
                // The comparison adds 0 or 1, so the result counts samples over all planes, not
                // pixels.
                count += Sample(frame, plane, r.x + i, r.y + j, bytes) != black;
            }
        }
    }
    return count;
}

} // namespace VelkorTest

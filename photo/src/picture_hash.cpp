/*
 * Reads the picture hash an encoder stored beside a coded picture and recomputes it from the
 * decoded frame. FindPictureHash splits the coded data into NAL units, strips the emulation bytes
 * of suffix SEI units and has ReadHashSei parse them. Its result goes to MatchesPictureHash, which
 * computes a hash of the same kind over the frame's planes and compares the two. Kind NONE travels
 * along this path as "nothing to check" and matches any frame. ConformanceWindowCrops reads a
 * stream's SPS separately, to tell whether such a comparison can be made at all.
 */
#include "picture_hash.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

#include "Core/BitIO.h"
#include "Core/Exception.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

// Values of nal_unit_type and, for 132, of the SEI payload type. Prefix SEI units have another
// type and are not searched.
constexpr int NAL_SPS = 33;
constexpr int NAL_SUFFIX_SEI = 40;
constexpr unsigned SEI_DECODED_PICTURE_HASH = 132;

// The type is the six bits after the top bit of the first header byte: 0x50 >> 1 gives 40, a
// suffix SEI. A unit too short for its two-byte header gives -1, which equals none of the
// constants above.
int NalType(const std::pair<const uint8_t*, size_t>& nalu) { return nalu.second < 2 ? -1 : (nalu.first[0] >> 1) & 0x3F; }

// The decoded picture hash of one SEI RBSP (ITU-T H.265 7.3.5, D.2.20), if
// it holds one.
bool ReadHashSei(const std::vector<uint8_t>& rbsp, PictureHash& hash)
{
    size_t pos = 2; // the NAL unit header
    // sei_message()s until the rbsp trailing bits.
    while (pos + 2 <= rbsp.size() && rbsp[pos] != 0x80) {
        // Type and size are each coded as a run of 0xFF bytes worth 255 apiece, then one last byte
        // below 0xFF: FF 05 means 260. Running out of data within either one ends the parse.
        unsigned type = 0, size = 0;
        while (pos < rbsp.size() && rbsp[pos] == 0xFF) {
            type += 255;
            ++pos;
        }
        if (pos >= rbsp.size()) {
            return false;
        }
        type += rbsp[pos++];
        while (pos < rbsp.size() && rbsp[pos] == 0xFF) {
            size += 255;
            ++pos;
        }
        if (pos >= rbsp.size()) {
            return false;
        }
        size += rbsp[pos++];
        // Compared with what is left, not as pos + size; pos is at most rbsp.size() here, so the
        // subtraction cannot wrap.
        if (size > rbsp.size() - pos) {
            return false;
        }
        if (type == SEI_DECODED_PICTURE_HASH && size >= 1) {
            const uint8_t* p = &rbsp[pos];
            const int kind = p[0]; // hash_type
            // Bytes per component: 16 for MD5, 2 for CRC, 4 for checksum. 0 marks an unknown hash
            // type, which is refused before it could become a divisor below.
            const size_t per = kind == 0 ? 16 : kind == 1 ? 2 : kind == 2 ? 4 : 0;
            if (per == 0 || size < 1 + per) {
                return false;
            }
            // One component per size of a component's hash that the payload
            // holds (1 for 4:0:0, 3 otherwise).
            const size_t components = std::min<size_t>(3, (size - 1) / per);
            hash.kind = PictureHash::Kind(kind);
            for (size_t c = 0; c < components; ++c) {
                const uint8_t* h = p + 1 + c * per;
                if (kind == 0) {
                    std::memcpy(hash.md5[c], h, 16);
                } else {
                    // CRCs and checksums are stored high byte first: 12 34 becomes 0x1234.
                    uint32_t v = 0;
                    for (size_t i = 0; i < per; ++i) {
                        v = (v << 8) | h[i];
                    }
                    hash.value[c] = v;
                }
            }
            return true;
        }
        // Any other message is stepped over whole, and the next one starts right behind it.
        pos += size;
    }
    return false;
}

// A view into an AVFrame's buffers that owns nothing, so the frame must outlive it. Width and
// height count samples, while stride counts bytes and is signed, as linesize may be negative.
struct Plane {
    const uint8_t* data;
    ptrdiff_t stride;
    uint32_t width, height;
};

// The components of the frame, and their bit depth.
std::vector<Plane> Planes(const AVFrame* frame, int& bitDepth)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
    // Big-endian formats are refused because Sample puts two-byte samples together low byte first.
    // The depth of component 0 then stands for all of them.
    if (desc == nullptr || (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BE)) != 0 ||
        desc->comp[0].depth < 8 || desc->comp[0].depth > 16 || frame->width <= 0 || frame->height <= 0) {
        VELKOR_THROW_KIND(ErrorKind::Unsupported, "Unsupported picture for its hash");
    }
    bitDepth = desc->comp[0].depth;
    std::vector<Plane> planes;
    // Component c is taken from data[c], so the frame has to be planar. Stopping at three leaves
    // out an alpha component, for which PictureHash has no room.
    for (int c = 0; c < desc->nb_components && c < 3; ++c) {
        // Chroma sizes round up: a luma width of 5 with halved chroma gives 3 samples, not 2.
        const uint32_t w = c == 0 ? uint32_t(frame->width) : uint32_t(AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w));
        const uint32_t h = c == 0 ? uint32_t(frame->height) : uint32_t(AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h));
        planes.push_back(Plane{frame->data[c], frame->linesize[c], w, h});
    }
    return planes;
}

uint32_t Sample(const Plane& p, uint32_t x, uint32_t y, int bytes)
{
    // The offset is computed in ptrdiff_t so that a negative stride steps backwards instead of
    // wrapping.
    const uint8_t* row = p.data + ptrdiff_t(y) * p.stride;
    return bytes == 1 ? row[x] : uint32_t(row[2 * x]) | (uint32_t(row[2 * x + 1]) << 8);
}

} // namespace

// A nalLengthSize of 0 selects Annex B start codes, any other value length prefixes. Malformed
// data reported as std::logic_error becomes false, and other exceptions pass through. The entries
// point into data, which must outlive them.
bool FindCodedPictureNalus(const uint8_t* data, size_t size, size_t nalLengthSize,
                           std::vector<std::pair<const uint8_t*, size_t>>& nalus)
{
    try {
        if (nalLengthSize != 0) {
            Proc::CodecParsers::FindMP4Nalus<const uint8_t>(data, size, nalus, nalLengthSize);
        } else {
            Proc::CodecParsers::FindAnnexBNalus(data, size, nalus);
        }
    } catch (const std::logic_error&) {
        return false;
    }
    return true;
}

PictureHash FindPictureHash(const uint8_t* data, size_t size, size_t nalLengthSize)
{
    PictureHash hash;
    std::vector<std::pair<const uint8_t*, size_t>> nalus;
    if (!FindCodedPictureNalus(data, size, nalLengthSize, nalus)) {
        return PictureHash(); // the driver refuses such data on its own
    }
    for (const auto& nalu : nalus) {
        // A suffix SEI without a readable hash does not end the search. ReadHashSei writes to hash
        // only once it is sure to succeed, so a failed try leaves nothing behind for the next
        // unit.
        if (NalType(nalu) == NAL_SUFFIX_SEI &&
            ReadHashSei(Proc::CodecParsers::RemoveEmulationByte(nalu.first, nalu.second), hash)) {
            return hash;
        }
    }
    return PictureHash();
}

bool ConformanceWindowCrops(const std::vector<uint8_t>& hvcC)
{
    std::vector<std::pair<const uint8_t*, size_t>> nalus;
    try {
        Proc::CodecParsers::FindHvccHeaderNalus(hvcC.data(), hvcC.size(), nalus);
        for (const auto& nalu : nalus) {
            // The first SPS decides; later ones are not read.
            if (NalType(nalu) != NAL_SPS) {
                continue;
            }
            // ITU-T H.265 7.3.2.2.1, up to conformance_window_flag.
            const std::vector<uint8_t> rbsp = Proc::CodecParsers::RemoveEmulationByte(nalu.first, nalu.second);
            Core::DataBitInput in(Core::DataInputMemory::Create(rbsp.data(), rbsp.size()));
            in.ReadBits(16);                                      // nal_unit_header()
            in.ReadBits(4);                                       // sps_video_parameter_set_id u(4)
            const unsigned maxSubLayersMinus1 = unsigned(in.ReadBits(3)); // sps_max_sub_layers_minus1 u(3)
            in.ReadBits(1);                                       // sps_temporal_id_nesting_flag u(1)
            // profile_tier_level(1, sps_max_sub_layers_minus1) (7.3.3)
            in.ReadBits(88);                                      // general profile: 2 + 1 + 5 + 32 + 4 + 43 + 1 bits
            in.ReadBits(8);                                       // general_level_idc u(8)
            // The flags of all sub-layers come before any of their data, so they have to be kept.
            // A 3-bit count is at most 7, which fits the arrays.
            bool profilePresent[8] = {}, levelPresent[8] = {};
            for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
                profilePresent[i] = in.ReadBits(1) != 0;          // sub_layer_profile_present_flag[i]
                levelPresent[i] = in.ReadBits(1) != 0;            // sub_layer_level_present_flag[i]
            }
            if (maxSubLayersMinus1 > 0) {
                // Fills the flags up to 16 bits: with 2 sub-layers, 4 flag bits are followed by 2
                // * (8 - 2) = 12 reserved ones.
                in.ReadBits(2 * (8 - maxSubLayersMinus1));        // reserved_zero_2bits
            }
            for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
                in.ReadBits(profilePresent[i] ? 88 : 0);          // sub-layer profile
                in.ReadBits(levelPresent[i] ? 8 : 0);             // sub_layer_level_idc[i]
            }
            Proc::CodecParsers::read_ue(in);                      // sps_seq_parameter_set_id ue(v)
            // Only chroma format 3 (4:4:4) is followed by the plane flag. Reading it for other
            // formats would shift every later field by a bit.
            if (Proc::CodecParsers::read_ue(in) == 3) {           // chroma_format_idc ue(v)
                in.ReadBits(1);                                   // separate_colour_plane_flag u(1)
            }
            Proc::CodecParsers::read_ue(in);                      // pic_width_in_luma_samples ue(v)
            Proc::CodecParsers::read_ue(in);                      // pic_height_in_luma_samples ue(v)
            return in.ReadBits(1) != 0;                           // conformance_window_flag u(1)
        }
    } catch (const Exception&) {
    } catch (const std::logic_error&) {
    }
    // Reached when no SPS was found or when reading one threw. The answer is then the cautious
    // one, that the hash cannot be checked.
    return true;
}

PictureHash ComputePictureHash(const AVFrame* frame, PictureHash::Kind kind)
{
    int bitDepth = 8;
    const std::vector<Plane> planes = Planes(frame, bitDepth);
    const int bytes = bitDepth > 8 ? 2 : 1;
    PictureHash hash;
    hash.kind = kind;
    for (size_t c = 0; c < planes.size(); ++c) {
        const Plane& p = planes[c];
        if (kind == PictureHash::MD5) {
            // pictureData: the samples in raster order, those above 8 bits as
            // two bytes, the low one first (D.3.20).
            AVMD5* md5 = av_md5_alloc();
            if (md5 == nullptr) {
                throw std::bad_alloc();
            }
            av_md5_init(md5);
            // Rows are packed without the frame's stride padding, which must not enter the digest.
            std::vector<uint8_t> row(size_t(p.width) * size_t(bytes));
            for (uint32_t y = 0; y < p.height; ++y) {
                for (uint32_t x = 0; x < p.width; ++x) {
                    const uint32_t v = Sample(p, x, y, bytes);
                    row[size_t(x) * size_t(bytes)] = uint8_t(v);
                    if (bytes == 2) {
                        row[size_t(x) * 2 + 1] = uint8_t(v >> 8);
                    }
                }
                av_md5_update(md5, row.data(), row.size());
            }
            av_md5_final(md5, hash.md5[c]);
            av_free(md5);
        } else if (kind == PictureHash::CRC) {
            // CRC-16 of polynomial 0x1021 over pictureData and two zero bytes.
            uint32_t crc = 0xFFFF;
            // Takes the bits high one first. The bit pushed out at the top decides whether the
            // polynomial is applied, so it is read before the shift: from 0xFFFF, a 1 bit gives
            // 0xFFFF ^ 0x1021 = 0xEFDE.
            auto feed = [&crc](uint8_t byte) {
                for (int bit = 7; bit >= 0; --bit) {
                    const uint32_t msb = (crc >> 15) & 1;
                    crc = (((crc << 1) + ((byte >> bit) & 1)) & 0xFFFF) ^ (msb * 0x1021);
                }
            };
            for (uint32_t y = 0; y < p.height; ++y) {
                for (uint32_t x = 0; x < p.width; ++x) {
                    const uint32_t v = Sample(p, x, y, bytes);
                    feed(uint8_t(v));
                    if (bytes == 2) {
                        feed(uint8_t(v >> 8));
                    }
                }
            }
            // Data bits enter at the low end of the register, so 16 more bits are needed before
            // the last sample has passed through it.
            feed(0);
            feed(0);
            hash.value[c] = crc;
        } else if (kind == PictureHash::CHECKSUM) {
            uint32_t sum = 0;
            for (uint32_t y = 0; y < p.height; ++y) {
                for (uint32_t x = 0; x < p.width; ++x) {
                    // The mask ties each sample to its position: x = 300, y = 2 gives 44 ^ 2 ^ 1 ^
                    // 0 = 47. The sum wraps modulo 2^32.
                    const uint32_t mask = (x & 0xFF) ^ (y & 0xFF) ^ (x >> 8) ^ (y >> 8);
                    const uint32_t v = Sample(p, x, y, bytes);
                    sum += (v & 0xFF) ^ mask;
                    if (bytes == 2) {
                        sum += (v >> 8) ^ mask;
                    }
                }
            }
            hash.value[c] = sum;
        }
    }
    return hash;
}

bool MatchesPictureHash(const AVFrame* frame, const PictureHash& hash)
{
    // Returns before the frame is looked at, so a format that Planes would refuse does not throw
    // when there is no hash.
    if (hash.kind == PictureHash::NONE) {
        return true;
    }
    const PictureHash own = ComputePictureHash(frame, hash.kind);
    int bitDepth = 8;
    // Called again just for the number of components, which is 1 for gray.
    const size_t components = Planes(frame, bitDepth).size();
    // x265 (3.5 and before) restarts the chroma CRCs at every row of coding
    // tree blocks and so records those of the last row only: a chroma CRC
    // that differs says nothing, and only the luma CRC is checked.
    const size_t checked = hash.kind == PictureHash::CRC ? 1 : components;
    for (size_t c = 0; c < checked; ++c) {
        if (hash.kind == PictureHash::MD5 ? std::memcmp(own.md5[c], hash.md5[c], 16) != 0
                                          : own.value[c] != hash.value[c]) {
            return false;
        }
    }
    return true;
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

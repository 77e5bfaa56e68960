/*
 * Produces HEIF test files byte by byte, with HEVC pictures made by running the x265 command-line
 * encoder. EncodeTiles writes raw frames, encodes them and splits the result into parameter sets
 * and length-prefixed pictures, from which BuildHvcC derives the decoder configuration. There are
 * two ways to a file: WriteHeif lays out one HeifImage with fixed item and property numbers, while
 * HeifFixture::Write serialises whatever items, properties and groups the caller collected. Both
 * build the meta box twice, because the item locations in it depend on its own size. Failures are
 * reported as exceptions.
 */
#include "heif_writer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace VelkorTest {

namespace {

// The cast drops everything above the low byte, so the wider writers can pass shifted values
// unmasked. ISO box fields are big-endian, hence the high part first in Put16 and Put32.
void Put8(std::vector<uint8_t>& o, uint32_t v) { o.push_back(uint8_t(v)); }
void Put16(std::vector<uint8_t>& o, uint32_t v)
{
    Put8(o, v >> 8);
    Put8(o, v);
}
void Put32(std::vector<uint8_t>& o, uint32_t v)
{
    Put16(o, v >> 16);
    Put16(o, v);
}
// Copies exactly four characters, so t must point to at least four; a terminating zero is not
// written.
void PutType(std::vector<uint8_t>& o, const char* t) { o.insert(o.end(), t, t + 4); }
void PutBytes(std::vector<uint8_t>& o, const std::vector<uint8_t>& b) { o.insert(o.end(), b.begin(), b.end()); }


// Reads bits of an RBSP (emulation prevention removed).
struct Bits {
    std::vector<uint8_t> d;
    size_t pos = 0;
    uint32_t U(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos) {
            // Checked for each bit, so a truncated SPS ends in an exception and not in a read past
            // the vector.
            if (pos / 8 >= d.size()) {
                throw std::runtime_error("SPS too short");
            }
            v = (v << 1) | ((d[pos / 8] >> (7 - pos % 8)) & 1);
        }
        return v;
    }
    uint32_t UE()
    {
        // Counts the leading zeros; the loop also consumes the 1 that ends them. The bits 00101
        // give two zeros, then 3 + U(2) = 3 + 1 = 4. The limit of 31 keeps the shift below within
        // 32 bits.
        int zeros = 0;
        while (U(1) == 0) {
            if (++zeros > 31) {
                throw std::runtime_error("bad Exp-Golomb code in SPS");
            }
        }
        return ((1u << zeros) - 1) + U(zeros);
    }
};

std::vector<uint8_t> Rbsp(const std::vector<uint8_t>& nal)
{
    std::vector<uint8_t> r;
    int zeros = 0;
    // Starts behind the 2-byte NAL unit header. A 3 after two zeros is dropped, so 00 00 03 01
    // becomes 00 00 01, and the count restarts so that zeros before the dropped byte don't count
    // towards the next one.
    for (size_t i = 2; i < nal.size(); ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        r.push_back(nal[i]);
    }
    return r;
}

int Run(const std::string& command)
{
    int status = std::system(command.c_str());
    // A command that was ended by a signal, or could not be started, gives -1, so callers can
    // treat everything but 0 as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("can't read " + path);
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

std::vector<std::vector<uint8_t>> AnnexBUnits(const std::vector<uint8_t>& stream)
{
    std::vector<std::vector<uint8_t>> units;
    // SIZE_MAX marks that no start code was seen yet, so bytes before the first one are not taken
    // for a unit.
    size_t i = 0, start = SIZE_MAX;
    auto end = [&](size_t at) {
        if (start == SIZE_MAX) {
            return;
        }
        // A NAL unit can't end in a zero byte, so zeros here are padding or the first byte of a
        // four-byte start code, of which the search below matches only the last three bytes. From
        // 00 00 00 01 40 01 00 00 01 42 come the units 40 01 and 42.
        while (at > start && stream[at - 1] == 0) {
            --at;
        }
        // Empty units are left out, so callers may read the first byte of each unit unchecked.
        if (at > start) {
            units.emplace_back(stream.begin() + long(start), stream.begin() + long(at));
        }
    };
    while (i + 3 <= stream.size()) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            end(i);
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last unit has no start code after it and ends with the stream.
    end(stream.size());
    return units;
}

std::vector<uint8_t> Box(const char* type, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> o;
    // The size field counts its own four bytes and the type, so an empty box has size 8.
    Put32(o, uint32_t(payload.size() + 8));
    PutType(o, type);
    PutBytes(o, payload);
    return o;
}

std::vector<uint8_t> FullBox(const char* type, uint8_t version, uint32_t flags, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> p;
    Put8(p, version);
    // Version and flags share one 32-bit word: 8 bits of version, then 24 bits of flags, written
    // here as 8 + 16.
    Put8(p, flags >> 16);
    Put16(p, flags);
    PutBytes(p, payload);
    return Box(type, p);
}

std::vector<uint8_t> BuildHvcC(const HevcPictures& s)
{
    // SPS (ITU-T H.265 7.3.2.2): sps_video_parameter_set_id u(4),
    // sps_max_sub_layers_minus1 u(3), sps_temporal_id_nesting_flag u(1),
    // then profile_tier_level whose general part is 12 whole bytes.
    Bits b{Rbsp(s.sps)};
    b.U(4);
    uint32_t maxSubLayersMinus1 = b.U(3);
    uint32_t nesting = b.U(1);
    // Sub-layers would put more data behind the general part of profile_tier_level, and the fixed
    // position 13 * 8 set below would be wrong.
    if (maxSubLayersMinus1 != 0) {
        throw std::runtime_error("SPS with sub-layers is not supported by this writer");
    }
    // Byte 0 holds the three fields just read. Bytes 1 to 12 can be copied as they are, since hvcC
    // stores the same general profile, compatibility, constraint and level fields in the same
    // layout.
    std::vector<uint8_t> ptl(b.d.begin() + 1, b.d.begin() + 13);
    b.pos = 13 * 8;
    // The reads from here on must follow the SPS syntax in order, even where the value is dropped,
    // because each code's length decides where the next one starts.
    b.UE();                          // sps_seq_parameter_set_id
    uint32_t chromaFormatIdc = b.UE(); // chroma_format_idc
    if (chromaFormatIdc == 3) {
        b.U(1); // separate_colour_plane_flag
    }
    b.UE(); // pic_width_in_luma_samples
    b.UE(); // pic_height_in_luma_samples
    if (b.U(1)) { // conformance_window_flag
        b.UE();
        b.UE();
        b.UE();
        b.UE();
    }
    uint32_t depthLumaMinus8 = b.UE();
    uint32_t depthChromaMinus8 = b.UE();

    std::vector<uint8_t> o;
    Put8(o, 1);            // configurationVersion
    PutBytes(o, ptl);      // general_profile_space .. general_level_idc
    Put16(o, 0xF000);      // reserved(4), min_spatial_segmentation_idc(12)
    Put8(o, 0xFC);         // reserved(6), parallelismType(2)
    // The reserved bits above each field must be ones. For 10-bit 4:2:0 the three bytes are 0xFD,
    // 0xFA and 0xFA; for 8-bit 4:0:0 they are 0xFC, 0xF8 and 0xF8.
    Put8(o, 0xFC | chromaFormatIdc);
    Put8(o, 0xF8 | depthLumaMinus8);
    Put8(o, 0xF8 | depthChromaMinus8);
    Put16(o, 0);           // avgFrameRate
    // A lengthSizeMinusOne of 3 announces 4-byte NAL unit lengths, which has to agree with the
    // Put32 prefixes that EncodeTiles writes.
    Put8(o, (1 << 3) | (nesting << 2) | 3); // constantFrameRate 0, numTemporalLayers 1, temporalIdNested, lengthSizeMinusOne 3
    Put8(o, 3);            // numOfArrays
    const std::vector<uint8_t>* sets[3] = {&s.vps, &s.sps, &s.pps};
    // The NAL unit types of VPS, SPS and PPS, in the order of sets. Each array holds one unit,
    // stored whole with its header and emulation prevention bytes, not the stripped form that was
    // parsed above.
    const uint8_t types[3] = {32, 33, 34};
    for (int i = 0; i < 3; ++i) {
        Put8(o, 0x80 | types[i]); // array_completeness 1
        Put16(o, 1);
        Put16(o, uint32_t(sets[i]->size()));
        PutBytes(o, *sets[i]);
    }
    return o;
}

std::vector<uint8_t> WriteHeif(const HeifImage& img)
{
    if (img.ilocVersion == 0 && img.grid && img.gridInIdat) {
        throw std::runtime_error("iloc version 0 has no construction method for idat");
    }
    // Version 2 is the one with 32-bit item IDs, so wide IDs override the version asked for. The
    // infe, iref and ipma boxes below change version along with it, as putId changes the width in
    // all of them.
    const int ilocVersion = img.wideItemIds ? 2 : img.ilocVersion;
    // An item ID as the box versions chosen write it.
    auto putId = [&](std::vector<uint8_t>& o, uint32_t id) {
        if (img.wideItemIds) {
            Put32(o, id);
        } else {
            Put16(o, id);
        }
    };
    size_t tileCount = img.stream.pictures.size();
    // Item IDs: the grid is 1 and its tiles 2.., or the single image 1.
    uint32_t firstTile = img.grid ? 2 : 1;

    std::vector<std::vector<uint8_t>> tileData;
    for (const auto& picture : img.stream.pictures) {
        std::vector<uint8_t> d;
        // picture holds one or more NAL units, each already 4-byte length-prefixed.
        PutBytes(d, picture);
        tileData.push_back(d);
    }
    std::vector<uint8_t> gridPayload;
    if (img.grid) {
        Put8(gridPayload, 0);                          // version
        Put8(gridPayload, img.grid32BitSizes ? 1 : 0); // flags
        // Rows and columns are stored minus one in a byte each, so 1 to 256 fit. A grid of 3
        // columns and 2 rows is written as 1, 2.
        Put8(gridPayload, img.rows - 1);
        Put8(gridPayload, img.columns - 1);
        if (img.grid32BitSizes) {
            Put32(gridPayload, img.outputWidth);
            Put32(gridPayload, img.outputHeight);
        } else {
            Put16(gridPayload, img.outputWidth);
            Put16(gridPayload, img.outputHeight);
        }
    }

    std::vector<uint8_t> ftyp;
    PutType(ftyp, "heic");
    Put32(ftyp, 0);
    PutType(ftyp, "mif1");
    PutType(ftyp, "heic");
    ftyp = Box("ftyp", ftyp);

    // Called twice, so it must give the same length whatever mdatStart is. That holds because
    // offsets take four bytes each time and nothing else depends on the argument.
    auto buildMeta = [&](uint32_t mdatStart) {
        std::vector<uint8_t> meta;
        std::vector<uint8_t> hdlr;
        Put32(hdlr, 0);
        PutType(hdlr, "pict");
        Put32(hdlr, 0);
        Put32(hdlr, 0);
        Put32(hdlr, 0);
        Put8(hdlr, 0);
        PutBytes(meta, FullBox("hdlr", 0, 0, hdlr));
        std::vector<uint8_t> pitm;
        // The primary item is 1 in both layouts, the grid or the single image, so the 16-bit
        // version 0 box serves with wide IDs too.
        Put16(pitm, 1);
        PutBytes(meta, FullBox("pitm", 0, 0, pitm));

        std::vector<uint8_t> iinf;
        Put16(iinf, uint32_t(tileCount + (img.grid ? 1 : 0)));
        auto infe = [&](uint32_t id, const char* type, bool hidden) {
            std::vector<uint8_t> p;
            putId(p, id);
            Put16(p, 0);
            PutType(p, type);
            Put8(p, 0); // empty item_name
            PutBytes(iinf, FullBox("infe", img.wideItemIds ? 3 : 2, hidden ? 1 : 0, p));
        };
        if (img.grid) {
            infe(1, "grid", false);
        }
        for (size_t t = 0; t < tileCount; ++t) {
            // Flag 1 in infe marks a hidden item. Only tiles of a grid can get it here; a single
            // image is the primary item and stays visible.
            infe(firstTile + uint32_t(t), "hvc1", img.grid && img.tilesHidden);
        }
        PutBytes(meta, FullBox("iinf", 0, 0, iinf));

        // Data: tiles in mdat in tile order, then the grid payload when it
        // is not in idat.
        std::vector<uint8_t> iloc;
        Put8(iloc, 0x44); // offset_size 4, length_size 4
        Put8(iloc, 0x00); // base_offset_size 0, index_size / reserved 0
        putId(iloc, uint32_t(tileCount + (img.grid ? 1 : 0))); // item_count: 32 bits in version 2
        uint32_t offset = mdatStart;
        auto location = [&](uint32_t id, uint16_t method, uint32_t off, uint32_t length) {
            putId(iloc, id);
            if (ilocVersion >= 1) {
                Put16(iloc, method);
            }
            Put16(iloc, 0); // data_reference_index
            // Cuts an mdat item into two adjacent extents, a length of 7 into 3 and 4, so the
            // bytes in mdat don't move. Items under 2 bytes stay whole, as one half would have
            // length 0; idat items (method 1) are not split.
            const bool split = img.splitExtents && method == 0 && length >= 2;
            Put16(iloc, split ? 2 : 1); // extent_count
            if (split) {
                Put32(iloc, off);
                Put32(iloc, length / 2);
                Put32(iloc, off + length / 2);
                Put32(iloc, length - length / 2);
            } else {
                Put32(iloc, off);
                Put32(iloc, length);
            }
        };
        for (size_t t = 0; t < tileCount; ++t) {
            location(firstTile + uint32_t(t), 0, offset, uint32_t(tileData[t].size()));
            offset += uint32_t(tileData[t].size());
        }
        if (img.grid) {
            if (img.gridInIdat) {
                // With construction method 1 the offset counts from the start of the idat payload,
                // which holds nothing but the grid, hence 0.
                location(1, 1, 0, uint32_t(gridPayload.size()));
            } else {
                location(1, 0, offset, uint32_t(gridPayload.size()));
            }
        }
        PutBytes(meta, FullBox("iloc", uint8_t(ilocVersion), 0, iloc));

        if (img.grid) {
            std::vector<uint8_t> dimg;
            putId(dimg, 1);
            Put16(dimg, uint32_t(tileCount));
            for (size_t t = 0; t < tileCount; ++t) {
                // The order of the references is the order of the grid cells, row by row from the
                // top left, so it has to match the order in which EncodeTiles emitted the
                // pictures.
                putId(dimg, firstTile + uint32_t(t));
            }
            PutBytes(meta, FullBox("iref", img.wideItemIds ? 1 : 0, 0, Box("dimg", dimg)));
        }

        // Properties: 1 hvcC, 2 ispe of a coded picture, 3 colr, 4 ispe of
        // the grid, then the transforms.
        std::vector<uint8_t> ipco;
        PutBytes(ipco, Box("hvcC", BuildHvcC(img.stream)));
        std::vector<uint8_t> ispe;
        Put32(ispe, img.tileWidth);
        Put32(ispe, img.tileHeight);
        PutBytes(ipco, FullBox("ispe", 0, 0, ispe));
        std::vector<uint8_t> colr;
        PutType(colr, "nclx");
        Put16(colr, 1);  // colour_primaries BT.709
        Put16(colr, 13); // transfer_characteristics sRGB
        Put16(colr, 6);  // matrix_coefficients BT.601
        Put8(colr, img.fullRangeColr ? 0x80 : 0);
        PutBytes(ipco, Box("colr", colr));
        std::vector<uint8_t> gridIspe;
        Put32(gridIspe, img.outputWidth);
        Put32(gridIspe, img.outputHeight);
        // Written for a single image too, where no item refers to it, so that the transforms start
        // at property 5 in both cases.
        PutBytes(ipco, FullBox("ispe", 0, 0, gridIspe));
        for (const HeifTransform& t : img.transforms) {
            PutBytes(ipco, TransformBox(t));
        }
        std::vector<uint8_t> ipma;
        Put32(ipma, uint32_t(tileCount + (img.grid ? 1 : 0)));
        auto transforms = [&]() {
            for (size_t i = 0; i < img.transforms.size(); ++i) {
                // The box has flags 0, so an association is one byte: the top bit says essential,
                // the other seven are the property number. The first transform is 0x85.
                Put8(ipma, 0x80 | uint32_t(5 + i));
            }
        };
        // A grid has no hvcC of its own, and it carries the transforms in place of its tiles, as
        // they apply to the assembled picture.
        if (img.grid) {
            putId(ipma, 1);
            Put8(ipma, uint32_t(2 + img.transforms.size()));
            Put8(ipma, 4);        // ispe
            Put8(ipma, 3);        // colr
            transforms();
        }
        for (size_t t = 0; t < tileCount; ++t) {
            bool primary = !img.grid;
            putId(ipma, firstTile + uint32_t(t));
            Put8(ipma, uint32_t(3 + (primary ? img.transforms.size() : 0)));
            Put8(ipma, 0x80 | 1); // hvcC, essential
            Put8(ipma, 2);        // ispe
            Put8(ipma, 3);        // colr
            if (primary) {
                transforms();
            }
        }
        std::vector<uint8_t> iprp = Box("ipco", ipco);
        PutBytes(iprp, FullBox("ipma", img.wideItemIds ? 1 : 0, 0, ipma));
        PutBytes(meta, Box("iprp", iprp));
        if (img.grid && img.gridInIdat) {
            PutBytes(meta, Box("idat", gridPayload));
        }
        return FullBox("meta", 0, 0, meta);
    };

    std::vector<uint8_t> meta = buildMeta(0);
    // The added 8 is the mdat header: offsets count from the start of the file and have to point
    // at the first payload byte. The first pass serves only to measure meta.
    uint32_t mdatStart = uint32_t(ftyp.size() + meta.size() + 8);
    meta = buildMeta(mdatStart);

    std::vector<uint8_t> mdat;
    // Must follow the order in which buildMeta advanced its offset: the tiles, then the grid
    // payload if it isn't in idat.
    for (const auto& d : tileData) {
        PutBytes(mdat, d);
    }
    if (img.grid && !img.gridInIdat) {
        PutBytes(mdat, gridPayload);
    }
    std::vector<uint8_t> file = ftyp;
    PutBytes(file, meta);
    PutBytes(file, Box("mdat", mdat));
    return file;
}

uint16_t SyntheticSample(int plane, uint32_t x, uint32_t y, uint32_t width, uint32_t height, int bitDepth)
{
    // Position as a fraction of the plane, with the size raised to at least 1 against a division
    // by zero. Callers pass coordinates in the whole output, not in a tile, so the pattern runs on
    // across tile borders.
    double fx = double(x) / std::max<uint32_t>(width, 1), fy = double(y) / std::max<uint32_t>(height, 1);
    double v;
    if (plane == 0) {
        double cx = fx - 0.3, cy = fy - 0.4;
        bool ring = std::fmod(std::sqrt(cx * cx + cy * cy) * 12.0, 1.0) < 0.5;
        bool bar = (x / 24) % 5 == 0 && fy > 0.7;
        v = 0.15 + 0.5 * fx + 0.2 * fy + (ring ? 0.1 : 0.0) + (bar ? -0.1 : 0.0);
    } else if (plane == 1) {
        v = 0.5 + 0.35 * (fy - 0.5) + ((x / 16 + y / 16) % 2 ? 0.05 : -0.05);
    } else {
        v = 0.5 + 0.35 * (0.5 - fx) + (fx * fy > 0.25 ? 0.1 : 0.0);
    }
    double maxV = double((1 << bitDepth) - 1);
    // Clamped before scaling, so that the result fits bitDepth. Plane 1 at the origin gives 0.5 -
    // 0.175 - 0.05 = 0.275, which is 70 of 255 in 8 bits.
    return uint16_t(std::lround(std::min(1.0, std::max(0.0, v)) * maxV));
}

HevcPictures EncodeTiles(uint32_t outW, uint32_t outH, uint32_t tileW, uint32_t tileH, uint32_t rows,
                         uint32_t columns, const TileEncoding& enc, const std::string& workDir)
{
    // Shifts from luma to chroma size: 1 and 1 for 4:2:0, 1 and 0 for 4:2:2, 0 and 0 for 4:4:4.
    // For "400" they go unused, as only plane 0 is written.
    int sx = enc.chroma == "444" ? 0 : 1;
    int sy = enc.chroma == "420" ? 1 : 0;
    if (enc.chroma != "420" && enc.chroma != "422" && enc.chroma != "444" && enc.chroma != "400") {
        throw std::runtime_error("unknown chroma layout " + enc.chroma);
    }
    const int planes = enc.chroma == "400" ? 1 : 3;
    std::string yuv = workDir + "/tiles.yuv", hevc = workDir + "/tiles.hevc";
    {
        // Raw planar frames, 16-bit little-endian samples above 8 bits.
        std::ofstream out(yuv, std::ios::binary);
        std::vector<uint8_t> buf;
        // Each tile becomes one frame of the raw video, row by row, which makes picture number r *
        // columns + c the tile at row r and column c.
        for (uint32_t r = 0; r < rows; ++r) {
            for (uint32_t c = 0; c < columns; ++c) {
                for (int p = 0; p < planes; ++p) {
                    // Subsampled sizes round up, so an odd luma width of 175 has 88 chroma
                    // columns.
                    uint32_t pw = p ? (tileW + (1u << sx) - 1) >> sx : tileW;
                    uint32_t ph = p ? (tileH + (1u << sy) - 1) >> sy : tileH;
                    uint32_t ow = p ? (outW + (1u << sx) - 1) >> sx : outW;
                    uint32_t oh = p ? (outH + (1u << sy) - 1) >> sy : outH;
                    buf.clear();
                    for (uint32_t y = 0; y < ph; ++y) {
                        for (uint32_t x = 0; x < pw; ++x) {
                            // The overhang past the output repeats the last column or row.
                            uint32_t gx = std::min(c * pw + x, ow - 1), gy = std::min(r * ph + y, oh - 1);
                            // The caller's own function replaces the default pattern when set. It
                            // gets the size of the plane it is asked for, which for chroma may be
                            // smaller than the picture.
                            uint16_t v = enc.sample ? enc.sample(p, gx, gy, ow, oh, enc.bitDepth)
                                                    : SyntheticSample(p, gx, gy, ow, oh, enc.bitDepth);
                            buf.push_back(uint8_t(v));
                            if (enc.bitDepth > 8) {
                                buf.push_back(uint8_t(v >> 8));
                            }
                        }
                    }
                    out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size()));
                }
            }
        }
        if (!out) {
            throw std::runtime_error("can't write " + yuv);
        }
    }
    uint32_t smaller = std::min(tileW, tileH);
    // Takes the largest CTU of 64, 32 or 16 that fits the smaller side, and 16 below that: tiles
    // of 64x48 get 32, a 128x96 picture gets 64.
    int ctu = smaller >= 64 ? 64 : (smaller >= 32 ? 32 : 16);
    if (enc.slices > 1) {
        // x265 3.5 codes the last slice of a picture whose bottom CTU row is
        // partial wrongly with 32 and 64; 16 divides the tile sizes used here.
        ctu = 16;
    }
    // By default each frame is a keyframe, so each tile decodes on its own. The inter-predicted
    // form leaves the later frames depending on earlier ones, and with no B-frames the coded order
    // is still the tile order. The colour options are fixed, so the stream keeps them even when a
    // fixture's colr box says otherwise.
    std::string command = "x265 --log-level error --input " + yuv + " --input-res " + std::to_string(tileW) + "x" +
                          std::to_string(tileH) + " --fps 1 --input-csp i" + enc.chroma + " --output " + hevc +
                          " --preset " + enc.preset +
                          (enc.interPredicted ? " --keyint 1000 --min-keyint 1000 --bframes 0 --no-scenecut"
                                              : " --keyint 1 --min-keyint 1") +
                          " --no-open-gop --no-info" + (enc.hash ? " --hash " + std::to_string(enc.hash) : "") +
                          (enc.slices > 1 ? " --slices " + std::to_string(enc.slices) : "") +
                          " --frame-threads 1" + std::string(enc.slices > 1 ? " --wpp" : " --no-wpp") + // x265 3.5 hangs on --slices without WPP
                          " --ctu " + std::to_string(ctu) + " --qp " +
                          std::to_string(enc.qp) + " --input-depth " + std::to_string(enc.bitDepth) +
                          " --output-depth " + std::to_string(enc.bitDepth) +
                          (enc.fullRange ? " --range full" : " --range limited") +
                          " --colorprim bt709 --transfer iec61966-2-1 --colormatrix bt470bg > /dev/null 2>&1";
    // The encoder's output is discarded, so the command in the exception is the only clue. A
    // missing x265 ends up here as well, since the shell then returns a nonzero status.
    if (Run(command) != 0) {
        throw std::runtime_error("x265 failed: " + command);
    }
    std::vector<uint8_t> es = ReadBytes(hevc);
    std::remove(yuv.c_str());
    std::remove(hevc.c_str());

    // Split the Annex B stream: parameter sets once, each VCL unit one picture.
    HevcPictures s;
    for (const std::vector<uint8_t>& nal : AnnexBUnits(es)) {
        // The type is the six bits after the first bit of the header: 0x40 gives 32 (VPS), 0x42
        // gives 33 (SPS) and 0x44 gives 34 (PPS).
        int type = (nal[0] >> 1) & 0x3F;
        if (type == 32 && s.vps.empty()) {
            s.vps = nal;
        } else if (type == 33 && s.sps.empty()) {
            s.sps = nal;
        } else if (type == 34 && s.pps.empty()) {
            s.pps = nal;
        } else if (type == 40 && enc.hash && !s.pictures.empty()) {
            // The suffix SEI of the picture hash, after its picture's slices.
            Put32(s.pictures.back(), uint32_t(nal.size()));
            PutBytes(s.pictures.back(), nal);
        } else if (type < 32) {
            // first_slice_segment_in_pic_flag (the bit after the NAL unit
            // header): 0 continues the picture of the slice before.
            const bool continues = nal.size() > 2 && (nal[2] & 0x80) == 0 && !s.pictures.empty();
            // Slices of one picture are joined in one entry, each with its own length prefix, so
            // that a tile remains one item however many slices it has.
            if (!continues) {
                s.pictures.emplace_back();
            }
            Put32(s.pictures.back(), uint32_t(nal.size()));
            PutBytes(s.pictures.back(), nal);
        }
    }
    // A dropped or extra frame would shift tiles to wrong cells, so the count must match exactly.
    // The cast makes the product a size_t.
    if (s.vps.empty() || s.sps.empty() || s.pps.empty() || s.pictures.size() != size_t(rows) * columns) {
        throw std::runtime_error("unexpected x265 output");
    }
    return s;
}

HeifImage GridGeometry(uint32_t outW, uint32_t outH, uint32_t tileW, uint32_t tileH)
{
    HeifImage img;
    img.grid = true;
    // Rounds up so that the tiles cover the output: 176x80 in tiles of 64x48 needs 239 / 64 = 3
    // columns and 127 / 48 = 2 rows. Tile sizes must not be 0.
    img.columns = (outW + tileW - 1) / tileW;
    img.rows = (outH + tileH - 1) / tileH;
    img.outputWidth = outW;
    img.outputHeight = outH;
    img.tileWidth = tileW;
    img.tileHeight = tileH;
    return img;
}

HeifImage MakeGridImage(uint32_t outW, uint32_t outH, uint32_t tileW, uint32_t tileH, const TileEncoding& enc,
                        const std::string& workDir)
{
    HeifImage img = GridGeometry(outW, outH, tileW, tileH);
    img.fullRangeColr = enc.fullRange;
    img.stream = EncodeTiles(outW, outH, tileW, tileH, img.rows, img.columns, enc, workDir);
    return img;
}

HeifImage MakeDamagedGrid(const std::string& workDir)
{
    TileEncoding enc;
    // Puts a picture hash into the stream, so a decoder that checks it can tell that the tile
    // changed.
    enc.hash = 1;
    HeifImage img = MakeGridImage(176, 80, 64, 48, enc, workDir);
    // Picture 4 of the 3x2 grid is the middle tile of the second row. The four bytes changed lie a
    // third of the way in, beyond the length prefix at the start, and the size stays the same, so
    // the boxes remain consistent.
    std::vector<uint8_t>& tile = img.stream.pictures[4];
    for (size_t i = tile.size() / 3; i < tile.size() / 3 + 4; ++i) {
        tile[i] ^= 0x5A;
    }
    return img;
}

HeifImage MakeSingleImage(uint32_t width, uint32_t height, const TileEncoding& enc, const std::string& workDir)
{
    HeifImage img;
    // With the tile as large as the output, EncodeTiles has one frame to write and no overhang to
    // fill.
    img.outputWidth = img.tileWidth = width;
    img.outputHeight = img.tileHeight = height;
    img.fullRangeColr = enc.fullRange;
    img.stream = EncodeTiles(width, height, width, height, 1, 1, enc, workDir);
    return img;
}

std::vector<uint8_t> HvcCBox(const HevcPictures& stream) { return Box("hvcC", BuildHvcC(stream)); }

std::vector<uint8_t> IspeBox(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> p;
    Put32(p, width);
    Put32(p, height);
    return FullBox("ispe", 0, 0, p);
}

std::vector<uint8_t> NclxBox(uint16_t primaries, uint16_t transfer, uint16_t matrix, bool fullRange)
{
    std::vector<uint8_t> p;
    // The colour type tells readers how to take the rest of a colr box: numeric codes after "nclx"
    // here, an ICC profile after "prof" in IccBox.
    PutType(p, "nclx");
    Put16(p, primaries);
    Put16(p, transfer);
    Put16(p, matrix);
    Put8(p, fullRange ? 0x80 : 0);
    return Box("colr", p);
}

std::vector<uint8_t> IccBox(const std::vector<uint8_t>& profile)
{
    std::vector<uint8_t> p;
    PutType(p, "prof");
    PutBytes(p, profile);
    return Box("colr", p);
}

std::vector<uint8_t> AuxCBox(const std::string& urn)
{
    std::vector<uint8_t> p(urn.begin(), urn.end());
    // The URN is a zero-terminated string in the box, and the zero marks where optional subtype
    // data would start.
    p.push_back(0);
    return FullBox("auxC", 0, 0, p);
}

// Only the low two bits count, so 5 quarter turns are written as 1.
std::vector<uint8_t> IrotBox(uint8_t quarterTurns) { return Box("irot", {uint8_t(quarterTurns & 3)}); }
std::vector<uint8_t> ImirBox(uint8_t mode) { return Box("imir", {uint8_t(mode & 1)}); }

FixtureItem ExifMetadataItem(uint32_t id, uint32_t describes, const std::vector<uint8_t>& data)
{
    FixtureItem exif;
    exif.id = id;
    exif.type = "Exif";
    exif.data = data;
    // A 'cdsc' reference points from the metadata to the item it describes, not the other way
    // round.
    exif.references = {{"cdsc", {describes}}};
    return exif;
}

FixtureItem XmpMetadataItem(uint32_t id, uint32_t describes, const std::string& packet)
{
    FixtureItem xmp;
    xmp.id = id;
    xmp.type = "mime";
    xmp.contentType = "application/rdf+xml";
    xmp.data.assign(packet.begin(), packet.end());
    xmp.references = {{"cdsc", {describes}}};
    return xmp;
}

std::vector<uint8_t> TransformBox(const HeifTransform& t)
{
    if (t.kind == HeifTransform::IROT) {
        return IrotBox(t.value);
    }
    if (t.kind == HeifTransform::IMIR) {
        return ImirBox(t.value);
    }
    // Every kind other than IROT and IMIR is written as a clean aperture: four fractions for
    // width, height and the two offsets. The offsets' numerators are signed and go out as two's
    // complement.
    std::vector<uint8_t> p;
    Put32(p, t.widthN);
    Put32(p, t.widthD);
    Put32(p, t.heightN);
    Put32(p, t.heightD);
    Put32(p, uint32_t(t.horizOffN));
    Put32(p, t.horizOffD);
    Put32(p, uint32_t(t.vertOffN));
    Put32(p, t.vertOffD);
    return Box("clap", p);
}

std::vector<uint8_t> PixiBox(const std::vector<uint8_t>& bits)
{
    std::vector<uint8_t> p;
    Put8(p, uint32_t(bits.size()));
    PutBytes(p, bits);
    return FullBox("pixi", 0, 0, p);
}

std::vector<uint8_t> GridPayload(uint32_t rows, uint32_t columns, uint32_t width, uint32_t height)
{
    std::vector<uint8_t> p;
    Put8(p, 0); // version
    Put8(p, 0); // flags: 16-bit sizes
    Put8(p, rows - 1);
    Put8(p, columns - 1);
    // With flags 0 the sizes are cut to 16 bits, so width and height may be at most 65535; rows
    // and columns must be 1 to 256.
    Put16(p, width);
    Put16(p, height);
    return p;
}

std::vector<uint8_t> OverlayPayload(const uint16_t fill[4], uint32_t width, uint32_t height,
                                    const std::vector<std::pair<int32_t, int32_t>>& offsets)
{
    std::vector<uint8_t> p;
    Put8(p, 0); // version
    Put8(p, 1); // flags: 32-bit fields
    for (int c = 0; c < 4; ++c) {
        Put16(p, fill[c]);
    }
    Put32(p, width);
    Put32(p, height);
    // One pair per input image, in the order of the overlay's 'dimg' references. Offsets may be
    // negative, which places an image partly outside the canvas.
    for (const auto& o : offsets) {
        Put32(p, uint32_t(o.first));
        Put32(p, uint32_t(o.second));
    }
    return p;
}

FixtureItem CodedItem(HeifFixture& fixture, uint32_t id, const HevcPictures& stream, size_t index, uint32_t width,
                      uint32_t height)
{
    // The boxes go through AddOnce and not Add, because a grid comes here with the same hvcC and
    // ispe bytes for each of its tiles.
    const std::vector<uint8_t> hvcC = HvcCBox(stream), ispe = IspeBox(width, height);
    FixtureItem item;
    item.id = id;
    // An index past the last picture throws std::out_of_range. The item is only returned: its
    // properties are in the fixture by then, but the caller has to add the item itself.
    item.data = stream.pictures.at(index);
    item.properties = {{fixture.AddOnce(hvcC), true}, {fixture.AddOnce(ispe), false}};
    return item;
}

std::vector<uint8_t> HeifFixture::Write() const
{
    auto ipma = [](const std::vector<std::pair<uint32_t, std::vector<std::pair<uint32_t, bool>>>>& entries) {
        std::vector<uint8_t> p;
        Put32(p, uint32_t(entries.size()));
        for (const auto& e : entries) {
            Put16(p, e.first);
            Put8(p, uint32_t(e.second.size()));
            for (const auto& a : e.second) {
                // Sixteen bits per association: the top bit says essential, the other 15 hold the
                // property index, so property 3 marked essential is 0x8003.
                Put16(p, (a.second ? 0x8000 : 0) | a.first);
            }
        }
        return FullBox("ipma", 0, 1, p); // flags 1: 16-bit property indices
    };
    auto buildMeta = [&](uint32_t mdatStart) {
        std::vector<uint8_t> meta;
        std::vector<uint8_t> hdlr(4, 0);
        PutType(hdlr, "pict");
        // Twelve reserved bytes and the zero that ends an empty handler name.
        hdlr.insert(hdlr.end(), 13, 0);
        PutBytes(meta, FullBox("hdlr", 0, 0, hdlr));
        std::vector<uint8_t> pitm;
        Put16(pitm, primary);
        PutBytes(meta, FullBox("pitm", 0, 0, pitm));
        std::vector<uint8_t> iinf;
        Put16(iinf, uint32_t(items.size()));
        for (const FixtureItem& item : items) {
            std::vector<uint8_t> p;
            Put16(p, item.id);
            Put16(p, item.protectionIndex);
            // Takes the first four characters, so an item's type must have at least that many.
            p.insert(p.end(), item.type.begin(), item.type.begin() + 4);
            PutBytes(p, std::vector<uint8_t>(item.name.begin(), item.name.end()));
            Put8(p, 0);
            if (item.type == "mime") {
                PutBytes(p, std::vector<uint8_t>(item.contentType.begin(), item.contentType.end()));
                Put8(p, 0); // content_type
            }
            PutBytes(iinf, FullBox("infe", 2, item.hidden ? 1 : 0, p));
        }
        PutBytes(meta, FullBox("iinf", 0, 0, iinf));
        // idat is collected afresh in each pass while the locations are written, so an item's
        // offset there is the size reached so far. Keeping it between passes would double the
        // payload and move the offsets.
        std::vector<uint8_t> iloc, idat;
        Put8(iloc, 0x44);
        Put8(iloc, 0x00);
        Put16(iloc, uint32_t(items.size()));
        uint32_t offset = mdatStart;
        for (const FixtureItem& item : items) {
            Put16(iloc, item.id);
            Put16(iloc, item.inIdat ? 1 : 0);
            Put16(iloc, 0);
            Put16(iloc, 1);
            // Items in idat leave the mdat offset alone. With mdatStart at 500, items of 100 and
            // 50 bytes in mdat lie at 500 and 600, whatever idat items stand between them.
            Put32(iloc, item.inIdat ? uint32_t(idat.size()) : offset);
            Put32(iloc, uint32_t(item.data.size()));
            if (item.inIdat) {
                PutBytes(idat, item.data);
            } else {
                offset += uint32_t(item.data.size());
            }
        }
        PutBytes(meta, FullBox("iloc", 1, 0, iloc));
        std::vector<uint8_t> iref;
        for (const FixtureItem& item : items) {
            for (const auto& r : item.references) {
                std::vector<uint8_t> p;
                Put16(p, item.id);
                Put16(p, uint32_t(r.second.size()));
                for (uint32_t to : r.second) {
                    Put16(p, to);
                }
                PutBytes(iref, Box(r.first.c_str(), p));
            }
        }
        // A fixture without references gets no iref box at all; grpl, the second iprp and idat are
        // left out in the same way when they have nothing to hold.
        if (!iref.empty()) {
            PutBytes(meta, FullBox("iref", 0, 0, iref));
        }
        std::vector<std::pair<uint32_t, std::vector<std::pair<uint32_t, bool>>>> entries;
        if (!groups.empty()) {
            std::vector<uint8_t> grpl;
            for (const Group& g : groups) {
                std::vector<uint8_t> p;
                Put32(p, g.id);
                Put32(p, uint32_t(g.entities.size()));
                for (uint32_t e : g.entities) {
                    Put32(p, e);
                }
                PutBytes(grpl, FullBox(g.type.c_str(), 0, 0, p));
                if (!g.properties.empty()) {
                    // Groups share the association table with items. IDs take 16 bits there but 32
                    // in grpl, so a group with properties needs an ID that fits in 16.
                    entries.emplace_back(g.id, g.properties);
                }
            }
            PutBytes(meta, Box("grpl", grpl));
        }
        for (const FixtureItem& item : items) {
            if (!item.properties.empty()) {
                entries.emplace_back(item.id, item.properties);
            }
        }
        std::vector<uint8_t> ipco;
        for (const auto& p : properties) {
            PutBytes(ipco, p);
        }
        std::vector<uint8_t> iprp = Box("ipco", ipco);
        PutBytes(iprp, ipma(entries));
        PutBytes(meta, Box("iprp", iprp));
        // Makes a second iprp box with its own property list and associations; secondAssociations
        // is written only if secondProperties has entries.
        if (!secondProperties.empty()) {
            std::vector<uint8_t> ipco2;
            for (const auto& p : secondProperties) {
                PutBytes(ipco2, p);
            }
            std::vector<uint8_t> iprp2 = Box("ipco", ipco2);
            PutBytes(iprp2, ipma(secondAssociations));
            PutBytes(meta, Box("iprp", iprp2));
        }
        if (!idat.empty()) {
            PutBytes(meta, Box("idat", idat));
        }
        return FullBox("meta", 0, 0, meta);
    };
    std::vector<uint8_t> ftyp;
    PutType(ftyp, "heic");
    Put32(ftyp, 0);
    PutType(ftyp, "mif1");
    PutType(ftyp, "heic");
    ftyp = Box("ftyp", ftyp);
    std::vector<uint8_t> meta = buildMeta(0);
    // Works as in WriteHeif: every offset has a fixed width, so the second meta is as long as the
    // first and the offsets computed from its size hold.
    meta = buildMeta(uint32_t(ftyp.size() + meta.size() + 8));
    std::vector<uint8_t> mdat;
    // The same items in the same order as in the iloc loop, or the offsets would point into the
    // wrong data.
    for (const FixtureItem& item : items) {
        if (!item.inIdat) {
            PutBytes(mdat, item.data);
        }
    }
    std::vector<uint8_t> file = ftyp;
    PutBytes(file, meta);
    PutBytes(file, Box("mdat", mdat));
    return file;
}

std::vector<uint8_t> SequenceMoov(uint32_t trackId, uint16_t width, uint16_t height, const char* sampleEntry,
                                  uint32_t samples)
{
    std::vector<uint8_t> tkhd;
    Put32(tkhd, 0); // creation_time
    Put32(tkhd, 0); // modification_time
    Put32(tkhd, trackId);
    // Zeroes the fields up to byte 72, the place of width and height in a version 0 tkhd after its
    // version and flags.
    tkhd.resize(72, 0); // reserved, duration, reserved, layer, alternate_group, volume, reserved, matrix
    // The integer part is the upper half, so a width of 64 is stored as 0x00400000.
    Put32(tkhd, uint32_t(width) << 16);  // 16.16 fixed point
    Put32(tkhd, uint32_t(height) << 16);
    std::vector<uint8_t> hdlr = {0, 0, 0, 0, 'p', 'i', 'c', 't'};
    hdlr.resize(21, 0); // reserved, empty name
    std::vector<uint8_t> mdia = FullBox("hdlr", 0, 0, hdlr);
    // Without a sample entry the track has a handler but no sample table.
    if (sampleEntry != nullptr) {
        std::vector<uint8_t> stsd;
        Put32(stsd, 1);
        // 78 is the length of the fixed fields of a visual sample entry, all zero here and with no
        // configuration box after them.
        PutBytes(stsd, Box(sampleEntry, std::vector<uint8_t>(78, 0)));
        std::vector<uint8_t> stsz;
        Put32(stsz, 0); // sample_size
        Put32(stsz, samples);
        std::vector<uint8_t> stbl = FullBox("stsd", 0, 0, stsd);
        PutBytes(stbl, FullBox("stsz", 0, 0, stsz));
        PutBytes(mdia, Box("minf", Box("stbl", stbl)));
    }
    // Flags 3 mark the track as enabled and used in the presentation.
    std::vector<uint8_t> trak = FullBox("tkhd", 0, 3, tkhd);
    PutBytes(trak, Box("mdia", mdia));
    return Box("moov", Box("trak", trak));
}

const HeifImage& SmallGrid()
{
    // Encoded at the first call and kept for the rest of the process, so tests that share it pay
    // for x265 once. If the encoding throws, the next call tries again.
    static const HeifImage grid = [] {
        // A writable array, since mkdtemp replaces the X characters in place with the name it
        // chose.
        char dir[] = "/tmp/velkor-grid-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            throw std::runtime_error("can't make a temporary folder");
        }
        HeifImage image = MakeGridImage(176, 80, 64, 48, TileEncoding(), dir);
        rmdir(dir); // the encoder's files are gone
        return image;
    }();
    return grid;
}

FixtureItem AuxiliaryItem(HeifFixture& f, uint32_t id, uint32_t master, const HevcPictures& stream, uint32_t width,
                          uint32_t height, const std::string& urn)
{
    FixtureItem a = CodedItem(f, id, stream, 0, width, height);
    a.hidden = true;
    // 'auxl' points from the auxiliary image to its master. As in CodedItem, the caller has to add
    // the returned item to the fixture.
    a.references = {{"auxl", {master}}};
    a.properties.push_back({f.Add(AuxCBox(urn)), true});
    return a;
}

void AddGrid(HeifFixture& f, uint32_t id, uint32_t firstTile, const HeifImage& tiles,
             const std::vector<std::pair<uint32_t, bool>>& extra, bool hidden)
{
    FixtureItem grid;
    grid.id = id;
    grid.type = "grid";
    grid.hidden = hidden;
    grid.data = GridPayload(tiles.rows, tiles.columns, tiles.outputWidth, tiles.outputHeight);
    grid.inIdat = true;
    grid.properties = {{f.Add(IspeBox(tiles.outputWidth, tiles.outputHeight)), false}};
    grid.properties.insert(grid.properties.end(), extra.begin(), extra.end());
    std::vector<uint32_t> ids;
    for (size_t t = 0; t < tiles.stream.pictures.size(); ++t) {
        // Tiles take consecutive IDs from firstTile, so the caller has to leave room for rows *
        // columns of them beside its other items.
        ids.push_back(firstTile + uint32_t(t));
    }
    grid.references = {{"dimg", ids}};
    // The grid item goes in before its tiles, which lets callers find it at a known place; the
    // tiles follow as hidden items in reference order.
    f.items.push_back(grid);
    for (size_t t = 0; t < tiles.stream.pictures.size(); ++t) {
        FixtureItem tile = CodedItem(f, ids[t], tiles.stream, t, tiles.tileWidth, tiles.tileHeight);
        tile.hidden = true;
        f.items.push_back(tile);
    }
}

HeifFixture SmallGridFixture(std::vector<uint32_t> tiles, uint32_t rows, uint32_t columns, uint32_t width,
                             uint32_t height)
{
    HeifFixture f;
    FixtureItem grid;
    grid.id = 1;
    grid.type = "grid";
    grid.data = GridPayload(rows, columns, width, height);
    grid.inIdat = true;
    // The list is used as given, so it may repeat tiles, reorder them or name fewer than six; the
    // size and cell counts are not compared with it either. The coded items 2 to 7 are written
    // regardless.
    grid.references = {{"dimg", std::move(tiles)}};
    f.items.push_back(grid);
    for (uint32_t t = 0; t < 6; ++t) {
        FixtureItem tile = CodedItem(f, 2 + t, SmallGrid().stream, t, 64, 48);
        tile.hidden = true;
        f.items.push_back(tile);
    }
    // Set last, so the grid's ispe is added to the fixture after the boxes of the tiles.
    f.items[0].properties = {{f.Add(IspeBox(width, height)), false}};
    return f;
}

size_t FindBox(const std::vector<uint8_t>& f, const char* type, size_t from)
{
    // Searches raw bytes for the four letters and returns the position of the size field before
    // them: a leading ftyp box is found at 0. Letters that happen to occur inside a payload match
    // too. To reach the next box of a type, pass the last result plus 1.
    for (size_t i = from + 4; i + 4 <= f.size(); ++i) {
        if (std::memcmp(&f[i], type, 4) == 0) {
            return i - 4;
        }
    }
    throw std::runtime_error(std::string("no box ") + type);
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // Catches a file that could not be opened as well as a failed write, since a stream that
    // failed to open stays in the failed state.
    if (!out) {
        throw std::runtime_error("can't write " + path);
    }
}

} // namespace VelkorTest

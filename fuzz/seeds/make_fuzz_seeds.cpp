// Writes the seed corpora of the libFuzzer harnesses, each in its harness's
// input layout, into OUT/<harness name>/. Everything is made here, at build
// time, from the project's own streams and files: H.264 clips encoded with
// the x264 program, HEVC pictures and grids encoded with the x265 program,
// HEIF files written by the test HEIF writer, and the records and packets
// built from them by the module's own functions.
//   make_fuzz_seeds OUT_DIR WORK_DIR

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/RefCounted.h"
#include "Proc/CodecParsers/H264CodecParser.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "Proc/Interfaces/Blob.h"
#include "Proc/Interfaces/DataPacket.h"
#include "codec_fixtures.h"
#include "exif_fixtures.h"
#include "gain_map_fixtures.h"
#include "heif_writer.h"
#include "sequence_writer.h"

extern "C" {
#include <libavcodec/packet.h>
}

using Bytes = std::vector<uint8_t>;
using namespace Velkor::Proc::CodecParsers;
using VelkorTest::FixtureItem;
using VelkorTest::HeifFixture;
using VelkorTest::HeifImage;
using VelkorTest::HevcPictures;

namespace {

std::string g_out;

void MakeDir(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error("can't create " + path);
    }
}

// One seed file of a harness.
void Seed(const std::string& harness, const std::string& name, const Bytes& bytes)
{
    MakeDir(g_out + "/" + harness);
    std::ofstream out(g_out + "/" + harness + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        throw std::runtime_error("can't write seed " + harness + "/" + name);
    }
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("can't read " + path);
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Run(const std::string& command)
{
    const int status = std::system(command.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

Velkor::SP<const Velkor::IBlob> Blob(const Bytes& b) { return Velkor::BlobFF::Create(b.data(), b.size()); }
Bytes BytesOf(const Velkor::SP<const Velkor::IBlob>& b) { return Bytes(b->GetData(), b->GetData() + b->GetSize()); }

Velkor::SP<Velkor::Proc::IDataPacket> Packet(const Bytes& payload, bool key)
{
    AVPacket* p = Velkor::Proc::CreatePacket(payload.size());
    if (!payload.empty()) {
        std::copy(payload.begin(), payload.end(), p->data);
    }
    if (key) {
        p->flags |= AV_PKT_FLAG_KEY;
    }
    return Velkor::Proc::DataPacketFF::Create(p, Velkor::MEDIA_TYPE_VIDEO, 0, 0, 1);
}

// Annex B with four-byte start codes.
Bytes AnnexB(const std::vector<Bytes>& units)
{
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Length-prefixed, by the module's own converter (empty when a unit does
// not fit the field).
Bytes ToMp4(const Bytes& annexB, size_t lengthSize)
{
    try {
        return BytesOf(AnnexBtoMp4(Velkor::SP<const Velkor::Proc::IDataPacket>(Packet(annexB, false)), lengthSize)
                           ->GetBlob());
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<Bytes> UnitsOf(const Bytes& annexB)
{
    std::vector<std::pair<const uint8_t*, size_t>> units;
    FindAnnexBNalus(annexB.data(), annexB.size(), units);
    std::vector<Bytes> out;
    for (const auto& u : units) {
        out.emplace_back(u.first, u.first + u.second);
    }
    return out;
}

// The byte b of a "split" field for which first + second are cut after
// `first` bytes, when the harness computes the cut as floor(rest * b / d).
uint8_t SplitByte(size_t first, size_t rest, unsigned d)
{
    for (unsigned b = 0; b < 256; ++b) {
        if (rest != 0 && rest * b / d == first) {
            return uint8_t(b);
        }
    }
    return rest == 0 ? 0 : uint8_t(first * d / rest);
}

void Put16(Bytes& o, uint32_t v)
{
    o.push_back(uint8_t(v >> 8));
    o.push_back(uint8_t(v));
}

// ---- H.264: an x264 clip ---------------------------------------------------

struct H264Clip {
    std::string name;
    Bytes stream;                 // Annex B, access unit delimiters included
    std::vector<Bytes> accessUnits; // Annex B, one per picture, in decoding order
    std::vector<bool> key;
    Bytes sps, pps;
};

H264Clip EncodeH264(const std::string& work, const std::string& name, const std::string& options)
{
    const int w = 64, h = 48, frames = 8;
    const std::string yuv = work + "/" + name + ".yuv", out = work + "/" + name + ".264";
    {
        Bytes raw;
        for (int f = 0; f < frames; ++f) {
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    raw.push_back(uint8_t(x * 3 + y * 2 + f * 5 + ((x / 8 + y / 8 + f) % 2) * 40));
                }
            }
            for (int p = 0; p < 2; ++p) {
                for (int i = 0; i < w * h / 4; ++i) {
                    raw.push_back(uint8_t(128 + (i % 32) - 16 + f * (p ? 3 : -3)));
                }
            }
        }
        std::ofstream(yuv, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
    }
    Run("x264 --quiet --no-progress --input-res 64x48 --fps 25 --aud --qp 30 " + options + " -o " + out + " " + yuv +
        " > /dev/null 2>&1");
    H264Clip clip;
    clip.name = name;
    clip.stream = ReadFile(out);
    std::remove(yuv.c_str());
    std::remove(out.c_str());
    for (const Bytes& u : UnitsOf(clip.stream)) {
        if (u.empty()) {
            continue;
        }
        const int type = u[0] & 0x1F;
        if (type == 9) {
            clip.accessUnits.emplace_back();
            clip.key.push_back(false);
        }
        if (type == 7 && clip.sps.empty()) {
            clip.sps = u;
        }
        if (type == 8 && clip.pps.empty()) {
            clip.pps = u;
        }
        if (type == 6 && u.size() > 64) {
            continue; // x264's version SEI: long and of no interest
        }
        if (clip.accessUnits.empty()) {
            continue;
        }
        if (type == 5) {
            clip.key.back() = true;
        }
        Bytes& au = clip.accessUnits.back();
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), u.begin(), u.end());
    }
    if (clip.sps.empty() || clip.pps.empty() || clip.accessUnits.size() != size_t(frames)) {
        throw std::runtime_error("unexpected x264 output for " + name);
    }
    return clip;
}

// ---- HEVC: x265 pictures ---------------------------------------------------

struct HevcSet {
    std::string name;
    HevcPictures stream;
    uint32_t width, height, tileWidth, tileHeight;
    Bytes config;          // VPS, SPS, PPS as Annex B
    Bytes hvcC;            // built by HEVC_Extradata_AnnexBtoHvcC
    Bytes gridMp4;         // every picture's units, 4-byte lengths: one grid packet
    Bytes gridAnnexB;      // the same with start codes
};

HevcSet MakeHevcSet(const std::string& name, const HevcPictures& stream, uint32_t width, uint32_t height,
                    uint32_t tileWidth, uint32_t tileHeight)
{
    HevcSet s{name, stream, width, height, tileWidth, tileHeight, {}, {}, {}, {}};
    s.config = AnnexB({stream.vps, stream.sps, stream.pps});
    s.hvcC = BytesOf(HEVC_Extradata_AnnexBtoHvcC(Blob(s.config)));
    for (const Bytes& picture : stream.pictures) {
        s.gridMp4.insert(s.gridMp4.end(), picture.begin(), picture.end());
    }
    // The pictures are 4-byte length-prefixed already.
    std::vector<std::pair<const uint8_t*, size_t>> units;
    FindMP4Nalus<const uint8_t>(s.gridMp4.data(), s.gridMp4.size(), units, 4);
    for (const auto& u : units) {
        s.gridAnnexB.insert(s.gridAnnexB.end(), {0, 0, 0, 1});
        s.gridAnnexB.insert(s.gridAnnexB.end(), u.first, u.first + u.second);
    }
    return s;
}

// ---- Seeds per harness -----------------------------------------------------

void ParserSeeds(const std::vector<H264Clip>& clips, const std::vector<HevcSet>& sets)
{
    auto streams = [&](auto&& f) {
        for (const H264Clip& c : clips) {
            f(c.name, c.stream);
        }
        for (const HevcSet& s : sets) {
            f(s.name, Cat({s.config, s.gridAnnexB}));
        }
    };
    streams([](const std::string& name, const Bytes& stream) {
        Seed("fuzz_annexb_scan", name, stream);
        // Byte 0 even: the bytes as they are; odd: mapped onto 00/01/03.
        // The harness runs every search from hundreds of offsets: 1 KiB at
        // most keeps it fast.
        const Bytes head(stream.begin(), stream.begin() + long(std::min<size_t>(stream.size(), 1024)));
        Seed("fuzz_scan_kernels", name, Cat({{0x00}, head}));
        Seed("fuzz_scan_kernels", name + "_mapped", Cat({{0x01}, Bytes(head.begin(), head.begin() + long(std::min<size_t>(head.size(), 300)))}));
        for (size_t lengthSize = 1; lengthSize <= 4; ++lengthSize) {
            const Bytes mp4 = ToMp4(stream, lengthSize);
            if (!mp4.empty()) {
                Seed("fuzz_mp4_scan", name + "_" + std::to_string(lengthSize), Cat({{uint8_t(lengthSize - 1)}, mp4}));
            }
        }
        for (const Bytes& u : UnitsOf(stream)) {
            if (u.size() > 1 && u.size() < 2048) {
                Seed("fuzz_remove_emulation", name + "_" + std::to_string(u[0]), u);
            }
        }
    });
    for (const H264Clip& c : clips) {
        // The SPS after its NAL header byte, read as Exp-Golomb codes and bits.
        Seed("fuzz_exp_golomb", c.name, Cat({{0x00}, Bytes(c.sps.begin() + 1, c.sps.end())}));
        Seed("fuzz_exp_golomb", c.name + "_mixed", Cat({{0x9C}, Bytes(c.sps.begin() + 1, c.sps.end())}));
    }
}

void HevcSeeds(const std::vector<HevcSet>& sets)
{
    for (const HevcSet& s : sets) {
        Seed("fuzz_hevc_params", s.name, s.config);
        Seed("fuzz_hevc_params", s.name + "_sei", Cat({s.config, AnnexB({{0x4E, 0x01, 0x05, 0x02, 0x01, 0x80}})}));
        Seed("fuzz_hevc_probe", s.name + "_hvcc", s.hvcC);
        Seed("fuzz_hevc_probe", s.name + "_broken", Cat({{0x00}, s.hvcC}));
        Seed("fuzz_hevc_probe", s.name + "_annexb", s.config);

        // fuzz_hvcc_record: flags (key), split, configuration, payload.
        const Bytes slice = AnnexB({UnitsOf(s.gridAnnexB).front()});
        for (const auto& c : {std::make_pair("hvcc", s.hvcC), std::make_pair("broken", Cat({{0x00}, s.hvcC})),
                              std::make_pair("annexb", s.config)}) {
            for (const auto& p : {std::make_pair("slice", slice), std::make_pair("with_ps", Cat({s.config, slice}))}) {
                const size_t rest = c.second.size() + p.second.size();
                Seed("fuzz_hvcc_record", s.name + "_" + c.first + "_" + p.first,
                     Cat({{0x01, SplitByte(c.second.size(), rest, 255)}, c.second, p.second}));
            }
        }
    }
}

void H264Seeds(const std::vector<H264Clip>& clips)
{
    for (const H264Clip& c : clips) {
        const Bytes config = AnnexB({c.sps, c.pps});
        const Bytes avcC = BytesOf(H264_Extradata_AnnexBtoMp4(Blob(config)));
        Seed("fuzz_avcc_record", c.name + "_annexb", config);
        Seed("fuzz_avcc_record", c.name + "_avcc", avcC);
        Seed("fuzz_h264_sps_pps", c.name + "_annexb", config);
        Seed("fuzz_h264_sps_pps", c.name + "_avcc", avcC);
        Seed("fuzz_h264_sps_pps", c.name + "_stream", c.accessUnits.front());

        // fuzz_h264_editing: flags (key), split (of 256), first, second.
        const Bytes& keyAu = c.accessUnits.front();
        const Bytes& otherAu = c.accessUnits.back();
        for (const auto& first : {std::make_pair("avcc", avcC), std::make_pair("annexb", config)}) {
            for (const auto& second : {std::make_pair("key", keyAu), std::make_pair("other", otherAu),
                                       std::make_pair("config", config)}) {
                const size_t rest = first.second.size() + second.second.size();
                Seed("fuzz_h264_editing", c.name + "_" + first.first + "_" + second.first,
                     Cat({{uint8_t(second.first == std::string("other") ? 0 : 1),
                           SplitByte(first.second.size(), rest, 256)},
                          first.second, second.second}));
            }
        }

        // fuzz_h264_typing: byte 0 framing and length size, then a packet
        // sequence: control 0 (push), payload length, decoding time,
        // duration, payload; a pull (control 3) now and then.
        for (const bool mp4 : {false, true}) {
            Bytes seq{uint8_t(mp4 ? (1 | (4 << 1)) : 0)};
            for (size_t i = 0; i < c.accessUnits.size(); ++i) {
                const Bytes payload = mp4 ? ToMp4(c.accessUnits[i], 4) : c.accessUnits[i];
                if (payload.size() > 255) {
                    continue;
                }
                seq.push_back(0x00);
                seq.push_back(uint8_t(payload.size()));
                Put16(seq, uint32_t(1000 + i));
                Put16(seq, 1);
                seq.insert(seq.end(), payload.begin(), payload.end());
                if (i % 3 == 2) {
                    seq.push_back(0x03);
                }
            }
            Seed("fuzz_h264_typing", c.name + (mp4 ? "_mp4" : "_annexb"), seq);
        }

        // fuzz_framing: selector, header size, header, payload.
        for (size_t i : {size_t(0), c.accessUnits.size() - 1}) {
            const bool key = c.key[i];
            for (size_t hs : {size_t(4), size_t(3), size_t(2)}) {
                const Bytes mp4 = ToMp4(c.accessUnits[i], hs);
                if (!mp4.empty() && avcC.size() < 256) {
                    Seed("fuzz_framing", c.name + "_" + std::to_string(i) + "_" + std::to_string(hs),
                         Cat({{uint8_t(hs | (key ? 0x08 : 0))}, {uint8_t(avcC.size())}, avcC, mp4}));
                }
            }
            Seed("fuzz_framing", c.name + "_" + std::to_string(i) + "_tomp4",
                 Cat({{uint8_t(0x40 | 4)}, {0x00}, c.accessUnits[i]}));
        }
    }
}

void FramingHevcSeeds(const std::vector<HevcSet>& sets)
{
    for (const HevcSet& s : sets) {
        if (s.hvcC.size() >= 256) {
            continue;
        }
        const Bytes tile = s.stream.pictures.front(); // 4-byte lengths
        Seed("fuzz_framing", s.name + "_key", Cat({{uint8_t(0x20 | 0x08 | 4)}, {uint8_t(s.hvcC.size())}, s.hvcC, tile}));
        Seed("fuzz_framing", s.name + "_inplace", Cat({{uint8_t(0x20 | 4)}, {uint8_t(s.hvcC.size())}, s.hvcC, tile}));
    }
}

// The grid harnesses' format layout (fuzz/grid/GridFuzzFormat.h) with
// 16-bit sizes.
Bytes GridHeader(uint8_t mode, const Bytes& extradata, uint32_t w, uint32_t h, uint32_t tw, uint32_t th)
{
    Bytes o{mode, uint8_t(extradata.size())};
    Put16(o, w);
    Put16(o, h);
    Put16(o, tw);
    Put16(o, th);
    Put16(o, 1);   // fps num
    Put16(o, 1);   // fps den
    Put16(o, 100); // pts
    Put16(o, 100); // dts
    Put16(o, 40);  // duration
    if ((mode & 3) == 2) {
        o.insert(o.end(), extradata.begin(), extradata.end());
    }
    return o;
}

void GridSeeds(const std::vector<HevcSet>& sets)
{
    for (const HevcSet& s : sets) {
        // The scripted tile decoder: canvas YUV 4:2:0 8-bit, the default
        // script (a picture per tile); and with answers of every kind.
        const uint8_t hvcC4 = 0 | (3 << 2) | 0x40, annexB = 1 | 0x40;
        Seed("fuzz_grid", s.name + "_mp4",
             Cat({GridHeader(hvcC4, {}, s.width, s.height, s.tileWidth, s.tileHeight), {0x00, 0x00}, s.gridMp4}));
        Seed("fuzz_grid", s.name + "_annexb",
             Cat({GridHeader(annexB, {}, s.width, s.height, s.tileWidth, s.tileHeight), {0x00, 0x04, 0x01, 0x02, 0x14, 0x30},
                  Cat({s.config, s.gridAnnexB})}));
        if (s.hvcC.size() < 256) {
            Seed("fuzz_grid_ff", s.name + "_mp4",
                 Cat({GridHeader(2 | 0x40, s.hvcC, s.width, s.height, s.tileWidth, s.tileHeight), s.gridMp4}));
        }
        Seed("fuzz_grid_ff", s.name + "_annexb",
             Cat({GridHeader(2 | 0x40, s.config, s.width, s.height, s.tileWidth, s.tileHeight), s.gridAnnexB}));
    }
}

void HeifSeeds(const std::vector<std::pair<std::string, Bytes>>& files)
{
    for (const auto& f : files) {
        for (const char* harness : {"fuzz_heif_reader", "fuzz_heif_decode", "fuzz_heif_info"}) {
            Seed(harness, f.first, f.second);
        }
        // The API harness's first byte picks the output and options (see
        // fuzz_photo_api.cpp): RGBA, a 16-bit RGB region over two threads,
        // a bilinear PNG, a bicubic JPEG region, the last image as Y4M.
        for (const uint8_t mode : {0x02, 0xa3, 0x0d, 0x36, 0x1f}) {
            Seed("fuzz_photo_api", f.first + "_" + std::to_string(mode), Cat({{mode}, f.second}));
        }
    }
}

// Image sequences of x265 and x264 streams with B pictures and two sync
// samples, in the sample table's variants: composition offsets and an edit,
// chunks with 64-bit offsets and compact sizes, an empty edit; AVC and AV1
// (libaom); and a still image item beside the track.
std::vector<std::pair<std::string, Bytes>> MakeSequenceFiles(const std::string& work)
{
    VelkorTest::SequenceEncoding e;
    e.frames = 6;
    e.bframes = 1;
    e.keyint = 3;
    const VelkorTest::CodedSequence hevc = VelkorTest::EncodeSequence(e, work);
    e.codec = VelkorTest::SequenceCodec::Avc;
    const VelkorTest::CodedSequence avc = VelkorTest::EncodeSequence(e, work);
    e.codec = VelkorTest::SequenceCodec::Av1;
    const VelkorTest::CodedSequence av1 = VelkorTest::EncodeSequence(e, work);
    using Layout = VelkorTest::SequenceLayout;
    Layout shift;
    shift.edits = Layout::Edits::Shift;
    Layout chunks;
    chunks.samplesPerChunk = 2;
    chunks.co64 = true;
    chunks.stz2 = true;
    chunks.cttsVersion1 = true;
    chunks.edits = Layout::Edits::EmptyThenShift;
    Layout image;
    image.withImage = true;
    return {{"sequence", VelkorTest::WriteSequence(hevc, shift)},
            {"sequence_chunks", VelkorTest::WriteSequence(hevc, chunks)},
            {"sequence_avc", VelkorTest::WriteSequence(avc, shift)},
            {"sequence_av1", VelkorTest::WriteSequence(av1)},
            {"sequence_with_image", VelkorTest::WriteSequence(hevc, image)}};
}

// Small files of the codecs beside HEVC: AVIF from avifenc (a picture, a
// grid of 64x64 cells, alpha, 10-bit 4:4:4), a JPEG item with its tables in a 'jpgC', an
// AVC item from libx264.
std::vector<std::pair<std::string, Bytes>> MakeCodecFiles(const std::string& work)
{
    std::vector<std::pair<std::string, Bytes>> files;
    const std::string png = work + "/codec.png", pnga = work + "/codec_alpha.png", ppm = work + "/codec.ppm";
    const std::string large = work + "/codec_128.png"; // avifenc's grid cells are 64x64 at least
    VelkorTest::MakeTestPicture(64, 48, "-pix_fmt rgb24", png);
    VelkorTest::MakeTestPicture(128, 128, "-pix_fmt rgb24", large);
    VelkorTest::MakeTestPicture(64, 48, "-pix_fmt rgba", pnga,
                                "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*X/W'");
    VelkorTest::MakeTestPicture(64, 48, "-pix_fmt rgb24", ppm);
    const struct {
        const char* name;
        const std::string* source;
        const char* options;
    } avifs[] = {
        {"avif_420", &png, "--yuv 420"},
        {"avif_grid", &large, "--grid 2x2 --yuv 420"},
        {"avif_alpha", &pnga, "--yuv 420"},
        {"avif_444_10bit", &png, "--yuv 444 --depth 10"},
    };
    for (const auto& a : avifs) {
        const std::string out = work + "/" + a.name + ".avif";
        Run("avifenc -s 10 " + std::string(a.options) + " " + *a.source + " " + out + " > /dev/null");
        files.emplace_back(a.name, ReadFile(out));
    }
    HeifFixture jpeg;
    Bytes tables, rest;
    VelkorTest::SplitJpegTables(VelkorTest::EncodeJpeg(ppm, "2x2", work), tables, rest);
    jpeg.items = {VelkorTest::CodecItem(jpeg, 1, "jpeg", VelkorTest::Box("jpgC", tables), rest, 64, 48)};
    files.emplace_back("jpeg_jpgC", jpeg.Write());
    const std::string h264 = work + "/codec.264";
    VelkorTest::MakeTestPicture(64, 48, "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -f h264", h264);
    const VelkorTest::AvcPicture avc = VelkorTest::AvcFromAnnexB(ReadFile(h264));
    HeifFixture avcFile;
    avcFile.items = {VelkorTest::CodecItem(avcFile, 1, "avc1", VelkorTest::Box("avcC", avc.avcC), avc.data, 64, 48)};
    files.emplace_back("avc", avcFile.Write());
    return files;
}

// The reproducer of velkor info reading every grid item's data whole: 500
// 'grid' items, each one extent of offset 0 and length 0, which is the
// whole file (ISO/IEC 14496-12 8.11.3.3). At 60000 items, 2.2 MB of file
// took 6 s where 20000 took 0.9 s.
Bytes WholeFileExtents(uint32_t count)
{
    HeifFixture f;
    for (uint32_t id = 1; id <= count; ++id) {
        FixtureItem item;
        item.id = id;
        item.type = "grid";
        f.items.push_back(item);
    }
    Bytes file = f.Write();
    // Point every extent at offset 0 with length 0: iloc entries are
    // id(2) method(2) data_reference_index(2) count(2) offset(4) length(4).
    const Bytes ilocType{'i', 'l', 'o', 'c'};
    const auto at = std::search(file.begin(), file.end(), ilocType.begin(), ilocType.end());
    if (at == file.end()) {
        throw std::runtime_error("no iloc box in the fixture");
    }
    size_t p = size_t(at - file.begin()) + 4 + 4 + 2 + 2; // type, full box header, sizes, count
    for (uint32_t i = 0; i < count; ++i, p += 16) {
        std::fill(file.begin() + long(p + 8), file.begin() + long(p + 16), 0);
    }
    return file;
}

// HEIF files of the shapes the demuxer handles: grids (in idat and in mdat,
// 16- and 32-bit sizes and item IDs, split extents, slices), a single
// image with each transform, alpha, and derived images (iden, iovl, a grid
// of images with transforms).
std::vector<std::pair<std::string, Bytes>> MakeHeifFiles(const std::string& work, const HevcSet& grid,
                                                        const HevcSet& single10)
{
    std::vector<std::pair<std::string, Bytes>> files;
    HeifImage g = VelkorTest::GridGeometry(grid.width, grid.height, grid.tileWidth, grid.tileHeight);
    g.stream = grid.stream;
    files.emplace_back("grid", VelkorTest::WriteHeif(g));
    HeifImage v = g;
    v.gridInIdat = false;
    v.grid32BitSizes = true;
    v.wideItemIds = true;
    v.splitExtents = true;
    files.emplace_back("grid_wide", VelkorTest::WriteHeif(v));
    v = g;
    v.transforms = {{VelkorTest::HeifTransform::IROT, 1}, {VelkorTest::HeifTransform::IMIR, 1}};
    VelkorTest::HeifTransform clap;
    clap.kind = VelkorTest::HeifTransform::CLAP;
    clap.widthN = grid.width - 10;
    clap.heightN = grid.height - 6;
    clap.horizOffN = -3;
    clap.vertOffN = 2;
    v.transforms.push_back(clap);
    files.emplace_back("grid_transforms", VelkorTest::WriteHeif(v));

    HeifImage s;
    s.tileWidth = single10.tileWidth;
    s.tileHeight = single10.tileHeight;
    s.stream = single10.stream;
    s.fullRangeColr = false;
    files.emplace_back("single_10bit_444", VelkorTest::WriteHeif(s));

    VelkorTest::TileEncoding sliced;
    sliced.slices = 2;
    files.emplace_back("grid_slices",
                       VelkorTest::WriteHeif(VelkorTest::MakeGridImage(128, 64, 64, 64, sliced, work)));

    // Fixtures: alpha, iden, iovl, a grid of transformed tiles, 'pred'.
    {
        HeifFixture f;
        f.items.push_back(VelkorTest::CodedItem(f, 1, grid.stream, 0, grid.tileWidth, grid.tileHeight));
        FixtureItem alpha = VelkorTest::CodedItem(f, 2, grid.stream, 1, grid.tileWidth, grid.tileHeight);
        alpha.hidden = true;
        alpha.properties.push_back({f.Add(VelkorTest::AuxCBox("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha")), false});
        alpha.references = {{"auxl", {1}}};
        f.items.push_back(alpha);
        f.items[0].properties.push_back({f.Add(VelkorTest::PixiBox({8, 8, 8})), false});
        f.items[0].properties.push_back({f.Add(VelkorTest::IccBox({0, 0, 0, 16, 'i', 'c', 'c', 'p'})), false});
        files.emplace_back("alpha_icc", f.Write());
    }
    {
        HeifFixture f;
        FixtureItem iden;
        iden.id = 1;
        iden.type = "iden";
        iden.references = {{"dimg", {2}}};
        iden.properties = {{f.Add(VelkorTest::IrotBox(3)), false}};
        f.items.push_back(iden);
        FixtureItem coded = VelkorTest::CodedItem(f, 2, grid.stream, 0, grid.tileWidth, grid.tileHeight);
        coded.hidden = true;
        f.items.push_back(coded);
        files.emplace_back("iden", f.Write());
    }
    {
        HeifFixture f;
        FixtureItem overlay;
        overlay.id = 1;
        overlay.type = "iovl";
        const uint16_t fill[4] = {65535, 0, 0, 65535};
        overlay.data = VelkorTest::OverlayPayload(fill, 100, 80, {{0, 0}, {40, 30}});
        overlay.inIdat = true;
        overlay.references = {{"dimg", {2, 3}}};
        f.items.push_back(overlay);
        for (uint32_t t = 0; t < 2; ++t) {
            FixtureItem coded = VelkorTest::CodedItem(f, 2 + t, grid.stream, t, grid.tileWidth, grid.tileHeight);
            coded.hidden = true;
            f.items.push_back(coded);
        }
        files.emplace_back("iovl", f.Write());
    }
    {
        // A 2x1 grid whose tiles are mirrored images of their own.
        HeifFixture f;
        FixtureItem g2;
        g2.id = 1;
        g2.type = "grid";
        g2.data = VelkorTest::GridPayload(1, 2, 2 * grid.tileWidth - 8, grid.tileHeight);
        g2.inIdat = true;
        g2.references = {{"dimg", {2, 3}}};
        f.items.push_back(g2);
        const uint32_t mirror = f.Add(VelkorTest::ImirBox(0));
        for (uint32_t t = 0; t < 2; ++t) {
            FixtureItem coded = VelkorTest::CodedItem(f, 2 + t, grid.stream, t, grid.tileWidth, grid.tileHeight);
            coded.hidden = true;
            coded.properties.push_back({mirror, false});
            f.items.push_back(coded);
        }
        f.items[0].properties = {{f.Add(VelkorTest::IspeBox(2 * grid.tileWidth - 8, grid.tileHeight)), false}};
        files.emplace_back("grid_of_images", f.Write());
    }
    {
        VelkorTest::TileEncoding inter;
        inter.interPredicted = true;
        const HevcPictures p = VelkorTest::EncodeTiles(64, 96, 64, 48, 2, 1, inter, work);
        HeifFixture f;
        FixtureItem second = VelkorTest::CodedItem(f, 1, p, 1, 64, 48);
        second.references = {{"pred", {2}}};
        f.items.push_back(second);
        FixtureItem first = VelkorTest::CodedItem(f, 2, p, 0, 64, 48);
        first.hidden = true;
        f.items.push_back(first);
        files.emplace_back("pred", f.Write());
    }
    // HDR photos: an Apple-style gain map (aux image, XMP, maker note) on
    // a turned grid, and an ISO 21496-1 'tmap' as the primary item.
    {
        VelkorTest::GainMapPhoto photo;
        photo.width = 96;
        photo.height = 64;
        photo.tileWidth = 48;
        photo.tileHeight = 32;
        photo.mapWidth = 48;
        photo.mapHeight = 32;
        photo.transforms = {VelkorTest::HeifTransform{VelkorTest::HeifTransform::IROT, 1}};
        files.emplace_back("apple_gain_map",
                           VelkorTest::MakeAppleHdrPhoto(photo, VelkorTest::AppleGainMapParts(), work).Write());
        photo.transforms.clear();
        VelkorTest::IsoGainMapParts iso;
        iso.multiChannel = true;
        photo.map.chroma = "420";
        files.emplace_back("iso_gain_map", VelkorTest::MakeIsoHdrPhoto(photo, iso, work).Write());
    }
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: make_fuzz_seeds OUT_DIR WORK_DIR\n";
        return 2;
    }
    g_out = argv[1];
    const std::string work = argv[2];
    try {
        MakeDir(g_out);
        MakeDir(work);
        const std::vector<H264Clip> clips = {
            EncodeH264(work, "x264_main_bpyramid", "--profile main --bframes 2 --b-pyramid normal --keyint 4"),
            EncodeH264(work, "x264_baseline", "--profile baseline --keyint 8"),
            EncodeH264(work, "x264_high_interlaced", "--profile high --interlaced --bframes 1 --keyint 4 --8x8dct"),
        };
        VelkorTest::TileEncoding base;
        VelkorTest::TileEncoding deep;
        deep.bitDepth = 10;
        deep.chroma = "444";
        const std::vector<HevcSet> sets = {
            MakeHevcSet("x265_grid", VelkorTest::EncodeTiles(176, 80, 64, 48, 2, 3, base, work), 176, 80, 64, 48),
            MakeHevcSet("x265_10bit_444", VelkorTest::EncodeTiles(48, 32, 48, 32, 1, 1, deep, work), 48, 32, 48, 32),
        };
        ParserSeeds(clips, sets);
        HevcSeeds(sets);
        H264Seeds(clips);
        FramingHevcSeeds(sets);
        GridSeeds(sets);
        HeifSeeds(MakeHeifFiles(work, sets[0], sets[1]));
        HeifSeeds(MakeCodecFiles(work));
        HeifSeeds(MakeSequenceFiles(work));
        Seed("fuzz_heif_info", "whole_file_extents", WholeFileExtents(500));
        // Exif laid out as cameras write it, for rooms that make each step
        // of the cut run (fuzz_exif_fit.cpp: two bytes of room first).
        for (int k = 0; k < 4; ++k) {
            VelkorTest::CameraExifParts p;
            p.littleEndian = k % 2 == 0;
            p.thumbnailLast = k < 2;
            p.thumbnailBytes = 3000;
            p.makerNoteBytes = 600;
            p.appleMakerNote = k == 1;
            p.userCommentBytes = 900;
            const Bytes exif = VelkorTest::CameraExif(p);
            for (uint16_t room : {uint16_t(exif.size() - 3000), uint16_t(exif.size() - 3500), uint16_t(200)}) {
                Seed("fuzz_exif_fit", "camera_" + std::to_string(k) + "_" + std::to_string(room),
                     Cat({{uint8_t((room - 8) >> 8), uint8_t(room - 8)}, exif}));
            }
        }
        Seed("fuzz_heif_reader", "whole_file_extents", WholeFileExtents(500));
    } catch (const std::exception& e) {
        std::cerr << "make_fuzz_seeds: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

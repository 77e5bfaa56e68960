// The tool's picture writers on fuzzed pictures: the YUV4MPEG2 writer
// (EncodeY4M), the PNG output of decoded pictures (EncodePNG: colour
// conversion, alpha, premultiplication, ICC profile) and the PNG encoder
// itself (EncodePngToMemory: bands, threads, compression levels, iCCP,
// cICP). Sample values need not fit their bit depth: the writers must take
// whatever a decoder hands them.
//
// Checked against an independent reader: the Y4M file byte for byte (the
// header's fields, then every plane as stored); each PNG decoded by
// libavcodec's PNG decoder with CRC checks on, at the picture's size and in
// the colour type and depth it must have, with the ICC profile it was given;
// and for the encoder every sample and the profile exactly, its zlib
// stream (libdeflate's band streams joined) inflated by zlib to
// the end, where the Adler-32 is checked, with nothing after it, and the
// same file from one thread as from several (also on pictures 64 times as
// wide, whose bands are large enough for some blocks to be stored).
//
// Input:
//   byte 0   bits 0-3 pixel format (see FORMATS), bit 4 full range, bit 5
//            an alpha picture, bit 6 premultiplied, bit 7 alpha of 10 bits
//   byte 1   width - 1 (mod 48), byte 2 height - 1 (mod 48)
//   byte 3   matrix / primaries / transfer choice
//   byte 4   N, then N bytes of ICC profile
//   byte     encoder: bits 0-3 level (mod 10), 4-5 threads - 1, 6-7 band rows
//   byte     encoder: bits 0-1 colour type, bit 2 16 bits, bit 3 cICP,
//            bit 4 64 times the width
//   rest     samples, repeated as often as the planes need
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "Core/Exception.h"
#include "FuzzAllowed.h"
#include "FuzzInput.h"
#include "FuzzPictures.h"
#include "image_output.h"
#include "png_output.h"
#include "png_writer.h"

#include <zlib.h>

using namespace Velkor::Photo::detail;
using FuzzInput::Bytes;

namespace {

const AVPixelFormat FORMATS[16] = {
    AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUV422P,     AV_PIX_FMT_YUV444P,     AV_PIX_FMT_GRAY8,
    AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_GRAY10LE,
    AV_PIX_FMT_YUV444P12LE, AV_PIX_FMT_YUV420P16LE, AV_PIX_FMT_GRAY16LE,    AV_PIX_FMT_YUV440P,
    AV_PIX_FMT_YUV420P9LE,  AV_PIX_FMT_YUV444P9LE,  AV_PIX_FMT_GRAY12LE,    AV_PIX_FMT_YUV411P,
};

// Fills every plane from the samples, cycling through them.
void FillPlanes(Picture& pic, const Bytes& samples, size_t& cursor)
{
    for (int p = 0; p < pic.planeCount; ++p) {
        for (uint8_t& b : pic.planes[p].data) {
            b = samples.empty() ? uint8_t(cursor) : samples[cursor % samples.size()];
            ++cursor;
        }
    }
}

using FuzzPictures::Decoded;

Decoded DecodePng(const Bytes& png) { return FuzzPictures::Decode(AV_CODEC_ID_PNG, png); }

void CheckY4M(const Picture& pic)
{
    // 4:4:0 and 4:1:1 (which HEVC cannot code) have no YUV4MPEG2 tag.
    Bytes y4m;
    if (!FuzzAllowed::Run([&] { y4m = EncodeY4M(pic); }, {"No YUV4MPEG2 colour space for this chroma subsampling"}, {})
             .empty()) {
        if (pic.planeCount == 3 && !(pic.log2ChromaW <= 1 && pic.log2ChromaH <= pic.log2ChromaW)) {
            return;
        }
        FuzzAllowed::Finding("Y4M refused a chroma layout it has a tag for");
    }
    const std::string header = "YUV4MPEG2 W" + std::to_string(pic.width) + " H" + std::to_string(pic.height) +
                               " F1:1 Ip A1:1 C" + Y4MColorTag(pic) +
                               (pic.colorRange == AVCOL_RANGE_JPEG ? " XCOLORRANGE=FULL" : "") + "\nFRAME\n";
    Bytes expected(header.begin(), header.end());
    for (int p = 0; p < pic.planeCount; ++p) {
        expected.insert(expected.end(), pic.planes[p].data.begin(), pic.planes[p].data.end());
    }
    if (y4m != expected) {
        FuzzAllowed::Finding("Y4M file differs from its header and planes");
    }
}

void CheckPictureToPng(const Picture& pic, const Picture* alpha, bool premultiplied)
{
    Bytes png;
    FuzzAllowed::Run([&] { png = EncodePNG(pic, alpha, premultiplied); }, {}, {});
    const Decoded d = DecodePng(png);
    const bool deep = pic.bitDepth > 8 || (alpha != nullptr && alpha->bitDepth > 8);
    const bool gray = pic.planeCount == 1;
    const AVPixelFormat format =
        gray ? (alpha != nullptr ? (deep ? AV_PIX_FMT_YA16BE : AV_PIX_FMT_YA8) : (deep ? AV_PIX_FMT_GRAY16BE : AV_PIX_FMT_GRAY8))
             : (alpha != nullptr ? (deep ? AV_PIX_FMT_RGBA64BE : AV_PIX_FMT_RGBA) : (deep ? AV_PIX_FMT_RGB48BE : AV_PIX_FMT_RGB24));
    if (d.width != int(pic.width) || d.height != int(pic.height) || d.format != format || d.icc != pic.icc) {
        FuzzAllowed::Finding("PNG of the picture: size, colour type, depth or profile");
    }
    if (alpha != nullptr && !deep && !premultiplied && alpha->bitDepth == 8) {
        // 8-bit alpha goes into the PNG as it is.
        for (uint32_t y = 0; y < pic.height; ++y) {
            for (uint32_t x = 0; x < pic.width; ++x) {
                const size_t channels = gray ? 2 : 4;
                if (d.rows[y][channels * x + channels - 1] != alpha->planes[0].data[size_t(y) * pic.width + x]) {
                    FuzzAllowed::Finding("PNG alpha differs from the alpha picture");
                }
            }
        }
    }
}

// The IDAT data of the encoder's PNG (whose chunks libavcodec has read) as
// one zlib stream: the filtered rows, then the Adler-32, and nothing more.
void CheckZlibStream(const Bytes& png, size_t filteredBytes)
{
    Bytes z;
    for (size_t at = 8; at + 12 <= png.size();) {
        const size_t n = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
        if (n > png.size() - at - 12) {
            FuzzAllowed::Finding("PNG encoder: a chunk runs past the file");
        }
        if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) {
            z.insert(z.end(), png.begin() + long(at + 8), png.begin() + long(at + 8 + n));
        }
        at += 12 + n;
    }
    Bytes out(filteredBytes + 1);
    z_stream s{};
    if (inflateInit(&s) != Z_OK) {
        FuzzAllowed::Finding("zlib not initialised");
    }
    s.next_in = z.data();
    s.avail_in = uInt(z.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    const int rc = inflate(&s, Z_FINISH);
    const bool ok = rc == Z_STREAM_END && s.avail_in == 0 && s.total_out == filteredBytes;
    inflateEnd(&s);
    if (!ok) {
        FuzzAllowed::Finding("PNG encoder: the zlib stream does not inflate to the filtered rows and end there");
    }
}

void CheckEncoder(uint8_t optionsByte, uint8_t colourByte, const Bytes& icc, uint32_t width, uint32_t height,
                  const Bytes& samples, size_t& cursor)
{
    PngFormat format;
    format.width = (colourByte & 16) != 0 ? 64 * width : width;
    format.height = height;
    format.color = static_cast<PngColor>(colourByte & 3);
    format.bitDepth = (colourByte & 4) != 0 ? 16 : 8;
    PngOptions options;
    options.level = (optionsByte & 15) % 10;
    options.threads = 1 + ((optionsByte >> 4) & 3);
    options.bytesPerThread = 0; // threads even for small pictures
    static const uint32_t bands[4] = {0, 1, 3, 7};
    options.bandRows = bands[optionsByte >> 6];
    options.iccProfile = icc;
    options.hasCicp = (colourByte & 8) != 0;
    Bytes rows(format.RowBytes() * height);
    for (uint8_t& b : rows) {
        b = samples.empty() ? uint8_t(cursor) : samples[cursor % samples.size()];
        ++cursor;
    }
    Bytes png;
    FuzzAllowed::Run([&] { png = EncodePngToMemory(format, rows.data(), format.RowBytes(), options); }, {}, {});
    const Decoded d = DecodePng(png);
    static const AVPixelFormat formats8[4] = {AV_PIX_FMT_GRAY8, AV_PIX_FMT_YA8, AV_PIX_FMT_RGB24, AV_PIX_FMT_RGBA};
    static const AVPixelFormat formats16[4] = {AV_PIX_FMT_GRAY16BE, AV_PIX_FMT_YA16BE, AV_PIX_FMT_RGB48BE,
                                               AV_PIX_FMT_RGBA64BE};
    const AVPixelFormat expected = (format.bitDepth == 16 ? formats16 : formats8)[colourByte & 3];
    if (d.width != int(format.width) || d.height != int(height) || d.format != expected || d.icc != icc) {
        FuzzAllowed::Finding("PNG encoder: size, colour type, depth or profile");
    }
    CheckZlibStream(png, (format.RowBytes() + 1) * height);
    // Every sample: 16-bit samples are given in the machine's order and
    // decoded big-endian.
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* in = rows.data() + size_t(y) * format.RowBytes();
        for (size_t i = 0; i < format.RowBytes(); ++i) {
            const uint8_t want = format.bitDepth == 16 ? in[i ^ 1] : in[i];
            if (d.rows[y][i] != want) {
                FuzzAllowed::Finding("PNG encoder: a sample differs (row " + std::to_string(y) + ", byte " +
                                     std::to_string(i) + ": " + std::to_string(d.rows[y][i]) + " for " +
                                     std::to_string(want) + ")");
            }
        }
    }
    // The file depends on the pixels and the options, not on the threads.
    PngOptions other = options;
    other.threads = options.threads == 1 ? 4 : 1;
    Bytes again;
    FuzzAllowed::Run([&] { again = EncodePngToMemory(format, rows.data(), format.RowBytes(), other); }, {}, {});
    if (again != png) {
        FuzzAllowed::Finding("PNG encoder: the file depends on the thread count");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput::Reader r(data, size);
    const uint8_t mode = r.Byte();
    const uint32_t width = 1 + r.Byte() % 48;
    const uint32_t height = 1 + r.Byte() % 48;
    const uint8_t colour = r.Byte();
    const Bytes icc = r.Run(r.Byte());
    const uint8_t encoderOptions = r.Byte();
    const uint8_t encoderColour = r.Byte();
    const Bytes samples = r.Rest();
    size_t cursor = 0;

    Picture pic = MakePicture(FORMATS[mode & 15], width, height);
    FillPlanes(pic, samples, cursor);
    pic.colorRange = (mode & 0x10) != 0 ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    static const AVColorSpace spaces[4] = {AVCOL_SPC_UNSPECIFIED, AVCOL_SPC_BT709, AVCOL_SPC_RGB, AVCOL_SPC_BT2020_NCL};
    static const AVColorPrimaries primaries[4] = {AVCOL_PRI_UNSPECIFIED, AVCOL_PRI_BT709, AVCOL_PRI_BT2020,
                                                  AVCOL_PRI_SMPTE432};
    static const AVColorTransferCharacteristic transfers[4] = {AVCOL_TRC_UNSPECIFIED, AVCOL_TRC_IEC61966_2_1,
                                                               AVCOL_TRC_SMPTE2084, AVCOL_TRC_BT709};
    pic.colorSpace = spaces[colour & 3];
    pic.colorPrimaries = primaries[(colour >> 2) & 3];
    pic.colorTrc = transfers[(colour >> 4) & 3];
    pic.icc = icc;

    CheckY4M(pic);
    if ((mode & 0x20) != 0) {
        Picture alpha = MakePicture((mode & 0x80) != 0 ? AV_PIX_FMT_GRAY10LE : AV_PIX_FMT_GRAY8, width, height);
        FillPlanes(alpha, samples, cursor);
        CheckY4M(alpha);
        CheckPictureToPng(pic, &alpha, (mode & 0x40) != 0);
    } else {
        CheckPictureToPng(pic, nullptr, false);
    }
    CheckEncoder(encoderOptions, encoderColour, icc, width, height, samples, cursor);
    return 0;
}

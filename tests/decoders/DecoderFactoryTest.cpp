// The host's decoders of each codec, made by the factory and driven as the
// photo library drives a tile decoder: one packet, one picture, compared
// sample for sample with what the peer programs decode from the same data
// (ffmpeg for AV1 and H.264, djpeg for JPEG).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "Conf/FormatCodecVideo.h"
#include "Core/Exception.h"
#include "Core/Log.h"
#include "Decoders/DecoderFactory.h"
#include "Proc/Interfaces/DataPacket.h"
#include "process_util.h"

namespace {

using namespace Velkor;
using namespace VelkorTest;
using Conf::IFormatCodecVideo;
using Proc::Codec::CreateDecoder;
using Proc::Codec::DecoderInternalVideo;
using Proc::Codec::OpenDecoder;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A test picture of that size from ffmpeg's testsrc2, through the rest of
// an ffmpeg command line (encoder and output), into file.
void Encode(const std::string& size, const std::string& rest, const std::string& file)
{
    const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=128x96:rate=1 "
                                "-frames:v 1 -vf scale=" +
                                size + " " + rest + " " + Quote(file);
    ASSERT_EQ(RunShell(command).status, 0) << command;
}

SP<Proc::IDataPacket> Packet(const std::vector<uint8_t>& data, int64_t pts = 7)
{
    AVPacket* packet = Proc::CreatePacket(data.size());
    std::memcpy(packet->data, data.data(), data.size());
    packet->flags |= AV_PKT_FLAG_KEY;
    return Proc::DataPacketFF::Create(packet, MEDIA_TYPE_VIDEO, pts, pts, 1000000);
}

SP<Conf::FormatCodecVideo> Format(const std::string& codec, uint32_t width, uint32_t height,
                                  const std::vector<uint8_t>& extradata = {})
{
    SP<Conf::FormatCodecVideo> format = Conf::FormatCodecVideo::Create(codec);
    format->InitByPixelAspect(width, height, 1, 1);
    format->GetProperties().SetChildT(Conf::TAG_FPS, Ratio{1, 1});
    if (!extradata.empty()) {
        format->SetExtradata(BlobFF::Create(extradata.data(), extradata.size()));
    }
    return format;
}

// The one picture of a packet, as the tile decoders are driven: from the
// call that decodes it, or from one drain.
SP<Proc::IDataVideo> DecodeOne(DecoderInternalVideo& decoder, const std::vector<uint8_t>& data)
{
    SP<Proc::IDataVideo> picture = decoder.DecodeInternal(Packet(data));
    return picture ? picture : decoder.DecodeInternal(nullptr);
}

// The planes of a picture, packed, as ffmpeg's rawvideo writes them.
std::vector<uint8_t> PackedPlanes(const Proc::IDataVideo& picture)
{
    const AVFrame* f = picture.GetAVFrame();
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
    const int bytes = d->comp[0].depth > 8 ? 2 : 1;
    std::vector<uint8_t> out;
    for (int p = 0; p < d->nb_components; ++p) {
        const int w = p == 0 ? f->width : AV_CEIL_RSHIFT(f->width, d->log2_chroma_w);
        const int h = p == 0 ? f->height : AV_CEIL_RSHIFT(f->height, d->log2_chroma_h);
        for (int y = 0; y < h; ++y) {
            out.insert(out.end(), f->data[p] + y * f->linesize[p], f->data[p] + y * f->linesize[p] + w * bytes);
        }
    }
    return out;
}

TEST(DecoderFactory, MakesTheDecoderOfEachCodec)
{
    const struct {
        const std::string& codec;
        const char* implId;
    } rows[] = {
        {IFormatCodecVideo::CODEC_ID_HEVC, "ffmpeg-hevc"},
        {IFormatCodecVideo::CODEC_ID_H264, "ffmpeg-h264"},
        {IFormatCodecVideo::CODEC_ID_AV1, "ffmpeg-av1"}, // before Open: which libavcodec decoder is not known
        {IFormatCodecVideo::CODEC_ID_JPEG, "libjpeg-turbo"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CreateDecoder(row.codec)->GetImplId(), row.implId) << row.codec;
    }
    EXPECT_EQ(OpenDecoder(Format(IFormatCodecVideo::CODEC_ID_AV1, 64, 64))->GetImplId(), "ffmpeg-libdav1d");
    try {
        CreateDecoder("vp9");
        FAIL() << "no throw";
    } catch (const Exception& e) {
        EXPECT_EQ(GetDescription(e), "No decoder for codec 'vp9'");
    }
}

// AV1 temporal units (libaom, still pictures, odd sizes, 8 and 10 bits,
// 4:0:0 to 4:4:4) as libavcodec's libdav1d decoder gives them to ffmpeg.
TEST(DecoderFactory, Av1PicturesAreFfmpegs)
{
    TempDir dir;
    const struct {
        const char* pixfmt;
        AVPixelFormat expected;
    } rows[] = {
        {"yuv420p", AV_PIX_FMT_YUV420P},
        {"yuv420p10le", AV_PIX_FMT_YUV420P10LE},
        {"yuv444p", AV_PIX_FMT_YUV444P},
        {"yuv422p10le", AV_PIX_FMT_YUV422P10LE},
        {"gray", AV_PIX_FMT_GRAY8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pixfmt);
        const std::string obu = dir.File(std::string(row.pixfmt) + ".obu");
        Encode("97:65", std::string("-c:v libaom-av1 -cpu-used 8 -still-picture 1 -pix_fmt ") + row.pixfmt + " -f obu",
               obu);
        const std::string raw = obu + ".raw";
        ASSERT_EQ(RunShell("ffmpeg -hide_banner -loglevel error -y -c:v libdav1d -i " + Quote(obu) +
                           " -f rawvideo " + Quote(raw))
                      .status,
                  0);
        std::unique_ptr<DecoderInternalVideo> decoder = OpenDecoder(Format(IFormatCodecVideo::CODEC_ID_AV1, 97, 65));
        SP<Proc::IDataVideo> picture = DecodeOne(*decoder, Bytes(Slurp(obu)));
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->GetPixelFormat(), row.expected);
        EXPECT_EQ(picture->GetFrameInfo().width, 97u);
        EXPECT_EQ(picture->GetFrameInfo().height, 65u);
        EXPECT_EQ(picture->GetPTS(), 7);
        EXPECT_TRUE(PackedPlanes(*picture) == Bytes(Slurp(raw)));
    }
}

// Operating points and layers: a single-layer stream has one operating
// point and only layer 0.
TEST(DecoderFactory, Av1OperatingPointsAndLayersTheStreamDoesNotHaveAreRefused)
{
    TempDir dir;
    const std::string obu = dir.File("a.obu");
    Encode("64:48", "-c:v libaom-av1 -cpu-used 8 -still-picture 1 -pix_fmt yuv420p -f obu", obu);
    const std::vector<uint8_t> data = Bytes(Slurp(obu));
    const struct {
        const char* tag;
        long long value;
        const char* message; // empty: decodes
    } rows[] = {
        {Conf::TAG_AV1_OPERATING_POINT, 0, ""},
        {Conf::TAG_AV1_OUTPUT_LAYER, 0, ""},
        {Conf::TAG_AV1_OPERATING_POINT, 3,
         "The AV1 decoder was asked for operating point 3, but the sequence header declares 1"},
        {Conf::TAG_AV1_OUTPUT_LAYER, 1,
         "The AV1 decoder was asked for spatial layer 1, but operating point 0 has no picture in it"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.tag) + " " + std::to_string(row.value));
        SP<Conf::FormatCodecVideo> format = Format(IFormatCodecVideo::CODEC_ID_AV1, 64, 48);
        format->GetCodecProperties().SetChildT(row.tag, row.value);
        std::unique_ptr<DecoderInternalVideo> decoder = OpenDecoder(format);
        try {
            EXPECT_TRUE(DecodeOne(*decoder, data));
            EXPECT_STREQ(row.message, "");
        } catch (const Exception& e) {
            EXPECT_EQ(GetDescription(e), row.message);
        }
    }
}

// A frame far larger than its format is refused before libdav1d
// allocates it.
TEST(DecoderFactory, Av1FramesLargerThanTheirFormatAreRefused)
{
    TempDir dir;
    const std::string obu = dir.File("a.obu");
    Encode("400:300", "-c:v libaom-av1 -cpu-used 8 -still-picture 1 -pix_fmt yuv420p -f obu", obu);
    std::unique_ptr<DecoderInternalVideo> decoder = OpenDecoder(Format(IFormatCodecVideo::CODEC_ID_AV1, 32, 32));
    EXPECT_THROW(DecodeOne(*decoder, Bytes(Slurp(obu))), Exception);
    decoder = OpenDecoder(Format(IFormatCodecVideo::CODEC_ID_AV1, 400, 300));
    EXPECT_TRUE(DecodeOne(*decoder, Bytes(Slurp(obu))));
}

// Colour code points the sequence header gives that no enum names
// (libavcodec's libdav1d decoder passes them on unchecked) are
// unspecified on the picture, never loaded as the enum (a fuzzed file
// found that).
TEST(DecoderFactory, Av1ColourCodePointsWithoutNamesAreUnspecified)
{
    TempDir dir;
    const std::string obu = dir.File("a.obu");
    // Primaries 22, transfer 18, matrix 14: 24 bits that are found in the
    // sequence header's colour config and made primaries 40 and matrix 50.
    Encode("64:48",
           "-c:v libaom-av1 -cpu-used 8 -still-picture 1 -pix_fmt yuv444p -color_primaries 22 -color_trc 18 "
           "-colorspace 14 -f obu",
           obu);
    std::vector<uint8_t> data = Bytes(Slurp(obu));
    auto bit = [&](size_t i) { return (data[i / 8] >> (7 - i % 8)) & 1; };
    auto setBits = [&](size_t at, uint32_t value, int n) {
        for (int k = 0; k < n; ++k) {
            const size_t i = at + size_t(k);
            const uint8_t mask = uint8_t(0x80 >> (i % 8));
            data[i / 8] = uint8_t(((value >> (n - 1 - k)) & 1) ? data[i / 8] | mask : data[i / 8] & ~mask);
        }
    };
    size_t found = 0, count = 0;
    for (size_t at = 0; at + 24 <= std::min<size_t>(data.size(), 64) * 8; ++at) {
        uint32_t v = 0;
        for (size_t k = 0; k < 24; ++k) {
            v = (v << 1) | uint32_t(bit(at + k));
        }
        if (v == 0x16120E) {
            found = at;
            ++count;
        }
    }
    ASSERT_EQ(count, 1u);
    setBits(found, 40, 8);
    setBits(found + 16, 50, 8);
    std::unique_ptr<DecoderInternalVideo> decoder = OpenDecoder(Format(IFormatCodecVideo::CODEC_ID_AV1, 64, 48));
    SP<Proc::IDataVideo> picture = DecodeOne(*decoder, data);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->GetFrameInfo().colorSpace, AVCOL_SPC_UNSPECIFIED);
    EXPECT_EQ(picture->GetFrameInfo().colorPrimaries, AVCOL_PRI_UNSPECIFIED);
    EXPECT_EQ(picture->GetFrameInfo().colorTrc, AVCOL_TRC_ARIB_STD_B67); // 18 is named
    EXPECT_EQ(picture->GetAVFrame()->colorspace, AVCOL_SPC_UNSPECIFIED);
}

// Damaged AV1 data: libdav1d conceals nothing, the packet fails.
TEST(DecoderFactory, DamagedAv1DataThrows)
{
    TempDir dir;
    const std::string obu = dir.File("a.obu");
    Encode("64:48", "-c:v libaom-av1 -cpu-used 8 -still-picture 1 -pix_fmt yuv420p -f obu", obu);
    std::vector<uint8_t> data = Bytes(Slurp(obu));
    data.resize(data.size() / 2);
    std::unique_ptr<DecoderInternalVideo> decoder = OpenDecoder(Format(IFormatCodecVideo::CODEC_ID_AV1, 64, 48));
    EXPECT_THROW(DecodeOne(*decoder, data), Exception);
}

// H.264 in Annex B without extradata, as ffmpeg decodes it.
TEST(DecoderFactory, H264PicturesAreFfmpegs)
{
    TempDir dir;
    const std::string stream = dir.File("a.264");
    Encode("96:64", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -f h264", stream);
    const std::string raw = dir.File("a.raw");
    ASSERT_EQ(RunShell("ffmpeg -hide_banner -loglevel error -y -i " + Quote(stream) + " -f rawvideo " + Quote(raw))
                  .status,
              0);
    std::unique_ptr<DecoderInternalVideo> decoder = OpenDecoder(Format(IFormatCodecVideo::CODEC_ID_H264, 96, 64));
    SP<Proc::IDataVideo> picture = DecodeOne(*decoder, Bytes(Slurp(stream)));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->GetPixelFormat(), AV_PIX_FMT_YUV420P);
    EXPECT_TRUE(PackedPlanes(*picture) == Bytes(Slurp(raw)));
}

// A damaged stream decoded on libavcodec's frame threads, as image
// sequences are: what libavcodec logs there, on threads no scope of the
// caller's sees, is not printed (the library never prints).
TEST(DecoderFactory, WhatLibavcodecLogsOnItsThreadsIsNotPrinted)
{
    TempDir dir;
    const std::string stream = dir.File("a.264");
    const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=128x96:rate=25 "
                                "-frames:v 12 -c:v libx264 -preset ultrafast -x264-params aud=1:keyint=12 "
                                "-pix_fmt yuv420p -f h264 " +
                                Quote(stream);
    ASSERT_EQ(RunShell(command).status, 0) << command;
    const std::vector<uint8_t> data = Bytes(Slurp(stream));
    // Access units from one access unit delimiter to the next.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1 && (data[i + 4] & 0x1F) == 9) {
            starts.push_back(i);
        }
    }
    ASSERT_EQ(starts.size(), 12u);
    starts.push_back(data.size());
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        units.emplace_back(data.begin() + long(starts[k]), data.begin() + long(starts[k + 1]));
    }
    for (size_t k : {4, 8}) { // the slice data of two predicted pictures
        for (size_t i = units[k].size() / 2; i < units[k].size(); ++i) {
            units[k][i] = uint8_t(i * 37);
        }
    }
    fflush(stderr);
    const std::string errors = dir.File("stderr");
    const int saved = dup(2);
    FILE* capture = fopen(errors.c_str(), "w");
    ASSERT_TRUE(capture != nullptr && saved >= 0);
    dup2(fileno(capture), 2);
    size_t pictures = 0;
    {
        Core::LogScope scope; // as the library's calls run
        std::unique_ptr<DecoderInternalVideo> decoder =
            OpenDecoder(Format(IFormatCodecVideo::CODEC_ID_H264, 128, 96), 4, true);
        for (size_t k = 0; k <= units.size(); ++k) {
            try {
                for (SP<Proc::IDataVideo> p = decoder->DecodeInternal(k < units.size() ? Packet(units[k], int64_t(k))
                                                                                       : nullptr);
                     p; p = k < units.size() ? nullptr : decoder->DecodeInternal(nullptr)) {
                    ++pictures;
                }
            } catch (const Exception&) {
                // Damage fails a packet on frame threads.
            }
        }
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(capture);
    EXPECT_GT(pictures, 0u);
    EXPECT_EQ(Slurp(errors), "");
}

// JPEG: the luma as djpeg -grayscale gives it (libjpeg's own samples, no
// colour conversion), the subsampling as coded, the tables from the
// extradata; damage decoded past is marked, data cut before the frame
// header throws.
TEST(DecoderFactory, JpegPicturesKeepTheirCodedSamples)
{
    TempDir dir;
    const std::string ppm = dir.File("a.ppm");
    Encode("97:65", "-pix_fmt rgb24", ppm);
    const struct {
        const char* sample;
        AVPixelFormat expected;
    } rows[] = {
        {"2x2", AV_PIX_FMT_YUV420P}, {"2x1", AV_PIX_FMT_YUV422P}, {"1x1", AV_PIX_FMT_YUV444P},
        {"1x2", AV_PIX_FMT_YUV444P}, // 4:4:0, brought to 4:4:4
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sample);
        const std::string jpg = dir.File(std::string(row.sample) + ".jpg");
        ASSERT_EQ(RunShell("cjpeg -quality 90 -sample " + std::string(row.sample) + " -outfile " + Quote(jpg) + " " +
                           Quote(ppm))
                      .status,
                  0);
        const std::string pgm = jpg + ".pgm";
        const RunResult djpeg = RunShell("djpeg -grayscale -pnm -outfile " + Quote(pgm) + " " + Quote(jpg));
        ASSERT_EQ(djpeg.status, 0) << djpeg.err;
        const std::string gray = Slurp(pgm);
        const std::string header = "P5\n97 65\n255\n";
        ASSERT_EQ(gray.substr(0, header.size()), header);
        const std::vector<uint8_t> luma(gray.begin() + long(header.size()), gray.end());

        const std::vector<uint8_t> data = Bytes(Slurp(jpg));
        std::unique_ptr<DecoderInternalVideo> decoder = OpenDecoder(Format(IFormatCodecVideo::CODEC_ID_JPEG, 97, 65));
        SP<Proc::IDataVideo> picture = DecodeOne(*decoder, data);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->GetPixelFormat(), row.expected);
        EXPECT_EQ(picture->GetFrameInfo().colorRange, AVCOL_RANGE_JPEG);
        const std::vector<uint8_t> planes = PackedPlanes(*picture);
        EXPECT_TRUE(std::equal(luma.begin(), luma.end(), planes.begin()));
        EXPECT_EQ(picture->GetAVFrame()->flags & AV_FRAME_FLAG_CORRUPT, 0);

        // The same data cut after its tables, the tables given as the
        // extradata (as a 'jpgC' holds them): the same picture.
        size_t sof = 2;
        while (sof + 4 < data.size() && !(data[sof] == 0xFF && data[sof + 1] == 0xC0)) {
            sof += 2 + ((size_t(data[sof + 2]) << 8) | data[sof + 3]);
        }
        ASSERT_LT(sof + 4, data.size());
        const std::vector<uint8_t> tables(data.begin(), data.begin() + long(sof));
        const std::vector<uint8_t> rest(data.begin() + long(sof), data.end());
        decoder = OpenDecoder(Format(IFormatCodecVideo::CODEC_ID_JPEG, 97, 65, tables));
        SP<Proc::IDataVideo> split = DecodeOne(*decoder, rest);
        ASSERT_TRUE(split);
        EXPECT_TRUE(PackedPlanes(*split) == planes);
    }

    const std::vector<uint8_t> data = Bytes(Slurp(dir.File("2x2.jpg")));
    std::unique_ptr<DecoderInternalVideo> decoder = OpenDecoder(Format(IFormatCodecVideo::CODEC_ID_JPEG, 97, 65));
    std::vector<uint8_t> cut(data.begin(), data.begin() + long(data.size() * 2 / 3));
    SP<Proc::IDataVideo> damaged = DecodeOne(*decoder, cut);
    ASSERT_TRUE(damaged);
    EXPECT_NE(damaged->GetAVFrame()->flags & AV_FRAME_FLAG_CORRUPT, 0);
    cut.resize(20);
    EXPECT_THROW(DecodeOne(*decoder, cut), Exception);

    // A frame header larger than the format it is decoded for is refused
    // before anything is allocated for it.
    decoder = OpenDecoder(Format(IFormatCodecVideo::CODEC_ID_JPEG, 32, 32));
    try {
        DecodeOne(*decoder, data);
        FAIL() << "no throw";
    } catch (const Exception& e) {
        EXPECT_EQ(GetDescription(e), "The JPEG decoder was given a picture of 97x65, larger than the 32x32 of its format");
    }
}

} // namespace

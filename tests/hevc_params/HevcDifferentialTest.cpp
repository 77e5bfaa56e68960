// HEVCDecodeVPS / HEVCDecodeSPS against GStreamer's H.265 parsers
// (gst_h265_parser_parse_vps / _sps), and HEVC_Extradata_AnnexBtoHvcC
// against the hvcC that FFmpeg's MP4 muxer writes, on real streams: clips
// encoded here by the x265 command-line tool and by ffmpeg's libx265 (made
// once in the build tree and kept), and the corpus .265 files when
// VELKOR_CORPUS is set.
//
// Every member the two parsers have in common is compared:
//   VPS: vps_video_parameter_set_id, vps_max_sub_layers (GStreamer's
//        max_sub_layers_minus1 + 1), vps_temporal_id_nesting_flag, and of the
//        profile_tier_level general_profile_space, general_tier_flag,
//        general_profile_idc, the 32 compatibility flags, general_level_idc
//        and each constraint flag GStreamer names (progressive, interlaced,
//        non-packed, frame-only, max_12bit .. lower_bit_rate, max_14bit)
//        against the bit at its position in general_constraint_indicator_flags
//        (H.265 7.3.3: the positions are the same for every profile).
//   SPS: sps_seq_parameter_set_id, chroma_format_idc, bit_depth_luma and
//        bit_depth_chroma (minus8 + 8), sps_temporal_id_nesting_flag.
// No common member is left out.
//
// Against FFmpeg's hvcC, built from the same Annex B extradata (the hevc
// demuxer's, which FFmpeg then converts when it muxes): configurationVersion,
// profile, tier, level, compatibility and constraint flags (bytes 1 to 12),
// chroma format and bit depths (bytes 16 to 18, whole), numTemporalLayers,
// temporalIdNested and the arrays (their order, NAL unit types and units)
// must be equal. The fields our writer fixes to constants may differ:
// min_spatial_segmentation_idc and parallelismType (bytes 13 to 15),
// avgFrameRate (19, 20), constantFrameRate, and array_completeness.

#include <gtest/gtest.h>

#define GST_USE_UNSTABLE_API 1 // the H.265 parser API is marked unstable
#include <gst/codecparsers/gsth265parser.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "HevcParamsTestUtil.h"
#include "Proc/CodecParsers/H264_HEVC_Common.h"
#include "Proc/CodecParsers/HEVCCodecParser.h"
#include "Proc/Interfaces/Blob.h"

using namespace Velkor::Proc::CodecParsers;
using HevcTest::Bytes;

namespace {

// ---------------------------------------------------------------------------
// Streams

struct ClipSpec {
    const char* name;
    const char* pixFmt;  // ffmpeg pixel format of the raw input
    const char* csp;     // x265 --input-csp
    int depth;           // x265 --input-depth
    const char* size;
    int frames;
    const char* x265Args; // null: encoded by ffmpeg's libx265 instead
    const char* ffmpegArgs;
};

const ClipSpec CLIPS[] = {
    {"main", "yuv420p", "i420", 8, "64x64", 3, "--profile main", nullptr},
    {"main_odd_size", "yuv420p", "i420", 8, "70x38", 3, "--profile main --ctu 16", nullptr},
    {"main10_odd_size", "yuv420p10le", "i420", 10, "98x66", 3, "--profile main10 --output-depth 10", nullptr},
    {"main12", "yuv420p12le", "i420", 12, "64x64", 3, "--profile main12 --output-depth 12", nullptr},
    {"main422_10", "yuv422p10le", "i422", 10, "64x64", 3, "--profile main422-10 --output-depth 10", nullptr},
    {"main444_8", "yuv444p", "i444", 8, "64x64", 3, "--profile main444-8", nullptr},
    {"main444_10_odd_size", "yuv444p10le", "i444", 10, "66x70", 3, "--profile main444-10 --output-depth 10",
     nullptr},
    {"main444_12_intra", "yuv444p12le", "i444", 12, "64x64", 2, "--profile main444-12-intra --output-depth 12",
     nullptr},
    {"monochrome_8", "gray", "i400", 8, "64x64", 3, "", nullptr},
    {"monochrome_12", "gray12le", "i400", 12, "64x64", 3, "--output-depth 12", nullptr},
    {"temporal_sub_layers", "yuv420p", "i420", 8, "64x64", 12, "--temporal-layers --bframes 4 --b-pyramid", nullptr},
    {"high_tier", "yuv420p", "i420", 8, "64x64", 3, "--high-tier --level-idc 5.1", nullptr},
    {"interlaced_fields", "yuv420p", "i420", 8, "64x64", 4, "--interlace tff", nullptr},
    {"still_picture", "yuv420p", "i420", 8, "64x64", 1, "--profile mainstillpicture", nullptr},
    {"vui_hrd", "yuv420p", "i420", 8, "64x64", 3,
     "--hrd --vbv-bufsize 1000 --vbv-maxrate 1000 --sar 4:3 --range full --colorprim bt709 --transfer bt709 "
     "--colormatrix bt709",
     nullptr},
    {"ffmpeg_libx265_422_8", "yuv422p", nullptr, 8, "80x48", 3, nullptr,
     "-c:v libx265 -pix_fmt yuv422p -x265-params log-level=error"},
    {"ffmpeg_libx265_main10", "yuv420p10le", nullptr, 10, "96x64", 5, nullptr,
     "-c:v libx265 -pix_fmt yuv420p10le -x265-params log-level=error:bframes=3:b-pyramid=1"},
};

std::string ClipDir()
{
    const std::string dir = std::string(VELKOR_BINARY_DIR) + "/hevc_params_clips";
    mkdir(dir.c_str(), 0755);
    return dir;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool Run(const std::string& command)
{
    return std::system((command + " </dev/null >/dev/null 2>&1").c_str()) == 0;
}

// Made under a temporary name and renamed, so that tests running at the
// same time never see half a file.
bool MakeAtomically(const std::string& path, const std::string& commandWithTmp, const std::string& tmp)
{
    if (Exists(path)) {
        return true;
    }
    if (!Run(commandWithTmp) || !Exists(tmp)) {
        std::remove(tmp.c_str());
        return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

bool ToolsAvailable()
{
    static const bool available = Run("x265 --version") && Run("ffmpeg -version");
    return available;
}

// The clip's Annex B file, or empty when it could not be encoded.
std::string Clip(const ClipSpec& c)
{
    const std::string dir = ClipDir();
    const std::string path = dir + "/" + c.name + ".265";
    const std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
    const std::string source = std::string("-f lavfi -i testsrc2=size=") + c.size + ":rate=25 -frames:v " +
                               std::to_string(c.frames);
    if (c.x265Args == nullptr) {
        MakeAtomically(path, "ffmpeg -loglevel error -y " + source + " " + c.ffmpegArgs + " -f hevc " + tmp, tmp);
        return Exists(path) ? path : std::string();
    }
    const std::string yuv = dir + "/" + c.name + ".yuv";
    const std::string yuvTmp = yuv + "." + std::to_string(getpid()) + ".tmp";
    if (!MakeAtomically(yuv, "ffmpeg -loglevel error -y " + source + " -pix_fmt " + c.pixFmt + " -f rawvideo " + yuvTmp,
                        yuvTmp)) {
        return {};
    }
    MakeAtomically(path,
                   std::string("timeout 60 x265 --input ") + yuv + " --input-res " + c.size + " --input-csp " + c.csp +
                       " --input-depth " + std::to_string(c.depth) + " --fps 25 " + c.x265Args +
                       " --log-level error --no-progress -o " + tmp,
                   tmp);
    return Exists(path) ? path : std::string();
}

// FFmpeg's MP4 of a stream (stream copy), made beside the clips.
std::string Mp4Of(const std::string& hevcPath, const std::string& name)
{
    const std::string path = ClipDir() + "/" + name + ".mp4";
    const std::string tmp = path + "." + std::to_string(getpid()) + ".tmp.mp4";
    MakeAtomically(path, "ffmpeg -loglevel error -y -i " + hevcPath + " -c copy -f mp4 " + tmp, tmp);
    return Exists(path) ? path : std::string();
}

// codecpar->extradata of the first stream as libavformat demuxes the file.
Bytes Extradata(const std::string& path)
{
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) {
        return {};
    }
    Bytes out;
    if (avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->nb_streams > 0) {
        const AVCodecParameters* par = ctx->streams[0]->codecpar;
        if (par->extradata != nullptr) {
            out.assign(par->extradata, par->extradata + par->extradata_size);
        }
    }
    avformat_close_input(&ctx);
    return out;
}

struct Source {
    std::string name;
    std::string path;
};

std::vector<Source> CorpusSources()
{
    std::vector<Source> out;
    const char* dir = std::getenv("VELKOR_CORPUS");
    if (dir == nullptr || *dir == '\0') {
        return out;
    }
    for (const char* file : {"B001", "B020", "B028", "B029", "B037"}) {
        const std::string path = std::string(dir) + "/" + file + ".265";
        if (Exists(path)) {
            out.push_back({std::string("corpus_") + file, path});
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// GStreamer

struct GstParsed {
    bool vpsFound = false;
    bool spsFound = false;
    GstH265ParserResult vpsResult = GST_H265_PARSER_ERROR;
    GstH265ParserResult spsResult = GST_H265_PARSER_ERROR;
    GstH265VPS vps{};
    GstH265SPS sps{};
};

// The first VPS and the first SPS of the stream, each parsed by GStreamer
// as soon as it is met (so that the SPS finds its VPS, as in a decoder).
std::unique_ptr<GstParsed> ParseWithGStreamer(const Bytes& stream)
{
    auto out = std::make_unique<GstParsed>();
    GstH265Parser* parser = gst_h265_parser_new();
    guint offset = 0;
    while (!(out->vpsFound && out->spsFound)) {
        GstH265NalUnit nalu{};
        const GstH265ParserResult r =
            gst_h265_parser_identify_nalu(parser, stream.data(), offset, stream.size(), &nalu);
        if (r != GST_H265_PARSER_OK && r != GST_H265_PARSER_NO_NAL_END) {
            break;
        }
        if (nalu.type == GST_H265_NAL_VPS && !out->vpsFound) {
            out->vpsFound = true;
            out->vpsResult = gst_h265_parser_parse_vps(parser, &nalu, &out->vps);
        } else if (nalu.type == GST_H265_NAL_SPS && !out->spsFound) {
            out->spsFound = true;
            out->spsResult = gst_h265_parser_parse_sps(parser, &nalu, &out->sps, TRUE);
        }
        if (r == GST_H265_PARSER_NO_NAL_END) {
            break;
        }
        offset = nalu.offset + nalu.size;
    }
    gst_h265_parser_free(parser);
    return out;
}

// Bit k (0 = most significant of byte 0) of general_constraint_indicator_flags.
unsigned ConstraintBit(const HEVC_PTL& ptl, unsigned k)
{
    return (ptl.general_constraint_indicator_flags[k / 8] >> (7 - k % 8)) & 1;
}

void ComparePtl(const HEVC_PTL& ours, const GstH265ProfileTierLevel& theirs)
{
    EXPECT_EQ(ours.general_profile_space, theirs.profile_space);
    EXPECT_EQ(ours.general_tier_flag, theirs.tier_flag);
    EXPECT_EQ(ours.general_profile_idc, theirs.profile_idc);
    for (unsigned j = 0; j < 32; ++j) {
        EXPECT_EQ((ours.general_profile_compatibility_flags[j / 8] >> (7 - j % 8)) & 1,
                  theirs.profile_compatibility_flag[j])
            << "general_profile_compatibility_flag[" << j << "]";
    }
    const struct {
        unsigned bit;
        guint8 value;
        const char* name;
    } flags[] = {
        {0, theirs.progressive_source_flag, "progressive_source"},
        {1, theirs.interlaced_source_flag, "interlaced_source"},
        {2, theirs.non_packed_constraint_flag, "non_packed_constraint"},
        {3, theirs.frame_only_constraint_flag, "frame_only_constraint"},
        {4, theirs.max_12bit_constraint_flag, "max_12bit_constraint"},
        {5, theirs.max_10bit_constraint_flag, "max_10bit_constraint"},
        {6, theirs.max_8bit_constraint_flag, "max_8bit_constraint"},
        {7, theirs.max_422chroma_constraint_flag, "max_422chroma_constraint"},
        {8, theirs.max_420chroma_constraint_flag, "max_420chroma_constraint"},
        {9, theirs.max_monochrome_constraint_flag, "max_monochrome_constraint"},
        {10, theirs.intra_constraint_flag, "intra_constraint"},
        {11, theirs.one_picture_only_constraint_flag, "one_picture_only_constraint"},
        {12, theirs.lower_bit_rate_constraint_flag, "lower_bit_rate_constraint"},
        {13, theirs.max_14bit_constraint_flag, "max_14bit_constraint"},
    };
    for (const auto& f : flags) {
        EXPECT_EQ(ConstraintBit(ours, f.bit), f.value) << "general_" << f.name << "_flag";
    }
    EXPECT_EQ(ours.general_level_idc, theirs.level_idc);
}

void CompareWithGStreamer(const Bytes& stream)
{
    const std::unique_ptr<GstParsed> gst = ParseWithGStreamer(stream);
    ASSERT_TRUE(gst->vpsFound && gst->spsFound);
    ASSERT_EQ(gst->vpsResult, GST_H265_PARSER_OK);
    ASSERT_EQ(gst->spsResult, GST_H265_PARSER_OK);

    HEVC_VPS vps;
    HEVCDecodeVPS(stream.data(), stream.size(), vps);
    EXPECT_EQ(vps.vps_video_parameter_set_id, gst->vps.id);
    EXPECT_EQ(vps.vps_max_sub_layers, gst->vps.max_sub_layers_minus1 + 1);
    EXPECT_EQ(vps.vps_temporal_id_nesting_flag, gst->vps.temporal_id_nesting_flag);
    {
        SCOPED_TRACE("VPS profile_tier_level");
        ComparePtl(vps.ptl, gst->vps.profile_tier_level);
    }

    HEVC_SPS sps;
    HEVCDecodeSPS(stream.data(), stream.size(), sps);
    EXPECT_EQ(sps.sps_seq_parameter_set_id, gst->sps.id);
    EXPECT_EQ(sps.chroma_format_idc, gst->sps.chroma_format_idc);
    EXPECT_EQ(sps.bit_depth_luma, gst->sps.bit_depth_luma_minus8 + 8u);
    EXPECT_EQ(sps.bit_depth_chroma, gst->sps.bit_depth_chroma_minus8 + 8u);
    EXPECT_EQ(sps.sps_temporal_id_nesting_flag, gst->sps.temporal_id_nesting_flag);
}

// ---------------------------------------------------------------------------
// FFmpeg's hvcC

void CompareWithFFmpeg(const std::string& hevcPath, const std::string& name)
{
    const Bytes annexB = Extradata(hevcPath);
    ASSERT_FALSE(annexB.empty()) << "no extradata from the hevc demuxer";
    const std::string mp4 = Mp4Of(hevcPath, name);
    ASSERT_FALSE(mp4.empty()) << "ffmpeg could not mux " << hevcPath;
    const Bytes theirs = Extradata(mp4);
    ASSERT_GE(theirs.size(), 23u);

    const Velkor::SP<const Velkor::IBlob> blob =
        HEVC_Extradata_AnnexBtoHvcC(Velkor::BlobFF::Create(annexB.data(), annexB.size()));
    const Bytes ours(blob->GetData(), blob->GetData() + blob->GetSize());
    ASSERT_GE(ours.size(), 23u);

    // Where FFmpeg's own choices for the constant fields are the same as
    // ours the records are the same bytes; say so, for the log.
    std::printf("%s: hvcC %s FFmpeg's\n", name.c_str(), ours == theirs ? "byte-identical to" : "differs from");
    EXPECT_EQ(ours[0], theirs[0]) << "configurationVersion";
    EXPECT_EQ(Bytes(ours.begin() + 1, ours.begin() + 13), Bytes(theirs.begin() + 1, theirs.begin() + 13))
        << "profile, tier, compatibility and constraint flags, level";
    EXPECT_EQ(Bytes(ours.begin() + 16, ours.begin() + 19), Bytes(theirs.begin() + 16, theirs.begin() + 19))
        << "chromaFormat, bitDepthLumaMinus8, bitDepthChromaMinus8";
    EXPECT_EQ((ours[21] >> 3) & 7, (theirs[21] >> 3) & 7) << "numTemporalLayers";
    EXPECT_EQ((ours[21] >> 2) & 1, (theirs[21] >> 2) & 1) << "temporalIdNested";
    EXPECT_EQ(ours[21] & 3, 3) << "lengthSizeMinusOne";

    bool oursOk = false;
    bool theirsOk = false;
    const auto ourArrays = HevcTest::ReadHvccArrays(ours.data(), ours.size(), oursOk);
    const auto theirArrays = HevcTest::ReadHvccArrays(theirs.data(), theirs.size(), theirsOk);
    ASSERT_TRUE(oursOk);
    ASSERT_TRUE(theirsOk);
    ASSERT_EQ(ourArrays.size(), theirArrays.size()) << "numOfArrays";
    for (size_t a = 0; a < ourArrays.size(); ++a) {
        EXPECT_EQ(ourArrays[a].head & 0x3F, theirArrays[a].head & 0x3F) << "NAL_unit_type of array " << a;
        EXPECT_EQ(ourArrays[a].units, theirArrays[a].units) << "units of array " << a;
    }
}

} // namespace

TEST(HevcDifferential, X265ClipsAgainstGStreamer)
{
    if (!ToolsAvailable()) {
        GTEST_SKIP() << "x265 or ffmpeg not available";
    }
    for (const ClipSpec& c : CLIPS) {
        SCOPED_TRACE(c.name);
        const std::string path = Clip(c);
        ASSERT_FALSE(path.empty()) << "could not encode " << c.name;
        CompareWithGStreamer(HevcTest::ReadFile(path));
    }
}

// The encoders always write VPS id 0. The id is the high nibble of the byte
// after the VPS's two-byte header, and sps_video_parameter_set_id the high
// nibble of the same byte of the SPS: rewritten there to 11, the stream
// stays valid, and the id must follow.
TEST(HevcDifferential, NonZeroVpsIdAgainstGStreamer)
{
    if (!ToolsAvailable()) {
        GTEST_SKIP() << "x265 or ffmpeg not available";
    }
    Bytes stream = HevcTest::ReadFile(Clip(CLIPS[0]));
    std::vector<std::pair<const uint8_t*, size_t>> nalus;
    FindAnnexBNalus(stream.data(), stream.size(), nalus);
    int rewritten = 0;
    for (const auto& n : nalus) {
        const HEVC_NALU_Types t = GetHEVCType(n.first, n.second);
        if ((t == HEVC_NALU_VPS || t == HEVC_NALU_SPS) && n.second > 2) {
            uint8_t& b = stream[static_cast<size_t>(n.first - stream.data()) + 2];
            b = static_cast<uint8_t>((b & 0x0F) | 0xB0);
            ++rewritten;
        }
    }
    ASSERT_GE(rewritten, 2);
    HEVC_VPS vps;
    HEVCDecodeVPS(stream.data(), stream.size(), vps);
    EXPECT_EQ(vps.vps_video_parameter_set_id, 11);
    CompareWithGStreamer(stream);
}

TEST(HevcDifferential, X265ClipsAgainstFFmpegHvcC)
{
    if (!ToolsAvailable()) {
        GTEST_SKIP() << "x265 or ffmpeg not available";
    }
    for (const ClipSpec& c : CLIPS) {
        SCOPED_TRACE(c.name);
        const std::string path = Clip(c);
        ASSERT_FALSE(path.empty()) << "could not encode " << c.name;
        CompareWithFFmpeg(path, c.name);
    }
}

// The clips' own values, so that a clip that silently lost its point (an
// encoder that fell back to 8-bit 4:2:0, or dropped the sub-layers) fails.
TEST(HevcDifferential, ClipsCoverWhatTheyClaim)
{
    if (!ToolsAvailable()) {
        GTEST_SKIP() << "x265 or ffmpeg not available";
    }
    struct Want {
        const char* name;
        uint32_t chroma;
        uint32_t depth;
        unsigned minSubLayers;
    };
    const Want wants[] = {
        {"main10_odd_size", 1, 10, 1},   {"main12", 1, 12, 1},     {"main422_10", 2, 10, 1},
        {"main444_10_odd_size", 3, 10, 1}, {"monochrome_12", 0, 12, 1}, {"temporal_sub_layers", 1, 8, 2},
        {"ffmpeg_libx265_422_8", 2, 8, 1},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.name);
        for (const ClipSpec& c : CLIPS) {
            if (std::string(c.name) != w.name) {
                continue;
            }
            const Bytes s = HevcTest::ReadFile(Clip(c));
            HEVC_VPS vps;
            HEVC_SPS sps;
            HEVCDecodeVPS(s.data(), s.size(), vps);
            HEVCDecodeSPS(s.data(), s.size(), sps);
            EXPECT_EQ(sps.chroma_format_idc, w.chroma);
            EXPECT_EQ(sps.bit_depth_luma, w.depth);
            EXPECT_GE(vps.vps_max_sub_layers, w.minSubLayers);
        }
    }
}

TEST(HevcDifferential, CorpusAgainstGStreamerAndFFmpeg)
{
    const std::vector<Source> sources = CorpusSources();
    if (sources.empty()) {
        GTEST_SKIP() << "VELKOR_CORPUS not set";
    }
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        CompareWithGStreamer(HevcTest::ReadFile(s.path));
        // B020 is a two-layer (scalable) stream, parameter sets of layer 1
        // included. FFmpeg 5.1 has no reference for it: its hevc demuxer
        // finds no extradata ("No start code is found") and the MP4 it
        // writes by stream copy cannot be opened again.
        if (ToolsAvailable() && s.name != "corpus_B020") {
            CompareWithFFmpeg(s.path, s.name);
        }
    }
}

// Real third-party HEVC streams (VELKOR_CORPUS) through DecoderHevcFF: every
// picture must hash like the one the ffmpeg command line decodes
// (`ffmpeg -i FILE -f framemd5 -`). Skips when the corpus or ffmpeg is absent.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

#include "Decoders/DecoderHevcFF.h"
#include "e2e_grid.h"

namespace {

using namespace Velkor;
using namespace Velkor::Proc;
using namespace VelkorTest;

// An unset variable, an empty one and a file that stat cannot find all give the same empty string,
// which the test turns into a skip, not a failure.
std::string CorpusFile(const char* name)
{
    const char* dir = std::getenv("VELKOR_CORPUS");
    if (!dir || !*dir) {
        return std::string();
    }
    const std::string path = std::string(dir) + "/" + name;
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? path : std::string();
}

// The hash column of ffmpeg's framemd5 output, one entry per picture.
std::vector<std::string> FfmpegFrameMd5(const std::string& path)
{
    // The error stream is discarded so that only the framemd5 text reaches the pipe. With ffmpeg
    // not installed the shell still starts, so popen succeeds and the list simply stays empty.
    const std::string command = "ffmpeg -nostdin -v error -i '" + path + "' -f framemd5 - 2>/dev/null";
    std::vector<std::string> hashes;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return hashes;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), pipe)) {
        std::string s(line);
        if (s.empty() || s[0] == '#') {
            continue;
        }
        // The hash is the last comma-separated field: a row ending in ", 4608, 0a1b\n" leaves "
        // 0a1b\n" here, and the two erases below trim it to "0a1b".
        const size_t comma = s.rfind(',');
        if (comma == std::string::npos) {
            continue;
        }
        std::string hash = s.substr(comma + 1);
        hash.erase(0, hash.find_first_not_of(' '));
        hash.erase(hash.find_last_not_of(" \r\n") + 1);
        hashes.push_back(hash);
    }
    pclose(pipe);
    return hashes;
}

// MD5 of the picture packed without padding, as framemd5 hashes raw video.
std::string PictureMd5(const AVFrame& frame)
{
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame.format);
    // Alignment 1 leaves out the row padding that linesize may include, so the hash depends on
    // visible samples only. A 64x48 YUV420P picture packs to 3072 + 2 * 768 = 4608 bytes.
    const int size = av_image_get_buffer_size(format, frame.width, frame.height, 1);
    std::vector<uint8_t> packed(static_cast<size_t>(size));
    av_image_copy_to_buffer(packed.data(), size, frame.data, frame.linesize, format, frame.width, frame.height, 1);
    uint8_t digest[16];
    av_md5_sum(digest, packed.data(), size);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) {
        // High nibble first and in lower case, so 0xA5 becomes "a5"; the test compares this text
        // with ffmpeg's as plain strings.
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

// Access units of an Annex B stream, cut by libavcodec's HEVC parser.
std::vector<std::vector<uint8_t>> AccessUnits(const std::vector<uint8_t>& stream)
{
    std::vector<std::vector<uint8_t>> units;
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_HEVC);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    const uint8_t* data = stream.data();
    int left = static_cast<int>(stream.size());
    for (;;) {
        uint8_t* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(parser, context, &out, &outSize, data, left, AV_NOPTS_VALUE,
                                          AV_NOPTS_VALUE, 0);
        if (outSize > 0) {
            // The unit is copied because out points into memory that is valid only until the next
            // parser call.
            units.emplace_back(out, out + outSize);
        }
        // The parser may hold the last unit until it is called with no input left. The loop
        // therefore goes on after left reaches 0 and ends only when such a call yields nothing.
        if (left == 0 && outSize == 0) {
            break; // flushed
        }
        data += used;
        left -= used;
    }
    av_parser_close(parser);
    avcodec_free_context(&context);
    return units;
}

class CorpusDecodeTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CorpusDecodeTest, PicturesMatchFfmpegFrameMd5)
{
    const std::string path = CorpusFile(GetParam());
    if (path.empty()) {
        GTEST_SKIP() << "VELKOR_CORPUS not set or " << GetParam() << " absent";
    }
    const std::vector<std::string> expected = FfmpegFrameMd5(path);
    if (expected.empty()) {
        GTEST_SKIP() << "the ffmpeg command line gave no reference for " << path;
    }
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    Codec::DecoderHevcFF decoder;
    ASSERT_TRUE(decoder.Open(MakeFormat(0, 0, 0, 0, {}))); // parameter sets are in the stream
    std::vector<std::string> hashes;
    int64_t pts = 0;
    for (const auto& unit : AccessUnits(stream)) {
        // DecodeInternal is called directly, so the hold-back in Decode, which drops frames whose
        // time does not advance, cannot change the list. A null result only means that this unit
        // gave no picture.
        if (SP<IDataVideo> picture = decoder.DecodeInternal(MakePacket(unit, pts, pts, 1))) {
            hashes.push_back(PictureMd5(*picture->GetAVFrame()));
        }
        ++pts;
    }
    // Null packets drain pictures still buffered after the last unit; without this loop a stream
    // with output delay would come up short.
    while (SP<IDataVideo> picture = decoder.DecodeInternal(nullptr)) {
        hashes.push_back(PictureMd5(*picture->GetAVFrame()));
    }
    // Comparing whole vectors checks the number and order of pictures as well as their content.
    EXPECT_EQ(hashes, expected);
}

INSTANTIATE_TEST_SUITE_P(Streams, CorpusDecodeTest, ::testing::Values("B001.265", "B028.265", "B029.265"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             // GoogleTest does not allow a dot in a parameter name, so "B001.265"
                             // is cut to "B001".
                             return name.substr(0, name.find('.'));
                         });

} // namespace

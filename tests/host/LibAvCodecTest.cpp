// The libavcodec loader: the library of the headers' major version, the
// same functions the process's libavcodec has, and one-line failures.

#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/version.h>
}

#include "Core/Exception.h"
#include "Core/detail/LibAvCodec.h"

namespace {

using Velkor::detail::LibAvCodec;
using Velkor::detail::LoadLibAvCodec;

std::string FailureOf(const std::string& file)
{
    try {
        LoadLibAvCodec(file);
    } catch (const Velkor::Exception& e) {
        return Velkor::GetDescription(e);
    }
    return "(no exception)";
}

TEST(LibAvCodecLoader, ResolvesTheLibraryThisProcessLinks)
{
    EXPECT_EQ(Velkor::detail::LibAvCodecFile(), "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR));
    // This test links libavcodec itself: the loader must hand out the very
    // same functions, not those of a second copy.
    EXPECT_EQ(LibAvCodec().av_packet_alloc, &av_packet_alloc);
    EXPECT_EQ(LibAvCodec().avcodec_send_packet, &avcodec_send_packet);
    EXPECT_EQ(LibAvCodec().av_parser_parse2, &av_parser_parse2);
    EXPECT_EQ(&LibAvCodec(), &LibAvCodec());
    // And they work.
    AVPacket* packet = LibAvCodec().av_packet_alloc();
    ASSERT_NE(packet, nullptr);
    ASSERT_EQ(LibAvCodec().av_new_packet(packet, 16), 0);
    EXPECT_EQ(packet->size, 16);
    LibAvCodec().av_packet_free(&packet);
    EXPECT_EQ(packet, nullptr);
}

TEST(LibAvCodecLoader, FailuresAreOneLineAndName)
{
    const std::string missing = FailureOf("libvelkor-test-missing.so.0");
    EXPECT_EQ(missing.rfind("Can't load libvelkor-test-missing.so.0: ", 0), 0u) << missing;
    EXPECT_EQ(missing.find('\n'), std::string::npos) << missing;
    // A library that loads but is not libavcodec: the first function of the
    // table it lacks is named.
    const std::string avutil = "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR);
    EXPECT_EQ(FailureOf(avutil), "Can't find av_new_packet in " + avutil);
}

} // namespace

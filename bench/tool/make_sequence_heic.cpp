// Writes the image sequences of the sequence benchmark: a moving, textured
// synthetic picture coded by x265 (or x264) with B pictures, muxed as the
// 'pict' track of an msf1 file (tests/common/sequence_writer.h).
//
// Usage: make_sequence_heic OUT.heic WIDTH HEIGHT FRAMES hevc|avc

#include <cstdlib>
#include <iostream>
#include <string>

#include "heif_writer.h"
#include "process_util.h"
#include "sequence_writer.h"

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::cerr << "usage: make_sequence_heic OUT.heic WIDTH HEIGHT FRAMES hevc|avc\n";
        return 2;
    }
    try {
        VelkorTest::SequenceEncoding e;
        e.width = uint32_t(std::stoul(argv[2]));
        e.height = uint32_t(std::stoul(argv[3]));
        e.frames = uint32_t(std::stoul(argv[4]));
        e.codec = std::string(argv[5]) == "avc" ? VelkorTest::SequenceCodec::Avc : VelkorTest::SequenceCodec::Hevc;
        // What a camera's burst or an animation is coded like: one intra
        // picture a second, B pictures, a medium rate (QP 27 over detail).
        e.keyint = 25;
        e.bframes = 3;
        e.qp = 27;
        e.preset = "fast";
        e.texture = true;
        VelkorTest::TempDir dir;
        VelkorTest::SequenceLayout layout;
        layout.edits = VelkorTest::SequenceLayout::Edits::Shift;
        VelkorTest::WriteFileBytes(argv[1], VelkorTest::WriteSequence(VelkorTest::EncodeSequence(e, dir.Path()), layout));
    } catch (const std::exception& ex) {
        std::cerr << "make_sequence_heic: " << ex.what() << "\n";
        return 1;
    }
    return 0;
}

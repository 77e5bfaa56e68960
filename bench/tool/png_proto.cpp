// velkor_png_proto IN.heic OUT.png [--threads N] [--level L]
//                  [--chroma bicubic|bilinear|nearest] [--band-rows N]:
// today's decode path of `velkor decode` (the same reader, grid decoder and
// transforms) with PNG output through the banded RGB conversion and the multi-threaded PNG
// encoder, converting and compressing bands on N threads without a full-size
// RGB copy. It shows in bench_tool (--extra) what the new PNG output gives
// before it is wired into the tool; the tile decoding is still on one thread.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "decode.h"
#include "Heif/HeifDemuxer.h"
#include "decode.h"
#include "png_writer.h"
#include "rgb_convert.h"
#include "transforms.h"

using namespace Velkor::Tool;

int main(int argc, char** argv)
{
    std::vector<std::string> paths;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    int level = PngOptions{}.level;
    ChromaFilter chroma = ChromaFilter::Bicubic;
    uint32_t bandRows = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc) {
            threads = unsigned(std::max(1, std::atoi(argv[++i])));
        } else if (a == "--level" && i + 1 < argc) {
            level = std::atoi(argv[++i]);
        } else if (a == "--band-rows" && i + 1 < argc) {
            bandRows = uint32_t(std::max(0, std::atoi(argv[++i])));
        } else if (a == "--chroma" && i + 1 < argc) {
            std::string c = argv[++i];
            chroma = c == "nearest" ? ChromaFilter::Nearest
                                    : (c == "bilinear" ? ChromaFilter::Bilinear : ChromaFilter::Bicubic);
        } else {
            paths.push_back(a);
        }
    }
    if (paths.size() != 2) {
        std::cerr << "usage: velkor_png_proto IN.heic OUT.png [--threads N] [--level L] [--chroma F]\n";
        return 2;
    }
    try {
        std::ifstream in(paths[0], std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const Velkor::Heif::HeifFile file(data.data(), data.size());
        Picture picture = ReconstructImage(Velkor::Heif::MakeDecodePlan(file, file.primaryItemId), true);
        RgbConverter converter(picture, chroma);
        PngFormat format{picture.width, picture.height, PngColor::Rgb, converter.BitDepth()};
        PngOptions options;
        options.threads = threads;
        options.level = level;
        options.bandRows = bandRows;
        WritePngFile(paths[1], format,
                     [&](uint32_t first, uint32_t count, uint8_t* dst, size_t stride) {
                         converter.ConvertRows(first, count, dst, stride);
                     },
                     true, options);
    } catch (const std::exception& e) {
        std::cerr << "velkor_png_proto: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

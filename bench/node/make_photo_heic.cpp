// Writes the photo the Node benchmarks decode: the project's photo-like
// picture as a phone stores a 12 MP photo, a 4032x3024 grid of 512x512
// x265 intra tiles (4:2:0, 8 bits, full range) at QP 22, like the velkor
// decode benchmark's 12 MP input.
//   make_photo_heic OUT.heic [WIDTHxHEIGHT]

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "heif_writer.h"
#include "photo_like.h"

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::cerr << "Usage: make_photo_heic OUT.heic [WIDTHxHEIGHT]\n";
        return 2;
    }
    VelkorTest::PhotoGridOptions options;
    options.qp = 22;
    if (argc == 3 && (std::sscanf(argv[2], "%ux%u", &options.width, &options.height) != 2 || options.width == 0 ||
                      options.height == 0 || options.width > 65535 || options.height > 65535)) {
        std::cerr << "make_photo_heic: bad size " << argv[2] << "\n";
        return 2;
    }
    try {
        VelkorTest::WriteFileBytes(argv[1], VelkorTest::WriteHeif(VelkorTest::MakePhotoLikeGrid(options)));
    } catch (const std::exception& e) {
        std::cerr << "make_photo_heic: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

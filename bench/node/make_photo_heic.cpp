// Writes the photo the Node benchmarks decode: the project's photo-like
// picture as a phone stores a 12 MP photo, a 4032x3024 grid of 512x512
// x265 intra tiles (4:2:0, 8 bits, full range) at QP 22, like the velkor
// decode benchmark's 12 MP input. With --irot N the primary image is turned
// N quarters anticlockwise, as a phone stores a photo taken upright.
//   make_photo_heic OUT.heic [WIDTHxHEIGHT] [--irot N]

#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "heif_writer.h"
#include "photo_like.h"

int main(int argc, char** argv)
{
    const char* usage = "Usage: make_photo_heic OUT.heic [WIDTHxHEIGHT] [--irot N]\n";
    VelkorTest::PhotoGridOptions options;
    options.qp = 22;
    int irot = 0;
    if (argc < 2) {
        std::cerr << usage;
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--irot") == 0 && i + 1 < argc) {
            const std::string n = argv[++i];
            if (n.size() != 1 || n[0] < '0' || n[0] > '3') {
                std::cerr << "make_photo_heic: --irot takes 0 to 3\n";
                return 2;
            }
            irot = n[0] - '0';
        } else if (std::sscanf(argv[i], "%ux%u", &options.width, &options.height) != 2 || options.width == 0 ||
                   options.height == 0 || options.width > 65535 || options.height > 65535) {
            std::cerr << "make_photo_heic: bad argument " << argv[i] << "\n" << usage;
            return 2;
        }
    }
    try {
        VelkorTest::HeifImage image = VelkorTest::MakePhotoLikeGrid(options);
        if (irot != 0) {
            VelkorTest::HeifTransform turn;
            turn.kind = VelkorTest::HeifTransform::IROT;
            turn.value = uint8_t(irot);
            image.transforms.push_back(turn);
        }
        VelkorTest::WriteFileBytes(argv[1], VelkorTest::WriteHeif(image));
    } catch (const std::exception& e) {
        std::cerr << "make_photo_heic: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

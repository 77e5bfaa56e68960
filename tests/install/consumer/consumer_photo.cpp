// A C++ program outside the project on the installed photo library
// (Velkor::photo): lists and decodes the file it is given.
#include <cstdio>

#include "velkor/photo/Photo.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    try {
        std::unique_ptr<Velkor::Photo::Photo> photo = Velkor::Photo::Photo::OpenFile(argv[1]);
        const Velkor::Photo::Picture picture = photo->Decode(Velkor::Photo::PixelFormat::Rgb8);
        std::printf("images=%zu picture=%ux%u\n", photo->Images().size(), picture.Width(), picture.Height());
        return 0;
    } catch (const Velkor::Photo::Error& e) {
        std::printf("error=%s\n", e.what());
        return 1;
    }
}

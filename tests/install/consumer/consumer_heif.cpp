// A program outside the project that uses the installed HEIF demuxer: it
// reads a file that is not HEIF and gets the demuxer's message.
#include <cstdio>
#include <cstring>

#include "Core/Exception.h"
#include "Heif/HeifDemuxer.h"

int main()
{
    const uint8_t bytes[] = {0, 0, 0, 8, 'f', 'r', 'e', 'e'};
    try {
        Velkor::Heif::HeifFile file(bytes, sizeof bytes);
    } catch (const Velkor::Exception& e) {
        const std::string message = Velkor::GetDescription(e);
        std::printf("heif=%s limit=%llu\n", message.c_str(),
                    static_cast<unsigned long long>(Velkor::Heif::DEFAULT_MAX_PIXELS));
        return message == "No 'ftyp' box: not a HEIF file" ? 0 : 1;
    }
    return 1;
}

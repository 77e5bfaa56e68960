// Writes a HEIF file of the project's synthetic picture: a grid of
// x265-encoded tiles (or a single hvc1 image), optionally with transforms.
//   make_grid_heif OUT.heic [--size WxH] [--tile WxH] [--single] [--depth 8|10]
//                  [--chroma 420|422|444] [--qp N] [--limited] [--slices N] [--irot N]
//                  [--imir AXIS] [--clap W,H,HOFF,VOFF]

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "heif_writer.h"

namespace {

// Takes "WxH" with each side from 1 to 65535. Anything else throws, and w and h may already be
// changed by then, which does no harm because main stops on the exception.
void ParseSize(const std::string& s, uint32_t& w, uint32_t& h)
{
    if (std::sscanf(s.c_str(), "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w > 65535 || h > 65535) {
        throw std::invalid_argument("bad size " + s);
    }
}

// Returns the exit code for a bad command line, so main can end with it directly; the help option
// discards it and exits with 0.
int Usage()
{
    std::cerr << "Usage: make_grid_heif OUT.heic [--size WxH] [--tile WxH] [--single] [--depth 8|10]\n"
                 "                      [--chroma 420|422|444] [--qp N] [--limited] [--preset NAME] [--slices N]\n"
                 "                      [--irot N] [--imir AXIS] [--clap W,H,HOFF,VOFF]\n";
    return 2;
}

} // namespace

// Parsing finishes before the temporary folder is made, so a bad option exits with 2 and leaves
// nothing behind. A failure in the folder, the encoding or the writing exits with 1.
int main(int argc, char** argv)
{
    std::string out;
    uint32_t w = 1280, h = 720, tw = 256, th = 256;
    bool single = false;
    VelkorTest::TileEncoding enc;
    // Kept in command-line order, because a rotation before a crop gives another picture than one
    // after it.
    std::vector<VelkorTest::HeifTransform> transforms;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            // Moves i onto the value, so the loop does not read it as an option: with "--qp" at
            // position 2, i becomes 3 and the loop goes on at 4.
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) {
                    throw std::invalid_argument("missing value after " + a);
                }
                return argv[++i];
            };
            if (a == "-h" || a == "--help") {
                Usage();
                return 0;
            } else if (a == "--size") {
                ParseSize(next(), w, h);
            } else if (a == "--tile") {
                ParseSize(next(), tw, th);
            } else if (a == "--single") {
                single = true;
            } else if (a == "--depth") {
                enc.bitDepth = std::stoi(next());
            } else if (a == "--chroma") {
                enc.chroma = next();
            } else if (a == "--qp") {
                enc.qp = std::stoi(next());
            } else if (a == "--preset") {
                enc.preset = next();
            } else if (a == "--slices") {
                enc.slices = std::stoi(next());
            } else if (a == "--limited") {
                enc.fullRange = false;
            } else if (a == "--irot" || a == "--imir") {
                VelkorTest::HeifTransform t;
                t.kind = a == "--irot" ? VelkorTest::HeifTransform::IROT : VelkorTest::HeifTransform::IMIR;
                t.value = uint8_t(std::stoi(next()));
                transforms.push_back(t);
            } else if (a == "--clap") {
                VelkorTest::HeifTransform t;
                t.kind = VelkorTest::HeifTransform::CLAP;
                unsigned cw, ch;
                int ho, vo;
                // The string from next() lives until the end of this expression, so sscanf can
                // read from its pointer.
                if (std::sscanf(next().c_str(), "%u,%u,%d,%d", &cw, &ch, &ho, &vo) != 4) {
                    throw std::invalid_argument("bad --clap");
                }
                t.widthN = cw;
                t.heightN = ch;
                t.horizOffN = ho;
                t.vertOffN = vo;
                transforms.push_back(t);
            } else if (!a.empty() && a[0] == '-') {
                // Tested before the output name, so a mistyped option is refused instead of
                // becoming the file name.
                throw std::invalid_argument("unknown option " + a);
            } else if (out.empty()) {
                out = a;
            } else {
                throw std::invalid_argument("more than one output");
            }
        }
        if (out.empty()) {
            return Usage();
        }
    } catch (const std::exception& e) {
        std::cerr << "make_grid_heif: " << e.what() << "\n";
        return Usage();
    }
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/make_grid_heif.XXXXXX";
    if (!mkdtemp(dir)) {
        std::cerr << "make_grid_heif: can't create a temporary folder\n";
        return 1;
    }
    try {
        VelkorTest::HeifImage img = single ? VelkorTest::MakeSingleImage(w, h, enc, dir)
                                           : VelkorTest::MakeGridImage(w, h, tw, th, enc, dir);
        // Removes the folder only if it is empty; the result is ignored.
        rmdir(dir);
        img.transforms = transforms;
        VelkorTest::WriteFileBytes(out, VelkorTest::WriteHeif(img));
    } catch (const std::exception& e) {
        // A failed encoding can leave files that rmdir would refuse. If the writing failed, the
        // folder is usually gone already, and -f keeps rm quiet.
        std::system((std::string("rm -rf ") + dir).c_str());
        std::cerr << "make_grid_heif: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

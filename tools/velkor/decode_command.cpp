// velkor decode: argument parsing, choosing the items, and writing the
// decoded images. The demuxer makes the plans, the driver decodes them.

#include <cctype>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

#include "Core/Exception.h"
#include "Heif/HeifDemuxer.h"
#include "arguments.h"
#include "commands.h"
#include "decode.h"
#include "png_output.h"
#include "read_file.h"

namespace Velkor {
namespace Tool {

using namespace Photo::detail;

namespace {

uint64_t ParseNumber(const std::string& option, const std::string& value, uint64_t max, uint64_t min = 1)
{
    if (value.empty() || value.size() > 20 || value.find_first_not_of("0123456789") != std::string::npos) {
        throw UsageError(option + " needs a number, not '" + value + "'");
    }
    unsigned long long v = std::stoull(value);
    if (v < min || v > max) {
        throw UsageError(option + " out of range: " + value);
    }
    return v;
}

// OUT with a suffix before its extension: photo.png -> photo-2.png.
std::string WithSuffix(const std::string& out, const std::string& suffix)
{
    const size_t dot = out.rfind('.');
    const size_t slash = out.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return out + suffix;
    }
    return out.substr(0, dot) + suffix + out.substr(dot);
}

struct Output {
    std::string path;
    bool png;
};

void Write(const DecodedImage& image, const Output& out, const PngOutputOptions& png)
{
    if (out.png) {
        WritePicturePng(image.picture, image.hasAlpha ? &image.alpha : nullptr, image.alphaPremultiplied, png,
                        out.path);
    } else {
        WriteY4M(image.picture, out.path);
    }
}

} // namespace

const char* const DECODE_HELP =
    "Usage: velkor decode [options] IN.heic OUT\n\n"
    "Decodes the primary image of a HEIF file (or the images chosen below). A grid\n"
    "of coded tiles is decoded the way a host does: one packet of every tile,\n"
    "DecoderGridVideo over the libavcodec tile decoder; a single hvc1 image by the\n"
    "tile decoder alone. Derived images (iden, iovl, grids of images) are composed\n"
    "with the host's image blender.\n\n"
    "A grid is decoded in bands of tile rows on several threads, each band by a\n"
    "DecoderGridVideo and tile decoder of its own; the result is the same sample\n"
    "for sample.\n\n"
    "OUT must end in .y4m (the decoded YUV or gray format, 8 to 16 bits, samples\n"
    "above 8 bits as 16-bit little-endian; no alpha) or .png (RGB, or gray for a\n"
    "monochrome image, 8 or 16 bits per sample; with alpha when the image has an\n"
    "alpha image, premultiplied alpha undone; the file's ICC profile as iCCP,\n"
    "else its colour primaries and transfer as cICP). OUT - writes to the\n"
    "standard output (PNG unless --format y4m).\n\n"
    "Options:\n"
    "  --item ID         decode that item instead of the primary image\n"
    "  --all             decode every top-level image, to OUT-1, OUT-2, ... when\n"
    "                    there is more than one (as heif-convert numbers them)\n"
    "  --thumbnail       decode the thumbnail of the chosen image instead\n"
    "  --aux             also write each auxiliary image (depth map, gain map, ...)\n"
    "                    but alpha, to OUT-depth or OUT-<type>, ':' as '_'\n"
    "  --format F        png or y4m, whatever OUT ends in\n"
    "  --max-pixels N    refuse pictures of more than N pixels (default 268435456,\n"
    "                    2^28, checked before anything is allocated)\n"
    "  --no-transform    do not apply the rotation (irot), mirroring (imir) and\n"
    "                    clean aperture (clap) of the image\n"
    "  --threads N       threads for decoding, transforms and PNG output (default:\n"
    "                    the processors available; 1 decodes a grid with one\n"
    "                    DecoderGridVideo on one thread)\n"
    "  --png-level L     PNG compression, 0 (none, fastest) to 9 (smallest);\n"
    "                    default 6\n"
    "  --png-16 M        16-bit PNG from 9- to 16-bit sources: scale (full range,\n"
    "                    white 65535; the default) or shift (the source's samples\n"
    "                    shifted left, low bits zero: smaller files); both\n"
    "                    write an sBIT chunk with the source's bit depth\n"
    "  --region X,Y,W,H  decode only that rectangle of the image as shown (after\n"
    "                    its transforms); of a grid only the tiles it meets\n"
    "  --chroma F        how PNG output brings subsampled chroma to full\n"
    "                    resolution: nearest (repeats each sample, as heif-convert\n"
    "                    does; the default), bilinear or bicubic (smoother colour\n"
    "                    edges, larger files)\n"
    "  -v, --verbose     on failure, also print the call stack; show libavcodec's log\n"
    "  -h, --help        show this help\n";

int RunDecode(const std::vector<std::string>& args)
{
    bool transform = true, all = false, thumbnail = false, aux = false;
    bool haveItem = false;
    uint32_t itemId = 0;
    std::string format;
    Heif::DemuxLimits limits;
    unsigned threads = AvailableCores();
    PngOutputOptions png;
    bool haveRegion = false;
    Heif::CropRect region;
    std::vector<std::string> paths;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                throw UsageError(a + " needs a value");
            }
            return args[++i];
        };
        if (a == "--no-transform") {
            transform = false;
        } else if (a == "--all") {
            all = true;
        } else if (a == "--thumbnail") {
            thumbnail = true;
        } else if (a == "--aux") {
            aux = true;
        } else if (a == "--item") {
            haveItem = true;
            itemId = uint32_t(ParseNumber(a, value(), UINT32_MAX));
        } else if (a == "--max-pixels") {
            limits.maxPixels = ParseNumber(a, value(), uint64_t(1) << 40);
        } else if (a == "--threads") {
            threads = unsigned(ParseNumber(a, value(), 1024));
        } else if (a == "--png-level") {
            png.level = int(ParseNumber(a, value(), 9, 0));
        } else if (a == "--region") {
            const std::string& v = value();
            uint32_t parts[4] = {0, 0, 0, 0};
            size_t at = 0;
            for (int k = 0; k < 4; ++k) {
                const size_t comma = k < 3 ? v.find(',', at) : v.size();
                if (comma == std::string::npos) {
                    throw UsageError("--region takes X,Y,W,H");
                }
                parts[k] = uint32_t(ParseNumber(a, v.substr(at, comma - at), 0xFFFFFFFFu, k < 2 ? 0 : 1));
                at = comma + 1;
            }
            region = Heif::CropRect{parts[0], parts[1], parts[2], parts[3]};
            haveRegion = true;
        } else if (a == "--png-16") {
            const std::string& m = value();
            if (m != "scale" && m != "shift") {
                throw UsageError("--png-16 must be scale or shift");
            }
            png.shift16 = m == "shift";
        } else if (a == "--chroma") {
            const std::string& f = value();
            if (f == "nearest") {
                png.chroma = ChromaFilter::Nearest;
            } else if (f == "bilinear") {
                png.chroma = ChromaFilter::Bilinear;
            } else if (f == "bicubic") {
                png.chroma = ChromaFilter::Bicubic;
            } else {
                throw UsageError("--chroma must be nearest, bilinear or bicubic");
            }
        } else if (a == "--format") {
            format = value();
            if (format != "png" && format != "y4m") {
                throw UsageError("--format must be png or y4m");
            }
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            throw UsageError("unknown option " + a);
        } else {
            paths.push_back(a);
        }
    }
    if (paths.size() != 2) {
        throw UsageError("expected an input and an output file");
    }
    if (all && haveItem) {
        throw UsageError("--all and --item exclude each other");
    }
    const std::string& out = paths[1];
    bool toPng;
    if (!format.empty()) {
        toPng = format == "png";
    } else if (EndsWithNoCase(out, ".png")) {
        toPng = true;
    } else if (EndsWithNoCase(out, ".y4m")) {
        toPng = false;
    } else if (out == "-") {
        toPng = true;
    } else {
        throw UsageError("the output file must end in .y4m or .png (or give --format)");
    }
    if (out == "-" && (all || aux)) {
        throw UsageError("--all and --aux write several files: give an output file name, not -");
    }

    std::vector<uint8_t> data = ReadFile(paths[0]);
    Heif::HeifFile file(data.data(), data.size());
    std::vector<uint32_t> images;
    if (all) {
        images = file.GetTopLevelImages();
        if (images.empty()) {
            VELKOR_THROW("The file has no top-level image");
        }
    } else {
        images.push_back(haveItem ? itemId : Heif::GetPrimaryImage(file));
    }
    if (thumbnail) {
        for (uint32_t& id : images) {
            std::vector<uint32_t> thumbnails = Heif::GetThumbnails(file, id);
            if (thumbnails.empty()) {
                VELKOR_THROW("Item " + std::to_string(id) + " has no thumbnail");
            }
            id = thumbnails[0];
        }
    }
    // Every plan is made (and so every refusal found) before anything is
    // written; the plans hold what they decode, so the file's bytes go
    // before the decoding starts, and each plan's once it is decoded.
    struct Job {
        Heif::DecodePlan plan;
        std::string path;
        bool withAlpha;
    };
    std::vector<Job> jobs;
    for (size_t k = 0; k < images.size(); ++k) {
        const uint32_t id = images[k];
        if (!Heif::HeifFile::IsImageType(file.GetItem(id).type)) {
            VELKOR_THROW("Item " + std::to_string(id) + " of type '" + Heif::FourCCToString(file.GetItem(id).type) +
                         "' is not an image");
        }
        const std::string path = images.size() > 1 ? WithSuffix(out, "-" + std::to_string(k + 1)) : out;
        jobs.push_back(Job{Heif::MakeDecodePlan(file, id, limits), path, toPng});
        if (!aux) {
            continue;
        }
        for (const Heif::AuxiliaryImage& a : Heif::GetAuxiliaryImages(file, id)) {
            if (a.kind == Heif::AuxiliaryKind::ALPHA) {
                continue; // in the PNG already
            }
            std::string name = a.kind == Heif::AuxiliaryKind::DEPTH ? "depth" : (a.type.empty() ? "aux" : a.type);
            for (char& c : name) {
                if (c == ':' || c == '/') {
                    c = '_';
                }
            }
            jobs.push_back(Job{Heif::MakeDecodePlan(file, a.itemId, limits), WithSuffix(path, "-" + name), false});
        }
    }
    std::vector<uint8_t>().swap(data); // `file` is not used from here on
    WorkerPool pool(threads);
    png.pool = &pool;
    png.threads = threads;
    for (Job& job : jobs) {
        // YUV4MPEG2 to a file is written band by band as the bands are
        // decoded (where the image is a grid that needs no transform).
        std::unique_ptr<Y4MBandWriter> bands;
        if (!toPng && !haveRegion && Y4MBandWriter::CanWrite(job.path)) {
            bands = std::make_unique<Y4MBandWriter>(job.path);
        }
        DecodedImage image = haveRegion ? DecodeImageRegion(job.plan, transform, job.withAlpha, region, pool)
                                        : DecodeImage(job.plan, transform, job.withAlpha, pool, bands.get());
        job.plan = Heif::DecodePlan();
        if (image.streamed) {
            bands->Finish();
            continue;
        }
#ifdef __GLIBC__
        // What the decoders freed stays with the malloc arenas of the
        // threads that freed it (about a megabyte each); give it back before
        // the output's buffers are taken.
        malloc_trim(0);
#endif
        Write(image, Output{job.path, toPng}, png);
    }
    return EXIT_OK;
}

} // namespace Tool
} // namespace Velkor

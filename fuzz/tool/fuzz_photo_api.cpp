// The photo library's public API on arbitrary files, as an image server
// calls it: open from memory, list the images, read the metadata, then
// decode to a picture (YUV or RGB, through the band-wise conversion) or to a
// PNG, JPEG or Y4M file in memory, whole or a region of it. Every failure
// must be a Photo::Error; anything else escaping is a finding.
//
// Checked beside that: a decoded picture has the size the image list gives
// (or the region's), and a region is exactly the same crop of the whole
// picture; an encoded file is whole: a Y4M file exactly the size its header
// gives, a PNG or JPEG decoded back by libavcodec (CRCs checked), each at
// the size the report and the image list give.
//
// Input:
//   byte 0   bits 0-2 output: Yuv, Rgb8, Rgba8, Rgb16, Rgba16, PNG, JPEG, Y4M
//            bits 3-4 chroma upsampling (3: nearest, and the last image
//            listed in place of the primary)
//            bit 5 a region: about the middle half, at an odd offset
//            bit 6 transforms off, bit 7 two threads (else the caller's)
//            (Rgb16, Rgba16 and PNG of an image with a gain map: its HDR
//            rendition; JPEG keeps the gain map)
//   rest     the file
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "FuzzPictures.h"
#include "velkor/photo/Photo.h"

namespace P = Velkor::Photo;

namespace {

size_t BytesPerPixel(P::PixelFormat f)
{
    switch (f) {
    case P::PixelFormat::Rgb8: return 3;
    case P::PixelFormat::Rgba8: return 4;
    case P::PixelFormat::Rgb16: return 6;
    case P::PixelFormat::Rgba16: return 8;
    default: return 0;
    }
}

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// The region's rows, row by row, equal the whole picture's at the region.
void CheckCrop(const P::Picture& whole, const P::Picture& part, const P::Region& r, size_t bpp)
{
    Check(part.Width() == r.width && part.Height() == r.height);
    for (uint32_t y = 0; y < r.height; ++y) {
        const uint8_t* a = whole.Data() + size_t(r.y + y) * whole.Stride() + size_t(r.x) * bpp;
        const uint8_t* b = part.Data() + size_t(y) * part.Stride();
        Check(std::memcmp(a, b, size_t(r.width) * bpp) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    av_log_set_level(AV_LOG_QUIET);
    if (size < 1) {
        return 0;
    }
    const uint8_t mode = data[0];
    try {
        const std::unique_ptr<P::Photo> photo = P::Photo::OpenMemory(data + 1, size - 1);
        const std::vector<P::ImageInfo>& images = photo->Images();
        P::DecodeOptions options;
        // Small pictures: the fuzzer looks for faults, not for libavcodec's
        // speed on huge canvases.
        options.maxPixels = 2048 * 2048;
        options.threads = (mode & 0x80) != 0 ? 2 : 1;
        options.applyTransforms = (mode & 0x40) == 0;
        const unsigned chroma = (mode >> 3) & 3;
        options.chroma = chroma == 3 ? P::ChromaUpsampling::Nearest : static_cast<P::ChromaUpsampling>(chroma);
        if (chroma == 3 && !images.empty()) {
            options.itemId = images.back().itemId;
        }
        if (images.empty()) {
            // An image sequence: a frame as an image (the last or the
            // first), every frame as YUV4MPEG2, and its first frames in one
            // pass, each the track's size.
            for (const P::TrackInfo& t : photo->Tracks()) {
                if (!t.isDefault || !t.decodable) {
                    continue;
                }
                P::DecodeOptions o = options;
                o.hasFrame = (mode & 0x20) == 0;
                o.frame = (mode & 0x40) != 0 ? t.frameCount - 1 : 0;
                const unsigned output = mode & 7;
                if (output >= 5) {
                    P::EncodeOptions encode;
                    encode.format = output == 5 ? P::FileFormat::Png : output == 6 ? P::FileFormat::Jpeg : P::FileFormat::Y4m;
                    encode.pngLevel = 1;
                    Check(!photo->DecodeToMemory(encode, o).empty());
                    continue;
                }
                const P::PixelFormat format = static_cast<P::PixelFormat>(output);
                const P::Picture picture = photo->Decode(format, o);
                Check(picture.Width() == t.width && picture.Height() == t.height);
                photo->DecodeFrames(format, 0, std::min<uint32_t>(t.frameCount, 3),
                                    [&](uint32_t, P::Picture* frame, const P::Error* error) {
                                        Check((frame != nullptr) != (error != nullptr));
                                        Check(!frame || (frame->Width() == t.width && frame->Height() == t.height));
                                    },
                                    o);
            }
            return 0;
        }
        const P::ImageInfo& info = photo->Image(options.itemId);
        (void)photo->Exif(options.itemId);
        (void)photo->Xmp(options.itemId);
        (void)photo->Icc(options.itemId);
        (void)photo->Colour(options.itemId);

        if ((mode & 0x20) != 0 && options.applyTransforms && info.width >= 4 && info.height >= 4) {
            options.hasRegion = true;
            options.region.x = (info.width / 4) | 1;
            options.region.y = (info.height / 4) | 1;
            options.region.width = std::max<uint32_t>(1, info.width / 2 - 1);
            options.region.height = std::max<uint32_t>(1, info.height / 2 - 1);
        }
        const unsigned output = mode & 7;
        // The HDR rendition of a photo with a gain map (16-bit RGB and PNG).
        options.hdr = (output == 3 || output == 4 || output == 5) &&
                      (info.gainMap.kind != P::GainMapKind::None || !info.gainMap.problem.empty());
        if (output >= 5) {
            P::EncodeOptions encode;
            encode.format = output == 5 ? P::FileFormat::Png : output == 6 ? P::FileFormat::Jpeg : P::FileFormat::Y4m;
            encode.chroma = options.chroma;
            encode.pngLevel = 1;
            P::DecodeReport report;
            const std::vector<uint8_t> file = photo->DecodeToMemory(encode, options, &report);
            Check(!file.empty());
            uint32_t width = 0, height = 0;
            if (encode.format == P::FileFormat::Y4m) {
                FuzzPictures::Y4MSize(file, width, height);
            } else {
                const FuzzPictures::Decoded d =
                    FuzzPictures::Decode(encode.format == P::FileFormat::Png ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG, file);
                width = uint32_t(d.width);
                height = uint32_t(d.height);
            }
            Check(width == report.width && height == report.height);
            if (options.applyTransforms) {
                Check(width == (options.hasRegion ? options.region.width : info.width) &&
                      height == (options.hasRegion ? options.region.height : info.height));
            }
            return 0;
        }
        const P::PixelFormat format = static_cast<P::PixelFormat>(output);
        const P::Picture picture = photo->Decode(format, options);
        if (!options.applyTransforms) {
            return 0; // the list gives sizes as shown
        }
        if (!options.hasRegion) {
            Check(picture.Width() == info.width && picture.Height() == info.height);
            return 0;
        }
        if (BytesPerPixel(format) == 0) {
            Check(picture.Width() == options.region.width && picture.Height() == options.region.height);
            return 0;
        }
        P::DecodeOptions whole = options;
        whole.hasRegion = false;
        const P::Picture all = photo->Decode(format, whole);
        CheckCrop(all, picture, options.region, BytesPerPixel(format));
    } catch (const P::Error&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}

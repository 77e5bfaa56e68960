#pragma once

// Decoded pictures as the tool handles them after decoding: planar YUV or
// gray, 8 to 16 bits, packed rows without padding, and their output to
// YUV4MPEG2 and PNG files.

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVFrame;

namespace Velkor {
namespace Tool {

struct Plane {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> data; // rows of width samples, bytesPerSample each, native byte order
};

struct Picture {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    uint32_t width = 0;
    uint32_t height = 0;
    int bitDepth = 8;
    int bytesPerSample = 1;
    int log2ChromaW = 0; // horizontal chroma subsampling shift
    int log2ChromaH = 0; // vertical chroma subsampling shift
    int planeCount = 0;  // 1 (gray) or 3
    Plane planes[3];
    AVColorRange colorRange = AVCOL_RANGE_UNSPECIFIED;
    AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
    AVColorPrimaries colorPrimaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic colorTrc = AVCOL_TRC_UNSPECIFIED;
    std::vector<uint8_t> icc; // ICC profile to write with the picture

    // Copies the colour description (not the samples).
    void CopyColourFrom(const Picture& other)
    {
        colorRange = other.colorRange;
        colorSpace = other.colorSpace;
        colorPrimaries = other.colorPrimaries;
        colorTrc = other.colorTrc;
        icc = other.icc;
    }

    // Plane sizes for a picture of that size in this picture's format.
    uint32_t ChromaWidth(uint32_t w) const { return (w + (1u << log2ChromaW) - 1) >> log2ChromaW; }
    uint32_t ChromaHeight(uint32_t h) const { return (h + (1u << log2ChromaH) - 1) >> log2ChromaH; }
};

// Copies the visible picture of width x height out of an FFmpeg frame of
// the given planar YUV or gray format. Throws for other formats.
Picture PictureFromFrame(const AVFrame* frame, AVPixelFormat format, uint32_t width, uint32_t height);

// An empty picture of that geometry (plane buffers allocated).
Picture MakePicture(AVPixelFormat format, uint32_t width, uint32_t height);

// The YUV4MPEG2 colour-space tag of the picture ("420jpeg", "444p10", ...).
std::string Y4MColorTag(const Picture& picture);

// One-frame YUV4MPEG2: samples above 8 bits as 16-bit little-endian.
std::vector<uint8_t> EncodeY4M(const Picture& picture);

// Converts to RGB (8 bits per channel, or 16 for deeper pictures) with
// libswscale and encodes a PNG with libavcodec's encoder. With an alpha
// picture (gray, the same size; its samples are the alpha values at its own
// bit depth) the PNG is RGBA, and colour premultiplied by alpha is divided
// by it first. The colour primaries and transfer go to the encoder (cHRM,
// gAMA, sRGB), the ICC profile as iCCP.
std::vector<uint8_t> EncodePNG(const Picture& picture, const Picture* alpha = nullptr, bool premultiplied = false);

// Writes the bytes to the file, or to the standard output for "-".
void WriteOutput(const std::vector<uint8_t>& bytes, const std::string& path);

inline void WriteY4M(const Picture& picture, const std::string& path) { WriteOutput(EncodeY4M(picture), path); }
inline void WritePNG(const Picture& picture, const std::string& path) { WriteOutput(EncodePNG(picture), path); }

// Reads the first frame of a YUV4MPEG2 file (as written by WriteY4M or by
// other tools): the header's size and colour tag, then the planes.
Picture ReadY4M(const std::string& path);

} // namespace Tool
} // namespace Velkor

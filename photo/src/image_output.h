#pragma once

// Decoded pictures as the tool handles them after decoding: planar YUV or
// gray, 8 to 16 bits, either holding packed planes (Picture) or as tables
// of rows that lie where the decoder left them (RowPicture), and their
// output to YUV4MPEG2 files. PNG output is in png_output.h.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "Core/Files.h"

struct AVFrame;

namespace Velkor {
namespace Photo {
namespace detail {

struct Plane {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> data; // rows of width samples, bytesPerSample each, native byte order
};

// What a picture is, apart from where its samples are: the sample layout
// and the colour description.
struct PictureInfo {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    uint32_t width = 0;
    uint32_t height = 0;
    int bitDepth = 8;
    int bytesPerSample = 1;
    int log2ChromaW = 0; // horizontal chroma subsampling shift
    int log2ChromaH = 0; // vertical chroma subsampling shift
    int planeCount = 0;  // 1 (gray) or 3
    // Where the chroma samples lie against the luma on a subsampled axis:
    // 0 when luma column (row) x is covered by chroma column x >> log2, 1
    // when by (x + 1) >> log2, that is when the picture's first luma column
    // is the second of the two its chroma sample covers. A crop at an odd
    // offset makes it 1, and so does a mirror or turn that brings the far
    // edge of an odd-sized picture to the front. Always 0 on an axis that
    // is not subsampled.
    uint32_t chromaPhaseX = 0;
    uint32_t chromaPhaseY = 0;
    AVColorRange colorRange = AVCOL_RANGE_UNSPECIFIED;
    AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
    AVColorPrimaries colorPrimaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic colorTrc = AVCOL_TRC_UNSPECIFIED;
    std::vector<uint8_t> icc; // ICC profile to write with the picture

    // Copies the colour description (not the samples).
    void CopyColourFrom(const PictureInfo& other)
    {
        colorRange = other.colorRange;
        colorSpace = other.colorSpace;
        colorPrimaries = other.colorPrimaries;
        colorTrc = other.colorTrc;
        icc = other.icc;
    }

    // Plane sizes for a picture of that size in this picture's format, with
    // the chroma phase: the chroma samples that cover luma columns (rows)
    // 0 to w - 1.
    uint32_t ChromaWidth(uint32_t w) const
    {
        return uint32_t((uint64_t(w) + chromaPhaseX + (1u << log2ChromaW) - 1) >> log2ChromaW);
    }
    uint32_t ChromaHeight(uint32_t h) const
    {
        return uint32_t((uint64_t(h) + chromaPhaseY + (1u << log2ChromaH) - 1) >> log2ChromaH);
    }
    uint32_t PlaneWidth(int p) const { return p == 0 ? width : ChromaWidth(width); }
    uint32_t PlaneHeight(int p) const { return p == 0 ? height : ChromaHeight(height); }
    size_t RowBytes(int p) const { return size_t(PlaneWidth(p)) * size_t(bytesPerSample); }
    // Chroma samples per row and rows of a plane without the phase, as
    // YUV4MPEG2 and FFmpeg frames lay them out: ceil(w / 2) for 4:2:0.
    uint32_t UnphasedPlaneWidth(int p) const
    {
        return p == 0 ? width : uint32_t((uint64_t(width) + (1u << log2ChromaW) - 1) >> log2ChromaW);
    }
    uint32_t UnphasedPlaneHeight(int p) const
    {
        return p == 0 ? height : uint32_t((uint64_t(height) + (1u << log2ChromaH) - 1) >> log2ChromaH);
    }
};

// A picture that holds its samples: each plane one packed buffer.
struct Picture : PictureInfo {
    Plane planes[3];
};

// A picture whose planes are tables of row addresses: row y of plane p
// starts at planes[p].rows[y]. The rows may lie in several buffers (the
// bands of a grid decoded in parallel, a decoder's frame) and in any order,
// so that cropping and top-bottom mirroring only rewrite the table. Every
// row address is distinct and writable: transforms may work in place.
// `storage` keeps the buffers alive; copying a RowPicture shares them.
struct RowPlane {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t*> rows;
};
struct RowPicture : PictureInfo {
    RowPlane planes[3];
    std::vector<std::shared_ptr<void>> storage;

    const uint8_t* Row(int p, uint32_t y) const { return planes[p].rows[y]; }
};

// Sample x of a row of 1- or 2-byte samples (uint16_t in the machine's
// order), and storing one.
inline uint32_t LoadSample(const uint8_t* row, size_t x, int bytes)
{
    if (bytes == 1) {
        return row[x];
    }
    uint16_t v;
    std::memcpy(&v, row + 2 * x, 2);
    return v;
}
inline void StoreSample(uint8_t* row, size_t x, int bytes, uint32_t v)
{
    if (bytes == 1) {
        row[x] = uint8_t(v);
    } else {
        const uint16_t s = uint16_t(v);
        std::memcpy(row + 2 * x, &s, 2);
    }
}

// Sets the sample layout of a planar YUV or gray format of 8 to 16 bits
// (native byte order); throws "Unsupported pixel format ..." for others.
void SetPictureFormat(PictureInfo& info, AVPixelFormat format);

// The rows of a picture held elsewhere: the RowPicture reads and writes
// the Picture's buffers, which must outlive it.
RowPicture ViewOf(Picture& picture);
// The picture moved into the RowPicture's storage.
RowPicture OwnRows(Picture&& picture);
// The visible width x height of an FFmpeg frame (planar YUV or gray),
// without copying: the RowPicture keeps `owner` (which holds the frame)
// alive. The J formats become the plain ones at full range.
RowPicture RowsOfFrame(const AVFrame* frame, AVPixelFormat format, uint32_t width, uint32_t height,
                       std::shared_ptr<void> owner);
// A packed copy of the samples.
Picture CopyToPicture(const RowPicture& picture);

// An empty picture of that geometry (plane buffers allocated), with the
// chroma phase given (0 or 1 on subsampled axes; see PictureInfo).
Picture MakePicture(AVPixelFormat format, uint32_t width, uint32_t height, uint32_t chromaPhaseX = 0,
                    uint32_t chromaPhaseY = 0);

// The YUV4MPEG2 colour-space tag of the picture ("420jpeg", "444p10", ...).
std::string Y4MColorTag(const PictureInfo& picture);
// The YUV4MPEG2 stream header and frame header of the picture.
std::string Y4MHeader(const PictureInfo& picture);
// The stream header alone, for frames of the picture's layout at that rate
// (frames a second, num / den); each frame follows "FRAME\n".
std::string Y4MStreamHeader(const PictureInfo& picture, uint64_t rateNum, uint64_t rateDen);

// The rows of one-frame YUV4MPEG2 as the format lays them out: plane p has
// Y4MRows(p) rows of Y4MRowBytes(p) bytes (samples above 8 bits as 16-bit
// little-endian), the chroma planes ceil(w / 2) samples wide for 4:2:0 and
// 4:2:2 and ceil(h / 2) high for 4:2:0. A picture with a chroma phase
// (which the format cannot describe) gives its first that many chroma
// columns and rows: the chroma of luma columns and rows 0, 2, 4, ...
size_t Y4MRowBytes(const PictureInfo& picture, int p);
uint32_t Y4MRows(const PictureInfo& picture, int p);
// The whole file's size.
uint64_t Y4MSize(const PictureInfo& picture);
// Every YUV4MPEG2 output goes through these: a frame ("FRAME\n", then
// each plane's rows) to sink, in order, nothing written when the picture
// has fewer rows than its size says; and a one-frame stream, the stream
// header (Y4MStreamHeader at 1:1) before its frame.
void EmitY4MFrame(const RowPicture& picture, const std::function<void(const uint8_t*, size_t)>& sink);
void EmitY4M(const RowPicture& picture, const std::function<void(const uint8_t*, size_t)>& sink);

// One-frame YUV4MPEG2 of the picture (EmitY4M).
std::vector<uint8_t> EncodeY4M(const Picture& picture);

// The picture as one-frame YUV4MPEG2 to a file, or to the standard output
// for "-" (an OutputFile).
inline void WriteY4M(const Picture& picture, const std::string& path)
{
    const std::vector<uint8_t> bytes = EncodeY4M(picture);
    WriteWholeFile(path, bytes.data(), bytes.size());
}
// The same straight from the picture's rows.
void WriteY4M(const RowPicture& picture, const std::string& path);

// Takes the bands of a picture decoded in bands as each one is done, in any
// order and from several threads at once, in place of the picture's rows
// being kept, so that an output written band by band holds only the bands
// in flight. A band has the picture's width, sample layout and colour
// description, and is rows [top, top + band.height) of a picture of
// pictureHeight rows; top is a multiple of the vertical chroma subsampling.
//
// A sink that takes the alpha image (TakesAlpha) gets it whole, the
// picture's size, before the first band; the picture is then sent in bands
// when it has one too.
class BandSink {
public:
    virtual ~BandSink() = default;
    virtual void Band(const RowPicture& band, uint32_t top, uint32_t pictureHeight) = 0;
    virtual bool TakesAlpha() const { return false; }
    virtual void Alpha(const RowPicture& /*alpha*/, bool /*premultiplied*/) {}
    // Rows [first, end) of the picture the sink would have before the
    // others: the bands that hold them are decoded first.
    virtual std::vector<std::pair<uint32_t, uint32_t>> FirstRows() const { return {}; }
    // A band decoded in pieces of its columns comes as the pieces, left to
    // right, where the sink takes them so; else they are joined first.
    virtual bool TakesPieces() const { return false; }
    // Decoders at once: at most one per this many tiles of the grid (each
    // holds about four tiles' samples).
    virtual unsigned TilesPerDecoder() const { return 4; }
    virtual void Pieces(const std::vector<RowPicture>& /*pieces*/, uint32_t /*top*/, uint32_t /*pictureHeight*/) {}
};

// Writes a one-frame YUV4MPEG2 file band by band, each band at its place in
// the file (an OutputFile's WriteAt). The file is created with the first
// band; Finish checks that every row came and commits it. A writer
// destroyed before Finish leaves nothing (the decode failed).
class Y4MBandWriter : public BandSink {
public:
    explicit Y4MBandWriter(const std::string& path);
    ~Y4MBandWriter() override;
    // Whether path can be written at places out of order: a regular file,
    // or none yet (not "-", a pipe or a device).
    static bool CanWrite(const std::string& path);
    Y4MBandWriter(const Y4MBandWriter&) = delete;
    Y4MBandWriter& operator=(const Y4MBandWriter&) = delete;

    void Band(const RowPicture& band, uint32_t top, uint32_t pictureHeight) override;
    bool TakesPieces() const override { return true; }
    void Pieces(const std::vector<RowPicture>& pieces, uint32_t top, uint32_t pictureHeight) override;
    void Finish();

private:
    void Describe(const PictureInfo& band, uint32_t pictureHeight);

    std::string m_path;
    std::mutex m_mutex;
    std::unique_ptr<OutputFile> m_out; // made with the first band
    PictureInfo m_info;
    uint64_t m_planeOffset[3] = {0, 0, 0};
    uint64_t m_rows = 0; // luma rows written
};

// Reads the first frame of a YUV4MPEG2 file (as written by WriteY4M or by
// other tools): the header's size and colour tag, then the planes.
Picture ReadY4M(const std::string& path);

} // namespace detail
} // namespace Photo
} // namespace Velkor

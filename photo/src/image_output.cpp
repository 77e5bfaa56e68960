/*
 * Holds decoded pictures as planes of rows and writes them as YUV4MPEG2, whole or band by band,
 * and reads such a file back. SetPictureFormat decides which pixel formats get in, and the later
 * code relies on the layout it admits. A Picture owns its samples, while a RowPicture is a list of
 * row pointers that stays valid only as long as what it points into, which its storage can hold.
 * The size functions, the emitters and the band writer share one file layout, so a change to one
 * must be made in all. The band writer takes its bands first and Finish last.
 */
#include "image_output.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "Core/Exception.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

// The plane sizes follow from the format, size and chroma phase, so those must be set before this
// call. Rows are packed with no padding, which ViewOf and ReadY4M depend on.
void AllocatePlanes(Picture& pic)
{
    for (int p = 0; p < pic.planeCount; ++p) {
        Plane& plane = pic.planes[p];
        plane.width = pic.PlaneWidth(p);
        plane.height = pic.PlaneHeight(p);
        plane.data.assign(size_t(plane.width) * plane.height * size_t(pic.bytesPerSample), 0);
    }
}

// The J formats are the plain ones at full range.
AVPixelFormat PlainFormat(AVPixelFormat format, bool& fullRange)
{
    // fullRange is only ever raised here, never cleared: a frame already flagged as full range
    // under a plain format keeps its flag.
    switch (format) {
    case AV_PIX_FMT_YUVJ420P: fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: fullRange = true; return AV_PIX_FMT_YUV444P;
    default: return format;
    }
}

void CheckFrame(const AVFrame* frame, uint32_t width, uint32_t height)
{
    if (!frame) {
        VELKOR_THROW("No decoded picture");
    }
    // The frame may be larger than the picture wanted, and the excess at the right and bottom is
    // then left out. The sizes are widened to 64 bits so that an unsigned width is not compared
    // with a signed one.
    if (width == 0 || height == 0 || int64_t(width) > frame->width || int64_t(height) > frame->height) {
        VELKOR_THROW("Decoded picture is smaller than the image");
    }
}

void CopyFrameColour(const AVFrame* frame, bool fullRange, PictureInfo& info)
{
    // Without full range the frame's own value is kept, so an unspecified range stays unspecified
    // rather than becoming limited.
    info.colorRange = fullRange ? AVCOL_RANGE_JPEG : frame->color_range;
    info.colorSpace = frame->colorspace;
    info.colorPrimaries = frame->color_primaries;
    info.colorTrc = frame->color_trc;
}

} // namespace

// Fills in the fields that depend on the format and resets the chroma phase to 0, so a caller
// wanting another phase must set it afterwards. Size and colour are left alone.
void SetPictureFormat(PictureInfo& pic, AVPixelFormat format)
{
    // Planar YUV with one plane per component, or gray; 8 to 16 bits in
    // native (little-endian) order.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    bool ok = desc && !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL |
                                       AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_FLOAT));
    if (ok) {
        bool gray = desc->nb_components == 1;
        bool planarYuv = desc->nb_components == 3 && desc->comp[0].plane == 0 && desc->comp[1].plane == 1 &&
                         desc->comp[2].plane == 2;
        // The step test demands samples packed side by side, 1 byte apart at 8 bits and 2 above
        // that. With the plane test it keeps out interleaved chroma: NV12 has its third component
        // in plane 1, not 2, and is refused.
        ok = (gray || planarYuv) && desc->comp[0].depth >= 8 && desc->comp[0].depth <= 16 &&
             !(desc->comp[0].depth > 8 && (desc->flags & AV_PIX_FMT_FLAG_BE)) &&
             desc->comp[0].step == (desc->comp[0].depth > 8 ? 2 : 1);
    }
    if (!ok) {
        VELKOR_THROW_KIND(ErrorKind::Unsupported, std::string("Unsupported pixel format ") + (desc ? desc->name : "none"));
    }
    pic.format = format;
    pic.bitDepth = desc->comp[0].depth;
    pic.bytesPerSample = pic.bitDepth > 8 ? 2 : 1;
    pic.planeCount = desc->nb_components == 1 ? 1 : 3;
    pic.log2ChromaW = desc->log2_chroma_w;
    pic.log2ChromaH = desc->log2_chroma_h;
    pic.chromaPhaseX = 0;
    pic.chromaPhaseY = 0;
}

Picture MakePicture(AVPixelFormat format, uint32_t width, uint32_t height, uint32_t chromaPhaseX,
                    uint32_t chromaPhaseY)
{
    Picture pic;
    SetPictureFormat(pic, format);
    // A phase is 0 or 1 and makes sense only in a direction where chroma is subsampled: 4:2:2 may
    // have a horizontal phase but no vertical one, and gray has neither. The test needs the
    // format's subsampling, hence its place after SetPictureFormat.
    if (chromaPhaseX > 1 || chromaPhaseY > 1 || (pic.log2ChromaW == 0 && chromaPhaseX != 0) ||
        (pic.log2ChromaH == 0 && chromaPhaseY != 0) || (pic.planeCount == 1 && (chromaPhaseX | chromaPhaseY) != 0)) {
        VELKOR_THROW("Bad chroma phase");
    }
    pic.chromaPhaseX = chromaPhaseX;
    pic.chromaPhaseY = chromaPhaseY;
    pic.width = width;
    pic.height = height;
    AllocatePlanes(pic);
    return pic;
}

// The row pointers lead into pic's own buffers and nothing is put in storage, so pic must outlive
// the view and its planes must not be resized meanwhile.
RowPicture ViewOf(Picture& pic)
{
    RowPicture out;
    static_cast<PictureInfo&>(out) = pic;
    for (int p = 0; p < pic.planeCount; ++p) {
        Plane& plane = pic.planes[p];
        const size_t rowBytes = size_t(plane.width) * size_t(pic.bytesPerSample);
        // Rows are taken to be packed at width times sample size. A buffer too small for that
        // would give pointers past its end.
        if (plane.data.size() < rowBytes * plane.height) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported, "Unsupported picture layout");
        }
        RowPlane& rows = out.planes[p];
        rows.width = plane.width;
        rows.height = plane.height;
        rows.rows.resize(plane.height);
        for (uint32_t y = 0; y < plane.height; ++y) {
            rows.rows[y] = plane.data.data() + size_t(y) * rowBytes;
        }
    }
    return out;
}

RowPicture OwnRows(Picture&& picture)
{
    // The picture is moved to its final place on the heap before the view is made, and the shared
    // pointer in storage then keeps the samples alive as long as the view.
    auto held = std::make_shared<Picture>(std::move(picture));
    RowPicture out = ViewOf(*held);
    out.storage.push_back(held);
    return out;
}

// No samples are copied: the rows point into the frame, and owner is whatever keeps the frame's
// buffers alive. The frame's stride, which may include padding, separates the rows.
RowPicture RowsOfFrame(const AVFrame* frame, AVPixelFormat format, uint32_t width, uint32_t height,
                       std::shared_ptr<void> owner)
{
    CheckFrame(frame, width, height);
    bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
    format = PlainFormat(format, fullRange);
    RowPicture out;
    SetPictureFormat(out, format);
    out.width = width;
    out.height = height;
    CopyFrameColour(frame, fullRange, out);
    for (int p = 0; p < out.planeCount; ++p) {
        RowPlane& rows = out.planes[p];
        rows.width = out.PlaneWidth(p);
        rows.height = out.PlaneHeight(p);
        // The sign is tested before the cast, since a negative stride (rows stored bottom up)
        // would turn into a huge size_t and pass the width test.
        if (!frame->data[p] || frame->linesize[p] < 0 || size_t(frame->linesize[p]) < out.RowBytes(p)) {
            VELKOR_THROW("Decoded picture has an unexpected layout");
        }
        rows.rows.resize(rows.height);
        for (uint32_t y = 0; y < rows.height; ++y) {
            rows.rows[y] = frame->data[p] + size_t(y) * size_t(frame->linesize[p]);
        }
    }
    out.storage.push_back(std::move(owner));
    return out;
}

// Makes an owned, packed copy, dropping any stride padding. The same format, size and phase give
// both pictures the same plane sizes, so one row size serves for reading and writing.
Picture CopyToPicture(const RowPicture& in)
{
    Picture out = MakePicture(in.format, in.width, in.height, in.chromaPhaseX, in.chromaPhaseY);
    out.CopyColourFrom(in);
    for (int p = 0; p < in.planeCount; ++p) {
        const size_t rowBytes = in.RowBytes(p);
        for (uint32_t y = 0; y < out.planes[p].height; ++y) {
            std::memcpy(out.planes[p].data.data() + size_t(y) * rowBytes, in.Row(p, y), rowBytes);
        }
    }
    return out;
}

// The tag is the subsampling, then "p" and the depth above 8 bits: 4:2:0 at 10 bits gives
// "420p10", gray at 10 bits "mono10". At 8 bits there is no depth, and 4:2:0 becomes "420jpeg".
std::string Y4MColorTag(const PictureInfo& pic)
{
    std::string base;
    if (pic.planeCount == 1) {
        base = "mono";
    } else if (pic.log2ChromaW == 1 && pic.log2ChromaH == 1) {
        base = "420";
    } else if (pic.log2ChromaW == 1 && pic.log2ChromaH == 0) {
        base = "422";
    } else if (pic.log2ChromaW == 0 && pic.log2ChromaH == 0) {
        base = "444";
    } else {
        VELKOR_THROW("No YUV4MPEG2 colour space for this chroma subsampling");
    }
    if (pic.bitDepth == 8) {
        return base == "420" ? "420jpeg" : base;
    }
    return base + (pic.planeCount == 1 ? "" : "p") + std::to_string(pic.bitDepth);
}

// For a 640x480 full-range 8-bit 4:2:0 picture at 1:1 this gives "YUV4MPEG2 W640 H480 F1:1 Ip A1:1
// C420jpeg XCOLORRANGE=FULL" and a newline. Any range other than full adds no field.
std::string Y4MStreamHeader(const PictureInfo& pic, uint64_t rateNum, uint64_t rateDen)
{
    std::string range = pic.colorRange == AVCOL_RANGE_JPEG ? " XCOLORRANGE=FULL" : "";
    return "YUV4MPEG2 W" + std::to_string(pic.width) + " H" + std::to_string(pic.height) + " F" +
           std::to_string(rateNum) + ":" + std::to_string(rateDen) + " Ip A1:1 C" + Y4MColorTag(pic) + range + "\n";
}

// Everything that precedes the first sample of a one-picture file. Its length is therefore the
// offset of the first plane, and the band writer also compares it to tell whether two bands belong
// to one picture.
std::string Y4MHeader(const PictureInfo& pic) { return Y4MStreamHeader(pic, 1, 1) + "FRAME\n"; }

// Samples are kept in native order; YUV4MPEG2 wants little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "16-bit samples are written as stored");

// The width in the file disregards the chroma phase, as the format has no field for it. A plane in
// memory may hold more than this, and only the leading bytes of each row are written.
size_t Y4MRowBytes(const PictureInfo& pic, int p)
{
    return size_t(pic.UnphasedPlaneWidth(p)) * size_t(pic.bytesPerSample);
}

uint32_t Y4MRows(const PictureInfo& pic, int p) { return pic.UnphasedPlaneHeight(p); }

uint64_t Y4MSize(const PictureInfo& pic)
{
    uint64_t total = Y4MHeader(pic).size();
    for (int p = 0; p < pic.planeCount; ++p) {
        total += uint64_t(Y4MRowBytes(pic, p)) * Y4MRows(pic, p);
    }
    return total;
}

namespace {

// Planes may be larger than the file needs but not smaller, as the emitters index rows and read
// bytes by the file's sizes without looking again.
void CheckY4MRows(const RowPicture& pic)
{
    for (int p = 0; p < pic.planeCount; ++p) {
        if (pic.planes[p].rows.size() < Y4MRows(pic, p) || pic.RowBytes(p) < Y4MRowBytes(pic, p)) {
            VELKOR_THROW("The picture has fewer samples than its size says");
        }
    }
}

} // namespace

void EmitY4MFrame(const RowPicture& pic, const std::function<void(const uint8_t*, size_t)>& sink)
{
    CheckY4MRows(pic);
    static const char FRAME[] = "FRAME\n";
    sink(reinterpret_cast<const uint8_t*>(FRAME), sizeof FRAME - 1);
    for (int p = 0; p < pic.planeCount; ++p) {
        const size_t rowBytes = Y4MRowBytes(pic, p);
        for (uint32_t y = 0; y < Y4MRows(pic, p); ++y) {
            sink(pic.planes[p].rows[y], rowBytes);
        }
    }
}

void EmitY4M(const RowPicture& pic, const std::function<void(const uint8_t*, size_t)>& sink)
{
    // Checked here as well as in EmitY4MFrame so that a picture that is too small throws before
    // the header has reached the sink.
    CheckY4MRows(pic);
    const std::string header = Y4MStreamHeader(pic, 1, 1);
    sink(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    EmitY4MFrame(pic, sink);
}

std::vector<uint8_t> EncodeY4M(const Picture& pic)
{
    std::vector<uint8_t> out;
    // Y4MSize counts the same header and rows that EmitY4M sends, so the appends below need no
    // reallocation.
    out.reserve(size_t(Y4MSize(pic)));
    // Only read through the view.
    EmitY4M(ViewOf(const_cast<Picture&>(pic)), [&](const uint8_t* data, size_t size) {
        out.insert(out.end(), data, data + size);
    });
    return out;
}

void WriteY4M(const RowPicture& pic, const std::string& path)
{
    OutputFile out(path);
    EmitY4M(pic, [&](const uint8_t* data, size_t size) { out.Write(data, size); });
    // Reached only when every row was written, since an exception from the emitter or from Write
    // skips it.
    out.Commit();
}

Y4MBandWriter::Y4MBandWriter(const std::string& path) : m_path(path) {}
Y4MBandWriter::~Y4MBandWriter() = default;

// Writing by offset needs a regular file, or a path where nothing exists yet. Standard output
// ("-"), pipes and devices are turned down, as is a path that stat fails on for another reason,
// such as a denied directory.
bool Y4MBandWriter::CanWrite(const std::string& path)
{
    struct stat st;
    return path != "-" && (stat(path.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode));
}

// Under the lock: the first band (info, the band's width the picture's)
// makes the file and its header; every later one must describe the same
// picture.
void Y4MBandWriter::Describe(const PictureInfo& band, uint32_t pictureHeight)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    PictureInfo info = band;
    info.height = pictureHeight;
    if (m_out) {
        // Comparing headers covers the width, height, sample format tag and full-range flag in one
        // go.
        if (Y4MHeader(info) != Y4MHeader(m_info)) {
            VELKOR_THROW("The bands of the picture decoded to differing formats");
        }
        return;
    }
    m_info = std::move(info);
    std::string header = Y4MHeader(m_info);
    auto out = std::make_unique<OutputFile>(m_path);
    if (out->InPlace()) {
        VELKOR_THROW_KIND(ErrorKind::Io, "Can't write " + m_path + " band by band: it is not a regular file");
    }
    iovec part{&header[0], header.size()};
    out->WriteAt(&part, 1, 0);
    uint64_t at = header.size();
    // Planes follow one another right after the header. For a 4x2 picture in 8-bit 4:2:0 with a
    // header of H bytes, luma starts at H, the first chroma plane at H + 8 and the second at H +
    // 10.
    for (int p = 0; p < m_info.planeCount; ++p) {
        m_planeOffset[p] = at;
        at += uint64_t(Y4MRowBytes(m_info, p)) * Y4MRows(m_info, p);
    }
    // Set last: a non-null m_out tells later bands that m_info and the plane offsets are complete.
    // If anything above throws, it stays null and the next band starts afresh.
    m_out = std::move(out);
}

void Y4MBandWriter::Band(const RowPicture& band, uint32_t top, uint32_t pictureHeight)
{
    Pieces({band}, top, pictureHeight);
}

// Each file row of the band is its pieces' parts of that row, left to
// right: they go to the file as they are, with no row of the band joined in
// memory.
void Y4MBandWriter::Pieces(const std::vector<RowPicture>& pieces, uint32_t top, uint32_t pictureHeight)
{
    const RowPicture& first = pieces.at(0);
    PictureInfo band = first;
    // Starts from zero because the loop adds up the widths of the pieces, the first included.
    band.width = 0;
    for (const RowPicture& piece : pieces) {
        if (piece.format != first.format || piece.height != first.height || piece.chromaPhaseX != 0 ||
            piece.chromaPhaseY != 0) {
            VELKOR_THROW("The bands of the picture decoded to differing formats");
        }
        band.width += piece.width;
    }
    Describe(band, pictureHeight);
    // The top must fall on a whole chroma row, so in 4:2:0 it is even. Testing top against the
    // height first keeps the unsigned subtraction from wrapping round.
    if (top % (1u << m_info.log2ChromaH) != 0 || top > pictureHeight || first.height > pictureHeight - top ||
        pictureHeight != m_info.height) {
        VELKOR_THROW("Band outside the picture");
    }
    std::vector<iovec> parts;
    for (int p = 0; p < m_info.planeCount; ++p) {
        // The band's rows of the file's plane (EmitY4M's layout).
        const uint32_t firstRow = p == 0 ? top : top >> m_info.log2ChromaH;
        const size_t rowBytes = Y4MRowBytes(m_info, p);
        uint32_t rows = Y4MRows(m_info, p) - firstRow;
        size_t piecesBytes = 0;
        for (const RowPicture& piece : pieces) {
            // Limits the write to the rows left in the file's plane, so that surplus rows in a
            // piece cannot run into the next plane.
            rows = std::min<uint32_t>(rows, uint32_t(piece.planes[p].rows.size()));
            piecesBytes += Y4MRowBytes(piece, p);
        }
        // Catches pieces cut in the middle of a chroma sample: in 4:2:0, two pieces 3 wide make 6
        // luma samples, but their chroma widths cannot add up to the 3 the file's row needs.
        if (piecesBytes != rowBytes) {
            VELKOR_THROW("The pieces of a band do not make its rows");
        }
        parts.clear();
        parts.reserve(size_t(rows) * pieces.size());
        for (uint32_t y = 0; y < rows; ++y) {
            for (const RowPicture& piece : pieces) {
                parts.push_back(iovec{piece.planes[p].rows[y], Y4MRowBytes(piece, p)});
            }
        }
        // Done outside the lock, so bands on different threads need not wait for each other's
        // output. m_info and the offsets can be read here because they no longer change once
        // Describe has returned.
        m_out->WriteAt(parts.data(), parts.size(), m_planeOffset[p] + uint64_t(firstRow) * rowBytes);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted after the write, so a band whose write threw is missing from the total that Finish
    // checks.
    m_rows += first.height;
}

// To be called once all bands have returned, as m_out and m_rows are read without the lock. Rows
// are only counted, so the bands must not overlap: the total has to equal the picture's height
// before the file is committed.
void Y4MBandWriter::Finish()
{
    if (!m_out || m_rows != m_info.height) {
        VELKOR_THROW("Not every row of the picture was written to " + m_path);
    }
    m_out->Commit();
}

// Reads the first frame only. Of the header's fields just W, H and C are used, and the others are
// passed over.
Picture ReadY4M(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        VELKOR_THROW_KIND(ErrorKind::Io, "Can't open " + path);
    }
    std::string header;
    if (!std::getline(in, header) || header.compare(0, 10, "YUV4MPEG2 ") != 0) {
        VELKOR_THROW("Not a YUV4MPEG2 file: " + path);
    }
    std::istringstream fields(header.substr(10));
    // This tag stands when the header has no C field.
    std::string field, tag = "420jpeg";
    int64_t w = 0, h = 0;
    while (fields >> field) {
        if (field[0] == 'W') {
            w = std::stoll(field.substr(1));
        } else if (field[0] == 'H') {
            h = std::stoll(field.substr(1));
        } else if (field[0] == 'C') {
            tag = field.substr(1);
        }
    }
    // A missing W or H leaves 0 and is refused here too. The bound is applied before the narrowing
    // to 32 bits and before any plane is allocated.
    if (w <= 0 || h <= 0 || w > 65536 || h > 65536) {
        VELKOR_THROW("Bad YUV4MPEG2 size in " + path);
    }
    struct TagFormat {
        const char* tag;
        AVPixelFormat format;
    };
    static const TagFormat formats[] = {
        {"420jpeg", AV_PIX_FMT_YUV420P},  {"420mpeg2", AV_PIX_FMT_YUV420P}, {"420paldv", AV_PIX_FMT_YUV420P},
        {"420", AV_PIX_FMT_YUV420P},      {"422", AV_PIX_FMT_YUV422P},      {"444", AV_PIX_FMT_YUV444P},
        {"mono", AV_PIX_FMT_GRAY8},       {"420p10", AV_PIX_FMT_YUV420P10LE}, {"422p10", AV_PIX_FMT_YUV422P10LE},
        {"444p10", AV_PIX_FMT_YUV444P10LE}, {"mono10", AV_PIX_FMT_GRAY10LE}, {"420p12", AV_PIX_FMT_YUV420P12LE},
        {"422p12", AV_PIX_FMT_YUV422P12LE}, {"444p12", AV_PIX_FMT_YUV444P12LE}, {"mono12", AV_PIX_FMT_GRAY12LE},
    };
    AVPixelFormat format = AV_PIX_FMT_NONE;
    for (const TagFormat& tf : formats) {
        if (tag == tf.tag) {
            format = tf.format;
        }
    }
    if (format == AV_PIX_FMT_NONE) {
        VELKOR_THROW_KIND(ErrorKind::Unsupported, "Unsupported YUV4MPEG2 colour space " + tag + " in " + path);
    }
    std::string frameLine;
    // Only the start of the line is compared, so parameters after FRAME are accepted and ignored.
    if (!std::getline(in, frameLine) || frameLine.compare(0, 5, "FRAME") != 0) {
        VELKOR_THROW("No frame in " + path);
    }
    Picture pic = MakePicture(format, uint32_t(w), uint32_t(h));
    for (int p = 0; p < pic.planeCount; ++p) {
        std::vector<uint8_t>& d = pic.planes[p].data;
        // One read fills a whole plane, since MakePicture packs its rows just as the file does. A
        // short read sets the stream's fail state and ends in the exception.
        if (!in.read(reinterpret_cast<char*>(d.data()), std::streamsize(d.size()))) {
            VELKOR_THROW("Truncated frame in " + path);
        }
    }
    return pic;
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

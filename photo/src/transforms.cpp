/*
 * Turns, mirrors and crops pictures plane by plane, in two forms: Picture, whose samples are
 * copied into a new picture, and RowPicture, whose rows are reached through pointers, so that some
 * steps move pointers instead of samples. Chroma phases tie the steps together: each step works
 * out where the new first luma sample falls within its chroma sample, and the plane sizes and
 * chroma positions of the next step depend on it. ApplyTransforms runs a list in order, each step
 * on the result of the one before. RegionMap walks the same list backwards, from a sample of the
 * finished picture to the decoded sample it comes from, so that a region can be built from only
 * the decoded part that holds it.
 */
#include "transforms.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <sys/mman.h>

#include "Core/Exception.h"
#include "plane_ops.h"

namespace Velkor {
namespace Photo {
namespace detail {

namespace {

// The chroma phase of an axis of `size` samples, subsampled by 2^log2,
// once the axis is reversed and its far end comes first (see PictureInfo).
uint32_t ReversedPhase(uint32_t phase, uint32_t size, int log2)
{
    const uint32_t n = 1u << log2;
    // The last sample sits (size - 1 + phase) % n into its chroma sample, and what remains beyond
    // it becomes the new phase. With size 5, phase 0 and log2 1 the last sample sits 0 in, so the
    // phase becomes 1 and the first chroma sample covers a single luma sample. Without subsampling
    // n is 1 and the result 0. The sum is taken in 64 bits so that it cannot wrap.
    return n - 1 - uint32_t((uint64_t(size) - 1 + phase) % n);
}

// The phases of a picture turned by quarterTurns anticlockwise: a quarter
// turn brings the rows' order to the columns and the reversed columns to
// the rows, three quarters the reversed rows to the columns.
void TurnedPhases(const PictureInfo& in, unsigned quarterTurns, uint32_t& phaseX, uint32_t& phaseY)
{
    // Both use the source's own sizes, before width and height change places. A quarter turn hands
    // one axis's phase to the other, which keeps its meaning only when both axes are subsampled
    // alike; Rotate and RotateRows bring unequal chroma to 4:4:4 before they come here.
    const uint32_t reversedX = ReversedPhase(in.chromaPhaseX, in.width, in.log2ChromaW);
    const uint32_t reversedY = ReversedPhase(in.chromaPhaseY, in.height, in.log2ChromaH);
    switch (quarterTurns & 3) {
    case 1: phaseX = in.chromaPhaseY; phaseY = reversedX; break;
    case 2: phaseX = reversedX; phaseY = reversedY; break;
    case 3: phaseX = reversedY; phaseY = in.chromaPhaseX; break;
    default: phaseX = in.chromaPhaseX; phaseY = in.chromaPhaseY; break;
    }
}

// Builds the output by pulling: for each output sample, sourceOf names the source sample to copy.
// It is given the source plane's size rather than the picture's, so one formula serves luma and
// subsampled chroma alike. The output size and phases must fit the mapping, since the coordinates
// sourceOf returns are not checked.
template <class F>
Picture Remap(const Picture& in, uint32_t outW, uint32_t outH, uint32_t phaseX, uint32_t phaseY, F sourceOf)
{
    Picture out = MakePicture(in.format, outW, outH, phaseX, phaseY);
    out.CopyColourFrom(in);
    size_t bps = size_t(in.bytesPerSample);
    for (int p = 0; p < in.planeCount; ++p) {
        const Plane& src = in.planes[p];
        Plane& dst = out.planes[p];
        for (uint32_t y = 0; y < dst.height; ++y) {
            for (uint32_t x = 0; x < dst.width; ++x) {
                uint32_t sx, sy;
                sourceOf(x, y, src.width, src.height, sx, sy);
                // Samples are copied as bps raw bytes, so one loop serves every sample width. The
                // index is widened to size_t before it is multiplied, which keeps large planes
                // from wrapping in 32 bits.
                std::memcpy(&dst.data[(size_t(y) * dst.width + x) * bps], &src.data[(size_t(sy) * src.width + sx) * bps],
                            bps);
            }
        }
    }
    return out;
}

} // namespace

// Quarter turns count anticlockwise and are taken modulo 4, so 5 turns are the same as 1. A turn
// of 0 returns a copy.
Picture Rotate(const Picture& in, unsigned quarterTurns)
{
    quarterTurns &= 3;
    if (quarterTurns == 0) {
        return in;
    }
    if (quarterTurns != 2 && in.log2ChromaW != in.log2ChromaH) {
        // Turned 4:2:2 would be subsampled vertically instead, another layout than in.format. The
        // converted picture has equal subsampling on both axes, so this calls itself once at most;
        // ChromaTo444 throws for other unequal layouts.
        return Rotate(ChromaTo444(in), quarterTurns);
    }
    uint32_t outW = quarterTurns == 2 ? in.width : in.height;
    uint32_t outH = quarterTurns == 2 ? in.height : in.width;
    uint32_t phaseX, phaseY;
    TurnedPhases(in, quarterTurns, phaseX, phaseY);
    // The output sample (x, y) and the source sample it comes from, per plane
    // of source size w x h.
    return Remap(in, outW, outH, phaseX, phaseY, [quarterTurns](uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t& sx, uint32_t& sy) {
        // Example for one turn of a plane 4 wide and 3 high: the output is 3 wide and 4 high, its
        // sample (0, 0) comes from source (3, 0) and its sample (2, 3) from source (0, 2).
        switch (quarterTurns) {
        case 1: // 90 degrees anticlockwise: the right column becomes the top row
            sx = w - 1 - y;
            sy = x;
            break;
        case 2:
            sx = w - 1 - x;
            sy = h - 1 - y;
            break;
        default: // 270 degrees anticlockwise: the left column becomes the top row, reversed
            sx = y;
            sy = h - 1 - x;
            break;
        }
    });
}

// Mode 0 swaps top and bottom, any other mode left and right. Only the axis that is reversed gets
// a new phase; the other keeps its own.
Picture Mirror(const Picture& in, unsigned mode)
{
    const uint32_t phaseX = mode == 0 ? in.chromaPhaseX : ReversedPhase(in.chromaPhaseX, in.width, in.log2ChromaW);
    const uint32_t phaseY = mode == 0 ? ReversedPhase(in.chromaPhaseY, in.height, in.log2ChromaH) : in.chromaPhaseY;
    return Remap(in, in.width, in.height, phaseX, phaseY, [mode](uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t& sx, uint32_t& sy) {
        sx = mode == 0 ? x : w - 1 - x;
        sy = mode == 0 ? h - 1 - y : y;
    });
}

namespace {

// The planar 4:4:4 format of a bit depth, for chroma brought to full width.
AVPixelFormat Format444(int bitDepth)
{
    // Only these depths have a format here; any other throws, and with it the quarter turn of a
    // 4:2:2 picture of that depth.
    switch (bitDepth) {
    case 8: return AV_PIX_FMT_YUV444P;
    case 9: return AV_PIX_FMT_YUV444P9LE;
    case 10: return AV_PIX_FMT_YUV444P10LE;
    case 12: return AV_PIX_FMT_YUV444P12LE;
    case 14: return AV_PIX_FMT_YUV444P14LE;
    case 16: return AV_PIX_FMT_YUV444P16LE;
    default: VELKOR_THROW("No 4:4:4 format of " + std::to_string(bitDepth) + " bits");
    }
}

} // namespace

// Widens 4:2:2 chroma by repeating samples, without interpolation. Rows match one to one, because
// 4:2:2 has a chroma row for each luma row.
Picture ChromaTo444(const Picture& in)
{
    if (in.planeCount != 3 || in.log2ChromaH != 0 || in.log2ChromaW != 1) {
        VELKOR_THROW("Only 4:2:2 pictures are converted to 4:4:4");
    }
    const AVPixelFormat format = Format444(in.bitDepth);
    Picture out = MakePicture(format, in.width, in.height);
    out.CopyColourFrom(in);
    out.planes[0].data = in.planes[0].data;
    const size_t bps = size_t(in.bytesPerSample);
    for (int p = 1; p < 3; ++p) {
        const Plane& src = in.planes[p];
        Plane& dst = out.planes[p];
        for (uint32_t y = 0; y < dst.height; ++y) {
            for (uint32_t x = 0; x < dst.width; ++x) {
                // The phase shifts which luma columns share a chroma sample. With phase 0, columns
                // 0, 1, 2, 3 read samples 0, 0, 1, 1; with phase 1 they read 0, 1, 1, 2.
                const uint32_t sx = (x + in.chromaPhaseX) / 2;
                std::memcpy(&dst.data[(size_t(y) * dst.width + x) * bps], &src.data[(size_t(y) * src.width + sx) * bps],
                            bps);
            }
        }
    }
    return out;
}

namespace {

// Where a crop starts in each plane, and the chroma phase it leaves: the
// chroma starts at the sample that covers the rectangle's first luma
// sample, and keeps every one that covers one of its samples.
void CropOrigins(const PictureInfo& in, const CropRect& r, uint32_t x0[3], uint32_t y0[3], uint32_t& phaseX,
                 uint32_t& phaseY)
{
    // 64 bits keep the sum of offset and phase from wrapping. Example with log2ChromaW 1 and phase
    // 0: a crop at left 3 starts at chroma sample 1 and leaves phase 1, because luma column 3 is
    // the second that sample 1 covers. Odd offsets are therefore kept exactly, not rounded to the
    // chroma grid.
    const uint64_t left = uint64_t(r.left) + in.chromaPhaseX, top = uint64_t(r.top) + in.chromaPhaseY;
    x0[0] = r.left;
    y0[0] = r.top;
    x0[1] = x0[2] = uint32_t(left >> in.log2ChromaW);
    y0[1] = y0[2] = uint32_t(top >> in.log2ChromaH);
    // A picture of one plane has no chroma to be out of step with, so its phase is 0 wherever the
    // crop starts.
    phaseX = in.planeCount == 1 ? 0 : uint32_t(left & ((1u << in.log2ChromaW) - 1));
    phaseY = in.planeCount == 1 ? 0 : uint32_t(top & ((1u << in.log2ChromaH) - 1));
}

} // namespace

// Copies the rectangle row by row into a new picture. An empty rectangle, or one that reaches past
// the picture, throws.
Picture Crop(const Picture& in, const CropRect& r)
{
    // Each offset is compared with the size before it is subtracted, so the unsigned differences
    // cannot wrap. Testing r.left + r.width instead could overflow and let a huge rectangle
    // through.
    if (r.width == 0 || r.height == 0 || r.left > in.width || r.width > in.width - r.left || r.top > in.height ||
        r.height > in.height - r.top) {
        VELKOR_THROW("Crop rectangle outside the picture");
    }
    uint32_t x0[3], y0[3], phaseX, phaseY;
    CropOrigins(in, r, x0, y0, phaseX, phaseY);
    Picture out = MakePicture(in.format, r.width, r.height, phaseX, phaseY);
    out.CopyColourFrom(in);
    size_t bps = size_t(in.bytesPerSample);
    for (int p = 0; p < in.planeCount; ++p) {
        const Plane& src = in.planes[p];
        Plane& dst = out.planes[p];
        // The check above covers the luma rectangle only. Chroma planes have sizes and origins of
        // their own, so each plane is checked again before memcpy reads from it.
        if (x0[p] > src.width || dst.width > src.width - x0[p] || y0[p] > src.height || dst.height > src.height - y0[p]) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported, "Unsupported picture layout");
        }
        for (uint32_t y = 0; y < dst.height; ++y) {
            std::memcpy(&dst.data[size_t(y) * dst.width * bps], &src.data[(size_t(y0[p] + y) * src.width + x0[p]) * bps],
                        dst.width * bps);
        }
    }
    return out;
}

Picture ApplyTransforms(Picture picture, const std::vector<Heif::Transform>& transforms)
{
    // The order matters: a crop rectangle is measured in the picture as the earlier transforms
    // left it, so a turn before a crop gives another result than the same turn after it.
    for (const Heif::Transform& t : transforms) {
        switch (t.kind) {
        case Heif::Transform::ROTATE: picture = Rotate(picture, t.quarterTurns); break;
        case Heif::Transform::MIRROR: picture = Mirror(picture, t.mirrorMode); break;
        case Heif::Transform::CROP: picture = Crop(picture, t.rect); break;
        }
    }
    return picture;
}

namespace {

// Rows handled by one task of a row-parallel transform.
constexpr uint32_t kRowsPerTask = 64;

// New plane memory, not cleared (every sample is written before use).
// Large buffers are mapped on their own and asked for transparent huge
// pages, so that first writes from several threads fault 2 MiB at a time
// instead of 4 KiB.
std::shared_ptr<uint8_t> NewBuffer(size_t size)
{
    constexpr size_t kHuge = size_t(2) << 20;
    if (size >= kHuge) {
        // Rounded up to whole 2 MiB units: 5 MiB asked for becomes 6 MiB mapped. The deleter
        // captures this rounded length, because munmap must be given what was mapped, not what was
        // asked for.
        const size_t mapped = (size + kHuge - 1) / kHuge * kHuge;
        void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::bad_alloc();
        }
        madvise(p, mapped, MADV_HUGEPAGE); // advice: without it, plain pages
        return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [mapped](uint8_t* q) { munmap(q, mapped); });
    }
    // Here the array deleter has to be named, since the memory comes from new[] and a plain
    // shared_ptr<uint8_t> would release it with delete. At least one byte is allocated, even for
    // size 0.
    return std::shared_ptr<uint8_t>(new uint8_t[std::max<size_t>(size, 1)], std::default_delete<uint8_t[]>());
}

// Horizontally subsampled chroma (4:2:2) repeated to full width, in new
// chroma planes; luma keeps its rows.
void ChromaRowsTo444(RowPicture& pic)
{
    // The loops below rely on this check: with no vertical subsampling the chroma planes have
    // pic.height rows, and halving x is right only for a horizontal factor of 2.
    if (pic.planeCount != 3 || pic.log2ChromaH != 0 || pic.log2ChromaW != 1) {
        VELKOR_THROW("Only 4:2:2 pictures are converted to 4:4:4");
    }
    const AVPixelFormat format = Format444(pic.bitDepth);
    // The copy takes over the luma row pointers and the storage that keeps them alive, so only
    // chroma needs new memory. The work is done on the copy and pic is replaced at the end, so a
    // throw on the way leaves pic as it was.
    RowPicture out = pic;
    SetPictureFormat(out, format);
    const size_t bps = size_t(pic.bytesPerSample);
    const size_t rowBytes = size_t(pic.width) * bps;
    for (int p = 1; p < 3; ++p) {
        const RowPlane& src = pic.planes[p];
        RowPlane& dst = out.planes[p];
        std::shared_ptr<uint8_t> buffer = NewBuffer(rowBytes * pic.height);
        dst.width = pic.width;
        dst.height = pic.height;
        for (uint32_t y = 0; y < pic.height; ++y) {
            uint8_t* row = buffer.get() + size_t(y) * rowBytes;
            dst.rows[y] = row;
            for (uint32_t x = 0; x < pic.width; ++x) {
                std::memcpy(row + x * bps, src.rows[y] + ((x + pic.chromaPhaseX) / 2) * bps, bps);
            }
        }
        // The rows are bare pointers; storage is what owns the memory behind them.
        out.storage.push_back(buffer);
    }
    pic = std::move(out);
}

} // namespace

// Crops without moving a sample: each plane's row table is cut to the rows kept, and each pointer
// is moved right to the first sample kept. The buffers stay as large as before, and the rows are
// then usually spaced wider than their own length.
void CropRows(RowPicture& pic, const CropRect& r)
{
    if (r.width == 0 || r.height == 0 || r.left > pic.width || r.width > pic.width - r.left || r.top > pic.height ||
        r.height > pic.height - r.top) {
        VELKOR_THROW("Crop rectangle outside the picture");
    }
    // Plane sizes are asked of the copy once its size and phases are set, while pic still holds
    // the old row tables. The copy also carries the storage the shifted pointers depend on.
    RowPicture out = pic;
    out.width = r.width;
    out.height = r.height;
    uint32_t x0[3], y0[3];
    // This sets the phases of out, which must happen before PlaneWidth and PlaneHeight are called
    // below: a phase can add a chroma sample. Two luma columns starting at phase 1 touch two
    // chroma samples, at phase 0 only one.
    CropOrigins(pic, r, x0, y0, out.chromaPhaseX, out.chromaPhaseY);
    const size_t bps = size_t(pic.bytesPerSample);
    for (int p = 0; p < pic.planeCount; ++p) {
        const RowPlane& src = pic.planes[p];
        RowPlane& dst = out.planes[p];
        dst.width = out.PlaneWidth(p);
        dst.height = out.PlaneHeight(p);
        // The chroma samples that cover the rectangle lie inside the
        // source's, which cover all of its luma.
        if (x0[p] > src.width || dst.width > src.width - x0[p] || y0[p] > src.height ||
            dst.height > src.height - y0[p] || src.rows.size() < src.height) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported, "Unsupported picture layout");
        }
        dst.rows.resize(dst.height);
        for (uint32_t y = 0; y < dst.height; ++y) {
            // x0 counts samples, the row pointers bytes, hence the factor bps.
            dst.rows[y] = src.rows[y0[p] + y] + x0[p] * bps;
        }
    }
    pic = std::move(out);
}

// Mirrors without new planes. Mode 0 only reorders row pointers; mode 1 rewrites the samples where
// they are, so a copy of the RowPicture whose rows point at the same memory changes with it.
void MirrorRows(RowPicture& pic, unsigned mode, WorkerPool& pool)
{
    if (mode > 1) {
        VELKOR_THROW("Mirror mode must be 0 or 1");
    }
    if (mode == 0) {
        // Top and bottom change places: the row table is reversed.
        for (int p = 0; p < pic.planeCount; ++p) {
            // After this, the rows of a plain buffer run towards lower addresses. RotateRows does
            // not count on rising addresses, and gathers such rows first.
            std::reverse(pic.planes[p].rows.begin(), pic.planes[p].rows.end());
        }
        pic.chromaPhaseY = ReversedPhase(pic.chromaPhaseY, pic.height, pic.log2ChromaH);
        return;
    }
    pic.chromaPhaseX = ReversedPhase(pic.chromaPhaseX, pic.width, pic.log2ChromaW);
    // Left and right change places: each row in place.
    struct Task {
        int plane;
        uint32_t first, count;
    };
    std::vector<Task> tasks;
    for (int p = 0; p < pic.planeCount; ++p) {
        for (uint32_t y = 0; y < pic.planes[p].height; y += kRowsPerTask) {
            // The last task of a plane takes what is left: 150 rows become tasks of 64, 64 and 22.
            // No row belongs to two tasks, so they can write in place without locks.
            tasks.push_back(Task{p, y, std::min(kRowsPerTask, pic.planes[p].height - y)});
        }
    }
    const int bps = pic.bytesPerSample;
    pool.ForEach(tasks.size(), [&](size_t i) {
        const Task& t = tasks[i];
        const RowPlane& plane = pic.planes[t.plane];
        // One scratch row for each task, so that tasks running at the same time do not share it.
        std::vector<uint8_t> scratch(size_t(plane.width) * size_t(bps));
        for (uint32_t y = t.first; y < t.first + t.count; ++y) {
            MirrorRowInPlace(plane.rows[y], plane.width, bps, scratch.data());
        }
    });
}

// Consumes pic and returns the turned picture. Half a turn reuses the rows; quarter turns write
// new planes, in blocks of up to 64 by 64 samples, so that neither the reads nor the writes stride
// over the whole plane at once.
RowPicture RotateRows(RowPicture&& pic, unsigned quarterTurns, WorkerPool& pool)
{
    quarterTurns &= 3;
    if (quarterTurns == 0) {
        return std::move(pic);
    }
    if (quarterTurns == 2) {
        // Half a turn is both mirrors, in place.
        MirrorRows(pic, 0, pool);
        MirrorRows(pic, 1, pool);
        return std::move(pic);
    }
    if (pic.log2ChromaW != pic.log2ChromaH) {
        // 4:2:2 chroma could not keep its layout turned.
        ChromaRowsTo444(pic);
    }
    RowPicture out;
    // Only the PictureInfo part is copied. Row tables and storage start empty, so the result does
    // not hold on to the source's buffers.
    static_cast<PictureInfo&>(out) = pic;
    out.width = pic.height;
    out.height = pic.width;
    // This must come before PlaneWidth and PlaneHeight are asked of out, because the chroma sizes
    // depend on the phases as well as on width and height.
    TurnedPhases(pic, quarterTurns, out.chromaPhaseX, out.chromaPhaseY);
    const int bps = pic.bytesPerSample;
    std::shared_ptr<uint8_t> buffers[3];
    size_t dstStride[3] = {0, 0, 0};
    // Source rows in chunks of kRowsPerTask: where each starts and its
    // spacing when its rows are evenly spaced in one buffer (a band, a
    // frame), else 0 (the rows are gathered).
    struct Chunk {
        uint32_t first, count;
        size_t stride;
    };
    std::vector<Chunk> chunks[3];
    // Each task writes a strip of destination rows, so that no two tasks
    // write the same page.
    struct Task {
        int plane;
        uint32_t first, count;
    };
    std::vector<Task> tasks;
    for (int p = 0; p < pic.planeCount; ++p) {
        const RowPlane& src = pic.planes[p];
        RowPlane& dst = out.planes[p];
        dst.width = out.PlaneWidth(p);
        dst.height = out.PlaneHeight(p);
        // The turned plane must be the source plane with its sides swapped. The block copies below
        // take their bounds from both planes, so a mismatch would run past one of them.
        if (dst.width != src.height || dst.height != src.width) {
            VELKOR_THROW_KIND(ErrorKind::Unsupported, "Unsupported picture layout");
        }
        dstStride[p] = out.RowBytes(p);
        buffers[p] = NewBuffer(dstStride[p] * dst.height);
        dst.rows.resize(dst.height);
        for (uint32_t y = 0; y < dst.height; ++y) {
            dst.rows[y] = buffers[p].get() + size_t(y) * dstStride[p];
        }
        out.storage.push_back(buffers[p]);
        const size_t rowBytes = size_t(src.width) * size_t(bps);
        for (uint32_t y = 0; y < src.height; y += kRowsPerTask) {
            Chunk c{y, std::min(kRowsPerTask, src.height - y), 0};
            // The addresses are compared as integers, since the rows may lie in different buffers,
            // where comparing pointers has no defined order. A chunk of a single row has no second
            // row to measure from, so its spacing is taken to be rowBytes.
            const uintptr_t base = reinterpret_cast<uintptr_t>(src.rows[y]);
            const uintptr_t second = c.count > 1 ? reinterpret_cast<uintptr_t>(src.rows[y + 1]) : base + rowBytes;
            bool even = second > base && second - base >= rowBytes;
            for (uint32_t k = 2; even && k < c.count; ++k) {
                // Every row of the chunk has to fit the spacing of the first two. Rows at 0, 100
                // and 200 with 90 bytes each give stride 100; rows at 0, 100 and 300, rows that
                // run downwards, or rows closer together than their length give 0.
                even = reinterpret_cast<uintptr_t>(src.rows[y + k]) == base + k * (second - base);
            }
            c.stride = even ? size_t(second - base) : 0;
            chunks[p].push_back(c);
        }
        for (uint32_t y = 0; y < dst.height; y += kRowsPerTask) {
            tasks.push_back(Task{p, y, std::min(kRowsPerTask, dst.height - y)});
        }
    }
    // The tasks capture the tables above by reference and only read them; each writes its own
    // destination rows. The source rows must stay in place until ForEach returns.
    pool.ForEach(tasks.size(), [&](size_t i) {
        const Task& t = tasks[i];
        const RowPlane& src = pic.planes[t.plane];
        // Destination rows [first, first + count) are source columns
        // [column, column + count): anticlockwise, destination row y is
        // source column width - 1 - y; clockwise, source column y.
        const uint32_t column = quarterTurns == 1 ? src.width - t.first - t.count : t.first;
        // The strip is as wide as the task has destination rows, and only that part of each source
        // row is read or gathered. Anticlockwise with a source width of 100, the task for rows 0
        // to 63 reads columns 36 to 99, and the one for rows 64 to 99 reads columns 0 to 35.
        const size_t stripBytes = size_t(t.count) * size_t(bps);
        std::vector<uint8_t> gathered;
        for (const Chunk& c : chunks[t.plane]) {
            const uint8_t* first = src.rows[c.first] + size_t(column) * size_t(bps);
            size_t stride = c.stride;
            if (stride == 0) {
                // Rows without an even spacing are packed one behind another, which gives
                // RotatePlane the single stride it takes. The vector is reused from chunk to
                // chunk.
                gathered.resize(stripBytes * c.count);
                for (uint32_t k = 0; k < c.count; ++k) {
                    std::memcpy(gathered.data() + k * stripBytes, src.rows[c.first + k] + size_t(column) * size_t(bps),
                                stripBytes);
                }
                first = gathered.data();
                stride = stripBytes;
            }
            // Anticlockwise, source row y becomes destination column y;
            // clockwise, column height - 1 - y.
            const uint32_t x = quarterTurns == 1 ? c.first : src.height - c.first - c.count;
            // The top left corner of the block in the destination. Clockwise with a source height
            // of 100, the chunk of rows 64 to 99 lands at destination column 0, and the chunk of
            // rows 0 to 63 at column 36.
            uint8_t* to = buffers[t.plane].get() + size_t(t.first) * dstStride[t.plane] + size_t(x) * size_t(bps);
            // The block is t.count wide and c.count high in the source, and the other way round in
            // the destination. Only 1 or 3 turns get this far.
            RotatePlane(ConstPlaneRef{first, stride, t.count, c.count},
                        PlaneRef{to, dstStride[t.plane], c.count, t.count}, bps, quarterTurns);
        }
    });
    return out;
}

RowPicture ApplyTransforms(RowPicture picture, const std::vector<Heif::Transform>& transforms, WorkerPool& pool)
{
    // Goes through the list in order, as the Picture form does. RotateRows takes the picture over
    // and returns its replacement; the other two change it where it is.
    for (const Heif::Transform& t : transforms) {
        switch (t.kind) {
        case Heif::Transform::ROTATE: picture = RotateRows(std::move(picture), t.quarterTurns, pool); break;
        case Heif::Transform::MIRROR: MirrorRows(picture, t.mirrorMode, pool); break;
        case Heif::Transform::CROP: CropRows(picture, t.rect); break;
        }
    }
    return picture;
}

namespace {

// Rounds up, so a chroma sample that is only partly covered counts. Callers add the phase to the
// size first: 4 luma samples at phase 1 with shift 1 give (5 + 1) >> 1 = 3 chroma samples.
uint32_t PlaneSize(uint32_t size, int p, int shift)
{
    return p == 0 ? size : (size + (1u << shift) - 1) >> shift;
}

bool Inside(const CropRect& r, uint32_t width, uint32_t height)
{
    // The offset is tested before it is subtracted, so nothing wraps. An offset equal to the size
    // passes that test, but leaves 0 to the right of it and fails against a width that is not 0.
    return r.width != 0 && r.height != 0 && r.left <= width && r.width <= width - r.left && r.top <= height &&
           r.height <= height - r.top;
}

} // namespace

// Walks the transforms forwards and records for each the size, subsampling and phase of its input,
// which SourceOf needs to undo it. The requested region becomes a last crop. From these stages it
// then derives m_source, the rectangle of the decoded picture that has to be there for Extract.
RegionMap::RegionMap(uint32_t width, uint32_t height, int log2ChromaW, int log2ChromaH,
                     const std::vector<Heif::Transform>& transforms, const CropRect& region)
    : m_region(region), m_cw(log2ChromaW), m_ch(log2ChromaH)
{
    uint32_t w = width, h = height;
    int cw = log2ChromaW, ch = log2ChromaH;
    // The chroma phase each stage's picture has, as the transforms of the
    // whole picture give it (a decoded picture starts at 0).
    uint32_t phaseX = 0, phaseY = 0;
    auto cropPhases = [&](const CropRect& r) {
        // The mask keeps the remainder by a power of two: a crop at 3 with phase 0 and factor 2
        // leaves phase 1.
        phaseX = (r.left + phaseX) & ((1u << cw) - 1);
        phaseY = (r.top + phaseY) & ((1u << ch) - 1);
    };
    // A stage whose input is the current picture.
    auto stageOf = [&](Heif::Transform::Kind kind) {
        Stage s;
        s.kind = kind;
        s.width = w;
        s.height = h;
        s.cw = cw;
        s.ch = ch;
        s.phaseX = phaseX;
        s.phaseY = phaseY;
        return s;
    };
    for (const Heif::Transform& t : transforms) {
        // Taken before anything below changes the running state, so the stage describes the
        // picture going into the transform, not the one coming out.
        Stage s = stageOf(t.kind);
        switch (t.kind) {
        case Heif::Transform::ROTATE: {
            s.turns = t.quarterTurns & 3;
            if (s.turns == 0) {
                // This continues the loop over the transforms, so a turn by 0 leaves no stage
                // behind.
                continue;
            }
            s.to444 = s.turns != 2 && cw != ch;
            if (s.to444) {
                // From here on the chroma has full resolution, so the running shifts and phases
                // are 0. The stage itself keeps the old shift and phase, with which SourceOf finds
                // the subsampled sample again.
                cw = ch = 0;
                m_to444 = true;
                phaseX = phaseY = 0;
                if (s.turns != 2) {
                    std::swap(w, h);
                }
                break;
            }
            const uint32_t reversedX = ReversedPhase(phaseX, w, cw), reversedY = ReversedPhase(phaseY, h, ch);
            switch (s.turns) {
            // The old phases are read from s, because phaseX is overwritten before phaseY is set.
            // The reversed ones were computed above, while w and h still had the input's
            // orientation.
            case 1: phaseX = s.phaseY; phaseY = reversedX; break;
            case 2: phaseX = reversedX; phaseY = reversedY; break;
            default: phaseX = reversedY; phaseY = s.phaseX; break;
            }
            if (s.turns != 2) {
                std::swap(w, h);
            }
            break;
        }
        case Heif::Transform::MIRROR:
            if (t.mirrorMode > 1) {
                VELKOR_THROW("Mirror mode must be 0 or 1");
            }
            s.mode = t.mirrorMode;
            if (s.mode == 0) {
                phaseY = ReversedPhase(phaseY, h, ch);
            } else {
                phaseX = ReversedPhase(phaseX, w, cw);
            }
            break;
        case Heif::Transform::CROP:
            if (!Inside(t.rect, w, h)) {
                VELKOR_THROW("Crop rectangle outside the picture");
            }
            s.rect = t.rect;
            cropPhases(t.rect);
            w = t.rect.width;
            h = t.rect.height;
            break;
        }
        m_stages.push_back(s);
    }
    // The region is measured in the finished picture, so it can be checked only after the last
    // transform has settled w and h.
    if (!Inside(region, w, h)) {
        VELKOR_THROW("The region " + std::to_string(region.left) + "," + std::to_string(region.top) + "," +
                     std::to_string(region.width) + "," + std::to_string(region.height) + " is not inside the " +
                     std::to_string(w) + "x" + std::to_string(h) + " picture");
    }
    Stage crop = stageOf(Heif::Transform::CROP);
    crop.rect = region;
    m_stages.push_back(crop);
    cropPhases(region);
    m_phaseX = phaseX;
    m_phaseY = phaseY;

    // Every stage moves rectangles to rectangles, so the samples a plane of
    // the region needs span the sources of its corners.
    uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX, x1 = 0, y1 = 0;
    // Plane 1 stands for both chroma planes, which have the same geometry. Example: an 8x6 picture
    // in 4:2:0, one turn, region 2x2 at 0,0. Luma corners (0, 0) and (1, 1) come from (7, 0) and
    // (6, 1); the one chroma sample comes from (3, 0), which covers luma 6 to 7 by 0 to 1.
    // m_source becomes left 6, top 0, 2x2.
    for (int p = 0; p < 2; ++p) {
        const uint32_t pw = PlaneSize(region.width + (p == 0 ? 0 : m_phaseX), p, cw);
        const uint32_t ph = PlaneSize(region.height + (p == 0 ? 0 : m_phaseY), p, ch);
        for (uint32_t corner = 0; corner < 4; ++corner) {
            uint32_t x = corner & 1 ? pw - 1 : 0, y = corner & 2 ? ph - 1 : 0;
            SourceOf(p, x, y);
            // A chroma sample covers 1 << shift luma samples each way.
            const int sx = p == 0 ? 0 : log2ChromaW, sy = p == 0 ? 0 : log2ChromaH;
            x0 = std::min(x0, x << sx);
            y0 = std::min(y0, y << sy);
            // The last chroma sample can reach past an odd edge, so its far side is cut to the
            // picture: in a width of 7, sample 3 covers columns 6 to 7 and ends at 6.
            x1 = std::max(x1, std::min(width - 1, ((x + 1) << sx) - 1));
            y1 = std::max(y1, std::min(height - 1, ((y + 1) << sy) - 1));
        }
    }
    m_source = CropRect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Takes x and y as a sample of plane p in the finished region and rewrites them as its position in
// the decoded picture's plane. The stages are undone last to first, so the coordinates leaving one
// are in the output of the stage before it.
void RegionMap::SourceOf(int p, uint32_t& x, uint32_t& y) const
{
    for (size_t i = m_stages.size(); i-- > 0;) {
        const Stage& s = m_stages[i];
        // The stage's input plane (4:4:4 for chroma about to be turned).
        const bool full = s.to444 && p != 0;
        const uint32_t pw = full ? s.width : PlaneSize(s.width + (p == 0 ? 0 : s.phaseX), p, s.cw);
        const uint32_t ph = full ? s.height : PlaneSize(s.height + (p == 0 ? 0 : s.phaseY), p, s.ch);
        switch (s.kind) {
        case Heif::Transform::CROP: {
            // Chroma starts at the chroma sample that covers the first luma
            // sample, with the picture's phase (CropRows).
            const uint32_t left = p == 0 ? s.rect.left : (s.rect.left + s.phaseX) >> s.cw;
            const uint32_t top = p == 0 ? s.rect.top : (s.rect.top + s.phaseY) >> s.ch;
            // Kept inside the stage's input plane, so the following steps, which subtract from pw
            // and ph, do not wrap.
            x = std::min(left + x, pw - 1);
            y = std::min(top + y, ph - 1);
            break;
        }
        case Heif::Transform::MIRROR:
            if (s.mode == 0) {
                y = ph - 1 - y;
            } else {
                x = pw - 1 - x;
            }
            break;
        case Heif::Transform::ROTATE: {
            // Both coordinates are saved first, since each new one is computed from the other old
            // one.
            const uint32_t ox = x, oy = y;
            switch (s.turns) {
            case 1: x = pw - 1 - oy; y = ox; break; // anticlockwise
            case 2: x = pw - 1 - ox; y = ph - 1 - oy; break;
            default: x = oy; y = ph - 1 - ox; break;
            }
            if (full) {
                x = (x + s.phaseX) >> 1; // the 4:2:2 sample repeated to full width
            }
            break;
        }
        }
    }
}

// Builds the region from a decoded part whose first sample lies at left, top of the whole decoded
// picture. Each output sample is looked up through SourceOf, so all transforms happen in one copy,
// with no picture in between.
RowPicture RegionMap::Extract(const RowPicture& part, uint32_t left, uint32_t top, WorkerPool& pool) const
{
    const bool gray = part.planeCount == 1;
    if (!gray && (part.log2ChromaW != m_cw || part.log2ChromaH != m_ch)) {
        VELKOR_THROW("The decoded picture has another chroma subsampling than its format says");
    }
    if (part.chromaPhaseX != 0 || part.chromaPhaseY != 0) {
        VELKOR_THROW_KIND(ErrorKind::Unsupported, "Unsupported picture layout"); // a decoded picture's chroma starts with its luma
    }
    // The part must start on a chroma sample, or its chroma could not be addressed by shifting
    // left and top. It must also hold all of m_source; the right-hand sums are 64 bits wide so
    // that they do not wrap.
    if (left % (1u << m_cw) != 0 || top % (1u << m_ch) != 0 || m_source.left < left || m_source.top < top ||
        m_source.left + m_source.width > uint64_t(left) + part.width ||
        m_source.top + m_source.height > uint64_t(top) + part.height) {
        VELKOR_THROW("The decoded part does not hold the region");
    }
    RowPicture out;
    static_cast<PictureInfo&>(out) = part;
    // A quarter turn on the way brought the chroma to full resolution, so the output is 4:4:4 even
    // though the part is not. A gray part has no chroma and keeps its format.
    if (m_to444 && !gray) {
        SetPictureFormat(out, Format444(part.bitDepth));
    }
    out.width = m_region.width;
    out.height = m_region.height;
    out.chromaPhaseX = gray ? 0 : m_phaseX;
    out.chromaPhaseY = gray ? 0 : m_phaseY;
    const size_t bps = size_t(part.bytesPerSample);
    struct Task {
        int plane;
        uint32_t first, count;
    };
    std::vector<Task> tasks;
    for (int p = 0; p < out.planeCount; ++p) {
        RowPlane& dst = out.planes[p];
        dst.width = out.PlaneWidth(p);
        dst.height = out.PlaneHeight(p);
        const size_t rowBytes = out.RowBytes(p);
        std::shared_ptr<uint8_t> buffer = NewBuffer(rowBytes * dst.height);
        dst.rows.resize(dst.height);
        for (uint32_t y = 0; y < dst.height; ++y) {
            dst.rows[y] = buffer.get() + size_t(y) * rowBytes;
        }
        out.storage.push_back(buffer);
        for (uint32_t y = 0; y < dst.height; y += kRowsPerTask) {
            tasks.push_back(Task{p, y, std::min(kRowsPerTask, dst.height - y)});
        }
    }
    pool.ForEach(tasks.size(), [&](size_t i) {
        const Task& t = tasks[i];
        const int p = t.plane;
        const RowPlane& src = part.planes[p];
        const uint32_t ox = p == 0 ? left : left >> m_cw, oy = p == 0 ? top : top >> m_ch;
        for (uint32_t y = t.first; y < t.first + t.count; ++y) {
            uint8_t* row = out.planes[p].rows[y];
            for (uint32_t x = 0; x < out.planes[p].width; ++x) {
                uint32_t sx = x, sy = y;
                SourceOf(p, sx, sy);
                // SourceOf counts from the whole picture, the rows of part from its own corner. A
                // sample left of or above the part wraps to a huge unsigned value, 3 - 4 giving
                // 4294967295, so the one test below catches both sides.
                sx -= ox;
                sy -= oy;
                if (sx >= src.width || sy >= src.height) {
                    VELKOR_THROW("The decoded part does not hold the region");
                }
                std::memcpy(row + x * bps, src.rows[sy] + sx * bps, bps);
            }
        }
    });
    return out;
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

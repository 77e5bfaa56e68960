/*
 * Computes thumbnail sizes and scales pictures with libswscale in two passes, first to the target
 * width and then to the target height. Band and Pieces run the same path: Check admits the rows
 * and, on the first call, fixes the source layout and builds the vertical context; ScaleAcross
 * narrows them; ScaleDown feeds them on in row order or parks them. The horizontal pass runs
 * outside m_mutex, so threads overlap there, while the vertical pass, the waiting list and the
 * idle contexts are handled under it. Finish comes last, after bands have covered the source
 * height.
 */
#include "scale.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "Core/Exception.h"

namespace Velkor {
namespace Photo {
namespace detail {

void FitSize(uint32_t width, uint32_t height, uint32_t boxWidth, uint32_t boxHeight, uint32_t& outWidth,
             uint32_t& outHeight)
{
    // A picture with a zero side is handed back at its own size, which also keeps the divisions
    // below from dividing by zero.
    outWidth = width;
    outHeight = height;
    if (width == 0 || height == 0) {
        return;
    }
    // Capping each bound at the picture's own side is what prevents enlargement; a bound of 0
    // becomes that side too.
    const uint64_t bw = boxWidth == 0 ? width : std::min(boxWidth, width);
    const uint64_t bh = boxHeight == 0 ? height : std::min(boxHeight, height);
    // The side whose bound is the tighter: bw / width against bh / height.
    if (bw * height <= bh * width) {
        // Adding half the divisor rounds to nearest: 1000x667 in a 100x100 box gives width 100 and
        // height (133400 + 1000) / 2000 = 67. A 10000x10 strip in the same box would round to
        // height 0, so the result is raised to 1.
        outWidth = uint32_t(bw);
        outHeight = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(bh, (2 * height * bw + width) / (2 * width))));
    } else {
        outHeight = uint32_t(bh);
        outWidth = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(bw, (2 * width * bh + height) / (2 * height))));
    }
}

// A horizontal context treats its rows as a complete picture of this height, so it can serve any
// later run of equally many rows, wherever they lie.
struct PictureScaler::AcrossContext {
    SwsContext* sws = nullptr;
    uint32_t height = 0;

    AcrossContext() = default;
    AcrossContext(const AcrossContext&) = delete;
    AcrossContext& operator=(const AcrossContext&) = delete;
    ~AcrossContext() { sws_freeContext(sws); }
};

// The one vertical context and the picture it fills. The context carries filter state from slice
// to slice, so both must live from the first band to Finish.
struct PictureScaler::Down {
    SwsContext* sws = nullptr;
    Picture out;

    Down() = default;
    Down(const Down&) = delete;
    Down& operator=(const Down&) = delete;
    ~Down() { sws_freeContext(sws); }
};

namespace {

// libswscale's chroma siting is in 1/256 of a luma sample from the first
// luma sample, the centre of the first two (128) by default; a phase of 1
// puts the first chroma sample over the luma sample before the first.
int ChromaPosition(int log2, uint32_t phase) { return log2 == 0 || phase == 0 ? -513 : 128 - 256 * int(phase); }

// The layout's 16-bit format, for the rows between the passes.
AVPixelFormat Wide(const PictureInfo& pic)
{
    // Only the sample width changes, not the chroma subsampling, so that each plane is still
    // scaled at its own resolution. Sixteen bits keep the fractions from the first pass, which the
    // second would otherwise receive already rounded to the source depth.
    if (pic.planeCount == 1) {
        return AV_PIX_FMT_GRAY16;
    }
    if (pic.log2ChromaW == 1) {
        return pic.log2ChromaH == 1 ? AV_PIX_FMT_YUV420P16 : AV_PIX_FMT_YUV422P16;
    }
    return AV_PIX_FMT_YUV444P16;
}

// The caller owns the returned context. A position of -513 leaves the chroma siting to
// libswscale's default.
SwsContext* MakeContext(uint32_t srcWidth, uint32_t srcHeight, AVPixelFormat srcFormat, uint32_t width,
                        uint32_t height, AVPixelFormat format, int hPosition, int vPosition)
{
    SwsContext* sws = sws_alloc_context();
    if (!sws) {
        throw std::bad_alloc();
    }
    // The options must be set before sws_init_context, which builds the filters from them.
    const bool set = av_opt_set_int(sws, "srcw", srcWidth, 0) >= 0 && av_opt_set_int(sws, "srch", srcHeight, 0) >= 0 &&
                     av_opt_set_int(sws, "src_format", srcFormat, 0) >= 0 &&
                     av_opt_set_int(sws, "dstw", width, 0) >= 0 && av_opt_set_int(sws, "dsth", height, 0) >= 0 &&
                     av_opt_set_int(sws, "dst_format", format, 0) >= 0 &&
                     av_opt_set_int(sws, "sws_flags", SWS_AREA | SWS_ACCURATE_RND, 0) >= 0 &&
                     av_opt_set_int(sws, "src_h_chr_pos", hPosition, 0) >= 0 &&
                     av_opt_set_int(sws, "src_v_chr_pos", vPosition, 0) >= 0;
    if (!set || sws_init_context(sws, nullptr, nullptr) < 0) {
        // The context is still a bare pointer here, so it has to be freed before the throw.
        sws_freeContext(sws);
        VELKOR_THROW("Can't scale a picture of " + std::to_string(srcWidth) + "x" + std::to_string(srcHeight) +
                     " to " + std::to_string(width) + "x" + std::to_string(height));
    }
    return sws;
}

// Whether the rows of every plane lie evenly spaced, as libswscale reads
// them; the spacing of each plane.
bool EvenlySpaced(const RowPicture& pic, ptrdiff_t strides[3])
{
    for (int p = 0; p < pic.planeCount; ++p) {
        const std::vector<uint8_t*>& rows = pic.planes[p].rows;
        if (rows.empty()) {
            return false;
        }
        // With a single row there is no spacing to measure, so the row's own length stands in.
        strides[p] = rows.size() > 1 ? rows[1] - rows[0] : ptrdiff_t(pic.RowBytes(p));
        for (size_t y = 2; y < rows.size(); ++y) {
            if (rows[y] - rows[y - 1] != strides[p]) {
                return false;
            }
        }
        // sws_scale takes strides as int, so a wider spacing counts as uneven and sends the caller
        // to a packed copy. Negative spacings (rows stored bottom up) pass.
        if (strides[p] > INT32_MAX || strides[p] < -ptrdiff_t(INT32_MAX)) {
            return false;
        }
    }
    return true;
}

// The planes of a packed picture as libswscale takes them.
void PlanesOf(Picture& pic, uint8_t* data[4], int strides[4])
{
    for (int p = 0; p < 4; ++p) {
        data[p] = p < pic.planeCount ? pic.planes[p].data.data() : nullptr;
        strides[p] = p < pic.planeCount ? int(pic.RowBytes(p)) : 0;
    }
}

} // namespace

PictureScaler::PictureScaler(uint32_t width, uint32_t height) : m_width(width), m_height(height)
{
    if (width == 0 || height == 0) {
        VELKOR_THROW("A picture can't be scaled to nothing");
    }
}

PictureScaler::~PictureScaler() = default;

void PictureScaler::Across(const uint8_t* const src[4], const int srcStride[4], uint32_t rows, Picture& narrow,
                           uint32_t top)
{
    std::unique_ptr<AcrossContext> across;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The context is taken out of the list, not shared, because libswscale contexts can't be
        // used by two threads at once. The list thus grows only to the number in use together for
        // each height.
        for (size_t k = 0; k < m_idle.size(); ++k) {
            if (m_idle[k]->height == rows) {
                across = std::move(m_idle[k]);
                m_idle.erase(m_idle.begin() + long(k));
                break;
            }
        }
    }
    if (!across) {
        across = std::make_unique<AcrossContext>();
        across->height = rows;
        // Height in equals height out, so this pass does no vertical scaling and only the
        // horizontal chroma position matters. The vertical one is given to the context made in
        // Check.
        across->sws = MakeContext(m_source.width, rows, m_source.format, m_width, rows, Wide(m_source),
                                  ChromaPosition(m_source.log2ChromaW, m_source.chromaPhaseX), -513);
    }
    uint8_t* dst[4];
    int dstStride[4];
    PlanesOf(narrow, dst, dstStride);
    // Chroma planes start at top >> log2ChromaH: row 32 of a 4:2:0 picture is chroma row 16. This
    // needs top to fall on a chroma row boundary.
    for (int p = 1; p < narrow.planeCount; ++p) {
        dst[p] += size_t(top >> narrow.log2ChromaH) * size_t(dstStride[p]);
    }
    dst[0] += size_t(top) * size_t(dstStride[0]);
    sws_scale(across->sws, src, srcStride, 0, int(rows), dst, dstStride);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idle.push_back(std::move(across));
}

Picture PictureScaler::ScaleAcross(const RowPicture& given)
{
    ptrdiff_t strides[3] = {0, 0, 0};
    RowPicture packed;
    const RowPicture* band = &given;
    if (!EvenlySpaced(given, strides)) {
        // packed is declared outside this block because band points to it until the pass is done.
        // The second EvenlySpaced call fills in the strides of the copy.
        packed = OwnRows(CopyToPicture(given));
        band = &packed;
        EvenlySpaced(packed, strides);
    }
    Picture narrow = MakePicture(Wide(*band), m_width, band->height);
    const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
    int srcStride[4] = {0, 0, 0, 0};
    for (int p = 0; p < band->planeCount; ++p) {
        src[p] = band->planes[p].rows[0];
        srcStride[p] = int(strides[p]);
    }
    Across(src, srcStride, band->height, narrow, 0);
    return narrow;
}

Picture PictureScaler::ScaleAcross(const std::vector<RowPicture>& pieces)
{
    const RowPicture& first = pieces.at(0);
    Picture narrow = MakePicture(Wide(first), m_width, first.height);
    // A few rows at a time gathered from the pieces into whole rows.
    const uint32_t chunk = 32;
    Picture rows = MakePicture(first.format, m_source.width, std::min(chunk, first.height));
    for (uint32_t top = 0; top < first.height; top += chunk) {
        const uint32_t count = std::min(chunk, first.height - top);
        const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
        int srcStride[4] = {0, 0, 0, 0};
        for (int p = 0; p < first.planeCount; ++p) {
            const uint32_t shift = p == 0 ? 0 : uint32_t(first.log2ChromaH);
            const uint32_t y0 = top >> shift, n = p == 0 ? count : first.ChromaHeight(top + count) - y0;
            const size_t rowBytes = rows.RowBytes(p);
            for (uint32_t y = 0; y < n; ++y) {
                size_t at = 0;
                for (const RowPicture& piece : pieces) {
                    const size_t bytes = piece.RowBytes(p);
                    // Tested before the copy, so that pieces too wide can't write past the
                    // gathered row; the test after the loop catches pieces that leave it short.
                    if (at + bytes > rowBytes || piece.height != first.height) {
                        VELKOR_THROW("The pieces of a band do not fit the picture to scale");
                    }
                    std::memcpy(rows.planes[p].data.data() + y * rowBytes + at, piece.Row(p, y0 + y), bytes);
                    at += bytes;
                }
                if (at != rowBytes) {
                    VELKOR_THROW("The pieces of a band do not fit the picture to scale");
                }
            }
            src[p] = rows.planes[p].data.data();
            srcStride[p] = int(rowBytes);
        }
        Across(src, srcStride, count, narrow, top);
    }
    return narrow;
}

void PictureScaler::Feed(const Picture& narrow)
{
    const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
    int srcStride[4] = {0, 0, 0, 0};
    for (int p = 0; p < narrow.planeCount; ++p) {
        src[p] = narrow.planes[p].data.data();
        srcStride[p] = int(narrow.RowBytes(p));
    }
    uint8_t* dst[4];
    int dstStride[4];
    PlanesOf(m_down->out, dst, dstStride);
    // The source pointers address the slice itself, with m_next telling libswscale where it lies,
    // whereas the destination is the whole output: the context works out which output rows each
    // slice completes.
    sws_scale(m_down->sws, src, srcStride, int(m_next), int(narrow.height), dst, dstStride);
    m_next += narrow.height;
}

void PictureScaler::Check(const RowPicture& band, uint32_t width, uint32_t top, uint32_t pictureHeight)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first band defines the picture that later ones are compared with. m_down is assigned
    // last, so if making the context or the output throws, the next band starts afresh.
    if (!m_down) {
        if (width == 0 || pictureHeight == 0 || pictureHeight > uint32_t(INT32_MAX) || width > uint32_t(INT32_MAX)) {
            VELKOR_THROW("A band does not fit the picture to scale");
        }
        m_source = band;
        m_source.width = width;
        m_source.height = pictureHeight;
        auto down = std::make_unique<Down>();
        down->sws = MakeContext(m_width, pictureHeight, Wide(band), m_width, m_height, band.format, -513,
                                ChromaPosition(band.log2ChromaH, band.chromaPhaseY));
        down->out = MakePicture(band.format, m_width, m_height);
        down->out.CopyColourFrom(band);
        m_down = std::move(down);
    }
    const PictureInfo& s = m_source;
    const bool whole = top == 0 && band.height == pictureHeight;
    // top > s.height is tested before s.height - top is computed, since the unsigned subtraction
    // would otherwise wrap.
    if (band.format != s.format || width != s.width || pictureHeight != s.height || band.height == 0 ||
        top > s.height || band.height > s.height - top || top % (1u << s.log2ChromaH) != 0 ||
        ((band.chromaPhaseX != 0 || band.chromaPhaseY != 0) && !whole) || band.chromaPhaseX != s.chromaPhaseX ||
        band.chromaPhaseY != s.chromaPhaseY) {
        VELKOR_THROW("A band does not fit the picture to scale");
    }
    // A start row above m_next has already been scaled down; one equal to a waiting band's start
    // is a duplicate.
    bool taken = top < m_next;
    for (const auto& w : m_waiting) {
        taken = taken || w.first == top;
    }
    if (taken) {
        VELKOR_THROW("Two bands hold row " + std::to_string(top) + " of the picture to scale");
    }
}

void PictureScaler::ScaleDown(Picture&& narrow, uint32_t top)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // libswscale wants slices in order and without gaps. If 64-row bands arrive at 128, 0, 64, the
    // first waits, the second is fed at once, and the third is fed and then releases the one at
    // 128.
    if (top != m_next) {
        m_waiting.emplace_back(top, std::move(narrow));
        return;
    }
    Feed(narrow);
    // Each fed band may make another one next in line, so the search restarts until no waiting
    // band begins at m_next.
    for (bool fed = true; fed;) {
        fed = false;
        for (size_t k = 0; k < m_waiting.size(); ++k) {
            if (m_waiting[k].first == m_next) {
                const Picture next = std::move(m_waiting[k].second);
                m_waiting.erase(m_waiting.begin() + long(k));
                Feed(next);
                fed = true;
                break;
            }
        }
    }
}

void PictureScaler::Band(const RowPicture& band, uint32_t top, uint32_t pictureHeight)
{
    // Check must come first: the horizontal pass reads m_source, which the first call to Check
    // fills in.
    Check(band, band.width, top, pictureHeight);
    ScaleDown(ScaleAcross(band), top);
}

void PictureScaler::Pieces(const std::vector<RowPicture>& pieces, uint32_t top, uint32_t pictureHeight)
{
    uint32_t width = 0;
    for (const RowPicture& piece : pieces) {
        width += piece.width;
        // Only format and phase are compared here; heights and row lengths are checked while the
        // rows are gathered. An empty list makes at(0) below throw.
        if (piece.format != pieces.at(0).format || piece.chromaPhaseX != 0 || piece.chromaPhaseY != 0) {
            VELKOR_THROW("The pieces of a band do not fit the picture to scale");
        }
    }
    Check(pieces.at(0), width, top, pictureHeight);
    ScaleDown(ScaleAcross(pieces), top);
}

void PictureScaler::Alpha(const RowPicture& alpha, bool premultiplied)
{
    // Alpha goes through a scaler of its own, so it shares no rows or contexts with the colour
    // bands and may differ from them in size and format.
    m_alpha = ScalePicture(alpha, m_width, m_height);
    m_hasAlpha = true;
    m_premultiplied = premultiplied;
}

RowPicture PictureScaler::Finish()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_next reaches the source height only when the slices fed add up to it, so a band still
    // waiting behind a gap ends here as an error.
    if (!m_down || m_next != m_source.height) {
        VELKOR_THROW("The bands did not cover the picture to scale");
    }
    RowPicture out = OwnRows(std::move(m_down->out));
    m_down.reset();
    m_idle.clear();
    return out;
}

RowPicture ScalePicture(const RowPicture& picture, uint32_t width, uint32_t height)
{
    PictureScaler scaler(width, height);
    // One band at row 0 with the full height counts as the whole picture, which is why a chroma
    // phase is accepted here.
    scaler.Band(picture, 0, picture.height);
    return scaler.Finish();
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

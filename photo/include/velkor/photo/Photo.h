#pragma once

// The Velkor photo library: a HEIF file in, the picture as a viewer shows it
// out. It reads the file with the HEIF demuxer, decodes the coded pictures
// with the libavcodec tile decoder (grids in bands of tile rows, on several
// threads), composes derived images, applies the rotation, mirroring and
// clean aperture, the alpha image and the file's colour description, and
// converts to RGB or writes PNG, JPEG or YUV4MPEG2 files.
//
// Errors: every failure throws Velkor::Photo::Error, whose what() is one
// line naming what failed and why (the line the velkor tool prints after
// "velkor: "). Out of memory is std::bad_alloc.
//
// Printing: the library writes nothing to stdout or stderr. What libavcodec
// logs while it decodes goes to SetLogCallback's callback (by default
// nowhere), and the lines of a call that fails stay with its Error (Log()).
//
// Threads: a Photo is immutable once opened. Its const functions may be
// called from any number of threads at once, on one Photo or on many: each
// decode makes its own plan, decoders and buffers, and the only state shared
// between calls is the read-only file model. There is no global lock on the
// decode path. A Picture is a value: one thread at a time may change it, any
// number may read it. A WorkerPool may be shared by decodes running at once
// on several threads (see DecodeOptions::pool).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "velkor/photo/Export.h"

namespace Velkor {
namespace Photo {

// The library's version, "MAJOR.MINOR.PATCH".
VELKOR_PHOTO_API const char* Version();

// Loads the HEVC decoder's library (libavcodec, with its dependencies) now
// rather than at the first decode, which otherwise pays for it: for a
// process that is going to decode and would rather take that cost up front
// (a server at start, a binding when it is loaded). Opening and listing
// files never need it. Throws Error when the library cannot be loaded.
VELKOR_PHOTO_API void LoadDecoders();

class VELKOR_PHOTO_API Error : public std::runtime_error {
public:
    enum class Code {
        InvalidArgument,    // the call itself is wrong: an option out of range, an unknown item
        Io,                 // a file could not be read or written (the message says why)
        Unsupported,        // the file is valid but holds what the library does not decode
        BadFile,            // the file is malformed, damaged or beyond the limits
        DecoderUnavailable, // the decoder's library (libavcodec) is missing or cannot be loaded
    };
    Error(Code code, const std::string& message, const std::string& log = std::string())
        : std::runtime_error(message), m_code(code), m_log(log)
    {
    }
    Code GetCode() const { return m_code; }
    // What libavcodec logged during the call that failed, each line ending
    // in a line feed; empty when nothing.
    const std::string& Log() const { return m_log; }

private:
    Code m_code;
    std::string m_log;
};

// Receives a line (without its line feed) that libavcodec or libswscale
// logged while the library worked, and its libavutil level (16 error, 24
// warning, 32 info, ...), up to av_log_get_level(). Called on the decoding
// threads, one call at a time; it must not call the library.
using LogCallback = std::function<void(int level, const std::string& line)>;

// Process-wide; an empty callback (the default) drops the lines. Lines that
// libavutil logs outside the library's calls (a program's own use of
// FFmpeg) go where they went before (libavutil's default callback), unless
// everyLine: then they come to the callback too. To catch its lines the
// library sets libavutil's log callback when it first decodes (or here),
// in place of any the program set before.
VELKOR_PHOTO_API void SetLogCallback(LogCallback callback, bool everyLine = false);

// ---------------------------------------------------------------- the images

enum class ImageRole {
    TopLevel,  // an image of the file as viewers list it (the primary among them)
    Thumbnail, // a 'thmb' of another image
    Auxiliary, // an 'auxl' of another image: alpha, depth map, gain map, ...
};

enum class AuxiliaryKind { None, Alpha, Depth, Other };

enum class Chroma { Unknown, Monochrome, Yuv420, Yuv422, Yuv444 };

// HDR gain maps: a photo stored as its SDR picture and a map of how much
// brighter than SDR white each part of it is in the HDR rendition.
enum class GainMapKind {
    None,
    Apple, // an auxiliary image urn:com:apple:photo:2020:aux:hdrgainmap, its headroom from the maker note
    Iso,   // an ISO 21496-1 'tmap' derived image of the base image and its gain map
};

// ISO 21496-1 gain-map metadata, its fractions as numbers. Headrooms, the
// gain map's range and the offsets are in stops (log2) where ISO 21496-1
// has them so; one channel gives the same value in all three.
struct GainMapMetadata {
    uint16_t minimumVersion = 0;
    uint16_t writerVersion = 0;
    bool multiChannel = false;      // a gain per colour channel, else one for all
    bool useBaseColourSpace = true; // applied in the base image's colour space, else the HDR rendition's
    bool backwardDirection = false; // the base image is the HDR rendition, the alternate the SDR one
    double baseHdrHeadroom = 0;     // stops
    double alternateHdrHeadroom = 0;
    double gainMapMin[3] = {0, 0, 0}; // stops
    double gainMapMax[3] = {0, 0, 0};
    double gamma[3] = {1, 1, 1};
    double baseOffset[3] = {0, 0, 0}; // linear light, SDR white 1
    double alternateOffset[3] = {0, 0, 0};
};

struct GainMapInfo {
    GainMapKind kind = GainMapKind::None;
    uint32_t itemId = 0;        // the gain map's image item
    uint32_t toneMapItemId = 0; // Iso: the 'tmap' item
    uint32_t width = 0;         // the gain map's size
    uint32_t height = 0;
    // How far the HDR rendition's brightest parts reach above SDR white,
    // in stops.
    double headroomStops = 0;
    // Apple: the XMP's HDRGainMap:HDRGainMapVersion, and the maker note's
    // tags 33 and 48 that give the headroom (48 is taken as 0 where a photo
    // has only 33).
    std::string appleVersion;
    bool hasMakerNote33 = false;
    bool hasMakerNote48 = false;
    double makerNote33 = 0;
    double makerNote48 = 0;
    // Iso: as the file gives it.
    GainMapMetadata metadata;
    // Why the gain map cannot be applied or kept (the warning of a decode
    // that leaves it out); empty when it can.
    std::string problem;
};

struct ImageInfo {
    uint32_t itemId = 0;
    std::string itemType; // the item type: "hvc1", "grid", "iovl", "iden", "av01", "jpeg", ...
    ImageRole role = ImageRole::TopLevel;
    bool primary = false;
    // As shown: after the image's rotation, mirroring and clean aperture.
    uint32_t width = 0;
    uint32_t height = 0;
    // Thumbnails and auxiliary images: the image they belong to; else 0.
    uint32_t masterItemId = 0;
    AuxiliaryKind auxiliaryKind = AuxiliaryKind::None;
    std::string auxiliaryType; // the auxC URN of an auxiliary image
    // Top-level images: whether they have an alpha image, and whether the
    // colour is premultiplied by it.
    bool hasAlpha = false;
    bool premultipliedAlpha = false;
    // The coded samples: bits per sample of the luma (or only) channel, and
    // the chroma layout; 0 and Unknown when the file does not say.
    int bitDepth = 0;
    Chroma chroma = Chroma::Unknown;
    // Whether Decode can decode it, and if not, why (the message Decode
    // would throw): an image sequence, a VVC-coded item, a damaged one, ...
    // The pixel budget is Decode's to check (DecodeOptions::maxPixels).
    bool decodable = true;
    std::string notDecodableReason;
    // Top-level images: the HDR gain map, when the image has one.
    GainMapInfo gainMap;
    // How the coded pictures are coded (of a derived image: its first
    // input's): "HEVC", "AV1", "AVC" or "JPEG"; empty when it cannot be
    // decoded.
    std::string codec;
};

// ---------------------------------------------------------------- image sequences

// A track of the file: an image sequence ('pict' handler: bursts,
// animations) or a video ('vide'); other tracks are listed too, not
// decodable.
struct TrackInfo {
    uint32_t trackId = 0;
    std::string handler; // "pict", "vide", ...
    std::string codec;   // the samples' coding, their sample entry type: "hvc1", "hev1", "avc1", "av01", ...
    // The frames as shown (after the track's edit list), each of this size.
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frameCount = 0;
    uint32_t timescale = 0; // units of a second
    uint64_t duration = 0;  // of all frames, in timescale units
    // Frames a second, rateNum / rateDen: the timescale over the frames'
    // duration when they all last as long, else their count over their
    // duration.
    uint64_t rateNum = 0;
    uint64_t rateDen = 1;
    int bitDepth = 0; // of the luma samples; 0 when the configuration does not say
    Chroma chroma = Chroma::Unknown;
    // The track decoded when DecodeOptions names none: the first image
    // sequence track, else the first video track.
    bool isDefault = false;
    bool decodable = true;
    std::string notDecodableReason;
};

// ---------------------------------------------------------------- decoding

enum class PixelFormat {
    Yuv,    // planar Y, Cb, Cr (or Y alone) as coded: 4:2:0, 4:2:2, 4:4:4 or gray, 8 to 16 bits
    Rgb8,   // interleaved R, G, B, one byte each
    Rgba8,  // interleaved R, G, B, A, one byte each
    Rgb16,  // interleaved R, G, B, uint16_t each in the machine's byte order, full 16-bit range
    Rgba16, // interleaved R, G, B, A, uint16_t each in the machine's byte order, full 16-bit range
};

// How subsampled chroma is brought to full resolution for RGB. Nearest
// repeats each sample, as libheif and heif-decode do; bilinear and bicubic
// interpolate.
enum class ChromaUpsampling { Nearest, Bilinear, Bicubic };

// A rectangle of the picture as shown (after rotation, mirroring and clean
// aperture): columns x .. x + width - 1, rows y .. y + height - 1.
struct Region {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

class WorkerPool;
namespace detail {
struct ApiAccess; // the library's own units
} // namespace detail

// The library's default bound on the samples of one picture: 2^28.
constexpr uint64_t DEFAULT_MAX_PIXELS = uint64_t(1) << 28;

// A box to scale a picture down into (DecodeOptions::fit): at most width x
// height; 0 puts no bound on that side.
struct Fit {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct DecodeOptions {
    // The item to decode; 0: the primary image.
    uint32_t itemId = 0;
    // Threads decoding and converting: 0 for all the cores this process may
    // use, 1 for the calling thread only.
    unsigned threads = 0;
    // Threads to run on in place of `threads`: a pool that several decodes
    // (of one file or of many) share. Not owned; must outlive the call.
    WorkerPool* pool = nullptr;
    // Pictures of more samples than this (canvas, tile, coded picture) are
    // refused before anything is allocated.
    uint64_t maxPixels = DEFAULT_MAX_PIXELS;
    // Only this part of the picture as shown (after the transforms when
    // applyTransforms, else of the image as reconstructed); it must lie
    // inside it (else InvalidArgument). The result is exactly the same crop
    // of the whole picture, with any chroma upsampling. Of a grid only the
    // tiles that meet the region (and a margin of 32 samples around it) are
    // decoded, so time and memory follow the region, not the picture;
    // other images are decoded whole and cut.
    bool hasRegion = false;
    Region region;
    ChromaUpsampling chroma = ChromaUpsampling::Nearest;
    // Apply the rotation, mirroring and clean aperture (what a viewer shows).
    bool applyTransforms = true;
    // Attach the alpha image (RGBA formats, or the alpha plane of Yuv).
    bool alpha = true;
    // Refuse a picture in which the decoder concealed damage (BadFile, with
    // the first finding): nothing is returned or written. Without it such a
    // picture is returned with Damaged() set. A gain map that cannot be
    // applied or kept is a failure too (without it, a warning).
    bool strict = false;
    // The HDR rendition (Rgb16 and Rgba16 pictures, PNG files): the gain
    // map applied, in BT.2100 PQ (SDR white at 203 cd/m2), in the base
    // image's colour primaries; the picture's colour then says so
    // (transfer 16, matrix 0, full range, no ICC profile). An image without
    // a gain map gives its SDR picture in PQ.
    bool hdr = false;
    // The headroom of the display the rendition is for, in stops above SDR
    // white; negative: the file's own.
    double headroom = -1;
    // After the decode, give the memory its decoders freed back to the
    // system before the output's buffers are taken (glibc's malloc_trim:
    // process-wide, it walks every arena, so for a process that decodes one
    // picture at a time).
    bool trimMemory = false;
    // Scale the picture as shown (or its region) down to the largest size
    // of its aspect that fits in the box: the bounding side exactly, the
    // other rounded; never up, and not at all with both sides 0. Each plane
    // is scaled in YUV by libswscale's area filter before any RGB
    // conversion. A grid is scaled band by band as it decodes, so that its
    // whole picture is never held.
    Fit fit;
    // With a fit, the file's thumbnail of the image may stand in for it:
    // one at least the fitted size, whose aspect is the picture's (within a
    // sample), with an alpha image where the picture has one and the
    // output keeps it (DecodeReport::thumbnailItemId names it).
    bool embeddedThumbnail = true;
    // A frame of a track in place of an image item: decoded when hasFrame,
    // when trackId is given, or when the file has no image items. trackId 0
    // is the default track (TrackInfo::isDefault); frame counts from 0 in
    // the order the frames are shown. A frame has no transforms or alpha;
    // regions, chroma upsampling and strict apply to it as to an image.
    bool hasFrame = false;
    uint32_t frame = 0;
    uint32_t trackId = 0;
};

struct ColourDescription {
    // ITU-T H.273 code points: the file's nclx, else the coded stream's
    // VUI; 2 (unspecified) when neither says.
    uint16_t colourPrimaries = 2;
    uint16_t transferCharacteristics = 2;
    uint16_t matrixCoefficients = 2;
    bool fullRange = false;
    std::vector<uint8_t> iccProfile; // empty when the file has none
};

// A decoded picture, holding its samples. Yuv: planes 0 to 2 (0 alone for
// gray), each plane's samples at its own size, with the alpha plane apart.
// RGB formats: one interleaved plane, which holds the alpha of the RGBA
// formats. Samples above 8 bits are uint16_t in the machine's byte order.
class VELKOR_PHOTO_API Picture {
public:
    Picture();
    ~Picture();
    Picture(Picture&&) noexcept;
    Picture& operator=(Picture&&) noexcept;
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    // A moved-from Picture is empty: 0 and null from every accessor.

    PixelFormat Format() const;
    uint32_t Width() const;
    uint32_t Height() const;
    // Yuv: the coded bit depth (8 to 16) and chroma layout. RGB: 8 or 16,
    // and Yuv444.
    int BitDepth() const;
    Chroma GetChroma() const;
    // Yuv with subsampled chroma: 1 when the picture's first luma column
    // (row) is the second of the two its first chroma sample covers (after
    // a crop at an odd offset, or a mirror or turn of an odd-sized picture):
    // luma column x is then covered by chroma column (x + 1) >> 1, and a
    // chroma plane is (Width() + phase + 1) >> 1 samples wide. 0 otherwise.
    uint32_t ChromaPhaseX() const;
    uint32_t ChromaPhaseY() const;

    int PlaneCount() const;
    uint32_t PlaneWidth(int plane) const;
    uint32_t PlaneHeight(int plane) const;
    const uint8_t* Data(int plane = 0) const;
    uint8_t* Data(int plane = 0);
    size_t Stride(int plane = 0) const; // bytes from one row to the next

    // Yuv only: the alpha image's samples at the picture's size, at
    // AlphaBitDepth() bits. The colour samples are as coded: premultiplied
    // by alpha when AlphaPremultiplied() (RGB formats have it undone).
    bool HasAlpha() const;
    bool AlphaPremultiplied() const;
    int AlphaBitDepth() const;
    const uint8_t* AlphaData() const;
    size_t AlphaStride() const;

    const ColourDescription& Colour() const;

    // Whether the decoder reported damage in the coded data that it
    // concealed (the picture is shown, but not as encoded), and what.
    bool Damaged() const;
    const std::vector<std::string>& Warnings() const;
    // The embedded thumbnail scaled in place of the image (a fit whose
    // DecodeOptions::embeddedThumbnail let one stand in), else 0.
    uint32_t ThumbnailItemId() const;

private:
    struct Impl;
    friend struct detail::ApiAccess;
    std::unique_ptr<Impl> m_impl;
};

// ---------------------------------------------------------------- writing

enum class FileFormat { Png, Jpeg, Y4m };

// How 16-bit PNG holds samples of 9 to 15 bits: scaled to the whole 16-bit
// range (white is 65535), or shifted left with the low bits zero (smaller
// files). Both write an sBIT chunk with the source's bit depth.
enum class Png16 { Scale, Shift };

struct EncodeOptions {
    FileFormat format = FileFormat::Png;
    ChromaUpsampling chroma = ChromaUpsampling::Nearest; // PNG and JPEG
    int pngLevel = 6;                                    // 0 (stored) to 9 (smallest)
    Png16 png16 = Png16::Scale;
    // PNG bits per sample: 0 for 8, or 16 where the source (or its alpha)
    // has more than 8 bits; 8 or 16 to choose. 8 from a deeper source gives
    // the samples of an Rgb8 or Rgba8 picture; 16 from an 8-bit one spans
    // the full range (as Png16::Scale; sBIT says 8). The HDR rendition is
    // 16 bits; a held RGB picture is written at its own depth.
    int pngBitDepth = 0;
    int jpegQuality = 90; // 1 to 100
    // JPEG chroma: 4:2:0, or 4:4:4 when the source is 4:4:4 or this is set.
    bool jpeg444 = false;
    // The file's metadata into the output: Exif (JPEG APP1, PNG eXIf; the
    // orientation set to 1 when the transforms were applied), XMP (JPEG
    // APP1), ICC (JPEG APP2, PNG iCCP).
    bool metadata = true;
    // JPEG output of an image with a gain map: an Ultra HDR / ISO 21496-1
    // JPEG, the SDR picture with the gain map appended (indexed by MPF, its
    // metadata in APP2 and in Adobe's hdrgm XMP). False: the SDR picture
    // alone.
    bool keepGainMap = true;
};

// What a decode reports beside its output.
struct DecodeReport {
    uint32_t itemId = 0;
    uint32_t width = 0; // of what was written
    uint32_t height = 0;
    // The embedded thumbnail that was scaled in place of the image
    // (DecodeOptions::embeddedThumbnail), else 0.
    uint32_t thumbnailItemId = 0;
    bool damaged = false;
    std::vector<std::string> warnings;
    // A track's frames: the track, the first frame written and how many
    // (every frame of a YUV4MPEG2 output, else one); itemId is then 0.
    uint32_t trackId = 0;
    uint32_t frame = 0;
    uint32_t frames = 0;
};

// Receives the frames of Photo::DecodeFrames in order, on the calling
// thread: the picture (the callback may move it away), or, for a frame that
// failed, null and the error.
using FrameCallback = std::function<void(uint32_t frame, Picture* picture, const Error* error)>;

// Receives an output file's bytes in order, in pieces.
using ByteSink = std::function<void(const uint8_t* data, size_t size)>;

// ---------------------------------------------------------------- files

struct OpenOptions {
    // Bound on the memory one decode plan may hold beyond four times the
    // file size.
    uint64_t maxPlanBytes = uint64_t(256) << 20;
};

class VELKOR_PHOTO_API Photo {
public:
    // A HEIF file by path, read whole into memory and kept until the Photo
    // is gone (not mapped: a file that another process shortened while it
    // was mapped would crash the reader).
    static std::unique_ptr<Photo> OpenFile(const std::string& path, const OpenOptions& options = OpenOptions());
    // A HEIF file in memory: the bytes are copied, or taken over.
    static std::unique_ptr<Photo> OpenMemory(const void* data, size_t size, const OpenOptions& options = OpenOptions());
    static std::unique_ptr<Photo> OpenMemory(std::vector<uint8_t>&& data, const OpenOptions& options = OpenOptions());
    // A HEIF file in memory that stays the caller's: the bytes must stay
    // unchanged until release() is called, once, when the Photo is gone (or
    // before this returns, when the open fails). release may be empty.
    static std::unique_ptr<Photo> OpenBorrowed(const void* data, size_t size, std::function<void()> release,
                                               const OpenOptions& options = OpenOptions());
    ~Photo();
    Photo(const Photo&) = delete;
    Photo& operator=(const Photo&) = delete;

    // The item ID of the image a viewer shows: the primary item, or the
    // image the primary item is the thumbnail of, where the file says so.
    uint32_t PrimaryItemId() const;
    // Every image of the file: the top-level images in file order (the
    // primary among them), then their thumbnails and auxiliary images.
    const std::vector<ImageInfo>& Images() const;
    // The image of that ID (0: the primary); throws InvalidArgument when the
    // file has no such image.
    const ImageInfo& Image(uint32_t itemId = 0) const;

    // Metadata of an image (0: the primary), empty when it has none. Exif:
    // the TIFF header and what follows (the item's offset field skipped).
    std::vector<uint8_t> Exif(uint32_t itemId = 0) const;
    std::vector<uint8_t> Xmp(uint32_t itemId = 0) const;
    std::vector<uint8_t> Icc(uint32_t itemId = 0) const;
    // The image's colour description as the file gives it: its nclx and ICC
    // profile. Without an nclx the code points are 2 (unspecified) here; the
    // decoded Picture's Colour() has what the coded stream says.
    ColourDescription Colour(uint32_t itemId = 0) const;

    // The tracks of the file, in file order.
    const std::vector<TrackInfo>& Tracks() const;

    // Decodes an image to a picture of that format.
    Picture Decode(PixelFormat format, const DecodeOptions& options = DecodeOptions()) const;

    // Decodes frames [first, first + count) of a track (options.trackId, 0
    // for the default one) in one pass of one decoder, in the order they are
    // shown, and hands each to the callback as it is done, with the
    // picture's own samples: much less work than a Decode per frame, which
    // decodes each from the sync sample before it. A frame that fails is
    // handed on as its Error (the others go on); the call throws for what
    // stops all of them (no such track or frames, a track that cannot be
    // decoded) and passes on what the callback throws.
    void DecodeFrames(PixelFormat format, uint32_t first, uint32_t count, const FrameCallback& callback,
                      const DecodeOptions& options = DecodeOptions()) const;

    // Decodes an image and encodes it as a file, converting and compressing
    // band by band (no full-size RGB copy is made). To a path, the file is
    // written beside it under a temporary name (with the permissions of a
    // file it replaces; a link is followed), flushed to the disk and renamed
    // when complete: a failure leaves nothing behind (see
    // RemovePartialOutputs for signals; "-" is the standard output).
    // written beside it under a temporary name and renamed when complete:
    // a failure leaves nothing behind ("-" is the standard output). A
    // YUV4MPEG2 output of a track (see DecodeOptions) without hasFrame holds
    // every frame, at the track's rate.
    DecodeReport DecodeToFile(const std::string& path, const EncodeOptions& encode,
                              const DecodeOptions& options = DecodeOptions()) const;
    DecodeReport DecodeTo(const ByteSink& sink, const EncodeOptions& encode,
                          const DecodeOptions& options = DecodeOptions()) const;
    std::vector<uint8_t> DecodeToMemory(const EncodeOptions& encode, const DecodeOptions& options = DecodeOptions(),
                                        DecodeReport* report = nullptr) const;

private:
    struct Impl;
    friend struct detail::ApiAccess;
    explicit Photo(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Encodes a picture held in memory (from Decode) as a file of that format:
// Yuv to any, RGB to PNG or JPEG. On the pool's threads, or (null) on
// threads of its own, one per core.
VELKOR_PHOTO_API void EncodePicture(const Picture& picture, const EncodeOptions& options, const ByteSink& sink,
                                    WorkerPool* pool = nullptr);
// The same to a file, written beside it under a temporary name and renamed
// when complete ("-": the standard output).
VELKOR_PHOTO_API void EncodePictureToFile(const Picture& picture, const EncodeOptions& options,
                                          const std::string& path, WorkerPool* pool = nullptr);

// Threads for decodes to share. ForEach-style work from several decodes
// running at once on different threads is spread over the same threads;
// a decode waiting for its tasks helps run them.
class VELKOR_PHOTO_API WorkerPool {
public:
    // 0: all the cores this process may use.
    explicit WorkerPool(unsigned threads = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    unsigned Threads() const;

    // Runs task(i) for every i in [0, count) on the pool's threads and the
    // calling thread, and returns when all are done; tasks may decode with
    // this pool (DecodeOptions::pool): their work joins the same threads.
    // After a task throws, the tasks not yet started are skipped and the
    // exception of the lowest failed index is rethrown. Any number of
    // threads may call it at once.
    void ForEach(size_t count, const std::function<void(size_t)>& task);

private:
    struct Impl;
    friend struct detail::ApiAccess;
    std::unique_ptr<Impl> m_impl;
};

// The cores this process may use (its CPU affinity), at least 1.
VELKOR_PHOTO_API unsigned AvailableCores();

// A file output (DecodeToFile) is written under a temporary name beside the
// file and renamed onto it when complete. This removes the temporary files
// of the outputs being written at the time. It is async-signal-safe: an
// application's handler of SIGINT, SIGTERM or SIGHUP calls it before the
// process ends, so that an interrupted decode leaves nothing beside its
// output. The library installs no handler itself.
VELKOR_PHOTO_API void RemovePartialOutputs() noexcept;

// The names a front end prints for these values, the same as the C API's
// velkor_name: "top-level", "alpha", "4:2:0", "rgba8", "bilinear", "jpeg",
// ... (one table for the velkor tool and every binding).
VELKOR_PHOTO_API const char* Name(Error::Code code);
VELKOR_PHOTO_API const char* Name(ImageRole role);
VELKOR_PHOTO_API const char* Name(AuxiliaryKind kind);
VELKOR_PHOTO_API const char* Name(Chroma chroma);
VELKOR_PHOTO_API const char* Name(PixelFormat format);
VELKOR_PHOTO_API const char* Name(ChromaUpsampling chroma);
VELKOR_PHOTO_API const char* Name(FileFormat format);
VELKOR_PHOTO_API const char* Name(Png16 png16);

} // namespace Photo
} // namespace Velkor

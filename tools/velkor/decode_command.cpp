// velkor decode: argument parsing, choosing the images, and reporting; the
// photo library (velkor/photo/Photo.h) decodes and writes them.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <cstdio>
#include <iostream>
#include <map>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "arguments.h"
#include "commands.h"
#include "velkor/photo.h"
#include "velkor/photo/Photo.h"

namespace Velkor {
namespace Tool {

namespace {

namespace P = Velkor::Photo;

// Accepts decimal digits alone, with both bounds inclusive. The default minimum of 1 lets callers
// keep 0 for "not given", as RunDecode does with the thread count and the track ID; where 0 is a
// real value, as for a frame or an offset, the caller passes 0 as the minimum. The maximum is what
// makes the callers' narrowing casts lossless.
uint64_t ParseNumber(const std::string& option, const std::string& value, uint64_t max, uint64_t min = 1)
{
    // The characters are checked first because std::stoull is more lenient: it skips leading
    // spaces, accepts a minus sign and stops at the first other character, so "12px" would pass as
    // 12.
    if (value.empty() || value.size() > 20 || value.find_first_not_of("0123456789") != std::string::npos) {
        throw UsageError(option + " needs a number, not '" + value + "'");
    }
    unsigned long long v = std::stoull(value);
    if (v < min || v > max) {
        throw UsageError(option + " out of range: " + value);
    }
    return v;
}

// A number of stops, 0 to 16.
double ParseStops(const std::string& option, const std::string& value)
{
    char* end = nullptr;
    const double v = value.empty() ? 0 : std::strtod(value.c_str(), &end);
    // The end pointer must reach the end of the text, so "2.5x" is refused. The range test is
    // written as a negation because strtod also reads "nan", which fails both comparisons and so
    // is refused too. The empty value is tested first, as end is still null then.
    if (value.empty() || end != value.c_str() + value.size() || !(v >= 0 && v <= 16)) {
        throw UsageError(option + " needs a number of stops from 0 to 16, not '" + value + "'");
    }
    return v;
}

// X,Y,W,H
P::Region ParseRegion(const std::string& value)
{
    // Starts with one empty part and opens another at each comma. "10,20,300,200" gives four
    // parts; "10,20,300," also gives four, but the last is empty and ParseNumber refuses it.
    std::vector<std::string> parts(1);
    for (char c : value) {
        if (c == ',') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    if (parts.size() != 4) {
        throw UsageError("--region needs X,Y,W,H, not '" + value + "'");
    }
    P::Region r;
    // The offsets may be 0, while width and height keep ParseNumber's minimum of 1, so a region
    // has at least one pixel. Whether it lies inside the picture is not checked here, since no
    // file has been opened yet.
    r.x = uint32_t(ParseNumber("--region", parts[0], UINT32_MAX, 0));
    r.y = uint32_t(ParseNumber("--region", parts[1], UINT32_MAX, 0));
    r.width = uint32_t(ParseNumber("--region", parts[2], UINT32_MAX));
    r.height = uint32_t(ParseNumber("--region", parts[3], UINT32_MAX));
    return r;
}

// W or WxH: the box of --fit (W alone is W x W).
P::Fit ParseFit(const std::string& value)
{
    // "800x600" splits at index 3 into 800 and 600. For "800" the search gives npos, so substr
    // takes the whole text and the height copies the width. "x600" and "800x" leave an empty half,
    // which ParseNumber refuses.
    const size_t x = value.find('x');
    P::Fit fit;
    fit.width = uint32_t(ParseNumber("--fit", value.substr(0, x), UINT32_MAX));
    fit.height = x == std::string::npos ? fit.width : uint32_t(ParseNumber("--fit", value.substr(x + 1), UINT32_MAX));
    return fit;
}

// OUT with a suffix before its extension: photo.png -> photo-2.png.
std::string WithSuffix(const std::string& out, const std::string& suffix)
{
    const size_t dot = out.rfind('.');
    const size_t slash = out.rfind('/');
    // A dot before the last slash belongs to a folder name. Without this test "out.d/photo" would
    // become "out-2.d/photo", a path in another folder; with it the suffix goes to the end,
    // "out.d/photo-2".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return out + suffix;
    }
    return out.substr(0, dot) + suffix + out.substr(dot);
}

// The file name without its folder and extension: a/IMG_1.HEIC -> IMG_1.
std::string Stem(const std::string& path)
{
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // A leading dot is part of the name, so ".HEIC" stays whole instead of becoming empty.
    // Otherwise the last extension alone is cut: "a.b.HEIC" gives "a.b".
    if (dot != std::string::npos && dot != 0) {
        name.resize(dot);
    }
    return name;
}

// Looks the name up in the library's table, with "jpg" accepted as another spelling of "jpeg". An
// unknown name returns false and leaves format as it was, and the caller words the error. The cast
// relies on the table and P::FileFormat using the same numbers.
bool ParseFormat(const std::string& name, P::FileFormat& format)
{
    const int value = velkor_name_value(VELKOR_NAMES_FILE_FORMAT, name == "jpg" ? "jpeg" : name.c_str());
    if (value < 0) {
        return false;
    }
    format = P::FileFormat(value);
    return true;
}

// Names the outputs of a batch, where no OUT gives an extension. A JPEG gets .jpg however --format
// spelled it, and a format without a case of its own gets .png.
const char* Extension(P::FileFormat format)
{
    switch (format) {
    case P::FileFormat::Jpeg: return ".jpg";
    case P::FileFormat::Y4m: return ".y4m";
    default: return ".png";
    }
}

// Serialises what the decodes of a batch print.
class Reporter {
public:
    // The progress line needs more than one output and a terminal on stderr, so a redirected log
    // holds plain lines without control sequences.
    explicit Reporter(size_t total) : m_total(total), m_progress(total > 1 && isatty(STDERR_FILENO)) {}

    // One lock covers erasing the progress line, printing the message and drawing the progress
    // again, so messages from several drivers do not mix. The message takes the place of the
    // progress line, which reappears below it.
    void Line(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_progress) {
            // Returns to the first column and erases to the end of the line; otherwise a message
            // shorter than the progress text would leave its tail on the screen.
            std::cerr << "\r\033[K";
        }
        std::cerr << "velkor: " << line << "\n";
        ShowProgress();
    }
    // To be called once for each file or frame, failed ones included. The progress line is wiped
    // when m_done equals m_total, so a skipped call would leave it on the terminal.
    void Done()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_done;
        ShowProgress();
        if (m_progress && m_done == m_total) {
            std::cerr << "\r\033[K" << std::flush;
        }
    }

private:
    // The caller holds m_mutex; locking it again here would deadlock, as std::mutex is not
    // recursive. The text ends without a newline so that the next call overwrites it, which works
    // without erasing because the count only grows.
    void ShowProgress()
    {
        if (m_progress && m_done < m_total) {
            std::cerr << "\rvelkor: " << m_done << " of " << m_total << " files decoded" << std::flush;
        }
    }

    std::mutex m_mutex;
    size_t m_total;
    size_t m_done = 0;
    bool m_progress;
};

// The files of a batch decoded at once: any one alone, more while the
// memory their pictures hold stays within twice the largest picture seen
// so far, and no more than `most`.
class MemoryBudget {
public:
    explicit MemoryBudget(size_t most) : m_most(most) {}

    // Blocks the calling thread until the picture fits. With a largest picture of 100 MB, a second
    // one of 100 MB is admitted at 200 held in all, and a third waits because 300 would exceed the
    // limit of 200.
    void Acquire(uint64_t bytes)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Raised before the wait, so the new picture counts towards its own limit: with 100 MB
        // held, one of 300 MB lifts the limit to 600 and enters at 400. The value is not lowered
        // again, so one large file widens the room for the rest of the batch.
        m_largest = std::max(m_largest, bytes);
        m_room.wait(lock, [&] {
            // With nothing running, a file enters whatever the limits say, so the batch cannot
            // stall on a single picture. The count limit matters for small pictures, which could
            // otherwise all fit in memory at once.
            return m_running == 0 || (m_running < m_most && m_held + bytes <= 2 * m_largest);
        });
        m_held += bytes;
        ++m_running;
    }
    // Takes the same number that was given to Acquire. The held total is unsigned, so releasing
    // more than was taken would wrap it to a huge value and later files would then run one at a
    // time.
    void Release(uint64_t bytes)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_held -= bytes;
            --m_running;
        }
        // Notified after the inner block has unlocked, so a woken thread does not at once block on
        // the mutex.
        m_room.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_room;
    size_t m_most;
    size_t m_running = 0;
    uint64_t m_held = 0, m_largest = 0;
};

// The bytes of a decoded picture: its samples in every plane.
uint64_t PictureBytes(uint32_t width, uint32_t height, P::Chroma chroma, int bitDepth)
{
    // Widened before the multiplication: 70000 x 70000 is 4.9 billion, more than 32 bits hold.
    const uint64_t samples = uint64_t(width) * height;
    // Counted in half planes to stay in integers. 4:2:0 has one full luma plane and two
    // quarter-size chroma planes, which is 1.5 planes or 3 halves; 4:2:2 has 4 halves and 4:4:4
    // has 6.
    const uint64_t planes = chroma == P::Chroma::Monochrome ? 2 : chroma == P::Chroma::Yuv420 ? 3
                            : chroma == P::Chroma::Yuv422                                 ? 4
                                                                                          : 6;
    // Samples above 8 bits take two bytes. A 4000 x 3000 picture in 4:2:0 is 12,000,000 samples x
    // 3 / 2 = 18,000,000 bytes at 8 bits and 36,000,000 at 10 bits.
    return samples * planes / 2 * (bitDepth > 8 ? 2 : 1);
}

// The bytes of the picture a file's decode gives: its primary image's, or,
// in a file without image items, its track's first frame's (0 when it has
// neither: the decode says why).
uint64_t PictureBytes(const P::Photo& photo)
{
    if (photo.PrimaryItemId() != 0) {
        const P::ImageInfo& image = photo.Image();
        return PictureBytes(image.width, image.height, image.chroma, image.bitDepth);
    }
    // The default track is the right one to measure because a batch refuses --track, so no other
    // can have been chosen.
    for (const P::TrackInfo& t : photo.Tracks()) {
        if (t.isDefault) {
            return PictureBytes(t.width, t.height, t.chroma, t.bitDepth);
        }
    }
    // A size of 0 takes no room in the budget, but the file still counts as one of those running.
    return 0;
}

// The findings of a decode that concealed damage, one line each.
void ReportWarnings(const P::DecodeReport& report, const std::string& prefix, Reporter& out)
{
    for (const std::string& w : report.warnings) {
        out.Line("warning: " + prefix + w);
    }
    // A report can be marked damaged without carrying any text. This line keeps such a picture
    // from passing without a word.
    if (report.damaged && report.warnings.empty()) {
        out.Line("warning: " + prefix + "item " + std::to_string(report.itemId) +
                 " is damaged: the decoder concealed it");
    }
}

// --frames: each frame of the track to OUT-0001, OUT-0002, ... in one pass
// of one decoder; every frame that decodes is written, each failure is a
// line of its own.
int DecodeEveryFrame(const P::Photo& photo, const std::string& out, const P::EncodeOptions& encode,
                     const P::DecodeOptions& options)
{
    uint32_t count = 0;
    for (const P::TrackInfo& t : photo.Tracks()) {
        // An explicit track ID selects that track, otherwise the default one is taken. When no
        // track matches, count stays 0.
        if (options.trackId != 0 ? t.trackId == options.trackId : t.isDefault) {
            count = t.frameCount;
        }
    }
    // At least four digits, more when the count needs them, so the names sort in frame order: 250
    // frames run from 0001 to 0250, and 12000 frames from 00001 to 12000.
    const size_t digits = std::max<size_t>(4, std::to_string(count).size());
    auto pathOf = [&](uint32_t frame) {
        // Frames count from 0 and file names from 1. The sum is made in 64 bits so that the
        // highest 32-bit frame number does not wrap to 0.
        std::string number = std::to_string(uint64_t(frame) + 1);
        // The subtraction relies on the frame being below count, so that its number has no more
        // digits than the count; a longer one would wrap the unsigned difference.
        number.insert(0, digits - number.size(), '0');
        return WithSuffix(out, "-" + number);
    };
    Reporter report(count);
    bool failed = false;
    photo.DecodeFrames(
        P::PixelFormat::Yuv, 0, count,
        [&](uint32_t frame, P::Picture* picture, const P::Error* error) {
            // The decoder's lines name the frame and its sample.
            const std::string name = "frame " + std::to_string(frame) + ": ";
            // Exceptions from writing a frame end inside the callback. One that escaped would pass
            // into DecodeFrames and the later frames would not be reported from here.
            try {
                // A failed frame arrives as an error, and this branch leaves before the picture
                // pointer is used. It calls Done itself because the return skips the call at the
                // end.
                if (error) {
                    report.Line(error->what());
                    failed = true;
                    report.Done();
                    return;
                }
                // Written before the warnings are printed, so a frame whose file cannot be written
                // gives its failure line alone and no warnings about a picture that was not kept.
                P::EncodePictureToFile(*picture, encode, pathOf(frame));
                for (const std::string& w : picture->Warnings()) {
                    report.Line("warning: " + w);
                }
            } catch (const std::bad_alloc&) {
                report.Line(name + "Out of memory");
                failed = true;
            } catch (const std::exception& e) {
                report.Line(name + e.what());
                failed = true;
            }
            report.Done();
        },
        options);
    return failed ? EXIT_FAILED_INPUT : EXIT_OK;
}

} // namespace

const char* const DECODE_HELP =
    "Usage: velkor decode [options] IN.heic OUT\n"
    "       velkor decode --out-dir DIR [options] IN.heic...\n\n"
    "Decodes the primary image of a HEIF file (or the images chosen below) as a\n"
    "viewer shows it: grids of coded tiles in bands of tile rows on several threads,\n"
    "derived images (iden, iovl, grids of images) composed, the rotation, mirroring\n"
    "and clean aperture applied, alpha attached.\n\n"
    "OUT must end in .png (RGB, or gray for a monochrome image, 8 or 16 bits per\n"
    "sample; with alpha when the image has an alpha image, premultiplied alpha\n"
    "undone; the ICC profile as iCCP, else the colour primaries and transfer as\n"
    "cICP; Exif as eXIf), .jpg or .jpeg (8-bit baseline JPEG, 4:2:0, or 4:4:4 for\n"
    "4:4:4 images; ICC as APP2, Exif and XMP as APP1; no alpha; with the photo's\n"
    "HDR gain map appended, see --no-gain-map) or .y4m (the\n"
    "decoded YUV or gray samples, 8 to 16 bits, above 8 bits as 16-bit little-\n"
    "endian; no alpha). OUT - writes to the standard output (PNG unless --format).\n"
    "A file is written under a temporary name beside OUT and renamed when\n"
    "complete: a failed decode leaves no file, and an OUT that was there stays.\n\n"
    "With --out-dir, every IN is decoded in one process, files and tiles spread\n"
    "over the threads, to DIR/NAME.png (or the --format's extension), NAME being\n"
    "IN's file name without its extension; DIR is made when it is missing.\n\n"
    "Several outputs (--out-dir, --all, --aux): every image that decodes is\n"
    "written; each one that fails is reported on a line of its own and the others\n"
    "go on; the exit status is 1 when any failed, and a failed image leaves no file.\n"
    "A progress line goes to stderr when it is a terminal.\n\n"
    "Damage that libavcodec concealed is reported as one warning line per finding\n"
    "(the picture is written); --strict makes it a failure.\n\n"
    "Image sequences (bursts, animations) and videos: a file without image items\n"
    "gives the first frame of its track (the first image sequence track, else\n"
    "the first video track); --frame and --frames choose frames of it in any\n"
    "file. A .y4m OUT of a track holds every frame at the track's rate (one\n"
    "frame with --frame).\n\n"
    "Options:\n"
    "  --item ID         decode that item instead of the primary image\n"
    "  --all             decode every top-level image, to OUT-1, OUT-2, ... when\n"
    "                    there is more than one (as heif-convert numbers them)\n"
    "  --thumbnail       decode the thumbnail of the chosen image instead\n"
    "  --frame N         decode frame N of the track (0 is the first shown)\n"
    "  --frames          decode every frame of the track, to OUT-0001, OUT-0002, ...\n"
    "                    (as --all writes its images)\n"
    "  --track ID        the track of --frame and --frames, or of the file\n"
    "  --aux             also write each auxiliary image (depth map, gain map, ...)\n"
    "                    but alpha, to OUT-depth or OUT-<type>, ':' as '_'\n"
    "  --out-dir DIR     decode each IN to DIR (see above)\n"
    "  --format F        png, jpg or y4m, whatever OUT ends in\n"
    "  --region X,Y,W,H  only the W x H pixels at X,Y of the picture as shown\n"
    "  --fit W[xH]       scale the picture (or region) down to fit in W x H (W alone:\n"
    "                    W x W), aspect kept, never up: a thumbnail. Scaled in YUV\n"
    "                    by libswscale's area filter, a grid as its bands decode;\n"
    "                    the file's own thumbnail stands in where it is at least\n"
    "                    that size and has the picture's aspect\n"
    "  --no-embedded-thumbnail  with --fit, always scale the picture itself\n"
    "  --quality Q       JPEG quality, 1 to 100; default 90\n"
    "  --jpeg-444        JPEG chroma at full resolution also for subsampled images\n"
    "  --strict          fail (exit 1, no file) when the decoder concealed damage\n"
    "                    or a gain map cannot be applied or kept\n"
    "  --hdr             write the HDR rendition (OUT .png): the gain map applied,\n"
    "                    16-bit BT.2100 PQ with a cICP chunk (the base image's\n"
    "                    primaries, PQ, full range) and no iCCP; SDR white at\n"
    "                    203 cd/m2. An image without a gain map gives its SDR\n"
    "                    picture in PQ; auxiliary images (--aux) stay as they are\n"
    "  --headroom STOPS  with --hdr: the display's headroom above SDR white, in\n"
    "                    stops (default: the file's own)\n"
    "  --no-gain-map     a JPEG of a photo with a gain map is the SDR picture alone\n"
    "                    (by default it is an Ultra HDR / ISO 21496-1 JPEG: the\n"
    "                    gain map JPEG appended, indexed by MPF, its metadata in\n"
    "                    APP2 and in hdrgm XMP)\n"
    "  --max-pixels N    refuse pictures of more than N pixels (default 268435456,\n"
    "                    2^28, checked before anything is allocated)\n"
    "  --no-transform    do not apply the rotation (irot), mirroring (imir) and\n"
    "                    clean aperture (clap) of the image\n"
    "  --threads N       threads for decoding, transforms and output (default: the\n"
    "                    processors available; 1 decodes a grid with one\n"
    "                    DecoderGridVideo on one thread)\n"
    "  --png-level L     PNG compression, 0 (none, fastest) to 9 (smallest):\n"
    "                    1 is libdeflate's fastest (files 14% larger than at 6\n"
    "                    for about a third of its CPU); the default 6\n"
    "                    writes files no larger than libpng's default, 5 2.5%\n"
    "                    larger for 60% of the CPU, 9 11% smaller for 14 times\n"
    "                    the CPU\n"
    "  --png-16 M        16-bit PNG from 9- to 16-bit sources: scale (full range,\n"
    "                    white 65535; the default) or shift (the source's samples\n"
    "                    shifted left, low bits zero: smaller files); both\n"
    "                    write an sBIT chunk with the source's bit depth\n"
    "  --chroma F        how PNG and JPEG output bring subsampled chroma to full\n"
    "                    resolution: nearest (repeats each sample, as heif-convert\n"
    "                    does; the default), bilinear or bicubic (smoother colour\n"
    "                    edges, larger files)\n"
    "  -v, --verbose     on failure, also print the call stack; show libavcodec's log\n"
    "  -h, --help        show this help\n";

// Reads all arguments, refuses combinations that contradict each other, then takes one of four
// ways: a batch into a folder, every frame of a track, one image, or several images of one file.
// Usage errors, a single input that cannot be opened and the failure of a lone image leave as
// exceptions; the ways with several outputs report each failure and return EXIT_FAILED_INPUT at
// the end.
int RunDecode(const std::vector<std::string>& args)
{
    bool all = false, thumbnail = false, aux = false, haveItem = false, haveFormat = false, haveHeadroom = false,
         frames = false;
    uint32_t itemId = 0;
    std::string outDir;
    P::DecodeOptions options;
    P::EncodeOptions encode;
    std::vector<std::string> paths;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Steps i past the value so that the loop does not read it as an argument of its own. The
        // reference a was bound before the step, so it still names the option in the messages,
        // whatever the order in which a call's arguments are evaluated.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                throw UsageError(a + " needs a value");
            }
            return args[++i];
        };
        if (a == "--no-transform") {
            options.applyTransforms = false;
        } else if (a == "--all") {
            all = true;
        } else if (a == "--thumbnail") {
            thumbnail = true;
        } else if (a == "--aux") {
            aux = true;
        } else if (a == "--strict") {
            options.strict = true;
        } else if (a == "--hdr") {
            options.hdr = true;
        } else if (a == "--no-gain-map") {
            encode.keepGainMap = false;
        } else if (a == "--headroom") {
            haveHeadroom = true;
            options.headroom = ParseStops(a, value());
        } else if (a == "--jpeg-444") {
            encode.jpeg444 = true;
        } else if (a == "--frames") {
            frames = true;
        } else if (a == "--frame") {
            options.hasFrame = true;
            // Frame 0 is a valid choice, so a separate flag records that the option was given.
            options.frame = uint32_t(ParseNumber(a, value(), UINT32_MAX, 0));
        } else if (a == "--track") {
            options.trackId = uint32_t(ParseNumber(a, value(), UINT32_MAX));
        } else if (a == "--item") {
            haveItem = true;
            itemId = uint32_t(ParseNumber(a, value(), UINT32_MAX));
        } else if (a == "--max-pixels") {
            // Its limit is 2^40 rather than the 32-bit one, as a pixel count is a product of two
            // sizes.
            options.maxPixels = ParseNumber(a, value(), uint64_t(1) << 40);
        } else if (a == "--threads") {
            options.threads = unsigned(ParseNumber(a, value(), 1024));
        } else if (a == "--png-level") {
            encode.pngLevel = int(ParseNumber(a, value(), 9, 0));
        } else if (a == "--quality") {
            encode.jpegQuality = int(ParseNumber(a, value(), 100));
        } else if (a == "--fit") {
            options.fit = ParseFit(value());
        } else if (a == "--no-embedded-thumbnail") {
            options.embeddedThumbnail = false;
        } else if (a == "--region") {
            options.hasRegion = true;
            options.region = ParseRegion(value());
        } else if (a == "--out-dir") {
            outDir = value();
            if (outDir.empty()) {
                throw UsageError("--out-dir needs a folder");
            }
        } else if (a == "--png-16") {
            const int png16 = velkor_name_value(VELKOR_NAMES_PNG16, value().c_str());
            if (png16 < 0) {
                throw UsageError("--png-16 must be scale or shift");
            }
            encode.png16 = P::Png16(png16);
        } else if (a == "--chroma") {
            const int chroma = velkor_name_value(VELKOR_NAMES_CHROMA_UPSAMPLING, value().c_str());
            if (chroma < 0) {
                throw UsageError("--chroma must be nearest, bilinear or bicubic");
            }
            encode.chroma = P::ChromaUpsampling(chroma);
        } else if (a == "--format") {
            // The format given here wins over the extension of OUT, which is looked at later only
            // while haveFormat is false.
            if (!ParseFormat(value(), encode.format)) {
                throw UsageError("--format must be png, jpg or y4m");
            }
            // Kept apart from the format itself, whose value alone cannot tell a choice from the
            // default.
            haveFormat = true;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            throw UsageError("unknown option " + a);
        } else {
            paths.push_back(a);
        }
    }
    if (all && haveItem) {
        throw UsageError("--all and --item exclude each other");
    }
    // Any of the three options means that a track is decoded. Track ID 0 can stand for "none"
    // because ParseNumber refuses 0 for --track.
    const bool track = frames || options.hasFrame || options.trackId != 0;
    if (track && (all || aux || haveItem || thumbnail)) {
        throw UsageError("--frame, --frames and --track decode a track; they take no --all, --aux, --item or "
                         "--thumbnail");
    }
    if (frames && options.hasFrame) {
        throw UsageError("--frame and --frames exclude each other");
    }
    if (haveHeadroom && !options.hdr) {
        throw UsageError("--headroom goes with --hdr");
    }
    // Copied after the loop, once the last --chroma is known, so that decoding and encoding use
    // the same way of bringing chroma to full resolution.
    options.chroma = encode.chroma;
    // 0 means that --threads was not given, since the parser takes no value below 1.
    if (options.threads == 0) {
        options.threads = P::AvailableCores();
    }

    // A function because the format is settled at different times: a batch knows it from the
    // options alone, a single output only after its extension has been read. Each way calls it
    // before a file is opened.
    auto checkHdr = [&] {
        if (options.hdr && encode.format != P::FileFormat::Png) {
            throw UsageError("--hdr writes the HDR rendition as PNG (a JPEG keeps the gain map)");
        }
    };
    if (!outDir.empty()) {
        checkHdr();
        // Many files in one process, on one pool.
        if (all || aux || haveItem || thumbnail || track) {
            throw UsageError("--out-dir decodes the primary image of each file; it takes no --all, --aux, "
                             "--item, --thumbnail, --frame, --frames or --track");
        }
        if (paths.empty()) {
            throw UsageError("expected the input files");
        }
        // Finds inputs that share an output name before anything is decoded: a/IMG_1.HEIC and
        // b/IMG_1.heic would both become DIR/IMG_1.png, and the later one would replace the
        // earlier. The same input given twice is refused in the same way.
        std::map<std::string, std::string> outputs; // output -> input
        std::vector<std::string> out(paths.size());
        for (size_t k = 0; k < paths.size(); ++k) {
            if (paths[k] == "-") {
                throw UsageError("--out-dir reads files, not the standard input");
            }
            out[k] = outDir + "/" + Stem(paths[k]) + Extension(encode.format);
            auto placed = outputs.emplace(out[k], paths[k]);
            if (!placed.second) {
                throw UsageError(placed.first->second + " and " + paths[k] + " would both be written to " + out[k]);
            }
        }
        // A folder that is already there is accepted. One level is created, so a missing parent
        // folder is an error.
        if (mkdir(outDir.c_str(), 0777) != 0 && errno != EEXIST) {
            throw P::Error(P::Error::Code::Io, "Can't create the folder " + outDir + ": " + std::strerror(errno));
        }
        // The files' decodes share one pool; a thread for each file in
        // flight drives its decode (and runs its tasks). The next file is
        // opened, then waits for room in the memory budget, before another
        // is read.
#ifdef __GLIBC__
        // Two malloc arenas for the batch's threads: with one per thread,
        // each keeps what its decodes freed (100 12 MP photos to JPEG peaked
        // at 205 MiB against 122 with two, at the same speed).
        mallopt(M_ARENA_MAX, 2);
#endif
        // Lives in this block and is reached through a plain pointer in options, so the drivers
        // must be joined before the block ends.
        P::WorkerPool pool(options.threads);
        options.pool = &pool;
        Reporter report(paths.size());
        // Atomic because several drivers may set it at the same time.
        std::atomic<bool> failed{false};
        MemoryBudget budget(pool.Threads());
        // Guards next, and is held while a file is opened and waits for the budget. That way at
        // most one opened file waits without decoding. Release does not need this lock, so a
        // driver that finishes can still make room for the one waiting.
        std::mutex opening;
        size_t next = 0;
        // The loop of each driver: take the next input, open it, wait for room, decode, give the
        // room back. A failure ends that file's turn and not the loop.
        auto drive = [&] {
            for (;;) {
                size_t k = 0;
                uint64_t bytes = 0;
                std::unique_ptr<P::Photo> photo;
                try {
                    std::lock_guard<std::mutex> lock(opening);
                    if (next == paths.size()) {
                        return;
                    }
                    k = next++;
                    photo = P::Photo::OpenFile(paths[k]);
                    // The size comes from the opened file's description, so the room is known
                    // before any picture is decoded.
                    bytes = PictureBytes(*photo);
                    // The last step of this try block: a file that fails in it holds no room yet,
                    // which is why the handlers below go on without a Release.
                    budget.Acquire(bytes);
                } catch (const std::bad_alloc&) {
                    report.Line(paths[k] + ": Out of memory");
                    failed = true;
                    report.Done();
                    continue;
                } catch (const std::exception& e) {
                    report.Line(paths[k] + ": " + e.what());
                    failed = true;
                    report.Done();
                    continue;
                }
                try {
                    // Runs outside the opening lock, so other drivers can open and decode files
                    // meanwhile. Failures are caught here because an exception leaving a thread's
                    // function would end the whole process.
                    ReportWarnings(photo->DecodeToFile(out[k], encode, options), paths[k] + ": ", report);
                } catch (const std::bad_alloc&) {
                    report.Line(paths[k] + ": Out of memory");
                    failed = true;
                } catch (const std::exception& e) {
                    report.Line(paths[k] + ": " + e.what());
                    failed = true;
                }
                // The photo is destroyed before its room is given back; otherwise the next file
                // could start while this one's memory was still in use.
                photo.reset();
                budget.Release(bytes);
                report.Done();
            }
        };
        std::vector<std::thread> drivers;
        // Counts from 1 because the calling thread is a driver too. With 3 files and 8 threads two
        // more are started; with 100 files and 8 threads, seven.
        for (size_t d = 1; d < std::min<size_t>(paths.size(), pool.Threads()); ++d) {
            drivers.emplace_back(drive);
        }
        drive();
        // The drivers use the pool, the budget and the reporter by reference, so all of them must
        // have ended before these are destroyed. The joins also make the final value of failed
        // complete.
        for (std::thread& t : drivers) {
            t.join();
        }
        return failed ? EXIT_FAILED_INPUT : EXIT_OK;
    }

    if (paths.size() != 2) {
        throw UsageError("expected an input and an output file");
    }
    // One picture at a time in this process: what the decoders freed goes
    // back to the system before the output's buffers are taken.
    options.trimMemory = true;
    const std::string& out = paths[1];
    // Without --format the extension decides, in upper or lower case. The standard output has no
    // extension and gets PNG.
    if (!haveFormat) {
        if (EndsWithNoCase(out, ".png") || out == "-") {
            encode.format = P::FileFormat::Png;
        } else if (EndsWithNoCase(out, ".jpg") || EndsWithNoCase(out, ".jpeg")) {
            encode.format = P::FileFormat::Jpeg;
        } else if (EndsWithNoCase(out, ".y4m")) {
            encode.format = P::FileFormat::Y4m;
        } else {
            throw UsageError("the output file must end in .png, .jpg, .jpeg or .y4m (or give --format)");
        }
    }
    checkHdr();
    // A stream has no name to which a number or a type could be added, so the modes that may write
    // several files need a real one.
    if (out == "-" && (all || aux || frames)) {
        throw UsageError("--all, --aux and --frames write several files: give an output file name, not -");
    }

    std::unique_ptr<P::Photo> photo = P::Photo::OpenFile(paths[0]);
    if (frames) {
        return DecodeEveryFrame(*photo, out, encode, options);
    }
    const std::vector<P::ImageInfo>& images = photo->Images();
    // Gives the first thumbnail that refers to the image and throws when there is none. In the way
    // for one image this fails the command; the loop over several images catches it for each
    // image.
    auto thumbnailOf = [&](uint32_t id) {
        for (const P::ImageInfo& i : images) {
            if (i.role == P::ImageRole::Thumbnail && i.masterItemId == id) {
                return i.itemId;
            }
        }
        throw P::Error(P::Error::Code::InvalidArgument, "Item " + std::to_string(id) + " has no thumbnail");
    };

    if (!all && !aux) {
        // One image: a failure is the command's failure.
        options.itemId = haveItem ? itemId : photo->PrimaryItemId();
        if (thumbnail) {
            options.itemId = thumbnailOf(options.itemId);
        }
        // A total of 1 keeps the progress line off, so Done need not be called.
        Reporter report(1);
        ReportWarnings(photo->DecodeToFile(out, encode, options), "", report);
        return EXIT_OK;
    }

    // The images to decode, in the order in which the file lists them; with --aux alone it is just
    // the chosen or primary one.
    std::vector<uint32_t> chosen;
    if (all) {
        for (const P::ImageInfo& i : images) {
            if (i.role == P::ImageRole::TopLevel) {
                chosen.push_back(i.itemId);
            }
        }
    } else {
        chosen.push_back(haveItem ? itemId : photo->PrimaryItemId());
    }
    Reporter report(1);
    bool failed = false;
    // Decodes one item to one file and turns a failure into a line and the failed flag, so that
    // the loop below goes on. It works on a copy of the options, so switching HDR off for an
    // auxiliary image does not reach the next picture.
    auto decode = [&](uint32_t id, const std::string& path, const P::EncodeOptions& e, bool auxiliary) {
        try {
            P::DecodeOptions o = options;
            o.itemId = id;
            o.hdr = options.hdr && !auxiliary; // a depth or gain map is data, not a picture to show in HDR
            ReportWarnings(photo->DecodeToFile(path, e, o), "item " + std::to_string(id) + ": ", report);
        } catch (const std::bad_alloc&) {
            report.Line("item " + std::to_string(id) + ": Out of memory");
            failed = true;
        } catch (const std::exception& ex) {
            report.Line("item " + std::to_string(id) + ": " + ex.what());
            failed = true;
        }
    };
    for (size_t k = 0; k < chosen.size(); ++k) {
        uint32_t id = chosen[k];
        // Numbered by position in the list, not by success: if the second of three images fails,
        // OUT-1 and OUT-3 are written and no OUT-2. A single image keeps OUT unchanged.
        const std::string path = chosen.size() > 1 ? WithSuffix(out, "-" + std::to_string(k + 1)) : out;
        if (thumbnail) {
            try {
                id = thumbnailOf(id);
            } catch (const std::exception& ex) {
                report.Line("item " + std::to_string(id) + ": " + ex.what());
                failed = true;
                continue;
            }
        }
        // A failure here does not return, so with --aux the auxiliary images are still tried.
        decode(id, path, encode, false);
        if (!aux) {
            continue;
        }
        for (const P::ImageInfo& a : images) {
            if (a.role != P::ImageRole::Auxiliary || a.masterItemId != id || a.auxiliaryKind == P::AuxiliaryKind::Alpha) {
                continue; // alpha is in the PNG already
            }
            // A depth map gets its short name, another kind its type string, and one without a
            // type gets "aux".
            std::string name = a.auxiliaryKind == P::AuxiliaryKind::Depth ? P::Name(a.auxiliaryKind)
                               : a.auxiliaryType.empty()                  ? "aux"
                                                                          : a.auxiliaryType;
            for (char& c : name) {
                // A slash in the type would turn the rest of the name into a path in another
                // folder. With both characters replaced, a type such as "urn:x:map" becomes
                // "urn_x_map".
                if (c == ':' || c == '/') {
                    c = '_';
                }
            }
            // The suffix is added to this image's own path, so with --all the depth map of
            // photo-2.png goes to photo-2-depth.png.
            decode(a.itemId, WithSuffix(path, "-" + name), encode, true);
        }
    }
    // A single failed image or auxiliary image is enough for the failing status, even when the
    // others were written.
    return failed ? EXIT_FAILED_INPUT : EXIT_OK;
}

} // namespace Tool
} // namespace Velkor

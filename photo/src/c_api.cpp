// The C API over the C++ API. Every entry point checks its arguments as
// integers and pointers before anything else, catches everything, and turns
// a failure into a velkor_error carrying the Error's code, message (the line
// the velkor tool prints after "velkor: ") and log.

#include "velkor/photo.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "names.h"
#include "photo_internal.h"

namespace P = Velkor::Photo;

// What a failing call returns. It owns its strings, so the pointers given out by
// velkor_error_message and velkor_error_log end with velkor_error_free.
struct velkor_error {
    velkor_error_code code;
    std::string message;
    std::string log;
};

// Used in two ways: allocated alone for the encode calls that hand out a report, and held by value
// inside a picture or buffer. Only one allocated alone may go to velkor_report_free; the others go
// with the object that holds them.
struct velkor_report {
    P::DecodeReport report;
};

// The handle of an open file. The mutex guards the metadata map alone; calls on the photo itself
// are made without it.
struct velkor_photo {
    std::unique_ptr<P::Photo> photo;
    // Metadata handed out, kept while the photo is open: keyed by the item
    // (resolved) and the kind; map nodes do not move.
    std::mutex mutex;
    std::map<std::pair<uint32_t, int>, std::vector<uint8_t>> metadata;
};

// A decoded picture together with the report of its decode, so both live and end together.
struct velkor_picture {
    P::Picture picture;
    velkor_report report;
};

// An encoded file in memory with the report of the decode behind it. The data pointer handed out
// points into bytes, so it ends with the buffer.
struct velkor_buffer {
    std::vector<uint8_t> bytes;
    velkor_report report;
};

// The pool is built in place from a thread count. Decode options and velkor_picture_encode take
// the address of the inner pool, so the handle must outlive the calls that use it.
struct velkor_pool {
    explicit velkor_pool(unsigned threads) : pool(threads) {}
    P::WorkerPool pool;
};

namespace {

using P::Error;

// Kept for an error that could not itself be allocated.
velkor_error g_outOfMemory{VELKOR_ERROR_OUT_OF_MEMORY, std::string(), std::string()};

// Building the error needs memory for the object and its strings. When that fails, the address of
// the static error is returned instead, so the caller still gets a non-null pointer and does not
// mistake the failure for success.
velkor_error* MakeError(velkor_error_code code, const char* message, const char* log = "") noexcept
{
    try {
        return new velkor_error{code, message, log};
    } catch (...) {
        return &g_outOfMemory;
    }
}

velkor_error* MakeError(const Error& e) noexcept
{
    // Log is passed on as well as the message; the other callers of the overload above leave it
    // empty.
    return MakeError(velkor_error_code(P::detail::ErrorCodeOf(e.GetCode())), e.what(), e.Log().c_str());
}

// Runs f, turning whatever it throws into an error.
template <class F>
velkor_error* Guard(const F& f) noexcept
{
    // A null return means success. Nothing may leave this function as an exception, since the
    // entry points are called from C; noexcept would end the program if one did.
    try {
        f();
        return nullptr;
    } catch (const Error& e) {
        return MakeError(e);
    } catch (const std::bad_alloc&) {
        return MakeError(VELKOR_ERROR_OUT_OF_MEMORY, "Out of memory");
    } catch (...) {
        // RethrowAsError takes no argument and works on the exception being handled, so it has to
        // be called inside this handler. What it throws is caught by the inner handlers; anything
        // that is neither an Error nor out of memory falls through to the last line.
        try {
            P::detail::RethrowAsError();
        } catch (const Error& e) {
            return MakeError(e);
        } catch (const std::bad_alloc&) {
            return MakeError(VELKOR_ERROR_OUT_OF_MEMORY, "Out of memory");
        } catch (...) {
        }
        return MakeError(VELKOR_ERROR_BAD_FILE, "Unknown failure");
    }
}

// An argument that is wrong; the message names the function.
[[noreturn]] void Invalid(const char* function, const std::string& what)
{
    throw Error(Error::Code::InvalidArgument, std::string(function) + ": " + what);
}

// Made through Guard because the message is put together from strings: running out of memory there
// becomes an error too, which lets entry points call this before their own Guard.
velkor_error* Null(const char* function, const char* what) noexcept
{
    return Guard([&] { Invalid(function, std::string(what) + " is NULL"); });
}

// An integer argument or field that must lie in [low, high].
void CheckRange(const char* function, const char* what, int64_t value, int64_t low, int64_t high)
{
    if (value < low || value > high) {
        Invalid(function, std::string(what) + " must be " + std::to_string(low) + " to " + std::to_string(high) +
                              ", not " + std::to_string(value));
    }
}

// Flags are held to exactly 0 or 1, so that other values stay refused and are not quietly taken as
// true.
void CheckFlag(const char* function, const char* what, int32_t value)
{
    if (value != 0 && value != 1) {
        Invalid(function, std::string(what) + " must be 0 or 1, not " + std::to_string(value));
    }
}

// The fields of a caller's options structure that its size covers, over
// the defaults. A larger structure (of a newer header) is taken when the
// bytes this library does not know are zero: the newer fields' defaults.
template <class T>
T ReadOptions(const char* function, const char* type, const T* in, void (*init)(T*))
{
    // The defaults go in first and the caller's bytes over them, so fields that a smaller
    // structure does not reach keep their defaults. A null pointer gives the defaults alone.
    T out;
    init(&out);
    if (!in) {
        return out;
    }
    // The size is the first thing read, as it says how many of the caller's bytes may be touched.
    // Less than the size field itself means the structure was not set up.
    const size_t size = in->size;
    if (size < sizeof(size_t)) {
        Invalid(function, std::string(type) + ".size is " + std::to_string(size) + ": set it to sizeof(" + type +
                              ") (" + type + "_init does)");
    }
    // If this library knows 48 bytes and the caller gives 56, the last 8 must be zero. Ignoring
    // set bytes would drop an option without telling the caller.
    if (size > sizeof(T)) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(in);
        if (std::any_of(bytes + sizeof(T), bytes + size, [](unsigned char b) { return b != 0; })) {
            Invalid(function, std::string(type) + " is " + std::to_string(size) + " bytes, and beyond the " +
                                  std::to_string(sizeof(T)) + " that this library (" + P::Version() +
                                  ") knows it sets fields of a newer version");
        }
    }
    // The smaller of the two sizes bounds the copy on both sides: 40 of 48 bytes are copied from a
    // caller with 40, and 48 from one with 56.
    std::memcpy(&out, in, std::min(size, sizeof(T)));
    // The copy brought the caller's size along; from here the structure is one of this library's
    // size.
    out.size = sizeof(T);
    return out;
}

// Writes an information structure: the fields the caller's size covers,
// and zeros beyond those this library knows.
template <class T>
void WriteInfo(const char* function, const char* type, const T& info, T* out)
{
    // The caller's size is read before the copy, which overwrites that field with the size of
    // info.
    const size_t size = out->size;
    if (size < sizeof(size_t)) {
        Invalid(function, std::string(type) + ".size is " + std::to_string(size) + ": set it to sizeof(" + type + ")");
    }
    std::memcpy(out, &info, std::min(size, sizeof(T)));
    if (size > sizeof(T)) {
        std::memset(reinterpret_cast<unsigned char*>(out) + sizeof(T), 0, size - sizeof(T));
    }
    // The caller's own size is put back, so the same structure can be passed again and still tells
    // its true length.
    out->size = size;
}

// The C++ options of a decode, each C field checked.
P::DecodeOptions DecodeOptionsOf(const char* function, const velkor_decode_options* in)
{
    // The checks work on this private copy, so the values checked are the values used even if the
    // caller's structure changes meanwhile. They come before the casts to enumerations further
    // down, which do not check anything themselves.
    const velkor_decode_options o =
        ReadOptions(function, "velkor_decode_options", in, velkor_decode_options_init);
    CheckRange(function, "velkor_decode_options.threads", o.threads, 0, VELKOR_MAX_THREADS);
    CheckFlag(function, "velkor_decode_options.has_region", o.has_region);
    CheckRange(function, "velkor_decode_options.chroma", o.chroma, VELKOR_CHROMA_NEAREST, VELKOR_CHROMA_BICUBIC);
    CheckFlag(function, "velkor_decode_options.no_transform", o.no_transform);
    CheckFlag(function, "velkor_decode_options.no_alpha", o.no_alpha);
    CheckFlag(function, "velkor_decode_options.strict", o.strict);
    CheckFlag(function, "velkor_decode_options.trim_memory", o.trim_memory);
    CheckFlag(function, "velkor_decode_options.hdr", o.hdr);
    CheckFlag(function, "velkor_decode_options.has_headroom", o.has_headroom);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. The value is looked at only when has_headroom is set.
    if (o.has_headroom && !(o.headroom >= 0 && o.headroom <= 16)) {
        Invalid(function, "velkor_decode_options.headroom must be 0 to 16 stops, not " + std::to_string(o.headroom));
    }
    CheckFlag(function, "velkor_decode_options.no_embedded_thumbnail", o.no_embedded_thumbnail);
    CheckFlag(function, "velkor_decode_options.has_frame", o.has_frame);
    P::DecodeOptions d;
    d.itemId = o.item_id;
    d.threads = o.threads;
    d.pool = o.pool ? &o.pool->pool : nullptr;
    // Zero means that the caller set no limit of its own, and the default of the C++ options
    // stays.
    if (o.max_pixels != 0) {
        d.maxPixels = o.max_pixels;
    }
    d.hasRegion = o.has_region != 0;
    d.region = P::Region{o.region_x, o.region_y, o.region_width, o.region_height};
    d.chroma = P::ChromaUpsampling(o.chroma);
    // The C fields that start with "no_" are turned round here, so a zeroed structure means that
    // transforms, alpha and embedded thumbnails are on.
    d.applyTransforms = o.no_transform == 0;
    d.alpha = o.no_alpha == 0;
    d.strict = o.strict != 0;
    d.trimMemory = o.trim_memory != 0;
    d.hdr = o.hdr != 0;
    // A headroom of 0 is a valid request, so -1 stands for none given.
    d.headroom = o.has_headroom ? o.headroom : -1;
    d.fit = P::Fit{o.fit_width, o.fit_height};
    d.embeddedThumbnail = o.no_embedded_thumbnail == 0;
    d.hasFrame = o.has_frame != 0;
    d.frame = o.frame;
    d.trackId = o.track_id;
    return d;
}

P::EncodeOptions EncodeOptionsOf(const char* function, const velkor_encode_options* in)
{
    // As for decoding, the fields are read into a private copy over the defaults and checked in
    // full before an option is built from them.
    const velkor_encode_options o =
        ReadOptions(function, "velkor_encode_options", in, velkor_encode_options_init);
    CheckRange(function, "velkor_encode_options.format", o.format, VELKOR_FORMAT_PNG, VELKOR_FORMAT_Y4M);
    CheckRange(function, "velkor_encode_options.quality", o.quality, 1, 100);
    CheckRange(function, "velkor_encode_options.png_level", o.png_level, 0, 9);
    CheckRange(function, "velkor_encode_options.png16", o.png16, VELKOR_PNG16_SCALE, VELKOR_PNG16_SHIFT);
    CheckFlag(function, "velkor_encode_options.jpeg444", o.jpeg444);
    CheckFlag(function, "velkor_encode_options.metadata", o.metadata);
    CheckRange(function, "velkor_encode_options.chroma", o.chroma, VELKOR_CHROMA_NEAREST, VELKOR_CHROMA_BICUBIC);
    CheckFlag(function, "velkor_encode_options.no_gain_map", o.no_gain_map);
    if (o.png_bit_depth != 0 && o.png_bit_depth != 8 && o.png_bit_depth != 16) {
        Invalid(function, "velkor_encode_options.png_bit_depth must be 0, 8 or 16, not " +
                              std::to_string(o.png_bit_depth));
    }
    // A reserved field that is set is refused, not ignored, so a caller learns that it has no
    // effect here.
    if (o.reserved != 0) {
        Invalid(function, "velkor_encode_options.reserved must be 0, not " + std::to_string(o.reserved));
    }
    P::EncodeOptions e;
    e.format = P::FileFormat(o.format);
    e.jpegQuality = o.quality;
    e.pngLevel = o.png_level;
    e.png16 = P::Png16(o.png16);
    e.jpeg444 = o.jpeg444 != 0;
    e.metadata = o.metadata != 0;
    e.chroma = P::ChromaUpsampling(o.chroma);
    // Turned round like the "no_" fields of the decode options: zero keeps the gain map.
    e.keepGainMap = o.no_gain_map == 0;
    e.pngBitDepth = o.png_bit_depth;
    return e;
}

// The report of a decode to a picture: the item it decoded, or the track
// and frame.
void ReportPicture(const velkor_photo* photo, const P::DecodeOptions& o, velkor_picture& picture)
{
    // Needs the decoded picture in place, since size, damage, warnings and thumbnail are read from
    // it. Callers therefore set picture.picture first.
    P::DecodeReport& r = picture.report.report;
    // A decode counts as one of a frame when a frame or track was asked for, or when the file has
    // no primary item. In these cases the item is reported as 0; otherwise it is the one asked
    // for, with 0 standing for the primary item.
    const bool frame = o.hasFrame || o.trackId != 0 || photo->photo->PrimaryItemId() == 0;
    r.itemId = frame ? 0 : o.itemId != 0 ? o.itemId : photo->photo->PrimaryItemId();
    if (frame) {
        for (const P::TrackInfo& t : photo->photo->Tracks()) {
            // With a track asked for, its id must match; without one, the track marked as default
            // is taken. If none matches, trackId keeps the value it had.
            if (o.trackId != 0 ? t.trackId == o.trackId : t.isDefault) {
                r.trackId = t.trackId;
            }
        }
        r.frame = o.frame;
        r.frames = 1;
    }
    r.width = picture.picture.Width();
    r.height = picture.picture.Height();
    r.damaged = picture.picture.Damaged();
    r.warnings = picture.picture.Warnings();
    r.thumbnailItemId = picture.picture.ThumbnailItemId();
}

// Copies a name into a fixed NUL-terminated field.
template <size_t N>
void CopyName(char (&field)[N], const std::string& name)
{
    // A name longer than the field is cut to N - 1 characters. strncpy writes no terminator in
    // that case, so the next line sets it.
    std::strncpy(field, name.c_str(), N - 1);
    field[N - 1] = '\0';
}

const P::DecodeReport* ReportOf(const velkor_report* report) { return report ? &report->report : nullptr; }

// velkor_photo_decode and its RGBA8 form; F names the one called.
velkor_error* Decode(const char* F, const velkor_photo* photo, velkor_pixel_format format,
                     const velkor_decode_options* options, velkor_picture** out)
{
    // The out pointer is checked before everything else and then set to null, so after any later
    // failure the caller finds null there and not an old value.
    if (!out) {
        return Null(F, "out");
    }
    *out = nullptr;
    if (!photo) {
        return Null(F, "photo");
    }
    return Guard([&] {
        CheckRange(F, "format", int(format), VELKOR_PIXEL_YUV, VELKOR_PIXEL_RGBA16);
        const P::DecodeOptions d = DecodeOptionsOf(F, options);
        // The unique_ptr holds the picture until the last step. A throw from the decode or the
        // report frees it, and out stays null.
        auto picture = std::make_unique<velkor_picture>();
        picture->picture = photo->photo->Decode(P::PixelFormat(int(format)), d);
        ReportPicture(photo, d, *picture);
        *out = picture.release();
    });
}

// velkor_photo_encode_file and its form with a report (NULL for none); F
// names the one called.
velkor_error* EncodeFile(const char* F, const velkor_photo* photo, const velkor_decode_options* decode,
                         const velkor_encode_options* encode, const char* path, velkor_report** report)
{
    // The report is optional, so a null pointer here is no error; when there is one it is cleared
    // before the remaining checks can fail.
    if (report) {
        *report = nullptr;
    }
    if (!photo) {
        return Null(F, "photo");
    }
    if (!path) {
        return Null(F, "path");
    }
    return Guard([&] {
        const P::DecodeOptions d = DecodeOptionsOf(F, decode);
        const P::EncodeOptions e = EncodeOptionsOf(F, encode);
        // Allocated before the encode and even when no report is wanted. Running out of memory for
        // it thus fails the call before a file is written, not after.
        auto r = std::make_unique<velkor_report>();
        r->report = photo->photo->DecodeToFile(path, e, d);
        if (report) {
            *report = r.release();
        }
    });
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- errors

const char* velkor_error_message(const velkor_error* error)
{
    if (!error) {
        return "";
    }
    // The static error carries an empty string, so its text comes from a literal here and needs no
    // allocation. No error at all gives an empty string, not null.
    return error == &g_outOfMemory ? "Out of memory" : error->message.c_str();
}

velkor_error_code velkor_error_get_code(const velkor_error* error)
{
    // A null error also gives this code, so success has to be told from the null pointer returned
    // by the call, not from the code.
    return error ? error->code : VELKOR_ERROR_INVALID_ARGUMENT;
}

const char* velkor_error_log(const velkor_error* error) { return error ? error->log.c_str() : ""; }

void velkor_error_free(velkor_error* error)
{
    // The static error was not made with new, and deleting it would be undefined. Others are
    // deleted, and deleting null does nothing.
    if (error != &g_outOfMemory) {
        delete error;
    }
}

// ---------------------------------------------------------------- the library

const char* velkor_version(void) { return P::Version(); }

uint32_t velkor_available_cores(void) { return P::AvailableCores(); }

void velkor_remove_partial_outputs(void) { P::RemovePartialOutputs(); }

velkor_error* velkor_load_decoders(void)
{
    return Guard([] { P::LoadDecoders(); });
}

void velkor_set_log_callback(velkor_log_callback callback, void* user)
{
    try {
        if (callback) {
            // The function pointer and user are captured by value, so what user points to must
            // stay alive while the callback is set. The line is passed as a C string owned by the
            // library's caller frame, so a callback that wants to keep it has to copy it.
            P::SetLogCallback([callback, user](int level, const std::string& line) {
                callback(user, int32_t(level), line.c_str());
            });
        } else {
            // A null callback installs an empty one, which takes the earlier one away.
            P::SetLogCallback(P::LogCallback());
        }
    } catch (...) {
        // Out of memory for the callback's copy: the lines stay dropped.
    }
}

const char* velkor_name(velkor_names table, int32_t value) { return P::detail::NameOf(int(table), value); }

int32_t velkor_name_value(velkor_names table, const char* name) { return P::detail::ValueOf(int(table), name); }

// ---------------------------------------------------------------- pools

velkor_error* velkor_pool_create(uint32_t threads, velkor_pool** out)
{
    static const char* const F = "velkor_pool_create";
    if (!out) {
        return Null(F, "out");
    }
    *out = nullptr;
    return Guard([&] {
        // The count is checked before the pool is built, as its constructor is handed the number
        // directly. Zero is accepted.
        CheckRange(F, "threads", threads, 0, VELKOR_MAX_THREADS);
        *out = new velkor_pool(threads);
    });
}

// Gives the count that the pool reports, which is asked of it and not remembered from
// velkor_pool_create.
uint32_t velkor_pool_threads(const velkor_pool* pool) { return pool ? pool->pool.Threads() : 0; }

void velkor_pool_free(velkor_pool* pool) { delete pool; }

// ---------------------------------------------------------------- opening

velkor_error* velkor_photo_open_file(const char* path, velkor_photo** out)
{
    static const char* const F = "velkor_photo_open_file";
    if (!out) {
        return Null(F, "out");
    }
    *out = nullptr;
    if (!path) {
        return Null(F, "path");
    }
    // The handle is made first and opened second; if opening throws, the unique_ptr frees the
    // empty handle and out stays null.
    return Guard([&] {
        auto photo = std::make_unique<velkor_photo>();
        photo->photo = P::Photo::OpenFile(path);
        *out = photo.release();
    });
}

velkor_error* velkor_photo_open_memory(const void* data, size_t size, velkor_photo** out)
{
    static const char* const F = "velkor_photo_open_memory";
    if (!out) {
        return Null(F, "out");
    }
    *out = nullptr;
    // Null data is refused only together with a size. Null with a size of 0 goes on to OpenMemory,
    // which decides about empty input.
    if (!data && size != 0) {
        return Null(F, "data");
    }
    return Guard([&] {
        auto photo = std::make_unique<velkor_photo>();
        photo->photo = P::Photo::OpenMemory(data, size);
        *out = photo.release();
    });
}

velkor_error* velkor_photo_open_borrowed(const void* data, size_t size, velkor_release_callback release, void* user,
                                         velkor_photo** out)
{
    static const char* const F = "velkor_photo_open_borrowed";
    // The release is called exactly once, also when the call is refused.
    std::function<void()> releaseOnce;
    // Wrapping the callback in a std::function may need memory. If that fails, the raw pointer is
    // still at hand and is called directly below, so the caller's data is given back on this path
    // too.
    velkor_error* error = Guard([&] {
        if (release) {
            releaseOnce = [release, user] { release(user); };
        }
    });
    if (error) {
        if (release) {
            release(user);
        }
        return error;
    }
    // Both arguments are checked together, after the wrapper exists, so one branch can release the
    // data before refusing. Out is named first when both are wrong.
    if (!out || (!data && size != 0)) {
        if (releaseOnce) {
            releaseOnce();
        }
        return Null(F, !out ? "out" : "data");
    }
    *out = nullptr;
    return Guard([&] {
        // Opened first: from here the Photo calls the release, also when
        // the handle cannot be made.
        std::unique_ptr<P::Photo> opened = P::Photo::OpenBorrowed(data, size, std::move(releaseOnce));
        // The handle is allocated after the opening. If this throws, opened is destroyed on the
        // way out and the photo with it.
        auto photo = std::make_unique<velkor_photo>();
        photo->photo = std::move(opened);
        *out = photo.release();
    });
}

void velkor_photo_close(velkor_photo* photo) { delete photo; }

// ---------------------------------------------------------------- the images

uint32_t velkor_photo_primary_item(const velkor_photo* photo) { return photo ? photo->photo->PrimaryItemId() : 0; }

// A failure has no way out through a count, so its error is freed at once and 0 is returned. A
// caller cannot tell this from a file without images.
size_t velkor_photo_image_count(const velkor_photo* photo)
{
    if (!photo) {
        return 0;
    }
    size_t count = 0;
    velkor_error_free(Guard([&] { count = photo->photo->Images().size(); }));
    return count;
}

velkor_error* velkor_photo_image_info(const velkor_photo* photo, size_t index, velkor_image_info* out)
{
    static const char* const F = "velkor_photo_image_info";
    if (!photo) {
        return Null(F, "photo");
    }
    if (!out) {
        return Null(F, "out");
    }
    return Guard([&] {
        const std::vector<P::ImageInfo>& images = photo->photo->Images();
        // The index is tested before the vector is used. The message gives the number of images,
        // so index 3 of 3 is seen to be one past the end.
        if (index >= images.size()) {
            Invalid(F, "the file has " + std::to_string(images.size()) + " images; there is no image " +
                           std::to_string(index));
        }
        const P::ImageInfo& i = images[index];
        const P::ColourDescription colour = photo->photo->Colour(i.itemId);
        // Value initialisation zeroes the structure, so the text fields filled with strncpy up to
        // their size less one keep a zero as last byte.
        velkor_image_info info{};
        info.size = sizeof info;
        info.item_id = i.itemId;
        info.master_item_id = i.masterItemId;
        std::strncpy(info.item_type, i.itemType.c_str(), sizeof info.item_type - 1);
        info.role = int32_t(i.role);
        info.primary = i.primary ? 1 : 0;
        info.width = i.width;
        info.height = i.height;
        info.auxiliary_kind = int32_t(i.auxiliaryKind);
        info.has_alpha = i.hasAlpha ? 1 : 0;
        info.premultiplied_alpha = i.premultipliedAlpha ? 1 : 0;
        info.bit_depth = i.bitDepth;
        info.chroma = int32_t(i.chroma);
        info.decodable = i.decodable ? 1 : 0;
        info.colour_primaries = colour.colourPrimaries;
        info.transfer_characteristics = colour.transferCharacteristics;
        info.matrix_coefficients = colour.matrixCoefficients;
        info.full_range = colour.fullRange ? 1 : 0;
        // These two are pointers into the strings of the ImageInfo, not copies, so they hold only
        // as long as those strings do. The item type and codec are copied into the structure.
        info.auxiliary_type = i.auxiliaryType.c_str();
        info.not_decodable_reason = i.notDecodableReason.c_str();
        info.gain_map_kind = int32_t(i.gainMap.kind);
        info.gain_map_item_id = i.gainMap.itemId;
        info.gain_map_headroom = i.gainMap.headroomStops;
        std::strncpy(info.codec, i.codec.c_str(), sizeof info.codec - 1);
        // The structure is filled locally and written last, so a failure before this point leaves
        // the caller's one untouched.
        WriteInfo(F, "velkor_image_info", info, out);
    });
}

// Works like velkor_photo_image_count: a failure while the tracks are read gives 0 and its error
// is dropped.
size_t velkor_photo_track_count(const velkor_photo* photo)
{
    if (!photo) {
        return 0;
    }
    size_t count = 0;
    velkor_error_free(Guard([&] { count = photo->photo->Tracks().size(); }));
    return count;
}

velkor_error* velkor_photo_track_info(const velkor_photo* photo, size_t index, velkor_track_info* out)
{
    static const char* const F = "velkor_photo_track_info";
    if (!photo) {
        return Null(F, "photo");
    }
    if (!out) {
        return Null(F, "out");
    }
    return Guard([&] {
        const std::vector<P::TrackInfo>& tracks = photo->photo->Tracks();
        if (index >= tracks.size()) {
            Invalid(F, "the file has " + std::to_string(tracks.size()) + " tracks; there is no track " +
                           std::to_string(index));
        }
        const P::TrackInfo& t = tracks[index];
        velkor_track_info info{};
        info.size = sizeof info;
        info.track_id = t.trackId;
        // CopyName cuts names that are too long for the fixed fields, so a long handler or codec
        // name is no failure.
        CopyName(info.handler, t.handler);
        CopyName(info.codec, t.codec);
        info.width = t.width;
        info.height = t.height;
        info.frame_count = t.frameCount;
        info.timescale = t.timescale;
        info.duration = t.duration;
        info.rate_num = t.rateNum;
        info.rate_den = t.rateDen;
        info.bit_depth = t.bitDepth;
        info.chroma = int32_t(t.chroma);
        info.is_default = t.isDefault ? 1 : 0;
        info.decodable = t.decodable ? 1 : 0;
        // A pointer into the TrackInfo's string, unlike the handler and codec, which are copied.
        info.not_decodable_reason = t.notDecodableReason.c_str();
        WriteInfo(F, "velkor_track_info", info, out);
    });
}

velkor_error* velkor_photo_gain_map(const velkor_photo* photo, uint32_t item_id, velkor_gain_map* out)
{
    static const char* const F = "velkor_photo_gain_map";
    if (!photo) {
        return Null(F, "photo");
    }
    if (!out) {
        return Null(F, "out");
    }
    return Guard([&] {
        // An item without a gain map is no failure here: its kind is None, and usable comes out as
        // 0.
        const P::GainMapInfo& g = photo->photo->Image(item_id).gainMap;
        velkor_gain_map info{};
        info.size = sizeof info;
        info.kind = int32_t(g.kind);
        info.item_id = g.itemId;
        info.tmap_item_id = g.toneMapItemId;
        info.width = g.width;
        info.height = g.height;
        // Usable needs both a gain map and an empty problem text. A map that is present but has a
        // problem is still described in full, with usable 0 and the text in problem.
        info.usable = g.kind != P::GainMapKind::None && g.problem.empty() ? 1 : 0;
        info.headroom = g.headroomStops;
        info.has_maker_note_33 = g.hasMakerNote33 ? 1 : 0;
        info.has_maker_note_48 = g.hasMakerNote48 ? 1 : 0;
        info.maker_note_33 = g.makerNote33;
        info.maker_note_48 = g.makerNote48;
        const P::GainMapMetadata& m = g.metadata;
        info.minimum_version = m.minimumVersion;
        info.writer_version = m.writerVersion;
        info.multi_channel = m.multiChannel ? 1 : 0;
        info.use_base_colour_space = m.useBaseColourSpace ? 1 : 0;
        info.backward_direction = m.backwardDirection ? 1 : 0;
        info.base_hdr_headroom = m.baseHdrHeadroom;
        info.alternate_hdr_headroom = m.alternateHdrHeadroom;
        // The metadata is given for three channels each time, whatever multi_channel says.
        for (int c = 0; c < 3; ++c) {
            info.gain_map_min[c] = m.gainMapMin[c];
            info.gain_map_max[c] = m.gainMapMax[c];
            info.gamma[c] = m.gamma[c];
            info.base_offset[c] = m.baseOffset[c];
            info.alternate_offset[c] = m.alternateOffset[c];
        }
        info.apple_version = g.appleVersion.c_str();
        info.problem = g.problem.c_str();
        WriteInfo(F, "velkor_gain_map", info, out);
    });
}

velkor_error* velkor_photo_metadata(const velkor_photo* photo, uint32_t item_id, velkor_metadata_kind kind,
                                    const uint8_t** data, size_t* size)
{
    static const char* const F = "velkor_photo_metadata";
    // Both results are required, as the data has no terminator and its length is known from size
    // alone. Both are cleared before the checks that follow.
    if (!data || !size) {
        return Null(F, !data ? "data" : "size");
    }
    *data = nullptr;
    *size = 0;
    if (!photo) {
        return Null(F, "photo");
    }
    return Guard([&] {
        CheckRange(F, "kind", int(kind), VELKOR_METADATA_EXIF, VELKOR_METADATA_ICC);
        // The photo is const to the caller, but the cache has to be filled and its mutex locked.
        // Handles are allocated as non-const objects, so the cast is allowed.
        velkor_photo& p = const_cast<velkor_photo&>(*photo);
        // Item 0 is resolved to the primary item before the key is made, so asking for 0 and
        // asking for the primary item by its number share one entry and give the same pointer.
        const uint32_t item = item_id != 0 ? item_id : p.photo->PrimaryItemId();
        const std::pair<uint32_t, int> key(item, int(kind));
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            // An empty result is kept as an entry like any other, so metadata that is absent is
            // not looked for again. It is handed out as a null pointer with size 0.
            auto found = p.metadata.find(key);
            if (found != p.metadata.end()) {
                *data = found->second.empty() ? nullptr : found->second.data();
                *size = found->second.size();
                return;
            }
        }
        // Read without holding the lock, so a slow read does not block other threads that ask for
        // entries already kept. The price is that two threads may read the same metadata at once.
        std::vector<uint8_t> bytes = kind == VELKOR_METADATA_EXIF  ? p.photo->Exif(item)
                                     : kind == VELKOR_METADATA_XMP ? p.photo->Xmp(item)
                                                                   : p.photo->Icc(item);
        // If another thread was first, emplace leaves its entry alone and the bytes read here are
        // dropped. Replacing the entry would free memory that the other caller may already be
        // using.
        std::lock_guard<std::mutex> lock(p.mutex);
        // Another thread may have put it there meanwhile: the first stays.
        const std::vector<uint8_t>& kept = p.metadata.emplace(key, std::move(bytes)).first->second;
        *data = kept.empty() ? nullptr : kept.data();
        *size = kept.size();
    });
}

// ---------------------------------------------------------------- decoding

void velkor_decode_options_init(velkor_decode_options* options)
{
    if (!options) {
        return;
    }
    // All zeros are the defaults of a decode. This holds because the fields are laid out for it:
    // "no_" flags for what is on by default, and "has_" flags for values where 0 means something.
    std::memset(options, 0, sizeof *options);
    options->size = sizeof *options;
}

velkor_error* velkor_photo_decode(const velkor_photo* photo, velkor_pixel_format format,
                                  const velkor_decode_options* options, velkor_picture** out)
{
    return Decode("velkor_photo_decode", photo, format, options, out);
}

velkor_error* velkor_photo_decode_rgba8(const velkor_photo* photo, const velkor_decode_options* options,
                                        velkor_picture** out)
{
    return Decode("velkor_photo_decode_rgba8", photo, VELKOR_PIXEL_RGBA8, options, out);
}

velkor_error* velkor_photo_decode_frames(const velkor_photo* photo, velkor_pixel_format format, uint32_t first,
                                         uint32_t count, const velkor_decode_options* options,
                                         velkor_frame_callback callback, void* user)
{
    static const char* const F = "velkor_photo_decode_frames";
    if (!photo) {
        return Null(F, "photo");
    }
    if (!callback) {
        return Null(F, "callback");
    }
    return Guard([&] {
        CheckRange(F, "format", int(format), VELKOR_PIXEL_YUV, VELKOR_PIXEL_RGBA16);
        P::DecodeOptions d = DecodeOptionsOf(F, options);
        // Forced whatever the caller set, so that each picture is reported as a frame of a track
        // and not as an item.
        d.hasFrame = true;
        photo->photo->DecodeFrames(
            P::PixelFormat(int(format)), first, count,
            [&](uint32_t frame, P::Picture* decoded, const Error* error) {
                // Each frame ends in one callback, with either a picture or an error and the other
                // one null. Its result decides whether the decode goes on.
                int32_t result = 0;
                if (error) {
                    // This error lives on the stack and ends when the callback returns. The
                    // callback may read it but must not keep it or pass it to velkor_error_free.
                    velkor_error failed{velkor_error_code(P::detail::ErrorCodeOf(error->GetCode())), error->what(),
                                        error->Log()};
                    result = callback(user, frame, nullptr, &failed);
                } else {
                    auto picture = std::make_unique<velkor_picture>();
                    // The picture is moved out of the decoder's object into a handle of its own,
                    // so it can outlast this call.
                    picture->picture = std::move(*decoded);
                    // The options are copied so that the report gets the number of this frame; the
                    // shared ones stay as they were for the frames to come.
                    P::DecodeOptions of = d;
                    of.frame = frame;
                    ReportPicture(photo, of, *picture);
                    // Ownership passes to the callback with this call, also when it returns a
                    // value that stops the decode. It frees the picture with velkor_picture_free.
                    result = callback(user, frame, picture.release(), nullptr);
                }
                // The throw leaves through DecodeFrames and is turned into the returned error by
                // Guard, with the callback's value in its message.
                if (result != 0) {
                    throw Error(Error::Code::Io, "The frame callback stopped the decode (it returned " +
                                                     std::to_string(result) + ")");
                }
            },
            d);
    });
}

// ---------------------------------------------------------------- pictures

velkor_pixel_format velkor_picture_format(const velkor_picture* picture)
{
    // A null picture gives VELKOR_PIXEL_YUV, which is also a real format, so this value alone does
    // not show that there is a picture. The accessors below likewise answer null with 0, null or
    // an unknown chroma.
    return picture ? velkor_pixel_format(int(picture->picture.Format())) : VELKOR_PIXEL_YUV;
}
uint32_t velkor_picture_width(const velkor_picture* picture) { return picture ? picture->picture.Width() : 0; }
uint32_t velkor_picture_height(const velkor_picture* picture) { return picture ? picture->picture.Height() : 0; }
int32_t velkor_picture_bit_depth(const velkor_picture* picture) { return picture ? picture->picture.BitDepth() : 0; }
velkor_chroma velkor_picture_chroma(const velkor_picture* picture)
{
    return picture ? velkor_chroma(int(picture->picture.GetChroma())) : VELKOR_CHROMA_UNKNOWN;
}
uint32_t velkor_picture_chroma_phase_x(const velkor_picture* picture)
{
    return picture ? picture->picture.ChromaPhaseX() : 0;
}
uint32_t velkor_picture_chroma_phase_y(const velkor_picture* picture)
{
    return picture ? picture->picture.ChromaPhaseY() : 0;
}
int32_t velkor_picture_plane_count(const velkor_picture* picture)
{
    return picture ? picture->picture.PlaneCount() : 0;
}
uint32_t velkor_picture_plane_width(const velkor_picture* picture, int32_t plane)
{
    return picture ? picture->picture.PlaneWidth(plane) : 0;
}
uint32_t velkor_picture_plane_height(const velkor_picture* picture, int32_t plane)
{
    return picture ? picture->picture.PlaneHeight(plane) : 0;
}
size_t velkor_picture_plane_stride(const velkor_picture* picture, int32_t plane)
{
    return picture ? picture->picture.Stride(plane) : 0;
}
const uint8_t* velkor_picture_plane_data(const velkor_picture* picture, int32_t plane)
{
    return picture ? picture->picture.Data(plane) : nullptr;
}
// The short forms without a plane number are those of plane 0.
size_t velkor_picture_stride(const velkor_picture* picture) { return velkor_picture_plane_stride(picture, 0); }
const uint8_t* velkor_picture_data(const velkor_picture* picture) { return velkor_picture_plane_data(picture, 0); }
int32_t velkor_picture_has_alpha(const velkor_picture* picture)
{
    return picture && picture->picture.HasAlpha() ? 1 : 0;
}
int32_t velkor_picture_alpha_premultiplied(const velkor_picture* picture)
{
    return picture && picture->picture.AlphaPremultiplied() ? 1 : 0;
}
int32_t velkor_picture_alpha_bit_depth(const velkor_picture* picture)
{
    return picture ? picture->picture.AlphaBitDepth() : 0;
}
size_t velkor_picture_alpha_stride(const velkor_picture* picture)
{
    return picture ? picture->picture.AlphaStride() : 0;
}
const uint8_t* velkor_picture_alpha_data(const velkor_picture* picture)
{
    return picture ? picture->picture.AlphaData() : nullptr;
}

velkor_error* velkor_picture_colour(const velkor_picture* picture, velkor_colour* out)
{
    static const char* const F = "velkor_picture_colour";
    if (!picture) {
        return Null(F, "picture");
    }
    if (!out) {
        return Null(F, "out");
    }
    return Guard([&] {
        // Taken by reference so that the pointer to the ICC profile set below leads into the
        // picture's own description and not into a local copy. It must not be used after the
        // picture is freed.
        const P::ColourDescription& c = picture->picture.Colour();
        velkor_colour colour{};
        colour.size = sizeof colour;
        colour.colour_primaries = c.colourPrimaries;
        colour.transfer_characteristics = c.transferCharacteristics;
        colour.matrix_coefficients = c.matrixCoefficients;
        colour.full_range = c.fullRange ? 1 : 0;
        // A missing profile is given as null with size 0, since data() of an empty vector need not
        // be null.
        colour.icc = c.iccProfile.empty() ? nullptr : c.iccProfile.data();
        colour.icc_size = c.iccProfile.size();
        WriteInfo(F, "velkor_colour", colour, out);
    });
}

int32_t velkor_picture_damaged(const velkor_picture* picture) { return picture && picture->picture.Damaged() ? 1 : 0; }
const velkor_report* velkor_picture_report(const velkor_picture* picture)
{
    // The report is part of the picture: it ends with velkor_picture_free and must not be passed
    // to velkor_report_free.
    return picture ? &picture->report : nullptr;
}
void velkor_picture_free(velkor_picture* picture) { delete picture; }

// ---------------------------------------------------------------- reports

uint32_t velkor_report_item(const velkor_report* report) { return report ? report->report.itemId : 0; }
uint32_t velkor_report_thumbnail_item(const velkor_report* report)
{
    return report ? report->report.thumbnailItemId : 0;
}
uint32_t velkor_report_width(const velkor_report* report) { return report ? report->report.width : 0; }
uint32_t velkor_report_height(const velkor_report* report) { return report ? report->report.height : 0; }
int32_t velkor_report_damaged(const velkor_report* report) { return report && report->report.damaged ? 1 : 0; }
uint32_t velkor_report_track(const velkor_report* report) { return report ? report->report.trackId : 0; }
uint32_t velkor_report_frame(const velkor_report* report) { return report ? report->report.frame : 0; }
uint32_t velkor_report_frame_count(const velkor_report* report) { return report ? report->report.frames : 0; }
size_t velkor_report_warning_count(const velkor_report* report)
{
    return report ? report->report.warnings.size() : 0;
}
const char* velkor_report_warning(const velkor_report* report, size_t index)
{
    const P::DecodeReport* r = ReportOf(report);
    // An index past the last warning gives null, so a caller may also loop until null instead of
    // asking for the count.
    return r && index < r->warnings.size() ? r->warnings[index].c_str() : nullptr;
}
void velkor_report_free(velkor_report* report) { delete report; }

// ---------------------------------------------------------------- encoding

void velkor_encode_options_init(velkor_encode_options* options)
{
    if (!options) {
        return;
    }
    std::memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    // The defaults are taken from the C++ options, so the two interfaces cannot drift apart in
    // these fields. Those not set here stay 0 from the memset: the gain map is kept, and
    // png_bit_depth 0 passes the check as no depth chosen.
    const P::EncodeOptions defaults;
    options->format = int32_t(defaults.format);
    options->quality = defaults.jpegQuality;
    options->png_level = defaults.pngLevel;
    options->png16 = int32_t(defaults.png16);
    options->jpeg444 = defaults.jpeg444 ? 1 : 0;
    options->metadata = defaults.metadata ? 1 : 0;
    options->chroma = int32_t(defaults.chroma);
}

velkor_error* velkor_photo_encode(const velkor_photo* photo, const velkor_decode_options* decode,
                                  const velkor_encode_options* encode, velkor_buffer** out)
{
    static const char* const F = "velkor_photo_encode";
    if (!out) {
        return Null(F, "out");
    }
    *out = nullptr;
    if (!photo) {
        return Null(F, "photo");
    }
    return Guard([&] {
        const P::DecodeOptions d = DecodeOptionsOf(F, decode);
        const P::EncodeOptions e = EncodeOptionsOf(F, encode);
        auto buffer = std::make_unique<velkor_buffer>();
        // The report is filled directly inside the buffer. If the decode throws, buffer and report
        // are freed together and out stays null.
        buffer->bytes = photo->photo->DecodeToMemory(e, d, &buffer->report.report);
        *out = buffer.release();
    });
}

velkor_error* velkor_photo_encode_file_report(const velkor_photo* photo, const velkor_decode_options* decode,
                                              const velkor_encode_options* encode, const char* path,
                                              velkor_report** report)
{
    // This form and the next differ in the name used for messages and in the report; EncodeFile
    // does the work of both.
    return EncodeFile("velkor_photo_encode_file_report", photo, decode, encode, path, report);
}

velkor_error* velkor_photo_encode_file(const velkor_photo* photo, const velkor_decode_options* decode,
                                       const velkor_encode_options* encode, const char* path)
{
    return EncodeFile("velkor_photo_encode_file", photo, decode, encode, path, nullptr);
}

velkor_error* velkor_photo_encode_to(const velkor_photo* photo, const velkor_decode_options* decode,
                                     const velkor_encode_options* encode, velkor_write_callback write, void* user,
                                     velkor_report** report)
{
    static const char* const F = "velkor_photo_encode_to";
    if (report) {
        *report = nullptr;
    }
    if (!photo) {
        return Null(F, "photo");
    }
    if (!write) {
        return Null(F, "write");
    }
    return Guard([&] {
        const P::DecodeOptions d = DecodeOptionsOf(F, decode);
        const P::EncodeOptions e = EncodeOptionsOf(F, encode);
        // Made before the first byte is written, so a lack of memory for the report cannot fail a
        // call whose output is already complete.
        auto r = std::make_unique<velkor_report>();
        r->report = photo->photo->DecodeTo(
            [&](const uint8_t* data, size_t size) {
                // A result other than 0 stops the encode by a throw through DecodeTo. Pieces
                // passed on earlier are already with the caller, who has to discard them when the
                // call fails.
                const int32_t result = write(user, data, size);
                if (result != 0) {
                    throw Error(Error::Code::Io, "The write callback stopped the encode (it returned " +
                                                     std::to_string(result) + ")");
                }
            },
            e, d);
        // Handed out after DecodeTo has returned, so a failed call leaves the report null and
        // frees the one made here.
        if (report) {
            *report = r.release();
        }
    });
}

velkor_error* velkor_picture_encode(const velkor_picture* picture, const velkor_encode_options* encode,
                                    velkor_pool* pool, velkor_buffer** out)
{
    static const char* const F = "velkor_picture_encode";
    if (!out) {
        return Null(F, "out");
    }
    *out = nullptr;
    if (!picture) {
        return Null(F, "picture");
    }
    return Guard([&] {
        const P::EncodeOptions e = EncodeOptionsOf(F, encode);
        auto buffer = std::make_unique<velkor_buffer>();
        std::vector<uint8_t>& bytes = buffer->bytes;
        // The encoder gives its output in pieces, which are appended in the order they come. A
        // null pool is passed on as null and is no error.
        P::EncodePicture(
            picture->picture, e, [&](const uint8_t* data, size_t size) { bytes.insert(bytes.end(), data, data + size); },
            pool ? &pool->pool : nullptr);
        // The report is copied from the picture, so it tells of the decode that made the picture
        // and stays valid after the picture is freed.
        buffer->report.report = picture->report.report;
        *out = buffer.release();
    });
}

const uint8_t* velkor_buffer_data(const velkor_buffer* buffer)
{
    // An empty buffer gives null, matching a size of 0 from velkor_buffer_size.
    return buffer && !buffer->bytes.empty() ? buffer->bytes.data() : nullptr;
}
size_t velkor_buffer_size(const velkor_buffer* buffer) { return buffer ? buffer->bytes.size() : 0; }
// Belongs to the buffer, like the report of a picture, and ends with velkor_buffer_free.
const velkor_report* velkor_buffer_report(const velkor_buffer* buffer) { return buffer ? &buffer->report : nullptr; }
void velkor_buffer_free(velkor_buffer* buffer) { delete buffer; }

} // extern "C"

/*
 * Checks a JavaScript options object key by key and fills the C API's decode and encode structs
 * from it. Both public readers begin with ReadCommon, which sets the library's defaults and then
 * stores the options both calls share; each adds its own afterwards. An undefined key gives its
 * fallback, and a wrong value leaves by a thrown TypeError or RangeError, so a partly filled
 * CallOptions is never returned. hdr has to be read before bitDepth, whose default and permitted
 * values depend on it.
 */
#include "options.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace VelkorNode {

namespace {

[[noreturn]] void ThrowType(Napi::Env env, const std::string& message)
{
    throw Napi::TypeError::New(env, message);
}

[[noreturn]] void ThrowRange(Napi::Env env, const std::string& message)
{
    throw Napi::RangeError::New(env, message);
}

constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
// Beyond 2^53 a double no longer holds every integer.
constexpr uint64_t kSafeInteger = 9007199254740991ull;

// An integer option in [min, max]; `fallback` when absent (undefined).
uint64_t ReadInteger(const Napi::Object& object, const char* key, const std::string& name, uint64_t min, uint64_t max,
                     uint64_t fallback)
{
    Napi::Value value = object.Get(key);
    if (value.IsUndefined()) {
        // Returned without a range check, so it may lie below `min`: maxPixels, track and the
        // sides of fit pass 0 with a minimum of 1 to mark an option not given. null is not
        // undefined and ends in the TypeError below.
        return fallback;
    }
    if (!value.IsNumber()) {
        ThrowType(object.Env(), name + " must be a number");
    }
    const double d = value.As<Napi::Number>().DoubleValue();
    // maxPixels passes the whole uint64_t range. Lowered to 2^53 - 1, the bound converts to double
    // exactly, the cast at the end stays in range and the message names the limit really applied.
    max = std::min(max, kSafeInteger);
    if (!std::isfinite(d) || d != std::floor(d) || d < double(min) || d > double(max)) {
        ThrowRange(object.Env(),
                   name + " must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return uint64_t(d);
}

bool ReadBoolean(const Napi::Object& object, const char* key, bool fallback)
{
    Napi::Value value = object.Get(key);
    if (value.IsUndefined()) {
        return fallback;
    }
    if (!value.IsBoolean()) {
        ThrowType(object.Env(), std::string(key) + " must be true or false");
    }
    return value.As<Napi::Boolean>().Value();
}

// A value of one of the library's name tables, by its name.
int32_t ReadName(const Napi::Object& object, const char* key, velkor_names table, const char* names, int32_t fallback)
{
    Napi::Value value = object.Get(key);
    if (value.IsUndefined()) {
        return fallback;
    }
    // A value that is no string gets -1 and so shares the error of an unknown name; 0 is a valid
    // result.
    const int32_t found = value.IsString() ? velkor_name_value(table, value.As<Napi::String>().Utf8Value().c_str()) : -1;
    if (found < 0) {
        ThrowType(object.Env(), std::string(key) + " must be " + names);
    }
    return found;
}

void ReadRegion(const Napi::Object& options, velkor_decode_options& decode)
{
    Napi::Value region = options.Get("region");
    if (region.IsUndefined() || region.IsNull()) {
        return;
    }
    if (!region.IsObject()) {
        ThrowType(options.Env(), "region must be an object { x, y, width, height }");
    }
    Napi::Object r = region.As<Napi::Object>();
    decode.has_region = 1;
    decode.region_x = uint32_t(ReadInteger(r, "x", "region.x", 0, kU32, 0));
    decode.region_y = uint32_t(ReadInteger(r, "y", "region.y", 0, kU32, 0));
    // A missing side would come back from ReadInteger as the fallback 0, so absence is caught
    // first. x and y may be left out and then start at 0.
    if (r.Get("width").IsUndefined() || r.Get("height").IsUndefined()) {
        ThrowType(options.Env(), "region must have a width and a height");
    }
    decode.region_width = uint32_t(ReadInteger(r, "width", "region.width", 1, kU32, 0));
    decode.region_height = uint32_t(ReadInteger(r, "height", "region.height", 1, kU32, 0));
}

// fit: W (a box of W x W) or { width, height } (either may be left out:
// no bound on that side).
void ReadFit(const Napi::Object& options, velkor_decode_options& decode)
{
    Napi::Value fit = options.Get("fit");
    if (fit.IsUndefined() || fit.IsNull()) {
        return;
    }
    if (fit.IsNumber()) {
        // Reads the same property again for its range check: fit: 300 sets both sides to 300,
        // while 0 or 1.5 is a RangeError.
        decode.fit_width = decode.fit_height = uint32_t(ReadInteger(options, "fit", "fit", 1, kU32, 0));
        return;
    }
    if (!fit.IsObject()) {
        ThrowType(options.Env(), "fit must be a number or an object { width, height }");
    }
    Napi::Object box = fit.As<Napi::Object>();
    decode.fit_width = uint32_t(ReadInteger(box, "width", "fit.width", 1, kU32, 0));
    decode.fit_height = uint32_t(ReadInteger(box, "height", "fit.height", 1, kU32, 0));
    // A given 0 has already been refused, so 0 here means a side left out: { width: 800 } gives
    // 800 and 0 and passes, {} does not.
    if (decode.fit_width == 0 && decode.fit_height == 0) {
        ThrowType(options.Env(), "fit must have a width or a height");
    }
}

// What decode() and convert() share.
CallOptions ReadCommon(const Napi::Object& options)
{
    Napi::Env env = options.Env();
    CallOptions o;
    // Both structs are initialised before any option is stored, since fields that no option
    // touches keep what these calls set.
    velkor_decode_options_init(&o.decode);
    velkor_encode_options_init(&o.encode);
    velkor_decode_options& d = o.decode;
    d.item_id = uint32_t(ReadInteger(options, "item", "item", 0, kU32, 0));
    d.threads = uint32_t(ReadInteger(options, "threads", "threads", 0, VELKOR_MAX_THREADS, 0));
    o.sharedPool = d.threads == 0;
    d.max_pixels = ReadInteger(options, "maxPixels", "maxPixels", 1, std::numeric_limits<uint64_t>::max(), 0);
    ReadRegion(options, d);
    ReadFit(options, d);
    // A frame of an image sequence's track (0 the first shown), of `track`
    // or the file's default one.
    if (!options.Get("frame").IsUndefined()) {
        // Frame 0 is a valid choice, so a flag and not the number tells that a frame was asked
        // for.
        d.has_frame = 1;
        d.frame = uint32_t(ReadInteger(options, "frame", "frame", 0, kU32, 0));
    }
    d.track_id = uint32_t(ReadInteger(options, "track", "track", 1, kU32, 0));
    // The option is positive and the field negative: absent counts as true and stores 0, false
    // stores 1.
    d.no_embedded_thumbnail = ReadBoolean(options, "embeddedThumbnail", true) ? 0 : 1;
    d.chroma = ReadName(options, "chroma", VELKOR_NAMES_CHROMA_UPSAMPLING, "'nearest', 'bilinear' or 'bicubic'",
                        VELKOR_CHROMA_NEAREST);
    o.encode.chroma = d.chroma;
    d.strict = ReadBoolean(options, "strict", false) ? 1 : 0;
    d.hdr = ReadBoolean(options, "hdr", false) ? 1 : 0;
    Napi::Value headroom = options.Get("headroom");
    if (!headroom.IsUndefined()) {
        // Tested before the value itself, so a headroom without hdr is refused even when it is in
        // range.
        if (!d.hdr) {
            ThrowType(env, "headroom is the display's for the HDR rendition: it needs hdr: true");
        }
        if (!headroom.IsNumber()) {
            ThrowType(env, "headroom must be a number");
        }
        d.headroom = headroom.As<Napi::Number>().DoubleValue();
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        if (!(d.headroom >= 0 && d.headroom <= 16)) {
            ThrowRange(env, "headroom must be from 0 to 16 stops");
        }
        d.has_headroom = 1;
    }
    return o;
}

// bitDepth: 8 or 16; `fallback` when absent.
int32_t ReadBitDepth(const Napi::Object& options, int32_t fallback)
{
    const uint64_t depth = ReadInteger(options, "bitDepth", "bitDepth", 8, 16, uint64_t(fallback));
    // ReadInteger has settled the type and the bounds, but lets 9 to 15 through.
    if (depth != 8 && depth != 16) {
        ThrowRange(options.Env(), "bitDepth must be 8 or 16");
    }
    return int32_t(depth);
}

} // namespace

CallOptions ReadDecodeOptions(const Napi::Object& options)
{
    CallOptions o = ReadCommon(options);
    // hdr moves the default to 16, so only a depth given explicitly can fail the next check.
    const int32_t depth = ReadBitDepth(options, o.decode.hdr ? 16 : 8);
    if (o.decode.hdr && depth != 16) {
        ThrowRange(options.Env(), "The HDR rendition has 16 bits per sample: bitDepth 16");
    }
    o.format = depth == 16 ? VELKOR_PIXEL_RGBA16 : VELKOR_PIXEL_RGBA8;
    return o;
}

CallOptions ReadConvertOptions(const Napi::Object& options)
{
    Napi::Env env = options.Env();
    CallOptions o = ReadCommon(options);
    velkor_encode_options& e = o.encode;
    Napi::Value format = options.Get("format");
    // A missing format, or one that is no string, matches neither name below and gets the same
    // TypeError: there is no default format.
    const std::string name = format.IsString() ? format.As<Napi::String>().Utf8Value() : std::string();
    if (name == "JPEG") {
        e.format = VELKOR_FORMAT_JPEG;
    } else if (name == "PNG") {
        e.format = VELKOR_FORMAT_PNG;
    } else {
        ThrowType(env, "format must be 'JPEG' or 'PNG'");
    }
    double quality = 0.92;
    Napi::Value q = options.Get("quality");
    if (!q.IsUndefined()) {
        if (!q.IsNumber()) {
            ThrowType(env, "quality must be a number");
        }
        quality = q.As<Napi::Number>().DoubleValue();
        // A fraction, not a percentage: 0.5 becomes 50 below, and 0.004 is floored to 0 and then
        // raised to 1.
        if (!(quality >= 0 && quality <= 1)) {
            ThrowRange(env, "quality must be from 0 to 1");
        }
    }
    // As heic-convert hands it to its encoder (Math.floor(quality * 100)), at least 1.
    e.quality = std::max(1, int(std::floor(quality * 100)));
    // The fallback is the level velkor_encode_options_init set, so without pngLevel it stays as it
    // was.
    e.png_level = int32_t(ReadInteger(options, "pngLevel", "pngLevel", 0, 9, uint64_t(e.png_level)));
    e.metadata = ReadBoolean(options, "metadata", true) ? 1 : 0;
    e.no_gain_map = ReadBoolean(options, "keepGainMap", true) ? 0 : 1;
    const bool png = e.format == VELKOR_FORMAT_PNG;
    // The default is 16 only for an HDR PNG. An HDR JPEG gets 8 here and meets the format check
    // first, so its error speaks of the format and not of the depth.
    const int32_t depth = ReadBitDepth(options, png && o.decode.hdr ? 16 : 8);
    if (o.decode.hdr && !png) {
        ThrowType(env, "The HDR rendition is written as PNG: format 'PNG' (a JPEG keeps the gain map instead)");
    }
    if (o.decode.hdr && depth != 16) {
        ThrowRange(env, "The HDR rendition has 16 bits per sample: bitDepth 16");
    }
    if (!png && depth != 8) {
        ThrowRange(env, "A JPEG has 8 bits per sample: bitDepth 8");
    }
    // PNG: 8 bits unless 16 are asked, as heic-convert writes them.
    e.png_bit_depth = png ? depth : 0;
    return o;
}

} // namespace VelkorNode

/*
 * Turns an opened photo into the JavaScript description of its images and tracks, in two steps.
 * ReadFacts queries the photo library and gathers plain C++ data without touching a JavaScript
 * value, so OpenWorker can call it from Run, off the main thread. FactsObject then needs an Env
 * and builds the result from that data in OpenWorker's Result. Both take a brief flag, which must
 * be the same for the two calls: brief keeps to the top-level images and a few of their fields,
 * while the full form adds metadata, gain maps, thumbnails, auxiliary images, tracks and warnings.
 * An image, track or metadata block that cannot be read becomes a warning and the rest is still
 * described.
 */
#include "info.h"

#include <cstring>
#include <string>

#include "results.h"

namespace VelkorNode {

namespace {

// Indexed directly by velkor_metadata_kind in HasMetadata, so the order here must follow the
// values of that enum, and a new kind needs its name added before it is asked for.
const char* kMetadataNames[] = {"Exif", "XMP", "ICC profile"};

// Whether the image has that metadata; one that cannot be read is there,
// and said so.
bool HasMetadata(const velkor_photo* photo, uint32_t item, velkor_metadata_kind kind, FileFacts& facts)
{
    // Only the size decides the answer. The data pointer is there because the call asks for it,
    // and the bytes are not looked at.
    const uint8_t* data = nullptr;
    size_t size = 0;
    velkor_error* error = velkor_photo_metadata(photo, item, kind, &data, &size);
    if (error) {
        facts.warnings.push_back(std::string(kMetadataNames[kind]) + " of item " + std::to_string(item) +
                                 " cannot be read: " + MessageOf(error));
        // A block that fails to read still counts as present, so the caller sees true together
        // with the warning rather than a false that would hide it.
        return true;
    }
    return size != 0;
}

// Lets a name lookup without a result become a JavaScript null instead of handing a null pointer
// to String::New.
Napi::Value OrNull(Napi::Env env, const char* text)
{
    return text ? Napi::Value(Napi::String::New(env, text)) : env.Null();
}

Napi::Array Numbers(Napi::Env env, const double* values, size_t count)
{
    Napi::Array array = Napi::Array::New(env, count);
    for (size_t i = 0; i < count; ++i) {
        array.Set(uint32_t(i), Napi::Number::New(env, values[i]));
    }
    return array;
}

// null, or { kind, item, width, height, usable, headroom | problem, apple | iso }.
Napi::Value GainMapObject(Napi::Env env, const velkor_gain_map& g)
{
    // The other fields are read only past this point, so a gain map whose kind was reset to NONE
    // after a failed read also ends up as null.
    if (g.kind == VELKOR_GAIN_MAP_NONE) {
        return env.Null();
    }
    Napi::Object o = Napi::Object::New(env);
    o.Set("kind", OrNull(env, velkor_name(VELKOR_NAMES_GAIN_MAP_KIND, g.kind)));
    o.Set("item", Napi::Number::New(env, g.item_id));
    o.Set("width", Napi::Number::New(env, g.width));
    o.Set("height", Napi::Number::New(env, g.height));
    o.Set("usable", Napi::Boolean::New(env, g.usable != 0));
    // Exactly one of the two is set: headroom when the map is usable, otherwise problem with the
    // reason. A script can test usable first and then rely on the matching field.
    if (g.usable) {
        o.Set("headroom", Napi::Number::New(env, g.headroom));
    } else {
        o.Set("problem", Napi::String::New(env, g.problem));
    }
    // Every kind other than NONE and APPLE takes the else branch and is described through the ISO
    // fields.
    if (g.kind == VELKOR_GAIN_MAP_APPLE) {
        Napi::Object apple = Napi::Object::New(env);
        apple.Set("version", Napi::String::New(env, g.apple_version));
        apple.Set("makerNote33", g.has_maker_note_33 ? Napi::Value(Napi::Number::New(env, g.maker_note_33)) : env.Null());
        apple.Set("makerNote48", g.has_maker_note_48 ? Napi::Value(Napi::Number::New(env, g.maker_note_48)) : env.Null());
        o.Set("apple", apple);
    } else {
        // The per-channel arrays come out with three numbers for a multi-channel map and a single
        // number otherwise, so the entries beyond the first are not shown when they do not apply.
        const size_t channels = g.multi_channel ? 3 : 1;
        Napi::Object iso = Napi::Object::New(env);
        iso.Set("tmapItem", Napi::Number::New(env, g.tmap_item_id));
        iso.Set("minimumVersion", Napi::Number::New(env, g.minimum_version));
        iso.Set("writerVersion", Napi::Number::New(env, g.writer_version));
        iso.Set("multiChannel", Napi::Boolean::New(env, g.multi_channel != 0));
        iso.Set("useBaseColourSpace", Napi::Boolean::New(env, g.use_base_colour_space != 0));
        iso.Set("backwardDirection", Napi::Boolean::New(env, g.backward_direction != 0));
        iso.Set("baseHdrHeadroom", Napi::Number::New(env, g.base_hdr_headroom));
        iso.Set("alternateHdrHeadroom", Napi::Number::New(env, g.alternate_hdr_headroom));
        iso.Set("gainMapMin", Numbers(env, g.gain_map_min, channels));
        iso.Set("gainMapMax", Numbers(env, g.gain_map_max, channels));
        iso.Set("gamma", Numbers(env, g.gamma, channels));
        iso.Set("baseOffset", Numbers(env, g.base_offset, channels));
        iso.Set("alternateOffset", Numbers(env, g.alternate_offset, channels));
        o.Set("iso", iso);
    }
    return o;
}

// For fixed-size character fields that may be filled to the last byte without a terminating zero:
// strnlen stops at the first zero or at size. A 4-byte field holding "pict" gives four characters,
// and one starting with a zero gives an empty string.
std::string Text(const char* chars, size_t size) { return std::string(chars, strnlen(chars, size)); }

// A track: { track, handler, codec, width, height, frames, timescale,
// duration (seconds), rate (frames a second), bitDepth, chroma, default,
// decodable, reason }.
Napi::Object TrackObject(Napi::Env env, const velkor_track_info& t)
{
    Napi::Object o = Napi::Object::New(env);
    o.Set("track", Napi::Number::New(env, t.track_id));
    o.Set("handler", Napi::String::New(env, Text(t.handler, sizeof t.handler)));
    o.Set("codec", Napi::String::New(env, Text(t.codec, sizeof t.codec)));
    o.Set("width", Napi::Number::New(env, t.width));
    o.Set("height", Napi::Number::New(env, t.height));
    o.Set("frames", Napi::Number::New(env, t.frame_count));
    o.Set("timescale", Napi::Number::New(env, t.timescale));
    // The cast comes before the division to keep the fraction: 1500 units at a timescale of 600
    // give 2.5 seconds, not 2. A timescale of 0 gives 0 instead of dividing by it.
    o.Set("duration", Napi::Number::New(env, t.timescale ? double(t.duration) / t.timescale : 0));
    // A rate of 30000 over 1001 comes out as about 29.97. A zero denominator means there is no
    // rate to give, hence null.
    o.Set("rate", t.rate_den ? Napi::Value(Napi::Number::New(env, double(t.rate_num) / double(t.rate_den))) : env.Null());
    o.Set("bitDepth", t.bit_depth ? Napi::Value(Napi::Number::New(env, t.bit_depth)) : env.Null());
    o.Set("chroma", t.chroma == VELKOR_CHROMA_UNKNOWN ? env.Null()
                                                      : OrNull(env, velkor_name(VELKOR_NAMES_CHROMA, t.chroma)));
    o.Set("default", Napi::Boolean::New(env, t.is_default != 0));
    o.Set("decodable", Napi::Boolean::New(env, t.decodable != 0));
    if (!t.decodable) {
        // The field is a string whenever decodable is false, empty if the track came without a
        // reason.
        o.Set("reason", Napi::String::New(env, t.not_decodable_reason ? t.not_decodable_reason : ""));
    }
    return o;
}

// What every image of info() says of itself.
Napi::Object ImageObject(Napi::Env env, const velkor_image_info& i)
{
    // Shared by top-level images, thumbnails and auxiliary images; FactsObject adds what only one
    // of these has. Unknown values (an empty codec, a bit depth of 0, an unknown chroma) become
    // null, so that a script cannot take them for real ones.
    Napi::Object o = Napi::Object::New(env);
    o.Set("item", Napi::Number::New(env, i.item_id));
    o.Set("type", Napi::String::New(env, i.item_type));
    o.Set("width", Napi::Number::New(env, i.width));
    o.Set("height", Napi::Number::New(env, i.height));
    const std::string codec = Text(i.codec, sizeof i.codec);
    o.Set("codec", codec.empty() ? env.Null() : Napi::Value(Napi::String::New(env, codec)));
    o.Set("bitDepth", i.bit_depth ? Napi::Value(Napi::Number::New(env, i.bit_depth)) : env.Null());
    o.Set("chroma", i.chroma == VELKOR_CHROMA_UNKNOWN ? env.Null()
                                                      : OrNull(env, velkor_name(VELKOR_NAMES_CHROMA, i.chroma)));
    o.Set("decodable", Napi::Boolean::New(env, i.decodable != 0));
    if (!i.decodable) {
        o.Set("reason", Napi::String::New(env, i.not_decodable_reason));
    }
    return o;
}

} // namespace

FileFacts ReadFacts(const velkor_photo* photo, bool brief)
{
    FileFacts facts;
    facts.primary = velkor_photo_primary_item(photo);
    const size_t count = velkor_photo_image_count(photo);
    // Here k is the library's index. It can run ahead of the position in facts.images, since
    // images that fail or are skipped are not added.
    for (size_t k = 0; k < count; ++k) {
        ImageFacts image;
        image.info.size = sizeof image.info;
        // What cannot be described is a warning: info() goes on.
        if (velkor_error* error = velkor_photo_image_info(photo, k, &image.info)) {
            facts.warnings.push_back("Image " + std::to_string(k) + " cannot be described: " + MessageOf(error));
            continue;
        }
        const velkor_image_info& i = image.info;
        if (i.role == VELKOR_IMAGE_TOP_LEVEL) {
            std::memset(&image.gainMap, 0, sizeof image.gainMap);
            image.gainMap.size = sizeof image.gainMap;
            if (!brief) {
                image.exif = HasMetadata(photo, i.item_id, VELKOR_METADATA_EXIF, facts);
                image.xmp = HasMetadata(photo, i.item_id, VELKOR_METADATA_XMP, facts);
                image.icc = HasMetadata(photo, i.item_id, VELKOR_METADATA_ICC, facts);
                if (velkor_error* error = velkor_photo_gain_map(photo, i.item_id, &image.gainMap)) {
                    facts.warnings.push_back("The gain map of item " + std::to_string(i.item_id) +
                                             " cannot be read: " + MessageOf(error));
                    // Whatever the failed call left in the struct is disregarded: with this kind
                    // GainMapObject returns null.
                    image.gainMap.kind = VELKOR_GAIN_MAP_NONE;
                }
            }
        } else {
            if (brief) {
                continue;
            }
            // Links a thumbnail or auxiliary image to its master among the images gathered so far,
            // so the master has to come earlier in the library's order. What is stored is the
            // position this image gets from the push_back below, an index that stays valid as the
            // list grows. If image 0 is the master, image 1 failed and image 2 is its thumbnail,
            // the stored index is 1, not 2.
            for (ImageFacts& master : facts.images) {
                if (master.info.item_id == i.master_item_id && master.info.role == VELKOR_IMAGE_TOP_LEVEL) {
                    (i.role == VELKOR_IMAGE_THUMBNAIL ? master.thumbnails : master.auxiliary)
                        .push_back(facts.images.size());
                }
            }
        }
        facts.images.push_back(image);
    }
    // A brief read does not ask for tracks at all.
    const size_t tracks = brief ? 0 : velkor_photo_track_count(photo);
    for (size_t k = 0; k < tracks; ++k) {
        velkor_track_info track;
        std::memset(&track, 0, sizeof track);
        track.size = sizeof track;
        if (velkor_error* error = velkor_photo_track_info(photo, k, &track)) {
            facts.warnings.push_back("Track " + std::to_string(k) + " cannot be described: " + MessageOf(error));
            continue;
        }
        facts.tracks.push_back(track);
    }
    return facts;
}

Napi::Object FactsObject(Napi::Env env, const FileFacts& facts, bool brief)
{
    Napi::Array list = Napi::Array::New(env);
    // Counts the images written, separately from the position in facts.images: for a top-level
    // image, its thumbnail and another top-level image, the array gets indices 0 and 1 without a
    // hole.
    uint32_t n = 0;
    for (const ImageFacts& image : facts.images) {
        const velkor_image_info& i = image.info;
        // Thumbnails and auxiliary images are reached only through the index lists of their
        // master, so they are not listed a second time at the top.
        if (i.role != VELKOR_IMAGE_TOP_LEVEL) {
            continue;
        }
        Napi::Object o;
        if (brief) {
            o = Napi::Object::New(env);
            o.Set("item", Napi::Number::New(env, i.item_id));
            o.Set("width", Napi::Number::New(env, i.width));
            o.Set("height", Napi::Number::New(env, i.height));
        } else {
            o = ImageObject(env, i);
        }
        o.Set("primary", Napi::Boolean::New(env, i.primary != 0));
        if (!brief) {
            o.Set("hasAlpha", Napi::Boolean::New(env, i.has_alpha != 0));
            o.Set("premultipliedAlpha", Napi::Boolean::New(env, i.premultiplied_alpha != 0));
            Napi::Object colour = Napi::Object::New(env);
            colour.Set("primaries", Napi::Number::New(env, i.colour_primaries));
            colour.Set("transfer", Napi::Number::New(env, i.transfer_characteristics));
            colour.Set("matrix", Napi::Number::New(env, i.matrix_coefficients));
            colour.Set("fullRange", Napi::Boolean::New(env, i.full_range != 0));
            colour.Set("icc", Napi::Boolean::New(env, image.icc));
            o.Set("colour", colour);
            o.Set("exif", Napi::Boolean::New(env, image.exif));
            o.Set("xmp", Napi::Boolean::New(env, image.xmp));
            o.Set("gainMap", GainMapObject(env, image.gainMap));
            Napi::Array thumbnails = Napi::Array::New(env, image.thumbnails.size());
            for (size_t k = 0; k < image.thumbnails.size(); ++k) {
                thumbnails.Set(uint32_t(k), ImageObject(env, facts.images[image.thumbnails[k]].info));
            }
            o.Set("thumbnails", thumbnails);
            Napi::Array auxiliary = Napi::Array::New(env, image.auxiliary.size());
            for (size_t k = 0; k < image.auxiliary.size(); ++k) {
                const velkor_image_info& a = facts.images[image.auxiliary[k]].info;
                Napi::Object aux = ImageObject(env, a);
                // "alpha", "depth" or "other".
                const char* kind = velkor_name(VELKOR_NAMES_AUXILIARY_KIND, a.auxiliary_kind);
                // The kind is always a string: both an image marked as having no auxiliary kind
                // and a kind without a name are given as "other".
                aux.Set("kind", Napi::String::New(env, a.auxiliary_kind == VELKOR_AUX_NONE || !kind ? "other" : kind));
                aux.Set("urn", Napi::String::New(env, a.auxiliary_type));
                auxiliary.Set(uint32_t(k), aux);
            }
            o.Set("auxiliary", auxiliary);
        }
        list.Set(n++, o);
    }
    Napi::Object result = Napi::Object::New(env);
    result.Set("primary", Napi::Number::New(env, facts.primary));
    result.Set("images", list);
    // Brief results have neither key, so warnings gathered by a brief ReadFacts are not passed on
    // to the script.
    if (!brief) {
        Napi::Array tracks = Napi::Array::New(env, facts.tracks.size());
        for (size_t k = 0; k < facts.tracks.size(); ++k) {
            tracks.Set(uint32_t(k), TrackObject(env, facts.tracks[k]));
        }
        result.Set("tracks", tracks);
        result.Set("warnings", Strings(env, facts.warnings));
    }
    return result;
}

} // namespace VelkorNode

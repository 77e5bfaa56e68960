// The C API over the C++ API: every entry point catches everything, and a
// failure becomes a velkor_error carrying the Error's message (the line the
// velkor tool prints after "velkor: ").

#include "velkor/photo.h"

#include <cstring>
#include <memory>
#include <new>

#include "photo_internal.h"

// Allocated by MakeError and owned by the caller until velkor_error_free, except for
// g_outOfMemory, which is shared.
struct velkor_error {
    velkor_error_code code;
    std::string message;
};

// A handle is released to the caller only after the open call has filled photo, so the functions
// below dereference it without a check.
struct velkor_photo {
    std::unique_ptr<Velkor::Photo::Photo> photo;
};

struct velkor_picture {
    Velkor::Photo::Picture picture;
};

namespace {

using Velkor::Photo::Error;

// Kept for an error that could not itself be allocated.
velkor_error g_outOfMemory{VELKOR_ERROR_OUT_OF_MEMORY, std::string()};

// Never returns null, so a failure cannot be taken for success: if the allocation or the message
// copy throws, the shared error is returned and the original code is lost.
velkor_error* MakeError(velkor_error_code code, const char* message) noexcept
{
    try {
        return new velkor_error{code, message};
    } catch (...) {
        return &g_outOfMemory;
    }
}

velkor_error_code CodeOf(Error::Code code)
{
    switch (code) {
    case Error::Code::InvalidArgument: return VELKOR_ERROR_INVALID_ARGUMENT;
    case Error::Code::Io: return VELKOR_ERROR_IO;
    case Error::Code::Unsupported: return VELKOR_ERROR_UNSUPPORTED;
    // Codes without a case of their own are reported as a bad file.
    default: return VELKOR_ERROR_BAD_FILE;
    }
}

// Runs f, turning whatever it throws into an error.
template <class F>
velkor_error* Guard(const F& f) noexcept
{
    try {
        f();
        return nullptr;
    } catch (const Error& e) {
        return MakeError(CodeOf(e.GetCode()), e.what());
    } catch (const std::bad_alloc&) {
        return MakeError(VELKOR_ERROR_OUT_OF_MEMORY, "Out of memory");
    } catch (...) {
        // The helper runs inside the handler, while the caught exception is still current, and the
        // handlers below map what it throws. They are needed because an exception leaving this
        // noexcept function would end the process.
        try {
            Velkor::Photo::detail::RethrowAsError();
        } catch (const Error& e) {
            return MakeError(CodeOf(e.GetCode()), e.what());
        } catch (const std::bad_alloc&) {
            return MakeError(VELKOR_ERROR_OUT_OF_MEMORY, "Out of memory");
        } catch (...) {
        }
        return MakeError(VELKOR_ERROR_BAD_FILE, "Unknown failure");
    }
}

velkor_error* Null(const char* what) noexcept
{
    return MakeError(VELKOR_ERROR_INVALID_ARGUMENT, (std::string(what) + " is NULL").c_str());
}

// The fields of `options` that its size covers, over the defaults.
velkor_decode_options Complete(const velkor_decode_options* options)
{
    // Defaults go in first, so fields beyond the caller's size keep them when the prefix is copied
    // over.
    velkor_decode_options o;
    velkor_decode_options_init(&o);
    if (options) {
        // The lower bound makes sure the size field itself was counted, the upper one keeps the
        // copy inside o. A larger struct is refused, not truncated.
        if (options->size < sizeof(size_t) || options->size > sizeof o) {
            throw Error(Error::Code::InvalidArgument,
                        "velkor_decode_options.size must be set (to sizeof(velkor_decode_options))");
        }
        std::memcpy(&o, options, options->size);
    }
    return o;
}

} // namespace

extern "C" {

// The text belongs to the error and must not be used after velkor_error_free. The shared error's
// own message is empty, hence the literal.
const char* velkor_error_message(const velkor_error* error)
{
    if (!error) {
        return "";
    }
    return error == &g_outOfMemory ? "Out of memory" : error->message.c_str();
}

// Null, which means success elsewhere, gives INVALID_ARGUMENT here, so success has to be told from
// the pointer.
velkor_error_code velkor_error_get_code(const velkor_error* error)
{
    return error ? error->code : VELKOR_ERROR_INVALID_ARGUMENT;
}

void velkor_error_free(velkor_error* error)
{
    // The shared error has static storage and must not be deleted.
    if (error != &g_outOfMemory) {
        delete error;
    }
}

const char* velkor_version(void) { return Velkor::Photo::Version(); }

velkor_error* velkor_load_decoders(void)
{
    return Guard([] { Velkor::Photo::LoadDecoders(); });
}

velkor_error* velkor_photo_open_memory(const void* data, size_t size, velkor_photo** out)
{
    if (!out) {
        return Null("out");
    }
    *out = nullptr;
    // Null with size 0 is an empty buffer and goes on to OpenMemory.
    if (!data && size != 0) {
        return Null("data");
    }
    // The unique_ptr owns the handle until the last step, so a throw from OpenMemory frees it and
    // *out stays null.
    return Guard([&] {
        auto photo = std::make_unique<velkor_photo>();
        photo->photo = Velkor::Photo::Photo::OpenMemory(data, size);
        *out = photo.release();
    });
}

velkor_error* velkor_photo_open_file(const char* path, velkor_photo** out)
{
    if (!out) {
        return Null("out");
    }
    *out = nullptr;
    if (!path) {
        return Null("path");
    }
    return Guard([&] {
        auto photo = std::make_unique<velkor_photo>();
        photo->photo = Velkor::Photo::Photo::OpenFile(path);
        *out = photo.release();
    });
}

void velkor_photo_close(velkor_photo* photo) { delete photo; }

uint32_t velkor_photo_primary_item(const velkor_photo* photo)
{
    return photo ? photo->photo->PrimaryItemId() : 0;
}

size_t velkor_photo_image_count(const velkor_photo* photo)
{
    if (!photo) {
        return 0;
    }
    size_t count = 0;
    // A failure leaves count at 0 and its error is dropped, so 0 can mean a null photo, a failure
    // or no images.
    velkor_error* error = Guard([&] { count = photo->photo->Images().size(); });
    velkor_error_free(error);
    return count;
}

velkor_error* velkor_photo_image_info(const velkor_photo* photo, size_t index, velkor_image_info* out)
{
    if (!photo) {
        return Null("photo");
    }
    if (!out) {
        return Null("out");
    }
    return Guard([&] {
        const std::vector<Velkor::Photo::ImageInfo>& images = photo->photo->Images();
        if (index >= images.size()) {
            throw Error(Error::Code::InvalidArgument, "The file has " + std::to_string(images.size()) +
                                                          " images; there is no image " + std::to_string(index));
        }
        const Velkor::Photo::ImageInfo& i = images[index];
        // Filled in a local and copied out last, so *out is unchanged on failure.
        velkor_image_info info{};
        info.item_id = i.itemId;
        // A four-character type such as hvc1 fills all four bytes without a terminator, so the
        // fifth is set by hand; shorter types are padded with zeros.
        std::strncpy(info.item_type, i.itemType.c_str(), 4);
        info.item_type[4] = 0;
        // Converted by number, so the C enumerators must keep the values of the C++ ones;
        // auxiliary_kind below relies on the same.
        info.role = velkor_image_role(int(i.role));
        info.primary = i.primary ? 1 : 0;
        info.width = i.width;
        info.height = i.height;
        info.master_item_id = i.masterItemId;
        info.auxiliary_kind = velkor_auxiliary_kind(int(i.auxiliaryKind));
        info.has_alpha = i.hasAlpha ? 1 : 0;
        info.premultiplied_alpha = i.premultipliedAlpha ? 1 : 0;
        info.bit_depth = i.bitDepth;
        info.decodable = i.decodable ? 1 : 0;
        *out = info;
    });
}

void velkor_decode_options_init(velkor_decode_options* options)
{
    if (!options) {
        return;
    }
    // Zero is the default for the rest: no region, transforms applied, and the C++ pixel limit.
    std::memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->chroma = VELKOR_CHROMA_NEAREST;
}

velkor_error* velkor_photo_decode_rgba8(velkor_photo* photo, const velkor_decode_options* options,
                                        velkor_picture** out)
{
    if (!out) {
        return Null("out");
    }
    *out = nullptr;
    if (!photo) {
        return Null("photo");
    }
    return Guard([&] {
        const velkor_decode_options o = Complete(options);
        Velkor::Photo::DecodeOptions d;
        d.itemId = o.item_id;
        d.threads = o.threads;
        d.hasRegion = o.has_region != 0;
        d.region = Velkor::Photo::Region{o.region_x, o.region_y, o.region_width, o.region_height};
        // 0 keeps the limit DecodeOptions starts with; it does not mean a limit of no pixels.
        if (o.max_pixels != 0) {
            d.maxPixels = o.max_pixels;
        }
        // Named cases rather than a cast, so a number outside the enum coming from C is refused as
        // an invalid argument.
        switch (o.chroma) {
        case VELKOR_CHROMA_NEAREST: d.chroma = Velkor::Photo::ChromaUpsampling::Nearest; break;
        case VELKOR_CHROMA_BILINEAR: d.chroma = Velkor::Photo::ChromaUpsampling::Bilinear; break;
        case VELKOR_CHROMA_BICUBIC: d.chroma = Velkor::Photo::ChromaUpsampling::Bicubic; break;
        default: throw Error(Error::Code::InvalidArgument, "Unknown chroma upsampling " + std::to_string(int(o.chroma)));
        }
        d.applyTransforms = o.no_transform == 0;
        auto picture = std::make_unique<velkor_picture>();
        picture->picture = photo->photo->Decode(Velkor::Photo::PixelFormat::Rgba8, d);
        *out = picture.release();
    });
}

// A null picture reads as 0 by 0 with stride 0, null data and no damage.
uint32_t velkor_picture_width(const velkor_picture* picture) { return picture ? picture->picture.Width() : 0; }
uint32_t velkor_picture_height(const velkor_picture* picture) { return picture ? picture->picture.Height() : 0; }
size_t velkor_picture_stride(const velkor_picture* picture) { return picture ? picture->picture.Stride(0) : 0; }
const uint8_t* velkor_picture_data(const velkor_picture* picture)
{
    return picture ? picture->picture.Data(0) : nullptr;
}
int velkor_picture_damaged(const velkor_picture* picture) { return picture && picture->picture.Damaged() ? 1 : 0; }
void velkor_picture_free(velkor_picture* picture) { delete picture; }

} // extern "C"

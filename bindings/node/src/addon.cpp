// The native side of the velkor package: each entry point reads its
// arguments on the main thread, queues the work on libuv's thread pool and
// returns a Promise (see index.js for the public API over these).
//   decode(bytes, options)          -> { width, height, data: Uint8ClampedArray } (RGBA, 8 bits)
//   convert(bytes, options)         -> Buffer (JPEG or PNG file)
//   info(bytes)                     -> { primary, images: [...] }
//   open(bytes)                     -> { handle, images: [...] } (top-level images)
//   decodeItem(handle, options), convertItem(handle, options), close(handle)
//   version                         -> the photo library's version

#include <napi.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "workers.h"

namespace VelkorNode {

namespace {

using Velkor::Photo::ImageInfo;
using Velkor::Photo::Photo;
using Velkor::Photo::Picture;

// ---------------------------------------------------------------- handles

// An opened file held by decode.all()'s images; decodes running from it
// hold the Photo too, so closing the handle frees it once they end.
struct PhotoHandle {
    std::shared_ptr<const Photo> photo;
};

constexpr napi_type_tag PHOTO_HANDLE_TAG = {0x9f3c2a61d04b4e17ull, 0xb85e0c7a3d2941f6ull};

Napi::Value WrapHandle(Napi::Env env, std::shared_ptr<const Photo> photo)
{
    auto handle = std::make_unique<PhotoHandle>(PhotoHandle{std::move(photo)});
    Napi::External<PhotoHandle> external =
        Napi::External<PhotoHandle>::New(env, handle.get(), [](Napi::Env, PhotoHandle* h) { delete h; });
    handle.release();
    external.TypeTag(&PHOTO_HANDLE_TAG);
    return external;
}

PhotoHandle& UnwrapHandle(const Napi::Value& value)
{
    if (!value.IsExternal() || !value.As<Napi::External<PhotoHandle>>().CheckTypeTag(&PHOTO_HANDLE_TAG)) {
        throw Napi::TypeError::New(value.Env(), "not an image of decode.all()");
    }
    return *value.As<Napi::External<PhotoHandle>>().Data();
}

std::shared_ptr<const Photo> OpenedPhoto(const Napi::Value& value)
{
    PhotoHandle& handle = UnwrapHandle(value);
    if (!handle.photo) {
        throw Napi::Error::New(value.Env(), "The images were disposed of");
    }
    return handle.photo;
}

Napi::Object OptionsArgument(const Napi::CallbackInfo& info, size_t index)
{
    if (info.Length() <= index || info[index].IsUndefined()) {
        return Napi::Object::New(info.Env());
    }
    if (!info[index].IsObject()) {
        throw Napi::TypeError::New(info.Env(), "options must be an object");
    }
    return info[index].As<Napi::Object>();
}

// ---------------------------------------------------------------- results

// { width, height, data }: data a Uint8ClampedArray over the picture's own
// samples when its rows are packed (no copy), else over a packed copy.
Napi::Value PictureResult(Napi::Env env, Picture&& decoded)
{
    auto picture = std::make_unique<Picture>(std::move(decoded));
    const uint32_t width = picture->Width(), height = picture->Height();
    const size_t row = size_t(width) * 4, size = row * height;
    Napi::ArrayBuffer buffer;
    if (picture->Stride() == row) {
        buffer = Napi::ArrayBuffer::New(env, picture->Data(), size, [](Napi::Env, void*, Picture* p) { delete p; },
                                        picture.get());
        picture.release();
    } else {
        buffer = Napi::ArrayBuffer::New(env, size);
        uint8_t* out = static_cast<uint8_t*>(buffer.Data());
        for (uint32_t y = 0; y < height; ++y) {
            std::memcpy(out + y * row, picture->Data() + y * picture->Stride(), row);
        }
    }
    Napi::Object result = Napi::Object::New(env);
    result.Set("width", Napi::Number::New(env, width));
    result.Set("height", Napi::Number::New(env, height));
    result.Set("data", Napi::TypedArrayOf<uint8_t>::New(env, size, buffer, 0, napi_uint8_clamped_array));
    return result;
}

Napi::Value BytesResult(Napi::Env env, std::vector<uint8_t>&& bytes)
{
    auto owned = std::make_unique<std::vector<uint8_t>>(std::move(bytes));
    if (owned->empty()) {
        return Napi::Buffer<uint8_t>::New(env, 0);
    }
    Napi::Buffer<uint8_t> buffer = Napi::Buffer<uint8_t>::New(
        env, owned->data(), owned->size(), [](Napi::Env, uint8_t*, std::vector<uint8_t>* v) { delete v; },
        owned.get());
    owned.release();
    return buffer;
}

// The library's names; none for an unknown chroma.
const char* ChromaName(Velkor::Photo::Chroma chroma)
{
    return chroma == Velkor::Photo::Chroma::Unknown ? nullptr : Velkor::Photo::Name(chroma);
}

// "alpha", "depth" or "other".
const char* AuxiliaryName(Velkor::Photo::AuxiliaryKind kind)
{
    return kind == Velkor::Photo::AuxiliaryKind::None ? "other" : Velkor::Photo::Name(kind);
}

// What every image of info() and decode.all() says of itself.
Napi::Object ImageObject(Napi::Env env, const ImageInfo& image)
{
    Napi::Object o = Napi::Object::New(env);
    o.Set("item", Napi::Number::New(env, image.itemId));
    o.Set("type", Napi::String::New(env, image.itemType));
    o.Set("width", Napi::Number::New(env, image.width));
    o.Set("height", Napi::Number::New(env, image.height));
    o.Set("bitDepth", image.bitDepth ? Napi::Value(Napi::Number::New(env, image.bitDepth)) : env.Null());
    const char* chroma = ChromaName(image.chroma);
    o.Set("chroma", chroma ? Napi::Value(Napi::String::New(env, chroma)) : env.Null());
    o.Set("decodable", Napi::Boolean::New(env, image.decodable));
    if (!image.decodable) {
        o.Set("reason", Napi::String::New(env, image.notDecodableReason));
    }
    return o;
}

// ---------------------------------------------------------------- the work

std::shared_ptr<const Photo> Open(std::vector<uint8_t>&& bytes)
{
    return std::shared_ptr<const Photo>(Photo::OpenMemory(std::move(bytes)));
}

// Decodes to RGBA: from the bytes of a file, or from an opened one.
class DecodeWorker : public PromiseWorker {
public:
    DecodeWorker(Napi::Env env, std::vector<uint8_t>&& bytes, std::shared_ptr<const Photo> photo,
                 const Velkor::Photo::DecodeOptions& options)
        : PromiseWorker(env), m_bytes(std::move(bytes)), m_photo(std::move(photo)), m_options(options)
    {
    }

private:
    void Run() override
    {
        std::shared_ptr<const Photo> photo = m_photo ? std::move(m_photo) : Open(std::move(m_bytes));
        m_picture = photo->Decode(Velkor::Photo::PixelFormat::Rgba8, m_options);
    }
    Napi::Value Result(Napi::Env env) override { return PictureResult(env, std::move(m_picture)); }

    std::vector<uint8_t> m_bytes;
    std::shared_ptr<const Photo> m_photo;
    Velkor::Photo::DecodeOptions m_options;
    Picture m_picture;
};

// Decodes and encodes as a JPEG or PNG file in memory.
class ConvertWorker : public PromiseWorker {
public:
    ConvertWorker(Napi::Env env, std::vector<uint8_t>&& bytes, std::shared_ptr<const Photo> photo,
                  const Velkor::Photo::EncodeOptions& encode, const Velkor::Photo::DecodeOptions& options)
        : PromiseWorker(env), m_bytes(std::move(bytes)), m_photo(std::move(photo)), m_encode(encode),
          m_options(options)
    {
    }

private:
    void Run() override
    {
        std::shared_ptr<const Photo> photo = m_photo ? std::move(m_photo) : Open(std::move(m_bytes));
        m_file = photo->DecodeToMemory(m_encode, m_options);
    }
    Napi::Value Result(Napi::Env env) override { return BytesResult(env, std::move(m_file)); }

    std::vector<uint8_t> m_bytes;
    std::shared_ptr<const Photo> m_photo;
    Velkor::Photo::EncodeOptions m_encode;
    Velkor::Photo::DecodeOptions m_options;
    std::vector<uint8_t> m_file;
};

// A top-level image with what info() tells of it beyond ImageInfo.
struct TopLevelImage {
    ImageInfo image;
    Velkor::Photo::ColourDescription colour;
    bool colourKnown = false;
    bool exif = false, xmp = false;
    std::vector<const ImageInfo*> thumbnails, auxiliary;
};

// Opens a file: for info() its description, for decode.all() a handle too.
class OpenWorker : public PromiseWorker {
public:
    OpenWorker(Napi::Env env, std::vector<uint8_t>&& bytes, bool handle)
        : PromiseWorker(env), m_bytes(std::move(bytes)), m_wantHandle(handle)
    {
    }

private:
    void Run() override
    {
        m_photo = Open(std::move(m_bytes));
        const std::vector<ImageInfo>& images = m_photo->Images();
        for (const ImageInfo& image : images) {
            if (image.role != Velkor::Photo::ImageRole::TopLevel) {
                continue;
            }
            TopLevelImage t;
            t.image = image;
            if (!m_wantHandle) {
                t.colour = m_photo->Colour(image.itemId);
                t.colourKnown = true;
                t.exif = !m_photo->Exif(image.itemId).empty();
                t.xmp = !m_photo->Xmp(image.itemId).empty();
                for (const ImageInfo& other : images) {
                    if (other.masterItemId == image.itemId) {
                        (other.role == Velkor::Photo::ImageRole::Thumbnail ? t.thumbnails : t.auxiliary)
                            .push_back(&other);
                    }
                }
            }
            m_topLevel.push_back(std::move(t));
        }
    }

    Napi::Value Result(Napi::Env env) override
    {
        Napi::Array list = Napi::Array::New(env, m_topLevel.size());
        for (size_t i = 0; i < m_topLevel.size(); ++i) {
            const TopLevelImage& t = m_topLevel[i];
            Napi::Object o = ImageObject(env, t.image);
            o.Set("primary", Napi::Boolean::New(env, t.image.primary));
            o.Set("hasAlpha", Napi::Boolean::New(env, t.image.hasAlpha));
            o.Set("premultipliedAlpha", Napi::Boolean::New(env, t.image.premultipliedAlpha));
            if (!m_wantHandle) {
                Napi::Object colour = Napi::Object::New(env);
                colour.Set("primaries", Napi::Number::New(env, t.colour.colourPrimaries));
                colour.Set("transfer", Napi::Number::New(env, t.colour.transferCharacteristics));
                colour.Set("matrix", Napi::Number::New(env, t.colour.matrixCoefficients));
                colour.Set("fullRange", Napi::Boolean::New(env, t.colour.fullRange));
                colour.Set("icc", Napi::Boolean::New(env, !t.colour.iccProfile.empty()));
                o.Set("colour", colour);
                o.Set("exif", Napi::Boolean::New(env, t.exif));
                o.Set("xmp", Napi::Boolean::New(env, t.xmp));
                Napi::Array thumbnails = Napi::Array::New(env, t.thumbnails.size());
                for (size_t k = 0; k < t.thumbnails.size(); ++k) {
                    thumbnails.Set(uint32_t(k), ImageObject(env, *t.thumbnails[k]));
                }
                o.Set("thumbnails", thumbnails);
                Napi::Array auxiliary = Napi::Array::New(env, t.auxiliary.size());
                for (size_t k = 0; k < t.auxiliary.size(); ++k) {
                    Napi::Object a = ImageObject(env, *t.auxiliary[k]);
                    a.Set("kind", Napi::String::New(env, AuxiliaryName(t.auxiliary[k]->auxiliaryKind)));
                    a.Set("urn", Napi::String::New(env, t.auxiliary[k]->auxiliaryType));
                    auxiliary.Set(uint32_t(k), a);
                }
                o.Set("auxiliary", auxiliary);
            }
            list.Set(uint32_t(i), o);
        }
        Napi::Object result = Napi::Object::New(env);
        result.Set("primary", Napi::Number::New(env, m_photo->PrimaryItemId()));
        result.Set("images", list);
        if (m_wantHandle) {
            result.Set("handle", WrapHandle(env, std::move(m_photo)));
        }
        return result;
    }

    std::vector<uint8_t> m_bytes;
    bool m_wantHandle;
    std::shared_ptr<const Photo> m_photo;
    std::vector<TopLevelImage> m_topLevel;
};

// ---------------------------------------------------------------- entry points

template <typename Worker, typename... Args>
Napi::Value Start(Napi::Env env, Args&&... args)
{
    // Queue() hands the worker to libuv, which deletes it after OnOK or
    // OnError; until it has, the worker is ours (a Queue() that throws
    // leaves it to us).
    std::unique_ptr<Worker> worker(new Worker(env, std::forward<Args>(args)...));
    Napi::Value promise = worker->Start();
    worker.release();
    return promise;
}

Napi::Value Decode(const Napi::CallbackInfo& info)
{
    std::vector<uint8_t> bytes = CopyBytes(info[0], "buffer");
    Velkor::Photo::DecodeOptions options = ReadDecodeOptions(OptionsArgument(info, 1));
    return Start<DecodeWorker>(info.Env(), std::move(bytes), nullptr, options);
}

// The options of convert(): the file's format and the decode's.
std::pair<Velkor::Photo::EncodeOptions, Velkor::Photo::DecodeOptions> ConvertOptions(const Napi::Object& options)
{
    return {ReadEncodeOptions(options), ReadDecodeOptions(options)};
}

Napi::Value Convert(const Napi::CallbackInfo& info)
{
    std::vector<uint8_t> bytes = CopyBytes(info[0], "buffer");
    auto [encode, decode] = ConvertOptions(OptionsArgument(info, 1));
    return Start<ConvertWorker>(info.Env(), std::move(bytes), nullptr, encode, decode);
}

Napi::Value Info(const Napi::CallbackInfo& info)
{
    return Start<OpenWorker>(info.Env(), CopyBytes(info[0], "buffer"), false);
}

Napi::Value OpenFile(const Napi::CallbackInfo& info)
{
    return Start<OpenWorker>(info.Env(), CopyBytes(info[0], "buffer"), true);
}

Napi::Value DecodeItem(const Napi::CallbackInfo& info)
{
    std::shared_ptr<const Photo> photo = OpenedPhoto(info[0]);
    Velkor::Photo::DecodeOptions options = ReadDecodeOptions(OptionsArgument(info, 1));
    return Start<DecodeWorker>(info.Env(), std::vector<uint8_t>(), std::move(photo), options);
}

Napi::Value ConvertItem(const Napi::CallbackInfo& info)
{
    std::shared_ptr<const Photo> photo = OpenedPhoto(info[0]);
    auto [encode, decode] = ConvertOptions(OptionsArgument(info, 1));
    return Start<ConvertWorker>(info.Env(), std::vector<uint8_t>(), std::move(photo), encode, decode);
}

Napi::Value Close(const Napi::CallbackInfo& info)
{
    UnwrapHandle(info[0]).photo.reset();
    return info.Env().Undefined();
}

Napi::Object Init(Napi::Env env, Napi::Object exports)
{
    // The HEVC decoder's library is loaded with the package, as a
    // WebAssembly decoder is instantiated when its package is loaded, so
    // that the first decode does not pay for it. A library that cannot be
    // loaded is reported by the first decode, with its message.
    try {
        Velkor::Photo::LoadDecoders();
    } catch (const std::exception&) {
    }
    exports.Set("decode", Napi::Function::New(env, Decode, "decode"));
    exports.Set("convert", Napi::Function::New(env, Convert, "convert"));
    exports.Set("info", Napi::Function::New(env, Info, "info"));
    exports.Set("open", Napi::Function::New(env, OpenFile, "open"));
    exports.Set("decodeItem", Napi::Function::New(env, DecodeItem, "decodeItem"));
    exports.Set("convertItem", Napi::Function::New(env, ConvertItem, "convertItem"));
    exports.Set("close", Napi::Function::New(env, Close, "close"));
    exports.Set("version", Napi::String::New(env, Velkor::Photo::Version()));
    return exports;
}

} // namespace

} // namespace VelkorNode

static Napi::Object InitVelkor(Napi::Env env, Napi::Object exports) { return VelkorNode::Init(env, exports); }

NODE_API_MODULE(velkor, InitVelkor)

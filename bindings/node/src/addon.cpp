// The native side of the velkor package, over the photo library's C API:
// each entry point reads its arguments on the main thread, queues the work
// on libuv's thread pool and returns a Promise (see index.js for the public
// API over these). The input is borrowed, not copied: the call holds a
// reference to it until its photo is closed.
//   decode(bytes, options)          -> { picture: { width, height, data }, warnings }
//   convert(bytes, options)         -> { file: Buffer, warnings }
//   info(bytes)                     -> { primary, images: [...], warnings }
//   open(bytes)                     -> { handle, primary, images: [...] } (top-level images)
//   decodeItem(handle, options), convertItem(handle, options), close(handle)
//   version                         -> the photo library's version
//   endProcess()                    -> ends the shared pool (the process is exiting)

#include <napi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "info.h"
#include "options.h"
#include "photo.h"
#include "results.h"
#include "workers.h"

namespace VelkorNode {

namespace {

// ---------------------------------------------------------------- handles

// An opened file held by decode.all()'s images; decodes running from it
// hold the photo too, so closing the handle frees it once they end.
struct PhotoHandle {
    SharedPhoto photo;
};

constexpr napi_type_tag kPhotoHandleTag = {0x9f3c2a61d04b4e17ull, 0xb85e0c7a3d2941f6ull};

Napi::Value WrapHandle(Napi::Env env, SharedPhoto photo)
{
    auto handle = std::make_unique<PhotoHandle>(PhotoHandle{std::move(photo)});
    Napi::External<PhotoHandle> external =
        Napi::External<PhotoHandle>::New(env, handle.get(), [](Napi::Env, PhotoHandle* h) { delete h; });
    handle.release();
    external.TypeTag(&kPhotoHandleTag);
    return external;
}

PhotoHandle& UnwrapHandle(const Napi::Value& value)
{
    if (!value.IsExternal() || !value.As<Napi::External<PhotoHandle>>().CheckTypeTag(&kPhotoHandleTag)) {
        throw Napi::TypeError::New(value.Env(), "not an image of decode.all()");
    }
    return *value.As<Napi::External<PhotoHandle>>().Data();
}

SharedPhoto OpenedPhoto(const Napi::Value& value)
{
    PhotoHandle& handle = UnwrapHandle(value);
    if (!handle.photo) {
        throw Napi::Error::New(value.Env(), "The images were disposed of");
    }
    return handle.photo;
}

Napi::Object OptionsArgument(const Napi::CallbackInfo& info, size_t index)
{
    // A missing or undefined argument becomes an empty object, so the option readers need no
    // special case and apply their defaults. null is not treated as missing: it fails the IsObject
    // test below and throws.
    if (info.Length() <= index || info[index].IsUndefined()) {
        return Napi::Object::New(info.Env());
    }
    if (!info[index].IsObject()) {
        throw Napi::TypeError::New(info.Env(), "options must be an object");
    }
    return info[index].As<Napi::Object>();
}

// The photo of a call on the bytes of a file: opened by its worker.
SharedPhoto InputPhoto(const Napi::CallbackInfo& info)
{
    return std::make_shared<OpenPhoto>(Input::Of(info[0], "buffer"));
}

// ---------------------------------------------------------------- the work

// A call on a photo: opened first unless it came open (decode.all()'s).
class PhotoWorker : public PromiseWorker {
public:
    PhotoWorker(Napi::Env env, SharedPhoto photo, bool open, const CallOptions& options)
        : PromiseWorker(env), m_photo(std::move(photo)), m_open(open), m_options(options)
    {
    }

protected:
    // The decode's options, on the shared pool unless it has threads.
    const velkor_decode_options* Prepare(Running& running)
    {
        if (m_open) {
            m_photo->Open();
        }
        if (m_options.sharedPool) {
            m_options.decode.pool = running.SharedPool();
        }
        return &m_options.decode;
    }

    SharedPhoto m_photo; // let go on the main thread, with the worker
    bool m_open;
    CallOptions m_options;
};

// Decodes to RGBA.
class DecodeWorker : public PhotoWorker {
public:
    using PhotoWorker::PhotoWorker;

private:
    void Run(Running& running) override
    {
        const velkor_decode_options* decode = Prepare(running);
        velkor_picture* picture = nullptr;
        Check(velkor_photo_decode(m_photo->Get(), m_options.format, decode, &picture));
        m_picture.reset(picture);
    }

    Napi::Value Result(Napi::Env env) override
    {
        Napi::Array warnings = Strings(env, WarningsOf(velkor_picture_report(m_picture.get())));
        Napi::Object result = Napi::Object::New(env);
        result.Set("picture", PictureResult(env, std::move(m_picture)));
        result.Set("warnings", warnings);
        return result;
    }

    Picture m_picture;
};

// Decodes and encodes as a JPEG or PNG file in memory.
class ConvertWorker : public PhotoWorker {
public:
    using PhotoWorker::PhotoWorker;

private:
    void Run(Running& running) override
    {
        const velkor_decode_options* decode = Prepare(running);
        velkor_buffer* file = nullptr;
        Check(velkor_photo_encode(m_photo->Get(), decode, &m_options.encode, &file));
        m_file.reset(file);
    }

    Napi::Value Result(Napi::Env env) override
    {
        Napi::Array warnings = Strings(env, WarningsOf(velkor_buffer_report(m_file.get())));
        Napi::Object result = Napi::Object::New(env);
        result.Set("file", FileResult(env, std::move(m_file)));
        result.Set("warnings", warnings);
        return result;
    }

    Buffer m_file;
};

// Opens a file: for info() its description, for decode.all() a handle and
// its top-level images.
class OpenWorker : public PromiseWorker {
public:
    OpenWorker(Napi::Env env, SharedPhoto photo, bool handle)
        : PromiseWorker(env), m_photo(std::move(photo)), m_handle(handle)
    {
    }

private:
    void Run(Running&) override
    {
        m_photo->Open();
        m_facts = ReadFacts(m_photo->Get(), m_handle);
    }

    Napi::Value Result(Napi::Env env) override
    {
        Napi::Object result = FactsObject(env, m_facts, m_handle);
        if (m_handle) {
            result.Set("handle", WrapHandle(env, m_photo));
        }
        return result;
    }

    SharedPhoto m_photo;
    bool m_handle;
    FileFacts m_facts;
};

// ---------------------------------------------------------------- entry points

template <typename Worker, typename... Args>
Napi::Value Start(Napi::Env env, Args&&... args)
{
    // Queue() hands the worker to libuv; it is deleted after OnOK. Should
    // Queue() throw, the worker is deleted here.
    auto worker = std::make_unique<Worker>(env, std::forward<Args>(args)...);
    Napi::Promise promise = worker->Start();
    worker.release();
    return promise;
}

Napi::Value Decode(const Napi::CallbackInfo& info)
{
    const CallOptions options = ReadDecodeOptions(OptionsArgument(info, 1));
    return Start<DecodeWorker>(info.Env(), InputPhoto(info), true, options);
}

Napi::Value Convert(const Napi::CallbackInfo& info)
{
    const CallOptions options = ReadConvertOptions(OptionsArgument(info, 1));
    return Start<ConvertWorker>(info.Env(), InputPhoto(info), true, options);
}

Napi::Value Info(const Napi::CallbackInfo& info) { return Start<OpenWorker>(info.Env(), InputPhoto(info), false); }

Napi::Value OpenFile(const Napi::CallbackInfo& info) { return Start<OpenWorker>(info.Env(), InputPhoto(info), true); }

Napi::Value DecodeItem(const Napi::CallbackInfo& info)
{
    SharedPhoto photo = OpenedPhoto(info[0]);
    const CallOptions options = ReadDecodeOptions(OptionsArgument(info, 1));
    return Start<DecodeWorker>(info.Env(), std::move(photo), false, options);
}

Napi::Value ConvertItem(const Napi::CallbackInfo& info)
{
    SharedPhoto photo = OpenedPhoto(info[0]);
    const CallOptions options = ReadConvertOptions(OptionsArgument(info, 1));
    return Start<ConvertWorker>(info.Env(), std::move(photo), false, options);
}

Napi::Value Close(const Napi::CallbackInfo& info)
{
    // Drops only the handle's own reference. Closing again does nothing, as resetting a null
    // pointer has no effect, but a value that is not a handle throws.
    UnwrapHandle(info[0]).photo.reset();
    return info.Env().Undefined();
}

Napi::Object Init(Napi::Env env, Napi::Object exports)
{
    exports.Set("endProcess", AttachEnvironment(env));
    const char* copy = std::getenv("VELKOR_NODE_COPY_RESULTS");
    SetCopyResults(copy && std::strcmp(copy, "1") == 0);
    // The decoders' library (libavcodec) is loaded with the package, as a
    // WebAssembly decoder is instantiated when its package is loaded, so
    // that the first decode does not pay for it. A library that cannot be
    // loaded is reported by the first decode, with its message.
    velkor_error_free(velkor_load_decoders());
    exports.Set("decode", Napi::Function::New(env, Decode, "decode"));
    exports.Set("convert", Napi::Function::New(env, Convert, "convert"));
    exports.Set("info", Napi::Function::New(env, Info, "info"));
    exports.Set("open", Napi::Function::New(env, OpenFile, "open"));
    exports.Set("decodeItem", Napi::Function::New(env, DecodeItem, "decodeItem"));
    exports.Set("convertItem", Napi::Function::New(env, ConvertItem, "convertItem"));
    exports.Set("close", Napi::Function::New(env, Close, "close"));
    exports.Set("version", Napi::String::New(env, velkor_version()));
    return exports;
}

} // namespace

} // namespace VelkorNode

// A plain name at file scope for the registration macro, since Init itself sits in an unnamed
// namespace.
static Napi::Object InitVelkor(Napi::Env env, Napi::Object exports) { return VelkorNode::Init(env, exports); }

NODE_API_MODULE(velkor, InitVelkor)

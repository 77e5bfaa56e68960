#include "workers.h"

#include <exception>
#include <new>

namespace VelkorNode {

namespace {

const char* CodeName(Velkor::Photo::Error::Code code)
{
    using Code = Velkor::Photo::Error::Code;
    switch (code) {
    case Code::InvalidArgument:
        return "ERR_VELKOR_INVALID_ARGUMENT";
    case Code::Io:
        return "ERR_VELKOR_IO";
    case Code::Unsupported:
        return "ERR_VELKOR_UNSUPPORTED";
    case Code::BadFile:
        return "ERR_VELKOR_BAD_FILE";
    case Code::DecoderUnavailable:
        return "ERR_VELKOR_DECODER_UNAVAILABLE";
    }
    return "ERR_VELKOR_BAD_FILE";
}

} // namespace

Velkor::Photo::WorkerPool& SharedPool()
{
    // Never destroyed: a decode may still be running on one of libuv's
    // threads while the process exits.
    static Velkor::Photo::WorkerPool* pool = new Velkor::Photo::WorkerPool(0);
    return *pool;
}

PromiseWorker::PromiseWorker(Napi::Env env) : Napi::AsyncWorker(env, "velkor"), m_deferred(Napi::Promise::Deferred::New(env))
{
}

Napi::Promise PromiseWorker::Start()
{
    Napi::Promise promise = m_deferred.Promise();
    Queue();
    return promise;
}

void PromiseWorker::Execute()
{
    try {
        Run();
    } catch (const Velkor::Photo::Error& e) {
        m_failed = true;
        m_message = e.what();
        m_code = CodeName(e.GetCode());
    } catch (const std::bad_alloc&) {
        m_failed = true;
        m_message = "Out of memory";
        m_code = "ERR_VELKOR_OUT_OF_MEMORY";
    } catch (const std::exception& e) {
        m_failed = true;
        m_message = e.what();
    }
}

void PromiseWorker::OnOK()
{
    Napi::Env env = Env();
    if (m_failed) {
        m_deferred.Reject(MakeError(env, m_message, m_code).Value());
        return;
    }
    try {
        m_deferred.Resolve(Result(env));
    } catch (const Napi::Error& e) {
        m_deferred.Reject(e.Value());
    } catch (const std::bad_alloc&) {
        m_deferred.Reject(MakeError(env, "Out of memory", "ERR_VELKOR_OUT_OF_MEMORY").Value());
    }
}

Napi::Error MakeError(Napi::Env env, const std::string& message, const char* code)
{
    Napi::Error error = Napi::Error::New(env, message);
    if (code) {
        error.Set("code", Napi::String::New(env, code));
    }
    return error;
}

} // namespace VelkorNode

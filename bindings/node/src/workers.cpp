#include "workers.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <memory>
#include <new>

namespace VelkorNode {

namespace {

// The shared pool and what its end waits for. Never destroyed itself: a
// libuv thread may still be leaving a call while the process exits.
struct Shared {
    std::mutex mutex;
    std::condition_variable idle;
    velkor_pool* pool = nullptr;
    unsigned environments = 0; // that loaded the addon and have not ended
    unsigned running = 0;      // calls inside Execute()
    bool ended = false;        // the last environment ended: no call may start
};

Shared& TheShared()
{
    static Shared* shared = new Shared;
    return *shared;
}

// An environment that loaded the addon.
struct Environment {
    bool detached = false;
};

// The environment is ending (or, `last`, the process): when it is the last
// one, or the process is ending, no call may start any more, those running
// are waited for and the pool's threads are joined.
void Detach(Environment& environment, bool last)
{
    Shared& s = TheShared();
    velkor_pool* pool = nullptr;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (environment.detached) {
            return;
        }
        environment.detached = true;
        if (--s.environments > 0 && !last) {
            return;
        }
        s.ended = true;
        s.idle.wait(lock, [&] { return s.running == 0; });
        pool = s.pool;
        s.pool = nullptr;
    }
    velkor_pool_free(pool); // joins its threads
}

void CleanupHook(void* environment)
{
    Detach(*static_cast<Environment*>(environment), false);
    delete static_cast<Environment*>(environment);
}

Napi::Value EndProcess(const Napi::CallbackInfo& info)
{
    Detach(*static_cast<Environment*>(info.Data()), true);
    return info.Env().Undefined();
}

const Failure kOutOfMemory{"ERR_VELKOR_OUT_OF_MEMORY", "Out of memory"};

} // namespace

Napi::Function AttachEnvironment(Napi::Env env)
{
    auto environment = std::make_unique<Environment>();
    Napi::Function end = Napi::Function::New(env, EndProcess, "endProcess", environment.get());
    Shared& s = TheShared();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.environments;
        s.ended = false;
    }
    if (napi_add_env_cleanup_hook(env, CleanupHook, environment.get()) != napi_ok) {
        Detach(*environment, false);
        throw Napi::Error::New(env, "Cannot register the addon's cleanup");
    }
    environment.release(); // the cleanup hook's
    return end;
}

Running::Running()
{
    Shared& s = TheShared();
    std::lock_guard<std::mutex> lock(s.mutex);
    m_entered = !s.ended;
    s.running += m_entered ? 1 : 0;
}

Running::~Running()
{
    if (!m_entered) {
        return;
    }
    Shared& s = TheShared();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (--s.running == 0) {
        s.idle.notify_all();
    }
}

velkor_pool* Running::SharedPool()
{
    Shared& s = TheShared();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.pool) {
        Check(velkor_pool_create(0, &s.pool));
    }
    return s.pool;
}

PromiseWorker::PromiseWorker(Napi::Env env)
    : Napi::AsyncWorker(env, "velkor"), m_deferred(Napi::Promise::Deferred::New(env))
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
        Running running;
        if (!running.Entered()) {
            throw Failure{"", "The process is exiting"};
        }
        Run(running);
    } catch (const Failure& f) {
        m_failed = true;
        try {
            m_failure = f;
        } catch (...) {
            m_failure = Failure();
        }
    } catch (const std::bad_alloc&) {
        m_failed = true;
        m_failure = kOutOfMemory;
    } catch (const std::exception& e) {
        m_failed = true;
        m_failure.message = e.what();
    } catch (...) {
        m_failed = true;
        m_failure.message = "A native exception was thrown";
    }
}

void PromiseWorker::OnOK()
{
    try {
        Settle();
    } catch (...) {
        // The environment is ending (a worker thread terminated with calls
        // in flight): nothing can call into JavaScript any more, and the
        // Promise goes with it. Nothing may escape to abort the process.
    }
}

void PromiseWorker::Settle()
{
    Napi::Env env = Env();
    if (m_failed) {
        m_deferred.Reject(MakeError(env, m_failure).Value());
        return;
    }
    Napi::Value result;
    try {
        result = Result(env);
    } catch (const Napi::Error& e) {
        m_deferred.Reject(e.Value());
        return;
    } catch (const Failure& f) {
        m_deferred.Reject(MakeError(env, f).Value());
        return;
    } catch (const std::bad_alloc&) {
        m_deferred.Reject(MakeError(env, kOutOfMemory).Value());
        return;
    } catch (const std::exception& e) {
        m_deferred.Reject(Napi::Error::New(env, e.what()).Value());
        return;
    } catch (...) {
        m_deferred.Reject(Napi::Error::New(env, "A native exception was thrown").Value());
        return;
    }
    m_deferred.Resolve(result);
}

Napi::Error MakeError(Napi::Env env, const Failure& failure)
{
    Napi::Error error = Napi::Error::New(env, failure.message);
    if (!failure.code.empty()) {
        error.Set("code", Napi::String::New(env, failure.code));
    }
    return error;
}

} // namespace VelkorNode

#include "workers.h"

#include <condition_variable>
#include <exception>
#include <mutex>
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

void DetachEnvironment(void*)
{
    Shared& s = TheShared();
    velkor_pool* pool = nullptr;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (s.environments == 0 || --s.environments > 0) {
            return;
        }
        s.ended = true;
        s.idle.wait(lock, [&] { return s.running == 0; });
        pool = s.pool;
        s.pool = nullptr;
    }
    velkor_pool_free(pool); // joins its threads
}

const Failure kOutOfMemory{"ERR_VELKOR_OUT_OF_MEMORY", "Out of memory"};

} // namespace

void AttachEnvironment(Napi::Env env)
{
    Shared& s = TheShared();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.environments;
        s.ended = false;
    }
    if (napi_add_env_cleanup_hook(env, DetachEnvironment, nullptr) != napi_ok) {
        DetachEnvironment(nullptr);
        throw Napi::Error::New(env, "Cannot register the addon's cleanup");
    }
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
    Napi::Env env = Env();
    if (m_failed) {
        m_deferred.Reject(MakeError(env, m_failure).Value());
        return;
    }
    try {
        m_deferred.Resolve(Result(env));
    } catch (const Napi::Error& e) {
        m_deferred.Reject(e.Value());
    } catch (const Failure& f) {
        m_deferred.Reject(MakeError(env, f).Value());
    } catch (const std::bad_alloc&) {
        m_deferred.Reject(MakeError(env, kOutOfMemory).Value());
    } catch (const std::exception& e) {
        m_deferred.Reject(Napi::Error::New(env, e.what()).Value());
    } catch (...) {
        m_deferred.Reject(Napi::Error::New(env, "A native exception was thrown").Value());
    }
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

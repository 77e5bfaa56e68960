#include "workers.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <memory>
#include <new>
#include <thread>
#include <vector>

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
    // The results to free, and the thread that frees them.
    std::condition_variable freeing;
    std::vector<velkor_picture*> pictures;
    std::vector<velkor_buffer*> buffers;
    std::thread freer;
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
    std::thread freer;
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
        freer = std::move(s.freer);
        s.freeing.notify_all();
    }
    if (freer.joinable()) {
        freer.join(); // after it has freed what it was given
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

// The freeing thread: frees what it is given until the shared pool ends,
// and what it was given by then.
void FreeResults()
{
    Shared& s = TheShared();
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.freeing.wait(lock, [&] { return s.ended || !s.pictures.empty() || !s.buffers.empty(); });
        std::vector<velkor_picture*> pictures;
        std::vector<velkor_buffer*> buffers;
        pictures.swap(s.pictures);
        buffers.swap(s.buffers);
        const bool ended = s.ended;
        lock.unlock();
        for (velkor_picture* p : pictures) {
            velkor_picture_free(p);
        }
        for (velkor_buffer* b : buffers) {
            velkor_buffer_free(b);
        }
        lock.lock();
        if (ended && s.pictures.empty() && s.buffers.empty()) {
            return;
        }
    }
}

// Hands a result to the freeing thread (started on first use); frees it
// here when that cannot be (the process is ending, or no thread).
template <class T>
void FreeLater(T* result, std::vector<T*> Shared::*queue, void (*free)(T*)) noexcept
{
    Shared& s = TheShared();
    try {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.ended) {
            if (!s.freer.joinable()) {
                s.freer = std::thread(FreeResults);
            }
            (s.*queue).push_back(result);
            s.freeing.notify_one();
            return;
        }
    } catch (...) {
        // No thread or no room: freed here.
    }
    free(result);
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

void FreeLater(velkor_picture* picture) noexcept { FreeLater(picture, &Shared::pictures, velkor_picture_free); }

void FreeLater(velkor_buffer* buffer) noexcept { FreeLater(buffer, &Shared::buffers, velkor_buffer_free); }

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

#pragma once

// The addon's work runs on libuv's thread pool through Napi::AsyncWorker,
// each call settling a Promise on the main thread. Failures of the photo
// library reject with an Error whose message is the library's one line and
// whose `code` names the kind of failure.

#include <napi.h>

#include <string>

#include "library.h"

namespace VelkorNode {

// The calls that do not ask for a thread count share one pool of the
// library's threads (one per core) for the whole process, so that many
// calls at once divide the cores between them instead of each starting a
// thread per core. The pool is made by the first call that needs it and
// ended (no call may start any more, those running on libuv's threads are
// waited for, and the pool's threads are joined) before the process's
// static destructors run, so that no thread of the library works on while
// static objects are destroyed: by the function this returns, which
// index.js calls on the process's 'exit' event (Node.js runs no cleanup
// hook of the main thread's environment when the process exits), or by the
// cleanup hook of the last environment (worker thread) that ends.
Napi::Function AttachEnvironment(Napi::Env env);

// Frees a result on a thread of its own, not the caller's: the finalizers
// of the results that JavaScript let go run on the main thread, where
// unmapping a picture of tens of megabytes (with the TLB shootdowns of a
// process whose threads run on every core) stalled the event loop for
// milliseconds each. Ended with the shared pool, after what it was given.
void FreeLater(velkor_picture* picture) noexcept;
void FreeLater(velkor_buffer* buffer) noexcept;

// A call's entry into the work that the shared pool's end waits for.
class Running {
public:
    Running();
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    // False once the shared pool has ended: the process is exiting.
    bool Entered() const { return m_entered; }
    // The shared pool, made on first use; throws Failure when it cannot be.
    velkor_pool* SharedPool();

private:
    bool m_entered;
};

// A call's work: Run() on a thread of libuv's pool, Result() on the main
// thread when Run() returned. Whatever Run() or Result() throws rejects the
// Promise: a Failure with its code, a Napi::Error as it is, anything else as
// an Error; nothing escapes to abort the process, also when the environment
// is ending and nothing can be settled.
class PromiseWorker : public Napi::AsyncWorker {
public:
    explicit PromiseWorker(Napi::Env env);
    // Queues the work and gives its Promise.
    Napi::Promise Start();

protected:
    virtual void Run(Running& running) = 0;
    virtual Napi::Value Result(Napi::Env env) = 0;

private:
    void Execute() final;
    void OnOK() final;
    void Settle();

    Napi::Promise::Deferred m_deferred;
    bool m_failed = false;
    Failure m_failure;
};

// The Error a failure of the library rejects with: message and code (none
// when empty).
Napi::Error MakeError(Napi::Env env, const Failure& failure);

} // namespace VelkorNode

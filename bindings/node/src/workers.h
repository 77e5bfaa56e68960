#pragma once

// The addon's work runs on libuv's thread pool through Napi::AsyncWorker,
// each call settling a Promise on the main thread. Failures of the photo
// library reject with an Error whose message is the library's one line and
// whose `code` names the kind of failure.

#include <napi.h>

#include <memory>
#include <string>

#include "velkor/photo/Photo.h"

namespace VelkorNode {

// The decodes that do not ask for a thread count share these threads (one
// per core), so that many decodes at once divide the cores between them
// instead of each starting a thread per core. Created on first use, kept
// for the life of the process.
Velkor::Photo::WorkerPool& SharedPool();

// A call's work: Run() on a thread of libuv's pool, Result() on the main
// thread when Run() returned. Whatever Run() throws rejects the Promise.
class PromiseWorker : public Napi::AsyncWorker {
public:
    explicit PromiseWorker(Napi::Env env);
    // Queues the work and gives its Promise.
    Napi::Promise Start();

protected:
    virtual void Run() = 0;
    virtual Napi::Value Result(Napi::Env env) = 0;

private:
    void Execute() final;
    void OnOK() final;

    Napi::Promise::Deferred m_deferred;
    bool m_failed = false;
    std::string m_message;
    const char* m_code = nullptr;
};

// The Error a failure of the library rejects with: message and code.
Napi::Error MakeError(Napi::Env env, const std::string& message, const char* code);

} // namespace VelkorNode

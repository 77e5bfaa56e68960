#pragma once

// The photo library's threads. The module starts none and a decoder object
// is used by one thread at a time, so parallel work is the host's: the
// bands of a grid decode, transforms by ranges of rows, the bands of the
// PNG and JPEG writers, and the files of a batch run here.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/exception/exception.hpp>

namespace Velkor {
namespace Core {
class LogScope;
}
namespace Photo {
namespace detail {

// Attaches the scope's lines to a failure (TagLog) that has none yet.
void AttachLog(boost::exception& e, const Core::LogScope& scope);

// Inside a catch block: the exception being handled, with the lines of the
// calling thread's log scope attached (see AttachLog), for code that keeps
// a task's failure to rethrow it elsewhere.
std::exception_ptr CurrentFailure();

// The processors this process may run on (its CPU affinity), at least 1.
unsigned AvailableCores();

class WorkerPool {
public:
    // threads - 1 workers beside the calling threads, started when ForEach
    // first has work for them (a small picture starts none); 1 runs
    // everything on the caller.
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned Threads() const { return m_threads; }

    // Runs task(i) for every i in [0, count), on the workers and the calling
    // thread, and returns when all are done. Tasks take the next index in
    // order, so low indices start first. After a task throws, tasks of the
    // call not yet started are skipped, and the exception of the lowest
    // failed index is rethrown.
    //
    // Any number of threads may call ForEach at once, and a task may call it
    // again (nested): every call's tasks go to the same workers, and the
    // calling thread runs its own call's tasks until none is left to take,
    // so a call always makes progress, even when every worker is busy. A
    // worker that is free takes a task of the most recent call that has
    // tasks left, so that nested work (the bands of a file of a batch) is
    // finished before new outer work (the next file) is started.
    void ForEach(size_t count, const std::function<void(size_t)>& task);

private:
    struct Job;
    void Loop();
    static void RunTasks(Job& job);
    void StartWorkers(size_t wanted);
    Job* NextJob();

    std::mutex m_mutex;
    std::condition_variable m_wake; // a job was added, or the pool stops
    std::condition_variable m_done; // a job's last running task ended
    std::vector<Job*> m_jobs;       // calls that may still have tasks to take, oldest first
    bool m_stop = false;
    unsigned m_threads;
    std::vector<std::thread> m_workers;
};

} // namespace detail
} // namespace Photo
} // namespace Velkor

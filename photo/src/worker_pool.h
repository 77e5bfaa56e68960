#pragma once

// The tool's threads. The module starts none and a decoder object is used
// by one thread at a time, so parallel work is the host's: the bands of a
// grid decode, transforms by ranges of rows and the PNG encoder's bands
// (png_writer.h) run here.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Velkor {
namespace Photo {
namespace detail {

// The processors this process may run on (its CPU affinity), at least 1.
unsigned AvailableCores();

class WorkerPool {
public:
    // threads - 1 workers beside the calling thread, started by the first
    // ForEach that has work for them (a small picture starts none); 1 runs
    // everything on the caller.
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned Threads() const { return m_threads; }

    // Runs task(i) for every i in [0, count), on the workers and the calling
    // thread, and returns when all are done. Tasks take the next index in
    // order, so low indices start first. After a task throws, tasks not yet
    // started are skipped, and the exception of the lowest failed index is
    // rethrown. A call from inside a task runs its tasks on that thread.
    // One thread at a time calls ForEach.
    void ForEach(size_t count, const std::function<void(size_t)>& task);

private:
    struct Job;
    void Loop();
    static void RunTasks(Job& job);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    Job* m_job = nullptr;
    unsigned m_generation = 0;
    unsigned m_busy = 0; // workers inside the current job
    bool m_stop = false;
    unsigned m_threads;
    std::vector<std::thread> m_workers;
};

} // namespace detail
} // namespace Photo
} // namespace Velkor

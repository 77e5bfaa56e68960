#include "worker_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <sched.h>

namespace Velkor {
namespace Photo {
namespace detail {

namespace {
thread_local bool t_insideTask = false;
}

unsigned AvailableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return unsigned(n);
        }
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

struct WorkerPool::Job {
    const std::function<void(size_t)>* task = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    size_t errorIndex = 0;
    std::exception_ptr error;
};

WorkerPool::WorkerPool(unsigned threads) : m_threads(std::max(1u, threads)) {}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_workers) {
        t.join();
    }
}

void WorkerPool::RunTasks(Job& job)
{
    const bool outer = t_insideTask;
    t_insideTask = true;
    for (;;) {
        const size_t i = job.next.fetch_add(1);
        if (i >= job.count) {
            break;
        }
        if (job.failed.load()) {
            continue; // skipped after a failure
        }
        try {
            (*job.task)(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(job.errorMutex);
            if (!job.error || i < job.errorIndex) {
                job.error = std::current_exception();
                job.errorIndex = i;
            }
            job.failed.store(true);
        }
    }
    t_insideTask = outer;
}

void WorkerPool::Loop()
{
    unsigned seen = 0;
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stop || (m_job && m_generation != seen); });
            if (m_stop) {
                return;
            }
            seen = m_generation;
            job = m_job;
            ++m_busy;
        }
        RunTasks(*job);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_busy;
        }
        m_idle.notify_all();
    }
}

void WorkerPool::ForEach(size_t count, const std::function<void(size_t)>& task)
{
    Job job;
    job.task = &task;
    job.count = count;
    const bool parallel = m_threads > 1 && count > 1 && !t_insideTask;
    if (parallel) {
        // Workers for the tasks beyond the caller's, up to the pool's size.
        const size_t wanted = std::min<size_t>(m_threads - 1, count - 1);
        while (m_workers.size() < wanted) {
            m_workers.emplace_back([this] { Loop(); });
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_job = &job;
            ++m_generation;
        }
        m_wake.notify_all();
    }
    RunTasks(job);
    if (parallel) {
        // Every index has been taken; wait for the workers still running
        // theirs, and keep late ones from joining.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_job = nullptr;
        m_idle.wait(lock, [&] { return m_busy == 0; });
    }
    if (job.error) {
        std::rethrow_exception(job.error);
    }
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

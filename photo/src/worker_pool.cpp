#include "worker_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <sched.h>

#include "Core/Exception.h"
#include "Core/Log.h"

#include <boost/exception/get_error_info.hpp>

namespace Velkor {
namespace Photo {
namespace detail {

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

void AttachLog(boost::exception& e, const Core::LogScope& scope)
{
    if (!scope.Lines().empty() && !boost::get_error_info<TagLog>(e)) {
        e << TagLog(scope.Lines());
    }
}

std::exception_ptr CurrentFailure()
{
    try {
        throw;
    } catch (boost::exception& e) {
        if (const Core::LogScope* scope = Core::LogScope::Current()) {
            AttachLog(e, *scope);
        }
    } catch (...) {
    }
    return std::current_exception();
}

struct WorkerPool::Job {
    const std::function<void(size_t)>* task = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    unsigned running = 0; // threads inside RunTasks of this job; under the pool's mutex
    std::mutex errorMutex;
    size_t errorIndex = 0;
    std::exception_ptr error;

    bool HasTasksLeft() const { return next.load() < count; }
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
    for (;;) {
        const size_t i = job.next.fetch_add(1);
        if (i >= job.count) {
            break;
        }
        if (job.failed.load()) {
            continue; // skipped after a failure
        }
        try {
            // What libavcodec logs in the task is the library's, and goes
            // with the task's failure.
            Core::LogScope log;
            try {
                (*job.task)(i);
            } catch (boost::exception& e) {
                AttachLog(e, log);
                throw;
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(job.errorMutex);
            if (!job.error || i < job.errorIndex) {
                job.error = std::current_exception();
                job.errorIndex = i;
            }
            job.failed.store(true);
        }
    }
}

// Under m_mutex: the most recent job with tasks left, dropping the jobs
// whose tasks have all been taken.
WorkerPool::Job* WorkerPool::NextJob()
{
    while (!m_jobs.empty()) {
        for (size_t k = m_jobs.size(); k-- > 0;) {
            if (m_jobs[k]->HasTasksLeft()) {
                return m_jobs[k];
            }
        }
        m_jobs.clear();
    }
    return nullptr;
}

void WorkerPool::Loop()
{
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stop || (job = NextJob()) != nullptr; });
            if (m_stop) {
                return;
            }
            ++job->running;
        }
        RunTasks(*job);
        bool last;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            last = --job->running == 0;
        }
        if (last) {
            m_done.notify_all();
        }
    }
}

// Under m_mutex.
void WorkerPool::StartWorkers(size_t wanted)
{
    wanted = std::min<size_t>(wanted, m_threads - 1);
    while (m_workers.size() < wanted) {
        m_workers.emplace_back([this] { Loop(); });
    }
}

void WorkerPool::ForEach(size_t count, const std::function<void(size_t)>& task)
{
    Job job;
    job.task = &task;
    job.count = count;
    const bool parallel = m_threads > 1 && count > 1;
    if (parallel) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            StartWorkers(count - 1);
            m_jobs.push_back(&job);
            job.running = 1; // the caller
        }
        if (count == 2) {
            m_wake.notify_one();
        } else {
            m_wake.notify_all();
        }
    }
    RunTasks(job);
    if (parallel) {
        // Every index has been taken; wait for the threads still running
        // theirs. No worker takes this job once it is off the list, and none
        // holds it once `running` is 0.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_jobs.erase(std::remove(m_jobs.begin(), m_jobs.end(), &job), m_jobs.end());
        --job.running;
        m_done.wait(lock, [&] { return job.running == 0; });
    }
    if (job.error) {
        std::rethrow_exception(job.error);
    }
}

} // namespace detail
} // namespace Photo
} // namespace Velkor

// The worker pool: which failure it rethrows, skipping after a failure,
// nested and concurrent calls sharing the workers, and counts of 0 and 1.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "worker_pool.h"

using Velkor::Photo::detail::WorkerPool;

namespace {

// Waits until `count` reaches `target` (tasks that must be running at the
// same time), for at most ten seconds.
void WaitFor(const std::atomic<int>& count, int target)
{
    // The deadline uses the steady clock, so a change of the system time cannot shorten or stretch
    // the wait. Running out of time is silent: the function just returns, and the calling test has
    // to notice the low count itself.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count.load() < target && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
}

// Four threads must behave like one here: a count of 1 is not handed to a worker. That is why
// `calls` and `ran` can be plain variables written from the task.
TEST(WorkerPool, CountsOfZeroAndOneRunOnTheCaller)
{
    for (unsigned threads : {1u, 4u}) {
        WorkerPool pool(threads);
        int calls = 0;
        pool.ForEach(0, [&](size_t) { ++calls; });
        EXPECT_EQ(calls, 0);
        std::thread::id ran;
        pool.ForEach(1, [&](size_t i) {
            EXPECT_EQ(i, 0u);
            ran = std::this_thread::get_id();
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ran, std::this_thread::get_id()) << threads << " threads";
    }
}

TEST(WorkerPool, EveryIndexRunsOnceOnSeveralThreads)
{
    WorkerPool pool(6);
    // One atomic counter per index shows both a skipped index (0) and a repeated one (2 or more),
    // which a single total could hide.
    std::vector<std::atomic<int>> runs(5000);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    pool.ForEach(runs.size(), [&](size_t i) {
        ++runs[i];
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        // The sleep happens with the mutex held, so a second thread that arrives meanwhile waits
        // for the lock and then enters its id. Once two ids are in the set the sleeps stop, which
        // keeps the 5000 tasks quick.
        if (threads.size() < 2) {
            std::this_thread::sleep_for(std::chrono::microseconds(50)); // let a worker start
        }
    });
    for (size_t i = 0; i < runs.size(); ++i) {
        ASSERT_EQ(runs[i].load(), 1) << i;
    }
    EXPECT_GT(threads.size(), 1u);
    // Threads are counted by id whether they are workers or the caller, so a pool of 6 must keep
    // to 6 in total.
    EXPECT_LE(threads.size(), 6u);
}

TEST(WorkerPool, RethrowsTheLowestFailedIndex)
{
    // Tasks 2 and 5 both run before either throws, in either order.
    WorkerPool pool(8);
    std::atomic<int> started{0};
    try {
        pool.ForEach(8, [&](size_t i) {
            // Each of the two tasks raises `started` before it waits, so the later one brings it
            // to 2 and releases both. Both failures then exist whichever is thrown first, and the
            // choice between them must go by index, not by time.
            if (i == 2 || i == 5) {
                ++started;
                WaitFor(started, 2);
                throw std::runtime_error("task " + std::to_string(i));
            }
        });
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 2");
    }
    // A count of 1 would mean that one task gave up waiting and threw alone.
    EXPECT_EQ(started.load(), 2);
}

TEST(WorkerPool, TasksNotStartedAfterAFailureAreSkipped)
{
    for (unsigned threads : {1u, 4u}) {
        WorkerPool pool(threads);
        std::atomic<int> ran{0};
        EXPECT_THROW(pool.ForEach(1000,
                                  [&](size_t i) {
                                      ++ran;
                                      if (i == 0) {
                                          throw std::runtime_error("first");
                                      }
                                      // Slow tasks give the failure time to become known. Without
                                      // the sleep, the other threads could run through hundreds of
                                      // tasks while index 0 is still throwing.
                                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                  }),
                     std::runtime_error);
        if (threads == 1) {
            // A single thread goes in index order, so the throw at index 0 leaves the other 999
            // tasks unrun.
            EXPECT_EQ(ran.load(), 1);
        } else {
            EXPECT_LT(ran.load(), 100) << "tasks went on after the failure";
        }
        // The pool is usable afterwards.
        std::atomic<int> after{0};
        pool.ForEach(10, [&](size_t) { ++after; });
        EXPECT_EQ(after.load(), 10);
    }
}

// With 16 outer tasks on at most 8 threads, all threads can be inside an outer task at once. The
// inner calls must still finish then, so a thread that waits for an inner call cannot count on a
// free worker.
TEST(WorkerPool, NestedCallsShareTheWorkersAndPassFailuresUp)
{
    for (unsigned threads : {1u, 3u, 8u}) {
        WorkerPool pool(threads);
        std::vector<std::atomic<int>> cells(16 * 64);
        pool.ForEach(16, [&](size_t outer) {
            // Each pair has its own cell: outer 2 and inner 5 give 2 * 64 + 5 = 133.
            pool.ForEach(64, [&](size_t inner) { ++cells[outer * 64 + inner]; });
        });
        for (size_t i = 0; i < cells.size(); ++i) {
            ASSERT_EQ(cells[i].load(), 1) << threads << " threads, cell " << i;
        }
        try {
            pool.ForEach(4, [&](size_t outer) {
                pool.ForEach(8, [&](size_t inner) {
                    // The exception passes through two calls: the inner one rethrows it inside
                    // outer task 1, and the outer one rethrows it to the test.
                    if (outer == 1 && inner == 3) {
                        throw std::runtime_error("inner");
                    }
                });
            });
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "inner");
        }
    }
}

TEST(WorkerPool, CallsFromManyThreadsAtOnceShareTheWorkers)
{
    // Eight threads each run their own calls on one pool of four threads,
    // some of them nested; every call gets exactly its own tasks, and a
    // failure stays with the call it happened in.
    WorkerPool pool(4);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 8; ++c) {
        callers.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round) {
                std::vector<int> hits(100, 0);
                pool.ForEach(hits.size(), [&](size_t i) {
                    if (i % 10 == 0) {
                        std::vector<int> inner(10, 0);
                        pool.ForEach(inner.size(), [&](size_t k) { inner[k] = int(k); });
                        for (size_t k = 0; k < inner.size(); ++k) {
                            wrong += inner[k] != int(k);
                        }
                    }
                    // The amount differs per caller and is added, not assigned. For c = 3 each
                    // cell must be 4; a task run twice leaves 8.
                    hits[i] += 1 + c;
                });
                for (int h : hits) {
                    wrong += h != 1 + c;
                }
                if (round % 5 == 0) {
                    bool thrown = false;
                    try {
                        pool.ForEach(50, [&](size_t i) {
                            if (i == 7) {
                                throw std::runtime_error(std::to_string(c));
                            }
                        });
                    } catch (const std::runtime_error& e) {
                        // The message carries the caller's number, so an exception that strayed
                        // from another caller's call counts as wrong too.
                        thrown = e.what() == std::to_string(c);
                    }
                    wrong += !thrown;
                }
            }
        });
    }
    for (std::thread& t : callers) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace

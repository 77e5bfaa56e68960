// The public worker pool over the library's own.

#include <algorithm>

#include "photo_internal.h"

namespace Velkor {
namespace Photo {

unsigned AvailableCores() { return detail::AvailableCores(); }

WorkerPool::WorkerPool(unsigned threads)
    : m_impl(std::make_unique<Impl>(threads == 0 ? detail::AvailableCores() : std::min(threads, 1024u)))
{
}
WorkerPool::~WorkerPool() = default;
unsigned WorkerPool::Threads() const { return m_impl->pool.Threads(); }
void WorkerPool::ForEach(size_t count, const std::function<void(size_t)>& task) { m_impl->pool.ForEach(count, task); }

} // namespace Photo
} // namespace Velkor

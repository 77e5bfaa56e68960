/*
 * Counts an object's references atomically and deletes it with the last.
 */
#include "Core/RefCounted.h"

namespace Velkor {

RefCounted::~RefCounted() = default;

void intrusive_ptr_add_ref(const RefCounted* object) noexcept
{
    object->m_refCount.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(const RefCounted* object) noexcept
{
    // Acquire-release makes other threads' earlier writes visible before the deletion.
    if (object->m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete object;
    }
}

} // namespace Velkor

#pragma once

#include <atomic>

#include <boost/intrusive_ptr.hpp>

#include "VelkorHostExport.h"

namespace Velkor {

// Base of every reference-counted host object. The count is atomic; an object
// is deleted through its virtual destructor when the last SP lets go of it.
class VELKOR_HOST_API RefCounted {
public:
    RefCounted() noexcept = default;
    // A copy is a new object: it does not inherit the source's references.
    RefCounted(const RefCounted&) noexcept {}
    RefCounted& operator=(const RefCounted&) noexcept { return *this; }
    virtual ~RefCounted();

    long GetRefCount() const noexcept { return m_refCount.load(std::memory_order_relaxed); }

private:
    friend VELKOR_HOST_API void intrusive_ptr_add_ref(const RefCounted* object) noexcept;
    friend VELKOR_HOST_API void intrusive_ptr_release(const RefCounted* object) noexcept;

    mutable std::atomic<long> m_refCount{0};
};

VELKOR_HOST_API void intrusive_ptr_add_ref(const RefCounted* object) noexcept;
VELKOR_HOST_API void intrusive_ptr_release(const RefCounted* object) noexcept;

template <class T>
using SP = boost::intrusive_ptr<T>;

} // namespace Velkor

#include "support/AllocationCounter.h"

#include "base/KvAllocator.h"

#include <cstdlib>
#include <new>

// The test binary's replacement of the global allocation functions: the program's allocator
// (KvAllocator::allocate and deallocate, as the program's own replacement), plus a count on the
// thread that opened a window. Nothing else changes, so tests that never open a window behave as
// before.
//
// Much of the framework allocates with malloc rather than new (its heap blocks, arrays, audio and
// MIDI buffers), so outside the sanitizer builds (whose runtimes own malloc) the C allocation
// functions are replaced too, counting and handing on to the C library's own.
#if ! defined (__SANITIZE_ADDRESS__) && ! defined (__SANITIZE_THREAD__)
 #define KV_COUNT_C_ALLOCATIONS 1
#else
 #define KV_COUNT_C_ALLOCATIONS 0
#endif

namespace
{
    thread_local int* windowCount = nullptr;

    // Up while operator new hands on to the allocator, which it counted already.
    thread_local bool counted = false;

    void countAllocation() noexcept
    {
        if (windowCount != nullptr && ! counted)
            ++*windowCount;
    }
}

#if KV_COUNT_C_ALLOCATIONS
extern "C"
{
    void* __libc_malloc (std::size_t);
    void* __libc_calloc (std::size_t, std::size_t);
    void* __libc_realloc (void*, std::size_t);
    void __libc_free (void*);

    void* malloc (std::size_t size) noexcept                     { countAllocation(); return __libc_malloc (size); }
    void* calloc (std::size_t count, std::size_t size) noexcept  { countAllocation(); return __libc_calloc (count, size); }
    void* realloc (void* memory, std::size_t size) noexcept      { countAllocation(); return __libc_realloc (memory, size); }
    void free (void* memory) noexcept                            { __libc_free (memory); }
}
#endif

namespace
{
    void* allocate (std::size_t size)
    {
        // Counted here: a block of a region of the allocator's reaches no malloc.
        countAllocation();
        counted = true;
        auto* memory = KvAllocator::allocate (size);
        counted = false;

        if (memory != nullptr)
            return memory;

        throw std::bad_alloc();
    }
}

void* operator new (std::size_t size)                                   { return allocate (size); }
void* operator new[] (std::size_t size)                                 { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return allocate (size); } catch (...) { return nullptr; }
}
void operator delete (void* memory) noexcept                            { KvAllocator::deallocate (memory); }
void operator delete[] (void* memory) noexcept                          { KvAllocator::deallocate (memory); }
void operator delete (void* memory, std::size_t) noexcept               { KvAllocator::deallocate (memory); }
void operator delete[] (void* memory, std::size_t) noexcept             { KvAllocator::deallocate (memory); }
void operator delete (void* memory, const std::nothrow_t&) noexcept     { KvAllocator::deallocate (memory); }
void operator delete[] (void* memory, const std::nothrow_t&) noexcept   { KvAllocator::deallocate (memory); }

namespace kvtest
{
    ScopedAllocationCounter::ScopedAllocationCounter() noexcept    { windowCount = &count_; }
    ScopedAllocationCounter::~ScopedAllocationCounter()            { windowCount = nullptr; }
}

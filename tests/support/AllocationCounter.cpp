#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

// The test binary's replacement of the global allocation functions: plain malloc and free, as the
// library's own, plus a count on the thread that opened a window. Nothing else changes, so tests
// that never open a window behave as before.
namespace
{
    thread_local int* windowCount = nullptr;

    void* allocate (std::size_t size)
    {
        if (windowCount != nullptr)
            ++*windowCount;

        if (auto* memory = std::malloc (size == 0 ? 1 : size))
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
void operator delete (void* memory) noexcept                            { std::free (memory); }
void operator delete[] (void* memory) noexcept                          { std::free (memory); }
void operator delete (void* memory, std::size_t) noexcept               { std::free (memory); }
void operator delete[] (void* memory, std::size_t) noexcept             { std::free (memory); }
void operator delete (void* memory, const std::nothrow_t&) noexcept     { std::free (memory); }
void operator delete[] (void* memory, const std::nothrow_t&) noexcept   { std::free (memory); }

namespace kvtest
{
    ScopedAllocationCounter::ScopedAllocationCounter() noexcept    { windowCount = &count_; }
    ScopedAllocationCounter::~ScopedAllocationCounter()            { windowCount = nullptr; }
}

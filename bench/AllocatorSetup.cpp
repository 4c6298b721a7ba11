#include "base/KvAllocator.h"

// The benchmarks run with the allocator as the program runs it.
namespace
{
    const bool configured = (KvAllocator::configure(), true);
}

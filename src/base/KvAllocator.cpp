#include "base/KvAllocator.h"

#include <malloc.h>

void KvAllocator::configure() noexcept
{
    mallopt (M_MXFAST, 0);
}

#pragma once

#include <cstring>

#include <juce_core/juce_core.h>

/** Whether two blocks hold the same bytes. MemoryBlock's own comparison (and its assignment) hand
    null pointers to memcmp/memcpy when a block is empty. Pure. */
inline bool sameBytes (const juce::MemoryBlock& a, const juce::MemoryBlock& b) noexcept
{
    return a.getSize() == b.getSize() && (a.isEmpty() || std::memcmp (a.getData(), b.getData(), a.getSize()) == 0);
}

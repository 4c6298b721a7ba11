#include "app/QuitSignals.h"
#include "app/StandaloneApplication.h"
#include "base/KvAllocator.h"

#include <new>

JUCE_CREATE_APPLICATION_DEFINE (standaloneApplication)

namespace
{
    void takeQuitSignalsFirst()
    {
        QuitSignals::takeOver();
    }

    // Run before the initialisers of the libraries and the framework's static objects, which take
    // tens of milliseconds on a busy machine: from the first moment any code of the program runs,
    // a quit signal never ends it by the default action. Only the system's loader comes before.
    [[gnu::section (".preinit_array"), gnu::used]] void (*const takeQuitSignalsAtLoad)() = takeQuitSignalsFirst;
}

int main (int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;

    // The framework takes Ctrl+C for a flag of its own as it makes the message loop: made here,
    // the loop is the framework's main()'s, and the signal stays the program's.
    QuitSignals::takeBackAfter ([] { juce::MessageManager::getInstance(); });

    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}

// The program's allocation functions go through its allocator, so that a save's threads make their
// bulk in memory of its own (KvAllocator::ScopedRegion).
namespace
{
    void* allocateOrThrow (std::size_t size)
    {
        if (auto* block = KvAllocator::allocate (size))
            return block;

        throw std::bad_alloc();
    }
}

void* operator new (std::size_t size)                                   { return allocateOrThrow (size); }
void* operator new[] (std::size_t size)                                 { return allocateOrThrow (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept   { return KvAllocator::allocate (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return KvAllocator::allocate (size); }
void operator delete (void* block) noexcept                             { KvAllocator::deallocate (block); }
void operator delete[] (void* block) noexcept                           { KvAllocator::deallocate (block); }
void operator delete (void* block, std::size_t) noexcept                { KvAllocator::deallocate (block); }
void operator delete[] (void* block, std::size_t) noexcept              { KvAllocator::deallocate (block); }
void operator delete (void* block, const std::nothrow_t&) noexcept      { KvAllocator::deallocate (block); }
void operator delete[] (void* block, const std::nothrow_t&) noexcept    { KvAllocator::deallocate (block); }

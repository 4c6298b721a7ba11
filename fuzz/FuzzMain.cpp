// The libFuzzer program of one target, named by KV_FUZZ_TARGET at compile time.

#include <juce_events/juce_events.h>

#include "FuzzTargets.h"
#include "audio/InternalPluginFormat.h"

namespace
{
    const kvfuzz::Target& target()
    {
        static const auto* found = kvfuzz::findTarget (KV_FUZZ_TARGET);

        if (found == nullptr)
            kvfuzz::fail (__FILE__, __LINE__, "no fuzz target named " KV_FUZZ_TARGET);

        return *found;
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // This thread becomes the message thread, as the targets expect; JUCE stays up until exit.
    juce::initialiseJuce_GUI();
    InternalPluginFormat::install();
    target();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    return target().body (data, size);
}

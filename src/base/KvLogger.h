#pragma once

#include <juce_core/juce_core.h>

/** Time-stamped trace lines on the standard error stream: "<ms since 1970>: <text>\n".
    Any thread; lines from different threads may interleave, as there is no lock.
*/
class KvLogger
{
public:
    static void writeToLog (const juce::String& text);

    /** One plain line on the standard output stream. Any thread. */
    static void printLine (const juce::String& text);

private:
    KvLogger() = delete;
};

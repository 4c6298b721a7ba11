/*
 * Writes text to the standard streams through stdio, flushing after each line.
 */
#include "base/KvLogger.h"

#include <cstdio>

#include "base/KvClock.h"

void KvLogger::writeToLog (const juce::String& text)
{
    const auto line = juce::String (KvClock::nowMs()) + ": " + text;

    std::fputs (line.toRawUTF8(), stderr);
    std::fputs ("\n", stderr);
    std::fflush (stderr);
}

void KvLogger::printLine (const juce::String& text)
{
    std::fputs (text.toRawUTF8(), stdout);
    std::fputs ("\n", stdout);
    // Piped output is block-buffered: without this, a crash could lose lines.
    std::fflush (stdout);
}

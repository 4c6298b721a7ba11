#pragma once

#include <juce_events/juce_events.h>

/** The check that what belongs to the message thread is used there, for any layer to use.

    JUCE's own assertion only logs, so a breach of it fails no test. A breach found here goes to the
    handler of the moment instead: the program's default logs it and carries on; the test programs
    install one that aborts, so that a test that breaks a confinement fails.

    Any thread.
*/
struct KvThreadCheck
{
    /** Told where the check that failed stands. */
    using BreachHandler = void (*) (const char* file, int line);

    /** Installs `handler` (null: the default, which logs). Install it before the threads that
        could breach start, at the top of main(). */
    static void setBreachHandler (BreachHandler handler) noexcept;

    /** Hands a breach at file:line to the handler. */
    static void reportBreach (const char* file, int line);

    /** True on the message thread. Unlike the framework's own test, which takes a mutex, it takes
        no lock, so the block-processing thread may ask it for every message it hands over. */
    static bool isMessageThread() noexcept;

    /** The text a breach is reported with: "message-thread confinement broken at file:line". */
    static juce::String describeBreach (const char* file, int line);
};

/** A whole statement, as JUCE_ASSERT_MESSAGE_THREAD: reports a breach unless called on the message
    thread. */
#define KV_ASSERT_MESSAGE_THREAD \
    { if (! KvThreadCheck::isMessageThread()) KvThreadCheck::reportBreach (__FILE__, __LINE__); }

#pragma once

#include <functional>

#include <juce_core/juce_core.h>

/** A folder of the process's own in the system's temp folder, for what the framework puts in the
    temp folder and removes only in a destructor (the LV2 format's resource bundles, about 600 KB):
    the ends that skip the destructors (the display lost, a piece of work left behind) would leave
    it there for good.

    The folder goes with the process: those ends call removeNow() once their final write is done,
    and on the others it goes with the process's static objects. A process made by fork() never
    removes its parent's; it makes its own when it needs one.
*/
class KvProcessTempFolder
{
public:
    /** Runs `make` with the temp folder (TMPDIR) naming this process's folder, which the first call
        makes, so that what `make` puts in the temp folder goes with the process. The environment
        is set back afterwards; meanwhile no other thread may read TMPDIR or change the
        environment. */
    static void within (const std::function<void()>& make);

    /** The folder; none until this process's first within(). */
    static juce::File get();

    /** Removes the folder and all it holds, when this process made it. Only the process's end comes
        next: what was made in it may be in use still, but its files are not needed again. Waits
        for a within() on another thread. Any thread. */
    static void removeNow() noexcept;

private:
    KvProcessTempFolder() = delete;
};

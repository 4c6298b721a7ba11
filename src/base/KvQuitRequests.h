#pragma once

#include <functional>

/** The quit requests that come while the message thread waits for something that is bounded only
    by its progress (a write into the settings folder on a slow or a dead disk): the application
    installs what takes them (the quit signals' pipe), and such a wait serves them as it goes, so
    that a quit takes effect at once (its windows leave the display) rather than when the wait
    ends. The wait itself goes on as before.

    Message thread.
*/
class KvQuitRequests
{
public:
    /** What serve() calls from now on; none for nothing (the program ends, and a quit request
        changes nothing any more). */
    static void install (std::function<void()> take);

    /** Takes the quit requests that wait, on the message thread; elsewhere, or with nothing
        installed, nothing. */
    static void serve();

private:
    KvQuitRequests() = delete;
};

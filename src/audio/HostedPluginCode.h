#pragma once

#include <functional>

/** What the process takes back once a hosted plug-in's code has run in it. A plug-in may bring a
    toolkit of its own (an interface library) that, as it starts, puts process-wide handlers of its
    own in place, such as the one that runs when a connection to the display breaks, and which then
    ends the program in its own way. The application says what to take back; the graphs call
    hasRun() after each plug-in they load. Message thread.
*/
class HostedPluginCode
{
public:
    /** From now on `takeBack` runs after each plug-in loaded (null: nothing). */
    static void whenItHasRun (std::function<void()> takeBack);

    /** A plug-in's code has run: what the application set runs now. */
    static void hasRun();

private:
    HostedPluginCode() = delete;
};

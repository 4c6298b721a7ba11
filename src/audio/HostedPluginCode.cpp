/*
 * Keeps one callback for the process, set through whenItHasRun and called by each hasRun; an empty
 * one makes hasRun do nothing.
 */
#include "audio/HostedPluginCode.h"

#include <juce_core/juce_core.h>

namespace
{
    std::function<void()>& takeBackAfterPlugins()     // message thread
    {
        static std::function<void()> takeBack;
        return takeBack;
    }
}

void HostedPluginCode::whenItHasRun (std::function<void()> takeBack)
{
    takeBackAfterPlugins() = std::move (takeBack);
}

void HostedPluginCode::hasRun()
{
    if (const auto& takeBack = takeBackAfterPlugins())
        takeBack();
}

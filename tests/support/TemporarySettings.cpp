/*
 * Redirects the settings store to folders under a randomly named temporary root, so objects alive
 * in turn never share files, and undoes this on destruction.
 */
#include "support/TemporarySettings.h"

namespace kvtest
{
    TemporarySettings::TemporarySettings()
        : root_ (juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("kv-settings-" + juce::Uuid().toString()))
    {
        root_.createDirectory();
        AppSettings::overrideRoots ({ root_.getChildFile ("config"), root_.getChildFile ("etc-xdg"),
                                      root_.getChildFile ("share") });
    }

    TemporarySettings::~TemporarySettings()
    {
        // Lets go of the store while its folders and the override still exist; a store ending here
        // would otherwise outlive both.
        stop();
        AppSettings::clearRootsOverride();
        root_.deleteRecursively();
    }

    AppSettings& TemporarySettings::start()
    {
        settings_ = AppSettings::getInstance();
        return *settings_;
    }

    void TemporarySettings::stop()
    {
        settings_ = nullptr;
    }

    juce::File TemporarySettings::userFolder() const
    {
        // Asked afresh on each call, so the answer follows the override in force.
        return juce::File (AppSettings::getUserSettingsFolderPath());
    }

    juce::File TemporarySettings::factoryFolder() const
    {
        return juce::File (AppSettings::getFactorySettingsFolderPath());
    }
}

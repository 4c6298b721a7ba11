#pragma once

#include <juce_core/juce_core.h>

#include "settings/AppSettings.h"

namespace kvtest
{
    /** The settings store over folders of a fresh temporary root, for as long as this object lives.
        Files can be placed in the folders before start() builds the store. */
    class TemporarySettings
    {
    public:
        TemporarySettings();
        ~TemporarySettings();

        AppSettings& start();
        void stop();

        juce::File userFolder() const;
        juce::File factoryFolder() const;
        juce::File userStateFolder() const      { return userFolder().getChildFile ("PluginState"); }
        juce::File factoryStateFolder() const   { return factoryFolder().getChildFile ("PluginState"); }
        const juce::File& root() const noexcept { return root_; }

        TemporarySettings (const TemporarySettings&) = delete;
        TemporarySettings& operator= (const TemporarySettings&) = delete;

    private:
        juce::File root_;
        AppSettings::Ptr settings_;
    };
}

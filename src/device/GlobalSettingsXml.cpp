// The saved form of the global settings: one element under the user settings key
// "globalSettings", holding the hardware value of each setting.

#include "device/GlobalSettings.h"

#include <algorithm>

#include "base/PatchXmlText.h"
#include "link/SysControlParameterMap.h"
#include "settings/AppSettings.h"

namespace
{
    using Map = SysControlParameterMap;
    using PatchXmlText::numberAttribute;    // the rule of every stored number

    const juce::String kSettingsKey { "globalSettings" };
    const juce::String kTagName { "GlobalSettings" };
    const juce::String kFormatAttribute { "format" };
    constexpr int kFormat = 1;

    /** A stored hardware value applied like a device report, without sending, held to the values
        the setting can take (a hand-edited file may hold anything). */
    void applyHeldTo (RemoteInt& value, int hardwareValue, juce::Range<int> limits)
    {
        const auto offset = value.getOffset();
        value.setFromHardwareValue (juce::jlimit (limits.getStart() + offset, limits.getEnd() + offset, hardwareValue), false);
    }
}

juce::Range<int> GlobalSettings::storedLimits (const RemoteInt& value) const
{
    // The read-back applies open tunings of -8..7, beyond the range the pages offer; those must
    // survive a save and load unchanged.
    if (std::find (openTunings_.begin(), openTunings_.end(), &value) != openTunings_.end())
        return { -8, 7 };

    // So do the reports of the pedal controller and the bend range: a pedal controller clamped
    // here would be sent back clamped when the read-back starts.
    if (&value == &expressionController)
        return { 0, kHighestExpressionReport };

    if (&value == &bendRange)
        return { 0, kHighestBendRangeReport };

    return { value.getMinValue(), value.getMaxValue() };
}

void GlobalSettings::applyStored (RemoteInt& value, int hardwareValue)
{
    applyHeldTo (value, hardwareValue, storedLimits (value));
}

int GlobalSettings::defaultHardwareValue (const RemoteInt& value) const
{
    for (int string = 0; string < kNumStrings; ++string)
    {
        if (sensitivities_[static_cast<size_t> (string)] == &value)
            return Map::sensitivityValue (string, 5);

        if (openTunings_[static_cast<size_t> (string)] == &value)
            return Map::openTuningValue (string, 0);
    }

    const std::pair<const RemoteInt*, int> defaults[] {
        { &tuneBase, 99 }, { &bendRange, 12 }, { &handPosition, 0 }, { &enablePatchBendRange, 1 },
        { &expressionController, 0 }, { &buttonAssignmentUpDown, 0 }, { &buttonAssignmentEnter, 5 },
        { &buttonAssignmentExit, 6 }, { &buttonAssignmentUpPlusDown, 1 }
    };

    for (auto [setting, hardwareValue] : defaults)
        if (setting == &value)
            return hardwareValue;

    return 0;
}

void GlobalSettings::saveSettings()
{
    auto* settings = getAppSettings();

    if (settings == nullptr || settings->appProperties == nullptr)
        return;

    auto* userSettings = settings->appProperties->getUserSettings();

    if (userSettings == nullptr)
        return;

    juce::XmlElement element (kTagName);
    element.setAttribute (kFormatAttribute, kFormat);

    for (auto& named : namedValues())
        element.setAttribute (named.name, named.value->getHardwareValue());

    userSettings->setValue (kSettingsKey, &element);

    // A failed write leaves the values in memory; nothing else depends on it.
    settings->appProperties->saveIfNeeded();
}

void GlobalSettings::applyDefaults()
{
    for (int string = kNumStrings; --string >= 0;)
        applyStored (*sensitivities_[static_cast<size_t> (string)], Map::sensitivityValue (string, 5));

    applyStored (tuneBase, 99);
    applyStored (bendRange, 12);
    applyStored (handPosition, 0);
    applyStored (enablePatchBendRange, 1);
    applyDefaultOpenTunings();
    applyStored (expressionController, 0);
    applyDefaultButtons();
}

void GlobalSettings::applyDefaultOpenTunings()
{
    for (int string = kNumStrings; --string >= 0;)
        applyStored (*openTunings_[static_cast<size_t> (string)], Map::openTuningValue (string, 0));
}

void GlobalSettings::applyDefaultButtons()
{
    applyStored (buttonAssignmentUpDown, 0);
    applyStored (buttonAssignmentEnter, 5);
    applyStored (buttonAssignmentExit, 6);
    applyStored (buttonAssignmentUpPlusDown, 1);
}

void GlobalSettings::loadSettings()
{
    auto* settings = getAppSettings();
    auto* userSettings = (settings != nullptr && settings->appProperties != nullptr)
                             ? settings->appProperties->getUserSettings() : nullptr;

    const auto element = userSettings != nullptr ? userSettings->getXmlValue (kSettingsKey) : nullptr;

    const auto usable = element != nullptr
                        && element->getTagName().equalsIgnoreCase (kTagName)
                        && element->hasAttribute (kFormatAttribute)
                        && numberAttribute (*element, kFormatAttribute) == kFormat;

    if (! usable)
    {
        applyDefaults();
        saveSettings();
        return;
    }

    // An attribute the element lacks keeps the setting's default: hardware value 0 would be a
    // sensitivity or tune base no one chose.
    const auto apply = [this, &element] (RemoteInt& value, const char* name)
    {
        applyStored (value, element->hasAttribute (name) ? numberAttribute (*element, name)
                                                         : defaultHardwareValue (value));
    };

    apply (sensitivityLowE, "sensitivityLowE");
    apply (sensitivityA, "sensitivityA");
    apply (sensitivityD, "sensitivityD");
    apply (sensitivityG, "sensitivityG");
    apply (sensitivityB, "sensitivityB");
    apply (sensitivityHighE, "sensitivityHighE");
    apply (tuneBase, "tuneBase");
    apply (bendRange, "bendRange");
    apply (expressionController, "expressionController");

    // Elements written before the open tunings existed lack them; no written element holds 0 here.
    if (element->hasAttribute ("openTuningLowE") && numberAttribute (*element, "openTuningLowE") != 0)
    {
        apply (handPosition, "handPosition");
        apply (openTuningLowE, "openTuningLowE");
        apply (openTuningA, "openTuningA");
        apply (openTuningD, "openTuningD");
        apply (openTuningG, "openTuningG");
        apply (openTuningB, "openTuningB");
        apply (openTuningHighE, "openTuningHighE");
    }
    else
    {
        applyStored (handPosition, 0);
        applyDefaultOpenTunings();
    }

    if (element->hasAttribute ("enablePatchBendRange"))
        apply (enablePatchBendRange, "enablePatchBendRange");
    else
        applyStored (enablePatchBendRange, 1);

    if (element->hasAttribute ("buttonAssignmentUpDown"))
    {
        apply (buttonAssignmentUpDown, "buttonAssignmentUpDown");
        apply (buttonAssignmentEnter, "buttonAssignmentEnter");
        apply (buttonAssignmentExit, "buttonAssignmentExit");
        apply (buttonAssignmentUpPlusDown, "buttonAssignmentUpPlusDown");
    }
    else
    {
        applyDefaultButtons();
    }
}

#pragma once

#include <juce_core/juce_core.h>

class Patch;

/** One field in which the controller's copy of a patch differs from the patch. The values are the
    decimal texts of hardware values (the name row holds the names), a form that the patch's
    undoable property path takes, so that applying `deviceValue` to `key` gives the patch the
    controller's value. */
struct PatchDiffProperty
{
    juce::String key;
    juce::String label;
    juce::String kind;
    juce::String currentValue;
    juce::String deviceValue;
    juce::String soundId;       // empty for patch-level rows
    bool differs = true;
};

/** The rows of the last comparison of a patch with the controller's copy, in the order they were
    added, and the name read from the controller's name record. Owned by its patch.
    Message thread. */
class PatchDiffProperties
{
public:
    explicit PatchDiffProperties (Patch& owner) : ownerPatch_ (owner) {}

    Patch& getOwnerPatch() const noexcept                   { return ownerPatch_; }

    /** Adds a patch-level row. */
    void addDiffProperty (const juce::String& key, const juce::String& label, const juce::String& kind,
                          const juce::String& currentValue, const juce::String& deviceValue);

    /** Adds a row of one sound ("holdSound", "sound1".."sound4"); with int values as their decimal text. */
    void addSoundDiffProperty (const juce::String& key, const juce::String& label, const juce::String& kind,
                               int currentValue, int deviceValue, const juce::String& soundId);
    void addSoundDiffProperty (const juce::String& key, const juce::String& label, const juce::String& kind,
                               const juce::String& currentValue, const juce::String& deviceValue,
                               const juce::String& soundId);

    void clear()                                            { rows_.clear(); }
    int size() const noexcept                               { return rows_.size(); }
    const PatchDiffProperty* getRow (int index) const noexcept { return rows_[index]; }

    const juce::OwnedArray<PatchDiffProperty>& getRows() const noexcept { return rows_; }

    const juce::String& getDeviceName() const noexcept      { return deviceName_; }
    void setDeviceName (const juce::String& name)           { deviceName_ = name; }

    /** Set by the play model after applying the rows: whether any of them changed the patch. */
    bool getDeviceValuesApplied() const noexcept            { return deviceValuesApplied_; }
    void setDeviceValuesApplied (bool applied) noexcept     { deviceValuesApplied_ = applied; }

private:
    Patch& ownerPatch_;
    juce::OwnedArray<PatchDiffProperty> rows_;
    juce::String deviceName_;
    bool deviceValuesApplied_ = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchDiffProperties)
};

#pragma once

#include <atomic>

#include <juce_audio_processors/juce_audio_processors.h>

#include "audio/InternalPluginInstance.h"

#include "audio/GainRamp.h"
#include "audio/PatchGraph.h"
#include "audio/PatchSlot.h"

class KvContext;

/** The patch cache of the main graph: one PatchGraph per cache slot, of which it plays exactly one.
    When the play model asks for another slot it silences the running instruments (All Notes Off and
    All Sound Off on every channel), fades out over 50 ms, switches at a block boundary and fades the
    new slot in over 50 ms. Inputs 0 and 1 carry the guitar, outputs 0 to 3 the slot's synth and
    guitar pairs.

    Threads: setNumberOfPatches, prepareToPlay and releaseResources on the message thread, never
    while blocks are processed; the play model writes `requestedSlot_` from the message thread;
    processBlock on the block-processing thread, under the switcher's lock, which it only tries (a
    block that finds it held is silent, see KvLockOrder.h), and allocates nothing. Owned by the main graph as a node; the slots' hosts and mixers are reached
    through `patchSlots_`.
*/
class PatchSwitcher final : public InternalPluginInstance
{
public:
    static constexpr int kNumInputs = 2;
    static constexpr int kNumOutputs = 4;
    static constexpr double kFadeSeconds = 0.05;

    explicit PatchSwitcher (KvContext* context);
    ~PatchSwitcher() override;

    /** Grows the cache with fresh slots, or shrinks it from the end. Message thread, before blocks
        are processed. Throws KvException when a slot's graph cannot be built. */
    void setNumberOfPatches (int numberOfPatches);
    int getNumberOfPatches() const noexcept         { return patchGraphs_.size(); }

    /** Slot i's hosts and mixer, or null. */
    PatchSlot* getPatchSlot (int index) const noexcept  { return patchSlots_[index]; }
    PatchGraph* getPatchGraph (int index) const noexcept { return patchGraphs_[index]; }

    /** What the message thread holds while it changes the cache; a block meeting it is silent. */
    const juce::CriticalSection& getLock() const noexcept   { return lock_; }

    /** The slot being played; it follows `requestedSlot_` at the end of a fade-out. */
    int getCurrentSlot() const noexcept             { return currentSlot_.load(); }

    /** The slot the play model wants played (its cache index). Any thread; seen at a block boundary. */
    std::atomic<int> requestedSlot_ { 0 };

    //==============================================================================
    const juce::String getName() const override                 { return "PatchSwitcher"; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;
    void fillInPluginDescription (juce::PluginDescription& description) const override;

    juce::OwnedArray<PatchGraph> patchGraphs_;
    juce::OwnedArray<PatchSlot> patchSlots_;

private:
    /** Ends a finished fade-out: the requested slot becomes current and fades in. */
    void completeFadeOut();

    /** All Notes Off then All Sound Off on channels 1 to 16, at the block's last event. */
    static void addSilencingMessages (juce::MidiBuffer& midiMessages);

    KvContext* context_;
    std::atomic<int> currentSlot_ { 0 };

    // Under the lock from here on.
    bool fading_ = false;
    GainRamp fadeRamp_ { kFadeSeconds };
    double sampleRate_ = 0.0;
    int blockSize_ = 0;
    juce::CriticalSection lock_;   // KvLockOrder.h: the patch switcher's lock

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchSwitcher)
};

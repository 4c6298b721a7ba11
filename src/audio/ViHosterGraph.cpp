/*
 * Hosts one plug-in in an inner graph: MIDI passes a channel filter into the plug-in, whose output
 * goes to the stereo output. An effect is also fed from the audio input, while an instrument can
 * have further copies run by the duplicator. Loading, restoring state and changing channels share
 * one pattern on the message thread: clear ready_, make the change, set ready_ again. processBlock
 * skips the graph in the meantime, so an instrument falls silent and an effect's buffer passes
 * through untouched.
 */
#include "audio/ViHosterGraph.h"

#include "audio/InternalPluginFormat.h"
#include "audio/ViMidiProcessor.h"
#include "link/KvContext.h"
#include "settings/AppSettings.h"
#include "settings/Plugin.h"

namespace
{
    constexpr int kNumOutputs = 2;

    juce::AudioChannelSet channels (int count)
    {
        return count > 0 ? juce::AudioChannelSet::discreteChannels (count) : juce::AudioChannelSet::disabled();
    }

    int clampChannel (int channel) noexcept
    {
        // 0 is let through because it means that no channel is played; -3 becomes 0 and 20 becomes
        // 16.
        return juce::jlimit (0, 16, channel);
    }
}

ViHosterGraph::ViHosterGraph (KvContext* context, bool isEffect)
    : InternalPluginInstance (isEffect ? BusesProperties().withInput ("Input", channels (2), true)
                                                             .withOutput ("Output", channels (kNumOutputs), true)
                                          : BusesProperties().withOutput ("Output", channels (kNumOutputs), true)),
      isEffect_ (isEffect),
      graph_ (context),
      context_ (context),
      duplicator_ (graph_)
{
    graph_.setChannelLayout (numInputs(), kNumOutputs);
    graph_.releaseResources();
}

ViHosterGraph::~ViHosterGraph()
{
    setReady (false);

    // The copies stop following the master before the master goes with the graph.
    duplicator_.forgetMaster();
    duplicator_.removeDuplicates();
    graph_.clear();
}

bool ViHosterGraph::setReady (bool ready)
{
    // processBlock holds this lock for as long as it runs the graph, so taking it waits for a
    // running block to end. Once setReady (false) returns, no block is inside the graph and later
    // ones are skipped, which lets callers change it without holding the lock. The former value is
    // returned so that a caller can put it back.
    const juce::ScopedLock sl (lock_);
    return ready_.exchange (ready);
}

void ViHosterGraph::blacklist (bool add)
{
    if (auto* settings = context_ != nullptr ? context_->getAppSettings() : nullptr)
        settings->addToOrRemoveFromBlacklist (add, fileOrIdentifier_);
}

//==============================================================================
bool ViHosterGraph::loadPlugin (Plugin* plugin)
{
    JUCE_ASSERT_MESSAGE_THREAD
    setReady (false);

    if (plugin != nullptr)
    {
        // The file that is really loaded: a known plug-in's, never one a patch names by itself.
        auto* settings = context_ != nullptr ? context_->getAppSettings() : nullptr;
        const auto known = settings != nullptr ? PluginAudioProcessorGraph::findKnownPlugin (*settings, *plugin)
                                               : std::nullopt;
        fileOrIdentifier_ = known.has_value() ? known->fileOrIdentifier : juce::String();
        // The file is listed for the duration of the load. A load that throws never reaches
        // blacklist (false) below, so the file stays listed, and ready_ stays false, so blocks are
        // still skipped.
        blacklist (true);

        if (pluginNode_ == NodeID())
        {
            loadFirstPlugin (*plugin);
        }
        else
        {
            // The duplicator listens to the old plug-in and must let go while it still exists;
            // removing the node comes next.
            if (! isEffect_)
                duplicator_.forgetMaster();

            // The new plug-in gets an id of its own: the framework prepares a node only the first
            // time it sees its id, so one re-added under the old id would never be prepared.
            graph_.removeNode (pluginNode_);
            // Cleared before addFilter, which may throw: otherwise the host would keep a pointer
            // to the plug-in just removed.
            processor_ = nullptr;
            pluginNode_ = graph_.addFilter (plugin);
            processor_ = graph_.getNodeForId (pluginNode_)->getProcessor();

            if (! isEffect_)
                duplicator_.loadPlugin (plugin, pluginNode_, processor_);
        }

        blacklist (false);

        // The filter outlives a change of plug-in, so these parameters are written on every load,
        // on or off. Otherwise the settings chosen for the former plug-in's name would carry over.
        const auto midiMuted = plugin->name.containsIgnoreCase (kMidiMutedPluginName);
        midiProcessor_->setParameter (ViMidiProcessor::eSysExFilter, midiMuted ? 1.0f : 0.0f);
        midiMuteCountdown_ = midiMuted ? kMidiMuteSamples : 0;

        const auto passThrough = plugin->name.containsIgnoreCase (Plugin::kHardwareSynthName) ? 1.0f : 0.0f;
        midiProcessor_->setParameter (ViMidiProcessor::ePassBankAndProgram, passThrough);
        midiProcessor_->setParameter (ViMidiProcessor::ePassVolumeAndExpression, passThrough);
    }
    else
    {
        // The duplicator goes first, while the master and the copies' nodes are still in the graph
        // for it to detach from and remove.
        if (! isEffect_)
            duplicator_.loadPlugin (nullptr, {}, nullptr);

        graph_.clear();
        // An empty plug-in id sends the next load through loadFirstPlugin, which builds all the
        // nodes again.
        audioOutputNode_ = audioInputNode_ = midiInputNode_ = midiProcessorNode_ = pluginNode_ = {};
        midiProcessor_ = nullptr;
        processor_ = nullptr;
        fileOrIdentifier_ = {};
        midiMuteCountdown_ = 0;
    }

    // Both ways of loading give the plug-in a new node, which has no connections to the filter,
    // the output or the audio input yet.
    if (pluginNode_ != NodeID())
        connectPlugin();

    // Done while blocks are still skipped, before the changed graph is released to processBlock.
    graph_.primeRenderSequence (getTotalNumOutputChannels());
    setReady (true);
    return processor_ != nullptr;
}

void ViHosterGraph::loadFirstPlugin (Plugin& plugin)
{
    // Whatever a load that failed half-way left behind goes first.
    graph_.clear();
    processor_ = nullptr;

    midiInputNode_ = graph_.addBuiltInNode (PluginAudioProcessorGraph::eMidiInputNode);
    audioOutputNode_ = graph_.addBuiltInNode (PluginAudioProcessorGraph::eAudioOutputNode);

    // The duplicator must know the output node before its loadPlugin below, because copies are
    // connected to it as they are made.
    if (isEffect_)
        audioInputNode_ = graph_.addBuiltInNode (PluginAudioProcessorGraph::eAudioInputNode);
    else
        duplicator_.setAudioOutputNode (audioOutputNode_);

    auto filter = std::make_unique<ViMidiProcessor>();
    // A starting range; applyChannelRange at the end replaces it with the stored one.
    filter->setChannelRange (1, 6);
    midiProcessor_ = filter.get();
    midiProcessorNode_ = graph_.addNode (std::move (filter))->nodeID;
    graph_.connectMidi (midiInputNode_, midiProcessorNode_);

    // If this throws, pluginNode_ is still empty, so the next load comes back here and starts by
    // clearing the half-built graph.
    const auto node = graph_.addFilter (&plugin);
    pluginNode_ = node;
    processor_ = graph_.getNodeForId (pluginNode_)->getProcessor();

    if (! isEffect_)
        duplicator_.loadPlugin (&plugin, pluginNode_, processor_);

    // A range or mode set before there was a plug-in takes effect here.
    applyChannelRange();
}

void ViHosterGraph::connectPlugin()
{
    graph_.connectMidi (midiProcessorNode_, pluginNode_);
    graph_.connectStereo (pluginNode_, audioOutputNode_);

    if (isEffect_)
        for (int channel = 0; channel < 2; ++channel)
            graph_.addConnection ({ { audioInputNode_, channel }, { pluginNode_, channel } });
}

//==============================================================================
void ViHosterGraph::getStateInformation (juce::MemoryBlock& destData)
{
    if (processor_ != nullptr)
        processor_->getStateInformation (destData);
}

// A LADSPA plug-in with 10 parameters needs at least 10 * 4 = 40 bytes: 39 are refused, 40 or more
// accepted. For other formats any block that is not empty passes.
bool ViHosterGraph::canHoldState (juce::AudioProcessor& processor, const void* data, int sizeInBytes)
{
    // Nothing stored: there is nothing to restore.
    if (data == nullptr || sizeInBytes <= 0)
        return false;

    // The framework's LADSPA host reads one value per parameter whatever the size it is given: a
    // state cut short would be read past its end.
    if (auto* instance = dynamic_cast<juce::AudioPluginInstance*> (&processor);
        instance != nullptr && instance->getPluginDescription().pluginFormatName == juce::LADSPAPluginFormat::getFormatName())
        return static_cast<size_t> (sizeInBytes) >= static_cast<size_t> (processor.getParameters().size()) * sizeof (float);

    return true;
}

void ViHosterGraph::setStateInformation (const void* data, int sizeInBytes)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto wasReady = setReady (false);

    if (processor_ != nullptr && canHoldState (*processor_, data, sizeInBytes))
    {
        blacklist (true);
        processor_->setStateInformation (data, sizeInBytes);
        // Brings the copies up to the restored state at once. An effect has no copies, so the call
        // returns without doing anything.
        duplicator_.syncState();
        blacklist (false);
    }

    // Puts back the former value instead of true, so a host left unready by a failed load is not
    // switched on by restoring a state.
    setReady (wasReady);
}

void ViHosterGraph::getMidiChannelRange (int& first, int& last)
{
    if (midiProcessor_ != nullptr)
    {
        first = static_cast<int> (midiProcessor_->getParameter (ViMidiProcessor::eFirstChannel));
        last = static_cast<int> (midiProcessor_->getParameter (ViMidiProcessor::eLastChannel));
        return;
    }

    // With nothing loaded there is no filter to ask, so the range last set is given.
    first = firstChannel_;
    last = lastChannel_;
}

void ViHosterGraph::setMidiChannelRange (int first, int last)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto wasReady = setReady (false);

    // Beyond 16 channels the filter's tables end and channel numbers would wrap.
    firstChannel_ = clampChannel (first);
    lastChannel_ = clampChannel (last);
    applyChannelRange();

    setReady (wasReady);
}

void ViHosterGraph::applyChannelRange()
{
    // For a range of 3 to 6, single mode lets the one instance play all four channels. Multi-synth
    // mode narrows the master's filter to channel 3 and has the duplicator put copies on 4, 5 and
    // 6.
    if (! multiSynthMode_)
    {
        if (midiProcessor_ != nullptr)
            midiProcessor_->setChannelRange (firstChannel_, lastChannel_);

        if (! isEffect_)
            duplicator_.removeDuplicates();
    }
    else
    {
        if (midiProcessor_ != nullptr)
            midiProcessor_->setChannelRange (firstChannel_, firstChannel_);

        if (! isEffect_)
            duplicator_.setChannelRange (firstChannel_, lastChannel_);
    }

    // Copies may have been added or removed above, so the render sequence is primed again for the
    // graph as it now stands.
    graph_.primeRenderSequence (getTotalNumOutputChannels());
}

void ViHosterGraph::setMultiSynthMode (bool multiSynth)
{
    multiSynthMode_ = multiSynth;
    // Applying the stored range again is what makes or drops the copies, with blocks skipped
    // meanwhile.
    setMidiChannelRange (firstChannel_, lastChannel_);
}

void ViHosterGraph::editorOpened()
{
    if (! isEffect_)
        duplicator_.editorOpened();
}

//==============================================================================
void ViHosterGraph::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // Held for the whole preparation, so a block arriving in the meantime fails its try-lock and
    // is skipped.
    const juce::ScopedLock sl (lock_);
    graph_.setChannelLayout (numInputs(), kNumOutputs);
    graph_.prepareToPlay (sampleRate, maximumExpectedSamplesPerBlock);
    graph_.primeRenderSequence (getTotalNumOutputChannels());
}

void ViHosterGraph::releaseResources()
{
    const juce::ScopedLock sl (lock_);
    graph_.releaseResources();
}

void ViHosterGraph::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    // A host being changed on the message thread is skipped, never waited for.
    const juce::ScopedTryLock sl (lock_);

    if (sl.isLocked() && ready_.load() && processor_ != nullptr)
    {
        // Passed on with each block so that processors in the inner graph see the outer play head.
        graph_.setPlayHead (getPlayHead());

        // The countdown is in samples but MIDI is dropped by whole blocks: from 1000 with blocks
        // of 480 it goes to 520, 40 and 0, so three blocks lose their MIDI.
        if (midiMuteCountdown_ > 0)
        {
            midiMessages.clear();
            midiMuteCountdown_ = juce::jmax (0, midiMuteCountdown_ - buffer.getNumSamples());
        }

        graph_.processBlock (buffer, midiMessages);
        return;
    }

    // An instrument has no input, so whatever the buffer holds would be heard as its output. An
    // effect's buffer holds its input, which is left in place as the dry signal.
    if (! isEffect_)
        for (int channel = 0; channel < juce::jmin (kNumOutputs, buffer.getNumChannels()); ++channel)
            buffer.clear (channel, 0, buffer.getNumSamples());
}

bool ViHosterGraph::isBusesLayoutSupported (const BusesLayout& layout) const
{
    return layout.getMainInputChannels() == numInputs() && layout.getMainOutputChannels() == kNumOutputs;
}

void ViHosterGraph::fillInPluginDescription (juce::PluginDescription& description) const
{
    InternalPluginFormat::describeProcessor (description, *this, InternalPluginFormat::kProcessorManufacturer);
}

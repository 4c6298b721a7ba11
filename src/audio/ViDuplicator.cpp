/*
 * Keeps extra instances of a host's plug-in in the host's graph and makes them follow the master.
 * A copy is a chain of MIDI input, channel filter and plug-in that ends in the host's audio output
 * node, so that node must be set before copies are made. State is sent as one block when it
 * differs from the last one sent; parameter values go over one by one. Changes reported off the
 * message thread set a flag, and the pending poll later runs the same copying on the message
 * thread.
 */
#include "audio/ViDuplicator.h"

#include "audio/ViMidiProcessor.h"
#include "base/KvException.h"
#include "base/KvLogger.h"
#include "base/KvThreadCheck.h"

ViDuplicator::ViDuplicator (PluginAudioProcessorGraph& hostGraph)
    : graph_ (hostGraph)
{
}

ViDuplicator::~ViDuplicator()
{
    // The master is let go first, so none of its callbacks can reach the copies while they are
    // being removed. This also stops the pending poll.
    forgetMaster();
    stopTimer();

    for (int i = 0; i < kMaxDuplicates; ++i)
        removeDuplicate (i);

    lastState_.reset();
}

juce::AudioProcessor* ViDuplicator::getDuplicate (int index) const noexcept
{
    return juce::isPositiveAndBelow (index, kMaxDuplicates) ? duplicates_[static_cast<size_t> (index)].processor : nullptr;
}

ViMidiProcessor* ViDuplicator::getDuplicateMidiProcessor (int index) const noexcept
{
    return juce::isPositiveAndBelow (index, kMaxDuplicates) ? duplicates_[static_cast<size_t> (index)].midiProcessor : nullptr;
}

//==============================================================================
void ViDuplicator::loadPlugin (const Plugin* plugin, NodeID masterNode, juce::AudioProcessor* master)
{
    JUCE_ASSERT_MESSAGE_THREAD
    forgetMaster();

    // Kept as a member because a later setChannelRange makes copies from it without being handed
    // the plug-in again.
    plugin_ = Plugin (plugin);
    masterNode_ = plugin != nullptr ? masterNode : NodeID();
    // Forgetting the last state makes the next syncState send the new master's state, even if it
    // happens to equal the old one.
    lastState_.reset();

    // The MIDI inputs and filters stay in the graph; createDuplicate finds them by their node ids
    // and puts the new plug-in behind them.
    for (int i = 0; i < kMaxDuplicates; ++i)
        removeDuplicatePlugin (i);

    if (plugin == nullptr || master == nullptr)
    {
        for (int i = 0; i < kMaxDuplicates; ++i)
            removeDuplicate (i);

        return;
    }

    master_ = master;
    master_->addListener (this);
    // The number may have been set by setChannelRange while there was no master; the copies it
    // asked for are made here.
    createDuplicates (numDuplicates_);

    giveChannels();
    updatePendingPoll();
}

void ViDuplicator::forgetMaster()
{
    // The listener goes before the flags are cleared, so the old master cannot mark work again
    // that would then be applied to its successor.
    if (master_ != nullptr)
        master_->removeListener (this);

    master_ = nullptr;
    statePending_ = false;
    parametersPending_ = false;
    updatePendingPoll();
}

void ViDuplicator::removeDuplicates()
{
    JUCE_ASSERT_MESSAGE_THREAD
    stopTimer();

    for (int i = 0; i < kMaxDuplicates; ++i)
        removeDuplicate (i);

    lastState_.reset();
    numDuplicates_ = 0;
    channelBase_ = 0;
    updatePendingPoll();
}

void ViDuplicator::setChannelRange (int first, int last)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto base = first + 1;
    // A range of 3 to 6 gives base 4 and three copies, on channels 4, 5 and 6. A range of 1 to 16
    // would want 15 and is cut to 5, on channels 2 to 6.
    const auto wanted = first > 0 && first < last ? juce::jmin (last - first, kMaxDuplicates) : 0;

    if (master_ == nullptr)
    {
        channelBase_ = base;
        numDuplicates_ = wanted;
        return;
    }

    if (wanted == numDuplicates_)
    {
        // Same number of copies on a moved range: they follow it at once.
        if (base != channelBase_)
        {
            channelBase_ = base;
            giveChannels();
        }

        return;
    }

    stopTimer();

    // Going from five copies to two removes copies 2, 3 and 4; copies 0 and 1 stay as they are,
    // and createDuplicates below skips them.
    for (int i = wanted; i < kMaxDuplicates; ++i)
        removeDuplicate (i);

    channelBase_ = base;
    // Fresh copies have not had any state yet. Without this reset syncState could find the master
    // unchanged since the last copy and leave them at their defaults.
    lastState_.reset();
    createDuplicates (wanted);
    // Set before the calls below, since updatePendingPoll, giveChannels and syncState all read it.
    numDuplicates_ = wanted;
    updatePendingPoll();

    if (numDuplicates_ > 0)
    {
        giveChannels();
        syncState();

        // The sync timer was stopped above; an editor that is still open needs it running again.
        if (masterEditorIsOpen())
            startTimer (kSyncIntervalMs);
    }
}

void ViDuplicator::editorOpened()
{
    if (numDuplicates_ > 0 && master_ != nullptr)
        startTimer (kSyncIntervalMs);
}

//==============================================================================
void ViDuplicator::createDuplicates (int count)
{
    for (int i = 0; i < count; ++i)
    {
        // When copy i fails, its MIDI input and filter may already be in the graph, so the
        // clean-up starts at i itself. With a count of 5 and a failure at i = 2, copies 0 and 1
        // play on and the log, counting from 1, names copies 3 to 5.
        try
        {
            createDuplicate (i);
        }
        catch (const KvException& e)
        {
            // The master plays on: only the channels of the copies that cannot be made go silent.
            // The copies that follow would fail alike, so none is tried.
            for (int j = i; j < count; ++j)
                removeDuplicate (j);

            KvLogger::writeToLog ("ViDuplicator: multi-synth copies " + juce::String (i + 1) + " to " + juce::String (count)
                                  + " of " + plugin_.name + " are left out, their channels stay silent: "
                                  + e.getMessage().replace ("\n", " "));
            return;
        }
    }
}

void ViDuplicator::createDuplicate (int index)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& duplicate = duplicates_[static_cast<size_t> (index)];

    // An empty node id marks a part that has not been made, so calling this for a complete copy
    // does nothing.
    if (duplicate.midiProcessorNode == NodeID())
    {
        // Each copy's filter has a MIDI input of its own: a shared one would make the graph copy the
        // block's MIDI for every filter, which allocates on the audio thread.
        duplicate.midiInputNode = graph_.addBuiltInNode (PluginAudioProcessorGraph::eMidiInputNode);

        auto filter = std::make_unique<ViMidiProcessor>();
        // The graph takes ownership of the filter below; this raw pointer is valid until
        // removeDuplicate removes the node.
        duplicate.midiProcessor = filter.get();
        duplicate.midiProcessorNode = graph_.addNode (std::move (filter))->nodeID;
        graph_.connectMidi (duplicate.midiInputNode, duplicate.midiProcessorNode);
    }

    if (duplicate.pluginNode == NodeID())
    {
        // If this throws, the id stays empty and the entry still counts as having no plug-in.
        duplicate.pluginNode = graph_.addFilter (&plugin_);
        duplicate.processor = graph_.getNodeForId (duplicate.pluginNode)->getProcessor();
        graph_.connectMidi (duplicate.midiProcessorNode, duplicate.pluginNode);
        graph_.connectStereo (duplicate.pluginNode, audioOutputNode_);
    }
}

void ViDuplicator::removeDuplicatePlugin (int index)
{
    auto& duplicate = duplicates_[static_cast<size_t> (index)];

    if (duplicate.pluginNode != NodeID())
        graph_.removeNode (duplicate.pluginNode);

    duplicate.pluginNode = {};
    duplicate.processor = nullptr;
}

void ViDuplicator::removeDuplicate (int index)
{
    removeDuplicatePlugin (index);
    auto& duplicate = duplicates_[static_cast<size_t> (index)];

    for (auto node : { duplicate.midiProcessorNode, duplicate.midiInputNode })
        if (node != NodeID())
            graph_.removeNode (node);

    // Clears the ids and the filter pointer, which no longer refer to anything in the graph, and
    // lets createDuplicate build the entry from scratch.
    duplicate = {};
}

void ViDuplicator::giveChannels()
{
    // First and last are the same, so a filter passes a single channel: with base 4, copy 2 gets
    // channel 6. Copies that were left out have no filter and are skipped.
    for (int i = 0; i < numDuplicates_; ++i)
        if (auto* filter = duplicates_[static_cast<size_t> (i)].midiProcessor)
            filter->setChannelRange (channelBase_ + i, channelBase_ + i);
}

bool ViDuplicator::masterEditorIsOpen() const
{
    return master_ != nullptr && master_->getActiveEditor() != nullptr;
}

//==============================================================================
void ViDuplicator::syncState()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (numDuplicates_ == 0 || master_ == nullptr)
        return;

    juce::MemoryBlock state;
    master_->getStateInformation (state);

    if (state == lastState_)
        return;

    lastState_ = state;

    for (const auto& duplicate : duplicates_)
        if (duplicate.processor != nullptr)
            duplicate.processor->setStateInformation (state.getData(), static_cast<int> (state.getSize()));

    // Parameters follow the state, because restoring a state can overwrite parameter values.
    copyParameters();
}

void ViDuplicator::copyParameters()
{
    if (master_ == nullptr)
        return;

    const auto& parameters = master_->getParameters();

    for (int index = 0; index < parameters.size(); ++index)
        setParameterOnDuplicates (index, parameters.getUnchecked (index)->getValue());
}

void ViDuplicator::setParameterOnDuplicates (int index, float value)
{
    // Master and copies host the same plug-in, so a parameter is matched by its index. An index a
    // copy lacks gives null from the array and is skipped.
    for (const auto& duplicate : duplicates_)
        if (duplicate.processor != nullptr)
            if (auto* parameter = duplicate.processor->getParameters()[index])
                parameter->setValue (value);
}

// Off the message thread the index and value are dropped: the poll later copies the current value
// of every parameter, so a burst of changes costs one pass.
void ViDuplicator::audioProcessorParameterChanged (juce::AudioProcessor*, int parameterIndex, float newValue)
{
    if (KvThreadCheck::isMessageThread())
    {
        setParameterOnDuplicates (parameterIndex, newValue);
        return;
    }

    // The copies may be changing on the message thread: it applies the master's values there.
    parametersPending_ = true;
}

void ViDuplicator::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&)
{
    if (KvThreadCheck::isMessageThread())
    {
        syncState();
        return;
    }

    statePending_ = true;
}

void ViDuplicator::updatePendingPoll()
{
    // A running poll is left alone, since starting it again would restart its interval.
    if (master_ != nullptr && numDuplicates_ > 0)
    {
        if (! pendingPoll_.isTimerRunning())
            pendingPoll_.startTimer (kPendingPollMs);
    }
    else
    {
        pendingPoll_.stopTimer();
    }
}

void ViDuplicator::applyPendingWork()
{
    // The flag is cleared before the work is done, so a change marked meanwhile is kept for the
    // next poll.
    if (statePending_.exchange (false))
        syncState();

    if (parametersPending_.exchange (false))
        copyParameters();
}

void ViDuplicator::timerCallback()
{
    // Copying comes before the editor check, so edits made just before the editor closed are still
    // picked up by one last pass.
    syncState();

    if (! masterEditorIsOpen())
        stopTimer();
}

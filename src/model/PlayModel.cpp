/*
 * Collects patch changes requested on other threads and records the traffic with the controller as
 * text. addPatchChange() queues a copy and triggers the asynchronous update, and
 * takePatchChanges() empties the queue in one step. Log lines of every kind end in addToComLog(),
 * which adds the time. The queue and the log each have their own lock.
 */
#include "model/PlayModel.h"

#include "link/KvClock.h"
#include "link/KvContext.h"
#include "link/KvMessage.h"

void PlayModel::Controller::endPatchLoadProgress()
{
    if (auto* context = playModel_ != nullptr ? playModel_->getContext() : nullptr)
        context->closeAlert();
}

//==============================================================================
PlayModel::PlayModel (KvContext* context)
    : context_ (context)
{
    patchNum_.setRange (0, 127);
}

ZIntWithValid* PlayModel::getParameter (const juce::String& name)
{
    return name.equalsIgnoreCase ("patchNum") ? &patchNum_ : nullptr;
}

ZIntWithValid* PlayModel::getArrayParameter (const juce::String&, int)
{
    return nullptr;
}

void PlayModel::addPatchChange (const PatchChangeQueueItem& item)
{
    {
        // The inner scope releases the lock before the update is triggered, so no message is
        // posted while the queue is locked.
        const juce::ScopedLock sl (patchChangeQueueLock_);
        patchChangeQueue_.add (item);
    }

    triggerAsyncUpdate();
}

juce::Array<PatchChangeQueueItem> PlayModel::takePatchChanges()
{
    juce::Array<PatchChangeQueueItem> taken;

    const juce::ScopedLock sl (patchChangeQueueLock_);
    // The swap keeps the lock short, and an item added at the same moment lands either in this
    // batch or in the next, never in both.
    taken.swapWith (patchChangeQueue_);
    return taken;
}

void PlayModel::processKvCommand (juce::String, juce::String) {}

//==============================================================================
void PlayModel::addToComLog (const juce::String& text)
{
    if (! comLogEnabled_)
        return;

    const auto line = juce::String (KvClock::nowMs()) + ": " + text;

    const juce::ScopedLock sl (comLogLock_);
    comLog_.add (line);
}

void PlayModel::addMidiToComLog (juce::MidiMessage* message, const juce::String& prefix)
{
    // The switch is tested here too, so that no text is built while the log is off.
    if (message == nullptr || ! comLogEnabled_)
        return;

    // With the prefix "in", the bytes 0x90 0x3c 0x40 are logged as "in 90 3c 40".
    addToComLog (prefix + " " + juce::String::toHexString (message->getRawData(), message->getRawDataSize()));
}

void PlayModel::addKvMessageToComLog (KvMessage* message, const juce::String& prefix)
{
    if (message == nullptr || ! comLogEnabled_)
        return;

    addToComLog (prefix + " " + message->debugMsg());
}

juce::StringArray PlayModel::getComLog() const
{
    const juce::ScopedLock sl (comLogLock_);
    return comLog_;
}

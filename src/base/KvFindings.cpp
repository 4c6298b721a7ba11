/*
 * Passes texts about file trouble from any thread to one owner on the message thread. The static
 * reports find the live object through `current` and, under one file-wide lock, drop repeats
 * before queueing the text. Queueing triggers an asynchronous update, whose callback tells the
 * owner to collect the batch.
 */
#include "base/KvFindings.h"

#include "base/KvXml.h"

namespace
{
    // KvLockOrder.h: the findings' lock, a leaf (only a message is posted under it).
    juce::CriticalSection findingsLock;
    KvFindings* current = nullptr;
}

KvFindings::KvFindings (std::function<void()> onAdded)
    : onAdded_ (std::move (onAdded))
{
    const juce::ScopedLock sl (findingsLock);
    jassert (current == nullptr);
    current = this;
}

KvFindings::~KvFindings()
{
    {
        const juce::ScopedLock sl (findingsLock);

        if (current == this)
            current = nullptr;
    }

    // With `current` cleared under the lock, no later report can trigger another update, so this
    // cancel is final.
    cancelPendingUpdate();
}

void KvFindings::report (const juce::String& text)
{
    // The reader's own account of a damaged file is the log's; the window says it plainly.
    const auto plain = KvXml::inPlainWords (text);
    const juce::ScopedLock sl (findingsLock);

    if (current != nullptr && ! current->told_.contains (plain))
    {
        current->told_.add (plain);
        current->add (plain);
    }
}

void KvFindings::reportSaveFailed (const juce::File& file, const juce::String& text)
{
    const auto plain = KvXml::inPlainWords (text);
    const juce::ScopedLock sl (findingsLock);

    // Keyed by path, not by told_: fail, fail, succeed, fail queues a text twice, for the first
    // and last failure.
    if (current != nullptr && current->failedSaves_.insert (file.getFullPathName()).second)
        current->add (plain);
}

void KvFindings::reportSaveSucceeded (const juce::File& file)
{
    const juce::ScopedLock sl (findingsLock);

    if (current != nullptr)
        current->failedSaves_.erase (file.getFullPathName());
}

juce::StringArray KvFindings::takeNew()
{
    const juce::ScopedLock sl (findingsLock);
    auto taken = std::move (new_);
    new_.clear();
    return taken;
}

bool KvFindings::lastSaveFailed (const juce::File& file) const
{
    const juce::ScopedLock sl (findingsLock);
    return failedSaves_.count (file.getFullPathName()) > 0;
}

// The caller holds findingsLock. Several triggers before the update runs make one callback, so
// new_ may hold several texts.
void KvFindings::add (const juce::String& text)
{
    new_.add (text);
    triggerAsyncUpdate();
}

void KvFindings::handleAsyncUpdate()
{
    if (onAdded_ != nullptr)
        onAdded_();
}

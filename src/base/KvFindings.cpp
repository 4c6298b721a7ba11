#include "base/KvFindings.h"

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

    cancelPendingUpdate();
}

void KvFindings::report (const juce::String& text)
{
    const juce::ScopedLock sl (findingsLock);

    if (current != nullptr && ! current->told_.contains (text))
    {
        current->told_.add (text);
        current->add (text);
    }
}

void KvFindings::reportSaveFailed (const juce::File& file, const juce::String& text)
{
    const juce::ScopedLock sl (findingsLock);

    if (current != nullptr && current->failedSaves_.insert (file.getFullPathName()).second)
        current->add (text);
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

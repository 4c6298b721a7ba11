#include "base/MultipleInstanceHandler.h"

MultipleInstanceHandler::MultipleInstanceHandler (const juce::String& applicationWord)
    : applicationWord_ (applicationWord),
      lock_ (lockNameFor (applicationWord))
{
}

MultipleInstanceHandler::~MultipleInstanceHandler()
{
    if (held_)
        lock_.exit();
}

bool MultipleInstanceHandler::tryEnter()
{
    if (held_)
        return true;

    held_ = lock_.enter (0);
    return held_;
}

juce::String MultipleInstanceHandler::lockNameFor (const juce::String& applicationWord)
{
    return "juceAppLock_" + applicationWord;
}

/*
 * Gives device processors their start-up, shut-down and notification plumbing, with hooks that do
 * nothing until a derived class overrides them. Construction settles the instance lock and starts
 * a timer, whose callback leads to initializeChannels. Value changes instead pass from zdataUpdate
 * to handleAsyncUpdate.
 */
#include "device/KvProcessor.h"

#include "base/KvLogger.h"

KvProcessor::KvProcessor (KvContext* context, const juce::String& applicationWord, LockAttempt attempt)
    : context_ (context),
      instanceHandler_ (applicationWord)
{
    // With doNotTry the condition stops short, so tryEnter is not called at all.
    if (attempt == LockAttempt::doNotTry || ! instanceHandler_.tryEnter())
    {
        KvLogger::writeToLog (juce::String ("Another instance of %ls is running").replace ("%ls", KV_APPLICATION_NAME));
        primaryInstance_ = false;
    }

    startTimer (eInitTimer, kInitDelayMs);
}

KvProcessor::~KvProcessor()
{
    stopTimer (eInitTimer);
    cancelPendingUpdate();
}

void KvProcessor::handleAsyncUpdate() {}
KvProcessor* KvProcessor::getProcessor()                                   { return this; }
void KvProcessor::shutdownInput() {}
void KvProcessor::changeListenerCallback (juce::ChangeBroadcaster*) {}
void KvProcessor::zdataUpdate (ZIntWithValid*)                             { triggerAsyncUpdate(); }
void KvProcessor::initializeChannels() {}
bool KvProcessor::firmwareIsUpdating()                                     { return false; }
void KvProcessor::handleTimedRefresh() {}
void KvProcessor::handleMidiPortNotification (KvMidiPort*, NotificationIds) {}
void KvProcessor::handleUsbDeviceNotification (KvUsbDevice*, NotificationIds) {}

void KvProcessor::timerCallback (int timerId)
{
    if (timerId == eInitTimer)
    {
        // A MultiTimer timer repeats until stopped, so stopping it here makes the initialisation
        // happen once.
        stopTimer (eInitTimer);
        initializeChannels();
    }
}

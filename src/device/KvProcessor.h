#pragma once

#include <juce_events/juce_events.h>

#include "base/KvHandOver.h"
#include "base/MultipleInstanceHandler.h"
#include "device/ZIntWithValid.h"
#include "link/NotificationHost.h"

class KvContext;

/** The base of the device processors: the owner of the link to one extra MIDI device, running that
    device's protocol on the message thread.

    It holds its own single-instance lock ("juceAppLock_" + the application word), which only a
    process that holds the program's own lock tries (KvLockOrder.h: the program's lock first). When
    another process holds it, or it is not tried, construction logs "Another instance of Kelvarin
    Utility is running" and the processor is built and runs all the same, with isPrimaryInstance()
    false. Three seconds after construction timer 1 fires once and calls initializeChannels().

    Message thread: construction, destruction, timers, asynchronous updates, port notifications.
    zdataUpdate may be called from any thread; it only triggers the asynchronous update.
*/
class KvProcessor : public KvAsyncUpdater,
                    public juce::ChangeListener,
                    public IZDataUpdates,
                    public juce::MultiTimer,
                    public NotificationHost
{
public:
    enum TimerId
    {
        eInitTimer = 1      ///< the channels are opened once, this long after construction
    };

    static constexpr int kInitDelayMs = 3000;

    /** Whether construction tries the processor's lock: not in a process without the program's. */
    enum class LockAttempt { tryLock, doNotTry };

    /** `context` is not owned and outlives the processor. */
    KvProcessor (KvContext* context, const juce::String& applicationWord, LockAttempt attempt = LockAttempt::tryLock);
    ~KvProcessor() override;

    void handleAsyncUpdate() override;
    virtual KvProcessor* getProcessor();
    virtual void shutdownInput();
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    /** Any thread: the value itself is not looked at; the asynchronous update follows. */
    void zdataUpdate (ZIntWithValid* value) override;

    void timerCallback (int timerId) override;
    virtual void initializeChannels();
    virtual bool firmwareIsUpdating();
    virtual void handleTimedRefresh();

    void handleMidiPortNotification (KvMidiPort* port, NotificationIds id) override;
    void handleUsbDeviceNotification (KvUsbDevice* device, NotificationIds id) override;

    /** False when another process held the single-instance lock at construction, or it was not
        tried. */
    bool isPrimaryInstance() const noexcept                 { return primaryInstance_; }

    const MultipleInstanceHandler& getInstanceHandler() const noexcept { return instanceHandler_; }

protected:
    KvContext* context_ = nullptr;

private:
    bool primaryInstance_ = true;
    MultipleInstanceHandler instanceHandler_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvProcessor)
};

#pragma once

#include <atomic>

#include <juce_graphics/juce_graphics.h>

#include "base/KvCommandProcessor.h"

class AppSettings;
class FirmwareComm;
class FootSwitchChannel;
class HardwareSynthChannel;
class IProgressAlert;
class GuitarStatus;
class GuitarNavigation;
class IFirmwareUpdateHost;
class IStompelLink;
class PlayModel;
class KvAudioProcessor;
class GlobalSettings;
class CommandChannel;
class StompelProcessor;
class StompelChannel;

/** The service interface every page, model and channel receives at construction; through its
    getters they reach each other. Implemented by the processor core, which owns what the getters
    return, so the pointers stay valid for the context's lifetime.

    The getters may be called from any thread; the status and alert operations from the message
    thread.
*/
class KvContext : public KvCommandProcessor
{
public:
    KvContext() = default;
    ~KvContext() override = default;

    virtual AppSettings* getAppSettings() = 0;
    virtual FirmwareComm* getFirmwareComm() = 0;
    virtual FootSwitchChannel* getFootSwitchChannel() = 0;
    virtual HardwareSynthChannel* getHardwareSynthChannel() = 0;
    virtual GuitarStatus* getGuitarStatus() = 0;
    virtual GuitarNavigation* getGuitarNavigation() = 0;
    virtual PlayModel* getPlayModel() = 0;
    virtual KvAudioProcessor* getAudioProcessor() = 0;
    virtual GlobalSettings* getGlobalModel() = 0;
    virtual CommandChannel* getCommandChannel() = 0;

    /** True when receiver and controller both report the firmware versions expected for the
        connected receiver and no firmware update is under way. */
    virtual bool receiverAndControllerBothValidAndReady() = 0;

    virtual StompelProcessor* getStompelProcessor()     { return nullptr; }
    virtual StompelChannel* getStompelChannel()         { return nullptr; }

    /** The play model and the foot-controller processor as the firmware update, a layer below
        them, reaches them; null by default. The processor core answers with what getPlayModel()
        and getStompelProcessor() return. */
    virtual IFirmwareUpdateHost* getFirmwareUpdateHost() { return nullptr; }
    virtual IStompelLink* getStompelLink()              { return nullptr; }

    /** A status text for the user. By default nothing: the processor core shows it where a user
        interface is installed (none is) and writes it into the play model's communication log. */
    virtual void setStatusMessage (juce::String text);

    // The alerts go to the installed IProgressAlert; without one they have no visible effect.
    virtual void showAlert (const juce::String& title, const juce::String& message,
                            const juce::String& button1, const juce::String& button2, juce::Colour colour);
    virtual void showAlertWithProgress (const juce::String& title, const juce::String& message,
                                        const juce::String& button1, const juce::String& button2,
                                        juce::Colour colour, int progress);
    virtual void closeAlert();
    virtual void setAlertProgress (int progress);
    virtual void setAlertWindowMessage (const juce::String& message);
    virtual void setNeedAllNotesOff() {}

    /** The window the alerts appear in; not owned, null for none. Message thread. */
    void setProgressAlert (IProgressAlert* alert) noexcept  { progressAlert_ = alert; }
    IProgressAlert* getProgressAlert() const noexcept       { return progressAlert_; }

    /** The processor core's time of its last identity request (milliseconds since 1970), which
        the firmware-version check waits on; a successful firmware update sets it. Message thread. */
    virtual void setLastIdentityRequestTime (juce::int64 msSince1970)   { juce::ignoreUnused (msSince1970); }

    /** Set by the shell when the user closes the main window; from then on the channels send
        nothing from their queues. Written on the message thread, read by whichever thread sends. */
    std::atomic<bool> quitting_ { false };

private:
    IProgressAlert* progressAlert_ = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvContext)
};

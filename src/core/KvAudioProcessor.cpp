#include "core/KvAudioProcessor.h"

#include <thread>

#include "audio/InternalPluginFormat.h"
#include "audio/MainGraph.h"
#include "audio/PatchSwitcher.h"
#include "base/KvClock.h"
#include "base/KvLogger.h"
#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "library/PatchLibraryFile.h"
#include "library/PatchPersistence.h"
#include "link/KvMessage.h"
#include "patch/Sound.h"
#include "play/GuitarNavigation.h"
#include "play/StompelProcessor.h"
#include "settings/AppSettings.h"

namespace
{
    const juce::String kComLogKey { "EnableComLog" };
    constexpr int kHoldModeParameter = 70;      // EDM_HDM
    constexpr int kInitModeParameter = 4;       // INIT_MODE

    /** The controller's initial hold mode and its simple mode, sent when the program goes. */
    constexpr int kHoldModeOnQuit = 1;
    constexpr int kSimpleMode = 0;

    juce::int64 nowMs()     { return KvClock::nowMs(); }

    bool validAndAboveZero (const ZIntWithValid& value)
    {
        return value.isValid() && value.getValue() > 0;
    }

    /** ".kvlib" and the others of the library files a start installs. */
    juce::StringArray libraryFileExtensions()
    {
        auto extensions = juce::StringArray::fromTokens (PatchLibraryFile::kWildcards, ";", {});

        for (auto& extension : extensions)
            extension = extension.fromFirstOccurrenceOf ("*", false, false);

        return extensions;
    }
}

//==============================================================================
KvAudioProcessor::KvAudioProcessor (AudioModel* audioModel, const juce::String& applicationWord,
                                    const juce::String& stompelApplicationWord)
    : juce::AudioPluginInstance (BusesProperties()
                                     .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                     .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      commandChannel_ (getControlPortNames(), this, this),
      footSwitchChannel_ (this),
      hardwareSynthChannel_ (this),
      firmwareComm_ (&commandChannel_, nullptr, nullptr, nullptr, nullptr),
      instanceHandler_ (std::make_shared<MultipleInstanceHandler> (applicationWord)),
      usbDevices_ (this)
{
    juce::ignoreUnused (audioModel);

    // Settled before anything reads the settings (the first to read them builds the store): a
    // process without the lock only reads them, as the one that holds it may be writing them.
    if (! instanceHandler_->tryEnter())
        onlyReading_.emplace();

    // The hub takes the receiver's whole pending ring at once; it must not grow on the audio thread.
    receiverList_.ensureSize (static_cast<size_t> (KvMidiIn::kMaxPendingBytes));

    // The foot controller's lock only with the core's: a process that holds one of them and not
    // the other would drive the foot controller behind its notice, or leave a later copy the
    // core's lock without the foot controller's.
    stompelProcessor_ = std::make_unique<StompelProcessor> (this, stompelApplicationWord,
                                                            instanceHandler_->isHeld() ? KvProcessor::LockAttempt::tryLock
                                                                                      : KvProcessor::LockAttempt::doNotTry);

    firmwareComm_.setContext (this);
    firmwareComm_.setStompelChannel (getStompelChannel());

    // The receiver's "Duro" control port is missing from the reserved list, yet it is as much the
    // receiver's as the others: the synth output refuses every control port besides.
    auto reserved = commandChannel_.getReservedMIDI();
    reserved.addArray (getControlPortNames());
    hardwareSynthChannel_.setReservedPortNames (reserved);

    // The external-synth plug-in reaches its output through this process-wide pointer.
    InternalPluginFormat::hardwareCommChannel = &hardwareSynthChannel_;

    globalSettings_ = std::make_unique<GlobalSettings> (this);
    guitarStatus_ = std::make_unique<GuitarStatus> (globalSettings_.get());

    firmwareComm_.setGuitarStatus (guitarStatus_.get());
    registeredConnectionBroadcaster_ = &guitarStatus_->connectionBroadcaster;
    registeredConnectionBroadcaster_->addChangeListener (this);

    mainGraph_ = std::make_unique<MainGraph> (this);
    patchSwitcher_ = mainGraph_->patchSwitcher_;

    playModel_ = std::make_unique<PlayModel> (this);
    firmwareComm_.setPlayModel (playModel_.get());

    guitarNavigation_ = std::make_unique<GuitarNavigation> (guitarStatus_.get());
    guitarNavigation_->initNavTree();

    playModel_->patchSwitcher_ = patchSwitcher_;
    playModel_->guitarStatus_ = getGuitarStatus();
    playModel_->commandChannel_ = &commandChannel_;
    playModel_->globalSettings_ = getGlobalModel();

    // The log runs for one start only: the setting goes back to "False" once read.
    if (auto* settings = getAppSettings())
    {
        const auto logOn = settings->getUserBoolProperty (kComLogKey);
        playModel_->comLogEnabled_ = logOn;

        if (logOn && settings->appProperties != nullptr)
            if (auto* user = settings->appProperties->getUserSettings())
                user->setValue (kComLogKey, "False");
    }

    // The selected patch is the value "patchNum" that pages and navigation show and set.
    if (auto* patchNum = playModel_->getParameter ("patchNum"))
    {
        patchNum->setDataProxy (playModel_.get());
        patchNum->setFormatProxy (playModel_.get());
    }

    // What writes cut short by a crash, or given up on as the disk did not answer, left in the
    // settings folder, the settings' backup copy's too (a whole copy of them, written when the
    // hardware patches start over, as in a first start), before the start reads the folder: a
    // library file's would be installed as a library. Only with the lock, as another instance
    // may be writing the files.
    if (instanceHandler_->isHeld())
        if (auto* settings = getAppSettings())
            settings->removeLeftoverWrites ({ PlayModel::getSettingsBackupFile() }, libraryFileExtensions());

    playModel_->init2();

    appSettingsReference_ = getAppSettings();

    if (! playModel_->patchClients_.contains (this))
        playModel_->patchClients_.add (this);

    playModel_->footSwitchChannel_ = &footSwitchChannel_;
    playModel_->currentPatchBroadcaster.addChangeListener (this);
    playModel_->midiPlayer_.setOutput (&midiPlayerOutput_);

    if (! instanceHandler_->isHeld())
    {
        KvLogger::writeToLog ("KvAudioProcessor::KvAudioProcessor() Another instance of "
                              + juce::String (KV_APPLICATION_NAME) + " is running");
        footSwitchChannel_.closeMidiDevice();
        commandChannel_.close();
        hardwareSynthChannel_.setDisabled (true);
        isPrimaryInstance_ = false;
    }

    guitarNavigation_->setGlobalModel (getGlobalModel());
    guitarNavigation_->setPlayModel (getPlayModel());
    currentPatch_ = playModel_->currentPatch_.load();

    // A fresh connection: nothing the controller reported before counts.
    if (guitarStatus_->rxVersionNumber.isValid())
        guitarStatus_->rxVersionNumber.invalidate();

    guitarStatus_->clearEncoderData();
    guitarStatus_->setLastActiveSenseTime (nowMs());
    guitarStatus_->startTimer (GuitarStatus::eActiveSenseTimer, 1000);

    loadGlobalSettings();
    enableHardwareLink();

    // The timers the block processing restarts get their callback objects here, not on the audio thread.
    for (auto id : { eNavigationDebounceTimer, eNavigationRepeatTimer })
    {
        startTimer (id, kAudioCallbackStoppedMs);
        stopTimer (id);
    }

    startTimer (eStartIoTimer, kStartIoMs);
    startTimer (eScreenSaverTimer, kScreenSaverMs);
    startTimer (eConnectionTimer, kConnectionMs);
    startTimer (eQueuePumpTimer, kQueuePumpMs);
    startTimer (eFirmwareCheckTimer, kFirmwareCheckMs);
}

void KvAudioProcessor::loadGlobalSettings()
{
    globalSettings_->loadSettings();
}

void KvAudioProcessor::enableHardwareLink()
{
    const auto active = isActiveInstance();

    if (active != guitarStatus_->isActiveInstance())
    {
        guitarStatus_->setActiveInstance (active);
        guitarStatus_->updateConnectionStatus();
    }

    guitarStatus_->setCommandChannel (&commandChannel_);
    commandChannel_.setGuitarStatus (guitarStatus_.get());
    commandChannel_.setDisabled (! active);
    hardwareSynthChannel_.setDisabled (! active);

    if (auto* channel = getStompelChannel())
    {
        channel->setGuitarStatus (guitarStatus_.get());
        channel->setDisabled (! active);

        if (active)
            channel->open();
        else
            channel->close();
    }
}

//==============================================================================
KvAudioProcessor::~KvAudioProcessor()
{
    unregisterTranspose();
    commandChannel_.resetQueue();
    stopTimer (eBatteryPollTimer);

    controllerSimpleMode();

    commandChannel_.close();

    // Nothing reaches this processor, or a model about to go, through the channels from here on.
    commandChannel_.setClient (nullptr);
    commandChannel_.getInputChannel().setClient (nullptr);
    commandChannel_.setGuitarStatus (nullptr);

    footSwitchChannel_.closeMidiDevice();
    hardwareSynthChannel_.setDisabled (true);

    if (InternalPluginFormat::hardwareCommChannel == &hardwareSynthChannel_)
        InternalPluginFormat::hardwareCommChannel = nullptr;

    // The block processing stops before the models it reads go.
    releaseResources();

    if (playModel_ != nullptr)
    {
        playModel_->midiPlayer_.setOutput (nullptr);
        playModel_->currentPatchBroadcaster.removeChangeListener (this);
        playModel_->patchClients_.removeAllInstancesOf (this);
    }

    if (registeredConnectionBroadcaster_ != nullptr)
        registeredConnectionBroadcaster_->removeChangeListener (this);

    registeredConnectionBroadcaster_ = nullptr;
    firmwareComm_.setGuitarStatus (nullptr);

    if (auto* channel = getStompelChannel())
        channel->setGuitarStatus (nullptr);

    if (guitarStatus_ != nullptr)
        guitarStatus_->setCommandChannel (nullptr);

    // Each pointer cleared before its object goes (reset() nulls it before deleting), so that
    // nothing reaches a half-destroyed one.
    currentPatch_ = nullptr;
    firmwareComm_.setPlayModel (nullptr);

    // The navigation may stand on a value of the models that go first.
    if (guitarNavigation_ != nullptr)
        guitarNavigation_->detachFromModels();

    playModel_.reset();
    globalSettings_.reset();
    guitarNavigation_.reset();
    patchSwitcher_ = nullptr;
    mainGraph_.reset();
    guitarStatus_.reset();

    // Its lock is given up here, before the core's (with the last holder of its guard: this
    // core, or the application after its final save): the reverse of the order of taking.
    if (stompelProcessor_ != nullptr)
    {
        stompelProcessor_->shutdownInput();
        firmwareComm_.setStompelChannel (nullptr);
        stompelProcessor_.reset();
    }

    appSettingsReference_ = nullptr;

    // Closing the ports above reported to this processor and started its timers; none may fire now.
    stopTimer (eOutputStatusTimer);
    stopTimer (eInputStatusTimer);
    cancelPendingUpdate();
}

void KvAudioProcessor::controllerSimpleMode()
{
    auto* library = PatchPersistence::getInstanceWithoutCreating();

    if (playModel_ == nullptr || library == nullptr || library->getNumClients() > 1 || ! isPrimaryInstance_)
        return;

    commandChannel_.sendHiLoMessage (kHoldModeParameter, kHoldModeOnQuit);
    commandChannel_.sendHiLoMessage (kInitModeParameter, kSimpleMode);
    commandChannel_.flushQueue();
}

//==============================================================================
AppSettings* KvAudioProcessor::getAppSettings()
{
    return AppSettings::getInstance();
}

StompelChannel* KvAudioProcessor::getStompelChannel()
{
    return stompelProcessor_ != nullptr ? &stompelProcessor_->getChannel() : nullptr;
}

IStompelLink* KvAudioProcessor::getStompelLink()
{
    return stompelProcessor_.get();
}

bool KvAudioProcessor::receiverAndControllerBothValidAndReady()
{
    if (firmwareComm_.isBusy() || guitarStatus_ == nullptr)
        return false;

    const auto& controller = guitarStatus_->txVersionNumber;
    const auto& receiver = guitarStatus_->rxVersionNumber;

    if (! validAndAboveZero (controller) || ! validAndAboveZero (receiver))
        return false;

    const auto generation = static_cast<size_t> (commandChannel_.getReceiverGeneration());
    return receiver.getValue() == kExpectedReceiverVersions[generation]
        && controller.getValue() == kExpectedControllerVersions[generation];
}

bool KvAudioProcessor::isActiveInstance()
{
    // A second process shows its notice and leaves the devices to the first.
    if (! isPrimaryInstance_)
        return false;

    auto* library = PatchPersistence::getInstanceWithoutCreating();
    return library != nullptr && playModel_ != nullptr && library->isActive()
        && library->getCurrentClient() == playModel_.get();
}

bool KvAudioProcessor::isFetchingPatches()
{
    return playModel_ != nullptr && ! playModel_->patchFetchIdle_.load();
}

//==============================================================================
void KvAudioProcessor::setStatusMessage (juce::String text)
{
    addToComLog (text);
}

void KvAudioProcessor::setNeedAllNotesOff()
{
    needAllNotesOff_ = true;
}

void KvAudioProcessor::processKvCommand (juce::String command, juce::String argument)
{
    juce::ignoreUnused (argument);

    if (command == "initController")
        initControllerRequested_ = true;
}

//==============================================================================
void KvAudioProcessor::connectionInputStatus (bool connected)
{
    if (guitarStatus_ != nullptr)
        guitarStatus_->setDongleInputConnected (connected);
}

void KvAudioProcessor::commandConnectionStatus (bool connected)
{
    auto* status = guitarStatus_.get();

    if (status == nullptr || connected == status->isDongleOutputConnected())
        return;

    const auto active = isActiveInstance();

    if (connected && active)
    {
        if (! (validAndAboveZero (status->txVersionNumber) && validAndAboveZero (status->rxVersionNumber)))
        {
            if (! firmwareComm_.isBusy())
                commandChannel_.open();

            footSwitchChannel_.initFootSwitchChannel (this);
        }
    }
    else if (! connected && active)
    {
        for (auto* version : { &status->txVersionNumber, &status->rxVersionNumber })
        {
            if (version->isValid() && version->getValue() != 0)
            {
                version->setFromHardwareValue (0);
                status->connectionBroadcaster.sendChangeMessage();
                status->updateConnectionStatus();
            }
        }

        globalSettings_->resetInitialPropertiesFromEncoder();
    }

    status->setDongleOutputConnected (connected);
}

void KvAudioProcessor::commandFault (KvMessage* message)
{
    juce::ignoreUnused (message);

    if (! firmwareComm_.isBusy() && guitarStatus_ != nullptr)
        guitarStatus_->messageFault();

    resetPatchLastSentValues();

    if (guitarStatus_ != nullptr && validAndAboveZero (guitarStatus_->txVersionNumber)
        && validAndAboveZero (guitarStatus_->rxVersionNumber))
        setStatusMessage ("Controller failed to respond.");
}

void KvAudioProcessor::resetPatchLastSentValues()
{
    takeCurrentPatch();
    auto* patch = currentPatch_.load();

    if (patch == nullptr)
        return;

    // Poly mode and bend range keep what was last sent.
    for (auto* value : { static_cast<RemoteInt*> (&patch->holdMode), static_cast<RemoteInt*> (&patch->splitLow),
                         static_cast<RemoteInt*> (&patch->splitHigh), static_cast<RemoteInt*> (&patch->arpeggioMode),
                         static_cast<RemoteInt*> (&patch->arpeggioSpeed), static_cast<RemoteInt*> (&patch->arpeggioLength),
                         static_cast<RemoteInt*> (&patch->pickSensitivity) })
        value->setLastSentValue (value->getValue());

    for (int slot = 0; slot < 5; ++slot)
    {
        if (auto* sound = patch->getSound (slot))
        {
            for (auto* value : { static_cast<RemoteInt*> (&sound->programNumber), static_cast<RemoteInt*> (&sound->midiLSB),
                                 static_cast<RemoteInt*> (&sound->midiMSB), static_cast<RemoteInt*> (&sound->quantMode),
                                 static_cast<RemoteInt*> (&sound->transpose), static_cast<RemoteInt*> (&sound->volume),
                                 static_cast<RemoteInt*> (&sound->dynamicSensitivity),
                                 static_cast<RemoteInt*> (&sound->dynamicOffset), static_cast<RemoteInt*> (&sound->reverb) })
                value->setLastSentValue (value->getValue());
        }
    }
}

void KvAudioProcessor::enqueueKvCommand (juce::String command, juce::String argument)
{
    if (auto* model = playModel_.get())
        model->enqueueKvCommand (command, argument);
}

//==============================================================================
bool KvAudioProcessor::ackMsg (MidiBytes reply)
{
    // Asked from inside the channel's acknowledgement step, which holds the front in place.
    return commandChannel_.frontMessageIsValidResponse (reply);
}

bool KvAudioProcessor::nackMsg (const KvMessage* message)
{
    juce::ignoreUnused (message);
    return true;
}

//==============================================================================
void KvAudioProcessor::takeCurrentPatch()
{
    currentPatch_ = playModel_ != nullptr ? playModel_->currentPatch_.load() : nullptr;

    // A report that loaded the patch replaced here ends within microseconds; once none is under
    // way, every later one loads the new patch.
    while (patchReportsUnderWay_.load() != PatchReport::onThisThread)
        std::this_thread::yield();
}

void KvAudioProcessor::patchUpdate()
{
    unregisterTranspose();
    takeCurrentPatch();
    registerTranspose();
    updateTransposeData();
}

void KvAudioProcessor::activePatchClientUpdate()
{
    const auto active = isActiveInstance();
    applyActiveInstance (active);

    if (active)
        startTimer (eInstanceCheckTimer, kInstanceCheckMs);
}

void KvAudioProcessor::applyActiveInstance (bool active)
{
    if (guitarStatus_ != nullptr && active != guitarStatus_->isActiveInstance())
    {
        guitarStatus_->setActiveInstance (active);
        guitarStatus_->updateConnectionStatus();
    }

    commandChannel_.setDisabled (! active);
    hardwareSynthChannel_.setDisabled (! active);

    if (auto* channel = getStompelChannel())
    {
        channel->setDisabled (! active);

        if (active)
            channel->open();
        else
            channel->close();
    }
}

void KvAudioProcessor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (guitarStatus_ == nullptr || source != &guitarStatus_->connectionBroadcaster)
        return;

    const auto linked = guitarStatus_->isEncoderConnected();

    if (linked == lastEncoderConnected_)
        return;

    if (! linked)
    {
        // A button held as the link went would otherwise repeat for good: its release never comes.
        stopTimer (eNavigationRepeatTimer);
        repeatNavigationCode_ = 0;
        stopTimer (eBatteryPollTimer);
        needAllNotesOff_ = true;
        controllerInitialised_ = false;
        guitarStatus_->clearEncoderData();
        globalSettings_->updateEncoderConnection (false);
        commandChannel_.resetQueue();
        initControllerRequested_ = true;
    }

    lastEncoderConnected_ = linked;
}

void KvAudioProcessor::zdataUpdate (ZIntWithValid* value)
{
    juce::ignoreUnused (value);
}

void KvAudioProcessor::handleAsyncUpdate()
{
    lastAsyncUpdateMs_ = nowMs();

    checkForIncomingKvCommands();

    if (! firmwareComm_.isBusy())
        updateTransposeData();

    if (playModel_ != nullptr)
        playModel_->handleTimedRefresh();

    if (stompelProcessor_ != nullptr)
        stompelProcessor_->handleTimedRefresh (lastAsyncUpdateMs_);
}

//==============================================================================
bool KvAudioProcessor::isCommandOutput (KvMidiPort* port, bool includeStompel) const
{
    auto& channel = const_cast<CommandChannel&> (commandChannel_);

    for (int i = 0; i < getControlPortNames().size(); ++i)
        if ((includeStompel || i != ePortStompel) && port == &channel.getOutput (i))
            return true;

    return false;
}

bool KvAudioProcessor::isCommandInput (KvMidiPort* port, bool includeStompel)
{
    auto& inputs = commandChannel_.getInputChannel();

    if (includeStompel && port == inputs.getCurrentInput())
        return true;

    for (int i = 0; i < getControlPortNames().size(); ++i)
        if ((includeStompel || i != ePortStompel) && port == &inputs.getInput (i))
            return true;

    return false;
}

void KvAudioProcessor::emptyCommandQueue()
{
    // Resetting the queue takes its lock; the pending identity request and the wait go with it.
    commandChannel_.abandonQueue();
}

void KvAudioProcessor::transferLinkLost()
{
    if (playModel_ == nullptr)
        return;

    const auto uploading = playModel_->getTransferState() == eUploading;
    playModel_->resetFetchingState();

    if (uploading)
        playModel_->uploadFinishedBroadcaster.sendChangeMessage();
}

void KvAudioProcessor::handleMidiPortNotification (KvMidiPort* port, NotificationIds id)
{
    switch (id)
    {
        case eMidiOutputOpened:
            if (isCommandOutput (port, false))
            {
                receiverOutputOpened_ = true;
                startTimer (eOutputStatusTimer, kPortStatusMs);
            }
            break;

        case eMidiOutputClosed:
            if (isCommandOutput (port, true))
            {
                receiverOutputOpened_ = false;
                startTimer (eOutputStatusTimer, kPortStatusMs);
                closeAlert();
                emptyCommandQueue();
                transferLinkLost();
            }
            break;

        case eMidiInputOpened:
            if (isCommandInput (port, false))
            {
                receiverInputOpened_ = true;
                startTimer (eInputStatusTimer, kPortStatusMs);
            }
            break;

        case eMidiInputClosed:
            if (isCommandInput (port, true))
            {
                receiverInputOpened_ = false;
                startTimer (eInputStatusTimer, kPortStatusMs);
            }
            break;

        case eUsbDeviceAdded:
        case eUsbDeviceRemoved:
        default:
            break;
    }

    if (stompelProcessor_ != nullptr)
        stompelProcessor_->handleMidiPortNotification (port, id);
}

void KvAudioProcessor::handleUsbDeviceNotification (KvUsbDevice* device, NotificationIds id)
{
    if (! isActiveInstance())
        return;

    if (id == eUsbDeviceAdded)
    {
        startTimer (eFirmwareCheckTimer, kFirmwareCheckMs);
        guitarStatus_->resetConnectionStatus();
        commandChannel_.startTimer (eReconnectTimer, kReconnectChannelMs);
        commandChannel_.getInputChannel().startTimer (0, kReconnectChannelMs);
    }
    else if (id == eUsbDeviceRemoved)
    {
        startTimer (eFirmwareCheckTimer, kFirmwareCheckMs);
        startTimer (eCloseRemovedPortTimer, kCloseRemovedPortMs);
        closeAlert();
        emptyCommandQueue();
        commandChannel_.startTimer (eReconnectTimer, kReconnectChannelMs);
        commandChannel_.getInputChannel().startTimer (0, kReconnectChannelMs);
    }

    if (stompelProcessor_ != nullptr)
        stompelProcessor_->handleUsbDeviceNotification (device, id);
}

//==============================================================================
void KvAudioProcessor::addMidiToComLog (juce::MidiMessage* message, const juce::String& text)
{
    if (auto* model = playModel_.get())
        model->addMidiToComLog (message, text);
}

void KvAudioProcessor::addKvMessageToComLog (KvMessage* message, const juce::String& text)
{
    if (auto* model = playModel_.get())
        model->addKvMessageToComLog (message, text);
}

void KvAudioProcessor::addToComLog (const juce::String& text)
{
    if (auto* model = playModel_.get())
        model->addToComLog (text);
}

bool KvAudioProcessor::comLogEnabled()
{
    auto* model = playModel_.get();
    return model != nullptr && model->isComLogEnabled();
}

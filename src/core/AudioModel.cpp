/*
 * Keeps the synth core running on the stored sound device and its receiver linked over MIDI. The
 * constructor restores or creates the device setup and hands the core to the player. From then on,
 * timers and change messages drive everything: outputCheck() retries a stored output that is not
 * open, pump() runs the core while no device plays it, updateDeviceState() reapplies the stored
 * setup when devices come or go, and updateAudioConnection() opens or closes the receiver's MIDI
 * input. These paths share the stored device names, the two missing flags and the
 * callbacks-running flag, so a change to one of them affects the others.
 */
#include "core/AudioModel.h"

#include "audio/MainGraph.h"
#include "audio/PluginAudioProcessorGraph.h"
#include "base/KvLogger.h"
#include "device/GuitarStatus.h"
#include "firmware/FirmwareComm.h"
#include "link/CommandChannel.h"
#include "patch/Patch.h"
#include "play/FootSwitchChannel.h"
#include "play/PlayModel.h"
#include "settings/AppSettings.h"
#include "settings/KvApplicationProperties.h"
#include "settings/KvSettingsFile.h"

#if JUCE_ALSA
 #include <alsa/asoundlib.h>
#endif

namespace
{
    constexpr int kNumChannels = 2;
    constexpr int kThreadStopMs = 1000;

    // Accepts null, so callers can pass the result of a settings lookup unchecked.
    bool isDeviceSetup (const juce::XmlElement* xml)
    {
        return xml != nullptr && xml->getTagName().equalsIgnoreCase ("DEVICESETUP");
    }

    std::unique_ptr<juce::AudioIODeviceType> freshPlatformDeviceType (const juce::String& typeName)
    {
        // The framework's ALSA type lists its devices once, when first asked; a new one looks again.
        // The JACK type asks the server at every scan.
        if (typeName == "ALSA")
            return std::unique_ptr<juce::AudioIODeviceType> (juce::AudioIODeviceType::createAudioIODeviceType_ALSA());

        // An empty result tells rescanDeviceTypes() to keep the existing type object and scan it
        // again in place.
        return {};
    }

   #if JUCE_ALSA
    void ignoreAlsaError (const char*, int, const char*, int, const char*, ...) {}
   #endif

    // An object of the framework's ALSA type silences the audio library's error lines when made
    // and gives them back to the console when deleted, and a rescan deletes the old one after
    // making its successor: the silence is put back after every rescan.
    void keepAudioLibraryQuiet()
    {
       #if JUCE_ALSA
        snd_lib_error_set_handler (&ignoreAlsaError);
       #endif
    }
}

//==============================================================================
AudioModel::MidiInputs::~MidiInputs()
{
    closeAll();
}

bool AudioModel::MidiInputs::isEnabled (const juce::String& name) const
{
    return open_.find (name) != open_.end();
}

void AudioModel::MidiInputs::setEnabled (const juce::String& name, bool enabled)
{
    // Besides avoiding a second open of the same port, this guards the disabling branch: there
    // open_[name] would insert a null entry for a name that is not open, and stop() would be
    // called on it.
    if (enabled == isEnabled (name))
        return;

    if (! enabled)
    {
        // Stopped before it goes: no delivery runs once stop() returns.
        auto device = std::move (open_[name]);
        // The local pointer keeps the device alive past the erase, so it is stopped first and
        // deleted only on return.
        open_.erase (name);
        device->stop();
        return;
    }

    auto& system = KvMidiDeviceSystem::current();
    const auto index = KvMidiPort::findPortIndex (system.getInputNames(), name);

    // An absent port is ignored without an error, as is a failed open below. Callers that need the
    // outcome ask isEnabled() afterwards, as updateAudioConnection() does.
    if (index < 0)
        return;

    if (auto device = system.openInput (index, *this))
    {
        // Only inputs that really opened enter the map, which is what lets isEnabled() answer by
        // looking up the name.
        device->start();
        open_[name] = std::move (device);
    }
}

void AudioModel::MidiInputs::closeAll()
{
    // Every input is stopped before the first one is deleted.
    for (auto& entry : open_)
        entry.second->stop();

    open_.clear();
}

void AudioModel::MidiInputs::handleIncomingMidiMessage (KvMidiInputDevice*, const juce::MidiMessage& message)
{
    // The collector places a message by its time stamp, in the framework's seconds.
    juce::MidiMessage stamped (message);
    // The counter is in milliseconds and the stamp in seconds: 12500 ms becomes 12.5. The message
    // arrives const, hence the copy.
    stamped.setTimeStamp (juce::Time::getMillisecondCounterHiRes() * 0.001);
    collector_.addMessageToQueue (stamped);
}

//==============================================================================
AudioModel::AudioModel() : AudioModel (Options {})
{
}

AudioModel::AudioModel (const Options& options)
    : freshDeviceType_ (options.freshDeviceType ? options.freshDeviceType : FreshDeviceType (freshPlatformDeviceType)),
      hibernateCheckThread_ (options.clock)
{
    player_.setTempo (kDefaultTempo);

    auto processor = std::make_unique<KvAudioProcessor> (this, options.applicationWord, options.stompelApplicationWord);
    // The raw pointer is taken before ownership moves on, either into the graph or, without user
    // settings, into unplayedProcessor_. It stays valid until the destructor clears it.
    processor_ = processor.get();
    graph_ = std::make_unique<PluginAudioProcessorGraph> (processor_);

    // Has to come before initialise(), which picks a device from the types the manager knows by
    // then.
    if (options.addDeviceTypes)
        options.addDeviceTypes (deviceManager_);

    auto* settings = processor_->getAppSettings();
    auto* userSettings = settings != nullptr && settings->appProperties != nullptr
                             ? settings->appProperties->getUserSettings() : nullptr;
    std::unique_ptr<juce::XmlElement> storedXml;

    if (userSettings != nullptr)
    {
        storedXml = userSettings->getXmlValue (kSettingsKey);

        // A setup naming no output was stored by a start without one (as earlier versions did):
        // kept to, the instruments would never be heard again. This start looks for the default.
        const auto namesNoOutput = isDeviceSetup (storedXml.get())
                                   && storedXml->getStringAttribute ("audioOutputDeviceName").isEmpty();

        if (namesNoOutput)
            storedXml.reset();

        // With a stored setup the last argument is false: if its device cannot be opened, no
        // default takes its place, and outputCheck() keeps trying the stored one. Without a stored
        // setup the default device is wanted.
        if (isDeviceSetup (storedXml.get()))
            deviceManager_.initialise (kNumChannels, kNumChannels, storedXml.get(), false);
        else
            deviceManager_.initialise (kNumChannels, kNumChannels, nullptr, true);

        processor_->setAudioCallback (this);
        playModel_ = processor_->getPlayModel();

        if (playModel_ != nullptr)
            playModel_->patchTempoBroadcaster.addChangeListener (this);

        if (auto* status = processor_->getGuitarStatus())
        {
            connectionBroadcaster_ = &status->connectionBroadcaster;
            connectionBroadcaster_->addChangeListener (this);
        }

        hibernateCheckThread_.addChangeListener (this);
        deviceManager_.addChangeListener (this);

        const auto midiInput = graph_->addBuiltInNode (PluginAudioProcessorGraph::eMidiInputNode);
        // The graph takes ownership here and leaves the local pointer empty, so the move into
        // unplayedProcessor_ at the end then stores null.
        const auto processorNode = graph_->addNode (std::move (processor))->nodeID;
        graph_->connectMidi (midiInput, processorNode);

        auto setup = deviceManager_.getAudioDeviceSetup();

        // The manager's setup can lack a rate or block size, for instance when the stored device
        // did not open. The stored text fills the gap, and a missing attribute reads as 0, which
        // falls through to the defaults below.
        if (storedXml != nullptr)
        {
            if (setup.sampleRate <= 0.0)
                setup.sampleRate = std::round (storedXml->getDoubleAttribute ("audioDeviceRate"));

            if (setup.bufferSize <= 0)
                setup.bufferSize = juce::roundToInt (storedXml->getDoubleAttribute ("audioDeviceBufferSize"));
        }

        // Both values are positive from here on: a setup rate of 0 with a stored "44100" gives
        // 44100, and with no stored rate kDefaultSampleRate. updateDeviceState() and
        // reapplySetup() put these values back with the stored names.
        storedSampleRate_ = setup.sampleRate > 0.0 ? juce::roundToInt (setup.sampleRate) : kDefaultSampleRate;
        storedBlockSize_ = setup.bufferSize > 0 ? setup.bufferSize : kDefaultBlockSize;
        graph_->setChannelLayout (kNumChannels, kNumChannels);
        graph_->setRateAndBufferSizeDetails (storedSampleRate_, storedBlockSize_);

        player_.setProcessor (processor_);
        player_.setTimeProcessor (processor_);
        processor_->setPlayHead (&player_);
        player_.setTempo (kDefaultTempo);

        startTimer (eOutputCheckTimer, kOutputCheckMs);

        deviceManager_.addAudioCallback (&player_);
        // The empty identifier subscribes to all MIDI inputs enabled in the manager. The
        // destructor must pass the same pair to unsubscribe.
        deviceManager_.addMidiInputDeviceCallback ({}, &player_.getMidiMessageCollector());
        player_.getMidiMessageCollector().reset (storedSampleRate_);

        // Decided before storeFirstRunSetup() runs, since that call may fill the very key tested
        // here.
        noStoredDeviceSettings_ = namesNoOutput || userSettings->getValue (kSettingsKey).isEmpty();

        // A stored value that is present but is not a device setup takes neither branch: the
        // default device was asked for above, the stored text is left alone and no names are read
        // from it.
        if (noStoredDeviceSettings_)
            storeFirstRunSetup (*userSettings);
        else if (isDeviceSetup (storedXml.get()))
            readStoredNames (*storedXml);
    }

    // Without settings the core stays out of the graph, so the model still owns it.
    unplayedProcessor_ = std::move (processor);

    // Every start counts as unconnected. This arms the output check, which calls audioConnected
    // (true) once the stored output is listed and a device exists.
    audioConnected (false);
    hibernateCheckThread_.startThread();
}

void AudioModel::storeFirstRunSetup (KvSettingsFile& userSettings)
{
    // No audio input on the first run: the guitar reaches the program as MIDI.
    auto setup = deviceManager_.getAudioDeviceSetup();
    setup.inputDeviceName = {};

    // The manager records a setup as chosen only when applying it changes something; the same
    // setup is applied to a closed device, or nothing would be stored.
    if (setup == deviceManager_.getAudioDeviceSetup())
        deviceManager_.closeAudioDevice();

    deviceManager_.setAudioDeviceSetup (setup, true);

    // Stored without an output, the setup would keep every later start from looking for one.
    if (deviceManager_.getAudioDeviceSetup().outputDeviceName.isEmpty())
        return;

    if (auto state = deviceManager_.createStateXml())
    {
        userSettings.setValue (kSettingsKey, state.get());

        // Written out at once instead of waiting for a later save of the settings.
        userSettings.saveIfNeeded();
    }

    // Read back from the manager instead of copied from the request, so the stored names are those
    // it holds after applying. On the early return above they stay unset, and outputCheck() then
    // pumps without retrying.
    const auto applied = deviceManager_.getAudioDeviceSetup();
    storedInputDeviceName_ = applied.inputDeviceName;
    storedOutputDeviceName_ = applied.outputDeviceName;
}

void AudioModel::readStoredNames (const juce::XmlElement& xml)
{
    // Names are looked up in one device type only, the current one or else the first available.
    // With no type at all, each name counts as not listed.
    auto* type = deviceManager_.getCurrentDeviceTypeObject();

    if (type == nullptr)
        type = deviceManager_.getAvailableDeviceTypes().getFirst();

    const auto listed = [type] (const juce::String& name, bool input)
    {
        return type != nullptr && type->getDeviceNames (input).contains (name);
    };

    storedInputDeviceName_ = xml.getStringAttribute ("audioInputDeviceName");
    // An empty input name counts as missing here, whereas testAudioInputMissing() answers false
    // for it. If nothing else sets the flag in between, the first updateDeviceState() therefore
    // sees a change and applies the stored setup.
    inputDeviceMissing_ = storedInputDeviceName_.isEmpty() || ! listed (storedInputDeviceName_, true);

    storedOutputDeviceName_ = xml.getStringAttribute ("audioOutputDeviceName");
    outputDeviceMissing_ = storedOutputDeviceName_.isEmpty() || ! listed (storedOutputDeviceName_, false);
}

AudioModel::~AudioModel()
{
    // These two go first because their handlers can open a device or run a block while the
    // teardown below is under way.
    stopTimer (eOutputCheckTimer);
    stopTimer (ePumpTimer);

    // The device's blocks stop first: the audio thread reads the core's callback pointer.
    deviceManager_.removeAudioCallback (&player_);
    deviceManager_.removeMidiInputDeviceCallback ({}, &player_.getMidiMessageCollector());
    midiInputs_.closeAll();
    deviceManager_.removeChangeListener (this);

    processor_->setAudioCallback (nullptr);

    // Nothing more reaches the devices (the core's teardown relies on this order).
    processor_->getFootSwitchChannel()->closeMidiDevice();
    processor_->getCommandChannel()->close();
    processor_->getHardwareSynthChannel()->setDisabled (true);

    if (playModel_ != nullptr)
        playModel_->patchTempoBroadcaster.removeChangeListener (this);

    if (connectionBroadcaster_ != nullptr)
        connectionBroadcaster_->removeChangeListener (this);

    hibernateCheckThread_.removeChangeListener (this);
    // The listener is removed first, so a wake-up noticed during the wait cannot call back into
    // this object. The wait is limited to kThreadStopMs.
    hibernateCheckThread_.stopThread (kThreadStopMs);

    // Covers every timer once the sources that could start one are detached. The loop relies on
    // the ids being consecutive from eOutputCheckTimer to eLinkResetTimer; an id added outside
    // that span would not be stopped here.
    for (int id = eOutputCheckTimer; id <= eLinkResetTimer; ++id)
        stopTimer (id);

    // The player must let go of the core before the members are destroyed, because the core is
    // deleted with its owner, the graph or unplayedProcessor_.
    player_.setProcessor (nullptr);
    player_.setTimeProcessor (nullptr);
    processor_ = nullptr;
    playModel_ = nullptr;
}

//==============================================================================
void AudioModel::audioConnected (bool connected)
{
    audioConnected_ = connected;

    if (connected)
    {
        stopTimer (eOutputCheckTimer);

        // Being connected does not by itself mean that an output is usable. While none is, the
        // pump keeps the core's blocks coming.
        if (storedOutputDeviceName_.isEmpty() || testAudioOutputMissing())
            startTimer (ePumpTimer, kPumpMs);
        else
            stopTimer (ePumpTimer);
    }
    else
    {
        startTimer (eOutputCheckTimer, kOutputCheckMs);
        stopTimer (ePumpTimer);
    }
}

// Only sets flags and arms a timer, so the caller returns before any device work starts. Running
// callbacks prove the devices present and lead to updateAudioConnection(); stopped ones mark both
// missing and lead to updateDeviceState().
void AudioModel::audioPumpStatus (bool running)
{
    inputDeviceMissing_ = ! running;
    outputDeviceMissing_ = ! running;
    audioCallbacksRunning_ = running;
    startTimer (running ? eAudioConnectionTimer : eDeviceStateTimer, kAtOnceMs);
}

// Brings the manager's setup in line with what the open device really runs at, and returns true if
// it had to change. With a setup of 44100/512 on a device running at 48000/512, the rate becomes
// 48000. The next call finds both equal and returns false, so the change message this causes does
// not go round for ever.
bool AudioModel::checkAudioParams()
{
    auto* device = deviceManager_.getCurrentAudioDevice();

    if (device == nullptr || ! device->isOpen())
        return false;

    auto setup = deviceManager_.getAudioDeviceSetup();
    const auto rate = juce::roundToInt (device->getCurrentSampleRate());
    const auto blockSize = device->getCurrentBufferSizeSamples();

    // Rates are compared as whole numbers, so a device reporting 44099.9996 still matches 44100.
    if (juce::roundToInt (setup.sampleRate) == rate && setup.bufferSize == blockSize)
        return false;

    setup.sampleRate = rate;
    setup.bufferSize = blockSize;
    deviceManager_.setAudioDeviceSetup (setup, false);
    deviceParamsBroadcaster.sendChangeMessage();
    return true;
}

//==============================================================================
void AudioModel::timerCallback (int timerId)
{
    // All timers but these two fire once. The stop comes before the handler so that a handler can
    // arm its own timer again, as outputCheck() does; stopping afterwards would cancel that.
    if (timerId != ePumpTimer && timerId != eMidiRetryTimer)
        stopTimer (timerId);

    switch (timerId)
    {
        case eOutputCheckTimer:     outputCheck(); break;
        case ePumpTimer:            pump(); break;
        case eAudioConnectionTimer: updateAudioConnection(); break;
        case eDeviceStateTimer:     updateDeviceState(); break;
        case eReapplySetupTimer:    reapplySetup(); break;
        case eDeviceNotifyTimer:    deviceSettingsBroadcaster.sendChangeMessage(); break;

        case eLinkResetTimer:
            if (auto* status = processor_->getGuitarStatus())
                status->messageFault();
            break;

        case eMidiRetryTimer:
        default:
            break;
    }
}

void AudioModel::outputCheck()
{
    if (storedOutputDeviceName_.isNotEmpty() && ! testAudioOutputMissing())
    {
        audioConnected (true);
        return;
    }

    // Rate and block size are prepared only when the pump starts. Later checks find it running and
    // leave the core's state alone.
    if (! isTimerRunning (ePumpTimer))
    {
        startTimer (ePumpTimer, kPumpMs);

        const auto setup = deviceManager_.getAudioDeviceSetup();
        pumpBlockSize_ = setup.bufferSize >= 1 ? setup.bufferSize : kDefaultBlockSize;
        const auto rate = setup.sampleRate > 0.0 ? std::round (setup.sampleRate) : double (kDefaultSampleRate);

        player_.getMidiMessageCollector().reset (rate);

        if (auto* mainGraph = processor_->getMainGraph())
            mainGraph->prepareToPlay (rate, pumpBlockSize_);
    }

    // Without a stored output there is nothing to wait for, so the check is not armed again and
    // the pump simply goes on.
    if (storedOutputDeviceName_.isNotEmpty())
    {
        startTimer (eOutputCheckTimer, kOutputRetryMs);
        retryStoredOutput();
    }
}

void AudioModel::retryStoredOutput()
{
    rescanDeviceTypes();

    // The check runs while the stored output is not open, so a listed one is taken up whether it
    // came back before this scan or never went (held by another program at start): tried at
    // every check until it opens.
    if (getAudioDeviceNames (false).contains (storedOutputDeviceName_))
        updateDeviceState (true);
}

void AudioModel::rescanDeviceTypes()
{
    auto* device = deviceManager_.getCurrentAudioDevice();
    const auto openType = device != nullptr ? device->getTypeName() : juce::String();

    // A copy of the list, because the loop removes types from the manager's own list and adds
    // others to it.
    juce::Array<juce::AudioIODeviceType*> types;

    for (auto* type : deviceManager_.getAvailableDeviceTypes())
        types.add (type);

    for (auto* type : types)
    {
        // The open device's type stays: the manager's device came from it.
        auto fresh = type->getTypeName() != openType ? freshDeviceType_ (type->getTypeName()) : nullptr;

        if (fresh == nullptr)
        {
            type->scanForDevices();
            continue;
        }

        // The new type is scanned before it is handed over, so its device list is ready for the
        // next query. Removing the old one deletes it, so `type` must not be used after that.
        fresh->scanForDevices();
        deviceManager_.removeAudioDeviceType (type);
        deviceManager_.addAudioDeviceType (std::move (fresh));
        keepAudioLibraryQuiet();
    }
}

void AudioModel::pump()
{
    // A device that plays the core runs its blocks itself; two at once would corrupt the hub.
    if (auto* device = deviceManager_.getCurrentAudioDevice(); device != nullptr && device->isPlaying())
        return;

    // The last argument keeps the memory already allocated, so repeated ticks do not allocate. The
    // buffers are cleared each time because the core left its previous output in them.
    pumpBuffer_.setSize (kNumChannels, pumpBlockSize_, false, false, true);
    pumpBuffer_.clear();
    pumpMidi_.clear();
    processor_->processBlockAudioSense (pumpBuffer_, pumpMidi_, false);
    ++pumpedBlocks_;
}

void AudioModel::reapplySetup()
{
    auto setup = deviceManager_.getAudioDeviceSetup();
    const auto current = setup;
    setup.inputDeviceName = storedInputDeviceName_;
    setup.outputDeviceName = storedOutputDeviceName_;
    setup.sampleRate = storedSampleRate_;
    setup.bufferSize = storedBlockSize_;
    deviceSettingsBroadcaster.sendChangeMessage();

    // Applying an identical setup would bring no change message, so the update is called directly.
    // Otherwise the manager's message reaches it through changeListenerCallback().
    if (setup == current)
        updateDeviceState();
    else
        deviceManager_.setAudioDeviceSetup (setup, true);
}

//==============================================================================
juce::String AudioModel::currentReceiverPortName()
{
    auto* port = processor_->getCommandChannel()->currentControlPort_;
    auto name = port != nullptr ? port->name_ : juce::String();

    // The last known name is kept in the core, so that updateAudioConnection() can still close the
    // input once the port itself is gone.
    if (name.isNotEmpty())
        processor_->setReceiverPortName (name);

    return name;
}

bool AudioModel::isMidiInputEnabled (const juce::String& name) const
{
    return midiInputs_.isEnabled (name);
}

void AudioModel::setMidiInputEnabled (const juce::String& name, bool enabled)
{
    midiInputs_.setEnabled (name, enabled);
}

// Opens the receiver's MIDI input while both directions of the dongle are connected and closes it
// otherwise. The guitar status is told only when the result differs from what it holds, so
// repeated calls are harmless.
void AudioModel::updateAudioConnection()
{
    auto* firmware = processor_->getFirmwareComm();
    auto* status = processor_->getGuitarStatus();

    // The link is left as it is while the firmware channel is busy.
    if ((firmware != nullptr && firmware->isBusy()) || status == nullptr)
        return;

    if (status->isDongleOutputConnected() && status->isDongleInputConnected())
    {
        const auto name = currentReceiverPortName();

        if (name.isEmpty())
            return;

        bool linked = false;

        if (isMidiInputEnabled (name))
        {
            linked = true;
        }
        else if (outputDeviceMissing_ && inputDeviceMissing_)
        {
            stopTimer (eMidiRetryTimer);
            setMidiInputEnabled (name, false);
        }
        else
        {
            // Enabling reports nothing, so success is read back from the set of open inputs.
            setMidiInputEnabled (name, true);
            linked = isMidiInputEnabled (name);

            if (linked)
                stopTimer (eMidiRetryTimer);
            else
                startTimer (eMidiRetryTimer, kMidiRetryMs);
        }

        if (linked != status->getReceiverMidiInputEnabled())
        {
            status->setReceiverMidiInputEnabled (linked);
            status->updateConnectionStatus();
        }

        return;
    }

    stopTimer (eMidiRetryTimer);

    // The dongle may have gone before its port name was ever remembered; this is a last try to
    // learn it. With no name there is no input to close.
    if (processor_->getReceiverPortName().isEmpty())
        currentReceiverPortName();

    const auto name = processor_->getReceiverPortName();

    if (name.isEmpty())
        return;

    setMidiInputEnabled (name, false);

    if (status->getReceiverMidiInputEnabled())
    {
        status->setReceiverMidiInputEnabled (false);
        status->updateConnectionStatus();
    }
}

//==============================================================================
juce::String AudioModel::applyUnheard (const juce::AudioDeviceManager::AudioDeviceSetup& setup, bool treatAsChosen)
{
    // The manager's change message would bring us straight back here: it is delivered, to nobody,
    // before listening again.
    deviceManager_.removeChangeListener (this);
    const auto error = deviceManager_.setAudioDeviceSetup (setup, treatAsChosen);
    deviceManager_.dispatchPendingMessages();
    deviceManager_.addChangeListener (this);
    return error;
}

void AudioModel::restartDeviceUnheard()
{
    deviceManager_.removeChangeListener (this);
    deviceManager_.closeAudioDevice();
    // The framework restarts the last device only when none is open, hence the close before it. As
    // in applyUnheard(), the change messages are delivered while this object is not listening, or
    // they would lead back into updateDeviceState().
    deviceManager_.restartLastAudioDevice();
    deviceManager_.dispatchPendingMessages();
    deviceManager_.addChangeListener (this);
}

void AudioModel::updateDeviceState()
{
    updateDeviceState (false);
}

// Compares the devices present now with the two missing flags and applies the stored setup on a
// difference, or whenever no callbacks run although an output is stored. `retryingStoredOutput`
// marks calls from the periodic check; for those, a failed attempt does not arm the link reset,
// which would otherwise fire after every retry.
void AudioModel::updateDeviceState (bool retryingStoredOutput)
{
    auto setup = deviceManager_.getAudioDeviceSetup();
    const auto inputMissing = testAudioInputMissing();
    const auto outputMissing = testAudioOutputMissing();
    const auto changed = inputMissing != inputDeviceMissing_.load() || outputMissing != outputDeviceMissing_.load();
    inputDeviceMissing_ = inputMissing;
    outputDeviceMissing_ = outputMissing;

    auto apply = changed;

    if (! audioCallbacksRunning_ && storedOutputDeviceName_.isNotEmpty())
    {
        // Both flags are cleared on the assumption that the attempt will work, which lets the
        // restart below go ahead. If applying fails, both are set to true again.
        apply = true;
        inputDeviceMissing_ = false;
        outputDeviceMissing_ = false;
    }

    // Asked once, before the slow device calls, so that both uses below get the same answer.
    // Shortly after a wake-up the listeners are not notified.
    const auto recentlyWoke = hibernateCheckThread_.isRecentlyWoke();

    if (apply)
    {
        setup.inputDeviceName = storedInputDeviceName_;
        setup.outputDeviceName = storedOutputDeviceName_;
        setup.sampleRate = storedSampleRate_;
        setup.bufferSize = storedBlockSize_;

        const auto applied = applyUnheard (setup, true).isEmpty();

        if (applied)
        {
            const auto name = currentReceiverPortName();

            // The receiver's input is enabled again by updateAudioConnection.
            if (name.isNotEmpty())
                setMidiInputEnabled (name, false);

            // Restarts only when at least one named device counts as present. The notice then
            // depends on the earlier state: restarted if audio was already connected, started if
            // not.
            if ((! inputDeviceMissing_ && setup.inputDeviceName.isNotEmpty())
                || (! outputDeviceMissing_ && setup.outputDeviceName.isNotEmpty()))
            {
                restartDeviceUnheard();

                if (! recentlyWoke)
                    (audioConnected_ ? deviceRestartedBroadcaster : deviceStartedBroadcaster).sendChangeMessage();
            }
        }
        else
        {
            // Both marked missing, so that the next device change tries again.
            inputDeviceMissing_ = true;
            outputDeviceMissing_ = true;
        }

        // A retry that opened nothing changed nothing the receiver's link goes through.
        if (applied || ! retryingStoredOutput)
            startTimer (eLinkResetTimer, kLinkResetMs);
    }

    if (! recentlyWoke)
        startTimer (eDeviceNotifyTimer, kDeviceNotifyMs);

    // A direction with no stored name cannot hold up the check: with an empty input name, only the
    // output has to be present.
    const auto inputUsable = storedInputDeviceName_.isEmpty() || ! inputDeviceMissing_;
    const auto outputUsable = storedOutputDeviceName_.isEmpty() || ! outputDeviceMissing_;

    if (inputUsable && outputUsable && checkAudioParams())
        deviceSettingsBroadcaster.sendChangeMessage();
}

//==============================================================================
juce::StringArray AudioModel::getAudioDeviceNames (bool wantInputNames)
{
    // Collects the names of all device types, so a name listed by two types appears twice. Callers
    // here only ask whether a name is contained.
    juce::StringArray names;

    // The manager creates its device types, and lets each scan, the first time after it asks for it.
    for (auto* type : deviceManager_.getAvailableDeviceTypes())
        names.addArray (type->getDeviceNames (wantInputNames));

    return names;
}

// No stored output counts as missing, whereas no stored input does not: the program can do without
// an input. A listed name is not enough either; the manager must also hold a device.
bool AudioModel::testAudioOutputMissing()
{
    return storedOutputDeviceName_.isEmpty()
        || ! getAudioDeviceNames (false).contains (storedOutputDeviceName_)
        || deviceManager_.getCurrentAudioDevice() == nullptr;
}

bool AudioModel::testAudioInputMissing()
{
    if (storedInputDeviceName_.isEmpty())
        return false;

    return ! getAudioDeviceNames (true).contains (storedInputDeviceName_)
        || deviceManager_.getCurrentAudioDevice() == nullptr;
}

//==============================================================================
void AudioModel::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (playModel_ != nullptr && source == &playModel_->patchTempoBroadcaster)
    {
        const auto* patch = playModel_->getCurrentPatch();
        // Without a current patch the player goes back to the default tempo.
        player_.setTempo (patch != nullptr ? double (patch->patchTempo.getValue()) : kDefaultTempo);
    }
    else if (source == &hibernateCheckThread_)
    {
        restartAfterSleep();
    }
    else if (source == &deviceManager_)
    {
        updateDeviceState();
    }
    else if (source == connectionBroadcaster_)
    {
        updateAudioConnection();
    }
}

void AudioModel::restartAfterSleep()
{
    // A device notice still pending from before the sleep is dropped.
    stopTimer (eDeviceNotifyTimer);

    const auto setup = deviceManager_.getAudioDeviceSetup();
    const auto inputMissing = testAudioInputMissing();
    const auto outputMissing = testAudioOutputMissing();
    const auto name = currentReceiverPortName();

    if (name.isEmpty() || (setup.inputDeviceName.isEmpty() && setup.outputDeviceName.isEmpty()))
        return;

    // Closed and opened again around the device restart. Enabling a name that is still in the map
    // does nothing, so without this step the handle from before the sleep would stay in use.
    setMidiInputEnabled (name, false);

    // Skipped only when both directions are missing. With no stored input, testAudioInputMissing()
    // is false, so the restart is then tried in any case.
    if (! (inputMissing && outputMissing))
    {
        deviceManager_.closeAudioDevice();
        deviceManager_.restartLastAudioDevice();
    }

    setMidiInputEnabled (name, true);
}

#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "audio/TempoAudioProcessorPlayer.h"
#include "core/HibernateCheckThread.h"
#include "core/IKvAudioProcessorCallback.h"
#include "core/KvAudioProcessor.h"
#include "link/KvMidiDeviceSystem.h"

class PlayModel;
class KvSettingsFile;
class PluginAudioProcessorGraph;

/** The audio side of the engine: builds the processor core, opens the audio device from the user
    setting "AudioDeviceSettings", plays the core through the player, and keeps the core's block
    processing going with a silent buffer every 20 ms while no audio output runs (the pump). It
    re-applies the chosen devices when the device list changes, enables the receiver's control
    port as a MIDI input of the device manager, and restarts the device after the computer slept.

    Threads: everything on the message thread, except audioConnected (the thread that starts and
    stops the device), which only sets flags and starts or stops timers. The core reports the
    start and the end of audio blocks here on the message thread: the first block leaves the start
    for its queue pump, as the audio thread starts no timer. The pump runs only while no device
    plays (audioConnected(true) stops it), so the core never processes two blocks at once.
*/
class AudioModel : public juce::ChangeListener,
                   public IKvAudioProcessorCallback,
                   public juce::MultiTimer
{
public:
    enum AudioModelTimerId
    {
        eOutputCheckTimer = 0,
        ePumpTimer = 1,
        eAudioConnectionTimer = 2,
        eDeviceStateTimer = 3,
        eReapplySetupTimer = 4,
        eMidiRetryTimer = 5,
        eDeviceNotifyTimer = 6,
        eLinkResetTimer = 7
    };

    static constexpr int kOutputCheckMs = 2000;
    static constexpr int kOutputRetryMs = 5000;    // the output check again while the stored output is missing
    static constexpr int kPumpMs = 20;
    static constexpr int kAtOnceMs = 1;         // the framework's shortest interval
    static constexpr int kMidiRetryMs = 5000;
    static constexpr int kDeviceNotifyMs = 2000;
    static constexpr int kLinkResetMs = 1000;
    static constexpr int kInitialPumpBlockSize = 32;
    static constexpr int kDefaultSampleRate = 44100;
    static constexpr int kDefaultBlockSize = 512;
    static constexpr double kDefaultTempo = 120.0;

    static constexpr const char* kSettingsKey = "AudioDeviceSettings";

    /** A new object of the device type with this name, listing the devices present now; null for
        a type whose own scan lists them again. */
    using FreshDeviceType = std::function<std::unique_ptr<juce::AudioIODeviceType> (const juce::String& typeName)>;

    /** What the program leaves at its defaults and a test sets: the single-instance words of the
        core, the audio device types (empty: the machine's own) and how one is made anew (empty:
        the machine's), and the sleep detector's clock. */
    struct Options
    {
        juce::String applicationWord { KvAudioProcessor::kApplicationWord };
        juce::String stompelApplicationWord { "StompelUtility" };
        std::function<void (juce::AudioDeviceManager&)> addDeviceTypes;
        FreshDeviceType freshDeviceType;
        HibernateCheckThread::Clock clock;
    };

    AudioModel();
    explicit AudioModel (const Options& options);
    ~AudioModel() override;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    // IKvAudioProcessorCallback
    void audioConnected (bool connected) override;
    bool checkAudioParams() override;
    void audioPumpStatus (bool running) override;

    void timerCallback (int timerId) override;

    /** Enables or disables the receiver's control port as a MIDI input of the device manager by
        the connection state of the receiver's ports. */
    void updateAudioConnection();

    /** Re-applies the stored setup when the missing tests changed (or while no audio runs). */
    void updateDeviceState();

    bool testAudioInputMissing();
    bool testAudioOutputMissing();

    /** The device names of every device type of the manager, type after type. */
    juce::StringArray getAudioDeviceNames (bool wantInputNames);

    juce::ChangeBroadcaster deviceSettingsBroadcaster, deviceParamsBroadcaster,
                            deviceRestartedBroadcaster, deviceStartedBroadcaster;

    //==============================================================================
    KvAudioProcessor* getProcessor() const noexcept                 { return processor_; }
    juce::AudioDeviceManager& getDeviceManager() noexcept           { return deviceManager_; }
    PluginAudioProcessorGraph* getGraph() const noexcept            { return graph_.get(); }
    TempoAudioProcessorPlayer& getPlayer() noexcept                 { return player_; }
    HibernateCheckThread& getHibernateCheckThread() noexcept        { return hibernateCheckThread_; }

    const juce::String& getStoredInputDeviceName() const noexcept   { return storedInputDeviceName_; }
    const juce::String& getStoredOutputDeviceName() const noexcept  { return storedOutputDeviceName_; }
    bool hadNoStoredDeviceSettings() const noexcept                 { return noStoredDeviceSettings_; }
    bool isAudioConnected() const noexcept                          { return audioConnected_.load(); }
    bool isInputDeviceMissing() const noexcept                      { return inputDeviceMissing_.load(); }
    bool isOutputDeviceMissing() const noexcept                     { return outputDeviceMissing_.load(); }
    bool areAudioCallbacksRunning() const noexcept                  { return audioCallbacksRunning_.load(); }
    int getStoredSampleRate() const noexcept                        { return storedSampleRate_; }
    int getStoredBlockSize() const noexcept                         { return storedBlockSize_; }
    int getPumpBlockSize() const noexcept                           { return pumpBlockSize_; }

    /** How many blocks the pump has run. */
    int getPumpedBlocks() const noexcept                            { return pumpedBlocks_; }

    /** Whether the named port is enabled as a MIDI input of the device manager. */
    bool isMidiInputEnabled (const juce::String& name) const;

private:
    /** The device manager's MIDI inputs. They open through the program's port seam, as every
        other MIDI port of the program does, and feed the collector the manager's inputs feed. */
    class MidiInputs : private KvMidiInputCallback
    {
    public:
        explicit MidiInputs (juce::MidiMessageCollector& collector) : collector_ (collector) {}
        ~MidiInputs() override;

        bool isEnabled (const juce::String& name) const;
        void setEnabled (const juce::String& name, bool enabled);
        void closeAll();

    private:
        void handleIncomingMidiMessage (KvMidiInputDevice* source, const juce::MidiMessage& message) override;

        juce::MidiMessageCollector& collector_;
        std::map<juce::String, std::unique_ptr<KvMidiInputDevice>> open_;

        JUCE_DECLARE_NON_COPYABLE (MidiInputs)
    };

    void outputCheck();

    /** Applies the stored setup again while a new scan of the device types lists the stored output:
        not every type tells the manager of a device that comes back, nor of one another program
        lets go of. */
    void retryStoredOutput();
    void updateDeviceState (bool retryingStoredOutput);
    void rescanDeviceTypes();
    void pump();
    void reapplySetup();
    void restartAfterSleep();
    void readStoredNames (const juce::XmlElement& xml);
    void storeFirstRunSetup (KvSettingsFile& userSettings);

    /** The current control output's name (empty without one); remembered in the core when set. */
    juce::String currentReceiverPortName();

    /** Applies a setup as the chosen one while not listening to the manager. */
    juce::String applyUnheard (const juce::AudioDeviceManager::AudioDeviceSetup& setup, bool treatAsChosen);
    void restartDeviceUnheard();
    void setMidiInputEnabled (const juce::String& name, bool enabled);

    juce::String storedInputDeviceName_;
    juce::String storedOutputDeviceName_;
    juce::AudioDeviceManager deviceManager_;
    bool noStoredDeviceSettings_ = false;
    FreshDeviceType freshDeviceType_;
    std::unique_ptr<KvAudioProcessor> unplayedProcessor_;  // the core kept out of the graph (no settings)
    std::unique_ptr<PluginAudioProcessorGraph> graph_;
    TempoAudioProcessorPlayer player_;
    KvAudioProcessor* processor_ = nullptr;
    PlayModel* playModel_ = nullptr;
    juce::MidiBuffer pumpMidi_;
    std::atomic<bool> audioConnected_ { false };
    std::atomic<bool> inputDeviceMissing_ { false };
    std::atomic<bool> outputDeviceMissing_ { false };
    std::atomic<bool> audioCallbacksRunning_ { false };
    int storedSampleRate_ = kDefaultSampleRate;
    int storedBlockSize_ = kDefaultBlockSize;
    int pumpBlockSize_ = kInitialPumpBlockSize;
    HibernateCheckThread hibernateCheckThread_;

    juce::AudioBuffer<float> pumpBuffer_;
    int pumpedBlocks_ = 0;
    MidiInputs midiInputs_ { player_.getMidiMessageCollector() };
    juce::ChangeBroadcaster* connectionBroadcaster_ = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioModel)
};

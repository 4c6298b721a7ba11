#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include <juce_events/juce_events.h>

#include "base/KvHandOver.h"
#include "device/ZIntWithValid.h"
#include "patch/Instrument.h"

class Patch;

/** A sound parameter: the controller applies it to the sound selected last, so every send
    selects this value's sound first. */
class RemoteSoundInt : public RemoteInt
{
public:
    RemoteSoundInt (int parameterNumber, const juce::String& name, Patch* owner, const juce::String& soundId,
                    int soundSlot);

    /** A copy for another patch or sound: unbound, without listeners; slot and number as the source's. */
    RemoteSoundInt (const juce::String& name, Patch* owner, const juce::String& soundId, const RemoteSoundInt& source);

    /** Selects the sound, then queues the value. Does not check the binding. */
    void sendValue (int newValue) override;

    int getSoundSlot() const noexcept                   { return soundSlot_; }

    /** Takes the other value's value, validity, offset, range, last-sent value, parameter number
        and sound slot as they are: no hold-off check, nobody notified. */
    void takeStateFrom (const RemoteSoundInt& other);

private:
    int soundSlot_;
};

/** An eight-bit sound parameter (volume, reverb): hardware values from 128 on travel on the second
    parameter number. A request for the value it already has sends nothing. */
class RemoteSoundIntEightBit : public RemoteIntEightBit
{
public:
    RemoteSoundIntEightBit (int parameterNumber, int secondParameterNumber, const juce::String& name,
                            Patch* owner, const juce::String& soundId, int soundSlot);

    RemoteSoundIntEightBit (const juce::String& name, Patch* owner, const juce::String& soundId,
                            const RemoteSoundIntEightBit& source);

    void sendValue (int newValue) override;

    /** The own range; a data proxy is never asked. */
    int getMinValue() const override;
    int getMaxValue() const override;

    int getSoundSlot() const noexcept                   { return soundSlot_; }

    /** As RemoteSoundInt::takeStateFrom, with the second parameter number. */
    void takeStateFrom (const RemoteSoundIntEightBit& other);

private:
    int soundSlot_;
};

//==============================================================================
/** One of a patch's five sound slots: a plug-in slot plus the nine controller values of the
    sound and the four interface values of its volume and reverb sends (a level 0..127 and an
    on/off switch each). The device volume and reverb follow the interface values: 0 when the
    switch is off, level + 1 when it is on.

    While its patch is the active patch the sound is bound to the command channel and listens to
    its values: a change marks it changed, tells the patch and recomputes volume and reverb, on the
    message thread.

    Threads: edits, copies, binding and the text path on the message thread. Device reports
    (updateSoundVolume, updateSoundReverb and the values' hardware updates) arrive on the
    block-processing thread; their notices only trigger the asynchronous update.
*/
class Sound : public Instrument,
              public IZDataFormatProxy,
              public IZDataUpdates,
              public KvAsyncUpdater
{
public:
    /** A new sound with the defaults; `owner` is not owned. */
    Sound (Patch* owner, SoundSlot slot, const juce::String& soundId);

    /** A copy of another patch's sound for the patch `owner`; unbound, not listening. May read the
        other's plug-in state file. */
    Sound (Patch* owner, const Sound& other, const juce::String& soundId);

    Sound (const Sound&) = delete;
    ~Sound() override;

    juce::String getFileExtension() const override;
    bool setViState (const juce::MemoryBlock* state) override;

    using Instrument::copyDataWithoutInitialState;

    /** Puts a plug-in into the slot (null empties it) and, when that changed the reference, resets
        the device values to that plug-in's defaults. Sends nothing. */
    bool setPlugin (const Plugin* plugin) override;

    /** Takes plug-in, state and values of the other sound through the value rules; while a value's
        hold-off window is open its new value is only parked. */
    virtual Sound& operator= (const Sound& other);

    /** The nine device values, the plug-ins and the instrument parts are equal. */
    virtual bool operator== (const Sound& other) const;

    /** Takes plug-in, state and values, keeping the saved plug-in description. */
    virtual void copyDataWithoutInitialState (const Sound& other);

    /** The text of the pitch-bend mode; empty for any other value. */
    juce::String getFormatedValue (const ZIntWithValid* value) const override;

    void handleAsyncUpdate() override;

    /** Any thread. Ignored while loading. */
    void zdataUpdate (ZIntWithValid* value) override;

    /** Binds the device values to `channel` and listens to the values; null unbinds and stops. */
    void setActive (CommandChannel* channel);

    /** Whether the slot plays the external hardware synth (its plug-in is that one, or none). */
    bool isHardSynthSound() const;

    /** A device report of volume or reverb, hardware units (the caller has added 128 for the second
        parameter number); negative invalidates. The interface level and switch take the report
        too, so that it is never sent back as a correction. Block-processing thread. */
    void updateSoundVolume (int hardwareValue);
    void updateSoundReverb (int hardwareValue);

    /** Sets volume and reverb from the interface values (a request while bound). */
    void updateFromUIVars();

    /** The value of that name, ignoring case; "lsb" and "msb" name the bank values. Null for
        "volume", "reverb" and unknown names. */
    ZIntWithValid* getParameter (const juce::String& name);

    /** Applies a hardware-value text to the property of that exact name at once, opening the
        value's hold-off window; unknown names are ignored. */
    void setPropertyFromString (const juce::String& name, const juce::String& text);

    /** The values that setPropertyFromString() with this exact name may change, the unused
        places null (a fixed array: it is asked for on every text edit). */
    std::array<ZIntWithValid*, 3> getValuesSetByText (const juce::String& name);

    /** The hardware value of the property of that exact name as decimal text; "0" when unknown. */
    juce::String getPropertyString (const juce::String& name) const;

    /** getPropertyString() as its number. */
    int getPropertyNumber (const juce::String& name) const;

    /** The "sound" element with its "vi" child (see Instrument::createViXml). `patchName` is not
        used: the state file is named by the owner name. Message thread. */
    std::unique_ptr<juce::XmlElement> createXml (const juce::String& patchName, bool inlineViState);

    /** Reads the sound from a "sound" element as device values (no clamping; held off while a
        window is open), names its state file after `patchName`, and silences the controller's
        part of a sound that a software plug-in plays. Ignores its own change notices meanwhile.
        Message thread. */
    void loadFromXml (const juce::String& patchName, const juce::XmlElement& xml, bool fromStore);

    /** Appends the sound's nine bytes of the hardware record and reports bit 7 of volume and reverb,
        which the record keeps elsewhere. Reads the values only. */
    void getData (juce::Array<juce::uint8>& out, bool& volumeHighBit, bool& reverbHighBit) const;

    /** Whether anything listens to one of the sound's values. Message thread. */
    bool hasListenedValues() const;

    bool isLoading() const noexcept                     { return loading_.load(); }
    void setLoading (bool loading) noexcept             { loading_ = loading; }

    RemoteSoundInt programNumber;
    RemoteSoundInt midiMSB;
    RemoteSoundInt midiLSB;
    RemoteSoundInt quantMode;
    RemoteSoundInt transpose;
    RemoteSoundIntEightBit volume;
    RemoteSoundInt dynamicSensitivity;
    RemoteSoundInt dynamicOffset;
    RemoteSoundIntEightBit reverb;

    ZIntWithValid reverbUI;
    ZIntWithValid reverbSendUI;
    ZIntWithValid volumeUI;
    ZIntWithValid volumeSendUI;

private:
    /** The nine device values in their fixed order. */
    RemoteInt* deviceValue (int index);
    const RemoteInt* deviceValue (int index) const;
    static constexpr int kNumDeviceValues = 9;

    /** The values whose changes an active sound acts on (reverb is not among them). */
    juce::Array<ZIntWithValid*> listenedValues();

    /** The value of the text path's property of that exact name, or null. */
    ZIntWithValid* textProperty (const juce::String& name);

    void setInterfaceRanges();
    void applyDefaults (int volumeDefault);
    /** The send switches from the device values, and the levels that the source never set. */
    void setInterfaceFromDeviceValues (const Sound& source);
    static void followDeviceValue (const RemoteSoundIntEightBit& output, ZIntWithValid& level, ZIntWithValid& onOff,
                                   bool sourceLevelWasSet);
    void applyDeviceReport (RemoteSoundIntEightBit& value, ZIntWithValid& level, ZIntWithValid& onOff, int hardwareValue);
    void setOutputFromInterface (RemoteSoundIntEightBit& output, const ZIntWithValid& level, const ZIntWithValid& onOff);
    void setLevelAndSwitchFromText (RemoteSoundIntEightBit& output, ZIntWithValid& level, ZIntWithValid& onOff, int value);

    std::atomic<bool> loading_ { false };

    JUCE_LEAK_DETECTOR (Sound)
};

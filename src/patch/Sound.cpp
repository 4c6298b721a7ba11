/*
 * Holds the controller values of one sound and keeps its volume and reverb in step with a separate
 * level and switch for each. While the sound is bound to a channel, a change to a listened value
 * schedules an asynchronous update, which marks the sound changed and recomputes volume and reverb
 * from level and switch. Device reports and text edits run the other way, setting level and switch
 * from the device value so that the next recomputation gives the same number. Copies follow the
 * same rule: the interface values must be settled before updateFromUIVars() runs, or it would
 * overwrite the copied volume and reverb.
 */
#include "patch/Sound.h"

#include "base/KvClock.h"
#include "base/KvText.h"
#include "base/SaturatingInt.h"
#include "link/CommandChannel.h"
#include "link/SysControlParameterMap.h"
#include "patch/KvPropertyType.h"
#include "patch/Patch.h"

namespace
{
    using P = SysControlParameterMap;

    // Default volume, in hardware units, for a slot that setPlugin() gives the hardware synth;
    // other plug-ins and an emptied slot get 0.
    constexpr int kHardSynthVolume = 100;

    /** The values' names, one string each for every sound (see Patch.cpp). */
    struct Names
    {
        const juce::String programNumber { "programNumber" }, midiMSB { "midiMSB" }, midiLSB { "midiLSB" },
                           quantMode { "quantMode" }, transpose { "transpose" }, volume { "volume" },
                           dynamicSensitivity { "dynamicSensitivity" }, dynamicOffset { "dynamicOffset" },
                           reverb { "reverb" };
    };

    const Names& names()
    {
        // Built on the first call, so a sound created during static initialisation also finds the
        // names. The language makes that first call thread-safe.
        static const Names n;
        return n;
    }
}

//==============================================================================
RemoteSoundInt::RemoteSoundInt (int parameterNumber, const juce::String& name, Patch* owner,
                                const juce::String& soundId, int soundSlot)
    : RemoteInt (parameterNumber, name, 0, owner, soundId),
      soundSlot_ (soundSlot)
{
}

RemoteSoundInt::RemoteSoundInt (const juce::String& name, Patch* owner, const juce::String& soundId,
                                const RemoteSoundInt& source)
    : RemoteInt (name, owner, soundId, source),
      soundSlot_ (source.soundSlot_)
{
}

void RemoteSoundInt::sendValue (int newValue)
{
    // Without a channel nothing goes out, not even the sound selection.
    if (auto* channel = getCommandChannel())
    {
        channel->sendSoundSelect (soundSlot_);
        RemoteInt::sendValue (newValue);
    }
}

void RemoteSoundInt::takeStateFrom (const RemoteSoundInt& other)
{
    takeRemoteStateFrom (other);
    // The slot is a member of this class, so it is copied here separately; afterwards this value
    // selects the same sound as its source.
    soundSlot_ = other.soundSlot_;
}

RemoteSoundIntEightBit::RemoteSoundIntEightBit (int parameterNumber, int secondParameterNumber, const juce::String& name,
                                                Patch* owner, const juce::String& soundId, int soundSlot)
    : RemoteIntEightBit (parameterNumber, secondParameterNumber, name, 0, owner, soundId),
      soundSlot_ (soundSlot)
{
}

RemoteSoundIntEightBit::RemoteSoundIntEightBit (const juce::String& name, Patch* owner, const juce::String& soundId,
                                                const RemoteSoundIntEightBit& source)
    : RemoteIntEightBit (name, owner, soundId, source),
      soundSlot_ (source.soundSlot_)
{
}

void RemoteSoundIntEightBit::sendValue (int newValue)
{
    auto* channel = getCommandChannel();

    // The test comes before the selection, so an unchanged value does not cause a lone select
    // message either.
    if (channel == nullptr || newValue == getOwnValue())
        return;

    channel->sendSoundSelect (soundSlot_);
    RemoteIntEightBit::sendValue (newValue);
}

int RemoteSoundIntEightBit::getMinValue() const { return minValue_.load(); }
int RemoteSoundIntEightBit::getMaxValue() const { return maxValue_.load(); }

void RemoteSoundIntEightBit::takeStateFrom (const RemoteSoundIntEightBit& other)
{
    takeRemoteStateFrom (other);
    secondParameterNumber_ = other.secondParameterNumber_;
    soundSlot_ = other.soundSlot_;
}

//==============================================================================
Sound::Sound (Patch* owner, SoundSlot slot, const juce::String& soundId)
    : Instrument (slot),
      programNumber (P::EDP_PROG, names().programNumber, owner, soundId, slot),
      midiMSB (P::EDP_MSB, names().midiMSB, owner, soundId, slot),
      midiLSB (P::EDP_LSB, names().midiLSB, owner, soundId, slot),
      quantMode (P::EDP_MODE, names().quantMode, owner, soundId, slot),
      transpose (P::EDP_TRP, names().transpose, owner, soundId, slot),
      volume (P::EDP_VOL1, P::EDP_VOL2, names().volume, owner, soundId, slot),
      dynamicSensitivity (P::EDP_DYNSNS, names().dynamicSensitivity, owner, soundId, slot),
      dynamicOffset (P::EDP_DYNOFFS, names().dynamicOffset, owner, soundId, slot),
      reverb (P::EDP_REV1, P::EDP_REV2, names().reverb, owner, soundId, slot)
{
    // The offset is what a hardware value exceeds the stored value by. It has to be in place
    // before applyDefaults(), which passes hardware values: with offset 24, a transpose of 24 is
    // stored as 0.
    transpose.setOffset (24);
    dynamicSensitivity.setOffset (10);
    dynamicOffset.setOffset (10);

    // The mode's texts come from getFormatedValue() of the object registered here, so each copy
    // registers itself again.
    quantMode.setFormatProxy (this);

    quantMode.setRange (0, 3);
    transpose.setRange (-24, 24);
    // One step more than the interface level's 0 to 127, because 0 is kept for "off" and levels
    // map to 1 to 128.
    volume.setRange (0, 128);
    dynamicSensitivity.setRange (0, 10);
    dynamicOffset.setRange (-10, 10);
    reverb.setRange (0, 128);
    setInterfaceRanges();

    applyDefaults (0);
}

Sound::Sound (Patch* owner, const Sound& other, const juce::String& soundId)
    : Instrument (other),
      programNumber (names().programNumber, owner, soundId, other.programNumber),
      midiMSB (names().midiMSB, owner, soundId, other.midiMSB),
      midiLSB (names().midiLSB, owner, soundId, other.midiLSB),
      quantMode (names().quantMode, owner, soundId, other.quantMode),
      transpose (names().transpose, owner, soundId, other.transpose),
      volume (names().volume, owner, soundId, other.volume),
      dynamicSensitivity (names().dynamicSensitivity, owner, soundId, other.dynamicSensitivity),
      dynamicOffset (names().dynamicOffset, owner, soundId, other.dynamicOffset),
      reverb (names().reverb, owner, soundId, other.reverb)
{
    // The levels are taken first because setInterfaceFromDeviceValues() replaces only those the
    // source never set. The switches are not copied from the source but derived there from the
    // device values.
    reverbUI.takeValueStateFrom (other.reverbUI);
    volumeUI.takeValueStateFrom (other.volumeUI);

    reverbSendUI.setRange (0, 1);
    volumeSendUI.setRange (0, 1);
    setInterfaceFromDeviceValues (other);

    updateFromUIVars();
    quantMode.setFormatProxy (this);
}

Sound::~Sound()
{
    // A queued update would otherwise call handleAsyncUpdate() on a sound whose members are
    // already gone.
    cancelPendingUpdate();
}

void Sound::setInterfaceRanges()
{
    reverbUI.setRange (0, 127);
    volumeUI.setRange (0, 127);
    reverbSendUI.setRange (0, 1);
    volumeSendUI.setRange (0, 1);
}

void Sound::applyDefaults (int volumeDefault)
{
    programNumber.setFromHardwareValue (0, false);
    midiMSB.setFromHardwareValue (0, false);
    midiLSB.setFromHardwareValue (0, false);
    quantMode.setFromHardwareValue (0, false);
    // With the offsets 24, 10 and 10, the hardware defaults 24, 20 and 10 stand for transpose 0,
    // sensitivity 10 (the top of its range) and dynamic offset 0.
    transpose.setFromHardwareValue (24, false);
    volume.setFromHardwareValue (volumeDefault, false);
    dynamicSensitivity.setFromHardwareValue (20, false);
    dynamicOffset.setFromHardwareValue (10, false);
    reverb.setFromHardwareValue (0, false);
}

void Sound::setInterfaceFromDeviceValues (const Sound& source)
{
    followDeviceValue (reverb, reverbUI, reverbSendUI, source.reverbUI.isValid());
    followDeviceValue (volume, volumeUI, volumeSendUI, source.volumeUI.isValid());
}

void Sound::followDeviceValue (const RemoteSoundIntEightBit& output, ZIntWithValid& level, ZIntWithValid& onOff,
                               bool sourceLevelWasSet)
{
    // A level the source never set carries nothing; taken as it is, the update from the interface
    // values that ends every copy would turn the source's volume of 100 into 1.
    const auto value = output.getValue();

    // For a device volume of 100 the level becomes 99 and the switch 1, from which
    // updateFromUIVars() gets 99 + 1 = 100 again. With a device value of 0 or less the level is
    // left alone and the switch goes off.
    if (! sourceLevelWasSet && value > 0)
        level.setFromHardwareValue (value - 1, false);

    onOff.setFromHardwareValue (value > 0 ? 1 : 0, false);
}

RemoteInt* Sound::deviceValue (int index)
{
    // Assignment and comparison pair the values of two sounds by this index, so the order must be
    // the same for both. The index is not checked and must lie in 0 to 8. A new value needs both
    // an entry here and a higher kNumDeviceValues: too many entries do not compile, too few leave
    // null pointers at the end.
    RemoteInt* values[kNumDeviceValues] { &programNumber, &midiMSB, &midiLSB, &quantMode, &transpose,
                                          &volume, &dynamicSensitivity, &dynamicOffset, &reverb };
    return values[index];
}

const RemoteInt* Sound::deviceValue (int index) const
{
    // The cast lets both overloads share one table; the lookup itself modifies nothing.
    return const_cast<Sound*> (this)->deviceValue (index);
}

juce::Array<ZIntWithValid*> Sound::listenedValues()
{
    // Volume and reverb are left out because updateFromUIVars() writes them: listening to them
    // would let each recomputation schedule another update.
    return { &programNumber, &midiMSB, &midiLSB, &quantMode, &transpose, &volume, &dynamicSensitivity,
             &dynamicOffset, &reverbUI, &reverbSendUI, &volumeUI, &volumeSendUI };
}

bool Sound::hasListenedValues() const
{
    // This covers volume and reverb as well, unlike listenedValues(). A bound sound listens to its
    // own values and therefore answers true.
    for (int i = 0; i < kNumDeviceValues; ++i)
        if (deviceValue (i)->hasListeners())
            return true;

    for (const auto* value : { &reverbUI, &reverbSendUI, &volumeUI, &volumeSendUI })
        if (value->hasListeners())
            return true;

    return false;
}

//==============================================================================
juce::String Sound::getFileExtension() const
{
    return "kvi";
}

bool Sound::setViState (const juce::MemoryBlock* state)
{
    return replaceViState (state);
}

bool Sound::setPlugin (const Plugin* plugin)
{
    // When the reference did not change, the user's device values are kept.
    if (! Instrument::setPlugin (plugin))
        return false;

    const auto& name = getPlugin().name;
    // An emptied slot has to be told apart by the null pointer, since an empty plug-in name by
    // itself counts as the hardware synth, here and in isHardSynthSound().
    const bool playsHardSynth = plugin != nullptr && (name == Plugin::kHardwareSynthName || name.isEmpty());
    applyDefaults (playsHardSynth ? kHardSynthVolume : 0);
    return true;
}

bool Sound::isHardSynthSound() const
{
    const auto& name = getPlugin().name;
    return name == Plugin::kHardwareSynthName || name.isEmpty();
}

Sound& Sound::operator= (const Sound& other)
{
    if (&other == this)
        return *this;

    Instrument::operator= (other);

    for (int i = 0; i < kNumDeviceValues; ++i)
    {
        auto* value = deviceValue (i);
        // setFromHardwareValue() expects the offset to be included: a transpose of -5 is passed as
        // 19 and stored as -5. The sum saturates, so an extreme value cannot overflow.
        // getHardwareValue() would not serve here, as its seven-bit mask turns 200 into 72.
        value->setFromHardwareValue (addSaturated (other.deviceValue (i)->getValue(), value->getOffset()), false);
    }

    loading_ = false;
    quantMode.setFormatProxy (this);

    // These may be levels the source never set; the call after them then replaces such a level
    // with one derived from the device value, provided that is above 0.
    reverbUI.setFromHardwareValue (other.reverbUI.getValue(), false);
    volumeUI.setFromHardwareValue (other.volumeUI.getValue(), false);
    setInterfaceFromDeviceValues (other);

    updateFromUIVars();
    return *this;
}

bool Sound::operator== (const Sound& other) const
{
    // Interface values are not compared: two sounds whose volume is switched off are equal here
    // even if one keeps level 50 and the other 90.
    for (int i = 0; i < kNumDeviceValues; ++i)
        if (deviceValue (i)->getValue() != other.deviceValue (i)->getValue())
            return false;

    // The instrument part compares the plug-ins too, before it reads any state file.
    return Instrument::operator== (other);
}

void Sound::copyDataWithoutInitialState (const Sound& other)
{
    if (&other == this)
        return;

    Instrument::copyDataWithoutInitialState (other);

    // Unlike operator=, this bypasses the hold-off windows, so the values are in force at once and
    // the interface values below can be derived from them.
    programNumber.takeStateFrom (other.programNumber);
    midiMSB.takeStateFrom (other.midiMSB);
    midiLSB.takeStateFrom (other.midiLSB);
    quantMode.takeStateFrom (other.quantMode);
    transpose.takeStateFrom (other.transpose);
    volume.takeStateFrom (other.volume);
    dynamicSensitivity.takeStateFrom (other.dynamicSensitivity);
    dynamicOffset.takeStateFrom (other.dynamicOffset);
    reverb.takeStateFrom (other.reverb);

    reverbUI.takeValueStateFrom (other.reverbUI);
    volumeUI.takeValueStateFrom (other.volumeUI);

    setInterfaceFromDeviceValues (other);
    updateFromUIVars();
    // Cleared last, so that if the sound was loading, notices raised by the steps above are still
    // ignored.
    loading_ = false;
}

//==============================================================================
juce::String Sound::getFormatedValue (const ZIntWithValid* value) const
{
    if (value != &quantMode)
        return {};

    // The constructor sets a range of 0 to 3, but values loaded from XML are not clamped, so the
    // texts go beyond that range.
    switch (quantMode.getValue())
    {
        case 0:  return "Auto";
        case 1:  return "Stepped";
        case 2:  return "Smooth";
        case 3:  return "Trigger";
        case 4:  return "Not Set";
        default: return {};
    }
}

void Sound::zdataUpdate (ZIntWithValid*)
{
    // Notices can arrive on the block-processing thread, so the work itself is left to
    // handleAsyncUpdate() on the message thread.
    if (! loading_)
        triggerAsyncUpdate();
}

void Sound::handleAsyncUpdate()
{
    markChanged();
    // This runs after a change to a value such as transpose too. Volume and reverb then come out
    // as they were, and a request for the present value sends nothing.
    updateFromUIVars();
}

void Sound::setActive (CommandChannel* channel)
{
    // Volume and reverb are bound here although the sound does not listen to them: they carry the
    // results of updateFromUIVars() to the device.
    for (int i = 0; i < kNumDeviceValues; ++i)
        deviceValue (i)->setActive (channel);

    for (auto* value : listenedValues())
    {
        if (channel != nullptr)
            value->addListener (this);
        else
            value->removeListener (this);
    }
}

//==============================================================================
void Sound::updateFromUIVars()
{
    setOutputFromInterface (reverb, reverbUI, reverbSendUI);
    setOutputFromInterface (volume, volumeUI, volumeSendUI);
}

void Sound::setOutputFromInterface (RemoteSoundIntEightBit& output, const ZIntWithValid& level, const ZIntWithValid& onOff)
{
    // Level 0 with the switch on gives 1, so it stays distinct from "off"; level 127 gives 128,
    // which no longer fits seven bits and needs the second parameter number. A level below -1
    // makes the sum negative and invalidates the output.
    const auto value = onOff.getValue() != 0 ? level.getValue() + 1 : 0;

    if (value < 0)
        output.invalidate();
    else
        output.set (value);
}

void Sound::updateSoundVolume (int hardwareValue)  { applyDeviceReport (volume, volumeUI, volumeSendUI, hardwareValue); }
void Sound::updateSoundReverb (int hardwareValue)  { applyDeviceReport (reverb, reverbUI, reverbSendUI, hardwareValue); }

void Sound::applyDeviceReport (RemoteSoundIntEightBit& value, ZIntWithValid& level, ZIntWithValid& onOff, int hardwareValue)
{
    // An invalid report leaves level and switch as they were, so the next updateFromUIVars() can
    // set the value again from them.
    if (hardwareValue < 0)
    {
        if (value.invalidate())
            markChanged();

        return;
    }

    // What the guitar reports is what the user set there: the interface values take it first, so
    // that the update from them that follows asks for the reported value and nothing is sent back.
    // A report of 0 turns the switch off and leaves the level for when it comes on again.
    // Inside the hold-off window the value's own update only parks the report.
    if (KvClock::nowMs() >= value.getHoldOffUntil())
    {
        // A report of 101 gives level 100 and switch 1, and the update that follows computes 101
        // again. During the hold-off both must stay untouched, or they would run ahead of the
        // parked value.
        if (hardwareValue > 0)
            level.setFromHardwareValue (hardwareValue - 1, false);

        onOff.setFromHardwareValue (hardwareValue > 0 ? 1 : 0, false);
    }

    if (value.setFromHardwareValue (hardwareValue, false))
        markChanged();
}

//==============================================================================
ZIntWithValid* Sound::getParameter (const juce::String& name)
{
    // The keys differ from those of textProperty(): the bank values are found here as "lsb" and
    // "msb", there as "midiLSB" and "midiMSB". The returned pointer refers to a member and is
    // valid only as long as the sound.
    const std::pair<const char*, ZIntWithValid*> table[] {
        { "quantMode", &quantMode },   { "transpose", &transpose },       { "dynamicSensitivity", &dynamicSensitivity },
        { "dynamicOffset", &dynamicOffset }, { "lsb", &midiLSB },         { "msb", &midiMSB },
        { "programNumber", &programNumber }, { "reverbUI", &reverbUI },   { "reverbSendUI", &reverbSendUI },
        { "volumeUI", &volumeUI },     { "volumeSendUI", &volumeSendUI },
    };

    for (const auto& [key, value] : table)
        if (name.equalsIgnoreCase (key))
            return value;

    return nullptr;
}

ZIntWithValid* Sound::textProperty (const juce::String& name)
{
    const std::pair<const char*, ZIntWithValid*> table[] {
        { "programNumber", &programNumber }, { "midiMSB", &midiMSB }, { "midiLSB", &midiLSB },
        { "quantMode", &quantMode }, { "transpose", &transpose }, { "volume", &volume },
        { "dynamicSensitivity", &dynamicSensitivity }, { "dynamicOffset", &dynamicOffset }, { "reverb", &reverb },
        { "reverbUI", &reverbUI }, { "reverbSendUI", &reverbSendUI }, { "volumeUI", &volumeUI },
        { "volumeSendUI", &volumeSendUI },
    };

    for (const auto& [key, value] : table)
        if (KvText::equals (name, key))
            return value;

    return nullptr;
}

void Sound::setPropertyFromString (const juce::String& name, const juce::String& text)
{
    auto* target = textProperty (name);

    if (target == nullptr)
        return;

    const auto value = KvPropertyType::parseNumber (text);

    // These two need their level and switch set along with them, or the next updateFromUIVars()
    // would undo the edit. The reverse is not done here: text for "volumeUI" changes only the
    // level, and volume follows at the next recomputation.
    if (target == &volume)
        setLevelAndSwitchFromText (volume, volumeUI, volumeSendUI, value);
    else if (target == &reverb)
        setLevelAndSwitchFromText (reverb, reverbUI, reverbSendUI, value);
    else
        target->setFromHardwareValue (value, true);
}

void Sound::setLevelAndSwitchFromText (RemoteSoundIntEightBit& output, ZIntWithValid& level, ZIntWithValid& onOff, int value)
{
    output.setFromHardwareValue (value, true);
    // A text of 64 gives level 63 and switch 1. A text of 0 resets the level to 0, whereas a
    // device report of 0 keeps the old level.
    level.setFromHardwareValue (value > 0 ? value - 1 : 0, true);
    onOff.setFromHardwareValue (value > 0 ? 1 : 0, true);
}

std::array<ZIntWithValid*, 3> Sound::getValuesSetByText (const juce::String& name)
{
    // This mirrors the branches of setPropertyFromString() and must change together with them. An
    // unknown name gives three null pointers.
    auto* value = textProperty (name);

    if (value == &volume)
        return { &volume, &volumeUI, &volumeSendUI };

    if (value == &reverb)
        return { &reverb, &reverbUI, &reverbSendUI };

    return { value, nullptr, nullptr };
}

juce::String Sound::getPropertyString (const juce::String& name) const
{
    return juce::String (getPropertyNumber (name));
}

int Sound::getPropertyNumber (const juce::String& name) const
{
    // getHardwareValue() masks to seven bits, to eight for volume and reverb.
    const auto* value = const_cast<Sound*> (this)->textProperty (name);
    // The result is in the units setPropertyFromString() accepts, so a transpose of 0 reads as 24.
    // The eight-bit mask is what lets a volume of 128 read as 128 and not as 0. An unknown name
    // cannot be told from a real 0.
    return value != nullptr ? value->getHardwareValue() : 0;
}

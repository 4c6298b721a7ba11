#pragma once

#include <atomic>
#include <cstdint>

#include <juce_core/juce_core.h>

#include "base/KvListenerList.h"

class CommandChannel;
class RemoteInt;
class ZIntWithValid;

/** Told when a value changed or became invalid. Called synchronously on the thread that
    changed the value: for device reports that is the block-processing thread. */
class IZDataUpdates
{
public:
    virtual ~IZDataUpdates() = default;
    virtual void zdataUpdate (ZIntWithValid* value) = 0;
};

/** Holds a value somewhere else than in the value object itself. */
class IZDataProxy
{
public:
    virtual ~IZDataProxy() = default;
    virtual int getMinValue (const ZIntWithValid* value) = 0;
    virtual int getMaxValue (const ZIntWithValid* value) = 0;
    virtual int getCurrentValue (const ZIntWithValid* value) = 0;
    virtual void setCurrentValue (const ZIntWithValid* value, int newValue) = 0;
    virtual bool isValid (const ZIntWithValid* value) = 0;
};

/** Supplies the display text of a value. */
class IZDataFormatProxy
{
public:
    virtual ~IZDataFormatProxy() = default;
    virtual juce::String getFormatedValue (const ZIntWithValid* value) const = 0;
};

/** The owner of values that keeps their edits as an undoable history (a patch). */
class IValueOwner
{
public:
    virtual ~IValueOwner() = default;

    /** Sets `value` to `newValue` (model units) as one undoable edit. Message thread. */
    virtual void setValueUndoable (RemoteInt& value, int newValue) = 0;
};

/** A model that hands out its values by name. */
class KvModel
{
public:
    virtual ~KvModel() = default;
    virtual ZIntWithValid* getParameter (const juce::String& name) = 0;
    virtual ZIntWithValid* getArrayParameter (const juce::String& name, int index) = 0;
};

//==============================================================================
/** One named integer with a valid flag, a range, a hardware offset, listeners, optional
    proxies and a hold-off window.

    Threads: device reports arrive on the block-processing thread, edits on the message thread.
    The value and its valid flag share one atomic word, so they change together without a lock
    (the hold-off end and the parked report are atomics of their own); listeners are called on
    the thread that made the change. Once removeListener returns, the listener is neither being
    called nor will be, whatever thread notifies (KvListenerList).
*/
class ZIntWithValid
{
public:
    /** An invalid value of 0. */
    explicit ZIntWithValid (const juce::String& name = {});

    /** A valid value. */
    ZIntWithValid (int initialValue, const juce::String& name);

    virtual void setActive (CommandChannel*) {}
    virtual ~ZIntWithValid();

    /** A local write: stored at once (or in the data proxy) and every listener is told, even
        when the value did not change. */
    virtual void set (int newValue);
    virtual void setUndoable (int newValue);
    virtual void setRange (int newMin, int newMax);

    /** Applies a value to the object's own fields; false (and nobody told) when nothing changed. */
    virtual bool setLocal (int newValue);

    virtual int getValue() const;

    /** A device report in hardware units under the hold-off rule; `force` opens a 1000 ms window
        in which later unforced reports are parked and not applied. */
    virtual bool setFromHardwareValue (int hardwareValue, bool force);

    virtual int getHardwareValue() const;
    virtual juce::String getFormatedValue() const;
    virtual int getMinValue() const;
    virtual int getMaxValue() const;
    virtual bool isValid() const;

    /** Clears the valid flag; true (and every listener told) only when it was set. */
    virtual bool invalidate();

    /** setLocal and invalidate without telling anyone, for an owner that changes values under a
        lock of its own and tells their listeners (notifyListeners) once it has released it.
        True when the value changed. */
    bool setLocalSilently (int newValue);
    bool invalidateSilently();

    /** This class's own setFromHardwareValue rule (hold-off, range, offset) without telling
        anyone, for such an owner. True when the value changed. */
    bool setFromHardwareValueSilently (int hardwareValue, bool force);

    /** Tells every listener, in registration order, on the calling thread. */
    void notifyListeners();

    virtual void setDataProxy (IZDataProxy* proxy);
    virtual void setFormatProxy (IZDataFormatProxy* proxy);

    /** Hardware value = value + offset; set by the owner after construction. */
    void setOffset (int newOffset) noexcept             { offset_ = newOffset; }

    /** Takes the other value's value, validity, range, hold-off end and parked report, with no
        hold-off check and without telling anyone (for copies of sounds). */
    void takeValueStateFrom (const ZIntWithValid& source);

    void addListener (IZDataUpdates* listener);

    /** Waits for a call of the listener running on another thread; do not call it while holding
        a lock the listener's callback takes. */
    void removeListener (IZDataUpdates* listener);

    /** Whether anything is registered to hear of this value's changes. */
    bool hasListeners() const;

    const juce::String& getName() const noexcept      { return name_; }
    IValueOwner* getOwner() const noexcept              { return owner_; }
    const juce::String& getSoundId() const noexcept   { return soundId_; }

    int getPendingHardwareValue() const noexcept;
    juce::int64 getHoldOffUntil() const noexcept;

    static constexpr int kHoldOffMs = 1000;

protected:
    ZIntWithValid (const juce::String& name, IValueOwner* owner, const juce::String& soundId, int initialValue);

    /** The hold-off test: true when the report may be applied (opening the window when forced);
        false when it was parked. */
    bool passesHoldOff (int hardwareValue, bool force);

    int getOwnValue() const noexcept                    { return valueOf (state_.load()); }
    IZDataProxy* getDataProxy() const noexcept;

    /** Takes the other value's data and format proxies. */
    void takeProxiesFrom (const ZIntWithValid& source);

    // The value in the low 32 bits, the valid flag above them.
    static constexpr std::uint64_t kValidBit = std::uint64_t { 1 } << 32;

    static constexpr std::uint64_t pack (int value, bool valid) noexcept
    {
        return std::uint64_t { static_cast<std::uint32_t> (value) } | (valid ? kValidBit : 0);
    }

    static constexpr int valueOf (std::uint64_t state) noexcept   { return static_cast<int> (static_cast<std::uint32_t> (state)); }
    static constexpr bool validIn (std::uint64_t state) noexcept  { return (state & kValidBit) != 0; }

    // A patch holds dozens of these and a library thousands of patches: what only a bound or
    // displayed value needs lives apart (Extras), and the four-byte members are placed so that no
    // padding falls between them (the last one's neighbour is a derived class's first).
    std::atomic<std::uint64_t> state_ { pack (0, false) };
    std::atomic<int> offset_ { 0 };
    std::atomic<int> minValue_ { 0 };

private:
    using Listeners = KvListenerList<IZDataUpdates>;

    /** Listeners, proxies and the hold-off: made by the first that is set and kept until the value
        goes. Only the values of the bound patch, the settings and the status ever have any, and
        the few with a proxy; the listeners, larger, are made apart by the first addListener. */
    struct Extras
    {
        ~Extras()                                       { delete listeners.load(); }

        std::atomic<Listeners*> listeners { nullptr };
        std::atomic<IZDataProxy*> dataProxy { nullptr };
        std::atomic<IZDataFormatProxy*> formatProxy { nullptr };
        std::atomic<juce::int64> holdOffUntil { 0 };
        std::atomic<int> pendingHardwareValue { -1 };   // the parked report (getPendingHardwareValue)
    };

    const Extras* getExtras() const noexcept            { return extras_.load (std::memory_order_acquire); }
    Extras& getOrMakeExtras();
    Listeners& getOrMakeListeners();

    std::atomic<Extras*> extras_ { nullptr };
    juce::String name_;
    IValueOwner* owner_ = nullptr;
    juce::String soundId_;

protected:
    std::atomic<int> maxValue_ { 127 };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZIntWithValid)
};

//==============================================================================
/** A value reported by the device only. */
class RemoteIntReadOnly : public ZIntWithValid
{
public:
    explicit RemoteIntReadOnly (const juce::String& name = {}, int initialValue = 0,
                                IValueOwner* owner = nullptr, const juce::String& soundId = {});

    using ZIntWithValid::setFromHardwareValue;

    /** Its values always live in the object itself. */
    void setDataProxy (IZDataProxy*) override {}

    /** A report applied without the hold-off check, clamped to the range. */
    virtual bool setFromHardwareValue (int hardwareValue);
    virtual int getOffset() const                       { return offset_.load(); }
};

/** A value written to the controller by parameter number through the command channel.
    While bound, a local write is a request: the value follows when the device reports back. */
class RemoteInt : public RemoteIntReadOnly
{
public:
    RemoteInt (int parameterNumber, const juce::String& name = {}, int initialValue = 0,
               IValueOwner* owner = nullptr, const juce::String& soundId = {});

    /** A copy for another patch or sound: unbound, without listeners or hold-off. */
    RemoteInt (const juce::String& name, IValueOwner* owner, const juce::String& soundId, const RemoteInt& source);

    using RemoteIntReadOnly::setFromHardwareValue;

    void setActive (CommandChannel* channel) override   { commandChannel_ = channel; }
    void set (int newValue) override;

    /** With an owner, the edit goes through it (IValueOwner::setValueUndoable); without one, set().
        Message thread. */
    void setUndoable (int newValue) override;
    bool setFromHardwareValue (int hardwareValue, bool force) override;

    /** Queues the hardware message for a value in model units; does not check the binding. */
    virtual void sendValue (int newValue);
    virtual int getMSB() const                          { return parameterNumber_; }

    /** As takeValueStateFrom, plus the offset, the last-sent value and the parameter number;
        the binding, the name and the listeners stay. */
    void takeRemoteStateFrom (const RemoteInt& source);

    int getLastSentValue() const noexcept               { return lastSentValue_.load(); }
    void setLastSentValue (int newValue) noexcept       { lastSentValue_ = newValue; }
    CommandChannel* getCommandChannel() const noexcept  { return commandChannel_.load(); }
    bool isBound() const noexcept                       { return getCommandChannel() != nullptr; }

protected:
    std::atomic<int> lastSentValue_ { 0 };
    std::atomic<CommandChannel*> commandChannel_ { nullptr };
    int parameterNumber_ = 0;   // last: a derived class's four-byte member fits beside it
};

/** A receiver parameter, sent as a device hi/lo pair. */
class RemoteDevInt : public RemoteInt
{
public:
    using RemoteInt::RemoteInt;
    void sendValue (int newValue) override;
};

/** An eight-bit value: hardware values from 128 on travel on a second parameter number. */
class RemoteIntEightBit : public RemoteInt
{
public:
    RemoteIntEightBit (int parameterNumber, int secondParameterNumber, const juce::String& name = {},
                       int initialValue = 0, IValueOwner* owner = nullptr, const juce::String& soundId = {});

    /** A copy for another patch or sound, as RemoteInt's copy, with the second number too. */
    RemoteIntEightBit (const juce::String& name, IValueOwner* owner, const juce::String& soundId, const RemoteIntEightBit& source);

    void sendValue (int newValue) override;
    int getHardwareValue() const override;
    int getSecondParameterNumber() const noexcept       { return secondParameterNumber_; }

protected:
    int secondParameterNumber_ = 0;
};

/** A firmware version number (major * 100 + minor). */
class RemoteInt16ReadOnly : public RemoteIntReadOnly
{
public:
    using RemoteIntReadOnly::RemoteIntReadOnly;
    int getHardwareValue() const override;
};

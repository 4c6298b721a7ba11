/*
 * Keeps an integer and its valid flag in one atomic word, and moves it between model units and
 * hardware units. Reports pass the hold-off test, lose the offset and reach the word through
 * setLocal or setLocalSilently, which compare before storing so that listeners hear only of
 * changes. Local writes go to the word or the data proxy, but a bound RemoteInt sends them to the
 * command channel and leaves the word to the device's report. Listeners, proxies and hold-off live
 * in an Extras block made on first need, so readers must cope with its absence.
 */
#include "device/ZIntWithValid.h"

#include <memory>

#include "base/KvClock.h"
#include "base/SaturatingInt.h"
#include "link/CommandChannel.h"

namespace
{
    /** What the slot holds, made there first if it holds nothing. Two threads making it at once:
        one wins, the other's is dropped. */
    template <typename Made>
    Made& getOrMake (std::atomic<Made*>& slot)
    {
        if (auto* existing = slot.load (std::memory_order_acquire))
            return *existing;

        auto made = std::make_unique<Made>();
        Made* expected = nullptr;

        if (slot.compare_exchange_strong (expected, made.get(), std::memory_order_acq_rel))
            return *made.release();

        // The failed exchange has written the winner's pointer into expected, so both threads
        // return the same object. The unique_ptr still owns the spare and deletes it on return.
        return *expected;
    }
}

ZIntWithValid::ZIntWithValid (const juce::String& name)
    : name_ (name)
{
}

ZIntWithValid::ZIntWithValid (int initialValue, const juce::String& name)
    : state_ (pack (initialValue, true)), name_ (name)
{
}

// The initial value is readable from the start but counts as invalid until something is stored,
// unlike in the constructor above.
ZIntWithValid::ZIntWithValid (const juce::String& name, IValueOwner* owner, const juce::String& soundId, int initialValue)
    : state_ (pack (initialValue, false)), name_ (name), owner_ (owner), soundId_ (soundId)
{
}

void ZIntWithValid::set (int newValue)
{
    // With a data proxy the object's own word is left untouched, so getOwnValue and getValue can
    // differ from here on.
    if (auto* proxy = getDataProxy())
    {
        proxy->setCurrentValue (this, newValue);
    }
    else
        state_.store (pack (newValue, true), std::memory_order_release);

    notifyListeners();
}

void ZIntWithValid::setUndoable (int newValue)
{
    set (newValue);
}

void ZIntWithValid::setRange (int newMin, int newMax)
{
    minValue_ = newMin;
    maxValue_ = newMax;
}

bool ZIntWithValid::setLocal (int newValue)
{
    if (! setLocalSilently (newValue))
        return false;

    notifyListeners();
    return true;
}

bool ZIntWithValid::setLocalSilently (int newValue)
{
    // The comparison covers the valid flag as well as the number. Storing 0 in a fresh value is
    // therefore a change: the word goes from 0 to 1 << 32 and listeners are told.
    const auto wanted = pack (newValue, true);

    if (state_.load (std::memory_order_relaxed) == wanted)
        return false;

    // A plain store, not an exchange: this runs for every report on the block thread, and a locked
    // instruction per report was most of its cost. When an edit on the message thread lands between
    // the load and the store, both callers report a change and listeners hear of it twice, which
    // they take as they take any change; the word itself always holds one whole write.
    state_.store (wanted, std::memory_order_release);
    return true;
}

int ZIntWithValid::getValue() const
{
    if (auto* proxy = getDataProxy())
        return proxy->getCurrentValue (this);

    return getOwnValue();
}

// Only forced reports open or extend the window, and they pass even while one is open. A forced
// report at 5000 ms sets the end to 6000: an unforced one at 5999 is parked, one at 6000 passes.
// Each parked report overwrites the one before, so the latest is kept.
bool ZIntWithValid::passesHoldOff (int hardwareValue, bool force)
{
    const auto now = KvClock::nowMs();

    if (force)
    {
        getOrMakeExtras().holdOffUntil = now + kHoldOffMs;
        return true;
    }

    // Read without creating: a value that has no Extras has never opened a window, so ordinary
    // reports cost it no allocation.
    auto* extras = extras_.load (std::memory_order_acquire);

    if (extras != nullptr && now < extras->holdOffUntil.load())
    {
        extras->pendingHardwareValue = hardwareValue;
        return false;
    }

    return true;
}

bool ZIntWithValid::setFromHardwareValue (int hardwareValue, bool force)
{
    if (! setFromHardwareValueSilently (hardwareValue, force))
        return false;

    notifyListeners();
    return true;
}

bool ZIntWithValid::setFromHardwareValueSilently (int hardwareValue, bool force)
{
    if (! passesHoldOff (hardwareValue, force))
        return false;

    // The limit applies to the hardware number, before the offset comes off. With range 0 to 127
    // and offset 64, a report of 200 is limited to 127 and stored as 63.
    return setLocalSilently (subtractSaturated (juce::jlimit (minValue_.load(), maxValue_.load(), hardwareValue), offset_.load()));
}

int ZIntWithValid::getHardwareValue() const
{
    // Uses the object's own word, not the data proxy, and keeps the low seven bits: value 100 with
    // offset 64 gives 164, which becomes 36.
    return addSaturated (getOwnValue(), offset_.load()) & 0x7F;
}

juce::String ZIntWithValid::getFormatedValue() const
{
    if (auto* extras = getExtras())
        if (auto* proxy = extras->formatProxy.load())
            return proxy->getFormatedValue (this);

    // Without a format proxy the text is the plain number, still read through the data proxy if
    // there is one.
    return juce::String (getValue());
}

int ZIntWithValid::getMinValue() const
{
    if (auto* proxy = getDataProxy())
        return proxy->getMinValue (this);

    return minValue_.load();
}

int ZIntWithValid::getMaxValue() const
{
    if (auto* proxy = getDataProxy())
        return proxy->getMaxValue (this);

    return maxValue_.load();
}

bool ZIntWithValid::isValid() const
{
    if (auto* proxy = getDataProxy())
        return proxy->isValid (this);

    return validIn (state_.load());
}

bool ZIntWithValid::invalidate()
{
    if (! invalidateSilently())
        return false;

    notifyListeners();
    return true;
}

bool ZIntWithValid::invalidateSilently()
{
    if (! validIn (state_.load (std::memory_order_relaxed)))
        return false;

    // Only the flag is cleared, so the last number stays readable. fetch_and returns the word as
    // it was before, so when two threads invalidate at once just one of them gets true and reports
    // the change.
    return validIn (state_.fetch_and (~kValidBit));
}

IZDataProxy* ZIntWithValid::getDataProxy() const noexcept
{
    auto* extras = getExtras();
    return extras != nullptr ? extras->dataProxy.load() : nullptr;
}

int ZIntWithValid::getPendingHardwareValue() const noexcept
{
    auto* extras = getExtras();
    return extras != nullptr ? extras->pendingHardwareValue.load() : -1;
}

juce::int64 ZIntWithValid::getHoldOffUntil() const noexcept
{
    auto* extras = getExtras();
    return extras != nullptr ? extras->holdOffUntil.load() : 0;
}

void ZIntWithValid::setDataProxy (IZDataProxy* proxy)
{
    // Clearing a proxy that was never set must not allocate an Extras block, so null is stored
    // only where a block already exists.
    if (proxy != nullptr || getExtras() != nullptr)
        getOrMakeExtras().dataProxy = proxy;
}

void ZIntWithValid::setFormatProxy (IZDataFormatProxy* proxy)
{
    if (proxy != nullptr || getExtras() != nullptr)
        getOrMakeExtras().formatProxy = proxy;
}

void ZIntWithValid::takeProxiesFrom (const ZIntWithValid& source)
{
    // A source without Extras leaves this value's proxies as they are. It does not clear them.
    if (auto* extras = source.getExtras())
    {
        auto& own = getOrMakeExtras();
        own.dataProxy = extras->dataProxy.load();
        own.formatProxy = extras->formatProxy.load();
    }
}

void ZIntWithValid::takeValueStateFrom (const ZIntWithValid& source)
{
    state_ = source.state_.load();
    minValue_ = source.minValue_.load();
    maxValue_ = source.maxValue_.load();

    const auto holdOffUntil = source.getHoldOffUntil();
    const auto pending = source.getPendingHardwareValue();

    // 0 and -1 are what a missing Extras block reads as, so a block is not made just to hold them.
    // If this value already has one, they must still be written, or its old window and parked
    // report would outlive the copy.
    if (holdOffUntil != 0 || pending != -1 || getExtras() != nullptr)
    {
        auto& extras = getOrMakeExtras();
        extras.holdOffUntil = holdOffUntil;
        extras.pendingHardwareValue = pending;
    }
}

ZIntWithValid::~ZIntWithValid()
{
    // Extras deletes its listener list in its own destructor. The proxies are plain pointers and
    // are not deleted here.
    delete extras_.load();
}

ZIntWithValid::Extras& ZIntWithValid::getOrMakeExtras()
{
    return getOrMake (extras_);
}

ZIntWithValid::Listeners& ZIntWithValid::getOrMakeListeners()
{
    return getOrMake (getOrMakeExtras().listeners);
}

void ZIntWithValid::addListener (IZDataUpdates* listener)
{
    getOrMakeListeners().addIfNotAlreadyThere (listener);
}

void ZIntWithValid::removeListener (IZDataUpdates* listener)
{
    // Nothing is created on removal: without a list the listener cannot have been registered.
    if (auto* extras = extras_.load (std::memory_order_acquire))
        if (auto* listeners = extras->listeners.load (std::memory_order_acquire))
            listeners->removeAllInstancesOf (listener);
}

bool ZIntWithValid::hasListeners() const
{
    if (const auto* extras = getExtras())
        if (const auto* listeners = extras->listeners.load (std::memory_order_acquire))
            return listeners->size() > 0;

    return false;
}

void ZIntWithValid::notifyListeners()
{
    // Listeners may register or unregister from inside their callback.
    if (auto* extras = extras_.load (std::memory_order_acquire))
        if (auto* listeners = extras->listeners.load (std::memory_order_acquire))
            listeners->call ([this] (IZDataUpdates& listener) { listener.zdataUpdate (this); });
}

//==============================================================================
RemoteIntReadOnly::RemoteIntReadOnly (const juce::String& name, int initialValue, IValueOwner* owner, const juce::String& soundId)
    : ZIntWithValid (name, owner, soundId, initialValue)
{
}

bool RemoteIntReadOnly::setFromHardwareValue (int hardwareValue)
{
    return setLocal (subtractSaturated (juce::jlimit (minValue_.load(), maxValue_.load(), hardwareValue), offset_.load()));
}

//==============================================================================
RemoteInt::RemoteInt (int parameterNumber, const juce::String& name, int initialValue, IValueOwner* owner, const juce::String& soundId)
    : RemoteIntReadOnly (name, initialValue, owner, soundId),
      lastSentValue_ (initialValue),
      parameterNumber_ (parameterNumber)
{
}

RemoteInt::RemoteInt (const juce::String& name, IValueOwner* owner, const juce::String& soundId, const RemoteInt& source)
    : RemoteIntReadOnly (name, source.getValue(), owner, soundId),
      lastSentValue_ (source.getValue()),
      parameterNumber_ (source.getMSB())
{
    // The base constructor packs the value as invalid, so the word is written again with the
    // source's validity.
    state_ = pack (source.getValue(), source.isValid());
    offset_ = source.offset_.load();
    takeProxiesFrom (source);

    // Read through the source's getters, so a range supplied by a data proxy is copied as fixed
    // numbers.
    minValue_ = source.getMinValue();
    maxValue_ = source.getMaxValue();
}

void RemoteInt::takeRemoteStateFrom (const RemoteInt& source)
{
    takeValueStateFrom (source);
    offset_ = source.offset_.load();
    lastSentValue_ = source.lastSentValue_.load();
    parameterNumber_ = source.parameterNumber_;
}

void RemoteInt::set (int newValue)
{
    // Unbound, this is an ordinary local write: it is stored, listeners are told and
    // lastSentValue_ stays as it was. Bound, neither the word nor the listeners are touched, and
    // getValue returns the old number until a report is applied.
    if (! isBound())
    {
        ZIntWithValid::set (newValue);
        return;
    }

    lastSentValue_ = newValue;
    // Virtual, so derived classes choose the message. The shown versions load the channel again,
    // so one unbound since the test above means no message rather than a null call.
    sendValue (newValue);
}

void RemoteInt::setUndoable (int newValue)
{
    if (auto* owner = getOwner())
        owner->setValueUndoable (*this, newValue);
    else
        set (newValue);
}

bool RemoteInt::setFromHardwareValue (int hardwareValue, bool force)
{
    if (! passesHoldOff (hardwareValue, force))
        return false;

    // Unlike the base class rule, this does not limit the report to the range; it only takes the
    // offset off.
    const auto changed = setLocal (subtractSaturated (hardwareValue, offset_.load()));
    // An applied report replaces the last sent value even if the word did not change, while a
    // parked one returns earlier and leaves it. Listeners run inside setLocal, so during their
    // callback they still see the previous last sent value.
    lastSentValue_ = getOwnValue();
    return changed;
}

void RemoteInt::sendValue (int newValue)
{
    // The opposite of the conversion for reports: value 10 with offset 64 is sent as 74.
    if (auto* channel = getCommandChannel())
        channel->sendHiLoMessage (parameterNumber_, addSaturated (newValue, offset_.load()), nullptr, {}, {}, 0);
}

void RemoteDevInt::sendValue (int newValue)
{
    if (auto* channel = getCommandChannel())
        channel->sendDevHiLoMessage (parameterNumber_, addSaturated (newValue, offset_.load()), nullptr, false);
}

//==============================================================================
RemoteIntEightBit::RemoteIntEightBit (int parameterNumber, int secondParameterNumber, const juce::String& name,
                                      int initialValue, IValueOwner* owner, const juce::String& soundId)
    : RemoteInt (parameterNumber, name, initialValue, owner, soundId),
      secondParameterNumber_ (secondParameterNumber)
{
}

RemoteIntEightBit::RemoteIntEightBit (const juce::String& name, IValueOwner* owner, const juce::String& soundId,
                                      const RemoteIntEightBit& source)
    : RemoteInt (name, owner, soundId, source),
      secondParameterNumber_ (source.secondParameterNumber_)
{
}

void RemoteIntEightBit::sendValue (int newValue)
{
    auto* channel = getCommandChannel();

    if (channel == nullptr)
        return;

    const auto hardwareValue = addSaturated (newValue, offset_.load());

    // The split is decided after the offset is added. Hardware value 127 goes out on the first
    // number as it is, 128 on the second as 0, and 200 on the second as 72.
    if (hardwareValue < 128)
        channel->sendHiLoMessage (parameterNumber_, hardwareValue, nullptr, {}, {}, 0);
    else
        channel->sendHiLoMessage (secondParameterNumber_, hardwareValue - 128, nullptr, {}, {}, 0);
}

int RemoteIntEightBit::getHardwareValue() const
{
    // Eight bits are kept here instead of the base class's seven, so 200 reads back as 200 and not
    // as 72.
    return addSaturated (getOwnValue(), offset_.load()) & 0xFF;
}

int RemoteInt16ReadOnly::getHardwareValue() const
{
    return addSaturated (getOwnValue(), offset_.load()) & 0xFF7F;
}

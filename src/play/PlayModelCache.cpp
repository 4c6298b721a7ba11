/*
 * Keeps patches around the current list position loaded ahead of time, and passes device value
 * changes on to the mixers and the current patch. Index i of patchCache_ and slot i of the patch
 * switcher belong together: updateCache() chooses the patch for an index and loadPatchIntoMixer()
 * then fills that slot's plugin hosts, mixer and channel splits. loadPatch() reloads a patch only
 * if the cache holds that very object, so the cache must point at the object in currentPatch_, not
 * at a namesake. Value reports enter through zdataUpdate(), are reduced to change bits and take
 * effect in applyValueChanges() on the message thread.
 */
#include "play/PlayModel.h"

#include <cmath>
#include <iostream>

#include "audio/HardwareSynthPlugin.h"
#include "audio/PatchMixer.h"
#include "audio/PatchSwitcher.h"
#include "audio/PluginSlotInterface.h"
#include "base/KvException.h"
#include "base/KvLogger.h"
#include "base/KvThreadCheck.h"
#include "device/GuitarStatus.h"
#include "library/PatchPersistence.h"
#include "link/KvContext.h"
#include "patch/Patch.h"
#include "settings/AppSettings.h"

namespace
{
    constexpr int kCacheFillMs = 3000;
    constexpr int kVersionPollMs = 10;
    constexpr int kLoadSteps = 7;
    constexpr int kNoSplit = 192;       // a "splitHigh" from here on leaves sound 4 silent
    constexpr int kAllStrings = 6;

    // The VGR instrument is a member of the patch itself, not one of the sounds getSound() is
    // asked for. The result refers into the patch and is valid only as long as the patch is.
    Instrument& instrumentOf (Patch& patch, SoundSlot slot)
    {
        return slot == eVgrSound ? static_cast<Instrument&> (patch.vgrSound) : *patch.getSound (slot);
    }

    /** First and last MIDI channel (1-based) of hold, sound 1 .. sound 4. */
    struct ChannelRange
    {
        int first, last;
    };

    // The entries are indexed by the numeric value of SoundSlot, so their order has to match that
    // enum from the hold sound to sound 4. There is no entry for the VGR sound, which callers must
    // leave out.
    std::array<ChannelRange, 5> channelRanges (Patch& patch)
    {
        // In poly mode the splits play no part: the four sounds share channel 1 and hold has
        // channel 2.
        if (patch.polyForPatch.getValue() != 0)
            return { { { 2, 2 }, { 1, 1 }, { 1, 1 }, { 1, 1 }, { 1, 1 } } };

        // The upper bits of a split value give a string count, 32 steps to a string. A splitLow of
        // 96 gives 3, so sound 1 gets channels 1 to 3 and sound 2 gets 4 to 6. A splitHigh of 64
        // gives 2, so sound 3 gets 11 to 12 and sound 4 gets 13 to 16.
        const auto low = patch.splitLow.getValue() >> 5;
        const auto high = patch.splitHigh.getValue();
        const auto highString = high >> 5;

        // A first channel of 0 marks a sound that the split leaves no strings for: sound 2 once
        // low reaches 6, sound 4 once splitHigh reaches 192.
        return { { { 7, 7 },
                   { 1, low },
                   { low == kAllStrings ? 0 : low + 1, 6 },
                   { 11, highString + 10 },
                   { high >= kNoSplit ? 0 : highString + 11, 16 } } };
    }
}

//==============================================================================
PluginSlotInterface* PlayModel::hostOf (const PatchSlot& slot, SoundSlot sound) noexcept
{
    switch (sound)
    {
        case eHoldSound:    return slot.hold;
        case eSound1:       return slot.sound1;
        case eSound2:       return slot.sound2;
        case eSound3:       return slot.sound3;
        case eSound4:       return slot.sound4;
        case eVgrSound:     return slot.vgr;
        default:            return nullptr;
    }
}

// Returns null without a patch switcher and for an index outside its slots, so callers can pass a
// cache index unchecked but must test the result.
PatchSlot* PlayModel::patchSlotAt (int slot) const noexcept
{
    if (patchSwitcher_ == nullptr || ! juce::isPositiveAndBelow (slot, patchSwitcher_->getNumberOfPatches()))
        return nullptr;

    return patchSwitcher_->getPatchSlot (slot);
}

int PlayModel::cacheSlotOf (const Patch* patch) const noexcept
{
    // Compares addresses, not names. Null is handled first because empty cache slots hold nullptr,
    // and a search for it would report an empty slot as a hit.
    return patch != nullptr ? patchCache_.indexOf (const_cast<Patch*> (patch)) : -1;
}

//==============================================================================
int PlayModel::cacheWeight (int position, int current, int cacheSize) noexcept
{
    // The distance d is signed, and the next patch outweighs the previous one. With a cache size
    // of 4, the current position weighs 8000, the next 240 and the previous 160; two ahead gives
    // 60 - 2 = 58, three ahead 30 - 3 = 27 and two back -2 + 20 = 18. Far positions end at 0,
    // never below.
    const auto d = position - current;

    if (d == 0)     return 2000 * cacheSize;
    if (d == -1)    return 40 * cacheSize;
    if (d == 1)     return 60 * cacheSize;
    if (d < 0)      return juce::jmax (0, d + 20);

    return juce::jmax (0, (d < cacheSize - 1 ? 60 : 30) - d);
}

// Refills cache slots whose patch is no longer among the best candidates. The count limits how
// many slots are refilled in one call; slots that keep their patch do not use it up.
void PlayModel::updateCache (int count)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (inCacheUpdate)
    {
        // A call that arrives while an update is still running must not alter the cache and
        // candidate list under it, so it only starts the fill timer.
        startTimer (eCacheFillTimer, kCacheFillMs);
        return;
    }

    const juce::ScopedValueSetter<bool> running (inCacheUpdate, true);
    auto* lib = library();
    auto* list = lib != nullptr ? lib->getCurrentPatchList (lib->getCurrentPatchListType (this), this) : nullptr;

    if (list == nullptr)
        return;

    const auto* slotted = dynamic_cast<const SlottedRefPatchList*> (list);
    const auto current = lib->getCurrentPatchIndex (this);
    const auto n = cacheSize_;
    const auto positions = slotted != nullptr ? slotted->getNumSlots() : list->getNumPatches();
    // The window covers up to 2 * n positions, beginning n before the current one. With n = 4 and
    // current = 10 it is 6 to 13; near the start of the list it begins at 0 and reaches further
    // ahead instead.
    const auto start = juce::jmax (0, current - n);
    const auto end = juce::jmin (positions, start + 2 * n);

    juce::Array<CachePatch> candidates;

    for (int m = start; m < end; ++m)
    {
        const auto name = slotted != nullptr ? slotted->getSlotName (m) : list->getPatchName (m);

        if (name.isEmpty())
            continue;

        const auto weight = cacheWeight (m, current, n);
        // A name listed at several positions becomes one candidate with the sum of their weights,
        // so it cannot take up more than one cache slot.
        auto* existing = std::find_if (candidates.begin(), candidates.end(), [&name] (const CachePatch& c) { return c.name == name; });

        if (existing != candidates.end())
            existing->weight += weight;
        else
            candidates.add ({ name, weight });
    }

    CachePatchComparator byWeight;
    candidates.sort (byWeight, true);

    // Matches the exact name, while isCurrent below ignores case.
    const auto cachedUnder = [this] (const juce::String& name)
    {
        for (int i = 0; i < patchCache_.size(); ++i)
            if (auto* p = patchCache_[i]; p != nullptr && p->getName() == name)
                return i;

        return -1;
    };

    auto* currentPatch = currentPatch_.load();
    const auto isCurrent = [currentPatch] (const juce::String& name)
    {
        return currentPatch != nullptr && currentPatch->getName().equalsIgnoreCase (name);
    };

    int loads = 0;
    // The number of leading candidates that still justify keeping a cached patch. It shrinks with
    // each slot dealt with, because that slot has used up one of the n places.
    int top = n;
    // A single refill goes to the first empty slot, if there is one, so that no loaded patch is
    // given up for it. With no empty slot the search starts at 0.
    auto first = count == 1 ? juce::jmax (0, patchCache_.indexOf (nullptr)) : 0;

    for (int i = first; i < patchCache_.size(); ++i)
    {
        if (auto* held = patchCache_[i])
        {
            const auto kept = std::find_if (candidates.begin(), candidates.begin() + juce::jlimit (0, candidates.size(), top),
                                            [held] (const CachePatch& c) { return c.name == held->getName(); });

            if (kept != candidates.begin() + juce::jlimit (0, candidates.size(), top))
            {
                // Taking the candidate out keeps a later slot from loading the same patch again.
                candidates.remove (kept);
                --top;
                continue;
            }

            // The slot is emptied before the candidates are searched, otherwise cachedUnder()
            // could still find the outgoing patch here.
            patchCache_.set (i, nullptr);
        }

        ++loads;

        for (int k = 0; k < candidates.size(); ++k)
        {
            const auto& name = candidates.getReference (k).name;

            if (const auto cached = cachedUnder (name); cached >= 0)
            {
                // The cached entry may be a different object with the current patch's name.
                // Swapping in the current object lets cacheSlotOf() find it by address; the
                // plugins are not reloaded for this.
                if (isCurrent (name))
                    patchCache_.set (cached, currentPatch);

                continue;
            }

            auto* stored = lib->getMasterPatches().findPatch (name);

            if (stored == nullptr)
            {
                std::cerr << "PlayModel::updateCache() CACHE - candidate MISSING from master list:" << name << std::endl;
                break;
            }

            auto* patch = isCurrent (name) ? currentPatch : stored;
            // The patch is entered before it is loaded, since loadPatchIntoPlugin() looks it up in
            // the cache to mark unusable plugins and a failed load removes it again. After the
            // removal below, the name reference no longer denotes this candidate and must not be
            // used.
            patchCache_.set (i, patch);
            candidates.remove (k);

            // A failed load uses up the whole allowance, so the pass ends here instead of going on
            // to further patches.
            if (! loadPatchIntoMixer (patch, i))
                loads = count;

            break;
        }

        if (loads >= count)
            break;

        --top;
    }
}

//==============================================================================
bool PlayModel::loadPatchIntoMixer (Patch* patch, int slot, bool)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (controller_ != nullptr)
        controller_->startPatchLoadProgress (kLoadSteps);

    auto loaded = true;

    try
    {
        // Plugins come first, then the mixer state and the splits. The output gain is set last, so
        // that the global final volume applies whatever gain the patch's mixer state brought
        // along.
        for (const auto sound : { eSound1, eSound2, eSound3, eSound4, eHoldSound, eVgrSound })
            loadPatchIntoPlugin (patch, slot, sound);

        if (auto* patchSlot = patchSlotAt (slot); patchSlot != nullptr && patchSlot->mixer != nullptr)
        {
            const auto state = patch->getMixerState();
            patchSlot->mixer->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        }

        loadSplitsIntoMixer (patch, slot);
        loadSplitsIntoSynths (patch, slot);
        setOnEveryMixer (eOutputGain, finalVolumeGain());
    }
    catch (const KvException& e)
    {
        KvLogger::writeToLog ("PlayModel::loadPatchIntoMixer() Exception err: " + juce::String (e.getCode()) + ":" + e.getMessage());
        loaded = false;
    }
    catch (...)
    {
        KvLogger::writeToLog ("Exception in loadPatchIntoMixer() - unknown");
        loaded = false;
    }

    // A patch that failed to load gives up its cache slot, so a later update can fill it. The
    // current patch keeps its slot, because loadPatch() needs to find it there.
    if (! loaded && patch != currentPatch_.load())
        removeFromCache (patch);

    if (controller_ != nullptr)
    {
        // Reached after a failure too, as both handlers fall through to here. The controller is
        // then dropped, so it follows one load only and has to be set again for the next.
        controller_->endPatchLoadProgress();
        controller_ = nullptr;
    }

    // The load error's message box belongs to a user-interface controller; none is installed.
    return loaded;
}

void PlayModel::loadPatchIntoPlugin (Patch* patch, int slot, SoundSlot soundSlot)
{
    auto& instrument = instrumentOf (*patch, soundSlot);
    const auto plugin = instrument.getPlugin();
    const auto state = instrument.getViState();

    auto* patchSlot = patchSlotAt (slot);
    auto* host = patchSlot != nullptr ? hostOf (*patchSlot, soundSlot) : nullptr;

    if (host != nullptr)
    {
        auto* settings = context_ != nullptr ? context_->getAppSettings() : AppSettings::getInstanceWithoutCreating();
        // Without settings no plugin counts as usable, and the host is emptied instead.
        const auto usable = settings != nullptr && settings->doesPluginStillExist (plugin)
                            && ! settings->isPluginFileBlacklisted (plugin);

        if (usable)
        {
            // The plugin has to be in place before its state is handed over. The pointer refers to
            // a local object, so it is valid only until this function returns.
            host->loadPlugin (const_cast<Plugin*> (&plugin));
            host->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        }
        else
        {
            // The mark goes to the patch cached at this slot, not to the one passed in. A sound
            // without a plugin name is simply empty and is not marked.
            if (auto* cached = patchCache_[slot]; cached != nullptr && plugin.name.isNotEmpty())
                instrumentOf (*cached, soundSlot).updatePluginUsable (false);

            host->loadPlugin (nullptr);
        }
    }

    if (controller_ != nullptr)
        controller_->incPatchLoadProgress();
}

void PlayModel::loadSplitsIntoMixer (Patch* patch, int slot)
{
    auto* patchSlot = patch != nullptr ? patchSlotAt (slot) : nullptr;

    if (patchSlot == nullptr)
        return;

    const auto ranges = channelRanges (*patch);

    for (const auto sound : { eHoldSound, eSound1, eSound2, eSound3, eSound4 })
        if (auto* host = hostOf (*patchSlot, sound))
            host->setMidiChannelRange (ranges[static_cast<size_t> (sound)].first, ranges[static_cast<size_t> (sound)].last);
}

void PlayModel::loadSplitsIntoSynths (Patch* patch, int slot)
{
    auto* patchSlot = patch != nullptr ? patchSlotAt (slot) : nullptr;

    if (patchSlot == nullptr)
        return;

    const auto ranges = channelRanges (*patch);

    for (const auto sound : { eHoldSound, eSound1, eSound2, eSound3, eSound4 })
    {
        auto* host = hostOf (*patchSlot, sound);
        auto* synth = host != nullptr ? dynamic_cast<HardwareSynthPlugin*> (host->getAudioProcessor()) : nullptr;

        if (synth == nullptr)
            continue;

        // The hold sound leaves on the channel numbers of its host; the sounds one lower, zero-based.
        const auto shift = sound == eHoldSound ? 0 : 1;
        const auto& range = ranges[static_cast<size_t> (sound)];
        // With channels 4 to 6 for sound 2 the synth receives 3 to 5, while a hold range of 7 to 7
        // is passed unchanged.
        synth->setParameter (HardwareSynthPlugin::eFirstChannel, static_cast<float> (range.first - shift));
        synth->setParameter (HardwareSynthPlugin::eLastChannel, static_cast<float> (range.last - shift));
    }
}

// Clears the cache entries only; plugins already in the slot's hosts stay loaded until
// unloadPlugins() or another load replaces them. The patch is compared by address and not
// accessed.
void PlayModel::removeFromCache (const Patch* patch)
{
    if (patch == nullptr)
        return;

    for (int i = 0; i < patchCache_.size(); ++i)
        if (patchCache_.getUnchecked (i) == patch)
            patchCache_.set (i, nullptr);
}

void PlayModel::unloadPlugins (int slot)
{
    auto* patchSlot = patchSlotAt (slot);

    if (patchSlot == nullptr)
        return;

    for (const auto sound : { eSound1, eSound2, eSound3, eSound4, eHoldSound, eVgrSound })
        if (auto* host = hostOf (*patchSlot, sound))
            host->loadPlugin (nullptr);
}

//==============================================================================
void PlayModel::loadPatch (Patch* patch, bool restore, bool)
{
    // Sent synchronously, so listeners have finished with the old state before anything below
    // changes. They are called even if the patch turns out to be null.
    beforePatchChangeBroadcaster.sendSynchronousChangeMessage();

    if (patch == nullptr)
        return;

    if (restore)
        patch->restoreState();

    // A patch outside the cache has no slot to load into, yet the listeners below are still told
    // of the change.
    if (const auto slot = cacheSlotOf (patch); slot >= 0)
        loadPatchIntoMixer (patch, slot);

    currentPatchBroadcaster.sendChangeMessage();

    switch (currentListTypeOfClient())
    {
        case eFactoryList:      factoryListBroadcaster.sendChangeMessage(); break;
        case eMasterList:       masterListBroadcaster.sendChangeMessage(); break;
        case eFavoritesList:    favoriteListBroadcaster.sendChangeMessage(); break;
        case eStompelList:      stompelListBroadcaster.sendChangeMessage(); break;
        default:                break;
    }
}

void PlayModel::loadDawPatch (Patch& patch)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* status = guitarStatus_.load();

    if (status != nullptr)
        status->dawSuspendActiveSense (true);

    if (auto* current = currentPatch_.load())
        current->setBindingFrozen (true);

    auto* lib = library();
    const auto& name = patch.getName();
    auto index = -1;
    auto listType = eFavoritesList;

    // A patch without a name cannot be listed: it would only add a nameless entry to the lists.
    if (lib != nullptr && name.isNotEmpty())
    {
        auto& master = lib->getMasterPatches();
        auto& favorites = lib->getFavoritesList();

        // Only the name decides. If the master list already has it, the stored patch is kept and
        // the incoming content is not copied.
        if (master.findPatch (name) == nullptr)
        {
            auto copy = std::make_unique<Patch> (patch);
            master.addPatch (copy);
            // The reference list is refilled after the master patches have grown, and saving waits
            // until the favourites entry has been added as well.
            lib->fillRefList (master, lib->getMasterList(), true);

            if (favorites.getIndexForPatch (name) == -1)
                lib->addPatchToFavorite (eFavoritesList, name, this, false);

            lib->saveMasterList (true);
        }

        if (auto* stored = master.findPatch (name); stored != nullptr && stored->isFactoryPatch())
        {
            index = lib->getFactoryList().getIndexForPatch (name);
            listType = eFactoryList;
        }
        else
        {
            // Also covers a patch that was already in the master list but not among the
            // favourites.
            if (favorites.getIndexForPatch (name) == -1)
                lib->addPatchToFavorite (eFavoritesList, name, this, false);

            for (int slot = 0; slot < favorites.getNumSlots() && index < 0; ++slot)
                if (favorites.getSlotName (slot) == name)
                    index = slot;
        }
    }

    // The index is still -1 if there is no library, the patch has no name or no list position was
    // found.
    updateCurrentPatch (index, listType);
    updateCurrentList();

    if (status != nullptr)
        status->dawSuspendActiveSense (false);
}

//==============================================================================
float PlayModel::volumeToGain (int volume) noexcept
{
    constexpr float sixth = 0.16666667f;
    constexpr float fiveSixths = 0.8333333f;
    const auto x = static_cast<float> (volume) / 127.0f;

    // Stands for silence: a volume of 0 or less keeps this level and yields a gain of exactly 0.
    // Above that the curve has two straight parts in decibels, meeting at -24 dB at a sixth of the
    // range. Volume 1 gives about -92.6 dB, 64 about -14.3 dB or a gain of 0.19, and 127 gives 0
    // dB or a gain of 1.
    float level = -99999.0f;

    if (x > 1.0f)
        level = 0.0f;
    else if (static_cast<double> (x) > 1.0 / 6.0)
        level = ((x - sixth) / fiveSixths) * 24.0f - 24.0f;
    else if (x > 0.0f)
        level = (x / sixth) * 72.0f - 96.0f;

    return level > -100.0f ? std::pow (10.0f, 0.05f * level) : 0.0f;
}

float PlayModel::finalVolumeGain() const
{
    // Full volume, a gain of 1, applies unless the controller option is on and the controller has
    // a valid value.
    auto volume = 127;

    if (auto* cc = finalVolumeCc_.load(); finalVolumeControlledByCc_ && cc != nullptr && cc->isValid())
        volume = cc->getValue();

    return volumeToGain (volume);
}

void PlayModel::setOnEveryMixer (int parameter, float value)
{
    if (patchSwitcher_ == nullptr)
        return;

    for (int i = 0; i < patchSwitcher_->getNumberOfPatches(); ++i)
        if (auto* slot = patchSwitcher_->getPatchSlot (i); slot != nullptr && slot->mixer != nullptr)
            slot->mixer->setParameter (parameter, value);
}

bool PlayModel::tunerMutesOutput() const
{
    auto* tuner = showTuner_.load();
    return muteOutputWhenTunerActive_ && tuner != nullptr && tuner->getValue() != 0;
}

void PlayModel::updateGlobalOptions()
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto* settings = context_ != nullptr ? context_->getAppSettings() : AppSettings::getInstanceWithoutCreating();
    const auto option = [settings] (const char* key) { return settings != nullptr && settings->getUserBoolProperty (key); };

    setOnEveryMixer (eVgrBypassesMaster, option ("guitarBypassesMasterSection") ? 1.0f : 0.0f);
    // Each flag must be stored before the call after it, because finalVolumeGain() and
    // tunerMutesOutput() read these members.
    finalVolumeControlledByCc_ = option ("finalVolumeControlledByCc");
    setOnEveryMixer (eOutputGain, finalVolumeGain());
    muteOutputWhenTunerActive_ = option ("muteOutputWhenTunerActive");
    setOnEveryMixer (eOutputMute, tunerMutesOutput() ? 1.0f : 0.0f);
    currentPatchBroadcaster.sendChangeMessage();
}

//==============================================================================
std::uint32_t PlayModel::valueChangeOf (const ZIntWithValid* value) const noexcept
{
    // Must come first: a member that is not being listened to holds null, and a null value would
    // match it.
    if (value == nullptr)                       return 0;
    if (value == polyForPatch_.load())          return ePolyChanged;
    if (value == bendRangeForPatch_.load())     return eBendRangeChanged;
    if (value == volumeValue_.load())           return 0;
    if (value == finalVolumeCc_.load())         return eFinalVolumeChanged;
    if (value == patchTempo_.load() || value == patchTempoEnabled_.load())
                                                return eTempoChanged;
    if (value == tapTempo_.load())              return eTapTempoChanged;
    if (value == showTuner_.load())             return eTunerShown;
    if (value == txVersionNumber_.load() || value == rxVersionNumber_.load())
                                                return eVersionChanged;
    return 0;
}

void PlayModel::zdataUpdate (ZIntWithValid* value)
{
    const auto change = valueChangeOf (value);

    if (change == 0)
        return;

    // Device reports arrive on the MIDI and block threads; the cache, the mixers, the timers and
    // the current patch are the message thread's, so the change is applied there.
    if (KvThreadCheck::isMessageThread())
    {
        applyValueChanges (change);
        return;
    }

    // The bits are stored before the update is triggered, so it cannot run without them. Reports
    // that arrive in the meantime merge into the same bits, and since values are read only when
    // the change is applied, the latest one counts.
    pendingValueChanges_.fetch_or (change);
    valueChangeHandOver_.triggerAsyncUpdate();
}

void PlayModel::applyValueChanges (std::uint32_t changes)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if ((changes & ePolyChanged) != 0)
        startTimer (ePolyChangedTimer, 0);

    if ((changes & eBendRangeChanged) != 0)
        startTimer (eBendRangeChangedTimer, 0);

    if ((changes & eFinalVolumeChanged) != 0)
        setOnEveryMixer (eOutputGain, finalVolumeGain());

    if ((changes & eTempoChanged) != 0)
        patchTempoBroadcaster.sendChangeMessage();

    if ((changes & eTapTempoChanged) != 0)
    {
        auto* current = currentPatch_.load();
        auto* tap = tapTempo_.load();

        // The tapped tempo is taken over only if the patch has its own tempo enabled, and the
        // patch counts as changed only if setFromHardwareValue() reports success.
        if (current != nullptr && tap != nullptr && current->patchTempoEnabled.getValue() != 0
            && current->patchTempo.setFromHardwareValue (tap->getValue(), false))
            current->setUnsavedChanges (true);
    }

    if ((changes & eTunerShown) != 0 && patchSwitcher_ != nullptr)
        setOnEveryMixer (eOutputMute, tunerMutesOutput() ? 1.0f : 0.0f);

    if ((changes & eVersionChanged) != 0)
        startTimer (eVersionPollTimer, kVersionPollMs);
}

//==============================================================================
void PlayModel::listenTo (std::atomic<ZIntWithValid*>& slot, ZIntWithValid* value)
{
    // The member is exchanged before the listeners are touched. A late report from the old value
    // is then no longer recognised through this member, and the new value is known before its
    // first report can arrive.
    auto* previous = slot.exchange (value);

    if (previous != nullptr && previous != value)
        previous->removeListener (this);

    if (value != nullptr)
        value->addListener (this);
}

void PlayModel::stopListeningToAll()
{
    // The patches' values go with the library; one deleted meanwhile (tests replace it) is not
    // touched.
    const auto libraryAlive = patchPersistence_ != nullptr && PatchPersistence::getInstanceWithoutCreating() == patchPersistence_;

    for (auto* slot : { &polyForPatch_, &bendRangeForPatch_, &patchTempo_, &patchTempoEnabled_ })
    {
        // Removing the listener would access the value itself, so with the library gone only the
        // pointer is cleared.
        if (libraryAlive)
            listenTo (*slot, nullptr);
        else
            *slot = nullptr;
    }

    for (auto* slot : { &volumeValue_, &showTuner_, &txVersionNumber_, &rxVersionNumber_, &tapTempo_, &finalVolumeCc_ })
        listenTo (*slot, nullptr);

    // Comes after the listeners are removed, so that a report from one of these values cannot
    // trigger the update again.
    valueChangeHandOver_.cancelPendingUpdate();
}

/*
 * Drives a menu tree and a set of quick actions from a few control events, each with a short, long
 * or repeat modifier. While navigation is active, events move the cursor currentItem_ or change
 * the value of the leaf it stands on; otherwise they act directly on the current patch, the tuner
 * or the patch-change queue. A leaf stores only a source kind and a parameter name, which are
 * resolved to a model's value at each use. Timer callbacks deliver pending presses and queued
 * events to processEvent, and change messages tell listeners to read the state again.
 */
#include "play/GuitarNavigation.h"

#include <utility>

#include "device/GlobalSettings.h"
#include "device/GuitarStatus.h"
#include "patch/Patch.h"

GuitarNavigation::GuitarNavigation (GuitarStatus* guitarStatus)
    : guitarStatus_ (guitarStatus)
{
}

GuitarNavigation::~GuitarNavigation()
{
    // The timers go first, so that no callback can start an event while the listeners below are
    // being removed.
    for (auto id : { eShortPressTimer, eLongPressTimer, eQueuedEventsTimer })
        stopTimer (id);

    // Nothing may call back into a destroyed navigation.
    if (listenedValue_ != nullptr)
        listenedValue_->removeListener (this);

    if (waitingForNote_)
        stopNoteEntry();
}

// Lets go of the global settings, the play model and the value being listened to, so that these
// can go away before the navigation does. guitarStatus_ is kept, and items that resolve through it
// go on working.
void GuitarNavigation::detachFromModels()
{
    // The field is null before removeListener runs, so the destructor will not remove the listener
    // a second time.
    if (listenedValue_ != nullptr)
        std::exchange (listenedValue_, nullptr)->removeListener (this);

    globalModel_ = nullptr;
    setPlayModel (nullptr);
}

//==============================================================================
NavItem* GuitarNavigation::addItem (NavItem& parent, const juce::String& label, int sourceKind,
                                    const juce::String& parameterName, int displayKind)
{
    auto* item = parent.children_.add (new NavItem (label, &parent));
    item->sourceKind_ = sourceKind;
    item->parameterName_ = parameterName;
    item->displayKind_ = displayKind;
    return item;
}

// Builds the tree and puts the cursor on the root. Items are appended without clearing the earlier
// ones, so a second call would double the entries.
void GuitarNavigation::initNavTree()
{
    addItem (rootItem_, "Tuner", eSourceGuitarStatus, "showTuner", eDisplaySwitch);

    auto& global = *addItem (rootItem_, "Global Parameters");
    auto& sensitivity = *addItem (global, "Sensitivity");

    for (const auto& [label, name] : { std::pair ("High E", "sensitivityHighE"), std::pair ("B", "sensitivityB"),
                                       std::pair ("G", "sensitivityG"), std::pair ("D", "sensitivityD"),
                                       std::pair ("A", "sensitivityA"), std::pair ("Low E", "sensitivityLowE") })
    {
        // Each string gets a submenu holding a single leaf, so the leaf can carry the longer title
        // while the menu row stays short.
        auto& string = *addItem (sensitivity, label);
        addItem (string, "Sensitivity - " + juce::String (label), eSourceGlobalSettings, name);
    }

    addItem (global, "Tune Base", eSourceGlobalSettings, "tuneBase");
    addItem (global, "Bend Range", eSourceGlobalSettings, "bendRange");

    auto& patch = *addItem (rootItem_, "Patch Parameters");
    addItem (patch, "Poly Mode", eSourcePatch, "polyMode", eDisplaySwitch);
    addItem (patch, "Lower Split", eSourcePatch, "splitLow", eDisplayNote);
    addItem (patch, "Upper Split", eSourcePatch, "splitHigh", eDisplayNote);
    addItem (patch, "Sustain", eSourcePatch, "sustainMode");
    addItem (patch, "Touch Sensitivity", eSourcePatch, "pickSensitivity");

    auto& sounds = *addItem (patch, "Sound Parameters");

    for (int slot = 1; slot <= 4; ++slot)
    {
        auto* sound = addItem (sounds, "Sound " + juce::String (slot));
        // The leaves below carry no index of their own: getCurrentItemParameter reads it from
        // their parent. Slots 1 to 4 are the sounds and 0 is the pedal sound, so a change of
        // numbering here would make the leaves edit another sound.
        sound->soundIndex_ = slot;
        initSoundParams (sound);
    }

    auto* pedal = addItem (sounds, "Pedal Sound");
    pedal->soundIndex_ = 0;
    initSoundParams (pedal);
    addItem (*pedal, "Pedal Mode", eSourcePatch, "pedalMode");

    auto& current = *addItem (rootItem_, "Current Patch");
    addItem (current, "Patch", eSourcePlayModel, "patchNum");

    currentItem_ = &rootItem_;
}

void GuitarNavigation::initSoundParams (NavItem* item)
{
    addItem (*item, "Dynamics Sensitivity", eSourcePatch, "dynamicSensitivity");
    addItem (*item, "Dynamics Offset", eSourcePatch, "dynamicOffset");
    addItem (*item, "Transpose", eSourcePatch, "transpose");
    addItem (*item, "Pitchbend", eSourcePatch, "quantMode");
}

//==============================================================================
Patch* GuitarNavigation::currentPatch() const
{
    // Looked up at every use instead of being stored, so patch items follow a patch change. Null
    // without a play model, which callers must check.
    auto* playModel = getPlayModel();
    return playModel != nullptr ? playModel->currentPatch_.load() : nullptr;
}

KvModel* GuitarNavigation::modelFor (int sourceKind) const
{
    switch (sourceKind)
    {
        case eSourceGuitarStatus:   return guitarStatus_;
        case eSourceGlobalSettings: return globalModel_;
        case eSourcePatch:          return currentPatch();
        case eSourcePlayModel:      return getPlayModel();
        default:                    return nullptr;
    }
}

// Resolves the cursor to the value it edits, or null when the model is absent or the item names no
// parameter. The parent's soundIndex_ picks the lookup: "Transpose" below "Sound 2" asks the
// current patch for array parameter "transpose" at index 2, while a negative index asks for the
// plain parameter.
ZIntWithValid* GuitarNavigation::getCurrentItemParameter()
{
    auto* item = currentItem_->getEffectiveItem();
    auto* model = modelFor (item->sourceKind_);

    if (model == nullptr || item->parameterName_.isEmpty())
        return nullptr;

    const auto index = item->parent_ != nullptr ? item->parent_->soundIndex_ : -1;
    return index < 0 ? model->getParameter (item->parameterName_) : model->getArrayParameter (item->parameterName_, index);
}

//==============================================================================
void GuitarNavigation::processEvent (EventType event, EventModifier modifier)
{
    // Tested before the active flag, so a repeated exit fires exitBroadcaster even when navigation
    // is already off.
    if (event == eEventExit && modifier == eModifierRepeat)
    {
        leaveNavigation();
        return;
    }

    if (! navigationActive_)
    {
        processQuickAction (event, modifier);
        return;
    }

    // Long enter leaves the menu and shows the tuner, long exit leaves it and hides the tuner. A
    // long press of another control changes nothing, but the change message below is still sent.
    if (modifier == eModifierLong)
    {
        if (event == eEventEnter || event == eEventExit)
        {
            leaveNavigation();

            if (guitarStatus_ != nullptr)
                guitarStatus_->showTuner.set (event == eEventEnter ? 1 : 0);
        }
    }
    else if (currentItem_->isLeaf())
    {
        processLeafEvent (event, modifier);
    }
    else
    {
        processMenuEvent (event);
    }

    sendChangeMessage();
}

// Only the flag changes here; currentItem_ keeps its place in the tree.
void GuitarNavigation::leaveNavigation()
{
    navigationActive_ = false;
    exitBroadcaster.sendChangeMessage();
}

// Up raises the row index and down lowers it, both stopping at the ends without wrapping: with
// three children, up at row 2 stays at 2. Exit on the root, which has no parent, leaves the cursor
// where it is.
void GuitarNavigation::processMenuEvent (EventType event)
{
    auto& item = *currentItem_;
    const auto last = item.children_.size() - 1;

    switch (event)
    {
        case eEventEnter:   enterSelectedChild(); break;
        case eEventExit:    currentItem_ = item.parent_ != nullptr ? item.parent_ : currentItem_; break;
        case eEventUp:      item.selectedChild_ = juce::jmin (item.selectedChild_ + 1, last); break;
        case eEventDown:    item.selectedChild_ = juce::jmax (item.selectedChild_ - 1, 0); break;
        case eEventTrigger: break;
    }
}

void GuitarNavigation::processLeafEvent (EventType event, EventModifier modifier)
{
    const auto step = modifier == eModifierRepeat ? 2 : 1;

    switch (event)
    {
        // Entering a note leaf already starts note entry, and the first note ends it; enter starts
        // it again for another note.
        case eEventEnter:
            if (currentItem_->displayKind_ == eDisplayNote)
                startNoteEntry();
            break;

        case eEventExit:    leaveLeaf(); break;
        case eEventUp:      stepValue (step); break;
        case eEventDown:    stepValue (-step); break;
        case eEventTrigger: break;
    }
}

void GuitarNavigation::processQuickAction (EventType event, EventModifier modifier)
{
    auto* patch = currentPatch();

    if (event == eEventEnter && modifier == eModifierShort)
    {
        if (patch != nullptr)
        {
            // Sound 1 decides for all sounds, so differing modes become equal after one press. The
            // mode runs 0, 1, 2, 3 and back to 0.
            const auto mode = patch->sound1.quantMode.getValue();
            setAllQuantModes (*patch, mode <= 2 ? mode + 1 : 0);
        }
    }
    else if ((event == eEventEnter || event == eEventExit) && modifier == eModifierLong)
    {
        if (guitarStatus_ != nullptr)
            guitarStatus_->showTuner.set (event == eEventEnter ? 1 : 0);

        // processEvent returns straight after a quick action without sending a change message, so
        // the tuner switch has to announce itself here.
        sendChangeMessage();
    }
    else if (event == eEventExit && modifier == eModifierShort)
    {
        if (patch != nullptr)
            patch->polyForPatch.setUndoable (patch->polyForPatch.getValue() == 0 ? 1 : 0);
    }
    else if (event == eEventUp || event == eEventDown)
    {
        const auto step = modifier == eModifierRepeat ? 2 : 1;

        // The step is queued, not carried out here: plus or minus 1, or 2 for a repeated event.
        if (auto* playModel = getPlayModel())
            playModel->addPatchChange ({ eStepPatch, 0, event == eEventUp ? step : -step });
    }
    else if (event == eEventTrigger)
    {
        // Jumps between modes 3 and 0; modes 1 and 2 go to 3 first.
        if (patch != nullptr)
            setAllQuantModes (*patch, patch->sound1.quantMode.getValue() == 3 ? 0 : 3);
    }
}

void GuitarNavigation::setAllQuantModes (Patch& patch, int mode)
{
    for (auto* sound : { &patch.sound1, &patch.sound2, &patch.sound3, &patch.sound4, &patch.holdSound })
        sound->quantMode.setUndoable (mode);
}

//==============================================================================
void GuitarNavigation::enterSelectedChild()
{
    // Null when the selected row has no child, in which case the cursor stays put.
    auto* child = currentItem_->children_[currentItem_->selectedChild_];

    if (child == nullptr)
        return;

    currentItem_ = child;
    // A submenu opens at its first row, while the parent keeps its own selection, so exit returns
    // to the row that was entered.
    child->selectedChild_ = 0;

    if (! child->isLeaf())
        return;

    if (child->getEffectiveItem()->displayKind_ == eDisplayNote)
        startNoteEntry();

    // At most one value is listened to at a time, and listenedValue_ records which, so that
    // leaveLeaf and the destructor can undo exactly this registration.
    if (auto* value = getCurrentItemParameter(); value != nullptr && listenedValue_ == nullptr)
    {
        value->addListener (this);
        listenedValue_ = value;
    }
}

void GuitarNavigation::leaveLeaf()
{
    if (currentItem_->getEffectiveItem()->displayKind_ == eDisplayNote)
        stopNoteEntry();

    // Removal uses the stored pointer because a new lookup could return the value of a different
    // patch if the patch has changed since the leaf was entered.
    if (listenedValue_ != nullptr)
    {
        listenedValue_->removeListener (this);
        listenedValue_ = nullptr;
    }

    if (currentItem_->parent_ != nullptr)
        currentItem_ = currentItem_->parent_;
}

void GuitarNavigation::stepValue (int step)
{
    // Note values pack string and fret into one number, so plain steps could run from one string
    // into the next; they are set through inputNoteData only.
    if (currentItem_->getEffectiveItem()->displayKind_ == eDisplayNote)
        return;

    auto* value = getCurrentItemParameter();

    if (value == nullptr)
        return;

    const auto current = value->getValue();
    const auto minimum = value->getMinValue();
    const auto maximum = value->getMaxValue();
    const auto next = current + step;

    // With a range of 0 to 10 and a step of 2, 8 becomes 10 here, while 9 would give 11 and is set
    // to the bound 10 below.
    if (next >= minimum && next <= maximum)
    {
        value->set (next);
        return;
    }

    // Past a bound the value goes to that bound, unless it is there already.
    const auto bound = next < minimum ? minimum : maximum;

    if (current != bound)
        value->set (bound);
}

//==============================================================================
void GuitarNavigation::startNoteEntry()
{
    // The flag and the listener belong together: changeListenerCallback ignores fretboard changes
    // unless the flag is set.
    waitingForNote_ = true;

    if (guitarStatus_ != nullptr)
        guitarStatus_->fretboardBroadcaster.addChangeListener (this);
}

void GuitarNavigation::stopNoteEntry()
{
    waitingForNote_ = false;

    if (guitarStatus_ != nullptr)
        guitarStatus_->fretboardBroadcaster.removeChangeListener (this);
}

void GuitarNavigation::changeListenerCallback (juce::ChangeBroadcaster*)
{
    if (! waitingForNote_ || guitarStatus_ == nullptr)
        return;

    // The lowest string index that reports a fret wins, and the return makes one change yield one
    // note. If no string reports a fret, note entry keeps waiting.
    for (int string = 0; string < 6; ++string)
    {
        int fret = 0;

        if (guitarStatus_->getFretboardFret (string, fret))
        {
            inputNoteData (string + 1, fret);
            return;
        }
    }
}

void GuitarNavigation::inputNoteData (int string, int fret)
{
    auto* model = modelFor (currentItem_->sourceKind_);

    // The fret takes the low five bits and the string number, counted from 1, the bits above:
    // string 3 at fret 7 is 96 + 7 = 103. Because strings start at 1, an open first string gives
    // 32, not 0.
    if (auto* value = model != nullptr ? model->getParameter (currentItem_->parameterName_) : nullptr)
        value->set ((string << 5) | (fret & 31));

    // Entry ends even if no value was found, so a missing model does not leave the listener
    // waiting.
    stopNoteEntry();
}

//==============================================================================
void GuitarNavigation::zdataUpdate (ZIntWithValid*)
{
    // Arrives from the value registered in enterSelectedChild, so a change made elsewhere also
    // reaches the navigation's listeners.
    sendChangeMessage();
}

void GuitarNavigation::endPatchLoadProgress()
{
    // The base class finishes its part first; listeners are told afterwards, since patch items may
    // now resolve to another patch.
    PlayModel::Controller::endPatchLoadProgress();
    sendChangeMessage();
}

void GuitarNavigation::timerCallback (int timerId)
{
    // A MultiTimer repeats until stopped, so this makes each start fire once.
    stopTimer (timerId);

    switch (timerId)
    {
        case eShortPressTimer:
            // A short press is delivered only in state 3. The event is handled before the state
            // and pendingEvent_ are cleared, since the call still reads pendingEvent_.
            if (pressState_ == 3)
            {
                processEvent (static_cast<EventType> (pendingEvent_), eModifierShort);
                pressState_ = 0;
                pendingEvent_ = kNoEvent;
            }
            break;

        case eLongPressTimer:
            if (pressState_ == 1)
            {
                // Leaving state 1 before the event is handled keeps this branch from delivering
                // the same press as long twice.
                pressState_ = 2;
                processEvent (static_cast<EventType> (pendingEvent_), eModifierLong);
            }
            break;

        case eQueuedEventsTimer:
        {
            // Taken under the lock, handled after it: handling sends to the controller and queues
            // patch changes, which take locks of their own.
            juce::Array<int> events;
            {
                const juce::ScopedLock sl (eventLock_);
                events.swapWith (eventQueue_);
            }

            // Events run in queue order, and each sees the state the previous one left: after an
            // exit, which ends navigation when repeated, the remaining ones act as quick actions.
            for (auto event : events)
                processEvent (static_cast<EventType> (event), eModifierRepeat);
            break;
        }

        default:
            break;
    }
}

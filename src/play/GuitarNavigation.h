#pragma once

#include <juce_events/juce_events.h>

#include "base/KvHandOver.h"
#include "device/ZIntWithValid.h"
#include "play/NavItem.h"
#include "play/PlayModel.h"

class GlobalSettings;
class GuitarStatus;
class Patch;

/** A button event of the guitar's controls. */
enum EventType : int
{
    eEventEnter = 0,        // enter a menu; start note entry on a note leaf
    eEventExit = 1,         // back to the parent
    eEventUp = 2,           // next child, or the value up
    eEventDown = 3,         // previous child, or the value down
    eEventTrigger = 4       // outside navigation: toggles the sounds' trigger pitch-bend mode
};

/** How the button was pressed. */
enum EventModifier : int
{
    eModifierShort = 0,
    eModifierRepeat = 1,    // also steps values by two
    eModifierLong = 2
};

/** The fixed tree of what a player can step through and edit from the guitar: the tuner, the
    global settings, the current patch and its sounds, and the patch number. Button events move
    through the tree and step values while navigation mode is on, and trigger a few direct actions
    while it is off.

    The processor core builds it with the guitar status, calls initNavTree() and then hands it the
    global settings and the play model (none of them owned). It registers itself as a value's
    listener while it stands on a leaf, and on the guitar status's fretboard while a note is being
    entered; destruction removes whatever registration is still there.

    Message thread. Value notices may come from the block-processing thread: they only fire the
    navigation's own broadcaster, which delivers on the message thread.
*/
class GuitarNavigation : public KvChangeBroadcaster,
                         public juce::ChangeListener,
                         public IZDataUpdates,
                         public juce::MultiTimer,
                         public PlayModel::Controller
{
public:
    enum TimerId
    {
        eShortPressTimer = 0,
        eLongPressTimer = 1,
        eQueuedEventsTimer = 2
    };

    /** `pendingEvent` when none is pending. */
    static constexpr int kNoEvent = 8;

    explicit GuitarNavigation (GuitarStatus* guitarStatus);
    ~GuitarNavigation() override;

    /** Builds the tree under the root and stands on the root. Once. */
    void initNavTree();

    /** Appends the four sound leaves to a sound item. */
    void initSoundParams (NavItem* item);

    void setGlobalModel (GlobalSettings* globalModel) noexcept  { globalModel_ = globalModel; }

    /** Lets go of the value it stands on and forgets the global settings and the play model; the
        owner calls it before those go, since they hold that value. */
    void detachFromModels();

    /** The value the current item names, or null (a menu, no model, or a name the model lacks). */
    ZIntWithValid* getCurrentItemParameter();

    /** One button event. */
    void processEvent (EventType event, EventModifier modifier);

    /** The note played during note entry: string 1..6 (1 the high E), fret. Ends note entry. */
    void inputNoteData (int string, int fret);

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void zdataUpdate (ZIntWithValid* value) override;
    void timerCallback (int timerId) override;
    void endPatchLoadProgress() override;

    NavItem& getRootItem() noexcept                     { return rootItem_; }
    NavItem* getCurrentItem() const noexcept            { return currentItem_; }
    bool isNavigationActive() const noexcept            { return navigationActive_; }
    void setNavigationActive (bool active) noexcept     { navigationActive_ = active; }
    bool isWaitingForNote() const noexcept              { return waitingForNote_; }

    /** Fired when navigation mode is left. */
    KvChangeBroadcaster exitBroadcaster;

private:
    NavItem* addItem (NavItem& parent, const juce::String& label, int sourceKind = eSourceNone,
                      const juce::String& parameterName = {}, int displayKind = eDisplayNumber);

    KvModel* modelFor (int sourceKind) const;
    Patch* currentPatch() const;

    void leaveNavigation();
    void processMenuEvent (EventType event);
    void processLeafEvent (EventType event, EventModifier modifier);
    void processQuickAction (EventType event, EventModifier modifier);

    void enterSelectedChild();
    void leaveLeaf();
    void stepValue (int step);
    void startNoteEntry();
    void stopNoteEntry();
    void setAllQuantModes (Patch& patch, int mode);

    GlobalSettings* globalModel_ = nullptr;
    GuitarStatus* guitarStatus_ = nullptr;
    NavItem rootItem_ { {}, nullptr };
    NavItem* currentItem_ = &rootItem_;
    bool navigationActive_ = false;
    bool waitingForNote_ = false;
    int pressState_ = 0;
    int pendingEvent_ = kNoEvent;
    juce::Array<int> eventQueue_;
    juce::CriticalSection eventLock_;   // KvLockOrder.h: a leaf

    // The value this navigation listens to while it stands on a leaf; removed from that same value
    // when it leaves, whatever the leaf resolves to by then.
    ZIntWithValid* listenedValue_ = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GuitarNavigation)
};

#pragma once

#include <atomic>
#include <cstdint>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include "link/KvCommandProcessor.h"
#include "model/ZIntWithValid.h"

class KvContext;
class KvMessage;
class Patch;

/** What a queued patch change asks for. */
enum PatchChangeKind
{
    eStepPatch = 1,         ///< move the selection of the current list by `value`
    eSelectListType = 2,
    eSelectPatchIndex = 3,
    eSelectProgram = 4,
    eSelectUserSet = 5,
    eSelectLibrary = 6
};

/** One requested patch change, copied into the play model's queue by value. */
class PatchChangeQueueItem
{
public:
    PatchChangeQueueItem() = default;
    PatchChangeQueueItem (std::int32_t kind, std::int32_t listCode, std::int32_t value) noexcept
        : kind_ (kind), listCode_ (listCode), value_ (value) {}
    virtual ~PatchChangeQueueItem() = default;

    PatchChangeQueueItem (const PatchChangeQueueItem&) = default;
    PatchChangeQueueItem& operator= (const PatchChangeQueueItem&) = default;

    bool operator== (const PatchChangeQueueItem& other) const noexcept
    {
        return kind_ == other.kind_ && listCode_ == other.listCode_ && value_ == other.value_;
    }

    std::int32_t kind_ = 0;
    std::int32_t listCode_ = 0;
    std::int32_t value_ = 0;
};

/** The owner of the current patch and of the exchange of patches with the controller.

    Built and destroyed on the message thread. Any thread may append to the patch-change queue
    (under its lock, then triggering the asynchronous update), enqueue string commands and add to
    the communication log; both queues are applied on the message thread.
*/
class PlayModel : public KvModel,
                  public juce::AsyncUpdater,
                  public KvCommandProcessor
{
public:
    /** Told of the progress of a patch load; holds the play model it works for. */
    class Controller
    {
    public:
        virtual ~Controller() = default;

        virtual void startPatchLoadProgress (int steps)     { juce::ignoreUnused (steps); }
        virtual void incPatchLoadProgress()                 {}

        /** By default closes the progress alert of the play model's context. */
        virtual void endPatchLoadProgress();

        PlayModel* getPlayModel() const noexcept            { return playModel_; }
        void setPlayModel (PlayModel* model) noexcept       { playModel_ = model; }

    private:
        PlayModel* playModel_ = nullptr;
    };

    /** `context` is the processor core's; not owned, may be null in tests. */
    explicit PlayModel (KvContext* context = nullptr);

    KvContext* getContext() const noexcept                  { return context_; }

    // KvModel: "patchNum" (any case) is the selected patch number; there are no array values.
    ZIntWithValid* getParameter (const juce::String& name) override;
    ZIntWithValid* getArrayParameter (const juce::String& name, int index) override;

    /** Appends a patch change under the queue's lock and triggers the asynchronous update.
        Any thread. */
    void addPatchChange (const PatchChangeQueueItem& item);

    /** Takes every queued change, oldest first, and empties the queue. */
    juce::Array<PatchChangeQueueItem> takePatchChanges();

    /** The message-thread pump; applying the queued patch changes is not part of it yet. */
    void handleAsyncUpdate() override {}

    /** The play model's string commands; none is acted on yet. */
    void processKvCommand (juce::String command, juce::String argument) override;

    //==============================================================================
    /** One line of the milliseconds since 1970, ": " and the text, while the log is on. Any thread. */
    void addToComLog (const juce::String& text);

    /** The prefix, a blank and the message's bytes as lowercase hexadecimal pairs. Any thread. */
    void addMidiToComLog (juce::MidiMessage* message, const juce::String& prefix);

    /** The prefix, a blank and the queued message's debug text. Any thread. */
    void addKvMessageToComLog (KvMessage* message, const juce::String& prefix);

    juce::StringArray getComLog() const;

    //==============================================================================
    /** Whether the latest firmware update is in a state other than idle. Any thread. */
    bool isFirmwareUpdating() const noexcept            { return firmwareUpdating_.load(); }

    /** False from the start of a fetch of the controller's patches until that transfer ends.
        Read by the links from any thread. */
    std::atomic<bool> patchFetchIdle_ { true };

    /** The current patch; belongs to the patch library. Null before the first selection. Written
        on the message thread, read from any thread. */
    std::atomic<Patch*> currentPatch_ { nullptr };

    /** Automatic firmware updates are allowed; set at construction, never cleared. */
    std::atomic<bool> firmwareCheckEnabled_ { true };

    /** The communication log is recorded. */
    std::atomic<bool> comLogEnabled_ { false };

    /** The last value of the foot controller's hold controller (66); block-processing thread. */
    std::atomic<int> holdValue_ { 0 };

    /** A foot controller running its application has answered. */
    std::atomic<bool> stompelDetected_ { false };

    /** Kept by the firmware updater while it runs. */
    std::atomic<bool> firmwareUpdating_ { false };

protected:
    /** Requested patch changes, oldest first; guarded by patchChangeQueueLock_ (a leaf: see
        link/KvLockOrder.h). */
    juce::Array<PatchChangeQueueItem> patchChangeQueue_;
    juce::CriticalSection patchChangeQueueLock_;

private:
    KvContext* context_ = nullptr;
    ZIntWithValid patchNum_ { "patchNum" };

    mutable juce::CriticalSection comLogLock_;   // a leaf: see link/KvLockOrder.h
    juce::StringArray comLog_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlayModel)
};

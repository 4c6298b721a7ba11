#pragma once

#include <atomic>

#include <juce_core/juce_core.h>

#include "model/ZIntWithValid.h"

class KvContext;

/** The kinds of a requested patch change. */
enum PatchChangeKind
{
    stepPatch = 1,
    selectListType = 2,
    selectPatchIndex = 3,
    selectProgram = 4,
    selectUserSet = 5,
    selectLibrary = 6
};

/** One requested patch change, queued by value for the play model. */
struct PatchChangeQueueItem
{
    PatchChangeQueueItem() = default;
    PatchChangeQueueItem (int kindToUse, int listCodeToUse, int valueToUse) noexcept
        : kind (kindToUse), listCode (listCodeToUse), value (valueToUse) {}

    PatchChangeQueueItem (const PatchChangeQueueItem&) = default;
    PatchChangeQueueItem& operator= (const PatchChangeQueueItem&) = default;
    virtual ~PatchChangeQueueItem() = default;

    int kind = 0;
    int listCode = 0;
    int value = 0;
};

/** The owner of the current patch and of the exchange of patches with the controller.

    Threads: built and destroyed on the message thread. Patch changes may be queued from any
    thread; the queue has its own lock, held only while appending or taking.
*/
class PlayModel : public KvModel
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
    explicit PlayModel (KvContext* context);

    KvContext* getContext() const noexcept                  { return context_; }

    // KvModel: "patchNum" (any case) is the selected patch number; there are no array values.
    ZIntWithValid* getParameter (const juce::String& name) override;
    ZIntWithValid* getArrayParameter (const juce::String& name, int index) override;

    /** Appends a patch change under the queue's lock. Any thread. */
    void addPatchChange (const PatchChangeQueueItem& item);

    /** Takes every queued change, oldest first, and empties the queue. */
    juce::Array<PatchChangeQueueItem> takePatchChanges();

    /** False from the start of a fetch of the controller's patches until that transfer ends.
        Read by the links from any thread. */
    std::atomic<bool> patchFetchIdle_ { true };

    /** The current patch; belongs to the patch library. Null before the first selection. Written
        on the message thread, read from any thread. */
    std::atomic<Patch*> currentPatch_ { nullptr };

private:
    KvContext* context_ = nullptr;
    ZIntWithValid patchNum_ { "patchNum" };

    juce::Array<PatchChangeQueueItem> patchChangeQueue_;
    juce::CriticalSection patchChangeQueueLock_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlayModel)
};

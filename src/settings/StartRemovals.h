#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include <juce_core/juce_core.h>

#include "base/KvSafeFileWriter.h"

/** Where a start's clean-ups put what they collect, instead of deleting it: one folder per start,
    "Removed/<date and time>" in the user settings folder ("Removed/2026-12-17_22-30-15"), made
    by the first thing moved there. Files keep their bytes and mode (they are renamed); patches
    go there as a library file, which installs them again once copied back into the settings
    folder. Nothing under "Removed" is read as a library, a state or a list: every look of the
    program into the settings folder stays at its own level.

    The only deletion a start makes is of such folders the program made itself (a name exactly of
    that form), once older than kDaysKept days, and only while kNewerKept newer ones remain beside
    them: a folder the user made there, or renamed, stays.

    What cannot go there stays where it was, and is noted (takeNotPutAside) for the start to tell: no
    copy and delete stands in for a move that fails, as between file systems. A move or write that
    fails leaves no folder behind: those made for it, the start's included, go again while empty.

    The folder's making and moves run on the settings' writer (KvSettingsFile::changeBeside);
    the object is shared with the jobs that use it. Any thread.
*/
class StartRemovals
{
public:
    static constexpr const char* kFolderName = "Removed";
    static constexpr int kDaysKept = 30;
    static constexpr int kNewerKept = 10;

    /** Something a clean-up could not put aside, which stays where it was. */
    struct NotPutAside
    {
        juce::String what;  ///< in words the user knows: a file's name, "3 user patches that no list names"
        juce::String from;  ///< where it stays: "the folder /home/a/.config/Kelvarin/PluginState"
        juce::String why;   ///< what failed, with the system's reason
    };

    /** `root` is "Removed" of the user settings folder; `began` names this start's folder. */
    StartRemovals (juce::File root, juce::Time began);

    /** A name no file of this start's folder (or of its subfolder `sub`, when given) has yet,
        for a file called `name` there: the name itself, else "<name> (2)" and on, the number
        before the extension. The folders are made first. Writer's thread. */
    juce::Result placeFor (const juce::String& sub, const juce::String& name, juce::File& place);

    /** Moves a file or folder (a link itself) into this start's folder, in `sub` when given, as a
        rename: its bytes, mode and time stay. `movedTo`, when given, is set to where. When it
        cannot, the file stays, and is noted as couldNotKeep notes it. Writer's thread. */
    juce::Result moveAside (const juce::File& file, const juce::String& sub, juce::File* movedTo = nullptr);

    /** What a caller meant to write at `place` (placeFor; none when placeFor failed) could not be
        written, `why`: `what`, which stays at `from`, is noted for takeNotPutAside, and the folders
        made for it go again while they hold nothing. Writer's thread. */
    void couldNotKeep (const juce::File& place, const juce::String& what, const juce::String& from, const juce::String& why);

    /** What moveAside put at `place` went back where it was: the folders made for it go again
        while they hold nothing. Writer's thread. */
    void movedBack (const juce::File& place);

    /** What could not be put aside since the last call, in the order it happened. Any thread. */
    std::vector<NotPutAside> takeNotPutAside();

    /** Those in words for the user: "<what>, <what> from <from> (<why>); ..." for each place and
        reason, with at most a few names each and how many more. Pure. */
    static juce::String describe (const std::vector<NotPutAside>& notPutAside);

    /** This start's folder once made; none before. Any thread. */
    juce::File madeFolder() const;

    /** A start's folder name for its time: "YYYY-MM-DD_HH-MM-SS", local time. */
    static juce::String nameFor (juce::Time time);

    /** The time a folder name stands for, when it is one the program makes: nameFor's form,
        with "-<n>" (n from 2) after it for a later start of the same second; none for any other
        name. */
    static std::optional<juce::Time> timeOfName (const juce::String& name);

    /** Of the names found in "Removed", those a start deletes at `now`: the program's own, older
        than kDaysKept days, with at least kNewerKept of the program's own newer than each. Pure. */
    static juce::StringArray namesToPrune (const juce::StringArray& names, juce::Time now);

    /** Deletes the folders of `root` that namesToPrune gives (folders only, never through a
        link), each a step of `progress` when given; returns their names. Writer's thread. */
    static juce::StringArray prune (const juce::File& root, juce::Time now, KvSafeFileWriter::Progress* progress = nullptr);

private:
    /** This start's folder, made now when it is not yet: a name already there (a start within
        the same second) takes the next number. Under work_. */
    juce::Result makeFolderLocked (juce::File& folder);
    juce::Result placeForLocked (const juce::String& sub, const juce::String& name, juce::File& place);
    void couldNotKeepLocked (const juce::File& place, const juce::String& what, const juce::String& from, const juce::String& why);
    void removeEmptyLocked (const juce::File& place);

    const juce::File root_;
    const juce::String baseName_;

    // The writer's side, held across its calls to the disk; taken by no other thread.
    std::mutex work_;
    juce::File folder_;
    bool rootMade_ = false;

    // What others read, never held across a call to the disk: one that does not answer holds
    // only the writer.
    mutable std::mutex lock_;
    juce::File made_;
    std::vector<NotPutAside> notPutAside_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StartRemovals)
};

#pragma once

#include <juce_core/juce_core.h>

/** What a start could not take whole, or may not see whole.

    Every deletion a start makes of what the user made (a user patch no list names, a library
    whose file was taken out, a plug-in state file no patch owns) asks the verdict first: while it is not clean, nothing of the user's
    is deleted, and what would have been is kept and told. The conditions gather as the start reads
    the settings file and its lists; one verdict per start, held by the settings.

    Message thread.
*/
class StartVerdict
{
public:
    enum class Doubt
    {
        settingsFileSetAside,    // the settings file could not be taken as settings: kept aside, fresh settings used
        settingsFileUnreadable,  // the settings file could not be opened or read: left in place, saved over by nothing
        settingsCopyKept,        // a kept-aside settings file lies in the folder, from this start or an earlier one
        listReadInPart,          // a stored list could be read only in part, or not at all
        listCopyKept,            // a kept-aside text of a list lies in the folder
        listsDisagree            // a list names a patch the master list does not hold
    };

    /** Records a doubt; `what` names its source for the log and the user ("masterPatchList", a file),
        `where` the full paths of what was kept aside, where the user can find it. */
    void add (Doubt doubt, const juce::String& what, const juce::String& where = {});

    bool isClean() const noexcept                { return entries_.isEmpty(); }
    bool has (Doubt doubt) const noexcept;

    /** The doubts in the order found, one "<what>: <why>" each, for the log and the user. */
    juce::StringArray describe() const;

private:
    static juce::String explain (Doubt doubt);

    struct Entry
    {
        Doubt doubt;
        juce::String what, where;
    };

    juce::Array<Entry> entries_;
};

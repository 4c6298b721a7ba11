#pragma once

#include <juce_core/juce_core.h>

/** What becomes of the settings still to be saved as the program ends: the one decision its exit
    paths share, so that what they tell is what happened.

    The quit tears the engine down, which closes the settings (AppSettings::closeFiles), and then
    calls close(), which closes whatever the teardown left open and says how the final save went.
    A program that must end at once (its display gone) calls writeWhatIsPending() and then ends
    without running its static destructors. Once either returns, no write of the settings is under
    way, unless one was given up as it made no progress (KvSettingsFile::writePending): the
    program must then end without its static destructors too. Message thread.
*/
class SettingsAtExit
{
public:
    /** What became of what was to be saved in the user settings file. */
    struct Outcome
    {
        bool written = true;    // the file holds the settings as they stood, or nothing was to be saved
        juce::File file;        // the user settings file
        juce::String reason;    // why not, when not
        bool nothingToSave = false;     // nothing had changed since the last write, or no settings had been read yet
        bool writeLeftRunning = false;  // a write given up on may still return: no thread of ours may be waited for
        juce::StringArray givenUp;      // why each other write or change of the settings folder given up on as the
                                        // program ran was not made (a kept copy, a plug-in state, ...), when none made it since

        /** Whether everything the program wrote into the settings folder is there. */
        bool allWritten() const         { return written && givenUp.isEmpty(); }
    };

    /** Finishes a master-list save under way, closes the settings still open (the final save,
        tried twice; its writer's thread ended), and returns how the final save went, whoever
        made it. */
    static Outcome close();

    /** Finishes a master-list save under way, writes the user settings' unsaved changes, waits
        for every write handed over and tries once more when the last one failed, as the close
        does (KvSettingsFile::writePending). Once the settings were closed, how their final save
        went. */
    static Outcome writeWhatIsPending();

private:
    SettingsAtExit() = delete;
};

/*
 * Brings the saving of settings to its end at exit and tells the result as one Outcome. Both ways
 * out first finish a master-list save under way, as only its last step puts the list into the
 * settings; then one closes the files, while the other writes what is pending. With no settings to
 * work on, both answer from what AppSettings keeps of its last close.
 */
#include "library/SettingsAtExit.h"

#include "library/PatchPersistence.h"
#include "settings/AppSettings.h"
#include "settings/KvSettingsWriter.h"

namespace
{
    SettingsAtExit::Outcome outcomeOf (const juce::Result& result, const juce::StringArray& givenUp, bool nothingToSave = false)
    {
        return { result.wasOk(), AppSettings::getUserSettingsOptions().getDefaultFile(), result.getErrorMessage(),
                 nothingToSave, KvSettingsWriter::writesGivenUpOn() > 0, givenUp };
    }

    /** The final save of settings closed already; none: nothing was there to save. */
    SettingsAtExit::Outcome closedBefore()
    {
        const auto last = AppSettings::lastClose();
        // With no close on record the result counts as written, and nothingToSave tells the two
        // cases apart.
        return outcomeOf (last.value_or (juce::Result::ok()), AppSettings::lastWritesGivenUp(), ! last.has_value());
    }

    void finishMasterListSave()
    {
        // A large master list stored in steps is stored whole first.
        if (auto* library = PatchPersistence::getInstanceWithoutCreating())
            library->finishMasterListSave();
    }
}

SettingsAtExit::Outcome SettingsAtExit::close()
{
    finishMasterListSave();

    if (auto* settings = AppSettings::getInstanceWithoutCreating())
    {
        const auto closed = settings->closeFiles();
        return outcomeOf (closed, AppSettings::lastWritesGivenUp());
    }

    return closedBefore();
}

SettingsAtExit::Outcome SettingsAtExit::writeWhatIsPending()
{
    finishMasterListSave();

    if (auto* user = PatchPersistence::userSettings())
    {
        bool foundNothing = false;
        const auto written = user->writePending (&foundNothing);
        // A failed write is not told as nothing to save, whatever the flag says.
        return outcomeOf (written, user->writesGivenUp(), foundNothing && written.wasOk());
    }

    return closedBefore();
}

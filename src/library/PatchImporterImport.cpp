// The import pass of the patch importer and the installation of library files at start-up.

#include "library/PatchImporter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <vector>

#include <sys/stat.h>

#include "base/KvDamagedCopy.h"
#include "base/KvFindings.h"
#include "base/KvLogger.h"
#include "base/KvThreadCheck.h"
#include "library/PatchLibraryFile.h"
#include "library/PatchPersistence.h"
#include "link/KvContext.h"
#include "patch/Patch.h"
#include "settings/AppSettings.h"
#include "settings/KvSettingsFile.h"

namespace
{
    /** Whether an imported patch holds what the existing one of its name holds. */
    bool samePatch (Patch& existing, Patch& imported)
    {
        const auto shown = imported.getShownName();

        if (! existing.getName().equalsIgnoreCase (imported.getName())
            || ! existing.getDisplayedName().equalsIgnoreCase (shown)
            || ! existing.getInfoText().equalsIgnoreCase (imported.getInfoText()))
            return false;

        const std::initializer_list<std::pair<const ZIntWithValid*, const ZIntWithValid*>> values {
            { &existing.holdMode, &imported.holdMode },             { &existing.splitLow, &imported.splitLow },
            { &existing.splitHigh, &imported.splitHigh },           { &existing.arpeggioMode, &imported.arpeggioMode },
            { &existing.arpeggioSpeed, &imported.arpeggioSpeed },   { &existing.arpeggioLength, &imported.arpeggioLength },
            { &existing.pickSensitivity, &imported.pickSensitivity }, { &existing.polyForPatch, &imported.polyForPatch }
        };

        for (const auto& [a, b] : values)
            if (a->getValue() != b->getValue())
                return false;

        const auto importedBend = imported.bendRangeForPatch.getValue() & 0xff;

        if (existing.bendRangeForPatch.getValue() != (importedBend == 0 ? 12 : importedBend)
            || (existing.patchTempoEnabled.getValue() != 0) != (imported.patchTempoEnabled.getValue() != 0)
            || existing.patchTempo.getValue() != imported.patchTempo.getValue())
            return false;

        for (int slot = eHoldSound; slot <= eSound4; ++slot)
            if (! (*existing.getSound (slot) == *imported.getSound (slot)))
                return false;

        return existing.vgrSound == imported.vgrSound && existing.getMixerState() == imported.getMixerState();
    }
}

//==============================================================================
void PatchImporter::importPatches()
{
    KV_ASSERT_MESSAGE_THREAD

    auto* lib = library();

    if (lib == nullptr)
        return;

    const auto count = lines_.size();
    juce::OwnedArray<Patch> copies;

    // The copies read plug-in states; the library takes them on the message thread afterwards.
    KvProgressTask::run (windowStyle(), [this, count, &copies] (IKvProgress& progress)
    {
        progress.setStatusMessage (statusText (false));
        progress.setProgress (-1.0);

        for (int line = 0; line < count; ++line)
        {
            progress.setProgress (static_cast<float> (line) / static_cast<float> (count));
            auto& patch = *patches_.getPatch (line);

            if (patch.getDisplayedName().isEmpty())
                patch.setDisplayedName (patch.getName());

            copies.add (std::make_unique<Patch> (patch));
        }
    });

    if (clearExisting_)
        for (int slot = 0; slot < lib->getFavoritesList().getNumSlots(); ++slot)
            lib->getFavoritesList().removePatchFromSlot (slot);

    for (int line = 0; line < count; ++line)
        applyPatch (line, std::unique_ptr<Patch> (copies.removeAndReturn (0)), *lib);

    if (isLibrary_)
    {
        RefPatchList* list = nullptr;

        for (auto* candidate : lib->getLibraries())
        {
            if (candidate->getListName() == libraryName_)
            {
                list = candidate;
                break;
            }
        }

        if (list != nullptr)
            for (int i = list->getNumPatches(); --i >= 0;)
                list->removePatch (i);
        else
            list = lib->createNewLibraryList (libraryName_, nullptr);

        for (int line = 0; list != nullptr && line < count; ++line)
            list->addPatch (patches_.getPatch (line)->getName(), false);

        // A later start tells the library's file changed since by this.
        if (list != nullptr)
            lib->setLibraryFileStamp (libraryName_, fileStamp_);

        lib->saveLibraryList();
    }

    if (auto* settings = context_ != nullptr ? context_->getAppSettings() : AppSettings::getInstanceWithoutCreating())
        lib->testPatchPlugins (*settings);

    lib->getMasterPatches().fillDisplayedNames();

    lib->saveMasterList (true);
    lib->saveSlottedList (lib->getFavoritesList(), "favoriteList");
    lib->forEachClient ([] (IPatchPersistenceClient& client) { client.updateFavoriteList(); });
}

void PatchImporter::applyPatch (int line, std::unique_ptr<Patch> copy, PatchPersistence& lib)
{
    auto& imported = *patches_.getPatch (line);
    const auto isLast = line == lines_.size() - 1;
    auto& favorites = lib.getFavoritesList();
    const auto slot = imported.getSlotNumber();

    const auto placeInFavorites = [&] (const juce::String& name, bool save)
    {
        const auto placed = favorites.setPatchInSlot (name, slot, false);

        if (save)
            lib.saveFavoriteList (eFavoritesList);

        if (placed)
            lib.forEachClient ([] (IPatchPersistenceClient& client) { client.updateFavoriteList(); });
    };

    if (auto* existing = lib.getMasterPatches().findPatch (imported.getName()))
    {
        const auto unchanged = samePatch (*existing, imported);
        const auto selected = existing->getSelectedSound();

        existing->setCacheCost (0);
        existing->setLoading (true);
        *existing = imported;
        existing->setLoading (false);

        if (! unchanged)
            existing->setUnsavedChanges (true);

        existing->setSelectedSound (juce::isPositiveAndNotGreaterThan (selected, 5) ? selected : -1);
        existing->setSlotNumber (slot);

        if (isLibrary_)
            lib.getMasterList().addPatch (existing->getName(), false);
        else
            placeInFavorites (existing->getName(), true);
    }
    else
    {
        const auto name = copy->getName();

        if (lib.getMasterPatches().addPatch (copy) < 0)
        {
            KvLogger::writeToLog ("PatchImporter::importPatches() '" + name + "' could not join the master patches");
            return;
        }

        // The refill after the last patch names it already; adding it again would list it twice.
        if (isLast)
            lib.fillRefList (lib.getMasterPatches(), lib.getMasterList(), true);
        else if (isLibrary_)
            lib.getMasterList().addPatch (name, false);

        if (! isLibrary_)
            placeInFavorites (name, isLast);
    }

    reselectIfCurrent (imported.getName(), lib);

    if (isLast && lib.getNumClients() <= 1)
        lib.saveMasterList (false);
}

void PatchImporter::reselectIfCurrent (const juce::String& name, PatchPersistence& lib)
{
    const auto* current = owner_ != nullptr ? owner_->getCurrentPatch() : nullptr;

    if (current == nullptr || ! current->getName().equalsIgnoreCase (name))
        return;

    auto* client = owner_->getLibraryClient();
    const auto* list = lib.getCurrentPatchList (lib.getCurrentPatchListType (client), client);

    if (list == nullptr)
        return;

    // A list with slots is selected by slot, which its index among the names is not.
    auto index = -1;

    if (const auto* slotted = dynamic_cast<const SlottedRefPatchList*> (list))
    {
        for (int slot = 0; slot < slotted->getNumSlots() && index < 0; ++slot)
            if (slotted->getSlotName (slot) == current->getName())
                index = slot;
    }
    else
    {
        index = list->getIndexForPatch (current->getName());
    }

    // Selecting an index the list lacks would leave no current patch at all.
    if (index >= 0)
        owner_->setCurrentPatch (index);
}

//==============================================================================
namespace
{
    constexpr const char* kReservedNameSuffix = ".reservedName";

    /** Moves a library file the importer refused out of the way of the next start's search, under
        a name that says why, and tells the user where it went. */
    void setAside (const juce::File& file, const PatchImporter& importer)
    {
        const auto forItsName = importer.getFileVerdict() == PatchImporter::FileVerdict::nameRefused;
        const auto why = forItsName ? "\"" + importer.getLibraryName() + "\" is the name of one of the program's own lists"
                                    : importer.getErrorMessage()
                                        + (importer.getErrorReason().isNotEmpty() ? ": " + importer.getErrorReason() : juce::String());
        // A link is moved itself, not kept in place as a settings file's is: a link left here
        // would be tried, and copied aside, at every start. A second copy of the program leaves
        // the first's folder as it is.
        const auto* settings = PatchPersistence::userSettings();
        const auto* suffix = forItsName ? kReservedNameSuffix : KvDamagedCopy::kSuffix;
        juce::File copy;
        const auto kept = settings != nullptr ? settings->moveDamagedFileAside (file, copy, KvDamagedCopy::Link::move, suffix)
                                              : KvDamagedCopy::moveAside (file, copy, KvDamagedCopy::Link::move, suffix);

        KvLogger::writeToLog ("installLibraries() " + file.getFullPathName() + " could not be installed (" + why + "); "
                              + (kept.wasOk() ? "it is kept as " + copy.getFullPathName()
                                              : "it could not be set aside: " + kept.getErrorMessage()));
        KvFindings::report ("The library file " + file.getFullPathName() + " could not be installed (" + why + "). "
                            + (kept.wasOk() ? "It was kept as " + copy.getFullPathName() + ", and is not tried again."
                                                  + (forItsName ? " Renamed to another name ending in \".kvlib\", it is installed at the next start." : "")
                                            : "It could not be set aside (" + kept.getErrorMessage() + "), and is tried again at the next start."));
    }

    /** A library file that could not be read now is no verdict on its bytes: it stays, to be
        installed once it can be read. */
    void tellUnreadable (const juce::File& file, const PatchImporter& importer)
    {
        KvLogger::writeToLog ("installLibraries() " + file.getFullPathName() + " could not be read (" + importer.getErrorReason()
                              + "); it stays where it is and is tried again at the next start");
        KvFindings::report ("The library file " + file.getFullPathName() + " could not be read (" + importer.getErrorReason()
                            + "). It stays where it is, and is installed at a start that can read it.");
    }

    /** A library file whose reading the user gave up stays as it is; the start goes on without it. */
    void tellGivenUp (const juce::File& file)
    {
        KvLogger::writeToLog ("installLibraries() " + file.getFullPathName() + ": its examination was given up before it ended; "
                              "it stays where it is, not installed, and is tried again at the next start");
        KvFindings::report ("The library file " + file.getFullPathName() + " was not installed: its examination was given up "
                            "before it ended. It stays where it is, and is tried again at the next start.");
    }

    std::atomic<LibraryListingOrder> listingOrder { nullptr };

    /** A library as the user is told of it: one without a name too. */
    juce::String shownLibrary (const juce::String& name)
    {
        return name.isEmpty() ? juce::String ("the library without a name") : "the library '" + name + "'";
    }

    /** A library file that is not installed, as its library's name is taken: the file stays. */
    void tellNotInstalled (const juce::File& file, const juce::String& why)
    {
        KvLogger::writeToLog ("installLibraries() " + file.getFullPathName() + " is not installed: " + why);
        KvFindings::report ("The library file " + file.getFullPathName() + " was not installed: " + why
                            + ". Under a name of its own, it is installed as a library of that name at the next start.");
    }

    /** A library's file that is no longer the one it was installed from: the library stays as it was. */
    void tellChanged (const juce::File& file, const juce::String& libraryName)
    {
        KvLogger::writeToLog ("installLibraries() " + file.getFullPathName() + " has changed since library '" + libraryName
                              + "' was installed from it; the library is kept as it was installed");
        KvFindings::report ("The library file " + file.getFullPathName() + " has changed since " + shownLibrary (libraryName)
                            + " was installed from it. The library is kept as it was installed; a copy of the file "
                              "under a name of its own is installed as a new library at the next start.");
    }

    /** What the start knows of a file its folder lists, beyond the listing itself. */
    struct FileSeen
    {
        juce::File file;
        LibraryFileJudgement::Listed listed;
        juce::String whyUnreachable;    ///< the system's reason, for one that cannot be reached
        bool leadsNowhere = false;      ///< a link whose file is gone, or whose links go round
    };

    FileSeen look (const juce::File& file, int folder)
    {
        FileSeen seen { file, {}, {}, false };
        auto& listed = seen.listed;
        listed.folder = folder;
        listed.path = file.getFullPathName();
        listed.name = file.getFileName();

        if (file.isSymbolicLink())
            listed.linkTarget = file.getNativeLinkedTarget();

        struct stat info {};

        if (::stat (listed.path.toRawUTF8(), &info) != 0)
        {
            const auto error = errno;
            listed.reachable = false;
            seen.whyUnreachable = std::strerror (error);
            seen.leadsNowhere = listed.linkTarget.isNotEmpty() && (error == ENOENT || error == ENOTDIR || error == ELOOP);
            return seen;
        }

        // As the stamp reads them, so that a file is compared with its stamp in the same terms.
        listed.size = file.getSize();
        listed.changedMs = file.getLastModificationTime().toMilliseconds();
        return seen;
    }

    /** Why a file whose library name is taken is not installed, as the user tells the files apart. */
    juce::String whyTaken (const LibraryFileJudgement::OfFile& verdict)
    {
        if (verdict.twin)
            return "its name differs only in letter case from that of " + verdict.takenBy + ", which gives " + shownLibrary (verdict.takenName);

        return shownLibrary (verdict.library) + " it would give "
               + (verdict.takenBy.isEmpty() ? juce::String ("is one of the program's own") : "comes from " + verdict.takenBy);
    }

    /** A file that cannot be reached now stays as it is; the library it is the file of stays as it
        was installed, and it is installed, once, only when no library has it yet. */
    void tellUnreachable (const FileSeen& seen, const LibraryFileJudgement::OfFile& verdict)
    {
        const auto path = seen.file.getFullPathName();
        const auto what = seen.leadsNowhere ? "cannot be reached: it leads to " + seen.listed.linkTarget + ", which is not there"
                                            : "could not be read (" + seen.whyUnreachable + ")";
        const auto then = verdict.installed ? " It stays where it is, and " + shownLibrary (verdict.library)
                                                  + " is kept as it was installed from it; nothing is installed again once it can be reached."
                                            : juce::String (" It stays where it is, and is installed at a start that can reach it.");

        KvLogger::writeToLog ("installLibraries() " + path + " " + what + ";" + then);
        KvFindings::report ("The library file " + path + " " + what + "." + then);
    }

    /** A file of the user's folder the importer did not take: set aside, or tried again later. */
    void tellRefused (const juce::File& file, const PatchImporter& importer)
    {
        switch (importer.getFileVerdict())
        {
            case PatchImporter::FileVerdict::refused:
            case PatchImporter::FileVerdict::nameRefused:   setAside (file, importer); break;
            case PatchImporter::FileVerdict::unreadable:    tellUnreadable (file, importer); break;
            case PatchImporter::FileVerdict::givenUp:
            case PatchImporter::FileVerdict::taken:         break;
        }
    }

    juce::Array<LibraryFileJudgement::Installed> librariesThere (const juce::StringArray& programsOwn)
    {
        juce::Array<LibraryFileJudgement::Installed> installed;

        for (const auto& name : programsOwn)
            installed.add ({ name, {}, true });

        if (auto* lib = PatchPersistence::getInstanceWithoutCreating())
            for (const auto* list : lib->getLibraries())
                if (! programsOwn.contains (list->getListName()))
                    installed.add ({ list->getListName(), lib->getLibraryFileStamp (list->getListName()), false });

        return installed;
    }

    bool libraryExists (const juce::String& name)
    {
        auto* lib = PatchPersistence::getInstanceWithoutCreating();
        return lib != nullptr && std::any_of (lib->getLibraries().begin(), lib->getLibraries().end(),
                                              [&name] (const RefPatchList* list) { return list->getListName() == name; });
    }
}

void setLibraryListingOrderForTesting (LibraryListingOrder order) noexcept
{
    listingOrder = order;
}

LibraryFileJudgement installLibraries (const juce::StringArray& folderPaths, const juce::StringArray& programsOwn,
                                       PatchImporter& importer)
{
    KV_ASSERT_MESSAGE_THREAD

    // Only the user's folder is the program's to change.
    const auto userFolder = AppSettings::getUserSettingsFolderPath();
    std::vector<FileSeen> seen;

    for (int folder = 0; folder < folderPaths.size(); ++folder)
    {
        if (! juce::File::isAbsolutePath (folderPaths[folder]))
            continue;

        auto files = juce::File (folderPaths[folder]).findChildFiles (juce::File::findFiles, false, PatchLibraryFile::kWildcards);

        if (const auto order = listingOrder.load())
            order (files);

        for (const auto& file : files)
            seen.push_back (look (file, folder));
    }

    // The new files one at a time, in the judgement's order. One installed becomes its library's
    // own file and changes no other file's verdict; one the importer refuses (or the user gives
    // up) may leave its library name to another file, which only a later judgement sees. So the
    // listing is judged again after each pass over the new files, not after each of thousands
    // of files, nor after each of thousands refused.
    std::vector<size_t> judged (seen.size());
    std::iota (judged.begin(), judged.end(), size_t { 0 });

    for (;;)
    {
        juce::Array<LibraryFileJudgement::Listed> listing;

        for (const auto index : judged)
            listing.add (seen[index].listed);

        auto judgement = LibraryFileJudgement::judge (listing, librariesThere (programsOwn));
        auto installedAny = false, refused = false;
        std::vector<bool> dropped (judged.size(), false);

        for (const auto i : judgement.order)
        {
            if (judgement.files.getReference (i).verdict != LibraryFileJudgement::Verdict::newLibrary)
                continue;

            const auto file = seen[judged[static_cast<size_t> (i)]].file;
            importer.doImport (eInstallLibrarySilently, &file);

            if (importer.getFileVerdict() == PatchImporter::FileVerdict::taken && libraryExists (PatchLibraryFile::libraryNameOf (file)))
            {
                installedAny = true;
                continue;
            }

            dropped[static_cast<size_t> (i)] = true;
            refused = true;

            // The user gave it up, wherever it lies.
            if (importer.getFileVerdict() == PatchImporter::FileVerdict::givenUp)
                tellGivenUp (file);
            else if (juce::File::isAbsolutePath (userFolder) && file.getParentDirectory() == juce::File (userFolder))
                tellRefused (file, importer);
        }

        if (refused)
        {
            size_t kept = 0;

            for (size_t i = 0; i < judged.size(); ++i)
                if (! dropped[i])
                    judged[kept++] = judged[i];

            judged.resize (kept);
        }

        if (installedAny || refused)
            continue;

        // Told in the judgement's order, as the user reads it whatever the folder's.
        for (const auto i : judgement.order)
        {
            const auto& file = seen[judged[static_cast<size_t> (i)]];
            const auto& verdict = judgement.files.getReference (i);

            switch (verdict.verdict)
            {
                case LibraryFileJudgement::Verdict::nameTaken:    tellNotInstalled (file.file, whyTaken (verdict)); break;
                case LibraryFileJudgement::Verdict::changed:      tellChanged (file.file, verdict.library); break;
                case LibraryFileJudgement::Verdict::unreachable:  tellUnreachable (file, verdict); break;
                case LibraryFileJudgement::Verdict::ownFile:
                case LibraryFileJudgement::Verdict::newLibrary:   break;
            }
        }

        return judgement;
    }
}

#include "library/PatchImporter.h"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include "base/KvFileName.h"
#include "base/KvLogger.h"
#include "base/KvSafeFileWriter.h"
#include "library/PatchLibraryFile.h"
#include "library/PatchPersistence.h"
#include "link/KvContext.h"
#include "patch/Patch.h"
#include "patch/PatchListXmlFormat.h"
#include "settings/AppSettings.h"

namespace
{
    constexpr const char* kNoUserPatchList = "Problem getting user patch list";
    constexpr const char* kUserPatchesFull = "User patches list is full";

    // Two random names alike are one in four billion; a few more draws settle it.
    constexpr int kNameAttempts = 8;

    /** How often an examination waiting for its file's bytes looks whether it was given up. */
    constexpr int kGiveUpLookMs = 50;

    /** One read of a library file's bytes, on a thread of its own: the examination may leave it to
        itself, and whichever of the two ends last frees it. */
    struct FileRead
    {
        explicit FileRead (const juce::File& f) : file (f) {}

        const juce::File file;
        juce::String stamp, whyUnreadable;
        juce::Result result = juce::Result::ok();
        juce::MemoryBlock bytes;
        juce::WaitableEvent done { true };
    };

    /** Whether `file` is a link that leads to no file: the one it names is gone, or the links go
        round. One whose file cannot be reached now (a folder on the way without permission) is
        not: it may be at another time. */
    bool isLinkToNothing (const juce::File& file)
    {
        struct stat info {};

        if (! file.isSymbolicLink() || ::stat (file.getFullPathName().toRawUTF8(), &info) == 0)
            return false;

        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    }

    AppSettings* appSettingsOf (KvContext* context)
    {
        return context != nullptr ? context->getAppSettings() : AppSettings::getInstanceWithoutCreating();
    }

    /** The quoted names of the patch's plug-ins that cannot be found, hold sound first, each once. */
    juce::StringArray missingPluginsOf (Patch& patch, const AppSettings& settings)
    {
        juce::StringArray missing;

        for (const auto* instrument : std::initializer_list<const Instrument*> { &patch.holdSound, &patch.sound1, &patch.sound2,
                                                                                  &patch.sound3, &patch.sound4, &patch.vgrSound })
        {
            const auto& plugin = instrument->getPlugin();

            if (plugin.name.isNotEmpty() && ! settings.doesPluginStillExist (plugin))
                missing.addIfNotAlreadyThere ("'" + plugin.name + "'");
        }

        return missing;
    }
}

//==============================================================================
PatchImporter::PatchImporter (KvContext* context, IPatchImportOwner* owner)
    : context_ (context), owner_ (owner)
{
}

PatchImporter::~PatchImporter() = default;

KvProgressWindowStyle PatchImporter::windowStyle()
{
    KvProgressWindowStyle style;
    style.hasColours = true;
    style.outline = juce::Colours::green;
    style.background = juce::Colours::black;
    style.text = juce::Colours::lightgrey;
    return style;
}

juce::StringArray PatchImporter::getMissingPlugins (int line) const
{
    return missingPlugins_[line];
}

PatchPersistence* PatchImporter::library() const
{
    return PatchPersistence::getInstanceWithoutCreating();
}

juce::String PatchImporter::statusText (bool examining) const
{
    if (isLibrary_)
        return (examining ? "Examining Library '" : "Installing Library '") + libraryName_ + "'...\n ";

    return juce::String (examining ? "Examining Patches..." : "Importing Patches...") + "\n ";
}

void PatchImporter::clearExamination()
{
    overwrittenSlots_.clear();
    patches_.clear();
    missingPlugins_.clear();
    lines_.clear();
    numPatchesInFile_ = 0;
    fileBytes_.reset();
}

//==============================================================================
void PatchImporter::doImport (PatchImportType kind, const juce::File* file)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (file == nullptr)
        return;

    isLibrary_ = kind != eImportUserPatches;
    silent_ = kind == eInstallLibrarySilently;
    fileVerdict_ = FileVerdict::taken;
    file_ = *file;

    const auto trace = [this] (const juce::String& text)
    {
        KvLogger::writeToLog ("PatchImporter::doImport() " + file_.getFullPathName() + ": " + text);
    };

    if (! silent_ && questions_ == nullptr)
    {
        trace ("not imported: there is no one to confirm the import");
        return;
    }

    auto* lib = library();

    if (isLibrary_)
    {
        clearExisting_ = false;
        libraryName_ = PatchLibraryFile::libraryNameOf (file_);

        // Such a library could hold no names: its patches would arrive without a list.
        if (PatchPersistence::isReservedListName (libraryName_))
        {
            fileVerdict_ = FileVerdict::nameRefused;
            trace ("not installed: \"" + libraryName_ + "\" is the name of a fixed list");
            return;
        }

        const auto exists = lib != nullptr && std::any_of (lib->getLibraries().begin(), lib->getLibraries().end(),
                                                           [this] (const RefPatchList* list) { return list->getListName() == libraryName_; });

        if (! silent_ && exists && ! questions_->replaceLibrary (libraryName_))
            return;
    }
    else if (! silent_)
    {
        bool hasUserPatches = false;

        for (int slot = 0; lib != nullptr && slot < kCapacity && ! hasUserPatches; ++slot)
            hasUserPatches = lib->getPatchAtIndex (slot, eFavoritesList, nullptr) != nullptr;

        clearExisting_ = false;

        if (hasUserPatches)
        {
            const auto answer = questions_->deleteOrAddUserPatches();

            if (answer == IPatchImportQuestions::eCancel)
                return;

            clearExisting_ = answer == IPatchImportQuestions::eDeleteExisting;
        }
    }

    examinePatches();

    // The file's bytes serve only its keeping by this import: let go of on every way out.
    const juce::ScopeGuard dropFileBytes { [this] { fileBytes_.reset(); } };

    // The user gave the file up; nothing more is to be said of it here.
    if (fileVerdict_ == FileVerdict::givenUp)
        return;

    if (errorMessage_.isNotEmpty())
    {
        if (questions_ != nullptr)
            questions_->showError (isLibrary_ ? "Patch Install Error" : "Patch Import Error", errorMessage_);

        return;
    }

    if (! silent_ && ! questions_->confirmImport (*this))
        return;

    importPatches();
    keepLibraryFile();

    clearExamination();
}

//==============================================================================
void PatchImporter::examinePatches()
{
    JUCE_ASSERT_MESSAGE_THREAD

    clearExamination();
    errorMessage_ = {};
    fileStamp_ = {};
    juce::String reason;
    bool unreadable = false, givenUp = false;
    const auto keep = keepsLibraryFile();

    // Only the reading is given up: the import that follows a whole examination has no way back.
    auto style = windowStyle();
    style.canBeGivenUp = true;

    KvProgressTask::run (style, [this, &reason, &unreadable, &givenUp, keep] (IKvProgress& progress)
    {
        progress.setStatusMessage (statusText (true));
        progress.setProgress (-1.0);
        readPatches (progress, reason, unreadable, keep);
        givenUp = progress.shouldGiveUp();
    });

    // A file none of whose patches loads is refused as one that holds none; one that could not be
    // read says nothing of its bytes, nor does one whose reading was given up.
    if (givenUp)
    {
        clearExamination();
        fileVerdict_ = FileVerdict::givenUp;
        errorMessage_ = PatchLibraryFile::kUnreadable;
        reason = "its examination was given up before it ended";
    }
    else if (unreadable)
        fileVerdict_ = FileVerdict::unreadable;
    else if (errorMessage_.isNotEmpty() || patches_.getNumPatches() == 0)
        fileVerdict_ = FileVerdict::refused;

    errorReason_ = reason;

    if (errorMessage_.isEmpty())
        planImport();

    if (errorMessage_.isNotEmpty())
        KvLogger::writeToLog ("PatchImporter::examinePatches() " + file_.getFullPathName() + ": " + errorMessage_
                              + (reason.isNotEmpty() ? " (" + reason + ")" : juce::String()) + "; nothing imported");
}

void PatchImporter::readPatches (IKvProgress& progress, juce::String& reason, bool& unreadable, bool keepBytes)
{
    // Worker thread: only the file and this object's own patches are touched here.

    // The bytes are read on a thread of their own, which is left to itself when the user gives
    // the file up: a read that never ends (a named pipe nobody writes, a stalled share) cannot
    // be interrupted, and holds that thread only.
    auto read = std::make_shared<FileRead> (file_);

    std::thread ([read]
    {
        read->stamp = PatchLibraryFile::stampOf (read->file);
        read->result = PatchLibraryFile::readBytes (read->file, read->bytes, &read->whyUnreadable);
        read->done.signal();
    }).detach();

    while (! read->done.wait (kGiveUpLookMs))
        if (progress.shouldGiveUp())
            return;

    fileStamp_ = read->stamp;
    auto contents = PatchLibraryFile::contentsOf (read->result, read->whyUnreadable, read->bytes);

    if (keepBytes && contents.patchList != nullptr)
        fileBytes_ = std::make_shared<juce::MemoryBlock> (std::move (read->bytes));

    if (contents.patchList == nullptr)
    {
        errorMessage_ = contents.verdict;
        reason = contents.reason;
        // A link whose file is gone has nothing to read at any time: it is refused.
        unreadable = contents.verdict == PatchLibraryFile::kUnreadable && ! isLinkToNothing (file_);
        return;
    }

    for (auto* element : contents.patchList->getChildIterator())
    {
        if (! element->getTagName().equalsIgnoreCase (PatchListXmlFormat::kPatchTag))
            continue;

        // Patches beyond what any import can take are counted, not loaded.
        if (++numPatchesInFile_ > kCapacity)
            continue;

        const auto oldName = element->getStringAttribute ("name");

        if (element->getStringAttribute ("displayedName").isEmpty())
            element->setAttribute ("displayedName", oldName);

        // Plug-in states stay in memory until the library saves the patch under its new name, so
        // a file that is not imported leaves no state files behind.
        for (int attempt = 0; attempt < kNameAttempts; ++attempt)
        {
            element->setAttribute ("name", PatchPersistence::uniquePatchName (oldName));

            auto patch = std::make_unique<Patch>();

            if (! patch->loadFromXml (*element, false) || patches_.addPatch (patch) >= 0)
                break;
        }
    }

    if (numPatchesInFile_ == 0)
        errorMessage_ = PatchLibraryFile::kNoPatches;
}

void PatchImporter::planImport()
{
    auto* lib = library();

    if (lib == nullptr)
    {
        errorMessage_ = kNoUserPatchList;
        return;
    }

    int occupied = 0;
    const auto& favorites = lib->getFavoritesList();
    const auto& master = lib->getMasterPatches();

    const auto isUserPatch = [&] (int slot)
    {
        const auto name = favorites.getSlotName (slot);
        return master.contains (name);
    };

    if (! isLibrary_)
    {
        for (int slot = 0; slot < favorites.getNumSlots(); ++slot)
        {
            if (! isUserPatch (slot))
                continue;

            if (clearExisting_)
                overwrittenSlots_.add (slot);
            else
                ++occupied;
        }
    }

    const auto free = kCapacity - occupied;
    numNotFitting_ = juce::jmax (0, numPatchesInFile_ - free);
    const auto toImport = juce::jmin (numPatchesInFile_, free, patches_.getNumPatches());
    const auto* settings = appSettingsOf (context_);
    int target = 0;

    for (int k = 0; k < toImport; ++k)
    {
        auto& patch = *patches_.getPatch (k);
        const auto shown = patch.getShownName();

        // The file's slot numbers are outside input: no arithmetic on them may overflow.
        auto slot = static_cast<juce::int64> (patch.getSlotNumber());

        if (slot == -1 || isLibrary_)
        {
            slot = k;
            patch.setSlotNumber (k);
        }

        if (clearExisting_ || isLibrary_)
        {
            lines_.add (juce::String (slot + 1) + " " + shown);
        }
        else
        {
            while (target < favorites.getNumSlots() && isUserPatch (target))
                ++target;

            patch.setSlotNumber (target);
            lines_.add (juce::String (slot + 1) + "->" + juce::String (target + 1) + " " + shown);
            ++target;
        }

        if (settings != nullptr)
            if (auto missing = missingPluginsOf (patch, *settings); ! missing.isEmpty())
                missingPlugins_.set (k, missing);
    }

    if (lines_.isEmpty())
        errorMessage_ = numNotFitting_ != 0 ? kUserPatchesFull : PatchLibraryFile::kNoPatches;
}

//==============================================================================
bool PatchImporter::keepsLibraryFile() const
{
    const auto folder = file_.getParentDirectory().getFullPathName();
    const auto userFolder = AppSettings::getUserSettingsFolderPath();

    return isLibrary_ && folder != AppSettings::getFactorySettingsFolderPath() && folder != userFolder
           && juce::File::isAbsolutePath (userFolder) && isPlainFileName (file_.getFileName());
}

void PatchImporter::keepLibraryFile()
{
    // The bytes imported, whatever the file holds by now; held no longer than the write takes them.
    const auto bytes = std::exchange (fileBytes_, nullptr);

    if (bytes == nullptr)
        return;

    const auto target = fileInFolder (juce::File (AppSettings::getUserSettingsFolderPath()), file_.getFileName());

    // Through the settings' writer, so that a disk that does not answer holds the import only so
    // long; a copy of the program that only reads the settings keeps nothing there. Its temporary
    // file is named so that no start takes it for a library, nor a library of the user's for it.
    const auto* settings = PatchPersistence::userSettings();
    const auto result = settings == nullptr ? juce::Result::fail ("could not save " + target.getFullPathName() + ": the settings are closed")
                                            : settings->writeBeside (target, [bytes] (juce::OutputStream& out)
                                              {
                                                  return out.write (bytes->getData(), bytes->getSize());
                                              }, KvSafeFileWriter::TemporaryName::afterExtension);

    if (result.failed())
    {
        KvLogger::writeToLog ("PatchImporter::doImport() library '" + libraryName_ + "' is installed, but its file was not kept: "
                              + result.getErrorMessage());
        return;
    }

    // The copy is the library's file from now on: its own time of change is what a start sees.
    if (auto* lib = library())
    {
        lib->setLibraryFileStamp (libraryName_, PatchLibraryFile::stampOf (target));
        lib->saveLibraryList();
    }
}

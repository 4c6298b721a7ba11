#pragma once

#include <memory>

#include <juce_core/juce_core.h>

#include "base/KvProgressTask.h"
#include "patch/PatchList.h"
#include "patch/PatchListType.h"
#include "settings/LibraryFileJudgement.h"

class IPatchPersistenceClient;
class KvContext;
class Patch;
class PatchPersistence;
class RefPatchList;
class PatchImporter;

/** The kinds of import. */
enum PatchImportType
{
    eInstallLibrarySilently = 0,    ///< a library, installed without questions (start-up)
    eImportLibrary = 1,             ///< a library, after the questions
    eImportUserPatches = 2          ///< user patches into the favourites, after the questions
};

/** The questions of an import that asks: the user-interface controller answers them. */
class IPatchImportQuestions
{
public:
    virtual ~IPatchImportQuestions() = default;

    /** "Library Exists!": true to replace the library of that name. */
    virtual bool replaceLibrary (const juce::String& libraryName) = 0;

    enum UserPatchesAnswer { eDeleteExisting = 1, eAddToExisting = 2, eCancel = 3 };

    /** "Import User Patches": what becomes of the user patches there are. */
    virtual UserPatchesAnswer deleteOrAddUserPatches() = 0;

    /** The confirmation of what the examination found; true to import. */
    virtual bool confirmImport (const PatchImporter& importer) = 0;

    /** The examination's verdict, under "Patch Install Error" or "Patch Import Error". */
    virtual void showError (const juce::String& title, const juce::String& message) = 0;
};

/** The owner of the current patch, which an import may replace (the play model): an import that
    changes the current patch selects it again. Message thread. */
class IPatchImportOwner
{
public:
    virtual ~IPatchImportOwner() = default;

    /** The current patch; null for none. */
    virtual const Patch* getCurrentPatch() const = 0;

    /** The patch library's client whose current list the current patch was selected from. */
    virtual IPatchPersistenceClient* getLibraryClient() = 0;

    /** Selects the patch at `index` of that list. */
    virtual void setCurrentPatch (int index) = 0;
};

/** Reads a patch-library file and merges its patches into the patch library: as a library (new
    master patches and a library list named after the file) or as user patches (master patches
    placed into the favourites). Every imported patch gets a new name (uniquePatchName).

    Two passes, each on a worker thread behind a progress window while the message thread keeps
    dispatching: the examination reads the file (whole, bounded, through KvXml; the user may give
    up a reading that does not end, which leaves the file as it is), renames and
    loads its patches and prepares the lines of what will be imported; the import copies them.
    Whatever touches the patch library, the play model or the settings file runs on the message
    thread, between the passes and after them; so a file that fails the examination leaves every
    list as it was, and says why in a trace line.

    Message thread, but for the passes' own work. Owned by the play model; the context must
    outlive it.
*/
class PatchImporter
{
public:
    /** The capacity of the favourites list, which bounds every import. */
    static constexpr int kCapacity = kNumFavoriteSlots;

    /** `context` is the processor core's; `owner` is the play model that owns the importer. Neither
        is owned; either may be null. */
    explicit PatchImporter (KvContext* context, IPatchImportOwner* owner = nullptr);
    ~PatchImporter();

    /** Runs a whole import of the file; nothing for null. A kind that asks needs `questions`. */
    void doImport (PatchImportType kind, const juce::File* file);

    /** Who answers the questions of the kinds that ask; not owned, null for none. */
    void setQuestions (IPatchImportQuestions* questions) noexcept  { questions_ = questions; }

    //==============================================================================
    // What the last examination found (the confirmation shows it); a finished import clears
    // all but the error and the count of patches left out.
    const juce::String& getErrorMessage() const noexcept        { return errorMessage_; }
    const juce::StringArray& getLines() const noexcept          { return lines_; }
    const juce::Array<int>& getOverwrittenSlots() const noexcept { return overwrittenSlots_; }
    int getNumNotFitting() const noexcept                       { return numNotFitting_; }
    bool isLibrary() const noexcept                             { return isLibrary_; }

    /** What the last import made of its file itself, whatever came of the patches it holds. */
    enum class FileVerdict
    {
        taken,          ///< nothing against the file itself (its patches imported, or not for want of room)
        refused,        ///< not patches: no library file, or none of its patches loads
        nameRefused,    ///< a library named after one of the program's own lists
        unreadable,     ///< could not be opened or read now, as without permission; not examined
        givenUp         ///< the user gave its examination up (a reading that did not end); not examined
    };

    /** For `refused` and `unreadable`, getErrorMessage() is the verdict and getErrorReason() the
        reason behind it (the system's for an unreadable file; empty when there is none to add). */
    FileVerdict getFileVerdict() const noexcept                 { return fileVerdict_; }
    const juce::String& getErrorReason() const noexcept         { return errorReason_; }
    bool clearsExisting() const noexcept                        { return clearExisting_; }
    const juce::String& getLibraryName() const noexcept         { return libraryName_; }
    const PatchList& getPatches() const noexcept                { return patches_; }

    /** The quoted names of the plug-ins a line's patch names that cannot be found; empty for
        none. */
    juce::StringArray getMissingPlugins (int line) const;

    static KvProgressWindowStyle windowStyle();

private:
    /** The examination: the worker's part, then the library's. Fills errorMessage_ and the rest. */
    void examinePatches();
    void readPatches (IKvProgress& progress, juce::String& reason, bool& unreadable, bool keepBytes);
    void planImport();

    /** The import: copies made on the worker, then applied on the message thread. */
    void importPatches();
    void applyPatch (int line, std::unique_ptr<Patch> copy, PatchPersistence& library);

    /** Selects the owner's current patch again when the import changed it. */
    void reselectIfCurrent (const juce::String& name, PatchPersistence& library);

    void clearExamination();
    juce::String statusText (bool examining) const;
    PatchPersistence* library() const;
    void keepLibraryFile();
    bool keepsLibraryFile() const;

    KvContext* context_ = nullptr;
    IPatchImportOwner* owner_ = nullptr;
    IPatchImportQuestions* questions_ = nullptr;

    juce::Array<int> overwrittenSlots_;
    juce::String errorMessage_, errorReason_;
    FileVerdict fileVerdict_ = FileVerdict::taken;
    juce::File file_;
    PatchList patches_;
    juce::HashMap<int, juce::StringArray> missingPlugins_ { 101 };
    juce::StringArray lines_;
    int numPatchesInFile_ = 0;

    /** PatchLibraryFile::stampOf the file examined, as it was read; the library keeps it. */
    juce::String fileStamp_;

    /** The bytes of a library file examined that is to be kept in the user settings folder, as
        they were imported (the file is read once); from the examination to the keeping. */
    std::shared_ptr<juce::MemoryBlock> fileBytes_;
    bool clearExisting_ = false;
    bool isLibrary_ = false;
    juce::String libraryName_;
    bool silent_ = false;
    int numNotFitting_ = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchImporter)
};

/** Gives a folder's listing of library files another order: the start's judgement must not depend on it. */
using LibraryListingOrder = void (*) (juce::Array<juce::File>& listed);

/** From now on installLibraries takes each folder's listing through `order` (null: as the folder
    lists it). For tests only. */
void setLibraryListingOrderForTesting (LibraryListingOrder order) noexcept;

/** Installs the library files ("*.kvlib", "*.patches") directly in the folders, as
    LibraryFileJudgement judges the whole listing against the libraries there (their stamps,
    PatchPersistence::getLibraryFileStamp) and `programsOwn`, the libraries the program makes
    itself: each new library in the judgement's order, through the importer without questions,
    judged again after each. What it gives for every other file is told (KvFindings) and the file
    left as it is: a name taken, a file changed since its library was installed from it (which
    stays as it was installed), a file that cannot be reached now. An own file is never told.
    Folders that are no absolute path are skipped; earlier folders' files come first.

    A file in the user settings folder that the importer refuses (getFileVerdict) is set aside as
    the settings file is (KvDamagedCopy::moveAside, "<file name>.damaged", or
    "<file name>.reservedName" for a name the program keeps for its own lists) and reported
    (KvFindings), so that later starts do not try it again; a symbolic link is moved itself, the
    file it names left as it is. One that cannot be read now stays where it is, is reported and is
    tried again at the next start. One in another folder, such as the factory folder, which the
    program does not write, stays where it is. One whose examination the user gave up (its window
    closed), in any folder, stays, is reported and is tried again at the next start.

    Returns the last judgement: the libraries whose file is here, and those whose file was taken
    out. Message thread. */
LibraryFileJudgement installLibraries (const juce::StringArray& folderPaths, const juce::StringArray& programsOwn,
                                       PatchImporter& importer);

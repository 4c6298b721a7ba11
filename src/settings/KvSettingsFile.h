#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include "base/KvDamagedCopy.h"
#include "base/KvProgressTask.h"
#include "base/KvXml.h"
#include "settings/KvSettingsWriter.h"
#include "settings/KvTreeReleaser.h"

/** A settings file in the framework's XML properties form: root "PROPERTIES", one "VALUE" element
    per key with the attributes "name" and "val", or the key's XML value as the element's child.

    It stands in for juce::PropertiesFile, with the same options, delayed save and change messages,
    because that class reads its file and the XML values in it with JUCE's own reader, which is
    not safe on a file from outside. This one reads through KvXml, and writes only XML it can read
    back: a save whose document the reader would refuse (kLimits) writes nothing and reports why.
    Only the XML form is read and written; `options.processLock` is not supported.

    An XML value is kept as its element alone, read from the file or stored by setValue, and shared
    with whoever reads it (getXmlElement): a large patch list is held once, and neither reading it
    nor saving it makes its text. Its text is made when asked for (getValue). The set itself holds
    a marker for such a key, so read keys through this class, not through juce::PropertySet.

    Saving takes a snapshot of the values, which costs next to nothing, and hands it to a thread of
    the file's own that writes it (KvSettingsWriter); saves handed over while one is being written
    become one. A save that fails is reported on the message thread, and the changes count as
    unsaved again. Closing the file writes what is unsaved and waits until it is written, or until
    its writes have made no progress for KvSettingsWriter::kStallLimitMs (see writePending). Values
    replaced are let go of a little at a time on the message thread (KvTreeReleaser).

    Keys may be read and written from any thread (the set locks itself, see KvLockOrder.h); build,
    hold, save on a timer and destroy it on the message thread.
*/
class KvSettingsFile : public juce::PropertySet,
                       public juce::ChangeBroadcaster,
                       private juce::Timer,
                       private juce::AsyncUpdater
{
public:
    using Options = juce::PropertiesFile::Options;

    /** What a settings document and each XML value in it may hold: what the reader takes, and what
        a save checks its document against. Made for the largest library the program holds,
        kMaxLibraryPatches patches, each written as 150 elements, attributes and texts and about
        4 to 5 KB (more with long names or melodies), allowed 200 and 8 KB on average, on top of the
        earlier limits for everything else (32 MB, 1,000,000). A hostile file can thus make the
        reader take no more than such a library takes anyway. */
    static constexpr int kMaxLibraryPatches = 65536;     // a patch list holds no more
    static constexpr int kNodesPerPatch = 200;
    static constexpr size_t kBytesPerPatch = 8 * 1024;
    static constexpr KvXml::Limits kLimits {
        .maxBytes = 32 * 1024 * 1024 + static_cast<size_t> (kMaxLibraryPatches) * kBytesPerPatch,
        .maxDepth = 256,
        .maxNodes = 1'000'000 + kMaxLibraryPatches * kNodesPerPatch,
        .maxAttributesPerElement = 1024,
        .maxDistinctNames = 10'000
    };

    /** The most keys a document holds: far beyond the few dozen the program stores; keeps a
        hostile file from making the key look-ups, which search the whole list, take minutes. */
    static constexpr int kMaxEntries = 1000;

    /** Opens `file` and reads it when it exists, through KvXml with `limits` (the same limits bound
        what a save writes; tests use smaller ones). A link whose file cannot be reached counts as
        there and not readable (couldNotBeRead). */
    KvSettingsFile (const juce::File& file, const Options& options, const KvXml::Limits& limits = kLimits);

    /** Opens `options.getDefaultFile()`. */
    explicit KvSettingsFile (const Options& options);

    /** Closes the file (close()) unless its owner did, and logs in one line when that failed. */
    ~KvSettingsFile() override;

    /** Whether the file was missing or read as settings; false when it is there but damaged. */
    bool isValidFile() const noexcept                   { return loadResult_.wasOk(); }

    /** Why the file could not be read. */
    const juce::Result& getLoadResult() const noexcept  { return loadResult_; }

    /** Whether the file is there but could not be opened or read (a permission, a failing disk),
        as opposed to read and found damaged: nothing says it is not whole. */
    bool couldNotBeRead() const noexcept                { return unreadable_; }

    const juce::File& getFile() const noexcept          { return file_; }
    const Options& getOptions() const noexcept          { return options_; }

    //==============================================================================
    /** Told, on the message thread, how the write that took in a save's changes went. */
    using WhenWritten = KvSettingsWriter::WhenWritten;

    /** Hands the unsaved changes to the writer and returns at once (unless the options forbid
        saving: false). The file is replaced through a temporary file (KvSafeFileWriter), so
        that a crash mid-save leaves the previous file; a document beyond the limits the file is
        read with is not written at all. A write that fails is logged on the message thread, its
        changes count as unsaved again, and `whenWritten` hears of it, as it hears of success.
        While a SaveHold lives, the changes wait for it. Any thread. */
    bool saveIfNeeded (WhenWritten whenWritten = {});

    /** Writes every value now, whether changed or not and whatever holds there are, and waits:
        for what must be on the disk before the caller goes on. False when the write failed
        (reported), the options forbid saving or the file is only read (onlyRead). Blocks for as long as the writer takes to write
        what it was handed before and this. */
    bool save();

    /** Writes the values as they stand now to another file, on the writer thread: a copy such as
        a backup. This file's unsaved changes stay unsaved. Any thread. */
    void saveCopyTo (const juce::File& target, WhenWritten whenWritten = {});

    /** Waits until everything handed to the writer is written. On the message thread, failures
        are reported and the waiting WhenWritten callbacks told before it returns. */
    void waitForWrites();

    /** Writes what is unsaved now, whatever holds there are, waits until everything handed to
        the writer is written, and when the latest write failed tries once more: what the close
        does, for a program that must end without closing (its display gone). The failures are
        not logged, as the caller tells the outcome; KvFindings and the callbacks hear of them
        as of any other. Ok when the file then holds the values as they stand, else why the last
        write failed.

        The wait ends when the writes make no progress for KvSettingsWriter::kStallLimitMs (a
        disk or a network that does not answer): they are given up, the file stays as it was,
        and nothing more is written to it; the thread of the write under way may then go on
        (KvSettingsWriter::writesGivenUpOn), and the process should end without waiting for it.
        `foundNothing`, when given, tells whether there was nothing to write or wait for: no
        change unsaved (never in a file only read) and no write under way. Message thread. */
    juce::Result writePending (bool* foundNothing = nullptr);

    /** Closes the file: writes what is unsaved as writePending() does, and tells the callbacks
        of the saves that waited for holds with its first write. Returns the outcome for the
        caller to tell. Nothing is written after it: the file is destroyed next. Message thread. */
    juce::Result close();

    /** Deletes the temporary files that writes of this file, of the `copies` it writes
        (saveCopyTo) and of the damaged copies it keeps beside it left when their process ended in
        the middle of one (KvSafeFileWriter::removeLeftovers), and logs how many. Only while no
        other process may write these files: the one that holds the program's instance lock.
        Deleted on the file's writer, with the bound of changeBeside. Returns how many were
        deleted. */
    int removeLeftoverWrites (const juce::Array<juce::File>& copies = {}) const;

    /** Writes another file of the folder (a damaged copy, a plug-in state, the plug-ins being
        loaded): `content`, as KvSafeFileWriter::write takes it (named as `naming` says), to
        `target`, on the file's writer after the other files handed to it but beside the file's
        own writes, and waits for it. So a disk that does not answer holds the caller no longer
        than it holds the close: when the writes make no progress for
        KvSettingsWriter::kStallLimitMs, they are given up as the close gives them up, the target
        stays as it was, and every later write of the file, or through it, fails at once until the
        writes given up on have returned. On the message thread the wait takes the quit requests
        that come meanwhile (KvQuitRequests), so that a quit takes effect at once. `content` runs
        on the writer's thread, also after this has returned when the write was given up: it must
        own what it uses. Fails, writing nothing, while the file is only read or once it is
        closed. Any thread but the writer's, holding none of the file's locks. */
    juce::Result writeBeside (const juce::File& target, std::function<bool (juce::OutputStream&)> content,
                              KvSafeFileWriter::TemporaryName naming = KvSafeFileWriter::TemporaryName::beforeExtension) const;

    /** The permissions every file made beside this one, or from it, is written with
        (KvSafeFileWriter::write): this file's, so that a settings file kept private keeps its
        copies and neighbours private. writeBeside and the copies take them; a change
        (changeBeside) that writes files takes them from here. Reads no file; any thread. */
    KvSafeFileWriter::Permissions permissionsBeside() const    { return permissionsFor (false); }

    /** Makes a change in the file's folder other than a whole file written: a folder or an empty
        file made, a file renamed or deleted, on the file's writer as writeBeside writes, with the
        same bound, so that a disk that holds such a call holds none of the program's threads but
        the writer's for longer. `change` returns its outcome; it runs on the writer's thread, also
        after this has returned when it was given up, so it must own what it uses: a change given
        up still takes place should the disk answer again, before anything the writer writes
        later. It is answered as failed, with `notDone` ("could not delete") before the target's
        name and why. Fails, changing
        nothing, while the file is only read or once it is closed. Any thread but the writer's,
        holding none of the file's locks. */
    juce::Result changeBeside (const juce::File& target, const juce::String& notDone, KvSettingsWriter::Job change) const;

    /** How long the message thread waits for a write or change beside the file (writeBeside,
        changeBeside) before it shows it, while a WaitsShown lives: most end well within it. In
        KvClock's time. */
    static constexpr int kQuietWaitMs = 500;

    /** While an object of this class lives, a write or change beside any settings file that the
        message thread still waits for after kQuietWaitMs goes on behind a progress window of
        `style` (KvProgressTask) saying what is being written, so that a start on a slow disk, whose
        splash alone would say nothing, tells what it waits for. The message loop runs meanwhile.
        Message thread. */
    class WaitsShown
    {
    public:
        explicit WaitsShown (const KvProgressWindowStyle& style);
        ~WaitsShown();

    private:
        std::optional<KvProgressWindowStyle> previous_;

        JUCE_DECLARE_NON_COPYABLE (WaitsShown)
    };

    /** What such a window says while the writes are at `file`: its name, and its folder by the
        settings folder (`settingsFolder`) when it lies there, as a full path would be wider than
        the window. Pure. */
    static juce::String writingText (const juce::File& file, const juce::File& settingsFolder);

    /** Why each write or change of another file of the folder (writeBeside, changeBeside, a copy)
        was given up as its disk did not answer, where no later one of that file was made: what
        the program's end must still tell. Any thread. */
    juce::StringArray writesGivenUp() const             { return writer_.notDoneAsGivenUp(); }

    /** Keeps what the program found damaged beside the file, as KvDamagedCopy does (`copy` is set
        to where), so that nothing is lost as it starts afresh: the text of a value under its key,
        or a file of the folder moved aside (a link moved itself, or kept in place with its file's
        bytes copied aside), under a suffix that says why. What they write and move is written and
        moved on the file's writer (writeBeside, changeBeside), with its bound; a file or link
        that a copy given up left in place is moved aside once the disk answers again, before any
        later write could reach it. Each fails, keeping nothing, while the file is only read: the
        folder is another process's. */
    juce::Result keepDamagedText (const juce::String& key, const juce::String& text, juce::File& copy) const;
    juce::Result moveDamagedFileAside (const juce::File& file, juce::File& copy,
                                       KvDamagedCopy::Link link = KvDamagedCopy::Link::move,
                                       const char* suffix = KvDamagedCopy::kSuffix) const;

    /** Whether a damaged text of the key is kept beside the file, by this process or an earlier one. */
    bool hasDamagedTextKept (const juce::String& key) const;

    /** The copies of damaged texts of the key kept beside the file. */
    juce::Array<juce::File> damagedTextsKept (const juce::String& key) const;

    /** The file takes the place of `model`: a settings file that could not be read, kept aside,
        or the settings file of an earlier release whose folder a first start takes over. Its
        first write that succeeds gives it that file's permissions, whatever it replaces then,
        and until then the copies and the files written beside it take them too. Otherwise the
        file keeps its own, and what is made beside it takes the file's (a settings file kept
        private keeps its backup and the rest private). Before the first save; message thread. */
    void takePermissionsOf (const juce::File& model);

    /** Whether the file still waits to take another's permissions (takePermissionsOf). */
    bool takesPermissionsOfAnother() const noexcept    { return *takesModel_; }

    /** From now on the file is only read, for as long as it lives: another process may be writing
        it (the one that holds the program's instance lock), or it could not be read and must not
        be saved over. Its values still change in memory, but
        nothing reaches the disk, neither this file nor a copy, and no leftover is deleted; a save,
        a copy and the close write nothing and tell their callbacks so, as a save that found
        nothing unsaved does, and the close counts as a success; nothing counts as unsaved
        (needsToBeSaved). Writes handed over before go on. Any thread. */
    void onlyRead() noexcept                        { onlyRead_ = true; }
    bool isOnlyRead() const noexcept                { return onlyRead_.load(); }

    bool needsToBeSaved() const;
    void setNeedsToBeSaved (bool needsToBeSaved);

    /** While an object of this class lives, saves wait (save() excepted): a start-up holds them
        while its steps change the settings, so that it writes the file once, when the last
        hold ends, and only when something changed. Message thread. */
    class SaveHold
    {
    public:
        SaveHold() = default;
        ~SaveHold()                                 { release(); }
        SaveHold (SaveHold&& other) noexcept        : file_ (std::move (other.file_)) { other.file_ = nullptr; }
        SaveHold& operator= (SaveHold&& other) noexcept;

        /** Ends the hold; the last one to end hands the waiting changes to the writer. */
        void release();

        bool isHolding() const noexcept             { return file_ != nullptr; }

    private:
        friend class KvSettingsFile;
        explicit SaveHold (KvSettingsFile& file);

        juce::WeakReference<KvSettingsFile> file_;

        JUCE_DECLARE_NON_COPYABLE (SaveHold)
    };

    SaveHold holdSaves()                            { return SaveHold (*this); }
    bool isHeld() const noexcept                    { return holds_.load() > 0; }

    /** Whether elements the file no longer holds are still being let go of (a little at a time,
        on the message thread). */
    bool isReleasing() const                        { return releaser_.isReleasing(); }

    /** Lets go of a tree of the file's values a little at a time on the message thread, as the
        file does with those it replaces: a patch library's tree that its owner no longer needs.
        Any thread. */
    void letGoOf (std::shared_ptr<const juce::XmlElement> tree)  { releaser_.add (std::move (tree)); }

    //==============================================================================
    /** The key's text; for an XML value kept as its element, the element's single-line text
        (KvXml::toSingleLineText), made now. Falls back on the file given to setFallback. */
    juce::String getValue (juce::StringRef keyName, const juce::String& defaultReturnValue = {}) const;

    /** The key's value read as XML through KvXml: null when the key is missing or its text is no
        XML, or no XML that KvXml accepts. */
    std::unique_ptr<juce::XmlElement> getXmlValue (juce::StringRef keyName) const;

    /** The same, shared and not to be changed: the element kept for the key when there is one
        (costs nothing, however large), else the text read now. */
    std::shared_ptr<const juce::XmlElement> getXmlElement (juce::StringRef keyName) const;

    /** Stores a copy of the element (null stores ""). A value equal to the one the key holds
        changes nothing (large ones are taken as changed: comparing them would cost more than
        saving them). */
    using juce::PropertySet::setValue;
    void setValue (juce::StringRef keyName, const juce::XmlElement* xml);

    /** The same, keeping the element itself rather than a copy. It must not change any more: it
        is shared with the readers of the key and the writer thread. */
    void setValue (juce::StringRef keyName, std::shared_ptr<juce::XmlElement> xml);

    /** The file that answers for keys this one lacks (the all-users file); it must outlive this. */
    void setFallback (KvSettingsFile* fallback);

    //==============================================================================
    /** Reads a settings document's keys and values into `values` (keys keep the case the
        array compares with). Fails, leaving `values` as it was, when the bytes are no settings
        document, or one beyond `limits`. Pure. */
    static juce::Result parseDocument (const void* data, size_t size, juce::StringPairArray& values,
                                       const KvXml::Limits& limits = kLimits);

    /** The same for a file. */
    static juce::Result readFile (const juce::File& file, juce::StringPairArray& values,
                                  const KvXml::Limits& limits = kLimits);

    /** The document that save() writes for these values: a value that reads as XML is stored as
        an element, every other one as the text of "val". Pure. */
    static std::unique_ptr<juce::XmlElement> createDocument (const juce::StringPairArray& values);

    /** The delayed save (Options::millisecondsBeforeSaving), as its timer takes it; public so
        that a test can take it at once. */
    void timerCallback() override;
    using juce::Timer::isTimerRunning;
    using juce::Timer::getTimerInterval;

protected:
    void propertyChanged() override;

private:
    /** An element kept for a key's XML value, with the marker the set holds for it. */
    struct KeptElement
    {
        juce::String marker;
        std::shared_ptr<const juce::XmlElement> element;
    };

    using Entry = KvSettingsWriter::Entry;
    using Snapshot = KvSettingsWriter::Snapshot;
    using Written = KvSettingsWriter::Written;

    void handleAsyncUpdate() override;

    /** Reads the file into the values, keeping the XML values' elements. */
    juce::Result load();

    /** The kept elements' key for a key name: lower case when key names ignore case. */
    juce::String keptKey (juce::StringRef keyName) const;

    /** The key's text, or the element kept for it, this file's or its fallback's. */
    std::optional<Entry> lookUp (juce::StringRef keyName) const;

    /** The values as they stand, with the elements kept for them; forgets elements no key holds
        any more. For this file (not a copy) the changes then count as saved. Under the set's lock. */
    Snapshot takeSnapshot (bool forCopy = false);

    /** Takes a snapshot of this file and hands it to the writer, both under the set's lock, so
        that snapshots reach the writer in the order they were taken. */
    void handOverSnapshot (std::vector<WhenWritten> whenWritten, std::shared_ptr<KvSettingsWriter::Waiter> waiter = {});

    /** Writes a snapshot to its file; on the writer's thread. Touches no member once the file is
        being written: a write given up on may return after this object is gone. */
    Written write (Snapshot& snapshot, KvSafeFileWriter::Progress& progress) const;

    /** Whose permissions a write takes: the file's own write (`own`), or one of a copy or of a
        file beside it. Reads no file. */
    KvSafeFileWriter::Permissions permissionsFor (bool own) const;

    /** Reports the finished writes: a failure is logged (unless `quiet`, for this file's own
        writes), told to the user and leaves the changes unsaved; the callbacks are told. Returns
        why the last of this file's own writes among them failed, or nothing. Message thread. */
    juce::String reportWrites (bool quiet = false);

    /** writePending() and close(): `whenWritten` told with the first write, or at once when
        nothing is unsaved. */
    juce::Result writeAndWait (std::vector<WhenWritten> whenWritten, bool* foundNothing = nullptr);

    void releaseHold();

    /** Waits for a write or change handed to the writer (changeBeside), behind a window when
        WaitsShown asks for one. */
    juce::Result waitForChange (const std::shared_ptr<KvSettingsWriter::Waiter>& waiter) const;

    juce::File file_;
    Options options_;
    KvXml::Limits limits_;
    juce::Result loadResult_ = juce::Result::ok();
    bool unreadable_ = false;
    bool needsWriting_ = false;                     // under the set's lock
    std::map<juce::String, KeptElement> kept_;      // under the set's lock
    juce::int64 nextMarker_ = 0;                    // under the set's lock
    juce::int64 snapshots_ = 0;                     // under the set's lock: the latest snapshot's generation
    KvSettingsFile* fallback_ = nullptr;
    std::atomic<bool> closed_ { false };
    std::atomic<bool> onlyRead_ { false };

    // The file whose permissions this one takes (takePermissionsOf), and whether no write of the
    // file has succeeded since: shared with the writes, which may end after this object.
    juce::File model_;
    std::shared_ptr<std::atomic<bool>> takesModel_ = std::make_shared<std::atomic<bool>> (false);

    // Holds (made on the message thread), and the callbacks of saves that wait for them (under
    // the set's lock).
    std::atomic<int> holds_ { 0 };
    std::vector<WhenWritten> heldWhenWritten_;

    // Mutable: other files of the folder are written through it by what only reads the values.
    mutable KvSettingsWriter writer_ { [this] (Snapshot& snapshot, KvSafeFileWriter::Progress& progress) { return write (snapshot, progress); },
                                       [this] { triggerAsyncUpdate(); } };

    // While a write runs, its snapshot may hold the elements, and the writer allocates: the
    // elements replaced are freed between writes.
    KvTreeReleaser releaser_ { [this] { return writer_.isIdle(); } };

    JUCE_DECLARE_WEAK_REFERENCEABLE (KvSettingsFile)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvSettingsFile)
};

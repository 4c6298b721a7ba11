#include "settings/KvSettingsFile.h"

#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "base/KvAllocator.h"
#include "base/KvDamagedCopy.h"
#include "base/KvFindings.h"
#include "base/KvLogger.h"
#include "base/KvQuitRequests.h"
#include "base/KvSafeFileWriter.h"
#include "base/KvXml.h"

namespace
{
    constexpr const char* kDocumentTag = "PROPERTIES";
    constexpr const char* kEntryTag = "VALUE";
    constexpr const char* kNameAttribute = "name";
    constexpr const char* kValueAttribute = "val";
    constexpr int kMaxEntries = KvSettingsFile::kMaxEntries;

    /** What a removal of leftovers given up on says. */
    constexpr const char* kLeftoversNotRemoved = "could not remove the temporary files writes cut short left in";

    /** Why nothing is kept beside a file only read. */
    constexpr const char* kOnlyReadReason = "another copy of the program uses the settings";

    /** What the set holds for a key whose value is kept as its element. U+0001 is no character of
        XML, so no value read from a file is ever taken for one. */
    const juce::String kMarkerPrefix = juce::String::charToString (1) + "kept XML ";

    /** The style of the window that shows a write the message thread waits for, while a
        KvSettingsFile::WaitsShown lives. Message thread. */
    std::optional<KvProgressWindowStyle> shownWaitStyle;

    constexpr auto kMost = std::numeric_limits<int>::max();
    constexpr KvXml::Limits kUnbounded { .maxBytes = std::numeric_limits<size_t>::max(), .maxDepth = kMost, .maxNodes = kMost,
                                         .maxAttributesPerElement = kMost, .maxDistinctNames = kMost };

    bool isMarker (const juce::String& value) noexcept
    {
        return value[0] == 1;
    }

    /** How many elements, attributes and texts a store compares with the value it replaces: more
        than the settings' values but the patch lists hold, and about a millisecond's work. A
        larger value is taken as changed. */
    constexpr int kCompareBudget = 20'000;

    /** A key's text as the document holds it: the single-line text of the entry's first child
        when it has one (as the framework reads it), else its "val". */
    juce::String valueOfEntry (const juce::XmlElement& entry)
    {
        if (const auto* child = entry.getFirstChildElement())
            return KvXml::toSingleLineText (*child);

        return entry.getStringAttribute (kValueAttribute);
    }

    /** Whether two trees are the same, text nodes and attribute order included, judged within a
        budget of nodes: false when it runs out. */
    bool sameTree (const juce::XmlElement& a, const juce::XmlElement& b, int& budget)
    {
        if (--budget < 0 || a.getTagName() != b.getTagName() || a.getNumAttributes() != b.getNumAttributes())
            return false;

        for (int i = 0; i < a.getNumAttributes(); ++i)
            if (--budget < 0 || a.getAttributeName (i) != b.getAttributeName (i) || a.getAttributeValue (i) != b.getAttributeValue (i))
                return false;

        const auto* x = a.getFirstChildElement();
        const auto* y = b.getFirstChildElement();

        for (; x != nullptr && y != nullptr; x = x->getNextElement(), y = y->getNextElement())
            if (! sameTree (*x, *y, budget))
                return false;

        return x == nullptr && y == nullptr;
    }

    /** Whether the tree has at most `budget` elements, attributes and texts. */
    bool isSmallerThan (const juce::XmlElement& e, int& budget)
    {
        budget -= 1 + e.getNumAttributes();

        for (const auto* child = e.getFirstChildElement(); child != nullptr && budget >= 0; child = child->getNextElement())
            isSmallerThan (*child, budget);

        return budget >= 0;
    }

    /** Whether the reader, with these limits, takes a document of this shape: its depth, elements,
        attributes, texts and names, and its number of keys. (Its size in bytes is measured as it
        is written.) Counts as the reader would or more, never less: blank texts, which the reader
        drops, are counted too. */
    class ShapeCheck
    {
    public:
        explicit ShapeCheck (const KvXml::Limits& limits) : limits_ (limits) {}

        /** The document's root. */
        bool root()                                 { return node (1) && name (names().document.toString()); }

        /** One entry, with its attributes, and its value's element when it has one. */
        bool entry (int numAttributes, const juce::XmlElement* value)
        {
            return node (1 + numAttributes) && name (names().entry.toString()) && name (names().name.toString())
                && (numAttributes < 2 || name (names().value.toString()))
                && (value == nullptr || element (*value, 3));
        }

        const juce::String& reason() const noexcept { return reason_; }

    private:
        /** The document's own names, from the framework's pool, as the elements' names are: the
            set tells names apart by where their characters lie. */
        struct Names
        {
            const juce::Identifier document { kDocumentTag }, entry { kEntryTag }, name { kNameAttribute },
                                   value { kValueAttribute };
        };

        static const Names& names()
        {
            static const Names pooled;
            return pooled;
        }

        bool element (const juce::XmlElement& e, int depth)
        {
            if (e.isTextElement())
                return node (1);

            if (depth > limits_.maxDepth)
                return fail ("elements nested deeper than " + juce::String (limits_.maxDepth));

            const auto numAttributes = e.getNumAttributes();

            if (numAttributes > limits_.maxAttributesPerElement)
                return fail ("an element with more than " + juce::String (limits_.maxAttributesPerElement) + " attributes");

            if (! node (1 + numAttributes) || ! name (e.getTagName()))
                return false;

            for (int i = 0; i < numAttributes; ++i)
                if (! name (e.getAttributeName (i)))
                    return false;

            for (const auto* child = e.getFirstChildElement(); child != nullptr; child = child->getNextElement())
                if (! element (*child, depth + 1))
                    return false;

            return true;
        }

        bool node (int count)
        {
            nodes_ += count;
            return nodes_ <= limits_.maxNodes
                || fail ("more than " + juce::String (limits_.maxNodes) + " elements, attributes and texts");
        }

        bool name (const juce::String& n)
        {
            return ! names_.add (n) || names_.size() <= limits_.maxDistinctNames
                || fail ("more than " + juce::String (limits_.maxDistinctNames) + " different names");
        }

        bool fail (const juce::String& reason)
        {
            reason_ = reason;
            return false;
        }

        const KvXml::Limits& limits_;
        KvXmlNameSet names_;
        juce::int64 nodes_ = 0;
        juce::String reason_;
    };

    /** Calls `take` (name, entry) for each keyed entry of a parsed settings document, in order. */
    template <typename TakeEntry>
    juce::Result forEachEntry (const KvXml::Parsed& parsed, TakeEntry&& take)
    {
        if (parsed.result.failed())
            return parsed.result;

        // Tags compared without regard to case, as the framework's reader does.
        if (! parsed.element->getTagName().equalsIgnoreCase (kDocumentTag))
            return juce::Result::fail ("the document is no settings file (its root is <"
                                       + parsed.element->getTagName() + ">)");

        int entries = 0;

        for (auto* entry : parsed.element->getChildIterator())
        {
            if (! entry->getTagName().equalsIgnoreCase (kEntryTag))
                continue;

            if (++entries > kMaxEntries)
                return juce::Result::fail ("the document holds more than " + juce::String (kMaxEntries) + " values");

            if (const auto name = entry->getStringAttribute (kNameAttribute); name.isNotEmpty())
                take (name, *entry);
        }

        return juce::Result::ok();
    }

    juce::Result valuesOfDocument (const KvXml::Parsed& parsed, juce::StringPairArray& values)
    {
        return forEachEntry (parsed, [&] (const juce::String& name, const juce::XmlElement& entry)
        {
            values.set (name, valueOfEntry (entry));
        });
    }

    bool isOnMessageThread()
    {
        const auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        return mm != nullptr && mm->isThisTheMessageThread();
    }
}

//==============================================================================
KvSettingsFile::KvSettingsFile (const juce::File& file, const Options& options, const KvXml::Limits& limits)
    : juce::PropertySet (options.ignoreCaseOfKeyNames), file_ (file), options_ (options), limits_ (limits)
{
    // The inter-process lock of the framework's class is not carried over; nothing asks for it.
    jassert (options_.processLock == nullptr);

    // A link whose file cannot be reached (gone, or in a folder this user may not enter) is a
    // file that cannot be read, not a missing one that a first save would make.
    if (file_.exists() || file_.isSymbolicLink())
        loadResult_ = load();
}

KvSettingsFile::KvSettingsFile (const Options& options)
    : KvSettingsFile (options.getDefaultFile(), options)
{
}

KvSettingsFile::~KvSettingsFile()
{
    if (! closed_)
        if (const auto closed = close(); closed.failed())
            KvLogger::writeToLog ("KvSettingsFile::save() " + closed.getErrorMessage() + " (as the file closed, tried twice)");

    cancelPendingUpdate();
}

juce::Result KvSettingsFile::close()
{
    // Holds that outlive the file let go of nothing, and closing writes whatever they held.
    masterReference.clear();
    std::vector<WhenWritten> held;

    {
        const juce::ScopedLock sl (getLock());
        holds_ = 0;
        held.swap (heldWhenWritten_);
    }

    auto outcome = writeAndWait (std::move (held));
    closed_ = true;
    stopTimer();
    return outcome;
}

juce::Result KvSettingsFile::writePending (bool* foundNothing)
{
    return writeAndWait ({}, foundNothing);
}

juce::Result KvSettingsFile::writeAndWait (std::vector<WhenWritten> whenWritten, bool* foundNothing)
{
    // Something to write or to wait for: a write under way, or a snapshot handed over here.
    bool found = false;
    const auto outcome = [&found, foundNothing] (juce::Result result)
    {
        if (foundNothing != nullptr)
            *foundNothing = ! found;

        return result;
    };

    if (options_.doNotSave || closed_)
        return outcome (juce::Result::ok());

    found = ! writer_.isIdle();

    stopTimer();
    juce::String failure;

    // The latest write, handed over before or now, and once more when it failed. No message
    // will come for what the writes find: it is reported here.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        auto callbacks = std::exchange (whenWritten, {});

        {
            const juce::ScopedLock sl (getLock());

            if (needsWriting_ && ! onlyRead_)
            {
                handOverSnapshot (std::exchange (callbacks, {}));
                found = true;
            }
        }

        // Nothing to write: told so in turn with the writes.
        if (! callbacks.empty())
            writer_.tell ({ 0, {}, juce::Result::ok(), {}, std::move (callbacks) });

        const auto finished = writer_.waitUntilIdle (KvSettingsWriter::kStallLimitMs, file_);

        if (auto reason = reportWrites (true); reason.isNotEmpty())
            failure = std::move (reason);

        if (! needsToBeSaved())
            return outcome (juce::Result::ok());

        // Given up: nothing more can be written.
        if (! finished)
            break;
    }

    return outcome (juce::Result::fail (failure.isNotEmpty() ? failure : "could not save " + file_.getFullPathName() + ": it changed as it was written"));
}

juce::Result KvSettingsFile::writeBeside (const juce::File& target, std::function<bool (juce::OutputStream&)> content,
                                          KvSafeFileWriter::TemporaryName naming) const
{
    return changeBeside (target, "could not save", [target, content = std::move (content), naming, permissions = permissionsBeside()]
                                                   (KvSafeFileWriter::Progress& progress)
    {
        return KvSafeFileWriter::write (target, content, progress, naming, permissions);
    });
}

juce::Result KvSettingsFile::changeBeside (const juce::File& target, const juce::String& notDone, KvSettingsWriter::Job change) const
{
    if (onlyRead_)
        return juce::Result::fail (notDone + " " + target.getFullPathName() + ": " + kOnlyReadReason);

    if (closed_)
        return juce::Result::fail (notDone + " " + target.getFullPathName() + ": the settings are closed");

    const auto waiter = std::make_shared<KvSettingsWriter::Waiter>();
    Snapshot job;
    job.target = target;
    job.waiters.push_back (waiter);
    job.job = std::move (change);
    job.notDone = notDone;

    writer_.handOverCopy (std::move (job));
    return waitForChange (waiter);
}

juce::Result KvSettingsFile::waitForChange (const std::shared_ptr<KvSettingsWriter::Waiter>& waiter) const
{
    // The file's name for its own writes, should this wait give them up. A quit meanwhile takes
    // effect at once, though the wait goes on. (The style is the message thread's: asked there
    // only.)
    if (! juce::MessageManager::existsAndIsCurrentThread() || ! shownWaitStyle.has_value()
        || writer_.waitAWhileFor (waiter, kQuietWaitMs, KvQuitRequests::serve))
        return writer_.waitFor (waiter, KvSettingsWriter::kStallLimitMs, file_, KvQuitRequests::serve);

    // The message loop runs behind the window, and takes the quit requests itself.
    auto result = juce::Result::ok();
    KvProgressTask::run (*shownWaitStyle, [this, &waiter, &result] (IKvProgress& progress)
    {
        progress.setProgress (-1.0);
        juce::File shown;

        const auto tell = [this, &progress, &shown]
        {
            if (const auto now = writer_.writing(); now != shown)
            {
                shown = now;
                progress.setStatusMessage (writingText (now, file_.getParentDirectory()));
            }
        };

        tell();
        result = writer_.waitFor (waiter, KvSettingsWriter::kStallLimitMs, file_, tell);
    });

    return result;
}

KvSettingsFile::WaitsShown::WaitsShown (const KvProgressWindowStyle& style)
    : previous_ (std::exchange (shownWaitStyle, style))
{
    JUCE_ASSERT_MESSAGE_THREAD
}

KvSettingsFile::WaitsShown::~WaitsShown()
{
    shownWaitStyle = previous_;
}

juce::String KvSettingsFile::writingText (const juce::File& file, const juce::File& settingsFolder)
{
    const auto folder = file.getParentDirectory();
    const auto where = folder == settingsFolder          ? juce::String ("in the settings folder")
                     : folder.isAChildOf (settingsFolder) ? "in " + folder.getRelativePathFrom (settingsFolder) + " of the settings folder"
                                                          : "in " + folder.getFullPathName();
    return "Writing '" + file.getFileName() + "'...\n" + where;
}

void KvSettingsFile::takePermissionsOf (const juce::File& model)
{
    model_ = model;
    *takesModel_ = true;
}

KvSafeFileWriter::Permissions KvSettingsFile::permissionsFor (bool own) const
{
    if (*takesModel_)
        return { model_, own };

    // A new settings file gets what the umask leaves; a file beside it, the settings file's.
    return { own ? juce::File() : file_, false };
}

bool KvSettingsFile::hasDamagedTextKept (const juce::String& key) const
{
    return KvDamagedCopy::anyKept (file_.getParentDirectory(), key);
}

juce::Array<juce::File> KvSettingsFile::damagedTextsKept (const juce::String& key) const
{
    return KvDamagedCopy::copiesKept (file_.getParentDirectory(), key);
}

juce::Result KvSettingsFile::keepDamagedText (const juce::String& key, const juce::String& text, juce::File& copy) const
{
    if (onlyRead_)
        return juce::Result::fail (kOnlyReadReason);

    bool keptAlready = false;
    copy = KvDamagedCopy::placeFor (file_.getParentDirectory(), key, text, keptAlready);

    if (keptAlready)
        return juce::Result::ok();

    return writeBeside (copy, [text] (juce::OutputStream& out) { return out.writeText (text, false, false, nullptr); });
}

juce::Result KvSettingsFile::moveDamagedFileAside (const juce::File& file, juce::File& copy, KvDamagedCopy::Link link,
                                                   const char* suffix) const
{
    if (onlyRead_)
        return juce::Result::fail (kOnlyReadReason);

    // Where it goes, told back by the writer once it is done: the caller may be gone by the time
    // a move given up returns.
    const auto place = KvDamagedCopy::target (file.getParentDirectory(), file.getFileName(), suffix);
    const auto movedTo = std::make_shared<juce::File> (place);
    const auto bytes = std::make_shared<juce::MemoryBlock>();
    const auto copyable = link == KvDamagedCopy::Link::keepInPlace && file.isSymbolicLink() && file.loadFileAsData (*bytes);

    // A link kept in place has its file's bytes copied aside, a write like any other. A file is
    // renamed, and so is a link whose file could not be copied, as KvDamagedCopy moves one: also
    // when the copy was given up, so that the damaged file is out of the way of the writes that
    // come once the disk answers again. The copy is written as any file beside this one is: a
    // private settings file's copy is private.
    const auto moved = changeBeside (file, "could not set aside", [file, movedTo, bytes, copyable, suffix, permissions = permissionsBeside()]
                                                                  (KvSafeFileWriter::Progress& progress)
    {
        const auto content = [bytes] (juce::OutputStream& out) { return out.write (bytes->getData(), bytes->getSize()); };

        if (copyable && KvSafeFileWriter::write (*movedTo, content, progress, KvSafeFileWriter::TemporaryName::beforeExtension,
                                                 permissions).wasOk())
            return juce::Result::ok();

        return KvDamagedCopy::moveAside (file, *movedTo, KvDamagedCopy::Link::move, suffix);
    });

    // A move given up may still be under way.
    copy = moved.wasOk() ? *movedTo : place;
    return moved;
}

int KvSettingsFile::removeLeftoverWrites (const juce::Array<juce::File>& copies) const
{
    if (onlyRead_)
        return 0;

    int removed = 0;
    auto targets = copies;
    targets.insert (0, file_);

    const auto told = [] (int count, const juce::String& where)
    {
        if (count > 0)
            KvLogger::writeToLog ("KvSettingsFile: deleted " + juce::String (count) + " temporary file(s) that writes cut short left " + where);

        return count;
    };

    // Counted on the writer, told here: none is told of a removal given up on.
    const auto folder = file_.getParentDirectory();
    const auto counts = std::make_shared<std::vector<int>>();
    const auto deleted = changeBeside (folder, kLeftoversNotRemoved, [targets, folder, counts] (KvSafeFileWriter::Progress&)
    {
        for (const auto& target : targets)
            counts->push_back (KvSafeFileWriter::removeLeftovers (target));

        // The damaged copies kept here, of many names.
        counts->push_back (KvSafeFileWriter::removeLeftoversOfAny (folder, ".damaged"));
        return juce::Result::ok();
    });

    if (deleted.failed())
    {
        KvLogger::writeToLog ("KvSettingsFile: " + deleted.getErrorMessage());
        return 0;
    }

    for (int i = 0; i < targets.size(); ++i)
        removed += told ((*counts)[static_cast<size_t> (i)], "beside " + targets[i].getFullPathName());

    removed += told (counts->back(), "of damaged copies in " + folder.getFullPathName());
    return removed;
}

juce::Result KvSettingsFile::load()
{
    const auto parsed = KvXml::parse (file_, limits_, KvXml::Sharing::eachChildOfTheRoot);
    unreadable_ = parsed.unreadable;

    // KvXml names the file in its own reasons.
    if (parsed.result.failed())
        return parsed.result;

    // A copy of the empty values, which compares keys as they do.
    auto read = getAllProperties();
    std::map<juce::String, KeptElement> kept;

    const auto result = forEachEntry (parsed, [&] (const juce::String& name, juce::XmlElement& entry)
    {
        auto* child = entry.getFirstChildElement();

        // The element is the value: its text is never made unless someone asks for it.
        if (child != nullptr && ! child->isTextElement())
        {
            entry.removeChildElement (child, false);
            const auto marker = kMarkerPrefix + juce::String (nextMarker_++);
            kept[keptKey (name)] = { marker, std::shared_ptr<const juce::XmlElement> (child) };
            read.set (name, marker);
            return;
        }

        kept.erase (keptKey (name));
        read.set (name, valueOfEntry (entry));
    });

    if (result.failed())
        return juce::Result::fail (file_.getFullPathName() + ": " + result.getErrorMessage());

    getAllProperties() = read;
    kept_ = std::move (kept);
    return result;
}

//==============================================================================
bool KvSettingsFile::saveIfNeeded (WhenWritten whenWritten)
{
    if (options_.doNotSave || closed_)
        return false;

    {
        const juce::ScopedLock sl (getLock());

        // Held: the changes wait, and so does whoever wants to hear of them.
        if (holds_.load() > 0)
        {
            if (whenWritten != nullptr)
                heldWhenWritten_.push_back (std::move (whenWritten));

            return true;
        }

        if (needsWriting_ && ! onlyRead_)
        {
            std::vector<WhenWritten> callbacks;

            if (whenWritten != nullptr)
                callbacks.push_back (std::move (whenWritten));

            handOverSnapshot (std::move (callbacks));
            return true;
        }
    }

    // Nothing unsaved: told so from the message loop, as it would be of a write.
    if (whenWritten != nullptr)
        writer_.tell ({ 0, {}, juce::Result::ok(), {}, { std::move (whenWritten) } });

    return true;
}

bool KvSettingsFile::save()
{
    if (options_.doNotSave || closed_ || onlyRead_)
        return false;

    const auto waiter = std::make_shared<KvSettingsWriter::Waiter>();

    {
        const juce::ScopedLock sl (getLock());
        handOverSnapshot ({}, waiter);
    }

    const auto ok = writer_.waitFor (waiter).wasOk();

    if (isOnMessageThread())
        reportWrites();

    return ok;
}

void KvSettingsFile::handOverSnapshot (std::vector<WhenWritten> whenWritten, std::shared_ptr<KvSettingsWriter::Waiter> waiter)
{
    // A change saved at once saves from inside the set's lock, where it was made.
    const juce::ScopedLock sl (getLock());
    stopTimer();
    auto snapshot = takeSnapshot();
    snapshot.whenWritten = std::move (whenWritten);

    if (waiter != nullptr)
        snapshot.waiters.push_back (std::move (waiter));

    // In the order taken, as both are under the set's lock: none can be refused.
    writer_.handOver (std::move (snapshot));
}

void KvSettingsFile::waitForWrites()
{
    writer_.waitUntilIdle();

    if (isOnMessageThread())
        reportWrites();
}

bool KvSettingsFile::needsToBeSaved() const
{
    // What changes in a file only read is never to be saved.
    const juce::ScopedLock sl (getLock());
    return needsWriting_ && ! onlyRead_;
}

void KvSettingsFile::setNeedsToBeSaved (bool needsToBeSaved)
{
    const juce::ScopedLock sl (getLock());
    needsWriting_ = needsToBeSaved;
}

KvSettingsFile::Snapshot KvSettingsFile::takeSnapshot (bool forCopy)
{
    Snapshot snapshot;

    if (! forCopy)
    {
        snapshot.generation = ++snapshots_;
        needsWriting_ = false;
    }

    const auto& values = getAllProperties();
    const auto& keys = values.getAllKeys();
    const auto& texts = values.getAllValues();
    snapshot.entries.reserve (static_cast<size_t> (values.size()));
    std::map<juce::String, KeptElement> stillKept;

    for (int i = 0; i < values.size(); ++i)
    {
        auto& entry = snapshot.entries.emplace_back (Entry { keys[i], texts[i], nullptr });

        if (auto kept = kept_.find (keptKey (keys[i])); kept != kept_.end() && kept->second.marker == texts[i])
        {
            entry.element = kept->second.element;
            entry.text = {};
            stillKept.insert (kept_.extract (kept));
        }
    }

    // What no key holds any more goes, a little at a time.
    for (auto& [key, kept] : kept_)
        releaser_.add (std::move (kept.element));

    kept_ = std::move (stillKept);
    return snapshot;
}

void KvSettingsFile::saveCopyTo (const juce::File& target, WhenWritten whenWritten)
{
    if (onlyRead_)
    {
        if (whenWritten != nullptr)
            writer_.tell ({ 0, {}, juce::Result::ok(), {}, { std::move (whenWritten) } });

        return;
    }

    Snapshot copy;

    {
        const juce::ScopedLock sl (getLock());
        copy = takeSnapshot (true);
    }

    copy.target = target;

    if (whenWritten != nullptr)
        copy.whenWritten.push_back (std::move (whenWritten));

    writer_.handOverCopy (std::move (copy));
}

//==============================================================================
KvSettingsFile::Written KvSettingsFile::write (Snapshot& snapshot, KvSafeFileWriter::Progress& progress) const
{
    // A large document's writing makes and frees blocks by the million: in memory of its own,
    // whose frees the message thread never waits for, and which goes back whole.
    const KvAllocator::ScopedRegion region;
    Written done { snapshot.generation, snapshot.target, juce::Result::ok(), {}, {} };
    const auto own = snapshot.target == juce::File();
    const auto file = own ? file_ : snapshot.target;
    const auto maxBytes = static_cast<juce::int64> (limits_.maxBytes);
    const auto permissions = permissionsFor (own);
    const auto takesModel = takesModel_;

    const auto limits = limits_;

    struct Out
    {
        const Entry& entry;
        juce::String text;
        const juce::XmlElement* element = nullptr;
        std::unique_ptr<juce::XmlElement> parsed;
    };

    // Each value as the file takes it, to begin with: a kept element as itself, a text as its
    // element when it is XML, else "val".
    std::vector<Out> document;
    document.reserve (snapshot.entries.size());
    bool keepsElements = false;

    for (const auto& entry : snapshot.entries)
    {
        auto& out = document.emplace_back (Out { entry, entry.text, entry.element.get(), nullptr });
        keepsElements = keepsElements || out.element != nullptr;

        if (out.element == nullptr)
        {
            out.parsed = KvXml::parse (out.text, limits).element;
            out.element = out.parsed.get();
        }
    }

    // Judges the document in order against the limits; a kept element stays itself only when its
    // text would read back as it, else it is stored as that text. Judged without the limits: an
    // element beyond them stays itself, so that the shape or the size is found too large and
    // nothing is written, rather than written as a text that would no longer read as XML. With
    // `asItStands`, it changes nothing: an element that would not stay makes that false and ends
    // the judging.
    const auto judge = [&snapshot, &limits, &progress] (std::vector<Out>& judged, bool* asItStands)
    {
        ShapeCheck shape (limits);

        if (! shape.root())
            return juce::Result::fail (shape.reason());

        if (snapshot.entries.size() > static_cast<size_t> (kMaxEntries))
            return juce::Result::fail ("it would hold more than " + juce::String (kMaxEntries) + " values");

        for (auto& out : judged)
        {
            if (out.element != nullptr && out.element == out.entry.element.get() && ! KvXml::readsBackUnchanged (*out.element, kUnbounded))
            {
                if (asItStands != nullptr)
                {
                    *asItStands = false;
                    return juce::Result::ok();
                }

                out.text = KvXml::toSingleLineText (*out.element);
                out.parsed = KvXml::parse (out.text, limits).element;
                out.element = out.parsed.get();
            }

            if (! shape.entry (out.element != nullptr ? 1 : 2, out.element))
                return juce::Result::fail (shape.reason());

            progress.step();
        }

        return juce::Result::ok();
    };

    // Judging a large list walks all of it as writing does: it goes on beside the write, which
    // takes the document as it stands, and is waited for before the file replaces the last.
    // Rarely an element does not stay itself, and the file is written again as judged.
    bool asItStands = true, rewrite = false, tooLarge = false;
    auto readable = juce::Result::ok();

    struct Beside
    {
        std::thread thread;
        ~Beside()   { wait(); }

        void wait()
        {
            if (thread.joinable())
                thread.join();
        }
    } judging;

    if (keepsElements)
    {
        try
        {
            judging.thread = std::thread ([&]
            {
                const KvAllocator::ScopedRegion judgingRegion;
                readable = judge (document, &asItStands);
            });
        }
        catch (const std::system_error&)
        {
            readable = judge (document, nullptr);
        }
    }
    else
    {
        readable = judge (document, nullptr);
    }

    // Until it is waited for, `readable` and `asItStands` are the judging's.
    const auto judgedBeside = judging.thread.joinable();
    const auto waitForJudging = [&judging] { judging.wait(); };

    const auto writeDocument = [&]
    {
        return KvSafeFileWriter::write (file, [&] (juce::OutputStream& stream)
        {
            // As the framework writes a document, so that the file reads the same either way.
            stream << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<" << kDocumentTag;

            if (document.empty())
                stream << "/>";
            else
                stream << '>';

            for (const auto& out : document)
            {
                juce::XmlElement entry (kEntryTag);
                entry.setAttribute (kNameAttribute, KvXml::withOnlyXmlCharacters (out.entry.key));

                if (out.element == nullptr)
                    entry.setAttribute (kValueAttribute, KvXml::withOnlyXmlCharacters (out.text));

                stream << "\r\n";
                KvXml::writeIndented (stream, entry, 2, out.element);

                if (stream.getPosition() > maxBytes)
                    break;
            }

            if (! document.empty())
                stream << "\r\n</" << kDocumentTag << '>';

            stream << "\r\n";
            waitForJudging();
            rewrite = ! asItStands;

            if (rewrite || readable.failed())
                return false;

            if (stream.getPosition() <= maxBytes)
                return true;

            tooLarge = true;
            readable = juce::Result::fail ("it would be larger than " + juce::File::descriptionOfSizeInBytes (maxBytes));
            return false;
        }, progress, KvSafeFileWriter::TemporaryName::beforeExtension, permissions);
    };

    auto written = judgedBeside || readable.wasOk() ? writeDocument() : juce::Result::fail ("could not save " + file.getFullPathName());
    waitForJudging();

    if (rewrite)
    {
        asItStands = true;
        readable = judge (document, nullptr);
        written = readable.failed() ? juce::Result::fail ("could not save " + file.getFullPathName()) : writeDocument();
    }
    else if (readable.failed() && ! tooLarge)
    {
        written = juce::Result::fail ("could not save " + file.getFullPathName());
    }

    // In place now: later writes replace it as any other.
    if (own && written.wasOk())
        *takesModel = false;

    done.result = written;

    if (written.failed())
        done.reason = written.getErrorMessage()
                    + (readable.failed() ? "; not written, as the program could not read it back: " + readable.getErrorMessage()
                                         : juce::String());

    return done;
}

void KvSettingsFile::handleAsyncUpdate()
{
    reportWrites();
}

juce::String KvSettingsFile::reportWrites (bool quiet)
{
    juce::String lastFailure;

    for (auto& done : writer_.takeWritten())
    {
        // A write of this file, or a copy's; else the answer to a save that found nothing unsaved.
        const auto ofThisFile = done.generation != 0;
        const auto ofACopy = done.target != juce::File();

        if (done.result.failed())
        {
            if (! (quiet && ofThisFile))
                KvLogger::writeToLog ("KvSettingsFile::save() " + done.reason);

            if (ofThisFile)
            {
                lastFailure = done.reason;
                KvFindings::reportSaveFailed (file_, "Your settings were not saved: " + done.reason
                                                     + ". The program tries again at the next change and when it closes.");

                // Still to be saved, unless a later save has taken the changes: the next change
                // or the close tries again. (A copy leaves this file's changes as they are.)
                const juce::ScopedLock sl (getLock());

                if (done.generation == snapshots_)
                    needsWriting_ = true;
            }
            else if (ofACopy)
            {
                KvFindings::reportSaveFailed (done.target, "A copy of your settings was not saved: " + done.reason + ".");
            }
        }
        else if (ofThisFile || ofACopy)
        {
            KvFindings::reportSaveSucceeded (ofThisFile ? file_ : done.target);
        }

        for (auto& whenWritten : done.whenWritten)
            whenWritten (done.result);
    }

    return lastFailure;
}

//==============================================================================
KvSettingsFile::SaveHold::SaveHold (KvSettingsFile& file) : file_ (&file)
{
    ++file.holds_;
}

KvSettingsFile::SaveHold& KvSettingsFile::SaveHold::operator= (SaveHold&& other) noexcept
{
    if (this != &other)
    {
        release();
        file_ = std::move (other.file_);
        other.file_ = nullptr;
    }

    return *this;
}

void KvSettingsFile::SaveHold::release()
{
    if (auto* file = file_.get())
        file->releaseHold();

    file_ = nullptr;
}

void KvSettingsFile::releaseHold()
{
    std::vector<WhenWritten> waiting;

    {
        const juce::ScopedLock sl (getLock());

        if (--holds_ > 0)
            return;

        waiting.swap (heldWhenWritten_);
    }

    saveIfNeeded ([waiting = std::move (waiting)] (const juce::Result& result)
    {
        for (const auto& whenWritten : waiting)
            whenWritten (result);
    });
}

//==============================================================================
std::optional<KvSettingsFile::Entry> KvSettingsFile::lookUp (juce::StringRef keyName) const
{
    const juce::ScopedLock sl (getLock());

    if (! containsKey (keyName))
        return fallback_ != nullptr ? fallback_->lookUp (keyName) : std::nullopt;

    Entry entry { {}, juce::PropertySet::getValue (keyName), nullptr };

    // Kept for the value the key holds now, not for one it held before. Plain values are read
    // without a look-up (nor an allocation: the block thread reads some).
    if (isMarker (entry.text))
    {
        if (const auto kept = kept_.find (keptKey (keyName)); kept != kept_.end() && kept->second.marker == entry.text)
        {
            entry.element = kept->second.element;
            entry.text = {};
        }
    }

    return entry;
}

juce::String KvSettingsFile::getValue (juce::StringRef keyName, const juce::String& defaultReturnValue) const
{
    const auto entry = lookUp (keyName);

    if (! entry)
        return defaultReturnValue;

    // Made outside the lock: the element does not change.
    return entry->element != nullptr ? KvXml::toSingleLineText (*entry->element) : entry->text;
}

std::unique_ptr<juce::XmlElement> KvSettingsFile::getXmlValue (juce::StringRef keyName) const
{
    // A copy of a kept element costs less than reading its text.
    if (const auto element = getXmlElement (keyName))
        return std::make_unique<juce::XmlElement> (*element);

    return nullptr;
}

std::shared_ptr<const juce::XmlElement> KvSettingsFile::getXmlElement (juce::StringRef keyName) const
{
    const auto entry = lookUp (keyName);

    if (! entry)
        return nullptr;

    if (entry->element != nullptr)
        return entry->element;

    return KvXml::parse (entry->text, limits_).element;
}

void KvSettingsFile::setValue (juce::StringRef keyName, const juce::XmlElement* xml)
{
    setValue (keyName, xml != nullptr ? std::make_shared<juce::XmlElement> (*xml) : nullptr);
}

void KvSettingsFile::setValue (juce::StringRef keyName, std::shared_ptr<juce::XmlElement> xml)
{
    if (xml == nullptr)
    {
        juce::PropertySet::setValue (keyName, juce::String());
        return;
    }

    const juce::ScopedLock sl (getLock());
    const auto& values = getAllProperties();
    const auto index = values.getAllKeys().indexOf (keyName, options_.ignoreCaseOfKeyNames);
    const auto key = keptKey (keyName);

    // The same value again changes nothing, as the same text would not.
    if (index >= 0)
    {
        const auto& current = values.getAllValues()[index];
        int budget = kCompareBudget;

        if (const auto kept = kept_.find (key); kept != kept_.end() && kept->second.marker == current)
        {
            if (sameTree (*kept->second.element, *xml, budget))
                return;
        }
        else if (current.isNotEmpty() && isSmallerThan (*xml, budget) && KvXml::toSingleLineText (*xml) == current)
        {
            return;
        }
    }

    // Kept first: setting the value may save at once. The element it replaces goes a little at a
    // time: a patch library's tree takes a good part of a second to free.
    const auto marker = kMarkerPrefix + juce::String (nextMarker_++);
    auto& kept = kept_[key];
    releaser_.add (std::move (kept.element));
    kept = { marker, std::move (xml) };
    juce::PropertySet::setValue (keyName, marker);
}

void KvSettingsFile::setFallback (KvSettingsFile* fallback)
{
    fallback_ = fallback;
    setFallbackPropertySet (fallback);
}

juce::String KvSettingsFile::keptKey (juce::StringRef keyName) const
{
    return options_.ignoreCaseOfKeyNames ? juce::String (keyName).toLowerCase() : juce::String (keyName);
}

void KvSettingsFile::propertyChanged()
{
    sendChangeMessage();
    needsWriting_ = true;

    // Kept in memory only once closed.
    if (closed_)
        return;

    if (options_.millisecondsBeforeSaving > 0)
        startTimer (options_.millisecondsBeforeSaving);
    else if (options_.millisecondsBeforeSaving == 0)
        saveIfNeeded();
}

void KvSettingsFile::timerCallback()
{
    saveIfNeeded();
}

//==============================================================================
juce::Result KvSettingsFile::parseDocument (const void* data, size_t size, juce::StringPairArray& values,
                                            const KvXml::Limits& limits)
{
    auto read = values;
    const auto result = valuesOfDocument (KvXml::parse (data, size, limits), read);

    if (result.wasOk())
        values = read;

    return result;
}

juce::Result KvSettingsFile::readFile (const juce::File& file, juce::StringPairArray& values, const KvXml::Limits& limits)
{
    const auto parsed = KvXml::parse (file, limits);

    // KvXml names the file in its own reasons.
    if (parsed.result.failed())
        return parsed.result;

    auto read = values;
    const auto result = valuesOfDocument (parsed, read);

    if (result.failed())
        return juce::Result::fail (file.getFullPathName() + ": " + result.getErrorMessage());

    values = read;
    return result;
}

std::unique_ptr<juce::XmlElement> KvSettingsFile::createDocument (const juce::StringPairArray& values)
{
    auto document = std::make_unique<juce::XmlElement> (kDocumentTag);

    for (int i = 0; i < values.size(); ++i)
    {
        auto* entry = document->createNewChildElement (kEntryTag);
        entry->setAttribute (kNameAttribute, KvXml::withOnlyXmlCharacters (values.getAllKeys()[i]));

        // The element comes from KvXml, so it holds only characters the file can carry.
        if (auto element = KvXml::parse (values.getAllValues()[i], kLimits).element)
            entry->addChildElement (element.release());
        else
            entry->setAttribute (kValueAttribute, KvXml::withOnlyXmlCharacters (values.getAllValues()[i]));
    }

    return document;
}

#include "settings/KvSettingsFile.h"

#include <limits>
#include <vector>

#include "base/KvFindings.h"
#include "base/KvLogger.h"
#include "base/KvSafeFileWriter.h"
#include "base/KvXml.h"

namespace
{
    constexpr const char* kDocumentTag = "PROPERTIES";
    constexpr const char* kEntryTag = "VALUE";
    constexpr const char* kNameAttribute = "name";
    constexpr const char* kValueAttribute = "val";
    constexpr int kMaxEntries = KvSettingsFile::kMaxEntries;

    /** A key's text as the document holds it: the single-line text of the entry's first child
        when it has one (as the framework reads it), else its "val". */
    juce::String valueOfEntry (const juce::XmlElement& entry)
    {
        if (const auto* child = entry.getFirstChildElement())
            return KvXml::toSingleLineText (*child);

        return entry.getStringAttribute (kValueAttribute);
    }

    /** The same, also telling, from the same walk, whether the child reads back from that text as
        it is (KvXml::readsBackUnchanged). */
    juce::String valueOfEntry (const juce::XmlElement& entry, bool& readsBack, const KvXml::Limits& limits)
    {
        readsBack = false;

        if (const auto* child = entry.getFirstChildElement())
            return KvXml::toSingleLineText (*child, readsBack, limits);

        return entry.getStringAttribute (kValueAttribute);
    }

    /** Adds the entry of one key, with the value's text read as XML when it is. */
    void addEntry (juce::XmlElement& document, const juce::String& key, const juce::String& value,
                   const KvXml::Limits& limits)
    {
        auto* entry = document.createNewChildElement (kEntryTag);
        entry->setAttribute (kNameAttribute, KvXml::withOnlyXmlCharacters (key));

        // The element comes from KvXml, so it holds only characters the file can carry.
        if (auto element = KvXml::parse (value, limits).element)
            entry->addChildElement (element.release());
        else
            entry->setAttribute (kValueAttribute, KvXml::withOnlyXmlCharacters (value));
    }

    /** Whether the reader, with these limits, takes a document of this shape: its depth, elements,
        attributes, texts and names, and its number of keys. (Its size in bytes is measured as it
        is written.) Counts as the reader would or more, never less: blank texts, which the reader
        drops, are counted too. */
    class ShapeCheck
    {
    public:
        explicit ShapeCheck (const KvXml::Limits& limits) : limits_ (limits) {}

        juce::Result check (const juce::XmlElement& document)
        {
            if (document.getNumChildElements() > kMaxEntries)
                return juce::Result::fail ("it would hold more than " + juce::String (kMaxEntries) + " values");

            if (! element (document, 1))
                return juce::Result::fail (reason_);

            return juce::Result::ok();
        }

    private:
        bool element (const juce::XmlElement& e, int depth)
        {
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
                if (child->isTextElement() ? ! node (1) : ! element (*child, depth + 1))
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

    /** The document a save writes, in which kept elements stand for their values' texts. They are
        only lent to it and taken out again before it goes, whatever happens in between. */
    class LendingDocument
    {
    public:
        explicit LendingDocument (int numValues)     { borrowers_.reserve (static_cast<size_t> (numValues)); }

        ~LendingDocument()
        {
            for (auto* entry : borrowers_)
                entry->removeChildElement (entry->getFirstChildElement(), false);
        }

        /** `kept` null: the value's own text is read. */
        void add (const juce::String& key, const juce::String& value, juce::XmlElement* kept, const KvXml::Limits& limits)
        {
            if (kept == nullptr)
            {
                addEntry (document, key, value, limits);
                return;
            }

            auto* entry = document.createNewChildElement (kEntryTag);
            entry->setAttribute (kNameAttribute, KvXml::withOnlyXmlCharacters (key));
            borrowers_.push_back (entry);
            entry->addChildElement (kept);
        }

        juce::XmlElement document { kDocumentTag };

    private:
        std::vector<juce::XmlElement*> borrowers_;

        JUCE_DECLARE_NON_COPYABLE (LendingDocument)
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
}

//==============================================================================
KvSettingsFile::KvSettingsFile (const juce::File& file, const Options& options, const KvXml::Limits& limits)
    : juce::PropertySet (options.ignoreCaseOfKeyNames), file_ (file), options_ (options), limits_ (limits)
{
    // The inter-process lock of the framework's class is not carried over; nothing asks for it.
    jassert (options_.processLock == nullptr);

    if (file_.exists())
        loadResult_ = load();
}

juce::Result KvSettingsFile::load()
{
    const auto parsed = KvXml::parse (file_, limits_);

    // KvXml names the file in its own reasons.
    if (parsed.result.failed())
        return parsed.result;

    // A copy of the empty values, which compares keys as they do.
    auto read = getAllProperties();
    std::map<juce::String, KeptElement> kept;

    const auto result = forEachEntry (parsed, [&] (const juce::String& name, juce::XmlElement& entry)
    {
        bool readsBack = false;
        const auto text = valueOfEntry (entry, readsBack, limits_);
        read.set (name, text);

        // The element the text stands for is already here: the value need never be read again.
        if (readsBack)
        {
            auto* element = entry.getFirstChildElement();
            entry.removeChildElement (element, false);
            kept[keptKey (name)] = { text, std::shared_ptr<juce::XmlElement> (element) };
        }
        else
        {
            kept.erase (keptKey (name));
        }
    });

    if (result.failed())
        return juce::Result::fail (file_.getFullPathName() + ": " + result.getErrorMessage());

    // Each kept text as the very string its key holds, which save() recognises at once.
    for (auto& [key, element] : kept)
        element.text = read[key];

    getAllProperties() = read;
    kept_ = std::move (kept);
    return result;
}

KvSettingsFile::KvSettingsFile (const Options& options)
    : KvSettingsFile (options.getDefaultFile(), options)
{
}

KvSettingsFile::~KvSettingsFile()
{
    saveIfNeeded();
}

bool KvSettingsFile::save()
{
    const juce::ScopedLock sl (getLock());
    stopTimer();

    if (options_.doNotSave)
        return false;

    // Reading a large list's text again would cost more than the rest of the save together.
    const auto& values = getAllProperties();
    LendingDocument lending (values.size());
    std::map<juce::String, KeptElement> stillKept;

    for (int i = 0; i < values.size(); ++i)
    {
        const auto& key = values.getAllKeys()[i];
        const auto& value = values.getAllValues()[i];
        juce::XmlElement* element = nullptr;

        if (auto kept = kept_.find (keptKey (key)); kept != kept_.end()
            && (kept->second.text.getCharPointer() == value.getCharPointer() || kept->second.text == value))
        {
            element = kept->second.element.get();
            stillKept.insert (kept_.extract (kept));
        }

        lending.add (key, value, element, limits_);
    }

    // What no key holds any more goes.
    kept_ = std::move (stillKept);

    // A file the reader refuses would be taken for a damaged one at the next start, and set aside
    // with everything in it: the previous file stays instead.
    auto readable = ShapeCheck (limits_).check (lending.document);
    const auto maxBytes = static_cast<juce::int64> (limits_.maxBytes);

    const auto written = readable.failed() ? juce::Result::fail ("could not save " + file_.getFullPathName())
                                           : KvSafeFileWriter::write (file_, [&] (juce::OutputStream& out)
    {
        lending.document.writeTo (out);

        if (out.getPosition() <= maxBytes)
            return true;

        readable = juce::Result::fail ("it would be larger than " + juce::File::descriptionOfSizeInBytes (maxBytes));
        return false;
    });

    // Still to be saved: the next change or the close tries again.
    if (written.failed())
    {
        const auto why = written.getErrorMessage()
                         + (readable.failed() ? "; not written, as the program could not read it back: " + readable.getErrorMessage()
                                              : juce::String());
        KvLogger::writeToLog ("KvSettingsFile::save() " + why);
        KvFindings::reportSaveFailed (file_, "Your settings were not saved (" + why
                                             + "). The program tries again at the next change and when it closes.");
        return false;
    }

    KvFindings::reportSaveSucceeded (file_);
    needsWriting_ = false;
    return true;
}

bool KvSettingsFile::saveIfNeeded()
{
    const juce::ScopedLock sl (getLock());
    return ! needsWriting_ || save();
}

bool KvSettingsFile::needsToBeSaved() const
{
    const juce::ScopedLock sl (getLock());
    return needsWriting_;
}

void KvSettingsFile::setNeedsToBeSaved (bool needsToBeSaved)
{
    const juce::ScopedLock sl (getLock());
    needsWriting_ = needsToBeSaved;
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
    juce::String text;

    {
        const juce::ScopedLock sl (getLock());
        text = getValue (keyName);

        // Kept for the text the key holds now, not for one it held before.
        if (const auto kept = kept_.find (keptKey (keyName)); kept != kept_.end()
            && (kept->second.text.getCharPointer() == text.getCharPointer() || kept->second.text == text))
            return kept->second.element;
    }

    return KvXml::parse (text, limits_).element;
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

    // Judged without the limits: an element beyond them is kept all the same, so that the save
    // finds it too large and writes nothing, rather than writing its text as a plain value that
    // would no longer read as XML.
    constexpr auto most = std::numeric_limits<int>::max();
    constexpr KvXml::Limits unbounded { .maxBytes = std::numeric_limits<size_t>::max(), .maxDepth = most, .maxNodes = most,
                                        .maxAttributesPerElement = most, .maxDistinctNames = most };
    bool readsBack = false;
    const auto text = KvXml::toSingleLineText (*xml, readsBack, unbounded);
    const auto key = keptKey (keyName);

    if (! readsBack)
        xml.reset();

    const juce::ScopedLock sl (getLock());

    // Kept first: setting the value may save at once.
    if (xml != nullptr)
        kept_[key] = { text, std::move (xml) };
    else
        kept_.erase (key);

    juce::PropertySet::setValue (keyName, text);

    // The string the key holds, which is the old one when the text did not change.
    if (auto kept = kept_.find (key); kept != kept_.end())
        kept->second.text = getValue (keyName);
}

juce::String KvSettingsFile::keptKey (juce::StringRef keyName) const
{
    return options_.ignoreCaseOfKeyNames ? juce::String (keyName).toLowerCase() : juce::String (keyName);
}

void KvSettingsFile::propertyChanged()
{
    sendChangeMessage();
    needsWriting_ = true;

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
        addEntry (*document, values.getAllKeys()[i], values.getAllValues()[i], kLimits);

    return document;
}

#include "settings/KvSettingsFile.h"

#include <vector>

#include "base/KvLogger.h"
#include "base/KvSafeFileWriter.h"
#include "base/KvXml.h"

namespace
{
    constexpr const char* kDocumentTag = "PROPERTIES";
    constexpr const char* kEntryTag = "VALUE";
    constexpr const char* kNameAttribute = "name";
    constexpr const char* kValueAttribute = "val";

    // Far beyond the few dozen keys the program stores; keeps a hostile file from making the key
    // lookups, which search the whole list, take minutes.
    constexpr int kMaxEntries = 1000;

    /** A key's text as the document holds it: the single-line text of the entry's first child
        when it has one (as the framework reads it), else its "val". */
    juce::String valueOfEntry (const juce::XmlElement& entry)
    {
        if (const auto* child = entry.getFirstChildElement())
            return KvXml::toSingleLineText (*child);

        return entry.getStringAttribute (kValueAttribute);
    }

    /** Adds the entry of one key, with the value's text read as XML when it is. */
    void addEntry (juce::XmlElement& document, const juce::String& key, const juce::String& value)
    {
        auto* entry = document.createNewChildElement (kEntryTag);
        entry->setAttribute (kNameAttribute, KvXml::withOnlyXmlCharacters (key));

        // The element comes from KvXml, so it holds only characters the file can carry.
        if (auto element = KvXml::parse (value).element)
            entry->addChildElement (element.release());
        else
            entry->setAttribute (kValueAttribute, KvXml::withOnlyXmlCharacters (value));
    }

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
        void add (const juce::String& key, const juce::String& value, juce::XmlElement* kept)
        {
            if (kept == nullptr)
            {
                addEntry (document, key, value);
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

    juce::Result valuesOfDocument (KvXml::Parsed parsed, juce::StringPairArray& values)
    {
        if (parsed.result.failed())
            return parsed.result;

        // Tags compared without regard to case, as the framework's reader does.
        if (! parsed.element->getTagName().equalsIgnoreCase (kDocumentTag))
            return juce::Result::fail ("the document is no settings file (its root is <"
                                       + parsed.element->getTagName() + ">)");

        int entries = 0;

        for (const auto* entry : parsed.element->getChildIterator())
        {
            if (! entry->getTagName().equalsIgnoreCase (kEntryTag))
                continue;

            if (++entries > kMaxEntries)
                return juce::Result::fail ("the document holds more than " + juce::String (kMaxEntries) + " values");

            if (const auto name = entry->getStringAttribute (kNameAttribute); name.isNotEmpty())
                values.set (name, valueOfEntry (*entry));
        }

        return juce::Result::ok();
    }
}

//==============================================================================
KvSettingsFile::KvSettingsFile (const juce::File& file, const Options& options)
    : juce::PropertySet (options.ignoreCaseOfKeyNames), file_ (file), options_ (options)
{
    // The inter-process lock of the framework's class is not carried over; nothing asks for it.
    jassert (options_.processLock == nullptr);

    if (file_.exists())
        loadResult_ = readFile (file_, getAllProperties());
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

        lending.add (key, value, element);
    }

    // What no key holds any more goes.
    kept_ = std::move (stillKept);

    const auto written = KvSafeFileWriter::write (file_, [&lending] (juce::OutputStream& out)
    {
        lending.document.writeTo (out);
        return true;
    });

    // Still to be saved: the next change or the close tries again.
    if (written.failed())
    {
        KvLogger::writeToLog ("KvSettingsFile::save() " + written.getErrorMessage());
        return false;
    }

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
    return KvXml::parse (getValue (keyName)).element;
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

    bool readsBack = false;
    const auto text = KvXml::toSingleLineText (*xml, readsBack);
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

juce::Result KvSettingsFile::readFile (const juce::File& file, juce::StringPairArray& values)
{
    auto parsed = KvXml::parse (file);

    // KvXml names the file in its own reasons.
    if (parsed.result.failed())
        return parsed.result;

    auto read = values;
    const auto result = valuesOfDocument (std::move (parsed), read);

    if (result.failed())
        return juce::Result::fail (file.getFullPathName() + ": " + result.getErrorMessage());

    values = read;
    return result;
}

std::unique_ptr<juce::XmlElement> KvSettingsFile::createDocument (const juce::StringPairArray& values)
{
    auto document = std::make_unique<juce::XmlElement> (kDocumentTag);

    for (int i = 0; i < values.size(); ++i)
        addEntry (*document, values.getAllKeys()[i], values.getAllValues()[i]);

    return document;
}

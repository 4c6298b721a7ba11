#include "model/KvSettingsFile.h"

#include "link/KvLogger.h"
#include "model/KvSafeFileWriter.h"
#include "model/KvXml.h"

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

    const auto document = createDocument (getAllProperties());
    const auto written = KvSafeFileWriter::write (file_, [&document] (juce::OutputStream& out)
    {
        document->writeTo (out);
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
    juce::PropertySet::setValue (keyName, xml != nullptr ? KvXml::toSingleLineText (*xml) : juce::String());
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
    {
        auto* entry = document->createNewChildElement (kEntryTag);
        entry->setAttribute (kNameAttribute, KvXml::withOnlyXmlCharacters (values.getAllKeys()[i]));

        // The element comes from KvXml, so it holds only characters the file can carry.
        if (auto element = KvXml::parse (values.getAllValues()[i]).element)
            entry->addChildElement (element.release());
        else
            entry->setAttribute (kValueAttribute, KvXml::withOnlyXmlCharacters (values.getAllValues()[i]));
    }

    return document;
}

#pragma once

#include <map>
#include <memory>

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include "base/KvXml.h"

/** A settings file in the framework's XML properties form: root "PROPERTIES", one "VALUE" element
    per key with the attributes "name" and "val", or the key's XML value as the element's child.

    It stands in for juce::PropertiesFile, with the same options, delayed save and change messages,
    because that class reads its file and the XML values in it with JUCE's own reader, which is
    not safe on a file from outside. This one reads through KvXml, and writes only XML it can read
    back: a save whose document the reader would refuse (kLimits) writes nothing and reports why.
    Only the XML form is read and written; `options.processLock` is not supported.

    The XML values read from the file are kept as elements beside their texts, so that neither a
    save nor a reader of a large value (getXmlElement) has to read the text again.

    Keys may be read and written from any thread (the set locks itself, see KvLockOrder.h); build,
    save on a timer and destroy it on the message thread.
*/
class KvSettingsFile : public juce::PropertySet,
                       public juce::ChangeBroadcaster,
                       private juce::Timer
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
        what a save writes; tests use smaller ones). */
    KvSettingsFile (const juce::File& file, const Options& options, const KvXml::Limits& limits = kLimits);

    /** Opens `options.getDefaultFile()`. */
    explicit KvSettingsFile (const Options& options);

    /** Writes pending changes first. */
    ~KvSettingsFile() override;

    /** Whether the file was missing or read as settings; false when it is there but damaged. */
    bool isValidFile() const noexcept                   { return loadResult_.wasOk(); }

    /** Why the file could not be read. */
    const juce::Result& getLoadResult() const noexcept  { return loadResult_; }

    const juce::File& getFile() const noexcept          { return file_; }
    const Options& getOptions() const noexcept          { return options_; }

    /** Writes the file now (unless the options forbid saving), through a temporary file that then
        replaces it (KvSafeFileWriter), so that a crash mid-save leaves the previous file. A write
        that fails is logged, returns false and leaves the changes unsaved; so is a document beyond
        the limits the file is read with, which is not written at all: the previous file stays one
        the program reads. */
    bool save();

    /** Writes the file when it has unsaved changes. True when nothing was left unsaved. */
    bool saveIfNeeded();

    bool needsToBeSaved() const;
    void setNeedsToBeSaved (bool needsToBeSaved);

    /** The key's value read as XML through KvXml: null when the key is missing or its text is no
        XML, or no XML that KvXml accepts. */
    std::unique_ptr<juce::XmlElement> getXmlValue (juce::StringRef keyName) const;

    /** The same, shared and not to be changed: the element kept for the key's text (read from the
        file or stored by setValue) when there is one, else the text read now. Costs nothing for a
        kept value, however large. */
    std::shared_ptr<const juce::XmlElement> getXmlElement (juce::StringRef keyName) const;

    /** Stores the element as its single-line XML text (null removes nothing and stores ""). A
        copy of the element is kept while the key holds that text, so that saving writes it as it
        is instead of reading the text again (unless the text would not read back as that very
        element: KvXml::readsBackUnchanged). */
    using juce::PropertySet::setValue;
    void setValue (juce::StringRef keyName, const juce::XmlElement* xml);

    /** The same, keeping the element itself rather than a copy. It must not change any more; while
        a save runs it is lent to the document written, its own children untouched. */
    void setValue (juce::StringRef keyName, std::shared_ptr<juce::XmlElement> xml);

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

protected:
    void propertyChanged() override;

private:
    /** An element kept for a key's XML value, with the text (the very string the key holds) it
        stands for. */
    struct KeptElement
    {
        juce::String text;
        std::shared_ptr<juce::XmlElement> element;
    };

    void timerCallback() override;

    /** Reads the file into the values, keeping the XML values' elements. */
    juce::Result load();

    /** The kept elements' key for a key name: lower case when key names ignore case. */
    juce::String keptKey (juce::StringRef keyName) const;

    juce::File file_;
    Options options_;
    KvXml::Limits limits_;
    juce::Result loadResult_ = juce::Result::ok();
    bool needsWriting_ = false;
    std::map<juce::String, KeptElement> kept_;      // under the set's lock

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KvSettingsFile)
};

// Fuzz targets of the readers of outside XML: the entry point itself, the settings file and the
// stored global settings.

#include "FuzzTargets.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "audio/PatchMixer.h"
#include "base/KvXml.h"
#include "base/MemoryBlockBytes.h"
#include "device/GlobalSettings.h"
#include "library/PatchLibraryFile.h"
#include "link/KvContext.h"
#include "patch/Patch.h"
#include "settings/AppSettings.h"
#include "settings/KvSettingsFile.h"

namespace
{
    /** Writes the element on one line, reads that and writes it again: from then on the text
        must not change (the first round may still merge texts and drop blank ones). */
    juce::String stableSingleLineText (const juce::XmlElement& element)
    {
        const auto first = KvXml::toSingleLineText (element);
        const auto reread = KvXml::parse (first);
        KV_FUZZ_CHECK (reread.element != nullptr, "a tree written on one line reads back");

        const auto second = KvXml::toSingleLineText (*reread.element);
        const auto again = KvXml::parse (second);
        KV_FUZZ_CHECK (again.element != nullptr, "a tree written on one line reads back");
        KV_FUZZ_CHECK (KvXml::toSingleLineText (*again.element) == second, "a written tree reads back the same");
        return second;
    }

    /** The document save() writes for the values, as the bytes of the file. */
    juce::MemoryBlock savedForm (const juce::StringPairArray& values)
    {
        juce::MemoryOutputStream out;
        KvSettingsFile::createDocument (values)->writeTo (out);
        return out.getMemoryBlock();
    }

    juce::StringPairArray readBack (const juce::MemoryBlock& saved)
    {
        juce::StringPairArray values;
        const auto result = KvSettingsFile::parseDocument (saved.getData(), saved.getSize(), values);
        KV_FUZZ_CHECK (result.wasOk(), "a saved settings document reads back");
        return values;
    }

    /** The context as far as the global settings reach it when they load: the settings store. */
    class SettingsOnlyContext : public KvContext
    {
    public:
        explicit SettingsOnlyContext (AppSettings* settings) : settings_ (settings) {}

        void processKvCommand (juce::String, juce::String) override             {}
        AppSettings* getAppSettings() override                                  { return settings_; }
        FirmwareComm* getFirmwareComm() override                                { return nullptr; }
        FootSwitchChannel* getFootSwitchChannel() override                      { return nullptr; }
        HardwareSynthChannel* getHardwareSynthChannel() override                { return nullptr; }
        GuitarStatus* getGuitarStatus() override                                { return nullptr; }
        GuitarNavigation* getGuitarNavigation() override                        { return nullptr; }
        PlayModel* getPlayModel() override                                      { return nullptr; }
        KvAudioProcessor* getAudioProcessor() override                          { return nullptr; }
        GlobalSettings* getGlobalModel() override                               { return nullptr; }
        CommandChannel* getCommandChannel() override                            { return nullptr; }
        bool receiverAndControllerBothValidAndReady() override                  { return false; }

    private:
        AppSettings* settings_;
    };

    /** A settings store in a folder of its own, for as long as this object lives. */
    class ScratchSettings
    {
    public:
        ScratchSettings()
        {
            root_.createDirectory();
            AppSettings::overrideRoots ({ root_.getChildFile ("config"), root_.getChildFile ("etc"),
                                          root_.getChildFile ("share") });
            settings_ = AppSettings::getInstance();
        }

        ~ScratchSettings()
        {
            settings_ = nullptr;
            AppSettings::clearRootsOverride();
            root_.deleteRecursively();
        }

        AppSettings& settings()    { return *settings_; }

    private:
        const juce::File root_ { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                     .getChildFile ("kv-fuzz-" + juce::Uuid().toString()) };
        AppSettings::Ptr settings_;

        JUCE_DECLARE_NON_COPYABLE (ScratchSettings)
    };

    const char* const kStoredNames[] = {
        "sensitivityLowE", "sensitivityA", "sensitivityD", "sensitivityG", "sensitivityB", "sensitivityHighE",
        "tuneBase", "bendRange", "expressionController", "handPosition", "enablePatchBendRange",
        "openTuningLowE", "openTuningA", "openTuningD", "openTuningG", "openTuningB", "openTuningHighE",
        "buttonAssignmentUpDown", "buttonAssignmentEnter", "buttonAssignmentExit", "buttonAssignmentUpPlusDown"
    };

    std::vector<int> loadedValues (GlobalSettings& model)
    {
        model.loadSettings();

        std::vector<int> values;

        for (const auto* name : kStoredNames)
        {
            const auto* value = model.getParameter (name);
            KV_FUZZ_CHECK (value != nullptr && value->isValid(), "every stored setting is valid after loading");
            values.push_back (value->getValue());
        }

        // Its text is looked up in a table, which must never be read outside its bounds.
        const auto* expression = model.getParameter ("expressionController");
        KV_FUZZ_CHECK (juce::isPositiveAndBelow (expression->getValue(), static_cast<int> (GlobalSettings::expressionValues.size())),
                       "the expression controller stays inside its table");
        model.getFormatedValue (expression);
        return values;
    }
}

namespace kvfuzz
{
    int xmlDocument (const std::uint8_t* data, std::size_t size)
    {
        const auto parsed = KvXml::parse (data, size);

        if (parsed.element == nullptr)
        {
            KV_FUZZ_CHECK (parsed.result.failed() && parsed.result.getErrorMessage().isNotEmpty(),
                           "a refused document has a reason");
            return 0;
        }

        KV_FUZZ_CHECK (parsed.result.wasOk(), "a read document has no error");
        stableSingleLineText (*parsed.element);

        // A writer may keep such a tree in place of its text only if the text gives it back.
        const auto line = KvXml::toSingleLineText (*parsed.element);

        if (KvXml::readsBackUnchanged (*parsed.element, line))
        {
            const auto back = KvXml::parse (line);
            KV_FUZZ_CHECK (back.element != nullptr && back.element->isEquivalentTo (parsed.element.get(), false),
                           "a tree said to read back unchanged does");
        }

        return 0;
    }

    int settingsFile (const std::uint8_t* data, std::size_t size)
    {
        juce::StringPairArray loaded;

        if (KvSettingsFile::parseDocument (data, size, loaded).failed())
            return 0;

        // Every value as getXmlValue reads it.
        for (const auto& value : loaded.getAllValues())
            if (const auto element = KvXml::parse (value).element)
                stableSingleLineText (*element);

        // Saving may first tidy what a hand-made file held; the saved form is then kept.
        const auto saved = readBack (savedForm (loaded));
        KV_FUZZ_CHECK (saved.size() == loaded.size(), "saving keeps every key");
        KV_FUZZ_CHECK (readBack (savedForm (saved)) == saved, "a saved settings file reads back the same");
        return 0;
    }

    int mixerState (const std::uint8_t* data, std::size_t size)
    {
        if (const auto element = KvXml::parseStateBlock (data, size).element)
            stableSingleLineText (*element);

        // Setting it twice: the first compares it with the empty state, the second with itself.
        const juce::MemoryBlock block (data, size);
        Patch patch;
        patch.setMixerState (&block);
        KV_FUZZ_CHECK (! patch.setMixerState (&block), "the same state again changes nothing");
        KV_FUZZ_CHECK (sameBytes (patch.getMixerState(), block), "the patch keeps the state as it came");

        // The mixer takes it as it takes a patch's state; what it then writes reads back the same.
        PatchMixer mixer;
        mixer.setStateInformation (data, static_cast<int> (std::min<std::size_t> (size, std::numeric_limits<int>::max())));

        for (int index = 0; index < eNumPatchMixerParameters; ++index)
            KV_FUZZ_CHECK (std::isfinite (mixer.getParameter (index)), "every mixer value is a finite number");

        juce::MemoryBlock written;
        mixer.getStateInformation (written);
        PatchMixer again;
        again.setStateInformation (written.getData(), static_cast<int> (written.getSize()));
        juce::MemoryBlock rewritten;
        again.getStateInformation (rewritten);
        KV_FUZZ_CHECK (sameBytes (written, rewritten), "a mixer's own state reads back the same");
        return 0;
    }

    int patchLibraryFile (const std::uint8_t* data, std::size_t size)
    {
        const auto read = PatchLibraryFile::parse (data, size);
        KV_FUZZ_CHECK ((read.patchList == nullptr) == read.verdict.isNotEmpty(), "a file gives either a patch list or a verdict");

        if (read.patchList == nullptr)
            return 0;

        // The first writing may tidy what the file held; from then on it is kept.
        const auto rewritten = [] (const juce::XmlElement& list)
        {
            const auto written = PatchLibraryFile::create (list);
            auto reread = PatchLibraryFile::parse (written.getData(), written.getSize());
            KV_FUZZ_CHECK (reread.patchList != nullptr, "a written library file reads back");
            return std::move (reread.patchList);
        };

        const auto first = rewritten (*read.patchList);
        const auto second = rewritten (*first);
        KV_FUZZ_CHECK (KvXml::toSingleLineText (*first) == KvXml::toSingleLineText (*second),
                       "a written library file reads back the same");
        return 0;
    }

    int patchDocument (const std::uint8_t* data, std::size_t size)
    {
        const auto parsed = KvXml::parse (data, size);

        if (parsed.element == nullptr)
            return 0;

        // Not from the store, and written with the plug-in states inline: no state file is touched.
        Patch patch;
        const auto isPatch = parsed.element->getTagName().equalsIgnoreCase ("patch");
        KV_FUZZ_CHECK (patch.loadFromXml (*parsed.element, false) == isPatch, "exactly a patch element loads");

        if (! isPatch)
            return 0;

        juce::Array<juce::uint8> record;
        patch.getData (record);
        KV_FUZZ_CHECK (std::all_of (record.begin(), record.end(), [] (juce::uint8 b) { return b < 0x80; }),
                       "the hardware record holds only data bytes");

        // The first writing may tidy what the document held; from then on it is kept.
        const auto rewritten = [] (const juce::XmlElement& xml)
        {
            Patch reread;
            KV_FUZZ_CHECK (reread.loadFromXml (xml, false), "a written patch loads");
            return reread.createXml (false, true);
        };

        const auto first = rewritten (*patch.createXml (false, true));
        const auto second = rewritten (*first);
        KV_FUZZ_CHECK (KvXml::toSingleLineText (*first) == KvXml::toSingleLineText (*second),
                       "a written patch reads back the same");
        return 0;
    }

    int globalSettingsValue (const std::uint8_t* data, std::size_t size)
    {
        const auto* text = reinterpret_cast<const char*> (data);

        // A stored value comes out of the settings reader, which only hands out valid text.
        if (size > 1024 * 1024 || ! juce::CharPointer_UTF8::isValidString (text, static_cast<int> (size)))
            return 0;

        ScratchSettings scratch;
        SettingsOnlyContext context (&scratch.settings());
        scratch.settings().appProperties->getUserSettings()->setValue ("globalSettings",
                                                                       juce::String::fromUTF8 (text, static_cast<int> (size)));

        GlobalSettings first (&context);
        const auto values = loadedValues (first);

        // What loading left (the defaults, or the values as stored) survives a save and a reload.
        first.saveSettings();
        GlobalSettings next (&context);
        KV_FUZZ_CHECK (loadedValues (next) == values, "saving and loading again keeps every value");
        return 0;
    }
}

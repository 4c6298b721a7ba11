/*
 * Runs AppSettings against a settings folder of its own and checks what it keeps about plug-ins: a
 * list of instruments, a list of the others, and a blacklist for each. A test writes files first,
 * starts the settings, changes something through them and reads the files back; a stop and another
 * start stand for the next run of the program. Blacklist entries meet at a start from three
 * places: the stored lists, the crash list and the file of loads under way. An entry left in that
 * last file means a load that did not return, which gives away a plug-in that killed the program.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <thread>

#include <juce_audio_processors/juce_audio_processors.h>

#include "audio/InternalPluginFormat.h"
#include "base/KvFindings.h"
#include "base/KvSafeFileWriter.h"
#include "base/KvXml.h"
#include "settings/AppSettings.h"
#include "support/FileWriteCounter.h"
#include "support/KnownPlugins.h"
#include "support/StringArrayPrinter.h"
#include "support/TemporarySettings.h"

namespace
{
    // Debian's LADSPA examples (ladspa-sdk) are real plug-in files; the other paths are invented.
    const juce::String kAmp ("/usr/lib/ladspa/amp.so");
    const juce::String kDelay ("/usr/lib/ladspa/delay.so");
    const juce::String kGone ("/nonexistent/plugins/gone.so");

    // The instrument flag decides which list is searched when the description has no file of its
    // own, and whose blacklist is checked for it.
    juce::PluginDescription describe (const juce::String& name, const juce::String& file, bool instrument,
                                      const juce::String& format = "LADSPA", int uid = 0)
    {
        juce::PluginDescription d;
        d.name = name;
        d.pluginFormatName = format;
        d.category = "Effect";
        d.fileOrIdentifier = file;
        d.isInstrument = instrument;
        d.uniqueId = uid;
        return d;
    }

    /** A known-plug-in list as the settings store keeps it. */
    juce::String listXml (std::initializer_list<juce::PluginDescription> descriptions,
                          std::initializer_list<const char*> blacklist = {})
    {
        juce::KnownPluginList list;

        for (const auto& d : descriptions)
            list.addType (d);

        for (const auto* entry : blacklist)
            list.addToBlacklist (entry);

        // One line and no header: a test compares this text with the stored value to see that
        // nothing was written in its place.
        return list.createXml()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
    }

    juce::StringArray namesIn (const juce::KnownPluginList& list)
    {
        juce::StringArray names;

        for (const auto& d : list.getTypes())
            names.add (d.name);

        return names;
    }

    /** The blacklist a stored list value holds. */
    juce::StringArray blacklistOf (const juce::String& storedList)
    {
        // A value that gives no element leaves this list empty, so an absent key and a stored list
        // without blacklist entries look the same to the caller.
        juce::KnownPluginList list;

        if (const auto xml = KvXml::parse (storedList).element)
            list.recreateFromXml (*xml);

        return list.getBlacklistedFiles();
    }
}

// Files are written while the settings are stopped, since a running store works from the values it
// has in memory, and are read back once its writes are done. Several starts in one test share the
// same folder.
class PluginRegistryTest : public ::testing::Test
{
protected:
    /** Writes the user settings file before the store starts. */
    void writeUserSettings (std::initializer_list<std::pair<const char*, juce::String>> values)
    {
        juce::PropertiesFile::Options options;
        // A negative time turns off the timed save; the values reach the disk through save()
        // below.
        options.millisecondsBeforeSaving = -1;
        // The file object first reads what is there, so keys not named by the caller keep their
        // values from an earlier run.
        juce::PropertiesFile file (AppSettings::getUserSettingsOptions().getDefaultFile(), options);

        for (const auto& [key, value] : values)
            file.setValue (key, value);

        // An ASSERT in a helper ends the helper, not the test that called it: the failure is
        // reported and the test goes on.
        ASSERT_TRUE (file.save());
    }

    void writeCrashedList (const juce::String& text)
    {
        ASSERT_TRUE (settings_.userFolder().createDirectory());
        ASSERT_TRUE (settings_.userFolder().getChildFile ("RecentlyCrashedPluginsList").replaceWithText (text));
    }

    /** A key's value as the file on disk holds it now. */
    static juce::String savedValue (const juce::String& key)
    {
        // Saved on the settings' own thread.
        if (auto* settings = AppSettings::getInstanceWithoutCreating())
            settings->appProperties->getUserSettings()->waitForWrites();

        // Read from the file rather than from the running store, so a value changed in memory but
        // not written shows up as a difference. An absent key gives an empty string.
        juce::StringPairArray values;
        EXPECT_TRUE (KvSettingsFile::readFile (AppSettings::getUserSettingsOptions().getDefaultFile(), values).wasOk());
        return values[key];
    }

    // decltype (auto) keeps the reference that * gives. The settings must have been started, or
    // the instance is null.
    decltype (auto) user() { return *AppSettings::getInstanceWithoutCreating()->appProperties->getUserSettings(); }

    /** The entries of the loads under way, as their file holds them; none without the file. */
    juce::StringArray loadingEntries() const
    {
        const auto file = settings_.userFolder().getChildFile (AppSettings::kLoadingPluginsFileName);
        return file.existsAsFile() ? AppSettings::parseCrashedPluginEntries (file.loadFileAsString()) : juce::StringArray();
    }

    kvtest::TemporarySettings settings_;
};

//==============================================================================
TEST_F (PluginRegistryTest, FormatsAreThoseOfThisPlatformAndTheBuiltInOnes)
{
    auto& settings = settings_.start();

    juce::StringArray names;

    for (auto* format : settings.formatManager.getFormats())
        names.add (format->getName());

    EXPECT_EQ (names, juce::StringArray ({ "VST3", "LV2", "LADSPA", "Internal" }));
}

TEST_F (PluginRegistryTest, StartUpLoadsSortsAndKeepsListsThatNeedNoChange)
{
    const auto instruments = listXml ({ describe ("Zither", kDelay, true), describe ("Amp", kAmp, true) });
    writeUserSettings ({ { "pluginList64", instruments } });

    auto& settings = settings_.start();

    // The list is sorted in memory, but that alone must not cause a write: the stored text keeps
    // the order it was given in.
    EXPECT_EQ (namesIn (settings.pluginList), juce::StringArray ({ "Amp", "Zither" }));
    EXPECT_EQ (settings.pluginVGRList.getNumTypes(), 0);
    EXPECT_EQ (user().getValue ("pluginList64"), instruments) << "nothing changed, so nothing is stored";
    EXPECT_FALSE (user().containsKey ("pluginVGRList_64"));
}

TEST_F (PluginRegistryTest, CrashedEntriesAreBlacklistedInBothListsAndTheirPluginsDropped)
{
    // Amp is in both lists and the second has a blacklist entry already, so the start must drop
    // Amp twice and add to the old entries rather than replace them.
    writeUserSettings ({ { "pluginList64", listXml ({ describe ("Amp", kAmp, true), describe ("Delay", kDelay, true) }) },
                         { "pluginVGRList_64", listXml ({ describe ("Amp", kAmp, false) }, { "/old/entry.so" }) } });

    // Blank lines (spaces, tab to carriage return) are ignored; other lines stand as they are.
    writeCrashedList ("\n" + kAmp + "\n \t\v\f\r\n  /spaced.so \n" + kAmp + "\n");

    // Nothing but the line break is cut off: "b \r\n" gives "b " with its space, while the line of
    // spaces, tab, vertical tab and form feed is left out.
    EXPECT_EQ (AppSettings::parseCrashedPluginEntries ("a\n \t\v\f\n\nb \r\n c\n"),
               juce::StringArray ({ "a", "b ", " c" }));

    auto& settings = settings_.start();

    EXPECT_EQ (namesIn (settings.pluginList), juce::StringArray ({ "Delay" }));
    EXPECT_EQ (settings.pluginVGRList.getNumTypes(), 0);
    // kAmp stands twice in the crash list and once here.
    EXPECT_EQ (settings.pluginList.getBlacklistedFiles(), juce::StringArray (kAmp, "  /spaced.so "));
    EXPECT_EQ (settings.pluginVGRList.getBlacklistedFiles(), juce::StringArray ("/old/entry.so", kAmp, "  /spaced.so "));
    EXPECT_TRUE (settings.isPluginFileBlacklisted (describe ("Amp", kAmp, true)));
    EXPECT_TRUE (settings.isPluginFileBlacklisted (describe ("Amp", kAmp, false)));

    EXPECT_EQ (blacklistOf (savedValue ("pluginList64")), settings.pluginList.getBlacklistedFiles());
    EXPECT_EQ (blacklistOf (savedValue ("pluginVGRList_64")), settings.pluginVGRList.getBlacklistedFiles());
}

TEST_F (PluginRegistryTest, WithCrashedEntriesBothListsAreStoredAtEveryStart)
{
    writeCrashedList ("/crashed/once.so\n");
    settings_.start();
    settings_.stop();

    // The stored lists are changed behind the program's back; the next start stores its own again.
    writeUserSettings ({ { "pluginList64", "<KNOWNPLUGINS/>" }, { "pluginVGRList_64", "<KNOWNPLUGINS/>" } });
    // Both stored lists were just emptied, so the entry has to come back from the crash list,
    // which the first start must have left in place.
    settings_.start();

    EXPECT_EQ (blacklistOf (savedValue ("pluginList64")), juce::StringArray ({ "/crashed/once.so" }));
    EXPECT_EQ (blacklistOf (savedValue ("pluginVGRList_64")), juce::StringArray ({ "/crashed/once.so" }));
}

TEST_F (PluginRegistryTest, AStoredBlacklistEntryDropsItsPluginAtStart)
{
    writeUserSettings ({ { "pluginVGRList_64", listXml ({ describe ("Amp", kAmp, false), describe ("Delay", kDelay, false) },
                                                        { "/usr/lib/ladspa/delay.so" }) } });

    auto& settings = settings_.start();

    EXPECT_EQ (namesIn (settings.pluginVGRList), juce::StringArray ({ "Amp" }));
    // Two plug-ins and one entry were stored, three children in all; the start wrote the list
    // again without Delay, which leaves two.
    EXPECT_EQ (KvXml::parse (savedValue ("pluginVGRList_64")).element->getNumChildElements(), 2) << "one plug-in, one entry";
}

//==============================================================================
TEST_F (PluginRegistryTest, ExistenceIsAnsweredByTheFormatOfTheDescription)
{
    writeUserSettings ({ { "pluginList64", listXml ({ describe ("Amp", kAmp, true), describe ("Gone", kGone, true) }) } });
    auto& settings = settings_.start();

    struct Case
    {
        const char* what;
        juce::PluginDescription description;
        bool exists;
    };

    // A description with a file is answered by the format it names, so a format that is lacking
    // gives false even for a file that is there. Without a file, the list chosen by the instrument
    // flag is searched for a similar entry, and that entry's file decides: Amp as an instrument
    // leads to amp.so and true, Amp as anything else finds nothing and gives false. The built-in
    // plug-in exists with neither a file nor an entry.
    const Case cases[] {
        { "a file that is there", describe ("x", kAmp, false), true },
        { "a file that is not", describe ("x", kGone, false), false },
        { "a relative path", describe ("x", "amp.so", false), false },
        { "a VST3 bundle that is not there", describe ("x", "/nonexistent/x.vst3", false, "VST3"), false },
        { "an LV2 plug-in nobody installed", describe ("x", "urn:nobody:none", false, "LV2"), false },
        { "a format this platform lacks", describe ("x", kAmp, false, "AudioUnit"), false },
        { "a plug-in of the other platform's format", describe ("x", kAmp, false, "VST"), false },
        { "a built-in plug-in without file", describe ("Hardware Synth Plugin", {}, true, "Internal"), true },
        { "no file, a similar instrument that is there", describe ("Amp", {}, true), true },
        { "no file, a similar instrument that is gone", describe ("Gone", {}, true), false },
        { "no file, similar only to an entry of the other list", describe ("Amp", {}, false), false },
        { "no file and nothing similar", describe ("Other", {}, true), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (settings.doesPluginStillExist (c.description), c.exists) << c.what;
}

TEST_F (PluginRegistryTest, ADescriptionResolvesToItsOwnFileOrThatOfTheFirstSimilarEntry)
{
    // Each list holds an Amp with another file, so the answer shows which list was searched. The
    // uid 7 lets an entry be found under a name it does not have.
    writeUserSettings ({ { "pluginList64", listXml ({ describe ("Amp", kAmp, true, "LADSPA", 7),
                                                      describe ("play_VST_x64", "/old/play.so", true) }) },
                         { "pluginVGRList_64", listXml ({ describe ("Amp", kDelay, false) }) } });
    auto& settings = settings_.start();

    EXPECT_EQ (settings.resolvePluginFileOrIdentifier (describe ("Amp", "/own.so", true)), "/own.so");
    EXPECT_EQ (settings.resolvePluginFileOrIdentifier (describe ("Amp", {}, true)), kAmp);
    EXPECT_EQ (settings.resolvePluginFileOrIdentifier (describe ("Amp", {}, false)), kDelay) << "routed by the instrument flag";
    EXPECT_EQ (settings.resolvePluginFileOrIdentifier (describe ("Renamed", {}, true, "LADSPA", 7)), kAmp) << "same uid";
    // Another format rules an entry out however well the name fits, and no match gives an empty
    // string.
    EXPECT_EQ (settings.resolvePluginFileOrIdentifier (describe ("Amp", {}, true, "VST3")), "") << "other format";

    // The known entry is the first argument of the similarity test: an entry under the older
    // name answers for "Play".
    EXPECT_EQ (settings.resolvePluginFileOrIdentifier (describe ("Play", {}, true)), "/old/play.so");
}

//==============================================================================
TEST_F (PluginRegistryTest, BlacklistingGoesToTheListThatKnowsTheFileOrToBoth)
{
    writeUserSettings ({ { "pluginList64", listXml ({ describe ("Amp", kAmp, true) }) },
                         { "pluginVGRList_64", listXml ({ describe ("Delay", kDelay, false) }) } });
    auto& settings = settings_.start();

    struct Case
    {
        const char* file;
        bool inInstruments, inOthers;
    };

    // Amp is known to the first list and Delay to the second, so each goes to one blacklist; the
    // unknown file goes to both, as neither list tells where it belongs.
    for (const auto& c : { Case { "/usr/lib/ladspa/amp.so", true, false },
                           Case { "/usr/lib/ladspa/delay.so", false, true },
                           Case { "/unknown/plugin.so", true, true } })
    {
        SCOPED_TRACE (c.file);

        EXPECT_TRUE (settings.addToOrRemoveFromBlacklist (true, c.file));

        EXPECT_EQ (settings.pluginList.getBlacklistedFiles().indexOf (c.file) >= 0, c.inInstruments);
        EXPECT_EQ (settings.pluginVGRList.getBlacklistedFiles().indexOf (c.file) >= 0, c.inOthers);
        // The sum catches any further entry the two checks above would miss: it is 1 for a known
        // file and 2 for the unknown one.
        EXPECT_EQ (settings.pluginList.getBlacklistedFiles().size() + settings.pluginVGRList.getBlacklistedFiles().size(),
                   (c.inInstruments ? 1 : 0) + (c.inOthers ? 1 : 0));

        // On the disk in the loads' file; the stored lists, which come and go with no load, stay.
        EXPECT_EQ (loadingEntries(), juce::StringArray (c.file));
        EXPECT_TRUE (blacklistOf (savedValue ("pluginList64")).isEmpty());
        EXPECT_TRUE (blacklistOf (savedValue ("pluginVGRList_64")).isEmpty());

        EXPECT_TRUE (settings.addToOrRemoveFromBlacklist (false, c.file));
        EXPECT_TRUE (settings.pluginList.getBlacklistedFiles().isEmpty());
        EXPECT_TRUE (settings.pluginVGRList.getBlacklistedFiles().isEmpty());
        EXPECT_TRUE (loadingEntries().isEmpty());
    }

    // An entry the stored lists hold is taken off them too.
    settings_.stop();
    writeUserSettings ({ { "pluginList64", listXml ({ describe ("Amp", kAmp, true) }, { "/stored/one.so" }) },
                         { "pluginVGRList_64", listXml ({}, { "/stored/one.so" }) } });
    auto& next = settings_.start();
    // The settings file holds this entry already, so it would outlast a crash without being
    // written to the loads' file.
    EXPECT_TRUE (next.addToOrRemoveFromBlacklist (true, "/stored/one.so"));
    EXPECT_TRUE (loadingEntries().isEmpty()) << "on the disk already";
    EXPECT_TRUE (next.addToOrRemoveFromBlacklist (false, "/stored/one.so"));
    EXPECT_TRUE (blacklistOf (savedValue ("pluginList64")).isEmpty());
    EXPECT_TRUE (blacklistOf (savedValue ("pluginVGRList_64")).isEmpty());

    // An empty file name is accepted and changes nothing; an empty entry could otherwise match
    // descriptions that resolve to no file.
    const auto before = savedValue ("pluginList64");
    EXPECT_TRUE (next.addToOrRemoveFromBlacklist (true, {}));
    EXPECT_EQ (savedValue ("pluginList64"), before);
    EXPECT_TRUE (next.pluginList.getBlacklistedFiles().isEmpty());
    EXPECT_TRUE (loadingEntries().isEmpty());
}

TEST_F (PluginRegistryTest, ABlacklistCheckLooksAtTheResolvedFileInTheRoutedList)
{
    writeUserSettings ({ { "pluginList64", listXml ({ describe ("Amp", kAmp, true) }) } });
    auto& settings = settings_.start();
    // Amp is known to the instruments' list alone, so the other blacklist stays empty, which the
    // third check below relies on.
    settings.addToOrRemoveFromBlacklist (true, kAmp);

    EXPECT_TRUE (settings.isPluginFileBlacklisted (describe ("x", kAmp, true)));
    EXPECT_TRUE (settings.isPluginFileBlacklisted (describe ("Amp", {}, true))) << "resolved through the list";
    EXPECT_FALSE (settings.isPluginFileBlacklisted (describe ("x", kAmp, false))) << "the other list's blacklist";
    EXPECT_FALSE (settings.isPluginFileBlacklisted (describe ("Other", {}, true))) << "resolves to nothing";
}

TEST_F (PluginRegistryTest, APluginWhoseLoadKilledTheProgramIsBlacklistedAtTheNextStart)
{
    const auto amp = describe ("Amp", kAmp, true);
    writeUserSettings ({ { "pluginList64", listXml ({ amp, describe ("Delay", kDelay, true) }) } });

    auto& settings = settings_.start();
    // Writes caused by the start must be over before the counter below is set up, or they would be
    // counted as the load's.
    settings.appProperties->getUserSettings()->waitForWrites();
    const auto settingsFile = AppSettings::getUserSettingsOptions().getDefaultFile();
    const auto loadsFile = settings_.userFolder().getChildFile (AppSettings::kLoadingPluginsFileName);
    kvtest::FileWriteCounter settingsWrites (settingsFile.getParentDirectory(), settingsFile.getFileName());
    // The load begins here and is not ended in this run, as when the program dies in the middle of
    // it.
    ASSERT_TRUE (settings.addToOrRemoveFromBlacklist (true, kAmp));

    // What is on disk the moment the load starts is all the next start will see if it kills us;
    // the settings file, however large the library in it, is not written for it.
    const auto atLoad = settingsFile.loadFileAsString();
    const auto loadsAtLoad = loadsFile.loadFileAsString();
    // Waiting gives a write that should not have been asked for the time to happen, so that a
    // count of 0 means something.
    settings.appProperties->getUserSettings()->waitForWrites();
    EXPECT_EQ (settingsWrites.take(), 0);

    // An orderly stop may write these files, so both are then put back to what they held when the
    // load began; the next start finds what a killed program leaves.
    settings_.stop();
    ASSERT_TRUE (settingsFile.replaceWithText (atLoad));
    ASSERT_TRUE (loadsFile.replaceWithText (loadsAtLoad));

    // The first start finds the entry in the loads' file and stores it in the list; the second
    // shows that the blacklisting lasts beyond the run that took it over.
    for (int start = 0; start < 2; ++start)
    {
        SCOPED_TRACE (start == 0 ? "the start after the crash" : "the start after that");
        auto& next = settings_.start();
        EXPECT_EQ (namesIn (next.pluginList), juce::StringArray ({ "Delay" }));
        EXPECT_TRUE (next.isPluginFileBlacklisted (amp));
        EXPECT_TRUE (next.doesPluginStillExist (amp)) << "still there, but not to be loaded";
        EXPECT_TRUE (blacklistOf (savedValue ("pluginList64")).contains (kAmp));
        settings_.stop();
    }

    // A load that returns takes it off again, for good.
    auto& next = settings_.start();
    // This run began no load of Amp, yet the end of one must take the entry off, since the entry
    // came from an earlier run.
    ASSERT_TRUE (next.addToOrRemoveFromBlacklist (false, kAmp));
    EXPECT_FALSE (next.isPluginFileBlacklisted (amp));
    EXPECT_FALSE (loadsFile.exists());
    settings_.stop();
    EXPECT_FALSE (settings_.start().isPluginFileBlacklisted (amp));
}

TEST_F (PluginRegistryTest, OverlappingLoadsOfOnePluginEachKeepItsEntryUntilTheirOwnEnds)
{
    writeUserSettings ({ { "pluginList64", listXml ({ describe ("Amp", kAmp, true) }) } });
    auto& settings = settings_.start();

    // Amp is known to one list and the other file to none, so overlapping loads are tried with an
    // entry in one blacklist and in both.
    for (const auto& file : { kAmp, kGone })
    {
        SCOPED_TRACE (file);
        const auto plugin = describe ("x", file, true);

        // A second load begins while the first still runs, and ends first.
        ASSERT_TRUE (settings.addToOrRemoveFromBlacklist (true, file));
        ASSERT_TRUE (settings.addToOrRemoveFromBlacklist (true, file));
        EXPECT_EQ (settings.pluginList.getBlacklistedFiles(), juce::StringArray (file)) << "listed once";
        // Two loads have begun, so this end leaves one running. If that one killed the program,
        // the entry would have to be on the disk, so it goes at the second end and not before.
        ASSERT_TRUE (settings.addToOrRemoveFromBlacklist (false, file));
        EXPECT_TRUE (settings.isPluginFileBlacklisted (plugin));
        EXPECT_EQ (loadingEntries(), juce::StringArray (file));

        ASSERT_TRUE (settings.addToOrRemoveFromBlacklist (false, file));
        EXPECT_FALSE (settings.isPluginFileBlacklisted (plugin));
        EXPECT_TRUE (loadingEntries().isEmpty());
        EXPECT_TRUE (blacklistOf (savedValue ("pluginList64")).isEmpty()) << "never stored";
    }
}

TEST_F (PluginRegistryTest, ALoadsFileThatCannotBeWrittenIsToldOnceUntilItIsWrittenAgain)
{
    auto& settings = settings_.start();
    const auto settingsFile = AppSettings::getUserSettingsOptions().getDefaultFile();
    const auto before = settingsFile.loadFileAsString();
    KvFindings findings ({});

    const auto failingLoads = [&] (std::initializer_list<juce::String> files)
    {
        // Makes a write stop before the new file takes the old one's place. It lasts until the
        // lambda returns, so later writes succeed again.
        const KvSafeFileWriter::ScopedStopBeforeReplace crashBeforeReplace;
        testing::internal::CaptureStderr();

        for (const auto& file : files)
            EXPECT_FALSE (settings.addToOrRemoveFromBlacklist (true, file)) << file;

        return juce::String (testing::internal::GetCapturedStderr());
    };

    const auto told = [] (const juce::String& log)
    {
        // The trim takes off the last line break, which would otherwise count as one more line; an
        // empty log gives 0.
        return juce::StringArray::fromLines (log.trim()).size();
    };

    // Two loads meet the failure; the user hears of it once.
    const auto log = failingLoads ({ kAmp, kDelay });
    EXPECT_EQ (told (log), 1) << log;
    EXPECT_TRUE (log.contains ("were not saved")) << log;

    const auto finding = findings.takeNew();
    ASSERT_EQ (finding.size(), 1);
    EXPECT_TRUE (finding[0].startsWith ("The plug-ins being loaded were not saved: could not save ")) << finding[0];

    EXPECT_EQ (settingsFile.loadFileAsString(), before);
    EXPECT_TRUE (settings.isPluginFileBlacklisted (describe ("Amp", kAmp, true))) << "in memory all the same";
    EXPECT_TRUE (loadingEntries().isEmpty());

    // Not taken as written: the next load writes it, and a failure after that is told again.
    EXPECT_TRUE (settings.addToOrRemoveFromBlacklist (false, kDelay));
    // Delay's load has ended and Amp's has not, so Amp's entry alone is in the file, although the
    // write made when its load began had failed.
    EXPECT_EQ (loadingEntries(), juce::StringArray (kAmp));
    EXPECT_TRUE (findings.takeNew().isEmpty());

    EXPECT_EQ (told (failingLoads ({ kDelay })), 1);
    EXPECT_EQ (findings.takeNew().size(), 1);
}

TEST_F (PluginRegistryTest, TheImportersChecksRunWhileTheMessageThreadChangesTheBlacklist)
{
    const auto amp = describe ("Amp", kAmp, true);
    writeUserSettings ({ { "pluginList64", listXml ({ amp }) } });
    auto& settings = settings_.start();

    std::atomic<bool> done { false };
    // The results are thrown away: what counts is that two threads use the lists at once without a
    // crash or a deadlock. A thread checker such as TSan shows more here than the checks do.
    std::thread importer ([&]
    {
        while (! done)
        {
            settings.isPluginFileBlacklisted (describe ("Amp", {}, true));
            settings.doesPluginStillExist (amp);
            settings.doesPluginStillExist (describe ("x", "urn:nobody:none", false, "LV2"));
        }
    });

    // Each round adds once and removes once, so however the threads interleave, no entry may be
    // left at the end.
    for (int i = 0; i < 20; ++i)
    {
        settings.addToOrRemoveFromBlacklist (true, kAmp);
        settings.addToOrRemoveFromBlacklist (false, kAmp);
    }

    done = true;
    // The thread uses locals of this test by reference, so it has to end before they go; a thread
    // still joinable when destroyed ends the program.
    importer.join();
    EXPECT_FALSE (settings.isPluginFileBlacklisted (amp));
}

TEST_F (PluginRegistryTest, ADamagedLoadsFileBlacklistsOnlyTheKnownPluginsItNamesWithinItsBounds)
{
    // 36 more than are taken from a loads' file, so the limit is reached while known plug-ins are
    // left over.
    constexpr int kKnown = AppSettings::kMaxLoadingEntries + 36;
    const auto known = [] (int number) { return kvtest::knownPluginFile (number) + "\n"; };

    juce::String junk;

    for (int i = 0; i < 1000; ++i)
        junk << "junk " << i << " /plugins/known/\n";

    juce::String allKnown;

    // Written from the highest number down, so that firstKnown shows the limit to count in the
    // order of the file, not by number.
    for (int i = 0; i < kKnown; ++i)
        allKnown << known (kKnown - 1 - i);

    juce::StringArray firstKnown;

    for (int i = 0; i < AppSettings::kMaxLoadingEntries; ++i)
        firstKnown.add (kvtest::knownPluginFile (kKnown - 1 - i));

    // Long lines: a head larger than what is read, which holds few entries.
    const auto longJunk = juce::String::repeatedString ("x", 4000) + "\n";
    // The division rounds down and the 1 makes up for it, so the text is longer than the limit
    // whatever that is: were it 10000, 10000 / 4001 + 1 = 3 lines would make 12003 bytes. The
    // entry put behind it is then out of reach.
    const auto pastTheHead = juce::String::repeatedString (longJunk, AppSettings::kMaxLoadingFileBytes / longJunk.length() + 1);

    struct Case
    {
        const char* what;
        juce::String text;
        juce::StringArray taken;
    };

    // An entry is taken if it names a plug-in the lists know, once however often it is repeated,
    // and up to the limit. kAmp is in neither list here, so it is dropped like the junk.
    const Case cases[] {
        { "as the loads wrote it", known (3) + known (7), { kvtest::knownPluginFile (3), kvtest::knownPluginFile (7) } },
        { "junk and repeats among the loads", junk + known (3) + junk + known (7) + known (3) + "/plugins/unknown.so\n" + kAmp + "\n",
          { kvtest::knownPluginFile (3), kvtest::knownPluginFile (7) } },
        { "more loads than are ever under way", allKnown, firstKnown },
        { "a load past what is read", pastTheHead + known (3), {} },
        { "saved by an editor with a byte-order mark and CRLF line ends",
          juce::String::charToString (0xfeff) + kvtest::knownPluginFile (3) + "\r\n" + kvtest::knownPluginFile (7) + "\r\n",
          { kvtest::knownPluginFile (3), kvtest::knownPluginFile (7) } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        writeUserSettings ({ { "pluginVGRList_64", kvtest::knownPlugins (kKnown)->toString (juce::XmlElement::TextFormat().singleLine()) } });
        const auto loadsFile = settings_.userFolder().getChildFile (AppSettings::kLoadingPluginsFileName);
        // Written as bytes because replaceWithText can change line ends, and the last case needs
        // its byte-order mark and CRLF on the disk as they are. The byte count leaves out the
        // closing null.
        ASSERT_TRUE (loadsFile.replaceWithData (c.text.toRawUTF8(), c.text.getNumBytesAsUTF8()));

        auto& settings = settings_.start();

        // The plug-ins taken go where a crash puts them; nothing else reaches a blacklist.
        EXPECT_EQ (settings.pluginVGRList.getNumTypes(), kKnown - c.taken.size());
        EXPECT_EQ (settings.pluginVGRList.getBlacklistedFiles(), c.taken);
        EXPECT_EQ (settings.pluginList.getBlacklistedFiles(), c.taken);
        EXPECT_EQ (blacklistOf (savedValue ("pluginVGRList_64")), c.taken);
        EXPECT_EQ (blacklistOf (savedValue ("pluginList64")), c.taken);

        // The file holds them alone from now on, until the settings file does.
        EXPECT_EQ (loadingEntries(), c.taken);
        settings_.stop();
        // This start finds the entries in the stored lists, so the loads' file is no longer needed
        // and must go.
        EXPECT_TRUE (settings_.start().pluginVGRList.getBlacklistedFiles() == c.taken);
        EXPECT_FALSE (loadsFile.exists()) << "the settings file holds them";

        settings_.stop();
        // Without this the blacklist stored in pluginList64 would carry over to the next case, as
        // writeUserSettings() is given the other key alone.
        settings_.userFolder().deleteRecursively();
    }
}

TEST_F (PluginRegistryTest, AListOfThousandsOfPluginsStoredAgainUnchangedIsNoChangeToWrite)
{
    // More plug-ins than the settings file compares by itself, one of which crashed once.
    const auto crashed = kvtest::knownPluginFile (5);
    writeUserSettings ({ { "pluginVGRList_64", kvtest::knownPlugins (2000)->toString (juce::XmlElement::TextFormat().singleLine()) } });
    writeCrashedList (crashed + "\n");
    // This run stores the list with the crashed plug-in dropped and blacklisted, so the next start
    // reads the same crash again but has nothing new to store.
    settings_.start();
    settings_.stop();

    const auto settingsFile = AppSettings::getUserSettingsOptions().getDefaultFile();
    kvtest::FileWriteCounter writes (settingsFile.getParentDirectory(), settingsFile.getFileName());
    auto& settings = settings_.start();
    settings.appProperties->getUserSettings()->waitForWrites();
    EXPECT_EQ (writes.take(), 0) << "a start with the crash stored already";
    EXPECT_TRUE (settings.pluginVGRList.getBlacklistedFiles().contains (crashed));

    // A load of it stores the list it is stored in already.
    ASSERT_TRUE (settings.addToOrRemoveFromBlacklist (true, crashed));
    // As above, the wait comes before the count so that a write made by mistake is not missed.
    settings.appProperties->getUserSettings()->waitForWrites();
    EXPECT_EQ (writes.take(), 0) << "a blacklist entry stored again";
}

//==============================================================================
TEST_F (PluginRegistryTest, ADamagedListIsReportedKeptAsideAndReadAsEmpty)
{
    struct Case
    {
        const char* what;
        juce::String stored;
    };

    // The first breaks off inside a tag, the second is well formed but has another root element,
    // the third has no element at all; each must end the same way.
    const Case cases[] {
        { "cut short", "<KNOWNPLUGINS><PLUGIN name=\"Amp\" file=\"/usr/lib/ladspa/amp.so\"" },
        { "another document", "<patchlist><patch name=\"Lead\"/></patchlist>" },
        { "no XML at all", "pluginList64" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        writeUserSettings ({ { "pluginList64", c.stored } });
        KvFindings findings ({});

        testing::internal::CaptureStderr();
        auto& settings = settings_.start();
        const auto report = juce::String (testing::internal::GetCapturedStderr());

        EXPECT_TRUE (report.contains ("pluginList64 is damaged")) << report;
        EXPECT_EQ (settings.pluginList.getNumTypes(), 0);

        const auto kept = settings_.userFolder().getChildFile ("pluginList64.damaged");
        EXPECT_EQ (kept.loadFileAsString(), c.stored);
        // With its text kept aside the damaged key is removed, which is why the next start has
        // nothing to report.
        EXPECT_FALSE (user().containsKey ("pluginList64"));

        const auto told = findings.takeNew();
        ASSERT_EQ (told.size(), 1);
        EXPECT_TRUE (told[0].startsWith ("The stored list \"pluginList64\" could not be read (")
                     && told[0].endsWith ("Its text was kept in " + kept.getFullPathName() + ", and the list starts empty.")) << told[0];

        // Reported and kept once: the next start finds nothing to report.
        settings_.stop();
        // GoogleTest allows one capture of stderr at a time, so this start gets a pair of calls of
        // its own after the first has been closed.
        testing::internal::CaptureStderr();
        settings_.start();
        EXPECT_FALSE (juce::String (testing::internal::GetCapturedStderr()).contains ("damaged"));
        settings_.stop();

        // An earlier copy is never written over.
        writeUserSettings ({ { "pluginList64", "<other/>" } });
        // This damaged value meets the copy made by the first one: the new copy gets _2 before its
        // extension and the earlier one keeps its text.
        settings_.start();
        settings_.stop();
        EXPECT_EQ (kept.loadFileAsString(), c.stored);
        EXPECT_EQ (settings_.userFolder().getChildFile ("pluginList64_2.damaged").loadFileAsString(), "<other/>");

        // The next case expects its copy under the plain name, which would be taken if this folder
        // stayed.
        settings_.userFolder().deleteRecursively();
    }
}

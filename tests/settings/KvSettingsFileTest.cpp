#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <functional>
#include <thread>

#include <juce_data_structures/juce_data_structures.h>

#include "base/KvClock.h"
#include "base/KvFindings.h"
#include "base/KvSafeFileWriter.h"
#include "base/KvXml.h"
#include "settings/KvSettingsFile.h"
#include "support/FileModes.h"
#include "support/FolderState.h"
#include "support/MessageLoop.h"
#include "support/PermissionsApply.h"
#include "support/SlowDisk.h"
#include "support/Watchdog.h"

namespace
{
    struct KvSettingsFileTest : ::testing::Test
    {
        ~KvSettingsFileTest() override   { folder.deleteRecursively(); }

        static KvSettingsFile::Options options()
        {
            KvSettingsFile::Options o;
            o.millisecondsBeforeSaving = -1;
            return o;
        }

        juce::StringPairArray readByProgram() const
        {
            juce::StringPairArray values;
            EXPECT_TRUE (KvSettingsFile::readFile (file, values).wasOk());
            return values;
        }

        juce::StringPairArray readByFramework() const
        {
            auto o = options();
            o.doNotSave = true;
            return juce::PropertiesFile (file, o).getAllProperties();
        }

        const juce::File folder { juce::File::createTempFile ("kvsettings") };
        const juce::File file { folder.getChildFile ("Test.settings") };
    };

    // Values of the kinds the program keeps: plain texts, XML values, texts that need escaping.
    const std::pair<const char*, juce::String> kValues[] = {
        { "holdPedal", "66" },
        { "footSwitch", juce::String::fromUTF8 ("Pedal \xE2\x80\x93 \xC3\xA9t\xC3\xA9 <&>\"'") },
        { "multiLine", "one\ntwo\r\n\tthree" },
        { "empty", "" },
        { "globalSettings", "<GlobalSettings format=\"1\" sensitivityLowE=\"84\" tuneBase=\"99\"/>" },
        { "masterPatchList", "<patchlist><patch name=\"AC/DC\" slot=\"3\"><sound1 volume=\"100\"/>"
                             "<info>a &amp; b</info></patch><patch name=\"B\"/></patchlist>" },
    };
}

TEST_F (KvSettingsFileTest, ReadsFilesTheFrameworkWroteAsTheFrameworkReadsThem)
{
    {
        juce::PropertiesFile written (file, options());

        for (const auto& [key, value] : kValues)
            written.setValue (key, value);

        ASSERT_TRUE (written.save());
    }

    const auto expected = readByFramework();
    ASSERT_EQ (expected.size(), static_cast<int> (std::size (kValues)));
    EXPECT_EQ (readByProgram(), expected);

    const KvSettingsFile settings (file, options());
    EXPECT_TRUE (settings.isValidFile());
    EXPECT_EQ (settings.getValue ("masterPatchList"), kValues[5].second);
}

TEST_F (KvSettingsFileTest, WritesFilesThatReadBackTheSameByBothReaders)
{
    {
        KvSettingsFile settings (file, options());

        for (const auto& [key, value] : kValues)
            settings.setValue (key, value);

        const auto element = KvXml::parse (kValues[4].second).element;
        settings.setValue ("fromElement", element.get());
        ASSERT_TRUE (settings.save());
    }

    const auto read = readByProgram();
    EXPECT_EQ (read, readByFramework());

    for (const auto& [key, value] : kValues)
        EXPECT_EQ (read[key], value) << key;

    EXPECT_EQ (read["fromElement"], kValues[4].second);
}

TEST_F (KvSettingsFileTest, WritesOnlyWhatItCanReadBack)
{
    const auto control = juce::String ("a") + juce::String::charToString (1) + "b";
    const auto replaced = juce::String::fromUTF8 ("a\xEF\xBF\xBD" "b");

    {
        KvSettingsFile settings (file, options());
        settings.setValue ("port", control);
        settings.setValue ("junkAfter", "<a/>kept");
        settings.setValue ("mixed", "<a>t<b><c/></b></a>");
        ASSERT_TRUE (settings.save());
    }

    const auto read = readByProgram();
    EXPECT_EQ (read["port"], replaced);
    EXPECT_EQ (read["junkAfter"], "<a/>kept") << "a text that is no single element stays text";
    EXPECT_EQ (read["mixed"], "<a>t<b><c/></b></a>");
}

TEST_F (KvSettingsFileTest, AStoredElementIsSavedByteForByteAsItsTextWouldBe)
{
    // Trees that read back from their text as they are, and trees that do not (whose saved form
    // comes from the text).
    const auto withTexts = [] (std::initializer_list<juce::String> texts)
    {
        auto e = std::make_unique<juce::XmlElement> ("notes");

        for (const auto& t : texts)
            e->addTextElement (t);

        return e;
    };

    std::unique_ptr<juce::XmlElement> elements[] {
        KvXml::parse (kValues[5].second).element,
        KvXml::parse (kValues[4].second).element,
        withTexts ({ "one", "two" }),
        withTexts ({ " \n " }),
        withTexts ({ "a\r\nb" }),
        withTexts ({ juce::String::charToString (2) }),
        std::unique_ptr<juce::XmlElement> (juce::XmlElement::createTextElement ("just text")),
    };

    KvSettingsFile settings (file, options());
    settings.setValue ("holdPedal", "66");

    // What the file holds must be what it held when every value was read from its text.
    const auto expectSavedAsText = [&] (const char* what)
    {
        ASSERT_TRUE (settings.save()) << what;
        juce::StringPairArray texts;

        for (const auto& key : settings.getAllProperties().getAllKeys())
            texts.set (key, settings.getValue (key));

        juce::MemoryOutputStream expected;
        KvSettingsFile::createDocument (texts)->writeTo (expected);
        EXPECT_EQ (file.loadFileAsString(), expected.toString()) << what;
    };

    for (size_t i = 0; i < std::size (elements); ++i)
    {
        SCOPED_TRACE (static_cast<int> (i));
        const auto key = "value" + juce::String (static_cast<int> (i));

        settings.setValue (key, elements[i].get());
        expectSavedAsText ("stored");

        // Changed by the caller afterwards: the key still holds what was stored.
        elements[i]->setAttribute ("changed", 1);
        expectSavedAsText ("changed by the caller");
        EXPECT_FALSE (file.loadFileAsString().contains ("changed="));
    }

    // A key given another value, by element or by text, or removed, is saved as it now is.
    settings.setValue ("value0", KvXml::parse (kValues[4].second).element.get());
    expectSavedAsText ("another element");
    settings.setValue ("value1", "<other/>");
    expectSavedAsText ("a text");
    settings.removeValue ("value2");
    expectSavedAsText ("removed");

    // The same element again changes nothing, and is then saved as before.
    settings.setValue ("value1", KvXml::parse ("<other/>").element.get());
    EXPECT_FALSE (settings.needsToBeSaved());
    expectSavedAsText ("the same again");

    const auto read = readByProgram();
    EXPECT_EQ (read["value0"], kValues[4].second);
    EXPECT_EQ (read["value1"], "<other/>");
    EXPECT_EQ (read["value3"], "<notes/>") << "a blank text reads back as nothing";
}

TEST_F (KvSettingsFileTest, RefusesDocumentsThatAreNoSettings)
{
    const auto entries = [] (int count)
    {
        juce::MemoryOutputStream text;
        text << "<PROPERTIES>";

        for (int i = 0; i < count; ++i)
            text << "<VALUE name=\"k" << i << "\" val=\"\"/>";

        text << "</PROPERTIES>";
        return text.toString();
    };

    struct Case { juce::String text; bool accepted; };

    const Case cases[] = {
        { "<properties><value name=\"a\" val=\"1\"/><other name=\"b\"/><VALUE val=\"no name\"/></properties>", true },
        { "<SETTINGS><VALUE name=\"a\" val=\"1\"/></SETTINGS>", false },
        { entries (1000), true },
        { entries (1001), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text.substring (0, 80));
        juce::StringPairArray values;
        values.set ("before", "x");

        const auto result = KvSettingsFile::parseDocument (c.text.toRawUTF8(), c.text.getNumBytesAsUTF8(), values);
        EXPECT_EQ (result.wasOk(), c.accepted) << result.getErrorMessage();

        EXPECT_EQ (values.size() > 1, c.accepted) << "a refused document leaves the values as they were";
    }

    juce::StringPairArray values;
    const juce::String lowerCase ("<properties><value name=\"a\" val=\"1\"/></properties>");
    ASSERT_TRUE (KvSettingsFile::parseDocument (lowerCase.toRawUTF8(), lowerCase.getNumBytesAsUTF8(), values));
    EXPECT_EQ (values["a"], "1");
}

TEST_F (KvSettingsFileTest, AFileThatCannotBeOpenedOrReadIsToldApartFromADamagedOne)
{
    struct Case
    {
        const char* name;
        std::function<void()> lay;
        bool valid;
        int readError;   // 0: read, whole or not
    };

    const Case cases[] {
        { "missing", [] {}, true, 0 },
        { "damaged", [this] { ASSERT_TRUE (file.replaceWithText ("<PROPERTIES><VALUE")); }, false, 0 },
        { "of no bytes", [this] { ASSERT_TRUE (file.create().wasOk()); }, false, 0 },
        // Opened, and its read fails, as a failing disk's does.
        { "a read that fails", [this] { ASSERT_TRUE (file.createDirectory().wasOk()); }, false, EISDIR },
        { "no permission to read it", [this]
          {
              ASSERT_TRUE (file.replaceWithText ("<PROPERTIES/>"));
              ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0), 0);
          }, false, EACCES },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        file.deleteRecursively();
        ASSERT_TRUE (folder.createDirectory().wasOk());
        c.lay();

        const kvtest::PermissionsApply permissions;

        if (c.readError == EACCES && ! permissions.applies())
            continue;

        const KvSettingsFile settings (file, options());
        EXPECT_EQ (settings.isValidFile(), c.valid);
        EXPECT_EQ (settings.couldNotBeRead(), c.readError != 0);

        if (c.readError != 0)
        {
            EXPECT_TRUE (settings.getLoadResult().getErrorMessage().endsWith (juce::String (": cannot be read: ") + juce::String (std::strerror (c.readError))))
                << settings.getLoadResult().getErrorMessage();
        }
    }
}

TEST_F (KvSettingsFileTest, ASaveThatFailsLeavesThePreviousFileAndIsReportedAndNotTakenAsSaved)
{
    KvSettingsFile settings (file, options());
    settings.setValue ("footSwitch", "Old Pedal");
    ASSERT_TRUE (settings.save());
    const auto previous = file.loadFileAsString();

    settings.setValue ("footSwitch", "New Pedal");
    KvFindings findings ({});

    const auto failingSaves = [&] (int count)
    {
        // A crash after the new content is complete and before it replaces the file.
        const KvSafeFileWriter::ScopedStopBeforeReplace crashBeforeReplace;

        for (int i = 0; i < count; ++i)
        {
            testing::internal::CaptureStderr();
            juce::StringArray heard;
            EXPECT_TRUE (settings.saveIfNeeded ([&] (const juce::Result& r) { heard.add (r.getErrorMessage()); }));
            EXPECT_TRUE (heard.isEmpty()) << "told from the message thread, once the writer is done";
            settings.waitForWrites();
            const auto report = juce::String (testing::internal::GetCapturedStderr());
            ASSERT_EQ (heard.size(), 1);
            EXPECT_TRUE (heard[0].contains ("stopped before the replace step")) << heard[0];
            EXPECT_TRUE (report.contains ("KvSettingsFile::save() could not save " + file.getFullPathName())) << report;
        }
    };

    failingSaves (2);
    EXPECT_EQ (file.loadFileAsString(), previous);
    EXPECT_EQ (folder.findChildFiles (juce::File::findFilesAndDirectories, false), juce::Array<juce::File> { file })
        << "no temporary file is left behind";
    EXPECT_TRUE (settings.needsToBeSaved());

    // The user hears of it once, however often it is tried again ...
    auto told = findings.takeNew();
    ASSERT_EQ (told.size(), 1);
    EXPECT_TRUE (told[0].startsWith ("Your settings were not saved: could not save " + file.getFullPathName())) << told[0];
    EXPECT_FALSE (told[0].contains ("))")) << told[0];

    ASSERT_TRUE (settings.saveIfNeeded());
    EXPECT_FALSE (settings.needsToBeSaved());
    settings.waitForWrites();
    EXPECT_EQ (readByProgram()["footSwitch"], "New Pedal");

    // ... until a save succeeds: the next failure is told again.
    settings.setValue ("footSwitch", "Newer Pedal");
    failingSaves (1);
    EXPECT_EQ (findings.takeNew().size(), 1);
}

TEST_F (KvSettingsFileTest, ACopyThatCouldNotBeWrittenIsToldAsTheFilesOwnSavesAre)
{
    KvSettingsFile settings (file, options());
    settings.setValue ("footSwitch", "Pedal");
    KvFindings findings ({});
    const auto backup = folder.getChildFile ("Backup.settings");

    {
        const KvSafeFileWriter::ScopedStopBeforeReplace crashBeforeReplace;
        testing::internal::CaptureStderr();
        settings.saveCopyTo (backup);
        settings.waitForWrites();
        const auto log = juce::String (testing::internal::GetCapturedStderr());
        EXPECT_TRUE (log.contains ("could not save " + backup.getFullPathName())) << log;
    }

    const auto told = findings.takeNew();
    ASSERT_EQ (told.size(), 1);
    EXPECT_TRUE (told[0].startsWith ("A copy of your settings was not saved: could not save " + backup.getFullPathName())) << told[0];
    EXPECT_FALSE (backup.exists());
    EXPECT_TRUE (settings.needsToBeSaved()) << "a copy leaves the file's own changes as they are";

    settings.saveCopyTo (backup);
    settings.waitForWrites();
    EXPECT_EQ (KvSettingsFile (backup, options()).getValue ("footSwitch"), "Pedal");
}

TEST_F (KvSettingsFileTest, FilesMadeBesideTheFileTakeItsPermissionsAndGroup)
{
    // A settings file kept private keeps private its backup, the damaged texts kept beside it and
    // every other file written there, whatever the umask; one its group may read shares them with
    // that group. A file there already keeps its own.
    struct Case
    {
        const char* what;
        mode_t umask, mode;
        bool otherGroup;
    };

    const Case cases[] {
        { "a private file, under the usual umask", 022, 0600, false },
        { "a file of another group that the group may read", 022, 0640, true },
        { "a file anyone may read, under a strict umask", 077, 0644, false },
    };

    const auto backup = folder.getChildFile ("Backup.settings");
    const auto beside = folder.getChildFile ("PluginsBeingLoaded");
    const auto group = kvtest::otherGroup();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        if (c.otherGroup && ! group)
            continue;

        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false))
            ASSERT_TRUE (f.deleteFile());

        const kvtest::ScopedUmask mask (c.umask);
        KvSettingsFile settings (file, options());
        settings.setValue ("footSwitch", "Pedal");
        ASSERT_TRUE (settings.save());
        ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), c.mode), 0);

        if (c.otherGroup)
        {
            ASSERT_EQ (::chown (file.getFullPathName().toRawUTF8(), static_cast<uid_t> (-1), *group), 0);
        }

        settings.saveCopyTo (backup);
        settings.waitForWrites();
        juce::File kept;
        ASSERT_TRUE (settings.keepDamagedText ("userLists", "<RefListArray>", kept).wasOk());
        ASSERT_TRUE (settings.writeBeside (beside, [] (juce::OutputStream& out) { return out.writeText ("Plugin", false, false, nullptr); })
                         .wasOk());

        for (const auto& made : { backup, kept, beside })
        {
            EXPECT_EQ (kvtest::modeOf (made), c.mode) << made.getFullPathName();
            EXPECT_EQ (kvtest::groupOf (made), kvtest::groupOf (file)) << made.getFullPathName();
        }

        // Saved anew, the file keeps its mode, and the one beside it its own.
        ASSERT_EQ (::chmod (beside.getFullPathName().toRawUTF8(), 0604), 0);
        settings.setValue ("footSwitch", "Other");
        ASSERT_TRUE (settings.save());
        ASSERT_TRUE (settings.writeBeside (beside, [] (juce::OutputStream& out) { return out.writeText ("Other", false, false, nullptr); })
                         .wasOk());
        EXPECT_EQ (kvtest::modeOf (file), c.mode);
        EXPECT_EQ (kvtest::modeOf (beside), 0604u);
    }
}

TEST_F (KvSettingsFileTest, AFileOnlyReadWritesNothingAndItsSavesAreToldAsOnesThatFoundNothingUnsaved)
{
    {
        KvSettingsFile first (file, options());
        first.setValue ("footSwitch", "First Pedal");
        ASSERT_TRUE (first.save());
    }

    // What a write of the process that writes the file left as that process ended.
    ASSERT_TRUE (file.getSiblingFile ("Test_temp1a2b.settings").replaceWithText ("<PROPERTIES/>"));
    const auto before = kvtest::folderState (folder);
    const auto copy = folder.getChildFile ("Backup.settings");
    juce::StringArray told;
    const auto tell = [&told] (const char* which) { return [&told, which] (const juce::Result& r) { told.add (which + juce::String (r.wasOk() ? " ok" : " failed")); }; };

    KvSafeFileWriter::ScopedPauseBeforeReplace counting;
    counting.release();

    {
        auto delayed = options();
        delayed.millisecondsBeforeSaving = 3000;
        KvSettingsFile settings (file, delayed);
        settings.onlyRead();
        EXPECT_EQ (settings.getValue ("footSwitch"), "First Pedal");
        EXPECT_EQ (settings.removeLeftoverWrites(), 0);

        auto hold = settings.holdSaves();
        settings.setValue ("footSwitch", "Second Pedal");
        EXPECT_TRUE (settings.saveIfNeeded (tell ("held")));
        hold.release();
        EXPECT_TRUE (settings.saveIfNeeded (tell ("saved")));
        settings.saveCopyTo (copy, tell ("copied"));
        EXPECT_FALSE (settings.save());
        ASSERT_TRUE (settings.isTimerRunning());
        settings.timerCallback();
        settings.waitForWrites();

        EXPECT_EQ (settings.getValue ("footSwitch"), "Second Pedal") << "kept in memory";
        EXPECT_FALSE (settings.needsToBeSaved());
        EXPECT_TRUE (settings.writePending().wasOk());
        EXPECT_TRUE (settings.close().wasOk());
    }

    EXPECT_EQ (counting.writesCome(), 0);
    EXPECT_EQ (told, juce::StringArray ({ "held ok", "saved ok", "copied ok" }));
    EXPECT_EQ (kvtest::folderState (folder), before);
}

TEST_F (KvSettingsFileTest, SavesAreWrittenOnTheirOwnThreadAndThoseMadeMeanwhileBecomeOne)
{
    KvSettingsFile settings (file, options());
    juce::StringArray told;
    const auto tell = [&told] (const char* which) { return [&told, which] (const juce::Result& r) { told.add (which + juce::String (r.wasOk() ? " ok" : " failed")); }; };

    {
        KvSafeFileWriter::ScopedPauseBeforeReplace pause;
        settings.setValue ("a", "1");
        ASSERT_TRUE (settings.saveIfNeeded (tell ("first")));

        // The save returned while its write waits, half done.
        ASSERT_TRUE (pause.waitForWrite (5000));
        settings.setValue ("b", "2");
        settings.saveIfNeeded (tell ("second"));
        settings.setValue ("c", "3");
        settings.saveIfNeeded (tell ("third"));
        EXPECT_FALSE (settings.needsToBeSaved()) << "handed over";
        EXPECT_TRUE (told.isEmpty());

        pause.release();
        settings.waitForWrites();
        EXPECT_EQ (pause.writesCome(), 2) << "the two saves made meanwhile are written as one";
    }

    EXPECT_EQ (told, juce::StringArray ({ "first ok", "second ok", "third ok" }));
    const auto read = readByProgram();
    EXPECT_EQ (read["a"] + read["b"] + read["c"], "123");

    // Nothing unsaved: told so from the message loop, and nothing is written.
    const auto written = file.getLastModificationTime();
    settings.saveIfNeeded (tell ("nothing"));
    EXPECT_EQ (told.size(), 3);
    EXPECT_TRUE (kvtest::runUntil ([&told] { return told.size() == 4; }));
    EXPECT_EQ (told[3], "nothing ok");
    EXPECT_EQ (file.getLastModificationTime(), written);
}

TEST_F (KvSettingsFileTest, ClosingWhileAWriteIsUnderWayWritesWhatChangedMeanwhile)
{
    // A value large enough to be the patch library's, changed while the file is being written.
    auto settings = std::make_unique<KvSettingsFile> (file, options());
    auto library = std::make_shared<juce::XmlElement> ("patchlist");

    for (int i = 2000; --i >= 0;)
        library->prependChildElement (new juce::XmlElement (*KvXml::parse ("<patch name=\"User " + juce::String (i) + "\" holdMode=\"3\"/>").element));

    settings->setValue ("masterPatchList", library);

    KvSafeFileWriter::ScopedPauseBeforeReplace pause;
    settings->saveIfNeeded();
    ASSERT_TRUE (pause.waitForWrite (5000));
    settings->setValue ("footSwitch", "Changed during the write");

    // The program quits: the close waits for the write under way, then writes the change.
    std::atomic<bool> quitting { false };
    std::thread writeGoesOn ([&] { while (! quitting) std::this_thread::yield(); pause.release(); });
    quitting = true;
    settings.reset();
    writeGoesOn.join();

    EXPECT_EQ (pause.writesCome(), 2);
    const KvSettingsFile reread (file, options());
    EXPECT_EQ (reread.getValue ("footSwitch"), "Changed during the write");
    ASSERT_NE (reread.getXmlElement ("masterPatchList"), nullptr);
    EXPECT_EQ (reread.getXmlElement ("masterPatchList")->getNumChildElements(), 2000);
}

TEST_F (KvSettingsFileTest, TheCloseTriesAFailedWriteOnceMoreAndTellsHowTheLastWriteWent)
{
    KvFindings findings ({});

    {
        KvSettingsFile first (file, options());
        first.setValue ("footSwitch", "First Pedal");
        ASSERT_TRUE (first.save());
    }

    // A save handed over just before the close, whose write fails as often as the case says: the
    // close finds nothing unsaved until that failure is known, and then tries once more, and no
    // more: what it tells is what the file holds.
    struct Case { std::optional<int> failingWrites; bool written; };

    for (const auto& c : { Case { 0, true }, Case { 1, true }, Case { 2, false }, Case { std::nullopt, false } })
    {
        const auto value = "Pedal " + juce::String (c.failingWrites.value_or (-1));
        SCOPED_TRACE (value);
        const auto before = readByProgram()["footSwitch"];
        juce::String log;

        {
            KvSettingsFile settings (file, options());
            settings.setValue ("footSwitch", value);
            const auto stop = c.failingWrites ? std::make_unique<KvSafeFileWriter::ScopedStopBeforeReplace> (*c.failingWrites)
                                              : std::make_unique<KvSafeFileWriter::ScopedStopBeforeReplace>();
            ASSERT_TRUE (settings.saveIfNeeded());

            testing::internal::CaptureStderr();
            const auto closed = settings.close();
            log = testing::internal::GetCapturedStderr();

            EXPECT_EQ (closed.wasOk(), c.written) << closed.getErrorMessage();
            EXPECT_EQ (findings.lastSaveFailed (file), ! c.written);

            if (! c.written)
            {
                EXPECT_TRUE (closed.getErrorMessage().startsWith ("could not save " + file.getFullPathName())) << closed.getErrorMessage();
            }
        }

        EXPECT_TRUE (log.isEmpty()) << "its caller tells it: " << log;
        EXPECT_EQ (readByProgram()["footSwitch"], c.written ? value : before) << "nothing is written after the close";
    }

    // Closed by its destructor, the file says so itself, in one line.
    {
        auto settings = std::make_unique<KvSettingsFile> (file, options());
        settings->setValue ("footSwitch", "Other Pedal");
        const KvSafeFileWriter::ScopedStopBeforeReplace always;
        testing::internal::CaptureStderr();
        settings.reset();
        const auto lines = juce::StringArray::fromLines (juce::String (testing::internal::GetCapturedStderr()).trim());
        ASSERT_EQ (lines.size(), 1) << lines.joinIntoString ("\n");
        EXPECT_TRUE (lines[0].contains ("KvSettingsFile::save() could not save " + file.getFullPathName())) << lines[0];
    }

    EXPECT_TRUE (folder.findChildFiles (juce::File::findFiles, false, "*_temp*").isEmpty());
}

TEST_F (KvSettingsFileTest, AFinalWriteThatMakesNoProgressIsGivenUpAndReplacesNothingWhenItWakes)
{
    {
        KvSettingsFile first (file, options());
        first.setValue ("footSwitch", "Saved before");
        ASSERT_TRUE (first.save());
    }

    // The write stops before its replace step, as one in a call to a disk that never answers.
    // Time stands still until the write is seen stopped there, and then goes on, 50 ms a
    // millisecond, until the close returns: a loaded machine that starts the writer late would
    // otherwise see a write given up before it began, which never comes to the stop.
    kvtest::ManualClock clock;
    KvSafeFileWriter::ScopedPauseBeforeReplace stalled;
    auto settings = std::make_unique<KvSettingsFile> (file, options());
    settings->setValue ("footSwitch", "Changed before the end");
    const auto closeBegan = clock.now();

    std::mutex closing;
    std::condition_variable closeReturned;
    bool returned = false;
    std::atomic<bool> stallSeen { false };

    std::thread timeGoesOn ([&]
    {
        // Within the watchdog's limit: a write that never stops there still lets the close end.
        stallSeen = stalled.waitForWrite (20'000);
        std::unique_lock<std::mutex> l (closing);

        while (! closeReturned.wait_for (l, std::chrono::milliseconds (1), [&returned] { return returned; }))
            clock.advance (50);
    });

    juce::Result closed = juce::Result::ok();

    {
        const kvtest::Watchdog watchdog (std::chrono::seconds (30), "the close of a file whose write never returns");
        closed = settings->close();

        {
            const std::lock_guard<std::mutex> l (closing);
            returned = true;
        }

        closeReturned.notify_all();

        // Gone too, while its write still waits.
        settings.reset();
    }

    timeGoesOn.join();

    EXPECT_TRUE (stallSeen);
    EXPECT_EQ (closed.getErrorMessage(), "could not save " + file.getFullPathName()
                                         + ": its write made no progress for 20 s (the disk or the network it is on does not answer)");
    EXPECT_GE (clock.now() - closeBegan, KvSettingsWriter::kStallLimitMs);
    EXPECT_EQ (KvSettingsWriter::writesGivenUpOn(), 1);

    // The write wakes at last: its thread ends without replacing the file it was told had failed.
    stalled.release();
    EXPECT_TRUE (kvtest::runUntil ([] { return KvSettingsWriter::writesGivenUpOn() == 0; }, 10'000));
    EXPECT_EQ (readByProgram()["footSwitch"], "Saved before");
    EXPECT_TRUE (folder.findChildFiles (juce::File::findFiles, false, "*_temp*").isEmpty());
}

TEST_F (KvSettingsFileTest, AFinalWriteToASlowDiskIsWaitedForAsLongAsItGetsOnAndGivenUpOnceItStops)
{
    // 10 MB of values onto a disk that takes 300 KB a second (a USB stick, a busy network home):
    // over half a minute, far longer than a write may go without progress; 1 MB onto one that
    // crawls at 15 KB a second, over a minute, with range syncs and without; 1.2 MB and 3.6 MB
    // onto one that slows down from 1,000 KB to 15 KB a second once it took 300 KB or 2 MB (a
    // stick whose cache filled, a congested share), a minute and more after the pieces were
    // sized; then onto one that stops answering after 3 MB. Time goes on eight times as fast: a
    // look of the wait (100 ms) stays well within the limit, and so does a moment a loaded
    // machine keeps the writer waiting.
    const auto value = juce::String::repeatedString ("0123456789abcdef", 20 * 1024 / 16);

    struct Case
    {
        const char* what;
        int bytesPerSecond;
        int values;                 // of 20 KB each
        int rangeSyncError;         // 0: the system syncs a range
        juce::int64 answersUpTo;    // -1: it answers all along
        juce::int64 slowsAfter;     // -1: it keeps its rate
        int slowBytesPerSecond;     // from then on
    };

    const Case cases[] {
        { "a disk that gets on", 300 * 1024, 500, 0, -1, -1, 0 },
        { "a disk that crawls", 15 * 1024, 50, 0, -1, -1, 0 },
        { "a disk that crawls, without range syncs", 15 * 1024, 50, ENOSYS, -1, -1, 0 },
        { "a disk that slows down after 300 KB of 1.2 MB", 1000 * 1024, 60, 0, -1, 300 * 1024, 15 * 1024 },
        { "a disk that slows down after 2 MB of 3.6 MB", 1000 * 1024, 180, 0, -1, 2048 * 1024, 15 * 1024 },
        { "a disk that stops after 3 MB", 300 * 1024, 500, 0, 3 * 1024 * 1024, -1, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (! file.exists() || file.deleteFile());

        {
            KvSettingsFile first (file, options());
            first.setValue ("footSwitch", "Saved before");
            ASSERT_TRUE (first.save());
        }

        const kvtest::FastClock clock (8);
        kvtest::SlowDisk disk (folder, c.bytesPerSecond, c.answersUpTo);
        disk.failRangeSyncsWith (c.rangeSyncError);

        if (c.slowsAfter >= 0)
            disk.dropRateAfter (c.slowsAfter, c.slowBytesPerSecond);

        auto settings = std::make_unique<KvSettingsFile> (file, options());
        settings->setValue ("footSwitch", "Changed before the end");

        for (int i = 0; i < c.values; ++i)
            settings->setValue ("large" + juce::String (i), value);

        const auto began = clock.now();
        juce::Result closed = juce::Result::ok();

        {
            const kvtest::Watchdog watchdog (std::chrono::seconds (30), "the close of a file on a slow disk");
            closed = settings->close();
            settings.reset();
        }

        if (c.answersUpTo < 0)
        {
            EXPECT_TRUE (closed.wasOk()) << closed.getErrorMessage();
            const juce::int64 bytes = c.values * value.length();
            const auto slowBytes = c.slowsAfter < 0 ? 0 : bytes - c.slowsAfter;
            EXPECT_GE (clock.now() - began, (bytes - slowBytes) * 1000 / c.bytesPerSecond + (c.slowsAfter < 0 ? 0 : slowBytes * 1000 / c.slowBytesPerSecond))
                << "the disk took its time";
            const auto values = readByProgram();
            EXPECT_EQ (values["footSwitch"], "Changed before the end");
            EXPECT_TRUE (values["large" + juce::String (c.values - 1)] == value);
        }
        else
        {
            EXPECT_EQ (closed.getErrorMessage(), "could not save " + file.getFullPathName()
                                                 + ": its write made no progress for 20 s (the disk or the network it is on does not answer)");
            EXPECT_TRUE (disk.isStalled());

            // The disk answers at last: nothing is replaced.
            disk.answer();
            EXPECT_TRUE (kvtest::runUntil ([] { return KvSettingsWriter::writesGivenUpOn() == 0; }, 10'000));
            EXPECT_EQ (readByProgram()["footSwitch"], "Saved before");
        }

        EXPECT_TRUE (folder.findChildFiles (juce::File::findFiles, false, "*_temp*").isEmpty());
    }
}

TEST_F (KvSettingsFileTest, AWriteGivenUpOnIsNotMadeAgainForAValueThatDoesNotReadBackAsItsElement)
{
    // A value whose text would not read back as its element makes the file be written again as
    // text; once the writes were given up, that second write could replace nothing, and would
    // only keep every later save waiting while it crawls onto the disk.
    {
        KvSettingsFile first (file, options());
        first.setValue ("footSwitch", "Saved before");
        ASSERT_TRUE (first.save());
    }

    constexpr int kValues = 50;
    const auto value = juce::String::repeatedString ("0123456789abcdef", 20 * 1024 / 16);
    juce::XmlElement twoTexts ("notes");
    twoTexts.addTextElement ("one");
    twoTexts.addTextElement ("two");

    // Counts the writes that come to their replace step, and lets them go on.
    KvSafeFileWriter::ScopedPauseBeforeReplace replaces;
    replaces.release();

    const kvtest::FastClock clock (8);
    kvtest::SlowDisk disk (folder, 300 * 1024, 0);
    auto settings = std::make_unique<KvSettingsFile> (file, options());
    settings->setValue ("notes", &twoTexts);

    for (int i = 0; i < kValues; ++i)
        settings->setValue ("large" + juce::String (i), value);

    {
        const kvtest::Watchdog watchdog (std::chrono::seconds (30), "the close of a file on a disk that stops");
        EXPECT_EQ (settings->close().getErrorMessage(), "could not save " + file.getFullPathName()
                                                        + ": its write made no progress for 20 s (the disk or the network it is on does not answer)");
        settings.reset();
    }

    disk.answer();
    EXPECT_TRUE (kvtest::runUntil ([] { return KvSettingsWriter::writesGivenUpOn() == 0; }, 20'000));
    EXPECT_EQ (replaces.writesCome(), 0) << "a write made once the writes were given up";
    EXPECT_EQ (readByProgram()["footSwitch"], "Saved before");
    EXPECT_TRUE (folder.findChildFiles (juce::File::findFiles, false, "*_temp*").isEmpty());
}

TEST_F (KvSettingsFileTest, SavesFromTwoThreadsAtOnceLeaveTheFileAsTheValuesStand)
{
    // One thread saves at once (save, as the plug-in blacklist did), the other hands its saves
    // over; each round, once both are done, the file holds both values or the file knows it is
    // behind. Every round waits for the disk: on a busy machine the rounds stop after a while
    // rather than at their number, which took over two minutes there.
    KvSettingsFile settings (file, options());
    constexpr int kRounds = 3000, kFewestRounds = 300;
    constexpr double kRoundsForMs = 20000.0;
    std::barrier<> start (3), done (3);
    std::atomic<bool> stop { false }, failedToSave { false };

    const auto runRounds = [&] (const std::function<void (int)>& round)
    {
        for (int i = 0;; ++i)
        {
            start.arrive_and_wait();

            if (stop)
                return;

            round (i);
            done.arrive_and_wait();
        }
    };

    std::thread waiting ([&]
    {
        runRounds ([&] (int i)
        {
            settings.setValue ("a", i);
            failedToSave = failedToSave || ! settings.save();
        });
    });

    std::thread handing ([&]
    {
        runRounds ([&] (int i)
        {
            settings.setValue ("b", i);
            settings.saveIfNeeded();
        });
    });

    std::atomic<bool> finished { false };
    std::thread contending ([&] { while (! finished) settings.waitForWrites(); });
    int behind = 0, rounds = 0;
    const auto began = juce::Time::getMillisecondCounterHiRes();

    for (; rounds < kRounds && (rounds < kFewestRounds || juce::Time::getMillisecondCounterHiRes() - began < kRoundsForMs); ++rounds)
    {
        start.arrive_and_wait();
        done.arrive_and_wait();
        settings.waitForWrites();

        const auto read = readByProgram();

        if (read["a"] != juce::String (rounds) || read["b"] != juce::String (rounds))
        {
            EXPECT_TRUE (settings.needsToBeSaved()) << "round " << rounds << ": the file holds a=" << read["a"] << " b=" << read["b"];
            ++behind;
            settings.saveIfNeeded();
            settings.waitForWrites();
        }
    }

    stop = true;
    start.arrive_and_wait();
    finished = true;
    contending.join();
    waiting.join();
    handing.join();
    EXPECT_FALSE (failedToSave.load());
    EXPECT_EQ (behind, 0) << "a save handed over after another was written in its place, in " << rounds << " rounds";
}

TEST_F (KvSettingsFileTest, HeldSavesWaitAndAreWrittenOnceWhenTheLastHoldEnds)
{
    KvSettingsFile settings (file, options());
    settings.setValue ("before", "0");
    ASSERT_TRUE (settings.save());
    juce::StringArray told;

    auto first = settings.holdSaves();
    auto second = settings.holdSaves();
    EXPECT_TRUE (settings.isHeld());

    KvSafeFileWriter::ScopedPauseBeforeReplace counting;
    counting.release();

    settings.setValue ("a", "1");
    settings.saveIfNeeded ([&] (const juce::Result& r) { told.add (r.wasOk() ? "a ok" : "a failed"); });
    settings.setValue ("b", "2");
    settings.saveIfNeeded();
    settings.waitForWrites();
    EXPECT_EQ (counting.writesCome(), 0);
    EXPECT_TRUE (settings.needsToBeSaved());

    first.release();
    first.release();   // once only
    settings.waitForWrites();
    EXPECT_EQ (counting.writesCome(), 0) << "another hold is left";

    second = {};
    settings.waitForWrites();
    EXPECT_EQ (counting.writesCome(), 1);
    EXPECT_EQ (told, juce::StringArray ({ "a ok" }));
    EXPECT_EQ (readByProgram()["a"] + readByProgram()["b"], "12");

    // What must be on the disk at once is written whatever holds there are; a hold that outlives
    // its file lets go of nothing.
    KvSettingsFile::SaveHold outliving;
    {
        KvSettingsFile other (folder.getChildFile ("Other.settings"), options());
        outliving = other.holdSaves();
        other.setValue ("now", "1");
        EXPECT_TRUE (other.save());
        EXPECT_EQ (counting.writesCome(), 2);
    }
}

TEST_F (KvSettingsFileTest, AnXmlValueIsKeptAsItsElementAloneAndGivenAsTextWhenAskedFor)
{
    // The all-users file holds a list the user's file lacks.
    const auto common = folder.getChildFile ("Common.settings");
    {
        KvSettingsFile written (common, options());
        written.setValue ("favoriteList", KvXml::parse (kValues[5].second).element.get());
        written.setValue ("holdPedal", "66");
        ASSERT_TRUE (written.save());
    }

    auto commonOptions = options();
    commonOptions.doNotSave = true;
    KvSettingsFile allUsers (common, commonOptions);
    KvSettingsFile settings (file, options());
    settings.setFallback (&allUsers);

    const auto element = settings.getXmlElement ("favoriteList");
    ASSERT_NE (element, nullptr);
    EXPECT_EQ (settings.getXmlElement ("favoriteList"), element) << "the element read, shared, not read again";
    EXPECT_EQ (settings.getValue ("favoriteList"), kValues[5].second);
    EXPECT_EQ (settings.getIntValue ("holdPedal"), 66);

    // Stored by element: the same text as stored by text, in the file too.
    settings.setValue ("masterPatchList", element.get());
    EXPECT_EQ (settings.getValue ("masterPatchList"), kValues[5].second);
    EXPECT_EQ (settings.getValue ("missing", "default"), "default");
    ASSERT_TRUE (settings.save());
    EXPECT_EQ (readByProgram()["masterPatchList"], kValues[5].second);
    EXPECT_FALSE (file.loadFileAsString().containsChar (1)) << "no marker reaches the file";
}

TEST_F (KvSettingsFileTest, AReplacedValueIsLetGoOfOnTheMessageLoopOnceNobodyElseHoldsIt)
{
    KvSettingsFile settings (file, options());
    auto list = std::make_shared<juce::XmlElement> ("patchlist");

    for (int i = 0; i < 3000; ++i)
        list->createNewChildElement ("patch")->setAttribute ("name", "User " + juce::String (i));

    const std::weak_ptr<const juce::XmlElement> stored = list;
    settings.setValue ("masterPatchList", list);

    // A patch's saved copy is its element of the list: it holds the list too.
    std::shared_ptr<const juce::XmlElement> savedCopy (list, list->getChildElement (7));
    list.reset();

    settings.setValue ("masterPatchList", KvXml::parse ("<patchlist/>").element.get());
    EXPECT_FALSE (stored.expired()) << "not freed whole where it was replaced";
    EXPECT_TRUE (settings.isReleasing());

    kvtest::runFor (50);
    ASSERT_FALSE (stored.expired()) << "held by the patch";
    EXPECT_EQ (savedCopy->getStringAttribute ("name"), "User 7");

    // Let go of last by the patch, it is freed on the message loop all the same.
    savedCopy.reset();
    EXPECT_FALSE (stored.expired());
    EXPECT_TRUE (kvtest::runUntil ([&] { return stored.expired(); }));

    // Until its pages are back.
    EXPECT_TRUE (kvtest::runUntil ([&] { return ! settings.isReleasing(); }));
}

TEST_F (KvSettingsFileTest, ASaveWhoseFolderCannotBeMadeIsReported)
{
    ASSERT_TRUE (folder.create());   // a file where the folder should be
    KvSettingsFile settings (file, options());
    settings.setValue ("footSwitch", "Pedal");

    testing::internal::CaptureStderr();
    EXPECT_FALSE (settings.save());
    EXPECT_TRUE (juce::String (testing::internal::GetCapturedStderr()).contains ("could not save"));
    EXPECT_TRUE (settings.needsToBeSaved());
    EXPECT_EQ (folder.getSize(), 0);

    ASSERT_TRUE (folder.deleteFile());
}

TEST_F (KvSettingsFileTest, ASaveTheReaderWouldRefuseWritesNothingAndSaysWhy)
{
    // Small limits, so that documents at them and one step beyond are quick to make. Every document
    // has the root, one entry with its name attribute, and the value "v" below.
    const KvXml::Limits limits { .maxBytes = 2000, .maxDepth = 8, .maxNodes = 60, .maxAttributesPerElement = 12,
                                 .maxDistinctNames = 20 };

    const auto withChildren = [] (int count, bool distinctTags)
    {
        auto e = std::make_unique<juce::XmlElement> ("v");

        for (int i = count; --i >= 0;)
            e->prependChildElement (new juce::XmlElement (distinctTags ? "t" + juce::String (i) : juce::String ("c")));

        return e;
    };

    const auto withAttributes = [] (int count)
    {
        auto e = std::make_unique<juce::XmlElement> ("v");

        for (int i = 0; i < count; ++i)
            e->setAttribute ("a" + juce::String (i), i);

        return e;
    };

    const auto nested = [] (int depth)
    {
        auto e = std::make_unique<juce::XmlElement> ("v");

        for (auto* inner = e.get(); --depth > 0;)
            inner = inner->createNewChildElement ("v");

        return e;
    };

    const auto withText = [] (int length)
    {
        auto e = std::make_unique<juce::XmlElement> ("v");
        e->addTextElement (juce::String::repeatedString ("x", length));
        return e;
    };

    // The file's bytes: the XML header, root and entry, and a text that makes up the rest.
    const auto overhead = [&]
    {
        KvSettingsFile probe (file, options());
        probe.setValue ("k", withText (1).get());
        probe.save();
        return static_cast<int> (file.getSize()) - 1;
    }();

    struct Case
    {
        const char* limit;
        std::function<std::unique_ptr<juce::XmlElement> (int extra)> make;   // at the limit, and `extra` beyond
        const char* reason;
    };

    const Case cases[] {
        { "nodes",      [&] (int extra) { return withChildren (limits.maxNodes - 4 + extra, false); }, "elements, attributes and texts" },
        { "names",      [&] (int extra) { return withChildren (limits.maxDistinctNames - 4 + extra, true); }, "different names" },
        { "attributes", [&] (int extra) { return withAttributes (limits.maxAttributesPerElement + extra); }, "attributes" },
        { "depth",      [&] (int extra) { return nested (limits.maxDepth - 2 + extra); }, "nested deeper" },
        { "bytes",      [&] (int extra) { return withText (static_cast<int> (limits.maxBytes) - overhead + extra); }, "larger than" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.limit);
        file.deleteFile();

        // At the limit: written, and read back whole by the reader with the same limits.
        {
            KvSettingsFile settings (file, options(), limits);
            settings.setValue ("k", c.make (0).get());
            ASSERT_TRUE (settings.save());
        }

        const auto atLimit = file.loadFileAsString();

        {
            const KvSettingsFile reread (file, options(), limits);
            ASSERT_TRUE (reread.isValidFile()) << reread.getLoadResult().getErrorMessage();
            ASSERT_NE (reread.getXmlElement ("k"), nullptr);
            EXPECT_TRUE (reread.getXmlElement ("k")->isEquivalentTo (c.make (0).get(), false));
        }

        // One beyond: nothing written, the reason told, the change still to be saved.
        KvSettingsFile settings (file, options(), limits);
        settings.setValue ("k", c.make (1).get());

        testing::internal::CaptureStderr();
        EXPECT_FALSE (settings.save());
        const auto report = juce::String (testing::internal::GetCapturedStderr());

        EXPECT_TRUE (report.contains ("not written, as the program could not read it back")) << report;
        EXPECT_TRUE (report.contains (c.reason)) << report;
        EXPECT_EQ (file.loadFileAsString(), atLimit);
        EXPECT_TRUE (settings.needsToBeSaved());
        EXPECT_EQ (folder.findChildFiles (juce::File::findFilesAndDirectories, false).size(), 1) << "no temporary file is left";

        // Once the value is back within the limits, the next save writes it.
        settings.setValue ("k", c.make (0).get());
        EXPECT_TRUE (settings.saveIfNeeded());
        EXPECT_FALSE (settings.needsToBeSaved());
    }

    // More keys than a document may hold.
    file.deleteFile();
    KvSettingsFile settings (file, options());

    for (int i = 0; i < KvSettingsFile::kMaxEntries; ++i)
        settings.setValue ("k" + juce::String (i), i);

    ASSERT_TRUE (settings.save());
    settings.setValue ("one too many", 1);

    testing::internal::CaptureStderr();
    EXPECT_FALSE (settings.save());
    EXPECT_TRUE (juce::String (testing::internal::GetCapturedStderr()).contains ("more than 1000 values"));
    EXPECT_EQ (readByProgram().size(), KvSettingsFile::kMaxEntries);
}

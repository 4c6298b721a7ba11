#include <benchmark/benchmark.h>

#include <juce_data_structures/juce_data_structures.h>

#include "settings/KvSettingsFile.h"

// A settings file of 16 or 64 MB read by the program's settings store: one holding a single long
// value, beside one of the same size made of many short elements and attributes, the ordinary
// work of the reader; and, as the floor, the framework's own properties file reading the file of
// the long value.

namespace
{
    /** A settings file of about `megabytes`: one plain value of that length, or one XML value of
        many short elements. */
    juce::File makeSettings (int megabytes, bool oneLongValue)
    {
        const auto file = juce::File::getSpecialLocation (juce::File::tempDirectory)
                              .getNonexistentChildFile ("kv-settings-read", ".settings", false);
        const auto size = static_cast<size_t> (megabytes) << 20;
        juce::FileOutputStream out (file);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<PROPERTIES>\r\n";

        if (oneLongValue)
        {
            out << "  <VALUE name=\"long\" val=\"";
            juce::Random random (1);

            for (size_t i = 0; i < size; ++i)
                out.writeByte (static_cast<char> ('a' + random.nextInt (26)));

            out << "\"/>\r\n";
        }
        else
        {
            out << "  <VALUE name=\"many\">\r\n    <list>\r\n";

            for (int i = 0; out.getPosition() < static_cast<juce::int64> (size); ++i)
                out << "      <v n=\"" << i << "\" a=\"" << (i % 97) << "\"/>\r\n";

            out << "    </list>\r\n  </VALUE>\r\n";
        }

        out << "</PROPERTIES>\r\n";
        return file;
    }

    struct SettingsFile
    {
        SettingsFile (int megabytes, bool oneLongValue) : file (makeSettings (megabytes, oneLongValue)) {}
        ~SettingsFile()     { file.deleteFile(); }

        const juce::File file;
    };

    juce::PropertiesFile::Options readOnly()
    {
        juce::PropertiesFile::Options options;
        options.doNotSave = true;
        options.millisecondsBeforeSaving = -1;
        return options;
    }

    void readByTheProgram (benchmark::State& state, bool oneLongValue)
    {
        const SettingsFile settings (static_cast<int> (state.range (0)), oneLongValue);

        for (auto _ : state)
        {
            KvSettingsFile read (settings.file, readOnly());

            if (! read.isValidFile() || read.getAllProperties().size() != 1)
                state.SkipWithError ("the settings were not read");
        }

        state.counters["file_MB"] = static_cast<double> (settings.file.getSize()) / (1024.0 * 1024.0);
    }
}

static void BM_SettingsRead_OneLongValue (benchmark::State& state)
{
    readByTheProgram (state, true);
}
BENCHMARK (BM_SettingsRead_OneLongValue)->Arg (16)->Arg (64)->Unit (benchmark::kMillisecond)->Iterations (3);

static void BM_SettingsRead_ManyShortElements (benchmark::State& state)
{
    readByTheProgram (state, false);
}
BENCHMARK (BM_SettingsRead_ManyShortElements)->Arg (16)->Arg (64)->Unit (benchmark::kMillisecond)->Iterations (3);

static void BM_SettingsRead_OneLongValue_BareJuceFloor (benchmark::State& state)
{
    const SettingsFile settings (static_cast<int> (state.range (0)), true);

    for (auto _ : state)
    {
        juce::PropertiesFile read (settings.file, readOnly());

        if (read.getAllProperties().size() != 1)
            state.SkipWithError ("the framework did not read the settings");
    }
}
BENCHMARK (BM_SettingsRead_OneLongValue_BareJuceFloor)->Arg (16)->Arg (64)->Unit (benchmark::kMillisecond)->Iterations (3);

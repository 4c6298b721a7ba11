#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "core/KvAudioProcessor.h"
#include "library/PatchPersistence.h"
#include "link/SysControlParameterMap.h"
#include "sim/SimMidiDevices.h"
#include "sim/SimPeer.h"
#include "sim/SimReceiver.h"
#include "support/AllocationCounter.h"
#include "support/LockCounter.h"
#include "support/MessageLoop.h"
#include "support/LockFiles.h"
#include "support/TemporarySettings.h"

// The hub's decoding of a dense receiver list (notes on six strings, bends, report-channel
// controllers and one system-control pair per 32 messages), per message, beside its floor: a
// bare loop that iterates the same buffer and copies each message into a reserved output list
// (a MidiBuffer's addEvent searches from its start, which would make the floor quadratic).
// The whole block runs the same list from the receiver's input port through
// processBlockAudioSense, with the main graph, per message of the list (argument 512), and the
// same block with nothing from the receiver (argument 0).

namespace
{
    juce::MidiBuffer denseReceiverList()
    {
        juce::MidiBuffer list;
        int n = 0;

        while (list.getNumEvents() < 512)
        {
            const auto string = n % 6 + 1;

            if (n % 32 == 0)
            {
                list.addEvent (juce::MidiMessage::controllerEvent (8, 31, SysControlParameterMap::PTCCHKS_LSB), n);
                list.addEvent (juce::MidiMessage::controllerEvent (8, 63, n % 128), n);
            }
            else if (n % 4 == 0)
            {
                list.addEvent (juce::MidiMessage::pitchWheel (string, 8192 + (n * 37) % 4000), n);
            }
            else if (n % 4 == 1)
            {
                list.addEvent (juce::MidiMessage::controllerEvent (8, 30, (string - 1) * 16 + n % 16), n);
            }
            else if (n % 4 == 2)
            {
                list.addEvent (juce::MidiMessage::noteOn (string, 40 + n % 24, juce::uint8 (90)), n);
            }
            else
            {
                list.addEvent (juce::MidiMessage::noteOff (string, 40 + (n - 1) % 24), n);
            }

            ++n;
        }

        return list;
    }
}

static void BM_Hub_DecodeDenseReceiverList (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const kvtest::ScopedLockFileRemoval lockFiles;
    const auto word = kvtest::benchmarkApplicationWord() + "Hub";
    kvtest::TemporarySettings settings;
    settings.start();
    PatchPersistence::deleteInstance();

    {
        KvAudioProcessor core (nullptr, word, word + "Stompel");
        const auto list = denseReceiverList();

        for (auto _ : state)
        {
            auto pass = core.beginReceiverPass();

            // As the hub reads its list: each message where it lies.
            for (const auto metadata : list)
                core.processMidi (MidiBytes (metadata.data, metadata.numBytes), pass);
        }

        state.SetItemsProcessed (state.iterations() * list.getNumEvents());
    }

    PatchPersistence::deleteInstance();
}
BENCHMARK (BM_Hub_DecodeDenseReceiverList);

static void BM_Hub_WholeBlockOfTheDenseList (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const kvtest::ScopedLockFileRemoval lockFiles;
    const auto word = kvtest::benchmarkApplicationWord() + "HubBlock";
    kvtest::TemporarySettings settings;
    settings.start();
    PatchPersistence::deleteInstance();

    {
        kvsim::SimMidiDevices devices;
        auto peer = kvsim::readyPeer (devices, kvsim::RigProfile::forPort (kvsim::kOriginalControlPort));
        KvAudioProcessor core (nullptr, word, word + "Stompel");
        core.timerCallback (KvAudioProcessor::eStartIoTimer);

        if (! kvtest::runUntil ([&] { return core.getCommandChannel()->connectionIsOk(); }))
        {
            state.SkipWithError ("the receiver's port did not open");
            return;
        }

        auto* input = core.getCommandChannel()->getInputChannel().getCurrentInput();
        const auto list = state.range (0) != 0 ? denseReceiverList() : juce::MidiBuffer();
        core.prepareToPlay (44100.0, 512);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer guitar;
        guitar.ensureSize (4096);

        for (auto _ : state)
        {
            // The port's MIDI thread would have appended these.
            state.PauseTiming();
            for (const auto metadata : list)
                input->handleIncomingMidiMessage (input->getDevice(), metadata.getMessage());
            buffer.clear();
            guitar.clear();
            state.ResumeTiming();

            core.processBlockAudioSense (buffer, guitar, true);
        }

        // Two more such blocks as the program runs them: on a thread of their own, each after the
        // message loop has emptied its queue. The second's blocking locks (the graph nodes' among
        // them; zero where the sanitizers own them) and allocations.
        int locks = 0, allocations = 0;

        for (int block = 0; block < 2; ++block)
        {
            for (const auto metadata : list)
                input->handleIncomingMidiMessage (input->getDevice(), metadata.getMessage());

            buffer.clear();
            guitar.clear();
            kvtest::dispatchPending();

            std::thread ([&]
            {
                const kvtest::ScopedAllocationCounter allocationCounter;
                const kvtest::ScopedLockCounter lockCounter;
                core.processBlockAudioSense (buffer, guitar, true);
                locks = lockCounter.count();
                allocations = allocationCounter.count();
            }).join();
        }

        state.counters["locks_per_block"] = locks;
        state.counters["allocations_per_block"] = allocations;

        // Per message of the list; the empty block shows what the graph and the drains cost alone.
        state.SetItemsProcessed (state.iterations() * juce::jmax (1, list.getNumEvents()));
        core.releaseResources();
    }

    PatchPersistence::deleteInstance();
}
BENCHMARK (BM_Hub_WholeBlockOfTheDenseList)->Arg (512)->Arg (0);

static void BM_Hub_Floor_CopyEachMessageOfTheSameList (benchmark::State& state)
{
    const auto list = denseReceiverList();
    std::vector<juce::MidiMessage> out;
    out.reserve (static_cast<size_t> (list.getNumEvents()));

    for (auto _ : state)
    {
        out.clear();

        for (const auto metadata : list)
            out.push_back (metadata.getMessage());

        benchmark::DoNotOptimize (out.data());
    }

    state.SetItemsProcessed (state.iterations() * list.getNumEvents());
}
BENCHMARK (BM_Hub_Floor_CopyEachMessageOfTheSameList);

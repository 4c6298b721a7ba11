/*
 * Gives a neutral answer to each call a host makes on a juce::AudioProcessor, so that a subclass
 * overrides just the ones its test is about. The name and the MIDI input are chosen in the
 * constructor and only read afterwards, while the bus layout goes straight to the JUCE base class.
 */
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace kvtest
{
    /** A processor with no programs, state, editor or tail, that passes nothing: the base of the
        small processors the tests and benchmarks put in a graph, which override what they use. */
    class QuietProcessor : public juce::AudioProcessor
    {
    public:
        QuietProcessor (const BusesProperties& buses, const juce::String& name, bool takesMidi)
            : juce::AudioProcessor (buses), name_ (name), takesMidi_ (takesMidi)
        {
        }

        const juce::String getName() const override                 { return name_; }
        void prepareToPlay (double, int) override                   {}
        void releaseResources() override                            {}
        /* Leaves both buffers exactly as they arrive, neither cleared nor written, so a subclass
           that needs silence or a signal has to write it. */
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
        double getTailLengthSeconds() const override                { return 0.0; }
        bool acceptsMidi() const override                           { return takesMidi_; }
        bool producesMidi() const override                          { return false; }
        juce::AudioProcessorEditor* createEditor() override         { return nullptr; }
        bool hasEditor() const override                             { return false; }
        /* JUCE wants at least one program even from a processor without any, hence 1 here and
           index 0 as the current one. */
        int getNumPrograms() override                               { return 1; }
        int getCurrentProgram() override                            { return 0; }
        void setCurrentProgram (int) override                       {}
        const juce::String getProgramName (int) override            { return {}; }
        void changeProgramName (int, const juce::String&) override  {}
        void getStateInformation (juce::MemoryBlock&) override      {}
        void setStateInformation (const void*, int) override        {}

    private:
        juce::String name_;
        bool takesMidi_;
    };
}

#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class Plugin;

/** An instrument or effect host as the play model drives it: which plug-in it hosts, that
    plug-in's state, the MIDI channels it plays and whether it plays them with one instance per
    channel.

    Message thread only. loadPlugin may throw KvException when the plug-in cannot be made.
*/
class PluginSlotInterface
{
public:
    /** Hosts the plug-in (null: empties the host). True when a plug-in is connected afterwards. */
    virtual bool loadPlugin (Plugin* plugin) = 0;

    /** The hosted plug-in, or null; owned by the host. */
    virtual juce::AudioProcessor* getAudioProcessor() = 0;

    /** The hosted plug-in's own state; nothing without a plug-in. */
    virtual void getStateInformation (juce::MemoryBlock& destData) = 0;
    virtual void setStateInformation (const void* data, int sizeInBytes) = 0;

    /** 1-based MIDI channels; a first channel of 0 plays nothing new. */
    virtual void getMidiChannelRange (int& first, int& last) = 0;
    virtual void setMidiChannelRange (int first, int last) = 0;

    virtual bool getMultiSynthMode() = 0;
    virtual void setMultiSynthMode (bool multiSynth) = 0;

    /** Whoever opens the hosted plug-in's editor says so, so that copies of it can follow its edits. */
    virtual void editorOpened() = 0;

    virtual ~PluginSlotInterface() = default;
};

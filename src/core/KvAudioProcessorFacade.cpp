/*
 * Implements the side of the processor that a plug-in host sees, along with its blank editor. Most
 * answers are fixed: no programs, no parameters, MIDI in but none out. Preparing and releasing are
 * passed to the main graph and then announced to the audio callback, and each block goes on to
 * processBlockAudioSense. State is the current patch as XML: saving reads it from the play model,
 * while loading fills dawPatch_ first and gives it to the play model either at once or, in the
 * standalone wrapper, by way of a timer.
 */
#include "core/KvAudioProcessor.h"

#include "audio/MainGraph.h"
#include "base/KvXml.h"
#include "core/KvAudioProcessorEditor.h"

//==============================================================================
KvAudioProcessorEditor::KvAudioProcessorEditor (KvAudioProcessor& owner)
    : juce::AudioProcessorEditor (owner),
      owner_ (owner)
{
    // The processor keeps a plain pointer to this listener, so the destructor has to take it out
    // again before the editor is gone.
    owner_.addListener (this);
}

KvAudioProcessorEditor::~KvAudioProcessorEditor()
{
    owner_.removeListener (this);
}

// Draws nothing, so the repaint below leaves the editor blank.
void KvAudioProcessorEditor::paint (juce::Graphics&)
{
}

void KvAudioProcessorEditor::audioProcessorParameterChanged (juce::AudioProcessor*, int, float)
{
    repaint();
}

void KvAudioProcessorEditor::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&)
{
}

//==============================================================================
const juce::String KvAudioProcessor::getName() const                     { return KV_APPLICATION_NAME; }
double KvAudioProcessor::getTailLengthSeconds() const                     { return 0.0; }
bool KvAudioProcessor::acceptsMidi() const                                { return true; }
bool KvAudioProcessor::producesMidi() const                               { return false; }
// The caller owns the new editor, as JUCE's contract for createEditor has it.
juce::AudioProcessorEditor* KvAudioProcessor::createEditor()             { return new KvAudioProcessorEditor (*this); }
bool KvAudioProcessor::hasEditor() const                                  { return true; }
// With no programs and no parameters, a host can keep settings only through getStateInformation
// and setStateInformation.
int KvAudioProcessor::getNumPrograms()                                    { return 0; }
int KvAudioProcessor::getCurrentProgram()                                 { return 0; }
void KvAudioProcessor::setCurrentProgram (int)                            {}
const juce::String KvAudioProcessor::getProgramName (int)                 { return {}; }
void KvAudioProcessor::changeProgramName (int, const juce::String&)       {}
int KvAudioProcessor::getNumParameters()                                  { return 0; }
const juce::String KvAudioProcessor::getParameterName (int)               { return {}; }
const juce::String KvAudioProcessor::getParameterText (int)               { return {}; }
float KvAudioProcessor::getParameter (int)                                { return 0.0f; }
void KvAudioProcessor::setParameter (int, float)                          {}
// Channels are named from 1: index 0 gives "1".
const juce::String KvAudioProcessor::getInputChannelName (int index) const  { return juce::String (index + 1); }
const juce::String KvAudioProcessor::getOutputChannelName (int index) const { return juce::String (index + 1); }
bool KvAudioProcessor::isInputChannelStereoPair (int) const               { return true; }
bool KvAudioProcessor::isOutputChannelStereoPair (int) const              { return true; }
bool KvAudioProcessor::silenceInProducesSilenceOut() const                { return true; }

// Multiplies by 31 and adds the next character, wrapping at 32 bits. "AB" gives 65 * 31 + 66 =
// 2081, and an empty name gives 0.
juce::uint32 KvAudioProcessor::nameHash (const juce::String& name) noexcept
{
    juce::uint32 hash = 0;

    for (auto p = name.getCharPointer(); ! p.isEmpty();)
        hash = hash * 31u + static_cast<juce::uint32> (p.getAndAdvance());

    return hash;
}

void KvAudioProcessor::fillInPluginDescription (juce::PluginDescription& description) const
{
    description.name = getName();
    // The id hangs on the name alone: renaming the application changes it, and hosts use this id
    // to find a plug-in again. Hashes above the signed range come out negative, which does no harm
    // to an identifier.
    description.uniqueId = static_cast<int> (nameHash (description.name));
    description.pluginFormatName = "Internal";
    description.category = "internal";
    description.manufacturerName = kManufacturer;
    description.version = kVersion;
    description.isInstrument = true;
    description.numInputChannels = getTotalNumInputChannels();
    description.numOutputChannels = getTotalNumOutputChannels();
}

//==============================================================================
void KvAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // The graph is prepared before the callback hears that audio is connected, so whoever reacts
    // to the callback finds a prepared graph. Either may be null and is then skipped.
    if (mainGraph_ != nullptr)
        mainGraph_->prepareToPlay (sampleRate, maximumExpectedSamplesPerBlock);

    if (audioCallback_ != nullptr)
        audioCallback_->audioConnected (true);
}

void KvAudioProcessor::releaseResources()
{
    if (mainGraph_ != nullptr)
        mainGraph_->releaseResources();

    if (audioCallback_ != nullptr)
        audioCallback_->audioConnected (false);
}

void KvAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    processBlockAudioSense (buffer, midiMessages, true);
}

//==============================================================================
void KvAudioProcessor::getStateInformation (juce::MemoryBlock& destination)
{
    if (playModel_ == nullptr)
        return;

    // Has to come before createXml, so that the patch is written with the mixer state just
    // captured.
    playModel_->captureMixerState();

    // Without a current patch, or without XML from it, the destination stays as the host passed
    // it.
    if (auto* patch = playModel_->currentPatch_.load())
        if (auto xml = patch->createXml (false, true))
            copyXmlToBinary (*xml, destination);
}

void KvAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // The block comes from a host: read through the safe reader, and anything but an element is
    // ignored rather than loaded.
    const auto parsed = KvXml::parseStateBlock (data, sizeInBytes > 0 ? static_cast<size_t> (sizeInBytes) : 0u);

    if (parsed.element == nullptr)
        return;

    // Inside the standalone wrapper the play model's work waits for the message thread (timer 6);
    // everywhere else, this program's own player included, it is done at once.
    if (wrapperType == wrapperType_Standalone)
    {
        {
            // The lock covers only the loading and is released before the timer is started.
            const juce::ScopedLock sl (dawPatchLock_);
            dawPatch_.loadFromXml (*parsed.element, false);
        }

        // Starting the timer again resets its countdown, so several state blocks within 100 ms
        // lead to one load, of the last block.
        startTimer (eDawPatchTimer, 100);
        return;
    }

    dawPatch_.loadFromXml (*parsed.element, false);

    // Without a play model the state still stays in dawPatch_.
    if (playModel_ != nullptr)
        playModel_->loadDawPatch (dawPatch_);
}

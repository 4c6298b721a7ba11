/*
 * Builds, wires and warms up a graph of plug-in nodes. A description first goes through
 * findKnownPlugin, which swaps it for an entry of the settings' lists; addFilter then has the
 * matching format create an instance and hands it to the graph, and addBuiltInNode takes the same
 * path with the built-in format's own descriptions. The node ids that come back are what
 * connectStereo and connectMidi take. primeRenderSequence belongs last, after nodes, connections
 * and prepareToPlay, because it runs the graph as it stands at that moment.
 */
#include "audio/PluginAudioProcessorGraph.h"

#include "audio/HostedPluginCode.h"
#include "audio/InternalPluginFormat.h"
#include "base/KvException.h"
#include "link/KvContext.h"
#include "settings/AppSettings.h"
#include "settings/Plugin.h"

namespace
{
    constexpr double kUnpreparedSampleRate = 44100.0;
    constexpr int kUnpreparedBlockSize = 512;

    // Only the format name counts. A match lets a description skip the known-plug-in lists and
    // keeps its node out of the note-off priming.
    bool isBuiltIn (const juce::PluginDescription& description)
    {
        return description.pluginFormatName == InternalPluginFormat::kFormatName;
    }

    juce::AudioChannelSet channels (int count)
    {
        return count > 0 ? juce::AudioChannelSet::discreteChannels (count) : juce::AudioChannelSet::disabled();
    }
}

PluginAudioProcessorGraph::PluginAudioProcessorGraph (KvContext* context)
    : context_ (context)
{
}

PluginAudioProcessorGraph::~PluginAudioProcessorGraph()
{
    // The nodes go here, while context_ still exists; the base class's destructor runs only after
    // this class's members are gone.
    clear();
}

juce::String PluginAudioProcessorGraph::loadFailureMessage (const juce::PluginDescription& description)
{
    return "There was a problem loading the " + description.name + " filter\nfrom " + description.manufacturerName
           + ". \n\nPlease ensure its plugin is properly configured.";
}

std::optional<juce::PluginDescription> PluginAudioProcessorGraph::findKnownPlugin (AppSettings& settings,
                                                                                 const juce::PluginDescription& description)
{
    if (isBuiltIn (description))
        return description;

    const auto& list = description.isInstrument ? settings.pluginList : settings.pluginVGRList;
    std::optional<juce::PluginDescription> firstSimilar;

    // The same file ends the search at once, otherwise the first similar entry is remembered. With
    // similar entries for files A and B, in that order, a description naming B gets the second and
    // one naming no file gets the first.
    for (const auto& known : list.getTypes())
    {
        if (! Plugin::descriptionsAreSimilar (&known, &description))
            continue;

        // A file named by the description itself is only taken when the list holds it too.
        if (description.fileOrIdentifier.isNotEmpty() && known.fileOrIdentifier == description.fileOrIdentifier)
            return known;

        if (! firstSimilar.has_value())
            firstSimilar = known;
    }

    return firstSimilar;
}

PluginAudioProcessorGraph::NodeID PluginAudioProcessorGraph::addFilter (const juce::PluginDescription* description,
                                                                        NodeID nodeId)
{
    if (description == nullptr)
        return {};

    auto* settings = context_ != nullptr ? context_->getAppSettings() : nullptr;
    // A value here implies that settings is not null, which the loop over the formats relies on.
    const auto known = settings != nullptr ? findKnownPlugin (*settings, *description) : std::nullopt;

    if (! known.has_value())
        throw KvException (1, loadFailureMessage (*description));

    // A graph that is not yet prepared reports 0 for both, so the instance is created with the
    // fallback figures.
    const auto rate = getSampleRate() > 0.0 ? getSampleRate() : kUnpreparedSampleRate;
    const auto block = getBlockSize() > 0 ? getBlockSize() : kUnpreparedBlockSize;
    std::unique_ptr<juce::AudioPluginInstance> instance;

    for (auto* format : settings->formatManager.getFormats())
    {
        // The first format that fits decides: the break follows its attempt even when that
        // returned null, so no second format is tried.
        if (format->getName() != known->pluginFormatName || ! format->fileMightContainThisPluginType (known->fileOrIdentifier))
            continue;

        // The framework's reason is not shown: the message below says what the user can act on.
        juce::String unusedReason;
        instance = format->createInstanceFromDescription (*known, rate, block, unusedReason);
        HostedPluginCode::hasRun();
        break;
    }

    if (instance == nullptr)
        throw KvException (1, loadFailureMessage (*description));

    // The graph takes ownership of the instance; addNode returns null when nodeId is already in
    // use.
    const auto node = addNode (std::move (instance), nodeId);

    if (node == nullptr)
        throw KvException (1, loadFailureMessage (*description));

    return node->nodeID;
}

PluginAudioProcessorGraph::NodeID PluginAudioProcessorGraph::addBuiltInNode (BuiltInNode which)
{
    auto* settings = context_ != nullptr ? context_->getAppSettings() : nullptr;
    const InternalPluginFormat* internal = nullptr;

    // Each failed cast sets internal back to null, so it is set after the loop only if a format
    // matched.
    if (settings != nullptr)
        for (auto* format : settings->formatManager.getFormats())
            if ((internal = dynamic_cast<const InternalPluginFormat*> (format)) != nullptr)
                break;

    if (internal == nullptr)
        throw KvException (1, "There is no built-in plug-in format to make the graph's inputs and outputs.");

    switch (which)
    {
        case eAudioInputNode:   return addFilter (&internal->getAudioInputDescription());
        case eAudioOutputNode:  return addFilter (&internal->getAudioOutputDescription());
        case eMidiInputNode:    return addFilter (&internal->getMidiInputDescription());
    }

    return {};
}

void PluginAudioProcessorGraph::connectStereo (NodeID source, NodeID destination, int firstInput)
{
    const auto* node = getNodeForId (source);

    if (node == nullptr)
        return;

    const auto numOutputs = node->getProcessor()->getTotalNumOutputChannels();

    // With one output and firstInput 4, output 0 goes to inputs 4 and 5; with no outputs nothing
    // is connected.
    for (int channel = 0; channel < 2 && numOutputs > 0; ++channel)
        addConnection ({ { source, juce::jmin (channel, numOutputs - 1) }, { destination, firstInput + channel } });
}

void PluginAudioProcessorGraph::connectMidi (NodeID source, NodeID destination)
{
    addConnection ({ { source, midiChannelIndex }, { destination, midiChannelIndex } });
}

void PluginAudioProcessorGraph::setChannelLayout (int numInputs, int numOutputs)
{
    BusesLayout layout;
    layout.inputBuses.add (channels (numInputs));
    layout.outputBuses.add (channels (numOutputs));
    setBusesLayout (layout);
}

void PluginAudioProcessorGraph::primeRenderSequence (int numChannels)
{
    if (getSampleRate() <= 0.0 || getBlockSize() <= 0)
        return;

    juce::AudioBuffer<float> silence (juce::jmax (1, numChannels), getBlockSize());
    silence.clear();
    juce::MidiBuffer noMidi;
    processBlock (silence, noMidi);

    juce::MidiBuffer noteOffs;

    // Notes run through 0 to 127 on one channel before the next begins: i = 130 gives channel 2,
    // note 2. All sit at sample 0.
    for (int i = 0; i < kPrimingNoteOffs; ++i)
        noteOffs.addEvent (juce::MidiMessage::noteOff (1 + (i / 128) % 16, i % 128, juce::uint8 (0)), 0);

    for (auto* node : getNodes())
    {
        auto* plugin = dynamic_cast<juce::AudioPluginInstance*> (node->getProcessor());

        if (plugin == nullptr || isBuiltIn (plugin->getPluginDescription()))
            continue;

        // processBlock works in place, so the buffer needs the larger of the two channel counts:
        // no inputs and two outputs give 2.
        juce::AudioBuffer<float> buffer (juce::jmax (1, plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels()),
                                         getBlockSize());
        buffer.clear();
        // A fresh copy for each plug-in, since processBlock may change the MIDI buffer it is
        // given.
        auto midi = noteOffs;
        plugin->processBlock (buffer, midi);
    }
}

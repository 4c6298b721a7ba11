#include "audio/InternalPluginFormat.h"

#include "audio/HardwareSynthPlugin.h"

namespace
{
    using IOProcessor = juce::AudioProcessorGraph::AudioGraphIOProcessor;

    juce::PluginDescription describeGraphNode (IOProcessor::IODeviceType type)
    {
        juce::PluginDescription description;
        IOProcessor (type).fillInPluginDescription (description);
        return description;
    }
}

InternalPluginFormat::InternalPluginFormat()
    : audioInDesc_ (describeGraphNode (IOProcessor::audioInputNode)),
      audioOutDesc_ (describeGraphNode (IOProcessor::audioOutputNode)),
      midiInDesc_ (describeGraphNode (IOProcessor::midiInputNode))
{
    HardwareSynthPlugin (nullptr).fillInPluginDescription (hardwareSynthDesc_);
}

InternalPluginFormat::~InternalPluginFormat() = default;

void InternalPluginFormat::describeProcessor (juce::PluginDescription& description, const juce::AudioProcessor& processor,
                                              const juce::String& manufacturer)
{
    description.name = processor.getName();
    description.uniqueId = description.name.hashCode();
    description.pluginFormatName = kFormatName;
    description.category = "internal";
    description.manufacturerName = manufacturer;
    description.version = "1.0";
    description.isInstrument = true;
    description.numInputChannels = processor.getTotalNumInputChannels();
    description.numOutputChannels = processor.getTotalNumOutputChannels();
}

void InternalPluginFormat::createPluginInstance (const juce::PluginDescription& description, double, int,
                                                 PluginCreationCallback callback)
{
    std::unique_ptr<juce::AudioPluginInstance> instance;

    if (description.name == audioOutDesc_.name)
        instance = std::make_unique<IOProcessor> (IOProcessor::audioOutputNode);
    else if (description.name == audioInDesc_.name)
        instance = std::make_unique<IOProcessor> (IOProcessor::audioInputNode);
    else if (description.name == midiInDesc_.name)
        instance = std::make_unique<IOProcessor> (IOProcessor::midiInputNode);
    else if (description.name == hardwareSynthDesc_.name)
        instance = std::make_unique<HardwareSynthPlugin> (hardwareCommChannel);

    if (instance == nullptr)
    {
        callback (nullptr, kInvalidNameError);
        return;
    }

    callback (std::move (instance), {});
}

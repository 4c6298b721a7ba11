/*
 * Describes the built-in processors and creates them on request. The constructor lets a
 * short-lived processor of each kind fill in its own description, and createPluginInstance later
 * compares a requested name with those same descriptions, so both sides agree without a separate
 * table of names. install hands the settings store a maker for this format.
 */
#include "audio/InternalPluginFormat.h"

#include "audio/HardwareSynthPlugin.h"
#include "settings/AppSettings.h"

namespace
{
    using IOProcessor = juce::AudioProcessorGraph::AudioGraphIOProcessor;

    juce::PluginDescription describeGraphNode (IOProcessor::IODeviceType type)
    {
        // The processor belongs to no graph here and lives only for the statement that asks it to
        // describe itself.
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
    // A null channel will do, as this plug-in is only asked for its description and then
    // destroyed.
    HardwareSynthPlugin (nullptr).fillInPluginDescription (hardwareSynthDesc_);
}

InternalPluginFormat::~InternalPluginFormat() = default;

void InternalPluginFormat::install()
{
    // The lambda captures nothing, and each call makes a new format that the caller owns.
    AppSettings::setBuiltInFormatMaker ([]() -> std::unique_ptr<juce::AudioPluginFormat>
    {
        return std::make_unique<InternalPluginFormat>();
    });
}

void InternalPluginFormat::describeProcessor (juce::PluginDescription& description, const juce::AudioProcessor& processor,
                                              const juce::String& manufacturer)
{
    // The channel totals are read at the time of the call, so a processor's bus layout has to be
    // set before it is described.
    Plugin::describeBuiltIn (description, processor.getName(), manufacturer,
                             processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
}

void InternalPluginFormat::createPluginInstance (const juce::PluginDescription& description, double, int,
                                                 PluginCreationCallback callback)
{
    std::unique_ptr<juce::AudioPluginInstance> instance;

    // Only the name decides; the description's other fields, the sample rate and the block size
    // are not looked at. A hardware-synth plug-in is given the channel pointer as it stands at
    // this moment.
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
        // Failure is reported through the callback, not by an exception, and the return keeps the
        // callback to one call per request.
        callback (nullptr, kInvalidNameError);
        return;
    }

    callback (std::move (instance), {});
}

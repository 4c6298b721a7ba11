#include "audio/InternalPluginFormat.h"

#include "model/Plugin.h"

InternalPluginFormat::InternalPluginFormat()
{
    // What the hardware-synth plug-in says of itself: the uid is the hash of its name, and it has
    // no audio channels.
    auto& d = hardwareSynthDesc_;
    d.name = Plugin::kHardwareSynthName;
    d.uniqueId = d.name.hashCode();
    d.pluginFormatName = kFormatName;
    d.category = "internal";
    d.manufacturerName = "Dorvane";
    d.version = "1.0";
    d.isInstrument = true;
    d.numInputChannels = 0;
    d.numOutputChannels = 0;
}

InternalPluginFormat::~InternalPluginFormat() = default;

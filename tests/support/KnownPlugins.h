#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace kvtest
{
    /** The file of the invented plug-in `number` of knownPlugins. */
    inline juce::String knownPluginFile (int number)
    {
        return "/plugins/known/plugin" + juce::String (number) + ".so";
    }

    /** A stored known-plug-in list ("KNOWNPLUGINS") of `count` invented LADSPA effects, in the order
        the store sorts them, with the blacklist given. Built as the framework writes it, without its
        search for a duplicate at every description added. */
    inline std::unique_ptr<juce::XmlElement> knownPlugins (int count, const juce::StringArray& blacklist = {})
    {
        auto xml = std::make_unique<juce::XmlElement> ("KNOWNPLUGINS");

        for (int i = blacklist.size(); --i >= 0;)
        {
            auto* entry = new juce::XmlElement ("BLACKLISTED");
            entry->setAttribute ("id", blacklist[i]);
            xml->prependChildElement (entry);
        }

        juce::StringArray names;

        for (int i = 0; i < count; ++i)
            names.add ("Plugin " + juce::String (i));

        names.sortNatural();

        for (int i = count; --i >= 0;)
        {
            juce::PluginDescription d;
            d.name = names[i];
            d.descriptiveName = d.name;
            d.pluginFormatName = "LADSPA";
            d.category = "Effect";
            d.manufacturerName = "Tests";
            d.version = "1.0";
            d.fileOrIdentifier = knownPluginFile (names[i].getTrailingIntValue());
            d.uniqueId = 1000 + names[i].getTrailingIntValue();
            d.numInputChannels = d.numOutputChannels = 2;
            xml->prependChildElement (d.createXml().release());
        }

        return xml;
    }
}

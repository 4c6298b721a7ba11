/*
 * Fills, compares and stores a patch's references to plug-ins. A reference is copied from a host's
 * description, written by createXml as a small "pluginRef" element and read back by loadFromXml;
 * descriptionsAreSimilar then decides which known plug-in it means. Built-in processors get their
 * descriptions from one shared rule, so they can be stored and matched like the others. The only
 * state kept between calls is two constant statics, each built on first use.
 */
#include "settings/Plugin.h"

#include "base/PatchXmlText.h"

namespace
{
    /** The names the writer uses, made into identifiers once (see PatchXmlText::identifiersOf). */
    struct RefIds
    {
        // These texts are the saved format: loadFromXml spells the same names out, so a change
        // here must be made there too.
        const juce::Identifier pluginRef { "pluginRef" }, name { "name" }, format { "format" }, type { "type" },
                               vendor { "vendor" }, version { "version" }, uid { "uid" };
    };

    const RefIds& ids()
    {
        static const RefIds names;
        return names;
    }
}

Plugin::Plugin (const juce::PluginDescription* description)
{
    if (description == nullptr)
        return;

    name = description->name;
    descriptiveName = description->descriptiveName;
    pluginFormatName = description->pluginFormatName;
    category = description->category;
    manufacturerName = description->manufacturerName;
    version = description->version;
    fileOrIdentifier = description->fileOrIdentifier;
    uniqueId = description->uniqueId;
    // The older form of the same uid; the hosts still match plug-ins saved with it.
    deprecatedUid = description->deprecatedUid;
    isInstrument = description->isInstrument;
    lastFileModTime = description->lastFileModTime;
    numInputChannels = description->numInputChannels;
    numOutputChannels = description->numOutputChannels;
}

bool Plugin::descriptionsAreSimilar (const juce::PluginDescription* a, const juce::PluginDescription* b)
{
    if (a == b)
        return true;

    if (a == nullptr || b == nullptr)
        return false;

    // The plug-in called "Play" is also known under this older name.
    const juce::String alias = b->name == "Play" ? "play_VST_x64" : "";

    // A uid of 0 means none, so two references without one do not match by it. With uid 5 on both
    // sides, "A" and "B" match despite their names, provided format and category agree below.
    const bool namesMatch = a->name == b->name
                            || a->name == alias
                            || (a->uniqueId != 0 && a->uniqueId == b->uniqueId);

    return namesMatch && a->pluginFormatName == b->pluginFormatName && a->category == b->category;
}

void Plugin::describeBuiltIn (juce::PluginDescription& description, const juce::String& name,
                              const juce::String& manufacturer, int numInputs, int numOutputs)
{
    description.name = name;
    // The id follows from the text alone, so it is the same on every run. Renaming a built-in
    // changes both name and id, and references saved earlier then match by neither.
    description.uniqueId = name.hashCode();
    description.pluginFormatName = kBuiltInFormatName;
    description.category = "internal";
    description.manufacturerName = manufacturer;
    description.version = "1.0";
    description.isInstrument = true;
    description.numInputChannels = numInputs;
    description.numOutputChannels = numOutputs;
}

const juce::PluginDescription& Plugin::hardwareSynthDescription()
{
    static const auto description = []
    {
        juce::PluginDescription d;
        describeBuiltIn (d, kHardwareSynthName, kHardwareSynthManufacturer, 0, 0);
        return d;
    }();

    return description;
}

std::unique_ptr<juce::XmlElement> Plugin::createXml() const
{
    const auto& id = ids();
    auto xml = std::make_unique<juce::XmlElement> (id.pluginRef);
    xml->setAttribute (id.name, name);
    xml->setAttribute (id.format, pluginFormatName);
    xml->setAttribute (id.type, category);
    xml->setAttribute (id.vendor, manufacturerName);
    xml->setAttribute (id.version, version);

    // Leaving out a 0 loses nothing, since a missing uid is read back as 0.
    if (uniqueId != 0)
        xml->setAttribute (id.uid, uniqueId);

    return xml;
}

bool Plugin::loadFromXml (const juce::XmlElement& xml)
{
    if (! xml.getTagName().equalsIgnoreCase ("pluginRef"))
        return juce::PluginDescription::loadFromXml (xml);

    // Fields the element does not carry, such as the channel counts, keep what this object held
    // before.
    name = xml.getStringAttribute ("name");
    pluginFormatName = xml.getStringAttribute ("format");
    category = xml.getStringAttribute ("type");
    manufacturerName = xml.getStringAttribute ("vendor");
    version = xml.getStringAttribute ("version");
    uniqueId = PatchXmlText::numberAttribute (xml, "uid");
    return true;
}

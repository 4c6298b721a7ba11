/*
 * Lets tests observe the model in compact form: change broadcasts become a count, and a patch's
 * values and undo history become lists of strings. A small builder supplies plug-in references
 * from a few identifying fields.
 */
#pragma once

#include <juce_events/juce_events.h>

#include "patch/Patch.h"
#include "settings/Plugin.h"

namespace kvtest
{
    /** Counts the change messages of one broadcaster, delivered on the message thread. */
    struct ChangeCounter : juce::ChangeListener
    {
        /* The broadcaster must outlive this object, whose destructor deregisters through the
           reference. */
        explicit ChangeCounter (juce::ChangeBroadcaster& b) : broadcaster (b)   { broadcaster.addChangeListener (this); }
        ~ChangeCounter() override                                               { broadcaster.removeChangeListener (this); }

        /* Calls to sendChangeMessage made before the message loop delivers are merged into one
           callback, so this counts deliveries, not changes. */
        void changeListenerCallback (juce::ChangeBroadcaster*) override          { ++count; }

        juce::ChangeBroadcaster& broadcaster;
        int count = 0;
    };

    /** A plug-in reference with the fields that identify a plug-in. */
    inline Plugin makePlugin (const juce::String& name, const juce::String& file, int uid,
                              const juce::String& format = "VST3", const juce::String& category = {})
    {
        juce::PluginDescription d;
        d.name = name;
        d.fileOrIdentifier = file;
        d.uniqueId = uid;
        d.pluginFormatName = format;
        d.category = category;
        return Plugin (&d);
    }

    /** Every value of a patch with its validity, patch level and sounds, as "name=value/valid". */
    inline juce::StringArray describeValues (Patch& patch)
    {
        juce::StringArray out;
        auto add = [&out] (const juce::String& name, const ZIntWithValid& v)
        {
            /* A valid value of 40 reads "splitLow=40", an invalid one "splitLow=40?". */
            out.add (name + "=" + juce::String (v.getValue()) + (v.isValid() ? "" : "?"));
        };

        /* The result of getParameter is dereferenced, so each name listed must be one the patch
           knows. */
        for (const auto* name : { "holdMode", "splitLow", "splitHigh", "arpeggioMode", "arpeggioSpeed", "arpeggioLength",
                                  "pickSensitivity", "polyForPatch", "bendRangeForPatch", "patchTempoEnabled",
                                  "patchTempo", "pedalMode", "sustainMode" })
            add (name, *patch.getParameter (name));

        for (int slot = 0; slot < 5; ++slot)
        {
            auto& s = *patch.getSound (slot);
            /* The slot number leads each name to keep the five sounds apart: a value named
               "volume" in slot 2 is listed as "2volume". */
            for (const auto* v : std::initializer_list<const RemoteInt*> { &s.programNumber, &s.midiMSB, &s.midiLSB, &s.quantMode, &s.transpose, &s.volume,
                                   &s.dynamicSensitivity, &s.dynamicOffset, &s.reverb })
                add (juce::String (slot) + v->getName(), *v);

            add (juce::String (slot) + "volumeUI", s.volumeUI);
            add (juce::String (slot) + "reverbUI", s.reverbUI);
        }

        return out;
    }

    /** The applied edits of a patch's history, oldest first, as "name to text". */
    inline juce::StringArray undoableEdits (Patch& patch)
    {
        juce::StringArray out;
        const auto titles = patch.getUndoManager().getUndoDescriptions();

        /* JUCE lists the newest transaction first, so walking backwards gives oldest first.
           "Setting property: holdMode to 1" becomes "holdMode to 1"; a title without that prefix
           becomes an empty string but keeps its place. */
        for (int i = titles.size(); --i >= 0;)
            out.add (titles[i].fromFirstOccurrenceOf ("Setting property: ", false, false));

        return out;
    }
}

#pragma once

#include <memory>

#include "patch/Patch.h"
#include "support/ModelTestHelpers.h"

namespace kvtest
{
    /** A user patch "User <number>" with every part filled: the five sounds and the effect on
        plug-ins, their values, both names, a full melody and a mixer state, all varying with the
        number. Shared by the tests and the benchmarks of the patch library. */
    inline std::unique_ptr<Patch> populatedPatch (int number)
    {
        auto patch = std::make_unique<Patch>();
        patch->setName ("User " + juce::String (number));
        patch->setDisplayedName ("Shown " + juce::String (number));

        for (int slot = eHoldSound; slot <= eVgrSound; ++slot)
        {
            const auto plugin = makePlugin ("Synth " + juce::String (slot), "/plugins/synth" + juce::String (slot) + ".vst3",
                                            1000 + slot, "VST3", slot == eVgrSound ? "Fx" : "Instrument|Synth");
            patch->setPlugin (static_cast<SoundSlot> (slot), &plugin);
        }

        for (int slot = eHoldSound; slot <= eSound4; ++slot)
        {
            auto& sound = *patch->getSound (slot);
            sound.programNumber.set ((number + slot) % 128);
            sound.transpose.set (slot - 2);
            sound.volumeUI.set (80 + slot);
            sound.updateFromUIVars();
        }

        patch->holdMode.set (number % 9);
        patch->arpeggioSpeed.set (100 + number % 100);
        patch->pickSensitivity.set (number % 10);

        juce::Array<juce::uint8> melody;
        for (int i = 0; i < Patch::kMaxMelodyLength; ++i)
            melody.add (static_cast<juce::uint8> (40 + (i + number) % 24));
        patch->setMelody (melody);

        juce::MemoryBlock mixer (600);
        juce::Random (number).fillBitsRandomly (mixer.getData(), mixer.getSize());
        patch->setMixerState (&mixer);
        return patch;
    }
}

#pragma once

#include <memory>

#include <juce_core/juce_core.h>

#include "base/KvProgressTask.h"

class PatchPersistence;

/** Writes the user patches that stand in the favourites list to a patch-library file
    (PatchLibraryFile), each with its plug-in states embedded and its favourites slot as its slot
    number.

    Message thread. The patches are read, and their slot numbers and saved copies set, on the
    message thread; only the file is written on the worker thread behind the progress window.
    The target is written through a temporary file and replaced only when that is complete.
    Owned by the play model.
*/
class PatchExporter
{
public:
    PatchExporter();
    ~PatchExporter();

    void setTargetFile (const juce::File& file)             { targetFile_ = file; }
    const juce::File& getTargetFile() const noexcept        { return targetFile_; }

    /** Exports to the target file and tells the library's clients that their lists changed. A
        failure leaves any earlier file as it was, is written as a trace line and returned. */
    juce::Result run();

    /** The "patchlist" element of an export: the patches of the occupied favourites slots, in
        slot order, that are master patches and not factory patches (a patch in two slots is
        written twice). Each patch's slot number becomes its slot (the last one for a patch in two
        slots) and the element its saved copy. */
    static std::unique_ptr<juce::XmlElement> collectFavorites (PatchPersistence& library);

    static KvProgressWindowStyle windowStyle();

private:
    juce::File targetFile_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchExporter)
};

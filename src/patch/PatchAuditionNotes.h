#pragma once

#include <set>

#include <juce_core/juce_core.h>

/** Where patches find their audition notes: "<factory folder>/Audition/<patch name>.info".

    A list of thousands of patches is loaded with one listing of the folder, taken when the notes
    are made, instead of one file check per patch; a single patch checks its own file.

    Reads the factory folder path when made. Any thread; not shared between threads.
*/
class PatchAuditionNotes
{
public:
    /** With `listFolder` the folder's file names are read now and each look-up consults them first. */
    explicit PatchAuditionNotes (bool listFolder);

    /** The notes of the patch of that name: empty when there is no such file, or when the name,
        which comes from a document, would name anything but one file in that folder. */
    juce::String textFor (const juce::String& patchName) const;

private:
    juce::File folder_;
    bool listed_ = false;
    std::set<juce::String> fileNames_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchAuditionNotes)
};

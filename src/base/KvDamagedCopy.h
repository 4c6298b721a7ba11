#pragma once

#include <juce_core/juce_core.h>

/** Where the program keeps what it found damaged and could not read, so that starting afresh
    loses nothing: a settings file, or the text of a value stored in one, named N goes to
    "N.damaged" in a folder, or to a numbered sibling of that when it exists, so that earlier
    copies stay.

    Any thread; two copies of the same name at once are the caller's to prevent.
*/
struct KvDamagedCopy
{
    /** The file a damaged `name` in `folder` is kept as: "<name>.damaged", or a numbered sibling of
        it when that exists. */
    static juce::File target (const juce::File& folder, const juce::String& name);

    /** Keeps `text` as a damaged `name` in `folder`, unless one of its copies there holds that
        text already (as it does at every start while the damaged value stays stored). Written
        through KvSafeFileWriter. `copy` is set to the file with the text (also on failure: the
        one that could not be written). */
    static juce::Result keepText (const juce::File& folder, const juce::String& name, const juce::String& text,
                                  juce::File& copy);

    /** What moveAside does with a symbolic link. */
    enum class Link
    {
        keepInPlace,    // the link stays, and the bytes of the file it names are copied aside
        move            // the link itself is moved, also one whose file is gone; that file stays
    };

    /** Moves a damaged file to its target beside it; `copy` is set to that target (also on
        failure). A symbolic link kept in place whose file cannot be read is moved. */
    static juce::Result moveAside (const juce::File& file, juce::File& copy, Link link = Link::keepInPlace);

private:
    KvDamagedCopy() = delete;
};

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
    static constexpr const char* kSuffix = ".damaged";

    /** The file a damaged `name` in `folder` is kept as: "<name>.damaged", or a numbered sibling of
        it when that exists ("<name>2.damaged", "<name>_2.damaged" after a digit), the name taken
        as written (fileInFolder). A file kept aside for another reason takes a suffix that says
        it. A name too long to take its number and suffix loses its end; juce::File() for a name
        that is no plain file name. */
    static juce::File target (const juce::File& folder, const juce::String& name, const char* suffix = kSuffix);

    /** Whether `folder` holds a damaged `name`: anything named "<name>.damaged" or a numbered
        sibling of it, a file, a folder or a link (also one whose file is gone). */
    static bool anyKept (const juce::File& folder, const juce::String& name);

    /** Those copies themselves. */
    static juce::Array<juce::File> copiesKept (const juce::File& folder, const juce::String& name);

    /** Where the damaged text `text` of `name` is kept in `folder`: a copy there that holds it
        already (`keptAlready` set, as at every start while the damaged value stays stored), else
        target(). Reads the earlier copies; writes nothing (KvSettingsFile::keepDamagedText writes
        it, on the settings' writer, with a bound). */
    static juce::File placeFor (const juce::File& folder, const juce::String& name, const juce::String& text,
                                bool& keptAlready);

    /** What moveAside does with a symbolic link. */
    enum class Link
    {
        keepInPlace,    // the link stays, and the bytes of the file it names are copied aside
        move            // the link itself is moved, also one whose file is gone; that file stays
    };

    /** Moves a damaged file to its target beside it; `copy` is set to that target (also on
        failure). A symbolic link kept in place whose file cannot be read is moved. The bytes
        copied are waited for by no one: in the settings folder, the settings file's own
        (KvSettingsFile::moveDamagedFileAside) copies them on its writer. */
    static juce::Result moveAside (const juce::File& file, juce::File& copy, Link link = Link::keepInPlace,
                                   const char* suffix = kSuffix);

private:
    KvDamagedCopy() = delete;
};

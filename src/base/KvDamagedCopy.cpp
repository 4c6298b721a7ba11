#include "base/KvDamagedCopy.h"

#include <cstdio>

#include "base/KvFileName.h"
#include "base/KvSafeFileWriter.h"

namespace
{
    /** Whether the file is one of target()'s for that name: "<name>.damaged" or a numbered sibling,
        "<name>2.damaged" (or "<name>_2.damaged" after a digit). The copies of a longer name, such
        as "list7_2" for "list", are not. */
    bool isCopyOf (const juce::File& file, const juce::String& name)
    {
        const auto stem = file.getFileNameWithoutExtension();

        if (! stem.startsWith (name))
            return false;

        auto number = stem.substring (name.length());

        if (number.isEmpty())
            return true;

        // The framework numbers a name that ends in a digit after a "_".
        if (juce::CharacterFunctions::isDigit (name.getLastCharacter()))
        {
            if (! number.startsWithChar ('_'))
                return false;

            number = number.substring (1);
        }

        return number.isNotEmpty() && number.containsOnly ("0123456789");
    }
}

juce::File KvDamagedCopy::target (const juce::File& folder, const juce::String& name, const char* suffix)
{
    // Numbered as the framework numbers a sibling, but named in the folder as written (its own
    // numbering reads a leading "~" as a home folder); a name that would grow past the longest a
    // file may have loses its end instead.
    for (int number = 1;; ++number)
    {
        juce::String tail (suffix);

        if (number > 1)
            tail = juce::String (number) + tail;

        const auto room = kMaxFileNameBytes - juce::jmin (kMaxFileNameBytes, utf8Bytes (tail));
        auto stem = cutToUtf8Bytes (name, room);

        if (number > 1 && juce::CharacterFunctions::isDigit (stem.getLastCharacter()))
            stem = cutToUtf8Bytes (name, room - juce::jmin (room, size_t { 1 })) + "_";

        const auto file = fileInFolder (folder, stem + tail);

        if (file == juce::File() || ! file.exists())
            return file;
    }
}

juce::File KvDamagedCopy::placeFor (const juce::File& folder, const juce::String& name, const juce::String& text,
                                    bool& keptAlready)
{
    const auto size = static_cast<juce::int64> (text.getNumBytesAsUTF8());
    keptAlready = true;

    for (const auto& earlier : folder.findChildFiles (juce::File::findFiles, false, name + "*.damaged"))
        if (isCopyOf (earlier, name) && earlier.getSize() == size && earlier.loadFileAsString() == text)
            return earlier;

    keptAlready = false;
    return target (folder, name);
}

bool KvDamagedCopy::anyKept (const juce::File& folder, const juce::String& name)
{
    const auto copies = copiesKept (folder, name);
    return ! copies.isEmpty();
}

juce::Array<juce::File> KvDamagedCopy::copiesKept (const juce::File& folder, const juce::String& name)
{
    // Whatever has a copy's name: a folder in place of a settings file is kept aside by a rename
    // as a file is, and so is a link, also one whose file is gone.
    auto copies = folder.findChildFiles (juce::File::findFilesAndDirectories, false, name + "*.damaged",
                                         juce::File::FollowSymlinks::no);
    copies.removeIf ([&name] (const juce::File& file) { return ! isCopyOf (file, name); });
    return copies;
}

juce::Result KvDamagedCopy::moveAside (const juce::File& file, juce::File& copy, Link link, const char* suffix)
{
    copy = target (file.getParentDirectory(), file.getFileName(), suffix);

    const auto moved = [&file] (bool done)
    {
        return done ? juce::Result::ok() : juce::Result::fail ("could not move " + file.getFullPathName() + " aside");
    };

    // The link itself, as the system moves it: the framework's move refuses one whose file is gone.
    if (link == Link::move && file.isSymbolicLink())
        return moved (std::rename (file.getFullPathName().toRawUTF8(), copy.getFullPathName().toRawUTF8()) == 0);

    // A link stays, so that the next save still reaches the file it names; that file's bytes are
    // kept as a copy. Bytes it cannot copy stay where they are, reached through the link moved.
    if (file.isSymbolicLink() && KvSafeFileWriter::copy (file, copy, KvSafeFileWriter::unwatched).wasOk())
        return juce::Result::ok();

    return moved (file.moveFileTo (copy));
}

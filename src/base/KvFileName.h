#pragma once

#include <cstddef>

#include <juce_core/juce_core.h>

/** Files named in a folder by a name taken as written.

    The framework's getChildFile reads its argument as a path: a leading "~" is a home folder
    ("~root" that user's, "~Junk.kvlib" a file of the working folder when no such user exists),
    "/" and ".." are steps. A name from a directory listing, a patch or a library file is none of
    that; every file the program makes, moves, reads or deletes in its folders is named here.

    Pure; any thread.
*/

/** The most bytes a file's name may take in the file systems the program writes to. */
constexpr size_t kMaxFileNameBytes = 255;

/** Whether the text is well-formed UTF-8: no overlong forms, surrogates, stray or missing
    continuation bytes. */
bool isWellFormedUtf8 (const juce::String& text);

/** The text with each malformed UTF-8 sequence replaced by U+FFFD, so that nothing downstream
    decodes it into a separator or an early end of the text. */
juce::String withMalformedUtf8Replaced (const juce::String& text);

/** Whether `name` can only mean a file directly inside a folder on any system, for a name that
    comes from outside (a patch's, a library's): well-formed UTF-8, not empty, not "." or "..",
    and without "/" or "\" among its bytes. */
bool isPlainFileName (const juce::String& name);

/** The file `name` directly inside `folder`, the name as written, whatever its bytes: the names
    of a listing give their own files back. A name no file in a folder can have here (empty, "."
    or "..", or with a "/"), or no folder, names no file: the result is juce::File(), which no
    operation reaches (it does not exist, and cannot be made, written, moved or deleted). */
juce::File fileInFolder (const juce::File& folder, const juce::String& name);

/** The longest start of the text whose UTF-8 takes at most `maxBytes` bytes, cut between
    characters: for a name made longer by what the program adds to it. */
juce::String cutToUtf8Bytes (const juce::String& text, size_t maxBytes);

/** How many bytes the text takes as UTF-8. */
size_t utf8Bytes (const juce::String& text);

/** The files' full paths, sorted, separated by ", ": how the user is told of files kept for them,
    which they must be able to find. */
juce::String fullPathsOf (juce::Array<juce::File> files);

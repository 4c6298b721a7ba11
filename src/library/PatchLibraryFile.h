#pragma once

#include <memory>

#include <juce_core/juce_core.h>

/** The file in which patches travel between installations (a library, or a set of user patches;
    the importer's mode decides which):

    | offset | size | content                                                          |
    | 0      | 3    | "ZVK"                                                            |
    | 3      | 1    | format version, 0                                                |
    | 4      | rest | a settings document (KvSettingsFile's XML form), UTF-8, with the |
    |        |      | keys "masterPatchList" (a "patchlist" element, plug-in states    |
    |        |      | embedded) and "KelvarinVersion" (the writer's version)           |

    The document is written in the XML form; one in the framework's binary forms is read too.

    A file is outside input: it is read whole into memory, up to kMaxFileBytes, and parsed through
    KvXml (the binary forms through KvBinaryProperties). Pure functions; any thread.
*/
struct PatchLibraryFile
{
    static constexpr char kMagic[3] = { 'Z', 'V', 'K' };
    static constexpr juce::uint8 kFormatVersion = 0;
    static constexpr int kHeaderSize = 4;

    /** The file names looked for at start-up. */
    static constexpr const char* kWildcards = "*.kvlib;*.patches";

    static constexpr const char* kPatchListKey = "masterPatchList";
    static constexpr const char* kVersionKey = "KelvarinVersion";
    static constexpr const char* kWriterVersion = "1.1.29";

    /** Far beyond a full library with plug-in states; bounds what a file can make us hold. */
    static constexpr juce::int64 kMaxFileBytes = 256 * 1024 * 1024;

    /** The examination's verdicts on a file, as the user reads them. */
    static constexpr const char* kIncompatible = "Incompatible file format";
    static constexpr const char* kUnsupportedVersion = "Unsupported Kelvarin patch file format";
    static constexpr const char* kNoPatches = "No patches found";

    /** Not a verdict on the file's bytes: the file could not be opened or read now, as one without
        permission to read it; it may be at another time. */
    static constexpr const char* kUnreadable = "Unreadable file";

    /** What a read found: the "patchlist" element, or the verdict and the reason behind it. */
    struct Contents
    {
        std::unique_ptr<juce::XmlElement> patchList;
        juce::String verdict;       ///< one of the texts above; empty when `patchList` is there
        juce::String reason;        ///< for the trace line; the system's own for an unreadable file
    };

    /** The header's verdict on the first bytes: empty when they are right. A wrong version byte
        wins over a wrong magic; fewer than four bytes are incompatible. */
    static juce::String checkHeader (const void* data, size_t size);

    /** The whole file's bytes, up to kMaxFileBytes; fails, with a reason, for a file that cannot
        be read or is larger. For one that could not be opened or read, `whyUnreadable` (when
        given) is set to the system's reason. */
    static juce::Result readBytes (const juce::File& file, juce::MemoryBlock& bytes, juce::String* whyUnreadable = nullptr);

    /** Reads a file's bytes: the header, the settings document and its "masterPatchList". */
    static Contents parse (const void* data, size_t size);
    static Contents read (const juce::File& file);

    /** As read(), with the bytes it read left in `bytes` (empty when none could be read). */
    static Contents read (const juce::File& file, juce::MemoryBlock& bytes);

    /** What readBytes() gave, read as read() reads it. */
    static Contents contentsOf (const juce::Result& readResult, const juce::String& whyUnreadable, const juce::MemoryBlock& bytes);

    /** The file's size, time of last change and path (LibraryFileStamp's text), which tell a
        file changed since it was read, and which file it was; empty for one that is not there. */
    static juce::String stampOf (const juce::File& file);

    /** The file's bytes for a "patchlist" element. */
    static juce::MemoryBlock create (const juce::XmlElement& patchList);

    /** Writes them so that `target` is either left as it was or replaced whole: an export where
        the user chose, which no one waits for. A library's file in the settings folder goes
        through the settings' writer instead. */
    static juce::Result write (const juce::File& target, const juce::XmlElement& patchList);

    /** The library name a file gives: its name up to its last ".". */
    static juce::String libraryNameOf (const juce::File& file);
};

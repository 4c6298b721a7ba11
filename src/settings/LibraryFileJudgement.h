#pragma once

#include <juce_core/juce_core.h>

/** What is known of the file a library was installed from, stored with the library as
    "<size> bytes, changed <ms> at <path>": its size and time of last change tell the file
    wherever it lies, its path which file it was. Pure; any thread. */
struct LibraryFileStamp
{
    juce::int64 size = -1;          ///< -1: nothing known (no stamp, or text of another form)
    juce::int64 changedMs = 0;
    juce::String path;

    bool isKnown() const noexcept   { return size >= 0; }
    bool sameContents (juce::int64 otherSize, juce::int64 otherChangedMs) const noexcept;

    juce::String toString() const;
    static LibraryFileStamp parse (const juce::String& text);
};

/** How a start takes the library files of its folders: one decision from the whole listing and
    the installed libraries, never from the order a folder lists its files in (which differs from
    one file system to the next).

    - A library's own file is the one its stamp names; where none does (the settings folder moved
      or copied elsewhere, the old one still there or not), the one of its name whose size and
      time are the stamp's; else a file of its name it is kept for, told as changed since. An own
      file is never told "not installed".
    - Library names are compared as the lists compare them, exactly: of the files that give a
      name an installed library (or one of the program's own) has, only the newcomers are told.
      Of new files giving one name, the first in order is installed: the folder searched first,
      then the natural order of the names without regard to case, then their exact text.
    - Files of one folder whose names are equal but for letter case are handled once: a
      library's own file, else the first in order; the others are told.
    - A file that cannot be reached now (a link that leads nowhere) is told so: it installs
      nothing, and it keeps the library it is the file of.

    Pure; any thread.
*/
struct LibraryFileJudgement
{
    /** A file of a folder's listing. */
    struct Listed
    {
        int folder = 0;                 ///< the folder's rank: a lower one's files come first
        juce::String path;              ///< its full path as listed
        juce::String name;              ///< its name as listed
        juce::int64 size = 0;           ///< of what it is, or leads to
        juce::int64 changedMs = 0;
        juce::String linkTarget;        ///< what a link leads to; empty for a plain file
        bool reachable = true;          ///< false for one that leads nowhere now
    };

    /** A library there is. */
    struct Installed
    {
        juce::String name;
        juce::String stamp;             ///< LibraryFileStamp's text; empty when unknown
        bool programsOwn = false;       ///< made by the program, from no file
    };

    enum class Verdict
    {
        ownFile,        ///< the file of an installed library: nothing to do
        newLibrary,     ///< to be installed
        nameTaken,      ///< told: the library name it gives is taken (`takenBy`)
        changed,        ///< told: changed since its library (`library`) was installed from it
        unreachable     ///< told: cannot be reached now; of an installed library when `installed`
    };

    struct OfFile
    {
        Verdict verdict = Verdict::newLibrary;
        juce::String library;           ///< the library name it gives
        bool installed = false;         ///< a library of that name is there, and this is its file
        juce::String takenBy;           ///< nameTaken: the path of the file that has the name; empty for the program's own
        juce::String takenName;         ///< nameTaken: the library that has the name, or that `takenBy` gives
        bool twin = false;              ///< nameTaken: its name is `takenBy`'s but for letter case
    };

    juce::Array<OfFile> files;          ///< one per listed file, in the listing's order
    juce::Array<int> order;             ///< the listing's indexes in the order files are taken
    juce::StringArray filesHere;        ///< installed libraries whose file is here, sorted
    juce::StringArray filesTakenOut;    ///< installed libraries whose file was taken out, sorted

    static LibraryFileJudgement judge (const juce::Array<Listed>& listing, const juce::Array<Installed>& installed);

    /** The library name a file of that name gives: its name up to its last ".". */
    static juce::String libraryNameOf (const juce::String& fileName);
};

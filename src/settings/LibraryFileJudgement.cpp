#include "settings/LibraryFileJudgement.h"

#include <algorithm>
#include <map>
#include <vector>

namespace
{
    constexpr const char* kStampSize = " bytes, changed ";
    constexpr const char* kStampPath = " at ";

    bool isWholeNumber (const juce::String& text, bool signAllowed)
    {
        const auto digits = signAllowed && text.startsWithChar ('-') ? text.substring (1) : text;
        return digits.isNotEmpty() && digits.containsOnly ("0123456789");
    }

    /** Files of one folder whose names are equal but for letter case are one file to a start
        (the names a folder on another file system could hold only once). */
    juce::String twinKey (const LibraryFileJudgement::Listed& file)
    {
        return juce::String (file.folder) + "/" + file.name.toLowerCase();
    }

    /** A total order of the listing, whatever order it came in. */
    bool comesBefore (const LibraryFileJudgement::Listed& a, const LibraryFileJudgement::Listed& b)
    {
        if (a.folder != b.folder)
            return a.folder < b.folder;

        if (const auto natural = a.name.compareNatural (b.name, false); natural != 0)
            return natural < 0;

        if (const auto exact = a.name.compare (b.name); exact != 0)
            return exact < 0;

        return a.path.compare (b.path) < 0;
    }
}

//==============================================================================
bool LibraryFileStamp::sameContents (juce::int64 otherSize, juce::int64 otherChangedMs) const noexcept
{
    return isKnown() && size == otherSize && changedMs == otherChangedMs;
}

juce::String LibraryFileStamp::toString() const
{
    return juce::String (size) + kStampSize + juce::String (changedMs) + kStampPath + path;
}

LibraryFileStamp LibraryFileStamp::parse (const juce::String& text)
{
    // The path may hold the marks itself; the numbers before it never do.
    const auto head = text.upToFirstOccurrenceOf (kStampPath, false, false);
    const auto sizeText = head.upToFirstOccurrenceOf (kStampSize, false, false);
    const auto timeText = head.fromFirstOccurrenceOf (kStampSize, false, false);

    if (! text.contains (kStampPath) || ! head.contains (kStampSize) || ! isWholeNumber (sizeText, false) || ! isWholeNumber (timeText, true))
        return {};

    return { sizeText.getLargeIntValue(), timeText.getLargeIntValue(), text.fromFirstOccurrenceOf (kStampPath, false, false) };
}

//==============================================================================
juce::String LibraryFileJudgement::libraryNameOf (const juce::String& fileName)
{
    return fileName.containsChar ('.') ? fileName.upToLastOccurrenceOf (".", false, false) : fileName;
}

LibraryFileJudgement LibraryFileJudgement::judge (const juce::Array<Listed>& listing, const juce::Array<Installed>& installed)
{
    LibraryFileJudgement out;
    const auto count = listing.size();

    for (int i = 0; i < count; ++i)
    {
        OfFile file;
        file.library = libraryNameOf (listing.getReference (i).name);
        out.files.add (file);
        out.order.add (i);
    }

    std::sort (out.order.begin(), out.order.end(), [&listing] (int a, int b)
    {
        return comesBefore (listing.getReference (a), listing.getReference (b));
    });

    // Each library name once, in the order of the names: a library held twice is one library.
    std::map<juce::String, Installed> libraries;

    for (const auto& library : installed)
    {
        auto& entry = libraries[library.name];
        entry.name = library.name;
        entry.programsOwn = entry.programsOwn || library.programsOwn;
        entry.stamp = juce::jmax (entry.stamp, library.stamp);
    }

    std::vector<bool> claimed (static_cast<size_t> (count), false);

    // The files that give each library name, in order: a look-up per library, not a walk of the listing.
    std::map<juce::String, std::vector<int>> ofName;

    for (const auto i : out.order)
        ofName[out.files.getReference (i).library].push_back (i);

    // The library that keeps each name, and the path of its file (empty for the program's own).
    std::map<juce::String, juce::String> keptNames;

    for (const auto& [name, library] : libraries)
    {
        if (library.programsOwn)
        {
            keptNames.emplace (name, juce::String());
            continue;
        }

        const auto named = ofName.find (name);
        const auto firstOfName = [&] (auto&& alsoHolds)
        {
            if (named != ofName.end())
                for (const auto i : named->second)
                    if (! claimed[static_cast<size_t> (i)] && alsoHolds (listing.getReference (i)))
                        return i;

            return -1;
        };

        const auto reachable = [] (const Listed& file) { return file.reachable; };
        const auto stamp = LibraryFileStamp::parse (library.stamp);
        auto own = -1;
        auto verdict = Verdict::ownFile;

        if (stamp.isKnown())
        {
            own = firstOfName ([&stamp] (const Listed& file) { return file.path == stamp.path; });

            if (own < 0)
                own = firstOfName ([&stamp] (const Listed& file) { return file.reachable && stamp.sameContents (file.size, file.changedMs); });

            if (own < 0)
                own = firstOfName (reachable);

            if (own >= 0 && ! stamp.sameContents (listing.getReference (own).size, listing.getReference (own).changedMs))
                verdict = Verdict::changed;
        }
        else
        {
            // Installed before its file was known: nothing tells its file changed.
            own = firstOfName (reachable);
        }

        if (own < 0)
            own = firstOfName ([] (const Listed&) { return true; });

        if (own < 0)
        {
            out.filesTakenOut.add (name);
            continue;
        }

        if (! listing.getReference (own).reachable)
            verdict = Verdict::unreachable;

        claimed[static_cast<size_t> (own)] = true;
        auto& file = out.files.getReference (own);
        file.verdict = verdict;
        file.installed = true;
        out.filesHere.add (name);
        keptNames.emplace (name, listing.getReference (own).path);
    }

    // Of twins, a library's own file is handled (all of them, should each be one), else the first
    // in order; every other is told.
    std::map<juce::String, int> twinHandled;

    for (const auto i : out.order)
        if (claimed[static_cast<size_t> (i)])
            twinHandled.emplace (twinKey (listing.getReference (i)), i);

    // The files no library has: the first of each name is new, every later one is told.
    std::map<juce::String, int> firstNew;

    for (const auto i : out.order)
    {
        if (claimed[static_cast<size_t> (i)])
            continue;

        auto& file = out.files.getReference (i);

        if (! listing.getReference (i).reachable)
        {
            file.verdict = Verdict::unreachable;
            continue;
        }

        if (const auto [twin, first] = twinHandled.emplace (twinKey (listing.getReference (i)), i); ! first)
        {
            file.verdict = Verdict::nameTaken;
            file.twin = true;
            file.takenName = out.files.getReference (twin->second).library;
            file.takenBy = listing.getReference (twin->second).path;
        }
        else if (const auto kept = keptNames.find (file.library); kept != keptNames.end())
        {
            file.verdict = Verdict::nameTaken;
            file.takenName = kept->first;
            file.takenBy = kept->second;
        }
        else if (const auto [earlier, isFirst] = firstNew.emplace (file.library, i); ! isFirst)
        {
            file.verdict = Verdict::nameTaken;
            file.takenName = file.library;
            file.takenBy = listing.getReference (earlier->second).path;
        }
        else
        {
            file.verdict = Verdict::newLibrary;
        }
    }

    return out;
}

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

    /** Names equal but for letter case give one library. */
    juce::String nameKey (const juce::String& libraryName)
    {
        return libraryName.toLowerCase();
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

    // The library that keeps each name, and the path of its file (empty for the program's own).
    std::map<juce::String, std::pair<juce::String, juce::String>> keptNames;

    for (const auto& [name, library] : libraries)
    {
        if (library.programsOwn)
        {
            keptNames.emplace (nameKey (name), std::make_pair (name, juce::String()));
            continue;
        }

        const auto firstOfName = [&] (auto&& alsoHolds)
        {
            for (const auto i : out.order)
                if (! claimed[static_cast<size_t> (i)] && out.files.getReference (i).library == name && alsoHolds (listing.getReference (i)))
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
        keptNames.emplace (nameKey (name), std::make_pair (name, listing.getReference (own).path));
    }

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

        const auto key = nameKey (file.library);

        if (const auto kept = keptNames.find (key); kept != keptNames.end())
        {
            file.verdict = Verdict::nameTaken;
            file.takenName = kept->second.first;
            file.takenBy = kept->second.second;
        }
        else if (const auto first = firstNew.find (key); first != firstNew.end())
        {
            file.verdict = Verdict::nameTaken;
            file.takenName = out.files.getReference (first->second).library;
            file.takenBy = listing.getReference (first->second).path;
        }
        else
        {
            file.verdict = Verdict::newLibrary;
            firstNew.emplace (key, i);
        }
    }

    return out;
}

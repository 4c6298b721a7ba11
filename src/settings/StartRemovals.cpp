#include "settings/StartRemovals.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/KvFileName.h"
#include "base/KvSafeFileWriter.h"

namespace
{
    constexpr int kStampLength = 19;   // "YYYY-MM-DD_HH-MM-SS"
    constexpr int kMostNumbered = 999;

    /** The entry itself, a link not followed: whether there is anything of that name. */
    bool entryExists (const juce::File& file)
    {
        struct stat status {};
        return ::lstat (file.getFullPathName().toRawUTF8(), &status) == 0;
    }

    /** Of a name, the number written as "-<n>" after the stamp: 1 for none, 0 for no such form. */
    int numberAfterStamp (const juce::String& rest)
    {
        if (rest.isEmpty())
            return 1;

        const auto digits = rest.substring (1);

        if (! rest.startsWithChar ('-') || digits.isEmpty() || digits.length() > 3
            || ! digits.containsOnly ("0123456789") || digits.startsWithChar ('0'))
            return 0;

        const auto number = digits.getIntValue();
        return number >= 2 ? number : 0;
    }
}

StartRemovals::StartRemovals (juce::File root, juce::Time began)
    : root_ (std::move (root)), baseName_ (nameFor (began))
{
}

juce::String StartRemovals::nameFor (juce::Time time)
{
    return time.formatted ("%Y-%m-%d_%H-%M-%S");
}

std::optional<juce::Time> StartRemovals::timeOfName (const juce::String& name)
{
    if (name.length() < kStampLength || numberAfterStamp (name.substring (kStampLength)) == 0)
        return std::nullopt;

    const auto stamp = name.substring (0, kStampLength);

    // The exact form, digit by digit: anything else is a name the user chose.
    for (int i = 0; i < kStampLength; ++i)
    {
        const auto c = stamp[i];
        const auto separator = i == 4 || i == 7 ? '-' : i == 10 ? '_' : i == 13 || i == 16 ? '-' : '\0';

        if (separator != '\0' ? c != separator : ! juce::CharacterFunctions::isDigit (c))
            return std::nullopt;
    }

    const juce::Time time (stamp.substring (0, 4).getIntValue(), stamp.substring (5, 7).getIntValue() - 1,
                           stamp.substring (8, 10).getIntValue(), stamp.substring (11, 13).getIntValue(),
                           stamp.substring (14, 16).getIntValue(), stamp.substring (17, 19).getIntValue(), 0, true);

    // A day or an hour that does not exist (a 31st of April) comes back as another.
    if (nameFor (time) != stamp)
        return std::nullopt;

    return time;
}

juce::StringArray StartRemovals::namesToPrune (const juce::StringArray& names, juce::Time now)
{
    struct Own
    {
        juce::String name;
        juce::Time time;
        int number = 1;
    };

    std::vector<Own> own;

    for (const auto& name : names)
        if (const auto time = timeOfName (name))
            own.push_back ({ name, *time, numberAfterStamp (name.substring (kStampLength)) });

    std::sort (own.begin(), own.end(), [] (const Own& a, const Own& b)
    {
        return a.time != b.time ? a.time < b.time : a.number < b.number;
    });

    juce::StringArray pruned;
    const auto oldest = now - juce::RelativeTime::days (kDaysKept);

    for (size_t i = 0; i < own.size(); ++i)
        if (own[i].time < oldest && own.size() - 1 - i >= static_cast<size_t> (kNewerKept))
            pruned.add (own[i].name);

    return pruned;
}

juce::StringArray StartRemovals::prune (const juce::File& root, juce::Time now, KvSafeFileWriter::Progress* progress)
{
    juce::StringArray names;

    for (const auto& child : root.findChildFiles (juce::File::findDirectories, false))
        if (! child.isSymbolicLink())
            names.add (child.getFileName());

    juce::StringArray deleted;

    // Folder by folder: many old folders on a slow disk take longer than the writer's bound, each not.
    for (const auto& name : namesToPrune (names, now))
    {
        if (fileInFolder (root, name).deleteRecursively (false))
            deleted.add (name);

        if (progress != nullptr)
            progress->step();
    }

    return deleted;
}

juce::Result StartRemovals::makeFolderLocked (juce::File& folder)
{
    if (made_ != juce::File())
    {
        folder = made_;
        return KvSafeFileWriter::makeFolder (made_);
    }

    if (const auto root = KvSafeFileWriter::makeFolder (root_); root.failed())
        return root;

    for (int number = 1; number <= kMostNumbered; ++number)
    {
        const auto candidate = fileInFolder (root_, baseName_ + (number == 1 ? juce::String() : "-" + juce::String (number)));

        // Made by this call, not found: an earlier start's folder of the same second is its own.
        if (::mkdir (candidate.getFullPathName().toRawUTF8(), 0700) == 0)
        {
            made_ = candidate;
            folder = made_;
            return juce::Result::ok();
        }

        if (errno != EEXIST)
            return juce::Result::fail ("could not make " + candidate.getFullPathName() + ": " + juce::String (std::strerror (errno)));
    }

    return juce::Result::fail ("could not make a folder for this start in " + root_.getFullPathName());
}

juce::Result StartRemovals::placeFor (const juce::String& sub, const juce::String& name, juce::File& place)
{
    juce::File folder;

    {
        const std::lock_guard<std::mutex> locked (lock_);

        if (const auto made = makeFolderLocked (folder); made.failed())
            return made;
    }

    if (sub.isNotEmpty())
    {
        folder = fileInFolder (folder, sub);

        if (const auto made = KvSafeFileWriter::makeFolder (folder); made.failed())
            return made;
    }

    // The name as written, never as a path; the number goes before the extension.
    const auto dot = name.lastIndexOfChar ('.');
    const auto stem = dot > 0 ? name.substring (0, dot) : name;
    const auto extension = dot > 0 ? name.substring (dot) : juce::String();

    for (int number = 1; number <= kMostNumbered; ++number)
    {
        place = fileInFolder (folder, number == 1 ? name : stem + " (" + juce::String (number) + ")" + extension);

        if (! entryExists (place))
            return juce::Result::ok();
    }

    return juce::Result::fail ("could not find a free name for " + name + " in " + folder.getFullPathName());
}

juce::Result StartRemovals::moveAside (const juce::File& file, const juce::String& sub, juce::File* movedTo)
{
    juce::File place;

    if (const auto placed = placeFor (sub, file.getFileName(), place); placed.failed())
        return placed;

    // A rename within the settings folder: the same bytes, mode and time, a link moved itself.
    if (std::rename (file.getFullPathName().toRawUTF8(), place.getFullPathName().toRawUTF8()) != 0)
        return juce::Result::fail ("could not move " + file.getFullPathName() + " to " + place.getFullPathName() + ": "
                                   + juce::String (std::strerror (errno)));

    if (movedTo != nullptr)
        *movedTo = place;

    return juce::Result::ok();
}

juce::File StartRemovals::madeFolder() const
{
    const std::lock_guard<std::mutex> locked (lock_);
    return made_;
}

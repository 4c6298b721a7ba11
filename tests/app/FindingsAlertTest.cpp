#include <cmath>

#include <gtest/gtest.h>

#include "app/FindingsAlert.h"

namespace
{
    /** What is wrong with `lines` as the layout of `message`: a line that is not the next piece of
        it, a break within a word but after a path's separator, one after a path's root, or one at
        a space inside one of `paths`. Empty when nothing is. */
    juce::String wrongBreaks (const juce::String& message, const juce::StringArray& lines, const juce::StringArray& paths)
    {
        int at = 0;

        for (int i = 0; i < lines.size(); ++i)
        {
            const auto breakAt = at;

            if (i > 0)
            {
                if (message[at] == '\n')
                    ++at;
                else
                    while (message[at] == ' ')
                        ++at;
            }

            if (! message.substring (at).startsWith (lines[i]))
                return "line " + juce::String (i) + " \"" + lines[i] + "\" is not what follows in the message";

            if (i > 0 && message[breakAt] != '\n')
            {
                const auto withinAWord = at == breakAt;

                if (withinAWord && message[breakAt - 1] != '/')
                    return "broken within a word: \"" + lines[i - 1] + "\" | \"" + lines[i] + "\"";

                if (withinAWord && (breakAt < 2 || juce::String (" (\"").containsChar (message[breakAt - 2])))
                    return "a path's root cut from its first name: \"" + lines[i - 1] + "\" | \"" + lines[i] + "\"";

                for (const auto& path : paths)
                    for (auto p = message.indexOf (path); p >= 0; p = message.indexOf (p + 1, path))
                        if (! withinAWord && p < breakAt && breakAt < p + path.length())
                            return "a path broken at a space: \"" + lines[i - 1] + "\" | \"" + lines[i] + "\"";
            }

            at += lines[i].length();
        }

        return at == message.length() ? juce::String() : "the message goes on after the last line: " + message.substring (at);
    }
}

TEST (FindingsAlertTest, ALongPathBreaksOnlyAfterASeparatorAndWordsBetweenThemselves)
{
    const juce::String home ("/home/someone.with.a.long.name/.config/KelvarinUtility_64/");
    const juce::StringArray paths {
        home + "Kelvarin Utility.settings",
        home + "Kelvarin Utility.settings.damaged",
        "/media/someone/Patch libraries from the shop/My Own Sounds.kvlib",
        home + "My Own Sounds.kvlib.damaged",
        "/tmp/kv-test-home-1234567-abcdefgh/.config/KelvarinUtility_64/masterPatchList.damaged",
    };
    const juce::String message =
        "The settings file could not be read: " + paths[0] + " is not a file. It was kept as " + paths[1]
        + ", and the program started with fresh settings.\n\n"
        "The library file " + paths[2] + " could not be installed (no patch could be read). It was kept as " + paths[3]
        + ", and is not tried again.\n\n"
        "The stored patch list \"masterPatchList\" could not be read (not XML). Its text was kept in " + paths[4]
        + ", and the list starts empty.";

    const auto font = juce::LookAndFeel::getDefaultLookAndFeel().getAlertWindowMessageFont();

    // From a line as wide as the widest name between two separators (a narrower one must cut it)
    // to the widest alert.
    float widest = 0.0f;
    for (const auto& path : paths)
        for (const auto& name : juce::StringArray::fromTokens (path.replace ("/", "/\n") + ",", "\n", {}))
            widest = juce::jmax (widest, font.getStringWidthFloat (name));

    for (int width = static_cast<int> (std::ceil (widest)); width <= FindingsAlert::kMaxWidth; width += 7)
    {
        const auto lines = FindingsAlert::breakIntoLines (message, font, static_cast<float> (width));
        EXPECT_EQ (wrongBreaks (message, lines, paths), "") << "width " << width << ":\n" << lines.joinIntoString ("\n");

        for (const auto& line : lines)
            EXPECT_LE (font.getStringWidthFloat (line), static_cast<float> (width)) << "width " << width << ": " << line;
    }

    // What an alert draws is that layout.
    FindingsAlert alert ("Kelvarin Utility", message, nullptr);
    EXPECT_EQ (wrongBreaks (message, alert.getLines(), paths), "") << alert.getLines().joinIntoString ("\n");

    // A name wider than a whole line is cut where it must be, and nothing is lost.
    const auto narrow = FindingsAlert::breakIntoLines ("kept in /a/" + juce::String::repeatedString ("x", 60) + ".damaged.", font, 100.0f);
    EXPECT_EQ (narrow.joinIntoString ("").removeCharacters (" "), ("kept in /a/" + juce::String::repeatedString ("x", 60) + ".damaged.").removeCharacters (" "));
    EXPECT_GT (narrow.size(), 3);
}

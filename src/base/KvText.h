#pragma once

#include <cstdint>
#include <unordered_map>

#include <juce_core/juce_core.h>

/** Fast forms of the framework's text equality for the model's name lookups, which run several
    times for every edit of a property. Results are exactly those of juce::String's operator==:
    ASCII bytes are compared as they stand, and a text with any other byte is handed to the
    framework (which decodes it). Any thread.
*/
namespace KvText
{
    /** Same as `text == key`. */
    inline bool equals (const juce::String& text, const char* key) noexcept
    {
        for (auto* t = text.toRawUTF8(), * k = key;; ++t, ++k)
        {
            const auto c = static_cast<unsigned char> (*t);

            if (c >= 0x80 || static_cast<unsigned char> (*k) >= 0x80)
                return text == key;

            if (c != static_cast<unsigned char> (*k))
                return false;

            if (c == 0)
                return true;
        }
    }

    /** Same as `a == b`. */
    inline bool equals (const juce::String& a, const juce::String& b) noexcept
    {
        auto* x = a.toRawUTF8();
        auto* y = b.toRawUTF8();

        if (x == y)
            return true;

        for (;; ++x, ++y)
        {
            const auto cx = static_cast<unsigned char> (*x);
            const auto cy = static_cast<unsigned char> (*y);

            if (cx >= 0x80 || cy >= 0x80)
                return a == b;

            if (cx != cy)
                return false;

            if (cx == 0)
                return true;
        }
    }

    /** A hash of the text's characters, equal for texts that compare equal. */
    inline size_t hash (const juce::String& text) noexcept
    {
        std::uint64_t h = 14695981039346656037ull;
        auto add = [&h] (std::uint64_t c) { h = (h ^ c) * 1099511628211ull; };

        for (auto* t = text.toRawUTF8(); *t != 0; ++t)
        {
            if (static_cast<unsigned char> (*t) >= 0x80)
            {
                // Decoded from here on, as the framework compares.
                for (auto p = juce::CharPointer_UTF8 (t); ! p.isEmpty();)
                    add (static_cast<std::uint64_t> (p.getAndAdvance()));

                break;
            }

            add (static_cast<unsigned char> (*t));
        }

        return static_cast<size_t> (h);
    }

    struct Hash
    {
        size_t operator() (const juce::String& text) const noexcept     { return hash (text); }
    };

    struct Equal
    {
        bool operator() (const juce::String& a, const juce::String& b) const noexcept  { return equals (a, b); }
    };

    /** A map keyed by texts that finds exactly the keys operator== would. */
    template <typename Value>
    using Map = std::unordered_map<juce::String, Value, Hash, Equal>;
}

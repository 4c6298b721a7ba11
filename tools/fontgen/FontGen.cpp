// Build-time tool: turns one font file into the compressed custom-typeface stream that the
// program embeds. Only the character codes 9 to 255 that the font really maps are copied, so
// a missing character falls back to the typeface's default one instead of a "not defined" box.
//
// Usage: kv_fontgen [--kerning] NAME FONT_FILE OUTPUT_FILE

#include <ft2build.h>
#include FT_FREETYPE_H

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace
{
    constexpr juce::juce_wchar kFirstCharacter = 9;
    constexpr juce::juce_wchar kLastCharacter  = 255;

    /** The character codes of the range that the font's character map points at a real glyph. */
    std::vector<juce::juce_wchar> findMappedCharacters (const juce::MemoryBlock& fontData)
    {
        std::vector<juce::juce_wchar> result;
        FT_Library library = nullptr;

        if (FT_Init_FreeType (&library) != 0)
            return result;

        FT_Face face = nullptr;

        if (FT_New_Memory_Face (library, static_cast<const FT_Byte*> (fontData.getData()),
                                static_cast<FT_Long> (fontData.getSize()), 0, &face) == 0)
        {
            for (auto c = kFirstCharacter; c <= kLastCharacter; ++c)
                if (FT_Get_Char_Index (face, static_cast<FT_ULong> (c)) != 0)
                    result.push_back (c);

            FT_Done_Face (face);
        }

        FT_Done_FreeType (library);
        return result;
    }

    float advanceOf (juce::Typeface& source, juce::juce_wchar c)
    {
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        source.getGlyphPositions (juce::String::charToString (c), glyphs, offsets);
        return offsets.size() > 1 ? offsets[1] : 0.0f;
    }

    int fail (const juce::String& message)
    {
        std::fprintf (stderr, "kv_fontgen: %s\n", message.toRawUTF8());
        return 1;
    }
}

int main (int argc, char** argv)
{
    // Cleans up the framework's font list on the way out.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    const bool withKerning = args.contains ("--kerning");
    args.removeString ("--kerning");

    if (args.size() != 3)
        return fail ("usage: kv_fontgen [--kerning] NAME FONT_FILE OUTPUT_FILE");

    const auto& name = args[0];
    const juce::File fontFile (args[1]);
    const juce::File outputFile (args[2]);

    juce::MemoryBlock fontData;

    if (! fontFile.loadFileAsData (fontData) || fontData.isEmpty())
        return fail ("cannot read " + fontFile.getFullPathName());

    const auto characters = findMappedCharacters (fontData);

    if (characters.empty())
        return fail ("no usable characters in " + fontFile.getFullPathName());

    auto source = juce::Typeface::createSystemTypefaceFor (fontData.getData(), fontData.getSize());

    if (source == nullptr)
        return fail ("cannot load " + fontFile.getFullPathName());

    // The style stays plain whatever the source's weight: fonts made from the stream ask for
    // plain text and would drop a typeface of any other style.
    juce::CustomTypeface result;
    result.setCharacteristics (name, source->getAscent(), false, false, ' ');

    for (auto c : characters)
    {
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        source->getGlyphPositions (juce::String::charToString (c), glyphs, offsets);

        juce::Path outline;

        if (! glyphs.isEmpty())
            source->getOutlineForGlyph (glyphs.getFirst(), outline);

        result.addGlyph (c, outline, advanceOf (*source, c));
    }

    int numKerningPairs = 0;

    if (withKerning)
    {
        for (auto first : characters)
        {
            const auto width = advanceOf (*source, first);

            for (auto second : characters)
            {
                juce::Array<int> glyphs;
                juce::Array<float> offsets;
                source->getGlyphPositions (juce::String::charToString (first) + juce::String::charToString (second),
                                           glyphs, offsets);

                if (offsets.size() > 1 && ! juce::approximatelyEqual (offsets[1], width))
                {
                    result.addKerningPair (first, second, offsets[1] - width);
                    ++numKerningPairs;
                }
            }
        }
    }

    juce::TemporaryFile temp (outputFile);

    {
        auto out = temp.getFile().createOutputStream();

        if (out == nullptr || ! result.writeToStream (*out))
            return fail ("cannot write " + outputFile.getFullPathName());

        out->flush();

        if (out->getStatus().failed())
            return fail (out->getStatus().getErrorMessage());
    }

    if (! temp.overwriteTargetFileWithTemporary())
        return fail ("cannot replace " + outputFile.getFullPathName());

    std::printf ("kv_fontgen: %s: %d glyphs, %d kerning pairs, %lld bytes\n", name.toRawUTF8(),
                 static_cast<int> (characters.size()), numKerningPairs,
                 static_cast<long long> (outputFile.getSize()));
    return 0;
}

#include <gtest/gtest.h>

#include "base/KvText.h"

// The fast lookups must agree with the framework's own equality, or a name would be found by one
// path and missed by another.
TEST (KvText, AgreesWithTheFrameworksEquality)
{
    const juce::String texts[] {
        "", "sound1", "sound2", "sound", "sound10", "Sound1", "volume", "volumeUI", "volumeSendUI",
        juce::CharPointer_UTF8 ("Gr\xc3\xbc\xc3\x9f" "e"), juce::CharPointer_UTF8 ("Gr\xc3\xbc\xc3\x9f" "e2"),
        juce::CharPointer_UTF8 ("Gr\xc3\xb6\xc3\x9f" "e"), juce::CharPointer_UTF8 ("\xe2\x82\xac"), "Grusse",
    };

    for (const auto& a : texts)
    {
        for (const auto& b : texts)
        {
            // Equal texts from separate buffers, so that no comparison can lean on sharing.
            const auto copy = juce::String (juce::CharPointer_UTF8 (b.toRawUTF8()));
            SCOPED_TRACE (a + " | " + b);

            EXPECT_EQ (KvText::equals (a, copy), a == copy);
            EXPECT_EQ (KvText::equals (a, copy.toRawUTF8()), a == copy.toRawUTF8());

            if (a == copy)
            {
                EXPECT_EQ (KvText::hash (a), KvText::hash (copy));
            }
        }
    }
}

TEST (KvText, MapFindsExactlyTheKeysEqualityWould)
{
    KvText::Map<int> map { { "volume", 1 }, { juce::CharPointer_UTF8 ("\xe2\x82\xac"), 2 } };

    EXPECT_EQ (map.count (juce::String ("vol") + "ume"), 1u);
    EXPECT_EQ (map.count (juce::CharPointer_UTF8 ("\xe2\x82\xac")), 1u);
    EXPECT_EQ (map.count ("Volume"), 0u) << "case counts";
    EXPECT_EQ (map.count ("volumeUI"), 0u);
}

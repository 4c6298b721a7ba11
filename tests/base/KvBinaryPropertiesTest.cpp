/*
 * Builds property data in a plain and a compressed form, and checks that both parse to the same
 * values and that malformed or oversized data is refused. The helpers work in layers: one writes
 * the body, two put a four-byte tag before it, the second also compressing it, and another cuts
 * bytes off the end to damage the result.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "base/KvBinaryProperties.h"

namespace
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    /** The values as the framework writes them: the count (the pairs' unless given), then each key
        and text ended by a zero byte. */
    juce::MemoryBlock values (const Pairs& pairs, std::optional<int> count = {})
    {
        juce::MemoryOutputStream out;
        // A given count may contradict the pairs, which is how the refusal test makes bodies that
        // promise too much.
        out.writeInt (count.value_or (static_cast<int> (pairs.size())));

        for (const auto& [key, text] : pairs)
        {
            // The extra byte is the string's own terminator. The pair "a", "1" thus takes four
            // bytes, and eight with the count.
            out.write (key.data(), key.size() + 1);
            out.write (text.data(), text.size() + 1);
        }

        return out.getMemoryBlock();
    }

    juce::MemoryBlock plain (const juce::MemoryBlock& body)
    {
        juce::MemoryBlock bytes ("PROP", 4);
        bytes.append (body.getData(), body.getSize());
        return bytes;
    }

    juce::MemoryBlock compressed (const juce::MemoryBlock& body)
    {
        juce::MemoryOutputStream out;
        out.write ("CPRP", 4);

        {
            // The inner scope matters: the compressor writes its last data to `out` when
            // destroyed, so taking the block earlier would give a truncated stream.
            juce::GZIPCompressorOutputStream zipped (out, 9);
            zipped.write (body.getData(), body.getSize());
        }

        return out.getMemoryBlock();
    }

    // `lost` must not exceed the block's size, or the unsigned subtraction wraps.
    juce::MemoryBlock cut (const juce::MemoryBlock& bytes, size_t lost)
    {
        return { bytes.getData(), bytes.getSize() - lost };
    }

    juce::Result parse (const juce::MemoryBlock& bytes, juce::StringPairArray& read, const KvBinaryProperties::Limits& limits = {})
    {
        return KvBinaryProperties::parse (bytes.getData(), bytes.getSize(), read, limits);
    }
}

TEST (KvBinaryProperties, BothFormsReadTheValuesAnEmptyKeyIsSkipped)
{
    // The empty key drops its whole pair, while an empty text is a value like any other and keeps
    // its key.
    const auto body = values ({ { "masterPatchList", "<patchlist/>" }, { "", "skipped" }, { "Caf\xc3\xa9", "" } });

    for (const auto& bytes : { plain (body), compressed (body) })
    {
        ASSERT_TRUE (KvBinaryProperties::isBinaryForm (bytes.getData(), bytes.getSize()));
        juce::StringPairArray read;
        const auto result = parse (bytes, read);
        ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
        EXPECT_EQ (read.getAllKeys(), juce::StringArray ("masterPatchList", juce::String::fromUTF8 ("Caf\xc3\xa9")));
        EXPECT_EQ (read.getAllValues(), juce::StringArray ("<patchlist/>", ""));
    }

    // A count of 0 with nothing after it is valid and gives no values.
    juce::StringPairArray none;
    EXPECT_TRUE (parse (plain (values ({})), none).wasOk());
    EXPECT_EQ (none.size(), 0);
    EXPECT_FALSE (KvBinaryProperties::isBinaryForm ("<?xml", 5));
    EXPECT_FALSE (KvBinaryProperties::isBinaryForm ("PRO", 3));
}

TEST (KvBinaryProperties, WhatBreaksTheFormOrItsBoundsIsRefusedAndNothingIsRead)
{
    KvBinaryProperties::Limits limits;
    limits.maxValues = 3;
    // Applies to the inflated size too: 100000 equal characters compress to well under 1000 bytes
    // and must still be refused.
    limits.maxBytes = 1000;

    // This body has 12 bytes, 16 with the tag. Cutting 12 - 2 = 10 leaves the tag and half the
    // count; cutting 1 takes just the last text's terminator.
    const auto two = values ({ { "a", "1" }, { "b", "2" } });
    const struct
    {
        const char* what;
        juce::MemoryBlock bytes;
    } cases[] = {
        { "no count",                       plain ({}) },
        { "a count cut short",              cut (plain (two), two.getSize() - 2) },
        { "more values than allowed",       plain (values ({ { "a", "1" } }, 4)) },
        { "a count near the int's limit",   plain (values ({}, std::numeric_limits<int>::max())) },
        { "a count below 0",                plain (values ({}, -1)) },
        { "fewer values than counted",      plain (values ({ { "a", "1" } }, 2)) },
        { "a text without its zero byte",   cut (plain (two), 1) },
        { "a key that is no UTF-8",         plain (values ({ { "\xff\xfe", "1" } })) },
        { "a text that is no UTF-8",        plain (values ({ { "a", "\xc3" } })) },
        { "an overlong zero in a key",      plain (values ({ { "a\xc0\x80" "b", "1" } })) },
        { "a surrogate",                    plain (values ({ { "a", "\xed\xa0\x80" } })) },
        { "plain beyond the size",          plain (values ({ { "a", std::string (1000, 'x') } })) },
        { "inflating beyond the size",      compressed (values ({ { "a", std::string (100000, 'x') } })) },
        { "a damaged stream",               juce::MemoryBlock ("CPRP\x78\x9c\xff\xff\xff\xff", 10) },
        { "another form",                   juce::MemoryBlock ("PROQ\0\0\0\0", 8) },
    };

    for (const auto& c : cases)
    {
        juce::StringPairArray read;
        // An entry set beforehand shows that a failed parse neither clears the array nor adds
        // pairs read before the fault, such as the intact first pair of a body cut at its end.
        read.set ("kept", "as it was");
        EXPECT_TRUE (parse (c.bytes, read, limits).failed()) << c.what;
        EXPECT_EQ (read.getAllKeys(), juce::StringArray { "kept" }) << c.what;
    }
}

#pragma once

#include <juce_core/juce_core.h>

/** What a binary properties document may hold at most. */
struct KvBinaryPropertiesLimits
{
    size_t maxBytes = 32 * 1024 * 1024;     ///< of the values, inflated
    int maxValues = 10'000;
};

/** The framework's two binary forms of a properties document, read safely: what
    juce::PropertiesFile writes with storeAsBinary and storeAsCompressedBinary.

    | form       | bytes                                                                      |
    | plain      | "PROP", then the values                                                    |
    | compressed | "CPRP", then the values deflated (zlib stream)                             |
    | the values | a 32-bit little-endian count, then per value its key and its text, each    |
    |            | UTF-8 ended by a zero byte                                                 |

    A document is outside input, and the reader is bounded: a count beyond Limits::maxValues is
    refused before any value is read, and a compressed document is inflated only up to
    Limits::maxBytes. A count the bytes do not hold, a text without its zero byte and a text that
    is not well-formed UTF-8 (overlong forms, surrogates) are refused too. A value with an empty key is skipped, as the framework skips it.

    Pure functions; any thread.
*/
struct KvBinaryProperties
{
    using Limits = KvBinaryPropertiesLimits;

    static constexpr const char kPlainMagic[4] = { 'P', 'R', 'O', 'P' };
    static constexpr const char kCompressedMagic[4] = { 'C', 'P', 'R', 'P' };

    /** Whether the bytes start as one of the two forms. */
    static bool isBinaryForm (const void* data, size_t size) noexcept;

    /** Reads the values into `values`. Fails with a reason, leaving `values` as it was, for bytes
        that are not one of the forms or break a rule above. */
    static juce::Result parse (const void* data, size_t size, juce::StringPairArray& values, const Limits& limits = {});
};

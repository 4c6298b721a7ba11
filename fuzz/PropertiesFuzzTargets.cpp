// Fuzz target of the reader of the framework's binary properties forms, which patch-library files
// may carry as their body.

#include "FuzzTargets.h"

#include "base/KvBinaryProperties.h"

namespace
{
    /** The values in the plain form: count, then each key and text ended by a zero byte. */
    juce::MemoryBlock plainForm (const juce::StringPairArray& values)
    {
        juce::MemoryOutputStream out;
        out.write (KvBinaryProperties::kPlainMagic, sizeof (KvBinaryProperties::kPlainMagic));
        out.writeInt (values.size());

        for (int i = 0; i < values.size(); ++i)
        {
            out.writeString (values.getAllKeys()[i]);
            out.writeString (values.getAllValues()[i]);
        }

        return out.getMemoryBlock();
    }

    /** The same values deflated, as the framework's compressed form holds them. */
    juce::MemoryBlock compressedForm (const juce::StringPairArray& values)
    {
        const auto plain = plainForm (values);
        juce::MemoryOutputStream out;
        out.write (KvBinaryProperties::kCompressedMagic, sizeof (KvBinaryProperties::kCompressedMagic));

        {
            juce::GZIPCompressorOutputStream zipped (out, 9);
            zipped.write (static_cast<const char*> (plain.getData()) + sizeof (KvBinaryProperties::kPlainMagic),
                          plain.getSize() - sizeof (KvBinaryProperties::kPlainMagic));
        }

        return out.getMemoryBlock();
    }

    bool sameValues (const juce::StringPairArray& a, const juce::StringPairArray& b)
    {
        return a.getAllKeys() == b.getAllKeys() && a.getAllValues() == b.getAllValues();
    }
}

namespace kvfuzz
{
    int binaryProperties (const std::uint8_t* data, std::size_t size)
    {
        // Small bounds, so that a document inflating past them is refused quickly; the paths are
        // the ones the library reader's larger bounds take.
        KvBinaryProperties::Limits limits;
        limits.maxBytes = 1024 * 1024;
        limits.maxValues = 1000;
        juce::StringPairArray values;

        if (KvBinaryProperties::parse (data, size, values, limits).failed())
        {
            KV_FUZZ_CHECK (values.size() == 0, "a refused document reads nothing");
            return 0;
        }

        KV_FUZZ_CHECK (KvBinaryProperties::isBinaryForm (data, size), "only the binary forms are read");
        KV_FUZZ_CHECK (values.size() <= limits.maxValues, "no more values than the bound");

        for (const auto& form : { plainForm (values), compressedForm (values) })
        {
            juce::StringPairArray reread;
            KV_FUZZ_CHECK (KvBinaryProperties::parse (form.getData(), form.getSize(), reread, limits).wasOk(),
                           "what was read, written again, reads back");
            KV_FUZZ_CHECK (sameValues (reread, values), "what was read, written again, reads back the same");
        }

        return 0;
    }
}

/*
 * Turns a patch library file into a patch list element and back. Reading passes through
 * readBytes(), which loads the file under a size limit, contentsOf(), which turns a failed read
 * into a verdict, and parse(), which checks the header, the settings document and the list inside
 * it, stopping at the first thing wrong. A refusal carries no element, only a verdict and a
 * reason. Writing goes the other way: create() builds the whole content in memory and write()
 * hands it to the file writer. No state is kept between calls.
 */
#include "library/PatchLibraryFile.h"

#include <array>
#include <cstring>

#include "base/KvBinaryProperties.h"
#include "base/KvSafeFileWriter.h"
#include "base/KvXml.h"
#include "settings/KvSettingsFile.h"
#include "settings/LibraryFileJudgement.h"

namespace
{
    // Serves both levels of XML in parse(): the document itself, and the patch list stored as text
    // in one of its values.
    KvXml::Limits libraryLimits()
    {
        KvXml::Limits limits;
        limits.maxBytes = static_cast<size_t> (PatchLibraryFile::kMaxFileBytes);
        return limits;
    }

    KvBinaryProperties::Limits binaryLimits()
    {
        KvBinaryProperties::Limits limits;
        limits.maxBytes = static_cast<size_t> (PatchLibraryFile::kMaxFileBytes);
        return limits;
    }

    PatchLibraryFile::Contents refused (const juce::String& verdict, const juce::String& reason)
    {
        return { nullptr, verdict, reason };
    }
}

juce::String PatchLibraryFile::checkHeader (const void* data, size_t size)
{
    // The zero-filled copy lets a short file be judged without reading past its end. The two bytes
    // "ZV" leave header[3] at 0, which equals kFormatVersion, so they pass the version test and
    // the size test answers kIncompatible.
    std::array<juce::uint8, kHeaderSize> header {};

    if (size > 0)
        std::memcpy (header.data(), data, juce::jmin (size, header.size()));

    if (header[3] != kFormatVersion)
        return kUnsupportedVersion;

    if (size < static_cast<size_t> (kHeaderSize) || std::memcmp (header.data(), kMagic, sizeof (kMagic)) != 0)
        return kIncompatible;

    return {};
}

juce::Result PatchLibraryFile::readBytes (const juce::File& file, juce::MemoryBlock& bytes, juce::String* whyUnreadable)
{
    bytes.reset();
    juce::FileInputStream in (file);

    const auto unreadable = [&]
    {
        bytes.reset();
        auto why = in.getStatus().getErrorMessage();

        // contentsOf() tells an unreadable file from a refused one by whether this text is empty,
        // so it must hold something.
        if (why.isEmpty())
            why = "unknown error";

        if (whyUnreadable != nullptr)
            *whyUnreadable = why;

        return juce::Result::fail ("cannot be read (" + why + ")");
    };

    if (! in.openedOk())
        return unreadable();

    // One byte past the limit tells a file at the limit from a larger one, whatever its size says.
    const auto read = in.readIntoMemoryBlock (bytes, kMaxFileBytes + 1);

    // A read that failed part of the way says nothing of the bytes that were not read.
    if (in.getStatus().failed())
        return unreadable();

    // A file of exactly 268435456 bytes passes; one more byte makes the read 268435457 and is
    // refused. `whyUnreadable` stays untouched here, so contentsOf() answers kIncompatible and not
    // kUnreadable.
    if (read > kMaxFileBytes)
    {
        bytes.reset();
        return juce::Result::fail ("is larger than " + juce::String (kMaxFileBytes) + " bytes");
    }

    return juce::Result::ok();
}

PatchLibraryFile::Contents PatchLibraryFile::parse (const void* data, size_t size)
{
    if (const auto verdict = checkHeader (data, size); verdict.isNotEmpty())
        return refused (verdict, "the header is wrong");

    juce::StringPairArray values;
    const auto body = static_cast<const char*> (data) + kHeaderSize;
    // Cannot wrap around: checkHeader() has refused anything shorter than four bytes. A bare
    // header gives 0.
    const auto bodySize = size - kHeaderSize;

    // The framework's binary forms are told from its XML form by their first bytes, as it tells them.
    const auto result = KvBinaryProperties::isBinaryForm (body, bodySize)
                            ? KvBinaryProperties::parse (body, bodySize, values, binaryLimits())
                            : KvSettingsFile::parseDocument (body, bodySize, values, libraryLimits());

    if (result.failed())
        return refused (kNoPatches, "the body is no settings document: " + result.getErrorMessage());

    // A missing key reads as an empty string, so a document without the list and one with an empty
    // list are refused alike.
    const auto text = values[kPatchListKey];

    if (text.isEmpty())
        return refused (kNoPatches, juce::String ("it has no \"") + kPatchListKey + "\"");

    auto parsed = KvXml::parse (text, libraryLimits());

    if (parsed.result.failed())
        return refused (kNoPatches, juce::String ("its \"") + kPatchListKey + "\" is no XML: " + parsed.result.getErrorMessage());

    return { std::move (parsed.element), {}, {} };
}

PatchLibraryFile::Contents PatchLibraryFile::read (const juce::File& file)
{
    juce::MemoryBlock bytes;
    return read (file, bytes);
}

PatchLibraryFile::Contents PatchLibraryFile::read (const juce::File& file, juce::MemoryBlock& bytes)
{
    juce::String whyUnreadable;
    const auto result = readBytes (file, bytes, &whyUnreadable);
    return contentsOf (result, whyUnreadable, bytes);
}

PatchLibraryFile::Contents PatchLibraryFile::contentsOf (const juce::Result& readResult, const juce::String& whyUnreadable,
                                                         const juce::MemoryBlock& bytes)
{
    if (readResult.failed())
    {
        if (whyUnreadable.isNotEmpty())
            return { nullptr, kUnreadable, whyUnreadable };

        // readBytes() words its failures to follow a subject, as in "the file is larger than
        // 268435456 bytes".
        return refused (kIncompatible, "the file " + readResult.getErrorMessage());
    }

    return parse (bytes.getData(), bytes.getSize());
}

juce::String PatchLibraryFile::stampOf (const juce::File& file)
{
    if (! file.existsAsFile())
        return {};

    return LibraryFileStamp { file.getSize(), file.getLastModificationTime().toMilliseconds(), file.getFullPathName() }.toString();
}

juce::MemoryBlock PatchLibraryFile::create (const juce::XmlElement& patchList)
{
    juce::StringPairArray values;
    // The list becomes one text value inside the document, which is why parse() has to run the XML
    // parser a second time on it.
    values.set (kPatchListKey, KvXml::toSingleLineText (patchList));
    values.set (kVersionKey, kWriterVersion);

    juce::MemoryOutputStream out;
    // kMagic is an array of three characters without a terminating zero, so sizeof gives 3 and the
    // version byte lands at offset 3, where checkHeader() looks for it.
    out.write (kMagic, sizeof (kMagic));
    out.writeByte (static_cast<char> (kFormatVersion));
    KvSettingsFile::createDocument (values)->writeTo (out);
    return out.getMemoryBlock();
}

juce::Result PatchLibraryFile::write (const juce::File& target, const juce::XmlElement& patchList)
{
    const auto bytes = create (patchList);

    // The writer learns of a failed write through the returned bool, so it must be passed on.
    return KvSafeFileWriter::write (target, [&bytes] (juce::OutputStream& out)
    {
        return out.write (bytes.getData(), bytes.getSize());
    }, KvSafeFileWriter::unwatched);
}

juce::String PatchLibraryFile::libraryNameOf (const juce::File& file)
{
    return LibraryFileJudgement::libraryNameOf (file.getFileName());
}

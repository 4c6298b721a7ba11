#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

/** The fuzz targets: one per reader of outside input. Each body takes one input as the fuzzer
    hands it over and returns 0; a fault it finds (a broken promise of the reader) ends the process
    with a message, as a crash would.

    The same bodies run in two programs: a libFuzzer program per target (CMake option KV_FUZZ), and
    the test suite, which replays every file of `corpus/<name>/` through its target.

    Call them on the message thread with JUCE initialised (the settings targets save files and
    start timers).
*/
namespace kvfuzz
{
    using Body = int (*) (const std::uint8_t* data, std::size_t size);

    struct Target
    {
        const char* name;   // also the name of its corpus folder
        Body body;
    };

    /** Any document through the outside-XML reader, and what it writes back. */
    int xmlDocument (const std::uint8_t* data, std::size_t size);

    /** A settings file's bytes through the settings reader, saved and read again. */
    int settingsFile (const std::uint8_t* data, std::size_t size);

    /** A stored "globalSettings" text loaded into the global settings. */
    int globalSettingsValue (const std::uint8_t* data, std::size_t size);

    /** A patch's mixer state block (patches travel in library files), as the patch compares it
        and as the patch mixer takes it. */
    int mixerState (const std::uint8_t* data, std::size_t size);

    /** Any document through the outside-XML reader, loaded as a patch (patches travel in library
        files), written again and read back. */
    int patchDocument (const std::uint8_t* data, std::size_t size);

    /** A patch-library file's bytes through the library reader; what it reads is written as a
        library file again and must read back the same. */
    int patchLibraryFile (const std::uint8_t* data, std::size_t size);

    /** A properties document in the framework's binary forms (a library file's body may be
        one) through the bounded reader; what it reads, written in both forms, reads back the same. */
    int binaryProperties (const std::uint8_t* data, std::size_t size);

    /** Bytes as a port delivers them, read as the foot controller's replies. */
    int stompelReply (const std::uint8_t* data, std::size_t size);

    /** Bytes as a port delivers them, read as Identity Replies. */
    int identityReply (const std::uint8_t* data, std::size_t size);

    /** Bytes as a port delivers them, tested as the acknowledgement of every kind of queued
        device message (this is where the device frames are read). */
    int deviceReply (const std::uint8_t* data, std::size_t size);

    /** Bytes as a port delivers them, stored as the controller's patch and name records. */
    int patchRecord (const std::uint8_t* data, std::size_t size);

    /** Bytes as the ports deliver them to the firmware engine while it waits for a device: the
        first byte chooses the task and the step, the rest are the replies. Two real-time bytes no
        device sends steer the run: one lets the engine take the replies that came so far and then
        its step's timer run out, the other switches between the receiver's and the foot
        controller's port. */
    int firmwareReply (const std::uint8_t* data, std::size_t size);

    std::span<const Target> allTargets();
    const Target* findTarget (std::string_view name);

    /** Ends the process with the message; used by the bodies' checks. */
    [[noreturn]] void fail (const char* file, int line, const char* what);
}

#define KV_FUZZ_CHECK(condition, what) \
    do { if (! (condition)) ::kvfuzz::fail (__FILE__, __LINE__, what); } while (false)

#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <juce_audio_basics/juce_audio_basics.h>

#include "patch/PatchSysExMessage.h"

namespace kvsim
{
    /** The controller's 240 hardware patches as the patch exchange reaches them: it answers
        record requests, stores written records whose checksum is right (SX_CHECKSUM_OK) and
        answers SX_CHECKSUM_FAILED to the others. Knobs spoil its next records (bad checksum,
        short record); SimPeer's knobs make replies late or swallow them.

        Thread-safe; it never calls out.
    */
    class SimPatchTable
    {
    public:
        static constexpr int kNumPatches = 240;
        using Body = PatchSysExMessage::Body;

        /** Patch n holds a data body of its own and the name "Sim nnn". */
        SimPatchTable();

        /** The device byte the table expects in what it receives and puts in its replies:
            1 behind a first-generation receiver, 4 behind a later one. */
        void setDeviceByte (std::uint8_t deviceByte);

        Body data (int patch) const;
        void setData (int patch, const Body& body);

        juce::String name (int patch) const;
        Body nameBody (int patch) const;
        void setName (int patch, const juce::String& name);

        /** The patch the controller has selected: its edit buffer (records 255 and 511) starts
            as a copy of it, and a written record 255 or 511 changes only the edit buffer. */
        void setSelected (int patch);
        Body editData() const;

        /** The record numbers requested, and those written and stored, oldest first. */
        std::vector<int> requests() const;
        std::vector<int> writes() const;

        enum class Fault { badChecksum, shortRecord };

        /** The next `count` records it sends are spoiled this way. */
        void spoilNextRecords (Fault fault, int count = 1);

        /** The next `count` written records are answered SX_CHECKSUM_FAILED and not stored. */
        void failNextWrites (int count);

        /** Requests for this record number are taken (requests()) but never answered, until
            switched off again. */
        void withholdRecord (int number, bool withhold = true);

        /** The replies to one patch-exchange message; nothing when the table does not understand
            it (not a request or a whole written record, the wrong device byte, a number it has no
            record for). */
        std::optional<std::vector<juce::MidiMessage>> answer (const juce::MidiMessage& message);

        /** A data record as the controller sends it. */
        static juce::MidiMessage record (std::uint8_t deviceByte, int number, const Body& body);

    private:
        std::optional<Body> recordBody (int number) const;
        juce::MidiMessage spoil (juce::MidiMessage message);

        mutable std::mutex mutex_;
        std::uint8_t deviceByte_ = PatchSysExMessage::kFirstGenerationDevice;
        std::array<Body, kNumPatches> data_ {};
        std::array<Body, kNumPatches> names_ {};
        Body editData_ {}, editName_ {};
        std::vector<int> requests_, writes_;
        std::optional<Fault> fault_;
        int faultsLeft_ = 0;
        int writesToFail_ = 0;
        std::set<int> withheld_;

        JUCE_DECLARE_NON_COPYABLE (SimPatchTable)
    };
}

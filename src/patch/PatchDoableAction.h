#pragma once

#include <array>
#include <optional>

#include <juce_data_structures/juce_data_structures.h>

class Patch;
class ZIntWithValid;

/** What one text edit of a patch property may replace, as it stood before the edit: the
    property's text, and exactly what the text cannot say (the displayed name as stored, where an
    empty one reads as the patch name; the values with their validity, where an invalid value
    reads as its number). Message thread.

    Held in the patch's undo history, thousands at a time after a factory reset: a numeric text is
    kept as its number and the values in place, so that capturing allocates nothing.
*/
struct PatchPropertyState
{
    struct Value
    {
        ZIntWithValid* value;   // the patch's, not owned
        int number;
        bool valid;
        bool requestedWhileBound;   // the text path asks the controller for it while the patch is bound
    };

    /** The values an edit may change; a sound's level sets three. The used places come first and
        the first unused one has no value: without a count, an edit kept in a history is a size
        class smaller. */
    struct Values
    {
        void add (const Value& v) noexcept
        {
            const auto used = static_cast<size_t> (end() - begin());
            jassert (used < items.size() && v.value != nullptr);

            if (used < items.size())
                items[used] = v;
        }

        const Value* begin() const noexcept     { return items.data(); }

        const Value* end() const noexcept
        {
            auto* e = items.data();

            while (e != items.data() + items.size() && e->value != nullptr)
                ++e;

            return e;
        }

        std::array<Value, 3> items {};
    };

    /** The property's text before the edit. */
    juce::String getText() const                { return number.has_value() ? juce::String (*number) : text; }

    std::optional<int> number;   // set when the text is this number in decimal
    juce::String text;           // otherwise
    Values values;
    std::optional<juce::String> displayedName;
};

/** One text edit of a patch property, kept in the patch's undo history: performing applies the
    new text, undoing applies the text the property had before and then puts back exactly what was
    there. Message thread.
*/
class PatchDoableAction : public juce::UndoableAction
{
public:
    /** `soundId` is empty for patch-level properties; `patch` is not owned and outlives the action
        (it owns the history that holds it). */
    PatchDoableAction (const juce::String& propertyName, const juce::String& newValue, PatchPropertyState before,
                       const juce::String& soundId, Patch* patch);
    ~PatchDoableAction() override;

    bool perform() override;
    bool undo() override;

private:
    juce::String propertyName_;
    juce::String newValue_;
    juce::String soundId_;
    Patch* patch_;
    PatchPropertyState before_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PatchDoableAction)
};

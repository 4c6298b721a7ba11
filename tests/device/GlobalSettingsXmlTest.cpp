/*
 * Checks how the global settings are kept as one XML element in the user settings: what a load
 * does with an absent, unusable, older or hand-edited element, and what a save writes. Model
 * values and stored hardware numbers differ, so the tests give both and match them up through one
 * shared attribute order. A typical test stores a text, builds a second model over the same rig to
 * stand for the next program run, loads it and compares its values. The stored text in the rig's
 * user settings is what carries values from one model to the other.
 */
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "GlobalSettingsRig.h"

namespace
{
    // The position in this list is also the order in which a save has to write the attributes.
    // "format" is not a setting of the model, so the loops over settings start at index 1.
    const juce::StringArray kAttributeOrder {
        "format", "sensitivityLowE", "sensitivityA", "sensitivityD", "sensitivityG", "sensitivityB",
        "sensitivityHighE", "tuneBase", "bendRange", "expressionController", "handPosition",
        "enablePatchBendRange", "openTuningLowE", "openTuningA", "openTuningD", "openTuningG", "openTuningB",
        "openTuningHighE", "buttonAssignmentUpDown", "buttonAssignmentEnter", "buttonAssignmentExit",
        "buttonAssignmentUpPlusDown"
    };

    // Model values in attribute order (without "format").
    using Values = std::vector<int>;
    // These are model values, not the stored hardware numbers. For example, the low-E sensitivity
    // 5 is stored as 84 (5 * 16 + 4), the tune base 0 as 99 and the low-E open tuning 0 as 88 (5 *
    // 16 + 8).
    const Values kDefaults { 5, 5, 5, 5, 5, 5, 0, 12, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 6, 1 };

    Values valuesOf (GlobalSettings& settings)
    {
        Values result;

        for (int i = 1; i < kAttributeOrder.size(); ++i)
            result.push_back (settings.getParameter (kAttributeOrder[i])->getValue());

        return result;
    }

    struct GlobalSettingsXmlTest : ::testing::Test
    {
        GlobalSettings& settings()  { return rig.settings; }

        // The index counts like Values, with 0 for sensitivityLowE; the + 1 steps over "format".
        // Index 6 therefore reaches entry 7, tuneBase.
        ZIntWithValid& value (int attributeIndex)
        {
            return *settings().getParameter (kAttributeOrder[attributeIndex + 1]);
        }

        Values values()     { return valuesOf (settings()); }

        /** Another model over the same link and user settings, as in the next run. */
        std::unique_ptr<GlobalSettings> nextRun()   { return std::make_unique<GlobalSettings> (&rig.link.context); }

        bool allValid()
        {
            for (int i = 1; i < kAttributeOrder.size(); ++i)
                if (! settings().getParameter (kAttributeOrder[i])->isValid())
                    return false;

            return true;
        }

        // Setting the text marks the user settings as needing a save, so a test that checks that
        // flag afterwards has to save first.
        void store (const juce::String& text)
        {
            rig.userSettings().setValue ("globalSettings", text);
        }

        /** A usable element holding the defaults, with attributes replaced or removed. */
        static juce::String element (std::initializer_list<std::pair<const char*, const char*>> changes)
        {
            juce::XmlElement e ("GlobalSettings");
            // Hardware numbers in attribute order. For sensitivities and open tunings the upper
            // four bits hold the string, 5 for low E down to 0 for high E, and the lower four hold
            // the setting: sensitivity minus 1, or tuning plus 8.
            const juce::StringArray defaults { "1", "84", "68", "52", "36", "20", "4", "99", "12", "0", "0", "1",
                                               "88", "72", "56", "40", "24", "8", "0", "5", "6", "1" };

            for (int i = 0; i < kAttributeOrder.size(); ++i)
                e.setAttribute (kAttributeOrder[i], defaults[i]);

            for (auto& [name, text] : changes)
            {
                // A null text removes the attribute, which is how a test imitates an element
                // written without it. Any other text replaces the default, or adds an attribute
                // when the name is new, such as "Format" with a capital.
                if (text == nullptr)
                    e.removeAttribute (name);
                else
                    e.setAttribute (name, juce::String (text));
            }

            return e.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
        }

        kvtest::GlobalSettingsRig rig;
    };
}

TEST_F (GlobalSettingsXmlTest, WithoutAStoredElementTheDefaultsAreAppliedAndStored)
{
    settings().loadSettings();

    EXPECT_EQ (values(), kDefaults);
    EXPECT_TRUE (allValid());
    // Loading has to write the defaults out itself; nothing in this test calls a save.
    EXPECT_FALSE (rig.userSettings().needsToBeSaved()) << "stored at once";

    const auto stored = rig.storedElement();
    ASSERT_NE (stored, nullptr);
    EXPECT_EQ (stored->getTagName(), "GlobalSettings");
    ASSERT_EQ (stored->getNumAttributes(), kAttributeOrder.size());

    const juce::StringArray expected { "1", "84", "68", "52", "36", "20", "4", "99", "12", "0", "0", "1",
                                       "88", "72", "56", "40", "24", "8", "0", "5", "6", "1" };

    for (int i = 0; i < kAttributeOrder.size(); ++i)
    {
        EXPECT_EQ (stored->getAttributeName (i), kAttributeOrder[i]);
        EXPECT_EQ (stored->getAttributeValue (i), expected[i]) << kAttributeOrder[i];
    }
}

TEST_F (GlobalSettingsXmlTest, AnUnusableElementIsReplacedByTheDefaults)
{
    // Wherever an entry carries a bend range it is 3, while the default is 12, so an element
    // accepted by mistake would show up in the values. The first four fail on the format
    // attribute: another number, missing, wrong case, not a number. The fifth has a different tag
    // name. The last spells its format through an entity, and that is refused as well.
    const juce::String unusable[] {
        element ({ { "format", "2" }, { "bendRange", "3" } }),
        element ({ { "format", nullptr }, { "bendRange", "3" } }),
        element ({ { "format", nullptr }, { "Format", "1" }, { "bendRange", "3" } }),
        element ({ { "format", "x1" }, { "bendRange", "3" } }),
        element ({ { "bendRange", "3" } }).replace ("GlobalSettings", "OtherSettings"),
        "not xml at all",
        // Texts that made the framework's reader read past its end, hang or crash.
        "<a>&#X",
        "<PROPERTIES><?x?>a</PROPERTIES>",
        "<PROPERTIES><VALUE name=\"k\"><a>t<b><c/></b></a></VALUE></PROPERTIES>",
        "<!DOCTYPE GlobalSettings [<!ENTITY one \"1\">]><GlobalSettings format=\"&one;\" bendRange=\"3\"/>",
    };

    for (const auto& text : unusable)
    {
        store (text);
        // A fresh model for each text keeps values loaded in an earlier round from hiding a
        // failure in this one.
        const auto model = nextRun();
        model->loadSettings();

        EXPECT_EQ (valuesOf (*model), kDefaults) << text;

        // The bad text must also be gone from the user settings, replaced by a complete default
        // element, so that the next run finds a usable one.
        const auto stored = rig.storedElement();
        ASSERT_NE (stored, nullptr) << text;
        EXPECT_EQ (stored->getStringAttribute ("format"), "1") << text;
        EXPECT_EQ (stored->getStringAttribute ("bendRange"), "12") << text;
    }
}

TEST_F (GlobalSettingsXmlTest, AUsableElementIsAppliedWithoutSendingOrStoring)
{
    // Without a linked controller, finding no received messages further down would prove little.
    ASSERT_TRUE (rig.linkController());

    // The tag is changed to lower case at the end, so this also shows that the tag name is matched
    // without regard to case, unlike the "format" attribute.
    const auto text = element ({ { "sensitivityG", "40" }, { "tuneBase", "19" }, { "bendRange", "2" },
                                 { "expressionController", "3" }, { "handPosition", "1" }, { "enablePatchBendRange", "0" },
                                 { "openTuningLowE", "86" }, { "openTuningHighE", "13" },
                                 { "buttonAssignmentUpDown", "3" }, { "buttonAssignmentUpPlusDown", "2" } })
                           .replace ("GlobalSettings", "globalsettings");
    store (text);
    // Clears the pending-save flag that storing the text has set. Otherwise the later check could
    // not tell whether the load wrote anything.
    ASSERT_TRUE (rig.userSettings().saveIfNeeded());

    settings().loadSettings();

    // Sensitivity G: 40 is 2 * 16 + 8, giving 8 + 1 = 9. Tune base: 19 - 99 = -80. Low-E tuning:
    // 86 is 5 * 16 + 6, giving 6 - 8 = -2. High-E tuning: 13 - 8 = 5.
    EXPECT_EQ (values(), (Values { 5, 5, 5, 9, 5, 5, -80, 2, 3, 1, 0, -2, 0, 0, 0, 0, 5, 3, 5, 6, 2 }));
    EXPECT_TRUE (allValid());
    // The radio channels are not among the stored attributes, so a load must leave them unknown.
    EXPECT_FALSE (settings().controllerRadioChannel.isValid());
    EXPECT_FALSE (settings().receiverRadioChannel.isValid());

    EXPECT_TRUE (rig.receiver.received().empty()) << "a cache, never a source for the controller";
    EXPECT_FALSE (rig.userSettings().needsToBeSaved());
    // Comparing the whole text, lower-case tag included, shows that a usable element is not
    // rewritten in a normalised form.
    EXPECT_EQ (rig.userSettings().getValue ("globalSettings"), text);

    // Applied like reports: the next write starts from the loaded values.
    EXPECT_EQ (settings().tuneBase.getLastSentValue(), -80);
}

TEST_F (GlobalSettingsXmlTest, OlderElementsGetTheirMissingGroupsDefaulted)
{
    struct Case
    {
        juce::String text;
        Values expected;
    };

    // The present but ignored attributes hold values that differ from their defaults, so using
    // them would be noticed: 75 would give an A tuning of 3, 26 a B tuning of 2. A low-E tuning of
    // 0 can stand for "missing" because real ones lie between 80 and 95.
    const Case cases[] {
        // No open tunings yet (or a zero low-E tuning): hand position and tunings default, whatever else is there.
        { element ({ { "openTuningLowE", "0" }, { "handPosition", "1" }, { "openTuningA", "75" } }),
          { 5, 5, 5, 5, 5, 5, 0, 12, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 6, 1 } },
        { element ({ { "openTuningLowE", nullptr }, { "handPosition", "1" }, { "openTuningB", "26" } }),
          { 5, 5, 5, 5, 5, 5, 0, 12, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 6, 1 } },
        // No patch bend range switch: enabled.
        { element ({ { "enablePatchBendRange", nullptr } }), kDefaults },
        // No up/down assignment: all four default, even those present.
        { element ({ { "buttonAssignmentUpDown", nullptr }, { "buttonAssignmentEnter", "2" }, { "buttonAssignmentExit", "3" } }),
          kDefaults },
        // Up/down present, up-plus-down missing: that one keeps its default.
        { element ({ { "buttonAssignmentUpDown", "4" }, { "buttonAssignmentUpPlusDown", nullptr } }),
          { 5, 5, 5, 5, 5, 5, 0, 12, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 5, 6, 1 } },
        // Any other attribute missing keeps its default, not hardware value 0.
        { element ({ { "sensitivityA", nullptr }, { "tuneBase", nullptr }, { "bendRange", nullptr },
                     { "openTuningD", nullptr }, { "handPosition", nullptr } }),
          kDefaults },
    };

    for (const auto& c : cases)
    {
        store (c.text);
        const auto model = nextRun();
        // Starts the switch at 0, against its default, so the 1 expected in every case has to be
        // put there by the load and cannot be left over from construction.
        model->enablePatchBendRange.setFromHardwareValue (0, false);
        model->loadSettings();

        EXPECT_EQ (valuesOf (*model), c.expected) << c.text;
    }
}

TEST_F (GlobalSettingsXmlTest, SavingAndLoadingKeepsEveryValue)
{
    settings().loadSettings();

    // Reports as the controller would make them, within each setting's hardware range.
    const std::pair<int, int> reports[] {
        { 0, 95 }, { 1, 64 }, { 2, 50 }, { 3, 33 }, { 4, 17 }, { 5, 15 },  // sensitivities 16, 1, 3, 2, 2, 16
        { 6, 19 }, { 7, 24 }, { 8, 12 }, { 9, 1 }, { 10, 0 },
        { 11, 80 }, { 12, 79 }, { 13, 56 }, { 14, 33 }, { 15, 29 }, { 16, 15 },  // tunings -8, 7, 0, -7, 5, 7
        { 17, 4 }, { 18, 8 }, { 19, 0 }, { 20, 8 }
    };

    for (auto [index, hardwareValue] : reports)
        value (index).setFromHardwareValue (hardwareValue, false);

    // Taken before the save, so the reloaded model is compared with what the reports produced.
    const auto before = values();
    settings().saveSettings();

    const auto stored = rig.storedElement();
    ASSERT_NE (stored, nullptr);

    // The file holds the reported hardware number, not the model value: index 3 is stored as 33
    // while the model shows a sensitivity of 2.
    for (auto [index, hardwareValue] : reports)
        EXPECT_EQ (stored->getIntAttribute (kAttributeOrder[index + 1]), hardwareValue) << kAttributeOrder[index + 1];

    const auto reloaded = nextRun();
    reloaded->loadSettings();

    EXPECT_EQ (valuesOf (*reloaded), before);
}

TEST_F (GlobalSettingsXmlTest, TheTuneBaseIsStoredAsAnEightBitHardwareValue)
{
    settings().loadSettings();

    // The stored number is the tune base plus 99. The middle case, 29 + 99 = 128, is the first
    // that no longer fits in seven bits, and 198 is the top of the range.
    for (auto [tuneBase, text] : { std::pair { -80, "19" }, std::pair { 29, "128" }, std::pair { 99, "198" } })
    {
        settings().tuneBase.setFromHardwareValue (tuneBase + 99, false);
        settings().saveSettings();

        EXPECT_EQ (rig.storedElement()->getStringAttribute ("tuneBase"), text);

        const auto model = nextRun();
        model->loadSettings();
        EXPECT_EQ (model->tuneBase.getValue(), tuneBase);
    }
}

TEST_F (GlobalSettingsXmlTest, HandEditedNumbersAreReadLenientlyAndHeldToTheirSettings)
{
    // Mixes texts with spaces, signs and trailing words with numbers outside their setting's range
    // or too large for 32 bits.
    store (element ({ { "bendRange", "  +7 semitones" },
                      { "handPosition", "-0" },
                      { "sensitivityD", "" },
                      { "sensitivityB", "99999999999999999999" },
                      { "expressionController", "200" },
                      { "tuneBase", "-4000000000" },
                      { "openTuningA", "300" },
                      { "buttonAssignmentEnter", "12" } }));

    settings().loadSettings();

    // Reading skips the leading spaces, takes the plus sign and stops at the first character that
    // is not a digit.
    EXPECT_EQ (settings().bendRange.getValue(), 7);
    EXPECT_EQ (settings().handPosition.getValue(), 0);
    EXPECT_EQ (settings().sensitivityD.getValue(), 1);
    EXPECT_EQ (settings().sensitivityB.getValue(), 16);
    EXPECT_EQ (settings().expressionController.getValue(), 13) << "the highest a report gives";
    EXPECT_EQ (settings().expressionController.getFormatedValue(), "0");
    // The number is held at the lower limit, hardware value 0, and 0 - 99 = -99. Wrapped to 32
    // bits it would have become a large positive number and ended at the other limit.
    EXPECT_EQ (settings().tuneBase.getValue(), -99);
    // 300 is held to the highest A tuning. Keeping just its lower four bits, 12, would have given
    // 4.
    EXPECT_EQ (settings().openTuningA.getValue(), 7);
    EXPECT_EQ (settings().buttonAssignmentEnter.getValue(), 8);
    EXPECT_TRUE (allValid());
}

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "patch/Patch.h"
#include "patch/PatchList.h"
#include "support/SequenceLength.h"
#include "support/TemporarySettings.h"

// Seeded random sequences of what the patch library does to its lists, each step checked against a
// plain model of the list. The suite runs a fixed set of seeds; KV_PATCH_LIST_SEEDS=<n> runs n.
// A read of an entry the list has let go of shows in the sanitizers' run.

namespace
{
    /** Few names, so that they meet: taken, repeated, freed and taken again. "" is no name, "a"
        differs from "A" only by its case. */
    const juce::StringArray kSequenceNames { "", "A", "B", "C", "D", "a" };
    const juce::String kReferringList ("Live");

    struct ModelEntry
    {
        juce::String name;
        std::optional<juce::String> saved;   // the name its saved copy holds, if it has one
        int references = 0;                  // from the one list that refers to patches here
    };

    class PatchListSequence
    {
    public:
        explicit PatchListSequence (int seed) : random_ (seed) {}

        void run (int steps)
        {
            for (int step = 0; step < steps && ! testing::Test::HasFailure(); ++step)
            {
                SCOPED_TRACE ("step " + std::to_string (step));
                takeAStep();
                expectSameOrder();
            }

            expectSameLookUps();
        }

    private:
        void takeAStep()
        {
            switch (random_.nextInt (16))
            {
                case 0: case 1: case 2: append(); break;
                case 3: case 4: case 5: case 6: rename(); break;
                case 7: restoreState(); break;
                case 8: case 9: remove(); break;
                case 10: removeSome(); break;
                case 11: case 12: lookUpByName(); break;
                case 13: lookUpByIndex(); break;
                case 14: restore(); break;
                default: expectSameLookUps(); break;
            }
        }

        int size() const                          { return static_cast<int> (model_.size()); }
        juce::String anyName()                    { return kSequenceNames[random_.nextInt (kSequenceNames.size())]; }

        /** The model's index of the first patch of that name, or -1; no name is never found. */
        int modelIndexOf (const juce::String& name) const
        {
            for (int i = 0; name.isNotEmpty() && i < size(); ++i)
                if (model_[static_cast<size_t> (i)].name == name)
                    return i;

            return -1;
        }

        void append()
        {
            auto patch = std::make_unique<Patch>();
            patch->setName (anyName());
            patch->setDisplayedName ("Shown");
            const auto name = patch->getName();
            const bool refused = modelIndexOf (name) >= 0;

            EXPECT_EQ (list_.addPatch (patch), refused ? -1 : size()) << name;
            EXPECT_EQ (patch != nullptr, refused);

            if (! refused)
                model_.push_back ({ name, std::nullopt });
        }

        void rename()
        {
            if (size() == 0)
                return;

            const auto index = random_.nextInt (size());
            const auto name = anyName();
            list_.getPatch (index)->setName (name);
            model_[static_cast<size_t> (index)].name = name;
        }

        void restoreState()
        {
            if (size() == 0)
                return;

            const auto index = random_.nextInt (size());
            list_.getPatch (index)->restoreState();

            if (auto& patch = model_[static_cast<size_t> (index)]; patch.saved.has_value())
                patch.name = *patch.saved;
        }

        /** One patch, or nothing at an index outside the list. */
        void remove()
        {
            const auto index = random_.nextInt ({ -1, size() + 1 });
            list_.removePatch (index);

            if (juce::isPositiveAndBelow (index, size()))
                model_.erase (model_.begin() + index);
        }

        void removeSome()
        {
            std::vector<bool> goes;

            for (int i = 0; i < size(); ++i)
                goes.push_back (random_.nextInt (3) == 0);

            int gone = 0;

            for (size_t i = goes.size(); i-- > 0;)
                if (goes[i])
                {
                    model_.erase (model_.begin() + static_cast<std::ptrdiff_t> (i));
                    ++gone;
                }

            EXPECT_EQ (list_.removePatches ([&goes] (int i) { return goes[static_cast<size_t> (i)]; }), gone);
        }

        void lookUpByName()
        {
            const auto name = anyName();
            const auto index = modelIndexOf (name);

            switch (random_.nextInt (5))
            {
                case 0: EXPECT_EQ (list_.findPatch (name), index >= 0 ? list_.getPatch (index) : nullptr) << name; break;
                case 1: EXPECT_EQ (list_.indexOfPatch (name), index) << name; break;
                case 2: EXPECT_EQ (list_.contains (name), index >= 0) << name; break;
                default:
                {
                    const bool more = random_.nextBool();
                    EXPECT_EQ (more ? list_.addReference (name, kReferringList) : list_.removeReference (name, kReferringList), index >= 0) << name;

                    if (index >= 0)
                    {
                        auto& references = model_[static_cast<size_t> (index)].references;
                        references = std::max (0, references + (more ? 1 : -1));
                    }

                    break;
                }
            }
        }

        void lookUpByIndex()
        {
            const auto index = random_.nextInt ({ -1, size() + 1 });
            auto* patch = list_.getPatch (index);

            ASSERT_EQ (patch != nullptr, juce::isPositiveAndBelow (index, size()));

            if (patch != nullptr)
            {
                EXPECT_EQ (patch->getName(), model_[static_cast<size_t> (index)].name);
                EXPECT_EQ (list_.getLivePatch (index), patch);
            }
        }

        /** The list stored and read back whole, in one of the ways the library does it, or one read
            from a document that repeats names. */
        void restore()
        {
            switch (random_.nextInt (4))
            {
                case 0:
                {
                    auto xml = list_.createXml();
                    list_.restoreFromXml (std::move (xml));
                    break;
                }
                case 1:
                {
                    const std::shared_ptr<const juce::XmlElement> xml (list_.createXml());
                    list_.restoreFromXml (xml);
                    break;
                }
                case 2:
                {
                    const auto xml = list_.createXml();
                    list_.restoreFromXml (*xml);
                    break;
                }
                default:
                {
                    auto document = std::make_unique<juce::XmlElement> ("patchlist");
                    model_.clear();

                    for (int i = random_.nextInt (6); --i >= 0;)
                    {
                        Patch patch;
                        patch.setName (anyName());
                        patch.setDisplayedName ("Shown");
                        document->addChildElement (patch.createXml (false, false).release());
                        model_.push_back ({ patch.getName(), std::nullopt });
                    }

                    list_.restoreFromXml (std::move (document));
                    break;
                }
            }

            // References are not stored with the list: its owner counts them again.
            for (auto& patch : model_)
                patch = { patch.name, patch.name, 0 };
        }

        /** What the list holds by index; asks nothing of the name index. */
        void expectSameOrder()
        {
            ASSERT_EQ (list_.getNumPatches(), size());

            for (int i = 0; i < size(); ++i)
            {
                EXPECT_EQ (list_.getPatchName (i), model_[static_cast<size_t> (i)].name) << "at " << i;
                EXPECT_EQ (list_.getNumReferringLists (i), model_[static_cast<size_t> (i)].references > 0 ? 1 : 0) << "at " << i;
            }
        }

        void expectSameLookUps()
        {
            for (const auto& name : kSequenceNames)
            {
                EXPECT_EQ (list_.indexOfPatch (name), modelIndexOf (name)) << name;
                EXPECT_EQ (list_.contains (name), modelIndexOf (name) >= 0) << name;
            }
        }

        juce::Random random_;
        PatchList list_;
        std::vector<ModelEntry> model_;
    };
}

TEST (PatchListSequenceTest, AnySequenceOfEditsKeepsTheListAndItsLookUpsAsTheModelHasThem)
{
    kvtest::TemporarySettings settings;
    settings.start();

    for (int seed = 1; seed <= kvtest::sequenceLength ("KV_PATCH_LIST_SEEDS", 200) && ! testing::Test::HasFailure(); ++seed)
    {
        SCOPED_TRACE ("seed " + std::to_string (seed));
        PatchListSequence (seed).run (200);
    }
}

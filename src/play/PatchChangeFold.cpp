/*
 * Turns a run of queued patch changes into a single selection by arithmetic alone, touching no
 * shared state. fold replays the items on a copy of the starting target, so each item sees the
 * list type and index left by the one before it. Outside the favourites its result may lie beyond
 * the list's ends; crossIntoNeighbour then settles that for user sets and libraries and leaves
 * other lists as they are.
 */
#include "play/PatchChangeFold.h"

#include "patch/SlottedRefPatchList.h"
#include "play/PlayModel.h"

namespace PatchChangeFold
{
    namespace
    {
        // Indexed by code, so the order of the entries is the mapping: 1 gives the favourites, 7
        // the library. Entry 0 is a filler that makes code 0 read as unknown.
        constexpr int kListTypeOfCode[] { -1, eFavoritesList, eFactoryList, eSetList, eFavoriteHardwareList,
                                          eStompelList, eMasterList, eLibraryList };

        bool isSetOrLibrary (int listType) noexcept
        {
            return listType == eSetList || listType == eLibraryList;
        }

        /** Walks `steps` occupied slots from `slot`, stopping at the list's end. */
        int stepThroughSlots (const SlottedRefPatchList* slots, int slot, int steps)
        {
            if (slots == nullptr || steps == 0)
                return slot;

            const auto direction = steps > 0 ? 1 : -1;
            auto left = std::abs (steps);
            auto reached = slot;

            // Empty slots are passed without using up a step. With slots 0, 3 and 5 occupied, two
            // steps from 0 reach 5, and four steps end there too; if no occupied slot follows, the
            // starting slot is kept.
            for (auto next = slot + direction; left > 0 && next >= 0 && next < slots->getNumSlots(); next += direction)
            {
                if (slots->getSlotName (next).isNotEmpty())
                {
                    reached = next;
                    --left;
                }
            }

            return reached;
        }
    }

    int listTypeForCode (int listCode) noexcept
    {
        return juce::isPositiveAndBelow (listCode, static_cast<int> (std::size (kListTypeOfCode))) ? kListTypeOfCode[listCode] : -1;
    }

    int codeForListType (int listType) noexcept
    {
        switch (listType)
        {
            case eFactoryList:
            // Both factory types share code 2, so this type does not survive a round trip:
            // listTypeForCode (2) gives eFactoryList.
            case eFactoryHardwareList:  return 2;
            case eMasterList:           return 6;
            case eFavoritesList:        return 1;
            case eSetList:              return 3;
            case eFavoriteHardwareList: return 4;
            case eStompelList:          return 5;
            case eLibraryList:          return 7;
            default:                    return 0;
        }
    }

    Target fold (Target target, const juce::Array<PatchChangeQueueItem>& items, const SlottedRefPatchList* favourites)
    {
        for (const auto& item : items)
        {
            switch (item.kind_)
            {
                case eStepPatch:
                    target.index = target.listType == eFavoritesList ? stepThroughSlots (favourites, target.index, item.value_)
                                                                     : target.index + item.value_;
                    break;

                case eSelectListType:
                    // Runs before the code is checked, so an unknown code still returns to the
                    // first entry of the list already selected.
                    target.index = 0;

                    if (const auto type = listTypeForCode (item.listCode_); type >= 0)
                        target.listType = type;

                    break;

                case eSelectPatchIndex:
                    target.index = item.value_;
                    break;

                case eSelectProgram:
                    // In a set or library only the low seven bits count, so 130 selects index 2;
                    // other lists take the whole number as the index.
                    target.index = isSetOrLibrary (target.listType) ? (item.value_ & 127) : item.value_;
                    break;

                case eSelectUserSet:
                case eSelectLibrary:
                    target.listType = item.kind_ == eSelectUserSet ? eSetList : eLibraryList;
                    target.setOrLibrary = item.value_;
                    target.index = 0;
                    break;

                default:
                    break;
            }
        }

        return target;
    }

    Target crossIntoNeighbour (Target target, const Target& start, const ListSize& sizeOf)
    {
        // The sizes below belong to the starting set, so a target that has moved to another list
        // or set cannot be measured against them.
        if (target.listType != start.listType || target.setOrLibrary != start.setOrLibrary || ! isSetOrLibrary (start.listType))
            return target;

        // A starting set that does not exist reports -1 and is treated as empty.
        const auto size = juce::jmax (0, sizeOf (start.setOrLibrary));

        if (target.index < 0)
        {
            if (const auto previous = start.setOrLibrary > 0 ? sizeOf (start.setOrLibrary - 1) : -1; previous >= 0)
            {
                target.setOrLibrary = start.setOrLibrary - 1;
                // The index is still negative here and counts back from the previous set's end: -1
                // with 8 patches there becomes 7.
                target.index += previous;
            }
            else
            {
                target.index = 0;
            }
        }
        else if (target.index >= size)
        {
            if (const auto next = sizeOf (start.setOrLibrary + 1); next >= 0)
            {
                target.setOrLibrary = start.setOrLibrary + 1;
                // What exceeds this set carries on in the next: index 12 with 10 patches here
                // becomes 2 there, or 1 if the next holds just two. An existing but empty
                // neighbour gives 0.
                target.index = juce::jmax (0, juce::jmin (target.index - size, next - 1));
            }
            else
            {
                target.index = juce::jmax (0, size - 1);
            }
        }

        return target;
    }
}

#pragma once

#include <functional>

#include <juce_core/juce_core.h>

#include "patch/PatchListType.h"

class PatchChangeQueueItem;
class SlottedRefPatchList;

/** The folding of queued patch changes into one selection: pure functions of the starting point,
    the items and the lists' sizes, so that a burst of foot-switch steps costs one selection.
*/
namespace PatchChangeFold
{
    /** A selection: list type, index in it and, for user sets and libraries, their number
        (-1 for the other lists). */
    struct Target
    {
        int listType = eFactoryList;
        int index = 0;
        int setOrLibrary = -1;

        bool operator== (const Target&) const = default;
    };

    /** The list a selectListType code stands for; -1 for a code outside 1 to 7. */
    int listTypeForCode (int listCode) noexcept;

    /** The selectListType code of a list type; 0 for a type that has none. */
    int codeForListType (int listType) noexcept;

    /** Folds the items, oldest first, into `start`. A step in the favourites list counts its
        occupied slots (`favourites` may be null: then nothing is occupied); elsewhere a step is
        not bounded here. Items of an unknown kind are skipped. */
    Target fold (Target start, const juce::Array<PatchChangeQueueItem>& items,
                 const SlottedRefPatchList* favourites);

    /** The number of patches of user set (or library) n of the start's list type, or -1 when it
        does not exist. */
    using ListSize = std::function<int (int n)>;

    /** A step past either end of a user set or library moves into the neighbouring one when it
        exists, else stops at the end. Only for a target that stayed in the start's set or library. */
    Target crossIntoNeighbour (Target target, const Target& start, const ListSize& sizeOf);
}

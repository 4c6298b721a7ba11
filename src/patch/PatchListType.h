#pragma once

/** Which list of the patch library a selection is in. A value outside 0 .. 7 selects no list. */
enum PatchListType
{
    eFactoryList = 0,           ///< "Factory List": the factory patches
    eMasterList = 1,            ///< "Master List": every user patch
    eFavoritesList = 2,         ///< "Favorites List", kNumFavoriteSlots slots
    eSetList = 3,               ///< the client's user set
    eFactoryHardwareList = 4,   ///< "Factory Hardware List": factory patches the controller can play
    eFavoriteHardwareList = 5,  ///< "Favorite Hardware List", kNumHardwarePatches slots
    eStompelList = 6,           ///< "Stompel Patches": the controller's patch table
    eLibraryList = 7            ///< the client's library
};

/** The controller's table of patches: the capacity of the two hardware lists. */
inline constexpr int kNumHardwarePatches = 240;

/** The hardware list's slot of the one patch this program edits (the last, not 240). */
inline constexpr int kWorkingPatchSlot = 239;

/** The capacity of "Favorites List". */
inline constexpr int kNumFavoriteSlots = 2048;

/** The names of the six fixed lists, also the keys of their reference counts. */
inline constexpr const char* kMasterListName = "Master List";
inline constexpr const char* kFactoryListName = "Factory List";
inline constexpr const char* kFactoryHardwareListName = "Factory Hardware List";
inline constexpr const char* kFavoritesListName = "Favorites List";
inline constexpr const char* kFavoriteHardwareListName = "Favorite Hardware List";
inline constexpr const char* kStompelListName = "Stompel Patches";

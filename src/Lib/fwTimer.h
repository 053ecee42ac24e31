// The user-pause flag locator: finds rage::fwTimer::sm_bUserPause, the game's
// one-byte "paused by the user" flag (0 running, 1 paused).
#pragma once

#include "Lib/GameGlobals.h"

// Start-up function (tag fwTimer): the flag's address into
// LocatedGlobals.userPauseFlag, which stays null when it is not found.
void LocateUserPauseFlag();

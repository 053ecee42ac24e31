// The user-pause flag locator: finds rage::fwTimer::sm_bUserPause, the game's
// one-byte "paused by the user" flag (0 running, 1 paused).
#pragma once

#include <cstdint>

// Address of the flag; null until found.
extern uint8_t* UserPauseFlag;

// Start-up function (tag fwTimer).
void LocateUserPauseFlag();

// The user-pause flag locator: finds rage::fwTimer::sm_bUserPause, the game's
// one-byte "paused by the user" flag (0 running, 1 paused).
#pragma once

#include <cstdint>

// Address of the flag; null until found.
extern uint8_t* UserPauseFlag;

inline constexpr const char* UserPausePattern = "E8 ? ? ? ? F3 0F 10 44 24 4C 66 41 C7 46 18 01 00";

// Start-up function (tag fwTimer).
void LocateUserPauseFlag();

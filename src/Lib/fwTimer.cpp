// The user-pause flag locator. See fwTimer.h.
#include "Lib/fwTimer.h"

#include "Memory/Memory.h"
#include "Memory/Patterns.h"
#include "log/Log.h"

// The call at the match leads to a function whose byte 0x60 holds the flag's
// RIP-relative displacement.
void LocateUserPauseFlag()
{
    MemoryHandle match = FindPattern(UserPausePattern);
    if (!match)
        return;
    LocatedGlobals.userPauseFlag = match.Add(1).Rip().Add(0x60).Rip().As<uint8_t>();
    LogLine("fwTimer", "Found rage::fwTimer::sm_bUserPause");
}

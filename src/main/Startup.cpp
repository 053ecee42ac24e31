// The start-up proper and the detach shutdown. See Startup.h.
//
// The hook steps (engine, window procedure, thread update, swap chain, the
// completion test) are filled in here as the hook engine and the overlay land;
// until then the start-up locates the game globals and stops short of
// "Completed Init!", so a restart runs it again.
#include "main/Startup.h"

void FirstStartupPoint() {}

void SecondStartupPoint() {}

void DetachShutdown() {}

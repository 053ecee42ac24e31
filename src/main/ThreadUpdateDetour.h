// The detour of rage::scrThread::Update: every component may veto a script
// thread's update, and is told how long each update that ran took.
#pragma once

#include <cstdint>

namespace rage
{
struct scrThread;
}

// The game's update: the thread, and a 32-bit value that its prologue keeps.
using ThreadUpdateFunction = uint64_t (*)(rage::scrThread* thread, uint32_t value);

// The unhooked update, reached through its trampoline; set when the hook is made.
extern ThreadUpdateFunction ThreadUpdateTrampoline;

// Called by the game in place of rage::scrThread::Update. Returns the update's
// result, or 0 when a component vetoed it. Adds its own time, sampled, to the
// current overlay context's updateOverheadTicks. Writes the Begin record that
// the update observation asked for right before the game's update and reads the stream's
// time for its End right after it (UpdateRecords, Memory/EventStream.h).
uint64_t ThreadUpdateDetour(rage::scrThread* thread, uint32_t value);

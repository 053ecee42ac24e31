// The thread update detour's own turns around a game update, for tests that
// call a component's update observation themselves at times of their own
// (ThreadUpdateDetour.cpp does the same with the stream's clock): the Begin
// record that the Record View asked for, written right before the update, and
// the time noted right after it, which the End record carries.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "Memory/EventStream.h"
#include "components/Component.h"

struct DetourTurns
{
    bool bracketed = false;  // a Begin was written for the update under way

    // The vetoers' turn and what follows it (also for a veto: the Begin and no End).
    bool Before(Component& component, rage::scrThread* thread, uint64_t time)
    {
        const bool run = component.ShouldRunThread(thread);
        bracketed = UpdateRecords.beginAsked;
        if (bracketed)
            WriteAskedUpdateBegin(time);
        return run;
    }
    // The update returned at `time`; then the observers' turn, in order.
    void After(std::initializer_list<Component*> observers, rage::scrThread* thread, uint64_t time,
               int64_t elapsedTicks = 0)
    {
        if (bracketed)
            NoteUpdateEnd(time);
        for (Component* component : observers)
            component->OnThreadUpdated(thread, elapsedTicks);
        ForgetUpdateEnd();
        bracketed = false;
    }
    void After(Component& component, rage::scrThread* thread, uint64_t time, int64_t elapsedTicks = 0)
    {
        After({&component}, thread, time, elapsedTicks);
    }
};

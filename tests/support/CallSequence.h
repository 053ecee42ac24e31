// CallSequence: a thread's routine calls for the call tree's input
// (views/CallTree.h), written as the thread ran them.
#pragma once

#include <cstdint>
#include <vector>

#include "views/CallTree.h"

// A thread's calls as it ran them: Enter and Leave a routine, Ticks (inside an
// update: every open call runs) or Wait (between updates: no call runs).
// Calls not left at the end are open at the stop.
struct CallSequence
{
    std::vector<CallInput> calls;
    std::vector<uint32_t>  stack;
    uint64_t               threadTicks = 0;

    CallSequence& Enter(uint32_t key)
    {
        calls.push_back({key, stack.empty() ? NoCaller : stack.back(), 0, true});
        stack.push_back(uint32_t(calls.size() - 1));
        return *this;
    }
    CallSequence& Leave()
    {
        calls[stack.back()].open = false;
        stack.pop_back();
        return *this;
    }
    CallSequence& Ticks(uint64_t ticks)
    {
        for (uint32_t call : stack)
            calls[call].runTicks += ticks;
        threadTicks += ticks;
        return *this;
    }
    CallSequence& Wait(uint64_t) { return *this; }
};

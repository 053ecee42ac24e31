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

// Calls like a script's: a main loop (key 0x40, left open: a main loop never
// returns) calling `routines` / 2 routines once each, each of them calling up
// to four of `routines` / 2 others, one in ten of those going six calls
// deeper; times from a generator seeded with `seed`. About 0.93 x `routines`
// routines, twice as many calls and nodes.
inline CallSequence ScriptLikeCalls(uint32_t routines, uint32_t seed)
{
    CallSequence run;
    uint32_t state = seed;
    auto next = [&](uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    const uint32_t half = routines / 2;
    run.Enter(0x40).Ticks(100);
    for (uint32_t r = 0; r < half; r++)
    {
        run.Enter(0x10000 + r).Ticks(1 + next(40));
        const uint32_t callees = next(5);
        for (uint32_t c = 0; c < callees; c++)
        {
            run.Enter(0x20000 + next(half)).Ticks(1 + next(30));
            if (next(10) == 0)
                for (uint32_t d = 0; d < 6; d++)
                    run.Enter(0x30000 + d).Ticks(1 + next(5));
            while (run.stack.size() > 2)
                run.Leave();
        }
        run.Leave();
    }
    return run;
}

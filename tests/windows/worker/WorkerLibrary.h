// What the worker test library (WorkerLibrary.cpp) reports into the program's
// memory, which stays when the library goes.
#pragma once

#include <atomic>
#include <cstdint>

struct WorkerLibraryReport
{
    std::atomic<int32_t> runsBegun{0}, runsEnded{0};
    std::atomic<bool> woken{false};
    // Set by the program once its thread has returned from the library: the
    // detach waits for it, as the plug-in's waits for its code to be left.
    std::atomic<bool> left{true};
    std::atomic<int32_t> stopped{-1};  // the WorkerStopped of the detach
    std::atomic<bool> detached{false};
    char exitFile[260] = {};  // where a process-exit detach writes its outcome
};

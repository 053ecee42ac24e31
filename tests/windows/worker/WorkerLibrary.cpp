// A library that owns a worker as the plug-in does: its detach waits for the
// threads inside its functions to have left (the plug-in's detour drain and
// code-left wait), then stops the worker; at process exit it waits for
// nothing. The program (WorkerUnloadTest.cpp) loads and unloads it.
#include <windows.h>

#include "WorkerLibrary.h"
#include "platform/Worker.h"

namespace
{
Worker worker;
WorkerLibraryReport* report;            // the program's, set by WorkerLibraryInit
std::atomic<int32_t> inside{0};         // threads inside WorkerLibraryWakeInside
std::atomic<uint32_t> runMilliseconds;  // how long each run takes (UINT32_MAX: for ever)

void Run(void*)
{
    report->runsBegun++;
    const uint32_t ms = runMilliseconds.load();
    if (ms == UINT32_MAX)
        for (;;)
            Sleep(1000);
    Sleep(ms);
    report->runsEnded++;
}
}

extern "C" __declspec(dllexport) void WorkerLibraryInit(WorkerLibraryReport* into, uint32_t milliseconds)
{
    report = into;
    runMilliseconds = milliseconds;
    StartWorker(worker, Run, nullptr);
}

// As "Save Recording" in a frame that an unload waits for: in, a pause in
// which the unload begins and takes the loader lock, the wake, out.
extern "C" __declspec(dllexport) void WorkerLibraryWakeInside(HANDLE entered, uint32_t pauseMilliseconds)
{
    inside++;
    SetEvent(entered);
    Sleep(pauseMilliseconds);
    report->woken = WakeWorker(worker);
    inside--;
}

extern "C" __declspec(dllexport) void WorkerLibraryWake() { report->woken = WakeWorker(worker); }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason != DLL_PROCESS_DETACH || !report)
        return TRUE;
    if (reserved)
        LockHoldersGone = true;  // the system has ended every other thread
    else
        while (inside.load() || !report->left.load())
            Sleep(0);
    report->stopped = int32_t(StopWorker(worker));
    report->detached = true;
    if (report->exitFile[0])
    {
        HANDLE file = CreateFileA(report->exitFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        char text[32];
        DWORD length = wsprintfA(text, "stopped=%d runs=%d", report->stopped.load(), report->runsEnded.load());
        WriteFile(file, text, length, &length, nullptr);
        CloseHandle(file);
    }
    return TRUE;
}

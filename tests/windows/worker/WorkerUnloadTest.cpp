// A worker (platform/Worker.h) in a library that is unloaded and in a process
// that exits, under Wine: an unload that begins while a thread is inside the
// library about to wake the worker, and ends while the run is queued or under
// way, neither deadlocks nor leaves anything of the library to run; at the
// process exit during a run the process ends at once.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "WorkerLibrary.h"
#include "platform/Worker.h"

namespace
{
using Init = void (*)(WorkerLibraryReport*, uint32_t);
using WakeInside = void (*)(HANDLE, uint32_t);
using Wake = void (*)();

std::wstring Beside(const wchar_t* file)
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring directory(path);
    return directory.substr(0, directory.find_last_of(L'\\') + 1) + file;
}

template <typename F>
F Export(HMODULE library, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

struct Inside
{
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WakeInside wakeInside;
    uint32_t pause;
    WorkerLibraryReport* report;
    static DWORD WINAPI Thread(LPVOID self)
    {
        auto& inside = *static_cast<Inside*>(self);
        inside.wakeInside(inside.entered, inside.pause);
        inside.report->left = true;
        return 0;
    }
};
}

// The deadlock of a worker thread made in a frame that the unload waits for,
// and a run's last instructions overtaken by the unmap: cycles of load, then
// either a wake from inside the library just as its unload takes the loader
// lock (after a pause of 0 to 4 ms), or a wake whose run (0 to 2 ms) has begun
// when the unload starts; then the unload. Each run asked for either ran to
// its end before the unload returned or was dropped before it began.
TEST(WorkerUnload, AnUnloadRightAfterAWakeNeitherDeadlocksNorLeavesCodeToRun)
{
    const std::wstring path = Beside(L"worker_test_library.dll");
    int ran = 0, dropped = 0;
    for (int cycle = 0; cycle < 80; cycle++)
    {
        WorkerLibraryReport report;
        HMODULE library = LoadLibraryW(path.c_str());
        ASSERT_TRUE(library);
        Export<Init>(library, "WorkerLibraryInit")(&report, uint32_t(cycle % 3));
        const bool wakeInside = cycle % 2 == 0;
        Inside inside;
        HANDLE thread = nullptr;
        if (wakeInside)
        {
            inside.wakeInside = Export<WakeInside>(library, "WorkerLibraryWakeInside");
            inside.pause = uint32_t(cycle / 2 % 5);
            inside.report = &report;
            report.left = false;
            thread = CreateThread(nullptr, 0, Inside::Thread, &inside, 0, nullptr);
            WaitForSingleObject(inside.entered, INFINITE);
        }
        else
        {
            Export<Wake>(library, "WorkerLibraryWake")();
            while (report.runsBegun.load() == 0)
                Sleep(0);
        }
        FreeLibrary(library);
        if (thread)
        {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        CloseHandle(inside.entered);

        ASSERT_TRUE(report.detached.load()) << cycle;
        ASSERT_TRUE(report.woken.load()) << cycle;
        const auto stopped = WorkerStopped(report.stopped.load());
        if (stopped == WorkerStopped::Dropped)
        {
            EXPECT_TRUE(wakeInside) << cycle;
            EXPECT_EQ(report.runsBegun.load(), 0) << cycle;
            dropped++;
        }
        else
        {
            EXPECT_EQ(stopped, WorkerStopped::Idle) << cycle;
            EXPECT_EQ(report.runsEnded.load(), 1) << cycle;
            ran++;
        }
    }
    std::printf("runs: %d ended before the unload returned, %d dropped\n", ran, dropped);
}

// The child's part of the next test: a run that never ends, then the process
// exits with the library loaded, as a game exits with its plug-ins.
static int ExitDuringRun(const char* exitFile)
{
    static WorkerLibraryReport report;
    lstrcpynA(report.exitFile, exitFile, sizeof(report.exitFile));
    HMODULE library = LoadLibraryW(Beside(L"worker_test_library.dll").c_str());
    if (!library)
        return 3;
    Export<Init>(library, "WorkerLibraryInit")(&report, UINT32_MAX);
    Export<Wake>(library, "WorkerLibraryWake")();
    while (report.runsBegun.load() == 0)
        Sleep(1);
    ExitProcess(0);
}

TEST(WorkerUnload, AProcessThatExitsDuringARunEndsAtOnce)
{
    char directory[MAX_PATH], exitFile[MAX_PATH];
    GetTempPathA(MAX_PATH, directory);
    GetTempFileNameA(directory, "bwk", 0, exitFile);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --exit-during-run ";
    for (const char* c = exitFile; *c; c++)
        command += wchar_t(*c);

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child = {};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    // A hang is what this looks for; the bound is far above an exit's time.
    const DWORD waited = WaitForSingleObject(child.hProcess, 60000);
    if (waited != WAIT_OBJECT_0)
        TerminateProcess(child.hProcess, 9);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the process did not end";
    EXPECT_EQ(code, 0u);

    char text[64] = {};
    HANDLE file = CreateFileA(exitFile, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD length = 0;
    ReadFile(file, text, sizeof(text) - 1, &length, nullptr);
    CloseHandle(file);
    DeleteFileA(exitFile);
    EXPECT_EQ(std::string(text), "stopped=" + std::to_string(int(WorkerStopped::Abandoned)) + " runs=0");
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--exit-during-run")
        return ExitDuringRun(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

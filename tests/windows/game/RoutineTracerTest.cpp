// The routine tracer against the simulated game's interpreter, in one program
// under Wine: the game's code is linked into this executable, the plug-in's
// installer hooks the game's rage::scrThread::_RunInstr with the real hook
// engine, and a receiver collects the events of real script runs. Checked
// against the game's own routine offsets, thread objects and trap bytes.
//
// Run several times by CTest: as the game places its interpreter (writable),
// and with "--readonly-interpreter" (execute-read pages: the tracer changes
// the protection around each write); each with inline jumps and with
// breakpoints (BRACKWATER_ROUTINE_BREAKPOINTS set in the environment); with
// other forms of the sites' first instruction ("--site-modrm=E1,3F": sub rsp,
// r9 at ENTER, sub rdi, [r15] at LEAVE); and with a branch into the ENTER
// site ("--branch-into-enter"), which keeps the inline jumps out.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Game.h"
#include "Lib/scrThread.h"
#include "Memory/EventStream.h"
#include "Memory/Memory.h"
#include "Memory/ScriptRoutineTracer.h"
#include "hook/DetourScope.h"
#include "hook/HookEngine.h"
#include "hook/HookEngineState.h"
#include "log/Log.h"
#include "platform/Platform.h"
#include "support/InertScriptHost.h"


namespace
{
// The game as the command line asks for it (Game::ParseArgument: the
// interpreter's placement, the sites' forms, a branch into the ENTER site).
Game::Options gameOptions;
bool readOnlyPlacement;
bool breakpointsForced() { return std::getenv("BRACKWATER_ROUTINE_BREAKPOINTS") != nullptr; }
// The mechanism the installer must choose: a branch into the ENTER site
// keeps the inline jump out.
bool inlineExpected() { return !breakpointsForced() && !gameOptions.branchIntoEnter; }
bool performanceCounterForced() { return std::getenv("BRACKWATER_PERFORMANCE_COUNTER") != nullptr; }

struct Event
{
    uint32_t threadId;
    RoutineEvent kind;
    uint32_t value;
};

// A registered receiver reads the routine records written since it was made,
// with a cursor of its own.
struct Receiver : ScriptRoutineTracer
{
    RingCursor cursor{RoutineStream.head.load(), 0};
    std::vector<Event> events;
    const std::vector<Event>& Events()
    {
        StreamRecord records[256];
        while (size_t n = ReadRecords(RoutineStream, cursor, records, 256))
            for (size_t i = 0; i < n; i++)
            {
                const StreamEvent kind = RecordKind(records[i]);
                if (kind == StreamEvent::RoutineEnter || kind == StreamEvent::RoutineLeave)
                    events.push_back({records[i].threadId, RoutineEvent(kind), records[i].value});
            }
        EXPECT_EQ(cursor.lost, 0u);
        return events;
    }
};

// The offsets of a script's routines (its ENTER instructions), in code order.
std::vector<uint32_t> RoutineOffsets(const char* script)
{
    std::vector<uint32_t> routines, waits;
    Game::ScriptLandmarks(script, &routines, &waits);
    return routines;
}

Game::ThreadInfo ThreadNamed(const char* name)
{
    for (const Game::ThreadInfo& t : Game::Threads())
        if (t.name == name && t.state == 0)
            return t;
    ADD_FAILURE() << "no thread " << name;
    return {};
}

std::string TrapBytes()
{
    const Game::Addresses a = Game::KnownAddresses();
    std::string bytes;
    for (uintptr_t at : {a.enterHandler, a.leaveHandler})
        for (int i = 0; i < 4; i++)
        {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%02X", reinterpret_cast<const uint8_t*>(at)[i]);
            bytes += hex;
        }
    return bytes;
}
// Both sites as found: 49 2B C4 48 and 49 2B C3 45 in the game's own form.
std::string SitesAsFound()
{
    char hex[20];
    std::snprintf(hex, sizeof(hex), "492B%02X48492B%02X45", gameOptions.enterModrm, gameOptions.leaveModrm);
    return hex;
}

// The game set up once for the whole program, and the tracer installed into
// it as the plug-in's start-up does (hook engine, thread table, installer).
struct TracerTest : testing::Test
{
    static void SetUpTestSuite()
    {
        Game::Init(gameOptions);
        HMODULE self = GetModuleHandleW(nullptr);
        auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(self);
        auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(reinterpret_cast<const uint8_t*>(self) + dos->e_lfanew);
        GameProcess.moduleBase = reinterpret_cast<uintptr_t>(self);
        GameProcess.moduleEnd = GameProcess.moduleBase + nt->OptionalHeader.SizeOfImage;
        OpenLog();
        HookEngine::Initialize();
        LocateScriptTables();
        InstallRoutineTracer();
        CloseLog();
    }
    void TearDown() override { ActiveTracers.Release(); }
};
}

namespace
{
// The tracer's lines of a start-up, from the interpreter's hook to the clock.
std::string TracerStartupLines()
{
    return std::string("[ScriptRoutineTracer] Hooked rage::scrThread::_RunInstr\r\n"
                       "[ScriptRoutineTracer] Found ENTER instruction byte to trap in rage::scrThread::_RunInstr\r\n"
                       "[ScriptRoutineTracer] Found LEAVE instruction byte to trap in rage::scrThread::_RunInstr\r\n") +
           std::string(breakpointsForced() ? "[ScriptRoutineTracer] Routine recording will use breakpoints "
                                             "(BRACKWATER_ROUTINE_BREAKPOINTS is set)\r\n"
                       : gameOptions.branchIntoEnter
                           ? "[ScriptRoutineTracer] Routine recording will use breakpoints (a branch in "
                             "rage::scrThread::_RunInstr lands inside the ENTER handler's first bytes)\r\n"
                           : "[ScriptRoutineTracer] Routine recording will use inline jumps\r\n") +
           std::string(performanceCounterForced()
                           ? "[ScriptRoutineTracer] Recording timestamps will use the performance counter "
                             "(BRACKWATER_PERFORMANCE_COUNTER is set)\r\n"
                       : Platform::HasInvariantTsc()
                           ? "[ScriptRoutineTracer] Recording timestamps will use the processor's "
                             "time-stamp counter\r\n"
                           : "[ScriptRoutineTracer] Recording timestamps will use the performance counter "
                             "(the processor's time-stamp counter is not invariant)\r\n");
}

std::string LogText()
{
    std::FILE* log = std::fopen(LogFileName, "rb");
    EXPECT_NE(log, nullptr);
    if (!log)
        return {};
    char buffer[2048] = {};
    std::fread(buffer, 1, sizeof(buffer) - 1, log);
    std::fclose(log);
    return buffer;
}
}

TEST_F(TracerTest, InstallerHooksTheInterpreterAndFindsBothTraps)
{
    const Game::Addresses a = Game::KnownAddresses();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(EnterTrapAddress), a.enterHandler);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(LeaveTrapAddress), a.leaveHandler);
    EXPECT_EQ(*reinterpret_cast<const uint8_t*>(a.runInstr), 0xE9);  // the hook's jump
    EXPECT_EQ(LogText(), "[scrThread] Found rage::scrThread::sm_Threads\r\n"
                         "[scrThread] Found rage::scrThread::_sm_cwThreads\r\n"
                         "[scrThread] Found rage::scrThread::sm_Stacks\r\n"
                         "[scrThread] Found rage::scrThread::_sm_cwStacks\r\n" +
                             TracerStartupLines());
    EXPECT_EQ(RoutineTracingInline.load(), inlineExpected());
    MEMORY_BASIC_INFORMATION info;
    ASSERT_TRUE(VirtualQuery(EnterTrapAddress, &info, sizeof(info)));
    EXPECT_EQ(info.Protect == PAGE_EXECUTE_READ, readOnlyPlacement);
}

TEST_F(TracerTest, WithoutReceiversNoByteIsWrittenAndNoEventComes)
{
    Game::Tick();
    EXPECT_EQ(TrapBytes(), SitesAsFound());
}

TEST_F(TracerTest, EachRoutineCallGivesOneEnterAndOneLeaveWithItsThread)
{
    Receiver receiver;
    ASSERT_TRUE(RegisterRoutineTracer(&receiver));
    for (int i = 0; i < 3; i++)
        Game::Tick();
    UnregisterRoutineTracer(&receiver);

    const Game::ThreadInfo nested = ThreadNamed("nested_calls");
    const Game::ThreadInfo recursion = ThreadNamed("recursion");
    // Per update: outer, middle, inner, inner; every offset one of the
    // script's routines.
    std::string order;
    std::vector<uint32_t> entered;
    int recursionEnters = 0;
    for (const Event& e : receiver.Events())
    {
        if (e.threadId == recursion.id && e.kind == RoutineEvent::Enter)
            recursionEnters++;
        if (e.threadId != nested.id)
            continue;
        order += e.kind == RoutineEvent::Enter ? 'E' : 'L';
        if (e.kind == RoutineEvent::Enter)
            entered.push_back(e.value);
        else
            EXPECT_EQ(e.value, 0u);
    }
    EXPECT_EQ(order, "EEELELLLEEELELLLEEELELLL");
    const std::vector<uint32_t> routines = RoutineOffsets("nested_calls");
    ASSERT_GE(routines.size(), 4u);
    const std::vector<uint32_t> once = {routines[1], routines[2], routines[3], routines[3]};
    std::vector<uint32_t> expected;
    for (int i = 0; i < 3; i++)
        expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(entered, expected);
    EXPECT_EQ(recursionEnters, 3 * 9);  // sum(8) .. sum(0)

    // Within two more hits at each site both are back as found.
    Game::Tick();
    Game::Tick();
    EXPECT_EQ(TrapBytes(), SitesAsFound());
}

namespace
{
// Counts every breakpoint and single-step exception of the process; first in
// the chain, passes each on.
std::atomic<int> exceptionsSeen;
LONG CALLBACK CountExceptions(EXCEPTION_POINTERS* info)
{
    DWORD code = info->ExceptionRecord->ExceptionCode;
    if (code == EXCEPTION_BREAKPOINT || code == EXCEPTION_SINGLE_STEP)
        exceptionsSeen++;
    return EXCEPTION_CONTINUE_SEARCH;
}
}

TEST_F(TracerTest, InlineJumpsWhileRecordingAndNoExceptionPerEvent)
{
    void* counter = AddVectoredExceptionHandler(1, CountExceptions);
    Receiver receiver;
    RegisterRoutineTracer(&receiver);
    const uint32_t snapshots = HookEngine::Engine.snapshotsTaken;
    Game::Tick();
    const uint32_t placing = HookEngine::Engine.snapshotsTaken - snapshots;
    exceptionsSeen = 0;
    size_t before = receiver.Events().size();
    Game::Tick();
    const std::string armed = TrapBytes();
    UnregisterRoutineTracer(&receiver);
    const int seen = exceptionsSeen.load();
    const size_t events = receiver.Events().size() - before;
    const uint32_t placed = HookEngine::Engine.snapshotsTaken;
    Game::Tick();
    Game::Tick();
    const uint32_t takingOut = HookEngine::Engine.snapshotsTaken - placed;
    RemoveVectoredExceptionHandler(counter);
    EXPECT_GT(events, 20u);
    if (!inlineExpected())
    {
        EXPECT_EQ(seen, int(2 * events)) << "a trap and a re-arm breakpoint per event";
    }
    else
    {
        EXPECT_EQ(seen, 0);
        // Both jumps go in in one freeze of the other threads, and come out
        // in one.
        EXPECT_EQ(placing, 1u);
        EXPECT_EQ(takingOut, 1u);
        // A 5-byte jump at each site while receivers exist.
        EXPECT_EQ(armed.substr(0, 2), "E9");
        EXPECT_EQ(armed.substr(8, 2), "E9");
        MEMORY_BASIC_INFORMATION info;
        ASSERT_TRUE(VirtualQuery(EnterTrapAddress, &info, sizeof(info)));
        EXPECT_EQ(info.Protect == PAGE_EXECUTE_READ, readOnlyPlacement) << "the protection as found";
    }
    EXPECT_EQ(TrapBytes(), SitesAsFound());
}

TEST_F(TracerTest, TheGamesScriptsRunOnUnchanged)
{
    // The reports of the recursion script (36 each update) and the counted
    // instructions go on exactly as without a receiver.
    auto instructions = [] {
        uint64_t sum = 0;
        for (const Game::ThreadInfo& t : Game::Threads())
            if (!t.host && t.state == 0)
                sum += t.instructions;
        return sum;
    };
    // Two ticks each: some scripts alternate between two kinds of update.
    uint64_t before = instructions();
    Game::Tick();
    Game::Tick();
    uint64_t plain = instructions() - before;

    Receiver receiver;
    RegisterRoutineTracer(&receiver);
    before = instructions();
    Game::Tick();
    Game::Tick();
    uint64_t traced = instructions() - before;
    UnregisterRoutineTracer(&receiver);
    Game::Tick();
    Game::Tick();
    EXPECT_FALSE(receiver.Events().empty());
    EXPECT_EQ(traced, plain);
    EXPECT_EQ(ThreadNamed("recursion").report, 36);
    EXPECT_EQ(TrapBytes(), SitesAsFound());
}

namespace
{
// A breakpoint of some other code, raised on another thread while the
// tracer's handler is registered and its traps armed, is passed on to the next
// handler, which steps over it.
std::atomic<int> othersCaught;
LONG CALLBACK StepOverBreakpoint(EXCEPTION_POINTERS* info)
{
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_BREAKPOINT)
        return EXCEPTION_CONTINUE_SEARCH;
    othersCaught++;
    info->ContextRecord->Rip += 1;
    return EXCEPTION_CONTINUE_EXECUTION;
}
void BreakOnAnotherThread()
{
    std::thread other([] { asm volatile("int3"); });
    other.join();
}
}

TEST_F(TracerTest, ABreakpointElsewhereIsPassedOn)
{
    void* last = AddVectoredExceptionHandler(0, StepOverBreakpoint);
    Receiver receiver;
    RegisterRoutineTracer(&receiver);
    Game::Tick();  // the tracer's handler registered (with breakpoints) and both traps armed
    BreakOnAnotherThread();
    Game::Tick();
    UnregisterRoutineTracer(&receiver);
    Game::Tick();
    Game::Tick();
    RemoveVectoredExceptionHandler(last);
    EXPECT_EQ(othersCaught.load(), 1);
    EXPECT_FALSE(receiver.Events().empty());
    EXPECT_EQ(TrapBytes(), SitesAsFound());
}

TEST_F(TracerTest, RemovingTheFirstOfTwoReceiversKeepsTheEventsComingForTheOther)
{
    Receiver first, second;
    RegisterRoutineTracer(&first);
    RegisterRoutineTracer(&second);
    Game::Tick();
    UnregisterRoutineTracer(&first);
    Receiver after;  // reads what is written from here on
    Game::Tick();
    Game::Tick();
    const size_t whileSecond = after.Events().size();
    UnregisterRoutineTracer(&second);
    Game::Tick();  // the sites go quiet (at most one more hit each with breakpoints)
    Game::Tick();
    Receiver quiet;
    Game::Tick();
    EXPECT_GT(whileSecond, 40u);
    EXPECT_EQ(quiet.Events().size(), 0u) << "no receiver left: no record";
    EXPECT_EQ(TrapBytes(), SitesAsFound());
}

namespace
{
// The frames of a stack walk from `context` (RtlLookupFunctionEntry and
// RtlVirtualUnwind; a frame without an entry is a leaf), innermost first.
std::vector<uint64_t> WalkFrom(CONTEXT context)
{
    std::vector<uint64_t> frames;
    for (int i = 0; i < 12 && context.Rip; i++)
    {
        frames.push_back(context.Rip);
        DWORD64 base = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &base, nullptr);
        if (!function)
        {
            context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
            context.Rsp += 8;
            continue;
        }
        void* handlerData;
        DWORD64 establisher;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, context.Rip, function, &context, &handlerData, &establisher, nullptr);
    }
    return frames;
}

// The start of the function whose unwind entry covers `at`; 0 without one.
uint64_t FunctionOf(uint64_t at)
{
    DWORD64 base = 0;
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(at, &base, nullptr);
    return function ? base + function->BeginAddress : 0;
}

// Two ways into the event path from a test: a fault at the stub's write (the
// ring's records moved to reserved memory once) and a breakpoint at the
// performance counter's C function. The handler walks the stack from the
// exception's context, then lets the stub go on as if nothing had happened.
struct Walks
{
    std::vector<std::vector<uint64_t>> walks;
    uint8_t* reserved = nullptr;
    StreamRecord* records = nullptr;
    uint8_t* clockEntry = nullptr;
    uint8_t clockByte = 0;
} walks;

LONG CALLBACK WalkFromTheEventPath(EXCEPTION_POINTERS* info)
{
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    CONTEXT* context = info->ContextRecord;
    if (code == EXCEPTION_ACCESS_VIOLATION && walks.reserved)
    {
        const auto at = static_cast<uint8_t*>(reinterpret_cast<void*>(info->ExceptionRecord->ExceptionInformation[1]));
        if (at < walks.reserved || at >= walks.reserved + RoutineStreamCapacity * sizeof(StreamRecord))
            return EXCEPTION_CONTINUE_SEARCH;
        walks.walks.push_back(WalkFrom(*context));
        RoutineStream.records = walks.records;
        context->Rdx = reinterpret_cast<uintptr_t>(walks.records) + (context->Rdx - reinterpret_cast<uintptr_t>(walks.reserved));
        walks.reserved = nullptr;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (code == EXCEPTION_BREAKPOINT && walks.clockEntry && reinterpret_cast<uint8_t*>(context->Rip) == walks.clockEntry)
    {
        walks.walks.push_back(WalkFrom(*context));
        DWORD previous;
        VirtualProtect(walks.clockEntry, 1, PAGE_EXECUTE_READWRITE, &previous);
        *walks.clockEntry = walks.clockByte;
        VirtualProtect(walks.clockEntry, 1, previous, &previous);
        FlushInstructionCache(GetCurrentProcess(), walks.clockEntry, 1);
        walks.clockEntry = nullptr;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}
}

extern "C" __attribute__((ms_abi)) uint64_t RoutineStubClock();

TEST_F(TracerTest, AStackWalkFromInsideASiteStubReachesTheInterpreterAndGoesOn)
{
    if (breakpointsForced())
        GTEST_SKIP() << "no site stub with breakpoints";
    const uint64_t interpreter = FunctionOf(Game::KnownAddresses().runInstr + 0x40);
    ASSERT_NE(interpreter, 0u) << "the interpreter has its unwind entry";
    void* handler = AddVectoredExceptionHandler(1, WalkFromTheEventPath);
    walks = {};
    walks.records = RoutineStream.records;
    walks.reserved = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, RoutineStreamCapacity * sizeof(StreamRecord), MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(walks.reserved, nullptr);
    void* const reserved = walks.reserved;
    if (!StreamUsesTsc)
    {
        walks.clockEntry = reinterpret_cast<uint8_t*>(RoutineStubClock);
        walks.clockByte = *walks.clockEntry;
        DWORD previous;
        VirtualProtect(walks.clockEntry, 1, PAGE_EXECUTE_READWRITE, &previous);
        *walks.clockEntry = 0xCC;
        VirtualProtect(walks.clockEntry, 1, previous, &previous);
        FlushInstructionCache(GetCurrentProcess(), walks.clockEntry, 1);
    }

    Receiver receiver;
    RegisterRoutineTracer(&receiver);
    Game::Tick();  // places the jumps
    RoutineStream.records = reinterpret_cast<StreamRecord*>(walks.reserved);
    Game::Tick();
    UnregisterRoutineTracer(&receiver);
    Game::Tick();
    RemoveVectoredExceptionHandler(handler);
    VirtualFree(reserved, 0, MEM_RELEASE);
    RoutineStream.records = walks.records;

    ASSERT_EQ(walks.walks.size(), StreamUsesTsc ? 1u : 2u);
    const auto sites = {reinterpret_cast<uint64_t>(EnterTrapAddress), reinterpret_cast<uint64_t>(LeaveTrapAddress)};
    for (const std::vector<uint64_t>& frames : walks.walks)
    {
        // Innermost the stub (or the clock's function, then the stub's time
        // helper, then the stub); then the site itself, in the interpreter;
        // then the interpreter's caller, found through the interpreter's own
        // unwind information.
        const auto site = std::find_first_of(frames.begin(), frames.end(), sites.begin(), sites.end());
        ASSERT_NE(site, frames.end()) << "the walk reaches a site";
        EXPECT_EQ(site - frames.begin(), StreamUsesTsc || &frames != &walks.walks.front() ? 1 : 3);
        EXPECT_EQ(FunctionOf(*site), interpreter);
        ASSERT_NE(site + 1, frames.end());
        EXPECT_NE(FunctionOf(site[1]), 0u) << "the walk goes on past the interpreter";
        EXPECT_NE(FunctionOf(site[1]), interpreter);
    }
    EXPECT_FALSE(receiver.Events().empty()) << "the faulting record was written after all";
    EXPECT_EQ(TrapBytes(), SitesAsFound());
}

// A restart of the start-up while routines are recorded, the sites holding
// the jumps or the armed traps: the sites and the mechanism found the first
// time are kept (no search in the patched bytes, no "not found" line), the
// log is that of the first start-up, and the recording goes on.
TEST_F(TracerTest, ARestartWhileRecordingKeepsTheSitesAndTheirForm)
{
    uint8_t* const enter = EnterTrapAddress;
    uint8_t* const leave = LeaveTrapAddress;
    const bool inlineJumps = RoutineTracingInline.load();
    Receiver receiver;
    RegisterRoutineTracer(&receiver);
    Game::Tick();
    ASSERT_NE(TrapBytes(), SitesAsFound()) << "the jumps or the traps are in";
    OpenLog();
    InstallRoutineTracer();
    CloseLog();
    EXPECT_EQ(LogText(), TracerStartupLines());
    EXPECT_EQ(EnterTrapAddress, enter);
    EXPECT_EQ(LeaveTrapAddress, leave);
    EXPECT_EQ(RoutineTracingInline.load(), inlineJumps);

    const size_t before = receiver.Events().size();
    Game::Tick();
    const Game::ThreadInfo nested = ThreadNamed("nested_calls");
    std::string order;
    for (size_t i = before; i < receiver.Events().size(); i++)
        if (receiver.Events()[i].threadId == nested.id)
            order += receiver.Events()[i].kind == RoutineEvent::Enter ? 'E' : 'L';
    EXPECT_EQ(order, "EEELELLL");
    UnregisterRoutineTracer(&receiver);
    Game::Tick();
    Game::Tick();
    EXPECT_EQ(TrapBytes(), SitesAsFound());
}

namespace
{
// A stand-in for the interpreter's two sites in a page of its own, with
// first instructions 4 bytes long (sub rax, [r8 + disp8]: the displacement
// is the byte that follows the pattern's open byte):
//   push r15; mov r15, rdx; mov rax, rcx
//   ENTER: sub rax, [r8 + 0x48]; sar eax, 3; cmp rax, rcx
//   LEAVE: sub rax, [r8 + 0x45]; test ecx, ecx; je +0x11; 17 nops
//   pop r15; ret
// Called as Sites(value, &threadId, data): returns what the instructions
// compute; r15 points at the thread id, as the interpreter's does.
struct LongFormSites
{
    static constexpr size_t EnterAt = 8, LeaveAt = 18;
    uint8_t* page = nullptr;
    using Function = uint64_t (*)(uint64_t value, const uint32_t* threadId, const uint8_t* data);

    LongFormSites()
    {
        const uint8_t code[] = {0x41, 0x57, 0x49, 0x89, 0xD7, 0x48, 0x89, 0xC8,
                                0x49, 0x2B, 0x40, 0x48, 0xC1, 0xF8, 0x03, 0x48, 0x3B, 0xC1,
                                0x49, 0x2B, 0x40, 0x45, 0x85, 0xC9, 0x74, 0x11,
                                0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                                0x90, 0x90, 0x90,
                                0x41, 0x5F, 0xC3};
        page = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
        std::memset(page, 0xCC, 4096);
        std::memcpy(page, code, sizeof(code));
        FlushInstructionCache(GetCurrentProcess(), page, 4096);
    }
    ~LongFormSites() { VirtualFree(page, 0, MEM_RELEASE); }
    uint64_t operator()(uint64_t value, const uint32_t* threadId, const uint8_t* data) const
    {
        return reinterpret_cast<Function>(page)(value, threadId, data);
    }
    std::vector<uint8_t> Bytes() const { return {page, page + 64}; }
};
}

// With breakpoints at sites whose first instruction is longer than 3 bytes,
// the re-arm breakpoint goes behind it, not into its displacement: every
// pass records its two events and computes what the bytes say, and the sites
// are as found once the receiver has gone.
TEST_F(TracerTest, TheRearmBreakpointGoesBehindALongerFirstInstruction)
{
    if (!breakpointsForced())
        GTEST_SKIP() << "breakpoints only";
    LongFormSites sites;
    const std::vector<uint8_t> asFound = sites.Bytes();
    uint8_t data[0x50];
    for (size_t i = 0; i < sizeof(data); i++)
        data[i] = uint8_t(i * 37 + 5);
    const uint32_t threadId = 0x5157;
    const uint64_t values[] = {0x123456789A, 0, 0xFFFFFFFFFFFF0000};
    uint64_t expected[3];
    for (int i = 0; i < 3; i++)
        expected[i] = sites(values[i], &threadId, data);

    uint8_t* const realEnter = EnterTrapAddress;
    uint8_t* const realLeave = LeaveTrapAddress;
    UseRoutineSites(sites.page + LongFormSites::EnterAt, sites.page + LongFormSites::LeaveAt);
    Receiver receiver;
    RegisterRoutineTracer(&receiver);
    Game::Tick();  // the interpreter's detour arms the two traps
    uint64_t got[3];
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < 3; i++)
        {
            got[i] = sites(values[i], &threadId, data);
            EXPECT_EQ(got[i], expected[i]) << "round " << round << ", value " << i;
        }
    UnregisterRoutineTracer(&receiver);
    sites(values[0], &threadId, data);  // each trap fires once more, and is not armed again
    const std::vector<uint8_t> after = sites.Bytes();
    UseRoutineSites(realEnter, realLeave);

    std::string order;
    for (const Event& e : receiver.Events())
        if (e.threadId == threadId)
            order += e.kind == RoutineEvent::Enter ? 'E' : 'L';
    EXPECT_EQ(order, "ELELELELELEL");
    EXPECT_EQ(after, asFound);
    Game::Tick();
    EXPECT_EQ(TrapBytes(), SitesAsFound());
}

TEST_F(TracerTest, UninstallingAtDetachPutsArmedSitesBackArmsNoMoreAndFreesTheStepCopies)
{
    // A restart of the start-up finds the same sites and keeps their page of
    // step copies rather than making another.
    // (Sites of another form have no step copies.)
    const void* copies = RoutineStepCopies();
    InstallRoutineTracer();
    EXPECT_EQ(RoutineStepCopies(), copies);
    // Armed and left armed: a receiver still registered when the plug-in goes.
    Receiver receiver;
    RegisterRoutineTracer(&receiver);
    Game::Tick();
    EXPECT_NE(TrapBytes(), SitesAsFound());
    UninstallRoutineTracer();
    EXPECT_EQ(ActiveTracers.count, 0u);
    EXPECT_EQ(TrapBytes(), SitesAsFound());
    EXPECT_EQ(RoutineStepCopies(), nullptr);
    if (copies)
    {
        MEMORY_BASIC_INFORMATION info;
        ASSERT_TRUE(VirtualQuery(copies, &info, sizeof(info)));
        EXPECT_EQ(info.State, DWORD(MEM_FREE)) << "the page of step copies is released";
    }
    // The interpreter is still hooked here (the plug-in unhooks it first): it
    // arms nothing any more.
    RegisterRoutineTracer(&receiver);
    size_t seen = receiver.Events().size();
    Game::Tick();
    EXPECT_EQ(receiver.Events().size(), seen);
    EXPECT_EQ(TrapBytes(), SitesAsFound());
}

// Run alone, with the interpreter read-only and breakpoints forced (CTest
// routine_tracer_fault_tests): both trap sites moved to copies in a read-only
// view of a section, whose protection cannot be changed, so that the first
// arming fails.
struct TracerFaultTest : TracerTest
{
};

TEST_F(TracerFaultTest, AFailedTrapWriteIsLoggedOnceAndStopsTheTracer)
{
    ASSERT_TRUE(readOnlyPlacement && breakpointsForced());
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_EXECUTE_READWRITE, 0, 4096, nullptr);
    ASSERT_NE(section, nullptr);
    auto* fill = static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 4096));
    auto* sites = static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_EXECUTE, 0, 0, 4096));
    ASSERT_TRUE(fill && sites);
    std::memcpy(fill, EnterTrapAddress, 16);
    std::memcpy(fill + 64, LeaveTrapAddress, 16);
    uint8_t* realEnter = EnterTrapAddress;
    uint8_t* realLeave = LeaveTrapAddress;
    EnterTrapAddress = sites;
    LeaveTrapAddress = sites + 64;

    OpenLog();
    Receiver receiver;
    RegisterRoutineTracer(&receiver);
    for (int i = 0; i < 3; i++)
        Game::Tick();
    CloseLog();
    EXPECT_TRUE(receiver.Events().empty());
    EXPECT_EQ(std::vector<uint8_t>(sites, sites + 16), std::vector<uint8_t>(realEnter, realEnter + 16));
    EXPECT_EQ(std::vector<uint8_t>(sites + 64, sites + 80), std::vector<uint8_t>(realLeave, realLeave + 16));
    std::FILE* log = std::fopen(LogFileName, "rb");
    ASSERT_NE(log, nullptr);
    char buffer[512] = {};
    std::fread(buffer, 1, sizeof(buffer) - 1, log);
    std::fclose(log);
    EXPECT_EQ(std::string(buffer), "[ScriptRoutineTracer] Couldn't write a breakpoint into rage::scrThread::_RunInstr; "
                                   "routine recording stops\r\n");

    // The game's own sites were never touched, and the tracer stays retired.
    EnterTrapAddress = realEnter;
    LeaveTrapAddress = realLeave;
    Game::Tick();
    EXPECT_TRUE(receiver.Events().empty());
    EXPECT_EQ(TrapBytes(), SitesAsFound());
    UnregisterRoutineTracer(&receiver);
}

// Run alone (CTest routine_tracer_unload_tests): it switches every hook off
// for good, as an unload does.
struct TracerUnloadTest : TracerTest
{
};

// An interpreter call that had passed the tracer's test of its stop just
// before the unload stopped the tracer and switched the hooks off must not
// place the site jumps after it (nor fall back to breakpoints): the engine is
// kept busy while the call waits for it inside its detour, the unload's first
// steps run, and the call goes on.
TEST_F(TracerUnloadTest, ACallUnderWayPlacesNoJumpAfterTheHooksWentOff)
{
    ASSERT_TRUE(RoutineTracingInline.load());
    ASSERT_EQ(TrapBytes(), SitesAsFound());
    Receiver receiver;
    RegisterRoutineTracer(&receiver);
    HookEngine::AcquireLock();
    std::thread game([] { Game::Tick(); });
    while (DetoursInFlight.load() == 0)
        Sleep(1);
    Sleep(20);  // the detour waits for the engine lock
    HookEngine::ReleaseLock();
    // The unload's first steps.
    StopRoutineTracing();
    EXPECT_EQ(HookEngine::DisableAllHooks(), HookStatus::Done);
    game.join();
    EXPECT_FALSE(HookEngine::IsEnabled(EnterTrapAddress));
    EXPECT_FALSE(HookEngine::IsEnabled(LeaveTrapAddress));
    EXPECT_EQ(TrapBytes(), SitesAsFound()) << "a jump or a trap went in after the switch-off";
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; i++)
        if (!Game::ParseArgument(argv[i], &gameOptions))
        {
            std::fprintf(stderr, "unknown game option %s\n", argv[i]);
            return 2;
        }
    readOnlyPlacement = gameOptions.readOnlyInterpreter;
    return RUN_ALL_TESTS();
}

// The routine tracer's Windows part: the installer, the detour of
// rage::scrThread::_RunInstr, the placing of the inline jumps, the vectored
// breakpoint handler and the trap writes. See Memory/ScriptRoutineTracer.h.
//
// Inline jumps: each handler site is hooked with the hook engine like a
// function's prologue (detour: its site stub; the trampoline runs the
// displaced instructions and jumps back behind them). The hooks are created at
// the first placing and are switched on and off together in one freeze of
// every other thread (SetHooksEnabled), each frozen thread moved off the
// bytes.
//   ENTER site: sub r64, r/m64 (3 bytes); sar rax, 3 (4)   -> resumes at +7
//   LEAVE site: sub r64, r/m64 (3 bytes); test r9d, r9d (3) -> resumes at +6
// Which forms of the first instruction take the jump, and whether other code
// branches into the bytes it covers, is decided at start-up
// (Memory/RoutineSites.h).
//
// Breakpoints: the trap is the site's first byte (0x49, fixed by the handler
// patterns); the re-arm breakpoint goes behind the site's first instruction,
// at site + its decoded length, so that it never lands inside it:
//   sub r64, r/m64 in 3 bytes    ENTER + 3: 0x48, LEAVE + 3: 0x45 (the second instruction's first byte)
//   with SIB or displacement     further on, the byte found there
// The handler writes back 0x49 at the trap and, at the re-arm site, the byte
// read there when the sites were found (UseRoutineSites).
#include <windows.h>

#include "Memory/EventStream.h"
#include "Memory/Memory.h"
#include "Memory/GameProcess.h"
#include "Memory/Patterns.h"
#include "Memory/RoutineSites.h"
#include "Memory/ScriptRoutineTracer.h"
#include "hook/DetourScope.h"
#include "hook/HookEngine.h"
#include "hook/HookLog.h"
#include "hook/Trampoline.h"
#include "log/Log.h"

#include <atomic>
#include <cstring>
#include <string>

uint8_t* EnterTrapAddress;
uint8_t* LeaveTrapAddress;

namespace
{
constexpr uint8_t Int3 = 0xCC;
constexpr uint8_t TrapByte = 0x49;

// Each site's re-arm point (its offset from the site and the byte found
// there), read by UseRoutineSites before anything of ours is in the sites;
// read by the handler and the detour (game update thread) and at detach.
RoutineRearm enterRearm, leaveRearm;
uint8_t* RearmAddress(uint8_t* site) { return site + (site == EnterTrapAddress ? enterRearm : leaveRearm).offset; }
uint8_t RearmByte(const uint8_t* site) { return (site == EnterTrapAddress ? enterRearm : leaveRearm).found; }

using RunInstrFunction = uint64_t (*)(uint64_t context, uint64_t stack, uint64_t code, uint64_t codeSize);
RunInstrFunction RunInstrTrampoline;

// Where the interpreter goes on when a trap byte could not be put back: per
// site, a copy of its first instruction and one of its second, each followed
// by an absolute jump to the instruction after it in the interpreter. Made at
// start-up in a page of their own (for sites whose first instruction is 3
// bytes long: no such form of it, nor the second instruction, has a relative
// or RIP-relative operand); null otherwise. A restart of the start-up keeps
// the sites found first and so the page; the unload frees it, once no
// interpreter call runs.
struct StepCopies
{
    uint8_t* first;
    uint8_t* second;
};
StepCopies enterCopies, leaveCopies;
constexpr SIZE_T StepCopiesSize = 4096;
// The page and the sites it was made for: script fiber at start-up, loader's
// thread at unload.
uint8_t* stepCopiesPage;
const uint8_t* stepCopiesEnter;
const uint8_t* stepCopiesLeave;

// Writes the copy of `length` bytes from `from` at `to`, then an absolute jump
// to from + length; returns the byte after it.
uint8_t* WriteStepCopy(uint8_t* to, const uint8_t* from, uint32_t length)
{
    std::memcpy(to, from, length);
    return to + length + WriteAbsoluteJump(to + length, reinterpret_cast<uintptr_t>(from) + length);
}

// The second instruction's length: sar rax, 3 (ENTER) or test r9d, r9d (LEAVE).
constexpr uint32_t EnterSecondLength = 4;
constexpr uint32_t LeaveSecondLength = 3;

void FreeStepCopies()
{
    enterCopies = leaveCopies = {};
    if (stepCopiesPage)
        VirtualFree(stepCopiesPage, 0, MEM_RELEASE);
    stepCopiesPage = nullptr;
    stepCopiesEnter = stepCopiesLeave = nullptr;
}

void MakeStepCopies()
{
    if (stepCopiesPage && stepCopiesEnter == EnterTrapAddress && stepCopiesLeave == LeaveTrapAddress)
        return;
    FreeStepCopies();
    auto* page = static_cast<uint8_t*>(VirtualAlloc(nullptr, StepCopiesSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!page)
        return;
    StepCopies enter, leave;
    uint8_t* at = page;
    enter.first = at;
    at = WriteStepCopy(at, EnterTrapAddress, 3);
    enter.second = at;
    at = WriteStepCopy(at, EnterTrapAddress + 3, EnterSecondLength);
    leave.first = at;
    at = WriteStepCopy(at, LeaveTrapAddress, 3);
    leave.second = at;
    WriteStepCopy(at, LeaveTrapAddress + 3, LeaveSecondLength);
    DWORD previous;
    if (!VirtualProtect(page, StepCopiesSize, PAGE_EXECUTE_READ, &previous))
    {
        VirtualFree(page, 0, MEM_RELEASE);
        return;
    }
    FlushInstructionCache(GetCurrentProcess(), page, StepCopiesSize);
    stepCopiesPage = page;
    stepCopiesEnter = EnterTrapAddress;
    stepCopiesLeave = LeaveTrapAddress;
    enterCopies = enter;
    leaveCopies = leave;
}

// Whether the trap pages can be written as they are; decided once, when the
// sites are found. Otherwise every write changes the protection around itself
// and flushes the instruction cache.
bool trapsWritable;

// Set at detach (loader's thread) or after a failed write (game update
// thread); read by the detour and the handler (game update thread): once set,
// no trap is armed and no jump placed again. A detour that read it just before
// the detach set it may still try to place the jumps: the hook engine, which
// the detach switches off next, refuses that under its own lock.
std::atomic<bool> tracerRetired;

// The breakpoint handler's registration: made by the detour (game update
// thread) before the first trap is armed, removed at detach (loader's thread)
// after the wait for the detours.
std::atomic<void*> trapHandler;

// Inline jumps: both site hooks exist (created by the detour on the game
// update thread, read at detach on the loader's thread). Whether a jump is in
// the hook engine tells (IsEnabled), whoever switched it.
std::atomic<bool> sitesCreated;

// Whether the jumps are in, as the detour last brought them (game update
// thread only). While it is what the detour wants, the detour does not ask
// the engine (IsEnabled, under the engine's lock): a script update takes that
// lock only when the jumps are to go in or out. The engine switches them
// behind the tracer's back only at the detach, which stops the tracer first.
bool jumpsSettled;

// The one log line of a failure; later failures are not logged again. Game
// update thread, or the loader's thread at detach.
std::atomic<bool> failureLogged;
void LogFailureOnce(const std::string& message)
{
    if (!failureLogged.exchange(true))
        LogLine("ScriptRoutineTracer", message);
}

bool Writable(const void* at)
{
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery(at, &info, sizeof(info)) || info.State != MEM_COMMIT)
        return false;
    return info.Protect & (PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY | PAGE_READWRITE | PAGE_WRITECOPY);
}

// false when the byte could not be written (the protection change was
// refused): nothing was written then.
bool WriteCode(uint8_t* at, uint8_t value)
{
    if (trapsWritable)
    {
        *reinterpret_cast<volatile uint8_t*>(at) = value;
        return true;
    }
    DWORD previous;
    if (!VirtualProtect(at, 1, PAGE_EXECUTE_READWRITE, &previous))
        return false;
    *reinterpret_cast<volatile uint8_t*>(at) = value;
    VirtualProtect(at, 1, previous, &previous);
    FlushInstructionCache(GetCurrentProcess(), at, 1);
    return true;
}

// Every trap byte as found; false when one of them could not be written.
bool PutTrapsBack()
{
    if (!EnterTrapAddress || !LeaveTrapAddress)
        return true;
    bool ok = true;
    for (uint8_t* site : {EnterTrapAddress, LeaveTrapAddress})
    {
        if (site[0] != TrapByte)
            ok &= WriteCode(site, TrapByte);
        if (*RearmAddress(site) != RearmByte(site))
            ok &= WriteCode(RearmAddress(site), RearmByte(site));
    }
    return ok;
}

// Both jumps out; a thread inside the replaced bytes or the relocated copy is
// moved (the engine's freeze). False when one could not be taken out.
bool TakeJumpsOut()
{
    if (!sitesCreated.load())
        return true;
    void* const sites[] = {EnterTrapAddress, LeaveTrapAddress};
    const HookStatus status = HookEngine::SetHooksEnabled(sites, 2, false);
    return status == HookStatus::Done || status == HookStatus::EngineNotReady;  // not ready: all off already
}

// Stops the tracer for good after a write that failed: nothing is armed or
// placed again, and what can be put back is.
void RetireAfterFailure(const std::string& message)
{
    tracerRetired.store(true);
    LogFailureOnce(message + "; routine recording stops");
    PutTrapsBack();
}

// The breakpoint handler, registered once before the first trap is armed and
// removed at detach. Process-wide: breakpoints of other code and threads reach
// it too and are passed on. The address tests come first: only the tracer's
// own hits read the interpreter's registers.
LONG CALLBACK RoutineTrapHandler(EXCEPTION_POINTERS* info)
{
    DetourScope scope;
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_BREAKPOINT)
        return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT* context = info->ContextRecord;
    auto* ip = reinterpret_cast<uint8_t*>(context->Rip);  // the 0xCC byte
    if (!ip || !EnterTrapAddress || !LeaveTrapAddress)
        return EXCEPTION_CONTINUE_SEARCH;

    if (ip == EnterTrapAddress || ip == LeaveTrapAddress)
    {
        // The interpreter has read past the 5-byte ENTER: rdi - rsi - 5 is the
        // routine's offset in the script's code (low halves, 32-bit wrap).
        // Written while receivers exist: a trap that fires once more after
        // the last one has gone records nothing.
        if (HasRoutineTracers())
        {
            uint32_t threadId = *reinterpret_cast<const uint32_t*>(context->R15);
            if (ip == EnterTrapAddress)
                RecordRoutineEvent(threadId, RoutineEvent::Enter, uint32_t(context->Rdi) - uint32_t(context->Rsi) - 5);
            else
                RecordRoutineEvent(threadId, RoutineEvent::Leave, 0);
        }
        // The interpreter runs the restored instruction; the breakpoint behind
        // it brings control back to re-arm the trap.
        if (!WriteCode(ip, TrapByte))
        {
            // The 0xCC stays: the instruction runs from its copy instead.
            RetireAfterFailure("Couldn't restore a trapped instruction byte");
            uint8_t* copy = ip == EnterTrapAddress ? enterCopies.first : leaveCopies.first;
            if (!copy)
                return EXCEPTION_CONTINUE_SEARCH;
            context->Rip = reinterpret_cast<uintptr_t>(copy);
            return EXCEPTION_CONTINUE_EXECUTION;
        }
        if (HasRoutineTracers() && !tracerRetired.load() && !WriteCode(RearmAddress(ip), Int3))
            RetireAfterFailure("Couldn't write a re-arm breakpoint");
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (ip == RearmAddress(EnterTrapAddress) || ip == RearmAddress(LeaveTrapAddress))
    {
        // Stepped over the trap's instruction: restore this byte, re-arm the trap.
        uint8_t* const site = ip == RearmAddress(EnterTrapAddress) ? EnterTrapAddress : LeaveTrapAddress;
        if (!WriteCode(ip, RearmByte(site)))
        {
            RetireAfterFailure("Couldn't restore a re-arm site's byte");
            uint8_t* copy = site == EnterTrapAddress ? enterCopies.second : leaveCopies.second;
            if (!copy)
                return EXCEPTION_CONTINUE_SEARCH;
            context->Rip = reinterpret_cast<uintptr_t>(copy);
            return EXCEPTION_CONTINUE_EXECUTION;
        }
        if (!tracerRetired.load() && !WriteCode(site, Int3))
            RetireAfterFailure("Couldn't re-arm a breakpoint");
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// Game update thread, receivers present: the jumps in (created at the first
// time). False when they cannot be placed: nothing of them stays in.
bool PlaceJumps()
{
    if (!sitesCreated.load())
    {
        void* enterResume = nullptr;
        void* leaveResume = nullptr;
        HookStatus status = HookEngine::CreateHook(EnterTrapAddress, reinterpret_cast<void*>(RoutineEnterStub), &enterResume);
        if (status == HookStatus::Done)
            status = HookEngine::CreateHook(LeaveTrapAddress, reinterpret_cast<void*>(RoutineLeaveStub), &leaveResume);
        if (status != HookStatus::Done)
        {
            if (tracerRetired.load())
                return false;
            LogFailureOnce(std::string("Couldn't make the inline jumps: ") + HookStatusName(status) +
                           "; routine recording uses breakpoints");
            return false;
        }
        RoutineEnterResume = enterResume;
        RoutineLeaveResume = leaveResume;
        RoutineEnterSite = EnterTrapAddress;
        RoutineLeaveSite = LeaveTrapAddress;
        sitesCreated.store(true);
    }
    // Both in one freeze of the other threads, or neither.
    void* const sites[] = {EnterTrapAddress, LeaveTrapAddress};
    const HookStatus status = HookEngine::SetHooksEnabled(sites, 2, true);
    if (status != HookStatus::Done)
    {
        // After the detach stopped the tracer the engine refuses
        // (EngineNotReady): nothing to report then.
        if (tracerRetired.load())
            return false;
        LogFailureOnce(std::string("Couldn't place the inline jumps: ") + HookStatusName(status) +
                       "; routine recording uses breakpoints");
        return false;
    }
    return true;
}

// Game update thread, receivers present: the breakpoint handler registered
// (once), then both traps armed.
void ArmTraps()
{
    if (!trapHandler.load())
    {
        void* handler = AddVectoredExceptionHandler(1, RoutineTrapHandler);
        if (!handler)
        {
            RetireAfterFailure("Couldn't register the breakpoint handler");
            return;
        }
        trapHandler.store(handler);
    }
    // The handler arms a trap again after each hit, so on most calls both are
    // in already and no write (nor protection change) is needed.
    const auto arm = [](uint8_t* at) { return at[0] == Int3 || WriteCode(at, Int3); };
    if (!arm(EnterTrapAddress) || !arm(LeaveTrapAddress))
        RetireAfterFailure("Couldn't write a breakpoint into rage::scrThread::_RunInstr");
}

uint64_t RunInstrDetour(uint64_t context, uint64_t stack, uint64_t code, uint64_t codeSize)
{
    DetourScope scope;
    if (EnterTrapAddress && LeaveTrapAddress && !tracerRetired.load())
    {
        const bool tracing = HasRoutineTracers();
        const bool wanted = tracing && RoutineTracingInline.load();
        if (wanted != jumpsSettled)
        {
            // Both jumps go in and out together (SetHooksEnabled, all or
            // none): the engine's answer for one site is the answer for both.
            const bool in = sitesCreated.load() && HookEngine::IsEnabled(EnterTrapAddress);
            // Out when nothing records, and before any trap byte is written.
            if (in && !wanted)
                jumpsSettled = !TakeJumpsOut();
            else if (!in && wanted)
            {
                jumpsSettled = PlaceJumps();
                if (!jumpsSettled && !tracerRetired.load())
                    RoutineTracingInline.store(false);
            }
            else
                jumpsSettled = in;
        }
        if (tracing && !RoutineTracingInline.load() && !tracerRetired.load())
            ArmTraps();
    }
    return RunInstrTrampoline(context, stack, code, codeSize);
}

// The extent of the function holding pc, from its unwind entry; false
// without one.
bool UnwindExtent(const uint8_t* pc, CodeRange* extent)
{
    DWORD64 imageBase = 0;
    const RUNTIME_FUNCTION* entry = RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(pc), &imageBase, nullptr);
    if (!entry)
        return false;
    *extent = {reinterpret_cast<const uint8_t*>(imageBase + entry->BeginAddress),
               reinterpret_cast<const uint8_t*>(imageBase + entry->EndAddress)};
    return true;
}
}

namespace
{
// What the first start-up found and decided: the sites, and the mechanism
// chosen from their bytes (script fiber only). A restart of the start-up
// keeps them, searching only for a site not found yet: by then the sites may
// hold the inline jumps or the breakpoints, which the patterns do not match
// and whose bytes are not the sites' forms.
struct FoundSites
{
    uint8_t* enter;
    uint8_t* leave;
    bool     read;    // UseRoutineSites has read both as found
    bool     chosen;  // choice holds the mechanism
    RoutineMechanismChoice choice;
};
FoundSites found;

void InstallTracer()
{
    MemoryHandle call = FindPattern(RunInstrCallPattern);
    if (!call)
        return;
    void* runInstr = call.Add(1).Rip().As<void>();
    // As the other hooks of the start-up: "Hooked" is logged only when its
    // jump is in place.
    const HookStatus status = HookEngine::CreateAndEnableHook(
        runInstr, reinterpret_cast<void*>(RunInstrDetour), reinterpret_cast<void**>(&RunInstrTrampoline));
    const bool hooked = HookEngine::HookIsOn(status);
    LogHookOutcome("ScriptRoutineTracer", "rage::scrThread::_RunInstr", status);

    if (!found.enter)
        if (MemoryHandle enter = FindPattern(EnterHandlerPattern))
            found.enter = enter.As<uint8_t>();
    if (found.enter)
        LogLine("ScriptRoutineTracer", "Found ENTER instruction byte to trap in rage::scrThread::_RunInstr");
    if (!found.leave)
        if (MemoryHandle leave = FindPattern(LeaveHandlerPattern))
            found.leave = leave.As<uint8_t>();
    if (found.leave)
        LogLine("ScriptRoutineTracer", "Found LEAVE instruction byte to trap in rage::scrThread::_RunInstr");
    if (!found.enter || !found.leave)
        return;
    // Nothing is armed or placed before both sites are found and a
    // mechanism chosen: their bytes are as found here.
    if (!found.read)
    {
        UseRoutineSites(found.enter, found.leave);
        found.read = true;
    }
    if (!hooked)
        return;
    if (!found.chosen)
    {
        const bool forced = GetEnvironmentVariableA("BRACKWATER_ROUTINE_BREAKPOINTS", nullptr, 0) != 0;
        // The step copies hold each site's two instructions as they are: only
        // for sites whose first instruction is the 3 bytes before the second.
        if (enterRearm.offset == 3 && leaveRearm.offset == 3)
            MakeStepCopies();
        CodeRange ranges[3];
        const uint32_t rangeCount = InterpreterCode(static_cast<const uint8_t*>(runInstr), EnterTrapAddress,
                                                    LeaveTrapAddress, UnwindExtent, GameProcess.moduleEnd, ranges);
        found.choice = ChooseRoutineMechanism(EnterTrapAddress, LeaveTrapAddress, ranges, rangeCount, forced);
        found.chosen = true;
        RoutineTracingInline.store(found.choice.inlineJumps);
        // No trap can be re-armed behind a first instruction of unknown
        // length: the detour and the handler leave the sites alone.
        if (found.choice.off)
            EnterTrapAddress = LeaveTrapAddress = nullptr;
    }
    RoutineSitesReady.store(!found.choice.off);
    LogRoutineMechanism(found.choice);
}
}

void UseRoutineSites(uint8_t* enter, uint8_t* leave)
{
    EnterTrapAddress = enter;
    LeaveTrapAddress = leave;
    enterRearm = ReadRoutineRearm(enter);
    leaveRearm = ReadRoutineRearm(leave);
    trapsWritable = Writable(enter) && Writable(enter + enterRearm.offset) && Writable(leave) &&
                    Writable(leave + leaveRearm.offset);
}

void InstallRoutineTracer()
{
    InstallTracer();
    // The stream's clock, whether or not routines can be recorded: the Record
    // View's update records take their time from it too.
    ChooseStreamClock(GetEnvironmentVariableA("BRACKWATER_PERFORMANCE_COUNTER", nullptr, 0) != 0);
    PrepareRoutineStubs();
}

void StopRoutineTracing()
{
    tracerRetired.store(true);
    ActiveTracers.Release();
    if (!TakeJumpsOut() || !PutTrapsBack())
        LogFailureOnce("Couldn't put a handler site back as found");
}

void UninstallRoutineTracer()
{
    StopRoutineTracing();
    if (void* handler = trapHandler.exchange(nullptr))
        RemoveVectoredExceptionHandler(handler);
    FreeStepCopies();
}

const void* RoutineStepCopies() { return stepCopiesPage; }

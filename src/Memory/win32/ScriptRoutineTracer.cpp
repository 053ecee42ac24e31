// The routine tracer's Windows part: the installer, the detour of
// rage::scrThread::_RunInstr, the vectored breakpoint handler and the trap
// writes. See Memory/ScriptRoutineTracer.h.
//
// Trap bytes (the first and fourth bytes of the two handler patterns):
//   EnterTrapAddress      0x49   the trap       EnterTrapAddress + 3  0x48   the re-arm site
//   LeaveTrapAddress      0x49   the trap       LeaveTrapAddress + 3  0x45   the re-arm site
// The handler writes these constants back; it does not save what it replaces.
#include <windows.h>

#include "Lib/scrThread.h"
#include "Memory/Memory.h"
#include "Memory/Patterns.h"
#include "Memory/ScriptRoutineTracer.h"
#include "hook/DetourScope.h"
#include "hook/HookEngine.h"
#include "log/Log.h"

#include <atomic>
#include <string>

uint8_t* EnterTrapAddress;
uint8_t* LeaveTrapAddress;

namespace
{
constexpr uint8_t Int3 = 0xCC;
constexpr uint8_t TrapByte = 0x49;
constexpr uint8_t EnterStepByte = 0x48;
constexpr uint8_t LeaveStepByte = 0x45;

using RunInstrFunction = uint64_t (*)(uint64_t context, uint64_t stack, uint64_t code, uint64_t codeSize);
RunInstrFunction RunInstrTrampoline;

// Whether the trap pages can be written as they are; decided once, when the
// sites are found. Otherwise every write changes the protection around itself
// and flushes the instruction cache.
bool trapsWritable;

// Set at detach (loader's thread), read by the detour and the handler (game
// update thread): once set, no trap is armed again.
std::atomic<bool> trapsRetired;

bool Writable(const void* at)
{
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery(at, &info, sizeof(info)) || info.State != MEM_COMMIT)
        return false;
    return info.Protect & (PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY | PAGE_READWRITE | PAGE_WRITECOPY);
}

void WriteCode(uint8_t* at, uint8_t value)
{
    if (trapsWritable)
    {
        *reinterpret_cast<volatile uint8_t*>(at) = value;
        return;
    }
    DWORD previous;
    if (!VirtualProtect(at, 1, PAGE_EXECUTE_READWRITE, &previous))
        return;
    *reinterpret_cast<volatile uint8_t*>(at) = value;
    VirtualProtect(at, 1, previous, &previous);
    FlushInstructionCache(GetCurrentProcess(), at, 1);
}

void Deliver(CONTEXT* context, int32_t event, uint32_t value)
{
    // R15 holds the interpreter's context block, which begins with the id.
    uint32_t threadId = *reinterpret_cast<const uint32_t*>(context->R15);
    rage::scrThread* thread = FindThreadById(threadId);
    if (!thread)
        return;
    ScriptRoutineTracer* receivers[MaxRoutineTracers];
    uint32_t count = CopyRoutineTracers(receivers);
    // Outside the list's lock: a receiver takes its own lock, under which the
    // list is changed.
    for (uint32_t i = 0; i < count; i++)
        receivers[i]->OnRoutineEvent(thread, event, value);
}

// Registered for the length of each interpreter call; process-wide while it
// is, so breakpoints of other code and threads reach it too and are passed on.
// The address tests come first: only the tracer's own hits read the
// interpreter's registers.
LONG CALLBACK RoutineTrapHandler(EXCEPTION_POINTERS* info)
{
    DetourScope scope;
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_BREAKPOINT)
        return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT* context = info->ContextRecord;
    auto* ip = reinterpret_cast<uint8_t*>(context->Rip);  // the 0xCC byte
    if (!ip)
        return EXCEPTION_CONTINUE_SEARCH;

    if (ip == EnterTrapAddress)
    {
        // The interpreter has read past the 5-byte ENTER: rdi - rsi - 5 is the
        // routine's offset in the script's code (low halves, 32-bit wrap).
        Deliver(context, RoutineEvent::Enter, uint32_t(context->Rdi) - uint32_t(context->Rsi) - 5);
    }
    else if (ip == LeaveTrapAddress)
    {
        Deliver(context, RoutineEvent::Leave, 0);
    }
    else if (ip - 3 == EnterTrapAddress || ip - 3 == LeaveTrapAddress)
    {
        // Stepped over the trap's instruction: restore this byte, re-arm the trap.
        WriteCode(ip, ip - 3 == EnterTrapAddress ? EnterStepByte : LeaveStepByte);
        if (!trapsRetired.load())
            WriteCode(ip - 3, Int3);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    else
    {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // The interpreter runs the restored instruction; the breakpoint after it
    // brings control back to re-arm the trap.
    WriteCode(ip, TrapByte);
    if (HasRoutineTracers() && !trapsRetired.load())
        WriteCode(ip + 3, Int3);
    return EXCEPTION_CONTINUE_EXECUTION;
}

uint64_t RunInstrDetour(uint64_t context, uint64_t stack, uint64_t code, uint64_t codeSize)
{
    DetourScope scope;
    if (EnterTrapAddress && LeaveTrapAddress && HasRoutineTracers() && !trapsRetired.load())
    {
        WriteCode(EnterTrapAddress, Int3);
        WriteCode(LeaveTrapAddress, Int3);
    }
    void* handler = AddVectoredExceptionHandler(1, RoutineTrapHandler);
    uint64_t result = RunInstrTrampoline(context, stack, code, codeSize);
    RemoveVectoredExceptionHandler(handler);
    return result;
}
}

void InstallRoutineTracer()
{
    MemoryHandle call = FindPattern(RunInstrCallPattern);
    if (!call)
        return;
    void* runInstr = call.Add(1).Rip().As<void>();
    // As the other hooks of the start-up: a hook made by an earlier, incomplete
    // start-up counts as made.
    HookStatus status = HookEngine::CreateHook(runInstr, reinterpret_cast<void*>(RunInstrDetour),
                                               reinterpret_cast<void**>(&RunInstrTrampoline));
    if (status == HookStatus::Done)
        status = HookEngine::EnableHook(runInstr);
    if (status == HookStatus::Done || status == HookStatus::TargetAlreadyHooked)
        LogLine("ScriptRoutineTracer", "Hooked rage::scrThread::_RunInstr");
    else
        LogLine("ScriptRoutineTracer",
                std::string("Couldn't hook rage::scrThread::_RunInstr: ") + HookStatusName(status));

    if (MemoryHandle enter = FindPattern(EnterHandlerPattern))
    {
        EnterTrapAddress = enter.As<uint8_t>();
        LogLine("ScriptRoutineTracer", "Found ENTER instruction byte to trap in rage::scrThread::_RunInstr");
    }
    if (MemoryHandle leave = FindPattern(LeaveHandlerPattern))
    {
        LeaveTrapAddress = leave.As<uint8_t>();
        LogLine("ScriptRoutineTracer", "Found LEAVE instruction byte to trap in rage::scrThread::_RunInstr");
    }
    if (EnterTrapAddress && LeaveTrapAddress)
        trapsWritable = Writable(EnterTrapAddress) && Writable(EnterTrapAddress + 3) && Writable(LeaveTrapAddress) &&
                        Writable(LeaveTrapAddress + 3);
}

void RestoreRoutineTraps()
{
    trapsRetired.store(true);
    ActiveTracers.Release();
    if (!EnterTrapAddress || !LeaveTrapAddress)
        return;  // never armed
    WriteCode(EnterTrapAddress, TrapByte);
    WriteCode(EnterTrapAddress + 3, EnterStepByte);
    WriteCode(LeaveTrapAddress, TrapByte);
    WriteCode(LeaveTrapAddress + 3, LeaveStepByte);
}

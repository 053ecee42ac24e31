// The simulated game's life: options, the pattern sites, Init, Tick,
// Shutdown, the window procedure's C++ half, and the state it reports.
//
// [SECTION] State and options
// [SECTION] Pattern sites
// [SECTION] Life
// [SECTION] Window
// [SECTION] Queries
// [SECTION] State dump
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>

#include "DumpFormat.h"
#include "GameInternal.h"

using namespace Game::Internal;

//-----------------------------------------------------------------------------
// [SECTION] State and options
//-----------------------------------------------------------------------------

namespace Game::Internal
{
State& GameState()
{
    static State state;
    return state;
}
}

namespace Game
{
namespace
{
const char* const PatternNames[] = {"wndproc", "update",   "userpause", "threads", "threadcount", "stacks",
                                     "stackcount", "hwnd", "runinstr",  "enter",   "leave"};
static_assert(std::size(PatternNames) == size_t(Pattern::Count), "--omit names every pattern, in Pattern's order");

bool ParseOmitted(const char* list, uint32_t* omitted)
{
    uint32_t bits = 0;
    while (*list)
    {
        const char* end = std::strchr(list, ',');
        size_t length = end ? size_t(end - list) : std::strlen(list);
        uint32_t i = 0;
        while (i < uint32_t(Pattern::Count) &&
               !(std::strlen(PatternNames[i]) == length && std::strncmp(PatternNames[i], list, length) == 0))
            i++;
        if (i == uint32_t(Pattern::Count))
            return false;
        bits |= 1u << i;
        list += length + (end ? 1 : 0);
    }
    *omitted |= bits;
    return true;
}

bool StartsWith(const char* text, const char* prefix, const char** rest)
{
    size_t n = std::strlen(prefix);
    if (std::strncmp(text, prefix, n) != 0)
        return false;
    *rest = text + n;
    return true;
}
}

const char* PatternName(Pattern pattern)
{
    return uint32_t(pattern) < uint32_t(Pattern::Count) ? PatternNames[uint32_t(pattern)] : "";
}

bool ParseArgument(const char* argument, Options* options)
{
    const char* value;
    if (StartsWith(argument, "--omit=", &value))
        return ParseOmitted(value, &options->omitted);
    char* end;
    if (StartsWith(argument, "--game-version=", &value))
    {
        long version = std::strtol(value, &end, 10);
        if (end == value || *end)
            return false;
        options->gameVersion = int(version);
        return true;
    }
    if (std::strcmp(argument, "--readonly-interpreter") == 0)
    {
        options->readOnlyInterpreter = true;
        return true;
    }
    if (std::strcmp(argument, "--unhookable-wndproc") == 0)
    {
        options->unhookableWndProc = true;
        return true;
    }
    if (std::strcmp(argument, "--spike") == 0)
    {
        options->spikeScript = true;
        return true;
    }
    if (std::strcmp(argument, "--routine-calls") == 0)
    {
        options->routineCallsScript = true;
        return true;
    }
    if (std::strcmp(argument, "--many-routine-calls") == 0)
    {
        options->manyRoutineCallsScript = true;
        return true;
    }
    if (std::strcmp(argument, "--stuck-script") == 0)
    {
        options->stuckScript = true;
        return true;
    }
    if (std::strcmp(argument, "--branch-into-enter") == 0)
    {
        options->branchIntoEnter = true;
        return true;
    }
    if (StartsWith(argument, "--site-modrm=", &value))
    {
        // EE,LL: two hexadecimal bytes.
        unsigned long bytes[2];
        for (unsigned long& byte : bytes)
        {
            byte = std::strtoul(value, &end, 16);
            if (end == value || end - value > 2 || byte > 0xFF)
                return false;
            value = end + (*end == ',' ? 1 : 0);
            if (&byte == &bytes[0] && *end != ',')
                return false;
        }
        if (*end || !SiteFormSupported(true, uint8_t(bytes[0])) || !SiteFormSupported(false, uint8_t(bytes[1])))
            return false;
        options->enterModrm = uint8_t(bytes[0]);
        options->leaveModrm = uint8_t(bytes[1]);
        return true;
    }
    if (StartsWith(argument, "--fixed-frame=", &value))
    {
        float seconds = std::strtof(value, &end);
        if (end == value || *end || seconds < 0)
            return false;
        options->fixedFrameSeconds = seconds;
        return true;
    }
    if (StartsWith(argument, "--time-scale=", &value))
    {
        float scale = std::strtof(value, &end);
        if (end == value || *end || !(scale > 0))
            return false;
        options->timeScale = scale;
        return true;
    }
    return false;
}
}

//-----------------------------------------------------------------------------
// [SECTION] Pattern sites
//
// Leaving a pattern out rewrites one instruction of its site into another
// encoding of the same instruction, so the code does the same and the bytes
// no longer match:
//   xor edx, edx         33 D2 -> 31 D2      (the other operand order)
//   mov ecx, ebx         8B CB -> 89 D9      (likewise; mov esi, ebp: 8B F5 -> 89 EE)
//   add r8w, r15w        03 C7 -> 01 F8
//   mov rdi, r13         49 8B FD -> 4C 89 EF
//   [rsp+disp8]          SIB 24 -> 64        (scale is ignored without an index)
//   REX 45/48 -> 47/4A                       (REX.X is ignored without a SIB byte)
//   test edi, edi        85 FF -> 09 FF      (or edi, edi: same flags; edi holds a
//                                             zero-extended 32-bit value there)
// Init writes every site, one way or the other, so a game set up again after
// Shutdown has exactly the patterns its options ask for.
//-----------------------------------------------------------------------------

namespace
{
struct Site
{
    Game::Pattern pattern;
    uint8_t* site;
    size_t offset;
    uint8_t length;
    uint8_t present[3];
    uint8_t omitted[3];
};

const Site Sites[] = {
    {Game::Pattern::WndProc, site_wndproc, 4, 1, {0x33}, {0x31}},
    {Game::Pattern::Update, site_update_v1, 3, 1, {0x24}, {0x64}},
    {Game::Pattern::Update, site_update_v2, 3, 1, {0x24}, {0x64}},
    {Game::Pattern::UserPause, site_userpause, 9, 1, {0x24}, {0x64}},
    {Game::Pattern::Threads, site_threads, 7, 2, {0x8B, 0xCB}, {0x89, 0xD9}},
    {Game::Pattern::ThreadCount, site_threadcount, 7, 2, {0x8B, 0xF5}, {0x89, 0xEE}},
    {Game::Pattern::Stacks, site_stacks, 20, 2, {0x03, 0xC7}, {0x01, 0xF8}},
    {Game::Pattern::StackCount, site_stackcount_old, 7, 1, {0x85}, {0x09}},
    {Game::Pattern::StackCount, site_stackcount_new, 11, 3, {0x49, 0x8B, 0xFD}, {0x4C, 0x89, 0xEF}},
    {Game::Pattern::Hwnd, site_hwnd, 5, 1, {0x45}, {0x47}},
    {Game::Pattern::RunInstr, site_runinstr, 5, 1, {0x48}, {0x4A}},
    {Game::Pattern::Enter, rage_scrThread__RunInstr_Enter, 7, 1, {0x48}, {0x4A}},
    {Game::Pattern::Leave, rage_scrThread__RunInstr_Leave, 3, 1, {0x45}, {0x47}},
};

void WriteCode(uint8_t* at, const uint8_t* bytes, size_t length)
{
    if (std::memcmp(at, bytes, length) == 0)
        return;
    DWORD old;
    if (!VirtualProtect(at, length, PAGE_EXECUTE_READWRITE, &old))
    {
        std::fprintf(stderr, "game: cannot write the code at %p\n", static_cast<void*>(at));
        std::abort();
    }
    std::memcpy(at, bytes, length);
    VirtualProtect(at, length, old, &old);
    FlushInstructionCache(GetCurrentProcess(), at, length);
}

// The interpreter's pages: execute-read only, or writable as the section
// declares them (a first Init leaves them alone unless asked).
void PlaceInterpreter(bool readOnly)
{
    static bool madeReadOnly;
    if (!readOnly && !madeReadOnly)
        return;
    DWORD old;
    uint8_t* begin = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(&rage_scrThread__RunInstr));
    VirtualProtect(begin, size_t(rage_scrThread__RunInstr_End - begin), readOnly ? PAGE_EXECUTE_READ : PAGE_EXECUTE_READWRITE,
                   &old);
    madeReadOnly = readOnly;
}

// The protection of the ENTER handler's page, as the dump names it.
const char* InterpreterPlacement()
{
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery(rage_scrThread__RunInstr_Enter, &info, sizeof(info)))
        return "unknown";
    return info.Protect & (PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY) ? "writable" : "readonly";
}

void WriteSites(uint32_t omitted)
{
    for (const Site& s : Sites)
    {
        bool omit = omitted & (1u << uint32_t(s.pattern));
        WriteCode(s.site + s.offset, omit ? s.omitted : s.present, s.length);
    }
}

//-----------------------------------------------------------------------------
// Site forms (--site-modrm)
//
// The site's first instruction becomes `sub D, S` (REX 49: D is rax..rdi by
// ModR/M reg, S is r8..r15 or [r8..r15] by r/m). The Prep bytes before it
// first compute what the game's own form did (rax = rbx - r12 at ENTER,
// rbx - r11 at LEAVE) and then make the new subtraction change nothing:
//   add D, S       (49 03 modrm) when D may hold D + S for the one
//                  instruction: not rsp (the stack a tracer's stub or a
//                  breakpoint pushes on), nor at ENTER rsi or rdi (which a
//                  tracer reads there); a memory operand only through r14
//                  or r15, which hold addresses there;
//   S made zero    otherwise: S (or the register addressing it, which then
//                  points at a zero in the interpreter's frame) saved at
//                  [rsp + 0x20] and put back by the Restore bytes after the
//                  site, before anything else reads it. Not for r15 (the
//                  context a tracer reads at the site), nor at LEAVE for r9
//                  and r14, which the site's next instructions read.
// Flags need not survive Prep (the site's instructions set them); Restore
// uses mov only, for the flags of the site's last comparison.
//-----------------------------------------------------------------------------

constexpr size_t PrepBytes = 24;
constexpr size_t RestoreBytes = 5;
const uint8_t PrepNops[PrepBytes] = {0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0, 0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0,
                                      0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0};
const uint8_t RestoreNop[RestoreBytes] = {0x0F, 0x1F, 0x44, 0, 0};
constexpr uint8_t GameEnterModrm = 0xC4, GameLeaveModrm = 0xC3;

struct SiteFormCode
{
    uint8_t prep[PrepBytes];
    uint8_t restore[RestoreBytes];
};

bool ThreeByteForm(uint8_t modrm)
{
    const uint8_t mod = modrm >> 6, rm = modrm & 7;
    return mod == 3 || (mod == 0 && rm != 4 && rm != 5);
}

// Register numbers within their group: D 0..7 is rax..rdi, S 0..7 is r8..r15.
constexpr uint8_t Rsp = 4, Rsi = 6, Rdi = 7;
constexpr uint8_t R9 = 1, R14 = 6, R15 = 7;

bool AddInverseAllowed(bool enter, uint8_t d) { return d != Rsp && !(enter && (d == Rsi || d == Rdi)); }
bool ZeroAllowed(bool enter, uint8_t s) { return s != R15 && !(!enter && (s == R9 || s == R14)); }

// Fills code for the form; false when it is not supported.
bool MakeSiteFormCode(bool enter, uint8_t modrm, SiteFormCode* code)
{
    std::memset(code->prep, 0x90, PrepBytes);
    std::memcpy(code->restore, RestoreNop, RestoreBytes);
    if (!ThreeByteForm(modrm))
        return false;
    const uint8_t d = (modrm >> 3) & 7, s = modrm & 7;
    const bool memory = (modrm >> 6) != 3;
    size_t n = 0;
    const auto put = [&](std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes)
            code->prep[n++] = b;
    };
    // rax = rbx - r12 (ENTER) or rbx - r11 (LEAVE): sub rax, r12 / r11 in the
    // 29 /r encoding, which no handler pattern matches.
    put({0x4C, 0x29, uint8_t(enter ? 0xE0 : 0xD8)});
    // A memory operand is read: added only through the registers that hold
    // an address there (the frame, the context).
    if (AddInverseAllowed(enter, d) && (!memory || s == R14 || s == R15))
    {
        put({0x49, 0x03, modrm});  // add D, S
        return true;
    }
    if (!ZeroAllowed(enter, s))
        return false;
    const uint8_t slot = uint8_t(0x44 | (s << 3));  // [rsp + disp8] with S in reg
    put({0x4C, 0x89, slot, 0x24, 0x20});            // mov [rsp + 0x20], S
    if (memory)
    {
        put({0x48, 0xC7, 0x44, 0x24, 0x18, 0, 0, 0, 0});  // mov qword ptr [rsp + 0x18], 0
        put({0x4C, 0x8D, slot, 0x24, 0x18});              // lea S, [rsp + 0x18]
    }
    else
    {
        put({0x45, 0x31, uint8_t(0xC0 | (s << 3) | s)});  // xor S32, S32
    }
    const uint8_t restore[RestoreBytes] = {0x4C, 0x8B, slot, 0x24, 0x20};  // mov S, [rsp + 0x20]
    std::memcpy(code->restore, restore, RestoreBytes);
    return true;
}

void WriteSiteForm(bool enter, uint8_t modrm)
{
    uint8_t* site = enter ? rage_scrThread__RunInstr_Enter : rage_scrThread__RunInstr_Leave;
    uint8_t* prep = enter ? rage_scrThread__RunInstr_EnterPrep : rage_scrThread__RunInstr_LeavePrep;
    uint8_t* restore = enter ? rage_scrThread__RunInstr_EnterRestore : rage_scrThread__RunInstr_LeaveRestore;
    SiteFormCode code;
    if (modrm == (enter ? GameEnterModrm : GameLeaveModrm) || !MakeSiteFormCode(enter, modrm, &code))
    {
        modrm = enter ? GameEnterModrm : GameLeaveModrm;
        std::memcpy(code.prep, PrepNops, PrepBytes);
        std::memcpy(code.restore, RestoreNop, RestoreBytes);
    }
    WriteCode(prep, code.prep, PrepBytes);
    WriteCode(site + 2, &modrm, 1);
    WriteCode(restore, code.restore, RestoreBytes);
}

// The unreached handler's jump: to the ENTER site's second instruction, or
// to the instruction after it.
void WriteBranchIntoEnter(bool on)
{
    uint8_t* jump = rage_scrThread__RunInstr_Branch;
    const int32_t displacement = on ? int32_t((rage_scrThread__RunInstr_Enter + 3) - (jump + 5)) : 0;
    uint8_t bytes[4];
    std::memcpy(bytes, &displacement, 4);
    WriteCode(jump + 1, bytes, 4);
}

// The window procedure's first two bytes: xchg ax, ax, or jrcxz to
// Game_WndProc_Rejoin, which jumps back to the instruction after them.
void WriteWndProcStart(bool unhookable)
{
    uint8_t* start = reinterpret_cast<uint8_t*>(&Game_WndProc);
    const intptr_t displacement = Game_WndProc_Rejoin - (start + 2);
    const uint8_t xchg[2] = {0x66, 0x90};
    const uint8_t jrcxz[2] = {0xE3, uint8_t(int8_t(displacement))};
    WriteCode(start, unhookable ? jrcxz : xchg, 2);
}
}

//-----------------------------------------------------------------------------
// [SECTION] Life
//-----------------------------------------------------------------------------

namespace Game
{
void Init(const Options& options)
{
    State& s = GameState();
    if (s.initialized)
        Shutdown();
    s = State{};
    s.options = options;
    s.nextThreadId = 1;
    WriteSites(options.omitted);
    PlaceInterpreter(options.readOnlyInterpreter);
    WriteWndProcStart(options.unhookableWndProc);
    WriteSiteForm(true, options.enterModrm);
    WriteSiteForm(false, options.leaveModrm);
    WriteBranchIntoEnter(options.branchIntoEnter);
    ResetThreadTables();
    rage_scrThread_sm_pfnUpdate = reinterpret_cast<void*>(options.gameVersion <= 82 ? &rage_scrThread_Update_v1
                                                                                     : &rage_scrThread_Update_v2);
    rage_fwTimer_sm_bUserPause = 0;
    rage_fwTimer_sm_fTimeScale = options.timeScale;
    ResetNatives();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    s.lastCounter = now.QuadPart;
    s.severalInputDevices = Game_HasSeveralInputDevices();
    if (options.startScripts)
        for (const char* name : StartupScripts())
            StartScript(Catalog()[FindProgram(name)], 0, "game");
    if (options.spikeScript)
        StartScript(Catalog()[FindProgram("lag_spike")], 0, "game");
    if (options.routineCallsScript)
        StartScript(Catalog()[FindProgram("routine_calls")], 0, "game");
    if (options.manyRoutineCallsScript)
        StartScript(Catalog()[FindProgram("many_routine_calls")], 0, "game");
    if (options.stuckScript)
        StartScript(Catalog()[FindProgram("stuck_calls")], 0, "game");
    s.initialized = true;
}

void Tick()
{
    State& s = GameState();
    s.ticks++;
    float seconds = s.options.fixedFrameSeconds;
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    if (seconds <= 0)
    {
        QueryPerformanceFrequency(&frequency);
        seconds = float(double(now.QuadPart - s.lastCounter) / double(frequency.QuadPart));
    }
    s.lastCounter = now.QuadPart;
    s.clock.stepped = 0;
    Game_StepClock(&s.clock, seconds);
    StartChurnThreads();
    LARGE_INTEGER updatesBegin, updatesEnd;
    QueryPerformanceCounter(&updatesBegin);
    rage_scrThread_UpdateAll(s.clock.frameCount);
    QueryPerformanceCounter(&updatesEnd);
    s.scriptUpdateTicks += uint64_t(updatesEnd.QuadPart - updatesBegin.QuadPart);
    rage_scrThread_ReapKilled();
    Game_PollWindow(&s.window, WM_APP);
}

void Shutdown()
{
    FinishStuckScript();
    FreeThreadObjects();
    State& s = GameState();
    s = State{};
    grcWindow_sm_hWnd = nullptr;
    grcWindow_sm_width = grcWindow_sm_height = 0;
}
}

//-----------------------------------------------------------------------------
// [SECTION] The stuck script
//-----------------------------------------------------------------------------
//
// StickScript sets stuck_calls' flag (a slot of its stack) on the game's
// thread; the releaser, a thread of its own, waits for the thread's routine
// count to grow (the held update has begun), then for the milliseconds, and
// clears the flag, which the interpreter reads before every call. Both sides
// reach the slot and the count with interlocked operations.

namespace
{
struct StuckHold
{
    HANDLE releaser = nullptr;
    ScriptThread* thread = nullptr;
    uint64_t callsAtStart = 0;
    uint32_t milliseconds = 0;  // asked for
    uint32_t heldMilliseconds = 0;  // written by the releaser before it ends
};
StuckHold Stuck;

volatile LONG64* StuckFlag(ScriptThread* thread)
{
    return reinterpret_cast<volatile LONG64*>(&thread->stack[StuckFlagSlot]);
}

uint64_t RoutineCallsOf(ScriptThread* thread)
{
    return uint64_t(InterlockedCompareExchange64(reinterpret_cast<volatile LONG64*>(&thread->context.routineCalls),
                                                 0, 0));
}

DWORD WINAPI ReleaseStuckScript(void*)
{
    const ULONGLONG asked = GetTickCount64();
    while (RoutineCallsOf(Stuck.thread) == Stuck.callsAtStart && GetTickCount64() - asked < 10000)
        Sleep(1);
    LARGE_INTEGER frequency, began, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&began);
    const LONGLONG until = began.QuadPart + frequency.QuadPart * Stuck.milliseconds / 1000;
    do
    {
        Sleep(1);
        QueryPerformanceCounter(&now);
    } while (now.QuadPart < until);
    InterlockedExchange64(StuckFlag(Stuck.thread), 0);
    Stuck.heldMilliseconds = uint32_t((now.QuadPart - began.QuadPart) * 1000 / frequency.QuadPart);
    return 0;
}
}

namespace Game
{
bool StickScript(uint32_t milliseconds)
{
    if (Stuck.releaser)
        return false;
    ScriptThread* thread = nullptr;
    for (uint32_t i = 0; i < rage_scrThread_sm_cwThreads && !thread; i++)
        if (ThreadSlots[i]->context.state == THREAD_STATE_RUNNING && ThreadSlots[i]->program &&
            ThreadSlots[i]->program->name == "stuck_calls" && ThreadSlots[i]->updateRuns > 0)
            thread = ThreadSlots[i];
    if (!thread)
        return false;
    Stuck.thread = thread;
    Stuck.callsAtStart = thread->context.routineCalls;
    Stuck.milliseconds = milliseconds;
    Stuck.heldMilliseconds = 0;
    InterlockedExchange64(StuckFlag(thread), 1);
    Stuck.releaser = CreateThread(nullptr, 0, ReleaseStuckScript, nullptr, 0, nullptr);
    if (!Stuck.releaser)
    {
        InterlockedExchange64(StuckFlag(thread), 0);
        return false;
    }
    return true;
}

StuckUpdate FinishStuckScript()
{
    if (!Stuck.releaser)
        return {};
    WaitForSingleObject(Stuck.releaser, INFINITE);
    CloseHandle(Stuck.releaser);
    const StuckUpdate update = {true, Stuck.heldMilliseconds, Stuck.thread->context.routineCalls - Stuck.callsAtStart};
    Stuck = StuckHold{};
    return update;
}
}

//-----------------------------------------------------------------------------
// [SECTION] Window
//-----------------------------------------------------------------------------

// The keyboard, and the mouse when one is present.
extern "C" int Game_InputDeviceCount(char attachedOnly, int)
{
    return 1 + (attachedOnly && !GetSystemMetrics(SM_MOUSEPRESENT) ? 0 : 1);
}

// The window procedure's C++ half (window's thread).
extern "C" intptr_t Game_WindowMessage(void* hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (message == WM_DESTROY)
    {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(static_cast<HWND>(hwnd), message, wParam, lParam);
}

namespace Game
{
void* WindowProcedure() { return reinterpret_cast<void*>(&Game_WndProc); }

void SetWindowHandle(void* hwnd, uint32_t width, uint32_t height)
{
    RECT client;
    if (hwnd && width == 0 && height == 0 && GetClientRect(static_cast<HWND>(hwnd), &client))
    {
        width = uint32_t(client.right - client.left);
        height = uint32_t(client.bottom - client.top);
    }
    grcWindow_sm_hWnd = hwnd;
    grcWindow_sm_width = width;
    grcWindow_sm_height = height;
}

uint64_t WindowMessages() { return __atomic_load_n(&Game_WindowMessageCount, __ATOMIC_RELAXED); }

//-----------------------------------------------------------------------------
// [SECTION] Queries
//-----------------------------------------------------------------------------

Addresses KnownAddresses()
{
    Addresses a{};
    a.userPauseFlag = uintptr_t(&rage_fwTimer_sm_bUserPause);
    a.threadArray = uintptr_t(rage_scrThread_sm_Threads);
    a.threadArrayGlobal = uintptr_t(&rage_scrThread_sm_Threads);
    a.threadCount = uintptr_t(&rage_scrThread_sm_cwThreads);
    a.stackArray = uintptr_t(rage_scrThread_sm_Stacks);
    a.stackArrayGlobal = uintptr_t(&rage_scrThread_sm_Stacks);
    a.stackCount = uintptr_t(&rage_scrThread_sm_cwStacks);
    a.windowGlobal = uintptr_t(&grcWindow_sm_hWnd);
    a.updateOld = uintptr_t(&rage_scrThread_Update_v1);
    a.updateNew = uintptr_t(&rage_scrThread_Update_v2);
    a.updateActive = uintptr_t(rage_scrThread_sm_pfnUpdate);
    a.runInstr = uintptr_t(&rage_scrThread__RunInstr);
    a.enterHandler = uintptr_t(rage_scrThread__RunInstr_Enter);
    a.leaveHandler = uintptr_t(rage_scrThread__RunInstr_Leave);
    a.windowProcedure = uintptr_t(&Game_WndProc);
    a.timerUpdate = uintptr_t(&rage_fwTimer_Update);
    a.windowGetter = uintptr_t(&grcWindow_GetHandle);
    return a;
}

std::vector<ThreadInfo> Threads()
{
    std::vector<ThreadInfo> threads;
    for (uint32_t i = 0; i < rage_scrThread_sm_cwThreads; i++)
    {
        ScriptThread* t = ThreadSlots[i];
        ThreadInfo info{};
        info.slot = i;
        info.id = t->context.threadId;
        info.name.assign(NameOf(t), strnlen(NameOf(t), THREAD_NAME_CAPACITY));
        info.state = t->context.state;
        info.ip = t->context.ip;
        info.updateCalls = t->updateCalls;
        info.updatesRun = t->updateRuns;
        info.updatesSkipped = t->updateSkips;
        uint32_t done = t->updateRuns + t->updateSkips;
        info.updatesVetoed = t->updateCalls > done ? t->updateCalls - done : 0;
        info.instructions = t->context.instructions;
        info.report = t->context.report;
        info.routineCalls = t->context.routineCalls;
        info.host = t->hostRun || t->methods[METHOD_RUN] != reinterpret_cast<void*>(&rage_scrThread_Run);
        info.object = uintptr_t(t);
        threads.push_back(std::move(info));
    }
    return threads;
}

uint32_t FrameCount() { return GameState().clock.frameCount; }
uint64_t TickCount() { return GameState().ticks; }
uint64_t ControlsBlockedFrames() { return GameState().controlsBlockedFrames; }
bool UserPaused() { return rage_fwTimer_sm_bUserPause != 0; }

const uint8_t* ScriptCode(const char* name, uint32_t* size)
{
    int program = FindProgram(name);
    if (program < 0)
        return nullptr;
    *size = Catalog()[program].codeSize;
    return Catalog()[program].code;
}

void ScriptLandmarks(const char* name, std::vector<uint32_t>* routines, std::vector<uint32_t>* waits)
{
    int program = FindProgram(name);
    if (program >= 0)
        Internal::ScriptLandmarks(Catalog()[program], routines, waits);
}

//-----------------------------------------------------------------------------
// [SECTION] State dump
//-----------------------------------------------------------------------------

namespace
{
using DumpFormat::Hex;
using DumpFormat::Line;

// Names are written between double quotes; a quote or a control character
// in one becomes '?'.
std::string Quoted(const std::string& name)
{
    std::string q = "\"";
    for (char c : name)
        q += (c == '"' || uint8_t(c) < 0x20) ? '?' : c;
    return q + "\"";
}

std::string Bytes(uintptr_t at, size_t count)
{
    std::string hex;
    char byte[3];
    for (size_t i = 0; i < count; i++)
    {
        std::snprintf(byte, sizeof byte, "%02X", reinterpret_cast<const uint8_t*>(at)[i]);
        hex += byte;
    }
    return hex;
}
}

std::string DumpState()
{
    const State& s = GameState();
    std::string out;
    const int version = s.options.gameVersion;

    std::string omitted;
    for (uint32_t i = 0; i < uint32_t(Pattern::Count); i++)
        if (s.options.omitted & (1u << i))
            omitted += (omitted.empty() ? "" : ",") + std::string(PatternNames[i]);
    Line(out, "game version=%d update=%s name_offset=0x%X skip_offset=0x%X omitted=%s interpreter=%s", version,
         version <= 82 ? "old" : "new", version < 77 ? THREAD_NAME_OLD : THREAD_NAME_NEW,
         version <= 82 ? THREAD_SKIP_OLD : THREAD_SKIP_NEW, omitted.empty() ? "none" : omitted.c_str(),
         InterpreterPlacement());
    Line(out, "clock ticks=%llu frames=%u frame_seconds=%.6f elapsed=%.6f paused=%u paused_steps=%u "
              "controls_blocked_frames=%llu time_scale=%g max_step=%g",
         static_cast<unsigned long long>(s.ticks), s.clock.frameCount, double(s.clock.frameTime), s.clock.elapsed,
         unsigned(rage_fwTimer_sm_bUserPause), s.clock.pausedSteps,
         static_cast<unsigned long long>(s.controlsBlockedFrames), double(rage_fwTimer_sm_fTimeScale),
         double(rage_fwTimer_sm_fMaxStep));
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    Line(out, "script_time ticks=%llu update_counter=%llu counter_frequency=%llu site_modrm=%02X,%02X branch_into_enter=%d",
         static_cast<unsigned long long>(s.ticks), static_cast<unsigned long long>(s.scriptUpdateTicks),
         static_cast<unsigned long long>(frequency.QuadPart), s.options.enterModrm, s.options.leaveModrm,
         s.options.branchIntoEnter ? 1 : 0);
    Line(out, "window hwnd=%s messages=%llu private_message=0x%X several_input_devices=%d",
         Hex(uintptr_t(grcWindow_sm_hWnd)).c_str(), static_cast<unsigned long long>(WindowMessages()),
         s.window.message, s.severalInputDevices ? 1 : 0);

    const Addresses a = KnownAddresses();
    const std::pair<const char*, uintptr_t> addresses[] = {
        {"user_pause", a.userPauseFlag},       {"thread_array", a.threadArray},
        {"thread_count", a.threadCount},       {"stack_array", a.stackArray},
        {"stack_count", a.stackCount},         {"window_global", a.windowGlobal},
        {"update_old", a.updateOld},           {"update_new", a.updateNew},
        {"update_active", a.updateActive},     {"run_instr", a.runInstr},
        {"enter", a.enterHandler},             {"leave", a.leaveHandler},
        {"wndproc", a.windowProcedure},
    };
    for (auto [name, value] : addresses)
        Line(out, "address name=%s value=%s", name, Hex(value).c_str());
    const std::pair<const char*, uintptr_t> hooked[] = {
        {"wndproc", a.windowProcedure},
        {"update_old", a.updateOld},
        {"update_new", a.updateNew},
        {"run_instr", a.runInstr},
    };
    for (auto [name, at] : hooked)
        Line(out, "bytes name=%s value=%s", name, Bytes(at, 16).c_str());
    // The routine trap sites: the trap's instruction and the next one's first byte.
    for (auto [name, at] : {std::pair<const char*, uintptr_t>{"enter", a.enterHandler}, {"leave", a.leaveHandler}})
        Line(out, "bytes name=%s value=%s", name, Bytes(at, 4).c_str());
    // Every script of the catalog: where its routines begin and where it stops.
    for (const Program& program : Catalog())
    {
        std::vector<uint32_t> routines, waits;
        Internal::ScriptLandmarks(program, &routines, &waits);
        auto list = [](const std::vector<uint32_t>& offsets) {
            std::string text;
            for (uint32_t at : offsets)
                text += (text.empty() ? "" : ",") + Hex(at);
            return text.empty() ? std::string("none") : text;
        };
        Line(out, "script name=%s routines=%s waits=%s", Quoted(program.name).c_str(), list(routines).c_str(),
             list(waits).c_str());
    }

    for (const ThreadInfo& t : Threads())
    {
        uint32_t stack = 0;
        for (uint32_t i = 0; i < rage_scrThread_sm_cwStacks; i++)
            if (StackEntries[i].owner == reinterpret_cast<ScriptThread*>(t.object))
            {
                stack = StackEntries[i].size;
                break;
            }
        Line(out,
             "thread slot=%u id=%u name=%s state=%u ip=%u calls=%u runs=%u vetoed=%u skipped=%u instructions=%llu "
             "report=%lld host=%d stack=%u routine_calls=%llu",
             t.slot, t.id, Quoted(t.name).c_str(), t.state, t.ip, t.updateCalls, t.updatesRun, t.updatesVetoed,
             t.updatesSkipped, static_cast<unsigned long long>(t.instructions), static_cast<long long>(t.report),
             t.host ? 1 : 0, stack, static_cast<unsigned long long>(t.routineCalls));
    }
    for (uint32_t i = 0; i < rage_scrThread_sm_cwStacks; i++)
    {
        const StackEntry& e = StackEntries[i];
        Line(out, "stack index=%u owner=%u size=%u", i, e.owner ? e.owner->context.threadId : 0, e.size);
    }
    for (const ThreadRecord& r : s.started)
        Line(out, "started id=%u name=%s stack=%u by=%s tick=%llu", r.id, Quoted(r.name).c_str(), r.stackSize, r.how,
             static_cast<unsigned long long>(r.tick));
    for (const ScriptNativeCall& c : s.scriptNativeCalls)
        Line(out, "native_call native=%s script=%s argument=%llu result=%llu tick=%llu ms=%llu", c.native,
             Quoted(c.script).c_str(), static_cast<unsigned long long>(c.argument),
             static_cast<unsigned long long>(c.result), static_cast<unsigned long long>(c.tick),
             static_cast<unsigned long long>(c.milliseconds));
    for (const ThreadRecord& r : s.ended)
        Line(out, "ended id=%u name=%s reason=%s tick=%llu", r.id, Quoted(r.name).c_str(), r.how,
             static_cast<unsigned long long>(r.tick));
    const ChurnStatus& c = s.churn;
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    Line(out,
         "churn requested=%llu waiting=%llu started=%llu running=%llu ended=%llu finished=%llu calls=%llu runs=%llu "
         "vetoed=%llu skipped=%llu peak_running=%llu no_room_ticks=%llu first_id=%u last_id=%u next_id=%u",
         u(c.requested), u(c.waiting), u(c.started), u(c.started - c.ended), u(c.ended), u(c.finished),
         u(c.updateCalls), u(c.updatesRun), u(c.updatesVetoed), u(c.updatesSkipped), u(c.peakRunning),
         u(c.noRoomTicks), c.firstId, c.lastId, s.nextThreadId);
    return out;
}
}

namespace Game
{
bool SiteFormSupported(bool enter, uint8_t modrm)
{
    SiteFormCode code;
    return MakeSiteFormCode(enter, modrm, &code);
}
}

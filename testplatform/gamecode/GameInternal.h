// The simulated game's inner parts, shared by its C++ files: the structures
// that its assembler code works on (checked against GameLayout.h), the
// assembler functions and globals, and the game's state.
//
// Everything here runs on the game's thread (the one that calls Game::Tick),
// including the natives, which the script host calls from its fibers while the
// game updates the host's threads. Only Game_WindowMessage runs on the window's
// thread, and it touches nothing but atomics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Game.h"
#include "GameLayout.h"

namespace Game::Internal
{
// ---- Structures ----------------------------------------------------------------

// A script's code and how the game knows it.
struct Program
{
    const uint8_t* code;       // PROGRAM_CODE
    uint32_t codeSize;         // PROGRAM_CODE_SIZE
    uint32_t defaultStackSize; // slots, when a start asks for 0
    uint32_t budget;           // instructions an update may run (CTX_BUDGET)
    std::string name;
    std::vector<uint8_t> bytes;  // owns `code`
};
static_assert(offsetof(Program, code) == PROGRAM_CODE, "the assembly (GameLayout.h) has it at PROGRAM_CODE");
static_assert(offsetof(Program, codeSize) == PROGRAM_CODE_SIZE, "the assembly (GameLayout.h) has it at PROGRAM_CODE_SIZE");

// The block at THREAD_CONTEXT; the interpreter keeps its address in R15.
struct ThreadContext
{
    uint32_t threadId;
    uint32_t scriptHash;
    uint32_t state;
    uint32_t ip;
    uint32_t frame;
    uint32_t sp;
    uint32_t waitLeft;
    uint32_t stackSlots;
    uint32_t waiting;
    uint32_t exitReason;
    uint64_t instructions;
    uint64_t burnState;
    int64_t  report;
    uint64_t routineCalls;
    uint32_t budget;  // instructions an update may run before it faults
    uint32_t padding;
};
static_assert(offsetof(ThreadContext, threadId) == CTX_THREAD_ID, "the assembly (GameLayout.h) has it at CTX_THREAD_ID");
static_assert(offsetof(ThreadContext, state) == CTX_STATE, "the assembly (GameLayout.h) has it at CTX_STATE");
static_assert(offsetof(ThreadContext, ip) == CTX_IP, "the assembly (GameLayout.h) has it at CTX_IP");
static_assert(offsetof(ThreadContext, frame) == CTX_FRAME, "the assembly (GameLayout.h) has it at CTX_FRAME");
static_assert(offsetof(ThreadContext, sp) == CTX_SP, "the assembly (GameLayout.h) has it at CTX_SP");
static_assert(offsetof(ThreadContext, waitLeft) == CTX_WAIT_LEFT, "the assembly (GameLayout.h) has it at CTX_WAIT_LEFT");
static_assert(offsetof(ThreadContext, stackSlots) == CTX_STACK_SLOTS, "the assembly (GameLayout.h) has it at CTX_STACK_SLOTS");
static_assert(offsetof(ThreadContext, waiting) == CTX_WAITING, "the assembly (GameLayout.h) has it at CTX_WAITING");
static_assert(offsetof(ThreadContext, exitReason) == CTX_EXIT_REASON, "the assembly (GameLayout.h) has it at CTX_EXIT_REASON");
static_assert(offsetof(ThreadContext, instructions) == CTX_INSTRUCTIONS, "the assembly (GameLayout.h) has it at CTX_INSTRUCTIONS");
static_assert(offsetof(ThreadContext, burnState) == CTX_BURN_STATE, "the assembly (GameLayout.h) has it at CTX_BURN_STATE");
static_assert(offsetof(ThreadContext, report) == CTX_REPORT, "the assembly (GameLayout.h) has it at CTX_REPORT");
static_assert(offsetof(ThreadContext, routineCalls) == CTX_ROUTINE_CALLS, "the assembly (GameLayout.h) has it at CTX_ROUTINE_CALLS");
static_assert(offsetof(ThreadContext, budget) == CTX_BUDGET, "the assembly (GameLayout.h) has it at CTX_BUDGET");
static_assert(sizeof(ThreadContext) == CTX_SIZE, "the assembly (GameLayout.h) has it at CTX_SIZE");

struct ScriptThread;
using ThreadMethod = void*;  // entries of a method table; see MethodTable below

// rage::scrThread as the game lays it out. The name and the skip flag have a
// place by game version, so they live in `versioned` and are reached through
// NameOf and SkipFlagOf.
struct ScriptThread
{
    const ThreadMethod* methods;
    ThreadContext context;
    uint8_t unused[THREAD_NAME_OLD - THREAD_CONTEXT - CTX_SIZE];
    uint8_t versioned[THREAD_PROGRAM - THREAD_NAME_OLD];
    Program* program;
    uint64_t* stack;
    uint32_t updateCalls;
    uint32_t updateRuns;
    uint32_t updateSkips;
    uint32_t lastValue;
    uint32_t lastResult;
    uint32_t slot;
    uint32_t runState;
    uint32_t padding;
    HostThreadRun hostRun;
    void* hostUser;
    HostThreadEnded hostEnded;  // not read by the assembler code
    uint32_t churn;             // 1: started by Game::Churn; not read by the assembler code
    uint32_t unusedTail;
};
static_assert(offsetof(ScriptThread, methods) == THREAD_METHODS, "the assembly (GameLayout.h) has it at THREAD_METHODS");
static_assert(offsetof(ScriptThread, context) == THREAD_CONTEXT, "the assembly (GameLayout.h) has it at THREAD_CONTEXT");
static_assert(offsetof(ScriptThread, versioned) == THREAD_NAME_OLD, "the assembly (GameLayout.h) has it at THREAD_NAME_OLD");
static_assert(offsetof(ScriptThread, program) == THREAD_PROGRAM, "the assembly (GameLayout.h) has it at THREAD_PROGRAM");
static_assert(offsetof(ScriptThread, stack) == THREAD_STACK, "the assembly (GameLayout.h) has it at THREAD_STACK");
static_assert(offsetof(ScriptThread, updateCalls) == THREAD_UPDATE_CALLS, "the assembly (GameLayout.h) has it at THREAD_UPDATE_CALLS");
static_assert(offsetof(ScriptThread, updateRuns) == THREAD_UPDATE_RUNS, "the assembly (GameLayout.h) has it at THREAD_UPDATE_RUNS");
static_assert(offsetof(ScriptThread, updateSkips) == THREAD_UPDATE_SKIPS, "the assembly (GameLayout.h) has it at THREAD_UPDATE_SKIPS");
static_assert(offsetof(ScriptThread, lastValue) == THREAD_LAST_VALUE, "the assembly (GameLayout.h) has it at THREAD_LAST_VALUE");
static_assert(offsetof(ScriptThread, lastResult) == THREAD_LAST_RESULT, "the assembly (GameLayout.h) has it at THREAD_LAST_RESULT");
static_assert(offsetof(ScriptThread, slot) == THREAD_SLOT, "the assembly (GameLayout.h) has it at THREAD_SLOT");
static_assert(offsetof(ScriptThread, runState) == THREAD_RUN_STATE, "the assembly (GameLayout.h) has it at THREAD_RUN_STATE");
static_assert(offsetof(ScriptThread, hostRun) == THREAD_HOST_RUN, "the assembly (GameLayout.h) has it at THREAD_HOST_RUN");
static_assert(offsetof(ScriptThread, hostUser) == THREAD_HOST_USER, "the assembly (GameLayout.h) has it at THREAD_HOST_USER");
static_assert(sizeof(ScriptThread) == THREAD_SIZE, "the assembly (GameLayout.h) has it at THREAD_SIZE");
static_assert(THREAD_SKIP_NEW < THREAD_PROGRAM && THREAD_NAME_NEW + THREAD_NAME_CAPACITY <= THREAD_SKIP_OLD,
              "name and skip flag must not overlap each other or the game's own fields");

// One entry of the stack table, as rage::scrThread::sm_Stacks points to them.
struct StackEntry
{
    ScriptThread* owner;
    uint32_t size;
    uint32_t unused;
    uint64_t* slots;
};
static_assert(offsetof(StackEntry, owner) == STACK_ENTRY_OWNER, "the assembly (GameLayout.h) has it at STACK_ENTRY_OWNER");
static_assert(offsetof(StackEntry, size) == STACK_ENTRY_SIZE, "the assembly (GameLayout.h) has it at STACK_ENTRY_SIZE");
static_assert(offsetof(StackEntry, slots) == STACK_ENTRY_SLOTS, "the assembly (GameLayout.h) has it at STACK_ENTRY_SLOTS");
static_assert(sizeof(StackEntry) == STACK_ENTRY_BYTES, "the assembly (GameLayout.h) has it at STACK_ENTRY_BYTES");

// The game's clock (Game_StepClock).
struct GameClock
{
    uint32_t frameCount;
    float frameTime;
    double elapsed;
    uint32_t pausedSteps;
    uint32_t unused;
    uint16_t stepped;
    uint16_t padding[3];
};
static_assert(offsetof(GameClock, frameCount) == CLOCK_FRAME_COUNT, "the assembly (GameLayout.h) has it at CLOCK_FRAME_COUNT");
static_assert(offsetof(GameClock, frameTime) == CLOCK_FRAME_TIME, "the assembly (GameLayout.h) has it at CLOCK_FRAME_TIME");
static_assert(offsetof(GameClock, elapsed) == CLOCK_ELAPSED, "the assembly (GameLayout.h) has it at CLOCK_ELAPSED");
static_assert(offsetof(GameClock, pausedSteps) == CLOCK_PAUSED_STEPS, "the assembly (GameLayout.h) has it at CLOCK_PAUSED_STEPS");
static_assert(offsetof(GameClock, stepped) == CLOCK_STEPPED, "the assembly (GameLayout.h) has it at CLOCK_STEPPED");
static_assert(sizeof(GameClock) == CLOCK_SIZE, "the assembly (GameLayout.h) has it at CLOCK_SIZE");

// Game_PollWindow's result.
struct WindowPoll
{
    void* hwnd;
    uint32_t message;
    uint32_t width;
    uint32_t height;
    uint32_t padding;
};
static_assert(offsetof(WindowPoll, hwnd) == POLL_HWND, "the assembly (GameLayout.h) has it at POLL_HWND");
static_assert(offsetof(WindowPoll, message) == POLL_MESSAGE, "the assembly (GameLayout.h) has it at POLL_MESSAGE");
static_assert(offsetof(WindowPoll, width) == POLL_WIDTH, "the assembly (GameLayout.h) has it at POLL_WIDTH");
static_assert(offsetof(WindowPoll, height) == POLL_HEIGHT, "the assembly (GameLayout.h) has it at POLL_HEIGHT");
static_assert(sizeof(WindowPoll) == POLL_SIZE, "the assembly (GameLayout.h) has it at POLL_SIZE");

// ---- The game's state ----------------------------------------------------------

struct ThreadRecord  // one line of the started or the ended list
{
    uint32_t id;
    std::string name;
    uint32_t stackSize;  // started: the entry's size (0 for host threads)
    const char* how;     // started: "game", "native", "host"; ended: an exit reason
    uint64_t tick;
};

struct ScriptNativeCall  // one call of a script-loading native, for the dump
{
    const char* native;  // its name in Natives()
    std::string script;  // the name argument ("" when none)
    uint64_t argument;   // the second argument (start_new_script's stack size), else 0
    uint64_t result;
    uint64_t tick;
    uint64_t milliseconds;  // GetTickCount64 at the call: the clock a plug-in's bounds use
};

struct ScriptLoad  // the load state of one script of the catalog
{
    uint32_t requests;       // outstanding requests (released by "no longer needed")
    uint64_t requestedTick;  // tick of the first outstanding request
};

struct State
{
    bool initialized;
    Options options;
    uint64_t ticks;
    int64_t lastCounter;  // QueryPerformanceCounter at the last tick
    // The game's own measure of its time inside script updates: counter ticks
    // spent in rage_scrThread_UpdateAll (every thread's update, a plug-in's
    // detours included), summed over all ticks.
    uint64_t scriptUpdateTicks;
    GameClock clock;
    WindowPoll window;
    uint32_t nextThreadId;
    bool severalInputDevices;  // asked once at Init, as a game does at start
    uint64_t controlsBlockedFrames;
    uint64_t controlsBlockedTick;  // tick of the last counted block, plus one
    std::vector<ScriptThread*> objects;  // every thread object made, for freeing
    std::vector<ThreadRecord> started;
    std::vector<ThreadRecord> ended;
    std::vector<ScriptLoad> loads;  // parallel to Catalog()
    uint64_t scriptLoadTicks;       // SetScriptLoadTicks
    std::vector<ScriptNativeCall> scriptNativeCalls;  // in call order
    ChurnStatus churn;       // Game::Churn's threads, counted instead of listed
    uint32_t churnPerTick;   // starts per tick while churn.waiting is not 0
};
State& GameState();

// Thread table storage: rage_scrThread_sm_Threads and _sm_Stacks point here.
extern ScriptThread* ThreadSlots[THREAD_TABLE_CAPACITY];
extern StackEntry StackEntries[STACK_TABLE_CAPACITY];

// ---- Scripts (Scripts.cpp) -----------------------------------------------------

// The game's scripts. Built once; never moves.
const std::vector<Program>& Catalog();
void ScriptLandmarks(const Program& program, std::vector<uint32_t>* routines, std::vector<uint32_t>* waits);
// The catalog index of a script name (compared without regard to case), or -1.
int FindProgram(const char* name);
// The stack slot of stuck_calls' first local, which holds it in its update
// while not 0 (its main routine's frame begins at slot 0: the return address,
// the caller's frame, then the locals).
inline constexpr uint32_t StuckFlagSlot = 2;
// The names the game starts by itself, in start order.
const std::vector<const char*>& StartupScripts();
uint32_t HashName(const char* name);

// ---- Threads (Threads.cpp) -------------------------------------------------------

// Where the name and the skip flag lie for the running game version.
char* NameOf(ScriptThread* thread);
uint8_t* SkipFlagOf(ScriptThread* thread);

// Starts a script thread in a free slot with a stack of `stackSize` slots (0:
// the script's default). Returns its id, or 0 when the thread or stack table
// is full. `how` ("game", "native", "churn") goes into its started record;
// a "churn" thread gets none and is counted in GameState().churn instead.
uint32_t StartScript(const Program& program, uint32_t stackSize, const char* how);
// Starts this tick's share of the churn's waiting threads (Game::Churn).
void StartChurnThreads();
uint32_t StartHostThread(const char* name, HostThreadRun run, void* user, HostThreadEnded ended);
ScriptThread* FindThread(uint32_t id);
void ResetThreadTables();
void FreeThreadObjects();
const char* ExitReasonName(uint32_t reason);

// ---- Natives (Natives.cpp) -------------------------------------------------------

void ResetNatives();
}

// ---- The assembler side (GameCode.S, ScriptVm.S) -----------------------------------
extern "C"
{
extern Game::Internal::ScriptThread** rage_scrThread_sm_Threads;
extern Game::Internal::StackEntry* rage_scrThread_sm_Stacks;
extern Game::Internal::ScriptThread* rage_scrThread_sm_pActiveThread;
extern void* rage_scrThread_sm_pfnUpdate;
extern uint16_t rage_scrThread_sm_cwThreads;
extern uint16_t rage_scrThread_sm_cwStacks;
extern uint8_t rage_fwTimer_sm_bUserPause;
extern float rage_fwTimer_sm_fTimeScale;
extern float rage_fwTimer_sm_fMaxStep;
extern void* grcWindow_sm_hWnd;
extern uint32_t grcWindow_sm_width;
extern uint32_t grcWindow_sm_height;
extern uint64_t Game_WindowMessageCount;

uint32_t rage_scrThread_Update_v1(Game::Internal::ScriptThread* thread, uint32_t value);
uint32_t rage_scrThread_Update_v2(Game::Internal::ScriptThread* thread, uint32_t value);
uint32_t rage_scrThread_Run(Game::Internal::ScriptThread* thread, uint32_t* stateOut);
uint64_t rage_scrThread__RunInstr(void* context, uint64_t* stack, const uint8_t* code, uint64_t codeSize);
void rage_scrThread_UpdateAll(uint32_t value);
void rage_scrThread_ReapKilled();
Game::Internal::StackEntry* rage_scrThread_AllocStack(Game::Internal::ScriptThread* thread, uint32_t slots,
                                                      uint32_t defaultSlots);
void rage_scrThread_ReleaseStack(Game::Internal::ScriptThread* thread);
uint32_t rage_fwTimer_Update(float* frameSeconds, float measuredSeconds);
void Game_StepClock(Game::Internal::GameClock* clock, float measuredSeconds);
void* grcWindow_GetHandle(uint32_t* size);
void Game_PollWindow(Game::Internal::WindowPoll* poll, uint32_t messageBase);
bool Game_HasSeveralInputDevices();
intptr_t Game_WndProc(void* hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
extern uint8_t Game_WndProc_Rejoin[];  // where the jrcxz of an unhookable window procedure leads

// Labels of the pattern sites and handlers.
extern uint8_t site_wndproc[], site_update_v1[], site_update_v2[], site_userpause[], site_threads[],
    site_threadcount[], site_stacks[], site_stackcount_old[], site_stackcount_new[], site_hwnd[],
    site_runinstr[];
extern uint8_t rage_scrThread__RunInstr_Enter[], rage_scrThread__RunInstr_Leave[], rage_scrThread__RunInstr_End[];
// The code around the two sites that --site-modrm rewrites (ScriptVm.S), and
// the jump of --branch-into-enter.
extern uint8_t rage_scrThread__RunInstr_EnterPrep[], rage_scrThread__RunInstr_EnterRestore[];
extern uint8_t rage_scrThread__RunInstr_LeavePrep[], rage_scrThread__RunInstr_LeaveRestore[];
extern uint8_t rage_scrThread__RunInstr_Branch[];

// Called from the assembler code.
int Game_InputDeviceCount(char attachedOnly, int index);
intptr_t Game_WindowMessage(void* hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);
void Game_ReapThread(Game::Internal::ScriptThread* thread);
}

// The simulated game: the stand-in for the host game that the test platform's
// game program links into its executable (a static library, so that its code
// and data lie in the main module, where a plug-in searches them by pattern).
//
// What a main program does with it:
//   Game::Options options;                         // or ParseArgument per argv
//   Game::Init(options);                           // before any plug-in loads
//   RegisterClass(... lpfnWndProc = (WNDPROC)Game::WindowProcedure() ...);
//   Game::SetWindowHandle(hwnd);
//   every frame: Game::Tick();
//   Game::DumpState() for a machine-readable account (format in README.md).
//
// The script host adds its threads with AddHostThread and registers the
// natives of Natives() with its native dispatcher.
//
// Threads: every function here is for the game's thread (the one that calls
// Tick), except that the window procedure may run on the window's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Game
{
// ---- Options ---------------------------------------------------------------------

// The byte patterns by which a plug-in finds the game's internals. Each can be
// left out of the module (Options::omitted) to see how a plug-in copes.
enum class Pattern : uint32_t
{
    WndProc,      // the 24-byte function before the window procedure
    Update,       // rage::scrThread::Update, both forms
    UserPause,    // the call leading to rage::fwTimer::sm_bUserPause
    Threads,      // rage::scrThread::sm_Threads
    ThreadCount,  // rage::scrThread::_sm_cwThreads
    Stacks,       // rage::scrThread::sm_Stacks
    StackCount,   // rage::scrThread::_sm_cwStacks, both forms
    Hwnd,         // the call leading to the window-handle global
    RunInstr,     // the call of rage::scrThread::_RunInstr
    Enter,        // the interpreter's ENTER handler
    Leave,        // the interpreter's LEAVE handler
    Count
};
// "wndproc", "update", "userpause", "threads", "threadcount", "stacks",
// "stackcount", "hwnd", "runinstr", "enter", "leave".
const char* PatternName(Pattern pattern);

struct Options
{
    // The game version the game runs as; the script host reports the same
    // number. Chooses the thread object's name offset (< 77: 0xD0, else 0xD4)
    // and the update form (<= 82: flag at 0x146, else 0x14E and "8B FA").
    int gameVersion = 90;
    // Bit (1 << Pattern) set: that pattern is not in the module.
    uint32_t omitted = 0;
    // Seconds each frame lasts for the game's clock; 0 measures real time.
    float fixedFrameSeconds = 0;
    // The game timer's time scale (rage_fwTimer_sm_fTimeScale): game seconds
    // per second of the frame, measured or fixed, after the timer has cut it
    // to its longest step (0.1 s). 0.5 runs the game's clock at half the
    // speed of real time.
    float timeScale = 1;
    // Start the game's own scripts at Init.
    bool startScripts = true;
    // The window procedure begins with an instruction that an inline hook
    // cannot move (the game behaves the same).
    bool unhookableWndProc = false;
    // Also start "lag_spike" at Init: about 50 ms of work in one update every
    // 180 updates (a hitch every 3 s at 60 ticks a second), all of it inside
    // one call of its routine at LagSpikeRoutine.
    bool spikeScript = false;
    // Also start "routine_calls" at Init: 1000 calls of an empty routine in
    // every update.
    bool routineCallsScript = false;
    // Also start "many_routine_calls" at Init: 10,000 calls of an empty
    // routine in every update.
    bool manyRoutineCallsScript = false;
    // Also start "stuck_calls" at Init: one WAIT per update until StickScript
    // holds it inside one update, calling an empty routine over and over.
    bool stuckScript = false;
    // The ModR/M byte of the first instruction (`sub r64, r/m64`, REX 49) at
    // the interpreter's ENTER and LEAVE sites; the game's own are C4 (sub rax,
    // r12) and C3 (sub rax, r11). Any other 3-byte form that SiteFormSupported
    // accepts: Init writes the code around the site so that the interpreter
    // computes the same.
    uint8_t enterModrm = 0xC4;
    uint8_t leaveModrm = 0xC3;
    // A handler in the interpreter (reached by no script) whose jump leads to
    // the ENTER site's second instruction, 3 bytes behind the site.
    bool branchIntoEnter = false;
    // The interpreter's code pages made execute-read only at Init (a tracer
    // must then change their protection to place its traps); else writable.
    bool readOnlyInterpreter = false;
};

// The code offset of lag_spike's routine that does its hitch's work: fixed,
// so that a names file written for the script can name it.
inline constexpr uint32_t LagSpikeRoutine = 0x20;

// Whether the interpreter can run with this ModR/M byte at the ENTER (or
// LEAVE) site: a 3-byte form (register operand, or memory operand without SIB
// or displacement) for which the code around the site can be written so that
// the tracer's view of the registers at the site (r15 the context; at ENTER,
// rdi and rsi) and the stack pointer stay as they are. Refused: the forms of
// other lengths; those subtracting into rsp (and at ENTER into rsi or rdi)
// from r15 or [r15]; at LEAVE those into rsp from r9, r14 or [r14], and every
// form reading [r9] there (r9 holds the result count, not an address).
bool SiteFormSupported(bool enter, uint8_t modrm);

// Reads one command-line argument into options: "--omit=NAME[,NAME...]" (the
// names of PatternName), "--game-version=N", "--fixed-frame=SECONDS",
// "--time-scale=FACTOR", "--unhookable-wndproc", "--spike",
// "--routine-calls", "--many-routine-calls", "--stuck-script", "--site-modrm=EE,LL" (hex, the
// ENTER and LEAVE sites' ModR/M bytes), "--branch-into-enter",
// "--readonly-interpreter". False
// (options unchanged) for anything else, including an unknown pattern name.
bool ParseArgument(const char* argument, Options* options);

// ---- Life ------------------------------------------------------------------------

// Sets the game up: writes the pattern sites (equivalent encodings for the
// omitted ones), the thread and stack tables, the clock, and starts the game's
// own scripts. Call it before any plug-in is loaded. Init after Shutdown sets
// up a fresh game (the tests use this).
void Init(const Options& options);
// One game frame: clock step, every script thread updated once, ended and
// killed threads reaped, window polled.
void Tick();
// Frees every thread and empties the tables.
void Shutdown();

// ---- Window ----------------------------------------------------------------------

// The window procedure to register for the game's window class (a WNDPROC).
// It counts every message; WM_DESTROY posts the quit message, everything else
// goes to DefWindowProcW.
void* WindowProcedure();
// The handle the game keeps in its window global (found by pattern); also the
// size that the game reports for it.
void SetWindowHandle(void* hwnd, uint32_t width = 0, uint32_t height = 0);
// Window messages the procedure has seen.
uint64_t WindowMessages();

// ---- Script host -------------------------------------------------------------------

// A host thread's work for one update: the host runs its fiber(s) here.
using HostThreadRun = void (*)(void* user);
// Called when a host thread has ended (killed), when its slot is emptied.
using HostThreadEnded = void (*)(void* user, uint32_t threadId);

// Adds a script-host thread to the thread table, named `name` (at most 63
// bytes kept), for example "control_thread" or "Brackwater.asi". Each tick the
// game updates it like its own threads, through rage::scrThread::Update, and
// its update calls run(user) (when not null): a host runs its script fibers
// there, so their time is the thread's update time. Returns the thread id, 0
// when the table is full.
uint32_t AddHostThread(const char* name, HostThreadRun run, void* user, HostThreadEnded ended = nullptr);
// Whether a thread with this id is in the table and not killed.
bool ThreadAlive(uint32_t threadId);
// Kills the thread with this id through its own kill method (slot 4), as a
// plug-in does; it is reaped at the end of the next tick. A host ends the
// thread of a plug-in it unloads this way. False when no live thread has it.
bool KillThread(uint32_t threadId);

// ---- Thread churn ----------------------------------------------------------------------

// Updates each churn thread runs; it ends by itself in the last of them.
inline constexpr uint32_t ChurnUpdates = 4;

// What has become of the threads that Churn asked for. A churn thread is
// counted here when it starts and when it is reaped, and has no `started` or
// `ended` record of its own (thousands of them would swamp the dump).
struct ChurnStatus
{
    uint64_t requested;  // threads asked for, all Churn calls together
    uint64_t waiting;    // asked for, not started yet
    uint64_t started;
    uint64_t ended;      // reaped, for whatever reason
    uint64_t finished;   // ended by themselves after all ChurnUpdates updates ran
    uint64_t peakRunning;     // most churn threads in the table at one time
    uint64_t noRoomTicks;     // ticks in which a start found the thread or stack table full
    // Of the ended threads, summed: calls of Update by the game's loop, bodies
    // run, updates turned away by the skip flag, calls that returned with
    // neither (vetoed), as ThreadInfo counts them.
    uint64_t updateCalls, updatesRun, updatesSkipped, updatesVetoed;
    uint32_t firstId, lastId;  // ids of the first and the latest started (0: none yet)
};

// Starts `count` more short-lived threads of the script "churn", `perTick` at
// most (1 to 64, the table's size) at the start of each tick, before the
// threads are updated. Each takes the first empty slot, as every start does,
// and a new id; it runs ChurnUpdates updates and ends; its slot is emptied at
// the end of that tick. A start that finds the table full waits for the next
// tick. Calls add up; the latest perTick holds.
void Churn(uint32_t count, uint32_t perTick);
ChurnStatus Churned();
// The id the next thread started will get.
uint32_t NextThreadId();

// ---- The stuck script (Options::stuckScript) -------------------------------------------

// Holds "stuck_calls" inside its next update for `milliseconds` from that
// update's first routine call: it calls an empty routine over and over (no
// instruction budget stops it), so the game's thread stays in that update and
// the tick does not end meanwhile, as with a script stuck in a loop. A thread
// of the game's own lets it go on (also after 10 s when the update never
// begins). False when there is no stuck_calls thread, it has not run its first
// update yet, or a hold is under way.
bool StickScript(uint32_t milliseconds);

struct StuckUpdate
{
    bool held;              // a hold was under way (StickScript)
    uint32_t milliseconds;  // from the held update's first routine call to its release
    uint64_t calls;         // routine calls the thread made since StickScript
};
// After the held update (the tick after StickScript): what it did; waits for
// the releasing thread. Calling it again gives held = false.
StuckUpdate FinishStuckScript();

// ---- Natives -------------------------------------------------------------------------

// Game ticks from a script's load request until the loaded-test native says
// yes: 3 from Init. Read at every test, so it holds for loads under way too.
// NeverLoads: no script ever loads, as in a game whose streaming never
// delivers it.
inline constexpr uint64_t NeverLoads = ~uint64_t(0);
void SetScriptLoadTicks(uint64_t ticks);

// A native as the game implements it: the arguments in push order, each a
// 64-bit value (an integer, or the address of a NUL-terminated name); the
// result as 64 bits (an integer, or a float's bits in the low 32).
using NativeHandler = uint64_t (*)(const uint64_t* arguments, uint32_t count);
struct Native
{
    uint64_t hash;
    const char* name;  // the game's own name, for logs
    NativeHandler handler;
};
// The game's natives (the eight that plug-ins of this project call).
const std::vector<Native>& Natives();
NativeHandler FindNative(uint64_t hash);
// Hands every native to a script host's registration function, for example
// the stand-in's HostRegisterNative (whose handler type is the same).
void RegisterNatives(void (*registerNative)(uint64_t hash, NativeHandler handler));

// ---- State -----------------------------------------------------------------------------

// Where the game keeps what a plug-in locates, as the game itself knows it.
struct Addresses
{
    uintptr_t userPauseFlag;     // rage::fwTimer::sm_bUserPause
    uintptr_t threadArray;       // the value of rage::scrThread::sm_Threads
    uintptr_t threadArrayGlobal; // &rage::scrThread::sm_Threads
    uintptr_t threadCount;       // &rage::scrThread::_sm_cwThreads
    uintptr_t stackArray;        // the value of rage::scrThread::sm_Stacks
    uintptr_t stackArrayGlobal;  // &rage::scrThread::sm_Stacks
    uintptr_t stackCount;        // &rage::scrThread::_sm_cwStacks
    uintptr_t windowGlobal;      // the 8-byte global holding the HWND
    uintptr_t updateOld;         // rage::scrThread::Update, versions <= 82
    uintptr_t updateNew;         // rage::scrThread::Update, versions > 82
    uintptr_t updateActive;      // the one this game version calls
    uintptr_t runInstr;          // rage::scrThread::_RunInstr
    uintptr_t enterHandler;      // first byte of the ENTER handler's pattern
    uintptr_t leaveHandler;      // first byte of the LEAVE handler's pattern
    uintptr_t windowProcedure;
    uintptr_t timerUpdate;       // rage::fwTimer::Update (the user-pause call target)
    uintptr_t windowGetter;      // grcWindow::GetHandle (the window call target)
};
Addresses KnownAddresses();

struct ThreadInfo
{
    uint32_t slot;
    uint32_t id;
    std::string name;
    uint32_t state;       // 0 running, 1 empty, 2 ended or killed (reaped at the tick's end)
    uint32_t ip;          // instructionPointer
    uint32_t updateCalls; // calls of Update by the game
    uint32_t updatesRun;  // updates that ran (counted inside Update)
    uint32_t updatesSkipped;  // turned away by the skip flag
    uint32_t updatesVetoed;   // calls that returned without running or skipping
    uint64_t instructions;
    int64_t report;       // last value the script reported
    uint64_t routineCalls;  // ENTER instructions run (routine calls, the main routine's included)
    bool host;
    uintptr_t object;     // the rage::scrThread
};
// Every slot of the thread table, empty ones included.
std::vector<ThreadInfo> Threads();
uint32_t FrameCount();
uint64_t TickCount();
uint64_t ControlsBlockedFrames();
bool UserPaused();

// A script of the game's catalog: its code, for tools and tests that decode it.
const uint8_t* ScriptCode(const char* name, uint32_t* size);
// The code offsets at which its routines begin (ENTER) and at which it can stop
// (WAIT), in code order; empty for a name the catalog does not have.
void ScriptLandmarks(const char* name, std::vector<uint32_t>* routines, std::vector<uint32_t>* waits);

// The whole state as text, one record per line (README.md).
std::string DumpState();
}

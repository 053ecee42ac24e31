// The game's script threads: the objects (rage::scrThread), their method
// tables, the thread and stack tables, starting, killing and reaping.
//
// The tables:
//   ThreadSlots   the thread pointer array (rage::scrThread::sm_Threads holds
//                 its address). Its count, _sm_cwThreads, is the number of
//                 slots made so far; a slot keeps its object for good, and an
//                 object that holds no script has threadId 0 (state IDLE).
//                 A new thread takes the first empty slot, else a new one.
//   StackEntries  the stack entries (sm_Stacks); _sm_cwStacks is one past the
//                 last entry in use. The assembler code claims and releases
//                 entries; the thread owns the memory of its stack.
//
// Killing: the kill method (slot 4) sets the thread's state to KILLED and its
// skip flag, so that an update called for it in the same tick does nothing.
// Threads that ended by themselves are KILLED too. At the end of each tick
// rage_scrThread_ReapKilled hands every KILLED thread to Game_ReapThread,
// which records it, frees its stack and empties its slot.
//
// Churn (Game::Churn): threads of the script "churn" started a few per tick
// and counted in GameState().churn as they start and as they are reaped, in
// place of a started and an ended record each.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "GameInternal.h"

namespace Game::Internal
{
ScriptThread* ThreadSlots[THREAD_TABLE_CAPACITY];
StackEntry StackEntries[STACK_TABLE_CAPACITY];

namespace
{
// Slots a stack has beyond its size: room for the few values a routine pushes
// between two ENTER checks.
constexpr uint32_t StackSlack = 16;

void ThreadDestroy(ScriptThread*) {}

void ThreadReset(ScriptThread* thread)
{
    std::memset(&thread->context, 0, sizeof thread->context);
    thread->context.state = THREAD_STATE_IDLE;
    std::memset(thread->versioned, 0, sizeof thread->versioned);
    thread->program = nullptr;
    thread->stack = nullptr;
    thread->updateCalls = thread->updateRuns = thread->updateSkips = 0;
    thread->lastValue = thread->lastResult = thread->runState = 0;
    thread->hostRun = nullptr;
    thread->hostUser = nullptr;
    thread->hostEnded = nullptr;
    thread->churn = 0;
}

const char* ThreadGetName(ScriptThread* thread) { return NameOf(thread); }

void ThreadKill(ScriptThread* thread)
{
    if (thread->context.threadId == 0 || thread->context.state == THREAD_STATE_KILLED)
        return;
    thread->context.state = THREAD_STATE_KILLED;
    thread->context.exitReason = EXIT_KILLED;
    *SkipFlagOf(thread) = 1;
}

// Run of the host's threads: the host's work for this update.
uint32_t HostThreadRunMethod(ScriptThread* thread, uint32_t* stateOut)
{
    if (thread->hostRun)
        thread->hostRun(thread->hostUser);
    uint32_t state = thread->context.state;  // the host's work may have killed it
    if (stateOut)
        *stateOut = state;
    return state;
}

// Slot order: destroy, reset, run, get name, kill.
const ThreadMethod ScriptThreadMethods[METHOD_COUNT] = {
    reinterpret_cast<void*>(&ThreadDestroy), reinterpret_cast<void*>(&ThreadReset),
    reinterpret_cast<void*>(&rage_scrThread_Run), reinterpret_cast<void*>(&ThreadGetName),
    reinterpret_cast<void*>(&ThreadKill)};
const ThreadMethod HostThreadMethods[METHOD_COUNT] = {
    reinterpret_cast<void*>(&ThreadDestroy), reinterpret_cast<void*>(&ThreadReset),
    reinterpret_cast<void*>(&HostThreadRunMethod), reinterpret_cast<void*>(&ThreadGetName),
    reinterpret_cast<void*>(&ThreadKill)};

// The first empty slot's object, or a new slot; null when the table is full.
ScriptThread* TakeSlot()
{
    for (uint32_t i = 0; i < rage_scrThread_sm_cwThreads; i++)
        if (ThreadSlots[i]->context.threadId == 0)
            return ThreadSlots[i];
    if (rage_scrThread_sm_cwThreads >= THREAD_TABLE_CAPACITY)
        return nullptr;
    auto* thread = static_cast<ScriptThread*>(std::calloc(1, sizeof(ScriptThread)));
    ThreadReset(thread);
    thread->methods = ScriptThreadMethods;
    GameState().objects.push_back(thread);
    ThreadSlots[rage_scrThread_sm_cwThreads] = thread;
    thread->slot = rage_scrThread_sm_cwThreads;
    rage_scrThread_sm_cwThreads++;
    return thread;
}

void Name(ScriptThread* thread, const char* name)
{
    char* field = NameOf(thread);
    std::memset(field, 0, THREAD_NAME_CAPACITY);
    std::strncpy(field, name, THREAD_NAME_CAPACITY - 1);
}

uint32_t NextId()
{
    State& s = GameState();
    uint32_t id = s.nextThreadId++;
    if (s.nextThreadId == 0)
        s.nextThreadId = 1;
    return id;
}
}

char* NameOf(ScriptThread* thread)
{
    size_t offset = GameState().options.gameVersion < 77 ? THREAD_NAME_OLD : THREAD_NAME_NEW;
    return reinterpret_cast<char*>(thread) + offset;
}

uint8_t* SkipFlagOf(ScriptThread* thread)
{
    size_t offset = GameState().options.gameVersion <= 82 ? THREAD_SKIP_OLD : THREAD_SKIP_NEW;
    return reinterpret_cast<uint8_t*>(thread) + offset;
}

uint32_t StartScript(const Program& program, uint32_t stackSize, const char* how)
{
    ScriptThread* thread = TakeSlot();
    if (!thread)
        return 0;
    StackEntry* entry = rage_scrThread_AllocStack(thread, stackSize, program.defaultStackSize);
    if (!entry)
        return 0;  // the slot stays empty
    ThreadReset(thread);
    thread->methods = ScriptThreadMethods;
    thread->program = const_cast<Program*>(&program);
    thread->stack = static_cast<uint64_t*>(std::calloc(entry->size + StackSlack, sizeof(uint64_t)));
    entry->slots = thread->stack;
    ThreadContext& c = thread->context;
    c.scriptHash = HashName(program.name.c_str());
    c.stackSlots = entry->size;
    c.budget = program.budget;
    c.state = THREAD_STATE_RUNNING;
    // The main routine's return address: below it the script has ended.
    thread->stack[0] = uint64_t(int64_t(VM_RETURN_END));
    c.sp = 1;
    c.frame = 0;
    c.ip = 0;
    Name(thread, program.name.c_str());
    c.threadId = NextId();
    State& s = GameState();
    thread->churn = std::strcmp(how, "churn") == 0;
    if (thread->churn)
    {
        ChurnStatus& churn = s.churn;
        churn.started++;
        churn.lastId = c.threadId;
        if (!churn.firstId)
            churn.firstId = c.threadId;
        churn.peakRunning = std::max(churn.peakRunning, churn.started - churn.ended);
    }
    else
        s.started.push_back({c.threadId, program.name, entry->size, how, s.ticks});
    return c.threadId;
}

void StartChurnThreads()
{
    State& s = GameState();
    if (!s.churn.waiting)
        return;
    static const Program& program = Catalog()[FindProgram("churn")];
    for (uint32_t i = 0; i < s.churnPerTick && s.churn.waiting; i++)
    {
        if (!StartScript(program, 0, "churn"))
        {
            s.churn.noRoomTicks++;
            return;
        }
        s.churn.waiting--;
    }
}

uint32_t StartHostThread(const char* name, HostThreadRun run, void* user, HostThreadEnded ended)
{
    ScriptThread* thread = TakeSlot();
    if (!thread)
        return 0;
    ThreadReset(thread);
    thread->methods = HostThreadMethods;
    thread->hostRun = run;
    thread->hostUser = user;
    thread->hostEnded = ended;
    thread->context.scriptHash = HashName(name);
    thread->context.state = THREAD_STATE_RUNNING;
    Name(thread, name);
    thread->context.threadId = NextId();
    GameState().started.push_back({thread->context.threadId, NameOf(thread), 0, "host", GameState().ticks});
    return thread->context.threadId;
}

ScriptThread* FindThread(uint32_t id)
{
    if (id == 0)
        return nullptr;
    for (uint32_t i = 0; i < rage_scrThread_sm_cwThreads; i++)
        if (ThreadSlots[i]->context.threadId == id)
            return ThreadSlots[i];
    return nullptr;
}

const char* ExitReasonName(uint32_t reason)
{
    switch (reason)
    {
    case EXIT_FINISHED: return "finished";
    case EXIT_KILLED: return "killed";
    case EXIT_STACK_OVERFLOW: return "stack_overflow";
    case EXIT_BAD_OPCODE: return "bad_opcode";
    case EXIT_BAD_ADDRESS: return "bad_address";
    case EXIT_BUDGET: return "instruction_budget";
    default: return "none";
    }
}

void ResetThreadTables()
{
    std::memset(ThreadSlots, 0, sizeof ThreadSlots);
    std::memset(StackEntries, 0, sizeof StackEntries);
    rage_scrThread_sm_Threads = ThreadSlots;
    rage_scrThread_sm_Stacks = StackEntries;
    rage_scrThread_sm_cwThreads = 0;
    rage_scrThread_sm_cwStacks = 0;
    rage_scrThread_sm_pActiveThread = nullptr;
}

void FreeThreadObjects()
{
    for (ScriptThread* thread : GameState().objects)
    {
        std::free(thread->stack);
        std::free(thread);
    }
    GameState().objects.clear();
    ResetThreadTables();
}
}

using namespace Game::Internal;

// Empties the slot of a thread that ended or was killed.
extern "C" void Game_ReapThread(ScriptThread* thread)
{
    State& s = GameState();
    uint32_t id = thread->context.threadId;
    if (thread->churn)
    {
        Game::ChurnStatus& churn = s.churn;
        churn.ended++;
        churn.updateCalls += thread->updateCalls;
        churn.updatesRun += thread->updateRuns;
        churn.updatesSkipped += thread->updateSkips;
        const uint32_t done = thread->updateRuns + thread->updateSkips;
        churn.updatesVetoed += thread->updateCalls > done ? thread->updateCalls - done : 0;
        if (thread->context.exitReason == EXIT_FINISHED && thread->updateRuns == Game::ChurnUpdates)
            churn.finished++;
    }
    else
        s.ended.push_back({id, NameOf(thread), 0, ExitReasonName(thread->context.exitReason), s.ticks});
    Game::HostThreadEnded ended = thread->hostEnded;
    void* user = thread->hostUser;
    if (thread->program)
        rage_scrThread_ReleaseStack(thread);
    std::free(thread->stack);
    ThreadReset(thread);
    thread->methods = ScriptThreadMethods;
    if (ended)
        ended(user, id);
}

namespace Game
{
uint32_t AddHostThread(const char* name, HostThreadRun run, void* user, HostThreadEnded ended)
{
    return StartHostThread(name, run, user, ended);
}

bool ThreadAlive(uint32_t threadId)
{
    ScriptThread* thread = FindThread(threadId);
    return thread && thread->context.state != THREAD_STATE_KILLED;
}

void Churn(uint32_t count, uint32_t perTick)
{
    State& s = GameState();
    s.churn.requested += count;
    s.churn.waiting += count;
    s.churnPerTick = std::clamp<uint32_t>(perTick, 1, THREAD_TABLE_CAPACITY);
}

ChurnStatus Churned() { return GameState().churn; }

uint32_t NextThreadId() { return GameState().nextThreadId; }

bool KillThread(uint32_t threadId)
{
    ScriptThread* thread = FindThread(threadId);
    if (!thread || thread->context.state == THREAD_STATE_KILLED)
        return false;
    ThreadKill(thread);
    return true;
}
}

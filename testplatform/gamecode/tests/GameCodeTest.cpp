// Self-check of the simulated game, run in a program that links it the way
// the game program does (so its code is in this module):
//   - every pattern the plug-in searches is in the module exactly once, and
//     the plug-in's displacement steps from it lead to what the game uses;
//   - a pattern left out by the options is not found, and the game runs the
//     same without it;
//   - the game version picks the name offset, the skip flag and the update;
//   - the scripts run: WAIT stops at the right instruction, routines enter and
//     leave through the trapped handlers with the registers a tracer reads,
//     busy scripts cost more, threads end, die and are killed;
//   - the natives start scripts, report the clock and count blocked controls;
//   - the host's threads run inside their updates.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Game.h"
#include "GameLayout.h"
#include "Memory/Memory.h"
#include "Memory/Patterns.h"
#include "hook/Decoder.h"
#include "hook/Trampoline.h"

// The pointer through which the game's update loop calls the update.
extern "C" void* rage_scrThread_sm_pfnUpdate;

namespace
{
using Game::Pattern;

// ---- The module and the scan ----------------------------------------------------

struct Module
{
    const uint8_t* begin;
    const uint8_t* end;
};

Module MainModule()
{
    auto* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    return {base, base + nt->OptionalHeader.SizeOfImage};
}

// Every match, lowest first, with the plug-in's own scan.
std::vector<uintptr_t> Matches(const char* text)
{
    const Module m = MainModule();
    const CompiledPattern pattern = ParsePattern(text);
    std::vector<uintptr_t> found;
    for (const uint8_t* at = m.begin; (at = ScanForPatternSimple(at, m.end, pattern)); at++)
        found.push_back(reinterpret_cast<uintptr_t>(at));
    return found;
}

// ---- Patterns, the steps the plug-in takes from each, and where they must lead ----

struct PatternCase
{
    const char* label;
    Pattern pattern;
    const char* text;
    MemoryHandle (*follow)(MemoryHandle match);
    uintptr_t Game::Addresses::*expected;
};

MemoryHandle Same(MemoryHandle m) { return m; }
MemoryHandle WindowProcedureOf(MemoryHandle m) { return m.Add(0x18); }
MemoryHandle CallTarget(MemoryHandle m) { return m.Add(1).Rip(); }
MemoryHandle Data(MemoryHandle m) { return m.Add(3).Rip(); }
MemoryHandle DataValue(MemoryHandle m) { return m.Add(3).Rip().Deref(); }
MemoryHandle PauseFlag(MemoryHandle m) { return m.Add(1).Rip().Add(0x60).Rip(); }
MemoryHandle WindowGlobal(MemoryHandle m) { return m.Add(1).Rip().Add(0x7C).Rip(); }

const PatternCase PatternCases[] = {
    {"wndproc", Pattern::WndProc, WndProcPattern, WindowProcedureOf, &Game::Addresses::windowProcedure},
    {"update_old", Pattern::Update, ThreadUpdatePatternOld, Same, &Game::Addresses::updateOld},
    {"update_new", Pattern::Update, ThreadUpdatePattern, Same, &Game::Addresses::updateNew},
    {"userpause", Pattern::UserPause, UserPausePattern, PauseFlag, &Game::Addresses::userPauseFlag},
    {"threads", Pattern::Threads, ThreadArrayPattern, DataValue, &Game::Addresses::threadArray},
    {"threadcount", Pattern::ThreadCount, ThreadCountPattern, Data, &Game::Addresses::threadCount},
    {"stacks", Pattern::Stacks, StackArrayPattern, DataValue, &Game::Addresses::stackArray},
    {"stackcount_old", Pattern::StackCount, StackCountPatternOld, Data, &Game::Addresses::stackCount},
    {"stackcount_new", Pattern::StackCount, StackCountPattern, Data, &Game::Addresses::stackCount},
    {"hwnd", Pattern::Hwnd, GameWindowPattern, WindowGlobal, &Game::Addresses::windowGlobal},
    {"runinstr", Pattern::RunInstr, RunInstrCallPattern, CallTarget, &Game::Addresses::runInstr},
    {"enter", Pattern::Enter, EnterHandlerPattern, Same, &Game::Addresses::enterHandler},
    {"leave", Pattern::Leave, LeaveHandlerPattern, Same, &Game::Addresses::leaveHandler},
};

// ---- The game ----------------------------------------------------------------------

Game::Options TestOptions(int version = 90, uint32_t omitted = 0)
{
    Game::Options o;
    o.gameVersion = version;
    o.omitted = omitted;
    o.fixedFrameSeconds = 1.0f / 60;
    return o;
}

void Ticks(int n)
{
    for (int i = 0; i < n; i++)
        Game::Tick();
}

Game::ThreadInfo ThreadNamed(const std::string& name)
{
    for (const Game::ThreadInfo& t : Game::Threads())
        if (t.id && t.name == name)
            return t;
    return {};
}

Game::ThreadInfo ThreadWithId(uint32_t id)
{
    for (const Game::ThreadInfo& t : Game::Threads())
        if (t.id == id)
            return t;
    return {};
}

uint8_t* Object(const Game::ThreadInfo& t) { return reinterpret_cast<uint8_t*>(t.object); }

// The update the game calls for this version, called as the game (and the
// plug-in's detour) calls it.
uint32_t Update(const Game::ThreadInfo& t, uint32_t value = 0)
{
    using UpdateFunction = uint32_t (*)(void*, uint32_t);
    return reinterpret_cast<UpdateFunction>(Game::KnownAddresses().updateActive)(Object(t), value);
}

// The kill method as the plug-in calls it: slot 4 of the object's method table.
void Kill(const Game::ThreadInfo& t)
{
    using Method = void (*)(void*);
    Method* methods = *reinterpret_cast<Method**>(Object(t));
    methods[METHOD_KILL](Object(t));
}

std::vector<uint8_t> Code(const char* script)
{
    uint32_t size = 0;
    const uint8_t* code = Game::ScriptCode(script, &size);
    return code ? std::vector<uint8_t>(code, code + size) : std::vector<uint8_t>();
}

uint64_t CallNative(uint64_t hash, std::vector<uint64_t> arguments = {})
{
    Game::NativeHandler handler = Game::FindNative(hash);
    EXPECT_NE(handler, nullptr) << std::hex << hash;
    return handler ? handler(arguments.data(), uint32_t(arguments.size())) : 0;
}
uint64_t Name(const char* name) { return reinterpret_cast<uintptr_t>(name); }

constexpr uint64_t BlockControls = 0x5F4B6931816E599B;
constexpr uint64_t ScriptExists = 0xFC04745FBE67C19A;
constexpr uint64_t RequestScript = 0x6EB5F71AA68F2E8E;
constexpr uint64_t HasScriptLoaded = 0xE6CC9F3BA0FB9EF1;
constexpr uint64_t StartNewScript = 0xE81651AD79516E48;
constexpr uint64_t ReleaseScript = 0xC90D2DCACD56184C;
constexpr uint64_t FrameCounter = 0xFC8202EFC642E6F2;
constexpr uint64_t FrameSeconds = 0x15C40837039FFAF7;

// The lines of the dump that describe the game's behaviour, not its addresses.
std::string BehaviourLines(const std::string& dump)
{
    std::istringstream in(dump);
    std::string line, kept;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("address ", 0) && line.rfind("bytes ", 0) && line.rfind("game ", 0) &&
            line.rfind("script_time ", 0))
            kept += line + "\n";
    return kept;
}

struct GameTest : testing::Test
{
    void TearDown() override { Game::Shutdown(); }
};

// ---- Patterns ------------------------------------------------------------------------

TEST_F(GameTest, EveryPatternIsFoundOnceAndLeadsWhereTheGameLooks)
{
    Game::Init(TestOptions());
    int window;
    Game::SetWindowHandle(&window, 800, 600);  // any value: the test follows it, it is not a window
    Game::Tick();
    const Game::Addresses addresses = Game::KnownAddresses();
    for (const PatternCase& c : PatternCases)
    {
        SCOPED_TRACE(c.label);
        std::vector<uintptr_t> found = Matches(c.text);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(c.follow(MemoryHandle(found[0])).Address(), addresses.*c.expected);
    }
    // What the globals hold, read as the plug-in reads them.
    EXPECT_EQ(WindowGlobal(MemoryHandle(Matches(GameWindowPattern)[0])).Deref().Address(), uintptr_t(&window));
    EXPECT_EQ(addresses.threadArray, addresses.threadArray ? *reinterpret_cast<uintptr_t*>(addresses.threadArrayGlobal)
                                                           : 0);
    EXPECT_GT(*reinterpret_cast<uint16_t*>(addresses.threadCount), 0);
    EXPECT_GT(*reinterpret_cast<uint16_t*>(addresses.stackCount), 0);
    // The call targets the plug-in follows to reach the flag and the window global.
    EXPECT_EQ(CallTarget(MemoryHandle(Matches(UserPausePattern)[0])).Address(), addresses.timerUpdate);
    EXPECT_EQ(CallTarget(MemoryHandle(Matches(GameWindowPattern)[0])).Address(), addresses.windowGetter);
    EXPECT_EQ(uintptr_t(Game::WindowProcedure()), addresses.windowProcedure);
    // No pattern of the plug-in is left out of the cases above.
    for (const char* text : AllPatterns)
        EXPECT_TRUE(std::any_of(std::begin(PatternCases), std::end(PatternCases),
                                [&](const PatternCase& c) { return std::strcmp(c.text, text) == 0; }))
            << text;
}

// The plug-in hooks these inline: the instructions that its 5-byte jump
// covers must be whole, valid and free of relative operands, so that they can
// run from a trampoline.
TEST_F(GameTest, HookedFunctionsBeginWithMovableInstructions)
{
    Game::Init(TestOptions());
    const Game::Addresses a = Game::KnownAddresses();
    const std::pair<const char*, uintptr_t> targets[] = {
        {"wndproc", a.windowProcedure}, {"update_old", a.updateOld},
        {"update_new", a.updateNew},    {"run_instr", a.runInstr},
    };
    for (auto [name, target] : targets)
    {
        SCOPED_TRACE(name);
        uint32_t covered = 0;
        while (covered < 5)
        {
            DecodedInstruction d;
            uint32_t length = DecodeInstruction(reinterpret_cast<const uint8_t*>(target) + covered, &d);
            EXPECT_EQ(d.flags & (DecodedError | DecodedRelative), 0u);
            EXPECT_FALSE((d.flags & DecodedHasModrm) && d.modrmMod == 0 && d.modrmRm == 5) << "RIP-relative";
            covered += length;
        }
    }
}

TEST_F(GameTest, TheInterpreterCodeIsWritableWithoutAProtectionChangeOrReadOnlyOnRequest)
{
    const uintptr_t traps[] = {Game::KnownAddresses().enterHandler, Game::KnownAddresses().leaveHandler};
    // Writable, read-only on request, and writable again for the next game.
    for (bool readOnly : {false, true, false})
    {
        Game::Options options = TestOptions();
        options.readOnlyInterpreter = readOnly;
        Game::Init(options);
        MEMORY_BASIC_INFORMATION info;
        for (uintptr_t at : traps)
        {
            ASSERT_NE(VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info), 0u);
            if (readOnly)
                EXPECT_EQ(info.Protect, DWORD(PAGE_EXECUTE_READ));
            else
                EXPECT_TRUE(info.Protect == PAGE_EXECUTE_READWRITE || info.Protect == PAGE_EXECUTE_WRITECOPY)
                    << std::hex << info.Protect;
        }
        Ticks(2);  // and the game runs in it
        EXPECT_EQ(ThreadNamed("recursion").report, 36);
    }
}

TEST_F(GameTest, AnOmittedPatternIsNotFoundAndTheGameRunsTheSameWithoutIt)
{
    Game::Init(TestOptions());
    Ticks(40);
    const std::string reference = BehaviourLines(Game::DumpState());

    for (uint32_t p = 0; p < uint32_t(Pattern::Count); p++)
    {
        SCOPED_TRACE(Game::PatternName(Pattern(p)));
        Game::Init(TestOptions(90, 1u << p));
        for (const PatternCase& c : PatternCases)
            EXPECT_EQ(Matches(c.text).size(), c.pattern == Pattern(p) ? 0u : 1u) << c.label;
        Ticks(40);
        EXPECT_EQ(BehaviourLines(Game::DumpState()), reference);
    }
    // The older update form runs its rewritten prologue too.
    Game::Init(TestOptions(80));
    Ticks(40);
    const std::string referenceOld = BehaviourLines(Game::DumpState());
    Game::Init(TestOptions(80, 1u << uint32_t(Pattern::Update)));
    Ticks(40);
    EXPECT_EQ(BehaviourLines(Game::DumpState()), referenceOld);

    Game::Init(TestOptions());
    for (const PatternCase& c : PatternCases)
        EXPECT_EQ(Matches(c.text).size(), 1u) << c.label;
}

// The game accepts every 3-byte form of the sites' first instruction except
// those its header names; forms of each way the code around a site is
// written (the subtraction undone by an addition or given a zero, through a
// register or memory, into rsp, rsi, rdi) run the scripts exactly as the
// game's own form does, with both handler patterns still found once. A
// branch into the ENTER site (an unreached handler) changes nothing either.
TEST_F(GameTest, OtherSiteFormsRunTheSame)
{
    const auto refused = [](bool enter, uint8_t modrm) {
        const uint8_t mod = modrm >> 6, d = (modrm >> 3) & 7, s = modrm & 7;
        if (!(mod == 3 || (mod == 0 && s != 4 && s != 5)))
            return true;  // not 3 bytes long
        const bool memory = mod != 3;
        if (enter)
            return (d == 4 || d == 6 || d == 7) && s == 7;  // rsp, rsi, rdi from r15 or [r15]
        return (d == 4 && (s == 1 || s == 6 || s == 7)) || (memory && s == 1);
    };
    for (bool enter : {true, false})
        for (int modrm = 0; modrm < 256; ++modrm)
            EXPECT_EQ(Game::SiteFormSupported(enter, uint8_t(modrm)), !refused(enter, uint8_t(modrm)))
                << (enter ? "ENTER " : "LEAVE ") << modrm;

    Game::Init(TestOptions());
    Ticks(12);
    const std::string reference = BehaviourLines(Game::DumpState());
    struct Form
    {
        uint8_t enter, leave;
        bool branch;
    };
    const Form forms[] = {
        {0xCA, 0xD1, false},  // sub rcx, r10; sub rdx, r9: undone by an addition
        {0xE1, 0xE0, false},  // sub rsp, r9; sub rsp, r8: from a zeroed register
        {0xFC, 0xEB, false},  // sub rdi, r12 (zeroed); sub rbp, r11 (undone)
        {0x07, 0x3F, false},  // sub rax, [r15]; sub rdi, [r15]: memory, undone
        {0x3E, 0x0E, true},   // sub rdi, [r14] (zero); sub rcx, [r14] (undone)
        {0x20, 0x22, false},  // sub rsp, [r8]; sub rsp, [r10]: memory, zero
        {0x1F, 0x2B, true},   // sub rbx, [r15]; sub rbp, [r11]
    };
    uint8_t* enterSite = reinterpret_cast<uint8_t*>(Game::KnownAddresses().enterHandler);
    uint8_t* leaveSite = reinterpret_cast<uint8_t*>(Game::KnownAddresses().leaveHandler);
    for (const Form& f : forms)
    {
        SCOPED_TRACE(std::to_string(f.enter) + "," + std::to_string(f.leave));
        Game::Options o = TestOptions();
        o.enterModrm = f.enter;
        o.leaveModrm = f.leave;
        o.branchIntoEnter = f.branch;
        Game::Init(o);
        EXPECT_EQ(enterSite[2], f.enter);
        EXPECT_EQ(leaveSite[2], f.leave);
        for (const PatternCase& c : PatternCases)
            EXPECT_EQ(Matches(c.text).size(), 1u) << c.label;
        Ticks(12);
        EXPECT_EQ(BehaviourLines(Game::DumpState()), reference);
    }
    Game::Init(TestOptions());
    EXPECT_EQ(enterSite[2], 0xC4);
    EXPECT_EQ(leaveSite[2], 0xC3);
}

TEST(GameOptions, ArgumentsAreParsed)
{
    struct
    {
        const char* argument;
        bool accepted;
        uint32_t omitted;
        int version;
    } cases[] = {
        {"--omit=wndproc", true, 1u << uint32_t(Pattern::WndProc), 90},
        {"--omit=update,leave", true, (1u << uint32_t(Pattern::Update)) | (1u << uint32_t(Pattern::Leave)), 90},
        {"--omit=stackcount", true, 1u << uint32_t(Pattern::StackCount), 90},
        {"--omit=nothing", false, 0, 90},
        {"--omit=enter,", true, 1u << uint32_t(Pattern::Enter), 90},
        {"--game-version=76", true, 0, 76},
        {"--game-version=7x", false, 0, 90},
        {"--fixed-frame=0.02", true, 0, 90},
        {"--time-scale=0.5", true, 0, 90},
        {"--time-scale=0", false, 0, 90},
        {"--time-scale=fast", false, 0, 90},
        {"--readonly-interpreter", true, 0, 90},
        {"--unhookable-wndproc", true, 0, 90},
        {"--spike", true, 0, 90},
        {"--routine-calls", true, 0, 90},
        {"--many-routine-calls", true, 0, 90},
        {"--stuck-script", true, 0, 90},
        {"--branch-into-enter", true, 0, 90},
        {"--site-modrm=E1,3F", true, 0, 90},
        {"--site-modrm=e1,3f", true, 0, 90},
        {"--site-modrm=E1", false, 0, 90},
        {"--site-modrm=E1,3F,C3", false, 0, 90},
        {"--site-modrm=44,C3", false, 0, 90},  // a displacement: 4 bytes
        {"--site-modrm=C4,01", false, 0, 90},  // sub rax, [r9] at LEAVE
        {"--site-modrm=100,C3", false, 0, 90},
        {"--verbose", false, 0, 90},
    };
    Game::Options forms;
    EXPECT_TRUE(Game::ParseArgument("--site-modrm=E1,3F", &forms));
    EXPECT_EQ(forms.enterModrm, 0xE1);
    EXPECT_EQ(forms.leaveModrm, 0x3F);
    Game::Options branch, many;
    EXPECT_TRUE(Game::ParseArgument("--branch-into-enter", &branch) && branch.branchIntoEnter);
    EXPECT_TRUE(Game::ParseArgument("--many-routine-calls", &many) && many.manyRoutineCallsScript);
    Game::Options spike;
    EXPECT_TRUE(Game::ParseArgument("--spike", &spike) && spike.spikeScript);
    Game::Options calls;
    EXPECT_TRUE(Game::ParseArgument("--routine-calls", &calls) && calls.routineCallsScript);
    Game::Options stuck;
    EXPECT_TRUE(Game::ParseArgument("--stuck-script", &stuck) && stuck.stuckScript);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.argument);
        Game::Options o;
        EXPECT_EQ(Game::ParseArgument(c.argument, &o), c.accepted);
        EXPECT_EQ(o.omitted, c.omitted);
        EXPECT_EQ(o.gameVersion, c.version);
    }
    for (uint32_t p = 0; p < uint32_t(Pattern::Count); p++)
    {
        Game::Options o;
        std::string argument = std::string("--omit=") + Game::PatternName(Pattern(p));
        EXPECT_TRUE(Game::ParseArgument(argument.c_str(), &o));
        EXPECT_EQ(o.omitted, 1u << p);
    }
}

// ---- Game versions -------------------------------------------------------------------

TEST_F(GameTest, TheGameVersionPicksNameOffsetSkipFlagAndUpdate)
{
    struct
    {
        int version;
        size_t nameOffset;
        size_t skipOffset;
        bool newUpdate;
    } cases[] = {
        {70, 0xD0, 0x146, false}, {76, 0xD0, 0x146, false}, {77, 0xD4, 0x146, false},
        {82, 0xD4, 0x146, false}, {83, 0xD4, 0x14E, true},  {90, 0xD4, 0x14E, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.version);
        Game::Init(TestOptions(c.version));
        const Game::Addresses a = Game::KnownAddresses();
        EXPECT_EQ(a.updateActive, c.newUpdate ? a.updateNew : a.updateOld);
        Ticks(3);
        Game::ThreadInfo t = ThreadNamed("nested_calls");
        ASSERT_NE(t.id, 0u);
        EXPECT_STREQ(reinterpret_cast<const char*>(Object(t) + c.nameOffset), "nested_calls");
        EXPECT_EQ(t.updatesRun, 3u);
        Kill(t);
        EXPECT_EQ(Object(t)[c.skipOffset], 1);
        // The update of this version turns the killed thread away.
        Update(t);
        EXPECT_EQ(ThreadWithId(t.id).updatesSkipped, 1u);
        EXPECT_EQ(ThreadWithId(t.id).updatesRun, 3u);
    }
}

// ---- Scripts ----------------------------------------------------------------------------

TEST_F(GameTest, ScriptsRunStopAtTheirWaitAndEnd)
{
    Game::Init(TestOptions());
    std::set<uint32_t> waitInsideStops;
    for (int tick = 1; tick <= 300; tick++)
    {
        Game::Tick();
        for (const Game::ThreadInfo& t : Game::Threads())
        {
            if (!t.id)
                continue;
            SCOPED_TRACE(t.name);
            std::vector<uint8_t> code = Code(t.name.c_str());
            ASSERT_LT(t.ip, code.size());
            EXPECT_EQ(code[t.ip], OP_WAIT);
            if (t.name == "wait_inside")
                waitInsideStops.insert(t.ip);
        }
    }
    // The routine that spans a WAIT stops at it and at the main loop's WAIT in turn.
    EXPECT_EQ(waitInsideStops.size(), 2u);

    for (const char* name : {"nested_calls", "recursion", "wait_inside", "busy_worker", "idle_watcher", "Fake.ASI"})
    {
        SCOPED_TRACE(name);
        Game::ThreadInfo t = ThreadNamed(name);
        ASSERT_NE(t.id, 0u);
        EXPECT_EQ(t.updateCalls, 300u);
        EXPECT_EQ(t.updatesRun, 300u);
        EXPECT_EQ(t.updatesVetoed, 0u);
        EXPECT_GT(t.instructions, 0u);
    }
    EXPECT_EQ(ThreadNamed("recursion").report, 36);  // 8 + 7 + ... + 1, through calls and returns
    // The game's count of routine calls: the main routine once, then per
    // update four (nested_calls) and sum(8) .. sum(0) (recursion).
    EXPECT_EQ(ThreadNamed("nested_calls").routineCalls, 1u + 4 * 300);
    EXPECT_EQ(ThreadNamed("recursion").routineCalls, 1u + 9 * 300);
    EXPECT_EQ(ThreadNamed("idle_watcher").routineCalls, 1u);

    // startup ends in its first update, short_lived after counting 90 updates
    // down; their slots stay, empty.
    EXPECT_EQ(ThreadNamed("startup").id, 0u);
    EXPECT_EQ(ThreadNamed("short_lived").id, 0u);
    const std::string dump = Game::DumpState();
    EXPECT_NE(dump.find("ended id=1 name=\"startup\" reason=finished tick=1\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("name=\"short_lived\" reason=finished tick=91\n"), std::string::npos) << dump;
    size_t empty = 0;
    for (const Game::ThreadInfo& t : Game::Threads())
        empty += t.id == 0;
    EXPECT_EQ(empty, 2u);
}

TEST_F(GameTest, ABusyScriptCostsMoreThanAnIdleOne)
{
    Game::Init(TestOptions());
    Game::Tick();
    // The cheapest of several updates of each: scheduling can only add to it.
    auto cheapest = [](const char* name) {
        LARGE_INTEGER before, after;
        int64_t least = INT64_MAX;
        for (int i = 0; i < 10; i++)
        {
            QueryPerformanceCounter(&before);
            Update(ThreadNamed(name));
            QueryPerformanceCounter(&after);
            least = std::min(least, int64_t(after.QuadPart - before.QuadPart));
        }
        return least;
    };
    const int64_t busy = cheapest("busy_worker");
    const int64_t nested = cheapest("nested_calls");
    const int64_t idle = cheapest("idle_watcher");
    // BURN units per update: 600, 60, 0.
    EXPECT_GT(busy, 4 * nested);
    EXPECT_GT(nested, 4 * idle);
}

TEST_F(GameTest, TheLagSpikeScriptBurnsInOneUpdateOf180)
{
    Game::Options options = TestOptions();
    options.spikeScript = true;
    Game::Init(options);
    std::vector<int64_t> times;
    for (int i = 0; i < 361; i++)
    {
        LARGE_INTEGER before, after;
        QueryPerformanceCounter(&before);
        Update(ThreadNamed("lag_spike"));
        QueryPerformanceCounter(&after);
        times.push_back(after.QuadPart - before.QuadPart);
    }
    // Its first update stops at the WAIT; the 181st and the 361st burn, each
    // far longer than any update that only counts its wait down.
    const int64_t longest = *std::max_element(times.begin(), times.end());
    std::vector<size_t> burning;
    for (size_t i = 0; i < times.size(); i++)
        if (times[i] > longest / 4)
            burning.push_back(i);
    EXPECT_EQ(burning, (std::vector<size_t>{180, 360}));
}

TEST_F(GameTest, TheRoutineCallsScriptCallsAThousandRoutinesAnUpdate)
{
    Game::Options options = TestOptions();
    options.routineCallsScript = true;
    Game::Init(options);
    for (int i = 0; i < 3; i++)
        Game::Tick();
    const Game::ThreadInfo t = ThreadNamed("routine_calls");
    EXPECT_EQ(t.updatesRun, 3u);
    EXPECT_EQ(t.routineCalls, 1u + 3 * 1000);
    EXPECT_EQ(Code("routine_calls")[t.ip], OP_WAIT);
}

// Held for 300 ms, stuck_calls stays in one update calling routines, far past
// the million instructions that end any other script's update, and goes on
// as before afterwards; a hold is refused before its first update and while
// one is under way, and in a game without the script.
TEST_F(GameTest, TheStuckScriptStaysInOneUpdateWhileHeld)
{
    Game::Options options = TestOptions();
    options.stuckScript = true;
    Game::Init(options);
    EXPECT_FALSE(Game::StickScript(300));  // its first update has not run
    Game::Tick();
    const Game::ThreadInfo before = ThreadNamed("stuck_calls");
    ASSERT_TRUE(Game::StickScript(300));
    EXPECT_FALSE(Game::StickScript(300));
    LARGE_INTEGER frequency, begin, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&begin);
    Game::Tick();
    QueryPerformanceCounter(&end);
    const Game::StuckUpdate update = Game::FinishStuckScript();
    const Game::ThreadInfo held = ThreadNamed("stuck_calls");
    EXPECT_TRUE(update.held);
    EXPECT_GE(update.milliseconds, 300u);
    EXPECT_GE(double(end.QuadPart - begin.QuadPart) / double(frequency.QuadPart), 0.3);
    EXPECT_EQ(held.updatesRun, before.updatesRun + 1);
    EXPECT_EQ(update.calls, held.routineCalls - before.routineCalls);
    EXPECT_GT(held.instructions - before.instructions, uint64_t(VM_INSTRUCTION_BUDGET));
    EXPECT_EQ(held.state, 0u);
    EXPECT_EQ(Code("stuck_calls")[held.ip], OP_WAIT);
    Game::Tick();
    const Game::ThreadInfo after = ThreadNamed("stuck_calls");
    EXPECT_EQ(after.routineCalls, held.routineCalls);
    EXPECT_EQ(after.updatesRun, held.updatesRun + 1);
    EXPECT_FALSE(Game::FinishStuckScript().held);

    Game::Shutdown();
    Game::Init(TestOptions());
    Game::Tick();
    EXPECT_FALSE(Game::StickScript(300));
}

TEST_F(GameTest, ADeepRecursionOverflowsASmallStack)
{
    Game::Init(TestOptions());
    Game::Tick();
    CallNative(RequestScript, {Name("deep_recursion")});
    Ticks(3);
    uint32_t small = uint32_t(CallNative(StartNewScript, {Name("deep_recursion"), 512}));
    uint32_t ample = uint32_t(CallNative(StartNewScript, {Name("deep_recursion"), 0}));
    ASSERT_NE(small, 0u);
    ASSERT_NE(ample, 0u);
    Ticks(2);
    EXPECT_FALSE(Game::ThreadAlive(small));
    EXPECT_NE(Game::DumpState().find("ended id=" + std::to_string(small) + " name=\"deep_recursion\" "
                                     "reason=stack_overflow"),
              std::string::npos);
    EXPECT_EQ(ThreadWithId(ample).report, 300 * 301 / 2);
}

// ---- Routine traps ------------------------------------------------------------------------
//
// Breakpoints on the ENTER and LEAVE handlers, placed and stepped over as a
// routine tracer does: 0xCC at the trap; on a hit the byte is restored and a
// second 0xCC 3 bytes on re-arms the trap once the instruction has run.

struct Trap
{
    uint8_t* at;
    uint8_t first, fourth;
};
struct TrapEvent
{
    bool enter;
    uint32_t threadId;
    uint32_t value;
    uint64_t burnState;  // the context's BURN arithmetic at the event
};
Trap traps[2];
std::vector<TrapEvent> trapEvents;

LONG CALLBACK OnTrap(EXCEPTION_POINTERS* e)
{
    if (e->ExceptionRecord->ExceptionCode != EXCEPTION_BREAKPOINT)
        return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT* c = e->ContextRecord;
    auto* ip = reinterpret_cast<uint8_t*>(c->Rip);
    for (int i = 0; i < 2; i++)
    {
        Trap& t = traps[i];
        if (ip == t.at)
        {
            uint32_t value = i == 0 ? uint32_t(c->Rdi) - uint32_t(c->Rsi) - 5 : 0;
            const auto* context = reinterpret_cast<const uint8_t*>(c->R15);
            trapEvents.push_back({i == 0, *reinterpret_cast<const uint32_t*>(context), value,
                                  *reinterpret_cast<const uint64_t*>(context + CTX_BURN_STATE)});
            t.at[0] = t.first;
            t.at[3] = 0xCC;
            return EXCEPTION_CONTINUE_EXECUTION;
        }
        if (ip == t.at + 3)
        {
            t.at[3] = t.fourth;
            t.at[0] = 0xCC;
            return EXCEPTION_CONTINUE_EXECUTION;
        }
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

struct Traps
{
    void* handler;
    Traps()
    {
        const Game::Addresses a = Game::KnownAddresses();
        traps[0] = {reinterpret_cast<uint8_t*>(a.enterHandler), 0x49, 0x48};
        traps[1] = {reinterpret_cast<uint8_t*>(a.leaveHandler), 0x49, 0x45};
        trapEvents.clear();
        handler = AddVectoredExceptionHandler(1, OnTrap);
        for (Trap& t : traps)
            t.at[0] = 0xCC;  // straight into the code: no protection change
    }
    ~Traps()
    {
        for (Trap& t : traps)
        {
            t.at[0] = t.first;
            t.at[3] = t.fourth;
        }
        RemoveVectoredExceptionHandler(handler);
    }
};

// The offsets at which routines of a script begin (its ENTER instructions).
std::vector<uint32_t> Routines(const char* script, std::initializer_list<uint32_t> callOrder)
{
    std::vector<uint8_t> code = Code(script);
    std::vector<uint32_t> offsets;
    for (uint32_t routine : callOrder)
    {
        // the routine-th ENTER of the code; instructions are walked by size
        static const uint8_t size[OPCODE_COUNT] = {1, 5, 3, 5, 5, 5, 5, 2, 2, 1, 1, 1, 1, 3, 3, 1};
        uint32_t seen = 0;
        for (uint32_t at = 0; at < code.size(); at += size[code[at]])
            if (code[at] == OP_ENTER && seen++ == routine)
                offsets.push_back(at);
    }
    return offsets;
}

TEST_F(GameTest, RoutinesEnterAndLeaveThroughTheTrappedHandlers)
{
    struct
    {
        const char* script;
        const char* order;              // E enter, L leave, in one update
        std::vector<uint32_t> entered;  // the routine of each E
    } cases[] = {
        // outer, middle, inner, inner
        {"nested_calls", "EEELELLL", Routines("nested_calls", {1, 2, 3, 3})},
        // sum(8) .. sum(0)
        {"recursion", "EEEEEEEEELLLLLLLLL", Routines("recursion", {1, 1, 1, 1, 1, 1, 1, 1, 1})},
        {"idle_watcher", "", {}},
    };
    Game::Init(TestOptions());
    Game::Tick();  // every main routine has been entered
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.script);
        Game::ThreadInfo t = ThreadNamed(c.script);
        {
            Traps armed;
            Update(t);
        }
        std::string order;
        std::vector<uint32_t> entered;
        for (const TrapEvent& e : trapEvents)
        {
            EXPECT_EQ(e.threadId, t.id);
            order += e.enter ? 'E' : 'L';
            if (e.enter)
                entered.push_back(e.value);
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(entered, c.entered);
        for (uint32_t routine : entered)
            EXPECT_EQ(Code(c.script)[routine], OP_ENTER);
    }
    // A routine spanning a WAIT: entered in one update, left in the next.
    Game::ThreadInfo t = ThreadNamed("wait_inside");
    std::vector<std::pair<size_t, size_t>> perUpdate;
    for (int i = 0; i < 4; i++)
    {
        Traps armed;
        Update(t);
        size_t enters = std::count_if(trapEvents.begin(), trapEvents.end(), [](auto& e) { return e.enter; });
        perUpdate.push_back({enters, trapEvents.size() - enters});
    }
    std::sort(perUpdate.begin(), perUpdate.end());
    std::vector<std::pair<size_t, size_t>> expected = {{0, 1}, {0, 1}, {1, 0}, {1, 0}};
    EXPECT_EQ(perUpdate, expected);
    // Every trap byte is back as found.
    EXPECT_EQ(Matches(EnterHandlerPattern).size(), 1u);
    EXPECT_EQ(Matches(LeaveHandlerPattern).size(), 1u);
}

// The hitch's work is all inside one call of the routine at LagSpikeRoutine:
// its updates that only count the wait down enter nothing, and the BURN
// arithmetic moves only between that call's ENTER and LEAVE.
TEST_F(GameTest, TheLagSpikeBurnsInsideOneCallOfItsRoutine)
{
    Game::Options options = TestOptions();
    options.spikeScript = true;
    Game::Init(options);
    const Game::ThreadInfo t = ThreadNamed("lag_spike");
    Update(t);  // its main routine entered, the first wait begun
    std::vector<size_t> updatesWithEvents;
    std::vector<TrapEvent> events;
    for (size_t i = 1; i <= 360; i++)
    {
        Traps armed;
        Update(t);
        if (!trapEvents.empty())
            updatesWithEvents.push_back(i);
        events.insert(events.end(), trapEvents.begin(), trapEvents.end());
    }
    EXPECT_EQ(updatesWithEvents, (std::vector<size_t>{180, 360}));
    ASSERT_EQ(events.size(), 4u);
    for (size_t i = 0; i < events.size(); i++)
    {
        EXPECT_EQ(events[i].enter, i % 2 == 0);
        EXPECT_EQ(events[i].threadId, t.id);
    }
    EXPECT_EQ(events[0].value, Game::LagSpikeRoutine);
    EXPECT_EQ(events[2].value, Game::LagSpikeRoutine);
    EXPECT_EQ(Code("lag_spike")[Game::LagSpikeRoutine], OP_ENTER);
    EXPECT_NE(events[0].burnState, events[1].burnState);
    EXPECT_EQ(events[1].burnState, events[2].burnState);  // nothing burnt between the calls
    EXPECT_NE(events[2].burnState, events[3].burnState);
}

// ---- Threads: kill, veto, host threads -------------------------------------------------------

TEST_F(GameTest, AKilledThreadIsSkippedThenReaped)
{
    Game::Init(TestOptions());
    Ticks(5);
    Game::ThreadInfo t = ThreadNamed("Fake.ASI");
    const uint16_t stacksBefore = *reinterpret_cast<uint16_t*>(Game::KnownAddresses().stackCount);
    Kill(t);
    EXPECT_FALSE(Game::ThreadAlive(t.id));
    Game::Tick();
    EXPECT_EQ(ThreadWithId(t.id).id, 0u);
    const Game::ThreadInfo slot = Game::Threads()[t.slot];
    EXPECT_EQ(slot.id, 0u);
    EXPECT_EQ(slot.state, uint32_t(THREAD_STATE_IDLE));
    const std::string dump = Game::DumpState();
    EXPECT_NE(dump.find("ended id=" + std::to_string(t.id) + " name=\"Fake.ASI\" reason=killed tick=6"),
              std::string::npos);
    // Its stack entry is free again (it was the last but one: the count stays).
    const auto* entries = reinterpret_cast<const uint8_t*>(Game::KnownAddresses().stackArray);
    for (uint16_t i = 0; i < *reinterpret_cast<uint16_t*>(Game::KnownAddresses().stackCount); i++)
        EXPECT_NE(*reinterpret_cast<const uintptr_t*>(entries + i * STACK_ENTRY_BYTES), t.object);
    EXPECT_LE(*reinterpret_cast<uint16_t*>(Game::KnownAddresses().stackCount), stacksBefore);
    // Killing an empty slot does nothing.
    auto endedLines = [] {
        const std::string d = Game::DumpState();
        size_t n = 0;
        for (size_t at = 0; (at = d.find("\nended ", at)) != std::string::npos; at++)
            n++;
        return n;
    };
    const size_t ended = endedLines();
    Kill(slot);
    Game::Tick();
    EXPECT_EQ(endedLines(), ended);
}

uint32_t VetoingUpdate(void*, uint32_t) { return 0; }

TEST_F(GameTest, AnUpdateThatReturnsWithoutRunningCountsAsVetoed)
{
    Game::Init(TestOptions());
    Ticks(2);
    void* update = rage_scrThread_sm_pfnUpdate;
    rage_scrThread_sm_pfnUpdate = reinterpret_cast<void*>(&VetoingUpdate);
    Ticks(3);
    rage_scrThread_sm_pfnUpdate = update;
    Game::Tick();
    Game::ThreadInfo t = ThreadNamed("busy_worker");
    EXPECT_EQ(t.updateCalls, 6u);
    EXPECT_EQ(t.updatesRun, 3u);
    EXPECT_EQ(t.updatesVetoed, 3u);
}

// ---- Thread churn -------------------------------------------------------------------

TEST_F(GameTest, ChurnThreadsTakeFreedSlotsAndNewIdsRunTheirUpdatesAndEnd)
{
    Game::Init(TestOptions());
    Ticks(2);  // startup has ended: slot 0 is empty
    const uint32_t firstId = Game::NextThreadId();
    const size_t slots = Game::Threads().size();
    Game::Churn(200, 5);
    std::set<uint32_t> seen;
    for (int tick = 0; tick < 100 && Game::Churned().ended < 200; tick++)
    {
        Game::Tick();
        for (const Game::ThreadInfo& t : Game::Threads())
            if (t.id >= firstId)
            {
                EXPECT_EQ(t.name, "churn");
                seen.insert(t.id);
            }
    }
    const Game::ChurnStatus c = Game::Churned();
    EXPECT_EQ(std::vector<uint64_t>({c.requested, c.waiting, c.started, c.ended, c.finished}),
              std::vector<uint64_t>({200, 0, 200, 200, 200}));
    EXPECT_EQ(c.updateCalls, 200u * Game::ChurnUpdates);
    EXPECT_EQ(c.updatesRun, 200u * Game::ChurnUpdates);
    EXPECT_EQ(c.updatesVetoed + c.updatesSkipped, 0u);
    // Ids count on; slots are taken again: 5 a tick living 4 ticks fill slot
    // 0 and 19 new ones, and no more.
    EXPECT_EQ(c.firstId, firstId);
    EXPECT_EQ(c.lastId, firstId + 199);
    EXPECT_EQ(Game::NextThreadId(), firstId + 200);
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(c.peakRunning, 5u * Game::ChurnUpdates);
    EXPECT_EQ(Game::Threads().size(), slots + 5 * Game::ChurnUpdates - 1);
    EXPECT_EQ(c.noRoomTicks, 0u);
    // Counted, not listed.
    const std::string dump = Game::DumpState();
    EXPECT_EQ(dump.find("name=\"churn\" stack="), std::string::npos) << dump;  // started
    EXPECT_EQ(dump.find("name=\"churn\" reason="), std::string::npos) << dump;  // ended
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "churn requested=200 waiting=0 started=200 running=0 ended=200 finished=200 calls=800 runs=800 "
                  "vetoed=0 skipped=0 peak_running=20 no_room_ticks=0 first_id=%u last_id=%u next_id=%u\n",
                  firstId, firstId + 199, firstId + 200);
    EXPECT_NE(dump.find(expected), std::string::npos) << dump;
}

TEST_F(GameTest, ChurnWaitsForRoomInAFullTableAndCountsVetoedUpdates)
{
    Game::Init(TestOptions());
    Ticks(2);
    Game::Churn(100, 64);
    Game::Tick();
    // Seven game threads and 57 churn threads fill both tables.
    EXPECT_EQ(Game::Threads().size(), 64u);
    EXPECT_EQ(Game::Churned().started, 57u);
    EXPECT_EQ(Game::Churned().noRoomTicks, 1u);
    void* update = rage_scrThread_sm_pfnUpdate;
    rage_scrThread_sm_pfnUpdate = reinterpret_cast<void*>(&VetoingUpdate);
    Ticks(2);
    rage_scrThread_sm_pfnUpdate = update;
    for (int tick = 0; tick < 20 && Game::Churned().ended < 100; tick++)
        Game::Tick();
    const Game::ChurnStatus c = Game::Churned();
    EXPECT_EQ(c.ended, 100u);
    EXPECT_EQ(c.finished, 100u);  // a vetoed update only puts the end off
    EXPECT_EQ(c.updatesVetoed, 57u * 2);
    EXPECT_EQ(c.updatesRun, 100u * Game::ChurnUpdates);
    EXPECT_EQ(c.updateCalls, c.updatesRun + c.updatesVetoed);
    EXPECT_GT(c.noRoomTicks, 3u);
}

struct HostScript
{
    int runs = 0;
    uint32_t id = 0;
    uint32_t endedId = 0;
    uint32_t started = 0;  // a thread this script started from inside its update
    bool startFromUpdate = false;
    int killOwnThreadAt = 0;  // kill its own thread from inside its update at this run
};

void HostRun(void* user)
{
    auto* h = static_cast<HostScript*>(user);
    h->runs++;
    // Runs inside the thread's update: the game has counted it already.
    EXPECT_EQ(ThreadWithId(h->id).updatesRun, uint32_t(h->runs));
    if (h->startFromUpdate && !h->started && CallNative(HasScriptLoaded, {Name("on_demand")}))
        h->started = uint32_t(CallNative(StartNewScript, {Name("on_demand"), 300}));
    if (h->runs == h->killOwnThreadAt)
        Kill(ThreadWithId(h->id));
}
void HostEnded(void* user, uint32_t id) { static_cast<HostScript*>(user)->endedId = id; }

TEST_F(GameTest, HostThreadsRunInsideTheirUpdates)
{
    Game::Init(TestOptions());
    Game::Tick();
    HostScript control, plugin;
    control.id = Game::AddHostThread("control_thread", HostRun, &control, HostEnded);
    plugin.id = Game::AddHostThread("Brackwater.asi", HostRun, &plugin, HostEnded);
    plugin.startFromUpdate = true;
    ASSERT_NE(control.id, 0u);
    EXPECT_EQ(ThreadWithId(control.id).name, "control_thread");
    EXPECT_EQ(ThreadWithId(plugin.id).name, "Brackwater.asi");
    EXPECT_TRUE(ThreadWithId(plugin.id).host);
    // startup's slot is taken again: by the first of them
    EXPECT_EQ(ThreadWithId(control.id).slot, 0u);

    CallNative(RequestScript, {Name("on_demand")});
    Ticks(10);
    EXPECT_EQ(control.runs, 10);
    EXPECT_EQ(plugin.runs, 10);
    ASSERT_NE(plugin.started, 0u);
    EXPECT_GT(ThreadWithId(plugin.started).updatesRun, 0u);

    Kill(ThreadWithId(plugin.id));
    Ticks(2);
    EXPECT_EQ(plugin.runs, 10);
    EXPECT_EQ(plugin.endedId, plugin.id);
    EXPECT_FALSE(Game::ThreadAlive(plugin.id));
    EXPECT_EQ(control.runs, 12);

    // A host thread killed from inside its own update ends with that update.
    HostScript self;
    self.id = Game::AddHostThread("Self.asi", HostRun, &self, HostEnded);
    self.killOwnThreadAt = 2;
    Ticks(4);
    EXPECT_EQ(self.runs, 2);
    EXPECT_EQ(self.endedId, self.id);
}

// ---- Natives ------------------------------------------------------------------------------------

TEST_F(GameTest, ANewScriptIsLoadedStartedWithItsStackAndReleased)
{
    Game::Init(TestOptions());
    Game::Tick();
    EXPECT_EQ(CallNative(ScriptExists, {Name("on_demand")}), 1u);
    EXPECT_EQ(CallNative(ScriptExists, {Name("ON_DEMAND")}), 1u);
    EXPECT_EQ(CallNative(ScriptExists, {Name("no_such_script")}), 0u);
    EXPECT_EQ(CallNative(StartNewScript, {Name("on_demand"), 700}), 0u);  // not loaded

    CallNative(RequestScript, {Name("on_demand")});
    int waited = 0;
    while (!CallNative(HasScriptLoaded, {Name("on_demand")}))
    {
        Game::Tick();
        waited++;
    }
    EXPECT_EQ(waited, 3);
    uint32_t sized = uint32_t(CallNative(StartNewScript, {Name("on_demand"), 700}));
    uint32_t defaulted = uint32_t(CallNative(StartNewScript, {Name("on_demand"), 0}));
    CallNative(ReleaseScript, {Name("on_demand")});
    EXPECT_EQ(CallNative(HasScriptLoaded, {Name("on_demand")}), 0u);
    ASSERT_NE(sized, 0u);
    ASSERT_NE(defaulted, 0u);
    Ticks(2);
    EXPECT_EQ(ThreadWithId(sized).name, "on_demand");
    EXPECT_EQ(ThreadWithId(sized).updatesRun, 2u);
    const std::string dump = Game::DumpState();
    EXPECT_NE(dump.find("name=\"on_demand\" stack=700 by=native"), std::string::npos) << dump;
    EXPECT_NE(dump.find("name=\"on_demand\" stack=256 by=native"), std::string::npos) << dump;
    // The plug-in's read: the first stack entry whose owner is the thread.
    const auto* entries = reinterpret_cast<const uint8_t*>(Game::KnownAddresses().stackArray);
    bool found = false;
    for (uint16_t i = 0; i < *reinterpret_cast<uint16_t*>(Game::KnownAddresses().stackCount) && !found; i++)
        if (*reinterpret_cast<const uintptr_t*>(entries + i * STACK_ENTRY_BYTES) == ThreadWithId(sized).object)
        {
            found = true;
            EXPECT_EQ(*reinterpret_cast<const uint32_t*>(entries + i * STACK_ENTRY_BYTES + 8), 700u);
        }
    EXPECT_TRUE(found);
}

std::vector<uint64_t> registered;
void Register(uint64_t hash, Game::NativeHandler handler)
{
    registered.push_back(hash);
    EXPECT_EQ(handler, Game::FindNative(hash));
}

TEST(GameNatives, AllEightAreHandedToTheHost)
{
    registered.clear();
    Game::RegisterNatives(Register);
    std::sort(registered.begin(), registered.end());
    std::vector<uint64_t> expected = {BlockControls, ScriptExists,   RequestScript, HasScriptLoaded,
                                      StartNewScript, ReleaseScript, FrameCounter,  FrameSeconds};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(registered, expected);
}

TEST_F(GameTest, TheClockStandsStillWhileTheUserPauseFlagIsSet)
{
    Game::Init(TestOptions());
    Ticks(10);
    auto frames = [] { return int32_t(uint32_t(CallNative(FrameCounter))); };
    auto seconds = [] {
        uint32_t bits = uint32_t(CallNative(FrameSeconds));
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    };
    EXPECT_EQ(frames(), 10);
    EXPECT_FLOAT_EQ(seconds(), 1.0f / 60);

    auto* flag = reinterpret_cast<uint8_t*>(Game::KnownAddresses().userPauseFlag);
    *flag = 1;
    const uint32_t runs = ThreadNamed("nested_calls").updatesRun;
    Ticks(5);
    EXPECT_TRUE(Game::UserPaused());
    EXPECT_EQ(frames(), 10);
    EXPECT_FLOAT_EQ(seconds(), 1.0f / 60);
    EXPECT_EQ(ThreadNamed("nested_calls").updatesRun, runs + 5);  // the scripts keep running

    *flag = 0;
    Ticks(5);
    EXPECT_EQ(frames(), 15);
    EXPECT_EQ(Game::TickCount(), 20u);
}

TEST_F(GameTest, TheTimeScaleStretchesEveryFrame)
{
    Game::Options o = TestOptions();
    o.timeScale = 0.5f;
    Game::Init(o);
    Ticks(12);
    uint32_t bits = uint32_t(CallNative(FrameSeconds));
    float seconds;
    std::memcpy(&seconds, &bits, 4);
    EXPECT_FLOAT_EQ(seconds, 0.5f / 60);
    std::string dump = Game::DumpState();
    EXPECT_NE(dump.find("frames=12 frame_seconds=0.008333 elapsed=0.100000 "), std::string::npos) << dump;
    EXPECT_NE(dump.find(" time_scale=0.5 max_step=0.1\n"), std::string::npos) << dump;
}

TEST_F(GameTest, BlockedControlsAreCountedOncePerFrame)
{
    Game::Init(TestOptions());
    Game::Tick();
    CallNative(BlockControls, {0});
    CallNative(BlockControls, {0});
    Game::Tick();
    Game::Tick();
    CallNative(BlockControls, {0});
    EXPECT_EQ(Game::ControlsBlockedFrames(), 2u);
}

// ---- Window and dump ----------------------------------------------------------------------------

// Also when it begins with the jrcxz that no trampoline can take (taken with a
// null window, not taken with another): the same procedure, refused by the
// plug-in's trampoline builder.
TEST_F(GameTest, TheWindowProcedureHandsMessagesOn)
{
    for (bool unhookable : {false, true})
    {
        SCOPED_TRACE(unhookable ? "unhookable" : "hookable");
        Game::Options options = TestOptions();
        options.unhookableWndProc = unhookable;
        Game::Init(options);
        using WindowProcedure = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);
        auto procedure = reinterpret_cast<WindowProcedure>(Game::WindowProcedure());
        const uint64_t before = Game::WindowMessages();
        EXPECT_EQ(procedure(nullptr, WM_NULL, 0, 0), 0);
        EXPECT_EQ(procedure(reinterpret_cast<HWND>(0x1234), WM_NULL, 0, 0), 0);
        EXPECT_EQ(Game::WindowMessages(), before + 2);

        alignas(16) static uint8_t slot[64];
        TrampolineJob job{};
        job.target = Game::WindowProcedure();
        job.detour = Game::WindowProcedure();
        job.trampoline = slot;
        EXPECT_EQ(BuildTrampoline(&job), !unhookable);
    }
}

TEST_F(GameTest, TheDumpNamesWhatThePluginLocates)
{
    Game::Init(TestOptions(76, 1u << uint32_t(Pattern::Hwnd)));
    Ticks(2);
    const std::string dump = Game::DumpState();
    char expected[128];
    std::snprintf(expected, sizeof expected, "address name=user_pause value=0x%llX\n",
                  static_cast<unsigned long long>(Game::KnownAddresses().userPauseFlag));
    EXPECT_NE(dump.find(expected), std::string::npos);
    EXPECT_NE(dump.find("game version=76 update=old name_offset=0xD0 skip_offset=0x146 omitted=hwnd "
                        "interpreter=writable\n"),
              std::string::npos);
    EXPECT_NE(dump.find("bytes name=enter value=492BC448\nbytes name=leave value=492BC345\n"), std::string::npos);
    // A script's landmarks: recursion's main routine, sum, and its one WAIT.
    std::vector<uint32_t> routines, waits;
    Game::ScriptLandmarks("recursion", &routines, &waits);
    ASSERT_EQ(routines.size(), 2u);
    ASSERT_EQ(waits.size(), 1u);
    std::snprintf(expected, sizeof expected, "script name=\"recursion\" routines=0x0,0x%X waits=0x%X\n", routines[1],
                  waits[0]);
    EXPECT_NE(dump.find(expected), std::string::npos) << dump;
    EXPECT_NE(dump.find("bytes name=update_new value=48895C240848897424105748"), std::string::npos);
    EXPECT_NE(dump.find("clock ticks=2 frames=2 "), std::string::npos);
    EXPECT_NE(dump.find(" name=\"Fake.ASI\" state=0 "), std::string::npos);
    EXPECT_NE(dump.find("started id=1 name=\"startup\" stack=128 by=game tick=0\n"), std::string::npos);
}
}

// The plug-in's locators and thread reads against the simulated game, in one
// program under Wine: the game's code (gamecode) is linked into this
// executable, as into the game's, so the plug-in's own start-up functions
// (Lib/fwTimer, Lib/scrThread, Memory/Hwnd) search this module; what they
// find and what the plug-in then reads of the threads is compared with the
// game's own state dump (Game::DumpState), for each game version whose
// thresholds matter (70/71 stack count, 76/77 name offset, 82/83 update).
//
// The script host is this program: getGameVersion answers the version the
// game was set up with.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Game.h"
#include "Lib/fwTimer.h"
#include "Lib/scrThread.h"
#include "Memory/Hwnd.h"
#include "Memory/Memory.h"
#include "Memory/Patterns.h"
#include "log/Log.h"
#include "support/InertScriptHost.h"

namespace
{
// ---- The game's state dump, parsed -------------------------------------------------

using Fields = std::map<std::string, std::string>;

// Records of one type, each as its key=value fields ("name" unquoted).
std::vector<Fields> Records(const std::string& dump, const std::string& type)
{
    std::vector<Fields> records;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);)
    {
        if (line.compare(0, type.size() + 1, type + " ") != 0)
            continue;
        Fields fields;
        size_t at = type.size() + 1;
        while (at < line.size())
        {
            size_t equals = line.find('=', at);
            std::string key = line.substr(at, equals - at);
            size_t end = line[equals + 1] == '"' ? line.find('"', equals + 2) + 1 : line.find(' ', equals);
            if (end == std::string::npos)
                end = line.size();
            std::string value = line.substr(equals + 1, end - equals - 1);
            if (value.size() >= 2 && value.front() == '"')
                value = value.substr(1, value.size() - 2);
            fields[key] = value;
            at = end + 1;
        }
        records.push_back(fields);
    }
    return records;
}

uintptr_t Number(const std::string& text) { return uintptr_t(std::stoull(text, nullptr, 0)); }

uintptr_t DumpedAddress(const std::string& dump, const std::string& name)
{
    for (const Fields& f : Records(dump, "address"))
        if (f.at("name") == name)
            return Number(f.at("value"));
    ADD_FAILURE() << "no address " << name << " in the dump";
    return 0;
}

// ---- The game, set up for one version ------------------------------------------------

HWND MakeWindow()
{
    static HWND window;
    if (window)
        return window;
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = reinterpret_cast<WNDPROC>(Game::WindowProcedure());
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"PluginReadsTestWindow";
    RegisterClassW(&windowClass);
    // Not shown: the locator only reads its handle and rectangle.
    window = CreateWindowExW(0, windowClass.lpszClassName, L"plug-in reads", WS_POPUP, 0, 0, 640, 480, nullptr,
                             nullptr, windowClass.hInstance, nullptr);
    return window;
}

std::string ReadLog()
{
    std::ifstream file(LogFileName, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What the plug-in's process attach and start-up do, here: the scan range is
// this module; the globals start null; the three locators run in their order.
void RunLocators()
{
    HMODULE self = GetModuleHandleW(nullptr);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(self);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(reinterpret_cast<const uint8_t*>(self) + dos->e_lfanew);
    GameProcess.moduleBase = reinterpret_cast<uintptr_t>(self);
    GameProcess.moduleEnd = GameProcess.moduleBase + nt->OptionalHeader.SizeOfImage;
    LocatedGlobals.userPauseFlag = nullptr;
    LocatedGlobals.scriptThreadTable = {};
    LocatedGlobals.scriptStackTable = {};
    GameProcess.window = nullptr;
    GameProcess.windowHalfWidth = 0;
    CloseLog();
    OpenLog();
    LocateUserPauseFlag();
    LocateScriptTables();
    LocateGameWindow();
}

// The game set up for a version and run for a few ticks (the first script
// ends in its first update, leaving slot 0 empty), with the host's threads.
void StartGame(int version, uint32_t omitted = 0)
{
    InertGameVersion = version;
    Game::Options options;
    options.gameVersion = version;
    options.omitted = omitted;
    Game::Init(options);
    Game::SetWindowHandle(MakeWindow());
    Game::AddHostThread("control_thread", nullptr, nullptr);
    Game::AddHostThread("Brackwater.asi", nullptr, nullptr);
    for (int i = 0; i < 5; i++)
        Game::Tick();
    RunLocators();
}

uint32_t Bit(Game::Pattern pattern) { return 1u << uint32_t(pattern); }

struct PluginReads : testing::TestWithParam<int>
{
    void SetUp() override { StartGame(GetParam()); }
    void TearDown() override { Game::Shutdown(); }
};

// ---- Located globals -------------------------------------------------------------

TEST_P(PluginReads, LocatedGlobalsAreTheGamesOwn)
{
    const std::string dump = Game::DumpState();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(LocatedGlobals.userPauseFlag), DumpedAddress(dump, "user_pause"));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(LocatedGlobals.scriptThreadTable.threads),
              Game::KnownAddresses().threadArrayGlobal);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(LocatedGlobals.scriptThreadTable.Array()),
              DumpedAddress(dump, "thread_array"));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(LocatedGlobals.scriptThreadTable.count), DumpedAddress(dump, "thread_count"));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(LocatedGlobals.scriptStackTable.entries),
              Game::KnownAddresses().stackArrayGlobal);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(LocatedGlobals.scriptStackTable.Array()), DumpedAddress(dump, "stack_array"));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(LocatedGlobals.scriptStackTable.count), DumpedAddress(dump, "stack_count"));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(GameProcess.window), Number(Records(dump, "window").at(0).at("hwnd")));
    EXPECT_EQ(GameProcess.windowHalfWidth, 320.0f);

    EXPECT_EQ(ReadLog(), "[fwTimer] Found rage::fwTimer::sm_bUserPause\r\n"
                         "[scrThread] Found rage::scrThread::sm_Threads\r\n"
                         "[scrThread] Found rage::scrThread::_sm_cwThreads\r\n"
                         "[scrThread] Found rage::scrThread::sm_Stacks\r\n"
                         "[scrThread] Found rage::scrThread::_sm_cwStacks\r\n"
                         "[Hwnd] Found hWnd\r\n");
}

// The pause flag the plug-in writes is the one the game's clock reads.
TEST_P(PluginReads, UserPauseFlagHoldsTheGamesClock)
{
    ASSERT_NE(LocatedGlobals.userPauseFlag, nullptr);
    const uint32_t frames = Game::FrameCount();
    *LocatedGlobals.userPauseFlag = 1;
    Game::Tick();
    Game::Tick();
    EXPECT_TRUE(Game::UserPaused());
    EXPECT_EQ(Game::FrameCount(), frames);
    *LocatedGlobals.userPauseFlag = 0;
    Game::Tick();
    EXPECT_EQ(Game::FrameCount(), frames + 1);
}

// ---- Thread reads ---------------------------------------------------------------

TEST_P(PluginReads, EnumerationIdsAndNamesMatchTheTable)
{
    std::vector<std::pair<uint32_t, std::string>> read;
    ForEachThread([&](rage::scrThread* thread) { read.emplace_back(ThreadId(thread), ScriptName(thread)); });

    std::vector<std::pair<uint32_t, std::string>> dumped;
    for (const Fields& f : Records(Game::DumpState(), "thread"))
        dumped.emplace_back(uint32_t(Number(f.at("id"))), f.at("name"));
    EXPECT_EQ(read, dumped);
    // The walk saw the game's scripts and the host's threads, and slot 0 empty.
    ASSERT_GE(read.size(), 10u);
    EXPECT_EQ(read[0], std::make_pair(0u, std::string()));
    EXPECT_EQ(read[1].second, "nested_calls");
    EXPECT_EQ(read[read.size() - 1].second, "Brackwater.asi");
}

TEST_P(PluginReads, InstructionPointersMatchTheGames)
{
    for (const Game::ThreadInfo& info : Game::Threads())
        EXPECT_EQ(InstructionPointer(reinterpret_cast<rage::scrThread*>(info.object)), info.ip) << info.name;
}

TEST_P(PluginReads, StackSizesComeFromTheFirstEntryAndHostThreadsHaveNone)
{
    std::map<uint32_t, uint32_t> dumped;  // thread id -> stack of the dump (0: none)
    for (const Fields& f : Records(Game::DumpState(), "thread"))
        dumped[uint32_t(Number(f.at("id")))] = uint32_t(Number(f.at("stack")));

    int withStack = 0, without = 0;
    ForEachThread([&](rage::scrThread* thread) {
        const uint32_t id = ThreadId(thread);
        if (id == 0)
            return;
        uint32_t size = 0;
        const bool known = StackSizeOf(thread, &size);
        const std::string name = ScriptName(thread);
        if (name == "control_thread" || name == "Brackwater.asi")
        {
            EXPECT_FALSE(known) << name;
            without++;
        }
        else
        {
            EXPECT_TRUE(known) << name;
            EXPECT_EQ(size, dumped[id]) << name;
            withStack++;
        }
    });
    EXPECT_GE(withStack, 6);
    EXPECT_EQ(without, 2);

    // A later entry naming the same thread does not count: the first one does.
    rage::scrThread* thread = FindThreadById(uint32_t(Number(Records(Game::DumpState(), "thread").at(1).at("id"))));
    ASSERT_NE(thread, nullptr);
    uint32_t first = 0;
    ASSERT_TRUE(StackSizeOf(thread, &first));
    uint16_t& count = *LocatedGlobals.scriptStackTable.count;
    const uint16_t saved = count;
    rage::scrStackEntry& extra = LocatedGlobals.scriptStackTable.Array()[count];
    const rage::scrStackEntry before = extra;
    extra.ownerThread = thread;
    extra.stackSize = first + 1000;
    count++;
    uint32_t size = 0;
    EXPECT_TRUE(StackSizeOf(thread, &size));
    EXPECT_EQ(size, first);
    extra = before;
    count = saved;
}

TEST_P(PluginReads, KillByIdEndsThatThreadOnly)
{
    uint32_t id = 0;
    ForEachThread([&](rage::scrThread* thread) {
        if (ScriptName(thread) == "idle_watcher")
            id = ThreadId(thread);
    });
    ASSERT_NE(id, 0u);
    const size_t endedBefore = Records(Game::DumpState(), "ended").size();

    rage::scrThread* thread = FindThreadById(id);
    ASSERT_NE(thread, nullptr);
    KillThread(thread);
    Game::Tick();

    const std::vector<Fields> ended = Records(Game::DumpState(), "ended");
    ASSERT_EQ(ended.size(), endedBefore + 1);
    EXPECT_EQ(ended.back().at("id"), std::to_string(id));
    EXPECT_EQ(ended.back().at("reason"), "killed");
    EXPECT_FALSE(Game::ThreadAlive(id));
    // Reaped: its id is gone from the table.
    EXPECT_EQ(FindThreadById(id), nullptr);
}

TEST_P(PluginReads, AVanishedIdFindsNothingAndKillsNothing)
{
    // "startup" (id 1) ended in its first update; its slot is empty.
    const std::string dump = Game::DumpState();
    ASSERT_EQ(Records(dump, "ended").at(0).at("name"), "startup");
    const uint32_t vanished = uint32_t(Number(Records(dump, "ended").at(0).at("id")));
    EXPECT_EQ(FindThreadById(vanished), nullptr);
    if (rage::scrThread* thread = FindThreadById(vanished))
        KillThread(thread);
    Game::Tick();
    EXPECT_EQ(Records(Game::DumpState(), "ended").size(), Records(dump, "ended").size());
}

INSTANTIATE_TEST_SUITE_P(Versions, PluginReads, testing::Values(70, 71, 76, 77, 82, 83),
                         [](const testing::TestParamInfo<int>& info) { return "v" + std::to_string(info.param); });

// ---- A game without one pattern ------------------------------------------------------

struct MissingCase
{
    const char* label;
    Game::Pattern pattern;
    int version;
    const char* text;          // the pattern the scanner reports
    const char* missingFound;  // the "Found" line that is not written
    bool (*isNull)();          // the global left null
};

const MissingCase missingCases[] = {
    {"userpause", Game::Pattern::UserPause, 83, UserPausePattern, "[fwTimer] Found rage::fwTimer::sm_bUserPause",
     [] { return LocatedGlobals.userPauseFlag == nullptr; }},
    {"threads", Game::Pattern::Threads, 83, ThreadArrayPattern, "[scrThread] Found rage::scrThread::sm_Threads",
     [] {
         const ThreadTable& t = LocatedGlobals.scriptThreadTable;
         return t.threads == nullptr && t.count != nullptr;
     }},
    {"threadcount", Game::Pattern::ThreadCount, 83, ThreadCountPattern,
     "[scrThread] Found rage::scrThread::_sm_cwThreads",
     [] {
         const ThreadTable& t = LocatedGlobals.scriptThreadTable;
         return t.count == nullptr && t.threads != nullptr;
     }},
    {"stacks", Game::Pattern::Stacks, 83, StackArrayPattern, "[scrThread] Found rage::scrThread::sm_Stacks",
     [] { return LocatedGlobals.scriptStackTable.entries == nullptr; }},
    {"stackcount_v70", Game::Pattern::StackCount, 70, StackCountPatternOld,
     "[scrThread] Found rage::scrThread::_sm_cwStacks",
     [] { return LocatedGlobals.scriptStackTable.count == nullptr; }},
    {"stackcount_v71", Game::Pattern::StackCount, 71, StackCountPattern,
     "[scrThread] Found rage::scrThread::_sm_cwStacks",
     [] { return LocatedGlobals.scriptStackTable.count == nullptr; }},
    {"hwnd", Game::Pattern::Hwnd, 83, GameWindowPattern, "[Hwnd] Found hWnd",
     [] { return GameProcess.window == nullptr && GameProcess.windowHalfWidth == 0.0f; }},
};

struct MissingPattern : testing::TestWithParam<MissingCase>
{
    void TearDown() override { Game::Shutdown(); }
};

TEST_P(MissingPattern, ScannerLineInPlaceOfTheFoundLineAndANullGlobal)
{
    const MissingCase& c = GetParam();
    StartGame(c.version, Bit(c.pattern));
    EXPECT_TRUE(c.isNull());

    const std::string log = ReadLog();
    const std::string scannerLine = std::string("[Memory] Couldn't find pattern \"") + c.text + "\"\r\n";
    EXPECT_NE(log.find(scannerLine), std::string::npos) << log;
    EXPECT_EQ(log.find(c.missingFound), std::string::npos) << log;
    // Every other search still found its global: six lines in all.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;

    // Whatever is missing, the reads do not fail: an unlocated thread table
    // is an empty one, an unlocated stack table gives no sizes.
    size_t threads = 0, sizes = 0;
    ForEachThread([&](rage::scrThread* thread) {
        threads++;
        uint32_t size;
        sizes += StackSizeOf(thread, &size) ? 1 : 0;
    });
    const bool tableFound = LocatedGlobals.scriptThreadTable.threads && LocatedGlobals.scriptThreadTable.count;
    const bool stacksFound = LocatedGlobals.scriptStackTable.entries && LocatedGlobals.scriptStackTable.count;
    EXPECT_EQ(threads == 0, !tableFound);
    EXPECT_EQ(sizes == 0, !(tableFound && stacksFound));
    // The game runs on.
    const uint64_t ticks = Game::TickCount();
    Game::Tick();
    EXPECT_EQ(Game::TickCount(), ticks + 1);
}

INSTANTIATE_TEST_SUITE_P(Patterns, MissingPattern, testing::ValuesIn(missingCases),
                         [](const testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.label); });
}

// The log goes into a directory of this run's own.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    wchar_t directory[MAX_PATH];
    GetTempPathW(MAX_PATH, directory);
    std::wstring work = std::wstring(directory) + L"plugin_reads_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(work.c_str(), nullptr);
    SetCurrentDirectoryW(work.c_str());
    int result = RUN_ALL_TESTS();
    CloseLog();
    DeleteFileW((work + L"\\" + L"brackwaterlog.txt").c_str());
    SetCurrentDirectoryW(directory);
    RemoveDirectoryW(work.c_str());
    return result;
}

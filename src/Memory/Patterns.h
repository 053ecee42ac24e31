// Every byte pattern by which the plug-in finds the game's code and data, and
// what the plug-in reads differently from one game version to another, in one
// place. What each match leads to is said where it is used.
#pragma once

#include <climits>
#include <cstddef>

// Main: the 24-byte function right before the game's window procedure.
inline constexpr const char* WndProcPattern = "48 83 EC 28 33 D2 B1 01 E8 ? ? ? ? 83 F8 01 0F 97 C0 48 83 C4 28 C3";
// Main: the start of rage::scrThread::Update, in its newer and older form
// (ThreadUpdatePatterns below says which versions have which).
inline constexpr const char* ThreadUpdatePattern =
    "48 89 5C 24 08 48 89 74 24 10 57 48 83 EC 20 80 B9 4E 01 00 00 00 8B FA";
inline constexpr const char* ThreadUpdatePatternOld = "48 89 5C 24 08 48 89 74 24 10 57 48 83 EC 20 80 B9 46 01 00 00 00";

// Lib/fwTimer: a call to the function that reads rage::fwTimer::sm_bUserPause.
inline constexpr const char* UserPausePattern = "E8 ? ? ? ? F3 0F 10 44 24 4C 66 41 C7 46 18 01 00";

// Lib/scrThread: RIP-relative operands naming the thread and stack tables.
inline constexpr const char* ThreadArrayPattern = "48 8B 05 ? ? ? ? 8B CB 48 8B 0C C8 83 79 10 02";
inline constexpr const char* ThreadCountPattern = "66 3B 2D ? ? ? ? 8B F5 8B FD 73 46";
inline constexpr const char* StackArrayPattern = "48 8B 1D ? ? ? ? 48 C7 C1 FF FF FF FF 4B 8D 3C 40 66 45 03 C7";
// The stack count's operand, newer and older form (StackCountPatterns).
inline constexpr const char* StackCountPattern = "66 89 3D ? ? ? ? 85 DB 7E 36 49 8B FD";
inline constexpr const char* StackCountPatternOld = "66 89 35 ? ? ? ? 85 FF";

// Memory/ScriptRoutineTracer: the call of rage::scrThread::_RunInstr, and the
// first bytes of its ENTER and LEAVE handlers.
inline constexpr const char* RunInstrCallPattern = "E8 ? ? ? ? 48 85 FF 48 89 1D";
inline constexpr const char* EnterHandlerPattern = "49 2B ? 48 C1 F8 03 48 3B C1";
inline constexpr const char* LeaveHandlerPattern = "49 2B ? 45 85 C9 74 11";

// Memory/Hwnd: a call to the function that reads the game window's handle.
inline constexpr const char* GameWindowPattern = "E8 ? ? ? ? 45 8D 46 2F";

inline constexpr const char* AllPatterns[] = {
    WndProcPattern,      ThreadUpdatePattern, ThreadUpdatePatternOld, UserPausePattern,    ThreadArrayPattern,
    ThreadCountPattern,  StackArrayPattern,   StackCountPattern,      StackCountPatternOld, RunInstrCallPattern,
    EnterHandlerPattern, LeaveHandlerPattern, GameWindowPattern,
};

// --- Game versions ------------------------------------------------------------------

// A value that changed with the game's versions (getGameVersion): each row
// holds from its first version up to the next row's.
template <typename Value>
struct VersionRow
{
    int   firstVersion;
    Value value;
};

// The first row's first version: every version, also one the script host
// does not know (-1), has a value.
inline constexpr int AnyVersion = INT_MIN;

// The value of the last row whose first version is at or below `version`.
template <typename Value, size_t Rows>
constexpr Value ForGameVersion(const VersionRow<Value> (&rows)[Rows], int version)
{
    size_t row = 0;
    while (row + 1 < Rows && rows[row + 1].firstVersion <= version)
        row++;
    return rows[row].value;
}

// True when the rows begin at AnyVersion and their first versions rise, as
// ForGameVersion reads them.
template <typename Value, size_t Rows>
constexpr bool VersionRowsRise(const VersionRow<Value> (&rows)[Rows])
{
    for (size_t row = 1; row < Rows; row++)
        if (rows[row].firstVersion <= rows[row - 1].firstVersion)
            return false;
    return rows[0].firstVersion == AnyVersion;
}

// Main: the form of rage::scrThread::Update that the version's code has.
inline constexpr VersionRow<const char*> ThreadUpdatePatterns[] = {
    {AnyVersion, ThreadUpdatePatternOld},
    {83, ThreadUpdatePattern},
};
// Lib/scrThread: the form of the stack count's operand.
inline constexpr VersionRow<const char*> StackCountPatterns[] = {
    {AnyVersion, StackCountPatternOld},
    {71, StackCountPattern},
};
// Lib/scrThread: where rage::scrThread::scriptName sits, in bytes from the
// start of the thread object.
inline constexpr VersionRow<size_t> ScriptNameOffsets[] = {
    {AnyVersion, 0xD0},
    {77, 0xD4},
};
static_assert(VersionRowsRise(ThreadUpdatePatterns) && VersionRowsRise(StackCountPatterns) &&
                  VersionRowsRise(ScriptNameOffsets),
              "ForGameVersion takes the last row at or below a version: the rows must rise from AnyVersion");

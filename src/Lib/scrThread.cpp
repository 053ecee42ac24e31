// The script thread and stack tables. See scrThread.h.
#include "Lib/scrThread.h"

#include <cstring>

#include "Memory/Memory.h"
#include "Memory/Patterns.h"
#include "log/Log.h"
#include "platform/ScriptHost.h"

// Fills LocatedGlobals with the addresses of the game's thread and stack tables and the script
// name's offset, then reads threads through them. Lookups walk the live tables at each call and
// cache nothing, so a returned thread pointer is only as lasting as the game's object. Until the
// tables are located, FindThreadById gives null and StackSizeOf gives false. The field readers and
// KillThread take a thread pointer as it is, so callers must pass a non-null one.
static_assert(LocatedGameGlobals{}.scriptNameOffset == ForGameVersion(ScriptNameOffsets, INT_MAX),
              "until the start-up has asked the script host, names are read where the newest version has them");

// Each pattern holds a RIP-relative operand whose displacement starts 3 bytes
// into the match (a REX or 66 prefix, then a one-byte opcode and ModR/M).
void LocateScriptTables()
{
    const int gameVersion = ScriptHost::getGameVersion();
    LocatedGlobals.scriptNameOffset = ForGameVersion(ScriptNameOffsets, gameVersion);
    // The searches don't depend on each other: a miss leaves that pointer null, and Located() then
    // makes the whole table read as empty.
    if (MemoryHandle match = FindPattern(ThreadArrayPattern))
    {
        LocatedGlobals.scriptThreadTable.threads = match.Add(3).Rip().As<rage::scrThread**>();
        LogLine("scrThread", "Found rage::scrThread::sm_Threads");
    }
    if (MemoryHandle match = FindPattern(ThreadCountPattern))
    {
        LocatedGlobals.scriptThreadTable.count = match.Add(3).Rip().As<uint16_t>();
        LogLine("scrThread", "Found rage::scrThread::_sm_cwThreads");
    }
    if (MemoryHandle match = FindPattern(StackArrayPattern))
    {
        LocatedGlobals.scriptStackTable.entries = match.Add(3).Rip().As<rage::scrStackEntry*>();
        LogLine("scrThread", "Found rage::scrThread::sm_Stacks");
    }
    // Unlike the other three, this pattern is chosen by game version.
    if (MemoryHandle match = FindPattern(ForGameVersion(StackCountPatterns, gameVersion)))
    {
        LocatedGlobals.scriptStackTable.count = match.Add(3).Rip().As<uint16_t>();
        LogLine("scrThread", "Found rage::scrThread::_sm_cwStacks");
    }
}

static const uint8_t* Bytes(const rage::scrThread* thread) { return reinterpret_cast<const uint8_t*>(thread); }

uint32_t InstructionPointer(const rage::scrThread* thread)
{
    uint32_t ip;
    std::memcpy(&ip, Bytes(thread) + InstructionPointerOffset, 4);
    return ip;
}

void CopyScriptName(const rage::scrThread* thread, char (&name)[ScriptNameCapacity + 1])
{
    const char* field = reinterpret_cast<const char*>(Bytes(thread) + LocatedGlobals.scriptNameOffset);
    // A field with no NUL in its 64 bytes gives length 64, and the terminator then lands in
    // name[64], the buffer's extra byte.
    size_t length = strnlen(field, ScriptNameCapacity);
    std::memcpy(name, field, length);
    name[length] = '\0';
}

std::string ScriptName(const rage::scrThread* thread)
{
    char name[ScriptNameCapacity + 1];
    CopyScriptName(thread, name);
    return name;
}

rage::scrThread* FindThreadById(uint32_t id)
{
    rage::scrThread* found = nullptr;
    ForEachThread([&](rage::scrThread* thread) {
        // ForEachThread can't be stopped early, so !found keeps the first match while the
        // remaining slots are passed over. An id of 0 would match an object that runs no script.
        if (!found && thread && ThreadId(thread) == id)  // an empty slot may be null
            found = thread;
    });
    return found;
}

bool StackSizeOf(const rage::scrThread* thread, uint32_t* size)
{
    if (!LocatedGlobals.scriptStackTable.Located())
        return false;
    for (uint32_t i = 0; i < *LocatedGlobals.scriptStackTable.count; i++)
    {
        // Fetched again at each step because the game may replace the array during the walk.
        const rage::scrStackEntry* entries = LocatedGlobals.scriptStackTable.Array();
        if (!entries)
            return false;
        if (entries[i].ownerThread == thread)
        {
            *size = entries[i].stackSize;
            return true;
        }
    }
    // *size is left unwritten on every false return.
    return false;
}

void KillThread(rage::scrThread* thread)
{
    using KillMethod = void (*)(rage::scrThread*);
    // The object's first 8 bytes point to its method table; slot 4 is at 4 * 8 = 0x20.
    KillMethod* methods = *reinterpret_cast<KillMethod**>(thread);
    methods[KillMethodSlot](thread);
}

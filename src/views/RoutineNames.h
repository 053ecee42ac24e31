// RoutineNames: the names a script developer gives a script's routines, read
// from a plain text file of theirs, `brackwater-names/<script name>.txt` in the
// game's working directory (beside the log).
//
// The file, UTF-8 (a byte-order mark is skipped), LF or CR LF line ends:
//
//     # main.txt: names of the script "main"
//     0x1A2B  main_loop
//     1a40    update_blips      # after a space, '#' starts a comment
//
// One routine a line: its offset in hexadecimal as the Record View shows it
// ("0x" optional, any case, leading zeros allowed, at most 0xFFFFFFFF), then
// blanks (spaces or tabs), then its name: the rest of the line, trimmed, cut
// at RoutineNameMaxCharacters characters. A '#' that begins a line or follows a
// blank starts a comment to the line's end ("a#b" is a name); blank and
// comment lines are skipped. A line that does not parse, or names an offset
// named before, is skipped and reported; the first RoutineNamesReportedLines
// reports of a file go to the log with the file and line number, then one line
// counts the rest. A file over RoutineNamesFileMaxBytes, or in UTF-16, is
// refused with a log line and gives no names.
//
// A script's name (Latin-1, as the game keeps it) becomes part of a path only
// when it is a safe file name on Windows (IsSafeScriptFileName); any other
// script has no names file.
//
// Lookups: a routine's key is the offset where it begins, named when a line
// names exactly that offset. A WAIT call's key is an offset inside a routine:
// it reads "<routine>+0x<distance>" from the named routine with the greatest
// offset not above it ("+0x0" too when it is that routine's own offset: the
// text always says "a place in this routine").
//
// Log lines are tagged RoutineNames. Everything here runs on the thread that
// owns the RoutineNamesCache (the Record View's: the render thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"

inline constexpr const char* RoutineNamesFolder = "brackwater-names";
// A longer name is cut (at a character's boundary) and reported.
inline constexpr size_t RoutineNameMaxCharacters = 64;
// A larger file is refused unread: names for a script fit in far less.
inline constexpr size_t RoutineNamesFileMaxBytes = size_t(4) << 20;
// Reports of one file that are logged line by line; the rest are counted.
inline constexpr size_t RoutineNamesReportedLines = 3;
// The game keeps a script's name in 64 bytes: a longer one is not a script's.
inline constexpr size_t ScriptFileNameMaxBytes = 64;
// Files are looked at again at most this often while the Record View is open.
inline constexpr uint64_t RoutineNamesCheckIntervalMs = 1000;
// Files looked at by one RefreshRoutineNames: a round over every script's file
// is spread over frames (under Wine a look costs about 30 us, 1.5 ms for 50
// scripts at once).
inline constexpr size_t RoutineNamesLooksPerRefresh = 4;

// --- A file's contents --------------------------------------------------------

struct RoutineName
{
    uint32_t    offset;
    std::string name;   // UTF-8, 1 to RoutineNameMaxCharacters characters
};

// One script's names, ascending by offset, each offset once.
struct RoutineNameTable
{
    std::vector<RoutineName> routines;
};

// A line skipped or changed, with its 1-based number and what was wrong.
struct RoutineNamesProblem
{
    size_t      line;
    std::string what;
};

// Parses a file's bytes. Never fails: what does not parse is left out and
// described in `problems` (in line order), the rest is in the table.
RoutineNameTable ParseRoutineNames(std::string_view text, std::vector<RoutineNamesProblem>* problems);

// The name of the routine that begins at the key; null when no line names it.
const std::string* RoutineNameAt(const RoutineNameTable& table, uint32_t key);

// A WAIT key's name, "<routine>+0x<distance>" (upper-case hexadecimal); empty
// when no named routine begins at or below the key.
std::string WaitKeyName(const RoutineNameTable& table, uint32_t key);

// A key as a row shows it: the name with the key beside it, "main_loop
// (0x1A2B)" or for a WAIT key "main_loop+0x1C (0x1A47)"; the key alone,
// "0x1A2B", when it has no name (or there is no table).
std::string NamedKeyText(const RoutineNameTable* table, uint32_t key, bool waitKey);

// --- Script names and paths -----------------------------------------------------

// True when the script's name can be a file name on Windows as it is: 1 to
// ScriptFileNameMaxBytes bytes; no path separator ('/' or '\\'), none of
// < > : " | ? * and no control character; not ending in a dot or a space (so
// neither "." nor ".."); and not a device name (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0-9, LPT0-9 and COM/LPT with a superscript 1, 2 or 3), in any
// case, alone or before an extension.
bool IsSafeScriptFileName(std::string_view scriptName);

// "brackwater-names/<script name>.txt" in UTF-8, or empty when the script's
// name is not a safe file name.
std::string RoutineNamesPath(std::string_view scriptName);

// --- Reading files --------------------------------------------------------------

enum class RoutineNamesRead
{
    Read,      // the table holds the file's names (perhaps none)
    Missing,   // no file at the path: nothing logged
    Refused,   // too large, UTF-16, or unreadable: logged, no names
};

// Reads and parses one file; logs its problems (and a line saying how many
// names it read).
RoutineNamesRead ReadRoutineNamesFile(const std::string& path, RoutineNameTable* table);

// --- The cache --------------------------------------------------------------------

// The names of the scripts of the last recording. LoadRoutineNames reads every
// file when a recording stops; RefreshRoutineNames, called once a frame while
// the Record View is open, goes round the files' stamps, a round begun at most
// once per RoutineNamesCheckIntervalMs and RoutineNamesLooksPerRefresh files a
// call, and reads again a file that changed, appeared or went away (and with
// it its names). A file that was refused is read again only when it changes.
struct RoutineNamesCache
{
    struct Script
    {
        std::string         scriptName;
        std::string         path;             // empty: not a safe file name, never looked at
        bool                present = false;  // a file was there at the last look
        Platform::FileStamp stamp;            // its stamp then, read before its bytes
        RoutineNameTable    table;
    };
    std::vector<Script> scripts;    // one per distinct script name, by name
    uint64_t roundStartMs = 0;      // when the last round of looks began
    size_t   nextLook = 0;          // the script looked at next; scripts.size(): the round is over
    uint32_t generation = 0;        // moves whenever any table changes
};

// The recording's scripts (names may repeat), each file read now.
void LoadRoutineNames(RoutineNamesCache& cache, const std::vector<std::string>& scriptNames, uint64_t nowMs);

// True when a table changed (the caller builds its texts again).
bool RefreshRoutineNames(RoutineNamesCache& cache, uint64_t nowMs);

// The script's names; null when the cache does not know the script. An empty
// table when it has no file.
const RoutineNameTable* RoutineNamesOf(const RoutineNamesCache& cache, std::string_view scriptName);

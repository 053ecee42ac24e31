// RoutineNames: names files parsed, looked up, read and kept. See RoutineNames.h.
#include "views/RoutineNames.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "log/Log.h"
#include "platform/Utf8.h"

namespace
{
// The carriage return counts as a blank, so that files with Windows line ends lose it when a line
// is trimmed.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The result is a view into the caller's text, so it lives no longer than that text does.
std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The line without its comment: from a '#' that begins it or follows a blank.
std::string_view WithoutComment(std::string_view line)
{
    // A '#' inside a word stays part of the name: "1A2 Door#2" is kept whole, while "1A2 Door #2"
    // ends after "Door ".
    for (size_t i = 0; i < line.size(); i++)
        if (line[i] == '#' && (i == 0 || IsBlank(line[i - 1])))
            return line.substr(0, i);
    return line;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

enum class Offset { Parsed, NotHex, TooLarge };

// Reads a hex offset with or without its 0x. `*offset` is written only when the result is Parsed.
Offset ParseOffset(std::string_view token, uint32_t* offset)
{
    // A bare "0x" keeps its prefix and then fails on the 'x', so it is NotHex rather than zero.
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X'))
        token.remove_prefix(2);
    if (token.empty())
        return Offset::NotHex;
    uint64_t value = 0;
    bool tooLarge = false;
    for (char c : token)
    {
        int digit = HexDigit(c);
        // The loop runs through the whole token even once it is too large, so a bad digit anywhere
        // makes it NotHex, whatever came before.
        if (digit < 0)
            return Offset::NotHex;
        value = value << 4 | uint64_t(digit);
        // The flag has to stick, because the mask below drops the high digits: "1000000000" passes
        // the limit at its ninth digit, and after the tenth the masked value is back to 0. Leading
        // zeros do no harm, however many there are.
        tooLarge |= value > 0xFFFFFFFF;
        value &= 0xFFFFFFFFF;  // keeps the shift defined however long the token
    }
    if (tooLarge)
        return Offset::TooLarge;
    *offset = uint32_t(value);
    return Offset::Parsed;
}

// Length of the UTF-8 sequence at text[i], 0 when it is not a valid one.
size_t Utf8SequenceAt(std::string_view text, size_t i)
{
    uint32_t point;
    return Utf8::DecodeAt(reinterpret_cast<const unsigned char*>(text.data()), text.size(), i, &point);
}

// Digits come out lowest first and are then appended in reverse; the do-while gives "0x0" for
// zero, and eight places hold any 32-bit value.
std::string Hex(uint32_t value)
{
    static const char digits[] = "0123456789ABCDEF";
    char text[8];
    size_t n = 0;
    do
    {
        text[n++] = digits[value & 0xF];
        value >>= 4;
    } while (value);
    std::string out = "0x";
    while (n)
        out += text[--n];
    return out;
}

// A script's name for the log: printable ASCII as it is, other bytes \xNN.
std::string Printable(std::string_view name)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name)
    {
        // The backslash is escaped as well, so that a \xNN in the log can only stand for a byte of
        // the name.
        if (c >= 0x20 && c < 0x7F && c != '\\')
            out += char(c);
        else
            out += std::string("\\x") + digits[c >> 4] + digits[c & 0xF];
    }
    return out;
}

// Only a to z are folded; bytes above 0x7F must match exactly, and the C locale plays no part.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
    {
        char x = a[i] >= 'a' && a[i] <= 'z' ? char(a[i] - 32) : a[i];
        char y = b[i] >= 'a' && b[i] <= 'z' ? char(b[i] - 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// Windows' reserved device names. Its file system also ignores trailing
// spaces before the extension ("NUL .txt" is NUL), so those are dropped first.
bool IsDeviceName(std::string_view name)
{
    // Everything from the first dot on is dropped, so "nul.tar.txt" is tested as "nul"; without a
    // dot the whole name is.
    name = name.substr(0, name.find('.'));
    while (!name.empty() && name.back() == ' ')
        name.remove_suffix(1);
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (EqualIgnoringAsciiCase(name, device))
            return true;
    if (name.size() != 4 || !(EqualIgnoringAsciiCase(name.substr(0, 3), "COM") ||
                              EqualIgnoringAsciiCase(name.substr(0, 3), "LPT")))
        return false;
    unsigned char last = name[3];
    // A digit, or a superscript one, two or three in Latin-1.
    return (last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
}
}

// --- A file's contents --------------------------------------------------------

RoutineNameTable ParseRoutineNames(std::string_view text, std::vector<RoutineNamesProblem>* problems)
{
    // Each line is either added to the table or reported and skipped, so one bad line doesn't cost
    // the rest of the file. Problems are appended to `problems`, which must not be null.
    RoutineNameTable table;
    // The line that first named each offset: the first one wins, and later ones are reported with
    // its number.
    std::unordered_map<uint32_t, size_t> namedOnLine;
    // A UTF-8 byte order mark would otherwise stick to the first line's offset and make it NotHex.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    size_t lineNumber = 0;
    while (!text.empty())
    {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before blank and comment lines are skipped, so that reported numbers match those
        // an editor shows.
        lineNumber++;
        auto report = [&](std::string what) { problems->push_back({lineNumber, std::move(what)}); };

        line = Trimmed(WithoutComment(line));
        if (line.empty())
            continue;
        size_t blank = 0;
        while (blank < line.size() && !IsBlank(line[blank]))
            blank++;
        uint32_t offset = 0;
        Offset parsed = ParseOffset(line.substr(0, blank), &offset);
        if (parsed == Offset::NotHex)
        {
            report("not a hex offset and a name; skipped");
            continue;
        }
        if (parsed == Offset::TooLarge)
        {
            report("offset above 0xFFFFFFFF; skipped");
            continue;
        }
        std::string_view name = Trimmed(line.substr(blank));
        if (name.empty())
        {
            report("an offset without a name; skipped");
            continue;
        }
        // `cut` is the byte where the first character past the limit begins; it stays at the
        // name's size while the name fits. The walk goes on beyond it, so a long name is still
        // checked to its end.
        size_t characters = 0, cut = name.size();
        bool valid = true, control = false;
        for (size_t i = 0; i < name.size();)
        {
            size_t length = uint8_t(name[i]) < 0x80 ? 1 : Utf8SequenceAt(name, i);
            if (length == 0)
            {
                valid = false;
                break;
            }
            // A tab within the name is allowed, as it is one of the blanks.
            control |= (uint8_t(name[i]) < 0x20 && name[i] != '\t') || name[i] == 0x7F;
            if (characters++ == RoutineNameMaxCharacters && cut == name.size())
                cut = i;
            i += length;
        }
        if (!valid)
        {
            report("the name is not UTF-8 text; skipped");
            continue;
        }
        if (control)
        {
            report("the name holds a control character; skipped");
            continue;
        }
        // Done only after the name has passed its checks, so a line skipped for a bad name doesn't
        // claim its offset and a later good line can still name it.
        auto [first, added] = namedOnLine.try_emplace(offset, lineNumber);
        if (!added)
        {
            report("offset " + Hex(offset) + " already named on line " + std::to_string(first->second) +
                   "; skipped");
            continue;
        }
        if (cut < name.size())
        {
            // The cut falls between characters, never inside a UTF-8 sequence; trimming again
            // removes a blank that it may have left at the end.
            name = Trimmed(name.substr(0, cut));
            report("name longer than " + std::to_string(RoutineNameMaxCharacters) + " characters; cut");
        }
        table.routines.push_back({offset, std::string(name)});
    }
    // Both lookups below are binary searches and need this order. Offsets are unique by now, so an
    // unstable sort will do.
    std::sort(table.routines.begin(), table.routines.end(),
              [](const RoutineName& a, const RoutineName& b) { return a.offset < b.offset; });
    return table;
}

// Finds an exact offset only. The pointer is into the table and lasts until the table is changed.
const std::string* RoutineNameAt(const RoutineNameTable& table, uint32_t key)
{
    auto at = std::lower_bound(table.routines.begin(), table.routines.end(), key,
                               [](const RoutineName& r, uint32_t k) { return r.offset < k; });
    return at != table.routines.end() && at->offset == key ? &at->name : nullptr;
}

// Names a key by the nearest routine at or below it. With routines at 0x100 and 0x200, key 0x1F4
// finds 0x200 as the first above, steps back to 0x100 and gives "<name>+0xF4". A key equal to an
// offset gives "+0x0", and the last routine takes every key above it.
std::string WaitKeyName(const RoutineNameTable& table, uint32_t key)
{
    auto above = std::upper_bound(table.routines.begin(), table.routines.end(), key,
                                  [](uint32_t k, const RoutineName& r) { return k < r.offset; });
    // No routine starts at or below the key, which includes an empty table.
    if (above == table.routines.begin())
        return {};
    const RoutineName& routine = *(above - 1);
    return routine.name + "+" + Hex(key - routine.offset);
}

// Gives "<name> (0x1A2)", or only the hex key when there is no table or it has no name for the
// key.
std::string NamedKeyText(const RoutineNameTable* table, uint32_t key, bool waitKey)
{
    std::string name;
    if (table && waitKey)
        name = WaitKeyName(*table, key);
    else if (const std::string* routine = table ? RoutineNameAt(*table, key) : nullptr)
        name = *routine;
    return name.empty() ? Hex(key) : name + " (" + Hex(key) + ")";
}

// --- Script names and paths -----------------------------------------------------

bool IsSafeScriptFileName(std::string_view scriptName)
{
    if (scriptName.empty() || scriptName.size() > ScriptFileNameMaxBytes)
        return false;
    // Refusing separators and the colon keeps the path inside the names folder. A zero byte would
    // match strchr's terminator, but the first test has already caught it. Bytes from 0x80 up
    // pass.
    for (unsigned char c : scriptName)
        if (c < 0x20 || c == 0x7F || std::strchr("/\\<>:\"|?*", c))
            return false;
    // This also refuses "." and "..".
    if (scriptName.back() == '.' || scriptName.back() == ' ')
        return false;
    return !IsDeviceName(scriptName);
}

// An empty path means the name was refused; the cache below keeps it as the mark of a script that
// has no file.
std::string RoutineNamesPath(std::string_view scriptName)
{
    if (!IsSafeScriptFileName(scriptName))
        return {};
    std::string path = std::string(RoutineNamesFolder) + "/";
    for (unsigned char c : scriptName)  // Latin-1 to UTF-8
    {
        if (c < 0x80)
            path += char(c);
        else
            path += char(0xC0 | c >> 6), path += char(0x80 | (c & 0x3F));
    }
    return path + ".txt";
}

// --- Reading files --------------------------------------------------------------

RoutineNamesRead ReadRoutineNamesFile(const std::string& path, RoutineNameTable* table)
{
    *table = {};
    std::FILE* file = Platform::OpenFileForReading(path.c_str());
    if (!file)
    {
        // Tells a file that isn't there, which is normal and not logged, from one that is there
        // but can't be opened.
        Platform::FileStamp stamp;
        if (!Platform::ReadFileStamp(path.c_str(), &stamp))
            return RoutineNamesRead::Missing;
        LogLine("RoutineNames", "Couldn't read " + path);
        return RoutineNamesRead::Refused;
    }
    // Read up to one byte past the bound, so that a file growing meanwhile is
    // still refused rather than read in part.
    std::string bytes;
    char chunk[64 * 1024];
    size_t got;
    // Whole chunks are appended, so `bytes` may pass the bound by up to one chunk before the loop
    // ends; memory stays limited however large the file is.
    while (bytes.size() <= RoutineNamesFileMaxBytes && (got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        bytes.append(chunk, got);
    // Must be asked before fclose, after which the stream can't be used.
    bool failed = std::ferror(file);
    std::fclose(file);
    if (bytes.size() > RoutineNamesFileMaxBytes)
    {
        LogLine("RoutineNames", path + " is larger than 4 MiB; not read");
        return RoutineNamesRead::Refused;
    }
    if (failed)
    {
        LogLine("RoutineNames", "Couldn't read " + path);
        return RoutineNamesRead::Refused;
    }
    // Either byte order mark of UTF-16 is caught here, giving one clear line in the log in place
    // of a run of skipped ones.
    if (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF")
    {
        LogLine("RoutineNames", path + " is UTF-16 text; save it as UTF-8. Not read");
        return RoutineNamesRead::Refused;
    }

    std::vector<RoutineNamesProblem> problems;
    *table = ParseRoutineNames(bytes, &problems);
    // Limits what a file of the wrong kind can put in the log; the rest are only counted.
    for (size_t i = 0; i < problems.size() && i < RoutineNamesReportedLines; i++)
        LogLine("RoutineNames", path + " line " + std::to_string(problems[i].line) + ": " + problems[i].what);
    if (problems.size() > RoutineNamesReportedLines)
        LogLine("RoutineNames", path + ": " + std::to_string(problems.size() - RoutineNamesReportedLines) +
                                    " more lines skipped or cut");
    LogLine("RoutineNames", "Read " + std::to_string(table->routines.size()) + " routine names from " + path);
    return RoutineNamesRead::Read;
}

// --- The cache --------------------------------------------------------------------

namespace
{
// Reads the script's file as it is now: its stamp first, then its bytes, so
// that a change while it is read shows at the next look.
void ReadScript(RoutineNamesCache::Script& script)
{
    // Emptied first, so that a script whose file has gone loses its old names.
    script.table = {};
    script.present = Platform::ReadFileStamp(script.path.c_str(), &script.stamp);
    // The outcome isn't needed: a refused file leaves the table empty, and since its stamp is
    // kept, it is not read or logged again until that stamp changes.
    if (script.present)
        ReadRoutineNamesFile(script.path, &script.table);
}
}

void LoadRoutineNames(RoutineNamesCache& cache, const std::vector<std::string>& scriptNames, uint64_t nowMs)
{
    std::vector<std::string> names = scriptNames;
    // RoutineNamesOf searches the scripts by name and relies on this order; duplicates must be
    // adjacent for unique to drop them.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    cache.scripts.clear();
    for (std::string& name : names)
    {
        RoutineNamesCache::Script script;
        script.path = RoutineNamesPath(name);
        if (script.path.empty())
            LogLine("RoutineNames", "The script name \"" + Printable(name) +
                                        "\" is not a safe file name; it has no names file");
        else
            ReadScript(script);
        // Moved only now, since the path and the log line above still use the name.
        script.scriptName = std::move(name);
        cache.scripts.push_back(std::move(script));
    }
    cache.roundStartMs = nowMs;
    // The files were just read, so the round counts as finished and the first refresh waits out
    // the interval.
    cache.nextLook = cache.scripts.size();
    cache.generation++;
}

// Looks at a few files per call, going on where the last call stopped, so that a round over many
// scripts is spread over several calls. `nowMs` must come from the same clock as the one given to
// LoadRoutineNames.
bool RefreshRoutineNames(RoutineNamesCache& cache, uint64_t nowMs)
{
    if (cache.nextLook >= cache.scripts.size())
    {
        // Measured from the round's start, so a round that itself took longer than the interval is
        // followed by the next one at once.
        if (nowMs - cache.roundStartMs < RoutineNamesCheckIntervalMs)
            return false;
        cache.roundStartMs = nowMs;
        cache.nextLook = 0;
    }
    bool changed = false;
    for (size_t looks = 0; cache.nextLook < cache.scripts.size() && looks < RoutineNamesLooksPerRefresh;)
    {
        RoutineNamesCache::Script& script = cache.scripts[cache.nextLook++];
        // Scripts without a path cost no file access and don't count as looks.
        if (script.path.empty())
            continue;
        looks++;
        Platform::FileStamp stamp;
        bool present = Platform::ReadFileStamp(script.path.c_str(), &stamp);
        // Nothing to do when the file is still absent, or present with the same stamp; one that
        // appeared, vanished or changed is read again.
        if (present == script.present && (!present || stamp == script.stamp))
            continue;
        ReadScript(script);
        changed = true;
    }
    // Raised once per call however many files changed, so a holder of derived text can compare one
    // number.
    if (changed)
        cache.generation++;
    return changed;
}

// Null for a script that wasn't loaded; a loaded one without a names file gives an empty table.
// The pointer is into the cache: LoadRoutineNames ends its life, and a refresh may replace the
// names behind it.
const RoutineNameTable* RoutineNamesOf(const RoutineNamesCache& cache, std::string_view scriptName)
{
    auto at = std::lower_bound(cache.scripts.begin(), cache.scripts.end(), scriptName,
                               [](const RoutineNamesCache::Script& s, std::string_view n) { return s.scriptName < n; });
    return at != cache.scripts.end() && at->scriptName == scriptName ? &at->table : nullptr;
}

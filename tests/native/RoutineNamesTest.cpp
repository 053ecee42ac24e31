// Names files: the parser on a table of file contents, the safe-name check on
// a table of script names, the lookups, the reading bounds and their log
// lines, and the cache's reload policy on a fake clock in a temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "log/Log.h"
#include "support/LogFile.h"
#include "support/TempDir.h"
#include "views/RoutineNames.h"

using namespace std::string_literals;

namespace
{
using Routines = std::vector<std::pair<uint32_t, std::string>>;
using Problems = std::vector<std::pair<size_t, std::string>>;

// Flattens a table into plain pairs, which EXPECT_EQ can compare and print whole. The table's own
// order is kept, so a comparison with it also checks the sort by offset.
Routines RoutinesOf(const RoutineNameTable& table)
{
    Routines out;
    for (const RoutineName& r : table.routines)
        out.emplace_back(r.offset, r.name);
    return out;
}

// Binary mode keeps CR LF, NUL and broken UTF-8 bytes exactly as a test gives them. The stream is
// a temporary, closed at the end of its statement, so the bytes are in the file before the next
// read.
void WriteFile(const std::string& path, const std::string& bytes)
{
    // A bare name such as "secret.txt" has an empty parent path, and then there is no folder to
    // create.
    if (std::filesystem::path folder = std::filesystem::path(path).parent_path(); !folder.empty())
        std::filesystem::create_directories(folder);
    std::ofstream(path, std::ios::binary) << bytes;
}

// Rewrites a file and moves its time on by a second, so that its stamp changes
// whatever the file system's time resolution.
void RewriteFile(const std::string& path, const std::string& bytes)
{
    // Taken before the write, which sets a new time of its own. The file must exist already, since
    // last_write_time throws for a missing one.
    auto before = std::filesystem::last_write_time(path);
    WriteFile(path, bytes);
    std::filesystem::last_write_time(path, before + std::chrono::seconds(1));
}

// One character short of the 64-character limit, so that a row can choose what falls on the 64th
// character and what comes after it.
const std::string x63(63, 'x');
}

// Each row is checked for its names and its problems together, so an empty problem list also
// demands that the parser reports nothing for that text.
TEST(RoutineNames, ParsesFileContents)
{
    struct Case
    {
        const char* what;
        std::string text;
        Routines    routines;
        // Line numbers count from 1, and the problems are expected in file order.
        Problems    problems;
    };
    // Some literals are written in pieces because a hex escape takes in every hex digit after it:
    // "\xBF1A2B" would be one escape. The s suffix on the control-character row keeps its NUL,
    // where a plain literal would end. The limit counts characters, not bytes: 63 x's and a
    // two-byte é make 65 bytes but 64 characters, and stay whole. In the " tail" row the cut
    // leaves a blank as the 64th character, and trimming that gives 63.
    const Case cases[] = {
        {"plain lines, sorted by offset", "0x1A40 update_blips\n0x1A2B main_loop\n",
         {{0x1A2B, "main_loop"}, {0x1A40, "update_blips"}}, {}},
        {"0x optional, any case, leading zeros", "1a2b a\n0X00001C00 b\n0xfF c\n",
         {{0xFF, "c"}, {0x1A2B, "a"}, {0x1C00, "b"}}, {}},
        {"byte-order mark, CR LF, tabs, inner blanks kept", "\xEF\xBB\xBF" "1A2B\tmain  loop \t\r\n\r\n",
         {{0x1A2B, "main  loop"}}, {}},
        {"comments and blank lines", "# header\n   # indented\n\n \t \n10 a#b   # a comment\n20 c #\n",
         {{0x10, "a#b"}, {0x20, "c"}}, {}},
        {"last line without a line end", "10 first\n20 last", {{0x10, "first"}, {0x20, "last"}}, {}},
        {"the largest offset", "FFFFFFFF top\n0 bottom\n", {{0, "bottom"}, {0xFFFFFFFF, "top"}}, {}},
        {"UTF-8 names kept", "10 caf\xC3\xA9_\xE2\x82\xAC\n", {{0x10, "caf\xC3\xA9_\xE2\x82\xAC"}}, {}},
        {"not an offset", "main_loop 1A2B\n0xZZ a\n0x b\n1A2B:c\n-10 d\n10 ok\n",
         {{0x10, "ok"}},
         {{1, "not a hex offset and a name; skipped"},
          {2, "not a hex offset and a name; skipped"},
          {3, "not a hex offset and a name; skipped"},
          {4, "not a hex offset and a name; skipped"},
          {5, "not a hex offset and a name; skipped"}}},
        {"offset past 32 bits", "100000000 big\n00000000000000000000010 small\n",
         {{0x10, "small"}}, {{1, "offset above 0xFFFFFFFF; skipped"}}},
        {"an offset alone, or with only a comment", "10\r\n20   # later\n",
         {}, {{1, "an offset without a name; skipped"}, {2, "an offset without a name; skipped"}}},
        {"an offset named twice: the first line stands", "10 a\n0x0010 b\n",
         {{0x10, "a"}}, {{2, "offset 0x10 already named on line 1; skipped"}}},
        {"a name cut at 64 characters", "10 " + x63 + "yz\n",
         {{0x10, x63 + "y"}}, {{1, "name longer than 64 characters; cut"}}},
        {"cut at a character, not inside one", "10 " + x63 + "\xC3\xA9\xC3\xA9\n",
         {{0x10, x63 + "\xC3\xA9"}}, {{1, "name longer than 64 characters; cut"}}},
        {"a cut name trimmed again", "10 " + x63 + " tail\n",
         {{0x10, x63}}, {{1, "name longer than 64 characters; cut"}}},
        {"64 characters are not cut", "10 " + x63 + "\xC3\xA9\n", {{0x10, x63 + "\xC3\xA9"}}, {}},
        {"names that are not UTF-8 text", "10 caf\xE9\n20 \xC0\xAF\n30 a\xED\xA0\x80\n",
         {},
         {{1, "the name is not UTF-8 text; skipped"},
          {2, "the name is not UTF-8 text; skipped"},
          {3, "the name is not UTF-8 text; skipped"}}},
        {"control characters (a lone CR too)", "10 a\x01z\n20 a\rz\n30 a\0z\n40 a\tz\n"s,
         {{0x40, "a\tz"}},
         {{1, "the name holds a control character; skipped"},
          {2, "the name holds a control character; skipped"},
          {3, "the name holds a control character; skipped"}}},
    };
    for (const Case& c : cases)
    {
        std::vector<RoutineNamesProblem> problems;
        RoutineNameTable table = ParseRoutineNames(c.text, &problems);
        Problems found;
        for (const RoutineNamesProblem& p : problems)
            found.emplace_back(p.line, p.what);
        // The row's description goes with each failure, because EXPECT lets the loop run on to the
        // other rows.
        EXPECT_EQ(RoutinesOf(table), c.routines) << c.what;
        EXPECT_EQ(found, c.problems) << c.what;
    }
}

TEST(RoutineNames, ScriptNamesThatAreSafeFileNames)
{
    // These rows lie close to the refused ones. A device name counts only when it is the whole
    // part before the first dot, so "CONSOLE", "con_helper.sc" and "COM10" pass. Leading blanks
    // and inner dots pass too, and 64 characters is the longest length accepted.
    const std::pair<std::string, std::string> safe[] = {
        {"main", "brackwater-names/main.txt"},
        {"blip_controller", "brackwater-names/blip_controller.txt"},
        {" leading space", "brackwater-names/ leading space.txt"},
        {"a..b", "brackwater-names/a..b.txt"},
        {"CONSOLE", "brackwater-names/CONSOLE.txt"},
        {"con_helper.sc", "brackwater-names/con_helper.sc.txt"},
        {"COM10", "brackwater-names/COM10.txt"},
        {"LPTX", "brackwater-names/LPTX.txt"},
        {"R\xE9sum\xE9", "brackwater-names/R\xC3\xA9sum\xC3\xA9.txt"},  // Latin-1 in, UTF-8 out
        {std::string(64, 'n'), "brackwater-names/" + std::string(64, 'n') + ".txt"},
    };
    for (const auto& [name, path] : safe)
    {
        EXPECT_TRUE(IsSafeScriptFileName(name)) << name;
        EXPECT_EQ(RoutineNamesPath(name), path) << name;
    }

    // Separators, the drive colon, wildcards, control characters and a dot or blank at the end are
    // all refused. Device names are refused in any case and with any extension, even with a blank
    // before the dot. The bytes B9, B2 and B3 are the Latin-1 superscripts 1, 2 and 3, which
    // Windows takes as digits in COM and LPT names. Without its s suffix "a\0b" would shrink to
    // "a", a name that passes.
    const std::string unsafe[] = {
        "", ".", "..", "../main", "a/b", "a\\b", "/abs", "C:main",
        "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b",
        "a\0b"s, "a\tb", "a\nb", "a\x1F" "b", "a\x7F" "b",
        "main.", "main ", "main.sc.",
        "CON", "con", "Prn", "aux", "NUL", "nul.txt", "Aux.tar.gz", "NUL .txt", "CONIN$", "conout$",
        "COM0", "COM1", "com9", "LPT1", "lpt9.log", "COM\xB9", "LPT\xB2", "lpt\xB3",
        std::string(65, 'n'),
    };
    for (const std::string& name : unsafe)
    {
        EXPECT_FALSE(IsSafeScriptFileName(name)) << name;
        // A refused name gives an empty path, so callers can tell it from a real one without
        // asking the check themselves.
        EXPECT_EQ(RoutineNamesPath(name), "") << name;
    }
}

// The two lookups differ: RoutineNameAt wants the exact offset of a routine, while WaitKeyName
// takes the nearest named offset at or below the key and adds the distance.
TEST(RoutineNames, RoutineAndWaitKeysLookedUp)
{
    RoutineNameTable table;
    // Filled by hand in ascending order, as the parser leaves a table.
    table.routines = {{0x100, "setup"}, {0x200, "main_loop"}, {0xFFFFFF00, "last"}};
    // Turns the null result for an unnamed offset into text, so that hits and misses compare alike
    // and null is never dereferenced.
    auto nameAt = [&](uint32_t key) {
        const std::string* found = RoutineNameAt(table, key);
        return found ? *found : std::string("(none)");
    };
    const std::pair<uint32_t, std::string> routines[] = {{0x100, "setup"},    {0x200, "main_loop"},
                                                         {0xFFFFFF00, "last"}, {0x0, "(none)"},
                                                         {0x150, "(none)"},    {0x201, "(none)"}};
    for (const auto& [key, name] : routines)
        EXPECT_EQ(nameAt(key), name) << key;
    // The distance is the key less the routine's offset, in hex: 0x1A2B - 0x200 = 0x182B. It has
    // no upper bound here, so a key far behind a routine still takes its name.
    const std::pair<uint32_t, std::string> waits[] = {
        {0x0, ""},                  // below every named routine
        {0xFF, ""},
        {0x100, "setup+0x0"},       // at a routine's own offset
        {0x1FF, "setup+0xFF"},
        {0x200, "main_loop+0x0"},
        {0x1A2B, "main_loop+0x182B"},
        {0xFFFFFFFF, "last+0xFF"},
    };
    for (const auto& [key, name] : waits)
        EXPECT_EQ(WaitKeyName(table, key), name) << key;
    // Each row holds the table, the key, whether it is a wait key, and the text. The flag picks
    // the lookup: 0x21C is no routine's offset and stays bare, but as a wait key it is 0x1C behind
    // main_loop. Without a table, or without a name, the text is the bare key.
    const std::tuple<const RoutineNameTable*, uint32_t, bool, std::string> texts[] = {
        {&table, 0x200, false, "main_loop (0x200)"},
        {&table, 0x21C, false, "0x21C"},
        {&table, 0x21C, true, "main_loop+0x1C (0x21C)"},
        {&table, 0xFF, true, "0xFF"},
        {nullptr, 0x1A2B, false, "0x1A2B"},
        {nullptr, 0x1A2B, true, "0x1A2B"},
    };
    for (const auto& [names, key, waitKey, text] : texts)
        EXPECT_EQ(NamedKeyText(names, key, waitKey), text) << key;
    EXPECT_EQ(WaitKeyName(RoutineNameTable{}, 0x10), "");
    EXPECT_EQ(RoutineNameAt(RoutineNameTable{}, 0x10), nullptr);
}

// The first three problems of a file are logged with its path and line, the
// rest counted; then how many names it gave.
TEST(RoutineNames, ProblemsLoggedWithFileAndLineThenCounted)
{
    TempDir dir;
    OpenLog();
    WriteFile("brackwater-names/main.txt", "10 a\noops\n20\n10 again\n30 b\nworse\n" "ff " + x63 + "yz\n");
    RoutineNameTable table;
    EXPECT_EQ(ReadRoutineNamesFile("brackwater-names/main.txt", &table), RoutineNamesRead::Read);
    WriteFile("brackwater-names/one.txt", "oops\n");
    // Read means that the file could be read, not that it gave names: this one gives none.
    EXPECT_EQ(ReadRoutineNamesFile("brackwater-names/one.txt", &table), RoutineNamesRead::Read);
    // A missing file is an ordinary result and adds no line to the log compared below.
    EXPECT_EQ(ReadRoutineNamesFile("brackwater-names/missing.txt", &table), RoutineNamesRead::Missing);
    EXPECT_EQ(CloseAndReadLog(),
              "[RoutineNames] brackwater-names/main.txt line 2: not a hex offset and a name; skipped\r\n"
              "[RoutineNames] brackwater-names/main.txt line 3: an offset without a name; skipped\r\n"
              "[RoutineNames] brackwater-names/main.txt line 4: offset 0x10 already named on line 1; skipped\r\n"
              "[RoutineNames] brackwater-names/main.txt: 2 more lines skipped or cut\r\n"
              "[RoutineNames] Read 3 routine names from brackwater-names/main.txt\r\n"
              "[RoutineNames] brackwater-names/one.txt line 1: not a hex offset and a name; skipped\r\n"
              "[RoutineNames] Read 0 routine names from brackwater-names/one.txt\r\n");
}

// A file over 4 MiB, or in UTF-16, gives no names and one log line; a file of
// exactly 4 MiB is read.
TEST(RoutineNames, LargeAndUtf16FilesRefused)
{
    TempDir dir;
    OpenLog();
    // The first line takes 5 bytes and the last line end 1, so the comment between them fills the
    // file to exactly the limit.
    std::string fill = "10 a\n" + std::string(RoutineNamesFileMaxBytes - 5 - 1, '#') + "\n";
    ASSERT_EQ(fill.size(), RoutineNamesFileMaxBytes);
    WriteFile("brackwater-names/full.txt", fill);
    WriteFile("brackwater-names/over.txt", fill + "\n");
    // "10 a" and a line end in little-endian UTF-16, behind its byte-order mark. The pieces keep
    // "\0" apart from the digit after it, which would otherwise join the octal escape, and the s
    // suffix keeps the NULs.
    WriteFile("brackwater-names/wide.txt", "\xFF\xFE" "1\0" "0\0" " \0" "a\0" "\n\0"s);
    RoutineNameTable table;
    EXPECT_EQ(ReadRoutineNamesFile("brackwater-names/full.txt", &table), RoutineNamesRead::Read);
    EXPECT_EQ(RoutinesOf(table), (Routines{{0x10, "a"}}));
    EXPECT_EQ(ReadRoutineNamesFile("brackwater-names/over.txt", &table), RoutineNamesRead::Refused);
    // The table still held "a" from full.txt, so a refused read has to empty it and not leave the
    // old names standing.
    EXPECT_TRUE(table.routines.empty());
    EXPECT_EQ(ReadRoutineNamesFile("brackwater-names/wide.txt", &table), RoutineNamesRead::Refused);
    EXPECT_EQ(CloseAndReadLog(),
              "[RoutineNames] Read 1 routine names from brackwater-names/full.txt\r\n"
              "[RoutineNames] brackwater-names/over.txt is larger than 4 MiB; not read\r\n"
              "[RoutineNames] brackwater-names/wide.txt is UTF-16 text; save it as UTF-8. Not read\r\n");
}

// A script whose name is not a safe file name has no names, even where a file
// that its name would reach exists; it is named in the log once per load.
TEST(RoutineNames, UnsafeScriptNamesNeverReachAFile)
{
    TempDir dir;
    OpenLog();
    // This is where "brackwater-names/../secret.txt" would lead. It and CON.txt exist, so that an
    // empty table can only come from the name check and not from a missing file.
    WriteFile("secret.txt", "10 outside\n");
    WriteFile("brackwater-names/CON.txt", "10 device\n");
    WriteFile("brackwater-names/main.txt", "10 inside\n");
    RoutineNamesCache cache;
    LoadRoutineNames(cache, {"../secret", "CON", "main", "main"}, 0);
    // A refused script keeps an entry with an empty table, while a script that was not in the
    // load, such as "other" below, gives null. The assertion stops the test before the next line
    // would dereference null.
    ASSERT_NE(RoutineNamesOf(cache, "../secret"), nullptr);
    EXPECT_TRUE(RoutineNamesOf(cache, "../secret")->routines.empty());
    EXPECT_TRUE(RoutineNamesOf(cache, "CON")->routines.empty());
    EXPECT_EQ(RoutinesOf(*RoutineNamesOf(cache, "main")), (Routines{{0x10, "inside"}}));
    EXPECT_EQ(RoutineNamesOf(cache, "other"), nullptr);
    EXPECT_EQ(cache.scripts.size(), 3u);  // "main" twice is one script
    EXPECT_EQ(CloseAndReadLog(),
              "[RoutineNames] The script name \"../secret\" is not a safe file name; it has no names file\r\n"
              "[RoutineNames] The script name \"CON\" is not a safe file name; it has no names file\r\n"
              "[RoutineNames] Read 1 routine names from brackwater-names/main.txt\r\n");
}

// Files are read at the load, then looked at again at most once per second:
// a change, a new file and a removed one show at the next look, an unchanged
// file is not read again, and a refused one is not logged again.
TEST(RoutineNames, CacheReadsChangesAtMostOncePerSecond)
{
    TempDir dir;
    OpenLog();
    WriteFile("brackwater-names/main.txt", "10 first\n");
    // One byte over the limit: refused and logged at the load, then silent at each later look
    // while it stays unchanged.
    WriteFile("brackwater-names/big.txt", std::string(RoutineNamesFileMaxBytes + 1, '#'));
    RoutineNamesCache cache;
    LoadRoutineNames(cache, {"main", "later", "big"}, 5000);
    // Dereferences the result, so it may only be asked for scripts given to the load.
    auto names = [&](const char* script) { return RoutinesOf(*RoutineNamesOf(cache, script)); };
    EXPECT_EQ(names("main"), (Routines{{0x10, "first"}}));
    EXPECT_EQ(names("later"), Routines{});
    uint32_t generation = cache.generation;

    // This look finds nothing but still restarts the second: the next is due at 7000, not before,
    // which is why 6999 below sees neither change.
    EXPECT_FALSE(RefreshRoutineNames(cache, 6000));  // nothing changed: nothing read
    RewriteFile("brackwater-names/main.txt", "10 second\n");
    WriteFile("brackwater-names/later.txt", "20 new\n");
    EXPECT_FALSE(RefreshRoutineNames(cache, 6999));  // within the second of the last look
    EXPECT_EQ(names("main"), (Routines{{0x10, "first"}}));
    EXPECT_TRUE(RefreshRoutineNames(cache, 7000));
    EXPECT_EQ(names("main"), (Routines{{0x10, "second"}}));
    EXPECT_EQ(names("later"), (Routines{{0x20, "new"}}));
    EXPECT_NE(cache.generation, generation);
    generation = cache.generation;

    std::filesystem::remove("brackwater-names/later.txt");
    EXPECT_FALSE(RefreshRoutineNames(cache, 7500));
    EXPECT_EQ(cache.generation, generation);
    // A removal counts as a change and returns true, though it logs nothing. Only 500 ms had
    // passed at 7500, so the old names stood until this look.
    EXPECT_TRUE(RefreshRoutineNames(cache, 8100));
    EXPECT_EQ(names("later"), Routines{});
    EXPECT_FALSE(RefreshRoutineNames(cache, 9200));

    // The same bytes written again count as a change too (the time moved).
    RewriteFile("brackwater-names/main.txt", "10 second\n");
    EXPECT_TRUE(RefreshRoutineNames(cache, 10300));
    // Within one round the lines follow the order of the script names, not of the list given to
    // the load: big before main, then later before main.
    EXPECT_EQ(CloseAndReadLog(),
              "[RoutineNames] brackwater-names/big.txt is larger than 4 MiB; not read\r\n"
              "[RoutineNames] Read 1 routine names from brackwater-names/main.txt\r\n"
              "[RoutineNames] Read 1 routine names from brackwater-names/later.txt\r\n"
              "[RoutineNames] Read 1 routine names from brackwater-names/main.txt\r\n"
              "[RoutineNames] Read 1 routine names from brackwater-names/main.txt\r\n");
}

// A stop reads every file again, changed or not, and forgets scripts that are
// no longer recorded.
TEST(RoutineNames, LoadReadsEveryFileAgain)
{
    TempDir dir;
    OpenLog();
    WriteFile("brackwater-names/main.txt", "10 a\n");
    RoutineNamesCache cache;
    LoadRoutineNames(cache, {"main", "gone"}, 0);
    // Only 100 ms after the first load, yet the file is read again: a load does not wait for the
    // second to pass, nor does it compare stamps.
    LoadRoutineNames(cache, {"main"}, 100);
    EXPECT_EQ(RoutinesOf(*RoutineNamesOf(cache, "main")), (Routines{{0x10, "a"}}));
    // Null, not an empty table: the entry itself is gone.
    EXPECT_EQ(RoutineNamesOf(cache, "gone"), nullptr);
    // 999 ms after the second load, with the file unchanged, so the log stays at two lines.
    EXPECT_FALSE(RefreshRoutineNames(cache, 1099));
    EXPECT_EQ(CloseAndReadLog(), "[RoutineNames] Read 1 routine names from brackwater-names/main.txt\r\n"
                                 "[RoutineNames] Read 1 routine names from brackwater-names/main.txt\r\n");
}

// A round of looks goes over RoutineNamesLooksPerRefresh files a call (scripts
// without a safe name cost no look), each file once, and the next round begins
// a second after this one did.
TEST(RoutineNames, RoundOfLooksSpreadOverCalls)
{
    TempDir dir;
    // "CON" has no path, so it gets no file, and the loops below start at index 1 to pass over it.
    std::vector<std::string> scripts = {"CON"};
    for (char c = 'a'; c < 'a' + 10; c++)
    {
        scripts.push_back(std::string(1, c));
        WriteFile(RoutineNamesPath(scripts.back()), "10 old\n");
    }
    RoutineNamesCache cache;
    LoadRoutineNames(cache, scripts, 0);
    for (size_t i = 1; i < scripts.size(); i++)
        RewriteFile(RoutineNamesPath(scripts[i]), "10 new\n");
    // Joins the scripts whose first name is now "new", in list order, so one string shows how far
    // the round has come. Each table must hold a name, as routines[0] is read unchecked.
    auto renamed = [&] {
        std::string out;
        for (size_t i = 1; i < scripts.size(); i++)
            out += RoutineNamesOf(cache, scripts[i])->routines[0].name == "new" ? scripts[i] : "";
        return out;
    };
    // The strings below rest on this number: ten files at four a call are looked at as 4, 4 and 2.
    ASSERT_EQ(RoutineNamesLooksPerRefresh, 4u);
    EXPECT_TRUE(RefreshRoutineNames(cache, 1000));
    EXPECT_EQ(renamed(), "abcd");
    // A round under way goes on at the next call without waiting for a second to pass.
    EXPECT_TRUE(RefreshRoutineNames(cache, 1016));
    EXPECT_EQ(renamed(), "abcdefgh");
    // "a" has had its look in this round, so this change must stay unseen while the third call
    // reads i and j.
    RewriteFile(RoutineNamesPath("a"), "10 again\n");
    EXPECT_TRUE(RefreshRoutineNames(cache, 1033));
    EXPECT_EQ(renamed(), "abcdefghij");
    EXPECT_FALSE(RefreshRoutineNames(cache, 1999));  // the round is over; "a" waits for the next
    EXPECT_EQ(RoutineNamesOf(cache, "a")->routines[0].name, "new");
    // Due a second after the round began at 1000, not after it ended at 1033, and it starts again
    // from the first file.
    EXPECT_TRUE(RefreshRoutineNames(cache, 2000));
    EXPECT_EQ(RoutineNamesOf(cache, "a")->routines[0].name, "again");
}

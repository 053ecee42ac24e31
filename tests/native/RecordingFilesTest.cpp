// The saved recording files (views/RecordingFiles.h) at their edges, read back
// by Python's own parsers: name bytes at the edges of the escapes, line ends in
// CSV fields, events cut at the recording's start, ends rounded so that
// nested events stay nested, names taken by either file, and the temporary
// files that a save cut short left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/SavedFileReaders.h"
#include "support/TempDir.h"
#include "views/RecordingFiles.h"

namespace
{
using Profile = DetailedScriptProfile;

// A finalized profile of one trace of the given ticks.
Profile MakeProfile(const std::string& name, uint32_t id, TraceMode mode, uint64_t ticks, int64_t frequency)
{
    Profile profile(name, id, mode, false);
    Profile::ScriptTrace trace;
    trace.key = 0x10;
    trace.totalTicks = ticks;
    trace.completedCalls = 1;
    profile.totalTicks = ticks;
    profile.traces.push_back(trace);
    profile.Finalize(frequency);
    return profile;
}

// An update (key 0) or a routine call of thread 5 from `begin` to `end`.
struct Span
{
    uint64_t begin, end;
    uint32_t key;
};

// A timeline holding these events, counted from `start`.
RecordingTimeline Timeline(uint64_t start, std::initializer_list<Span> spans)
{
    RecordingTimeline timeline;
    timeline.Restart(start, 64 * sizeof(TimelineEvent));
    for (const Span& span : spans)
    {
        TimelineEvent event = {};
        event.begin = span.begin;
        event.end = span.end;
        event.threadId = 5;
        event.key = span.key;
        event.routine = span.key != 0;
        timeline.Add(event);
    }
    return timeline;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}

// Bytes at the edges of the JSON escapes and of the Latin-1 to UTF-8
// conversion, in the tracks' names and the table, come back as the characters
// of those code points.
TEST(RecordingFiles, NameBytesAtTheEdgesReadBackAsTheirCharacters)
{
    TempDir dir;
    const std::string name = std::string("a\x1F") + "\x20\x7E\x7F\x80\xBF\xC0\xFF" + "\"\\z";
    const std::string codes = "61 1F 20 7E 7F 80 BF C0 FF 22 5C 7A\n";  // its code points
    std::vector<Profile> results = {MakeProfile(name, 5, TraceMode::Routines, 5, 1000)};
    RecordingTimeline timeline = Timeline(0, {{0, 1, 0}});
    ASSERT_TRUE(WriteRecordingJson("edges.json", results, timeline, 0, 1000, 0.0f));
    // Each name of the file (two tracks, the table) as its code points.
    EXPECT_EQ(Python("import json,sys\n"
                     "d=json.load(open(sys.argv[1],encoding=\"utf-8\"))\n"
                     "names=[e[\"args\"][\"name\"] for e in d[\"traceEvents\"] if e[\"name\"]==\"thread_name\"]\n"
                     "names+=[p[\"name\"] for p in d[\"metadata\"][\"profiles\"]]\n"
                     "for n in names: print(\" \".join(\"%X\" % ord(c) for c in n))\n",
                     "edges.json"),
              codes + codes + codes);

    ASSERT_TRUE(WriteRecordingCsv("edges.csv", results, 0));
    EXPECT_EQ(Python("import csv,sys\n"
                     "rows=list(csv.reader(open(sys.argv[1],encoding=\"utf-8\",newline=\"\")))\n"
                     "print(\" \".join(\"%X\" % ord(c) for c in rows[1][0]))\n",
                     "edges.csv"),
              codes);
}

// A field with a line end of any kind (a lone CR, a lone LF, CR LF), a quote
// or a separator is quoted; Python's reader gives back the name as it was.
TEST(RecordingFiles, CsvFieldsWithLineEndsQuotesOrSeparatorsReadBackWhole)
{
    TempDir dir;
    std::vector<Profile> results;
    const char* names[] = {"cr\ronly", "lf\nonly", "cr\r\nlf", "q\"uote", "com,ma", "plain"};
    for (uint32_t i = 0; i < std::size(names); i++)
        results.push_back(MakeProfile(names[i], i + 1, TraceMode::WaitCalls, 6 - i, 1000));
    ASSERT_TRUE(WriteRecordingCsv("names.csv", results, 0));
    EXPECT_EQ(Python("import csv,json,sys\n"
                     "rows=list(csv.reader(open(sys.argv[1],encoding=\"utf-8\",newline=\"\")))\n"
                     "print(json.dumps([r[0] for r in rows[1:]]))\n",
                     "names.csv"),
              R"(["cr\ronly", "lf\nonly", "cr\r\nlf", "q\"uote", "com,ma", "plain"])"
              "\n");
    const std::string text = ReadText("names.csv");
    EXPECT_NE(text.find("\r\n\"cr\ronly\","), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nplain,"), std::string::npos) << text;
}

// Times of the files are counted from the recording's start: an update that
// began before it is cut at 0, one that also ended before it lasts 0; the
// counter's ticks are rounded to the nanosecond at both ends of an event, so
// that an event inside another ends inside it however the ticks fall: with
// 1.5 MHz a tick is 666.67 ns, and rounding the start and the duration apart
// would end the inner call below at 1.334 us, after its caller.
TEST(RecordingFiles, TimesStartAtZeroAndRoundedEndsKeepNestedEventsNested)
{
    TempDir dir;
    const uint64_t start = 3000;  // 2 ms at 1.5 MHz
    std::vector<Profile> results = {MakeProfile("main", 5, TraceMode::Routines, 4, 1500000)};
    RecordingTimeline timeline = Timeline(start, {
                                                     {start - 4, start + 2, 0},     // began before the start
                                                     {start - 9, start - 6, 0},     // over before it
                                                     {start + 0, start + 2, 0x20},  // the caller
                                                     {start + 1, start + 2, 0x21},  // its callee, ending with it
                                                     {start + 5, start + 12, 0x30},
                                                     {start + 7, start + 12, 0x31},
                                                     {start + 8, start + 11, 0x32},
                                                 });
    ASSERT_TRUE(WriteRecordingJson("times.json", results, timeline, 0, 1500000, 0.0f));
    EXPECT_EQ(JsonSummary("times.json"), "1 \"main\" update 0.0 1.333\n"
                                         "1 \"main\" update 0.0 0.0\n"
                                         "2 \"main\" 0x20 0.0 1.333\n"
                                         "2 \"main\" 0x21 0.667 0.666\n"
                                         "2 \"main\" 0x30 3.333 4.667\n"
                                         "2 \"main\" 0x31 4.667 3.333\n"
                                         "2 \"main\" 0x32 5.333 2.0\n"
                                         "dropped 0 clock 0\n"
                                         "\"main\" False 2.66666666e-06 [('0x10', 2.66666666e-06)]\n");
    EXPECT_EQ(Nesting("times.json"), "nested (2, 3)\n");  // two tracks, three deep
}

// The name of a save is free only when none of its files is there: a lone
// file of any of the kinds under it stays as it was, and the save takes the
// next name.
TEST(RecordingFiles, ALoneFileOfAnyKindKeepsItsName)
{
    std::vector<Profile> results = {MakeProfile("main", 1, TraceMode::WaitCalls, 1, 1000)};
    RecordingTimeline timeline = Timeline(0, {});
    const std::string base = "brackwater-recording-20261215-134500";
    const std::string extensions[] = {".csv", ".json", ".speedscope.json"};
    for (const std::string& extension : extensions)
    {
        TempDir dir;
        {
            std::ofstream(base + extension) << "mine";
        }
        ASSERT_TRUE(WriteRecordingFiles(".", "20261215-134500", results, timeline, 0, 1000, 0.0f)) << extension;
        EXPECT_EQ(ReadText(base + extension), "mine") << extension;
        for (const std::string& other : extensions)
        {
            EXPECT_EQ(std::filesystem::exists(base + other), other == extension) << extension << " " << other;
            EXPECT_TRUE(std::filesystem::exists(base + "-2" + other)) << extension << " " << other;
        }
    }
}

// A save cut short (the process exit during it) leaves its temporary files;
// the next save into that folder removes them, and nothing else.
TEST(RecordingFiles, ASaveRemovesTheTemporaryFilesOfASaveCutShort)
{
    TempDir dir;
    const std::string cut = "brackwater-recording-20261214-090000";
    for (const std::string& name : {cut + ".json.tmp", cut + ".csv.tmp", cut + ".speedscope.json.tmp",
                                   std::string("other.json.tmp"), cut + ".json"})
        std::ofstream(name) << "{\"traceEv";
    std::filesystem::create_directory("brackwater-recording-20261214-090001.json.tmp");

    std::vector<Profile> results = {MakeProfile("main", 1, TraceMode::WaitCalls, 1, 1000)};
    RecordingTimeline timeline = Timeline(0, {});
    ASSERT_TRUE(WriteRecordingFiles(".", "20261215-134500", results, timeline, 0, 1000, 0.0f));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{cut + ".json", "brackwater-recording-20261214-090001.json.tmp",
                                              "brackwater-recording-20261215-134500.csv",
                                              "brackwater-recording-20261215-134500.json",
                                              "brackwater-recording-20261215-134500.speedscope.json",
                                              "other.json.tmp"}));
}

namespace
{
// A call (or, key of an update) of a thread in a timeline, by call id.
struct Call
{
    uint32_t thread, key;
    uint64_t begin, end;
    uint32_t callId = 0, parent = NoCall;
    bool routine = true;
};

// One small recording and the speedscope file that it makes.
struct SpeedscopeCase
{
    const char* what;
    TraceMode mode;
    uint64_t start, stop;  // stream ticks (microseconds); stop 0: never stopped
    std::vector<Call> events;
    std::vector<Call> open;  // calls open at the stop: thread, key, enter, -, callId, parent
    std::string expected;
};

RoutineNamesCache MainNames()
{
    RoutineNamesCache names;
    RoutineNamesCache::Script& main = names.scripts.emplace_back();
    main.scriptName = "main";
    main.table.routines = {{0x20, "outer"}, {0x21, "in\xC3\xA9r"}};  // UTF-8 e acute
    return names;
}
}

// A routine recording becomes one evented profile per thread: each call opens
// on top of its caller and closes before it (also when they begin and end
// together, or last no time), a call open at the stop closes at the
// recording's end, a call whose caller the timeline did not keep is put
// inside the call it began in and cut at its end; frames are named from the
// names file (the key beside the name) or by the key, shared by the threads
// of one script and apart for another script; the file opens on the first
// thread that has calls. WAIT calls: each update under
// the location where it stopped (a hosted thread's under its one key), one
// that began before the start cut at 0.
TEST(RecordingFiles, SpeedscopeProfilesNestAndBalanceWithFramesNamed)
{
    const SpeedscopeCase cases[] = {
        {"routines", TraceMode::Routines, 100, 200,
         {
             {5, 0x21, 110, 130, 1, 0},     // ends with its caller
             {5, 0x20, 110, 130, 0},
             {5, 0x21, 130, 130, 3, 2},     // no time, inside a call of no time
             {5, 0x30, 130, 130, 2},
             {5, 0x30, 150, 160, 5, 4},     // inside a call open at the stop
             {6, 0x20, 115, 125, 7},        // the same script on another thread
             {9, 0x20, 101, 109, 8},        // another script's key 0x20
             {9, 0x41, 102, 111, 10, 9},    // its caller (9) was not kept
         },
         {{5, 0x20, 140, 0, 4}, {5, 0x21, 170, 0, 6, 4}},
         "brackwater-recording-1 5 0\n"
         "main (thread 5) microseconds 0..100.000: O outer (0x20)|main 10.000, O in\u00e9r (0x21)|main 10.000, "
         "C in\u00e9r (0x21)|main 30.000, C outer (0x20)|main 30.000, O 0x30|main 30.000, "
         "O in\u00e9r (0x21)|main 30.000, C in\u00e9r (0x21)|main 30.000, C 0x30|main 30.000, "
         "O outer (0x20)|main 40.000, O 0x30|main 50.000, C 0x30|main 60.000, O in\u00e9r (0x21)|main 70.000, "
         "C in\u00e9r (0x21)|main 100.000, C outer (0x20)|main 100.000\n"
         "main (thread 6) microseconds 0..100.000: O outer (0x20)|main 15.000, C outer (0x20)|main 25.000\n"
         "other (thread 9) (incomplete) microseconds 0..100.000: O 0x20|other 1.000, O 0x41|other 2.000, "
         "C 0x41|other 9.000, C 0x20|other 9.000\n"},
        // The file opens on the first thread with events.
        {"first thread without calls", TraceMode::Routines, 100, 110,
         {{6, 0x20, 101, 102, 0}},
         {},
         "brackwater-recording-1 1 1\n"
         "main (thread 5) microseconds 0..10.000: \n"
         "main (thread 6) microseconds 0..10.000: O outer (0x20)|main 1.000, C outer (0x20)|main 2.000\n"
         "other (thread 9) (incomplete) microseconds 0..10.000: \n"},
        {"wait calls", TraceMode::WaitCalls, 100, 0,
         {
             {5, 0x28, 95, 105, 0, NoCall, false},
             {8, 0x999, 106, 108, 0, NoCall, false},
             {5, 0x10, 110, 130, 0, NoCall, false},
         },
         {},
         "brackwater-recording-1 3 0\n"
         "main (thread 5) microseconds 0..30.000: O in\u00e9r+0x7 (0x28)|main 0.000, C in\u00e9r+0x7 (0x28)|main 5.000, "
         "O 0x10|main 10.000, C 0x10|main 30.000\n"
         "x.asi (thread 8) microseconds 0..30.000: O 0xFFFFFFFF|x.asi 6.000, C 0xFFFFFFFF|x.asi 8.000\n"},
    };
    TempDir dir;
    const RoutineNamesCache names = MainNames();
    for (const SpeedscopeCase& c : cases)
    {
        std::vector<Profile> results;
        const bool waits = c.mode == TraceMode::WaitCalls;
        results.emplace_back("main", 5, c.mode, false);
        results.emplace_back(waits ? "x.asi" : "main", waits ? 8 : 6, c.mode, waits);
        if (!waits)
        {
            results.emplace_back("other", 9, c.mode, false);
            results.back().incomplete = true;
        }
        for (const Call& call : c.open)
            results[0].callStack.push_back({call.key, 0, call.callId, call.parent, call.begin, call.begin, 0, 0});
        RecordingTimeline timeline;
        timeline.Restart(c.start, 64 * sizeof(TimelineEvent));
        for (const Call& call : c.events)
            timeline.Add({call.begin, call.end, 0, 0, call.thread, call.key, call.callId, call.parent, 0, call.routine});
        timeline.stopTime = c.stop;
        ASSERT_TRUE(WriteRecordingSpeedscope("rec.speedscope.json", "brackwater-recording-1", results, timeline,
                                             1000000, &names))
            << c.what;
        EXPECT_EQ(SpeedscopeSummary("rec.speedscope.json"), c.expected) << c.what;
    }
}

// Each trace saved with its routine's name from the script's names file (the
// key when it has none), its calls, self time and open calls; a call open at
// the stop with its time by then. Routine events are named by their routine,
// their key beside the name. Names with a quote, a separator and a character
// that is not ASCII read back whole from both files.
TEST(RecordingFiles, TracesCarryNameCallsSelfTimeAndOpenCalls)
{
    TempDir dir;
    std::filesystem::create_directory(RoutineNamesFolder);
    std::ofstream(std::string(RoutineNamesFolder) + "/main.txt", std::ios::binary)
        << "0x10 main_loop\n0x20 say \"hi\", caf\xC3\xA9\n";
    RoutineNamesCache names;
    LoadRoutineNames(names, {"main"}, 0);

    Profile profile("main", 5, TraceMode::Routines, false);
    auto add = [&](uint32_t key, uint64_t total, uint32_t calls, uint64_t self, uint32_t open) {
        Profile::ScriptTrace& trace = profile.traces.emplace_back();
        trace.key = key;
        trace.totalTicks = total;
        trace.completedCalls = calls;
        trace.selfTicks = self;
        trace.completedTicks = total;
        trace.openCalls = open;
    };
    add(0x10, 0, 0, 0, 1);  // the loop, open at the stop: 10 ms so far, 5 of them in its callees
    add(0x20, 4, 2, 4, 0);
    add(0x30, 1, 1, 1, 0);
    profile.callStack.push_back({0x10, 0, 0, NoCall, 1000, 1000, 10, 5});
    profile.totalTicks = 12;
    profile.Finalize(1000);
    const std::vector<Profile> results = {profile};
    RecordingTimeline timeline = Timeline(1000, {{1001, 1003, 0x20}, {1004, 1005, 0x30}});

    ASSERT_TRUE(WriteRecordingFiles(".", "20261219-180000", results, timeline, 0, 1000, 1.0f, &names));
    const std::string base = "brackwater-recording-20261219-180000";
    EXPECT_EQ(Python("import json,sys\n"
                     "d=json.load(open(sys.argv[1],encoding=\"utf-8\"))\n"
                     "print([(e[\"name\"],e[\"args\"][\"key\"]) for e in d[\"traceEvents\"] if e[\"ph\"]==\"X\"])\n"
                     "for t in d[\"metadata\"][\"profiles\"][0][\"traces\"]:\n"
                     " print(t[\"key\"],t[\"name\"],t[\"seconds\"],t[\"calls\"],t[\"selfSeconds\"],t[\"openCalls\"])\n",
                     base + ".json"),
              "[('say \"hi\", caf\xC3\xA9', '0x20'), ('0x30', '0x30')]\n"
              "0x10 main_loop 0.00999999978 0 0.00499999989 1\n"
              "0x20 say \"hi\", caf\xC3\xA9 0.00400000019 2 0.00400000019 0\n"
              "0x30 0x30 0.00100000005 1 0.00100000005 0\n");
    EXPECT_EQ(Python("import csv,sys\n"
                     "for r in csv.DictReader(open(sys.argv[1],encoding=\"utf-8\",newline=\"\")):\n"
                     " print(r[\"key\"],r[\"seconds\"],r[\"name\"],r[\"calls\"],r[\"self_seconds\"],r[\"open_calls\"])\n",
                     base + ".csv"),
              "0x10 0.00999999978 main_loop 0 0.00499999989 1\n"
              "0x20 0.00400000019 say \"hi\", caf\xC3\xA9 2 0.00400000019 0\n"
              "0x30 0.00100000005 0x30 1 0.00100000005 0\n");
}

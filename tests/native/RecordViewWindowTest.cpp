// The "Record View" window drawn headless (its texts read back through Dear
// ImGui's text log), and a recording saved to files and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/DetourTurns.h"
#include "support/FakeGameThreads.h"
#include "support/ImGuiHarness.h"
#include "support/LogFile.h"
#include "support/SavedFileReaders.h"
#include "support/TempDir.h"
#include "views/RecordView.h"

namespace
{
using Profile = DetailedScriptProfile;

// A finalized profile with traces of the given ticks (frequency 1000).
Profile MakeProfile(const char* name, uint32_t id, TraceMode mode, bool excluded,
                    std::vector<std::pair<uint32_t, uint64_t>> traces)
{
    Profile p(name, id, mode, excluded);
    for (auto [key, ticks] : traces)
    {
        Profile::ScriptTrace trace;
        trace.key = key;
        trace.totalTicks = ticks;
        trace.completedCalls = 1;  // a routine's trace holds time once a call completed
        p.totalTicks += ticks;
        p.traces.push_back(trace);
    }
    p.Finalize(1000);
    return p;
}

// Everything the window wrote as text in one frame; headers as the user left
// them.
std::string DrawnText(ImGuiHarness& imgui, RecordView& view)
{
    return imgui.FrameText([&] { view.OnDraw(); }, 0);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One text for the filter box and the parts of the window's text it shows
// and hides.
struct FilterCase
{
    const char* filter;
    std::vector<const char*> shown, hidden;
};

// Sets each case's filter, draws a frame and checks what the window shows.
void ExpectFilterCases(ImGuiHarness& imgui, RecordView& view, const std::vector<FilterCase>& cases)
{
    for (const FilterCase& c : cases)
    {
        std::snprintf(view.filter.text, RecordFilter::Capacity, "%s", c.filter);
        const std::string text = DrawnText(imgui, view);
        for (const char* part : c.shown)
            EXPECT_TRUE(Has(text, part)) << c.filter << ": " << part << "\n" << text;
        for (const char* part : c.hidden)
            EXPECT_FALSE(Has(text, part)) << c.filter << ": " << part << "\n" << text;
    }
}
}

TEST(RecordViewWindow, FirstDisplayThenRecordingThenResults)
{
    ImGuiHarness imgui;
    OverlayContext overlay;
    RecordView view{overlay};
    auto draw = [&] { view.OnDraw(); };
    imgui.Frame(draw);
    std::string text = DrawnText(imgui, view);
    EXPECT_TRUE(Has(text, "Time: 0s")) << text;
    EXPECT_TRUE(Has(text, "Trace by:")) << text;
    ImRect rect;
    EXPECT_TRUE(imgui.Find("Start Recording", &rect));
    EXPECT_TRUE(imgui.Find("WAIT calls", &rect));
    EXPECT_TRUE(imgui.Find("Routines (slow)", &rect));  // no inline tracing here
    RoutineTracingInline.store(true);
    imgui.Frame(draw);
    EXPECT_TRUE(imgui.Find("Routines", &rect));
    EXPECT_FALSE(imgui.Find("Routines (slow)", &rect));
    RoutineTracingInline.store(false);
    EXPECT_EQ(view.traceMode, int(TraceMode::Routines));
    ImGuiWindow* window = ImGui::FindWindowByName("Record View");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->Size.x, 500.0f);
    EXPECT_EQ(window->Size.y, 700.0f);
    EXPECT_TRUE(window->Flags & ImGuiWindowFlags_NoCollapse);

    // Before any recording there is nothing to save.
    ASSERT_TRUE(imgui.Click("Save Recording", draw));
    EXPECT_FALSE(view.hasRecording);

    ASSERT_TRUE(imgui.Click("WAIT calls", draw));
    EXPECT_EQ(view.traceMode, int(TraceMode::WaitCalls));
    ASSERT_TRUE(imgui.Click("Start Recording", draw));
    EXPECT_TRUE(view.recording);
    imgui.Frame(draw);
    EXPECT_TRUE(imgui.Find("Stop Recording", &rect));
    // The radio buttons ignore clicks while recording.
    ASSERT_TRUE(imgui.Click("Routines (slow)", draw));
    EXPECT_EQ(view.traceMode, int(TraceMode::WaitCalls));

    ASSERT_TRUE(imgui.Click("Stop Recording", draw));
    EXPECT_FALSE(view.recording);
    EXPECT_TRUE(view.hasRecording);
    ASSERT_TRUE(imgui.Click("Routines (slow)", draw));
    EXPECT_EQ(view.traceMode, int(TraceMode::Routines));
}

TEST(RecordViewWindow, RowsKeysTimesAndHostedThreads)
{
    ImGuiHarness imgui;
    OverlayContext overlay;
    RecordView view{overlay};
    view.results.push_back(MakeProfile("waits", 1, TraceMode::WaitCalls, false, {{0x1A2B, 2000}, {0, 500}}));
    view.results.push_back(MakeProfile("routines", 2, TraceMode::Routines, false, {{0x1A2B, 1}}));
    view.results.push_back(MakeProfile("control_thread", 3, TraceMode::WaitCalls, true, {{HostedThreadKey, 7}}));
    view.results.push_back(MakeProfile("tiny", 4, TraceMode::WaitCalls, false, {}));
    view.results.back().totalSeconds = 0.0000123f;
    auto draw = [&] { view.OnDraw(); };
    imgui.Frame(draw);
    imgui.Frame(draw);

    std::string closed = DrawnText(imgui, view);
    EXPECT_TRUE(Has(closed, "2.5s")) << closed;
    EXPECT_TRUE(Has(closed, "0.001s")) << closed;
    EXPECT_TRUE(Has(closed, "control_thread")) << closed;
    EXPECT_TRUE(Has(closed, "0.007s")) << closed;
    EXPECT_TRUE(Has(closed, "1.23e-05s")) << closed;
    EXPECT_FALSE(Has(closed, "0x1A2B")) << closed;
    ImRect rect;
    EXPECT_FALSE(imgui.Find("control_thread", &rect));  // plain text: no header to unfold

    ASSERT_TRUE(imgui.Click("waits", draw));
    ASSERT_TRUE(imgui.Click("routines", draw));
    std::string open = DrawnText(imgui, view);
    EXPECT_TRUE(Has(open, "\tIP: 0x1A2B")) << open;
    EXPECT_TRUE(Has(open, "\tIP: 0x0")) << open;
    // Each stop location's row: how often an update stopped there, its time.
    EXPECT_TRUE(Has(open, "\tIP: 0x1A2B | 1 | 2s")) << open;
    EXPECT_TRUE(Has(open, "\tIP: 0x0 | 1 | 0.5s")) << open;
    // Routines: the key without "IP: ".
    size_t routineLine = open.find("\t0x1A2B");
    EXPECT_NE(routineLine, std::string::npos) << open;
    EXPECT_FALSE(Has(open, "0xFFFFFFFF")) << open;
    // Keys are listed largest first.
    EXPECT_LT(open.find("\tIP: 0x1A2B"), open.find("\tIP: 0x0"));
}

TEST(RecordViewWindow, HeadersOfTheSameNameOpenTogether)
{
    ImGuiHarness imgui;
    OverlayContext overlay;
    RecordView view{overlay};
    view.results.push_back(MakeProfile("twin", 1, TraceMode::WaitCalls, false, {{0x11, 20}}));
    view.results.push_back(MakeProfile("twin", 2, TraceMode::WaitCalls, false, {{0x22, 10}}));
    auto draw = [&] { view.OnDraw(); };
    imgui.Frame(draw);
    imgui.Frame(draw);
    ASSERT_TRUE(imgui.Click("twin", draw));
    std::string open = DrawnText(imgui, view);
    EXPECT_TRUE(Has(open, "\tIP: 0x11")) << open;
    EXPECT_TRUE(Has(open, "\tIP: 0x22")) << open;
    ASSERT_TRUE(imgui.Click("twin", draw));
    std::string closed = DrawnText(imgui, view);
    EXPECT_FALSE(Has(closed, "\tIP: 0x11")) << closed;
    EXPECT_FALSE(Has(closed, "\tIP: 0x22")) << closed;
}

// With names files beside the log: an unfolded row shows the routine's name
// with its key beside it (a WAIT key as routine+distance), an unnamed key
// alone; a file edited while the window is open shows at the next look, a
// second on.
TEST(RecordViewWindow, RowsNameKeysFromNamesFiles)
{
    TempDir dir;
    std::filesystem::create_directory("brackwater-names");
    std::ofstream("brackwater-names/routines.txt", std::ios::binary) << "0x1A2B main_loop\r\n";
    std::ofstream("brackwater-names/waits.txt", std::ios::binary) << "1A00 main_loop\n";
    static uint64_t now = 5000;
    ImGuiHarness imgui;
    OverlayContext overlay;
    RecordView view{overlay};
    view.time.tickCount = [] { return now; };
    view.results.push_back(MakeProfile("waits", 1, TraceMode::WaitCalls, false, {{0x1A2B, 2000}, {0x10, 500}}));
    view.results.push_back(MakeProfile("routines", 2, TraceMode::Routines, false, {{0x1A2B, 1}, {0x2000, 1}}));
    view.ReadRoutineNames();  // as a stop does
    auto draw = [&] { view.OnDraw(); };
    imgui.Frame(draw);
    imgui.Frame(draw);
    ASSERT_TRUE(imgui.Click("waits", draw));
    ASSERT_TRUE(imgui.Click("routines", draw));
    std::string open = DrawnText(imgui, view);
    EXPECT_TRUE(Has(open, "\tIP: main_loop+0x2B (0x1A2B) |")) << open;
    EXPECT_TRUE(Has(open, "\tIP: 0x10 |")) << open;
    EXPECT_TRUE(Has(open, "\tmain_loop (0x1A2B) |")) << open;
    EXPECT_TRUE(Has(open, "\t0x2000 |")) << open;

    {
        auto before = std::filesystem::last_write_time("brackwater-names/routines.txt");
        std::ofstream("brackwater-names/routines.txt", std::ios::binary) << "0x1A2B main_loop\n2000 spawn\n";
        std::filesystem::last_write_time("brackwater-names/routines.txt", before + std::chrono::seconds(1));
    }
    now += 999;
    EXPECT_TRUE(Has(DrawnText(imgui, view), "\t0x2000 |"));
    now += 1;
    std::string edited = DrawnText(imgui, view);
    EXPECT_TRUE(Has(edited, "\tspawn (0x2000) |")) << edited;
}

TEST(RecordViewWindow, FormatsOfSecondsAndKeys)
{
    struct
    {
        float seconds;
        const char* text;
    } seconds[] = {{0, "0s\n"}, {0.5f, "0.5s\n"}, {12.345678f, "12.3457s\n"}, {0.0000123f, "1.23e-05s\n"}};
    for (auto c : seconds)
        EXPECT_EQ(SecondsText(c.seconds), c.text);
    EXPECT_EQ(KeyText(0x1a2b), "0x1A2B");
    EXPECT_EQ(KeyText(0), "0x0");
    EXPECT_EQ(KeyText(0xFFFFFFFF), "0xFFFFFFFF");
}

// ---- Saved files -----------------------------------------------------------------

namespace
{
// The recording files in the current folder, by name.
std::vector<std::string> SavedFiles()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (entry.path().filename().string().rfind("brackwater-recording-", 0) == 0)
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

uint64_t counterNow;
uint64_t Counter() { return counterNow; }
StreamClock MicrosecondClock()
{
    StreamClock clock;
    clock.qpcFrequency = 1000000;  // microsecond ticks
    return clock;
}
void NoPair(StreamClock&) {}
uint64_t Ticks() { return 0; }
}

TEST(RecordViewFiles, SavedRecordingReadsBackAsTheTableAndTimeline)
{
    TempDir dir;
    OpenLog();
    OverlayContext overlay;
    RecordView view{overlay};
    view.time = {Counter, MicrosecondClock, NoPair, Ticks};
    view.foldOnWorker = false;
    FakeThread threads[2] = {};
    threads[0].threadId = 7;
    // A backslash, a line break and a byte that is not ASCII (Latin-1 e
    // acute); a quote and a separator in a hosted plug-in's name.
    threads[0].SetName("b\\s\nl\xE9");
    threads[1].threadId = 8;
    threads[1].SetName("q\"d, x.asi");
    rage::scrThread* t0 = threads[0].AsThread();
    auto step = [](int64_t ticks) { counterNow += ticks; };
    DetourTurns detour;

    counterNow = 1000;
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    detour.Before(view, t0, counterNow);
    step(10);
    AppendRecordAt(StreamEvent::RoutineEnter, ThreadId(t0), 0x40, counterNow);
    step(25);
    AppendRecordAt(StreamEvent::RoutineLeave, ThreadId(t0), 0, counterNow);
    step(5);
    AppendRecordAt(StreamEvent::RoutineEnter, ThreadId(t0), 0x50, counterNow);  // runs on across the WAIT
    step(5);
    detour.After(view, t0, counterNow, 45);
    detour.Before(view, threads[1].AsThread(), counterNow);
    step(10);
    detour.After(view, threads[1].AsThread(), counterNow, 10);
    step(20);
    detour.Before(view, t0, counterNow);
    step(10);
    AppendRecordAt(StreamEvent::RoutineEnter, ThreadId(t0), 0x60, counterNow);
    step(5);
    AppendRecordAt(StreamEvent::RoutineLeave, ThreadId(t0), 0, counterNow);
    step(5);
    AppendRecordAt(StreamEvent::RoutineLeave, ThreadId(t0), 0, counterNow);
    step(5);
    detour.After(view, t0, counterNow, 25);
    view.StopRecording();
    view.elapsedSeconds = 2.5f;  // the clock's reading: "Time: 2.5s"
    view.SaveRecording();
    ASSERT_TRUE(view.FinishSave());

    std::vector<std::string> files = SavedFiles();
    ASSERT_EQ(files.size(), 3u);
    const std::string csv = files[0], json = files[1], speedscope = files[2];
    EXPECT_EQ(json.size(), std::string("brackwater-recording-20261215-134500.json").size());
    EXPECT_EQ(json.substr(0, json.size() - 5) + ".csv", csv);
    EXPECT_EQ(json.substr(0, json.size() - 5) + ".speedscope.json", speedscope);

    const std::string name = R"("b\\s\nl\u00e9")", hosted = R"("q\"d, x.asi")";
    EXPECT_EQ(JsonSummary(json), "2 " + name + " 0x40 10.0 25.0\n" +
                                     "1 " + name + " update 0.0 45.0\n" +
                                     "1 " + hosted + " update 45.0 10.0\n" +
                                     "2 " + name + " 0x60 85.0 5.0\n" +
                                     "2 " + name + " 0x50 40.0 55.0\n" +
                                     "1 " + name + " update 75.0 25.0\n" +
                                     "dropped 0 clock 2.5\n" +
                                     name + " False 7.00000019e-05 [('0x40', 2.49999994e-05), ('0x50', 2.49999994e-05), "
                                            "('0x60', 4.99999987e-06)]\n" +
                                     hosted + " True 9.99999975e-06 []\n");
    // The call across the WAIT has a track of its own: every track nests.
    EXPECT_EQ(Nesting(json), "nested (3, 2)\n");
    // Each trace's calls and self time (0x50's less its callee 0x60's), named
    // by its key without a names file.
    EXPECT_EQ(Python("import json,sys\n"
                     "for p in json.load(open(sys.argv[1],encoding=\"utf-8\"))[\"metadata\"][\"profiles\"]:\n"
                     " print([(t[\"name\"],t[\"calls\"],t[\"selfSeconds\"],t[\"openCalls\"]) for t in p[\"traces\"]])\n",
                     json),
              "[('0x40', 1, 2.49999994e-05, 0), ('0x50', 1, 1.99999995e-05, 0), ('0x60', 1, 4.99999987e-06, 0)]\n[]\n");
    EXPECT_EQ(CsvRows(csv), R"([["script", "thread_id", "excluded", "total_seconds", "key", "seconds", "incomplete", )"
                            R"("events_lost", "name", "calls", "self_seconds", "open_calls"], )"
                            R"(["b\\s\nl\u00e9", "7", "0", "7.00000019e-05", "0x40", "2.49999994e-05", "0", "0", )"
                            R"("0x40", "1", "2.49999994e-05", "0"], )"
                            R"(["b\\s\nl\u00e9", "7", "0", "7.00000019e-05", "0x50", "2.49999994e-05", "0", "0", )"
                            R"("0x50", "1", "1.99999995e-05", "0"], )"
                            R"(["b\\s\nl\u00e9", "7", "0", "7.00000019e-05", "0x60", "4.99999987e-06", "0", "0", )"
                            R"("0x60", "1", "4.99999987e-06", "0"], )"
                            R"(["q\"d, x.asi", "8", "1", "9.99999975e-06", "", "", "0", "0", "", "", "", ""]])"
                            "\n");
    // The call of 0x50, running across the WAIT, holds 0x60; the hosted
    // thread made no calls.
    const std::string frame = "|b\\s\nl\u00e9 ";
    EXPECT_EQ(SpeedscopeSummary(speedscope),
              json.substr(0, json.size() - 5) + " 3 0\n" +
                  "b\\s\nl\u00e9 (thread 7) microseconds 0..100.000: O 0x40" + frame + "10.000, C 0x40" + frame +
                  "35.000, O 0x50" + frame + "40.000, O 0x60" + frame + "85.000, C 0x60" + frame + "90.000, C 0x50" +
                  frame + "95.000\n" + "q\"d, x.asi (thread 8) microseconds 0..100.000: \n");
    EXPECT_TRUE(Has(CloseAndReadLog(), "[RecordView] Saved recording " + json + ", .csv and .speedscope.json\r\n"));
}

namespace
{
// A stopped routine recording of one script thread, "main" (microsecond
// ticks): 0x10 entered and never left (its loop), calling 0x20 (6 us, which
// calls 0x40 for 2 us) and 0x30 three times (1 us each, the last calling
// itself once more for 1 us).
void RecordNestedCalls(RecordView& view, FakeThread& thread)
{
    view.time = {Counter, MicrosecondClock, NoPair, Ticks};
    view.foldOnWorker = false;
    thread.threadId = 9;
    thread.SetName("main");
    rage::scrThread* t = thread.AsThread();
    const uint32_t id = ThreadId(t);
    auto enter = [&](uint32_t key) { AppendRecordAt(StreamEvent::RoutineEnter, id, key, counterNow); };
    auto leave = [&] { AppendRecordAt(StreamEvent::RoutineLeave, id, 0, counterNow); };
    auto step = [](uint64_t ticks) { counterNow += ticks; };
    counterNow = 5000;
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    view.ShouldRunThread(t);
    enter(0x10);
    step(1);
    enter(0x20);
    step(4);
    enter(0x40);
    step(2);
    leave();
    leave();
    for (int i = 0; i < 3; i++)
    {
        enter(0x30);
        step(1);
        if (i == 2)
        {
            enter(0x30);
            step(1);
            leave();
        }
        leave();
    }
    step(1);
    view.OnThreadUpdated(t, 0);
    view.StopRecording();
}

// The rows' first cells (the keys, after a tab in the list, after a tree
// node's "> " in the tree) in the order drawn.
std::vector<std::string> KeysInOrder(const std::string& text)
{
    std::vector<std::string> keys;
    for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 1))
        if (at > 0 && (text[at - 1] == '\t' || text.compare(at - 2, 2, "> ") == 0))
            keys.push_back(text.substr(at, text.find_first_of(" |\n", at) - at));
    return keys;
}

// A click on a column's header of the Record View's table.
void ClickHeader(ImGuiHarness& imgui, const std::function<void()>& draw, int column)
{
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiTable* table = nullptr;
    for (int i = 0; i < g.Tables.GetMapSize(); i++)
        if (ImGuiTable* t = g.Tables.TryGetMapData(i); t && t->ColumnsCount == 6)
            table = t;
    ASSERT_NE(table, nullptr);
    const ImGuiTableColumn& c = table->Columns[column];
    imgui.ClickAt(ImVec2((c.MinX + c.MaxX) / 2, table->OuterRect.Min.y + ImGui::GetFrameHeight() / 2), draw);
}
}

// A routine recording's unfolded rows: calls (the call open at the stop
// marked, with its time by then), total, self, average and longest call;
// largest total first, in another order after a click on a header; with
// "Call Tree: On" each routine under its caller, recursion folded with its
// depth shown.
TEST(RecordViewWindow, RoutineColumnsSortByAHeaderAndShowAsACallTree)
{
    ImGuiHarness imgui;
    OverlayContext overlay;
    RecordView view{overlay};
    FakeThread thread = {};
    RecordNestedCalls(view, thread);
    auto draw = [&] { view.OnDraw(); };
    imgui.Frame(draw);
    ASSERT_TRUE(imgui.Click("main", draw));
    std::string text = DrawnText(imgui, view);
    EXPECT_TRUE(Has(text, "| Script Name | Calls | Total Exec Time | Self | Average | Max |")) << text;
    // Calls, total, self, average, maximum; the loop's call is open.
    EXPECT_TRUE(Has(text, "\t0x10 | 0 +1 open | 1.2e-05s\n| 2e-06s\n| 0s\n| 0s\n")) << text;
    EXPECT_TRUE(Has(text, "\t0x20 | 1 | 6e-06s\n| 4e-06s\n| 6e-06s\n| 6e-06s\n")) << text;
    EXPECT_TRUE(Has(text, "\t0x30 | 4 | 4e-06s\n| 4e-06s\n| 1.25e-06s\n| 2e-06s\n")) << text;
    EXPECT_TRUE(Has(text, "\t0x40 | 1 | 2e-06s\n| 2e-06s\n| 2e-06s\n| 2e-06s\n")) << text;
    EXPECT_EQ(KeysInOrder(text), (std::vector<std::string>{"0x10", "0x20", "0x30", "0x40"}));

    // Most calls first, then fewest first; the name column in key order.
    struct Click
    {
        int column;
        std::vector<std::string> order;
    } clicks[] = {
        {1, {"0x30", "0x20", "0x40", "0x10"}},
        {1, {"0x10", "0x20", "0x40", "0x30"}},
        {5, {"0x20", "0x30", "0x40", "0x10"}},
        {0, {"0x10", "0x20", "0x30", "0x40"}},
        {2, {"0x10", "0x20", "0x30", "0x40"}},
    };
    for (const Click& click : clicks)
    {
        ClickHeader(imgui, draw, click.column);
        EXPECT_EQ(KeysInOrder(DrawnText(imgui, view)), click.order) << "column " << click.column;
    }

    ASSERT_TRUE(imgui.Click("Call Tree: Off", draw));
    text = DrawnText(imgui, view);
    ImRect rect;
    EXPECT_TRUE(imgui.Find("Call Tree: On", &rect)) << text;
    EXPECT_EQ(KeysInOrder(text), (std::vector<std::string>{"0x10", "0x20", "0x40", "0x30"})) << text;
    EXPECT_TRUE(Has(text, "0x30 (depth 2) | 4 | 4e-06s\n")) << text;
    EXPECT_TRUE(Has(text, "0x10 | 0 +1 open | 1.2e-05s\n")) << text;
    // A node folds: its callees' rows go.
    ASSERT_TRUE(imgui.Click("0x20", draw));
    EXPECT_EQ(KeysInOrder(DrawnText(imgui, view)), (std::vector<std::string>{"0x10", "0x20", "0x30"}));
    // A timeline that was full leaves calls out of the tree: it says so.
    EXPECT_FALSE(Has(DrawnText(imgui, view), "did not fit"));
    view.collector.fold.timeline.dropped = 12;
    EXPECT_TRUE(Has(DrawnText(imgui, view), "the tree leaves out the last 12 events, which did not fit"));
    ASSERT_TRUE(imgui.Click("Call Tree: On", draw));
    EXPECT_EQ(KeysInOrder(DrawnText(imgui, view)).size(), 4u);
    EXPECT_FALSE(Has(DrawnText(imgui, view), "did not fit"));
}

TEST(RecordViewFiles, SavesOfOneSecondGetNamesOfTheirOwnAndAFailedSaveLeavesNoFile)
{
    TempDir dir;
    OpenLog();
    OverlayContext overlay;
    RecordView view{overlay};
    view.results.push_back(MakeProfile("kept", 1, TraceMode::WaitCalls, false, {{1, 1}}));
    const std::string base = "brackwater-recording-20261215-134500";
    EXPECT_TRUE(view.WriteSavedRecording(".", "20261215-134500"));
    EXPECT_TRUE(view.WriteSavedRecording(".", "20261215-134500"));
    EXPECT_EQ(SavedFiles(), (std::vector<std::string>{base + "-2.csv", base + "-2.json", base + "-2.speedscope.json",
                                                      base + ".csv", base + ".json", base + ".speedscope.json"}));

    // The CSV cannot be written (its temporary name is taken by a folder):
    // the JSON written before it goes too, nothing is left under any name.
    // So with the speedscope file, written last.
    for (const std::string blocked : {".csv.tmp", ".speedscope.json.tmp"})
    {
        std::filesystem::create_directory(base + "-3" + blocked);
        EXPECT_FALSE(view.WriteSavedRecording(".", "20261215-134500")) << blocked;
        EXPECT_EQ(SavedFiles().size(), 7u) << blocked;  // the six and the folder
        for (const char* extension : {".json", ".json.tmp", ".csv", ".csv.tmp", ".speedscope.json"})
            EXPECT_EQ(std::filesystem::exists(base + "-3" + extension), blocked == extension) << blocked << extension;
        std::filesystem::remove(base + "-3" + blocked);
    }
    std::filesystem::create_directory(base + "-3.csv.tmp");

    // A folder that does not exist.
    view.SaveRecording("no-such-folder");
    EXPECT_FALSE(view.FinishSave());
    EXPECT_EQ(view.results.size(), 1u);
    std::string log = CloseAndReadLog();
    EXPECT_TRUE(Has(log, "[RecordView] Saved recording " + base + ".json, .csv and .speedscope.json\r\n")) << log;
    EXPECT_TRUE(Has(log, "[RecordView] Saved recording " + base + "-2.json, .csv and .speedscope.json\r\n")) << log;
    EXPECT_TRUE(Has(log, "[RecordView] Couldn't save recording " + base + "-3.json, .csv and .speedscope.json\r\n")) << log;
    EXPECT_TRUE(Has(log, "[RecordView] Couldn't save recording brackwater-recording-")) << log;
}

TEST(RecordViewWindow, WhileSavingTheWindowSaysSoAndAStartWaits)
{
    ImGuiHarness imgui;
    OverlayContext overlay;
    RecordView view{overlay};
    view.results.push_back(MakeProfile("kept", 1, TraceMode::WaitCalls, false, {{1, 1}}));
    view.hasRecording = true;
    auto draw = [&] { view.OnDraw(); };
    imgui.Frame(draw);
    view.saver.saving = true;  // as while a save worker writes
    std::string text = DrawnText(imgui, view);
    // "Saving" and an ellipsis that the font can draw (not its fallback glyph).
    size_t saving = text.find("Saving");
    ASSERT_NE(saving, std::string::npos) << text;
    unsigned int ellipsis = 0;
    ImTextCharFromUtf8(&ellipsis, text.c_str() + saving + 6, text.c_str() + text.size());
    EXPECT_TRUE(ellipsis == 0x2026 || ellipsis == ImGui::GetFont()->EllipsisChar) << text;
    EXPECT_NE(ImGui::GetFont()->FindGlyphNoFallback(ImWchar(ellipsis)), nullptr) << text;
    ImRect rect;
    EXPECT_FALSE(imgui.Find("Save Recording", &rect));

    ASSERT_TRUE(imgui.Click("Start Recording", draw));
    imgui.Frame(draw);
    EXPECT_FALSE(view.recording);
    EXPECT_EQ(view.results.size(), 1u);  // what the worker reads stays

    view.saver.saving = false;  // the worker is done
    imgui.Frame(draw);
    EXPECT_TRUE(view.recording);
    EXPECT_TRUE(view.results.empty());
    text = DrawnText(imgui, view);
    EXPECT_FALSE(Has(text, "Saving")) << text;
    view.StopRecording();
}

TEST(RecordViewFiles, NumbersHaveADecimalPointWhateverTheCLocale)
{
    TempDir dir;
    // A locale whose decimal separator is a comma, made here: localedef
    // warns about the categories the source leaves out (and exits with 1),
    // and -c writes it all the same; setlocale below shows that it took.
    {
        std::ofstream source("comma.src");
        source << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \"\"\ngrouping -1\nEND LC_NUMERIC\n";
    }
    std::filesystem::create_directory("locales");
    std::system("localedef -c -i ./comma.src -f UTF-8 locales/comma >/dev/null 2>&1");
    setenv("LOCPATH", (dir.path / "locales").c_str(), 1);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "comma"), nullptr);
    char check[16];
    std::snprintf(check, sizeof(check), "%g", 2.5);
    EXPECT_STREQ(check, "2,5");

    OverlayContext overlay;

    RecordView view{overlay};
    view.results.push_back(MakeProfile("main", 1, TraceMode::WaitCalls, false, {{0x10, 1500}}));
    view.elapsedSeconds = 2.5f;
    bool saved = view.WriteSavedRecording(".", "20261215-134500");
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    ASSERT_TRUE(saved);
    EXPECT_EQ(JsonSummary("brackwater-recording-20261215-134500.json"),
              "dropped 0 clock 2.5\n\"main\" False 1.5 [('0x10', 1.5)]\n");
    EXPECT_EQ(CsvRows("brackwater-recording-20261215-134500.csv"),
              R"([["script", "thread_id", "excluded", "total_seconds", "key", "seconds", "incomplete", "events_lost", )"
              R"("name", "calls", "self_seconds", "open_calls"], )"
              R"(["main", "1", "0", "1.5", "0x10", "1.5", "0", "0", "0x10", "1", "1.5", "0"]])"
              "\n");
}

// Records the collector lost: a line in the window, "incomplete" in place of
// the times of a thread that may have lost some, and both in the saved files
// (its times null in the JSON, empty in the CSV).
TEST(RecordViewFiles, LostRecordsAreShownAndSavedAndIncompleteThreadsHaveNoTimes)
{
    TempDir dir;
    ImGuiHarness imgui;
    OverlayContext overlay;
    RecordView view{overlay};
    auto draw = [&] { view.OnDraw(); };
    imgui.Frame(draw);
    EXPECT_FALSE(Has(DrawnText(imgui, view), "events lost"));

    view.results.push_back(MakeProfile("whole", 1, TraceMode::WaitCalls, false, {{0x10, 1500}}));
    Profile cut = MakeProfile("cut", 2, TraceMode::WaitCalls, false, {{0x20, 700}});
    cut.incomplete = true;
    view.results.push_back(cut);
    view.resultsLost = 1234;
    view.hasRecording = true;
    imgui.Frame(draw);
    ASSERT_TRUE(imgui.Click("cut", draw));
    std::string text = DrawnText(imgui, view);
    EXPECT_TRUE(Has(text, "1234 events lost")) << text;
    EXPECT_TRUE(Has(text, "1.5s")) << text;
    EXPECT_FALSE(Has(text, "0.7s")) << text;
    EXPECT_TRUE(Has(text, "\tIP: 0x20")) << text;
    EXPECT_TRUE(Has(text, "\tIP: 0x20 | 1 | incomplete")) << text;

    ASSERT_TRUE(view.WriteSavedRecording(".", "20261215-134500"));
    EXPECT_EQ(Python("import json,sys\n"
                     "m=json.load(open(sys.argv[1]))[\"metadata\"]\n"
                     "print(m[\"lostEvents\"],[(p[\"name\"],p[\"incomplete\"],p[\"totalSeconds\"],"
                     "[t[\"seconds\"] for t in p[\"traces\"]]) for p in m[\"profiles\"]])\n",
                     "brackwater-recording-20261215-134500.json"),
              "1234 [('whole', False, 1.5, [1.5]), ('cut', True, None, [None])]\n");
    EXPECT_EQ(CsvRows("brackwater-recording-20261215-134500.csv"),
              R"([["script", "thread_id", "excluded", "total_seconds", "key", "seconds", "incomplete", "events_lost", )"
              R"("name", "calls", "self_seconds", "open_calls"], )"
              R"(["whole", "1", "0", "1.5", "0x10", "1.5", "0", "1234", "0x10", "1", "1.5", "0"], )"
              R"(["cut", "2", "0", "", "0x20", "", "1", "1234", "0x20", "1", "", "0"]])"
              "\n");
}

// The filter box: a script shows when its name or one of its keys holds the
// text, in any case; unfolded, a script shown for its name lists every key,
// one shown for its keys lists only those. Typed into the box by the user.
TEST(RecordViewWindow, TheFilterShowsScriptsAndRoutinesThatHoldItsText)
{
    ImGuiHarness imgui;
    OverlayContext overlay;
    RecordView view{overlay};
    view.results.push_back(MakeProfile("main_loop", 1, TraceMode::Routines, false, {{0x1A2B, 300}, {0x30, 200}}));
    view.results.push_back(MakeProfile("Worker", 2, TraceMode::Routines, false, {{0x1A00, 100}, {0x44, 50}}));
    view.results.push_back(MakeProfile("control_thread", 3, TraceMode::WaitCalls, true, {{HostedThreadKey, 7}}));
    auto draw = [&] { view.OnDraw(); };
    imgui.Frame(draw);
    ASSERT_TRUE(imgui.Click("main_loop", draw));
    ASSERT_TRUE(imgui.Click("Worker", draw));

    ExpectFilterCases(imgui, view, {
        {"", {"main_loop", "\t0x1A2B", "\t0x30", "Worker", "\t0x1A00", "\t0x44", "control_thread"}, {}},
        {"WORK", {"Worker", "\t0x1A00", "\t0x44"}, {"main_loop", "control_thread"}},
        {"1a", {"main_loop", "\t0x1A2B | 1 | 0.3s", "Worker", "\t0x1A00 | 1 | 0.1s"},
         {"\t0x30", "0.2s", "\t0x44", "0.05s", "control_thread"}},
        {"0x3", {"main_loop", "\t0x30"}, {"\t0x1A2B", "Worker", "control_thread"}},
        {"Control_", {"control_thread"}, {"main_loop", "Worker"}},
        {"zzz", {}, {"main_loop", "Worker", "control_thread"}},
    });

    view.filter.text[0] = '\0';
    ASSERT_TRUE(imgui.Click("##recordFilter", draw));
    for (char ch : std::string("wOrK"))
        ImGui::GetIO().AddInputCharacter(ch);
    imgui.Frame(draw);
    EXPECT_STREQ(view.filter.text, "wOrK");
    const std::string text = DrawnText(imgui, view);
    EXPECT_TRUE(Has(text, "Worker")) << text;
    EXPECT_FALSE(Has(text, "main_loop")) << text;
}

// The line under the trace choice names the frame limit and the hot key; the
// frame field takes no negative count and is fixed while recording.
TEST(RecordViewWindow, RecordFramesFieldAndHotKeyAreShown)
{
    ImGuiHarness imgui;
    OverlayContext overlay;
    RecordView view{overlay};
    view.foldOnWorker = false;
    auto draw = [&] { view.OnDraw(); };
    imgui.Frame(draw);
    const std::string text = DrawnText(imgui, view);
    EXPECT_TRUE(Has(text, "Record")) << text;
    EXPECT_TRUE(Has(text, "frames")) << text;
    EXPECT_TRUE(Has(text, "(0: until stopped)")) << text;
    EXPECT_TRUE(Has(text, "Ctrl+Shift+R: start/stop")) << text;

    ASSERT_TRUE(imgui.Click("frames##recordFrames", draw));
    for (char ch : std::string("-5"))
        ImGui::GetIO().AddInputCharacter(ch);
    imgui.Frame(draw);
    EXPECT_EQ(view.recordFrames, 0);
    imgui.ClickAt(ImVec2(5.0f, 5.0f), draw);  // the field let go
    ASSERT_TRUE(imgui.Click("frames##recordFrames", draw));
    for (char ch : std::string("120"))
        ImGui::GetIO().AddInputCharacter(ch);
    imgui.Frame(draw);
    EXPECT_EQ(view.recordFrames, 120);
    imgui.ClickAt(ImVec2(5.0f, 5.0f), draw);
    ASSERT_TRUE(imgui.Click("Start Recording", draw));
    EXPECT_NE(view.frameLimit.load(), 0u);
    EXPECT_EQ(uint32_t(view.frameLimit.load()), overlay.gameFrameIndex.load() + 120);
    imgui.Frame(draw);
    EXPECT_TRUE(ItemIsShownDisabled("frames##recordFrames"));
    ASSERT_TRUE(imgui.Click("Stop Recording", draw));
}

// With a names file the filter matches a routine's name too, and a WAIT key's
// "<routine>+0x<distance>", as the rows show them.
TEST(RecordViewWindow, TheFilterMatchesNamesFromNamesFiles)
{
    TempDir dir;
    std::filesystem::create_directory("brackwater-names");
    std::ofstream("brackwater-names/routines.txt", std::ios::binary) << "0x1A2B main_loop\n";
    std::ofstream("brackwater-names/waits.txt", std::ios::binary) << "1A00 main_loop\n";
    ImGuiHarness imgui;
    OverlayContext overlay;
    RecordView view{overlay};
    view.results.push_back(MakeProfile("waits", 1, TraceMode::WaitCalls, false, {{0x1A2B, 2000}, {0x10, 500}}));
    view.results.push_back(MakeProfile("routines", 2, TraceMode::Routines, false, {{0x1A2B, 1}, {0x2000, 1}}));
    view.ReadRoutineNames();
    auto draw = [&] { view.OnDraw(); };
    imgui.Frame(draw);
    ASSERT_TRUE(imgui.Click("waits", draw));
    ASSERT_TRUE(imgui.Click("routines", draw));
    ExpectFilterCases(imgui, view, {
        {"LOOP", {"\tIP: main_loop+0x2B (0x1A2B)", "\tmain_loop (0x1A2B)"}, {"\tIP: 0x10", "\t0x2000"}},
        {"+0x2b", {"\tIP: main_loop+0x2B (0x1A2B)"}, {"\tIP: 0x10", "routines"}},
    });
}

// The "Record View" window drawn headless (its texts read back through Dear
// ImGui's text log), and a recording saved to files and read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/FakeGameThreads.h"
#include "support/ImGuiHarness.h"
#include "support/LogFile.h"
#include "support/TempDir.h"
#include "views/RecordView.h"

namespace
{
using Profile = RecordView::DetailedScriptProfile;

// A finalized profile with traces of the given ticks (frequency 1000).
Profile MakeProfile(const char* name, uint32_t id, TraceMode mode, bool excluded,
                    std::vector<std::pair<uint32_t, uint64_t>> traces)
{
    Profile p(name, id, mode, excluded);
    for (auto [key, ticks] : traces)
    {
        auto trace = std::make_unique<Profile::ScriptIPTrace>();
        trace->key = key;
        trace->totalTicks = ticks;
        p.totalTicks += ticks;
        p.traces.emplace(key, std::move(trace));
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
}

TEST(RecordViewWindow, FirstDisplayThenRecordingThenResults)
{
    ImGuiHarness imgui;
    RecordView view;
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
    RecordView view;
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
    EXPECT_TRUE(Has(open, "\t2s")) << open;
    EXPECT_TRUE(Has(open, "\t0.5s")) << open;
    // Routines: the key without "IP: ".
    size_t routineLine = open.find("\t0x1A2B");
    EXPECT_NE(routineLine, std::string::npos) << open;
    EXPECT_FALSE(Has(open, "0xFFFFFFFF")) << open;
    // Keys are listed largest first, in the same order as their times.
    EXPECT_LT(open.find("\tIP: 0x1A2B"), open.find("\tIP: 0x0"));
    EXPECT_LT(open.find("\t2s"), open.find("\t0.5s"));
}

TEST(RecordViewWindow, HeadersOfTheSameNameOpenTogether)
{
    ImGuiHarness imgui;
    RecordView view;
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
std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The saved JSON checked by Python's parser: prints a summary of it.
std::string JsonSummary(const std::filesystem::path& path)
{
    std::string command =
        "python3 -c 'import json,sys\n"
        "d=json.load(open(sys.argv[1],encoding=\"utf-8\"))\n"
        "names={e[\"tid\"]:e[\"args\"][\"name\"] for e in d[\"traceEvents\"] if e[\"ph\"]==\"M\" and e[\"name\"]==\"thread_name\"}\n"
        "for e in d[\"traceEvents\"]:\n"
        " if e[\"ph\"]==\"X\": print(names[e[\"tid\"]],e[\"name\"],e[\"ts\"],e[\"dur\"])\n"
        "m=d[\"metadata\"]\n"
        "print(\"dropped\",m[\"droppedEvents\"],\"clock\",m[\"clockSeconds\"])\n"
        "for p in m[\"profiles\"]: print(p[\"name\"],p[\"excluded\"],p[\"totalSeconds\"],[(t[\"key\"],t[\"seconds\"]) for t in p[\"traces\"]])\n"
        "' " + path.string();
    std::string out;
    if (std::FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << out;
    }
    return out;
}

int64_t counterNow;
int64_t Counter() { return counterNow; }
int64_t Frequency() { return 1000000; }  // microsecond ticks
uint64_t Ticks() { return 0; }
}

TEST(RecordViewFiles, SavedRecordingReadsBackAsTheTableAndTimeline)
{
    TempDir dir;
    OpenLog();
    RecordView view;
    view.time = {Counter, Frequency, Ticks};
    view.frequency = 1000000;
    FakeThread threads[2] = {};
    threads[0].threadId = 7;
    threads[0].SetName("quote\"d, name");
    threads[1].threadId = 8;
    threads[1].SetName("control_thread");

    counterNow = 1000;
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    view.ShouldRunThread(threads[0].AsThread());
    counterNow += 10;
    view.OnRoutineEvent(threads[0].AsThread(), RoutineEvent::Enter, 0x40);
    counterNow += 25;
    view.OnRoutineEvent(threads[0].AsThread(), RoutineEvent::Leave, 0);
    counterNow += 5;
    view.OnThreadUpdated(threads[0].AsThread(), 40);
    counterNow += 10;
    view.OnThreadUpdated(threads[1].AsThread(), 10);
    view.StopRecording();
    view.elapsedSeconds = 2.5f;  // the clock's reading: "Time: 2.5s"
    ASSERT_TRUE(view.SaveRecording());

    std::string json, csv;
    for (const auto& entry : std::filesystem::directory_iterator("."))
    {
        std::string name = entry.path().filename().string();
        if (name.rfind("brackwater-recording-", 0) != 0)
            continue;
        EXPECT_EQ(name.size(), std::string("brackwater-recording-20261215-134500.json").size() - (entry.path().extension() == ".csv"));
        (entry.path().extension() == ".json" ? json : csv) = name;
    }
    ASSERT_FALSE(json.empty());
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(json.substr(0, json.size() - 5), csv.substr(0, csv.size() - 4));

    EXPECT_EQ(JsonSummary(json), "quote\"d, name 0x40 10.0 25.0\n"
                                 "quote\"d, name update 0.0 40.0\n"
                                 "control_thread update 40.0 10.0\n"
                                 "dropped 0 clock 2.5\n"
                                 "quote\"d, name False 3.9999999e-05 [('0x40', 2.49999994e-05)]\n"
                                 "control_thread True 9.99999975e-06 []\n");
    EXPECT_EQ(ReadText(csv), "script,thread_id,excluded,total_seconds,key,seconds\r\n"
                             "\"quote\"\"d, name\",7,0,3.9999999e-05,0x40,2.49999994e-05\r\n"
                             "control_thread,8,1,9.99999975e-06,,\r\n");
    EXPECT_TRUE(Has(CloseAndReadLog(), "[RecordView] Saved recording " + json + " and .csv\r\n"));
}

TEST(RecordViewFiles, AFailedWriteIsLoggedAndKeepsTheResults)
{
    TempDir dir;
    OpenLog();
    RecordView view;
    view.results.push_back(MakeProfile("kept", 1, TraceMode::WaitCalls, false, {{1, 1}}));
    EXPECT_FALSE(view.SaveRecording("no-such-folder"));
    EXPECT_EQ(view.results.size(), 1u);
    std::string log = CloseAndReadLog();
    EXPECT_TRUE(Has(log, "[RecordView] Couldn't save recording brackwater-recording-")) << log;
}

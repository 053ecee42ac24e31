// FrameView: the frame ring (worst frames across wrap-around and Reset, threads
// beyond a frame's capacity, frames without updates, names), and the "Frame
// View" window drawn headless and clicked. The statistics are tested in
// FrameStatisticsTest.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "support/FakeGameThreads.h"
#include "support/ImGuiHarness.h"
#include "views/FrameRing.h"
#include "views/FrameView.h"

namespace
{
// The native counter runs at 10^9 ticks a second.
constexpr int64_t Ms = 1000000;

// Thread objects with ids and names, kept at fixed addresses.
struct Threads
{
    std::deque<FakeThread> objects;
    rage::scrThread* Add(uint32_t id, const char* name)
    {
        FakeThread& t = objects.emplace_back();
        t = {};
        t.threadId = id;
        t.SetName(name);
        return t.AsThread();
    }
};
}

// ---- The ring ---------------------------------------------------------------------

TEST(FrameRing, KeepsTheFiveWorstAcrossWrapAroundUntilReset)
{
    Threads threads;
    rage::scrThread* steady = threads.Add(1, "steady");
    rage::scrThread* spiky = threads.Add(2, "spiky");
    FrameRing ring;
    // Spikes early in the run, long gone from the ring by its end.
    auto spikeOf = [](uint32_t frame) -> int64_t {
        switch (frame)
        {
        case 10: return 40 * Ms;
        case 20: return 60 * Ms;
        case 30: return 45 * Ms;
        case 700: return 50 * Ms;
        case 900: return 55 * Ms;
        case 950: return 39 * Ms;  // smaller than the five above: not kept
        case 960: return 40 * Ms;  // only equal to the smallest kept (frame 10): not kept
        default: return 0;
        }
    };
    for (uint32_t frame = 0; frame < 2000; frame++)
    {
        ring.Record(frame, steady, 1 * Ms, 0);
        if (int64_t spike = spikeOf(frame))
            ring.Record(frame, spiky, spike, 0);
    }
    ring.Record(2000, steady, 1 * Ms, 0);  // closes frame 1999

    FrameRecord record;
    EXPECT_EQ(ring.Read(20, &record), FrameRead::Gone);
    WorstFrame worst[WorstFrameCount];
    ASSERT_EQ(ring.ReadWorst(worst, WorstFrameCount), 5u);
    const uint32_t expected[] = {20, 900, 700, 30, 10};
    for (uint32_t i = 0; i < 5; i++)
    {
        EXPECT_EQ(worst[i].record.frame, expected[i]);
        EXPECT_EQ(worst[i].record.total, 1 * Ms + spikeOf(expected[i]));
        ASSERT_EQ(worst[i].record.count, 2u);
        EXPECT_STREQ(worst[i].names[1], "spiky");
    }

    // Reset: cleared when the next frame closes; then only later frames count.
    ring.RequestReset();
    EXPECT_TRUE(ring.ResetPending());
    ring.Record(2001, steady, 3 * Ms, 0);
    EXPECT_FALSE(ring.ResetPending());
    ring.Record(2002, steady, 2 * Ms, 0);
    ASSERT_EQ(ring.ReadWorst(worst, WorstFrameCount), 2u);
    EXPECT_EQ(worst[0].record.frame, 2001u);
    EXPECT_EQ(worst[0].record.total, 3 * Ms);
    EXPECT_EQ(worst[1].record.frame, 2000u);
}

TEST(FrameRing, ThreadsBeyondTheCapacityCountAsOtherAndFramesWithoutUpdatesAsEmpty)
{
    Threads threads;
    FrameRing ring;
    int64_t sum = 0, beyond = 0;
    for (uint32_t i = 0; i < FrameThreadCapacity + 6; i++)
    {
        const int64_t ticks = (i + 1) * 1000;
        ring.Record(5, threads.Add(100 + i, "many"), ticks, 0);
        sum += ticks;
        if (i >= FrameThreadCapacity)
            beyond += ticks;
    }
    ring.Record(8, threads.Add(1, "later"), 1, 0);

    uint32_t last = 0;
    ASSERT_TRUE(ring.LastClosed(&last));
    EXPECT_EQ(last, 5u);
    FrameRecord record;
    ASSERT_EQ(ring.Read(5, &record), FrameRead::Copied);
    EXPECT_EQ(record.count, FrameThreadCapacity);
    EXPECT_EQ(record.total, sum);
    EXPECT_EQ(record.other, beyond);
    EXPECT_EQ(record.entries[FrameThreadCapacity - 1].threadId, 100 + FrameThreadCapacity - 1);

    ring.Record(9, threads.Add(1, "later"), 1, 0);
    EXPECT_EQ(ring.Read(6, &record), FrameRead::Empty);  // no update in frames 6 and 7
    EXPECT_EQ(record.frame, 6u);
    EXPECT_EQ(record.total, 0);
}

TEST(FrameRing, NamesByIdAndTheOverheadOfEachFrame)
{
    Threads threads;
    FrameRing ring;
    ring.Record(0, threads.Add(7, "seven"), 1, 100);
    ring.Record(0, threads.Add(7 + ThreadNameSlots, "shares_a_slot"), 1, 130);
    ring.Record(1, threads.Add(8, "a name longer than the game's field of sixty-four bytes, cut at its end"), 1, 150);
    ring.Record(2, threads.Add(8, "eight"), 1, 190);

    char name[FrameNameCapacity + 1];
    EXPECT_FALSE(ring.LookupName(7, name));  // its slot was taken
    ASSERT_TRUE(ring.LookupName(7 + ThreadNameSlots, name));
    EXPECT_STREQ(name, "shares_a_slot");
    ASSERT_TRUE(ring.LookupName(8, name));  // read once per id, bounded
    EXPECT_EQ(std::string(name), std::string("a name longer than the game's field of sixty-four bytes, cut at its end", 64));
    EXPECT_FALSE(ring.LookupName(9, name));

    FrameRecord record;
    ASSERT_EQ(ring.Read(0, &record), FrameRead::Copied);
    EXPECT_EQ(record.overhead, 50);  // 100 at its first update, 150 when it closed
    ASSERT_EQ(ring.Read(1, &record), FrameRead::Copied);
    EXPECT_EQ(record.overhead, 40);
}

// ---- The window ---------------------------------------------------------------------

namespace
{
struct FrameViewWindow : testing::Test
{
    ImGuiHarness imgui;
    Threads threads;
    OverlayContext overlay;
    FrameView view{overlay};
    std::function<void()> draw = [this] { view.OnDraw(); };
    rage::scrThread* worker = threads.Add(1, "worker");
    rage::scrThread* spike = threads.Add(2, "spike");
    rage::scrThread* idle = threads.Add(3, "idle");
    uint32_t frame = 0;

    // One game frame: worker 2 ms, idle 0.1 ms, and the spike's time if any.
    void GameFrame(int64_t spikeTicks = 0)
    {
        overlay.gameFrameIndex.store(frame++);
        view.OnThreadUpdated(worker, 2 * Ms);
        view.OnThreadUpdated(idle, Ms / 10);
        if (spikeTicks)
            view.OnThreadUpdated(spike, spikeTicks);
    }

    // `count` game frames (spikeOf(i): frame i's spike, 0 for none), one more
    // that closes the last, and two overlay frames (a new window measures
    // itself in its first).
    void Play(int count, const std::function<int64_t(int)>& spikeOf)
    {
        for (int i = 0; i < count; i++)
            GameFrame(spikeOf(i));
        GameFrame();
        imgui.Frame(draw);
        imgui.Frame(draw);
    }

    std::vector<std::string> BreakdownNames() const
    {
        std::vector<std::string> names;
        for (const FrameView::BreakdownRow& row : view.breakdown)
            names.push_back(row.name);
        return names;
    }

    // The centre of a column's header in the threads table.
    ImVec2 HeaderOf(int column) const
    {
        ImGuiWindow* window = ImGui::FindWindowByName("Frame View");
        ImGuiTable* table = ImGui::TableFindByID(window->GetID("Threads"));
        EXPECT_NE(table, nullptr);
        return ImVec2((table->Columns[column].MinX + table->Columns[column].MaxX) / 2,
                      table->OuterRect.Min.y + ImGui::GetFontSize() / 2 + 2);
    }
};
}

TEST_F(FrameViewWindow, SelectingAWorstFrameListsItsThreadsLargestFirst)
{
    Play(100, [](int i) { return i == 40 ? 50 * Ms : i == 70 ? 30 * Ms : 0; });
    EXPECT_EQ(view.framesHeld, 100u);  // the 101st is still open
    ASSERT_EQ(view.worstCount, 5u);
    EXPECT_EQ(view.worst[0].record.frame, 40u);
    EXPECT_EQ(view.worst[1].record.frame, 70u);
    EXPECT_EQ(view.totals.maximum, 52 * Ms + Ms / 10);
    EXPECT_TRUE(view.breakdown.empty());

    ASSERT_TRUE(imgui.Click("Frame 40: 52.1 ms", draw));
    EXPECT_EQ(BreakdownNames(), (std::vector<std::string>{"spike", "worker", "idle"}));
    EXPECT_EQ(view.breakdown[0].ticks, 50 * Ms);

    // Still listed once the frame has left the graph.
    for (int i = 0; i < 700; i++)
        GameFrame();
    view.Refresh();
    imgui.Frame(draw);
    EXPECT_EQ(view.framesHeld, FrameHistory);
    EXPECT_EQ(BreakdownNames(), (std::vector<std::string>{"spike", "worker", "idle"}));

    // Reset empties the list and the selection at once.
    ASSERT_TRUE(imgui.Click("Reset", draw));
    EXPECT_EQ(view.worstCount, 0u);
    EXPECT_TRUE(view.breakdown.empty());
    GameFrame(20 * Ms);
    GameFrame();
    view.Refresh();
    ASSERT_GE(view.worstCount, 1u);
    EXPECT_EQ(view.worst[0].record.frame, frame - 2);
}

TEST_F(FrameViewWindow, ClickingABarSelectsItsFrame)
{
    Play(20, [](int i) { return i == 15 ? 25 * Ms : 0; });

    ImRect graph;
    ASSERT_TRUE(imgui.FindId(ImGui::FindWindowByName("Frame View")->GetID("Frame graph"), &graph));
    // Newest at the right edge: frame 19 is the last bar, frame 15 four before.
    // Bars are narrower than a pixel here; the pixel that shows the spike's bar
    // selects it over its smaller neighbours.
    const float bar = graph.GetWidth() / FrameHistory;
    imgui.ClickAt(ImVec2(std::floor(graph.Max.x - bar * 4.5f), graph.GetCenter().y), draw);
    ASSERT_TRUE(view.selectedInGraph);
    EXPECT_EQ(view.selectedFrame, 15u);
    EXPECT_EQ(BreakdownNames(), (std::vector<std::string>{"spike", "worker", "idle"}));
}

TEST_F(FrameViewWindow, TheThreadTableSortsByTheClickedColumn)
{
    // worker: 2 ms every frame; spike: 9 ms once (highest maximum and p95 of
    // its one frame, average 9 ms); idle 0.1 ms.
    Play(30, [](int i) { return i == 3 ? 9 * Ms : 0; });
    auto order = [&] {
        std::vector<std::string> names;
        for (const ThreadStatistics& t : view.threads)
            names.push_back(t.name);
        return names;
    };
    // By average, largest first, from the start.
    EXPECT_EQ(order(), (std::vector<std::string>{"spike", "worker", "idle"}));

    imgui.ClickAt(HeaderOf(0), draw);  // Name, ascending
    EXPECT_EQ(order(), (std::vector<std::string>{"idle", "spike", "worker"}));
    imgui.ClickAt(HeaderOf(0), draw);  // Name again: descending
    EXPECT_EQ(order(), (std::vector<std::string>{"worker", "spike", "idle"}));
    imgui.ClickAt(HeaderOf(2), draw);  // Maximum, largest first
    EXPECT_EQ(order(), (std::vector<std::string>{"spike", "worker", "idle"}));
    imgui.ClickAt(HeaderOf(2), draw);
    EXPECT_EQ(order(), (std::vector<std::string>{"idle", "worker", "spike"}));

    // The order holds when the statistics are refreshed.
    GameFrame();
    view.Refresh();
    EXPECT_EQ(order(), (std::vector<std::string>{"idle", "worker", "spike"}));
}

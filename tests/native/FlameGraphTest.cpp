// FlameGraph: the layout of call trees (bars nest on their callers, widths
// add up to the node's total, narrow callees merged, zoom), and the graph
// drawn headless at 1280 x 720: hover, clicks that zoom in and out, a zoom
// that follows a rebuilt tree, a few thousand nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/CallSequence.h"
#include "support/ImGuiHarness.h"
#include "support/RecordFeed.h"
#include "views/FlameGraph.h"
#include "views/RecordView.h"

namespace
{
// Routine keys. A routine without a name is labelled with its key in hex, so Main shows up as 0x40
// in the expected layouts.
constexpr uint32_t Main = 0x40, A = 0x10, B = 0x20, C = 0x30, D = 0x50;

// Main (100): A (60: C 30, D 10, self 20), B (30: C 20, self 10), self 10.
CallSequence Fixture()
{
    // Ticks go to the innermost open call as its self time. C is called from both A and B and so
    // becomes two nodes. Laid out 1000 wide, a tick is 10 pixels: A takes 0-600, B 600-900, and
    // Main's own 10 ticks leave 900-1000 bare.
    return CallSequence()
        .Enter(Main).Ticks(10)
        .Enter(A).Ticks(20).Enter(C).Ticks(30).Leave().Enter(D).Ticks(10).Leave().Leave()
        .Enter(B).Ticks(10).Enter(C).Ticks(20).Leave().Leave()
        .Leave();
}

// Also used to build again into a tree that is already filled, which then has to hold the new run
// only.
void Build(const CallSequence& run, CallTree& tree)
{
    BuildCallTree(run.calls.data(), run.calls.size(), run.threadTicks, tree);
}

// Follows the keys down from node 0, the thread, one level per key. An empty path gives the thread
// itself, and a key not found among the callees gives NoNode. The whole path is needed because a
// key alone is ambiguous: {Main, A, C} and {Main, B, C} are different nodes.
uint32_t NodeAt(const CallTree& tree, std::vector<uint32_t> keys)
{
    uint32_t node = 0;
    for (uint32_t key : keys)
    {
        const uint32_t* children = tree.ChildrenOf(node);
        uint32_t next = NoNode;
        for (uint32_t c = 0; c < tree.nodes[node].childCount; c++)
            if (tree.nodes[children[c]].stats.key == key)
                next = children[c];
        if (next == NoNode)
            return NoNode;
        node = next;
    }
    return node;
}

// "row x0-x1 label" per bar, row by row, left to right; "caller" marks the
// zoomed node's callers.
std::string LayoutText(const CallTree& tree, const FlameLayout& layout)
{
    // A copy, since the layout is const and its own order is what view.hovered indexes.
    std::vector<FlameBar> bars = layout.bars;
    std::sort(bars.begin(), bars.end(),
              [](const FlameBar& a, const FlameBar& b) { return a.row != b.row ? a.row < b.row : a.x0 < b.x0; });
    FlameGraphText text;
    // No name table is set, so labels fall back to the hex keys.
    text.threadName = "thread";
    std::string out;
    for (const FlameBar& bar : bars)
    {
        char buffer[24], line[96];
        // Edges are rounded to whole pixels, so 666.7 is written as 667.
        std::snprintf(line, sizeof line, "%u %.0f-%.0f %s%s\n", bar.row, bar.x0, bar.x1,
                      FlameBarLabel(tree, bar, text, buffer, sizeof buffer), bar.caller ? " caller" : "");
        out += line;
    }
    return out;
}

// The rules of every layout: each bar above the bottom one sits on its
// caller's bar, within it; bars of a row do not overlap; the bars on a bar
// are together no wider than it, and exactly as wide as its callees' time
// when none of them was left out; no bar is narrower than a pixel.
void ExpectBarsNest(const CallTree& tree, const FlameLayout& layout, float width)
{
    // Allows for float rounding where edges are computed separately but should meet.
    constexpr float Slack = 1e-3f;
    // Width resting on each bar, summed in the first loop and compared with the callees' time in
    // the second.
    std::vector<float> onTop(layout.bars.size(), 0.0f);
    for (size_t b = 0; b < layout.bars.size(); b++)
    {
        const FlameBar& bar = layout.bars[b];
        EXPECT_GE(bar.x1 - bar.x0, MinFlameBarWidth - Slack);
        EXPECT_GE(bar.x0, -Slack);
        EXPECT_LE(bar.x1, width + Slack);
        // Looking only at earlier bars tests each pair once. Bars may touch, as neighbours usually
        // do.
        for (size_t o = 0; o < b; o++)
        {
            const FlameBar& other = layout.bars[o];
            if (other.row == bar.row)
            {
                EXPECT_TRUE(other.x1 <= bar.x0 + Slack || bar.x1 <= other.x0 + Slack) << "bars " << o << ", " << b;
            }
        }
        if (bar.row == 0)
            continue;
        // The caller is the bar one row down that shows the parent of this bar's node. A merged
        // bar is placed the same way, through the node it carries.
        int below = -1;
        for (size_t o = 0; o < layout.bars.size(); o++)
            if (layout.bars[o].row == bar.row - 1 && layout.bars[o].node == tree.nodes[bar.node].parent)
                below = int(o);
        // Has to end the check here, as -1 would be used as an index below.
        ASSERT_GE(below, 0) << "bar " << b << " has no caller below";
        const FlameBar& caller = layout.bars[size_t(below)];
        EXPECT_GE(bar.x0, caller.x0 - Slack);
        EXPECT_LE(bar.x1, caller.x1 + Slack);
        // Callers of the zoomed node fill the width whatever their share of time, so their widths
        // say nothing about the bar below.
        if (!bar.caller)
            onTop[size_t(below)] += bar.x1 - bar.x0;
    }
    for (size_t b = 0; b < layout.bars.size(); b++)
    {
        const FlameBar& bar = layout.bars[b];
        // Ticks and width don't match for these: a merged bar carries one node's stats but the
        // width of several, and a caller's bar is stretched to the full width.
        if (bar.merged > 1 || bar.caller)
            continue;
        const CallStats& stats = tree.nodes[bar.node].stats;
        const float width = bar.x1 - bar.x0;
        // Total less self is the time spent in callees. For A, 600 wide with 60 ticks of which 20
        // are its own, that is 600 * 40 / 60 = 400, the 300 of C and the 100 of D. A node without
        // ticks gets 0 rather than a division by zero.
        const float callees = stats.totalTicks ? width * float(stats.totalTicks - stats.selfTicks) / float(stats.totalTicks) : 0;
        EXPECT_LE(onTop[b], callees + 0.01f) << "bar " << b;
        // Left out are only callees narrower than a pixel together.
        EXPECT_GE(onTop[b], callees - MinFlameBarWidth) << "bar " << b;
    }
}
}

// ---- Layout ------------------------------------------------------------------------

TEST(FlameLayout, BarsAreAsWideAsTheirTotalsOnTopOfTheirCallers)
{
    CallTree tree;
    Build(Fixture(), tree);
    FlameLayout layout;
    LayOutFlameGraph(tree, 0, 1000, layout);
    // The gaps are self time: 400-600 in row 3 is A's own 20 ticks, and 800-900 is B's own 10.
    EXPECT_EQ(LayoutText(tree, layout), "0 0-1000 thread\n"
                                        "1 0-1000 0x40\n"
                                        "2 0-600 0x10\n"
                                        "2 600-900 0x20\n"
                                        "3 0-300 0x30\n"
                                        "3 300-400 0x50\n"
                                        "3 600-800 0x30\n");
    EXPECT_EQ(layout.rows, 4u);
    ExpectBarsNest(tree, layout, 1000);
}

// The zoomed node is scaled to the full width and its callees with it: in A's 60 ticks, C's 30
// become 500 pixels and D's 10 become 167, hence 500-667. Callers are kept below as full bars,
// while siblings such as B disappear. Zooming to Main changes no width, as Main takes all of the
// thread's time.
TEST(FlameLayout, ZoomFillsTheWidthWithTheNodeItsCallersBelow)
{
    CallTree tree;
    Build(Fixture(), tree);
    FlameLayout layout;
    const struct
    {
        std::vector<uint32_t> path;
        std::string           bars;
    } cases[] = {
        {{Main, A},
         "0 0-1000 thread caller\n"
         "1 0-1000 0x40 caller\n"
         "2 0-1000 0x10\n"
         "3 0-500 0x30\n"
         "3 500-667 0x50\n"},
        {{Main, B, C},
         "0 0-1000 thread caller\n"
         "1 0-1000 0x40 caller\n"
         "2 0-1000 0x20 caller\n"
         "3 0-1000 0x30\n"},
        {{Main}, "0 0-1000 thread caller\n1 0-1000 0x40\n2 0-600 0x10\n2 600-900 0x20\n3 0-300 0x30\n3 300-400 0x50\n"
                 "3 600-800 0x30\n"},
    };
    for (const auto& c : cases)
    {
        const uint32_t zoom = NodeAt(tree, c.path);
        // Checked first, because a node the tree lacks is laid out as zoomed out and would only
        // show up as a puzzling text difference.
        ASSERT_NE(zoom, NoNode);
        // The same layout object serves every case, so bars of the previous one must not survive.
        LayOutFlameGraph(tree, zoom, 1000, layout);
        EXPECT_EQ(LayoutText(tree, layout), c.bars) << c.path.size();
        ExpectBarsNest(tree, layout, 1000);
    }
    // A node the tree does not have: zoomed out.
    LayOutFlameGraph(tree, uint32_t(tree.nodes.size()), 1000, layout);
    EXPECT_EQ(layout.bars[0].node, 0u);
    // Node 0 is now the node shown in full and not the caller of one.
    EXPECT_FALSE(layout.bars[0].caller);
}

TEST(FlameLayout, CalleesNarrowerThanAPixelAreOneBar)
{
    const struct
    {
        const char* what;
        uint32_t    tiny;  // callees of 1 tick beside one of 1000, each calling another
        std::string bars;
    } cases[] = {
        {"300 together 46 pixels wide: one bar, their callees left out", 300,
         "0 0-200 thread\n1 0-200 0x40\n2 0-154 0x10\n2 154-200 300 more\n"},
        {"3 together under a pixel: left out", 3, "0 0-200 thread\n1 0-200 0x40\n2 0-199 0x10\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CallSequence run;
        run.Enter(Main).Enter(A).Ticks(1000).Leave();
        // Each k gives new keys, so these are separate nodes and not repeated calls of one. With
        // 300 of them the run has 1300 ticks on 200 pixels: A gets 153.8 and the rest share 46.2,
        // though each alone is about 0.15 wide. With 3 of them the share is 3 / 1003 * 200, about
        // 0.6 pixels, so no bar is made and A ends at 199.4.
        for (uint32_t k = 0; k < c.tiny; k++)
            run.Enter(0x1000 + k).Enter(0x9000 + k).Ticks(1).Leave().Leave();
        run.Leave();
        CallTree tree;
        Build(run, tree);
        FlameLayout layout;
        LayOutFlameGraph(tree, 0, 200, layout);
        EXPECT_EQ(LayoutText(tree, layout), c.bars);
        ExpectBarsNest(tree, layout, 200);
    }
}

TEST(FlameLayout, AFewThousandNodesAcrossAScreen)
{
    const CallSequence run = ScriptLikeCalls(2000, 12345);
    CallTree tree;
    Build(run, tree);
    // Makes sure the run is large enough for the checks below to mean something.
    ASSERT_GT(tree.nodes.size(), 3000u);
    FlameLayout layout;
    LayOutFlameGraph(tree, 0, 1280, layout);
    ExpectBarsNest(tree, layout, 1280);
    // Fewer bars than nodes shows that narrow callees really were merged or left out.
    EXPECT_LT(layout.bars.size(), tree.nodes.size());
    // Can be less than the tree's depth, since nothing is stacked on callees too narrow for a bar
    // of their own.
    EXPECT_LE(layout.rows, tree.levels);
}

// ---- Drawn ------------------------------------------------------------------------

namespace
{
// Every test starts with the fixture tree already drawn once, because CentreOf and Background read
// the layout and canvas that the last frame left in view. draw refers to the members, so a change
// to tree or text shows from the next frame on.
struct FlameGraphWindow : ::testing::Test
{
    // First member, so it is set up before and torn down after everything drawn with it.
    ImGuiHarness                imgui;
    CallTree                    tree;
    FlameGraphView              view;
    // Only A has a name, so both forms of label are covered.
    RoutineNameTable            names{{{A, "alpha"}}};
    FlameGraphText              text;
    std::function<void()>       draw = [this] {
        // Set in every frame, which keeps the canvas the same size from one frame to the next.
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1280, 720));
        ImGui::Begin("Flame", nullptr, ImGuiWindowFlags_NoDecoration);
        DrawFlameGraph(view, tree, text);
        ImGui::End();
    };

    FlameGraphWindow()
    {
        ImGui::GetIO().DisplaySize = ImVec2(1280, 720);
        Build(Fixture(), tree);
        text.threadName = "my_script";
        text.names = &names;
        // Makes a tick a millisecond: A's 60 ticks read as 0.06s.
        text.ticksPerSecond = 1000;
        imgui.Frame(draw);
    }

    // The centre of the bar of the node at `path`, as the last frame drew it.
    ImVec2 CentreOf(std::vector<uint32_t> path)
    {
        // Looked up in the current tree but matched against the last layout, so after a rebuild a
        // frame must be drawn before this is called.
        const uint32_t node = NodeAt(tree, path);
        for (const FlameBar& bar : view.layout.bars)
            if (bar.node == node && bar.merged == 1)
            {
                ImVec2 min, max;
                view.BarRect(bar, &min, &max);
                return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
            }
        ADD_FAILURE() << "no bar";
        // A point outside the display, so a test that goes on hovers no bar.
        return ImVec2(-1, -1);
    }
    // A point of the graph with no bar: above the bars.
    ImVec2 Background() { return ImVec2(view.canvasMin.x + 20, view.canvasMin.y + 20); }
};
}

TEST_F(FlameGraphWindow, FillsTheRegionFromTheBottomAndDrawsEveryBar)
{
    ImGuiWindow* window = ImGui::FindWindowByName("Flame");
    ASSERT_NE(window, nullptr);
    EXPECT_NEAR(view.canvasMax.x - view.canvasMin.x, window->ContentRegionRect.GetWidth(), 1.0f);
    EXPECT_NEAR(view.canvasMax.y, window->ContentRegionRect.Max.y, 1.0f);  // the thread's bar at the bottom
    ASSERT_EQ(view.layout.bars.size(), 7u);
    // Every bar a filled rectangle (four vertices), the wide ones a label.
    EXPECT_GE(ImGui::GetDrawData()->TotalVtxCount, int(4 * view.layout.bars.size()));
    EXPECT_EQ(view.hovered, -1);
}

// The name is followed by the key when there is one, else the key stands alone. The thread has no
// calls line, and its self time is 0 because Main covers all its 100 ticks.
TEST_F(FlameGraphWindow, HoverShowsNameCallsSelfAndTotal)
{
    const struct
    {
        std::vector<uint32_t> path;
        std::string           tooltip;
    } cases[] = {
        {{Main, A}, "alpha (0x10)\nCalls: 1\nSelf: 0.02s\nTotal: 0.06s"},
        {{Main, B, C}, "0x30\nCalls: 1\nSelf: 0.02s\nTotal: 0.02s"},
        {{}, "my_script\nSelf: 0s\nTotal: 0.1s"},
    };
    for (const auto& c : cases)
    {
        // The position is only stored here; the frame drawn next works out which bar is under it.
        ImGui::GetIO().MousePos = CentreOf(c.path);
        imgui.Frame(draw);
        ASSERT_GE(view.hovered, 0);
        EXPECT_EQ(view.layout.bars[size_t(view.hovered)].node, NodeAt(tree, c.path));
        EXPECT_EQ(FlameBarTooltip(tree, view.layout.bars[size_t(view.hovered)], text), c.tooltip);
        EXPECT_EQ(imgui.FrameText(draw), c.tooltip + "\n") << "the tooltip shown";
    }
    ImGui::GetIO().MousePos = Background();
    imgui.Frame(draw);
    // Leaving the bars has to reset the index, or the last bar would stay hovered.
    EXPECT_EQ(view.hovered, -1);
}

TEST_F(FlameGraphWindow, AClickZoomsToTheBarTheBackgroundZoomsOut)
{
    // These indexes stay valid throughout, as the tree isn't rebuilt in this test.
    const uint32_t main = NodeAt(tree, {Main}), a = NodeAt(tree, {Main, A}), c = NodeAt(tree, {Main, A, C});
    imgui.ClickAt(CentreOf({Main, A}), draw);
    ASSERT_EQ(view.zoom, a);
    // The click sets the zoom; another frame makes sure the layout follows it before its bars are
    // read.
    imgui.Frame(draw);
    // The callers come first, the thread at 0 and Main at 1, so the zoomed A is at 2.
    const FlameBar& zoomed = view.layout.bars[2];
    EXPECT_EQ(zoomed.node, a);
    EXPECT_EQ(zoomed.x1 - zoomed.x0, view.canvasMax.x - view.canvasMin.x) << "the zoomed bar fills the width";

    imgui.ClickAt(CentreOf({Main, A, C}), draw);
    EXPECT_EQ(view.zoom, c);
    imgui.ClickAt(Background(), draw);
    EXPECT_EQ(view.zoom, a) << "the background: one level out";
    imgui.ClickAt(Background(), draw);
    EXPECT_EQ(view.zoom, main);
    imgui.ClickAt(CentreOf({Main, A}), draw);
    imgui.ClickAt(CentreOf({}), draw);
    EXPECT_EQ(view.zoom, 0u) << "a caller's bar: out to it";
    // Already fully out: there is no caller above the thread to go to.
    imgui.ClickAt(Background(), draw);
    EXPECT_EQ(view.zoom, 0u);
}

// Node indexes change when the tree is rebuilt, so the zoom can't be kept as an index alone. It is
// found again by the routines on its path, and is cut back to the deepest caller still present:
// Main, B, C becomes Main, B once C is gone, and the thread once the tree is empty.
TEST_F(FlameGraphWindow, TheZoomFollowsARebuiltTreeByItsRoutines)
{
    imgui.ClickAt(CentreOf({Main, B, C}), draw);
    ASSERT_EQ(view.zoom, NodeAt(tree, {Main, B, C}));
    // A later refresh: B's C now comes first among the nodes.
    Build(CallSequence().Enter(Main).Enter(B).Enter(C).Ticks(5).Leave().Leave().Enter(A).Ticks(50).Leave().Leave(),
          tree);
    imgui.Frame(draw);
    EXPECT_EQ(view.zoom, NodeAt(tree, {Main, B, C}));
    // Last in the layout because C is on the top row and calls nothing.
    EXPECT_EQ(view.layout.bars.back().node, view.zoom);
    // One without that path: as deep along it as the tree goes.
    Build(CallSequence().Enter(Main).Enter(B).Ticks(5).Leave().Leave(), tree);
    imgui.Frame(draw);
    EXPECT_EQ(view.zoom, NodeAt(tree, {Main, B}));
    Build(CallSequence(), tree);
    imgui.Frame(draw);
    EXPECT_EQ(view.zoom, 0u);
}

TEST_F(FlameGraphWindow, AFewThousandNodesAt1280x720)
{
    Build(ScriptLikeCalls(2000, 12345), tree);
    // Drawing without a name table must work too, with keys for labels.
    text.names = nullptr;
    imgui.Frame(draw);
    // Checked against the canvas, which may be narrower than the window.
    ExpectBarsNest(tree, view.layout, view.canvasMax.x - view.canvasMin.x);
    // The thread's bar is on the screen; a bar on top of a narrow one is
    // hovered where it was drawn.
    ImVec2 min, max;
    view.BarRect(view.layout.bars[0], &min, &max);
    EXPECT_GE(min.y, 0.0f);
    EXPECT_LE(max.y, 720.0f);
    // The last bar laid out; its drawn rectangle and the hover test must agree on the same spot.
    const FlameBar& deep = view.layout.bars.back();
    view.BarRect(deep, &min, &max);
    ImGui::GetIO().MousePos = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
    imgui.Frame(draw);
    EXPECT_EQ(view.hovered, int(view.layout.bars.size() - 1));
}

TEST(RecordViewFlameGraph, TheUnfoldedScriptOfAStoppedRecordingUnderItsSwitch)
{
    ImGuiHarness imgui;
    OverlayContext overlay;
    RecordView view{overlay};
    auto draw = [&] { view.OnDraw(); };
    // A stopped recording of one thread: Main calls A, which is still
    // running at the stop.
    RecordingFold& fold = view.collector.fold;
    // The fold is fed records directly, so no recording has to run.
    fold.Start(TraceMode::Routines, 1, nullptr, 0, 16 * sizeof(TimelineEvent));
    RecordFeed feed{fold};
    // All records are for thread 7, and after is the ticks since the previous record. The run adds
    // up to 10 + 30 + 60 = 100 ticks.
    auto put = [&](StreamEvent kind, uint32_t value, uint64_t after) { feed.Put(kind, 7, value, after); };
    put(StreamEvent::UpdateBegin, 1, 0);
    put(StreamEvent::RoutineEnter, Main, 0);
    put(StreamEvent::RoutineEnter, B, 10);
    put(StreamEvent::RoutineLeave, 0, 30);
    put(StreamEvent::RoutineEnter, A, 0);
    // Neither A nor Main has been left, so both calls are still open when the fold stops.
    put(StreamEvent::UpdateEnd, 0, 60);
    fold.Stop(feed.now);
    view.collector.Results(view.results, 1000);
    // The same name is the key in openHeaders that unfolds the script below.
    view.results[0].name = "my_script";
    view.hasRecording = true;
    view.recordingNumber.store(1);

    imgui.Frame(draw);
    EXPECT_EQ(ImGui::FindWindowByName("Flame Graph"), nullptr);
    ASSERT_TRUE(imgui.Click("Flame Graph: Off", draw));
    ASSERT_TRUE(view.showFlameGraph);
    imgui.Frame(draw);
    ImGuiWindow* window = ImGui::FindWindowByName("Flame Graph");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->Active);
    // The switch alone opens the window; bars need a script that is unfolded as well.
    EXPECT_TRUE(view.flameView.layout.bars.empty()) << "no script unfolded";

    view.openHeaders["my_script"] = true;
    imgui.Frame(draw);
    ASSERT_EQ(view.flameView.layout.bars.size(), 4u);  // the thread, Main, A, B
    const FlameBar& mainBar = view.flameView.layout.bars[1];
    EXPECT_EQ(view.flameTree.nodes[mainBar.node].stats.key, Main);
    EXPECT_EQ(view.flameTree.nodes[mainBar.node].stats.openCalls, 1u);
    // An open call counts up to the stop: Main's own 10 ticks, B's 30 and A's 60.
    EXPECT_EQ(view.flameTree.nodes[mainBar.node].stats.totalTicks, 100u);
    // A is found by its key, so the check doesn't depend on the order of Main's callees.
    int a = -1;
    for (size_t b = 0; b < view.flameView.layout.bars.size(); b++)
        if (view.flameTree.nodes[view.flameView.layout.bars[b].node].stats.key == A)
            a = int(b);
    ASSERT_GE(a, 0);
    ImVec2 min, max;
    view.flameView.BarRect(view.flameView.layout.bars[size_t(a)], &min, &max);
    ImGui::GetIO().MousePos = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
    imgui.Frame(draw);
    ASSERT_EQ(view.flameView.hovered, a);
    // Calls counts finished calls only, and the open one is named beside it, while its 60 ticks
    // are in both times.
    EXPECT_EQ(FlameBarTooltip(view.flameTree, view.flameView.layout.bars[size_t(a)], {"my_script", nullptr, 1000}),
              "0x10\nCalls: 0 (1 open at the stop)\nSelf: 0.06s\nTotal: 0.06s");
    // Beside the Record View, not over its controls.
    ImGuiWindow* recordView = ImGui::FindWindowByName("Record View");
    EXPECT_GE(window->Pos.x, recordView->Pos.x + recordView->Size.x);

    // The button is found by its text, which now says On.
    ASSERT_TRUE(imgui.Click("Flame Graph: On", draw));
    EXPECT_FALSE(view.showFlameGraph);
}

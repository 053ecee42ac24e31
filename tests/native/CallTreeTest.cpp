// CallTree: the per-routine sums and the call tree on threads' calls written
// as the threads ran them (nested calls, recursion straight and through other
// routines, calls across WAITs, calls open at the stop), and the sums' rules
// checked on every row: self times add up to the outermost calls' time, no
// more than the thread's total, and each node's total is its self time plus
// its children's.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/CallSequence.h"
#include "support/RecordFeed.h"
#include "views/CallTree.h"
#include "views/RecordingCollector.h"

namespace
{
constexpr uint32_t A = 0x10, B = 0x20, C = 0x30, Main = 0x40, D = 0x50;

std::string Name(uint32_t key)
{
    switch (key)
    {
    case A: return "A";
    case B: return "B";
    case C: return "C";
    case Main: return "Main";
    case D: return "D";
    }
    return std::to_string(key);
}

std::string StatsText(const CallStats& s)
{
    std::string text = "calls " + std::to_string(s.calls);
    if (s.openCalls)
        text += " open " + std::to_string(s.openCalls);
    text += " total " + std::to_string(s.totalTicks) + " self " + std::to_string(s.selfTicks) + " max " +
            std::to_string(s.maxTicks) + " avg " + std::to_string(s.AverageTicks());
    return text;
}

// "A: calls 1 total 10 ..." per routine, in the order of the keys.
std::string RoutinesText(const CallTree& tree)
{
    std::vector<uint32_t> order;
    SortRoutines(tree, CallColumn::Key, false, order);
    std::string text;
    for (uint32_t r : order)
        text += Name(tree.routines[r].key) + ": " + StatsText(tree.routines[r]) + "\n";
    return text;
}

// One line per node below the root, indented by level, children in the
// tree's order; "x3" after a name that recursed three deep.
std::string TreeText(const CallTree& tree)
{
    std::string text;
    std::vector<uint32_t> stack(tree.ChildrenOf(0), tree.ChildrenOf(0) + tree.Root().childCount);
    std::reverse(stack.begin(), stack.end());
    while (!stack.empty())
    {
        const CallTreeNode& node = tree.nodes[stack.back()];
        stack.pop_back();
        text += std::string(2 * (node.level - 1), ' ') + Name(node.stats.key);
        if (node.recursion > 1)
            text += " x" + std::to_string(node.recursion);
        text += ": " + StatsText(node.stats) + "\n";
        for (uint32_t c = node.childCount; c-- > 0;)
            stack.push_back(tree.children[node.firstChild + c]);
    }
    return text;
}

// The rules every tree keeps.
void ExpectSumsHold(const CallTree& tree, uint64_t threadTicks)
{
    uint64_t selfSum = 0;
    for (const CallStats& r : tree.routines)
        selfSum += r.selfTicks;
    const CallTreeNode& root = tree.Root();
    EXPECT_EQ(selfSum, root.stats.totalTicks - root.stats.selfTicks) << "self times are the outermost calls' time";
    EXPECT_LE(selfSum, threadTicks);
    for (uint32_t n = 0; n < tree.nodes.size(); n++)
    {
        const CallTreeNode& node = tree.nodes[n];
        uint64_t childTotals = 0;
        for (uint32_t c = 0; c < node.childCount; c++)
        {
            const CallTreeNode& child = tree.nodes[tree.ChildrenOf(n)[c]];
            EXPECT_EQ(child.parent, n);
            EXPECT_EQ(child.level, node.level + 1);
            if (c > 0)
            {
                EXPECT_GE(tree.nodes[tree.ChildrenOf(n)[c - 1]].stats.totalTicks, child.stats.totalTicks);
            }
            childTotals += child.stats.totalTicks;
        }
        EXPECT_EQ(node.stats.totalTicks, node.stats.selfTicks + childTotals) << "node " << n;
    }
}
}

TEST(CallTree, SequencesGiveTheirSumsAndTree)
{
    const struct
    {
        const char* what;
        CallSequence run;
        std::string routines;
        std::string tree;
    } cases[] = {
        {"nested calls: a caller's self time leaves out its callees'",
         CallSequence().Enter(A).Ticks(2).Enter(B).Ticks(3).Leave().Ticks(1).Enter(C).Ticks(4).Leave().Leave(),
         "A: calls 1 total 10 self 3 max 10 avg 10\n"
         "B: calls 1 total 3 self 3 max 3 avg 3\n"
         "C: calls 1 total 4 self 4 max 4 avg 4\n",
         "A: calls 1 total 10 self 3 max 10 avg 10\n"
         "  C: calls 1 total 4 self 4 max 4 avg 4\n"
         "  B: calls 1 total 3 self 3 max 3 avg 3\n"},
        {"calls of one routine from two callers: one routine, two nodes",
         CallSequence().Enter(A).Enter(C).Ticks(2).Leave().Leave().Enter(B).Enter(C).Ticks(5).Leave().Ticks(1).Leave(),
         "A: calls 1 total 2 self 0 max 2 avg 2\n"
         "B: calls 1 total 6 self 1 max 6 avg 6\n"
         "C: calls 2 total 7 self 7 max 5 avg 3\n",
         "B: calls 1 total 6 self 1 max 6 avg 6\n"
         "  C: calls 1 total 5 self 5 max 5 avg 5\n"
         "A: calls 1 total 2 self 0 max 2 avg 2\n"
         "  C: calls 1 total 2 self 2 max 2 avg 2\n"},
        {"a routine calling itself: counted once, folded to one node three deep",
         CallSequence().Enter(A).Ticks(1).Enter(A).Ticks(1).Enter(A).Ticks(3).Leave().Ticks(1).Leave().Ticks(1).Leave(),
         "A: calls 3 total 7 self 7 max 7 avg 5\n",
         "A x3: calls 3 total 7 self 7 max 7 avg 5\n"},
        {"recursion with callees at each level: their calls meet in one child",
         CallSequence().Enter(A).Enter(B).Ticks(1).Leave().Enter(A).Enter(B).Ticks(2).Leave().Enter(C).Ticks(1).Leave().Leave().Leave(),
         "A: calls 2 total 4 self 0 max 4 avg 3\n"
         "B: calls 2 total 3 self 3 max 2 avg 1\n"
         "C: calls 1 total 1 self 1 max 1 avg 1\n",
         "A x2: calls 2 total 4 self 0 max 4 avg 3\n"
         "  B: calls 2 total 3 self 3 max 2 avg 1\n"
         "  C: calls 1 total 1 self 1 max 1 avg 1\n"},
        {"recursion through another routine: the outer call counts the routine's total, the inner keeps its node",
         CallSequence().Enter(A).Ticks(1).Enter(B).Ticks(1).Enter(A).Ticks(2).Leave().Leave().Leave(),
         "A: calls 2 total 4 self 3 max 4 avg 3\n"
         "B: calls 1 total 3 self 1 max 3 avg 3\n",
         "A: calls 1 total 4 self 1 max 4 avg 4\n"
         "  B: calls 1 total 3 self 1 max 3 avg 3\n"
         "    A: calls 1 total 2 self 2 max 2 avg 2\n"},
        {"a call across WAITs: only the time its thread ran",
         CallSequence().Enter(A).Ticks(2).Wait(100).Ticks(3).Enter(B).Ticks(1).Wait(50).Ticks(1).Leave().Leave(),
         "A: calls 1 total 7 self 5 max 7 avg 7\n"
         "B: calls 1 total 2 self 2 max 2 avg 2\n",
         "A: calls 1 total 7 self 5 max 7 avg 7\n"
         "  B: calls 1 total 2 self 2 max 2 avg 2\n"},
        {"a main loop open at the stop: its time so far, marked open, out of calls, average and maximum",
         CallSequence().Enter(Main).Ticks(1).Enter(B).Ticks(2).Leave().Wait(10).Ticks(1).Enter(C).Ticks(5),
         "B: calls 1 total 2 self 2 max 2 avg 2\n"
         "C: calls 0 open 1 total 5 self 5 max 0 avg 0\n"
         "Main: calls 0 open 1 total 9 self 2 max 0 avg 0\n",
         "Main: calls 0 open 1 total 9 self 2 max 0 avg 0\n"
         "  C: calls 0 open 1 total 5 self 5 max 0 avg 0\n"
         "  B: calls 1 total 2 self 2 max 2 avg 2\n"},
        {"an open recursion: open and completed calls in one node",
         CallSequence().Enter(A).Ticks(1).Enter(A).Ticks(2).Leave().Enter(A).Ticks(3),
         "A: calls 1 open 2 total 6 self 6 max 2 avg 2\n",
         "A x2: calls 1 open 2 total 6 self 6 max 2 avg 2\n"},
        {"the update's own work outside any call: in the thread's total only",
         CallSequence().Ticks(5).Enter(A).Ticks(2).Leave().Ticks(3),
         "A: calls 1 total 2 self 2 max 2 avg 2\n",
         "A: calls 1 total 2 self 2 max 2 avg 2\n"},
        {"no calls", CallSequence().Ticks(4), "", ""},
    };
    CallTree tree;  // one tree for every row: a build leaves nothing of the last
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        BuildCallTree(c.run.calls.data(), c.run.calls.size(), c.run.threadTicks, tree);
        EXPECT_EQ(RoutinesText(tree), c.routines);
        EXPECT_EQ(TreeText(tree), c.tree);
        EXPECT_EQ(tree.Root().stats.totalTicks, c.run.threadTicks);
        ExpectSumsHold(tree, c.run.threadTicks);
    }
}

TEST(CallTree, OrderOfTheInputDoesNotMatterWhileCallersComeFirst)
{
    // Main calls A (which calls B twice) and C; given in the order of the
    // Enters, and in that of the Leaves read backwards.
    CallSequence run;
    run.Enter(Main).Enter(A).Enter(B).Ticks(2).Leave().Enter(B).Ticks(3).Leave().Leave().Enter(C).Ticks(4).Leave().Leave();
    std::vector<uint32_t> leaveOrder = {2, 3, 1, 4, 0};  // the calls by when they were left
    std::vector<CallInput> backwards;
    std::vector<uint32_t>  position(run.calls.size());
    for (size_t i = leaveOrder.size(); i-- > 0;)
    {
        position[leaveOrder[i]] = uint32_t(backwards.size());
        backwards.push_back(run.calls[leaveOrder[i]]);
    }
    for (CallInput& call : backwards)
        if (call.caller != NoCaller)
            call.caller = position[call.caller];

    CallTree inOrder, fromLeaves;
    BuildCallTree(run.calls.data(), run.calls.size(), run.threadTicks, inOrder);
    BuildCallTree(backwards.data(), backwards.size(), run.threadTicks, fromLeaves);
    EXPECT_EQ(TreeText(fromLeaves), TreeText(inOrder));
    EXPECT_EQ(RoutinesText(fromLeaves), RoutinesText(inOrder));
    EXPECT_EQ(TreeText(inOrder), "Main: calls 1 total 9 self 0 max 9 avg 9\n"
                                 "  A: calls 1 total 5 self 0 max 5 avg 5\n"
                                 "    B: calls 2 total 5 self 5 max 3 avg 2\n"
                                 "  C: calls 1 total 4 self 4 max 4 avg 4\n");
}

TEST(CallTree, ACallerNotBeforeItsCallIsTakenAsNone)
{
    // Call 0 names call 2 as its caller and call 1 names itself: both are
    // outermost calls, so nothing loops and no time is lost.
    const CallInput calls[] = {{A, 2, 4, false}, {B, 1, 3, false}, {C, 1, 1, false}};
    CallTree tree;
    BuildCallTree(calls, 3, 0, tree);
    EXPECT_EQ(TreeText(tree), "A: calls 1 total 4 self 4 max 4 avg 4\n"
                              "B: calls 1 total 3 self 2 max 3 avg 3\n"
                              "  C: calls 1 total 1 self 1 max 1 avg 1\n");
    EXPECT_EQ(tree.Root().stats.totalTicks, 7u) << "no thread total given: the outermost calls' time";
    ExpectSumsHold(tree, 7);
}

TEST(CallTree, ManyRoutinesAndDeepRecursionThroughOthers)
{
    // 3000 routines called from one loop (the table grows), then A and B
    // calling each other 2000 deep: a node per level, each level's total
    // within its parent's.
    CallSequence run;
    run.Enter(Main);
    for (uint32_t k = 0; k < 3000; k++)
        run.Enter(0x1000 + k).Ticks(1 + k % 7).Leave();
    for (int i = 0; i < 2000; i++)
        run.Enter(i % 2 ? B : A).Ticks(1);
    for (int i = 0; i < 2000; i++)
        run.Leave();
    run.Leave();
    CallTree tree;
    BuildCallTree(run.calls.data(), run.calls.size(), run.threadTicks, tree);
    ASSERT_EQ(tree.routines.size(), 3003u);
    EXPECT_EQ(tree.levels, 2002u);  // root, Main, 2000 levels of A and B
    ExpectSumsHold(tree, run.threadTicks);
    std::vector<uint32_t> order;
    SortRoutines(tree, CallColumn::Total, true, order);
    EXPECT_EQ(tree.routines[order[0]].key, Main);
    EXPECT_EQ(tree.routines[order[1]].key, A);
    EXPECT_EQ(tree.routines[order[1]].totalTicks, 2000u);
    EXPECT_EQ(tree.routines[order[1]].calls, 1000u);
    EXPECT_EQ(tree.routines[order[2]].totalTicks, 1999u);  // B, the first B inside the first A
}

TEST(CallTree, FromTheFoldOfAStoppedRecording)
{
    // Records as the update thread writes them, folded, then each thread's
    // calls taken from the fold's timeline and call stacks.
    constexpr uint32_t MainThread = 10, Other = 12;
    RecordingFold fold;
    fold.Start(TraceMode::Routines, 1, nullptr, 1000, 64 * sizeof(TimelineEvent));
    RecordFeed feed{fold, 1000};
    std::map<uint32_t, uint32_t> updates;
    auto put = [&](StreamEvent kind, uint32_t thread, uint32_t value) { feed.Put(kind, thread, value); };
    auto begin = [&](uint32_t t) { put(StreamEvent::UpdateBegin, t, ++updates[t]); };
    auto end = [&](uint32_t t) { put(StreamEvent::UpdateEnd, t, 0); };
    auto enter = [&](uint32_t t, uint32_t key) { put(StreamEvent::RoutineEnter, t, key); };
    auto leave = [&](uint32_t t) { put(StreamEvent::RoutineLeave, t, 0); };
    auto ticks = [&](uint64_t n) { feed.now += n; };

    // Main's loop calls A, which calls itself; the other thread's update;
    // a WAIT; Main calls B, then C, which is still running at the next WAIT.
    begin(MainThread), enter(MainThread, Main), ticks(1), enter(MainThread, A), ticks(2), enter(MainThread, A), ticks(3),
        leave(MainThread), ticks(1), leave(MainThread), ticks(1), end(MainThread);
    begin(Other), enter(Other, A), ticks(5), leave(Other), end(Other);
    ticks(50);
    begin(MainThread), enter(MainThread, B), ticks(2), leave(MainThread), ticks(1), enter(MainThread, C), ticks(4),
        end(MainThread);
    // The other thread is inside an update at the stop: its calls and its
    // total count up to its last record.
    begin(Other), ticks(1), enter(Other, D), ticks(3), enter(Other, B), ticks(2);
    ticks(20);
    fold.Stop(feed.now);

    const struct
    {
        uint32_t    thread;
        uint64_t    total;
        std::string tree;
    } cases[] = {
        {MainThread, 15,
         "Main: calls 0 open 1 total 15 self 3 max 0 avg 0\n"
         "  A x2: calls 2 total 6 self 6 max 6 avg 4\n"
         "  C: calls 0 open 1 total 4 self 4 max 0 avg 0\n"
         "  B: calls 1 total 2 self 2 max 2 avg 2\n"},
        {Other, 9,
         "A: calls 1 total 5 self 5 max 5 avg 5\n"
         "D: calls 0 open 1 total 3 self 3 max 0 avg 0\n"
         "  B: calls 0 open 1 total 0 self 0 max 0 avg 0\n"},
    };
    for (const auto& c : cases)
    {
        const DetailedScriptProfile& profile = fold.profiles.at(c.thread);
        EXPECT_EQ(profile.totalTicks, c.total);
        std::vector<CallInput> calls;
        CallsOfThread(fold.timeline, profile, calls);
        CallTree tree;
        BuildCallTree(calls.data(), calls.size(), profile.totalTicks, tree);
        EXPECT_EQ(TreeText(tree), c.tree) << c.thread;
        EXPECT_EQ(tree.Root().stats.totalTicks, c.total) << "no open call ran longer than its thread";
        ExpectSumsHold(tree, profile.totalTicks);
        // The fold's own sums of the completed calls agree.
        for (const CallStats& routine : tree.routines)
        {
            const DetailedScriptProfile::ScriptTrace* trace = profile.Trace(routine.key);
            ASSERT_NE(trace, nullptr);
            EXPECT_EQ(trace->completedCalls, routine.calls) << Name(routine.key);
            if (routine.openCalls == 0)
            {
                EXPECT_EQ(trace->totalTicks, routine.totalTicks) << Name(routine.key);
                EXPECT_EQ(trace->selfTicks, routine.selfTicks) << Name(routine.key);
            }
        }
    }
}

TEST(CallTree, FromAFullTimelineCallsWhoseCallerWasLeftOutAreOutermost)
{
    // Room for two events: B and A (which called it) are kept; C, Main (which
    // called A and C) and the update are only counted.
    RecordingFold fold;
    fold.Start(TraceMode::Routines, 1, nullptr, 0, 2 * sizeof(TimelineEvent));
    RecordFeed feed{fold};
    auto put = [&](StreamEvent kind, uint32_t value, uint64_t after) { feed.Put(kind, 7, value, after); };
    put(StreamEvent::UpdateBegin, 1, 0);
    put(StreamEvent::RoutineEnter, Main, 0);
    put(StreamEvent::RoutineEnter, A, 0);
    put(StreamEvent::RoutineEnter, B, 0);
    put(StreamEvent::RoutineLeave, 0, 2);
    put(StreamEvent::RoutineLeave, 0, 1);
    put(StreamEvent::RoutineEnter, C, 0);
    put(StreamEvent::RoutineLeave, 0, 3);
    put(StreamEvent::RoutineLeave, 0, 1);
    put(StreamEvent::UpdateEnd, 0, 0);
    fold.Stop(feed.now);
    ASSERT_EQ(fold.timeline.dropped, 3u);

    const DetailedScriptProfile& profile = fold.profiles.at(7);
    std::vector<CallInput> calls;
    CallsOfThread(fold.timeline, profile, calls);
    CallTree tree;
    BuildCallTree(calls.data(), calls.size(), profile.totalTicks, tree);
    EXPECT_EQ(TreeText(tree), "A: calls 1 total 3 self 1 max 3 avg 3\n"
                              "  B: calls 1 total 2 self 2 max 2 avg 2\n");
    EXPECT_EQ(tree.Root().stats.totalTicks, 7u);
    ExpectSumsHold(tree, 7);
}

TEST(CallTree, SortRoutinesByEachColumn)
{
    // A: 1 call of 10 (self 4); B: 3 calls 2+2+2 inside A; C: 2 calls of 1
    // and 7 on its own.
    CallSequence run;
    run.Enter(A).Ticks(4);
    for (int i = 0; i < 3; i++)
        run.Enter(B).Ticks(2).Leave();
    run.Leave().Enter(C).Ticks(1).Leave().Enter(C).Ticks(7).Leave();
    CallTree tree;
    BuildCallTree(run.calls.data(), run.calls.size(), run.threadTicks, tree);
    const struct
    {
        CallColumn  column;
        bool        descending;
        std::string order;
    } cases[] = {
        {CallColumn::Total, true, "ACB"},    // 10, 8, 6
        {CallColumn::Total, false, "BCA"},
        {CallColumn::Calls, true, "BCA"},    // 3, 2, 1
        {CallColumn::Self, true, "CBA"},     // 8, 6, 4
        {CallColumn::Average, true, "ACB"},  // 10, 4, 2
        {CallColumn::Maximum, true, "ACB"},  // 10, 7, 2
        {CallColumn::Key, false, "ABC"},
        {CallColumn::Key, true, "CBA"},
    };
    for (const auto& c : cases)
    {
        std::vector<uint32_t> order;
        SortRoutines(tree, c.column, c.descending, order);
        std::string names;
        for (uint32_t r : order)
            names += Name(tree.routines[r].key);
        EXPECT_EQ(names, c.order) << int(c.column) << " " << c.descending;
    }
}

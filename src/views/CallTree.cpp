// CallTree: the build of the flat list and the call tree. See CallTree.h.
//
// One pass over the calls in input order (callers first) finds each call's
// node: its caller's node when both are of one routine (direct recursion),
// else the child of its caller's node with its routine, found in a hash table
// keyed by (parent node, routine key). A call adds its running time to its
// node's self time and takes it off its caller's node's self time, so no
// call needs to know its callees. Then the children lists are made and
// sorted, and one walk down the tree gives each routine the totals of the
// nodes that no node of the same routine encloses.
#include "views/CallTree.h"

#include <algorithm>

namespace
{
// ---- The (parent node, key) table: open addressing over the scratch ------------------

// A routine's entry is keyed with NoNode as its parent: routines and nodes
// share one table.
uint64_t SlotKey(uint32_t parent, uint32_t key) { return uint64_t(parent) << 32 | key; }

// The slot of `key`: where it is, or the free slot where it goes.
size_t SlotOf(const CallTree::Scratch& s, uint32_t stamp, uint64_t key)
{
    // Fibonacci hashing: the product's top bits are the well mixed ones.
    const size_t mask = s.slots.size() - 1;
    size_t slot = size_t((key * 0x9E3779B97F4A7C15ull) >> s.slotShift);
    while (s.slots[slot].stamp == stamp && s.slots[slot].key != key)
        slot = (slot + 1) & mask;
    return slot;
}

void Put(CallTree::Scratch& s, uint32_t stamp, size_t slot, uint64_t key, uint32_t value)
{
    s.slots[slot] = {key, value, stamp};
    s.slotsUsed++;
}

// Doubles the table and puts every entry again.
[[gnu::noinline]] void GrowSlots(CallTree::Scratch& s, uint32_t stamp)
{
    std::vector<CallTree::Scratch::Slot> old;
    old.swap(s.slots);
    s.slots.assign(2 * old.size(), {0, 0, stamp - 1});
    s.slotShift--;
    s.slotsUsed = 0;
    for (const CallTree::Scratch::Slot& slot : old)
        if (slot.stamp == stamp)
            Put(s, stamp, SlotOf(s, stamp, slot.key), slot.key, slot.value);
}

// Keeps the table at most half full.
void GrowSlotsFor(CallTree::Scratch& s, uint32_t stamp)
{
    if (2 * size_t(s.slotsUsed) > s.slots.size())
        GrowSlots(s, stamp);
}

// A table of at least `capacity` slots (a power of two), all free for the
// build numbered `stamp`.
void ResetSlots(CallTree::Scratch& s, uint32_t stamp, size_t capacity)
{
    size_t size = 256;
    while (size < capacity)
        size *= 2;
    size = std::max(size, s.slots.size());
    s.slotShift = 64;
    for (size_t bits = size; bits > 1; bits /= 2)
        s.slotShift--;
    if (s.slots.size() < size || stamp == 0)  // stamp 0: the build count wrapped round
        s.slots.assign(size, {0, 0, stamp - 1});
    s.slotsUsed = 0;
}

uint32_t RoutineOf(CallTree& tree, uint32_t key)
{
    CallTree::Scratch& s = tree.scratch;
    const uint64_t slotKey = SlotKey(NoNode, key);
    const size_t slot = SlotOf(s, tree.builds, slotKey);
    if (s.slots[slot].stamp == tree.builds)
        return s.slots[slot].value;
    const uint32_t routine = uint32_t(tree.routines.size());
    tree.routines.emplace_back().key = key;
    Put(s, tree.builds, slot, slotKey, routine);
    GrowSlotsFor(s, tree.builds);
    return routine;
}

uint32_t ChildNode(CallTree& tree, uint32_t parent, uint32_t key)
{
    CallTree::Scratch& s = tree.scratch;
    const uint64_t slotKey = SlotKey(parent, key);
    const size_t slot = SlotOf(s, tree.builds, slotKey);
    if (s.slots[slot].stamp == tree.builds)
        return s.slots[slot].value;
    const uint32_t node = uint32_t(tree.nodes.size());
    Put(s, tree.builds, slot, slotKey, node);
    const uint32_t routine = RoutineOf(tree, key);  // may grow the table: `slot` is used up by now
    CallTreeNode& added = tree.nodes.emplace_back();
    added.stats.key = key;
    added.routine = routine;
    added.parent = parent;
    added.level = tree.nodes[parent].level + 1;
    added.recursion = 1;
    tree.nodes[parent].childCount++;
    GrowSlotsFor(s, tree.builds);
    return node;
}

// Self times were summed modulo 2^64 (added by a node's calls, taken off by
// their callees): a callee that ran longer than its caller, which consistent
// input never has, would leave a "negative" value; it counts as none.
uint64_t NotBelowZero(uint64_t ticks) { return int64_t(ticks) < 0 ? 0 : ticks; }

void MakeChildLists(CallTree& tree)
{
    std::vector<CallTreeNode>& nodes = tree.nodes;
    uint32_t next = 0;
    for (CallTreeNode& node : nodes)
    {
        node.firstChild = next;
        next += node.childCount;
        node.childCount = 0;
    }
    tree.children.resize(next);
    for (uint32_t n = 1; n < nodes.size(); n++)
    {
        CallTreeNode& parent = nodes[nodes[n].parent];
        tree.children[parent.firstChild + parent.childCount++] = n;
    }
    auto before = [&](uint32_t a, uint32_t b) {
        const CallStats& x = nodes[a].stats;
        const CallStats& y = nodes[b].stats;
        return x.totalTicks != y.totalTicks ? x.totalTicks > y.totalTicks : x.key < y.key;
    };
    for (const CallTreeNode& node : nodes)
    {
        uint32_t* first = tree.children.data() + node.firstChild;
        if (node.childCount == 2 && before(first[1], first[0]))
            std::swap(first[0], first[1]);
        else if (node.childCount > 2)
            std::sort(first, first + node.childCount, before);
    }
}

// A routine's total: the totals of its nodes that have no node of the same
// routine below them on their path from the root. Depth first, with the count
// of each routine's nodes on the present path.
void SumRoutineTotals(CallTree& tree)
{
    constexpr uint32_t Leaving = 0x80000000u;
    std::vector<uint32_t>& onPath = tree.scratch.onPath;
    std::vector<uint32_t>& stack = tree.scratch.stack;
    onPath.assign(tree.routines.size(), 0);
    stack.clear();
    for (uint32_t c = 0; c < tree.Root().childCount; c++)
        stack.push_back(tree.ChildrenOf(0)[c]);
    while (!stack.empty())
    {
        const uint32_t top = stack.back();
        stack.pop_back();
        const CallTreeNode& node = tree.nodes[top & ~Leaving];
        if (top & Leaving)
        {
            onPath[node.routine]--;
            continue;
        }
        if (onPath[node.routine]++ == 0)
            tree.routines[node.routine].totalTicks += node.stats.totalTicks;
        stack.push_back(top | Leaving);
        for (uint32_t c = 0; c < node.childCount; c++)
            stack.push_back(tree.children[node.firstChild + c]);
    }
}
}

void BuildCallTree(const CallInput* calls, size_t count, uint64_t threadTicks, CallTree& tree)
{
    CallTree::Scratch& s = tree.scratch;
    tree.builds++;
    tree.routines.clear();
    tree.nodes.clear();
    tree.children.clear();
    CallTreeNode& root = tree.nodes.emplace_back();
    root = {};
    root.stats.key = 0;
    root.routine = NoRoutine;
    root.parent = NoNode;
    root.recursion = 1;
    // The table keeps the size it grew to: the next build of a thread's calls
    // needs about as much.
    ResetSlots(s, tree.builds, 256);
    s.nodeOfCall.resize(count);
    s.recursionOfCall.resize(count);

    for (size_t i = 0; i < count; i++)
    {
        const CallInput& call = calls[i];
        uint32_t callerNode = 0;
        uint32_t callerRecursion = 0;
        if (call.caller < i)
        {
            callerNode = s.nodeOfCall[call.caller];
            callerRecursion = s.recursionOfCall[call.caller];
        }
        uint32_t node;
        uint32_t recursion = 1;
        if (callerNode != 0 && tree.nodes[callerNode].stats.key == call.key)
        {
            // Direct recursion: the caller's node, whose total has this call's
            // time already in its caller's.
            node = callerNode;
            recursion = callerRecursion + 1;
        }
        else
        {
            node = ChildNode(tree, callerNode, call.key);
            tree.nodes[node].stats.totalTicks += call.runTicks;
        }
        s.nodeOfCall[i] = node;
        s.recursionOfCall[i] = recursion;
        tree.nodes[callerNode].stats.selfTicks -= call.runTicks;
        CallTreeNode& n = tree.nodes[node];
        n.stats.selfTicks += call.runTicks;
        n.recursion = std::max(n.recursion, recursion);
        if (call.open)
            n.stats.openCalls++;
        else
        {
            n.stats.calls++;
            n.stats.completedTicks += call.runTicks;
            n.stats.maxTicks = std::max(n.stats.maxTicks, call.runTicks);
        }
    }

    // The root: the thread's total, or its outermost calls' time if more.
    uint64_t outermost = 0;
    uint32_t deepest = 0;
    for (size_t n = 1; n < tree.nodes.size(); n++)
    {
        CallTreeNode& node = tree.nodes[n];
        node.stats.selfTicks = NotBelowZero(node.stats.selfTicks);
        if (node.parent == 0)
            outermost += node.stats.totalTicks;
        deepest = std::max(deepest, node.level);
    }
    CallTreeNode& top = tree.nodes[0];
    top.stats.totalTicks = std::max(threadTicks, outermost);
    top.stats.selfTicks = top.stats.totalTicks - outermost;
    tree.levels = deepest + 1;

    MakeChildLists(tree);
    for (size_t n = 1; n < tree.nodes.size(); n++)
    {
        const CallTreeNode& node = tree.nodes[n];
        CallStats& routine = tree.routines[node.routine];
        routine.calls += node.stats.calls;
        routine.openCalls += node.stats.openCalls;
        routine.selfTicks += node.stats.selfTicks;
        routine.completedTicks += node.stats.completedTicks;
        routine.maxTicks = std::max(routine.maxTicks, node.stats.maxTicks);
    }
    SumRoutineTotals(tree);
}

void CallsOfThread(const RecordingTimeline& timeline, const DetailedScriptProfile& profile,
                   std::vector<CallInput>& calls)
{
    calls.clear();
    // The calls whose callees may come next, innermost last: each with its
    // call id. Read backwards, the timeline gives a call's callees right
    // after it, so a call's caller is on this stack.
    struct Open
    {
        uint32_t callId;
        uint32_t index;
    };
    std::vector<Open> path;
    for (const DetailedScriptProfile::OpenCall& call : profile.callStack)
    {
        const uint32_t caller = path.empty() ? NoCaller : path.back().index;
        path.push_back({call.callId, uint32_t(calls.size())});
        calls.push_back({call.key, caller, call.runTicks, true});
    }
    for (size_t e = timeline.count; e-- > 0;)
    {
        const TimelineEvent& event = timeline.events[e];
        if (!event.routine || event.threadId != profile.threadId)
            continue;
        uint32_t caller = NoCaller;
        if (event.parent == NoCall)
            path.clear();
        else
        {
            // Above the caller: calls all of whose callees have come. A caller
            // not found (it ended once the timeline was full) leaves the path.
            size_t depth = path.size();
            while (depth > 0 && path[depth - 1].callId != event.parent)
                depth--;
            if (depth > 0)
            {
                caller = path[depth - 1].index;
                path.resize(depth);
            }
        }
        path.push_back({event.callId, uint32_t(calls.size())});
        calls.push_back({event.key, caller, event.runTicks, false});
    }
}

void SortRoutines(const CallTree& tree, CallColumn column, bool descending, std::vector<uint32_t>& order)
{
    order.resize(tree.routines.size());
    for (uint32_t i = 0; i < order.size(); i++)
        order[i] = i;
    auto value = [&](const CallStats& s) -> uint64_t {
        switch (column)
        {
        case CallColumn::Key: return s.key;
        case CallColumn::Calls: return s.calls;
        case CallColumn::Total: return s.totalTicks;
        case CallColumn::Self: return s.selfTicks;
        case CallColumn::Average: return s.AverageTicks();
        case CallColumn::Maximum: return s.maxTicks;
        }
        return 0;
    };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const CallStats& x = tree.routines[a];
        const CallStats& y = tree.routines[b];
        const uint64_t vx = value(x), vy = value(y);
        if (vx != vy)
            return descending ? vx > vy : vx < vy;
        return x.key < y.key;
    });
}

// CallTree: one script thread's routine calls of a recording, summed two ways:
// per routine (the flat list) and per call path (the call tree), each entry
// with its calls, self time and total time. Built from plain per-call values
// (CallInput), so any source of calls serves: the recording's fold, a test's
// table. A pure function of its input; the render thread builds a tree when
// the shown results change and draws from it every frame.
//
// The rules, with "running time" the part of a call's Enter..Leave its thread
// spent inside updates (the input gives it; waits between updates are not in
// it):
// - self time of a call: its running time less that of the calls it made;
//   an entry's self time is the sum over its calls, so every tick of a
//   thread's calls is in exactly one entry's self time, and a thread's self
//   times add up to the running time of its outermost calls, which is no
//   more than the thread's total
// - total time of a routine: the running time of its calls that no call of
//   the same routine encloses (recursion counted once)
// - the tree: one node per call path, the outermost calls under the root
//   (the thread itself). A call made by a call of the same routine is folded
//   into its caller's node (direct recursion: one level, `recursion` tells
//   how deep it went). A call back through other routines (A calls B calls
//   A) gets a node of its own under B: folding it into the outer A's node
//   would count B's time under A twice. So a node's total is its self time
//   plus its children's totals, and the flame graph's widths add up.
// - calls: the calls that completed. A call still open when the recording
//   stopped (a script's main loop, which never returns) counts its running
//   time so far in total and self time, and is counted in `openCalls` only:
//   averages and maxima are those of the completed calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "views/Recording.h"

// The caller of an outermost call, the parent of the root, the routine of the
// root: none.
inline constexpr uint32_t NoCaller = 0xFFFFFFFF;
inline constexpr uint32_t NoNode = 0xFFFFFFFF;
inline constexpr uint32_t NoRoutine = 0xFFFFFFFF;

// One routine call of a thread.
struct CallInput
{
    uint32_t key;       // the routine
    uint32_t caller;    // index in the same input of the call that made this one, NoCaller for an outermost call
    uint64_t runTicks;  // running time; for an open call, up to the stop
    bool     open;      // still running when the recording stopped
};
// The input lists each call after its caller (in the order of the Enters, or
// of the Leaves read backwards). A caller index not below the call's own is
// taken as no caller: the call counts as an outermost one.

// The figures of a routine or a node.
struct CallStats
{
    uint32_t key = 0;
    uint32_t calls = 0;           // completed calls
    uint32_t openCalls = 0;       // calls open at the stop
    uint64_t totalTicks = 0;
    uint64_t selfTicks = 0;
    uint64_t completedTicks = 0;  // running time of the completed calls, each one counted
    uint64_t maxTicks = 0;        // the longest completed call

    uint64_t AverageTicks() const { return calls ? completedTicks / calls : 0; }
};

struct CallTreeNode
{
    CallStats stats;
    uint32_t  routine;      // index into CallTree::routines; NoRoutine for the root
    uint32_t  parent;       // NoNode for the root
    uint32_t  firstChild;   // into CallTree::children
    uint32_t  childCount;
    uint32_t  level;        // the root 0, an outermost call's node 1
    uint32_t  recursion;    // deepest nesting of the node's calls in one another: 1 without recursion
};

struct CallTree
{
    // Per routine, in the order first met.
    std::vector<CallStats> routines;
    // nodes[0] is the root, the thread: its total is the larger of the
    // thread's total given and its outermost calls' running time; its self
    // time what the thread ran outside any call. A node's parent comes before
    // it.
    std::vector<CallTreeNode> nodes;
    // Each node's children, largest total first (equal totals: lower key
    // first): nodes[n]'s are children[firstChild .. firstChild + childCount).
    std::vector<uint32_t> children;
    uint32_t levels = 0;  // the deepest node's level + 1
    uint32_t builds = 0;  // counts the builds: a view that keeps a layout of the tree tells by it that it changed

    // The build's scratch, kept for the next build.
    struct Scratch
    {
        // The (parent node, key) table: a slot is in use when its stamp is
        // the present build's number, so a build clears nothing.
        struct Slot
        {
            uint64_t key;    // (parent node, routine key)
            uint32_t value;  // the node, or the routine
            uint32_t stamp;
        };
        std::vector<Slot>     slots;
        uint32_t              slotsUsed = 0;
        uint32_t              slotShift = 64;  // 64 - log2(slots)
        std::vector<uint32_t> nodeOfCall;
        std::vector<uint32_t> recursionOfCall;
        std::vector<uint32_t> onPath;
        std::vector<uint32_t> stack;
    } scratch;

    const CallTreeNode& Root() const { return nodes[0]; }
    const uint32_t* ChildrenOf(uint32_t node) const { return children.data() + nodes[node].firstChild; }
};

// A thread's calls in a stopped recording, as BuildCallTree takes them: its
// open calls (the profile's call stack, bottom first, with their running time
// up to the stop), then its completed calls from the timeline read from its
// end (each call ends after the calls it made, so read backwards each comes
// after its caller). A call whose caller is not among them (the timeline was
// full when the caller ended: `timeline.dropped`) counts as an outermost one.
void CallsOfThread(const RecordingTimeline& timeline, const DetailedScriptProfile& profile,
                   std::vector<CallInput>& calls);

// Builds `tree` from a thread's `count` calls; `threadTicks` is the thread's
// total in the same clock (0 when unknown). Reuses the tree's buffers.
void BuildCallTree(const CallInput* calls, size_t count, uint64_t threadTicks, CallTree& tree);

// The columns a list of routines or nodes sorts by.
enum class CallColumn : uint8_t
{
    Key,
    Calls,
    Total,
    Self,
    Average,
    Maximum,
};
// The order of `tree.routines` by a column (ties: lower key first), into `order`.
void SortRoutines(const CallTree& tree, CallColumn column, bool descending, std::vector<uint32_t>& order);

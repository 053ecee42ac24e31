// FrameView: script time per game frame ("Frame View" window). Hidden from load;
// it collects from load whether shown or not, so that a user who opens it after
// a hitch still finds the frame.
//
// Three threads meet here:
//   script fiber   AdvanceGameFrame, once per game tick: the frame boundary
//   update thread  OnThreadUpdated: each update's ticks go into the open frame
//                  of FrameRing (one writer, no lock, no allocation)
//   render thread  OnDraw: copies the closed frames it has not seen yet out of
//                  the ring (a sequence counter per slot tells a consistent
//                  copy from a torn one), refreshes the statistics at most four
//                  times a second, and draws the window
//
// What is kept: the last FrameHistory frames (the graph and the per-thread
// table), and the WorstFrameCount frames with the largest totals since the
// last "Reset", with their threads' names, kept after they leave the graph.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "components/Component.h"

// ---- Sizes ----------------------------------------------------------------------

inline constexpr uint32_t FrameHistory = 600;        // about 10 s at 60 frames a second
inline constexpr uint32_t FrameThreadCapacity = 64;  // entries per frame; the rest goes to "other"
inline constexpr uint32_t WorstFrameCount = 5;
inline constexpr uint32_t ThreadNameSlots = 256;     // the update thread's name cache, by id
inline constexpr size_t   FrameNameCapacity = 64;    // bytes of a script name (ScriptNameCapacity)
inline constexpr uint64_t StatisticsIntervalMs = 250;
inline constexpr double   FrameBudgetMs = 1000.0 / 60.0;

// ---- The frame boundary -----------------------------------------------------------
//
// The script host runs its scripts' fibers once per game frame, after the
// game's round of script thread updates (the real host from inside the game's
// update of its own thread, the simulated one right after the round). Our main
// loop's tick is one of those fibers, so the updates between two of its ticks
// are one frame's updates: each script thread once. The tick advances
// GameFrameIndex; the update path reads it with one relaxed load and adds each
// update's ticks to that frame's slot.
//
// If a game ran several script rounds per frame, all of them would land in one
// slot: the total is still the frame's script time, but a thread then has an
// entry per round (merged by id when read), so fewer distinct threads fit
// before "other" takes the rest. If the fibers ran less often than once per
// frame, several frames would merge into one slot and its total would be their
// sum.

// Written by the script fiber (AdvanceGameFrame), read by the update thread.
extern std::atomic<uint32_t> GameFrameIndex;
void AdvanceGameFrame();

// ---- Plain copies, owned by the reader ---------------------------------------------

struct FrameThreadTime
{
    uint32_t threadId;
    int64_t  ticks;
};

struct FrameRecord
{
    uint32_t frame = 0;
    uint32_t count = 0;     // entries in use
    int64_t  total = 0;     // every update of the frame: the entries plus `other`
    int64_t  other = 0;     // updates that found every entry taken
    int64_t  overhead = 0;  // the update detour's own time in this frame (sampled)
    FrameThreadTime entries[FrameThreadCapacity];
};

struct WorstFrame
{
    FrameRecord record;
    char        names[FrameThreadCapacity][FrameNameCapacity + 1];  // of each entry, "" if unknown
};

enum class FrameRead
{
    Copied,  // the frame's record
    Empty,   // no script thread ran in that frame: a zero record
    Gone,    // the slot was already reused for a later frame
};

// ---- The shared ring ---------------------------------------------------------------

// One writer (the update thread) and one reader (the render thread). Every
// shared field is an atomic: the writer stores with release, the reader loads
// with acquire, both plain moves on x86. A slot's sequence is odd while the
// writer fills it; a reader copy counts only when the sequence was even and
// unchanged across the copy.
class FrameRing
{
public:
    FrameRing();
    ~FrameRing();
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    // ---- Update thread ----
    // Adds one update of `thread` (its id and, once per id, its name are read
    // from the object) to frame `frame`. A new frame number closes the open
    // frame (which may then enter the worst frames) and opens the new one.
    // overheadTotal: the detour's running overhead count; each frame keeps the
    // growth while it was open.
    void Record(uint32_t frame, const rage::scrThread* thread, int64_t ticks, int64_t overheadTotal);

    // ---- Render thread ----
    // The newest closed frame; false before any frame was closed.
    bool LastClosed(uint32_t* frame) const;
    FrameRead Read(uint32_t frame, FrameRecord* out) const;
    // The kept worst frames, largest first; returns how many were copied.
    uint32_t ReadWorst(WorstFrame* out, uint32_t capacity) const;
    // The worst frames are cleared when the update thread closes its next frame.
    void RequestReset();
    bool ResetPending() const;
    // The name the update thread saw for this id; false when not (or no longer)
    // in the cache. out holds FrameNameCapacity + 1 bytes.
    bool LookupName(uint32_t threadId, char* out) const;

    // The atomic layout, in FrameView.cpp: the whole ring, and one frame's slot.
    struct Shared;
    struct Slot;

private:
    void RecordSlowly(uint32_t frame, const rage::scrThread* thread, int64_t ticks, int64_t overheadTotal);
    void Store(uint32_t threadId, int64_t ticks);
    void Turn(uint32_t frame, int64_t overheadTotal);
    void Close(int64_t overheadTotal);
    void Open(uint32_t frame, int64_t overheadTotal);
    void ConsiderWorst();
    void NoteName(uint32_t threadId, const rage::scrThread* thread);

    std::unique_ptr<Shared> shared;

    // The writer's own view (update thread only). Until the first update opens
    // a frame, writerFrame holds a number that no frame has so soon.
    bool     writerOpen = false;
    uint32_t writerFrame = ~0u;
    uint32_t writerSlot = 0;
    Slot*    openSlot;  // the slot of writerFrame
    uint32_t writerCount = 0;
    int64_t  writerTotal = 0;
    int64_t  writerOther = 0;
    int64_t  overheadAtOpen = 0;
    uint32_t worstUsed = 0;
    int64_t  worstTotal[WorstFrameCount] = {};
    uint32_t cachedNameIds[ThreadNameSlots] = {};
};

// ---- Statistics (render thread) ------------------------------------------------------

// The 95th percentile by nearest rank: the smallest value with at least 95 % of
// the values at or below it. Reorders `values`; 0 for none.
int64_t Percentile95(std::vector<int64_t>& values);

struct FrameTotals
{
    int64_t current = 0;  // the newest frame
    int64_t average = 0;
    int64_t maximum = 0;
    int64_t p95 = 0;
};
// Over the records' totals, oldest first.
FrameTotals SummariseFrames(const std::vector<const FrameRecord*>& frames);

struct ThreadStatistics
{
    uint32_t    threadId = 0;
    std::string name;
    int64_t     average = 0;  // over the frames in which the thread ran
    int64_t     maximum = 0;
    int64_t     p95 = 0;
};
// Per thread id over the records; several entries of one id in a frame count as
// that frame's one time. Names are left empty. In order of first appearance.
std::vector<ThreadStatistics> SummariseThreads(const std::vector<const FrameRecord*>& frames);

// A frame's threads merged by id, largest first (equal times: lower id first).
std::vector<FrameThreadTime> FrameBreakdown(const FrameRecord& record);

// The colour of a thread's swatch: one of a fixed palette, chosen by the
// FNV-1a hash of its name, so the same script has the same colour everywhere.
// As 0xRRGGBB.
uint32_t ThreadColour(const char* name);

// ---- The view --------------------------------------------------------------------------

class FrameView : public Component
{
public:
    enum class ThreadColumn
    {
        Name,
        Average,
        Maximum,
        P95
    };

    FrameView();

    void OnThreadUpdated(rage::scrThread* thread, int64_t elapsedTicks) override;
    void OnDraw() override;

    // Render thread: copies the frames closed since the last call.
    void CatchUp();
    // Render thread: recomputes the figures, the worst frames and the table
    // (OnDraw does it at most every StatisticsIntervalMs).
    void Refresh();

    FrameRing ring;

    // ---- Render thread's state ----
    std::vector<FrameRecord> history;  // by frame % FrameHistory
    bool     haveFrames = false;
    uint32_t newestFrame = 0;
    uint32_t framesHeld = 0;  // frames of history in use, up to FrameHistory

    FrameTotals                   totals;
    std::vector<ThreadStatistics> threads;
    ThreadColumn                  sortColumn = ThreadColumn::Average;
    bool                          sortDescending = true;
    WorstFrame                    worst[WorstFrameCount];
    uint32_t                      worstCount = 0;
    double                        updateOverheadMs = 0;  // per frame, averaged over the history
    double                        renderOverheadMs = 0;  // per overlay frame

    // The frame whose threads are listed: a worst frame (by index), or a frame
    // of the graph (by number) while it is still held.
    int      selectedWorst = -1;
    bool     selectedInGraph = false;
    uint32_t selectedFrame = 0;

    // The selected frame's threads as last drawn, largest first ("other" last).
    struct BreakdownRow
    {
        uint32_t    threadId;  // 0 for "other"
        std::string name;
        int64_t     ticks;
    };
    std::vector<BreakdownRow> breakdown;

    void SortThreads();

private:
    const char* NameOf(uint32_t threadId);
    void DrawGraph();
    void DrawWorstFrames();
    void DrawBreakdown();
    void DrawThreadTable();
    void DrawOverhead();

    std::unordered_map<uint32_t, std::string> names;  // render thread's, by id
    uint64_t lastRefreshMs = 0;
    bool     refreshed = false;
    int64_t  overlaySum = 0;
    uint32_t overlayFrames = 0;
};

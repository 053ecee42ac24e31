// SpikeCapture: the Frame View's "Capture spikes". While it is on, every
// routine call of every script thread is written into the event stream
// (Memory/EventStream.h: it is a receiver of the routine tracer and wants the
// update records), and the records of each frame that is one of the frame
// ring's worst frames (FrameRing.h) when the capture looks at it are kept, in
// fixed buffers, until that frame leaves the worst frames. The render thread
// gets a kept frame as a CapturedFrame (CapturedFrame.h).
//
// Threads:
//   update thread   writes the records (routine sites, the Record View's
//                   update observation) and the frame ring; it never meets
//                   the capture: no lock, no allocation on its side
//   capture worker  Pass every CapturePassMilliseconds while on: reads the
//                   stream into the pending buffer, decides each frame that
//                   the ring has closed since, copies the kept ones, frees
//                   those that left the worst frames
//   render thread   Start, Stop (the buffers are allocated and freed here),
//                   CopyFrame, Holds, the figures
//
// Memory: allocated at Start, freed at Stop: the pending buffer of
// CapturePendingRecords records (records read whose frame has not closed
// yet) and WorstFrameCount kept frames of CaptureFrameRecords records each.
// A frame with more records keeps its first CaptureFrameRecords and is cut;
// so is one whose records were lost from the ring before the worker read them,
// or which began before the capture did. A frame that never ends fills the
// pending buffer and no more: the worker stops reading until the frame
// closes, and the records that the ring overwrote meanwhile are counted lost.
//
// Open calls: the worker follows each script thread's calls in the records as
// they leave the pending buffer (in the stream's order), in a fixed table of
// CaptureStackThreads threads and CaptureStackDepth calls each, so that a kept
// frame carries the calls open at its first record (CapturedOpenCalls). The
// calls followed are those entered since the worker last saw every record:
// the table starts empty at Start and is emptied at each gap (records lost,
// or dropped unread); a Leave with none open is of a call entered before. A
// thread deeper than the bound, or without a place in the table, is not
// known while so (counted in stacksUnknown).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Memory/EventStream.h"
#include "Memory/ScriptRoutineTracer.h"
#include "platform/SpinLock.h"
#include "platform/Worker.h"
#include "views/CapturedFrame.h"
#include "views/FrameRing.h"

inline constexpr size_t CaptureFrameRecords = size_t(1) << 17;    // a kept frame's budget: 2 MiB
inline constexpr size_t CapturePendingRecords = size_t(1) << 18;  // 4 MiB
inline constexpr int    CapturePassMilliseconds = 2;
inline constexpr uint32_t CaptureStackThreads = 64;  // threads with open calls followed at once
inline constexpr uint32_t CaptureStackDepth = 32;    // open calls followed per thread

// Why the capture cannot be switched on, as the Frame View says it; null when
// it can. It needs the routine sites' inline jumps: with breakpoints every
// routine event would cost two exceptions.
const char* CaptureUnavailableReason(bool sitesReady, bool inlineJumps);
// The same for the routine tracer of this process (RoutineSitesReady,
// RoutineTracingInline).
const char* RoutineCaptureUnavailable();

// The capture's own figures since Start: sums, read by any thread (relaxed).
// Stored by the capture worker only.
struct CaptureFigures
{
    std::atomic<uint64_t> frames{0};        // closed frames decided
    std::atomic<uint64_t> frameRecords{0};  // the stream records of those frames ([streamFrom, streamTo))
    std::atomic<int64_t>  workerTicks{0};   // the worker's passes, performance-counter ticks
    std::atomic<uint64_t> kept{0};          // frames kept
    std::atomic<uint64_t> cut{0};           // of those, cut
    std::atomic<uint64_t> lost{0};          // records lost from the ring before the worker read them
    std::atomic<uint64_t> stacksUnknown{0}; // Enters not followed: the thread too deep, or the table full
};

class SpikeCapture : public ScriptRoutineTracer
{
public:
    // The frames are the ring's, their records the stream's (the indices of
    // FrameRecord::streamFrom/streamTo).
    explicit SpikeCapture(const FrameRing& frames, const EventRing& stream = RoutineStream);
    // Unload: the worker ended, the receiver unregistered, the update records
    // no longer wanted, the buffers freed.
    ~SpikeCapture();
    SpikeCapture(const SpikeCapture&) = delete;
    SpikeCapture& operator=(const SpikeCapture&) = delete;

    // ---- Render thread ----
    // On: the buffers allocated, the cursor at the stream's head, then the
    // update records wanted, the receiver registered, the worker woken. False
    // (and off) when the memory or a place in the receivers' list is not to
    // be had; `startFailure` says which.
    bool Start();
    const char* startFailure = nullptr;
    // Off: the reverse; waits for a pass under way (never for a run not
    // begun), then frees the buffers.
    void Stop();
    bool On() const { return on.load(std::memory_order_relaxed); }
    // Whether frame `frame` is kept; a copy of it. A kept frame never changes.
    bool Holds(uint32_t frame);
    bool CopyFrame(uint32_t frame, CapturedFrame& out);

    // ---- The worker's pass (the worker; a test's or a benchmark's thread
    // with useWorker false). One at a time: under passLock.
    void Pass();
    // Records read and not yet decided (any thread; waits for a pass under way).
    size_t PendingRecords();

    // Whether the capture can run (RoutineCaptureUnavailable; tests put their
    // own in). The worker looks at it in each pass: capture that would go on
    // with breakpoints (a jump could not be placed) leaves the receivers'
    // list at once, and the render thread switches it off.
    const char* (*unavailable)() = RoutineCaptureUnavailable;
    bool useWorker = true;  // tests pass on their own thread
    CaptureFigures figures;

private:
    struct Run;
    struct Kept;
    struct OpenStack;
    struct OpenStacks;
    void Follow(uint64_t slotEnd);
    void ReleaseBuffers();  // render thread: after a pass under way
    void ReadPending();
    void DropPendingBelow(uint64_t index);
    void Decide(const FrameRecord& record, const WorstFrame* worst, uint32_t worstCount);
    void Keep(const FrameRecord& record, const WorstFrame& worst);
    uint64_t IndexAt(uint64_t slot) const;
    static void WorkerRun(void* capture);

    const FrameRing& frames;
    const EventRing& stream;

    // Stored by the render thread; read by the render thread and tests.
    std::atomic<bool> on{false};
    // Stored by the render thread (Start, Stop) and the loader's thread
    // (unload); read by the worker between passes.
    std::atomic<bool> stopRuns{false};
    // Stored by the worker when it left the receivers' list by itself; read
    // and cleared by the render thread.
    std::atomic<bool> retired{false};
    Worker worker;

    // ---- The pass's state: under passLock (the worker's pass, and the
    // render thread's Start and Stop) ----
    SpinLock passLock;
    bool active = false;  // buffers allocated, the cursor placed
    RingCursor cursor{0, 0};
    uint64_t startIndex = 0;      // the stream's head at Start
    uint32_t nextFrame = 0;       // the first frame not decided yet
    std::unique_ptr<StreamRecord[]> pending;  // CapturePendingRecords, a circle
    uint64_t pendingBegin = 0, pendingEnd = 0;  // its slots in use: [begin, end), slot s at s % capacity
    // Slots [run.slot, the next run's slot or pendingEnd) hold the stream's
    // records from run.stream on, in order: a new run after a loss.
    static constexpr uint32_t MaxRuns = 64;
    std::unique_ptr<Run[]> runs;
    uint32_t runFirst = 0, runCount = 0;
    std::unique_ptr<WorstFrame[]> worst;  // the pass's copy of the ring's worst frames
    std::unique_ptr<FrameRecord> closed;  // the frame being decided
    StreamClock clock;
    uint64_t lastPairTick = 0;
    // The threads' open calls at pendingBegin; followedTo: the stream index
    // of the record after the last one followed (a record elsewhere follows a
    // gap).
    std::unique_ptr<OpenStacks> stacks;
    uint64_t followedTo = 0;

    // ---- The kept frames: the worker fills a free one outside the lock and
    // publishes it under keptLock; the render thread copies under it. ----
    SpinLock keptLock;
    std::unique_ptr<Kept[]> kept;  // WorstFrameCount
    std::atomic<int64_t> ticksPerSecond{1};  // the clock's rate at the last pair (worker; render thread reads)
};

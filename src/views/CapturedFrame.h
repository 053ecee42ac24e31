// CapturedFrame: one game frame's event-stream records as the spike capture
// kept them (a frame that entered the Frame View's worst frames while
// "Capture spikes" was on), in a plain copy that the render thread owns: the
// timeline is built from it, and "Save Frame" writes it.
//
// The records are those of the stream's indices [from, to): every update of
// the frame (UpdateBegin .. UpdateEnd of each script thread) with the routine
// calls made in it (RoutineEnter / RoutineLeave), in the order written, and
// whatever else the stream carried then (other kinds are the Record View's).
// A frame whose records did not all fit in the capture's budget, or some of
// which were lost from the ring before the capture copied them, or which
// began before the capture was switched on, is cut: `missing` counts the
// records of [from, to) that are not in `records`; the kept ones are a
// prefix of the frame's records, or its later part for a frame that began
// before the capture did (see `missingAtStart`). Either way they lie together
// in the stream: indices [from + missingAtStart, from + missingAtStart +
// records.size()); a loss inside the frame ends them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Memory/EventStream.h"

struct CapturedThreadName
{
    uint32_t    threadId;
    std::string name;  // the script's name as the Frame View saw it; "" when unknown
};

// A thread's calls that were open at the frame's start, outermost first:
// those entered since the capture last saw every record (its start, or a
// loss), each in the one before. Calls entered before that are not known and
// not listed.
struct CapturedOpenCalls
{
    uint32_t              threadId;
    std::vector<uint32_t> keys;  // routine keys
};

struct CapturedFrame
{
    uint32_t frame = 0;      // the game frame index (FrameRecord::frame)
    int64_t  scriptTicks = 0;  // the frame's script time in performance-counter ticks (FrameRecord::total)
    uint64_t from = 0, to = 0; // the frame's records' indices in the stream: [from, to)
    std::vector<StreamRecord> records;
    uint64_t missing = 0;         // records of [from, to) not in `records`
    uint64_t missingAtStart = 0;  // of those, the ones before the first kept record
    int64_t  ticksPerSecond = 1;  // stream ticks per second (the capture's clock)
    std::vector<CapturedThreadName> names;  // the frame's script threads, as the Frame View named them
    // The threads with calls open at `from`, as far as known; none for a
    // frame whose first records are missing.
    std::vector<CapturedOpenCalls> openAtStart;

    bool Cut() const { return missing != 0; }
};

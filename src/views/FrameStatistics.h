// FrameStatistics: the Frame View's figures over frame records copied out of
// the ring: totals, per-thread statistics, one frame's threads. Pure functions
// of their arguments, called on the render thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "views/FrameRing.h"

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

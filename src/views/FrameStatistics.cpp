// FrameStatistics: the Frame View's figures over copied frame records. See
// FrameStatistics.h.
#include "views/FrameStatistics.h"

#include <algorithm>
#include <unordered_map>

int64_t Percentile95(std::vector<int64_t>& values)
{
    if (values.empty())
        return 0;
    const size_t rank = (95 * values.size() + 99) / 100;  // ceil(0.95 n), at least 1
    std::nth_element(values.begin(), values.begin() + (rank - 1), values.end());
    return values[rank - 1];
}

FrameTotals SummariseFrames(const std::vector<const FrameRecord*>& frames)
{
    FrameTotals totals;
    if (frames.empty())
        return totals;
    std::vector<int64_t> values;
    values.reserve(frames.size());
    int64_t sum = 0;
    for (const FrameRecord* frame : frames)
    {
        values.push_back(frame->total);
        sum += frame->total;
        totals.maximum = std::max(totals.maximum, frame->total);
    }
    totals.current = frames.back()->total;
    totals.average = sum / int64_t(frames.size());
    totals.p95 = Percentile95(values);
    return totals;
}

std::vector<ThreadStatistics> SummariseThreads(const std::vector<const FrameRecord*>& frames)
{
    struct Accumulator
    {
        std::vector<int64_t> perFrame;
        size_t               lastFrame;
    };
    std::vector<ThreadStatistics> result;
    std::vector<Accumulator> accumulators;
    std::unordered_map<uint32_t, size_t> index;
    for (size_t f = 0; f < frames.size(); f++)
    {
        const FrameRecord& frame = *frames[f];
        for (uint32_t e = 0; e < frame.count; e++)
        {
            const FrameThreadTime& entry = frame.entries[e];
            auto [at, added] = index.try_emplace(entry.threadId, result.size());
            if (added)
            {
                result.push_back({});
                result.back().threadId = entry.threadId;
                accumulators.push_back({{}, ~size_t(0)});
            }
            Accumulator& acc = accumulators[at->second];
            if (acc.lastFrame == f)
                acc.perFrame.back() += entry.ticks;  // another round in the same frame
            else
            {
                acc.perFrame.push_back(entry.ticks);
                acc.lastFrame = f;
            }
        }
    }
    for (size_t i = 0; i < result.size(); i++)
    {
        std::vector<int64_t>& values = accumulators[i].perFrame;
        int64_t sum = 0;
        for (int64_t v : values)
        {
            sum += v;
            result[i].maximum = std::max(result[i].maximum, v);
        }
        result[i].average = sum / int64_t(values.size());
        result[i].p95 = Percentile95(values);
    }
    return result;
}

std::vector<FrameThreadTime> FrameBreakdown(const FrameRecord& record)
{
    std::vector<FrameThreadTime> merged(record.entries, record.entries + record.count);
    std::sort(merged.begin(), merged.end(),
              [](const FrameThreadTime& a, const FrameThreadTime& b) { return a.threadId < b.threadId; });
    size_t kept = 0;
    for (size_t i = 0; i < merged.size(); i++)
    {
        if (kept > 0 && merged[kept - 1].threadId == merged[i].threadId)
            merged[kept - 1].ticks += merged[i].ticks;
        else
            merged[kept++] = merged[i];
    }
    merged.resize(kept);
    std::stable_sort(merged.begin(), merged.end(),
                     [](const FrameThreadTime& a, const FrameThreadTime& b) { return a.ticks > b.ticks; });
    return merged;
}

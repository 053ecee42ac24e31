// RecordFeed: stream records written one at a time into a fold, as the
// update thread would write them, on a clock the test moves on itself;
// RecordList: the same records kept in a list (a kept frame's).
#pragma once

#include <cstdint>
#include <vector>

#include "Memory/EventStream.h"
#include "views/RecordingCollector.h"

struct RecordFeed
{
    RecordingFold& fold;
    uint64_t now = 0;

    // One record of `thread`, `after` ticks after the one before.
    void Put(StreamEvent kind, uint32_t thread, uint32_t value, uint64_t after = 0)
    {
        now += after;
        const StreamRecord record{RecordStamp(kind, now), thread, value};
        fold.Fold(&record, 1);
    }
};

struct RecordList
{
    std::vector<StreamRecord> records;
    uint64_t now = 0;

    // One record of `thread`, `after` ticks after the one before.
    RecordList& Put(StreamEvent kind, uint32_t thread, uint32_t value, uint64_t after = 0)
    {
        now += after;
        records.push_back({RecordStamp(kind, now), thread, value});
        return *this;
    }
};

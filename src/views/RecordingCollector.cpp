// RecordingCollector: the names side table, the fold and the ring's reader.
// See RecordingCollector.h.
#include "views/RecordingCollector.h"

#include <algorithm>
#include <cstring>

#include "components/HostedThreads.h"

using Profile = DetailedScriptProfile;

// --- Names ----------------------------------------------------------------------

uint32_t ThreadNames::Announce(uint32_t recording, const rage::scrThread* thread, uint32_t id, bool countUpdate,
                               uint64_t now, Seen& bucket)
{
    // The first thread met in a recording starts its table afresh: the
    // entries of the last one are read no more.
    if (writerRecording != recording)
    {
        writerRecording = recording;
        used = 0;
    }
    bucket = {recording, id, Capacity, 0};
    if (used == Capacity)
        return 0;
    const uint32_t index = used++;
    Entry& entry = entries[index];
    CopyScriptName(thread, entry.name);
    entry.threadId = id;
    entry.hosted = IsHostedThreadName(entry.name);
    entry.recording.store(recording, std::memory_order_release);
    AppendRecordAt(StreamEvent::ThreadName, id, index, now);
    bucket.entry = index;
    bucket.updates = countUpdate ? 1 : 0;
    return bucket.updates;
}

const ThreadNames::Entry* ThreadNames::Find(uint32_t recording, uint32_t id, uint32_t index) const
{
    if (index >= Capacity)
        return nullptr;
    const Entry& entry = entries[index];
    if (entry.recording.load(std::memory_order_acquire) != recording || entry.threadId != id)
        return nullptr;
    return &entry;
}

const ThreadNames::Entry* ThreadNames::Find(uint32_t recording, uint32_t id) const
{
    for (uint32_t i = 0; i < Capacity; i++)
        if (const Entry* entry = Find(recording, id, i))
            return entry;
    return nullptr;
}

// --- Fold -----------------------------------------------------------------------

// Deep enough for the scripts' usual nesting; a deeper stack grows once.
constexpr size_t CallStackReserve = 32;

void RecordingFold::Start(TraceMode traceMode, uint32_t recordingNumber, const ThreadNames* table, uint64_t start,
                          size_t timelineBytes)
{
    mode = traceMode;
    recording = recordingNumber;
    names = table;
    startTime = start;
    until = UINT64_MAX;
    lost = 0;
    nextCallId = 0;
    profiles.clear();
    last = nullptr;
    timeline.Restart(start, timelineBytes);
}

Profile& RecordingFold::ProfileOf(uint32_t id)
{
    if (last && lastId == id)
        return *last;
    auto found = profiles.find(id);
    if (found == profiles.end())
    {
        found = profiles.emplace(id, Profile(std::string(), id, mode, false)).first;
        Profile& p = found->second;
        p.callStack.reserve(CallStackReserve);
        // A thread first met after a loss may have lost records before.
        p.unsure = lost != 0;
    }
    // Map entries keep their place when the map grows.
    last = &found->second;
    lastId = id;
    return *last;
}

Profile& RecordingFold::Met(uint32_t id, bool begins)
{
    Profile& p = ProfileOf(id);
    if (!p.met)
    {
        p.met = true;
        // Its first record inside an update: that update began before the
        // start (or its Begin was lost).
        if (!begins)
        {
            p.updating = true;
            p.updateBegin = startTime;
            p.incomplete = p.unsure;
        }
    }
    return p;
}

void RecordingFold::Name(Profile& p, const ThreadNames::Entry* entry)
{
    if (!entry)
        return;
    p.name.assign(entry->name, strnlen(entry->name, sizeof(entry->name)));
    p.excluded = entry->hosted;
}

void RecordingFold::Fold(const StreamRecord* records, size_t count)
{
    for (size_t i = 0; i < count; i++)
        FoldOne(records[i]);
}

void RecordingFold::FoldOne(const StreamRecord& r)
{
    const uint64_t time = RecordTime(r);
    if (time > until)
        return;
    const StreamEvent kind = RecordKind(r);
    switch (kind)
    {
    case StreamEvent::RoutineEnter:
    case StreamEvent::RoutineLeave:
    {
        if (mode != TraceMode::Routines)
            return;
        Profile& p = Met(r.threadId, false);
        p.lastTime = time;
        if (!p.updating && !p.excluded)
            InUpdate(p, time);
        if (kind == StreamEvent::RoutineEnter)
            Enter(p, time, r.value);
        else
            Leave(p, time);
        return;
    }
    case StreamEvent::UpdateBegin:
    {
        Profile& p = Met(r.threadId, true);
        p.lastTime = time;
        BeginUpdate(p, time, r.value);
        return;
    }
    case StreamEvent::UpdateEnd:
    {
        Profile& p = Met(r.threadId, false);
        p.lastTime = time;
        EndUpdate(p, time, r.value);
        return;
    }
    case StreamEvent::ThreadName:
    {
        Profile& p = ProfileOf(r.threadId);
        if (names)
            Name(p, names->Find(recording, r.threadId, r.value));
        return;
    }
    default:
        return;  // other kinds are not the Record View's
    }
}

void RecordingFold::BeginUpdate(Profile& p, uint64_t time, uint32_t number)
{
    // An update whose Begin came and no End (vetoed) ran nothing: its calls'
    // stretches start again here.
    if (p.unsure)
    {
        // The number goes up by one per update: a skip is an update lost.
        if (number == 0 || number != p.updates + 1)
            p.incomplete = true;
        p.unsure = false;
    }
    p.updates = number;
    p.updating = true;
    p.updateBegin = time;
    if (!p.excluded)
        for (Profile::OpenCall& call : p.callStack)
            call.runFrom = time;
}

void RecordingFold::InUpdate(Profile& p, uint64_t time)
{
    // A routine record outside an update: the update's Begin was lost (a
    // late record of the last recording aside). Its time counts from here.
    p.updating = true;
    p.updateBegin = time;
    if (lost != 0)
        p.incomplete = true;
    for (Profile::OpenCall& call : p.callStack)
        call.runFrom = time;
}

void RecordingFold::EndUpdate(Profile& p, uint64_t time, uint32_t ip)
{
    if (!p.updating)
    {
        // The Begin is missing: lost, or the End of an update of the last
        // recording. Nothing known to count.
        if (lost != 0)
            p.incomplete = true;
        return;
    }
    p.updating = false;
    const uint64_t ticks = time > p.updateBegin ? time - p.updateBegin : 0;
    p.totalTicks += ticks;
    if (p.traceMode == TraceMode::WaitCalls)
    {
        Profile::ScriptTrace& trace = p.traces[TraceIndex(p, p.excluded ? HostedThreadKey : ip)];
        trace.totalTicks += ticks;
        trace.completedCalls++;
        trace.maxTicks = std::max(trace.maxTicks, ticks);
    }
    else if (!p.excluded)
    {
        for (Profile::OpenCall& call : p.callStack)
            call.runTicks += time > call.runFrom ? time - call.runFrom : 0;
    }
    timeline.Add({p.updateBegin, time, ticks, ticks, p.threadId, ip, 0, NoCall, 0, false});
}

uint32_t RecordingFold::TraceIndex(Profile& p, uint32_t key)
{
    // Routine keys are code offsets: their low bits spread them.
    uint32_t& shortcut = p.shortcut[(key ^ (key >> 6)) % Profile::ShortcutSlots];
    if (shortcut < p.traces.size() && p.traces[shortcut].key == key)
        return shortcut;
    auto [found, added] = p.traceIndex.try_emplace(key, uint32_t(p.traces.size()));
    if (added)
    {
        Profile::ScriptTrace& trace = p.traces.emplace_back();
        trace.key = key;
    }
    shortcut = found->second;
    return shortcut;
}

void RecordingFold::Enter(Profile& p, uint64_t time, uint32_t key)
{
    const uint32_t trace = TraceIndex(p, key);
    p.traces[trace].openCalls++;
    const uint32_t parent = p.callStack.empty() ? NoCall : p.callStack.back().callId;
    p.callStack.push_back({key, trace, nextCallId++, parent, time, time, 0, 0});
}

void RecordingFold::Leave(Profile& p, uint64_t time)
{
    if (p.callStack.empty())
        return;
    Profile::OpenCall call = p.callStack.back();
    p.callStack.pop_back();
    // A call's stretch runs while its thread is in an update (a hosted
    // thread's always).
    if (p.updating || p.excluded)
        call.runTicks += time > call.runFrom ? time - call.runFrom : 0;
    const uint64_t self = call.runTicks - std::min(call.runTicks, call.calleeTicks);
    Profile::ScriptTrace& sum = p.traces[call.trace];
    sum.completedCalls++;
    sum.selfTicks += self;
    sum.completedTicks += call.runTicks;
    sum.maxTicks = std::max(sum.maxTicks, call.runTicks);
    // Only the outermost open call of a routine adds its time: an inner
    // call's time is part of it already.
    if (--sum.openCalls == 0)
        sum.totalTicks += call.runTicks;
    if (!p.callStack.empty())
        p.callStack.back().calleeTicks += call.runTicks;
    timeline.Add({call.enter, time, call.runTicks, self, p.threadId, call.key, call.callId, call.parent,
                  uint16_t(std::min<size_t>(p.callStack.size(), UINT16_MAX)), true});
}

void RecordingFold::Lose(uint64_t count)
{
    if (count == 0)
        return;
    lost += count;
    for (auto& [id, p] : profiles)
    {
        // In an update, or with calls open: records of those were maybe lost.
        if (p.updating || !p.callStack.empty())
            p.incomplete = true;
        p.unsure = true;
    }
}

void RecordingFold::Stop(uint64_t stopTime)
{
    // Also the collector's `until`: no later record was folded.
    timeline.stopTime = stopTime;
    for (auto& [id, p] : profiles)
    {
        // A loss that no later Begin of the thread cleared.
        if (p.unsure)
            p.incomplete = true;
        if (p.updating && p.traceMode == TraceMode::Routines && p.lastTime > p.updateBegin)
            p.totalTicks += p.lastTime - p.updateBegin;
        // Calls still open ran as far as their thread's total counts: up to
        // its last record in an update still running; since its last End,
        // they waited.
        if (p.updating && !p.excluded && p.traceMode == TraceMode::Routines)
            for (Profile::OpenCall& call : p.callStack)
                call.runTicks += p.lastTime > call.runFrom ? p.lastTime - call.runFrom : 0;
        p.updating = false;
        if (p.name.empty() && names)
            Name(p, names->Find(recording, id));
    }
    last = nullptr;
}

// --- Collector ------------------------------------------------------------------

RecordingCollector::RecordingCollector(const EventRing& ring) : ring(ring), batch(new StreamRecord[BatchRecords]) {}

void RecordingCollector::Start(TraceMode mode, uint32_t recordingNumber, const ThreadNames* names, uint64_t startTime)
{
    std::lock_guard<SpinLock> hold(lock);
    cursor = {ring.head.load(std::memory_order_acquire), 0};
    fold.Start(mode, recordingNumber, names, startTime);
    stopped = false;
}

size_t RecordingCollector::ReadAndFold(size_t room)
{
    const uint64_t lostBefore = cursor.lost;
    const size_t read = ReadRecords(ring, cursor, batch.get(), room);
    // What was overwritten lay before the records read.
    fold.Lose(cursor.lost - lostBefore);
    fold.Fold(batch.get(), read);
    return read;
}

size_t RecordingCollector::Collect(size_t maxRecords)
{
    size_t total = 0;
    while (total < maxRecords)
    {
        std::lock_guard<SpinLock> hold(lock);
        if (stopped)
            break;
        const size_t read = ReadAndFold(std::min(BatchRecords, maxRecords - total));
        total += read;
        if (read == 0)
            break;
    }
    return total;
}

void RecordingCollector::Stop(uint64_t stopTime)
{
    std::lock_guard<SpinLock> hold(lock);
    if (stopped)
        return;
    // Up to the head as it is now: the routine sites may go on writing until
    // the tracer has let go of them.
    const uint64_t head = ring.head.load(std::memory_order_acquire);
    fold.until = stopTime;
    while (cursor.next < head)
    {
        const uint64_t before = cursor.next;
        ReadAndFold(size_t(std::min<uint64_t>(BatchRecords, head - cursor.next)));
        if (cursor.next == before)
            break;
    }
    fold.Stop(stopTime);
    stopped = true;
}

void RecordingCollector::CopyFlatProfiles()
{
    flatProfiles.clear();
    flatTraces.clear();
    flatLost = fold.lost;
    for (const auto& [id, profile] : fold.profiles)
    {
        FlatProfile flat;
        flat.threadId = profile.threadId;
        flat.traceMode = profile.traceMode;
        flat.excluded = profile.excluded;
        flat.incomplete = profile.incomplete || profile.unsure;
        flat.totalTicks = profile.totalTicks;
        flat.firstTrace = uint32_t(flatTraces.size());
        size_t length = std::min(profile.name.size(), ScriptNameCapacity);
        std::memcpy(flat.name, profile.name.data(), length);
        flat.name[length] = '\0';
        for (const Profile::ScriptTrace& trace : profile.traces)
            if (profile.HoldsTime(trace))
                flatTraces.push_back({trace.key, trace.totalTicks, trace.selfTicks, trace.completedTicks,
                                      trace.maxTicks, trace.completedCalls});
        flat.traceCount = uint32_t(flatTraces.size()) - flat.firstTrace;
        flatProfiles.push_back(flat);
    }
}

void RecordingCollector::Snapshot(std::vector<Profile>& results, int64_t ticksPerSecond, uint64_t* lostSoFar)
{
    {
        std::lock_guard<SpinLock> hold(lock);
        CopyFlatProfiles();
    }
    // Profiles are built, finalized and sorted outside it.
    results.clear();
    results.reserve(flatProfiles.size());
    for (const FlatProfile& flat : flatProfiles)
    {
        Profile& profile = results.emplace_back(flat.name, flat.threadId, flat.traceMode, flat.excluded);
        profile.totalTicks = flat.totalTicks;
        profile.incomplete = flat.incomplete;
        profile.traces.reserve(flat.traceCount);
        for (uint32_t t = flat.firstTrace; t < flat.firstTrace + flat.traceCount; t++)
        {
            Profile::ScriptTrace& trace = profile.traces.emplace_back();
            trace.key = flatTraces[t].key;
            trace.totalTicks = flatTraces[t].totalTicks;
            trace.selfTicks = flatTraces[t].selfTicks;
            trace.completedCalls = flatTraces[t].calls;
            trace.completedTicks = flatTraces[t].completedTicks;
            trace.maxTicks = flatTraces[t].maxTicks;
        }
        profile.Finalize(ticksPerSecond);
    }
    SortResults(results);
    if (lostSoFar)
        *lostSoFar = flatLost;
}

void RecordingCollector::Results(std::vector<Profile>& results, int64_t ticksPerSecond)
{
    std::lock_guard<SpinLock> hold(lock);
    results.clear();
    results.reserve(fold.profiles.size());
    for (auto& [id, profile] : fold.profiles)
    {
        profile.Finalize(ticksPerSecond);
        results.push_back(std::move(profile));
    }
    fold.profiles.clear();
    SortResults(results);
}

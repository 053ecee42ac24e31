// The record view's recording model: the fold of record sequences into
// profiles (one table of sequences), the collector reading a ring that it
// fell behind, and the view's entry points, start, stop, refresh and clock,
// with a stream clock the tests move by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "Lib/Natives.h"
#include "Lib/fwTimer.h"
#include "components/OverlayContext.h"
#include "support/DetourTurns.h"
#include "support/FakeGameThreads.h"
#include "support/FakeScriptHost.h"
#include "views/RecordView.h"
#include "views/RecordingCollector.h"

namespace
{
using Profile = DetailedScriptProfile;
using Traces = std::map<uint32_t, uint64_t>;  // key -> ticks

// ---- Record sequences ---------------------------------------------------------

// One step of a recorded sequence, as the update thread writes its records.
struct Step
{
    enum Kind
    {
        Begin,    // UpdateBegin (the thread's next update number)
        Advance,  // the clock moves on by `value`
        End,      // UpdateEnd at instruction pointer `value`
        Veto,     // UpdateBegin of an update that another component vetoed
        EnterAt,  // RoutineEnter with key `value`
        LeaveIt,  // RoutineLeave
        Lost,     // `value` records of other threads lost
        LostUpdate,  // one whole update of the thread lost (its number skipped)
    } kind;
    int thread = 0;  // 0 "main", 1 "control_thread" (hosted), 2 "other"
    uint32_t value = 0;
};
Step B(int t = 0) { return {Step::Begin, t}; }
Step A(uint32_t ticks) { return {Step::Advance, 0, ticks}; }
Step E(uint32_t ip = 0, int t = 0) { return {Step::End, t, ip}; }
Step V(int t = 0) { return {Step::Veto, t}; }
Step In(uint32_t key, int t = 0) { return {Step::EnterAt, t, key}; }
Step Out(int t = 0) { return {Step::LeaveIt, t}; }
Step L(uint32_t records = 2) { return {Step::Lost, 0, records}; }
Step X(int t = 0) { return {Step::LostUpdate, t}; }

constexpr uint32_t Recording = 1;
constexpr uint64_t StartTime = 1000000;
const char* const Names[] = {"main", "control_thread", "other"};
uint32_t IdOf(int thread) { return 10 + uint32_t(thread); }

// The names table as the update thread leaves it: the three threads in
// entries 0 to 2.
void FillNames(ThreadNames& names)
{
    for (uint32_t i = 0; i < 3; i++)
    {
        ThreadNames::Entry& entry = names.entries[i];
        entry.threadId = IdOf(int(i));
        std::strcpy(entry.name, Names[i]);
        entry.hosted = i == 1;
        entry.recording.store(Recording);
    }
}

// Turns steps into records, as the view and the routine sites write them,
// and folds each as it comes; losses reach the fold where they happen.
struct Sequence
{
    RecordingFold& fold;
    uint64_t now = StartTime;
    std::map<int, uint32_t> updates;
    std::map<int, bool> named;

    explicit Sequence(RecordingFold& into) : fold(into) {}
    // Goes on where `from` stands, into another fold.
    Sequence(RecordingFold& into, const Sequence& from)
        : fold(into), now(from.now), updates(from.updates), named(from.named)
    {
    }

    void Write(StreamEvent kind, int t, uint32_t value)
    {
        StreamRecord r{RecordStamp(kind, now), IdOf(t), value};
        fold.Fold(&r, 1);
    }
    void Name(int t)
    {
        if (!named[t])
            Write(StreamEvent::ThreadName, t, uint32_t(t));
        named[t] = true;
    }
    void Run(const std::vector<Step>& steps)
    {
        for (const Step& s : steps)
            switch (s.kind)
            {
            case Step::Begin:
            case Step::Veto:
                Name(s.thread);
                Write(StreamEvent::UpdateBegin, s.thread, ++updates[s.thread]);
                break;
            case Step::Advance: now += s.value; break;
            case Step::End:
                Name(s.thread);
                Write(StreamEvent::UpdateEnd, s.thread, s.value);
                break;
            case Step::EnterAt: Write(StreamEvent::RoutineEnter, s.thread, s.value); break;
            case Step::LeaveIt: Write(StreamEvent::RoutineLeave, s.thread, 0); break;
            case Step::Lost: fold.Lose(s.value); break;
            case Step::LostUpdate:
                ++updates[s.thread];
                fold.Lose(2);
                break;
            }
    }
};

Traces TracesOf(const Profile& p)
{
    Traces traces;
    for (const auto& t : p.sortedTraces)
        traces[t.key] = t.totalTicks;
    return traces;
}

// The profiles a sequence folds into, finalized at 1000 ticks a second.
std::map<std::string, Profile> FoldSequence(TraceMode mode, const std::vector<Step>& steps)
{
    ThreadNames names;
    FillNames(names);
    RecordingFold fold;
    fold.Start(mode, Recording, &names, StartTime, 64 * sizeof(TimelineEvent));
    Sequence sequence(fold);
    sequence.Run(steps);
    fold.Stop(sequence.now);
    std::map<std::string, Profile> byName;
    for (auto& [id, p] : fold.profiles)
    {
        p.Finalize(1000);
        byName.emplace(p.name, p);
    }
    return byName;
}
}

TEST(RecordingFold, SequencesGiveTheirTotalsAndTraces)
{
    struct Case
    {
        const char* what;
        TraceMode mode;
        std::vector<Step> steps;
        uint64_t total;
        Traces traces;
        bool incomplete = false;
        int thread = 0;  // whose profile is checked; 1, "control_thread", is hosted
    } cases[] = {
        {"WAIT: two stop locations sum to the total", TraceMode::WaitCalls,
         {B(), A(10), E(0x10), B(), A(20), E(0x10), B(), A(5), E(0x20)}, 35, {{0x10, 30}, {0x20, 5}}},
        {"WAIT: routine records change nothing", TraceMode::WaitCalls,
         {B(), In(0x100), A(4), Out(), E(0x30)}, 4, {{0x30, 4}}},
        {"WAIT: a vetoed update adds nothing, the next one counts from its own Begin", TraceMode::WaitCalls,
         {V(), A(7), B(), A(3), E(0x10)}, 3, {{0x10, 3}}},
        {"Routines: enter and leave within one update", TraceMode::Routines,
         {B(), A(2), In(0x100), A(5), Out(), A(3), E(7)}, 10, {{0x100, 5}}},
        {"Routines: a call across a WAIT counts only its update slices", TraceMode::Routines,
         {B(), A(1), In(0x100), A(4), E(7), A(100), B(), A(6), Out(), A(2), E(9)}, 13, {{0x100, 10}}},
        {"Routines: recursion counts the outermost call only", TraceMode::Routines,
         {B(), In(0x100), A(1), In(0x100), A(2), Out(), A(3), Out(), E()}, 6, {{0x100, 6}}},
        {"Routines: recursion through another routine, across a WAIT", TraceMode::Routines,
         {B(), In(0x100), A(1), In(0x200), A(1), In(0x100), A(2), E(), A(50), B(), A(2), Out(), A(1), Out(), A(1),
          Out(), E()},
         8, {{0x100, 8}, {0x200, 6}}},
        {"Routines: two calls of one routine are summed", TraceMode::Routines,
         {B(), In(0x100), A(2), Out(), In(0x100), A(3), Out(), E()}, 5, {{0x100, 5}}},
        {"Routines: nested calls, the outer one includes the inner", TraceMode::Routines,
         {B(), In(0x100), A(1), In(0x200), A(2), In(0x300), A(4), Out(), Out(), A(1), Out(), E()}, 8,
         {{0x100, 8}, {0x200, 6}, {0x300, 4}}},
        {"Routines: a Leave on an empty stack is ignored", TraceMode::Routines,
         {B(), A(1), Out(), A(1), In(0x200), A(2), Out(), E()}, 4, {{0x200, 2}}},
        {"Routines: vetoed updates (a paused thread) add no time to its calls", TraceMode::Routines,
         {B(), In(0x100), A(2), E(), A(10), V(), A(10), V(), A(10), B(), A(3), Out(), E()}, 5, {{0x100, 2 + 3}}},
        // The update's time and its calls' both run from its Begin record:
        // no routine exceeds its thread's total.
        {"Routines: an update and its calls count from the same Begin", TraceMode::Routines,
         {B(), In(0x100), A(2), In(0x200), A(3), E(), A(9), B(), A(4), A(5), Out(), A(1), E(), A(9), B(), A(4), A(2),
          Out(), E()},
         5 + 10 + 6, {{0x100, 5 + 10 + 6}, {0x200, 3 + 9}}},
        // A stop inside an update: no End comes for it, so it counts up to
        // its thread's last record.
        {"Routines: a stop inside an update counts its routines' time in the total", TraceMode::Routines,
         {B(), In(0x100), A(2), E(), A(9), B(), A(4), A(3), Out(), A(1), In(0x200), A(2), Out(), A(5)},
         2 + 4 + 3 + 1 + 2, {{0x100, 2 + 4 + 3}, {0x200, 2}}},
        {"Routines: a stop after a vetoed update adds nothing", TraceMode::Routines,
         {B(), A(1), In(0x100), A(2), Out(), E(), A(9), V(), A(7)}, 3, {{0x100, 2}}},
        {"Routines: a call still open at the stop counts its running time up to the stop", TraceMode::Routines,
         {B(), In(0x100), A(2), In(0x200), A(3), Out(), E()}, 5, {{0x100, 5}, {0x200, 3}}},
        {"Routines: an update under way at the start counts from the start", TraceMode::Routines,
         {A(4), In(0x100), A(2), Out(), A(1), E(), B(), A(3), E()}, 4 + 2 + 1 + 3, {{0x100, 2}}},
        {"Lost: another thread's records; main's updates go on in order", TraceMode::Routines,
         {B(), In(0x100), A(2), Out(), E(), L(), B(), A(3), E()}, 5, {{0x100, 2}}},
        {"Lost: one of main's updates", TraceMode::WaitCalls, {B(), A(2), E(0x10), X(), B(), A(3), E(0x10)}, 5,
         {{0x10, 5}}, true},
        {"Lost: records while main was in an update", TraceMode::WaitCalls, {B(), A(2), L(), A(1), E(0x10)}, 3,
         {{0x10, 3}}, true},
        {"Lost: records while main had a call open", TraceMode::Routines,
         {B(), In(0x100), A(2), E(), L(), B(), A(1), Out(), E()}, 3, {{0x100, 3}}, true},
        {"Lost: main began no update after the loss", TraceMode::WaitCalls, {B(), A(2), E(0x10), L()}, 2,
         {{0x10, 2}}, true},
        {"Lost: before main's first update, which is its first", TraceMode::WaitCalls, {L(), B(), A(2), E(0x10)}, 2,
         {{0x10, 2}}},
        {"Lost: before main was met inside an update", TraceMode::WaitCalls, {L(), A(2), E(0x10)}, 2, {{0x10, 2}},
         true},
        {"Hosted, WAIT: every update's time under one key", TraceMode::WaitCalls,
         {B(1), A(7), E(0x44, 1), B(1), A(3), E(0x55, 1)}, 10, {{HostedThreadKey, 10}}, false, 1},
        {"Hosted, Routines: its calls run on between its updates", TraceMode::Routines,
         {B(1), In(0x10, 1), A(2), E(0, 1), A(50), B(1), A(1), Out(1), E(0, 1)}, 3, {{0x10, 53}}, false, 1},
    };
    for (const Case& c : cases)
    {
        auto profiles = FoldSequence(c.mode, c.steps);
        ASSERT_TRUE(profiles.count(Names[c.thread])) << c.what;
        const Profile& main = profiles.at(Names[c.thread]);
        EXPECT_EQ(main.totalTicks, c.total) << c.what;
        EXPECT_EQ(TracesOf(main), c.traces) << c.what;
        EXPECT_EQ(main.incomplete, c.incomplete) << c.what;
        EXPECT_FLOAT_EQ(main.totalSeconds, c.total / 1000.0f) << c.what;
        EXPECT_EQ(main.traceMode, c.mode) << c.what;
        EXPECT_EQ(main.excluded, c.thread == 1) << c.what;
        for (const auto& t : main.sortedTraces)
            EXPECT_FLOAT_EQ(t.totalSeconds, t.totalTicks / 1000.0f) << c.what;
    }
}

// What the consumers of the fold read: per completed call its caller, its
// ends, its running and self time; per routine its completed calls and self
// time. Self times add up to the outermost calls' time.
TEST(RecordingFold, CallsKnowTheirCallerTheirSelfTimeAndTheirCount)
{
    ThreadNames names;
    FillNames(names);
    RecordingFold fold;
    fold.Start(TraceMode::Routines, Recording, &names, StartTime, 64 * sizeof(TimelineEvent));
    Sequence sequence(fold);
    // 0x100 calls 0x200 twice across a WAIT; 0x200 calls 0x300 once.
    sequence.Run({B(), In(0x100), A(1), In(0x200), A(2), In(0x300), A(4), Out(), A(1), Out(), A(1), E(), A(50), B(),
                  In(0x200), A(3), Out(), A(2), Out(), E()});
    fold.Stop(sequence.now);
    const Profile& p = fold.profiles.at(IdOf(0));
    struct Expect
    {
        uint32_t key, calls;
        uint64_t total, self;
    } expected[] = {{0x100, 1, 14, 1 + 1 + 2}, {0x200, 2, 7 + 3, 3 + 3}, {0x300, 1, 4, 4}};
    for (const Expect& e : expected)
    {
        const Profile::ScriptTrace* trace = p.Trace(e.key);
        ASSERT_NE(trace, nullptr) << std::hex << e.key;
        EXPECT_EQ(trace->completedCalls, e.calls) << std::hex << e.key;
        EXPECT_EQ(trace->totalTicks, e.total) << std::hex << e.key;
        EXPECT_EQ(trace->selfTicks, e.self) << std::hex << e.key;
    }

    // The timeline: updates and calls in the order they ended.
    std::vector<TimelineEvent> calls;
    for (size_t i = 0; i < fold.timeline.count; i++)
        if (fold.timeline.events[i].routine)
            calls.push_back(fold.timeline.events[i]);
    ASSERT_EQ(calls.size(), 4u);
    const TimelineEvent &inner = calls[0], &first = calls[1], &second = calls[2], &outer = calls[3];
    EXPECT_EQ(inner.key, 0x300u);
    EXPECT_EQ(inner.parent, first.callId);
    EXPECT_EQ(first.parent, outer.callId);
    EXPECT_EQ(second.parent, outer.callId);
    EXPECT_EQ(outer.parent, NoCall);
    EXPECT_EQ((std::vector<uint16_t>{inner.depth, first.depth, second.depth, outer.depth}),
              (std::vector<uint16_t>{2, 1, 1, 0}));
    EXPECT_EQ(outer.begin, StartTime);
    EXPECT_EQ(outer.end - outer.begin, 64u);  // waits included
    EXPECT_EQ(outer.runTicks, 14u);           // updates only
    EXPECT_EQ(outer.selfTicks, 4u);
    EXPECT_EQ(inner.selfTicks + first.selfTicks + second.selfTicks + outer.selfTicks, outer.runTicks);
}

// The columns of a finalized profile: per routine its completed calls, the
// calls open at the stop, total (recursion once), self, average and longest
// call; the open calls count their time up to the stop. In every case the
// self times add up to no more than the thread's total.
TEST(RecordingFold, FinalizedRoutinesHaveCallsTotalSelfAverageMaximumAndOpenCalls)
{
    struct Row
    {
        uint32_t key, calls, open;
        uint64_t total, self, completed, maximum;  // completed: the completed calls' times summed
        bool operator==(const Row&) const = default;
    };
    struct Case
    {
        const char* what;
        std::vector<Step> steps;
        std::vector<Row> rows;  // by key
    } cases[] = {
        {"nested: each routine's self is its time less its callees'",
         {B(), In(0x100), A(1), In(0x200), A(2), In(0x300), A(4), Out(), A(1), Out(), A(1), Out(), E()},
         {{0x100, 1, 0, 9, 2, 9, 9}, {0x200, 1, 0, 7, 3, 7, 7}, {0x300, 1, 0, 4, 4, 4, 4}}},
        {"recursion: total once, every call counted, the longest the outermost",
         {B(), In(0x100), A(1), In(0x100), A(2), In(0x100), A(3), Out(), Out(), A(1), Out(), E()},
         {{0x100, 3, 0, 7, 7, 7 + 5 + 3, 7}}},
        {"calls across WAITs: their update slices only",
         {B(), In(0x100), A(2), E(), A(50), B(), A(3), Out(), In(0x100), A(1), E(), A(50), B(), A(1), Out(), E()},
         {{0x100, 2, 0, 7, 7, 5 + 2, 5}}},
        {"open at the stop: the time by then, marked open, no average or maximum",
         {B(), In(0x100), A(2), In(0x200), A(3), Out(), A(1), In(0x300), A(4), E(), A(9), B(), A(1)},
         {{0x100, 0, 1, 10, 3, 0, 0}, {0x200, 1, 0, 3, 3, 3, 3}, {0x300, 0, 1, 4, 4, 0, 0}}},
        {"open recursion: the outermost open call's time counts once",
         {B(), In(0x100), A(1), In(0x100), A(2), In(0x100), A(3), Out(), A(1), E()},
         {{0x100, 1, 2, 7, 7, 3, 3}}},
    };
    for (const Case& c : cases)
    {
        auto profiles = FoldSequence(TraceMode::Routines, c.steps);
        const Profile& main = profiles.at("main");
        std::vector<Row> rows;
        uint64_t selfSum = 0;
        for (const Profile::ScriptTrace& t : main.sortedTraces)
        {
            rows.push_back({t.key, t.completedCalls, t.openCalls, t.totalTicks, t.selfTicks, t.completedTicks,
                            t.maxTicks});
            selfSum += t.selfTicks;
            EXPECT_FLOAT_EQ(t.selfSeconds, t.selfTicks / 1000.0f) << c.what;
            EXPECT_FLOAT_EQ(t.maxSeconds, t.maxTicks / 1000.0f) << c.what;
            EXPECT_FLOAT_EQ(t.averageSeconds, t.completedCalls ? t.completedTicks / 1000.0f / t.completedCalls : 0)
                << c.what;
        }
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
        EXPECT_EQ(rows, c.rows) << c.what;
        EXPECT_LE(selfSum, main.totalTicks) << c.what;
    }
}

// WAIT calls: each stop location counts the updates that ended there, its
// time is its own, and the longest of those updates is kept.
TEST(RecordingFold, WaitKeysCountTheUpdatesThatEndedThere)
{
    auto profiles = FoldSequence(TraceMode::WaitCalls,
                                 {B(), A(10), E(0x10), B(), A(20), E(0x10), B(), A(5), E(0x20), B(), A(1)});
    const Profile& main = profiles.at("main");
    ASSERT_EQ(main.sortedTraces.size(), 2u);
    const Profile::ScriptTrace &first = main.sortedTraces[0], &second = main.sortedTraces[1];
    EXPECT_EQ((std::vector<uint64_t>{first.key, first.completedCalls, first.totalTicks, first.selfTicks, first.maxTicks}),
              (std::vector<uint64_t>{0x10, 2, 30, 30, 20}));
    EXPECT_EQ((std::vector<uint64_t>{second.key, second.completedCalls, second.totalTicks}),
              (std::vector<uint64_t>{0x20, 1, 5}));
}

// A copy of the fold's profile taken in the middle of an update (a refresh,
// a consumer's snapshot) folds on into its own sums: the rest of the records
// give it the original's figures, and the original is untouched meanwhile.
TEST(RecordingFold, ACopyTakenInAnUpdateEndsItsOpenCallsIntoItsOwnSums)
{
    ThreadNames names;
    FillNames(names);
    RecordingFold fold;
    fold.Start(TraceMode::Routines, Recording, &names, StartTime, 64 * sizeof(TimelineEvent));
    Sequence sequence(fold);
    sequence.Run({B(), In(0x100), A(5), In(0x200), A(3)});
    RecordingFold copy;
    copy.Start(TraceMode::Routines, Recording, &names, StartTime, 64 * sizeof(TimelineEvent));
    copy.profiles = fold.profiles;
    copy.nextCallId = fold.nextCallId;

    Sequence rest(copy, sequence);
    rest.Run({Out(), A(2), Out(), E()});
    const Profile& original = fold.profiles.at(IdOf(0));
    EXPECT_EQ(original.callStack.size(), 2u);
    EXPECT_EQ(original.Trace(0x100)->totalTicks, 0u);
    EXPECT_EQ(original.Trace(0x200)->completedCalls, 0u);
    const Profile& copied = copy.profiles.at(IdOf(0));
    EXPECT_TRUE(copied.callStack.empty());
    EXPECT_EQ(copied.Trace(0x200)->totalTicks, 3u);
    EXPECT_EQ(copied.Trace(0x100)->totalTicks, 10u);
    EXPECT_EQ(copied.totalTicks, 10u);

    sequence.Run({Out(), A(2), Out(), E()});
    EXPECT_EQ(original.Trace(0x100)->totalTicks, 10u);
    EXPECT_EQ(original.totalTicks, 10u);
}

// A consumer held back: the writer laps a small ring while the collector
// reads nothing. It never waits; the collector counts what it lost and marks
// the threads whose records were among them, and the others keep exact
// figures.
TEST(RecordingCollector, AConsumerHeldBackCountsWhatItLostAndMarksThoseThreads)
{
    StreamRecord storage[16];
    EventRing ring{storage, 15, {0}};
    ThreadNames names;
    FillNames(names);
    RecordingCollector collector(ring);
    collector.Start(TraceMode::WaitCalls, Recording, &names, StartTime);
    uint64_t now = StartTime;
    uint32_t updates[3] = {};
    auto update = [&](int t, uint32_t ticks) {
        WriteRecord(ring, StreamEvent::UpdateBegin, IdOf(t), ++updates[t], now);
        now += ticks;
        WriteRecord(ring, StreamEvent::UpdateEnd, IdOf(t), 0x40, now);
    };
    for (int t = 0; t < 3; t++)
        WriteRecord(ring, StreamEvent::ThreadName, IdOf(t), uint32_t(t), now);
    update(0, 1);
    update(2, 1);
    EXPECT_EQ(collector.Collect(), 7u);

    // Held back: 28 records written; the ring keeps 15 (its oldest slot may
    // be the one being written).
    for (int round = 0; round < 4; round++)
    {
        update(0, 2);
        update(2, 3);
        update(1, 1);
    }
    // The last updates of "other" and of the hosted thread, after the loss.
    update(2, 3);
    update(1, 1);
    EXPECT_EQ(collector.Collect(), 15u);
    EXPECT_EQ(collector.cursor.lost, 13u);
    collector.Stop(now);
    EXPECT_EQ(collector.fold.lost, 13u);

    std::vector<Profile> results;
    collector.Results(results, 1000);
    std::map<std::string, const Profile*> byName;
    for (const Profile& p : results)
        byName[p.name] = &p;
    ASSERT_EQ(byName.size(), 3u);
    // The first two rounds (and a Begin after them) were lost: "main" ends
    // an update whose Begin was lost, the next Begin of "other" skips two
    // update numbers, and the hosted thread's first update seen is its third.
    EXPECT_TRUE(byName["main"]->incomplete);
    EXPECT_TRUE(byName["other"]->incomplete);
    EXPECT_TRUE(byName["control_thread"]->incomplete);

    // Records of "main" lost only: "other" stays whole, and the hosted
    // thread, named but never updated after the loss, cannot be told whole.
    collector.Start(TraceMode::WaitCalls, Recording, &names, now);
    updates[0] = updates[1] = updates[2] = 0;
    for (int t = 0; t < 3; t++)
        WriteRecord(ring, StreamEvent::ThreadName, IdOf(t), uint32_t(t), now);
    update(2, 5);
    collector.Collect();
    for (int round = 0; round < 10; round++)
        update(0, 1);
    update(2, 7);
    collector.Collect();
    collector.Stop(now);
    collector.Results(results, 1000);
    for (const Profile& p : results)
        if (p.name == "other")
        {
            EXPECT_FALSE(p.incomplete);
            EXPECT_EQ(p.totalTicks, 12u);
        }
        else
        {
            EXPECT_TRUE(p.incomplete) << p.name;
        }
}

// ---- The view ------------------------------------------------------------------

namespace
{
uint64_t streamNow;
uint64_t tickNow;
uint64_t StreamTime() { return streamNow; }
uint64_t Ticks() { return tickNow; }
StreamClock MillisecondClock()
{
    StreamClock clock;
    clock.qpcFrequency = 1000;  // a tick is a millisecond: seconds = ticks / 1000
    return clock;
}
void NoPair(StreamClock&) {}
const RecordingTime FakeTime = {StreamTime, MillisecondClock, NoPair, Ticks};

struct RecordViewTest : testing::Test
{
    FakeGameThreads game{3};
    std::vector<FakeThread>& threads = game.threads;
    OverlayContext overlay;
    RecordView view{overlay};

    void SetUp() override
    {
        ResetFakeScriptHost();
        UpdateRecords = {};
        streamNow = 1000000;
        tickNow = 50000;
        view.time = FakeTime;
        view.foldOnWorker = false;
        for (int i = 0; i < 3; i++)
        {
            threads[i].threadId = IdOf(i);
            threads[i].SetName(Names[i]);
        }
    }

    // One update as the detour runs it: `ticks` long, stopping at `ip`.
    void Update(int t, uint64_t ticks, uint32_t ip = 0)
    {
        EXPECT_TRUE(Before(t));
        streamNow += ticks;
        threads[t].instructionPointer = ip;
        After(t);
    }
    // The detour's turns before and after the game's update, at streamNow.
    DetourTurns detour;
    bool Before(int t) { return detour.Before(view, threads[t].AsThread(), streamNow); }
    void After(int t) { detour.After(view, threads[t].AsThread(), streamNow); }
    // A routine record as the routine sites write it.
    void Routine(StreamEvent kind, int t, uint32_t key = 0) { AppendRecordAt(kind, IdOf(t), key, streamNow); }

    const Profile* Result(const char* name)
    {
        for (const auto& p : view.results)
            if (p.name == name)
                return &p;
        return nullptr;
    }
};
}

// The update observation writes a name record the first time it meets a
// thread in a recording, a Begin (with the update's number) and an End
// (with the instruction pointer) per update; nothing while not recording.
TEST_F(RecordViewTest, UpdatesAreWrittenAsRecordsOnlyWhileRecording)
{
    const uint64_t before = RoutineStream.head.load();
    Update(0, 5);
    EXPECT_EQ(RoutineStream.head.load(), before);

    view.traceMode = int(TraceMode::WaitCalls);
    view.StartRecording();
    Update(0, 5, 0x30);
    Before(0);  // vetoed
    Update(0, 2, 0x40);
    view.StopRecording();
    std::vector<StreamRecord> records(RoutineStream.head.load() - before);
    RingCursor cursor{before, 0};
    ASSERT_EQ(ReadRecords(RoutineStream, cursor, records.data(), records.size()), 6u);
    struct Expected
    {
        StreamEvent kind;
        uint32_t value;
        uint64_t time;
    } expected[] = {{StreamEvent::ThreadName, 0, 1000005},          {StreamEvent::UpdateBegin, 1, 1000005},
                    {StreamEvent::UpdateEnd, 0x30, 1000010}, {StreamEvent::UpdateBegin, 2, 1000010},
                    {StreamEvent::UpdateBegin, 3, 1000010},  {StreamEvent::UpdateEnd, 0x40, 1000012}};
    for (size_t i = 0; i < 6; i++)
    {
        EXPECT_EQ(RecordKind(records[i]), expected[i].kind) << i;
        EXPECT_EQ(records[i].value, expected[i].value) << i;
        EXPECT_EQ(RecordTime(records[i]), expected[i].time) << i;
        EXPECT_EQ(records[i].threadId, IdOf(0)) << i;
    }
    EXPECT_STREQ(view.names.entries[0].name, "main");
    EXPECT_EQ(TracesOf(*Result("main")), (Traces{{0x30, 5}, {0x40, 2}}));

    // The next recording names its threads afresh: a thread id that the game
    // gave to another script since is named after it.
    threads[0].SetName("renamed");
    view.StartRecording();
    Update(0, 1, 0x30);
    view.StopRecording();
    ASSERT_EQ(view.results.size(), 1u);
    EXPECT_EQ(view.results[0].name, "renamed");
}

TEST_F(RecordViewTest, HostedThreadsAreNamedAndExcludedFromTheTable)
{
    view.traceMode = int(TraceMode::WaitCalls);
    view.StartRecording();
    Update(1, 7, 0x44);
    view.StopRecording();
    ASSERT_NE(Result("control_thread"), nullptr);
    EXPECT_TRUE(Result("control_thread")->excluded);
    EXPECT_EQ(TracesOf(*Result("control_thread")), (Traces{{HostedThreadKey, 7}}));
}

TEST_F(RecordViewTest, EqualTotalsAllAppearOrderedByNameAndKey)
{
    threads[1].SetName("alpha");  // "main" and "alpha" both take 8 ticks
    view.traceMode = int(TraceMode::WaitCalls);
    view.StartRecording();
    Update(0, 3, 0x30);
    Update(0, 2, 0x20);
    Update(0, 3, 0x10);
    Update(1, 8, 0x1);
    Update(2, 20, 0x1);
    view.StopRecording();
    ASSERT_EQ(view.results.size(), 3u);
    EXPECT_EQ(view.results[0].name, "other");
    EXPECT_EQ(view.results[1].name, "alpha");
    EXPECT_EQ(view.results[2].name, "main");
    // main: 0x30 and 0x10 both have 3 ticks.
    const auto& traces = view.results[2].sortedTraces;
    ASSERT_EQ(traces.size(), 3u);
    EXPECT_EQ(traces[0].key, 0x10u);
    EXPECT_EQ(traces[1].key, 0x30u);
    EXPECT_EQ(traces[2].key, 0x20u);
}

TEST_F(RecordViewTest, ThreadsOfOneScriptWithEqualTotalsAreOrderedByThreadId)
{
    // Recorded in an order that neither the ids nor a hash map's walk sorts.
    FakeGameThreads six(6);
    const uint32_t ids[] = {57, 12, 40, 3, 25, 31};
    view.traceMode = int(TraceMode::WaitCalls);
    view.StartRecording();
    for (int i = 0; i < 6; i++)
    {
        six.threads[i].threadId = ids[i];
        six.threads[i].SetName(i == 5 ? "other" : "twin");
        detour.Before(view, six.threads[i].AsThread(), streamNow);
        streamNow += 7;
        detour.After(view, six.threads[i].AsThread(), streamNow);
    }
    view.StopRecording();
    std::vector<std::pair<std::string, uint32_t>> order;
    for (const auto& p : view.results)
        order.emplace_back(p.name, p.threadId);
    EXPECT_EQ(order, (std::vector<std::pair<std::string, uint32_t>>{
                         {"other", 31}, {"twin", 3}, {"twin", 12}, {"twin", 25}, {"twin", 40}, {"twin", 57}}));
}

TEST_F(RecordViewTest, StopRightAfterStartLeavesNoResults)
{
    view.traceMode = int(TraceMode::WaitCalls);
    view.StartRecording();
    Update(0, 1, 1);
    view.StopRecording();
    EXPECT_EQ(view.results.size(), 1u);
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    view.StopRecording();
    EXPECT_TRUE(view.results.empty());
    EXPECT_TRUE(ActiveTracers.count == 0);
}

TEST_F(RecordViewTest, FinalizeTwiceChangesNothing)
{
    Profile profile("x", 1, TraceMode::WaitCalls, false);
    profile.totalTicks = 10;
    profile.traces.push_back({4, 10});
    profile.Finalize(1000);
    profile.totalTicks = 20;
    profile.Finalize(1000);
    EXPECT_FLOAT_EQ(profile.totalSeconds, 0.01f);
    EXPECT_EQ(profile.sortedTraces.size(), 1u);
}

TEST_F(RecordViewTest, RoutineRecordingRegistersWithTheTracerOnlyWhileItRuns)
{
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    ASSERT_EQ(ActiveTracers.count, 1u);
    EXPECT_EQ(ActiveTracers.items[0], static_cast<ScriptRoutineTracer*>(&view));
    view.StopRecording();
    EXPECT_EQ(ActiveTracers.count, 0u);

    view.traceMode = int(TraceMode::WaitCalls);
    view.StartRecording();
    EXPECT_EQ(ActiveTracers.count, 0u);
    view.StopRecording();
}

TEST_F(RecordViewTest, ResultsRefreshAtMostOncePerSecondFromCopiesAndNotWhileStopped)
{
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    Before(0);
    Routine(StreamEvent::RoutineEnter, 0, 0x100);
    streamNow += 5;
    view.collector.Collect();  // the worker's pass
    view.RefreshResults();     // lastRefreshTick 0: at once
    ASSERT_EQ(view.results.size(), 1u);
    EXPECT_EQ(view.results[0].totalTicks, 0u);
    EXPECT_TRUE(view.results[0].finalized);
    EXPECT_EQ(view.lastRefreshTick, tickNow);

    streamNow += 5;
    After(0);
    view.collector.Collect();
    tickNow += 1000;  // not more than 1000 ms
    view.RefreshResults();
    EXPECT_EQ(view.results[0].totalTicks, 0u);
    tickNow += 1;
    view.RefreshResults();
    EXPECT_EQ(view.results[0].totalTicks, 10u);
    // The fold went on: the call is still open and runs in the next update.
    Before(0);
    streamNow += 3;
    Routine(StreamEvent::RoutineLeave, 0);
    After(0);
    view.StopRecording();  // folds what the worker had not
    EXPECT_EQ(TracesOf(*Result("main")), (Traces{{0x100, 13}}));

    tickNow += 5000;
    view.RefreshResults();
    EXPECT_EQ(view.results[0].totalTicks, 13u);
}

// Routine records name their thread only by id: one met before its first
// update in the recording gets its name from that update's name record.
TEST_F(RecordViewTest, RoutineRecordsBeforeTheThreadsFirstUpdateAreNamedByIt)
{
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    Routine(StreamEvent::RoutineEnter, 2, 0x70);  // in an update under way at the start
    streamNow += 4;
    Routine(StreamEvent::RoutineLeave, 2);
    After(2);
    view.StopRecording();
    ASSERT_EQ(view.results.size(), 1u);
    EXPECT_EQ(view.results[0].name, "other");
    EXPECT_EQ(view.results[0].threadId, IdOf(2));
    EXPECT_EQ(TracesOf(view.results[0]), (Traces{{0x70, 4}}));
    EXPECT_EQ(view.results[0].totalTicks, 4u);
}

TEST_F(RecordViewTest, RecordsAfterTheStopLandNowhere)
{
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    Update(0, 1, 1);
    view.StopRecording();
    Routine(StreamEvent::RoutineEnter, 0, 5);  // written just before the tracer let go
    Routine(StreamEvent::RoutineLeave, 0);
    Update(0, 4, 2);
    ASSERT_EQ(view.results.size(), 1u);
    EXPECT_EQ(view.results[0].totalTicks, 1u);
    EXPECT_TRUE(view.results[0].sortedTraces.empty());
    EXPECT_EQ(view.collector.fold.timeline.count, 1u);

    // Records stamped after the stop's time, written before its drain, are
    // not the recording's either.
    view.StartRecording();
    Before(0);
    streamNow += 2;
    After(0);
    view.time.streamNow = [] { return streamNow - 1; };  // the stop's reading, just before the last End
    view.StopRecording();
    view.time = FakeTime;
    EXPECT_EQ(view.results[0].totalTicks, 0u);
}

// The view's own stream, its fold held back for a whole ring and more: the
// stop's drain finds the oldest records gone. The thread that ran through the
// loss reads incomplete (its name record went too: it is named from the
// table); one met after it, from its first update on, is whole;
// the window says how many records were lost.
TEST_F(RecordViewTest, AFoldHeldBackPastTheRingLosesTheOldestRecordsAndSaysSo)
{
    view.traceMode = int(TraceMode::WaitCalls);
    view.StartRecording();
    const uint64_t first = RoutineStream.head.load();
    while (RoutineStream.head.load() - first < RoutineStreamCapacity + 1000)
        Update(0, 1, 0x10);
    Update(2, 5, 0x20);
    const uint64_t written = RoutineStream.head.load() - first;
    view.StopRecording();
    // The oldest slot may be the one being written: capacity - 1 are kept.
    EXPECT_EQ(view.resultsLost, written - (RoutineStreamCapacity - 1));
    ASSERT_NE(Result("main"), nullptr);
    EXPECT_TRUE(Result("main")->incomplete);
    ASSERT_NE(Result("other"), nullptr);
    EXPECT_FALSE(Result("other")->incomplete);
    EXPECT_EQ(Result("other")->totalTicks, 5u);
}

TEST_F(RecordViewTest, TimelineHoldsUpdatesAndCompletedCallsAndCountsWhatDoesNotFit)
{
    view.traceMode = int(TraceMode::Routines);
    view.StartRecording();
    const uint64_t start = streamNow;
    Before(0);
    streamNow += 2;
    Routine(StreamEvent::RoutineEnter, 0, 0x100);
    streamNow += 3;
    Routine(StreamEvent::RoutineLeave, 0);
    streamNow += 1;
    After(0);
    view.StopRecording();
    const RecordingTimeline& timeline = view.collector.fold.timeline;
    ASSERT_EQ(timeline.count, 2u);
    EXPECT_EQ(timeline.startTime, start);
    const TimelineEvent call = timeline.events[0], update = timeline.events[1];
    EXPECT_TRUE(call.routine);
    EXPECT_EQ(call.begin - start, 2u);
    EXPECT_EQ(call.end - call.begin, 3u);
    EXPECT_EQ(call.key, 0x100u);
    EXPECT_FALSE(update.routine);
    EXPECT_EQ(update.begin, start);
    EXPECT_EQ(update.end - update.begin, 6u);
    EXPECT_EQ(update.threadId, IdOf(0));

    // A buffer of two events: the third is counted, the table stays whole.
    RecordingTimeline small;
    small.Restart(0, 2 * sizeof(TimelineEvent));
    for (uint64_t i = 0; i < 5; i++)
        small.Add({i, i + 1, 1, 1, 1, 0, 0, NoCall, 0, false});
    EXPECT_EQ(small.count, 2u);
    EXPECT_EQ(small.dropped, 3u);
    small.Restart(0);  // the buffer is kept, the counts start again
    EXPECT_EQ(small.capacity, 2u);
    EXPECT_EQ(small.dropped, 0u);
}

// ---- The recording clock -----------------------------------------------------

TEST_F(RecordViewTest, ClockIsWallTimeWithPauseGameAndFrameTimeWithout)
{
    static constexpr uint64_t FrameCount = 0xFC8202EFC642E6F2, FrameTime = 0x15C40837039FFAF7;
    uint8_t userPause = 0;
    LocatedGlobals.userPauseFlag = &userPause;
    int32_t frame = 0;
    float frameSeconds = 0;
    FakeScriptHost.answer = [&](uint64_t hash) -> uint64_t {
        uint32_t bits;
        std::memcpy(&bits, &frameSeconds, 4);
        return hash == FrameCount ? uint32_t(frame) : hash == FrameTime ? bits : 0;
    };
    auto setFrame = [&](int32_t f, float seconds) {
        frame = f;
        frameSeconds = seconds;
    };
    overlay.options.pauseGame = true;
    view.OnTick();  // not recording: nothing
    EXPECT_TRUE(FakeScriptHost.nativeCalls.empty());

    view.StartRecording();
    tickNow += 2500;
    view.OnTick();
    EXPECT_FLOAT_EQ(view.elapsedSeconds, 2.5f);
    EXPECT_TRUE(FakeScriptHost.nativeCalls.empty());

    // Switched off during the recording: goes on from there by frame times.
    overlay.options.pauseGame = false;
    setFrame(100, 0.25f);
    view.OnTick();
    EXPECT_FLOAT_EQ(view.elapsedSeconds, 2.75f);
    view.OnTick();  // the counter stalled: nothing added
    EXPECT_FLOAT_EQ(view.elapsedSeconds, 2.75f);
    setFrame(99, 1.0f);  // went back: nothing
    view.OnTick();
    setFrame(105, 0.5f);  // frames skipped: only the current frame's time
    view.OnTick();
    EXPECT_FLOAT_EQ(view.elapsedSeconds, 3.25f);
    EXPECT_EQ(view.lastFrameCount, 105);

    // A new start resets the clock but not the frame counter it last used.
    view.StopRecording();
    view.StartRecording();
    EXPECT_EQ(view.elapsedSeconds, 0.0f);
    setFrame(105, 0.5f);
    view.OnTick();
    EXPECT_EQ(view.elapsedSeconds, 0.0f);
    view.StopRecording();
    LocatedGlobals.userPauseFlag = nullptr;
}

// Without a located user-pause flag "Pause Game" pauses nothing, so the clock
// counts frame times. A native that gives no result skips the tick's step, and
// the frame counts at the next tick.
TEST_F(RecordViewTest, ClockWithoutAPauseFlagOrWithoutANativeResult)
{
    int32_t frame = 100;
    FakeScriptHost.answer = [&](uint64_t hash) -> uint64_t {
        const float seconds = 0.5f;
        uint32_t bits;
        std::memcpy(&bits, &seconds, 4);
        return hash == FrameCountNative ? uint32_t(frame) : hash == FrameTimeNative ? bits : 0;
    };
    overlay.options.pauseGame = true;
    view.StartRecording();
    tickNow += 2500;
    view.OnTick();
    EXPECT_FLOAT_EQ(view.elapsedSeconds, 0.5f);

    for (uint64_t missing : {FrameCountNative, FrameTimeNative})
    {
        frame++;
        FakeScriptHost.noResult = [missing](uint64_t hash) { return hash == missing; };
        view.OnTick();
        EXPECT_FLOAT_EQ(view.elapsedSeconds, 0.5f) << std::hex << missing;
        FakeScriptHost.noResult = nullptr;
        view.OnTick();
        EXPECT_FLOAT_EQ(view.elapsedSeconds, 1.0f) << std::hex << missing;
        EXPECT_EQ(view.lastFrameCount, frame);
        view.StopRecording();
        view.StartRecording();
        view.elapsedSeconds = 0.5f;
    }
    view.StopRecording();
}

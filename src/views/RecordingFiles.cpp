// The files of a saved recording: the timeline and the table as Trace Event
// Format JSON (for the Chrome and Perfetto trace viewers), and the table as CSV.
//
// JSON: process 1 ("Script threads") has a track per recorded thread (tid =
// thread id), named after its script, with a complete event ("ph":"X") per
// timed update ("update"); process 2 ("Routine calls") has a track of the same
// id and name per thread recorded by routines, with a complete event per
// completed routine call (named after its routine, the key when unnamed, the
// key in its "args") from its Enter to its Leave.
// A call can span WAITs, so it has a track apart from the updates; calls
// return in the reverse order of their entries, so on their own track they
// nest. Times are in microseconds from the recording's start (stream ticks
// converted at the recording's rate), both ends of an event rounded to the
// nanosecond, so that nested events stay nested. The table rides along under
// "metadata", with the number of timeline events that did not fit into the
// buffer ("droppedEvents"), the number of stream records the collector lost
// ("lostEvents"; a thread that may have lost records is "incomplete": true,
// its times null) and the recording clock's reading at the stop
// ("clockSeconds": what "Time:" showed). Each trace of a profile has its
// "key", "name" (SavedTraceName), "seconds" (its total), "calls" (completed
// calls; WAIT calls: the updates that stopped there), "selfSeconds" (WAIT
// calls: its total) and "openCalls" (calls open at the stop, whose time up
// to the stop is in "seconds" and "selfSeconds").
//
// CSV: one line per trace (a thread without traces keeps one line); the
// columns "incomplete" (1: the thread's times are left empty) and
// "events_lost" (the recording's lost records, on every line), then the
// trace's "name", "calls", "self_seconds" and "open_calls", close each line.
//
// Script names are taken as Latin-1 and written as UTF-8 (JSON escapes them);
// numbers are written without the C runtime's locale.
#include "views/RecordingFiles.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "hook/DetourScope.h"
#include "log/Log.h"
#include "platform/SpinLock.h"

namespace
{
using Profile = DetailedScriptProfile;

// Writes through a FILE and remembers whether anything failed.
struct Output
{
    std::FILE* file;
    explicit Output(const std::string& path) : file(std::fopen(path.c_str(), "wb")) {}
    ~Output()
    {
        if (file)
            std::fclose(file);
    }
    void Put(const std::string& text)
    {
        if (file)
            std::fwrite(text.data(), 1, text.size(), file);
    }
    void Format(const char* format, auto... values)
    {
        if (file)
            std::fprintf(file, format, values...);
    }
    // True when every write reached the file.
    bool Close()
    {
        if (!file)
            return false;
        bool ok = !std::ferror(file);
        ok = std::fclose(file) == 0 && ok;
        file = nullptr;
        return ok;
    }
};

// A JSON string. Bytes that are not ASCII are taken as Latin-1, so any name of
// the game's gives valid UTF-8.
std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text)
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += char(c);
        }
        else if (c < 0x20 || c >= 0x80)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04X", c);
            out += escaped;
        }
        else
        {
            out += char(c);
        }
    }
    return out + "\"";
}

// Latin-1 bytes as UTF-8.
std::string Utf8(const std::string& text)
{
    std::string out;
    for (unsigned char c : text)
    {
        if (c < 0x80)
        {
            out += char(c);
        }
        else
        {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A CSV field in UTF-8: quoted when it holds a separator, a quote or a line end.
std::string CsvField(const std::string& text)
{
    std::string utf8 = Utf8(text);
    if (utf8.find_first_of(",\"\r\n") == std::string::npos)
        return utf8;
    std::string out = "\"";
    for (char c : utf8)
    {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// Nine significant digits, as printf's %.9g writes them in the "C" locale.
std::string Number(double value)
{
    char text[32];
    auto end = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, 9).ptr;
    return std::string(text, end);
}

const char* ModeName(TraceMode mode) { return mode == TraceMode::WaitCalls ? "WAIT calls" : "Routines"; }

// A JSON string of UTF-8 text (a routine's name: valid UTF-8, no control
// character, as RoutineNames.h reads it).
std::string JsonUtf8String(const std::string& text)
{
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// A CSV field of UTF-8 text.
std::string CsvUtf8Field(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

const Profile* ProfileOfThread(const std::vector<Profile>& results, uint32_t threadId)
{
    for (const Profile& profile : results)
        if (profile.threadId == threadId)
            return &profile;
    return nullptr;
}
}

std::string SavedTraceName(const RoutineNamesCache* names, const Profile& profile, uint32_t key)
{
    const RoutineNameTable* table = names ? RoutineNamesOf(*names, profile.name) : nullptr;
    if (table && profile.traceMode == TraceMode::WaitCalls)
    {
        std::string name = WaitKeyName(*table, key);
        if (!name.empty())
            return name;
    }
    else if (table)
    {
        if (const std::string* name = RoutineNameAt(*table, key))
            return *name;
    }
    return KeyText(key);
}

bool WriteRecordingJson(const std::string& path, const std::vector<Profile>& results, const RecordingTimeline& timeline,
                        uint64_t lost, int64_t frequency, float clockSeconds, const RoutineNamesCache* names)
{
    Output out(path);
    out.Put("{\"traceEvents\":[\n");
    out.Put("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":0,\"args\":{\"name\":\"Script threads\"}}");
    out.Put(",\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":2,\"tid\":0,\"args\":{\"name\":\"Routine calls\"}}");
    for (const Profile& profile : results)
        for (int pid = 1; pid <= (profile.traceMode == TraceMode::Routines ? 2 : 1); pid++)
            out.Format(",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":%d,\"tid\":%" PRIu32
                       ",\"args\":{\"name\":%s}}",
                       pid, profile.threadId, JsonString(profile.name).c_str());

    const Profile* named = nullptr;
    for (size_t i = 0; i < timeline.count; i++)
    {
        const TimelineEvent& event = timeline.events[i];
        // An update that began before the start is cut at time 0.
        uint64_t begin = event.begin > timeline.startTime ? event.begin - timeline.startTime : 0;
        uint64_t end = std::max(begin, event.end > timeline.startTime ? event.end - timeline.startTime : 0);
        int64_t beginNs = Nanoseconds(begin, frequency), endNs = Nanoseconds(end, frequency);
        if (!event.routine)
        {
            out.Format(",\n{\"name\":\"update\",\"cat\":\"update\",\"ph\":\"X\",\"pid\":1,\"tid\":%" PRIu32
                       ",\"ts\":%s,\"dur\":%s}",
                       event.threadId, MicrosecondsText(beginNs).c_str(), MicrosecondsText(endNs - beginNs).c_str());
            continue;
        }
        // The names: the thread's profile is found again only when the thread changes.
        if (!named || named->threadId != event.threadId)
            named = ProfileOfThread(results, event.threadId);
        const std::string name = named ? SavedTraceName(names, *named, event.key) : KeyText(event.key);
        out.Format(",\n{\"name\":%s,\"cat\":\"routine\",\"ph\":\"X\",\"pid\":2,\"tid\":%" PRIu32
                   ",\"ts\":%s,\"dur\":%s,\"args\":{\"key\":\"%s\"}}",
                   JsonUtf8String(name).c_str(), event.threadId, MicrosecondsText(beginNs).c_str(),
                   MicrosecondsText(endNs - beginNs).c_str(), KeyText(event.key).c_str());
    }
    out.Put("\n],\n\"displayTimeUnit\":\"ms\",\n\"metadata\":{");
    out.Format("\"traceMode\":%s,\"clockSeconds\":%s,\"timelineEvents\":%zu,\"droppedEvents\":%" PRIu64
               ",\"lostEvents\":%" PRIu64 ",\"profiles\":[",
               JsonString(results.empty() ? "" : ModeName(results.front().traceMode)).c_str(),
               Number(clockSeconds).c_str(), timeline.count, timeline.dropped, lost);
    for (size_t p = 0; p < results.size(); p++)
    {
        const Profile& profile = results[p];
        // An incomplete thread's times are not known: null.
        auto seconds = [&](float value) { return profile.incomplete ? std::string("null") : Number(value); };
        out.Format("%s\n{\"name\":%s,\"threadId\":%" PRIu32 ",\"excluded\":%s,\"incomplete\":%s,"
                   "\"totalSeconds\":%s,\"traces\":[",
                   p ? "," : "", JsonString(profile.name).c_str(), profile.threadId,
                   profile.excluded ? "true" : "false", profile.incomplete ? "true" : "false",
                   seconds(profile.totalSeconds).c_str());
        for (size_t t = 0; t < profile.sortedTraces.size(); t++)
        {
            const Profile::ScriptTrace& trace = profile.sortedTraces[t];
            out.Format("%s{\"key\":\"%s\",\"name\":%s,\"seconds\":%s,\"calls\":%" PRIu32
                       ",\"selfSeconds\":%s,\"openCalls\":%" PRIu32 "}",
                       t ? "," : "", KeyText(trace.key).c_str(),
                       JsonUtf8String(SavedTraceName(names, profile, trace.key)).c_str(),
                       seconds(trace.totalSeconds).c_str(), trace.completedCalls, seconds(trace.selfSeconds).c_str(),
                       trace.openCalls);
        }
        out.Put("]}");
    }
    out.Put("\n]}\n}\n");
    return out.Close();
}

bool WriteRecordingCsv(const std::string& path, const std::vector<Profile>& results, uint64_t lost,
                       const RoutineNamesCache* names)
{
    Output out(path);
    out.Put("script,thread_id,excluded,total_seconds,key,seconds,incomplete,events_lost,name,calls,self_seconds,"
            "open_calls\r\n");
    for (const Profile& profile : results)
    {
        auto seconds = [&](float value) { return profile.incomplete ? std::string() : Number(value); };
        std::string head = CsvField(profile.name) + "," + std::to_string(profile.threadId) + "," +
                           (profile.excluded ? "1" : "0") + "," + seconds(profile.totalSeconds);
        std::string tail = std::string(",") + (profile.incomplete ? "1" : "0") + "," + std::to_string(lost);
        if (profile.sortedTraces.empty())
            out.Put(head + ",," + tail + ",,,,\r\n");  // a thread without traces keeps its line
        for (const auto& trace : profile.sortedTraces)
            out.Put(head + "," + KeyText(trace.key) + "," + seconds(trace.totalSeconds) + tail + "," +
                    CsvUtf8Field(SavedTraceName(names, profile, trace.key)) + "," +
                    std::to_string(trace.completedCalls) + "," + seconds(trace.selfSeconds) + "," +
                    std::to_string(trace.openCalls) + "\r\n");
    }
    return out.Close();
}

// --- speedscope's file format ------------------------------------------------------

namespace
{
// One frame open on a profile's stack: a call from `begin` to `end`
// (nanoseconds from the recording's start).
struct Span
{
    int64_t  begin, end;
    uint32_t callId, parent;
    uint32_t frame;
};
}

bool WriteRecordingSpeedscope(const std::string& path, const std::string& title, const std::vector<Profile>& results,
                              const RecordingTimeline& timeline, int64_t frequency, const RoutineNamesCache* names)
{
    auto since = [&](uint64_t time) {
        // A time before the start (an update that began before it) is cut at 0.
        return Nanoseconds(time > timeline.startTime ? time - timeline.startTime : 0, frequency);
    };
    // The recording's end: its stop, or its last event's end.
    int64_t endNs = timeline.stopTime > timeline.startTime ? since(timeline.stopTime) : 0;

    // Frames: one per key of a script (threads of one script share them),
    // named as the Record View names it.
    std::vector<std::string> frames;
    std::unordered_map<std::string, std::unordered_map<uint32_t, uint32_t>> frameOf;  // script -> key -> frame
    auto frame = [&](const Profile& profile, uint32_t key) {
        auto [found, added] = frameOf[profile.name].try_emplace(key, uint32_t(frames.size()));
        if (added)
        {
            const RoutineNameTable* table = names ? RoutineNamesOf(*names, profile.name) : nullptr;
            std::string name = NamedKeyText(table, key, profile.traceMode == TraceMode::WaitCalls);
            frames.push_back("{\"name\":" + JsonUtf8String(name) + ",\"file\":" + JsonString(profile.name) + "}");
        }
        return found->second;
    };

    // Each thread's spans: its routine calls (Routines: the completed ones of
    // the timeline and those open at the stop, which last to the end), or its
    // updates, each under the location where it stopped (WAIT calls).
    std::unordered_map<uint32_t, const Profile*> profileOf;
    for (const Profile& profile : results)
        profileOf.emplace(profile.threadId, &profile);
    std::unordered_map<uint32_t, std::vector<Span>> spansOf;  // by thread id
    for (size_t i = 0; i < timeline.count; i++)
    {
        const TimelineEvent& event = timeline.events[i];
        auto found = profileOf.find(event.threadId);
        if (found == profileOf.end())
            continue;
        const Profile& profile = *found->second;
        const bool waits = profile.traceMode == TraceMode::WaitCalls;
        if (event.routine == waits)
            continue;
        const uint32_t key = waits && profile.excluded ? HostedThreadKey : event.key;
        // Updates of one thread follow each other: numbered in their order.
        const uint32_t order = waits ? uint32_t(spansOf[event.threadId].size()) : event.callId;
        spansOf[event.threadId].push_back(
            {since(event.begin), since(event.end), order, waits ? NoCall : event.parent, frame(profile, key)});
        endNs = std::max(endNs, since(event.end));
    }
    for (const Profile& profile : results)
        if (profile.traceMode == TraceMode::Routines)
            for (const Profile::OpenCall& call : profile.callStack)
            {
                spansOf[profile.threadId].push_back(
                    {since(call.enter), INT64_MAX, call.callId, call.parent, frame(profile, call.key)});
                endNs = std::max(endNs, since(call.enter));
            }

    // The file opens on the first thread (the largest total first) that has
    // events: a hosted thread recorded by routines has none.
    size_t shown = 0;
    while (shown + 1 < results.size() && spansOf[results[shown].threadId].empty())
        shown++;
    Output out(path);
    out.Put("{\"$schema\":\"https://www.speedscope.app/file-format-schema.json\",\n\"name\":" + JsonString(title) +
            ",\"exporter\":\"Brackwater\",\"activeProfileIndex\":" + std::to_string(shown) +
            ",\n\"shared\":{\"frames\":[");
    for (size_t f = 0; f < frames.size(); f++)
        out.Put((f ? ",\n" : "\n") + frames[f]);
    out.Put("\n]},\n\"profiles\":[");
    const std::string endText = MicrosecondsText(endNs);
    for (size_t p = 0; p < results.size(); p++)
    {
        const Profile& profile = results[p];
        std::string name = profile.name + " (thread " + std::to_string(profile.threadId) + ")" +
                           (profile.incomplete ? " (incomplete)" : "");
        out.Format("%s\n{\"type\":\"evented\",\"name\":%s,\"unit\":\"microseconds\",\"startValue\":0,"
                   "\"endValue\":%s,\"events\":[",
                   p ? "," : "", JsonString(name).c_str(), endText.c_str());
        std::vector<Span>& spans = spansOf[profile.threadId];
        // In the order of their Enters; each opens on top of its caller, the
        // frames above that closed first. A span whose caller is not there
        // (the timeline was full) goes on top of the spans it begins in; an
        // end past its caller's is cut there, and a time before the last
        // event's is moved up to it, so that the events always nest and
        // balance, whatever the timeline holds.
        std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.callId < b.callId; });
        std::vector<const Span*> stack;
        std::vector<int64_t> ends;  // of the spans on the stack, as cut
        int64_t last = 0;
        bool first = true;
        auto put = [&](char type, uint32_t frameIndex, int64_t at) {
            last = std::max(last, std::min(at, endNs));
            out.Format("%s{\"type\":\"%c\",\"frame\":%" PRIu32 ",\"at\":%s}", first ? "\n" : ",\n", type, frameIndex,
                       MicrosecondsText(last).c_str());
            first = false;
        };
        auto close = [&] {
            put('C', stack.back()->frame, ends.back());
            stack.pop_back();
            ends.pop_back();
        };
        for (const Span& span : spans)
        {
            const int64_t begin = std::max(span.begin, last);
            while (!stack.empty() && stack.back()->callId != span.parent && ends.back() <= begin)
                close();
            put('O', span.frame, begin);
            ends.push_back(std::max(begin, ends.empty() ? span.end : std::min(span.end, ends.back())));
            stack.push_back(&span);
        }
        while (!stack.empty())
            close();
        out.Put("]}");
    }
    out.Put("\n]}\n");
    return out.Close();
}


// Whether anything (a file, a folder) has that name.
static bool Exists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Removes a temporary file left by a failed save; anything else of that name
// (a folder) stays.
static void RemoveTemporary(const std::string& path)
{
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error))
        std::filesystem::remove(path, error);
}

// Removes the temporary files of saves that never finished (a process exit in
// the middle of one) from the directory.
static void RemoveLeftTemporaries(const std::string& directory, const std::string& prefix)
{
    std::error_code error;
    for (std::filesystem::directory_iterator entry(directory.empty() ? "." : directory, error), end;
         !error && entry != end; entry.increment(error))
    {
        const std::string name = entry->path().filename().string();
        const bool temporary = name.ends_with(".json.tmp") || name.ends_with(".csv.tmp");
        if (temporary && name.starts_with(prefix))
            RemoveTemporary(entry->path().string());
    }
}

bool WriteRecordingFiles(const std::string& directory, const std::string& stamp, const std::vector<Profile>& results,
                         const RecordingTimeline& timeline, uint64_t lost, int64_t frequency, float clockSeconds,
                         const RoutineNamesCache* names, const SavedFilesKind& kind)
{
    RemoveLeftTemporaries(directory, kind.prefix);
    std::string prefix = directory.empty() || directory == "." ? std::string() : directory + "/";
    const char* extensions[] = {".json", ".csv", ".speedscope.json"};
    // A second save within the same second gets a name of its own.
    auto taken = [&](const std::string& base) {
        return std::any_of(std::begin(extensions), std::end(extensions),
                           [&](const char* extension) { return Exists(prefix + base + extension); });
    };
    std::string base = kind.prefix + stamp;
    for (int n = 2; taken(base); n++)
        base = kind.prefix + stamp + "-" + std::to_string(n);

    // Each file is written under a temporary name and renamed once all are
    // complete, so a failed save leaves nothing under the final names.
    std::string paths[std::size(extensions)];
    for (size_t f = 0; f < std::size(extensions); f++)
        paths[f] = prefix + base + extensions[f];
    bool saved = WriteRecordingJson(paths[0] + ".tmp", results, timeline, lost, frequency, clockSeconds, names) &&
                 WriteRecordingCsv(paths[1] + ".tmp", results, lost, names) &&
                 WriteRecordingSpeedscope(paths[2] + ".tmp", base, results, timeline, frequency, names);
    size_t renamed = 0;
    while (saved && renamed < std::size(paths))
    {
        saved = std::rename((paths[renamed] + ".tmp").c_str(), paths[renamed].c_str()) == 0;
        renamed += saved ? 1 : 0;
    }
    if (!saved)
        for (size_t f = 0; f < renamed; f++)
            std::remove(paths[f].c_str());
    for (const std::string& path : paths)
        RemoveTemporary(path + ".tmp");
    LogLine(kind.logTag, (saved ? kind.savedLine : kind.failedLine) + base + ".json, .csv and .speedscope.json");
    return saved;
}

std::string SaveStamp()
{
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", std::localtime(&now));
    return stamp;
}

// --- The save worker -------------------------------------------------------------

static bool WriteSave(const RecordingSave& job)
{
    return WriteRecordingFiles(job.directory, job.stamp, *job.results, *job.timeline, job.lost, job.frequency,
                               job.clockSeconds, &job.names, job.kind);
}

// The worker's run: the save that the render thread handed over.
static void RunSave(void* context)
{
    auto& saver = *static_cast<RecordingSaver*>(context);
    saver.saved.store(WriteSave(saver.job), std::memory_order_seq_cst);
    saver.job.keep.reset();
    saver.saving.store(false, std::memory_order_seq_cst);
}

RecordingSaver::RecordingSaver() { StartWorker(worker, RunSave, this); }

RecordingSaver::~RecordingSaver() { StopRecordingSaver(*this); }

bool BeginRecordingSave(RecordingSaver& saver, RecordingSave job)
{
    if (saver.saving.load(std::memory_order_seq_cst))
        return false;
    saver.job = std::move(job);
    saver.saving.store(true, std::memory_order_seq_cst);
    if (!WakeWorker(saver.worker))
        saver.saving.store(false, std::memory_order_seq_cst);
    return true;
}

bool FinishRecordingSave(RecordingSaver& saver)
{
    // A save is done when the worker has cleared the flag.
    WaitUntil([&] { return !saver.saving.load(std::memory_order_seq_cst); }, UINT32_MAX);
    return saver.saved.load(std::memory_order_seq_cst);
}

void StopRecordingSaver(RecordingSaver& saver)
{
    if (saver.stopped)
        return;
    saver.stopped = true;
    if (!LockHoldersGone.load(std::memory_order_seq_cst))
    {
        // Only a run under way is waited for here: one not begun may wait for
        // a thread of the pool that cannot start while the loader lock is held.
        WaitAtUnload(
            [&] {
                const int32_t state = saver.worker.state.load(std::memory_order_seq_cst);
                return state != WorkerRunning && state != WorkerRunningAgain;
            },
            DetourWaitMilliseconds,
            [] { LogLine("RecordView", "Unload: the recording is still being saved after 2000 ms, waiting on"); });
    }
    const WorkerStopped stopped = StopWorker(saver.worker);
    if (stopped == WorkerStopped::Dropped && saver.saving.load(std::memory_order_seq_cst))
    {
        saver.saved.store(WriteSave(saver.job), std::memory_order_seq_cst);
        saver.job.keep.reset();
        saver.saving.store(false, std::memory_order_seq_cst);
    }
}

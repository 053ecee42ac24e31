// The files of a saved recording: the timeline and the table as Trace Event
// Format JSON (for the Chrome and Perfetto trace viewers), and the table as CSV.
//
// JSON: one track (pid 1, tid = thread id) per recorded thread, named after its
// script; a complete event ("ph":"X") per timed update ("update") and per
// completed routine call (named after its key); times in microseconds from the
// recording's start. The table rides along under "metadata", with the number of
// timeline events that did not fit into the buffer ("droppedEvents") and the
// recording clock's reading at the stop ("clockSeconds": what "Time:" showed).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "views/RecordView.h"

namespace
{
using Profile = RecordView::DetailedScriptProfile;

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

// A CSV field: quoted when it holds a separator, a quote or a line end.
std::string CsvField(const std::string& text)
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

const char* ModeName(TraceMode mode) { return mode == TraceMode::WaitCalls ? "WAIT calls" : "Routines"; }
}

bool WriteRecordingJson(const std::string& path, const std::vector<Profile>& results, const RecordingTimeline& timeline,
                        int64_t frequency, float clockSeconds)
{
    Output out(path);
    out.Put("{\"traceEvents\":[\n");
    out.Put("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":0,\"args\":{\"name\":\"Script threads\"}}");
    for (const Profile& profile : results)
        out.Format(",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":%" PRIu32 ",\"args\":{\"name\":%s}}",
                   profile.threadId, JsonString(profile.name).c_str());

    const double microsecondsPerTick = 1e6 / double(frequency);
    for (size_t i = 0; i < timeline.count; i++)
    {
        const TimelineEvent& event = timeline.events[i];
        // An update that began before the start is cut at time 0.
        int64_t begin = event.begin - timeline.startCounter;
        int64_t duration = event.duration;
        if (begin < 0)
        {
            duration = std::max<int64_t>(0, duration + begin);
            begin = 0;
        }
        std::string name = event.routine ? KeyText(event.key) : std::string("update");
        out.Format(",\n{\"name\":\"%s\",\"cat\":\"%s\",\"ph\":\"X\",\"pid\":1,\"tid\":%" PRIu32
                   ",\"ts\":%.3f,\"dur\":%.3f}",
                   name.c_str(), event.routine ? "routine" : "update", event.threadId,
                   double(begin) * microsecondsPerTick, double(duration) * microsecondsPerTick);
    }
    out.Put("\n],\n\"displayTimeUnit\":\"ms\",\n\"metadata\":{");
    out.Format("\"traceMode\":%s,\"clockSeconds\":%.9g,\"timelineEvents\":%zu,\"droppedEvents\":%" PRIu64
               ",\"profiles\":[",
               JsonString(results.empty() ? "" : ModeName(results.front().traceMode)).c_str(), double(clockSeconds),
               timeline.count, timeline.dropped);
    for (size_t p = 0; p < results.size(); p++)
    {
        const Profile& profile = results[p];
        out.Format("%s\n{\"name\":%s,\"threadId\":%" PRIu32 ",\"excluded\":%s,\"totalSeconds\":%.9g,\"traces\":[",
                   p ? "," : "", JsonString(profile.name).c_str(), profile.threadId,
                   profile.excluded ? "true" : "false", double(profile.totalSeconds));
        for (size_t t = 0; t < profile.sortedTraces.size(); t++)
            out.Format("%s{\"key\":\"%s\",\"seconds\":%.9g}", t ? "," : "",
                       KeyText(profile.sortedTraces[t]->key).c_str(), double(profile.sortedTraces[t]->totalSeconds));
        out.Put("]}");
    }
    out.Put("\n]}\n}\n");
    return out.Close();
}

bool WriteRecordingCsv(const std::string& path, const std::vector<Profile>& results)
{
    Output out(path);
    out.Put("script,thread_id,excluded,total_seconds,key,seconds\r\n");
    for (const Profile& profile : results)
    {
        std::string head = CsvField(profile.name) + "," + std::to_string(profile.threadId) + "," +
                           (profile.excluded ? "1" : "0") + ",";
        char total[32];
        std::snprintf(total, sizeof(total), "%.9g", double(profile.totalSeconds));
        if (profile.sortedTraces.empty())
            out.Put(head + total + ",,\r\n");  // a thread without traces keeps its line
        for (const auto& trace : profile.sortedTraces)
        {
            char seconds[32];
            std::snprintf(seconds, sizeof(seconds), "%.9g", double(trace->totalSeconds));
            out.Put(head + total + "," + KeyText(trace->key) + "," + seconds + "\r\n");
        }
    }
    return out.Close();
}

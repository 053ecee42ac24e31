// RecordingFiles: a finished recording (its finalized profiles, timeline and
// clock reading) written as Trace Event Format JSON, for the Chrome and
// Perfetto trace viewers, as CSV, and in speedscope's file format, and the save
// worker that writes them off the render thread (RecordingSaver); see
// RecordingFiles.cpp for the formats.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Worker.h"
#include "views/Recording.h"
#include "views/RoutineNames.h"

// Writes the aggregated table, the timeline and the clock's reading as Trace
// Event Format JSON and the table as CSV (one line per trace). False when
// either file cannot be written.
// `lost`: the records the collector lost (an incomplete thread's times are
// not written); `ticksPerSecond`: of the stream's clock over the recording;
// `names`: the routines' names (RoutineNames.h), null when there are none.
bool WriteRecordingJson(const std::string& path, const std::vector<DetailedScriptProfile>& results,
                        const RecordingTimeline& timeline, uint64_t lost, int64_t ticksPerSecond, float clockSeconds,
                        const RoutineNamesCache* names = nullptr);
bool WriteRecordingCsv(const std::string& path, const std::vector<DetailedScriptProfile>& results, uint64_t lost,
                       const RoutineNamesCache* names = nullptr);

// A trace's name in the saved files: its routine's (a WAIT key's
// "<routine>+0x<distance>") from the script's names, else its key.
std::string SavedTraceName(const RoutineNamesCache* names, const DetailedScriptProfile& profile, uint32_t key);

// Writes the routine calls (Routines) or the updates (WAIT calls) of each
// thread as an "evented" profile of speedscope's file format, `title` the
// file's name; frames are named from `names` where it names them (null: by
// their keys).
bool WriteRecordingSpeedscope(const std::string& path, const std::string& title,
                              const std::vector<DetailedScriptProfile>& results, const RecordingTimeline& timeline,
                              int64_t ticksPerSecond, const RoutineNamesCache* names);

// What is saved, for the files' names and the log line: a recording
// ("brackwater-recording-…", tagged RecordView) or one kept game frame
// ("brackwater-frame-…", tagged FrameView).
struct SavedFilesKind
{
    const char* prefix;  // of the files' names, before the stamp
    const char* logTag;
    // The log line's beginning, before the files' names, once saved and
    // when the save failed.
    const char* savedLine;
    const char* failedLine;
};
inline constexpr SavedFilesKind SavedRecordingFiles{"brackwater-recording-", "RecordView", "Saved recording ",
                                                    "Couldn't save recording "};
inline constexpr SavedFilesKind SavedFrameFiles{"brackwater-frame-", "FrameView", "Saved frame ",
                                                "Couldn't save frame "};

// The stamp of a save's names, the local time now as YYYYMMDD-HHMMSS. Render
// thread only: the C runtime's conversion is not safe on two threads at once.
std::string SaveStamp();
// "Saving…" in place of a save button while its files are written, with the
// font's own ellipsis (render thread, in a Dear ImGui frame; in
// SavingText.cpp, so that the writers link without Dear ImGui).
std::string SavingText();

// Writes the three as `<directory>/<prefix><stamp>.json`, `.csv` and
// `.speedscope.json` (prefix "brackwater-recording-" or "brackwater-frame-";
// stamp YYYYMMDD-HHMMSS, for a frame "<frame>-YYYYMMDD-HHMMSS"; "-2", "-3", …
// added when any of the names is taken), each through a temporary name
// renamed once all are complete, so a failed save, or one that the process
// exit cut short, leaves nothing under the final names; the temporary files
// that such a save left (any `<prefix>….json.tmp` or `.csv.tmp` file of the
// directory) are removed first. Logs one line. False on failure.
bool WriteRecordingFiles(const std::string& directory, const std::string& stamp,
                         const std::vector<DetailedScriptProfile>& results, const RecordingTimeline& timeline,
                         uint64_t lost, int64_t ticksPerSecond, float clockSeconds,
                         const RoutineNamesCache* names = nullptr, const SavedFilesKind& kind = SavedRecordingFiles);

// One save: what WriteRecordingFiles writes. The results and the timeline stay
// unchanged until the save is done (no recording starts while one is saved).
struct RecordingSave
{
    std::string directory, stamp;
    const std::vector<DetailedScriptProfile>* results = nullptr;
    const RecordingTimeline* timeline = nullptr;
    uint64_t lost = 0;  // records the collector lost
    int64_t frequency = 1;  // stream ticks per second
    float clockSeconds = 0.0f;
    // A copy of the names at the save's start: the render thread reads the
    // files again while the save worker writes.
    RoutineNamesCache names;
    SavedFilesKind kind = SavedRecordingFiles;
    // Whatever holds the results and the timeline, when the save is to keep
    // it alive until the files are written (a kept frame's timeline, which
    // the window may replace meanwhile); let go by the worker once done.
    std::shared_ptr<const void> keep;
};

// The save worker: one save at a time on a Worker (platform/Worker.h), so that
// the game's frames go on while the files are written.
//
// Threads: the render thread begins a save and reads `saving`; the worker's
// thread writes the files; the loader's thread stops the saver at unload.
struct RecordingSaver
{
    RecordingSaver();
    ~RecordingSaver();  // StopRecordingSaver
    RecordingSaver(const RecordingSaver&) = delete;
    RecordingSaver& operator=(const RecordingSaver&) = delete;

    Worker worker;
    RecordingSave job;  // written by the render thread while not saving, read by the worker
    // Set by the render thread when it begins a save, cleared by the worker
    // once the files are written (or failed), after it stored `saved`.
    std::atomic<bool> saving{false};
    std::atomic<bool> saved{true};  // the last save's outcome (worker, then render thread)
    bool stopped = false;           // StopRecordingSaver ran (loader's thread)
};

// Begins writing `job` on the worker. False, and nothing begun, while a save is
// under way. Render thread.
bool BeginRecordingSave(RecordingSaver& saver, RecordingSave job);
// Waits until no save is under way; the outcome of the last one (true when
// there was none). Render thread, and tests.
bool FinishRecordingSave(RecordingSaver& saver);
// At unload, on the loader's thread: a save under way is waited for (a line is
// logged when it still runs after DetourWaitMilliseconds); one begun on the
// render thread that the worker had not yet taken up is written here. At
// process exit it waits for nothing and writes nothing: a save cut short
// left only temporary files, which the next save removes. Once.
void StopRecordingSaver(RecordingSaver& saver);

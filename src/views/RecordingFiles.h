// RecordingFiles: a finished recording (its finalized profiles, timeline and
// clock reading) written as Trace Event Format JSON, for the Chrome and
// Perfetto trace viewers, and as CSV. Called on the Record View's save worker;
// see RecordingFiles.cpp for the formats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "views/Recording.h"

// Writes the aggregated table, the timeline and the clock's reading as Trace
// Event Format JSON and the table as CSV (one line per trace). False when
// either file cannot be written.
bool WriteRecordingJson(const std::string& path, const std::vector<DetailedScriptProfile>& results,
                        const RecordingTimeline& timeline, int64_t frequency, float clockSeconds);
bool WriteRecordingCsv(const std::string& path, const std::vector<DetailedScriptProfile>& results);

// Writes both as `<directory>/brackwater-recording-<stamp>.json` and `.csv`
// (stamp YYYYMMDD-HHMMSS; "-2", "-3", … added when that name is taken), each
// through a temporary name renamed once both are complete, so a failed save
// leaves nothing under the final names; logs one line. False on failure.
bool WriteRecordingFiles(const std::string& directory, const std::string& stamp,
                         const std::vector<DetailedScriptProfile>& results, const RecordingTimeline& timeline,
                         int64_t frequency, float clockSeconds);
